#pragma once

// What the package tool keeps of the package lifecycle inside `.vexo`, read strictly and
// without following links: the upgrade candidates waiting for promotion, the slots with an
// active upgrade marker (those that can be rolled back), and whether an interrupted package
// transaction must be replayed. A damaged or foreign candidate or marker is skipped with a
// notice; a damaged folder or journal fails the caller's view. Nothing here changes a file.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "package_center/lifecycle_records.hpp"
#include "package_center/workspace.hpp"

namespace vexo::desktop::package_center {

inline constexpr std::size_t kCandidateEntryLimit = 256;
inline constexpr std::string_view kCandidatesDirLabel = "candidate directory";
inline constexpr std::string_view kActiveUpgradesDirLabel = "active upgrade directory";
inline constexpr std::string_view kTransactionJournalFile = "vexo-package-transaction.json";

struct WorkspaceCandidates {
  std::vector<PackageCenterUpgradePlan> plans;  // by slot directory, then target coordinate
  std::vector<std::string> notices;
};

struct ActiveUpgradeMarkers {
  std::vector<std::string> slots;  // ascending, without repeats
  std::vector<std::string> notices;
};

// The plans of `.vexo/candidates` whose three paths bind them to their own directory and to a
// slot of this workspace. `workspace` is canonical.
TextResult<WorkspaceCandidates> read_workspace_candidates(const std::filesystem::path& workspace);

// The slots named by regular `<slot>.json` entries of `.vexo/package-upgrades`.
TextResult<ActiveUpgradeMarkers> scan_active_upgrade_markers(
    const std::filesystem::path& workspace);

// Whether `.vexo/vexo-package-transaction.json` is present as a regular file.
TextResult<bool> package_recovery_required(const std::filesystem::path& workspace);

}  // namespace vexo::desktop::package_center
