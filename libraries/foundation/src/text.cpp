#include "vexo/foundation/text.hpp"

#include <optional>

namespace vexo {
namespace {

// Decodes the last UTF-8 sequence of text (at most four bytes back).
std::optional<DecodedCodePoint> decode_last(std::string_view text) {
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    auto decoded = decode_utf8(text.substr(text.size() - length));
    if (decoded && decoded->length == length) return *decoded;
  }
  return std::nullopt;
}

}  // namespace

bool is_white_space(char32_t c) {
  // clang-format off
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
  // clang-format on
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (auto decoded = decode_utf8(text)) {
    if (!is_white_space(decoded->code_point)) break;
    text.remove_prefix(decoded->length);
  }
  while (auto decoded = decode_last(text)) {
    if (!is_white_space(decoded->code_point)) break;
    text.remove_suffix(decoded->length);
  }
  return text;
}

}  // namespace vexo
