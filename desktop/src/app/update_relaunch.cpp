#include "app/update_relaunch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "package_center/jobs.hpp"
#include "shell/runtime.hpp"
#include "support/desktop_log.hpp"
#include "support/turns.hpp"
#include "windows/window_registry.hpp"

namespace vexo::desktop {

asio::awaitable<commands::Outcome<PrepareForUpdateRelaunchResult>> prepare_for_update_relaunch(
    package_center::PackageCenterState& state, SidecarState& sidecars, const commands::NoArguments&,
    commands::Invocation& invocation) {
  if (auto windows = invocation.app().state<DesktopWindows>()) {
    if (auto gate = windows->begin_update(invocation.window_label()); !gate) {
      co_return std::unexpected(std::move(gate.error()));
    }
  }
  // The flag is set under the registry's mutex, so a job is either registered before it (and
  // named here) or refused.
  auto active = state.jobs().with_jobs([&](const auto& jobs) {
    std::vector<std::string> named;
    for (const auto& [id, job] : jobs) {
      job->with_snapshot([&](const package_center::PackageCenterJobSnapshot& snapshot) {
        if (package_center::is_final(snapshot.phase)) return;
        named.push_back(fmt::format("{} ({}, {})", id,
                                    package_center::display_name(snapshot.operation),
                                    package_center::display_name(snapshot.phase)));
      });
    }
    if (named.empty()) state.set_relaunch_flag();
    return named;
  });
  if (!active.empty()) {
    std::string joined = active.front();
    for (std::size_t i = 1; i < active.size(); ++i) joined += ", " + active[i];
    co_return std::unexpected(fmt::format(
        "Vexo cannot prepare an update while Package Center jobs are active: {}. Wait for them "
        "to finish or cancel a safely cancellable phase, then try again.",
        joined));
  }
  std::vector<std::string> warnings;
  {
    // The relaunch flag is set: the preparation is under way, and waits for its turns as a task,
    // never refused, in the order of the Package Center's locks.
    auto activation_waiting = task_turn(state.activation_queue());
    auto activation = co_await std::move(activation_waiting);
    auto check_waiting = task_turn(state.runtime_check_queue());
    auto check = co_await std::move(check_waiting);
    auto gate_writing = state.operation_gate().write();
    auto gate = co_await std::move(gate_writing);
    // Stopping the worker waits out its grace: on the blocking pool.
    auto stopping = shell::run_blocking(invocation.app().blocking(), [&state] {
      return state.shutdown_activation_worker_observable();
    });
    if (auto stopped = co_await std::move(stopping); !stopped) {
      state.add_relaunch_warning(std::move(stopped.error()));
    }
    warnings = state.relaunch_warnings();
  }
  emit_log(LogRecord{LogLevel::Info, "vexo_desktop_lib::commands",
                     "preparing for update relaunch: shutting down Vexo sidecars"});
  // Stopping the sidecars waits on them: on the blocking pool.
  auto stopping =
      shell::run_blocking(invocation.app().blocking(),
                          [&sidecars]() -> std::expected<std::vector<std::string>, std::string> {
                            return sidecars.shutdown_owned_processes(true);
                          });
  auto sidecar_warnings = co_await std::move(stopping);
  if (sidecar_warnings) {
    warnings.insert(warnings.end(), sidecar_warnings->begin(), sidecar_warnings->end());
  } else {
    warnings.push_back(std::move(sidecar_warnings.error()));
  }
  std::ranges::sort(warnings);
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
  PrepareForUpdateRelaunchResult result;
  result.ready_for_install = warnings.empty();
  result.warnings = std::move(warnings);
  co_return result;
}

}  // namespace vexo::desktop
