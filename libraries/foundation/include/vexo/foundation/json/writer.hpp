#pragma once

// The writer: appends JSON to one growing buffer, compact (the canonical bytes: no whitespace,
// exact escaping and number forms) or pretty (two-space indentation, for files meant for
// people). Commas, colons and indentation are placed by the writer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/foundation/json/value.hpp"

namespace vexo::json {

class Writer {
 public:
  enum class Style : std::uint8_t { Compact, Pretty };

  explicit Writer(Style style = Style::Compact) : style_(style) {}

  void null();
  void boolean(bool b);
  void u64(std::uint64_t u);
  void i64(std::int64_t i);
  // Floats in their width's shortest round-trip digits; not-a-number and infinities as null.
  void f64(double d);
  void f32(float f);
  void string(std::string_view s);
  // A value tree, objects in held order.
  void value(const Value& v);
  // A value tree, the members of every object in the byte order of their keys (the map form),
  // whatever order they are held in.
  void value_in_key_order(const Value& v);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  // Room for `bytes` of output in one allocation, where the caller knows about how long the
  // text will be: a long text then neither grows step by step nor copies itself on the way.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  const std::string& buffer() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent();
  void tree(const Value& v, bool key_order);

  Style style_;
  bool after_key_ = false;
  std::vector<bool> has_items_;  // one entry per open container
  std::string out_;
};

// The canonical number and string forms, appended to out.
void append_string(std::string& out, std::string_view s);
void append_f64(std::string& out, double d);
void append_f32(std::string& out, float f);

}  // namespace vexo::json
