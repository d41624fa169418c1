#pragma once

// What the process knows in memory about the one activated extension workspace: the active
// activation with its managed worker child, and the one remembered failure (a restore or a
// re-activation that did not succeed). From them follows the activation status every
// workspace view carries. The supervisor sits behind one mutex of the Package Center state.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vexo/foundation/json.hpp"
#include "vexo/foundation/process.hpp"

namespace vexo::desktop::package_center {

inline constexpr std::string_view kActivationBlockedText =
    "Desktop v1 activates one extension workspace at a time; deactivate the current workspace "
    "first.";
inline constexpr std::string_view kActivationStaleText =
    "The package catalog changed; reactivate to verify and load the new exact package set.";
inline constexpr std::string_view kWorkerNotRunningText =
    "The isolated extension worker is not running.";

struct PackageCenterActivationStatus {
  std::string state;
  std::optional<std::string> active_workspace;
  std::optional<std::string> catalog_digest;
  bool effectful = false;
  bool worker_running = false;
  std::optional<std::uint32_t> worker_pid;
  std::optional<std::string> message;

  static PackageCenterActivationStatus inactive() {
    PackageCenterActivationStatus status;
    status.state = "inactive";
    return status;
  }

  friend bool operator==(const PackageCenterActivationStatus&,
                         const PackageCenterActivationStatus&) = default;
};

struct PackageCenterManagedActivation {
  std::filesystem::path workspace;  // canonical
  std::string catalog_digest;
  // The managed extension worker; an exit seen by a status check stays recorded in it.
  std::optional<Child> worker;
  std::map<std::string, std::string> environment;  // as sent to the runtime host
  bool effectful = false;
};

struct PackageCenterActivationFailure {
  std::filesystem::path workspace;
  std::string catalog_digest;
  std::string state;  // "failed" or "stale"
  std::string message;
};

struct PackageCenterActivationSupervisor {
  std::optional<PackageCenterManagedActivation> active;
  std::optional<PackageCenterActivationFailure> failure;

  // The status of `workspace` whose catalog digest is now `current_digest` (none when it has no
  // catalog). Looks at the worker without blocking and keeps an exit it sees.
  PackageCenterActivationStatus status(const std::filesystem::path& workspace,
                                       const std::optional<std::string>& current_digest);
};

}  // namespace vexo::desktop::package_center

namespace vexo::json {

template <>
struct Record<desktop::package_center::PackageCenterActivationStatus> {
  using S = desktop::package_center::PackageCenterActivationStatus;
  static constexpr std::string_view expectation = "struct PackageCenterActivationStatus";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("state", &S::state), optional("activeWorkspace", &S::active_workspace),
      optional("catalogDigest", &S::catalog_digest), required("effectful", &S::effectful),
      required("workerRunning", &S::worker_running), optional("workerPid", &S::worker_pid),
      optional("message", &S::message));
};

}  // namespace vexo::json
