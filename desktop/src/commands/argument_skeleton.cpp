#include "commands/argument_skeleton.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace vexo::desktop::commands {
namespace {

// A key left out of the skeleton, with its shape for the form's words.
struct LeftOut {
  std::string path;
  const ArgumentShape* shape = nullptr;
};

// The groups of keys a record at `at` needs one of.
struct GroupsAt {
  std::string at;
  const ArgumentShape* record = nullptr;
};

// The keys a record at `at` needs where an answer says so.
struct NeededAt {
  std::string at;
  const ArgumentShape* record = nullptr;
  const NeededBy* by = nullptr;
};

// What a walk gathers besides the skeleton; absent parts are not gathered.
struct Gathered {
  std::vector<LeftOut>* left_out = nullptr;
  std::vector<GroupsAt>* groups = nullptr;
  std::vector<NeededAt>* needed = nullptr;
};

bool in_group(const KeyGroup& group, std::string_view name) {
  return std::ranges::find(group.keys, name) != group.keys.end();
}

std::string key_path(std::string_view at, std::string_view name) {
  return at.empty() ? std::string(name) : std::string(at) + "." + std::string(name);
}

// The names of the keys of a record's needed keys that stand in `record` itself (list ""), or in
// the records of its list `list`.
std::vector<std::string_view> needed_names(const ArgumentShape& record, std::string_view list) {
  std::vector<std::string_view> names;
  for (const NeededBy& by : record.needed) {
    for (const NeededKey& key : by.keys) {
      const std::size_t split = key.key.find(kListKeyStep);
      if (list.empty() && split == std::string_view::npos) names.push_back(key.key);
      if (!list.empty() && split != std::string_view::npos && key.key.substr(0, split) == list) {
        names.push_back(key.key.substr(split + kListKeyStep.size()));
      }
    }
  }
  return names;
}

// One walk gives the skeleton and, where asked, the keys it leaves out, the groups of its
// records and their needed keys, so that they always describe the same object.
class SkeletonWalk {
 public:
  explicit SkeletonWalk(Gathered gathered) : gathered_(gathered) {}

  // `null_keys`: keys of the record `shape` (or of its elements' records) that stand as null.
  json::Value value(const ArgumentShape& shape, const std::string& path,
                    std::span<const std::string_view> null_keys = {}) {
    switch (shape.kind) {
      case ArgumentKind::Text:
        return json::Value(std::string());
      case ArgumentKind::Number:
        return json::Value(0);
      case ArgumentKind::Boolean:
        return json::Value(false);
      case ArgumentKind::Any:
        return json::Value();
      case ArgumentKind::Map:
        return json::Value(json::Object());
      case ArgumentKind::Choice:
        return shape.names.empty() ? json::Value() : json::Value(shape.names.front());
      case ArgumentKind::List:
        return list(shape, path, null_keys);
      case ArgumentKind::FixedList:
        return fixed_list(shape, path);
      case ArgumentKind::Record:
        return record(shape, path, {}, null_keys);
      case ArgumentKind::Union:
        if (shape.alternatives.empty()) return json::Value(json::Object());
        return record(
            *shape.alternatives.front().shape, path,
            json::Member(std::string(shape.tag), json::Value(shape.alternatives.front().tag_value)),
            {});
    }
    return json::Value();
  }

 private:
  static bool shows_keys(const ArgumentShape& shape) {
    return shape.kind == ArgumentKind::Record || shape.kind == ArgumentKind::Union;
  }

  json::Value list(const ArgumentShape& shape, const std::string& path,
                   std::span<const std::string_view> null_keys) {
    json::Array items;
    if (shows_keys(*shape.element)) items.push_back(value(*shape.element, path + "[]", null_keys));
    return json::Value(std::move(items));
  }

  // Each element is the element's placeholder; its keys are named once.
  json::Value fixed_list(const ArgumentShape& shape, const std::string& path) {
    json::Array items;
    for (std::size_t i = 0; i < shape.length; ++i) {
      const Gathered gathered = gathered_;
      if (i > 0) gathered_ = {};
      items.push_back(value(*shape.element, path + "[]"));
      gathered_ = gathered;
    }
    return json::Value(std::move(items));
  }

  json::Value record(const ArgumentShape& shape, const std::string& path,
                     std::optional<json::Member> tag, std::span<const std::string_view> null_keys) {
    json::Object members;
    if (tag) members.push_back(std::move(*tag));
    if (std::ranges::find(open_, &shape) != open_.end()) return json::Value(std::move(members));
    open_.push_back(&shape);
    if (!shape.groups.empty() && gathered_.groups) gathered_.groups->push_back({path, &shape});
    if (gathered_.needed) {
      for (const NeededBy& by : shape.needed) gathered_.needed->push_back({path, &shape, &by});
    }
    std::vector<std::string_view> nulls(null_keys.begin(), null_keys.end());
    std::ranges::copy(needed_names(shape, {}), std::back_inserter(nulls));
    for (const auto& key : shape.keys) {
      const bool grouped = std::ranges::any_of(
          shape.groups, [&](const KeyGroup& group) { return in_group(group, key.name); });
      const bool given =
          key.required || (!shape.groups.empty() && in_group(shape.groups.front(), key.name));
      if (given) {
        const auto inner = needed_names(shape, key.name);
        members.emplace_back(std::string(key.name),
                             value(*key.shape, key_path(path, key.name), inner));
      } else if (std::ranges::find(nulls, key.name) != nulls.end()) {
        members.emplace_back(std::string(key.name), json::Value());
      } else if (!grouped && gathered_.left_out) {
        gathered_.left_out->push_back({key_path(path, key.name), key.shape});
      }
    }
    open_.pop_back();
    return json::Value(std::move(members));
  }

  Gathered gathered_;
  std::vector<const ArgumentShape*> open_;  // the records being walked, outermost first
};

std::vector<LeftOut> left_out_of(const ArgumentShape& shape, const std::string& path) {
  std::vector<LeftOut> left_out;
  SkeletonWalk({.left_out = &left_out}).value(shape, path);
  return left_out;
}

json::Value typed_keys(const std::vector<LeftOut>& keys) {
  json::Array typed;
  for (const auto& key : keys) {
    typed.emplace_back(json::Object{{"key", json::Value(key.path)},
                                    {"type", json::Value(argument_type_text(*key.shape))}});
  }
  return json::Value(std::move(typed));
}

bool holds_records(const ArgumentShape& shape) {
  const ArgumentShape& held =
      shape.kind == ArgumentKind::List || shape.kind == ArgumentKind::FixedList ? *shape.element
                                                                                : shape;
  return held.kind == ArgumentKind::Record || held.kind == ArgumentKind::Union;
}

// The groups of a record at `at`, each key with its type, and for a key that holds records the
// keys those records may add.
json::Value group_entries(const GroupsAt& groups) {
  json::Array alternatives;
  for (const KeyGroup& group : groups.record->groups) {
    json::Array keys;
    for (std::string_view name : group.keys) {
      const ArgumentKey* key = find_key(*groups.record, name);
      const std::string path = key_path(groups.at, name);
      json::Object entry{{"key", json::Value(path)},
                         {"type", json::Value(argument_type_text(*key->shape))}};
      if (holds_records(*key->shape)) {
        entry.emplace_back("optional", typed_keys(left_out_of(*key->shape, path)));
      }
      keys.emplace_back(std::move(entry));
    }
    alternatives.emplace_back(std::move(keys));
  }
  return json::Object{{"at", json::Value(groups.at)},
                      {"groups", json::Value(std::move(alternatives))}};
}

// The shape of a needed key ("module", "exports[].module") of `record`.
const ArgumentShape& needed_shape(const ArgumentShape& record, std::string_view name) {
  const std::size_t split = name.find(kListKeyStep);
  if (split == std::string_view::npos) return *find_key(record, name)->shape;
  const ArgumentShape& list = *find_key(record, name.substr(0, split))->shape;
  return *find_key(*list.element, name.substr(split + kListKeyStep.size()))->shape;
}

json::Value needed_entry(const NeededAt& needed) {
  const NeededBy& by = *needed.by;
  const ArgumentShape& record = *needed.record;
  json::Array keys;
  for (const NeededKey& key : by.keys) {
    json::Object entry{{"key", json::Value(key_path(needed.at, key.key))},
                       {"type", json::Value(argument_type_text(needed_shape(record, key.key)))},
                       {"flag", json::Value(key.flag)}};
    if (key.from) {
      entry.emplace_back("from", json::Object{{"answer", json::Value(key.from->answer)},
                                              {"at", json::Value(key.from->at)}});
    }
    keys.emplace_back(std::move(entry));
  }
  return json::Object{{"answer", json::Value(by.answer)},
                      {"entries", json::Value(by.entries)},
                      {"match", json::Value(by.match)},
                      {"by", json::Value(key_path(needed.at, by.by))},
                      {"keys", json::Value(std::move(keys))}};
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

std::string choice_names(std::span<const std::string_view> names) {
  std::string out;
  for (auto name : names) out += (out.empty() ? "" : ", ") + json::write_compact(json::Value(name));
  return out;
}

// `many`: the plural, after "list of"; `nested`: inside a record's words, where a record is
// named without its keys, so that the words stay short and a record inside itself ends.
std::string words(const ArgumentShape& shape, bool many, bool nested) {
  switch (shape.kind) {
    case ArgumentKind::Text:
      return many ? "texts" : "text";
    case ArgumentKind::Number:
      return std::string(shape.whole ? "whole " : "") + (many ? "numbers" : "number");
    case ArgumentKind::Boolean:
      return many ? "true or false values" : "true or false";
    case ArgumentKind::Any:
      return many ? "JSON values" : "any JSON value";
    case ArgumentKind::Choice:
      return (many ? "values, each one of " : "one of ") + choice_names(shape.names);
    case ArgumentKind::Map:
      return (many ? "objects of " : "object of ") + words(*shape.element, true, nested);
    case ArgumentKind::List:
      return (many ? "lists of " : "list of ") + words(*shape.element, true, nested);
    case ArgumentKind::FixedList:
      return fmt::format("{} of {} {}", many ? "lists" : "list", shape.length,
                         words(*shape.element, shape.length != 1, nested));
    case ArgumentKind::Record: {
      const std::string noun = many ? "records" : "record";
      if (nested) return noun;
      std::vector<std::string> keys;
      for (const ArgumentKey& key : shape.keys) {
        if (key.required)
          keys.push_back(fmt::format("`{}` ({})", key.name, words(*key.shape, false, true)));
      }
      if (!keys.empty()) return noun + " with " + listed(keys);
      return shape.keys.empty() ? noun : noun + " of optional keys";
    }
    case ArgumentKind::Union: {
      std::vector<std::string_view> tags;
      for (const auto& alternative : shape.alternatives) tags.push_back(alternative.tag_value);
      return fmt::format("{} with `{}` (one of {})", many ? "records" : "record", shape.tag,
                         choice_names(tags));
    }
  }
  return "any JSON value";
}

}  // namespace

json::Value argument_skeleton(const ArgumentShape& shape) {
  return SkeletonWalk({}).value(shape, {});
}

std::vector<std::string> leavable_keys(const ArgumentShape& shape) {
  std::vector<std::string> paths;
  for (auto& key : left_out_of(shape, {})) paths.push_back(std::move(key.path));
  return paths;
}

std::string argument_type_text(const ArgumentShape& shape) {
  return words(shape, false, false);
}

std::string argument_type_phrase(const ArgumentShape& shape) {
  switch (shape.kind) {
    case ArgumentKind::Boolean:
    case ArgumentKind::Any:
    case ArgumentKind::Choice:
      return argument_type_text(shape);
    case ArgumentKind::Map:
      return "an " + argument_type_text(shape);
    default:
      return "a " + argument_type_text(shape);
  }
}

json::Value command_form_entry(const ArgumentShape& arguments) {
  std::vector<LeftOut> left_out;
  std::vector<GroupsAt> groups;
  std::vector<NeededAt> needed;
  json::Value skeleton = SkeletonWalk({.left_out = &left_out, .groups = &groups, .needed = &needed})
                             .value(arguments, {});
  json::Object entry{{"arguments", std::move(skeleton)}, {"optional", typed_keys(left_out)}};
  if (!groups.empty()) {
    json::Array one_of;
    for (const auto& at : groups) one_of.push_back(group_entries(at));
    entry.emplace_back("oneOf", json::Value(std::move(one_of)));
  }
  if (!needed.empty()) {
    json::Array entries;
    for (const auto& at : needed) entries.push_back(needed_entry(at));
    entry.emplace_back("needed", json::Value(std::move(entries)));
  }
  return json::Value(std::move(entry));
}

}  // namespace vexo::desktop::commands
