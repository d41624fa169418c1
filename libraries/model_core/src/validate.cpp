/*
 * Holds shared checks for text fields, paths, digests, versions and URLs, along with the parsing
 * of model coordinates and the comparison of paths. The validate functions return an empty status
 * on success or an invalid one, often with the caller's label in its message.
 * ModelCoordinate::parse splits its text first and then passes each piece to these checks. Path
 * comparisons work on component lists, so two spellings of one path can compare equal. Nothing
 * here keeps state, and the split parts are views into the caller's text, which must outlive them.
 */
#include "vexo/model_core/validate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/text.hpp"
#include "vexo/foundation/url.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::model {
namespace {

constexpr std::size_t kCanonicalIdentifierMaxBytes = 128;
constexpr std::size_t kRelativePathMaxBytes = 4096;
constexpr std::size_t kHttpsUrlMinBytes = 8;
constexpr std::size_t kHttpsUrlMaxBytes = 2048;
constexpr std::string_view kHttpsScheme = "https://";
constexpr std::string_view kModelScheme = "model:";

// Bytes that are not text are refused with the controls.
bool holds_control(std::string_view value) {
  return !is_valid_utf8(value) || has_control_character(value);
}

bool is_version_part(std::string_view part) {
  if (part.empty() ||
      !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // A lone 0 is fine, but "01" is refused so that each number has one spelling.
  if (part.size() > 1 && part[0] == '0') return false;
  std::uint64_t value = 0;
  // from_chars reports a value above the 64-bit range as an error, so an overlong number is
  // refused instead of wrapping.
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  return ec == std::errc() && end == part.data() + part.size();
}

// Gives one more part than there are separators, keeping empty ones: "1..3" yields three parts and
// "" yields one. Callers can therefore take front() without an empty check.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool has_host(std::string_view value) {
  auto url = parse_url(value);
  return url && url->has_host();
}

bool is_identifier_byte(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // Punctuation is fine later but not in front: "qwen-2" passes, "-qwen" does not.
  return !first && (c == '.' || c == '_' || c == '-');
}

}  // namespace

std::string sha256_digest(std::string_view bytes) {
  // The vexo:: qualifier matters: without it this function would call itself.
  return vexo::sha256_digest(bytes);
}

// An empty value passes, so the token checks below test for emptiness themselves.
bool is_portable_token(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '+' || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
  });
}

bool is_canonical_identifier(std::string_view value) {
  if (value.empty() || value.size() > kCanonicalIdentifierMaxBytes) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!is_identifier_byte(value[i], i == 0)) return false;
  }
  return true;
}

Status validate_canonical_identifier(std::string_view label, std::string_view value) {
  if (is_canonical_identifier(value)) return {};
  return invalid(fmt::format("{} must be canonical lowercase ASCII", label));
}

Status validate_text(std::string_view label, std::string_view value, std::size_t maximum) {
  if (value.size() > maximum || is_blank(value) || holds_control(value)) {
    return invalid(fmt::format("{} is empty, oversized, or contains controls", label));
  }
  return {};
}

Status validate_token(std::string_view label, std::string_view value, std::size_t maximum) {
  if (value.empty() || value.size() > maximum || !is_portable_token(value)) {
    return invalid(fmt::format("{} is not a bounded portable token", label));
  }
  return {};
}

Status validate_digest(std::string_view value) {
  if (!is_sha256_digest(value)) return invalid("digest is not canonical SHA-256");
  return {};
}

Status validate_version(std::string_view value) {
  auto parts = split(value, '.');
  // "1.2.3" passes; "1.2" has too few parts and "1.2.3-rc" has a part that is not all digits.
  if (parts.size() == 3 && std::all_of(parts.begin(), parts.end(), is_version_part)) return {};
  return invalid("version must be canonical major.minor.patch");
}

Status validate_https_url(std::string_view label, std::string_view value) {
  // has_host comes last, so only text with the right length and scheme is parsed.
  if (value.size() < kHttpsUrlMinBytes || value.size() > kHttpsUrlMaxBytes ||
      !value.starts_with(kHttpsScheme) || !has_host(value)) {
    return invalid(fmt::format("{} must be a bounded absolute HTTPS URL", label));
  }
  return {};
}

Status validate_text_list(std::string_view label, std::span<const std::string> items,
                          std::size_t maximum_count, std::size_t maximum_length) {
  if (items.empty() || items.size() > maximum_count) {
    return invalid(fmt::format("{} must be a non-empty bounded list", label));
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto status = validate_text(label, items[i], maximum_length); !status) return status;
    // Searches only the items before i, so a repeat is caught at its second appearance. The cost
    // grows with the square of the list, which maximum_count bounds.
    if (std::find(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i), items[i]) !=
        items.begin() + static_cast<std::ptrdiff_t>(i)) {
      return invalid(fmt::format("{} contains duplicates", label));
    }
  }
  return {};
}

Status validate_relative_path(std::string_view path) {
  if (path.empty() || path.size() > kRelativePathMaxBytes ||
      path.find('\\') != std::string_view::npos) {
    return invalid("model file path is invalid");
  }
  if (path.front() == '/') return invalid("model file path is not a normalized relative path");
  auto segments = split(path, '/');
  // ".." is refused in any position, so the text of a path cannot step upwards. "." is refused
  // only at the front; in "a/./b" it passes and components() later drops it.
  bool refused = segments.front() == "." ||
                 std::find(segments.begin(), segments.end(), "..") != segments.end();
  if (refused) return invalid("model file path is not a normalized relative path");
  return {};
}

Status validate_sorted_tokens(std::string_view label, std::span<const std::string> items,
                              std::size_t maximum_count, std::size_t maximum_length) {
  if (items.empty() || items.size() > maximum_count) {
    return invalid(fmt::format("{} must be a non-empty bounded list", label));
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (item.empty() || item.size() > maximum_length || !is_portable_token(item)) {
      return invalid(fmt::format("{} is not a bounded portable token", label));
    }
    // std::string compares as unsigned bytes with the shorter prefix first.
    if (i > 0 && !(items[i - 1] < item)) {
      // Strict order also rules out duplicates, as "a", "a" fails the less-than test. Upper case
      // sorts first: "B" must come before "a".
      return invalid(fmt::format("{} must be uniquely sorted", label));
    }
  }
  return {};
}

ModelResult<ModelCoordinate> ModelCoordinate::parse(std::string_view text) {
  if (!text.starts_with(kModelScheme)) return invalid("coordinate must begin with model:");
  auto rest = text.substr(kModelScheme.size());
  auto at = rest.rfind('@');
  if (at == std::string_view::npos) return invalid("coordinate must contain @version");
  auto path = rest.substr(0, at);
  auto version = rest.substr(at + 1);
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return invalid("coordinate must contain publisher/name");
  auto publisher = path.substr(0, slash);
  auto name = path.substr(slash + 1);
  if (name.find('/') != std::string_view::npos) {
    return invalid("coordinate has too many path segments");
  }
  if (auto status = validate_canonical_identifier("publisher", publisher); !status) {
    return std::unexpected(status.error());
  }
  if (auto status = validate_canonical_identifier("model name", name); !status) {
    return std::unexpected(status.error());
  }
  if (auto status = validate_version(version); !status) return std::unexpected(status.error());
  return ModelCoordinate(std::string(publisher), std::string(name), std::string(version));
}

std::string ModelCoordinate::text() const {
  return fmt::format("model:{}/{}@{}", publisher_, name_, version_);
}

namespace paths {

std::vector<std::string_view> components(std::string_view path) {
  auto out = split(path, '/');
  // "a//b", "a/./b" and "a/b/" all become a, b. ".." is not resolved; it stays as an ordinary
  // component.
  std::erase_if(out, [](std::string_view part) { return part.empty() || part == "."; });
  return out;
}

std::vector<std::string_view> parent(std::string_view path) {
  auto parts = components(path);
  if (!parts.empty()) parts.pop_back();
  return parts;
}

bool same(std::string_view a, std::string_view b) {
  return components(a) == components(b);
}

// Only a direct child counts, and a bare file name with no parent is refused even for an empty
// directory.
bool parent_is(std::string_view path, std::string_view directory) {
  auto above = parent(path);
  return !above.empty() && above == components(directory);
}

// Works by whole components, so "models2/x" does not lie under "models". A path equal to the
// directory does count; parent_is is the stricter test.
bool lies_under(std::string_view path, std::string_view directory) {
  auto parts = components(path);
  auto prefix = components(directory);
  // The size test must come first, as std::equal would otherwise read past the end of a shorter
  // path.
  return parts.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), parts.begin());
}

std::string_view file_name(std::string_view path) {
  auto parts = components(path);
  return parts.empty() ? std::string_view{} : parts.back();
}

// Only the path's side is folded, so the suffix must be given in lower case: "A.GGUF" matches
// ".gguf", but a suffix of ".GGUF" never matches.
bool ends_with_ignoring_ascii_case(std::string_view path, std::string_view suffix) {
  if (path.size() < suffix.size()) return false;
  auto tail = path.substr(path.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

}  // namespace paths

}  // namespace vexo::model
