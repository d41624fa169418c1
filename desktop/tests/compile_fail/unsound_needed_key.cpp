// Compiled once as it stands, which must succeed, and once for each VEXO_FAULT, which must not:
// each fault changes one name of a sound ArgumentKeysNeeded declaration, and the test that
// builds it expects the derivation's own message.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/argument_skeleton.hpp"
#include "vexo/foundation/json.hpp"

#ifndef VEXO_FAULT
#define VEXO_FAULT 0
#endif

namespace vexo::desktop::skeleton_probe {

struct Kind {
  std::string id;
  bool notes = false;
};
struct Kinds {
  std::vector<Kind> kinds;
};
struct Item {
  std::string path;
  std::optional<std::string> digest;
};
struct Order {
  std::string kind;
  std::optional<std::string> note;
  std::vector<Item> items;
  std::uint32_t limit = 0;
};

}  // namespace vexo::desktop::skeleton_probe

namespace vexo::json {

namespace probe = desktop::skeleton_probe;

template <>
struct Record<probe::Kind> {
  static constexpr std::string_view expectation = "struct Kind";
  static constexpr auto fields =
      json::fields(required("id", &probe::Kind::id), required("notes", &probe::Kind::notes));
};
template <>
struct Record<probe::Kinds> {
  static constexpr std::string_view expectation = "struct Kinds";
  static constexpr auto fields = json::fields(required("kinds", &probe::Kinds::kinds));
};
template <>
struct Record<probe::Item> {
  static constexpr std::string_view expectation = "struct Item";
  static constexpr auto fields =
      json::fields(required("path", &probe::Item::path), optional("digest", &probe::Item::digest));
};
template <>
struct Record<probe::Order> {
  static constexpr std::string_view expectation = "struct Order";
  static constexpr auto fields = json::fields(
      required("kind", &probe::Order::kind), optional("note", &probe::Order::note),
      required("items", &probe::Order::items), defaulted("limit", &probe::Order::limit));
};

}  // namespace vexo::json

namespace vexo::desktop::commands {

#if VEXO_FAULT == 1  // a flag that is a text of the entry, not a boolean
constexpr std::string_view kFlag = "id";
#elif VEXO_FAULT == 6  // a flag the entry does not have
constexpr std::string_view kFlag = "digests";
#else
constexpr std::string_view kFlag = "notes";
#endif

#if VEXO_FAULT == 2  // a key the record requires
constexpr std::string_view kKey = "kind";
#elif VEXO_FAULT == 3  // a key that is defaulted, so that null is no placeholder for it
constexpr std::string_view kKey = "limit";
#elif VEXO_FAULT == 4  // a key the records of the list require
constexpr std::string_view kKey = "items[].path";
#else
constexpr std::string_view kKey = "items[].digest";
#endif

#if VEXO_FAULT == 5  // an answer that is not a command
constexpr std::string_view kAnswer = "list_order_kinds";
#else
constexpr std::string_view kAnswer = "list_package_center_ecosystems";
#endif

template <>
struct ArgumentKeysNeeded<skeleton_probe::Order> {
  static constexpr std::array<NeededKey, 2> kKeys{{{"note", "notes"}, {kKey, kFlag}}};
  static constexpr std::array<NeededBy, 1> needed{{{
      .answer = kAnswer,
      .answer_shape = &argument_shape<skeleton_probe::Kinds>,
      .entries = "kinds",
      .match = "id",
      .by = "kind",
      .keys = kKeys,
  }}};
};

}  // namespace vexo::desktop::commands

const vexo::desktop::commands::ArgumentShape& kOrder =
    vexo::desktop::commands::argument_shape<vexo::desktop::skeleton_probe::Order>;
