#pragma once

// Domain-separated messages for signatures and request digests: an ASCII domain tag, one zero
// byte, optionally the payload length as an unsigned 64-bit little-endian integer, then the
// payload. The zero byte ends the tag, so no message of one domain reads as one of another.

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/digest.hpp"

namespace vexo::framing {

// A tag fixed in the code, such as "vexo:ns:descriptor:v1": checked when compiled to be
// non-empty printable ASCII, which keeps the zero byte a true terminator.
class DomainTag {
 public:
  // Implicit, so that call sites read frame("vexo:...:v1", payload).
  consteval DomainTag(const char* text) : text_(text) {  // NOLINT(google-explicit-constructor)
    if (text_.empty()) throw std::invalid_argument("empty domain tag");
    for (char c : text_) {
      if (c < 0x21 || c > 0x7e) throw std::invalid_argument("domain tag is not printable ASCII");
    }
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

enum class LengthField { Included, Omitted };

inline constexpr std::size_t kLengthFieldBytes = 8;

std::array<std::byte, kLengthFieldBytes> u64_le(std::uint64_t value);

// The tag followed by its zero byte.
Bytes domain_bytes(DomainTag tag);

// The whole message: tag, zero byte, the length field unless omitted, payload.
Bytes frame(DomainTag tag, ByteView payload, LengthField length = LengthField::Included);
inline Bytes frame(DomainTag tag, std::string_view payload,
                   LengthField length = LengthField::Included) {
  return frame(tag, as_bytes(payload), length);
}

// SHA-256 of the message without building it in memory.
Sha256Value frame_sha256(DomainTag tag, ByteView payload,
                         LengthField length = LengthField::Included);
// "sha256:" and the lower-case hex of frame_sha256.
std::string frame_digest(DomainTag tag, ByteView payload,
                         LengthField length = LengthField::Included);

}  // namespace vexo::framing
