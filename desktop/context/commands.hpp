#pragma once

// The application's command list as data: the rows of commands.def in byte order of their
// names. The permissions, the allowed-command rows and the dispatcher derive from it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::context {

enum class Dispatch { Sync, Async };

enum class CommandFamily {
  LocalSourcesAndUpdates,
  Windows,
  Logging,
  PackageCenterCore,
  WorkspaceRuntime,
  Lifecycle,
  Discovery,
  Explanations,
  Setup,
  NativeDocuments,
  LocalStores,
  BrowserSurfaces,
  CodePublication,
  CodeAuthoring,
};

struct AppCommand {
  std::string_view name;
  Dispatch dispatch;
  CommandFamily family;
};

inline constexpr std::array kAppCommands = {
#define VEXO_COMMAND(name, dispatch, family) \
  AppCommand{#name, Dispatch::dispatch, CommandFamily::family},
#include "context/commands.def"
#undef VEXO_COMMAND
};

inline constexpr std::size_t kAppCommandCount = kAppCommands.size();

// Exact, case-sensitive look-up of a command name.
constexpr std::optional<AppCommand> find_app_command(std::string_view name) {
  auto it = std::ranges::lower_bound(kAppCommands, name, {}, &AppCommand::name);
  if (it == kAppCommands.end() || it->name != name) return std::nullopt;
  return *it;
}

// The command name with every underscore replaced by a hyphen.
std::string kebab_case(std::string_view command);

}  // namespace vexo::context
