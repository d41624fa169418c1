#pragma once

// The Package Center's command that prepares the process for an update relaunch. It takes the
// update gate of the window registry, closes the Package Center to new work and stops the
// sidecars, so it sits with the application, which sees all three.

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "package_center/state.hpp"
#include "sidecars/supervisor.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop {

// The answer of prepare_for_update_relaunch.
struct PrepareForUpdateRelaunchResult {
  bool services_stopped = true;
  bool ready_for_install = true;
  std::vector<std::string> warnings;  // ascending by bytes, each once
};

// Closes the Package Center to new work, lets running work end, stops the worker and the
// sidecars; refused while any job is active.
asio::awaitable<commands::Outcome<PrepareForUpdateRelaunchResult>> prepare_for_update_relaunch(
    package_center::PackageCenterState& state, SidecarState& sidecars, const commands::NoArguments&,
    commands::Invocation& invocation);

inline constexpr auto kUpdateRelaunchCommands =
    commands::family_table<context::CommandFamily::PackageCenterCore>(
        commands::body<prepare_for_update_relaunch>("prepare_for_update_relaunch", "packageCenter",
                                                    "sidecars"));

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Record<desktop::PrepareForUpdateRelaunchResult> {
  using R = desktop::PrepareForUpdateRelaunchResult;
  static constexpr std::string_view expectation = "struct PrepareForUpdateRelaunchResult";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(required("servicesStopped", &R::services_stopped),
                                              required("readyForInstall", &R::ready_for_install),
                                              required("warnings", &R::warnings));
};

}  // namespace vexo::json
