#pragma once

// The leaf rules of templates: coordinates, versions, portable paths, slugs, digest texts and
// the quoted form that messages show values in.

#include <string>
#include <string_view>

#include "vexo/foundation/bytes.hpp"
#include "vexo/ns_templates/error.hpp"

namespace vexo::ns_templates {

inline constexpr std::string_view kCoordinatePrefix = "template:";
inline constexpr std::size_t kCoordinatePartMaxBytes = 128;
inline constexpr std::size_t kTemplatePathMaxBytes = 512;
inline constexpr std::size_t kTemplateSegmentMaxBytes = 255;
inline constexpr std::size_t kSlugMaxBytes = 128;
inline constexpr std::string_view kManifestFileName = "vexo-template.json";
inline constexpr std::string_view kReleaseFileName = "vexo-template-release.json";

struct TemplateCoordinate {
  std::string publisher;
  std::string name;
  std::string version;

  static TemplateResult<TemplateCoordinate> parse(std::string_view text);
  // "template:publisher/name@version", the exact text that was parsed.
  std::string text() const;
  friend bool operator==(const TemplateCoordinate&, const TemplateCoordinate&) = default;
};

Status validate_version(std::string_view text);
Status validate_template_path(std::string_view path);
bool canonical_template_metadata_slug(std::string_view text);
std::string sha256_digest(ByteView bytes);
inline std::string sha256_digest(std::string_view bytes) {
  return sha256_digest(as_bytes(bytes));
}
bool is_canonical_digest(std::string_view text);

// The value in double quotes with `"` and `\` escaped, \t \r \n \0 as such, and any other
// control or unprintable character as \u{hex}.
std::string quoted(std::string_view value);
// Only A-Z folded to a-z.
std::string ascii_lower(std::string_view text);

// "{} is not a canonical SHA-256 digest" with the value quoted, unless it is canonical.
Status check_canonical_digest(std::string_view digest);

}  // namespace vexo::ns_templates
