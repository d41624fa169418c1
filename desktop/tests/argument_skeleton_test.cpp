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

// A record that needs one of two groups of keys it may each go without.
struct Export {
  std::string name;
  std::string single;
  std::string result;
  std::vector<Entry> many;
  std::optional<std::string> note;
};

struct Exports {
  Export request;
};

}  // namespace vexo::desktop::skeleton_probe

namespace vexo::desktop::commands {

template <>
struct ArgumentKeyGroups<skeleton_probe::Export> {
  static constexpr std::array<std::string_view, 2> kSingle{"single", "result"};
  static constexpr std::array<std::string_view, 1> kMany{"many"};
  static constexpr std::array<KeyGroup, 2> groups{{{kSingle}, {kMany}}};
};

}  // namespace vexo::desktop::commands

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
struct Record<probe::Export> {
  using R = probe::Export;
  static constexpr std::string_view expectation = "struct Export";
  static constexpr auto fields = json::fields(
      required("name", &R::name), defaulted("single", &R::single), defaulted("result", &R::result),
      defaulted("many", &R::many), optional("note", &R::note));
};
template <>
struct Record<probe::Exports> {
  static constexpr std::string_view expectation = "struct Exports";
  static constexpr auto fields = json::fields(required("request", &probe::Exports::request));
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

TEST(ArgumentSkeleton, EachKeyACallMustGiveShowsUnderItsWireNameWithThePlaceholderOfItsType) {
  // The keys that may be left out are not in the box, nor inside what is.
  expect_skeleton(argument_shape<probe::Shapes>,
                  R"({"name": "", "bounds": {"x": 0, "width": 0}, "colour": "red", "tags": [],
                      "entries": [{"path": ""}], "pair": [0, 0], "labels": {}, "apply": false})",
                  {"clip", "limit", "entries[].digest", "extra"});
}

TEST(ArgumentSkeleton, ATaggedUnionShowsItsFirstAlternativeWithTheTagFirst) {
  expect_skeleton(argument_shape<probe::Drawing>, R"({"figure": {"shape": "circle", "radius": 0}})",
                  {});
  expect_skeleton(argument_shape<probe::Square>, R"({"side": 0})", {"colour"});
}

TEST(ArgumentSkeleton, ARecordInsideItselfStopsAtAnEmptyObject) {
  expect_skeleton(argument_shape<probe::Node>, R"({"label": "", "children": [{}]})", {});
}

TEST(ArgumentSkeleton, ARecordThatNeedsOneOfItsGroupsShowsTheFirstAndNamesTheOthers) {
  expect_skeleton(argument_shape<probe::Exports>,
                  R"({"request": {"name": "", "single": "", "result": ""}})", {"request.note"});
  EXPECT_EQ(json::write_compact(command_form_entry(argument_shape<probe::Exports>)),
            json::write_compact(parsed(R"({
              "arguments": {"request": {"name": "", "single": "", "result": ""}},
              "optional": [{"key": "request.note", "type": "text"}],
              "oneOf": [{"at": "request",
                         "groups": [["request.single", "request.result"], ["request.many"]]}]})")));
}

TEST(ArgumentSkeleton, TheFormEntryHoldsTheSkeletonAndTheKeysThatMayBeAddedWithTheirTypes) {
  EXPECT_EQ(json::write_compact(command_form_entry(argument_shape<probe::Entry>)),
            R"({"arguments":{"path":""},"optional":[{"key":"digest","type":"text"}]})");
  EXPECT_EQ(json::write_compact(command_form_entry(argument_shape<NoArguments>)),
            R"({"arguments":{},"optional":[]})");
  struct Case {
    const ArgumentShape& shape;
    std::string_view text;
  };
  for (const auto& [shape, text] : std::vector<Case>{
           {argument_shape<std::string>, "text"},
           {argument_shape<std::uint32_t>, "number"},
           {argument_shape<bool>, "true or false"},
           {argument_shape<json::Value>, "any JSON value"},
           {argument_shape<probe::Colour>, R"(one of "red", "green")"},
           {argument_shape<std::vector<std::string>>, "list of text"},
           {argument_shape<std::array<std::uint8_t, 2>>, "list of 2 number"},
           {argument_shape<std::map<std::string, bool>>, "object of true or false"},
           {argument_shape<std::optional<probe::Bounds>>, R"({"x":0,"width":0})"},
           {argument_shape<std::vector<probe::Entry>>, R"(list of {"path":""})"},
       }) {
    EXPECT_EQ(argument_type_text(shape), text);
  }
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
  // The box of an acquisition holds what a request needs: the export named by its keys, the
  // list of exports offered in its place.
  const json::Value* acquisition = document->find("start_package_center_acquisition");
  ASSERT_NE(acquisition, nullptr);
  EXPECT_EQ(json::write_compact(*acquisition->find("arguments")),
            R"({"request":{"workspace":"","ecosystem":"","coordinate":"","slot":"",)"
            R"("upstreamExport":"","resultType":""}})");
  EXPECT_EQ(json::write_compact(*acquisition->find("oneOf")),
            R"([{"at":"request","groups":[["request.upstreamExport","request.resultType"],)"
            R"(["request.exports"]]}])");
}

}  // namespace
}  // namespace vexo::desktop::commands
