#pragma once

// The typed values of the extension interface: scalars, dense blocks, arrays, handles, frames
// and objects, with their equality and structural checks.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vexo/extension/error.hpp"

namespace vexo::extension {

// A heap-held value with value semantics, so that a value type can contain itself.
template <class T>
class Box {
 public:
  Box() : value_(std::make_unique<T>()) {}
  Box(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : value_(std::make_unique<T>(*other.value_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) value_ = std::make_unique<T>(*other.value_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.value_ == *b.value_; }

 private:
  std::unique_ptr<T> value_;
};

enum class ScalarType : std::uint8_t {
  Number,
  Integer,
  Boolean,
  String,
  Bytes,
  Date,
  DateTime,
  Duration,
  Complex64,
};

enum class AdditionalColumns : std::uint8_t { Reject, Ignore };

struct FrameColumnSpec;

struct FrameSchema {
  std::vector<FrameColumnSpec> columns;
  AdditionalColumns additional_columns = AdditionalColumns::Reject;

  bool operator==(const FrameSchema&) const;
  // Columns present, each a distinct identifier of a supported scalar v1 kind.
  ExtensionStatus validate_impl() const;
};

struct ValueType {
  struct Scalar {
    ScalarType scalar = ScalarType::Number;
    std::optional<std::string> type_tag;
    bool nullable = false;
    bool operator==(const Scalar&) const = default;
  };
  struct Dense {
    ScalarType element = ScalarType::Number;
    // One entry per dimension; nullopt leaves that extent open.
    std::vector<std::optional<std::uint64_t>> shape;
    bool element_nullable = false;
    bool nullable = false;
    bool operator==(const Dense&) const = default;
  };
  struct Array {
    Box<ValueType> element;
    bool nullable = false;
    bool operator==(const Array&) const = default;
  };
  struct Handle {
    std::string handle_kind;
    bool operator==(const Handle&) const = default;
  };
  struct Frame {
    FrameSchema schema;
    bool nullable = false;
    bool operator==(const Frame&) const = default;
  };
  struct Object {
    // Field names in ascending byte order, each once.
    std::map<std::string, ValueType> schema;
    bool operator==(const Object&) const;
  };
  using Variant = std::variant<Scalar, Dense, Array, Handle, Frame, Object>;

  Variant variant;

  // Spelled out: the nested records are not default-constructible inside their own class.
  // Defined below FrameColumnSpec: each one destroys a Frame, which needs the column complete.
  ValueType();
  ValueType(Scalar value);  // NOLINT: implicit by design
  ValueType(Dense value);   // NOLINT
  ValueType(Array value);   // NOLINT
  ValueType(Handle value);  // NOLINT
  ValueType(Frame value);   // NOLINT
  ValueType(Object value);  // NOLINT

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(variant);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&variant);
  }

  bool operator==(const ValueType&) const = default;
};

struct FrameColumnSpec {
  std::string name;
  ValueType value;
  bool optional = false;
  bool operator==(const FrameColumnSpec&) const = default;
};

inline ValueType::ValueType() : variant(Scalar{}) {}
inline ValueType::ValueType(Scalar value) : variant(std::move(value)) {}
inline ValueType::ValueType(Dense value) : variant(std::move(value)) {}
inline ValueType::ValueType(Array value) : variant(std::move(value)) {}
inline ValueType::ValueType(Handle value) : variant(std::move(value)) {}
inline ValueType::ValueType(Frame value) : variant(std::move(value)) {}
inline ValueType::ValueType(Object value) : variant(std::move(value)) {}

// Deepest accepted nesting of arrays and objects, the outermost included.
inline constexpr std::size_t kValueTypeNestingLimit = 32;
inline constexpr std::size_t kObjectFieldLimit = 64;
inline constexpr std::size_t kDenseRankLimit = 8;

// The structural check of one value type standing at depth (callers outside pass 0).
ExtensionStatus validate_value_type_at_depth_impl(const ValueType& value, std::size_t depth);

// Convenience constructors for the common shapes.
ValueType scalar_type(ScalarType scalar, bool nullable = false);

}  // namespace vexo::extension
