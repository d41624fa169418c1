#pragma once

// The installed source of the latest completed registry artifact installation: resolving it,
// listing its previewable files (with a solution's manifest summary) and reading one bounded
// UTF-8 file. Every walk and read starts at the installation root and goes down one directory
// descriptor at a time without following a link, so a link planted anywhere below the root, or
// a folder swapped for one after it was checked, never leads a read outside the installation.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package_center/state.hpp"
#include "package_center/text_result.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center::setup::source {

inline constexpr std::size_t kPathMaxBytes = 4096;
inline constexpr std::size_t kPreviewMaxBytes = 1048576;
inline constexpr std::size_t kListingEntryLimit = 4096;
inline constexpr std::size_t kListingFileLimit = 512;
inline constexpr std::size_t kListingDepthLimit = 8;
inline constexpr std::string_view kSolutionManifest = "vexo-domain-pack.json";
inline constexpr std::string_view kSolutionPrefix = "domain-pack:";
inline constexpr std::size_t kSolutionCoordinateMinBytes = 12;

inline constexpr std::string_view kNoInstallationText = "Recover a completed installation first.";
inline constexpr std::string_view kNotCurrentText =
    "This is not the current completed installation. Recover its saved state first.";
inline constexpr std::string_view kUnavailableText = "Installed source is no longer available.";
inline constexpr std::string_view kPathChangedText =
    "The installed source path changed. Reopen the installation location explicitly.";
inline constexpr std::string_view kUnsupportedPathText =
    "Choose a supported source file inside the installation.";
inline constexpr std::string_view kInvalidParentText = "Invalid source parent.";
inline constexpr std::string_view kFileGoneText = "The source file is no longer available.";
inline constexpr std::string_view kNotTextFileText =
    "Source preview requires an unsymlinked text file no larger than 1 MiB.";
inline constexpr std::string_view kNotBoundedText = "Source is not bounded text.";
inline constexpr std::string_view kNotUtf8Text = "Source is not UTF-8 text.";
inline constexpr std::string_view kManifestUnreadableText = "Solution manifest is unreadable.";
inline constexpr std::string_view kManifestInvalidText = "Solution manifest is invalid.";
inline constexpr std::string_view kInspectionEndedText = "Source inspection ended unexpectedly.";
inline constexpr std::string_view kReadEndedText = "Source read ended unexpectedly.";

struct Installation {
  std::string root;  // the saved destination, canonical
  std::string coordinate;
  json::Value receipt;
};

struct SourceFile {
  std::string path;
  std::uint64_t size = 0;
  bool model = false;
};

struct Contents {
  std::string installation_id;
  std::string coordinate;
  std::string root;
  std::vector<SourceFile> files;
  bool limited = false;
  std::uint64_t skipped = 0;
  std::optional<json::Value> solution;
  std::optional<std::string> manifest_problem;
};

struct SourceText {
  std::string installation_id;
  std::string path;
  std::string content;
  std::string digest;
};

// Names that listings pass over and working copies leave out.
bool left_out(std::string_view name);
// A plain name whose text after its last dot (not its first character) is `extension`.
bool has_extension(std::string_view name, std::string_view extension);
// The last plain component of a relative path, none for "..", "." or an empty path.
std::optional<std::string_view> last_name(std::string_view relative);
bool supported(std::string_view relative);

// The installation root opened as a directory without following any link on its path.
TextResult<files::Fd> open_root(const std::string& root, std::string_view label);
// `relative` below the opened root, each component opened without following a link; a link or
// a non-directory on the way is "Package Center {label} must be an unsymlinked directory".
TextResult<files::Fd> open_below(const files::Fd& root, std::string_view relative,
                                 std::string_view label);

TextResult<Installation> installed(const PackageCenterState& state, std::string_view id);
TextResult<std::string> bounded_text(const std::string& root, std::string_view relative);
TextResult<SourceText> read(const PackageCenterState& state, std::string_view id,
                            std::string_view relative);
TextResult<Contents> inspect(const PackageCenterState& state, std::string_view id);

}  // namespace vexo::desktop::package_center::setup::source

namespace vexo::json {

template <>
struct Record<desktop::package_center::setup::source::SourceFile> {
  using R = desktop::package_center::setup::source::SourceFile;
  static constexpr std::string_view expectation = "struct SourceFile";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("path", &R::path), required("size", &R::size), required("model", &R::model));
};

template <>
struct Record<desktop::package_center::setup::source::Contents> {
  using R = desktop::package_center::setup::source::Contents;
  static constexpr std::string_view expectation = "struct Contents";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("installationId", &R::installation_id), required("coordinate", &R::coordinate),
      required("root", &R::root), required("files", &R::files), required("limited", &R::limited),
      required("skipped", &R::skipped), optional("solution", &R::solution).write_null_when_absent(),
      optional("manifestProblem", &R::manifest_problem).write_null_when_absent());
};

template <>
struct Record<desktop::package_center::setup::source::SourceText> {
  using R = desktop::package_center::setup::source::SourceText;
  static constexpr std::string_view expectation = "struct SourceText";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("installationId", &R::installation_id), required("path", &R::path),
                   required("content", &R::content), required("digest", &R::digest));
};

}  // namespace vexo::json
