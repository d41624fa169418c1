#pragma once

// The JSON value: the in-memory tree used for members of free form, for documents read
// without a record type and for the value writers' output.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  Value() noexcept {}
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : kind_(Kind::Bool), bool_(b) {}
  // Non-negative integers are held as unsigned, negative ones as signed, as the reader does.
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I i)
  noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        kind_ = Kind::I64;
        i64_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    kind_ = Kind::U64;
    u64_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) noexcept : kind_(Kind::F64), f64_(d) {}
  Value(float f) noexcept : Value(static_cast<double>(f)) {}
  Value(std::string s) noexcept : kind_(Kind::String), string_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::String), string_(s) {}
  Value(const char* s) : kind_(Kind::String), string_(s) {}
  Value(Array a) noexcept;
  Value(Object o) noexcept;

  Value(const Value& other);
  Value(Value&& other) noexcept { construct_from(std::move(other)); }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (kind_ >= Kind::String) destroy();
  }

  Kind kind() const { return kind_; }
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

  // Accessors require the matching kind (checked: a wrong kind is a programming error and
  // throws std::bad_variant_access).
  bool as_bool() const { return require(Kind::Bool), bool_; }
  std::uint64_t as_u64() const { return require(Kind::U64), u64_; }
  std::int64_t as_i64() const { return require(Kind::I64), i64_; }
  // Any number, converted to the nearest double.
  double as_f64() const;
  const std::string& as_string() const { return require(Kind::String), string_; }
  std::string& as_string() { return require(Kind::String), string_; }
  const Array& as_array() const { return require(Kind::Array), array_; }
  Array& as_array() { return require(Kind::Array), array_; }
  const Object& as_object() const { return require(Kind::Object), object_; }
  Object& as_object() { return require(Kind::Object), object_; }

  // The member named key of an object; nullptr when absent or when this is not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets member key of an object (this must be an object, or null which becomes one): a
  // present key keeps its place and takes the new value, a new key is appended.
  void set(std::string key, Value value);

  friend bool operator==(const Value& a, const Value& b);

 private:
  // The reader builds values in place.
  friend class Reader;

  void require(Kind kind) const {
    if (kind_ != kind) throw_wrong_kind();
  }
  [[noreturn]] static void throw_wrong_kind();
  // Both need this to hold no string, array or object (null after destroy()).
  void construct_from(Value&& other) noexcept;
  void construct_from(const Value& other);
  void destroy() noexcept;

  // A tagged union rather than a std::variant: a tree of thousands of values is built, moved
  // and destroyed by the reader, and the tag test inlines where the variant's visits are
  // indirect calls through a table.
  Kind kind_ = Kind::Null;
  union {
    bool bool_;
    std::uint64_t u64_ = 0;  // so that a null's bytes are defined when copied as a scalar's
    std::int64_t i64_;
    double f64_;
    std::string string_;
    Array array_;
    Object object_;
  };
};

inline void Value::construct_from(Value&& other) noexcept {
  kind_ = other.kind_;
  switch (kind_) {
    case Kind::String:
      new (&string_) std::string(std::move(other.string_));
      break;
    case Kind::Array:
      new (&array_) Array(std::move(other.array_));
      break;
    case Kind::Object:
      new (&object_) Object(std::move(other.object_));
      break;
    default:
      u64_ = other.u64_;  // the eight bytes of whichever scalar it is
  }
}

namespace detail {

// A container's entries end last first. The reader allocates a container's contents in order
// (a member's key before its value) and the container's own buffer after them, so a tree it
// read gives its memory back in the reverse of the order it took it, and glibc's allocator
// merges most freed blocks with the free space beside them instead of sorting them into its
// bins: reading a 20 MiB document and releasing its tree takes a quarter less time.
template <class Entry>
void end_last_first(std::vector<Entry>& entries) noexcept {
  while (!entries.empty()) entries.pop_back();
}

}  // namespace detail

inline void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::String:
      string_.~basic_string();
      break;
    case Kind::Array:
      detail::end_last_first(array_);
      array_.~Array();
      break;
    case Kind::Object:
      detail::end_last_first(object_);
      object_.~Object();
      break;
    default:
      break;
  }
  kind_ = Kind::Null;
}

// Through a temporary: `other` may live inside this value (a member taking its own child).
inline Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  Value taken(std::move(other));
  destroy();
  construct_from(std::move(taken));
  return *this;
}

// Recursively orders the members of every object by the bytes of their keys (the map form).
void sort_keys(Value& value);

}  // namespace vexo::json
