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
//   read<T>(reader), write<T>(writer, v) one value inside a larger read or write
//
// Failures. Error::message holds the text in one wording ("missing field `x`", "invalid type:
// integer `5`, expected struct ModelFile", "trailing characters", ...); Error::text() appends
// " at line L column C": line from 1, column in bytes from 1, of the byte where the fault was
// found. At the end of the input that is the last byte (column 0 on an empty line or input).
// Type and value failures point at the last byte of the value found (at the bracket of an
// array or object found), unknown and repeated keys at the key's closing quotation mark, a
// missing key at the closing brace and a short positional form at the closing bracket.
// Number members are named u8, u16, u32, u64, i8, i16, i32, i64, f32 and f64 in failures.
//
// Declaring a record (keys in declared order; that order is the writers' and the positional
// form's order, and the order in which a missing required key is looked for):
//
//   struct ModelFile { std::string path; std::string digest; std::uint64_t size = 0; };
//   template <> struct json::Record<ModelFile> {
//     static constexpr std::string_view expectation = "struct ModelFile";
//     static constexpr auto fields = json::fields(
//         required("path", &ModelFile::path), required("digest", &ModelFile::digest),
//         required("size", &ModelFile::size));
//   };
//
// Presence: required (must be present), optional (std::optional<U> or Value; missing or null
// is absent, absent is left out by both writers), defaulted (missing keeps the member's
// default; always written). Options: .omit_if_empty(), .null_refused(),
// .write_null_when_absent(). Record options: deny_unknown_fields (default true), positional
// (default true), tag_value (for alternatives of a tagged union). Enumerations: Enum<E>;
// internally tagged unions: Tagged<std::variant<...>> (see codec.hpp).
//
// Native member types: std::string, bool, every integer type but char, float (f32 forms),
// double (f64 forms), Value (free form, map form), std::optional<U>, std::vector<U>,
// std::set<U>, std::array<U, N> ("an array of length N"), std::map<std::string, U> (later
// repeated key wins), records, enumerations and tagged unions. Anything else gets a Codec:
//
//   template <> struct json::Codec<Digest> {
//     static json::Result<Digest> read(json::Reader& r) {
//       auto text = r.read_string();
//       if (!text) return std::unexpected(std::move(text.error()));
//       auto digest = Digest::parse(*text);
//       if (!digest) {
//         return std::unexpected(r.invalid_value(json::describe_string(*text), "a digest"));
//       }
//       return *digest;
//     }
//     static void write(json::Writer& w, const Digest& d) { w.string(d.text()); }
//     static json::Value to_value(const Digest& d) { return json::Value(d.text()); }
//   };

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
Result<T> read_document(std::string_view text, ReadOptions options = {}) {
  Reader reader(text, options);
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
