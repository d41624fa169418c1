#pragma once

// What the rule checks of the library share: coded failures with formatted messages, ASCII
// classes and the plain value types that contracts compare against.

#include <fmt/format.h>

#include <utility>

#include "vexo/extension/value_type.hpp"

namespace vexo::extension::detail {

template <class... Args>
std::unexpected<ExtensionError> fail(ExtensionErrorCode code, fmt::format_string<Args...> format,
                                     Args&&... args) {
  return extension_error(code, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
std::unexpected<ExtensionError> manifest_invalid(fmt::format_string<Args...> format,
                                                 Args&&... args) {
  return fail(ExtensionErrorCode::ManifestInvalid, format, std::forward<Args>(args)...);
}

constexpr bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// A scalar of this kind and nullability without a type tag.
inline bool is_plain_scalar(const ValueType& value, ScalarType kind, bool nullable) {
  const auto* scalar = value.get_if<ValueType::Scalar>();
  return scalar != nullptr && scalar->scalar == kind && scalar->nullable == nullable &&
         !scalar->type_tag;
}

inline ValueType string_type() {
  return scalar_type(ScalarType::String);
}
inline ValueType integer_type() {
  return scalar_type(ScalarType::Integer);
}
inline ValueType array_type(ValueType element) {
  return ValueType::Array{std::move(element), false};
}

}  // namespace vexo::extension::detail
