#pragma once

// Stopping the managed extension worker: SIGTERM to its process group, a short grace, SIGKILL to
// the group, then reaping, so that no member that ignores SIGTERM lives on with the workspace's
// credentials.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package_center/credential_review.hpp"
#include "package_center/intent_turn.hpp"
#include "package_center/runtime_setup.hpp"
#include "package_center/workspace_view.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/process.hpp"

namespace vexo::desktop::package_center {

class PackageCenterState;

inline constexpr std::string_view kPackageCenterLogTarget = "vexo_desktop_lib::package_center";
inline constexpr std::chrono::milliseconds kWorkerStopGrace{100};
inline constexpr std::chrono::milliseconds kRuntimeCheckLimit{30'000};
// Each output stream of a readiness check; a longer report fails to decode.
inline constexpr std::size_t kRuntimeCheckCaptureMaxBytes = 262144;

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

// One readiness check's outcome: what the report says, the exit code (-1 after a signal) and
// the report itself.
struct PackageCenterRuntimeCheckResult {
  bool ready = false;
  std::int32_t exit_code = 0;
  json::Value report;
};

// "extension-worker --check" in the workspace with the worker's environment (the backbone
// variables only when `backbone`, never the worker id), its two output streams captured up to
// the cap each, within `limit`. The check runs in a process group of its own, which is killed
// and reaped at the limit, so a check that hangs or leaves a descendant behind leaves nothing.
std::expected<PackageCenterRuntimeCheckResult, std::string> run_runtime_check_blocking(
    const std::filesystem::path& program, const std::filesystem::path& app_data_dir,
    const std::filesystem::path& workspace, const PackageCenterWorkspace& view, bool backbone,
    std::chrono::milliseconds limit = kRuntimeCheckLimit);

// The readiness check in the runtime check's turn, taken as `turn` says (a call's, or a step's),
// refused once a relaunch is being prepared; the run waits on the turn's pool.
asio::awaitable<std::expected<PackageCenterRuntimeCheckResult, std::string>>
run_package_center_runtime_check(PackageCenterState& state, IntentTurn turn,
                                 std::filesystem::path workspace, PackageCenterWorkspace view,
                                 bool backbone,
                                 std::chrono::milliseconds limit = kRuntimeCheckLimit);

}  // namespace vexo::desktop::package_center

namespace vexo::json {

template <>
struct Record<desktop::package_center::PackageCenterRuntimeCheckResult> {
  using R = desktop::package_center::PackageCenterRuntimeCheckResult;
  static constexpr std::string_view expectation = "struct PackageCenterRuntimeCheckResult";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("ready", &R::ready), required("exitCode", &R::exit_code),
                   required("report", &R::report));
};

}  // namespace vexo::json
