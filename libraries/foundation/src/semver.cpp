/*
 * Parses, prints and orders semantic versions. Parsing cuts the text from the right, first the
 * build and then the pre-release, and what remains must be three plain numbers; one bad part
 * rejects the whole text. Ordering leans on what parsing enforces, since numeric identifiers are
 * compared by length before their digits.
 */
#include "vexo/foundation/semver.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace vexo {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view text) {
  // Also true for empty text, so both parsers test for emptiness themselves.
  return std::ranges::all_of(text, is_digit);
}

std::optional<std::uint64_t> parse_core_number(std::string_view text) {
  if (text.empty() || !is_numeric(text) || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  // A value beyond 64 bits is reported as an error, so 18446744073709551616 is rejected instead of
  // wrapping.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = text.find(separator);
    // Empty parts are kept for the callers to reject: "1..2" gives "1", "" and "2", and empty text
    // gives one empty part.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Identifiers are non-empty runs of [0-9A-Za-z-]; pre-release numbers carry no leading zero.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre_release) {
  std::vector<std::string> identifiers;
  for (auto part : split(text, '.')) {
    if (part.empty() || !std::ranges::all_of(part, is_identifier_char)) return std::nullopt;
    // "01" is refused here, while "0" and "01a" pass; a build may contain "001".
    if (pre_release && part.size() > 1 && part.front() == '0' && is_numeric(part)) {
      return std::nullopt;
    }
    identifiers.emplace_back(part);
  }
  return identifiers;
}

// Numeric identifiers have no leading zeros, so a longer one is the larger number.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool a_numeric = is_numeric(a);
  bool b_numeric = is_numeric(b);
  if (a_numeric && b_numeric) {
    // No conversion is needed, so identifiers of any length work: "9" sorts before "10" because it
    // is shorter.
    if (auto by_length = a.size() <=> b.size(); by_length != 0) return by_length;
    return a.compare(b) <=> 0;
  }
  // A numeric identifier sorts before an alphanumeric one, so 1.0.0-1 precedes 1.0.0-alpha.
  if (a_numeric != b_numeric)
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '.';
    out += part;
  }
  return out;
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  SemanticVersion version;
  // The build goes first because it may contain a dash: in 1.0.0+a-b, searching for '-' first
  // would split inside the build.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    version.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // Only the first dash separates; 1.0.0-a-b has the single identifier "a-b".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre_release = parse_identifiers(text.substr(dash + 1), true);
    if (!pre_release) return std::nullopt;
    version.pre_release = std::move(*pre_release);
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = parse_core_number(core[0]);
  auto minor = parse_core_number(core[1]);
  auto patch = parse_core_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::string SemanticVersion::to_string() const {
  std::string out =
      std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  if (!pre_release.empty()) out += '-' + join(pre_release);
  if (!build.empty()) out += '+' + join(build);
  return out;
}

std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      c != 0) {
    return c;
  }
  // A pre-release sorts before its release.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // When one list is a prefix of the other, the shorter is less: alpha precedes alpha.1.
  return std::lexicographical_compare_three_way(a.pre_release.begin(), a.pre_release.end(),
                                                b.pre_release.begin(), b.pre_release.end(),
                                                compare_identifier);
}

std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  // The build only breaks ties and is compared as plain strings, so "10" sorts before "9" here,
  // unlike in a pre-release.
  return a.build <=> b.build;
}

}  // namespace vexo
