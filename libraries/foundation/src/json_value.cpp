/*
 * Builds, copies, compares, searches and sorts JSON values, and joins them to the Reader and
 * Writer. A value holds one member at a time, and kind_ says which, so both must change together.
 * parse succeeds only when reading the value and finishing the text both succeed; the two write
 * functions run one Writer over the whole tree.
 */
#include <algorithm>
#include <new>
#include <variant>

#include "vexo/foundation/json.hpp"

namespace vexo::json {

Value::Value(Array a) noexcept : kind_(Kind::Array), array_(std::move(a)) {}
Value::Value(Object o) noexcept : kind_(Kind::Object), object_(std::move(o)) {}

Value::Value(const Value& other) {
  construct_from(other);
}

// The copy is complete before the target is touched, so a copy that throws leaves the target as it
// was.
Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

// Needs a target with no live string, array or object, as nothing is destroyed here. kind_ changes
// last, so a throwing copy does not leave it naming a member that was not built.
void Value::construct_from(const Value& other) {
  switch (other.kind_) {
    case Kind::String:
      new (&string_) std::string(other.string_);
      break;
    case Kind::Array:
      new (&array_) Array(other.array_);
      break;
    case Kind::Object:
      new (&object_) Object(other.object_);
      break;
    default:
      u64_ = other.u64_;
  }
  kind_ = other.kind_;
}

void Value::throw_wrong_kind() {
  throw std::bad_variant_access();
}

bool operator==(const Value& a, const Value& b) {
  // Numbers of different kinds differ: U64 1 is not equal to F64 1.0. A NaN is not equal even to
  // itself.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Bool:
      return a.bool_ == b.bool_;
    case Value::Kind::U64:
      return a.u64_ == b.u64_;
    case Value::Kind::I64:
      return a.i64_ == b.i64_;
    case Value::Kind::F64:
      return a.f64_ == b.f64_;
    case Value::Kind::String:
      return a.string_ == b.string_;
    case Value::Kind::Array:
      return a.array_ == b.array_;
    case Value::Kind::Object:
      return a.object_ == b.object_;
  }
  return false;
}

double Value::as_f64() const {
  switch (kind()) {
    case Kind::U64:
      // Integers above 2^53 may be rounded here.
      return static_cast<double>(u64_);
    case Kind::I64:
      return static_cast<double>(i64_);
    default:
      return require(Kind::F64), f64_;
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object()) {
    // With duplicate keys the first member wins, for set as well.
    if (k == key) return &v;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

void Value::set(std::string key, Value value) {
  if (is_null()) *this = Object{};
  if (Value* present = find(key)) {
    *present = std::move(value);
    return;
  }
  as_object().emplace_back(std::move(key), std::move(value));
}

void sort_keys(Value& value) {
  if (value.is_array()) {
    for (auto& e : value.as_array()) sort_keys(e);
  } else if (value.is_object()) {
    detail::sort_members(value.as_object());
    for (auto& [k, v] : value.as_object()) sort_keys(v);
  }
}

namespace detail {

void sort_members(Object& o) {
  std::sort(o.begin(), o.end(), [](const Member& a, const Member& b) { return a.first < b.first; });
}

}  // namespace detail

Result<Value> parse(std::string_view text) {
  Reader reader(text);
  auto value = reader.read_value();
  if (!value) return value;
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

std::string write_compact(const Value& value) {
  Writer writer;
  writer.value(value);
  return writer.take();
}

std::string write_pretty(const Value& value) {
  Writer writer(Writer::Style::Pretty);
  writer.value(value);
  return writer.take();
}

}  // namespace vexo::json
