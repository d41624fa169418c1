#pragma once

// Stopping the managed extension worker: SIGTERM to its process group, a short grace, SIGKILL to
// the group, then reaping, so that no member that ignores SIGTERM lives on with the workspace's
// credentials.

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package_center/credential_review.hpp"
#include "package_center/runtime_setup.hpp"
#include "package_center/workspace_view.hpp"
#include "vexo/foundation/process.hpp"

namespace vexo::desktop::package_center {

inline constexpr std::string_view kPackageCenterLogTarget = "vexo_desktop_lib::package_center";
inline constexpr std::chrono::milliseconds kWorkerStopGrace{100};

// The desktop's variables that the worker and its readiness check get, when the desktop has them.
inline constexpr std::string_view kPassedThroughVariables[] = {
    "PATH", "HOME", "TMPDIR", "TMP", "TEMP", "SystemRoot", "WINDIR", "PATHEXT", "USERPROFILE"};

// "desktop-" and at most 24 ASCII letters and digits of the catalog digest ("workspace" without
// a catalog).
std::string managed_worker_id(const std::optional<std::string>& catalog_digest);

// The environment of the worker or of its check, built from nothing: the passed-through
// variables, the runtime setup's shared and worker variables, the runtime links variables, the
// backbone variables when asked (the state directory <app data>/backbone), the worker id when
// given, and the desktop's value of each credential variable the workspace's decisions name.
std::expected<std::map<std::string, std::string>, std::string> managed_worker_environment(
    const std::filesystem::path& app_data_dir, const PackageCenterRuntimeSetup& setup,
    const std::vector<PackageCenterRuntimeCredential>& credentials, bool backbone,
    const std::optional<std::string>& worker_id);

// Starts the worker: `program` with "extension-worker" in the workspace folder, its own process
// group, every standard stream on the null device and the environment above with the backbone
// variables and the worker id. Nothing is started when the environment cannot be built.
std::expected<Child, std::string> spawn_managed_extension_worker(
    const std::filesystem::path& program, const std::filesystem::path& app_data_dir,
    const std::filesystem::path& workspace, const PackageCenterWorkspace& view);

// Stops the worker when it still runs and stores its exit status in it; the problems met on the
// way, joined with "; ", are the failure.
std::expected<void, std::string> stop_managed_worker_observable(std::optional<Child>& worker);
// The same with a failure only logged.
void stop_managed_worker(std::optional<Child>& worker);

}  // namespace vexo::desktop::package_center
