#pragma once

// The four rules that every Package Center request passes before its text reaches a path, a
// tool argument or a stored record. Each stops at its first failure with one fixed message;
// the field and slot messages never say which condition failed.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::desktop::package_center {

inline constexpr std::string_view kSlotText =
    "package slot must be 1-64 lowercase letters, digits, dots, dashes, or underscores";
inline constexpr std::string_view kCapabilityPrefixText =
    "Package Center currently authors only exact network:<host> capabilities";

// At most `max_bytes` bytes of UTF-8, no character below U+0020 nor in U+007F..U+009F, and,
// unless `blank_allowed`, something besides Unicode white space. Failure: "Package Center
// {label} is invalid".
std::expected<void, std::string> validate_field(std::string_view value, std::string_view label,
                                                std::size_t max_bytes, bool blank_allowed);

// The condition of validate_field that `value` fails, for the person who wrote it rather than
// for a page ("is longer than 4096 bytes", "is blank", "is not UTF-8", "holds a control
// character"); nullopt when it passes.
std::optional<std::string> field_fault(std::string_view value, std::size_t max_bytes,
                                       bool blank_allowed);

// 1 to 64 bytes of a-z, 0-9, '.', '-', '_', beginning with a letter or a digit.
std::expected<void, std::string> validate_slot(std::string_view slot);

// An ASCII letter or '_', then ASCII letters, digits and '_'.
bool package_center_identifier(std::string_view text);

// "network:" and one exact lower-case host name or dotted address, without a port.
std::expected<void, std::string> validate_package_center_network_capability(
    std::string_view capability);

// An exact coordinate "{ecosystem}:name@version" of an outside package, checked before it
// reaches the package tool as a positional argument. An ecosystem beginning with "-" is refused
// as invalid: its coordinate would reach the tool as an option, and since the tool parses the
// options that follow the positional itself, a "--" before it is no way out.
std::expected<void, std::string> validate_ecosystem_coordinate(std::string_view ecosystem,
                                                               std::string_view coordinate);

// The text before the first ':' of a coordinate, empty when it holds none.
std::string_view coordinate_ecosystem(std::string_view coordinate);

}  // namespace vexo::desktop::package_center
