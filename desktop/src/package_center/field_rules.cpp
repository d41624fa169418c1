/*
 * Decides whether request text is acceptable, by pure functions that share no state and can be
 * called in any order. field_fault finds the first broken condition, validate_field reduces it to
 * a fixed message, and the coordinate check builds on validate_field before it looks at structure.
 * Host names go through a character pass and then a pass over their labels.
 */
#include "package_center/field_rules.hpp"

#include <fmt/format.h>

#include "vexo/foundation/text.hpp"

namespace vexo::desktop::package_center {
namespace {

constexpr std::size_t kSlotMaxBytes = 64;
constexpr std::size_t kHostMaxBytes = 253;
constexpr std::size_t kHostLabelMaxBytes = 63;
constexpr std::string_view kNetworkPrefix = "network:";
constexpr std::size_t kEcosystemMaxBytes = 64;
constexpr std::size_t kCoordinateMaxBytes = 512;
constexpr std::string_view kInvalidEcosystemText = "Package Center ecosystem is invalid";

// Explicit ranges keep the answer independent of the locale and well defined for negative char
// values.
bool is_lower_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The empty test has to come first, since front() and back() are undefined on an empty view. "a-b"
// fits, "-ab" does not.
bool host_label_fits(std::string_view label) {
  return !label.empty() && label.size() <= kHostLabelMaxBytes && is_lower_alnum(label.front()) &&
         is_lower_alnum(label.back());
}

bool exact_host(std::string_view host) {
  if (host.empty() || host.size() > kHostMaxBytes) return false;
  // This pass settles the characters, so the label check needs to look at just length and ends. A
  // ':' fails here, which is what refuses a port.
  for (char c : host) {
    if (!is_lower_alnum(c) && c != '-' && c != '.') return false;
  }
  // Every label counts, also the empty ones before, between or after dots.
  for (std::size_t start = 0;;) {
    auto dot = host.find('.', start);
    // For the last label dot is npos and substr clamps the huge count to the end. In "a." the
    // second label starts at 2, the size of the text, and is empty, so the host is refused.
    if (!host_label_fits(host.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<std::string> field_fault(std::string_view value, std::size_t max_bytes,
                                       bool blank_allowed) {
  // Size comes first, so oversized text is turned away before it is scanned.
  if (value.size() > max_bytes) return fmt::format("is longer than {} bytes", max_bytes);
  if (!blank_allowed && is_blank(value)) return std::string("is blank");
  // Not UTF-8 at all is as unusable as a control character.
  if (!is_valid_utf8(value)) return std::string("is not UTF-8");
  if (has_control_character(value)) return std::string("holds a control character");
  return std::nullopt;
}

std::expected<void, std::string> validate_field(std::string_view value, std::string_view label,
                                                std::size_t max_bytes, bool blank_allowed) {
  if (field_fault(value, max_bytes, blank_allowed)) {
    return std::unexpected(fmt::format("Package Center {} is invalid", label));
  }
  return {};
}

std::expected<void, std::string> validate_slot(std::string_view slot) {
  bool fits = !slot.empty() && slot.size() <= kSlotMaxBytes && is_lower_alnum(slot.front());
  for (char c : slot) fits = fits && (is_lower_alnum(c) || c == '.' || c == '-' || c == '_');
  if (!fits) return std::unexpected(std::string(kSlotText));
  return {};
}

bool package_center_identifier(std::string_view text) {
  if (text.empty() || !(is_ascii_letter(text.front()) || text.front() == '_')) return false;
  for (char c : text) {
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

std::expected<void, std::string> validate_package_center_network_capability(
    std::string_view capability) {
  if (!capability.starts_with(kNetworkPrefix)) {
    return std::unexpected(std::string(kCapabilityPrefixText));
  }
  // A bare "network:" leaves an empty host, which exact_host refuses.
  if (!exact_host(capability.substr(kNetworkPrefix.size()))) {
    return std::unexpected(fmt::format(
        "Package Center capability `{}` must name one exact lowercase HTTPS host", capability));
  }
  return {};
}

std::expected<void, std::string> validate_ecosystem_coordinate(std::string_view ecosystem,
                                                               std::string_view coordinate) {
  if (auto ok = validate_field(ecosystem, "ecosystem", kEcosystemMaxBytes, false); !ok) return ok;
  if (ecosystem.starts_with('-')) return std::unexpected(std::string(kInvalidEcosystemText));
  if (auto ok = validate_field(coordinate, "coordinate", kCoordinateMaxBytes, false); !ok) {
    return ok;
  }
  // The size test keeps the index in range. With ecosystem "npm", "npm:left@1" has ':' at index 3
  // and passes, while "npmx:left@1" has 'x' there and fails.
  const bool prefixed = coordinate.size() > ecosystem.size() && coordinate.starts_with(ecosystem) &&
                        coordinate[ecosystem.size()] == ':';
  if (!prefixed || coordinate.substr(ecosystem.size() + 1).find('@') == std::string_view::npos) {
    return std::unexpected(
        fmt::format("coordinate must use an exact {}:name@version identity", ecosystem));
  }
  // White space is looked for by code point because some of it, such as U+00A0, takes several
  // bytes. validate_field has already established that the text is UTF-8.
  for (char32_t c : Utf8CodePoints(coordinate)) {
    if (is_white_space(c)) {
      return std::unexpected(std::string("package coordinate cannot contain whitespace"));
    }
  }
  return {};
}

// The result is a view into the argument and must not outlive its text.
std::string_view coordinate_ecosystem(std::string_view coordinate) {
  auto colon = coordinate.find(':');
  return colon == std::string_view::npos ? std::string_view() : coordinate.substr(0, colon);
}

}  // namespace vexo::desktop::package_center
