#pragma once

// The front end's access to the operational logs: one command with the actions "status",
// "save" and "tail". The caller gate and the move to a blocking worker belong to the
// dispatcher; this is the body that runs there.

#include <expected>
#include <optional>
#include <string>

#include "system_logging.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop {

struct SystemLoggingArgs {
  std::string action;
  std::optional<LogConfig> config;
  std::optional<std::string> revision;
  std::optional<std::string> name;
};

std::expected<json::Value, std::string> system_logging(DesktopLogging& logging,
                                                       const SystemLoggingArgs& args);

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Record<desktop::SystemLoggingArgs> {
  static constexpr std::string_view expectation = "struct SystemLoggingArgs";
  // The dispatcher hands over every argument of the call; an action ignores what it does not use.
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      std::make_tuple(required("action", &desktop::SystemLoggingArgs::action),
                      optional("config", &desktop::SystemLoggingArgs::config),
                      optional("revision", &desktop::SystemLoggingArgs::revision),
                      optional("name", &desktop::SystemLoggingArgs::name));
};

}  // namespace vexo::json
