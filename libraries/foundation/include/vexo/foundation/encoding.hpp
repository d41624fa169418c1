#pragma once

// Lower-case hexadecimal and the two base64 alphabets. Decoders are strict: they accept
// exactly the canonical text that the matching encoder produces.

#include <optional>
#include <string>
#include <string_view>

#include "vexo/foundation/bytes.hpp"

namespace vexo {

std::string hex_encode(ByteView bytes);
inline std::string hex_encode(std::string_view bytes) {
  return hex_encode(as_bytes(bytes));
}

// Accepts an even number of lower-case hexadecimal digits only.
std::optional<Bytes> hex_decode(std::string_view text);

// True when every byte is 0-9 or a-f (the empty text included).
bool is_lower_hex(std::string_view text);

// Whether `text` is hex_encode(bytes), without making that text.
bool is_hex_of(ByteView bytes, std::string_view text);

// Standard alphabet with "=" padding (RFC 4648 section 4).
std::string base64_encode(ByteView bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(as_bytes(bytes));
}

// Refuses missing or extra padding, characters outside the alphabet (whitespace included)
// and non-zero unused bits, so that decoding and re-encoding gives back the same text.
std::optional<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet without padding (RFC 4648 section 5).
std::string base64url_encode(ByteView bytes);
inline std::string base64url_encode(std::string_view bytes) {
  return base64url_encode(as_bytes(bytes));
}
std::optional<Bytes> base64url_decode(std::string_view text);

}  // namespace vexo
