#pragma once

// Development workspaces of a library source project: the manifest and every declared artifact
// copied into a fresh staging directory below the application data directory, synchronized by
// the package tool, verified, preserved under the manifest digest and approved as a Package
// Center workspace. A later preparation for the same digest verifies the preserved workspace
// again instead of staging.
//
// Artifacts are reached from the project root one component at a time through held directory
// descriptors, never by path, and the file that is checked is the open descriptor that is
// copied: a component swapped for a link after it was looked at is refused at its open rather
// than followed out of the project.

#include <sys/stat.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "package_center/state.hpp"
#include "package_center/text_result.hpp"
#include "package_center/workspace.hpp"
#include "vexo/extension/manifest.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center::authoring {

inline constexpr std::size_t kSnapshotMaxArtifacts = 256;
inline constexpr std::uint64_t kSnapshotMaxBytes = 2'147'483'648;
inline constexpr std::string_view kDevelopmentDirectory = "code-development";
inline constexpr std::string_view kStagingPrefix = ".preparing-";
inline constexpr std::size_t kStagingRandomChars = 6;
inline constexpr std::string_view kSnapshotSlot = "source";
inline constexpr std::string_view kSourceManifestFile = "vexo-extension.json";

inline constexpr std::string_view kSourcePackageChangedText =
    "The source package changed. Inspect its runtime fit again before preparing a workspace.";
inline constexpr std::string_view kManifestChangedWhileStagingText =
    "The source manifest changed while preparing the snapshot. Inspect it again.";
inline constexpr std::string_view kTooManyArtifactsText =
    "Development snapshots support at most 256 artifacts.";
inline constexpr std::string_view kArtifactsTooLargeText =
    "Development snapshot artifacts exceed the 2 GiB limit.";
inline constexpr std::string_view kMissingArtifactParentText = "Missing artifact parent";
inline constexpr std::string_view kArtifactRelativeText =
    "Development artifacts must have a project-relative path.";
inline constexpr std::string_view kArtifactInsideText =
    "Development artifacts must stay inside the source project.";
inline constexpr std::string_view kArtifactSymlinkText =
    "Development artifact paths cannot contain symlinks.";
inline constexpr std::string_view kArtifactRegularText =
    "Development artifacts must be regular files inside the source project.";
inline constexpr std::string_view kCatalogMissingText = "Development catalog is missing";
inline constexpr std::string_view kPreservedMismatchText =
    "The preserved development workspace no longer matches the reviewed source package.";
inline constexpr std::string_view kSyncWorkspaceAction =
    "validate and prepare the development workspace";
inline constexpr std::string_view kVerifyWorkspaceAction =
    "verify the preserved development workspace";
inline constexpr std::string_view kStagingEndedText =
    "Development workspace staging did not complete.";

// The `base` member of a preparation request: a reviewed base workspace to compose with.
struct BaseRequest {
  std::string workspace;
  std::string expected_catalog_digest;
  std::optional<std::string> policy_path;
  std::optional<std::string> advisories_path;

  bool operator==(const BaseRequest&) const = default;
};

// What a composition answers about its base.
struct BaseReceipt {
  std::string workspace;
  std::string catalog_digest;
  std::uint64_t packages = 0;
  std::vector<std::string> replaced;

  bool operator==(const BaseReceipt&) const = default;
};

struct PrepareSourceWorkspace {
  std::string root;
  std::string expected_manifest_digest;
  std::optional<BaseRequest> base;

  bool operator==(const PrepareSourceWorkspace&) const = default;
};

struct SourceWorkspace {
  std::string workspace;
  std::string package_reference;
  std::string manifest_digest;
  bool reused = false;
  std::optional<BaseReceipt> base;

  bool operator==(const SourceWorkspace&) const = default;
};

// A staging directory that is removed with its contents unless it was preserved.
class StagingDirectory {
 public:
  StagingDirectory() = default;
  StagingDirectory(std::filesystem::path parent, std::string name)
      : parent_(std::move(parent)), name_(std::move(name)) {}
  StagingDirectory(StagingDirectory&& other) noexcept
      : parent_(std::move(other.parent_)), name_(std::exchange(other.name_, {})) {}
  StagingDirectory& operator=(StagingDirectory&& other) noexcept;
  StagingDirectory(const StagingDirectory&) = delete;
  StagingDirectory& operator=(const StagingDirectory&) = delete;
  ~StagingDirectory() { remove(); }

  std::filesystem::path path() const { return parent_ / name_; }
  const std::filesystem::path& parent() const { return parent_; }
  const std::string& name() const { return name_; }
  // Renames the directory to `target` in the same parent (never over an existing entry); it is
  // then no longer removed. The failure is the system's text.
  TextResult<void> preserve_as(std::string_view target);

 private:
  void remove();
  std::filesystem::path parent_;
  std::string name_;
};

// An artifact opened below its root: the open descriptor and its own status.
struct OpenedArtifact {
  files::Fd fd;
  struct stat status {};
};

// The components of an artifact path by the usual path rules (repeated separators and inner
// "." components dropped, a trailing separator ignored), or the relative / inside text.
TextResult<std::vector<std::string_view>> artifact_components(std::string_view path);

// Opens the regular file that `path` names below `root` without following any link.
TextResult<OpenedArtifact> open_artifact(const files::Fd& root, std::string_view path);
// The path of the artifact file below `root` (root joined with `path`), once it has been
// reached link-free and found to be a regular file.
TextResult<std::filesystem::path> artifact_source(const std::filesystem::path& root,
                                                  std::string_view path);

// `code-development/<project key>` below the canonical data directory, created.
TextResult<std::filesystem::path> snapshot_parent(const std::filesystem::path& data,
                                                  const std::filesystem::path& root);

// Creates a new subdirectory `name` of `dir` (mode 0777 less the umask) and opens it; with
// `existing` an existing real directory is opened instead. Failures are the system's text.
TextResult<files::Fd> make_directory(const files::Fd& dir, std::string_view name, bool existing);

// Runs on the blocking pool: the manifest text and the declared artifacts copied into a new
// staging directory of `parent`, at `.vexo/packages/source`.
TextResult<StagingDirectory> stage_snapshot(const std::filesystem::path& root,
                                            const std::filesystem::path& parent,
                                            std::string_view text);

asio::awaitable<TextResult<void>> verify_snapshot(PackageCenterState& state,
                                                  asio::any_io_executor pool,
                                                  std::filesystem::path workspace,
                                                  extension::PackageManifest manifest);

// The root, manifest digest and text read and checked before a preparation.
struct ReviewedSource {
  std::filesystem::path root;
  std::string file_digest;
  std::string text;
  extension::PackageManifest manifest;
};
// Reads the project's manifest file and parses it; the manifest error's display text on failure.
TextResult<ReviewedSource> read_source_manifest(const std::filesystem::path& root);

// "pkg:{name}@{version}".
std::string package_reference(const extension::PackageManifest& manifest);

// The preparation without a base. The caller holds the operation guard and the development
// preparation's turn.
asio::awaitable<TextResult<SourceWorkspace>> prepare_source_workspace(
    PackageCenterState& state, asio::any_io_executor pool, std::filesystem::path root,
    std::string expected_manifest_digest);

}  // namespace vexo::desktop::package_center::authoring

namespace vexo::json {

template <>
struct Record<desktop::package_center::authoring::BaseRequest> {
  using B = desktop::package_center::authoring::BaseRequest;
  static constexpr std::string_view expectation = "struct BaseRequest";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("workspace", &B::workspace),
      required("expectedCatalogDigest", &B::expected_catalog_digest),
      optional("policyPath", &B::policy_path), optional("advisoriesPath", &B::advisories_path));
};

template <>
struct Record<desktop::package_center::authoring::BaseReceipt> {
  using B = desktop::package_center::authoring::BaseReceipt;
  static constexpr std::string_view expectation = "struct BaseReceipt";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("workspace", &B::workspace), required("catalogDigest", &B::catalog_digest),
      required("packages", &B::packages), required("replaced", &B::replaced));
};

template <>
struct Record<desktop::package_center::authoring::PrepareSourceWorkspace> {
  using P = desktop::package_center::authoring::PrepareSourceWorkspace;
  static constexpr std::string_view expectation = "struct PrepareSourceWorkspace";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("root", &P::root), required("expectedManifestDigest", &P::expected_manifest_digest),
      optional("base", &P::base));
};

template <>
struct Record<desktop::package_center::authoring::SourceWorkspace> {
  using S = desktop::package_center::authoring::SourceWorkspace;
  static constexpr std::string_view expectation = "struct SourceWorkspace";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("workspace", &S::workspace), required("packageReference", &S::package_reference),
      required("manifestDigest", &S::manifest_digest), required("reused", &S::reused),
      optional("base", &S::base));
};

}  // namespace vexo::json
