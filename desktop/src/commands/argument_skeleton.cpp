#include "commands/argument_skeleton.hpp"

#include <algorithm>

namespace vexo::desktop::commands {
namespace {

// One walk gives the skeleton and, when `leavable` is given, the paths of the keys that may be
// left out, so that the two always describe the same object.
class SkeletonWalk {
 public:
  explicit SkeletonWalk(std::vector<std::string>* leavable) : leavable_(leavable) {}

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
      auto* leavable = leavable_;
      if (i > 0) leavable_ = nullptr;
      items.push_back(value(*shape.element, path + "[]"));
      leavable_ = leavable;
    }
    return json::Value(std::move(items));
  }

  json::Value record(const ArgumentShape& shape, const std::string& path,
                     std::optional<json::Member> tag) {
    json::Object members;
    if (tag) members.push_back(std::move(*tag));
    if (std::ranges::find(open_, &shape) != open_.end()) return json::Value(std::move(members));
    open_.push_back(&shape);
    for (const auto& key : shape.keys) {
      std::string key_path =
          path.empty() ? std::string(key.name) : path + "." + std::string(key.name);
      if (!key.required && leavable_) leavable_->push_back(key_path);
      members.emplace_back(std::string(key.name), value(*key.shape, key_path));
    }
    open_.pop_back();
    return json::Value(std::move(members));
  }

  std::vector<std::string>* leavable_;
  std::vector<const ArgumentShape*> open_;  // the records being walked, outermost first
};

}  // namespace

json::Value argument_skeleton(const ArgumentShape& shape) {
  return SkeletonWalk(nullptr).value(shape, {});
}

std::vector<std::string> leavable_keys(const ArgumentShape& shape) {
  std::vector<std::string> paths;
  SkeletonWalk(&paths).value(shape, {});
  return paths;
}

json::Value command_form_entry(const ArgumentShape& arguments) {
  std::vector<std::string> paths;
  json::Value skeleton = SkeletonWalk(&paths).value(arguments, {});
  json::Array optional(paths.begin(), paths.end());
  return json::Value(json::Object{{"arguments", std::move(skeleton)},
                                  {"optional", json::Value(std::move(optional))}});
}

}  // namespace vexo::desktop::commands
