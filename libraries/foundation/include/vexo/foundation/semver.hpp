#pragma once

// Semantic Versioning 2.0.0 in its strict form: MAJOR.MINOR.PATCH without leading zeros, each
// fitting in 64 bits, then optional "-" pre-release and "+" build identifiers, nothing else.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // The version, or nothing when the text is not exactly one strict version (no "v" prefix, no
  // white space).
  static std::optional<SemanticVersion> parse(std::string_view text);

  std::string to_string() const;

  // Total order: precedence first, then build metadata, so that two versions compare equal
  // only when their texts are the same.
  friend std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
  friend bool operator==(const SemanticVersion& a, const SemanticVersion& b) = default;
};

// Precedence as Semantic Versioning 2.0.0 defines it; build metadata is ignored.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

inline bool is_semantic_version(std::string_view text) {
  return SemanticVersion::parse(text).has_value();
}

}  // namespace vexo
