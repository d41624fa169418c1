#include "package_center/workspace_candidates.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "package_center/field_rules.hpp"
#include "package_center/text_result.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop::package_center {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> resolved_or_none(const std::string& path) {
  auto resolved = resolve_real_path(fs::path(path));
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

// Component by component, each component by its bytes.
bool path_less(const fs::path& a, const fs::path& b) {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

bool same_path(const std::optional<fs::path>& a, const fs::path& b) {
  return a && std::ranges::equal(*a, b);
}

// The names in a lifecycle folder of `.vexo`, in the order the system lists them; none when
// the folder does not exist. A link in its place is refused with `label`; a failure to open or
// read the listing carries the system's text behind `what`.
TextResult<std::optional<std::vector<std::string>>> list_lifecycle_folder(const fs::path& dir,
                                                                          std::string_view label,
                                                                          std::string_view what) {
  if (auto checked = reject_symlinked_package_parent(dir, label); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  struct stat followed {};
  if (::stat(dir.c_str(), &followed) != 0) return std::nullopt;
  auto opened = files::open_directory(dir.native());
  if (!opened) return failure(fmt::format("{}: {}", what, files_error_text(opened.error())));
  auto names = files::entry_names(*opened);
  if (!names) return failure(fmt::format("{}: {}", what, files_error_text(names.error())));
  return std::optional<std::vector<std::string>>(std::move(*names));
}

// Why one candidate entry is left out, or nothing when its plan is accepted.
std::optional<std::string> check_candidate(const fs::path& entry,
                                           const PackageCenterUpgradePlan& plan,
                                           const std::optional<fs::path>& packages_dir) {
  auto entry_real = resolve_real_path(entry);
  if (!entry_real) return os_error_text(entry_real.error());
  const auto plan_real = resolved_or_none((entry / kUpgradePlanFile).native());
  const auto existing = resolved_or_none(plan.existing_directory);
  const bool belongs = same_path(resolved_or_none(plan.candidate_directory), *entry_real) &&
                       plan_real && same_path(resolved_or_none(plan.plan_path), *plan_real) &&
                       existing && packages_dir && existing->has_parent_path() &&
                       std::ranges::equal(existing->parent_path(), *packages_dir);
  if (!belongs) return std::string("its signed plan paths do not belong to this workspace");
  return std::nullopt;
}

}  // namespace

TextResult<WorkspaceCandidates> read_workspace_candidates(const fs::path& workspace) {
  const fs::path candidates_dir = workspace / ".vexo" / "candidates";
  auto listed =
      list_lifecycle_folder(candidates_dir, kCandidatesDirLabel, "enumerate package candidates");
  if (!listed) return std::unexpected(std::move(listed.error()));
  WorkspaceCandidates result;
  if (!*listed) return result;
  auto& names = **listed;
  if (names.size() > kCandidateEntryLimit) {
    return failure(
        fmt::format("Package Center supports at most {} upgrade candidates", kCandidateEntryLimit));
  }
  std::ranges::sort(names);
  // Resolved once; without it no candidate can show that it replaces a slot of this workspace.
  std::optional<fs::path> packages_dir;
  if (auto real = resolve_real_path(workspace / ".vexo" / "packages"))
    packages_dir = std::move(*real);

  std::vector<PackageCenterUpgradePlan> accepted;
  for (const auto& name : names) {
    const std::string shown = lossy_utf8(name);
    auto ignore = [&](std::string_view why) {
      result.notices.push_back(fmt::format("Ignored candidate {}: {}.", shown, why));
    };
    const fs::path entry = candidates_dir / name;
    struct stat status {};
    if (::lstat(entry.c_str(), &status) != 0) {
      ignore(os_error_text(errno));
      continue;
    }
    if (!S_ISDIR(status.st_mode)) {
      ignore("candidates must be unsymlinked directories");
      continue;
    }
    auto plan = read_upgrade_plan(entry / kUpgradePlanFile);
    if (!plan) {
      ignore(plan.error());
      continue;
    }
    if (auto refused = check_candidate(entry, *plan, packages_dir)) {
      ignore(*refused);
      continue;
    }
    accepted.push_back(std::move(*plan));
  }
  std::ranges::stable_sort(accepted, [](const auto& a, const auto& b) {
    const fs::path da(a.existing_directory), db(b.existing_directory);
    if (path_less(da, db)) return true;
    if (path_less(db, da)) return false;
    return a.to_coordinate < b.to_coordinate;
  });
  result.plans = std::move(accepted);
  return result;
}

TextResult<ActiveUpgradeMarkers> scan_active_upgrade_markers(const fs::path& workspace) {
  const fs::path markers_dir = workspace / ".vexo" / "package-upgrades";
  auto listed = list_lifecycle_folder(markers_dir, kActiveUpgradesDirLabel,
                                      "enumerate active package upgrades");
  if (!listed) return std::unexpected(std::move(listed.error()));
  ActiveUpgradeMarkers result;
  if (!*listed) return result;
  for (const auto& name : **listed) {
    const fs::path entry = markers_dir / name;
    struct stat status {};
    if (::lstat(entry.c_str(), &status) != 0) {
      return failure(fmt::format("inspect active package upgrade: {}", os_error_text(errno)));
    }
    // A name whose only dot leads it (".json") has no extension.
    const auto dot = name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot != 0;
    const std::string_view stem =
        has_extension ? std::string_view(name).substr(0, dot) : std::string_view(name);
    const std::string_view extension =
        has_extension ? std::string_view(name).substr(dot + 1) : std::string_view();
    if (!is_valid_utf8(stem)) {
      result.notices.emplace_back("Ignored an active upgrade marker with a non-UTF-8 name.");
      continue;
    }
    if (extension == "json" && S_ISREG(status.st_mode) && validate_slot(stem)) {
      result.slots.emplace_back(stem);
    } else {
      result.notices.push_back(
          fmt::format("Ignored invalid active upgrade marker {}.", path_text(entry)));
    }
  }
  std::ranges::sort(result.slots);
  result.slots.erase(std::ranges::unique(result.slots).begin(), result.slots.end());
  return result;
}

TextResult<bool> package_recovery_required(const fs::path& workspace) {
  const fs::path journal = workspace / ".vexo" / kTransactionJournalFile;
  struct stat status {};
  if (::lstat(journal.c_str(), &status) != 0) {
    if (errno == ENOENT) return false;
    return failure(fmt::format("inspect package recovery journal: {}", os_error_text(errno)));
  }
  if (S_ISREG(status.st_mode)) return true;
  return failure(
      std::string("Package Center recovery journal must be a regular, unsymlinked file"));
}

}  // namespace vexo::desktop::package_center
