// Value-type texts to their JSON, the projection set rendering, and the projected export rules
// as tables of passing and failing projections.

#include <gtest/gtest.h>

#include "package_center/projection.hpp"

namespace vexo::desktop::package_center {
namespace {

// Folds value and error into one string so that a table needs a single expected column. The
// `error: ` prefix keeps a message from being taken for rendered JSON.
std::string converted(std::string_view text) {
  auto value = package_center_value_type(text);
  return value ? json::write_compact(*value) : "error: " + value.error();
}

// Wraps `inner` in the given number of arrays: two levels around `number` give
// `array<array<number>>`. Both loops must run equally often, or the text would fail for its
// brackets and not for its depth.
std::string nested_arrays(std::size_t levels, std::string_view inner) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "array<";
  text += inner;
  for (std::size_t i = 0; i < levels; ++i) text += ">";
  return text;
}

// The comparison is on compact text, so member order counts. Object fields come out sorted by
// name, with `b` written before `a` in one row and rendered after it, while frame columns are a
// JSON array and keep the order of the text. Blanks around the whole type are dropped, but `array<
// number>` is refused with the blank still in the message.
TEST(PackageCenterValueType, TextsToGoldenJson) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"number", R"({"kind":"scalar","nullable":false,"scalar":"number"})"},
      {"bytes?", R"({"kind":"scalar","nullable":true,"scalar":"bytes"})"},
      {"  integer ", R"({"kind":"scalar","nullable":false,"scalar":"integer"})"},
      {"Number", "error: Package Center discovered unsupported value type `Number`"},
      {"float?", "error: Package Center discovered unsupported value type `float`"},
      {"array< number>", "error: Package Center discovered unsupported value type ` number`"},
      {"dense<number?>?",
       R"({"element":"number","element_nullable":true,"kind":"dense","nullable":true,"shape":[null]})"},
      {"dense<string>", "error: Package Center discovered unsupported dense element type `string`"},
      {"dense<>", "error: Package Center discovered unsupported dense element type ``"},
      {"dense<number", "error: Package Center discovered unsupported value type `dense<number`"},
      {"array<string?>?",
       R"({"element":{"kind":"scalar","nullable":true,"scalar":"string"},"kind":"array","nullable":true})"},
      {"array<>", "error: Package Center value type exceeds the V6 nesting limit"},
      {"object{a:}", "error: Package Center value type exceeds the V6 nesting limit"},
      {"", "error: Package Center value type exceeds the V6 nesting limit"},
      {"frame{a:number, b:string?}",
       R"({"kind":"frame","nullable":false,"schema":{"additionalColumns":"reject","columns":[)"
       R"({"name":"a","optional":false,"value":{"kind":"scalar","nullable":false,"scalar":"number"}},)"
       R"({"name":"b","optional":false,"value":{"kind":"scalar","nullable":true,"scalar":"string"}}]}})"},
      {"frame{}", "error: Package Center Frame schema requires at least one column"},
      {"frame{a:array<number>}",
       "error: Package Center Frame column `a` must be number, integer, boolean, string, or bytes"},
      {"frame{a}?",
       "error: Package Center fixed-schema Frames are non-nullable; make individual columns "
       "nullable instead"},
      {"frame{a}", "error: Package Center Frame columns use name:type"},
      {"frame{1a:number}", "error: Package Center Frame column `1a` is not a valid identifier"},
      {"frame{a:number,a:string}", "error: Package Center Frame column `a` is duplicated"},
      {"object{}", R"({"kind":"object","schema":{}})"},
      {"object{b:string, a:array<integer>}",
       R"({"kind":"object","schema":{"a":{"element":{"kind":"scalar","nullable":false,)"
       R"("scalar":"integer"},"kind":"array","nullable":false},"b":{"kind":"scalar",)"
       R"("nullable":false,"scalar":"string"}}})"},
      {"object{a:number,a:string}", "error: Package Center object field `a` is duplicated"},
      {"object{a:number}?",
       "error: Package Center objects are closed and non-nullable; make individual fields "
       "nullable instead"},
      {"object{a:number}}", "error: Package Center object nesting is invalid"},
      {"object{a:number,}", "error: Package Center object fields use name:type"},
      {"object{a-b:number}", "error: Package Center object field `a-b` is not a valid identifier"},
      {"object{a:frame{x:number}}",
       R"({"kind":"object","schema":{"a":{"kind":"frame","nullable":false,"schema":{)"
       R"("additionalColumns":"reject","columns":[{"name":"x","optional":false,"value":{)"
       R"("kind":"scalar","nullable":false,"scalar":"number"}}]}}}})"},
      {"object{a:array<object{b:bytes}>}",
       R"({"kind":"object","schema":{"a":{"element":{"kind":"object","schema":{"b":{"kind":)"
       R"("scalar","nullable":false,"scalar":"bytes"}}},"kind":"array","nullable":false}}})"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(converted(text), expected) << text;
}

// Pins the limit from both sides: 32 arrays around a scalar are accepted and 33 are refused, so
// the scalar at the bottom does not count as a level.
TEST(PackageCenterValueType, NestingLimitIsThirtyTwoLevels) {
  auto deepest = package_center_value_type(nested_arrays(32, "number"));
  // An assertion and not an expectation, because the lines below dereference the value.
  ASSERT_TRUE(deepest.has_value()) << deepest.error();
  // Points into `deepest`, which has to outlive the walk.
  const json::Value* inner = &*deepest;
  // Each turn enters one array through its `element` member. The result is dereferenced on the
  // next turn, so every one of the 32 levels must be present.
  for (int i = 0; i < 32; ++i) inner = inner->find("element");
  // After 32 steps only the scalar is left, which shows that no level was lost or added on the
  // way.
  EXPECT_EQ(json::write_compact(*inner), R"({"kind":"scalar","nullable":false,"scalar":"number"})");
  EXPECT_EQ(converted(nested_arrays(33, "number")),
            "error: Package Center value type exceeds the V6 nesting limit");
  // Deep text far beyond the limit still stops at the limit.
  EXPECT_EQ(converted(nested_arrays(5000, "number")),
            "error: Package Center value type exceeds the V6 nesting limit");
}

TEST(PackageCenterValueType, ObjectFieldsSplitAtTopLevelCommas) {
  // The comma in `object{x:number,y:string}` lies inside brackets and does not split, the other
  // two do. That gives three fields, the last one empty because of the trailing comma.
  auto fields = package_center_object_fields(" a:array<object{x:number,y:string}> ,b:number,");
  ASSERT_TRUE(fields.has_value());
  // The fields are views that keep their surrounding blanks, so trimming is left to the caller.
  // They can be read here because the text they point into is a string literal.
  EXPECT_EQ(*fields, (std::vector<std::string_view>{" a:array<object{x:number,y:string}> ",
                                                    "b:number", ""}));
  // Blank text means no fields, not one blank field, in contrast to the trailing comma above.
  EXPECT_TRUE(package_center_object_fields(" \t ")->empty());
  EXPECT_EQ(package_center_object_fields("a:array<number").error(),
            "Package Center object nesting is invalid");
  // One `>` and one `<` balance in total, but the closing one comes first. Comparing totals at the
  // end would accept this text, so the order of the brackets has to be tracked.
  EXPECT_EQ(package_center_object_fields("a:number>,b<").error(),
            "Package Center object nesting is invalid");
}

// Builds a request from the two lists that decide the rendered shape. The lists are taken by value
// and moved, so a caller's temporaries are not copied again.
PackageCenterProjectionRequest projection(std::vector<std::string> parameters,
                                          std::vector<bool> optional) {
  PackageCenterProjectionRequest p;
  p.upstream_export = "load";
  p.parameters = std::move(parameters);
  p.optional_parameters = std::move(optional);
  p.result_type = "string";
  return p;
}

// The counterpart of `converted` for a whole projection, with the same `error: ` prefix.
std::string rendered(const PackageCenterProjectionRequest& p) {
  auto value = package_center_projection_value(p);
  return value ? json::write_compact(*value) : "error: " + value.error();
}

// Covers the two shapes of the output. With no true flag the parameters and result type are
// rendered as plain texts; one true flag replaces both by a `signature` object with parsed types.
TEST(PackageCenterProjectionValue, RendersMembersInKeyOrder) {
  // Without optional parameters the value types are not examined at all.
  auto plain = projection({"x:number", " y:nonsense"}, {false, false});
  plain.module = "Acme.Maths";
  plain.execution = "effectful";
  plain.capabilities = {"network:api.example.com"};
  // Members stand in alphabetical order, not in the order they were set. The call style keeps its
  // default and is left out, whereas `resultAdapter` is written although it is still `direct`. The
  // blank in ` y:nonsense` survives, since the text is passed on as it is.
  EXPECT_EQ(rendered(plain),
            R"({"capabilities":["network:api.example.com"],"execution":"effectful",)"
            R"("module":"Acme.Maths","parameters":["x:number"," y:nonsense"],)"
            R"("resultAdapter":"direct","resultType":"string","upstreamExport":"load"})");

  // `optional` and `nullable` are separate: the first comes from the flag, the second from the `?`
  // in the type. The blank after the colon is accepted here.
  auto with_optional = projection({"x:number", "y: string?"}, {false, true});
  with_optional.call_style = "instanceCall";
  EXPECT_EQ(
      rendered(with_optional),
      R"({"callStyle":"instanceCall","resultAdapter":"direct","signature":{"parameters":[)"
      R"({"name":"x","optional":false,"value":{"kind":"scalar","nullable":false,"scalar":"number"}},)"
      R"({"name":"y","optional":true,"value":{"kind":"scalar","nullable":true,"scalar":"string"}}],)"
      R"("result":{"kind":"scalar","nullable":false,"scalar":"string"}},"upstreamExport":"load"})");

  // The leading blank that passed in the plain form is an error now, because building a signature
  // checks the names.
  EXPECT_EQ(rendered(projection({" x:number", "y:string"}, {false, true})),
            "error: Package Center parameter ` x` is not a valid identifier");
  EXPECT_EQ(rendered(projection({"x"}, {true})),
            "error: Package Center parameters must use the name:type form");
  // The parameter is valid, so the error has to come from the result type, which is parsed for the
  // signature too.
  auto bad_result = projection({"x:number"}, {true});
  bad_result.result_type = "list<number>";
  EXPECT_EQ(rendered(bad_result),
            "error: Package Center discovered unsupported value type `list<number>`");
}

TEST(PackageCenterProjectionRequestRecord, ReadsDefaultsAndRefusesBadKeys) {
  // Only the two required fields are given. A null `module` reads as absent, while a null
  // `callStyle`, which has a default, is refused in the table below.
  auto minimal = json::read_document<PackageCenterProjectionRequest>(
      R"({"upstreamExport":"f","resultType":"number","module":null})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().text();
  EXPECT_EQ(minimal->call_style, "static");
  EXPECT_EQ(minimal->execution, "pure");
  EXPECT_EQ(minimal->result_adapter, "direct");
  EXPECT_FALSE(minimal->module.has_value());
  EXPECT_TRUE(minimal->capabilities.empty() && minimal->parameters.empty() &&
              minimal->parameter_adapters.empty() && minimal->optional_parameters.empty());

  const std::vector<std::pair<std::string, std::string>> failing = {
      {R"({"upstreamExport":"f"})", "missing field `resultType`"},
      {R"({"upstreamExport":"f","resultType":"n","extra":1})", "unknown field `extra`"},
      {R"({"upstreamExport":"f","upstreamExport":"g","resultType":"n"})",
       "duplicate field `upstreamExport`"},
      {R"({"upstreamExport":"f","resultType":"n","callStyle":null})", "invalid type"},
      {R"({"upstreamExport":"f","resultType":"n","optionalParameters":[1]})", "invalid type"},
  };
  for (const auto& [text, fragment] : failing) {
    auto read = json::read_document<PackageCenterProjectionRequest>(text);
    // The error is read on the next line, which is valid only if reading failed, so the test must
    // stop here otherwise.
    ASSERT_FALSE(read.has_value()) << text;
    // Looks for a fragment, so the message may carry further detail around it without breaking the
    // row.
    EXPECT_NE(read.error().message.find(fragment), std::string::npos) << read.error().message;
  }
}

}  // namespace
}  // namespace vexo::desktop::package_center
