#pragma once

// The working copy of an installed template or solution: the whole project read into memory,
// every file as base64 with its digest, beside the text of the model the user previewed. The
// project must be copyable to any common file system, so an entry that another system cannot
// hold, a link or a special file fails the whole copy instead of being dropped; nothing is
// written anywhere.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "package_center/setup/artifact_source.hpp"
#include "package_center/state.hpp"
#include "package_center/text_result.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center::setup::working_copy {

inline constexpr std::size_t kEntryLimit = 4096;
inline constexpr std::size_t kFileLimit = 512;
inline constexpr std::size_t kDepthLimit = 8;
inline constexpr std::uint64_t kMaxBytes = 16777216;
inline constexpr std::size_t kPortablePathMaxBytes = 4096;

inline constexpr std::string_view kNotModelText = "Choose a .vexo model to create a working copy.";
inline constexpr std::string_view kChangedOnDiskText =
    "The selected model changed on disk. Read it again before preparing a copy.";
inline constexpr std::string_view kChangedWhileCopyingText =
    "The selected model changed while preparing its copy. Read it again.";
inline constexpr std::string_view kModelOmittedText =
    "The selected model was omitted or removed. Choose another model.";
inline constexpr std::string_view kEntryLimitText =
    "Project exceeds the working-copy directory limit (4096 entries).";
inline constexpr std::string_view kFileLimitText =
    "Project exceeds the working-copy file limit (512).";
inline constexpr std::string_view kDepthLimitText =
    "Project exceeds the working-copy depth limit (8).";
inline constexpr std::string_view kSizeLimitText =
    "Project exceeds the working-copy size limit (16 MiB).";
inline constexpr std::string_view kNonUtf8NameText = "Project contains a non-UTF-8 filename.";
inline constexpr std::string_view kNotPortableText = "Project path cannot be copied portably: {}";
inline constexpr std::string_view kLinkedText = "Linked project entries cannot be copied: {}";
inline constexpr std::string_view kUnsupportedText = "Unsupported project entry: {}";
inline constexpr std::string_view kEntryChangedText =
    "Project entry changed during preparation: {}";
inline constexpr std::string_view kPreparationEndedText =
    "Working-copy preparation ended unexpectedly.";

struct CopyFile {
  std::string path;
  std::uint64_t size = 0;
  std::string digest;
  std::string base64;
};

struct WorkingCopy {
  std::string installation_id;
  std::string coordinate;
  source::SourceText source;
  std::vector<CopyFile> files;
  std::vector<std::string> omitted;
  std::uint64_t total_bytes = 0;
};

// Whether a name can stand on every common file system (case aside, which needs the whole path).
bool portable_name(std::string_view name);
// Full Unicode lower-casing in the root locale; `text` is UTF-8.
std::string lower_case(std::string_view text);

TextResult<WorkingCopy> prepare(const PackageCenterState& state, std::string_view id,
                                std::string_view path, std::string_view expected_digest);

}  // namespace vexo::desktop::package_center::setup::working_copy

namespace vexo::json {

template <>
struct Record<desktop::package_center::setup::working_copy::CopyFile> {
  using R = desktop::package_center::setup::working_copy::CopyFile;
  static constexpr std::string_view expectation = "struct CopyFile";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("path", &R::path), required("size", &R::size),
                   required("digest", &R::digest), required("base64", &R::base64));
};

template <>
struct Record<desktop::package_center::setup::working_copy::WorkingCopy> {
  using R = desktop::package_center::setup::working_copy::WorkingCopy;
  static constexpr std::string_view expectation = "struct WorkingCopy";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("installationId", &R::installation_id), required("coordinate", &R::coordinate),
      required("source", &R::source), required("files", &R::files),
      required("omitted", &R::omitted), required("totalBytes", &R::total_bytes));
};

}  // namespace vexo::json
