// The command form's argument skeletons: derived from argument records (nested, optional,
// defaulted, enumerations, lists, fixed arrays, maps, free-form values, tagged unions, a record
// inside itself) and, for the real table, embedded for every command of commands.def.

#include "commands/argument_skeleton.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/command_table.hpp"
#include "commands/dispatch.hpp"
#include "context/commands.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/frontend/assets.hpp"

namespace vexo::desktop::skeleton_probe {

enum class Colour { Red, Green };

struct Bounds {
  double x = 0;
  std::uint32_t width = 0;
};

struct Entry {
  std::string path;
  std::optional<std::string> digest;
};

struct Shapes {
  std::string name;
  Bounds bounds;
  std::optional<Bounds> clip;
  std::int64_t limit = 0;
  Colour colour = Colour::Red;
  std::vector<std::string> tags;
  std::vector<Entry> entries;
  std::array<std::uint8_t, 2> pair{};
  std::map<std::string, std::string> labels;
  json::Value extra;
  bool apply = false;
};

struct Circle {
  double radius = 0;
};
struct Square {
  double side = 0;
  std::optional<Colour> colour;
};
using Figure = std::variant<Circle, Square>;

struct Drawing {
  Figure figure;
};

// A tree: a record met again inside itself.
struct Node {
  std::string label;
  std::vector<Node> children;
};

}  // namespace vexo::desktop::skeleton_probe

namespace vexo::json {

namespace probe = desktop::skeleton_probe;

template <>
struct Enum<probe::Colour> {
  static constexpr std::array values = {std::pair{probe::Colour::Red, std::string_view("red")},
                                        std::pair{probe::Colour::Green, std::string_view("green")}};
};
template <>
struct Record<probe::Bounds> {
  static constexpr std::string_view expectation = "struct Bounds";
  static constexpr auto fields =
      json::fields(required("x", &probe::Bounds::x), required("width", &probe::Bounds::width));
};
template <>
struct Record<probe::Entry> {
  static constexpr std::string_view expectation = "struct Entry";
  static constexpr auto fields = json::fields(required("path", &probe::Entry::path),
                                              optional("digest", &probe::Entry::digest));
};
template <>
struct Record<probe::Shapes> {
  using R = probe::Shapes;
  static constexpr std::string_view expectation = "struct Shapes";
  static constexpr auto fields = json::fields(
      required("name", &R::name), required("bounds", &R::bounds), optional("clip", &R::clip),
      defaulted("limit", &R::limit), required("colour", &R::colour), required("tags", &R::tags),
      required("entries", &R::entries), required("pair", &R::pair), required("labels", &R::labels),
      optional("extra", &R::extra), required("apply", &R::apply));
};
template <>
struct Record<probe::Circle> {
  static constexpr std::string_view expectation = "struct Circle";
  static constexpr std::string_view tag_value = "circle";
  static constexpr auto fields = json::fields(required("radius", &probe::Circle::radius));
};
template <>
struct Record<probe::Square> {
  static constexpr std::string_view expectation = "struct Square";
  static constexpr std::string_view tag_value = "square";
  static constexpr auto fields = json::fields(required("side", &probe::Square::side),
                                              optional("colour", &probe::Square::colour));
};
template <>
struct Tagged<probe::Figure> {
  static constexpr std::string_view tag = "shape";
  static constexpr std::string_view expectation = "internally tagged enum Figure";
};
template <>
struct Record<probe::Drawing> {
  static constexpr std::string_view expectation = "struct Drawing";
  static constexpr auto fields = json::fields(required("figure", &probe::Drawing::figure));
};
template <>
struct Record<probe::Node> {
  static constexpr std::string_view expectation = "struct Node";
  static constexpr auto fields = json::fields(required("label", &probe::Node::label),
                                              required("children", &probe::Node::children));
};

}  // namespace vexo::json

namespace vexo::desktop::commands {
namespace {

namespace probe = skeleton_probe;

json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// Compared as text, so that the keys' order counts.
void expect_skeleton(const ArgumentShape& shape, std::string_view skeleton,
                     std::vector<std::string> leavable) {
  EXPECT_EQ(json::write_compact(argument_skeleton(shape)), json::write_compact(parsed(skeleton)));
  EXPECT_EQ(leavable_keys(shape), leavable);
}

static_assert(argument_shape<probe::Shapes>.kind == ArgumentKind::Record);
static_assert(argument_shape<std::optional<probe::Bounds>>.kind == ArgumentKind::Record);
static_assert(argument_shape<std::array<bool, 3>>.length == 3);

TEST(ArgumentSkeleton, EachKeyShowsUnderItsWireNameWithThePlaceholderOfItsType) {
  expect_skeleton(argument_shape<probe::Shapes>,
                  R"({"name": "", "bounds": {"x": 0, "width": 0}, "clip": {"x": 0, "width": 0},
                      "limit": 0, "colour": "red", "tags": [],
                      "entries": [{"path": "", "digest": ""}], "pair": [0, 0], "labels": {},
                      "extra": null, "apply": false})",
                  {"clip", "limit", "entries[].digest", "extra"});
}

TEST(ArgumentSkeleton, ATaggedUnionShowsItsFirstAlternativeWithTheTagFirst) {
  expect_skeleton(argument_shape<probe::Drawing>, R"({"figure": {"shape": "circle", "radius": 0}})",
                  {});
  expect_skeleton(argument_shape<probe::Square>, R"({"side": 0, "colour": "red"})", {"colour"});
}

TEST(ArgumentSkeleton, ARecordInsideItselfStopsAtAnEmptyObject) {
  expect_skeleton(argument_shape<probe::Node>, R"({"label": "", "children": [{}]})", {});
}

TEST(ArgumentSkeleton, TheFormEntryHoldsTheSkeletonAndTheKeysThatMayBeLeftOut) {
  EXPECT_EQ(json::write_compact(command_form_entry(argument_shape<probe::Entry>)),
            R"({"arguments":{"path":"","digest":""},"optional":["digest"]})");
  EXPECT_EQ(json::write_compact(command_form_entry(argument_shape<NoArguments>)),
            R"({"arguments":{},"optional":[]})");
}

// The asset the page loads, as the build embedded it, against the joined table it was written
// from: every command of commands.def has its entry, and a stale asset shows as a difference.
TEST(ArgumentSkeleton, TheEmbeddedAssetHoldsEveryCommandOfTheListAsItsTableRowDeclaresIt) {
  const auto* asset = frontend::embedded_asset_set().find("/command-arguments.json");
  ASSERT_NE(asset, nullptr);
  EXPECT_EQ(asset->mime_type, "application/json");
  auto text = frontend::decompress(*asset);
  ASSERT_TRUE(text);
  auto document = json::parse(*text);
  ASSERT_TRUE(document) << document.error().text();
  ASSERT_TRUE(document->is_object());
  EXPECT_EQ(document->as_object().size(), context::kAppCommandCount);
  auto rows = command_bodies();
  std::size_t without_arguments = 0;
  for (const auto& command : context::kAppCommands) {
    SCOPED_TRACE(command.name);
    auto row = std::ranges::find(rows, command.name, &CommandBody::name);
    ASSERT_NE(row, rows.end());
    ASSERT_NE(row->arguments, nullptr);
    const json::Value* entry = document->find(command.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(json::write_compact(*entry),
              json::write_compact(command_form_entry(*row->arguments)));
    if (row->arguments == &argument_shape<NoArguments>) {
      ++without_arguments;
      EXPECT_EQ(json::write_compact(*entry), R"({"arguments":{},"optional":[]})");
    }
  }
  EXPECT_GT(without_arguments, 0u);
  EXPECT_EQ(json::write_compact(*document->find("list_package_center_ecosystems")),
            R"({"arguments":{},"optional":[]})");
  const json::Value* search = document->find("search_package_center");
  ASSERT_NE(search, nullptr);
  const json::Value* request = search->find("arguments")->find("request");
  ASSERT_NE(request, nullptr);
  EXPECT_NE(request->find("query"), nullptr);
}

}  // namespace
}  // namespace vexo::desktop::commands
