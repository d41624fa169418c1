#pragma once

// The strict pull reader: one left-to-right pass over the bytes of a JSON text. Typed readers
// (codec.hpp) and the value reader are built on it. Every failure is an Error whose position
// is the byte at which the fault was found.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/foundation/json/value.hpp"

namespace vexo::json {

// A reading failure: the message without position and the 1-based line and column (in bytes)
// of the fault. Writer failures and failures of typed reads from a Value have line 0.
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "message at line L column C", or the message alone when there is no position.
  std::string text() const;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Nesting budget: opening array or object number kMaxDepth + 1 fails.
inline constexpr int kMaxDepth = 127;

// A number as the reader classifies it: an integer without sign that fits 64 bits is U64, a
// negative integer that fits is I64, anything else (fraction, exponent, too large, -0) is F64.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  std::string_view text;  // the number's bytes in the input
};

// How a found JSON null is named in invalid-type failures. The model and name-service formats
// say "unit value"; the extension and solution formats say "null".
enum class NullName { UnitValue, Null };

struct ReadOptions {
  NullName null_name = NullName::UnitValue;
};

class Reader {
 public:
  explicit Reader(std::string_view text, ReadOptions options = {})
      : begin_(text.data()), cur_(begin_), end_(begin_ + text.size()), options_(options) {}

  // Skips JSON whitespace and returns the next byte, or -1 at the end of the input.
  int peek() {
    while (cur_ < end_ && (*cur_ == ' ' || *cur_ == '\n' || *cur_ == '\t' || *cur_ == '\r')) {
      ++cur_;
    }
    return cur_ < end_ ? static_cast<unsigned char>(*cur_) : -1;
  }
  // After a document: only whitespace may remain ("trailing characters").
  Status finish();

  // Scalars. A value of another JSON type fails with the invalid-type text naming `expected`.
  Result<std::string> read_string(std::string_view expected = "a string");
  // Borrowed from the input or from the reader's scratch space; valid until the next read.
  Result<std::string_view> read_string_view(std::string_view expected = "a string");
  Result<bool> read_bool(std::string_view expected = "a boolean");
  Result<Number> read_number(std::string_view expected);
  // True (and the literal consumed) when the next value is null.
  Result<bool> read_null_if_present();

  // Any value as a tree; objects keep input order, a repeated key keeps its first place and
  // takes the later value.
  Result<Value> read_value();
  // Reads and discards one value, checking its syntax and nesting.
  Status skip_value();

  // Arrays: enter_array() consumes '[' (the caller has peeked it); next_element() is true when
  // an element follows (consuming the comma); leave_array() ends the array, refusing further
  // elements with "trailing characters" ("trailing comma" before ']').
  Status enter_array();
  Result<bool> next_element();
  Status leave_array();

  // Objects: enter_object() consumes '{'; next_key() is true with the key set when a member
  // follows (the key is valid until the next read); read_colon() must follow each key.
  Status enter_object();
  Result<bool> next_key(std::string_view& key);
  Status read_colon();
  // After next_key() gave false: consumes '}'.
  void close_object();

  // Failures at the next byte (after whitespace) and at the last byte consumed.
  Error error_at_next(std::string message);
  Error error_at_last(std::string message);
  // "invalid type: {found}, expected {expected}": reads the scalar found to describe it;
  // an array or object is described without being read.
  Error invalid_type(std::string_view expected);
  // "invalid value: {found}, expected {expected}" at the last byte consumed.
  Error invalid_value(std::string_view found, std::string_view expected);
  // "invalid type: {found}, expected {expected}" at the last byte consumed.
  Error invalid_type_found(std::string_view found, std::string_view expected);
  Error invalid_length(std::size_t length, std::string_view expected);

  // Saving and restoring the position lets a tagged union look ahead for its tag.
  struct Mark {
    const char* at;
    int depth;
    bool first;
  };
  Mark mark() const { return {cur_, depth_, first_}; }
  void reset(Mark m) {
    cur_ = m.at;
    depth_ = m.depth;
    first_ = m.first;
  }
  std::size_t offset() const { return static_cast<std::size_t>(cur_ - begin_); }

 private:
  Error error_at(std::size_t consumed, std::string message) const;
  Status enter();
  Status expect_literal(std::string_view rest);
  Result<std::string_view> scan_string();
  Status scan_escape();
  Result<Number> scan_number();
  Status read_value_into(Value& out);

  const char* begin_;
  const char* cur_;
  const char* end_;
  ReadOptions options_;
  int depth_ = 0;
  bool first_ = false;  // no element or member of the innermost container read yet
  std::string scratch_;
  // Elements and members of the containers read_value is inside of, one list per depth.
  std::vector<std::vector<Value>> element_levels_;
  std::vector<Object> member_levels_;
};

// Found-value texts of the invalid-type and invalid-value failures.
std::string describe_string(std::string_view s);  // string "..."
std::string describe_float(double d);             // floating point `1.5`
std::string describe_integer(std::uint64_t u);    // integer `5`
std::string describe_integer(std::int64_t i);     // integer `-5`
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(const std::string_view* names, std::size_t count);

}  // namespace vexo::json
