#pragma once

#include <string_view>

namespace vexo {

// Removes leading and trailing characters with the Unicode White_Space property. Input that
// is not valid UTF-8 is trimmed only of the ASCII white space around it.
std::string_view trim_unicode_whitespace(std::string_view text);

// Empty after trimming Unicode white space.
inline bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace vexo
