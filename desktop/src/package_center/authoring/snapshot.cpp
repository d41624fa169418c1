/*
 * Builds a development workspace from a source project, or reuses the one already kept for the
 * same manifest digest. prepare_source_workspace drives the flow: it reads the manifest, has
 * stage_snapshot copy the files on the blocking pool, runs the package tool over the copy, checks
 * it with verify_snapshot, then renames it to its digest name and approves it. Until that rename a
 * StagingDirectory owns the copy, so an early return deletes it. Failures travel up as text in
 * TextResult, and the first one ends the preparation.
 */
#include "package_center/authoring/snapshot.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <set>
#include <system_error>

#include "package_center/authoring/source_project.hpp"
#include "package_center/installed_packages.hpp"
#include "package_center/runner.hpp"
#include "package_center/workspace.hpp"
#include "shell/runtime.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/random.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop::package_center::authoring {
namespace fs = std::filesystem;

namespace {

// The process umask is taken off both modes: with umask 022 directories come out as 0755 and files
// as 0644.
constexpr mode_t kDirectoryMode = 0777;
constexpr mode_t kFileMode = 0666;
constexpr std::string_view kStagingAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

TextResult<std::string> staging_name() {
  auto bytes = random_bytes(kStagingRandomChars);
  if (!bytes) return std::unexpected(os_error_text(bytes.error()));
  std::string name(kStagingPrefix);
  for (auto byte : *bytes) {
    // The remainder keeps the index inside the 62 characters: byte 200 gives 200 % 62 = 14, the
    // letter "o". Uniqueness is not checked here; make_directory fails later if the name is taken.
    name += kStagingAlphabet[static_cast<std::size_t>(byte) % kStagingAlphabet.size()];
  }
  return name;
}

// One directory level below the data directory, as the snapshot parent makes them.
TextResult<void> ensure_parent_level(const fs::path& directory, std::string_view label) {
  // The check runs on both sides of the creation: the first refuses a link that is already there,
  // the second one that appeared before or during the create call.
  if (auto checked = reject_symlinked_package_parent(directory, label); !checked) return checked;
  if (auto made = package_center::create_directory(directory); !made) return made;
  return reject_symlinked_package_parent(directory, label);
}

// The manifest text written as it was read, flushed.
TextResult<void> write_manifest(const files::Fd& dir, std::string_view text) {
  // The text is stored unparsed and unformatted, so the copy keeps the bytes that were read from
  // the project.
  auto file = files::open_entry(dir, kSourceManifestFile, O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
  if (!file) return access_failure(file.error());
  if (auto written = files::write_all(*file, as_bytes(text)); !written) {
    return access_failure(written.error());
  }
  if (auto synced = files::sync(*file); !synced) return access_failure(synced.error());
  return {};
}

// Copies one opened artifact to `components` below `dir` within `budget`.
TextResult<void> copy_artifact(const OpenedArtifact& from, const files::Fd& dir,
                               std::span<const std::string_view> components,
                               std::uint64_t& budget) {
  // The size recorded at open time rejects an oversized artifact before any directory or file is
  // made for it.
  if (static_cast<std::uint64_t>(from.status.st_size) > budget) {
    return failure(kArtifactsTooLargeText);
  }
  if (components.empty()) return failure(kMissingArtifactParentText);
  files::Fd parent;
  const files::Fd* at = &dir;
  // Makes the folders above the file, so "lib/x/a.so" creates or opens "lib", then "x" inside it,
  // and leaves "a.so" for the open below. Existing folders are accepted because several artifacts
  // may share one. Each new descriptor is opened relative to the last before it replaces it in
  // `parent`.
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    auto next = make_directory(*at, components[i], true);
    if (!next) return std::unexpected(std::move(next.error()));
    parent = std::move(*next);
    at = &parent;
  }
  // O_EXCL makes an existing target an error, so an artifact cannot overwrite the manifest, which
  // is written first, or an artifact copied earlier.
  auto to = files::open_entry(*at, components.back(), O_WRONLY | O_CREAT | O_EXCL, kFileMode);
  if (!to) {
    return std::unexpected(
        fmt::format("Create development artifact: {}", files_error_text(to.error())));
  }
  auto copied = files::copy_bounded(from.fd, *to, budget);
  if (!copied) return access_failure(copied.error());
  // The source may have grown since its status was taken, so the count of bytes copied is tested
  // too. This also keeps the unsigned subtraction below from wrapping.
  if (*copied > budget) return failure(kArtifactsTooLargeText);
  budget -= *copied;
  if (auto synced = files::sync(*to); !synced) return access_failure(synced.error());
  return {};
}

}  // namespace

// --- The staging directory ---------------------------------------------------------------------

StagingDirectory& StagingDirectory::operator=(StagingDirectory&& other) noexcept {
  if (this != &other) {
    // The directory held until now is deleted before the other one is taken over. Emptying the
    // other object's name leaves a single owner, so its destructor removes nothing.
    remove();
    parent_ = std::move(other.parent_);
    name_ = std::exchange(other.name_, {});
  }
  return *this;
}

TextResult<void> StagingDirectory::preserve_as(std::string_view target) {
  auto dir = files::open_directory(parent_.string(), files::Links::Refuse);
  if (!dir) return access_failure(dir.error());
  // The name is cleared only after the rename has worked. On failure, such as an existing
  // `target`, this object still owns the directory and its destructor deletes it.
  if (auto renamed = files::rename_no_replace(*dir, name_, target); !renamed) {
    return access_failure(renamed.error());
  }
  name_.clear();
  return {};
}

void StagingDirectory::remove() {
  // An empty name means nothing is owned. Without this return, parent_ / name_ would denote the
  // parent itself and remove_all would delete every snapshot in it.
  if (name_.empty()) return;
  // remove_all removes a link itself, never what it points to.
  std::error_code ignored;
  fs::remove_all(parent_ / name_, ignored);
  name_.clear();
}

// --- Artifact paths ----------------------------------------------------------------------------

TextResult<std::vector<std::string_view>> artifact_components(std::string_view path) {
  // The returned components are views into `path`, so the caller's text must outlive them. For
  // example "a/./b//c/" gives a, b, c, while "./a", "a/../b" and "/a" are refused.
  if (path.empty() || path.find('\\') != std::string_view::npos) {
    return failure(kArtifactRelativeText);
  }
  if (path.front() == '/') return failure(kArtifactInsideText);
  std::vector<std::string_view> components;
  bool first = true;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty()) continue;
    // A leading "." is a component of its own that leaves the project's tree of normal names.
    if (part == ".." || (part == "." && first)) return failure(kArtifactInsideText);
    first = false;
    if (part == ".") continue;
    components.push_back(part);
  }
  if (components.empty()) return failure(kArtifactInsideText);
  return components;
}

TextResult<OpenedArtifact> open_artifact(const files::Fd& root, std::string_view path) {
  auto components = artifact_components(path);
  if (!components) return std::unexpected(std::move(components.error()));
  files::Fd folder;
  const files::Fd* dir = &root;
  for (std::size_t i = 0; i < components->size(); ++i) {
    const auto name = (*components)[i];
    // The entry is looked at before it is opened so that a link or a wrong file type gets its own
    // message. The opens further down repeat the link test, since the entry can change in between.
    auto status = files::stat_entry(*dir, name);
    if (!status) return access_failure(status.error());
    if (S_ISLNK(status->st_mode)) return failure(kArtifactSymlinkText);
    if (i + 1 == components->size()) {
      if (!S_ISREG(status->st_mode)) return failure(kArtifactRegularText);
      // Leaves `dir` at the folder that holds the file, which the final open needs.
      break;
    }
    auto next = files::open_directory_entry(*dir, name, files::Links::Refuse);
    if (!next) {
      if (next.error().kind == files::ErrorKind::SymbolicLink) return failure(kArtifactSymlinkText);
      if (next.error().kind == files::ErrorKind::NotDirectory) {
        return std::unexpected(os_error_text(ENOTDIR));
      }
      return access_failure(next.error());
    }
    // The next folder was opened through the old descriptor, so the old one can be closed by this
    // move. `dir` then points at `folder`, or stays at `root` when the path has one component.
    folder = std::move(*next);
    dir = &folder;
  }
  const auto name = components->back();
  // The open neither follows a link nor waits on a FIFO; what counts is the descriptor's status.
  auto fd = files::open_entry(*dir, name, O_RDONLY);
  if (!fd) {
    if (fd.error().kind == files::ErrorKind::SymbolicLink) return failure(kArtifactSymlinkText);
    return access_failure(fd.error());
  }
  // This status belongs to the open file, not to whatever the name refers to now. copy_artifact
  // takes its first size check from it.
  auto status = files::stat_fd(*fd);
  if (!status) return access_failure(status.error());
  if (!S_ISREG(status->st_mode)) return failure(kArtifactRegularText);
  return OpenedArtifact{std::move(*fd), *status};
}

TextResult<fs::path> artifact_source(const fs::path& root, std::string_view path) {
  auto dir = files::open_directory(root.string(), files::Links::Refuse);
  if (!dir) return access_failure(dir.error());
  // The descriptor is closed on return, so the result tells what was found during the call.
  // Staging copies from open_artifact's descriptor instead of using this path.
  auto opened = open_artifact(*dir, path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return root / path;
}

// --- The snapshot parent -----------------------------------------------------------------------

TextResult<fs::path> snapshot_parent(const fs::path& data, const fs::path& root) {
  std::error_code error;
  fs::create_directories(data, error);
  if (error) return std::unexpected(os_error_text(error.value()));
  // The link check has to come before the path is resolved, because resolving follows a link and
  // would hide it.
  if (auto checked = reject_symlinked_package_parent(data, "desktop data directory"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto canonical = resolve_real_path(data);
  if (!canonical) return std::unexpected(os_error_text(canonical.error()));
  // The key is the hash of the root's path text, so two projects with identical manifests get
  // separate parents, and so does one project reached through two different path texts.
  const auto key = vexo::sha256_hex(as_bytes(path_text(root)));
  constexpr std::string_view kLabel = "development snapshot parent";
  const auto development = *canonical / kDevelopmentDirectory;
  if (auto made = ensure_parent_level(development, kLabel); !made) {
    return std::unexpected(std::move(made.error()));
  }
  const auto project = development / key;
  if (auto made = ensure_parent_level(project, kLabel); !made) {
    return std::unexpected(std::move(made.error()));
  }
  return project;
}

TextResult<files::Fd> make_directory(const files::Fd& dir, std::string_view name, bool existing) {
  if (!files::is_entry_name(name)) return failure(kArtifactInsideText);
  // mkdirat needs a terminated string, which a string_view does not promise.
  const std::string owned(name);
  // EEXIST is accepted only with `existing`. The entry found may be something other than a
  // directory, so the open below decides and refuses a link.
  if (::mkdirat(dir.get(), owned.c_str(), kDirectoryMode) != 0 && (errno != EEXIST || !existing)) {
    return std::unexpected(os_error_text(errno));
  }
  auto opened = files::open_directory_entry(dir, name, files::Links::Refuse);
  if (!opened) return access_failure(opened.error());
  return std::move(*opened);
}

// --- Staging -----------------------------------------------------------------------------------

TextResult<StagingDirectory> stage_snapshot(const fs::path& root, const fs::path& parent,
                                            std::string_view text) {
  auto manifest = extension::PackageManifest::from_json(text);
  if (!manifest) return std::unexpected(manifest.error().display());
  // Counted before anything is created, with repeated paths included: 256 entries pass and 257
  // fail.
  if (manifest->artifacts.size() > kSnapshotMaxArtifacts) return failure(kTooManyArtifactsText);
  auto root_dir = files::open_directory(root.string(), files::Links::Refuse);
  if (!root_dir) return access_failure(root_dir.error());
  auto parent_dir = files::open_directory(parent.string(), files::Links::Refuse);
  if (!parent_dir) return access_failure(parent_dir.error());

  auto name = staging_name();
  if (!name) return std::unexpected(std::move(name.error()));
  // Passing false makes a name collision fail instead of mixing two snapshots in one directory.
  auto staging_dir = make_directory(*parent_dir, *name, false);
  if (!staging_dir) return std::unexpected(std::move(staging_dir.error()));
  // From here each return deletes the staged tree, unless `staging` has been moved out to the
  // caller.
  StagingDirectory staging(parent, std::move(*name));

  files::Fd source = std::move(*staging_dir);
  for (std::string_view level :
       {std::string_view(".vexo"), std::string_view("packages"), std::string_view(kSnapshotSlot)}) {
    auto next = make_directory(source, level, true);
    if (!next) return std::unexpected(std::move(next.error()));
    source = std::move(*next);
  }
  if (auto written = write_manifest(source, text); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // One budget covers all artifacts together and shrinks with each copy. After a 1.5 GiB file 512
  // MiB remain, so a 600 MiB file next is refused. The manifest is not counted.
  std::uint64_t budget = kSnapshotMaxBytes;
  std::set<std::string_view> seen;
  for (const auto& artifact : manifest->artifacts) {
    // A path declared twice is copied once; a second copy would fail on the exclusive create in
    // copy_artifact.
    if (!seen.insert(artifact.path).second) continue;
    auto from = open_artifact(*root_dir, artifact.path);
    if (!from) return std::unexpected(std::move(from.error()));
    auto components = artifact_components(artifact.path);
    if (!components) return std::unexpected(std::move(components.error()));
    if (auto copied = copy_artifact(*from, source, *components, budget); !copied) {
      return std::unexpected(std::move(copied.error()));
    }
  }
  return staging;
}

// --- Verification ------------------------------------------------------------------------------

std::string package_reference(const extension::PackageManifest& manifest) {
  return fmt::format("pkg:{}@{}", manifest.name, manifest.version);
}

// The cheap local checks come first and the external tool runs last. The workspace and manifest
// are taken by value so they live in the coroutine frame across the wait, while `state` must
// outlive it.
asio::awaitable<TextResult<void>> verify_snapshot(PackageCenterState& state,
                                                  asio::any_io_executor pool, fs::path workspace,
                                                  extension::PackageManifest manifest) {
  auto catalog = read_workspace_catalog_value(workspace);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  if (!*catalog) co_return failure(kCatalogMissingText);
  auto packages = installed_runtime_packages(workspace, **catalog);
  if (!packages) co_return std::unexpected(std::move(packages.error()));
  // The count is tested first, so front() is never called on an empty list. Exactly one package is
  // allowed, in the source slot and with the same manifest digest.
  if (packages->size() != 1 || packages->front().installed.slot != kSnapshotSlot ||
      packages->front().manifest.digest() != manifest.digest()) {
    co_return failure(kPreservedMismatchText);
  }
  for (const auto& artifact : manifest.artifacts) {
    // Only the outcome matters here: each declared artifact must be reachable without links and be
    // a regular file. Contents are not compared at this step.
    auto found = artifact_source(packages->front().directory, artifact.path);
    if (!found) co_return std::unexpected(std::move(found.error()));
  }
  std::vector<std::string> args{"--json", "package", "workspace", "sync", path_text(workspace),
                                "--check"};
  auto checking = run_vexoctl_json<json::Value>(std::move(pool), state.vexoctl(), std::move(args),
                                                workspace, std::string(kVerifyWorkspaceAction));
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return TextResult<void>();
}

// --- Preparation -------------------------------------------------------------------------------

TextResult<ReviewedSource> read_source_manifest(const fs::path& root) {
  auto file = read_file(root, kSourceManifestFile);
  if (!file) return std::unexpected(std::move(file.error()));
  auto manifest = extension::PackageManifest::from_json(file->text);
  if (!manifest) return std::unexpected(manifest.error().display());
  // Two digests serve different ends: file_digest is compared with a later read to notice edits,
  // while the manifest's own digest() identifies the package and names its workspace.
  return ReviewedSource{root, std::move(file->digest), std::move(file->text), std::move(*manifest)};
}

asio::awaitable<TextResult<SourceWorkspace>> prepare_source_workspace(
    PackageCenterState& state, asio::any_io_executor pool, fs::path root,
    std::string expected_manifest_digest) {
  auto source = read_source_manifest(root);
  if (!source) co_return std::unexpected(std::move(source.error()));
  const auto digest = source->manifest.digest();
  // Stops before anything is created if the manifest is no longer the one the caller asked for.
  if (digest != expected_manifest_digest) co_return failure(kSourcePackageChangedText);
  auto parent = snapshot_parent(state.app_data_dir(), root);
  if (!parent) co_return std::unexpected(std::move(parent.error()));
  // The digest without its prefix becomes the directory name, so a changed manifest digest leads
  // to a new workspace and leaves older ones in place.
  const auto workspace = *parent / std::string_view(digest).substr(kSha256Prefix.size());
  if (auto checked = reject_symlinked_package_parent(workspace, "development snapshot"); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  SourceWorkspace answer{path_text(workspace), package_reference(source->manifest), digest, false,
                         std::nullopt};
  std::error_code exists_error;
  // symlink_status looks at the entry itself. If the status cannot be read, the entry counts as
  // absent and staging starts, but preserve_as still refuses to rename over an existing one.
  if (fs::exists(fs::symlink_status(workspace, exists_error))) {
    // A kept workspace that fails verification ends the preparation with that error; it is neither
    // repaired nor staged again.
    auto verifying = verify_snapshot(state, pool, workspace, source->manifest);
    if (auto verified = co_await std::move(verifying); !verified) {
      co_return std::unexpected(std::move(verified.error()));
    }
    answer.reused = true;
  } else {
    // The copy blocks on disk work, so it runs on the pool. `root` can be captured by reference
    // because this coroutine's frame holds it until the awaited work is done.
    auto staging_work = shell::run_blocking(pool, [&root, parent = *parent, text = source->text] {
      return stage_snapshot(root, parent, text);
    });
    auto staged = co_await std::move(staging_work);
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    const auto staging_path = staged->path();
    std::vector<std::string> args{"--json", "package", "workspace", "sync",
                                  path_text(staging_path)};
    auto syncing = run_vexoctl_json<json::Value>(pool, state.vexoctl(), std::move(args),
                                                 staging_path, std::string(kSyncWorkspaceAction));
    if (auto synced = co_await std::move(syncing); !synced) {
      co_return std::unexpected(std::move(synced.error()));
    }
    // The manifest is read again after the copy and the tool run, and an edit made meanwhile
    // discards the staged directory. It must happen before the rename, which ends that cleanup.
    auto again = read_file(root, kSourceManifestFile);
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (again->digest != source->file_digest) co_return failure(kManifestChangedWhileStagingText);
    auto verifying = verify_snapshot(state, pool, staging_path, source->manifest);
    if (auto verified = co_await std::move(verifying); !verified) {
      co_return std::unexpected(std::move(verified.error()));
    }
    // The rename comes after verification, so the digest name never shows a half-built workspace
    // from this flow.
    if (auto preserved = staged->preserve_as(workspace.filename().string()); !preserved) {
      co_return std::unexpected(
          fmt::format("Preserve development workspace: {}", preserved.error()));
    }
  }
  // Both branches arrive here verified. If approval fails after a new build, the workspace stays
  // on disk and the next call for this digest takes the reuse branch.
  if (auto approved = state.approve_workspace(workspace); !approved) {
    co_return std::unexpected(std::move(approved.error()));
  }
  co_return answer;
}

}  // namespace vexo::desktop::package_center::authoring
