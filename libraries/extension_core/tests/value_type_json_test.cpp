/*
 * Runs JSON text through the ValueType reader and writers and compares what comes out, word for
 * word, with a table of expected strings. Most cases pass through round_trip, which folds success
 * and failure into one string, so accepted and refused inputs can share the same row type.
 * Accepted rows fix which spellings are tolerated on input and the single form written back;
 * refused rows fix the message together with its line and column. The last test goes through a
 * json::Value tree instead of text, where key order and error text follow other rules.
 */
#include <gtest/gtest.h>

#include <string>

#include "vexo/extension/json_forms.hpp"

namespace vexo::extension {
namespace {

// The compact form of the value type read from text, or the reader's error text.
std::string round_trip(std::string_view text) {
  json::Reader reader(text);
  // An error from here returns before finish() is called, so an expected message about a member
  // has to come from read_value_type itself. finish() only gets a say once a whole value has been
  // read.
  auto value = read_value_type(reader);
  if (!value) return "error: " + value.error().text();
  if (auto end = reader.finish(); !end) return "error: " + end.error().text();
  return to_compact_json(*value);
}

// One row, used by both tables. In the table of refusals, expected holds the message without the
// "error: " prefix, which the loop there adds. Both views point at string literals, so they stay
// valid for the whole run.
struct TypeCase {
  std::string_view input;
  std::string_view expected;
};

// Whatever the input order, `kind` is written first and the other members follow in a fixed order.
// Defaults are spelled out: `nullable`, `element_nullable` and `optional` appear as false, and
// `additionalColumns` as "reject". A null or absent `type_tag` is left out instead. Handles and
// objects are written without `nullable`. In the tag row, the escaped U+007F comes back as a raw
// byte while U+0001 stays escaped.
TEST(ValueTypeJson, WritesTheExactCompactForm) {
  // Object schemas are written in byte order, so `B` precedes `a`, and a repeated schema key keeps
  // its last value: `b` ends up as handle kind `z`. Sequences are accepted too, with the kind
  // first and trailing defaults omitted: ["scalar","integer",null,true] means no tag and nullable
  // true. A nested kind may also be an index in the order scalar, dense, array, handle, frame,
  // object, so [3,"h"] is a handle.
  const TypeCase cases[] = {
      {R"({"kind":"scalar","scalar":"integer"})",
       R"({"kind":"scalar","scalar":"integer","nullable":false})"},
      {R"({"scalar":"integer","kind":"scalar"})",
       R"({"kind":"scalar","scalar":"integer","nullable":false})"},
      {R"({"kind":"scalar","scalar":"integer","type_tag":null})",
       R"({"kind":"scalar","scalar":"integer","nullable":false})"},
      {R"({"kind":"scalar","scalar":{"integer":null}})",
       R"({"kind":"scalar","scalar":"integer","nullable":false})"},
      {R"({"kind":"scalar","scalar":{"integer":{}}})",
       R"({"kind":"scalar","scalar":"integer","nullable":false})"},
      {R"({"nullable":true,"type_tag":" a\"\\/\u007f\u0001 ","scalar":"date_time","kind":"scalar"})",
       "{\"kind\":\"scalar\",\"scalar\":\"date_time\",\"type_tag\":\" a\\\"\\\\/\x7f\\u0001 \","
       "\"nullable\":true}"},
      {R"({"kind":"dense","element":"number","shape":[3,null],"nullable":true})",
       R"({"kind":"dense","element":"number","shape":[3,null],"element_nullable":false,"nullable":true})"},
      {R"({"kind":"dense","element":"complex64","shape":[1,null,18446744073709551615]})",
       R"({"kind":"dense","element":"complex64","shape":[1,null,18446744073709551615],"element_nullable":false,"nullable":false})"},
      {R"({"kind":"array","element":{"kind":"scalar","scalar":"string"}})",
       R"({"kind":"array","element":{"kind":"scalar","scalar":"string","nullable":false},"nullable":false})"},
      {R"({"kind":"handle","handle_kind":"async_ticket"})",
       R"({"kind":"handle","handle_kind":"async_ticket"})"},
      {R"({"kind":"object","schema":{"a":{"kind":"scalar","scalar":"boolean","nullable":true},"B":{"kind":"scalar","scalar":"bytes"}}})",
       R"({"kind":"object","schema":{"B":{"kind":"scalar","scalar":"bytes","nullable":false},"a":{"kind":"scalar","scalar":"boolean","nullable":true}}})"},
      {R"({"kind":"object","schema":{"b":{"kind":"handle","handle_kind":"x"},"a":{"kind":"handle","handle_kind":"y"},"b":{"kind":"handle","handle_kind":"z"}}})",
       R"({"kind":"object","schema":{"a":{"kind":"handle","handle_kind":"y"},"b":{"kind":"handle","handle_kind":"z"}}})"},
      {R"({"kind":"object","schema":{}})", R"({"kind":"object","schema":{}})"},
      {R"({"kind":"frame","schema":{"columns":[{"name":"price","value":{"kind":"scalar","scalar":"number"}}]}})",
       R"({"kind":"frame","schema":{"columns":[{"name":"price","value":{"kind":"scalar","scalar":"number","nullable":false},"optional":false}],"additionalColumns":"reject"},"nullable":false})"},
      {R"({"kind":"frame","schema":{"additionalColumns":{"ignore":null},"columns":[]},"nullable":true})",
       R"({"kind":"frame","schema":{"columns":[],"additionalColumns":"ignore"},"nullable":true})"},
      {R"({"kind":"frame","schema":[[{"name":"a","value":{"kind":"scalar","scalar":"number"}}]]})",
       R"({"kind":"frame","schema":{"columns":[{"name":"a","value":{"kind":"scalar","scalar":"number","nullable":false},"optional":false}],"additionalColumns":"reject"},"nullable":false})"},
      {R"({"kind":"frame","schema":[[["a",["scalar","number"],true]],"ignore"]})",
       R"({"kind":"frame","schema":{"columns":[{"name":"a","value":{"kind":"scalar","scalar":"number","nullable":false},"optional":true}],"additionalColumns":"ignore"},"nullable":false})"},
      {R"(["scalar","integer"])", R"({"kind":"scalar","scalar":"integer","nullable":false})"},
      {R"(["scalar","integer",null,true])",
       R"({"kind":"scalar","scalar":"integer","nullable":true})"},
      {R"(["array",["scalar","string"],true])",
       R"({"kind":"array","element":{"kind":"scalar","scalar":"string","nullable":false},"nullable":true})"},
      {R"({"kind":"array","element":{"kind":0,"scalar":"integer"}})",
       R"({"kind":"array","element":{"kind":"scalar","scalar":"integer","nullable":false},"nullable":false})"},
      {R"({"kind":"object","schema":{"a":[3,"h"]}})",
       R"({"kind":"object","schema":{"a":{"kind":"handle","handle_kind":"h"}}})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed input tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.input), c.expected) << c.input;
}

TEST(ValueTypeJson, RefusalsNameTheFaultAndItsPlace) {
  // Several rows hold two faults and fix which one wins: with `elements` in an array type,
  // `element` is missing too, yet the unknown field is reported. Lengths of sequence forms leave
  // out the kind, so ["handle"] has length 0 and ["handle","async_ticket","x"] has length 2. A
  // numeric kind is refused at the top level whatever its value, whereas a nested one is refused
  // here for being 6, past the last index 5.
  const TypeCase cases[] = {
      {R"({"kind":"scalar"})", "missing field `scalar` at line 1 column 17"},
      {R"({"kind":"dense"})", "missing field `element` at line 1 column 16"},
      {R"({"kind":"dense","element":"number"})", "missing field `shape` at line 1 column 35"},
      {R"({"scalar":"integer"})", "missing field `kind` at line 1 column 20"},
      {R"({"kind":"scalar","scalar":"integer","nullable":null})",
       "invalid type: null, expected a boolean at line 1 column 52"},
      {R"({"kind":"scalar","scalar":"Integer"})",
       "unknown variant `Integer`, expected one of `number`, `integer`, `boolean`, `string`, "
       "`bytes`, `date`, `date_time`, `duration`, `complex64` at line 1 column 36"},
      {R"({"kind":"Scalar","scalar":"integer"})",
       "unknown variant `Scalar`, expected one of `scalar`, `dense`, `array`, `handle`, "
       "`frame`, `object` at line 1 column 16"},
      {R"({"kind":"handle","handle_kind":"async_ticket","nullable":false})",
       "unknown field `nullable`, expected `handle_kind` at line 1 column 63"},
      {R"({"kind":"scalar","scalar":"integer","nullable":true,"nullable":false})",
       "duplicate field `nullable` at line 1 column 69"},
      {R"({"kind":"scalar","kind":"scalar"})", "duplicate field `kind` at line 1 column 23"},
      {R"({"kind":"array","element":{"kind":"scalar","scalar":"integer","kind":"array"}})",
       "duplicate field `kind` at line 1 column 78"},
      {R"({"kind":"array","nullable":false,"elements":1})",
       "unknown field `elements`, expected `element` or `nullable` at line 1 column 46"},
      {R"({"kind":"dense","element":"number","shape":[-1]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 48"},
      {R"({"kind":"dense","element":"number","shape":[1.5]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 49"},
      {R"({"kind":"dense","element":"number","shape":{}})",
       "invalid type: map, expected a sequence at line 1 column 46"},
      {R"({"kind":"scalar","scalar":{}})",
       "invalid value: map, expected map with a single key at line 1 column 29"},
      {R"({"kind":"scalar","scalar":{"integer":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 40"},
      {R"({"kind":"scalar","scalar":1})",
       "invalid type: integer `1`, expected string or map at line 1 column 28"},
      {R"({"kind":"object","schema":[]})",
       "invalid type: sequence, expected a map at line 1 column 29"},
      {R"({"kind":0,"scalar":"integer"})",
       "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"array","element":{"kind":6}})",
       "invalid value: integer `6`, expected variant index 0 <= i < 6 at line 1 column 37"},
      {R"({"kind":"array","element":"x"})",
       "invalid type: string \"x\", expected internally tagged enum ValueType at line 1 column 30"},
      {R"("scalar")",
       "invalid type: string \"scalar\", expected internally tagged enum ValueType at line 1 "
       "column 8"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"(["handle"])",
       "invalid length 0, expected struct variant ValueType::Handle with 1 element at line 1 "
       "column 10"},
      {R"(["handle","async_ticket","x"])",
       "invalid length 2, expected 1 element in sequence at line 1 column 29"},
      {R"(["scalar"])",
       "invalid length 0, expected struct variant ValueType::Scalar with 3 elements at line 1 "
       "column 10"},
      {R"(["dense","number"])",
       "invalid length 1, expected struct variant ValueType::Dense with 4 elements at line 1 "
       "column 18"},
      {R"(["array",["scalar","string"],true,1])",
       "invalid length 3, expected 2 elements in sequence at line 1 column 36"},
      {R"({"kind":"frame","schema":{}})", "missing field `columns` at line 1 column 28"},
      {R"({"kind":"frame","schema":[]})",
       "invalid length 0, expected struct FrameSchema with 2 elements at line 1 column 28"},
      {R"({"kind":"frame","schema":[[],"reject",1]})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 41"},
      {R"({"kind":"frame","schema":{"columns":[["a"]]}})",
       "invalid length 1, expected struct FrameColumnSpec with 3 elements at line 1 column 45"},
      {R"({"kind":"frame","schema":{"columns":[],"additionalColumns":"Ignore"}})",
       "unknown variant `Ignore`, expected `reject` or `ignore` at line 1 column 69"},
      {R"({"kind":"frame","schema":{"columns":[],"additionalColumns":null}})",
       "invalid type: null, expected string or map at line 1 column 65"},
      {R"({"kind":"frame","schema":{"columns":[{"name":"a","value":{"kind":"scalar","scalar":"number"},"optional":null}]}})",
       "invalid type: null, expected a boolean at line 1 column 112"},
      {R"({"kind":"frame","schema":{"columns":[{"name":"a","type":1}]}})",
       "unknown field `type`, expected one of `name`, `value`, `optional` at line 1 column 61"},
      {R"({"kind":"frame","schema":{"columns":[],"extra":1}})",
       "unknown field `extra`, expected `columns` or `additionalColumns` at line 1 column 50"},
      {R"({"kind":"frame","schema":"x"})",
       "invalid type: string \"x\", expected struct FrameSchema at line 1 column 29"},
      {"{\"kind\":\"scalar\",\n \"scalar\":\"integer\",\n \"nullable\":1\n}",
       "invalid type: integer `1`, expected a boolean at line 4 column 1"},
  };
  // The view is copied into a std::string because a string literal and a string_view cannot be
  // joined with +.
  for (const auto& c : cases)
    EXPECT_EQ(round_trip(c.input), "error: " + std::string(c.expected)) << c.input;
}

// The input has a bad variant, an unknown field `x` and a broken literal. The unfinished `tru`
// ends at column 43, so the fault is found at the brace in column 44, and it must win over
// `Integer`, which stands earlier in the text. A reader that refused members as soon as it met
// them would fail this.
TEST(ValueTypeJson, SyntaxFaultsComeBeforeMemberFaults) {
  EXPECT_EQ(round_trip(R"({"kind":"scalar","scalar":"Integer","x":tru})"),
            "error: expected ident at line 1 column 44");
}

TEST(ValueTypeJson, ValueFormsSortKeysAndReadBack) {
  const std::string_view text =
      R"({"kind":"frame","schema":{"columns":[{"name":"a","value":{"kind":"dense","element":"number","shape":[2,null]}}]},"nullable":true})";
  json::Reader reader(text);
  auto value = read_value_type(reader);
  ASSERT_TRUE(value);
  // The tree does not keep the member order of the compact text. There `kind` comes before
  // `element` and `columns` before `additionalColumns`; sorted keys reverse both pairs. Sorting a
  // copy and comparing it with the untouched tree checks that the keys were in order from the
  // start.
  auto tree = value_type_to_value(*value);
  json::Value sorted = tree;
  json::sort_keys(sorted);
  EXPECT_EQ(tree, sorted);
  auto back = json::from_value<ValueType>(tree);
  // ASSERT_TRUE leaves the test on failure, which EXPECT_TRUE would not, so the dereference below
  // is reached only with a value present.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *value);

  // Reading from a tree gives the same message as reading from text but with no line and column.
  auto refused = json::from_value<ValueType>(*json::parse(R"({"kind":"scalar"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "missing field `scalar`");
}

}  // namespace
}  // namespace vexo::extension
