/*
 * Rewords a JSON reader's error about a command argument as a sentence that gives the path to the
 * bad value, what that place takes and what was found there. argument_refusal turns the error's
 * column into a byte offset, locate turns the offset into steps through the value, and target_of
 * follows the same steps through the argument's shape. The text functions then word the result.
 * Where the error cannot be placed or is of another sort, the reader's own message is returned
 * unchanged.
 */
#include "commands/argument_refusal.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace vexo::desktop::commands {
namespace {

// One step from a value into one of its members or elements.
struct Step {
  // Holds a member's name when is_index is false; otherwise index counts and key stays empty.
  std::string key;
  std::size_t index = 0;
  bool is_index = false;
};

// Advances `at` over the compact form of `v`; true when byte `target` lies in it, with `steps`
// then leading to the innermost value whose bytes hold it (a key's bytes belong to its object).
bool locate(const json::Value& v, std::size_t& at, std::size_t target, std::vector<Step>& steps) {
  // With {"a":[1,22]} and target 8, the list starts at 5 and its elements at 6 and 8, so the steps
  // are `a` and 1. Target 7, the comma, lies in no element and leaves only `a`.
  const std::size_t start = at;
  if (v.is_array()) {
    ++at;  // [
    const auto& items = v.as_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) ++at;  // ,
      steps.push_back({.key = {}, .index = i, .is_index = true});
      if (locate(items[i], at, target, steps)) return true;
      // A step stays only if the target lies below it, so a false return leaves `steps` as it was.
      steps.pop_back();
    }
    ++at;  // ]
  } else if (v.is_object()) {
    ++at;  // {
    bool first = true;
    for (const auto& [key, member] : v.as_object()) {
      if (!first) ++at;  // ,
      first = false;
      // Measured as written, so quotes and escapes count: the key a"b takes 6 bytes, and the colon
      // makes 7.
      at += json::write_compact(json::Value(key)).size() + 1;  // the key and :
      steps.push_back({.key = key});
      if (locate(member, at, target, steps)) return true;
      steps.pop_back();
    }
    ++at;  // }
  } else {
    at += json::write_compact(v).size();
  }
  return start <= target && target < at;
}

// What `steps` lead to in `value`: its shape, or for the tag of a tagged union that union.
struct Target {
  // Either shape or tag_of is set, not both, so tag_of has to be tested before shape is read.
  const ArgumentShape* shape = nullptr;
  const ArgumentShape* tag_of = nullptr;
  const json::Value* value = nullptr;
};

// A record may also come as a list of its values in the order of its keys. `skipped` is the number
// of leading elements that are not fields: with 1, element 2 is keys[1].
const ArgumentShape* record_key(const ArgumentShape& record, const Step& step,
                                std::size_t skipped = 0) {
  if (!step.is_index) {
    const ArgumentKey* key = find_key(record, step.key);
    return key ? key->shape : nullptr;
  }
  const std::size_t i = step.index - skipped;
  return i < record.keys.size() ? record.keys[i].shape : nullptr;
}

// The alternative of `shape` (a union) that `value` names, nullptr when it names none.
const ArgumentShape* alternative_of(const ArgumentShape& shape, const json::Value& value) {
  // The tag is the member named by shape.tag or, in the list form, the first element.
  const json::Value* tag = value.is_object()                               ? value.find(shape.tag)
                           : value.is_array() && !value.as_array().empty() ? &value.as_array()[0]
                                                                           : nullptr;
  if (!tag || !tag->is_string()) return nullptr;
  for (const auto& alternative : shape.alternatives) {
    if (alternative.tag_value == tag->as_string()) return alternative.shape;
  }
  return nullptr;
}

// `steps` must come from locate over this same value, since the elements and members are read
// without a check that they exist. Gives nullopt where the shape has no place for a step.
std::optional<Target> target_of(const ArgumentShape& shape, const json::Value& value,
                                const std::vector<Step>& steps) {
  const ArgumentShape* at = &shape;
  const json::Value* v = &value;
  for (const Step& step : steps) {
    const json::Value* next = step.is_index ? &v->as_array()[step.index] : v->find(step.key);
    switch (at->kind) {
      case ArgumentKind::List:
      case ArgumentKind::FixedList:
      case ArgumentKind::Map:
        // A list is entered by index and a map by key; the other pairing ends the walk.
        at = step.is_index == (at->kind != ArgumentKind::Map) ? at->element : nullptr;
        break;
      case ArgumentKind::Record:
        at = record_key(*at, step);
        break;
      case ArgumentKind::Union: {
        // The tag has no shape of its own, so the union is returned and takes_text can list its
        // tag names.
        if (step.is_index ? step.index == 0 : step.key == at->tag) {
          return Target{.tag_of = at, .value = next};
        }
        const ArgumentShape* alternative = alternative_of(*at, *v);
        // In the list form element 0 is the tag, so the fields count from element 1.
        at = alternative ? record_key(*alternative, step, v->is_array() ? 1 : 0) : nullptr;
        break;
      }
      default:
        at = nullptr;
    }
    if (!at) return std::nullopt;
    // Moves on only after the switch, because the union case reads the tag from the parent value.
    v = next;
  }
  return Target{.shape = at, .value = v};
}

// The key `items` with the steps 2 and `name` gives items[2].name.
std::string path_text(std::string_view key, const std::vector<Step>& steps) {
  std::string path(key);
  for (const Step& step : steps) {
    path += step.is_index ? fmt::format("[{}]", step.index) : "." + step.key;
  }
  return path;
}

// The value found, in the reader's words for scalars.
std::string found_text(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null:
      return "null";
    case json::Value::Kind::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case json::Value::Kind::U64:
      return json::describe_integer(v.as_u64());
    case json::Value::Kind::I64:
      return json::describe_integer(v.as_i64());
    case json::Value::Kind::F64:
      return json::describe_float(v.as_f64());
    case json::Value::Kind::String:
      return json::describe_string(v.as_string());
    case json::Value::Kind::Array:
      return fmt::format("a list of {}", v.as_array().size());
    case json::Value::Kind::Object:
      return "an object";
  }
  return "a value";
}

std::string takes_text(const Target& target) {
  if (target.tag_of) {
    std::string names;
    for (const auto& alternative : target.tag_of->alternatives) {
      names +=
          (names.empty() ? "" : ", ") + json::write_compact(json::Value(alternative.tag_value));
    }
    return "one of " + names;
  }
  return argument_type_phrase(*target.shape);
}

}  // namespace

std::string argument_refusal(std::string_view key, const ArgumentShape& shape,
                             const json::Value& value, const json::Error& error) {
  const std::string_view message = error.message;
  const bool wrong_type = message.starts_with("invalid type: ");
  const bool short_list = message.starts_with("invalid length ");
  // An enumeration's reader says only this of a value that is not a name.
  const bool not_a_name = message == "expected value";
  // The compact form is a single line, so another line number cannot be placed in it. Column 0
  // would wrap around in the subtraction below.
  if ((!wrong_type && !short_list && !not_a_name) || error.line != 1 || error.column == 0) {
    return error.message;
  }
  std::vector<Step> steps;
  std::size_t at = 0;
  if (!locate(value, at, error.column - 1, steps)) return error.message;
  const auto target = target_of(shape, value, steps);
  if (!target) return error.message;
  const bool choice = target->tag_of || target->shape->kind == ArgumentKind::Choice;
  // For other shapes "expected value" does not mean an unknown name, so that message is kept.
  if (not_a_name && !choice) return error.message;
  std::string takes = takes_text(*target);
  if (short_list) {
    if (!target->value->is_array() || !target->shape) return error.message;
    // A record of 3 keys given 2 values ends in: or a list of its 3 values, not a list of 2. For a
    // fixed list the type phrase is used alone.
    if (target->shape->kind == ArgumentKind::Record) {
      takes += fmt::format(", or a list of its {} values", target->shape->keys.size());
    } else if (target->shape->kind != ArgumentKind::FixedList) {
      return error.message;
    }
  }
  return fmt::format("`{}` takes {}, not {}", path_text(key, steps), takes,
                     found_text(*target->value));
}

}  // namespace vexo::desktop::commands
