#include "vexo/foundation/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vexo {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

struct Lead {
  std::size_t length;  // 0: the byte cannot start a sequence
  char32_t bits;
  // The allowed range of the second byte: narrower than 0x80..0xBF where that alone excludes
  // overlong forms (after 0xE0, 0xF0), surrogates (after 0xED) and values above U+10FFFF
  // (after 0xF4).
  unsigned char second_min;
  unsigned char second_max;
};

Lead lead_of(unsigned char byte) {
  if (byte < 0x80) return {1, byte, 0, 0};
  if (byte >= 0xC2 && byte <= 0xDF) return {2, byte & 0x1Fu, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0, 0xA0, 0xBF};
  if (byte == 0xED) return {3, 0x0D, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {3, byte & 0x0Fu, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0, 0x90, 0xBF};
  if (byte == 0xF4) return {4, 0x04, 0x80, 0x8F};
  if (byte >= 0xF1 && byte <= 0xF3) return {4, byte & 0x07u, 0x80, 0xBF};
  return {0, 0, 0, 0};
}

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

std::expected<DecodedCodePoint, std::size_t> decode_utf8(std::string_view text) {
  if (text.empty()) return std::unexpected(std::size_t{0});
  const Lead lead = lead_of(static_cast<unsigned char>(text[0]));
  if (lead.length == 0) return std::unexpected(std::size_t{1});
  char32_t code_point = lead.bits;
  for (std::size_t i = 1; i < lead.length; ++i) {
    if (i >= text.size()) return std::unexpected(i);
    auto byte = static_cast<unsigned char>(text[i]);
    bool allowed =
        i == 1 ? byte >= lead.second_min && byte <= lead.second_max : is_continuation(byte);
    if (!allowed) return std::unexpected(i);
    code_point = (code_point << 6) | (byte & 0x3Fu);
  }
  return DecodedCodePoint{code_point, lead.length};
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    auto decoded = decode_utf8(text);
    if (!decoded) return false;
    text.remove_prefix(decoded->length);
  }
  return true;
}

char32_t Utf8CodePoints::iterator::operator*() const {
  auto decoded = decode_utf8(rest_);
  return decoded ? decoded->code_point : kReplacementCharacter;
}

Utf8CodePoints::iterator& Utf8CodePoints::iterator::operator++() {
  auto decoded = decode_utf8(rest_);
  rest_.remove_prefix(decoded ? decoded->length : decoded.error());
  return *this;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    auto decoded = decode_utf8(bytes);
    std::size_t taken = decoded ? decoded->length : decoded.error();
    if (decoded) {
      text.append(bytes.substr(0, taken));
    } else {
      text.append(kReplacementUtf8);
    }
    bytes.remove_prefix(taken);
  }
  return text;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  if (!is_continuation(static_cast<unsigned char>(text[max_bytes])))
    return text.substr(0, max_bytes);
  // Walk back over the continuation bytes before the bound to the byte that leads them; cut
  // there only if its sequence reaches past the bound.
  for (std::size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
    auto byte = static_cast<unsigned char>(text[max_bytes - back]);
    if (is_continuation(byte)) continue;
    if (lead_of(byte).length > back) return text.substr(0, max_bytes - back);
    break;
  }
  return text.substr(0, max_bytes);
}

// Each byte counts on its own: one unit unless it continues a sequence (10xxxxxx), one more when
// it is 0xF0 or above (the lead of a four-byte sequence, a pair). For well-formed text that is
// one unit per code point and two above U+FFFF; for other bytes it is still a fixed count, so
// blocks are summed without decoding. Sixteen bytes at once where the processor has SSE2 (every
// x86-64 one), then eight, then the last few one by one.
std::size_t utf16_length(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t units = 0;
#if defined(__SSE2__)
  // As signed bytes the continuation bytes 0x80..0xBF are those at most -65 (0xBF); the leads of
  // four come from an unsigned maximum. Each test gives -1 a byte, subtracted into byte lanes
  // that gain at most 2 a block: 127 blocks fit before the lanes are summed.
  constexpr std::size_t kBlocksPerSum = 127;
  const __m128i last_continuation = _mm_set1_epi8(static_cast<char>(0xBF));
  const __m128i first_four_lead = _mm_set1_epi8(static_cast<char>(0xF0));
  while (end - p >= 16) {
    const std::size_t blocks = std::min(static_cast<std::size_t>(end - p) / 16, kBlocksPerSum);
    __m128i lanes = _mm_setzero_si128();
    for (std::size_t i = 0; i < blocks; ++i, p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      lanes = _mm_sub_epi8(lanes, _mm_cmpgt_epi8(v, last_continuation));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_max_epu8(v, first_four_lead), v));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    units += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  // A byte's top bit after shifting the word left by one to three holds that same byte's bits
  // 6 to 4, so each byte is judged by its own bits; the flags (0 to 2 a byte) are summed into
  // the top byte by one multiplication.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const std::uint64_t starts = (~w | (w << 1)) & kHighs;
    const std::uint64_t four_leads = w & (w << 1) & (w << 2) & (w << 3) & kHighs;
    units += (((starts >> 7) + (four_leads >> 7)) * kOnes) >> 56;
    p += 8;
  }
  for (; p != end; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

}  // namespace vexo
