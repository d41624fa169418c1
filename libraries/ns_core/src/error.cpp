/*
 * Builds the NS error values that carry more than one message, renders each error kind as text,
 * and quotes arbitrary input for use in those messages.
 */
#include "vexo/ns_core/error.hpp"

#include <fmt/format.h>

#include "vexo/foundation/text.hpp"

namespace vexo::ns {

std::string to_string(const SerialId& id) {
  return fmt::format("(epoch {}, serial {})", id.epoch, id.serial);
}

NsError NsError::digest_mismatch(std::string expected, std::string got) {
  // The expected digest is kept in message_ and the other in got_; text() relies on that split.
  NsError error(Kind::DigestMismatch, std::move(expected));
  error.got_ = std::move(got);
  return error;
}

NsError NsError::serial_regression(SerialId cached, SerialId offered) {
  // The message stays empty because text() formats the two serial ids instead.
  NsError error(Kind::SerialRegression, {});
  error.cached_ = cached;
  error.offered_ = offered;
  return error;
}

std::string NsError::text() const {
  switch (kind_) {
    case Kind::Document:
      return "malformed NS document: " + message_;
    case Kind::Protocol:
      return "unsupported NS protocol: " + message_;
    case Kind::Encoding:
      return "NS encoding error: " + message_;
    case Kind::UnanchoredKey:
      // The message is placed where a key id belongs, so callers that pass a whole sentence see it
      // inside the backquotes.
      return fmt::format("signature key id `{}` is not anchored", message_);
    case Kind::Signature:
      return "NS signature verification failed: " + message_;
    case Kind::KeyMaterial:
      return "malformed Ed25519 key material: " + message_;
    case Kind::DigestMismatch:
      return fmt::format("referenced-fact digest mismatch: expected {}, got {}", message_, got_);
    case Kind::SerialRegression:
      return fmt::format("bundle serial regression: cached {}, offered {}", to_string(cached_),
                         to_string(offered_));
    case Kind::TimeParse:
      return "NS time parse error: " + message_;
    case Kind::State:
      return "NS state error: " + message_;
  }
  // Reached only if kind_ holds a value that matches no case above.
  return message_;
}

std::string quote_text(std::string_view text) {
  // Bytes that are not UTF-8 are shown escaped so that the text stays printable.
  const bool utf8 = is_valid_utf8(text);
  std::string out = "\"";
  for (char c : text) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative.
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        // Byte 0x01 becomes the four characters \x01, while a valid two-byte letter passes through
        // unchanged.
        if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && !utf8)) {
          out += fmt::format("\\x{:02x}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vexo::ns
