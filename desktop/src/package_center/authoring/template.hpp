#pragma once

// Template projects in Code: every declared file measured again (bounded, link-free, hashed
// while streaming) against "vexo-template.json", and on a sync the manifest rewritten with the
// measured sizes and digests through the editor's digest-guarded save.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "package_center/authoring/source_project.hpp"
#include "package_center/state.hpp"
#include "shell/shell.hpp"
#include "vexo/ns_templates/manifest.hpp"

namespace vexo::desktop::package_center::authoring::template_project {

enum class TemplateOperation : std::uint8_t { Check, Sync };

struct TemplateRequest {
  std::string root;
  std::string expected_manifest_digest;
  TemplateOperation operation = TemplateOperation::Check;

  bool operator==(const TemplateRequest&) const = default;
};

struct TemplateReport {
  std::string root;
  TemplateOperation operation = TemplateOperation::Check;
  std::string coordinate;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> changed;
  SourceFile manifest;

  bool operator==(const TemplateReport&) const = default;
};

inline constexpr std::string_view kTemplateManifestFile = "vexo-template.json";
inline constexpr std::size_t kTemplateReadChunkBytes = 65'536;

inline constexpr std::string_view kNotTemplateText =
    "Template checks require a Template source project.";
inline constexpr std::string_view kManifestChangedText =
    "The Template manifest changed. Read it again before continuing.";
inline constexpr std::string_view kManifestChangedDuringText =
    "The Template manifest changed during inspection. Run again.";
inline constexpr std::string_view kOutsideTemplateText =
    "Template files must stay inside the project.";

// The size and digest of the declared file, read through held folders without following a
// link, at most min(budget, 64 MiB) bytes.
TextResult<ns_templates::TemplateFile> file_identity(const std::filesystem::path& root,
                                                     std::string_view path, std::uint64_t budget);

// The pretty text of a manifest as it is written back: two-space indentation, one line feed
// at the end.
std::string manifest_text(const ns_templates::TemplateManifest& manifest);

// Checks or synchronizes the Template project at a canonical root whose manifest the caller
// read with `expected_manifest_digest`. The command holds the grants' mutex around it.
TextResult<TemplateReport> inspect(const std::filesystem::path& root,
                                   std::string_view expected_manifest_digest,
                                   TemplateOperation operation);

// The command's body: the relaunch refusal, the grant, then `inspect` on the blocking pool
// under the grants' mutex.
asio::awaitable<TextResult<TemplateReport>> inspect_template_project(shell::App app,
                                                                     PackageCenterState& state,
                                                                     TemplateRequest request);

}  // namespace vexo::desktop::package_center::authoring::template_project

namespace vexo::json {

template <>
struct Enum<desktop::package_center::authoring::template_project::TemplateOperation> {
  using O = desktop::package_center::authoring::template_project::TemplateOperation;
  static constexpr std::array values = {
      std::pair{O::Check, std::string_view{"check"}},
      std::pair{O::Sync, std::string_view{"sync"}},
  };
};

template <>
struct Record<desktop::package_center::authoring::template_project::TemplateRequest> {
  using R = desktop::package_center::authoring::template_project::TemplateRequest;
  static constexpr std::string_view expectation = "struct TemplateRequest";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("root", &R::root), required("expectedManifestDigest", &R::expected_manifest_digest),
      required("operation", &R::operation));
};

template <>
struct Record<desktop::package_center::authoring::template_project::TemplateReport> {
  using R = desktop::package_center::authoring::template_project::TemplateReport;
  static constexpr std::string_view expectation = "struct TemplateReport";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("root", &R::root), required("operation", &R::operation),
                   required("coordinate", &R::coordinate), required("files", &R::files),
                   required("bytes", &R::bytes), required("changed", &R::changed),
                   required("manifest", &R::manifest));
};

}  // namespace vexo::json
