#pragma once

// The front end's access to the operational logs: one command with the actions "status",
// "save" and "tail". The command checks its caller on its task and does the file work of the
// action on the blocking pool.

#include <expected>
#include <optional>
#include <string>

#include "commands/dispatch.hpp"
#include "sidecars/supervisor.hpp"
#include "sidecars/log_files.hpp"
#include "support/turns.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop {

struct SystemLoggingArgs {
  std::string action;
  std::optional<LogConfig> config;
  std::optional<std::string> revision;
  std::optional<std::string> name;
};

// The action itself: reads or writes the logging files on the calling thread.
std::expected<json::Value, std::string> system_logging(DesktopLogging& logging,
                                                       const SystemLoggingArgs& args);

// The turns of the saves of the logging settings kept in `root` (DesktopLogging::root): a save
// reads the settings file and writes it again, one save after another, and one waiting for its
// turn holds no thread.
std::shared_ptr<TurnQueue> logging_settings_queue(const std::filesystem::path& root);

// The command "system_logging": the owner gate, then the action on the blocking pool, a save in
// its turn.
asio::awaitable<commands::Outcome<json::Value>> system_logging_command(
    const SystemLoggingArgs& args, SidecarState& sidecars, commands::Invocation& invocation);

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

// The table comes after the argument records it reads.
namespace vexo::desktop {

inline constexpr auto kLoggingCommands = commands::family_table<context::CommandFamily::Logging>(
    commands::body<system_logging_command>("system_logging", "sidecars"));

}  // namespace vexo::desktop
