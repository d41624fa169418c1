#pragma once

// The scan of a string's bytes that the JSON reader and writer share: the end of the run of
// bytes that stand in the text as they are.

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vexo::json::detail {

// What ends a run: a byte that the string form escapes (a quotation mark, a reverse solidus, a
// control character), and for the reader, which checks UTF-8 sequences one by one, also every
// byte from 0x80 on.
enum class RunEnd : bool { Escaped, EscapedOrNonAscii };

// The first byte at or after p that ends a run, or end. Sixteen bytes are tested at once where
// the processor has SSE2 (every x86-64 one), then eight: a word holds no quote, backslash or
// control byte when none of its bytes is zero after the exclusive-or with '"' or '\\', and none
// borrows below 0x20 without its own high bit set. The lowest flagged byte is exact (borrows
// only run upwards), so the first such byte of a block is found without a byte loop.
template <RunEnd kEnd>
const char* end_of_run(const char* p, const char* end) {
  constexpr bool kNonAscii = kEnd == RunEnd::EscapedOrNonAscii;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // min(v, 0x1F) == v exactly for the bytes at most 0x1F, compared without sign.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v));
    // The sign bits of v itself are the non-ASCII bytes.
    const auto mask =
        static_cast<unsigned>(_mm_movemask_epi8(special) | (kNonAscii ? _mm_movemask_epi8(v) : 0));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t slash = w ^ (kOnes * '\\');
      const std::uint64_t special = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) |
                                    ((w - kOnes * 0x20) & ~w) | (kNonAscii ? w : 0);
      const std::uint64_t flagged = special & kHighs;
      if (flagged != 0) return p + (std::countr_zero(flagged) >> 3);
      p += 8;
    }
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\' || (kNonAscii && c >= 0x80)) break;
  }
  return p;
}

}  // namespace vexo::json::detail
