/*
 * Pins the JSON form of RenderOutputShape: what is accepted, what is written back, and the exact
 * message for each refused input. Both tests walk a table of inputs through the local read helper,
 * which parses a whole document. The first then writes the shape and reads it again, so reader and
 * writer are checked against each other as well as against literals.
 */
#include "vexo/zop/render.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexo::zop {
namespace {

using Shape = RenderOutputShape;

// Gives the shape or the reader's error, so text left after the value counts as a failure too.
json::Result<Shape> read(std::string_view text) {
  return json::read_document<Shape>(text);
}

// Members that the chosen kind does not use are dropped, so "length" on a scalar is missing from
// the output, and "width":[] passes although no width could be an array. In the array form
// position decides: ["texture_rgba8",2,3] is width 2, height 3.
TEST(RenderOutputShape, ReadsEachKindAndWritesItBackCompact) {
  struct Case {
    std::string input;
    Shape shape;
    std::string written;
  };
  // `written` differs from `input` where members were reordered or dropped, or where the array
  // form was used.
  const std::vector<Case> cases{
      {R"({"kind":"scalar","length":3})", {Shape::Scalar{}}, R"({"kind":"scalar"})"},
      {R"({"kind":"dense_u8","length":0})",
       {Shape::DenseU8{0}},
       R"({"kind":"dense_u8","length":0})"},
      {R"({"length":4,"kind":"dense_f64"})",
       {Shape::DenseF64{4}},
       R"({"kind":"dense_f64","length":4})"},
      {R"({"kind":"dense_f32","length":4294967295})",
       {Shape::DenseF32{4294967295u}},
       R"({"kind":"dense_f32","length":4294967295})"},
      {R"({"kind":"dense_f32","length":4,"unit":"px"})",
       {Shape::DenseF32{4}},
       R"({"kind":"dense_f32","length":4})"},
      {R"({"kind":"dense_complex_f32","length":9,"width":[]})",
       {Shape::DenseComplexF32{9}},
       R"({"kind":"dense_complex_f32","length":9})"},
      {R"({"height":480,"kind":"texture_rgba8","width":640})",
       {Shape::TextureRgba8{640, 480}},
       R"({"kind":"texture_rgba8","width":640,"height":480})"},
      {R"(["scalar"])", {Shape::Scalar{}}, R"({"kind":"scalar"})"},
      {R"(["dense_f32",16])", {Shape::DenseF32{16}}, R"({"kind":"dense_f32","length":16})"},
      {R"(["texture_rgba8",2,3])",
       {Shape::TextureRgba8{2, 3}},
       R"({"kind":"texture_rgba8","width":2,"height":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto shape = read(c.input);
    ASSERT_TRUE(shape) << shape.error().text();
    EXPECT_EQ(*shape, c.shape);
    auto written = json::to_compact(*shape);
    EXPECT_EQ(written, c.written);
    // What the writer wrote reads back as the same shape.
    auto again = read(written);
    // Stops before the dereference below, which needs a value.
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *shape);
  }
}

// Covers missing, repeated, mistyped and out-of-range members, and arrays of the wrong length.
TEST(RenderOutputShape, RefusesWithTheReadersTexts) {
  struct Case {
    std::string input;
    std::string message;
  };
  // When both texture sizes are missing, the first declared, width, is named. 4294967296 is one
  // above the largest u32. Array lengths in the messages leave out the tag, so ["dense_f32"] has
  // length 0, while one element too many is reported as trailing characters. Tags are
  // case-sensitive: "Scalar" is unknown.
  const std::vector<Case> cases{
      {R"({"kind":"dense_f32"})", "missing field `length`"},
      {R"({"kind":"texture_rgba8","width":1})", "missing field `height`"},
      {R"({"kind":"texture_rgba8"})", "missing field `width`"},
      {R"({"length":1})", "missing field `kind`"},
      {R"({"kind":"scalar","kind":"scalar"})", "duplicate field `kind`"},
      {R"({"kind":"dense_u8","length":1,"length":2})", "duplicate field `length`"},
      {R"({"kind":"Scalar"})",
       "unknown variant `Scalar`, expected one of `scalar`, `dense_f32`, `dense_f64`, "
       "`dense_complex_f32`, `dense_u8`, `texture_rgba8`"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"kind":"dense_f32","length":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"dense_f32","length":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"dense_f32","length":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"kind":"dense_f32","length":null})", "invalid type: unit value, expected u32"},
      {R"("scalar")",
       "invalid type: string \"scalar\", expected internally tagged enum RenderOutputShape"},
      {R"(["dense_f32"])",
       "invalid length 0, expected struct variant RenderOutputShape::DenseF32 with 1 element"},
      {R"(["texture_rgba8",1])",
       "invalid length 1, expected struct variant RenderOutputShape::TextureRgba8 with 2 "
       "elements"},
      {R"(["dense_u8",1,2])", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto shape = read(c.input);
    ASSERT_FALSE(shape);
    EXPECT_EQ(shape.error().message, c.message);
  }
}

}  // namespace
}  // namespace vexo::zop
