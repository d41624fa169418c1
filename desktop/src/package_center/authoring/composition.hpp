#pragma once

// Development workspaces composed with a reviewed base: the authored package, staged from a
// snapshot of its project, in a slot of its own beside a copy of every base package with
// another name, synchronized under the base's policy and advisory snapshot, verified against
// the base's catalog, preserved under the composition key and approved. The base is only read
// and checked, never written.
//
// Package trees are walked through held directory descriptors without following links, and the
// entry that is charged against the budget is the one that is opened and copied: an entry
// swapped for a link after it was looked at is refused at its open, never followed out of the
// base.

#include <sys/stat.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "package_center/authoring/snapshot.hpp"
#include "package_center/installed_packages.hpp"
#include "package_center/state.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center::authoring::composition {

inline constexpr std::uint64_t kCompositionMaxBytes = 2'147'483'648;
inline constexpr std::size_t kCompositionMaxEntries = 100'000;
inline constexpr std::size_t kCompositionMaxLevel = 32;
inline constexpr std::string_view kComposedPrefix = "composed-";
inline constexpr std::string_view kTransactionFile = "vexo-package-transaction.json";

inline constexpr std::string_view kRecoverFirstText =
    "Recover this workspace in Package Center before using it for development.";
inline constexpr std::string_view kChooseSynchronizedText =
    "Choose a synchronized package workspace.";
inline constexpr std::string_view kSourceChangedText =
    "Source changed. Inspect its runtime fit again.";
inline constexpr std::string_view kBaseChangedText =
    "The base workspace changed. Choose and review it again.";
inline constexpr std::string_view kChoosePolicyText =
    "Choose the base workspace's package policy before composition.";
inline constexpr std::string_view kChooseAdvisoriesText =
    "Choose the base workspace's advisory snapshot before composition.";
inline constexpr std::string_view kSlotOccupiedText =
    "The development slot is occupied by another package.";
inline constexpr std::string_view kTooDeepText =
    "Development package trees exceed 32 directory levels.";
inline constexpr std::string_view kTooManyEntriesText =
    "Development composition exceeds 100,000 entries.";
inline constexpr std::string_view kNotRegularText =
    "Development composition requires regular files and unsymlinked directories.";
inline constexpr std::string_view kTooLargeText = "Development composition exceeds 2 GiB.";
inline constexpr std::string_view kComposedCatalogMissingText = "Composed catalog is missing";
inline constexpr std::string_view kMembershipText =
    "Composed workspace membership or governance no longer matches its review.";
inline constexpr std::string_view kMissingComposedPackagesText = "Missing composed packages";
inline constexpr std::string_view kBaseEntryMissingText = "Base entry is missing";
inline constexpr std::string_view kRetainedChangedText =
    "A retained package or its provenance changed in the composed workspace.";
inline constexpr std::string_view kAuthoredMissingText = "Authored package is missing";
inline constexpr std::string_view kAuthoredChangedText =
    "Authored package identity changed in the composed workspace.";
inline constexpr std::string_view kInvalidWorkspacePathText = "Invalid workspace path";
inline constexpr std::string_view kChangedDuringText =
    "Source or base workspace changed during preparation. Review it again.";
inline constexpr std::string_view kCompositionAction = "verify development workspace composition";

struct BasePackage {
  std::string name;
  std::string package_reference;
  std::string manifest_digest;

  bool operator==(const BasePackage&) const = default;
};

struct BaseReview {
  std::string workspace;
  std::string catalog_digest;
  bool policy_bound = false;
  bool advisory_bound = false;
  std::vector<BasePackage> packages;

  bool operator==(const BaseReview&) const = default;
};

// One budget per preparation, shared by every tree of the composition.
struct Budget {
  std::uint64_t bytes = kCompositionMaxBytes;
  std::size_t entries = kCompositionMaxEntries;
};

struct BaseCatalog {
  std::filesystem::path workspace;  // canonical
  json::Value catalog;
};

TextResult<BaseCatalog> base_catalog(PackageCenterState& state, std::string_view workspace);
std::vector<BasePackage> review(const std::vector<InstalledRuntimePackage>& packages);
TextResult<BaseReview> inspect_code_workspace_base(PackageCenterState& state,
                                                   std::string_view workspace);

// Counts entry `name` of `dir` against the budget at `level`: its own status, not following a
// link, when it is a regular file or a directory.
TextResult<struct stat> charge(const files::Fd& dir, std::string_view name, Budget& budget,
                               std::size_t level);
// Charges a whole tree without copying it.
TextResult<void> count_tree(const files::Fd& dir, std::string_view name, Budget& budget,
                            std::size_t level);
// Copies the tree at `name` in `from` to the new entry `to_name` of `to`.
TextResult<void> copy_tree(const files::Fd& from, std::string_view name, const files::Fd& to,
                           std::string_view to_name, Budget& budget, std::size_t level);
// The same from a tree and to a new path, each parent opened without following links.
TextResult<void> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                           Budget& budget);

TextResult<void> verify(const std::filesystem::path& composed, const json::Value& base_catalog,
                        const std::vector<InstalledRuntimePackage>& retained,
                        std::string_view authored_slot, const extension::PackageManifest& manifest);

TextResult<void> unchanged(PackageCenterState& state, const std::filesystem::path& base,
                           std::string_view catalog_digest, const std::filesystem::path& root,
                           std::string_view file_digest);

asio::awaitable<TextResult<void>> sync(PackageCenterState& state, asio::any_io_executor pool,
                                       std::optional<std::filesystem::path> policy,
                                       std::optional<std::filesystem::path> advisories,
                                       std::filesystem::path workspace, bool check);

// The preparation with a base. The caller holds the operation guard and the development
// preparation's turn.
asio::awaitable<TextResult<SourceWorkspace>> prepare(PackageCenterState& state,
                                                     asio::any_io_executor pool,
                                                     std::filesystem::path root,
                                                     std::string expected_manifest_digest,
                                                     BaseRequest base);

}  // namespace vexo::desktop::package_center::authoring::composition

namespace vexo::json {

template <>
struct Record<desktop::package_center::authoring::composition::BasePackage> {
  using B = desktop::package_center::authoring::composition::BasePackage;
  static constexpr std::string_view expectation = "struct BasePackage";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("name", &B::name), required("packageReference", &B::package_reference),
                   required("manifestDigest", &B::manifest_digest));
};

template <>
struct Record<desktop::package_center::authoring::composition::BaseReview> {
  using B = desktop::package_center::authoring::composition::BaseReview;
  static constexpr std::string_view expectation = "struct BaseReview";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("workspace", &B::workspace), required("catalogDigest", &B::catalog_digest),
      required("policyBound", &B::policy_bound), required("advisoryBound", &B::advisory_bound),
      required("packages", &B::packages));
};

}  // namespace vexo::json
