#pragma once

// Lifecycle jobs: each package lifecycle operation (upgrade candidate, promotion, rollback,
// recovery, retention preview and apply) describes one package tool run as a plan; the job
// runs it in the workspace, decodes its receipt by operation into the job's lifecycle result,
// hands the workspace's runtime over after a promotion, rollback or recovery, and removes the
// plan's output directory when the run fails or is cancelled.

#include <asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package_center/activation_flow.hpp"
#include "package_center/jobs.hpp"
#include "package_center/workspace.hpp"
#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center {

class PackageCenterState;

inline constexpr std::string_view kLifecycleQueuedText = "Queued package lifecycle operation.";
inline constexpr std::string_view kLifecycleVerifyingText = "Verifying the lifecycle result\u2026";
inline constexpr std::uint8_t kLifecycleRunningPercent = 15;
inline constexpr std::uint8_t kLifecycleVerifyingPercent = 88;

struct LifecycleCommandPlan {
  std::filesystem::path workspace;
  std::vector<std::string> args;
  std::string message;
  std::optional<std::filesystem::path> output;
  PackageCenterJobOperation operation = PackageCenterJobOperation::UpgradeCandidate;
  PackageCenterJobPhase phase = PackageCenterJobPhase::BuildingCandidate;
};

// The completion message of a lifecycle operation; empty for any other.
std::string_view lifecycle_completion_message(PackageCenterJobOperation operation);

// The receipt text (trimmed by the caller) decoded by the operation's reader.
TextResult<PackageCenterLifecycleResult> decode_lifecycle_result(
    PackageCenterJobOperation operation, std::string_view text);

// Registers the plan's job and starts its task on `runtime`, its waits on `pool`; answers the
// job's first snapshot or the registry's refusal.
TextResult<PackageCenterJobSnapshot> start_lifecycle_job(std::shared_ptr<PackageCenterState> state,
                                                         asio::any_io_executor runtime,
                                                         asio::any_io_executor pool,
                                                         const Clock& clock,
                                                         LifecycleCommandPlan plan,
                                                         ActivationLimits limits = {});

}  // namespace vexo::desktop::package_center
