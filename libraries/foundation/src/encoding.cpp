// Base64 is written here rather than taken from OpenSSL: EVP_DecodeBlock accepts whitespace,
// ignores non-canonical trailing bits and has no URL-safe alphabet, and every caller needs the
// strict form.
#include "vexo/foundation/encoding.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vexo {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The two digits of every byte value, high one first.
constexpr auto kHexPairs = [] {
  std::array<std::array<char, 2>, 256> pairs{};
  for (std::size_t v = 0; v < pairs.size(); ++v)
    pairs[v] = {kHexDigits[v >> 4], kHexDigits[v & 15]};
  return pairs;
}();

// Writes the 2 * bytes.size() digits of `bytes` from `out` on.
void hex_into(ByteView bytes, char* out) {
  for (std::byte b : bytes) {
    std::memcpy(out, kHexPairs[std::to_integer<unsigned char>(b)].data(), 2);
    out += 2;
  }
}

// Whether each of the eight bytes of `word` is 0-9 or a-f. A bias added to a byte below 0x80
// sets its high bit exactly when the byte is at or above a bound, and no byte's sum carries into
// the next; a byte at or above 0x80 fails the word before any sum is looked at.
bool is_lower_hex_word(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  auto at_least = [&](unsigned char bound) { return word + (0x80 - bound) * kOnes; };
  auto above = [&](unsigned char bound) { return word + (0x7f - bound) * kOnes; };
  const auto digit = at_least('0') & ~above('9');
  const auto letter = at_least('a') & ~above('f');
  return ((word & kHigh) == 0) & (((digit | letter) & kHigh) == kHigh);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

using ReverseTable = std::array<std::int8_t, 256>;

constexpr ReverseTable reverse_table(std::string_view alphabet) {
  ReverseTable table{};
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr ReverseTable kStandardReverse = reverse_table(kStandardAlphabet);
constexpr ReverseTable kUrlReverse = reverse_table(kUrlAlphabet);

std::string encode(ByteView bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::to_integer<std::uint32_t>(bytes[i]) << 16) |
                      (std::to_integer<std::uint32_t>(bytes[i + 1]) << 8) |
                      std::to_integer<std::uint32_t>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = std::to_integer<std::uint32_t>(bytes[i]) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::to_integer<std::uint32_t>(bytes[i]) << 16) |
                      (std::to_integer<std::uint32_t>(bytes[i + 1]) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<Bytes> decode(std::string_view text, const ReverseTable& table, bool padded) {
  std::size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
  } else if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  Bytes out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::byte>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, else two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  if (padded && (text.size() - data_len) != (3 - out.size() % 3) % 3) return std::nullopt;
  return out;
}

}  // namespace

std::string hex_encode(ByteView bytes) {
  std::string out(bytes.size() * 2, '\0');
  hex_into(bytes, out.data());
  return out;
}

bool is_hex_of(ByteView bytes, std::string_view text) {
  if (text.size() != bytes.size() * 2) return false;
  std::size_t at = 0;
  bool same = true;
#if defined(__SSE2__)
  // Sixteen bytes at a time where the processor has SSE2 (every x86-64 one): their nibbles are
  // interleaved high first into two blocks of sixteen digits, each nibble above 9 moved up to
  // the letters, and both blocks compared with the text at once.
  const __m128i low_nibble = _mm_set1_epi8(0x0f);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i to_letter = _mm_set1_epi8('a' - '0' - 10);
  const __m128i zero = _mm_set1_epi8('0');
  auto digits = [&](__m128i nibbles) {
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), to_letter);
    return _mm_add_epi8(_mm_add_epi8(nibbles, zero), letters);
  };
  __m128i all = _mm_set1_epi8(-1);
  for (; at + 16 <= bytes.size(); at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + at));
    const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), low_nibble);
    const __m128i low = _mm_and_si128(v, low_nibble);
    const auto* expected = reinterpret_cast<const __m128i*>(text.data() + 2 * at);
    all = _mm_and_si128(
        all, _mm_cmpeq_epi8(digits(_mm_unpacklo_epi8(high, low)), _mm_loadu_si128(expected)));
    all = _mm_and_si128(
        all, _mm_cmpeq_epi8(digits(_mm_unpackhi_epi8(high, low)), _mm_loadu_si128(expected + 1)));
  }
  same = _mm_movemask_epi8(all) == 0xffff;
#endif
  // The rest, or all where there is no SSE2, is written on the stack and compared whole.
  constexpr std::size_t kBlockBytes = 32;
  char written[2 * kBlockBytes];
  for (; same && at < bytes.size(); at += kBlockBytes) {
    const auto block = bytes.subspan(at, std::min(kBlockBytes, bytes.size() - at));
    hex_into(block, written);
    same = std::memcmp(written, text.data() + 2 * at, 2 * block.size()) == 0;
  }
  return same;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::byte>(hi * 16 + lo);
  }
  return out;
}

bool is_lower_hex(std::string_view text) {
  // Without a branch on any character: digits and letters alternate at random in a digest.
  std::size_t at = 0;
  bool all = true;
#if defined(__SSE2__)
  // Sixteen at a time: a byte less a bound is at most the width of its range, compared without
  // sign, exactly when it lies in that range.
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i a = _mm_set1_epi8('a');
  const __m128i five = _mm_set1_epi8(5);
  auto within = [](__m128i offset, __m128i width) {
    return _mm_cmpeq_epi8(_mm_min_epu8(offset, width), offset);
  };
  __m128i hex = _mm_set1_epi8(-1);
  for (; at + 16 <= text.size(); at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    hex = _mm_and_si128(
        hex, _mm_or_si128(within(_mm_sub_epi8(v, zero), nine), within(_mm_sub_epi8(v, a), five)));
  }
  all = _mm_movemask_epi8(hex) == 0xffff;
#endif
  // Then eight at a time, the last few padded with '0'.
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    all &= is_lower_hex_word(word);
  }
  if (at < text.size()) {
    std::uint64_t word = 0x3030303030303030;
    std::memcpy(&word, text.data() + at, text.size() - at);
    all &= is_lower_hex_word(word);
  }
  return all;
}

std::string base64_encode(ByteView bytes) {
  return encode(bytes, kStandardAlphabet, true);
}
std::optional<Bytes> base64_decode(std::string_view text) {
  return decode(text, kStandardReverse, true);
}
std::string base64url_encode(ByteView bytes) {
  return encode(bytes, kUrlAlphabet, false);
}
std::optional<Bytes> base64url_decode(std::string_view text) {
  return decode(text, kUrlReverse, false);
}

}  // namespace vexo
