#include "commands/argument_skeleton.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vexo::desktop::commands {
namespace {

// A key left out of the skeleton, with its shape for the form's words.
struct LeftOut {
  std::string path;
  const ArgumentShape* shape = nullptr;
};

// The groups of keys a record at `at` needs one of, as paths.
struct GroupsAt {
  std::string at;
  std::vector<std::vector<std::string>> groups;
};

bool in_group(const KeyGroup& group, std::string_view name) {
  return std::ranges::find(group.keys, name) != group.keys.end();
}

// One walk gives the skeleton and, where asked, the keys it leaves out and the groups of its
// records, so that they always describe the same object.
class SkeletonWalk {
 public:
  SkeletonWalk(std::vector<LeftOut>* left_out, std::vector<GroupsAt>* groups)
      : left_out_(left_out), groups_(groups) {}

  json::Value value(const ArgumentShape& shape, const std::string& path) {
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
        return list(shape, path);
      case ArgumentKind::FixedList:
        return fixed_list(shape, path);
      case ArgumentKind::Record:
        return record(shape, path, {});
      case ArgumentKind::Union:
        if (shape.alternatives.empty()) return json::Value(json::Object());
        return record(*shape.alternatives.front().shape, path,
                      json::Member(std::string(shape.tag),
                                   json::Value(shape.alternatives.front().tag_value)));
    }
    return json::Value();
  }

 private:
  static bool shows_keys(const ArgumentShape& shape) {
    return shape.kind == ArgumentKind::Record || shape.kind == ArgumentKind::Union;
  }

  json::Value list(const ArgumentShape& shape, const std::string& path) {
    json::Array items;
    if (shows_keys(*shape.element)) items.push_back(value(*shape.element, path + "[]"));
    return json::Value(std::move(items));
  }

  // Each element is the element's placeholder; its keys are named once.
  json::Value fixed_list(const ArgumentShape& shape, const std::string& path) {
    json::Array items;
    for (std::size_t i = 0; i < shape.length; ++i) {
      auto* left_out = left_out_;
      auto* groups = groups_;
      if (i > 0) {
        left_out_ = nullptr;
        groups_ = nullptr;
      }
      items.push_back(value(*shape.element, path + "[]"));
      left_out_ = left_out;
      groups_ = groups;
    }
    return json::Value(std::move(items));
  }

  json::Value record(const ArgumentShape& shape, const std::string& path,
                     std::optional<json::Member> tag) {
    json::Object members;
    if (tag) members.push_back(std::move(*tag));
    if (std::ranges::find(open_, &shape) != open_.end()) return json::Value(std::move(members));
    open_.push_back(&shape);
    const auto key_path = [&](std::string_view name) {
      return path.empty() ? std::string(name) : path + "." + std::string(name);
    };
    if (!shape.groups.empty() && groups_) {
      GroupsAt at{path, {}};
      for (const auto& group : shape.groups) {
        auto& paths = at.groups.emplace_back();
        for (auto name : group.keys) paths.push_back(key_path(name));
      }
      groups_->push_back(std::move(at));
    }
    for (const auto& key : shape.keys) {
      const bool grouped = std::ranges::any_of(
          shape.groups, [&](const KeyGroup& group) { return in_group(group, key.name); });
      const bool given =
          key.required || (!shape.groups.empty() && in_group(shape.groups.front(), key.name));
      if (given) {
        members.emplace_back(std::string(key.name), value(*key.shape, key_path(key.name)));
      } else if (!grouped && left_out_) {
        left_out_->push_back({key_path(key.name), key.shape});
      }
    }
    open_.pop_back();
    return json::Value(std::move(members));
  }

  std::vector<LeftOut>* left_out_;
  std::vector<GroupsAt>* groups_;
  std::vector<const ArgumentShape*> open_;  // the records being walked, outermost first
};

}  // namespace

json::Value argument_skeleton(const ArgumentShape& shape) {
  return SkeletonWalk(nullptr, nullptr).value(shape, {});
}

std::vector<std::string> leavable_keys(const ArgumentShape& shape) {
  std::vector<LeftOut> left_out;
  SkeletonWalk(&left_out, nullptr).value(shape, {});
  std::vector<std::string> paths;
  for (auto& key : left_out) paths.push_back(std::move(key.path));
  return paths;
}

std::string argument_type_text(const ArgumentShape& shape) {
  switch (shape.kind) {
    case ArgumentKind::Text:
      return "text";
    case ArgumentKind::Number:
      return "number";
    case ArgumentKind::Boolean:
      return "true or false";
    case ArgumentKind::Any:
      return "any JSON value";
    case ArgumentKind::Map:
      return "object of " + argument_type_text(*shape.element);
    case ArgumentKind::Choice: {
      std::string names;
      for (auto name : shape.names) {
        names += (names.empty() ? "" : ", ") + json::write_compact(json::Value(name));
      }
      return "one of " + names;
    }
    case ArgumentKind::List:
      return "list of " + argument_type_text(*shape.element);
    case ArgumentKind::FixedList:
      return fmt::format("list of {} {}", shape.length, argument_type_text(*shape.element));
    case ArgumentKind::Record:
    case ArgumentKind::Union:
      return json::write_compact(argument_skeleton(shape));
  }
  return "any JSON value";
}

json::Value command_form_entry(const ArgumentShape& arguments) {
  std::vector<LeftOut> left_out;
  std::vector<GroupsAt> groups;
  json::Value skeleton = SkeletonWalk(&left_out, &groups).value(arguments, {});
  json::Array optional;
  for (const auto& key : left_out) {
    optional.emplace_back(json::Object{{"key", json::Value(key.path)},
                                       {"type", json::Value(argument_type_text(*key.shape))}});
  }
  json::Object entry{{"arguments", std::move(skeleton)},
                     {"optional", json::Value(std::move(optional))}};
  if (!groups.empty()) {
    json::Array one_of;
    for (auto& at : groups) {
      json::Array alternatives;
      for (auto& group : at.groups) {
        alternatives.emplace_back(json::Array(group.begin(), group.end()));
      }
      one_of.emplace_back(json::Object{{"at", json::Value(at.at)},
                                       {"groups", json::Value(std::move(alternatives))}});
    }
    entry.emplace_back("oneOf", json::Value(std::move(one_of)));
  }
  return json::Value(std::move(entry));
}

}  // namespace vexo::desktop::commands
