#pragma once

#include <string_view>

// is_valid_utf8 and the rest of UTF-8 live in utf8.hpp, included for the callers of text.hpp.
#include "vexo/foundation/utf8.hpp"

namespace vexo {

// The White_Space property of Unicode 15: U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);

// Removes leading and trailing characters with the Unicode White_Space property. Input that
// is not valid UTF-8 is trimmed only of the ASCII white space around it.
std::string_view trim_unicode_whitespace(std::string_view text);

// Empty after trimming Unicode white space.
inline bool is_blank(std::string_view text) {
  return trim_unicode_whitespace(text).empty();
}

}  // namespace vexo
