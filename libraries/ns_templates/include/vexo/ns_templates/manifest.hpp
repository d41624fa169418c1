/*
 * Declares the template manifest as three plain records and binds their fields to JSON names. A
 * manifest holds optional metadata and a list of files, and each record has its own validate().
 * The Record specializations at the end are separate from the structs, so a new field needs an
 * entry there as well to be read or written.
 */
#pragma once

// The template manifest "vexo-template.json": coordinate, catalog metadata (protocol /2) and
// the template's files with their sizes and digests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/foundation/json.hpp"
#include "vexo/ns_templates/error.hpp"

namespace vexo::ns_templates {

inline constexpr std::string_view kManifestProtocolV1 = "vexo-template-manifest/1";
inline constexpr std::string_view kManifestProtocolV2 = "vexo-template-manifest/2";
// 64 MiB.
inline constexpr std::uint64_t kTemplateFileMaxBytes = 67'108'864;
inline constexpr std::size_t kManifestMaxFiles = 1'024;
// 256 MiB, or four times the limit for a single file.
inline constexpr std::uint64_t kTemplateUniqueMaxBytes = 268'435'456;

struct TemplateFile {
  std::string path;
  std::string digest;
  std::uint64_t size = 0;

  Status validate() const;
  friend bool operator==(const TemplateFile&, const TemplateFile&) = default;
};

struct TemplateMetadata {
  std::string display_name;
  std::string summary;
  std::string description;
  std::vector<std::string> tags;
  std::string category;
  std::optional<std::string> industry;
  std::string accent;

  Status validate() const;
  friend bool operator==(const TemplateMetadata&, const TemplateMetadata&) = default;
};

struct TemplateManifest {
  std::string protocol;
  std::string coordinate;
  // Optional because the older protocol has no catalog metadata.
  std::optional<TemplateMetadata> metadata;
  std::vector<TemplateFile> files;

  Status validate() const;
  // Returns json::Result, while validate() returns Status, so a caller deals with two result
  // types.
  static json::Result<TemplateManifest> from_json(std::string_view text);
  // Pretty JSON without a final line feed.
  std::string to_json() const;
  // Compares the files in sequence, so the same files in another order make a different manifest.
  friend bool operator==(const TemplateManifest&, const TemplateManifest&) = default;
};

// The file-list rules of a manifest: count, order, parent paths, case collisions, one size per
// digest and the unique-byte bound.
Status validate_template_files(const std::vector<TemplateFile>& files);

}  // namespace vexo::ns_templates

namespace vexo::json {

// All three members are required, so the default size of 0 does not stand in for a missing one.
template <>
struct Record<ns_templates::TemplateFile> {
  using R = ns_templates::TemplateFile;
  static constexpr std::string_view expectation = "struct TemplateFile";
  static constexpr auto fields = json::fields(
      required("path", &R::path), required("digest", &R::digest), required("size", &R::size));
};

template <>
struct Record<ns_templates::TemplateMetadata> {
  using R = ns_templates::TemplateMetadata;
  static constexpr std::string_view expectation = "struct TemplateMetadata";
  // An unset industry is written as an explicit null, so the member stays in the output. The
  // manifest's metadata below is optional without that setting.
  static constexpr auto fields = json::fields(
      required("displayName", &R::display_name), required("summary", &R::summary),
      required("description", &R::description), required("tags", &R::tags),
      required("category", &R::category),
      optional("industry", &R::industry).write_null_when_absent(), required("accent", &R::accent));
};

template <>
struct Record<ns_templates::TemplateManifest> {
  using R = ns_templates::TemplateManifest;
  static constexpr std::string_view expectation = "struct TemplateManifest";
  static constexpr auto fields =
      json::fields(required("protocol", &R::protocol), required("coordinate", &R::coordinate),
                   optional("metadata", &R::metadata), required("files", &R::files));
};

}  // namespace vexo::json
