#pragma once

// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates (U+D800 to U+DFFF), nothing
// above U+10FFFF. Strict validation, decoding one code point at a time, reading with
// replacement, control characters and cutting at a byte bound, each in one place.

#include <cstddef>
#include <expected>
#include <iterator>
#include <string>
#include <string_view>

namespace vexo {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// Strict UTF-8: every byte belongs to a well-formed sequence.
bool is_valid_utf8(std::string_view text);

struct DecodedCodePoint {
  char32_t code_point = 0;
  std::size_t length = 0;  // bytes of its encoding, 1 to 4
};

// The code point whose encoding starts `text`. When `text` starts with an ill-formed
// subsequence instead, the error is that subsequence's length: the longest start of a
// well-formed sequence (1 to 3 bytes), or 1 for a byte that cannot start one. This is the unit
// that reading with replacement turns into one U+FFFD, as Unicode recommends ("maximal
// subparts"), so that a truncated sequence costs one replacement and the bytes after it are
// read again. Empty text gives the error 0.
std::expected<DecodedCodePoint, std::size_t> decode_utf8(std::string_view text);

// The code points of `text` in order, each ill-formed subsequence read as one U+FFFD. Where
// bytes that are not UTF-8 must be refused, check is_valid_utf8 first.
class Utf8CodePoints {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = char32_t;

    iterator() = default;
    char32_t operator*() const;
    iterator& operator++();
    iterator operator++(int) {
      auto before = *this;
      ++*this;
      return before;
    }
    // Iterators of one text compare by their position.
    bool operator==(const iterator& other) const { return rest_.size() == other.rest_.size(); }
    // The bytes not read yet, this code point's encoding first.
    std::string_view rest() const { return rest_; }

   private:
    friend class Utf8CodePoints;
    explicit iterator(std::string_view rest) : rest_(rest) {}
    std::string_view rest_;
  };

  explicit Utf8CodePoints(std::string_view text) : text_(text) {}
  iterator begin() const { return iterator(text_); }
  iterator end() const { return iterator(text_.substr(text_.size())); }

 private:
  std::string_view text_;
};

// `bytes` as UTF-8 text: well-formed sequences unchanged, each ill-formed subsequence (as
// decode_utf8 delimits it) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Whether `text` holds a C0 control (U+0000 to U+001F), DEL (U+007F) or a C1 control (U+0080
// to U+009F). The bytes are scanned as they are: a C1 control counts in its UTF-8 form (0xC2
// then 0x80 to 0x9F), and bytes that are not UTF-8 are not controls by themselves; refuse
// those with is_valid_utf8 where they matter.
bool has_control_character(std::string_view text);

// The longest start of `text` of at most `max_bytes` bytes that does not end inside a UTF-8
// sequence: when the bound falls inside a sequence the cut moves back to that sequence's first
// byte. Only the bytes at the bound are examined (at most four), so a long text costs nothing
// to cut, and well-formed text stays well-formed.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// The length of well-formed `text` in UTF-16 code units, the way a web page measures a string:
// one per code point below U+10000, two from U+10000 on. Any bytes count the same way, byte by
// byte: one for each byte that does not continue a sequence (10xxxxxx), one more for each byte
// from 0xF0 on. One pass over the bytes, many at a time, no copy.
std::size_t utf16_length(std::string_view text);

}  // namespace vexo
