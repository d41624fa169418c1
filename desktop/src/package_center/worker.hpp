#pragma once

// Stopping the managed extension worker: SIGTERM to its process group, a short grace, SIGKILL to
// the group, then reaping, so that no member that ignores SIGTERM lives on with the workspace's
// credentials.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vexo/foundation/process.hpp"

namespace vexo::desktop::package_center {

inline constexpr std::string_view kPackageCenterLogTarget = "vexo_desktop_lib::package_center";
inline constexpr std::chrono::milliseconds kWorkerStopGrace{100};

// Stops the worker when it still runs and stores its exit status in it; the problems met on the
// way, joined with "; ", are the failure.
std::expected<void, std::string> stop_managed_worker_observable(std::optional<Child>& worker);
// The same with a failure only logged.
void stop_managed_worker(std::optional<Child>& worker);

}  // namespace vexo::desktop::package_center
