/*
 * Builds value types in memory and checks which ones validation accepts, which message it gives
 * for the rest, and in what order faults are found. Small builder functions keep the tables short,
 * and check turns a validation result into a string that is empty on success. The limits are
 * tested on both sides of the boundary, such as 32 and 33 nested arrays or 64 and 65 fields. A
 * last test covers equality, which is independent of validation.
 */
#include <gtest/gtest.h>

#include <string>

#include "vexo/extension/value_type.hpp"

namespace vexo::extension {
namespace {

using VT = ValueType;

VT number() {
  return scalar_type(ScalarType::Number);
}
VT tagged(std::string tag) {
  return VT::Scalar{ScalarType::String, std::move(tag), false};
}
VT dense(std::vector<std::optional<std::uint64_t>> shape) {
  return VT::Dense{ScalarType::Number, std::move(shape), false, false};
}
VT array_of(VT element) {
  return VT::Array{std::move(element), false};
}
VT handle(std::string kind) {
  return VT::Handle{std::move(kind)};
}
VT object(std::map<std::string, VT> fields) {
  return VT::Object{std::move(fields)};
}
VT frame(std::vector<FrameColumnSpec> columns) {
  return VT::Frame{FrameSchema{std::move(columns), AdditionalColumns::Reject}, false};
}
// Leaves `optional` at its default, which is false: the equality test sets it to true and expects
// a difference.
FrameColumnSpec column(std::string name, VT value) {
  return {std::move(name), std::move(value)};
}

// Wraps from the inside out, so `inner` ends up at depth `count`, with the arrays at depths 0 to
// count - 1. A count of 0 returns `inner` unchanged.
VT nested_arrays(std::size_t count, VT inner) {
  for (std::size_t i = 0; i < count; ++i) inner = array_of(std::move(inner));
  return inner;
}

std::map<std::string, VT> many_fields(std::size_t count) {
  std::map<std::string, VT> fields;
  for (std::size_t i = 0; i < count; ++i) fields.emplace("f" + std::to_string(i), number());
  return fields;
}

// Starts at depth 0, so the value passed in is the outermost level. Each refusal is also checked
// for its code and for empty details, whichever table it comes from. These are EXPECT checks
// because gtest's ASSERT macros need a function that returns void.
std::string check(const VT& value) {
  auto result = validate_value_type_at_depth_impl(value, 0);
  if (result) return "";
  EXPECT_EQ(result.error().code, ExtensionErrorCode::ManifestInvalid);
  EXPECT_TRUE(result.error().details.empty());
  return result.error().message;
}

TEST(ValueTypeRules, MessagesAndLimits) {
  struct Case {
    const char* what;
    VT value;
    std::string message;
  };
  const std::string rank = "dense value rank must be between 1 and 8";
  const std::string array_depth = "array type nesting exceeds the 32-level ABI limit";
  const std::string object_depth = "object type nesting exceeds the 32-level ABI limit";
  // The limit applies to the depth of arrays and objects, not of scalars: 32 arrays occupy depths
  // 0 to 31 and the number at depth 32 passes, while a 33rd array at depth 32 fails. The depth
  // check comes before the field count, as the row with 65 fields at depth 32 shows. Tags count as
  // empty when they hold only white space, including the no-break space C2 A0. Fields are visited
  // in map order, so `B` is reached before `a-`.
  const Case cases[] = {
      {"untagged scalar", number(), ""},
      {"tag of one space", tagged(" "), "scalar type tags cannot be empty"},
      {"empty tag", tagged(""), "scalar type tags cannot be empty"},
      {"tab tag", tagged("\t"), "scalar type tags cannot be empty"},
      {"no-break space tag", tagged("\xC2\xA0"), "scalar type tags cannot be empty"},
      {"letter with spaces", tagged(" x "), ""},
      {"empty shape", dense({}), rank},
      {"rank 9", dense(std::vector<std::optional<std::uint64_t>>(9, 1u)), rank},
      {"rank 8", dense(std::vector<std::optional<std::uint64_t>>(8, 1u)), ""},
      {"zero extent", dense({0u}), "dense value dimensions must be positive"},
      {"unknown extent", dense({std::nullopt}), ""},
      {"large extents", dense({1u, std::nullopt, UINT64_MAX}), ""},
      {"32 arrays", nested_arrays(32, number()), ""},
      {"33 arrays", nested_arrays(33, number()), array_depth},
      {"empty object at depth 32", nested_arrays(32, object({})), object_depth},
      {"object at depth 31", nested_arrays(31, object({})), ""},
      {"64 fields", object(many_fields(64)), ""},
      {"65 fields", object(many_fields(65)), "object type has more than 64 fields"},
      {"65 fields at depth 32", nested_arrays(32, object(many_fields(65))), object_depth},
      {"empty handle kind", handle(""), "handle kind `` is not a valid extension identifier"},
      {"handle kind", handle("async_ticket"), ""},
      {"field names",
       object({{"a", number()}, {"_a", number()}, {"a-b", number()}, {"a1", number()}}), ""},
      {"dotted field", object({{"a.b", number()}}),
       "object field `a.b` is not a valid extension identifier"},
      {"digit field", object({{"1a", number()}}),
       "object field `1a` is not a valid extension identifier"},
      {"field sorted first reports first", object({{"a-", number()}, {"B", tagged("")}}),
       "scalar type tags cannot be empty"},
      {"name before type", object({{"1", tagged("")}}),
       "object field `1` is not a valid extension identifier"},
      {"frame failure passes through", frame({}), "frame schema requires at least one column"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.value), c.message) << c.what;
}

TEST(ValueTypeRules, FieldCountComesBeforeFieldNames) {
  auto fields = many_fields(64);
  // `1bad` sorts before every `f` name, so a check that looked at names first would report it
  // instead of the count.
  fields.emplace("1bad", number());
  EXPECT_EQ(check(object(std::move(fields))), "object type has more than 64 fields");
}

TEST(ValueTypeRules, ObjectsAndArraysCountTogether) {
  VT value = number();
  // Each round adds two levels, an object around an array, so 16 rounds give 32 levels with the
  // innermost array at depth 31. One more array outside pushes that innermost array to depth 32,
  // hence the message about arrays.
  for (int i = 0; i < 16; ++i) value = object({{"f", array_of(std::move(value))}});
  EXPECT_EQ(check(value), "");
  EXPECT_EQ(check(array_of(value)), "array type nesting exceeds the 32-level ABI limit");
  VT inner_object = VT::Object{{{"f", number()}}};
  EXPECT_EQ(check(nested_arrays(32, inner_object)),
            "object type nesting exceeds the 32-level ABI limit");
}

TEST(FrameSchemaRules, MessagesInOrder) {
  const std::string type_message = "frame column `x` must use a supported scalar v1 type";
  struct Case {
    const char* what;
    std::vector<FrameColumnSpec> columns;
    std::string message;
  };
  // Columns are checked one after another, name before type. With two columns named `x`, the first
  // being complex64, the type fault is reported before the repeat is reached. A blank tag in a
  // column gives the frame's own message, not the one for scalar tags.
  const Case cases[] = {
      {"no column", {}, "frame schema requires at least one column"},
      {"good names",
       {column("a", number()), column("_a", number()), column("a-b", number()),
        column("A1_x", number())},
       ""},
      {"bad name",
       {column("a b", number())},
       "frame column `a b` is not a valid extension identifier"},
      {"empty name", {column("", number())}, "frame column `` is not a valid extension identifier"},
      {"repeat", {column("x", number()), column("x", number())}, "frame schema repeats column `x`"},
      {"case differs", {column("x", number()), column("X", number())}, ""},
      {"complex before repeat",
       {column("x", scalar_type(ScalarType::Complex64)), column("x", number())},
       type_message},
      {"name of second",
       {column("x", number()), column("1x", scalar_type(ScalarType::Complex64))},
       "frame column `1x` is not a valid extension identifier"},
      {"dense column", {column("x", dense({1u}))}, type_message},
      {"handle column", {column("x", handle("h"))}, type_message},
      {"blank tag", {column("x", tagged(" "))}, type_message},
      {"empty tag", {column("x", tagged(""))}, type_message},
      {"tag with spaces", {column("x", tagged(" x "))}, ""},
      {"nullable date", {column("x", scalar_type(ScalarType::DateTime, true))}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(frame(c.columns)), c.message) << c.what;
  }
}

// The 64-field limit of objects does not carry over to frame columns; 5000 distinct names pass.
TEST(FrameSchemaRules, ManyColumnsPass) {
  std::vector<FrameColumnSpec> columns;
  for (int i = 0; i < 5000; ++i) columns.push_back(column("c" + std::to_string(i), number()));
  EXPECT_EQ(check(frame(std::move(columns))), "");
}

TEST(ValueTypeEquality, EveryMemberCounts) {
  EXPECT_EQ(tagged("a"), tagged("a"));
  EXPECT_NE(tagged("a"), tagged("b"));
  EXPECT_NE(tagged("a"), VT(VT::Scalar{ScalarType::String, std::nullopt, false}));
  EXPECT_NE(dense({std::nullopt}), dense({1u}));
  EXPECT_NE(number(), scalar_type(ScalarType::Number, true));
  // Same columns in a different order: unlike object fields, which a map sorts, column order is
  // part of the value.
  VT a = frame({column("a", number()), column("b", number())});
  VT b = frame({column("b", number()), column("a", number())});
  EXPECT_NE(a, b);
  // Each copy of `a` below changes a single member, so the inequality can come only from that
  // member.
  VT nullable_frame = a;
  std::get<VT::Frame>(nullable_frame.variant).nullable = true;
  EXPECT_NE(a, nullable_frame);
  VT ignoring = a;
  std::get<VT::Frame>(ignoring.variant).schema.additional_columns = AdditionalColumns::Ignore;
  EXPECT_NE(a, ignoring);
  VT optional_column = a;
  std::get<VT::Frame>(optional_column.variant).schema.columns[0].optional = true;
  EXPECT_NE(a, optional_column);
  EXPECT_EQ(array_of(object({{"a", number()}})), array_of(object({{"a", number()}})));
  EXPECT_NE(array_of(object({{"a", number()}})), array_of(object({{"b", number()}})));
}

}  // namespace
}  // namespace vexo::extension
