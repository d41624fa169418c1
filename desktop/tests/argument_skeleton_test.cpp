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

// A skeleton shows an enumeration by the first value of its json::Enum list, here "red".
enum class Colour { Red, Green };

// One floating-point and one integer field: both show 0 in a skeleton, but their type texts are
// "number" and "whole number".
struct Bounds {
  double x = 0;
  std::uint32_t width = 0;
};

// The smallest record with a key that must be given and one that may be left out; the other probes
// nest it in lists to test paths such as "entries[].digest".
struct Entry {
  std::string path;
  std::optional<std::string> digest;
};

// One field for each kind of value a skeleton has to render. Whether a key appears in the box is
// settled by its json::Record entry below, not by the member's type alone.
struct Shapes {
  std::string name;
  Bounds bounds;
  std::optional<Bounds> clip;
  // A plain integer that may still be left out, because its record entry is defaulted.
  std::int64_t limit = 0;
  Colour colour = Colour::Red;
  std::vector<std::string> tags;
  // A list of records shows one sample record, so its required keys are visible, while a list of
  // plain values such as tags shows as empty.
  std::vector<Entry> entries;
  // A fixed array must be given in full, so the skeleton writes each element: [0, 0].
  std::array<std::uint8_t, 2> pair{};
  std::map<std::string, std::string> labels;
  // Has no std::optional, yet counts as leavable since its record entry is optional.
  json::Value extra;
  bool apply = false;
};

struct Circle {
  double radius = 0;
};
// The second alternative of Figure: its tag value appears in the type text but not in the
// skeleton.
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
  // Node is still incomplete here, which std::vector allows for its element type. The shape refers
  // back to itself, so code that walks it has to stop somewhere.
  std::vector<Node> children;
};

// A record that needs one of two groups of keys it may each go without.
struct Export {
  // In neither group, so it is shown whichever group a call uses.
  std::string name;
  std::string single;
  std::string result;
  std::vector<Entry> many;
  std::optional<std::string> note;
};

// Wraps the record one level down, so the tests see paths with the "request." prefix and a group
// located at "request".
struct Exports {
  Export request;
};

// Its sole key is defaulted, which gives the type text "record of optional keys".
struct Entries {
  std::vector<Entry> entries;
};

// An answer whose entries say which keys of an order a call needs: its kinds, each with flags.
struct KindFlags {
  // Sits inside Kind's note, so that a flag has to be reached by a dotted path, "note.required".
  bool required = false;
};
struct Kind {
  std::string id;
  KindFlags note;
  // A flag directly on the entry, in contrast to the nested one of note.
  bool digests = false;
};
struct Kinds {
  std::vector<Kind> kinds;
};

// A record with keys it needs where the entry of its kind says so: one of its own, one of the
// records of its list.
struct Order {
  // The value that picks the entry of the answer: an order of some kind is held against the entry
  // whose id equals it.
  std::string kind;
  std::optional<std::string> note;
  std::vector<Entry> items;
  // Defaulted and tied to no flag, so it stays among the keys that may simply be added.
  std::uint32_t limit = 0;
};
struct Orders {
  Order order;
};

}  // namespace vexo::desktop::skeleton_probe

namespace vexo::desktop::commands {

// Must be declared before anything instantiates the shape of Export; a specialization that follows
// such a use makes the program ill-formed.
template <>
struct ArgumentKeyGroups<skeleton_probe::Export> {
  // The groups differ in length, so each is an array of its own from which a KeyGroup is made. The
  // names are wire names and have to match those in Record<Export>.
  static constexpr std::array<std::string_view, 2> kSingle{"single", "result"};
  static constexpr std::array<std::string_view, 1> kMany{"many"};
  // The order matters: the first group fills the box of the skeleton, and the form lists the
  // groups in this order.
  static constexpr std::array<KeyGroup, 2> groups{{{kSingle}, {kMany}}};
};

}  // namespace vexo::desktop::commands

namespace vexo::json {

namespace probe = desktop::skeleton_probe;

template <>
struct Enum<probe::Colour> {
  // The order decides the placeholder: with green first, the expected skeletons would show
  // "green".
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
  // Skeletons list their keys in this order, and the tests compare them as text, so moving an
  // entry breaks them.
  static constexpr auto fields = json::fields(
      required("name", &R::name), required("bounds", &R::bounds), optional("clip", &R::clip),
      defaulted("limit", &R::limit), required("colour", &R::colour), required("tags", &R::tags),
      required("entries", &R::entries), required("pair", &R::pair), required("labels", &R::labels),
      optional("extra", &R::extra), required("apply", &R::apply));
};
template <>
struct Record<probe::Circle> {
  static constexpr std::string_view expectation = "struct Circle";
  // Written under the tag's key when the record stands in a Figure. A Circle or Square on its own
  // has no tag.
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
  // The key that holds an alternative's tag_value; it comes before the alternative's own fields,
  // as in {"shape": "circle", "radius": 0}.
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
  // The keys of both groups are defaulted, since a call may go without either group. That one of
  // them is needed is expressed by ArgumentKeyGroups alone.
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
struct Record<probe::Entries> {
  static constexpr std::string_view expectation = "struct Entries";
  static constexpr auto fields = json::fields(defaulted("entries", &probe::Entries::entries));
};
template <>
struct Record<probe::KindFlags> {
  static constexpr std::string_view expectation = "struct KindFlags";
  static constexpr auto fields = json::fields(required("required", &probe::KindFlags::required));
};
template <>
struct Record<probe::Kind> {
  static constexpr std::string_view expectation = "struct Kind";
  static constexpr auto fields =
      json::fields(required("id", &probe::Kind::id), required("note", &probe::Kind::note),
                   required("digests", &probe::Kind::digests));
};
template <>
struct Record<probe::Kinds> {
  static constexpr std::string_view expectation = "struct Kinds";
  static constexpr auto fields = json::fields(required("kinds", &probe::Kinds::kinds));
};
template <>
struct Record<probe::Order> {
  using R = probe::Order;
  static constexpr std::string_view expectation = "struct Order";
  // note is optional here although some kinds need it; that condition is added by
  // ArgumentKeysNeeded, which turns the key from leavable to null in the box.
  static constexpr auto fields =
      json::fields(required("kind", &R::kind), optional("note", &R::note),
                   required("items", &R::items), defaulted("limit", &R::limit));
};
template <>
struct Record<probe::Orders> {
  static constexpr std::string_view expectation = "struct Orders";
  static constexpr auto fields = json::fields(required("order", &probe::Orders::order));
};
template <>
struct Record<probe::Node> {
  static constexpr std::string_view expectation = "struct Node";
  static constexpr auto fields = json::fields(required("label", &probe::Node::label),
                                              required("children", &probe::Node::children));
};

}  // namespace vexo::json

namespace vexo::desktop::commands {

// After the records: the shapes of the answer's record are derived here.
template <>
struct ArgumentKeysNeeded<skeleton_probe::Order> {
  // Each pair is a key's path within Order and the path of the flag within the matching Kind.
  // "items[].digest" means the digest of each record in the list.
  static constexpr std::array<NeededKey, 2> kByKind{
      {{"note", "note.required"}, {"items[].digest", "digests"}}};
  // Read together: in the answer's "kinds" list, find the entry whose "id" equals this order's
  // "kind"; its flags say which keys the order needs. The command name is a real one, but the
  // shape beside it is the probe's Kinds.
  static constexpr std::array<NeededBy, 1> needed{{{
      .answer = "list_package_center_ecosystems",
      .answer_shape = &argument_shape<skeleton_probe::Kinds>,
      .entries = "kinds",
      .match = "id",
      .by = "kind",
      .keys = kByKind,
  }}};
};

namespace {

namespace probe = skeleton_probe;

json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  // A text that does not parse is reported above and yields a default value, so the caller goes on
  // to its comparison without reading an empty result.
  return value ? *value : json::Value();
}

// Compared as text, so that the keys' order counts.
void expect_skeleton(const ArgumentShape& shape, std::string_view skeleton,
                     std::vector<std::string> leavable) {
  // The expected text is parsed and written again, which removes its spaces and line breaks and
  // lets the tests lay it out over several lines.
  EXPECT_EQ(json::write_compact(argument_skeleton(shape)), json::write_compact(parsed(skeleton)));
  EXPECT_EQ(leavable_keys(shape), leavable);
}

// The shapes are compile-time constants. An optional takes the shape of what it holds, and a fixed
// array keeps its length.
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
  // The same record outside the union: no tag is shown, and its optional key becomes leavable.
  expect_skeleton(argument_shape<probe::Square>, R"({"side": 0})", {"colour"});
}

TEST(ArgumentSkeleton, ARecordInsideItselfStopsAtAnEmptyObject) {
  // The sample child is again a Node, so it is cut to {} where the record repeats, and the walk
  // adds no leavable keys.
  expect_skeleton(argument_shape<probe::Node>, R"({"label": "", "children": [{}]})", {});
}

TEST(ArgumentSkeleton, ARecordThatNeedsOneOfItsGroupsShowsTheFirstAndNamesTheOthers) {
  // Only request.note is leavable. single, result and many are defaulted too, but belong to groups
  // and are therefore reported under "oneOf".
  expect_skeleton(argument_shape<probe::Exports>,
                  R"({"request": {"name": "", "single": "", "result": ""}})", {"request.note"});
  // Each group's keys with their types, and for a list of records the keys its records may add.
  EXPECT_EQ(json::write_compact(command_form_entry(argument_shape<probe::Exports>)),
            json::write_compact(parsed(R"json({
              "arguments": {"request": {"name": "", "single": "", "result": ""}},
              "optional": [{"key": "request.note", "type": "text"}],
              "oneOf": [{"at": "request",
                         "groups": [[{"key": "request.single", "type": "text"},
                                     {"key": "request.result", "type": "text"}],
                                    [{"key": "request.many",
                                      "type": "list of records with `path` (text)",
                                      "optional": [{"key": "request.many[].digest",
                                                    "type": "text"}]}]]}]})json")));
}

TEST(ArgumentSkeleton, AKeyNeededWhereAnAnswerSaysSoStandsAsNullAndTheFormNamesItsFlag) {
  // Null reads as absent, so the box as it stands is still a call; the keys are not among those
  // that may be added, and one of a list's records stands in the record the box shows.
  expect_skeleton(
      argument_shape<probe::Orders>,
      R"({"order": {"kind": "", "note": null, "items": [{"path": "", "digest": null}]}})",
      {"order.limit"});
  // The paths on the argument's side gain the "order." prefix from the wrapping record, while
  // "match" and the flags stay relative to an entry of the answer.
  EXPECT_EQ(json::write_compact(command_form_entry(argument_shape<probe::Orders>)),
            json::write_compact(parsed(R"({
              "arguments": {"order": {"kind": "", "note": null,
                                      "items": [{"path": "", "digest": null}]}},
              "optional": [{"key": "order.limit", "type": "whole number"}],
              "needed": [{"answer": "list_package_center_ecosystems", "entries": "kinds",
                          "match": "id", "by": "order.kind",
                          "keys": [{"key": "order.note", "type": "text", "flag": "note.required"},
                                   {"key": "order.items[].digest", "type": "text",
                                    "flag": "digests"}]}]})")));
}

TEST(ArgumentSkeleton, TheFormEntryHoldsTheSkeletonAndTheKeysThatMayBeAddedWithTheirTypes) {
  EXPECT_EQ(json::write_compact(command_form_entry(argument_shape<probe::Entry>)),
            R"({"arguments":{"path":""},"optional":[{"key":"digest","type":"text"}]})");
  // A command without arguments still has both keys, so a reader of the form need not test for
  // their presence.
  EXPECT_EQ(json::write_compact(command_form_entry(argument_shape<NoArguments>)),
            R"({"arguments":{},"optional":[]})");
  struct Case {
    // A reference suffices, as each argument_shape is a variable template with static storage and
    // outlives the list.
    const ArgumentShape& shape;
    std::string_view text;
  };
  // The optional around Bounds leaves no trace in the text, and a list of enumerated values says
  // "each one of" where a single value says "one of".
  for (const auto& [shape, text] : std::vector<Case>{
           {argument_shape<std::string>, "text"},
           {argument_shape<std::uint32_t>, "whole number"},
           {argument_shape<double>, "number"},
           {argument_shape<bool>, "true or false"},
           {argument_shape<json::Value>, "any JSON value"},
           {argument_shape<probe::Colour>, R"(one of "red", "green")"},
           {argument_shape<std::vector<std::string>>, "list of texts"},
           {argument_shape<std::vector<probe::Colour>>,
            R"(list of values, each one of "red", "green")"},
           {argument_shape<std::array<std::uint8_t, 2>>, "list of 2 whole numbers"},
           {argument_shape<std::map<std::string, bool>>, "object of true or false values"},
           // A record by the keys it requires; one inside it by its name alone.
           {argument_shape<std::optional<probe::Bounds>>,
            "record with `x` (number) and `width` (whole number)"},
           {argument_shape<std::vector<probe::Entry>>, "list of records with `path` (text)"},
           {argument_shape<probe::Node>,
            "record with `label` (text) and `children` (list of records)"},
           {argument_shape<probe::Square>, "record with `side` (number)"},
           {argument_shape<probe::Entries>, "record of optional keys"},
           {argument_shape<NoArguments>, "record"},
           {argument_shape<probe::Figure>, R"(record with `shape` (one of "circle", "square"))"},
       }) {
    EXPECT_EQ(argument_type_text(shape), text);
  }
  // After "takes", with the article each needs.
  for (const auto& [shape, text] : std::vector<Case>{
           {argument_shape<std::string>, "a text"},
           {argument_shape<bool>, "true or false"},
           {argument_shape<probe::Colour>, R"(one of "red", "green")"},
           {argument_shape<std::map<std::string, bool>>, "an object of true or false values"},
           {argument_shape<std::vector<probe::Entry>>, "a list of records with `path` (text)"},
       }) {
    // "true or false" and "one of ..." take no article, so the phrase equals the type text there;
    // a text, an object and a list get theirs.
    EXPECT_EQ(argument_type_phrase(shape), text);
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
  // Together with the lookup of each command below, the equal size proves that the asset has no
  // entry beyond the list.
  EXPECT_EQ(document->as_object().size(), context::kAppCommandCount);
  auto rows = command_bodies();
  std::size_t without_arguments = 0;
  for (const auto& command : context::kAppCommands) {
    SCOPED_TRACE(command.name);
    // Found by name, so the table's rows need not follow the order of the command list.
    auto row = std::ranges::find(rows, command.name, &CommandBody::name);
    ASSERT_NE(row, rows.end());
    ASSERT_NE(row->arguments, nullptr);
    const json::Value* entry = document->find(command.name);
    ASSERT_NE(entry, nullptr);
    // Both sides come from command_form_entry, one when the asset was written and one now. A
    // difference therefore means that a row's argument record changed after the asset was built.
    EXPECT_EQ(json::write_compact(*entry),
              json::write_compact(command_form_entry(*row->arguments)));
    // Compares addresses: the shape of NoArguments is a single object, so a row that points to it
    // declares no arguments.
    if (row->arguments == &argument_shape<NoArguments>) {
      ++without_arguments;
      EXPECT_EQ(json::write_compact(*entry), R"({"arguments":{},"optional":[]})");
    }
  }
  // Fails if the address comparison matches no row, in which case the check inside that branch
  // would never have run.
  EXPECT_GT(without_arguments, 0u);
  // From here on the expected texts are written out by hand, so a mistake shared by the asset and
  // the shape it is compared with still shows.
  EXPECT_EQ(json::write_compact(*document->find("list_package_center_ecosystems")),
            R"({"arguments":{},"optional":[]})");
  const json::Value* search = document->find("search_package_center");
  ASSERT_NE(search, nullptr);
  const json::Value* request = search->find("arguments")->find("request");
  ASSERT_NE(request, nullptr);
  EXPECT_NE(request->find("query"), nullptr);
  // The box of an acquisition holds what a request needs: the export named by its keys, the
  // list of exports offered in its place with its records' keys, and as null what the entry of
  // the request's ecosystem in the ecosystems' catalog may require.
  const json::Value* acquisition = document->find("start_package_center_acquisition");
  ASSERT_NE(acquisition, nullptr);
  // The empty texts are keys a request has to fill in, while the three nulls are those that depend
  // on the ecosystem and return under "needed" below.
  EXPECT_EQ(json::write_compact(*acquisition->find("arguments")),
            R"({"request":{"workspace":"","ecosystem":"","coordinate":"","slot":"",)"
            R"("module":null,"library":null,"upstreamExport":"","resultType":"",)"
            R"("baseline":null}})");
  const json::Value* one_of = acquisition->find("oneOf");
  ASSERT_NE(one_of, nullptr);
  // Group 0 holds the keys already shown in the box; group 1 is the list of exports that may
  // replace them.
  const json::Value& exports = one_of->as_array().at(0).find("groups")->as_array().at(1);
  EXPECT_EQ(json::write_compact(*exports.as_array().at(0).find("type")),
            R"json("list of records with `upstreamExport` (text) and `resultType` (text)")json");
  EXPECT_EQ(json::write_compact(exports.as_array().at(0).find("optional")->as_array().at(0)),
            R"({"key":"request.exports[].module","type":"text"})");
  // The same flag governs a key in two places: "module.required" applies to request.module and to
  // the module of each record in exports. The first also carries "from", the answer and path that
  // hold a default for it.
  EXPECT_EQ(json::write_compact(*acquisition->find("needed")),
            R"([{"answer":"list_package_center_ecosystems","entries":"ecosystems","match":"id",)"
            R"("by":"request.ecosystem","keys":[)"
            R"({"key":"request.module","type":"text","flag":"module.required",)"
            R"("from":{"answer":"preflight_package_center","at":"defaults.module"}},)"
            R"({"key":"request.library","type":"text","flag":"requiresLibrary"},)"
            R"({"key":"request.baseline","type":"text","flag":"requiresBaseline"},)"
            R"({"key":"request.exports[].module","type":"text","flag":"module.required"},)"
            R"({"key":"request.exports[].library","type":"text","flag":"requiresLibrary"}]}])");
}

}  // namespace
}  // namespace vexo::desktop::commands
