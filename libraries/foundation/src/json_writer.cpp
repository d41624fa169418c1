/*
 * Writes JSON text into out_, either call by call or from a whole Value through tree. Scalars,
 * keys and opening brackets first pass before_value, which places commas and line breaks.
 * has_items_ keeps one flag for each open container, and after_key_ marks that the next value
 * belongs to a key just written. Begin and end calls must pair up, since close pops a flag without
 * checking that one is there.
 */
#include <algorithm>
#include <array>
#include <cmath>

#include "json_string_scan.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::json {

namespace {

// 0: written as it is; otherwise the letter of the two-character escape, or 'u'.
constexpr auto kEscape = [] {
  std::array<char, 256> table{};
  // All control characters get 'u' first, and the five with a short form are overwritten below.
  // Bytes from 0x80 on stay 0, so UTF-8 passes through unchanged.
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  return table;
}();

void append_escape(std::string& out, unsigned char c) {
  const char escape = kEscape[c];
  out += '\\';
  out += escape;
  if (escape == 'u') {
    constexpr char kHex[] = "0123456789abcdef";
    out += "00";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  const char* run = s.data();
  const char* const end = run + s.size();
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // Runs that need no escape are found many bytes at a time and appended whole.
  constexpr auto next_escaped = detail::end_of_run<detail::RunEnd::Escaped>;
  // For a"b the first run is a, then \" is written, and the rest, b, is appended after the loop.
  for (const char* p = next_escaped(run, end); p != end; p = next_escaped(run, end)) {
    out.append(run, p);
    append_escape(out, static_cast<unsigned char>(*p));
    run = p + 1;
  }
  out.append(run, end);
  out += '"';
}

void Writer::before_value() {
  // The key has already placed the comma and indentation, so its value adds neither.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (style_ == Style::Pretty) newline_indent();
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * has_items_.size(), ' ');
}

void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  has_items_.push_back(false);
}

void Writer::close(char bracket) {
  const bool had_items = has_items_.back();
  // Popping first puts the closing bracket at the indentation of the parent. An empty container
  // stays on one line, as [] or {}.
  has_items_.pop_back();
  if (style_ == Style::Pretty && had_items) newline_indent();
  out_ += bracket;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::u64(std::uint64_t u) {
  before_value();
  // The longest 64-bit number takes 20 characters, so the conversion cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t i) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::f64(double d) {
  before_value();
  append_f64(out_, d);
}

void Writer::f32(float f) {
  before_value();
  append_f32(out_, f);
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

void Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::begin_object() {
  open('{');
}
void Writer::end_object() {
  close('}');
}
void Writer::begin_array() {
  open('[');
}
void Writer::end_array() {
  close(']');
}

void Writer::value(const Value& v) {
  tree(v, false);
}
void Writer::value_in_key_order(const Value& v) {
  tree(v, true);
}

void Writer::tree(const Value& v, bool key_order) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return null();
    case Value::Kind::Bool:
      return boolean(v.as_bool());
    case Value::Kind::U64:
      return u64(v.as_u64());
    case Value::Kind::I64:
      return i64(v.as_i64());
    case Value::Kind::F64:
      return f64(v.as_f64());
    case Value::Kind::String:
      return string(v.as_string());
    case Value::Kind::Array:
      begin_array();
      for (const auto& e : v.as_array()) tree(e, key_order);
      return end_array();
    case Value::Kind::Object:
      break;
  }
  const Object& object = v.as_object();
  std::vector<const Member*> members;
  members.reserve(object.size());
  for (const auto& m : object) members.push_back(&m);
  // Only pointers are sorted, which leaves the caller's value in its own order.
  if (key_order) {
    std::sort(members.begin(), members.end(),
              [](const Member* a, const Member* b) { return a->first < b->first; });
  }
  begin_object();
  for (const Member* m : members) {
    key(m->first);
    tree(m->second, key_order);
  }
  end_object();
}

}  // namespace vexo::json
