#pragma once

// The shape of a command's arguments, derived from its argument record, and the skeleton that
// the page's command form offers for it: each key under its wire name with a placeholder of its
// type. A body's table row carries the shape of its record (dispatch.hpp), and the build writes
// every command's skeleton into a front-end asset, so that the form shows what a command takes
// without a list kept beside the records.
//
// The derivation knows the member types the JSON layer reads natively: text, booleans, numbers,
// free-form values, optional members, lists, sets, fixed-length arrays, maps from text,
// enumerations, records and internally tagged unions. Any other member type fails to compile
// here, so a new record cannot lose its skeleton quietly.
//
// Placeholders: text "", a number 0, a boolean false, a free-form value null, a map {}, an
// enumeration its first value, a record an object of its own keys in declared order, a tagged
// union its first alternative with the tag first. A list is [] unless its elements are records
// or unions, whose one element shows their keys. A key that may be left out (optional or
// defaulted) is not in the skeleton, so that a box whose keys are all given is a call the
// command takes; the form names it below the box with its type. Where a record needs one of
// several groups of such keys (ArgumentKeyGroups, declared beside the record), its first group
// stands in the skeleton and the form names the others with their types. A key that a call
// needs only where an entry of another command's answer says so (ArgumentKeysNeeded, declared
// beside the record: an acquisition's module where its ecosystem requires one) stands as null,
// which the reader takes as absent, and the form says which entry and flag decide.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "context/commands.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::commands {

enum class ArgumentKind : std::uint8_t {
  Text,
  Number,  // `whole` for the integer types
  Boolean,
  Any,        // a free-form value
  List,       // a list or a set of `element`
  FixedList,  // `length` of `element`
  Map,        // text keys to `element`
  Choice,     // one of `names`
  Record,     // `keys`
  Union,      // one of `alternatives`, named by the `tag` key
};

struct ArgumentShape;

struct ArgumentKey {
  std::string_view name;  // the key on the wire
  bool required = true;   // false: optional or defaulted, so the key may be left out
  const ArgumentShape* shape = nullptr;
  bool takes_null = false;  // optional, and null reads as absent
};

// Keys of a record, each one it may go without, of which a call must give one group whole.
struct KeyGroup {
  std::span<const std::string_view> keys;
};

// The groups of keys `T` (an argument record) needs one of; none unless declared beside the
// record, as a specialization with a `groups` array of KeyGroup.
template <class T>
struct ArgumentKeyGroups {
  static constexpr std::span<const KeyGroup> groups{};
};

// Between a list and a key of its records in a path: "exports[].module".
inline constexpr std::string_view kListKeyStep = "[].";

// Where the value of a needed key is to be had: at the path `at` of the answer of command
// `answer`, a record of shape `answer_shape` ("defaults.module" of preflight_package_center).
struct NeededValueFrom {
  std::string_view answer;
  const ArgumentShape* answer_shape = nullptr;
  std::string_view at;
};

// A key that a record may go without, needed where a flag of an answer's entry is true.
struct NeededKey {
  // A key of the record, or "list[].key" for a key of the records of the record's list `list`.
  std::string_view key;
  std::string_view flag;  // a boolean of the entry, as a path of its keys: "module.required"
  // Where its value is to be had, when an answer gives it.
  std::optional<NeededValueFrom> from{};
};

// The entry that decides which of `keys` a call needs: the one of the list `entries` of the
// answer of command `answer` (a record of shape `answer_shape`) whose text key `match` equals
// the record's text key `by`.
struct NeededBy {
  std::string_view answer;
  const ArgumentShape* answer_shape = nullptr;
  std::string_view entries;
  std::string_view match;
  std::string_view by;
  std::span<const NeededKey> keys;
};

// The keys that `T` (an argument record) needs where an answer says so; none unless declared
// beside the record, as a specialization with a `needed` array of NeededBy. Each name is
// checked at compile time against the record, the answer's record and the command list.
template <class T>
struct ArgumentKeysNeeded {
  static constexpr std::span<const NeededBy> needed{};
};

struct ArgumentAlternative {
  std::string_view tag_value;
  const ArgumentShape* shape = nullptr;  // a record
};

struct ArgumentShape {
  ArgumentKind kind = ArgumentKind::Any;
  bool whole = false;  // a Number read as an integer
  std::span<const ArgumentKey> keys{};
  const ArgumentShape* element = nullptr;
  std::size_t length = 0;
  std::span<const std::string_view> names{};
  std::string_view tag{};
  std::span<const ArgumentAlternative> alternatives{};
  std::span<const KeyGroup> groups{};  // a record's, see ArgumentKeyGroups
  std::span<const NeededBy> needed{};  // a record's, see ArgumentKeysNeeded
};

// The key `name` of a record's shape, nullptr when it has none.
constexpr const ArgumentKey* find_key(const ArgumentShape& record, std::string_view name) {
  for (const ArgumentKey& key : record.keys) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

namespace detail {

// The standard containers the JSON layer reads, with the kind of their shape.
template <class T>
struct ArgumentContainer {
  static constexpr bool known = false;
};
template <class U>
struct ArgumentContainer<std::vector<U>> {
  static constexpr bool known = true;
  using Element = U;
  static constexpr ArgumentKind kind = ArgumentKind::List;
};
template <class U>
struct ArgumentContainer<std::set<U>> {
  static constexpr bool known = true;
  using Element = U;
  static constexpr ArgumentKind kind = ArgumentKind::List;
};
template <class U, std::size_t N>
struct ArgumentContainer<std::array<U, N>> {
  static constexpr bool known = true;
  using Element = U;
  static constexpr ArgumentKind kind = ArgumentKind::FixedList;
  static constexpr std::size_t length = N;
};
template <class U>
struct ArgumentContainer<std::map<std::string, U>> {
  static constexpr bool known = true;
  using Element = U;
  static constexpr ArgumentKind kind = ArgumentKind::Map;
};

template <class T>
struct IsTaggedUnion : std::false_type {};
template <class... A>
requires json::HasTagged<std::variant<A...>>
struct IsTaggedUnion<std::variant<A...>> : std::true_type {
};

template <class T>
struct UnknownArgumentType : std::false_type {};

template <class T>
consteval ArgumentShape shape_of();

template <class T>
inline constexpr ArgumentShape kShape = shape_of<T>();

template <class T>
consteval auto record_keys() {
  using Fields = std::remove_cvref_t<decltype(json::Record<T>::fields)>;
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<ArgumentKey, sizeof...(I)>{
        ArgumentKey{std::get<I>(json::Record<T>::fields).name,
                    std::get<I>(json::Record<T>::fields).presence == json::Presence::Required,
                    &kShape<typename std::tuple_element_t<I, Fields>::Member>,
                    std::get<I>(json::Record<T>::fields).presence == json::Presence::Optional &&
                        !std::get<I>(json::Record<T>::fields).refuse_null}...};
  }
  (std::make_index_sequence<std::tuple_size_v<Fields>>{});
}
template <class T>
inline constexpr auto kRecordKeys = record_keys<T>();

// Every key of a group is a key of the record that the record may go without.
template <class T>
consteval bool groups_name_leavable_keys() {
  for (const KeyGroup& group : std::span<const KeyGroup>(ArgumentKeyGroups<T>::groups)) {
    if (group.keys.empty()) return false;
    for (std::string_view name : group.keys) {
      bool found = false;
      for (const ArgumentKey& key : kRecordKeys<T>)
        found = found || (key.name == name && !key.required);
      if (!found) return false;
    }
  }
  return true;
}

// The shape at `path` ("module.required") of a record's keys, nullptr when there is none.
consteval const ArgumentShape* shape_at_keys(const ArgumentShape& record, std::string_view path) {
  const ArgumentShape* at = &record;
  for (std::size_t start = 0; at;) {
    const std::size_t dot = path.find('.', start);
    const std::string_view name = path.substr(start, dot - start);
    const ArgumentKey* key = at->kind == ArgumentKind::Record ? find_key(*at, name) : nullptr;
    at = key ? key->shape : nullptr;
    if (dot == std::string_view::npos) return at;
    start = dot + 1;
  }
  return nullptr;
}

// The record whose records `list` (a key of `record`) holds, nullptr when it is not a list of
// records.
consteval const ArgumentShape* list_record(const ArgumentShape& record, std::string_view list) {
  const ArgumentKey* key = find_key(record, list);
  if (!key || key->shape->kind != ArgumentKind::List) return nullptr;
  return key->shape->element->kind == ArgumentKind::Record ? key->shape->element : nullptr;
}

// Every needed key is one the record (or the records of its list) may go without and that takes
// null, which stands for it in the skeleton; every flag a boolean of the answer's entries, the
// entry's match and the record's `by` texts, and the answer a command of the list.
template <class T>
consteval bool needed_keys_are_sound(const ArgumentShape& record) {
  for (const NeededBy& by : std::span<const NeededBy>(ArgumentKeysNeeded<T>::needed)) {
    if (!context::find_app_command(by.answer) || !by.answer_shape) return false;
    const ArgumentShape* entry = list_record(*by.answer_shape, by.entries);
    const ArgumentShape* match = entry ? shape_at_keys(*entry, by.match) : nullptr;
    const ArgumentKey* picked = find_key(record, by.by);
    if (!match || match->kind != ArgumentKind::Text || !picked || !picked->required ||
        picked->shape->kind != ArgumentKind::Text || by.keys.empty()) {
      return false;
    }
    for (const NeededKey& needed : by.keys) {
      const ArgumentShape* flag = shape_at_keys(*entry, needed.flag);
      if (!flag || flag->kind != ArgumentKind::Boolean) return false;
      const std::size_t split = needed.key.find(kListKeyStep);
      const bool own = split == std::string_view::npos;
      const ArgumentShape* holder =
          own ? &record : list_record(record, needed.key.substr(0, split));
      const ArgumentKey* key =
          holder
              ? find_key(*holder, own ? needed.key : needed.key.substr(split + kListKeyStep.size()))
              : nullptr;
      if (!key || key->required || !key->takes_null) return false;
      if (needed.from) {
        const ArgumentShape* value =
            needed.from->answer_shape ? shape_at_keys(*needed.from->answer_shape, needed.from->at)
                                      : nullptr;
        if (!context::find_app_command(needed.from->answer) || !value ||
            value->kind != key->shape->kind) {
          return false;
        }
      }
    }
  }
  return true;
}

template <class V>
struct UnionAlternatives;
template <class... A>
struct UnionAlternatives<std::variant<A...>> {
  static constexpr std::array<ArgumentAlternative, sizeof...(A)> value = {
      ArgumentAlternative{json::Record<A>::tag_value, &kShape<A>}...};
};

template <class T>
consteval ArgumentShape shape_of() {
  if constexpr (std::is_same_v<T, std::string>) {
    return {.kind = ArgumentKind::Text};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {.kind = ArgumentKind::Boolean};
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
    return {.kind = ArgumentKind::Number, .whole = true};
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return {.kind = ArgumentKind::Number};
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return {.kind = ArgumentKind::Any};
  } else if constexpr (json::HasEnum<T>) {
    return {.kind = ArgumentKind::Choice, .names = json::Codec<T>::names};
  } else if constexpr (json::HasRecord<T>) {
    static_assert(groups_name_leavable_keys<T>(),
                  "a group of ArgumentKeyGroups names a key the record does not have, or one it "
                  "requires");
    constexpr ArgumentShape shape{
        .kind = ArgumentKind::Record,
        .keys = kRecordKeys<T>,
        .groups = std::span<const KeyGroup>(ArgumentKeyGroups<T>::groups),
        .needed = std::span<const NeededBy>(ArgumentKeysNeeded<T>::needed)};
#ifndef __SANITIZE_ADDRESS__
    // Held in every build but the sanitizers': there g++ takes no pointer to a global compared
    // with null as a constant, which the walk over the shapes does at every step.
    static_assert(needed_keys_are_sound<T>(shape),
                  "a NeededBy of ArgumentKeysNeeded names a key the record does not have, requires "
                  "or reads null for, a flag that is not a boolean of the answer's entries, an "
                  "answer that is not a command, or a value's source that gives no such value");
#endif
    return shape;
  } else if constexpr (IsTaggedUnion<T>::value) {
    return {.kind = ArgumentKind::Union,
            .tag = json::Tagged<T>::tag,
            .alternatives = UnionAlternatives<T>::value};
  } else if constexpr (json::detail::IsOptional<T>::value) {
    return shape_of<typename T::value_type>();
  } else if constexpr (ArgumentContainer<T>::known) {
    using C = ArgumentContainer<T>;
    if constexpr (C::kind == ArgumentKind::FixedList) {
      return {.kind = C::kind, .element = &kShape<typename C::Element>, .length = C::length};
    } else {
      return {.kind = C::kind, .element = &kShape<typename C::Element>};
    }
  } else {
    static_assert(UnknownArgumentType<T>::value,
                  "the argument skeleton does not know this member type: give it a shape in "
                  "commands/argument_skeleton.hpp, or declare the member with a type it knows");
    return {};
  }
}

}  // namespace detail

// The shape of `T`, an argument record or one of its member types; fails to compile for a type
// the derivation does not know.
template <class T>
inline constexpr const ArgumentShape& argument_shape = detail::kShape<T>;

// The placeholder value of `shape`: the keys a call must give, each record's first group, and
// null for each key needed where an answer says so. A record met again inside itself is {}.
json::Value argument_skeleton(const ArgumentShape& shape);

// The keys left out of the skeleton that the command goes without, as paths from the top:
// "request.limit", "files[].digest", "patch.value" (a union's keys are those of its first
// alternative, as in the skeleton); not the keys of the groups.
std::vector<std::string> leavable_keys(const ArgumentShape& shape);

// What a value of `shape` is, in words for the form: "text", "whole number", "list of texts",
// "one of \"a\", \"b\"", "record with `path` (text) and `size` (whole number)" (the keys a
// record requires, a record inside it as "record"), "record with `kind` (one of ...)" for a
// tagged union.
std::string argument_type_text(const ArgumentShape& shape);
// The same after "takes": with its article where it needs one ("a text", "a list of texts",
// "true or false").
std::string argument_type_phrase(const ArgumentShape& shape);

// What the command form shows for one command:
//   {"arguments": skeleton, "optional": [{"key": path, "type": text}, ...]}
// where records need one of several groups of keys,
//   "oneOf": [{"at": path of the record, "groups": [[{"key", "type"}, ...], ...]}]
// the first group being the one in the skeleton, and a key of a group that holds records with
// "optional": the keys those records may add ("request.exports[].module"); and where keys are
// needed as an answer says,
//   "needed": [{"answer": command, "entries": its list, "match": the entry's key, "by": path of
//               the key it equals, "keys": [{"key": path, "type": text, "flag": path}, ...]}]
// where a key's entry has, when an answer gives its value, "from": {"answer": command, "at":
// path of the value in its answer}.
json::Value command_form_entry(const ArgumentShape& arguments);

}  // namespace vexo::desktop::commands
