#pragma once

// Source projects of Code, the editor: the roots the user opened (granted for the life of the
// process), the path guard that turns a project-relative path into a file of the project, the
// bounded inventory of a project, and digest-guarded reads and saves. Every access walks from
// the granted root one component at a time through held directory descriptors without
// following links, so an entry swapped for a link between two steps is refused rather than
// followed out of the project.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package_center/jobs.hpp"
#include "package_center/publication/publication.hpp"
#include "package_center/state.hpp"
#include "package_center/text_result.hpp"
#include "shell/shell.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center::authoring {

inline constexpr std::size_t kMaxSourceProjectGrants = 256;
inline constexpr std::size_t kSourcePathMaxBytes = 4096;
inline constexpr std::size_t kSourceFileMaxBytes = 1'048'576;
inline constexpr std::size_t kInventoryMaxEntries = 4096;
inline constexpr std::size_t kInventoryMaxFiles = 512;
inline constexpr std::size_t kInventoryMaxDepth = 8;

inline constexpr std::string_view kSourcePickerTitle = "Open Vexo source project";

inline constexpr std::string_view kChooseSourceFileText = "Choose a project-relative source file.";
inline constexpr std::string_view kNotEditableText = "This file type is not editable in Code.";
inline constexpr std::string_view kOutsideProjectText =
    "Source files must stay inside the opened project.";
inline constexpr std::string_view kNotUtf8PathText = "Source paths must be UTF-8.";
inline constexpr std::string_view kExcludedText =
    "Hidden files and generated/dependency folders are not opened by Code.";
inline constexpr std::string_view kSymlinkText = "Project source paths cannot contain symlinks.";
inline constexpr std::string_view kNotRegularText =
    "Choose a regular source file inside the opened project.";
inline constexpr std::string_view kNotGrantedText =
    "Open this source project with Code's folder picker first.";
inline constexpr std::string_view kTooManyProjectsText =
    "Too many opened source projects. Restart Vexo to clear folder grants.";
inline constexpr std::string_view kNotGrantedAnywhereText =
    "Open this source project or choose its publication artifact with Code's folder picker "
    "first.";
inline constexpr std::string_view kTooManyEntriesText =
    "Project is too large to open in Code (4,096 entries). Choose the artifact directory itself.";
inline constexpr std::string_view kTooManyFilesText =
    "Project has more than 512 source files. Choose a smaller project directory.";
inline constexpr std::string_view kTooDeepText =
    "Project source folders exceed Code's eight-level limit.";
inline constexpr std::string_view kFileTooLargeText = "Code source files are limited to 1 MiB.";
inline constexpr std::string_view kNotUtf8FileText = "Code opens UTF-8 source files only.";
inline constexpr std::string_view kChangedBeforeText =
    "This file changed on disk. Your draft is retained; reload the disk version before saving.";
inline constexpr std::string_view kChangedDuringText =
    "This file changed on disk. Your draft is retained.";

struct SourceProject {
  std::string root;
  publication::ArtifactKind kind = publication::ArtifactKind::Library;
  std::string manifest;
  std::vector<std::string> files;
  std::optional<PackageCenterJobSnapshot> job;

  bool operator==(const SourceProject&) const = default;
};

struct SourceFile {
  std::string path;
  std::string text;
  std::string digest;

  bool operator==(const SourceFile&) const = default;
};

struct SaveSourceFile {
  std::string root;
  std::string path;
  std::string text;
  std::string expected_digest;

  bool operator==(const SaveSourceFile&) const = default;
};

// --- Grants ------------------------------------------------------------------------------------

// Adds a canonical root; fails only when 256 other roots are held.
TextResult<void> grant_project(PackageCenterState& state, const std::filesystem::path& root);
// The canonical root of a granted project named by any spelling.
TextResult<std::filesystem::path> granted_root(PackageCenterState& state, std::string_view root);

// --- The path guard ----------------------------------------------------------------------------

// Whether Code edits the file that `path` ends in, and whether a component is hidden, generated
// or a dependency folder.
bool editable(std::string_view path);
bool excluded(std::string_view name);

// A file of the project reached without a link: its folder, held open, and its name there.
struct SourceEntry {
  files::Fd parent;
  std::string name;
  std::filesystem::path path;  // canonical: the root and the walked components
  struct stat status {};       // of the entry, as found in `parent`
};
TextResult<SourceEntry> open_source_entry(const std::filesystem::path& root, std::string_view path);
// The canonical path of the file that `path` names inside `root`.
TextResult<std::filesystem::path> source_path(const std::filesystem::path& root,
                                              std::string_view path);

// --- Reading and saving ------------------------------------------------------------------------

// The manifest and editable files of the project at a canonical root; `job` is null.
TextResult<SourceProject> inventory(const std::filesystem::path& root);
TextResult<SourceFile> read_file(const std::filesystem::path& root, std::string_view path);
// Replaces the file only while its content is still the one the editor loaded. The caller holds
// the source project grants' mutex.
TextResult<SourceFile> save_file(const std::filesystem::path& root, const SaveSourceFile& request);

// The newest development job of the root, by id in text order.
std::optional<PackageCenterJobSnapshot> latest_development_job(PackageCenterState& state,
                                                               const std::filesystem::path& root);

// --- The four commands' bodies -----------------------------------------------------------------

// The dialog is withdrawn, as a cancel, once `caller` has gone (shell::FileDialog::caller).
asio::awaitable<TextResult<std::optional<SourceProject>>> choose_source_project(
    shell::App app, std::string window_label, std::shared_ptr<const shell::CallerPresence> caller,
    PackageCenterState& state);
TextResult<SourceProject> read_source_project(PackageCenterState& state, std::string_view root);
TextResult<SourceFile> read_source_file(PackageCenterState& state, std::string_view root,
                                        std::string_view path);
TextResult<SourceFile> save_source_file(PackageCenterState& state, const SaveSourceFile& request);

}  // namespace vexo::desktop::package_center::authoring

namespace vexo::json {

template <>
struct Record<desktop::package_center::authoring::SourceProject> {
  using P = desktop::package_center::authoring::SourceProject;
  static constexpr std::string_view expectation = "struct SourceProject";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("root", &P::root), required("kind", &P::kind), required("manifest", &P::manifest),
      required("files", &P::files), optional("job", &P::job).write_null_when_absent());
};

template <>
struct Record<desktop::package_center::authoring::SourceFile> {
  using F = desktop::package_center::authoring::SourceFile;
  static constexpr std::string_view expectation = "struct SourceFile";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("path", &F::path), required("text", &F::text), required("digest", &F::digest));
};

template <>
struct Record<desktop::package_center::authoring::SaveSourceFile> {
  using S = desktop::package_center::authoring::SaveSourceFile;
  static constexpr std::string_view expectation = "struct SaveSourceFile";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("root", &S::root), required("path", &S::path),
                   required("text", &S::text), required("expectedDigest", &S::expected_digest));
};

}  // namespace vexo::json
