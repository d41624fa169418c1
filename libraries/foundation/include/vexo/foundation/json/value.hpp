#pragma once

// The JSON value: the in-memory tree used for members of free form, for documents read
// without a record type and for the value writers' output.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vexo::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
// Members in held order: input order after parse(), byte order of the keys after sort_keys()
// and in everything the typed layer produces ("map form").
using Object = std::vector<Member>;

class Value {
 public:
  // The order matches the variant's alternatives.
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  // Non-negative integers are held as unsigned, negative ones as signed, as the reader does.
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        data_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) : data_(d) {}
  Value(float f) : data_(static_cast<double>(f)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_u64() const { return kind() == Kind::U64; }
  bool is_i64() const { return kind() == Kind::I64; }
  bool is_f64() const { return kind() == Kind::F64; }
  bool is_integer() const { return is_u64() || is_i64(); }
  bool is_number() const { return is_u64() || is_i64() || is_f64(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors require the matching kind (checked: a wrong kind is a programming error).
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(data_); }
  // Any number, converted to the nearest double.
  double as_f64() const;
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // The member named key of an object; nullptr when absent or when this is not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets member key of an object (this must be an object, or null which becomes one): a
  // present key keeps its place and takes the new value, a new key is appended.
  void set(std::string key, Value value);

  friend bool operator==(const Value& a, const Value& b) = default;

 private:
  // The reader builds values in place.
  friend class Reader;

  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data_;
};

// Recursively orders the members of every object by the bytes of their keys (the map form).
void sort_keys(Value& value);

}  // namespace vexo::json
