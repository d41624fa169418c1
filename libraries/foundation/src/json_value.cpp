#include <algorithm>

#include "vexo/foundation/json.hpp"

namespace vexo::json {

double Value::as_f64() const {
  switch (kind()) {
    case Kind::U64:
      return static_cast<double>(as_u64());
    case Kind::I64:
      return static_cast<double>(as_i64());
    default:
      return std::get<double>(data_);
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object()) {
    if (k == key) return &v;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

void Value::set(std::string key, Value value) {
  if (is_null()) data_ = Object{};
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
