#pragma once

// The one error of the name-service core. Each kind has exactly one display text.

#include <cstdint>
#include <string>
#include <string_view>

#include "vexo/ns_core/bundle.hpp"

namespace vexo::ns {

class NsError {
 public:
  enum class Kind : std::uint8_t {
    Document,
    Protocol,
    Encoding,
    UnanchoredKey,
    Signature,
    KeyMaterial,
    DigestMismatch,
    SerialRegression,
    TimeParse,
    State,
  };

  static NsError document(std::string text) { return {Kind::Document, std::move(text)}; }
  static NsError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static NsError encoding(std::string text) { return {Kind::Encoding, std::move(text)}; }
  static NsError unanchored_key(std::string text) { return {Kind::UnanchoredKey, std::move(text)}; }
  static NsError signature(std::string text) { return {Kind::Signature, std::move(text)}; }
  static NsError key_material(std::string text) { return {Kind::KeyMaterial, std::move(text)}; }
  static NsError digest_mismatch(std::string expected, std::string got);
  static NsError serial_regression(SerialId cached, SerialId offered);
  static NsError time_parse(std::string text) { return {Kind::TimeParse, std::move(text)}; }
  static NsError state(std::string text) { return {Kind::State, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The carried text (the expected digest for a digest mismatch; empty for a serial regression).
  const std::string& message() const { return message_; }
  const std::string& got() const { return got_; }
  SerialId cached() const { return cached_; }
  SerialId offered() const { return offered_; }

  // The display text, for example "signature key id `k1` is not anchored".
  std::string text() const;

  bool operator==(const NsError&) const = default;

 private:
  NsError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::string got_;
  SerialId cached_;
  SerialId offered_;
};

inline std::string to_string(const NsError& error) {
  return error.text();
}

// A text as a quoted string: double quotation marks around it; quotation marks, backslashes
// and control characters escaped by a backslash. Used where a rejected input is named.
std::string quote_text(std::string_view text);

}  // namespace vexo::ns
