#include "vexo/foundation/utf8.hpp"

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

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Continuation bytes add nothing; a four-byte sequence's first byte stands for a pair.
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

}  // namespace vexo
