/*
 * Holds the small text rules that manifests, claims and descriptors share. Coordinates, versions
 * and paths are accepted in one spelling only and never repaired, so equal meaning goes with equal
 * text. The checks return an error with a message, and values taken from the input are shown there
 * through quoted, which keeps control characters out of the output.
 */
#include "vexo/ns_templates/rules.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>

#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::ns_templates {
namespace {

bool is_lower_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The first character must be a letter or digit, so "a.b-1" passes while ".a" and "-a" fail.
bool is_coordinate_part(std::string_view part) {
  if (part.empty() || part.size() > kCoordinatePartMaxBytes || !is_lower_alnum(part[0])) {
    return false;
  }
  for (char c : part.substr(1)) {
    if (!is_lower_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// "0" passes and "01" does not, so each number has one spelling. from_chars catches overflow:
// 18446744073709551615 is the last value accepted.
bool is_canonical_decimal_u64(std::string_view piece) {
  if (piece.empty() || (piece.size() > 1 && piece[0] == '0')) return false;
  for (char c : piece) {
    if (c < '0' || c > '9') return false;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  return ec == std::errc() && end == piece.data() + piece.size();
}

// The slash is included because this runs over whole paths, before they are split.
bool is_portable_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_' || c == '~';
}

// Expects a stem already in lower case. "com1" to "com9" and "lpt1" to "lpt9" match; "com0" and
// "com10" do not.
bool is_reserved_device(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> kDevices = {"con", "prn", "aux", "nul"};
  for (auto device : kDevices) {
    if (stem == device) return true;
  }
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

bool is_portable_segment(std::string_view segment) {
  if (segment.empty() || segment.size() > kTemplateSegmentMaxBytes) return false;
  const auto folded = ascii_lower(segment);
  // Windows reserves a device name with any extension too, so only the part before the first dot
  // counts: "Aux.txt" is refused, "auxiliary.txt" is not.
  if (is_reserved_device(std::string_view(folded).substr(0, folded.find('.')))) return false;
  // Compares the whole segment, so ".gitignore" is still allowed.
  if (folded == ".git" || folded == ".svn" || folded == ".hg") return false;
  // Windows drops a trailing dot, which would make "a." and "a" the same file.
  return segment != "." && segment != ".." && segment.back() != '.';
}

}  // namespace

TemplateResult<TemplateCoordinate> TemplateCoordinate::parse(std::string_view text) {
  // The prefix alone is no coordinate at all, so it fails as one that lacks the prefix.
  if (text.size() <= kCoordinatePrefix.size() || !text.starts_with(kCoordinatePrefix)) {
    return invalid("template coordinate must begin with template:");
  }
  const auto rest = text.substr(kCoordinatePrefix.size());
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) return invalid("template coordinate must contain @version");
  const auto head = rest.substr(0, at);
  const auto slash = head.find('/');
  // Demands exactly one slash with text on both sides of it.
  if (slash == std::string_view::npos || head.find('/', slash + 1) != std::string_view::npos ||
      slash == 0 || slash + 1 == head.size()) {
    return invalid("template coordinate must be template:publisher/name@version");
  }
  const auto publisher = head.substr(0, slash);
  const auto name = head.substr(slash + 1);
  for (auto [part, word] : {std::pair{publisher, "publisher"}, std::pair{name, "name"}}) {
    if (!is_coordinate_part(part)) {
      return invalid(
          fmt::format("template {} must be 1..=128 canonical lowercase ASCII characters", word));
    }
  }
  const auto version = rest.substr(at + 1);
  if (auto status = validate_version(version); !status) return std::unexpected(status.error());
  return TemplateCoordinate{std::string(publisher), std::string(name), std::string(version)};
}

std::string TemplateCoordinate::text() const {
  return fmt::format("{}{}/{}@{}", kCoordinatePrefix, publisher, name, version);
}

Status validate_version(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kNames = {"major", "minor", "patch"};
  std::string_view rest = text;
  bool more = true;
  for (auto name : kNames) {
    const auto dot = rest.find('.');
    const auto piece = more ? rest.substr(0, dot) : std::string_view();
    if (!more || !is_canonical_decimal_u64(piece)) {
      return invalid(fmt::format("template {} version must be canonical unsigned decimal", name));
    }
    more = dot != std::string_view::npos;
    rest = more ? rest.substr(dot + 1) : std::string_view();
  }
  if (more) return invalid("template version must have exactly three components");
  return {};
}

Status validate_template_path(std::string_view path) {
  const auto folded = ascii_lower(path);
  // The emptiness test comes first because front() and back() need a character. The control names
  // are refused in any letter case, but only as the whole path: "docs/vexo-template.json" passes.
  bool safe = !path.empty() && path.size() <= kTemplatePathMaxBytes && path.front() != '/' &&
              path.back() != '/' && folded != kManifestFileName && folded != kReleaseFileName;
  for (std::size_t i = 0; safe && i < path.size(); ++i) safe = is_portable_byte(path[i]);
  if (!safe) {
    return invalid(
        fmt::format("template path {} is not a safe portable relative path", quoted(path)));
  }
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    // Without a further slash the count is npos less start, which substr cuts to what is left.
    // "a//b" fails here on its empty middle segment.
    if (!is_portable_segment(path.substr(start, slash - start))) {
      return invalid(fmt::format("template path {} contains a non-portable segment", quoted(path)));
    }
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

bool canonical_template_metadata_slug(std::string_view text) {
  if (text.empty() || text.size() > kSlugMaxBytes || text.front() == '-' || text.back() == '-') {
    return false;
  }
  char previous = '-';
  for (char c : text) {
    // A hyphen fails only after another hyphen, so "a-b" passes and "a--b" does not; any other
    // character must be a lowercase letter or digit.
    if (c == '-' ? previous == '-' : !is_lower_alnum(c)) return false;
    previous = c;
  }
  return true;
}

std::string sha256_digest(ByteView bytes) {
  // The qualifier matters: without it the name would find this function first and call itself.
  return vexo::sha256_digest(bytes);
}

bool is_canonical_digest(std::string_view text) {
  return vexo::is_sha256_digest(text);
}

Status check_canonical_digest(std::string_view digest) {
  if (is_canonical_digest(digest)) return {};
  return invalid(fmt::format("{} is not a canonical SHA-256 digest", quoted(digest)));
}

// Independent of the locale; bytes outside A-Z, including those of UTF-8 sequences, stay as they
// are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string quoted(std::string_view value) {
  std::string out = "\"";
  while (!value.empty()) {
    auto decoded = decode_utf8(value);
    const char32_t c = decoded ? decoded->code_point : static_cast<unsigned char>(value[0]);
    const std::size_t length = decoded ? decoded->length : 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        // Ill-formed UTF-8 shows its byte; controls (C0, DEL, C1) their code point.
        if (!decoded || c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(value.substr(0, length));
        }
    }
    value.remove_prefix(length);
  }
  out += '"';
  return out;
}

}  // namespace vexo::ns_templates
