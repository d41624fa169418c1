#pragma once

// The JSON layer: a strict reader with positioned failures, the JSON value, the canonical
// compact writer and a pretty writer, and typed records declared once and read and written
// from that declaration.
//
//   Result<Value> parse(text)            one whole document as a value (input order kept)
//   write_compact(value), write_pretty(value), sort_keys(value)
//   read_document<T>(text)               one T, then only whitespace
//   from_value<T>(value)                 a typed read of a value (failures carry no position)
//   to_compact<T>(v), to_pretty<T>(v)    the canonical bytes / the indented form
//   to_value<T>(v)                       the value writer: objects ordered by key bytes
//
// Failure texts follow one wording ("missing field `x`", "invalid type: integer `5`, expected
// struct ModelFile", "trailing characters", ...) and Error::text() appends
// " at line L column C": line from 1, column in bytes from 1, of the byte where the fault was
// found (at the end of the input: the last byte; column 0 when the line is empty).
//
// Records, enumerations and tagged unions are declared by specialising Record<T>, Enum<T> and
// Tagged<std::variant<...>> (codec.hpp); other member types get a Codec<T>.

#include <string>
#include <string_view>

#include "vexo/foundation/json/codec.hpp"
#include "vexo/foundation/json/reader.hpp"
#include "vexo/foundation/json/value.hpp"
#include "vexo/foundation/json/writer.hpp"

namespace vexo::json {

// A whole document: one value, then only whitespace ("trailing characters" otherwise).
Result<Value> parse(std::string_view text);

// The canonical compact form of a value, object members in held order.
std::string write_compact(const Value& value);
// Two-space indentation, ": " after keys, no final line break; empty containers as [] and {}.
std::string write_pretty(const Value& value);

template <class T>
Result<T> read_document(std::string_view text) {
  Reader reader(text);
  auto value = Codec<T>::read(reader);
  if (!value) return value;
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

template <class T>
Result<T> from_value(const Value& value) {
  auto read = read_document<T>(write_compact(value));
  if (!read) {
    read.error().line = 0;
    read.error().column = 0;
  }
  return read;
}

template <class T>
std::string to_compact(const T& value) {
  Writer writer;
  Codec<T>::write(writer, value);
  return writer.take();
}

// Appends the compact form to a buffer that already holds other bytes.
template <class T>
void append_compact(std::string& out, const T& value) {
  out += to_compact(value);
}

template <class T>
std::string to_pretty(const T& value) {
  Writer writer(Writer::Style::Pretty);
  Codec<T>::write(writer, value);
  return writer.take();
}

}  // namespace vexo::json
