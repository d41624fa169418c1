/*
 * Checks template manifests and converts them to and from JSON. Manifest validation first ties the
 * protocol to the presence of metadata, then parses the coordinate, then hands the file list to
 * validate_template_files, which release claims use as well. Each check stops at the first broken
 * rule and returns it as the error. Rules for a single file run before the rules that compare
 * files, so the comparisons work on well-formed paths and digests.
 */
#include "vexo/ns_templates/manifest.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <set>

#include "vexo/foundation/text.hpp"
#include "vexo/ns_templates/rules.hpp"

namespace vexo::ns_templates {
namespace {

constexpr std::size_t kDisplayNameMaxBytes = 256;
constexpr std::size_t kSummaryMaxBytes = 2'000;
constexpr std::size_t kDescriptionMaxBytes = 16'000;
constexpr std::size_t kTagsMax = 128;
constexpr std::size_t kTagMaxBytes = 128;
constexpr std::array<std::string_view, 8> kAccents = {"amber",  "blue", "cyan", "lime",
                                                      "orange", "rose", "teal", "violet"};

// The bound counts bytes, not characters. Inner spaces pass, but space at either end, tabs,
// newlines and DEL do not, even in a long description. Bytes from 128 up pass, so non-ASCII text
// is allowed.
bool is_canonical_text(std::string_view text, std::size_t bound) {
  if (text.empty() || text.size() > bound || trim_unicode_whitespace(text) != text) return false;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) return false;
  }
  return true;
}

}  // namespace

Status TemplateFile::validate() const {
  if (auto status = validate_template_path(path); !status) return status;
  if (auto status = check_canonical_digest(digest); !status) return status;
  // An empty file cannot be listed; read_regular_file_from_directory likewise refuses to read one.
  if (size < 1 || size > kTemplateFileMaxBytes) {
    return invalid(
        fmt::format("template file size must be between 1 and {} bytes", kTemplateFileMaxBytes));
  }
  return {};
}

Status TemplateMetadata::validate() const {
  const std::array<std::tuple<std::string_view, const std::string*, std::size_t>, 3> texts = {{
      {"displayName", &display_name, kDisplayNameMaxBytes},
      {"summary", &summary, kSummaryMaxBytes},
      {"description", &description, kDescriptionMaxBytes},
  }};
  for (const auto& [key, value, bound] : texts) {
    if (!is_canonical_text(*value, bound)) {
      return invalid(
          fmt::format("template metadata {} must contain 1..={} canonical bytes", key, bound));
    }
  }
  if (tags.empty() || tags.size() > kTagsMax) {
    return invalid("template metadata tags must contain 1..=128 values");
  }
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (!is_canonical_text(tags[i], kTagMaxBytes)) {
      return invalid("template metadata tag must contain 1..=128 canonical bytes");
    }
    // Strict byte order rejects both faults at once: "b","a" is unsorted and "a","a" is a
    // duplicate.
    if (i > 0 && !(tags[i - 1] < tags[i])) {
      return invalid("template metadata tags must be sorted and unique");
    }
  }
  if (category == "general") {
    if (industry) return invalid("general template metadata must not declare an industry");
  } else if (category == "industry") {
    if (!industry) return invalid("industry template metadata must declare an industry");
    if (!canonical_template_metadata_slug(*industry)) {
      return invalid("template metadata category is invalid");
    }
  } else {
    return invalid("template metadata category must be general or industry");
  }
  for (auto accent_name : kAccents) {
    if (accent == accent_name) return {};
  }
  return invalid("template metadata accent is unsupported");
}

Status validate_template_files(const std::vector<TemplateFile>& files) {
  if (files.empty() || files.size() > kManifestMaxFiles) {
    return invalid(fmt::format("template manifest must contain 1..={} files", kManifestMaxFiles));
  }
  // The views in paths and sizes borrow from files, which stays unchanged here; folded owns its
  // strings because ascii_lower returns a new one.
  std::set<std::string_view> paths;
  std::set<std::string> folded;
  std::map<std::string_view, std::uint64_t> sizes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& file = files[i];
    if (auto status = file.validate(); !status) return status;
    if (i > 0 && !(files[i - 1].path < file.path)) {
      return invalid("template manifest files are not sorted by path");
    }
    const std::string_view path = file.path;
    // Looks up every parent of the path: for "a/b/c" these are "a" and "a/b". Sorting puts a
    // parent before its children, so it is already in the set. Comparing with the previous entry
    // alone would not do: "a", "a-b", "a/c" is sorted, and "a-b" stands between the clash.
    for (auto slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      if (paths.contains(path.substr(0, slash))) {
        return invalid("template file path is also used as a parent directory");
      }
    }
    paths.insert(path);
    // "README.md" and "readme.md" differ in byte order but would be one file on a case-insensitive
    // file system.
    if (!folded.insert(ascii_lower(path)).second) {
      return invalid("template file paths collide under ASCII case folding");
    }
    // Files of equal content may share a digest, but then they must state the same size, as the
    // total below counts that digest once.
    auto [entry, added] = sizes.emplace(file.digest, file.size);
    if (!added && entry->second != file.size) {
      return invalid("one template digest is declared with conflicting sizes");
    }
  }
  // At most 1,024 sizes of at most 64 MiB each: the sum cannot overflow.
  std::uint64_t total = 0;
  // Two 10-byte files with one digest add 10 here, not 20.
  for (const auto& [digest, size] : sizes) total += size;
  if (total > kTemplateUniqueMaxBytes) {
    return invalid(
        fmt::format("template unique file graph exceeds {} bytes", kTemplateUniqueMaxBytes));
  }
  return {};
}

// The protocol decides whether metadata may be there at all: /1 forbids it and /2 demands it, so
// neither form is accepted under the other's name.
Status TemplateManifest::validate() const {
  if (protocol == kManifestProtocolV1) {
    if (metadata) return invalid("template manifest /1 must not contain metadata");
  } else if (protocol == kManifestProtocolV2) {
    if (!metadata) return invalid("template manifest /2 requires metadata");
    if (auto status = metadata->validate(); !status) return status;
  } else {
    return invalid(fmt::format("unsupported template manifest protocol {}", quoted(protocol)));
  }
  // Parsed only to check its form; the parts are dropped and the text stays as it is.
  if (auto parsed = TemplateCoordinate::parse(coordinate); !parsed) {
    return std::unexpected(parsed.error());
  }
  return validate_template_files(files);
}

json::Result<TemplateManifest> TemplateManifest::from_json(std::string_view text) {
  return json::read_document<TemplateManifest>(text);
}

// Prepared submissions do not use this rendering: they digest the manifest text as it was read
// from disk.
std::string TemplateManifest::to_json() const {
  return json::to_pretty(*this);
}

}  // namespace vexo::ns_templates
