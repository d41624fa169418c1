/*
 * Checks that a value type keeps to the ABI's limits and defines equality for frame and object
 * schemas. validate_value_type_at_depth_impl picks a check by the alternative held; arrays and
 * objects call back into it one level deeper, while the other kinds end the descent. Frames go to
 * FrameSchema::validate_impl, which restricts columns to scalars and so needs no depth. The first
 * fault ends the walk and is returned to the caller.
 */
#include "vexo/extension/value_type.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>

namespace vexo::extension {
namespace {

ExtensionStatus manifest_invalid(std::string message) {
  return extension_error(ExtensionErrorCode::ManifestInvalid, std::move(message));
}

ExtensionStatus validate_scalar(const ValueType::Scalar& scalar) {
  // No tag at all is fine; a tag that is present must contain something other than whitespace.
  if (scalar.type_tag && !string_has_non_whitespace_impl(*scalar.type_tag)) {
    return manifest_invalid("scalar type tags cannot be empty");
  }
  return {};
}

ExtensionStatus validate_dense(const ValueType::Dense& dense) {
  if (dense.shape.empty() || dense.shape.size() > kDenseRankLimit) {
    return manifest_invalid(
        fmt::format("dense value rank must be between 1 and {}", kDenseRankLimit));
  }
  // An extent may be unset, and an empty optional never equals 0, so a shape of unset and 3 passes
  // while unset and 0 fails.
  bool has_zero = std::ranges::any_of(dense.shape, [](const auto& extent) { return extent == 0u; });
  if (has_zero) return manifest_invalid("dense value dimensions must be positive");
  return {};
}

// Depth is the number of containers around a type, 0 for the outermost when the walk starts there.
// Only arrays and objects ask, so a scalar may still sit exactly at the limit. Checking before
// descending also bounds the recursion.
bool exceeds_nesting(std::size_t depth) {
  return depth >= kValueTypeNestingLimit;
}

ExtensionStatus validate_array(const ValueType::Array& array, std::size_t depth) {
  if (exceeds_nesting(depth)) {
    return manifest_invalid(
        fmt::format("array type nesting exceeds the {}-level ABI limit", kValueTypeNestingLimit));
  }
  return validate_value_type_at_depth_impl(*array.element, depth + 1);
}

ExtensionStatus validate_object(const ValueType::Object& object, std::size_t depth) {
  if (exceeds_nesting(depth)) {
    return manifest_invalid(
        fmt::format("object type nesting exceeds the {}-level ABI limit", kValueTypeNestingLimit));
  }
  if (object.schema.size() > kObjectFieldLimit) {
    return manifest_invalid(fmt::format("object type has more than {} fields", kObjectFieldLimit));
  }
  // Fields are visited in the map's key order, not in the order they were written, and a bad name
  // is reported before a fault in that field's type.
  for (const auto& [name, field] : object.schema) {
    if (auto ok = validate_extension_identifier("object field", name); !ok) return ok;
    if (auto ok = validate_value_type_at_depth_impl(field, depth + 1); !ok) return ok;
  }
  return {};
}

// Refuses every non-scalar kind, so a frame cannot contain arrays, objects or further frames.
// Complex64 is valid as a plain scalar but not as a column.
bool is_supported_column_type(const ValueType& value) {
  const auto* scalar = value.get_if<ValueType::Scalar>();
  if (scalar == nullptr || scalar->scalar == ScalarType::Complex64) return false;
  return !scalar->type_tag || string_has_non_whitespace_impl(*scalar->type_tag);
}

}  // namespace

bool FrameSchema::operator==(const FrameSchema& other) const {
  // Columns are compared as a sequence, so the same columns in another order make a different
  // schema. Object fields are held in a map, where writing order does not count.
  return columns == other.columns && additional_columns == other.additional_columns;
}

bool ValueType::Object::operator==(const Object& other) const {
  return schema == other.schema;
}

ExtensionStatus FrameSchema::validate_impl() const {
  if (columns.empty()) return manifest_invalid("frame schema requires at least one column");
  std::set<std::string_view> seen;
  for (const auto& column : columns) {
    // Runs before the duplicate test, so a malformed name that is also repeated is reported as
    // malformed.
    if (!is_extension_identifier(column.name)) {
      return manifest_invalid(
          fmt::format("frame column `{}` is not a valid extension identifier", column.name));
    }
    if (!seen.insert(column.name).second) {
      return manifest_invalid(fmt::format("frame schema repeats column `{}`", column.name));
    }
    if (!is_supported_column_type(column.value)) {
      return manifest_invalid(
          fmt::format("frame column `{}` must use a supported scalar v1 type", column.name));
    }
  }
  return {};
}

// The depth must be passed on as depth + 1 by each container check; handing on the same value
// would disable the nesting limit.
ExtensionStatus validate_value_type_at_depth_impl(const ValueType& value, std::size_t depth) {
  return std::visit(
      [depth](const auto& variant) -> ExtensionStatus {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, ValueType::Scalar>) {
          return validate_scalar(variant);
        } else if constexpr (std::is_same_v<V, ValueType::Dense>) {
          return validate_dense(variant);
        } else if constexpr (std::is_same_v<V, ValueType::Array>) {
          return validate_array(variant, depth);
        } else if constexpr (std::is_same_v<V, ValueType::Handle>) {
          return validate_extension_identifier("handle kind", variant.handle_kind);
        } else if constexpr (std::is_same_v<V, ValueType::Frame>) {
          return variant.schema.validate_impl();
        } else {
          // The remaining alternative is Object, so an alternative added to the variant needs its
          // own branch above.
          return validate_object(variant, depth);
        }
      },
      value.variant);
}

ValueType scalar_type(ScalarType scalar, bool nullable) {
  return ValueType::Scalar{scalar, std::nullopt, nullable};
}

}  // namespace vexo::extension
