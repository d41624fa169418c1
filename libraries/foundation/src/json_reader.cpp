/*
 * Reads JSON text held in memory and turns numbers into text for writing. Calls work on one
 * cursor, cur_: a value method looks at the next byte with peek(), steps past it and hands the
 * rest to a scanner. Containers are read as enter, then next_element or next_key until it yields
 * false, then the matching leave or close step; depth_ and first_ carry the state between these
 * calls. Failures come back as an Error whose position is worked out from the cursor, which is
 * left where reading stopped. Trees are built by recursion, with unfinished containers waiting in
 * one list per nesting level.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <new>
#include <unordered_map>

#include "json_string_scan.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::json {

namespace {

// Unlike std::isdigit this accepts every char value, negative ones included, so callers may pass
// the -1 of peek() cast to char and get false.
constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// When the eight bytes at p are all ASCII digits, their decimal value: a byte is a digit when its
// high nibble is 3 and adding 6 does not carry into that nibble. The value is formed in three
// multiplications, pairs of digits first, then pairs of pairs.
bool eight_digits(const char* p, std::uint32_t& value) {
  // The byte weights below assume that the first character lands in the low byte. On other
  // machines the answer is false, and scan_number then takes its digits one at a time.
  if constexpr (std::endian::native != std::endian::little) {
    return false;
  } else {
    // Eight bytes must be readable at p; scan_number checks the distance first. memcpy avoids an
    // unaligned or wrongly typed load.
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    constexpr std::uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0ULL;
    // A byte from 0xFA up carries into its neighbour when 6 is added, but its own high nibble is
    // F, so the whole test fails anyway.
    if (((w & kHighNibbles) | (((w + 0x0606060606060606ULL) & kHighNibbles) >> 4)) !=
        0x3333333333333333ULL) {
      return false;
    }
    w -= 0x3030303030303030ULL;  // eight digits, the first in the low byte
    w = (w * 10) + (w >> 8);     // pairs: 10 * d0 + d1 in every even byte
    constexpr std::uint64_t kPairs = 0x000000FF000000FFULL;
    // For "12345678" the even bytes now hold 12, 34, 56 and 78. The first product puts 12 *
    // 1000000 + 56 * 100 = 12005600 in the upper half, the second 34 * 10000 + 78 = 340078; their
    // sum is 12345678, and the shift drops the lower half.
    w = (((w & kPairs) * (100 + (1'000'000ULL << 32))) +
         (((w >> 16) & kPairs) * (1 + (10'000ULL << 32)))) >>
        32;
    value = static_cast<std::uint32_t>(w);
    return true;
  }
}

// The first byte at or after p that a string does not hold as it is (a quote, a backslash, a
// control byte or a byte from 0x80 on, whose sequence is checked), or end.
const char* skip_plain(const char* p, const char* end) {
  return detail::end_of_run<detail::RunEnd::EscapedOrNonAscii>(p, end);
}

// The value of a hex digit in either case, or -1, which scan_escape takes as an invalid escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends one code point in one to four bytes: 0x20AC becomes E2 82 AC. Surrogates are not
// filtered here, so the caller must have joined or refused them, as scan_escape does.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at p (RFC 3629), or 0 when the byte at
// p + length_checked breaks it; `bad` is then the offset of the offending byte.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end, std::size_t& bad) {
  // At least one byte must be readable at p. When the text ends inside a sequence, `bad` is the
  // distance to end, which is how scan_string tells a cut-off string from a wrong byte.
  const unsigned char b0 = p[0];
  std::size_t n;
  // These bounds apply to the second byte only; later bytes range over 0x80 to 0xBF. The special
  // cases below narrow them: after E0 and F0 to refuse overlong forms, after ED to refuse
  // surrogates, after F4 to refuse code points above 0x10FFFF. C0 and C1 could only start overlong
  // forms and are refused as first bytes.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 0;
    return 0;
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (p + i >= end) {
      bad = i;
      return 0;
    }
    const unsigned char b = p[i];
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) {
      bad = i;
      return 0;
    }
  }
  return n;
}

// The decimal exponent of the first significant digit of a number token (LLONG_MIN for zero);
// tells an overflowing conversion from one that underflows to zero.
[[gnu::noinline]] long long magnitude(std::string_view t) {
  // The token must already have passed the checks of scan_number: the exponent part is read
  // without testing that a digit follows. "123.4e-5" gives 2 - 5 = -3, and "0.00123" gives -3.
  std::size_t i = t[0] == '-' ? 1 : 0;
  std::size_t int_end = i;
  while (int_end < t.size() && is_digit(t[int_end])) ++int_end;
  long long m = LLONG_MIN;
  for (std::size_t k = i; k < int_end; ++k) {
    if (t[k] != '0') {
      m = static_cast<long long>(int_end - k) - 1;
      break;
    }
  }
  std::size_t j = int_end;
  if (j < t.size() && t[j] == '.') {
    ++j;
    for (long long f = 1; j < t.size() && is_digit(t[j]); ++j, ++f) {
      // Only the first non-zero digit counts, and only if the integer part had none; f is its
      // place after the point, so 0.05 gives -2.
      if (m == LLONG_MIN && t[j] != '0') m = -f;
    }
  }
  if (m == LLONG_MIN) return m;
  long long e = 0;
  if (j < t.size() && (t[j] == 'e' || t[j] == 'E')) {
    ++j;
    bool negative = false;
    if (t[j] == '+' || t[j] == '-') negative = t[j++] == '-';
    // The cap keeps a very long exponent from overflowing e, while its sign and its hugeness,
    // which are all the caller needs, survive.
    for (; j < t.size(); ++j) e = std::min(e * 10 + (t[j] - '0'), 1'000'000'000LL);
    if (negative) e = -e;
  }
  return m + e;
}

// The shortest round-trip digits of a finite non-zero float or double (of its own width) and
// the decimal exponent of the first digit.
template <class F>
void shortest_digits(F d, std::string& digits, int& exponent) {
  // Scientific form has one digit before the point, so the exponent printed is that of the first
  // digit: 1.5 comes out as "1.5e+00" and yields digits "15" and exponent 0. The sign is dropped,
  // so callers write it themselves from the value.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (s[0] == '-') s.remove_prefix(1);
  const std::size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // std::from_chars accepts a minus sign but not a plus, so a plus is stepped over and a minus is
  // kept.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
}

}  // namespace

std::string Error::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// ---- positions and failures -----------------------------------------------------------------

[[gnu::noinline]] Error Reader::error_at(std::size_t consumed, std::string message) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (const char* p = begin_; p < begin_ + consumed;) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(begin_ + consumed - p));
    if (nl == nullptr) break;
    p = static_cast<const char*>(nl) + 1;
    ++line;
    line_start = static_cast<std::size_t>(p - begin_);
  }
  return Error{std::move(message), line, consumed - line_start};
}

[[gnu::noinline]] Error Reader::error_at_next(std::string message) {
  const int c = peek();
  // The byte peeked at is counted as consumed, so the column points at it; at the end of the text
  // there is no such byte and nothing is added.
  return error_at(offset() + (c < 0 ? 0 : 1), std::move(message));
}

[[gnu::noinline]] Error Reader::error_at_last(std::string message) {
  // For use after the offending byte has been consumed; the position is that of the last byte
  // taken.
  return error_at(offset(), std::move(message));
}

Error Reader::invalid_type_found(std::string_view found, std::string_view expected) {
  return error_at_last(fmt::format("invalid type: {}, expected {}", found, expected));
}

Error Reader::invalid_value(std::string_view found, std::string_view expected) {
  return error_at_last(fmt::format("invalid value: {}, expected {}", found, expected));
}

Error Reader::invalid_length(std::size_t length, std::string_view expected) {
  // Unlike the type and value errors this one counts the next byte, so the position is that of
  // what follows the elements read so far.
  return error_at_next(fmt::format("invalid length {}, expected {}", length, expected));
}

// Builds the error for a value of the wrong type and names what was found instead. A scalar is
// consumed and checked to describe it, so a syntax error inside it is reported in place of the
// type error, and the position is the scalar's end. An array or object is not entered; the
// position is its opening bracket.
Error Reader::invalid_type(std::string_view expected) {
  std::string found;
  switch (const int c = peek()) {
    case -1:
      return error_at_next("EOF while parsing a value");
    case 'n':
    case 't':
    case 'f': {
      ++cur_;
      const std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
      if (auto s = expect_literal(rest); !s) return std::move(s.error());
      found = c == 'n'   ? (options_.null_name == NullName::Null ? "null" : "unit value")
              : c == 't' ? "boolean `true`"
                         : "boolean `false`";
      break;
    }
    case '"': {
      ++cur_;
      auto s = scan_string();
      if (!s) return std::move(s.error());
      // The text is copied into the description at once, because the view may lie in scratch_.
      found = describe_string(*s);
      break;
    }
    case '[':
      return error_at_next(fmt::format("invalid type: sequence, expected {}", expected));
    case '{':
      return error_at_next(fmt::format("invalid type: map, expected {}", expected));
    default: {
      if (c != '-' && !is_digit(static_cast<char>(c))) return error_at_next("expected value");
      auto n = scan_number();
      if (!n) return std::move(n.error());
      found = n->kind == Number::Kind::U64   ? describe_integer(n->u64)
              : n->kind == Number::Kind::I64 ? describe_integer(n->i64)
                                             : describe_float(n->f64);
    }
  }
  return invalid_type_found(found, expected);
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string describe_float(double d) {
  // Zero has no significant digit for the layout below, and -0.0 compares equal to 0, so its sign
  // has to come from signbit.
  if (d == 0) return std::signbit(d) ? "floating point `-0.0`" : "floating point `0.0`";
  std::string digits;
  int e = 0;
  shortest_digits(d, digits, e);
  std::string plain = d < 0 ? "-" : "";
  // The value is written out without an exponent, however long that gets, and with a point so that
  // it reads as a float. Digits "15" give 1500.0 for e = 3, 1.5 for e = 0 and 0.0015 for e = -3.
  if (e >= 0) {
    const auto whole = static_cast<std::size_t>(e) + 1;
    if (digits.size() <= whole) {
      plain += digits;
      plain.append(whole - digits.size(), '0');
      plain += ".0";
    } else {
      plain += digits.substr(0, whole);
      plain += '.';
      plain += digits.substr(whole);
    }
  } else {
    plain += "0.";
    plain.append(static_cast<std::size_t>(-e - 1), '0');
    plain += digits;
  }
  return fmt::format("floating point `{}`", plain);
}

std::string describe_integer(std::uint64_t u) {
  return fmt::format("integer `{}`", u);
}
std::string describe_integer(std::int64_t i) {
  return fmt::format("integer `{}`", i);
}

std::string name_list(const std::string_view* names, std::size_t count) {
  if (count == 1) return fmt::format("`{}`", names[0]);
  if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// ---- lexical level ---------------------------------------------------------------------------

Status Reader::finish() {
  // To be called after the outermost value: any further byte that peek() reports is an error.
  if (peek() >= 0) return std::unexpected(error_at_next("trailing characters"));
  return {};
}

// Takes the rest of a word whose first letter the caller has consumed. A wrong byte is consumed
// before it is compared, so the error position includes it. What follows the word is left to the
// next step: in "nullx" the x fails at the next separator check or in finish().
Status Reader::expect_literal(std::string_view rest) {
  for (char expected : rest) {
    if (cur_ == end_) return std::unexpected(error_at_last("EOF while parsing a value"));
    if (*cur_++ != expected) return std::unexpected(error_at_last("expected ident"));
  }
  return {};
}

// Starts just past the opening quote and ends past the closing one. Without escapes the result is
// a view of the input itself. With escapes it is a view of scratch_, which the next escaped string
// overwrites, so a caller that keeps the text must copy it before reading on.
Result<std::string_view> Reader::scan_string() {
  const char* start = cur_;
  for (;;) {
    cur_ = skip_plain(cur_, end_);
    if (cur_ == end_) return std::unexpected(error_at_last("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(*cur_);
    if (c == '"') {
      std::string_view s(start, static_cast<std::size_t>(cur_ - start));
      ++cur_;
      return s;
    }
    // The first backslash ends the copy-free path; what was scanned so far is carried over to
    // scratch_ below.
    if (c == '\\') break;
    if (c < 0x20) {
      ++cur_;
      return std::unexpected(
          error_at_last("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    std::size_t bad = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(cur_);
    const std::size_t n = utf8_sequence(p, reinterpret_cast<const unsigned char*>(end_), bad);
    if (n == 0) {
      // Moving to the offending byte first separates the two failures: if that is the end of the
      // text the sequence was cut short, otherwise the byte itself is wrong and is counted in the
      // position.
      cur_ += bad;
      if (cur_ == end_) return std::unexpected(error_at_last("EOF while parsing a string"));
      ++cur_;
      return std::unexpected(error_at_last("invalid unicode code point"));
    }
    cur_ += n;
  }
  // Escapes: the text is assembled in the scratch space.
  scratch_.assign(start, cur_);
  // Same checks as the loop above, but each plain run, decoded escape and multi-byte sequence is
  // appended in order, so scratch_ holds the whole string when the quote is met.
  for (;;) {
    const char* run = cur_;
    cur_ = skip_plain(cur_, end_);
    scratch_.append(run, cur_);
    if (cur_ == end_) return std::unexpected(error_at_last("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(*cur_);
    if (c == '"') {
      ++cur_;
      return std::string_view(scratch_);
    }
    if (c == '\\') {
      ++cur_;
      if (auto s = scan_escape(); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    if (c < 0x20) {
      ++cur_;
      return std::unexpected(
          error_at_last("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    std::size_t bad = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(cur_);
    const std::size_t n = utf8_sequence(p, reinterpret_cast<const unsigned char*>(end_), bad);
    if (n == 0) {
      cur_ += bad;
      if (cur_ == end_) return std::unexpected(error_at_last("EOF while parsing a string"));
      ++cur_;
      return std::unexpected(error_at_last("invalid unicode code point"));
    }
    scratch_.append(cur_, n);
    cur_ += n;
  }
}

[[gnu::noinline]] Status Reader::scan_escape() {
  if (cur_ == end_) return std::unexpected(error_at_last("EOF while parsing a string"));
  const char c = *cur_++;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      scratch_ += c;
      return {};
    case 'b':
      scratch_ += '\b';
      return {};
    case 'f':
      scratch_ += '\f';
      return {};
    case 'n':
      scratch_ += '\n';
      return {};
    case 'r':
      scratch_ += '\r';
      return {};
    case 't':
      scratch_ += '\t';
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(error_at_last("invalid escape"));
  }
  auto hex4 = [this]() -> Result<std::uint32_t> {
    // With fewer than four bytes left the text counts as cut off, whatever those bytes are.
    if (end_ - cur_ < 4) {
      cur_ = end_;
      return std::unexpected(error_at_last("EOF while parsing a string"));
    }
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(cur_[i]);
      if (d < 0) {
        // All four bytes are consumed before failing, so the position is the end of the group and
        // not the wrong digit.
        cur_ += 4;
        return std::unexpected(error_at_last("invalid escape"));
      }
      n = n * 16 + static_cast<std::uint32_t>(d);
    }
    cur_ += 4;
    return n;
  };
  auto first = hex4();
  if (!first) return std::unexpected(std::move(first.error()));
  const std::uint32_t n = *first;
  // The second half of a surrogate pair cannot come first, as it has no code point of its own.
  if (n >= 0xDC00 && n <= 0xDFFF) {
    return std::unexpected(error_at_last("lone leading surrogate in hex escape"));
  }
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(scratch_, n);
    return {};
  }
  for (char expected : {'\\', 'u'}) {
    if (cur_ == end_) return std::unexpected(error_at_last("EOF while parsing a string"));
    if (*cur_++ != expected) {
      return std::unexpected(error_at_last("unexpected end of hex escape"));
    }
  }
  auto second = hex4();
  if (!second) return std::unexpected(std::move(second.error()));
  const std::uint32_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) {
    return std::unexpected(error_at_last("lone leading surrogate in hex escape"));
  }
  append_utf8(scratch_, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return {};
}

// Must be called with cur_ on a minus sign or a digit, as the first byte is read without an end
// check. The token is checked against the JSON grammar while its integer value is gathered; a
// fraction, an exponent or an integer that does not fit makes it a float, converted from the text.
Result<Number> Reader::scan_number() {
  const char* start = cur_;
  const bool negative = *cur_ == '-';
  if (negative) ++cur_;
  if (cur_ == end_) return std::unexpected(error_at_last("EOF while parsing a value"));
  std::uint64_t u = 0;
  bool too_large = false;
  // A leading zero must stand alone: "0" and "0.5" pass, "01" fails.
  if (*cur_ == '0') {
    ++cur_;
    if (cur_ < end_ && is_digit(*cur_)) return std::unexpected(error_at_next("invalid number"));
  } else if (is_digit(*cur_)) {
    // Nineteen digits always fit 64 bits; only the digits after them need the overflow test.
    constexpr std::ptrdiff_t kAlwaysFitting = 19;
    const char* fitting_end = end_ - cur_ > kAlwaysFitting ? cur_ + kAlwaysFitting : end_;
    // At most two rounds fit in nineteen digits, leaving three or more for the single-digit loop.
    for (std::uint32_t eight; fitting_end - cur_ >= 8 && eight_digits(cur_, eight); cur_ += 8) {
      u = u * 100'000'000 + eight;
    }
    while (cur_ < fitting_end && is_digit(*cur_)) {
      u = u * 10 + static_cast<std::uint64_t>(*cur_++ - '0');
    }
    for (; cur_ < end_ && is_digit(*cur_); ++cur_) {
      const auto digit = static_cast<std::uint64_t>(*cur_ - '0');
      // Tests whether u * 10 + digit would pass the maximum without computing it. For
      // 18446744073709551615 the limit is 1844674407370955161, equal to u, so it fits; with a last
      // digit of 6 the limit is one lower and the number becomes a float.
      if (u > (UINT64_MAX - digit) / 10) too_large = true;
      // Once too large, u stays as it is and is not used, but the digits are still stepped over so
      // that the token is complete.
      if (!too_large) u = u * 10 + digit;
    }
  } else {
    ++cur_;
    return std::unexpected(error_at_last("invalid number"));
  }
  bool is_float = too_large;
  if (cur_ < end_ && *cur_ == '.') {
    ++cur_;
    if (cur_ == end_) return std::unexpected(error_at_last("EOF while parsing a value"));
    if (!is_digit(*cur_)) return std::unexpected(error_at_next("invalid number"));
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
    is_float = true;
  }
  if (cur_ < end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    ++cur_;
    if (cur_ < end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
    if (cur_ == end_) return std::unexpected(error_at_last("EOF while parsing a value"));
    if (!is_digit(*cur_)) {
      ++cur_;
      return std::unexpected(error_at_last("invalid number"));
    }
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
    is_float = true;
  }
  Number n;
  // The text is a view of the input covering the whole token, sign included, and is what the float
  // conversion reads.
  n.text = std::string_view(start, static_cast<std::size_t>(cur_ - start));
  if (!is_float) {
    if (!negative) {
      n.kind = Number::Kind::U64;
      n.u64 = u;
      return n;
    }
    // -0 and integers below the signed range are floats, as the reader family holds them.
    if (u != 0 && u <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      n.kind = Number::Kind::I64;
      // Negating in unsigned arithmetic avoids signed overflow: for u = 2^63 the result converts
      // to INT64_MIN.
      n.i64 = static_cast<std::int64_t>(0 - u);
      return n;
    }
  }
  n.kind = Number::Kind::F64;
  const auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), n.f64);
  if (r.ec == std::errc::result_out_of_range) {
    // std::from_chars reports too large and too small alike and leaves f64 unset. "1e400" has
    // magnitude 400 and is refused; "1e-400" has -400 and becomes zero with the sign of the token.
    if (magnitude(n.text) >= 0) return std::unexpected(error_at_last("number out of range"));
    n.f64 = negative ? -0.0 : 0.0;
  }
  return n;
}

// ---- values ------------------------------------------------------------------------------------

Result<std::string_view> Reader::read_string_view(std::string_view expected) {
  // The result has the lifetime given by scan_string, so it is to be used or copied before the
  // next string is read; read_string is the copying form.
  if (peek() != '"') return std::unexpected(invalid_type(expected));
  ++cur_;
  return scan_string();
}

Result<std::string> Reader::read_string(std::string_view expected) {
  auto s = read_string_view(expected);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::string(*s);
}

Result<bool> Reader::read_bool(std::string_view expected) {
  const int c = peek();
  if (c != 't' && c != 'f') return std::unexpected(invalid_type(expected));
  ++cur_;
  if (auto s = expect_literal(c == 't' ? "rue" : "alse"); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return c == 't';
}

Result<Number> Reader::read_number(std::string_view expected) {
  const int c = peek();
  if (c != '-' && !is_digit(static_cast<char>(c))) return std::unexpected(invalid_type(expected));
  return scan_number();
}

// False means the next value is something else and is still unread. A value starting with n must
// be null, so anything else there is an error and not false.
Result<bool> Reader::read_null_if_present() {
  if (peek() != 'n') return false;
  ++cur_;
  if (auto s = expect_literal("ull"); !s) return std::unexpected(std::move(s.error()));
  return true;
}

Status Reader::enter() {
  // The check comes before any change, so refusing leaves depth_ as it was. The limit also bounds
  // the recursion of read_value_into and skip_value.
  if (depth_ >= kMaxDepth) return std::unexpected(error_at_next("recursion limit exceeded"));
  ++depth_;
  ++cur_;
  // One flag serves all levels: it is set on entry, cleared by the first element or key, and
  // cleared again on leaving, since the outer container then has at least one element and needs a
  // comma next.
  first_ = true;
  return {};
}

Status Reader::enter_array() {
  return enter();
}
Status Reader::enter_object() {
  return enter();
}

// Tells whether another element follows and takes the comma before it, leaving cur_ at the
// element. For "[1,2]" it yields true, true, then false at the bracket, which leave_array
// consumes.
Result<bool> Reader::next_element() {
  const int c = peek();
  if (c < 0) return std::unexpected(error_at_next("EOF while parsing a list"));
  if (c == ']') return false;
  if (first_) {
    first_ = false;
    // The first element is not examined here: in "[,1]" the comma is left for the value reader,
    // which refuses it.
    return true;
  }
  if (c != ',') return std::unexpected(error_at_next("expected `,` or `]`"));
  ++cur_;
  const int d = peek();
  if (d == ']') return std::unexpected(error_at_next("trailing comma"));
  if (d < 0) return std::unexpected(error_at_next("EOF while parsing a value"));
  return true;
}

// Also serves a caller that stops before next_element has yielded false: elements left over are
// then an error, told apart from a mere trailing comma.
Status Reader::leave_array() {
  const int c = peek();
  if (c == ']') {
    ++cur_;
    --depth_;
    // Needed for an empty array, where no element has cleared the flag; without it the outer
    // container would not ask for a comma.
    first_ = false;
    return {};
  }
  if (c < 0) return std::unexpected(error_at_next("EOF while parsing a list"));
  if (c == ',') {
    ++cur_;
    if (peek() == ']') return std::unexpected(error_at_next("trailing comma"));
  }
  return std::unexpected(error_at_next("trailing characters"));
}

// The counterpart of next_element for objects; it also reads the key and leaves cur_ before the
// colon. The key may lie in scratch_, so an escaped string in the value can overwrite it. On
// false, key is unchanged and the brace is left for close_object.
Result<bool> Reader::next_key(std::string_view& key) {
  const int c = peek();
  if (c < 0) return std::unexpected(error_at_next("EOF while parsing an object"));
  if (c == '}') return false;
  if (first_) {
    first_ = false;
    if (c != '"') return std::unexpected(error_at_next("key must be a string"));
  } else if (c == ',') {
    ++cur_;
    const int d = peek();
    if (d == '}') return std::unexpected(error_at_next("trailing comma"));
    if (d < 0) return std::unexpected(error_at_next("EOF while parsing a value"));
    if (d != '"') return std::unexpected(error_at_next("key must be a string"));
  } else {
    return std::unexpected(error_at_next("expected `,` or `}`"));
  }
  ++cur_;
  auto s = scan_string();
  if (!s) return std::unexpected(std::move(s.error()));
  key = *s;
  return true;
}

Status Reader::read_colon() {
  const int c = peek();
  if (c == ':') {
    ++cur_;
    return {};
  }
  if (c < 0) return std::unexpected(error_at_next("EOF while parsing an object"));
  return std::unexpected(error_at_next("expected `:`"));
}

// Call only after next_key has yielded false: the byte stepped over is then the closing brace, and
// it is not checked again.
void Reader::close_object() {
  peek();
  ++cur_;
  --depth_;
  first_ = false;
}

namespace {

// The scratch list of the container just entered at `depth` (1 for the outermost): one list per
// level, so that a nested container never moves the elements of the one around it, which are
// read in place.
template <class V>
std::vector<V>& scratch_level(std::vector<std::vector<V>>& levels, int depth) {
  // Adding a level may move the lists themselves, though not their elements, so a reference
  // returned here must not be held while a nested container is read.
  const auto at = static_cast<std::size_t>(depth - 1);
  if (levels.size() <= at) levels.resize(at + 1);
  // Removes what a failed read may have left behind, while the memory already allocated is kept
  // for reuse.
  levels[at].clear();
  return levels[at];
}

// The places of an object's keys, made once the object has kIndexFrom members.
constexpr std::size_t kIndexFrom = 16;
using KeyIndex = std::unordered_map<std::string, std::size_t>;

// The place of the last member's key among the members: its own place when new. Kept out of
// line: few objects are large.
[[gnu::noinline]] std::size_t indexed_place(const Object& members, KeyIndex& index) {
  const std::size_t last = members.size() - 1;
  // Empty only on the first call for an object, when the earlier members, already free of repeats,
  // are entered. Later calls add just the last key. A repeated key is not added, so the places
  // stay right when the caller drops that member.
  if (index.empty()) {
    for (std::size_t i = 0; i < last; ++i) index.emplace(members[i].first, i);
  }
  return index.try_emplace(members[last].first, last).first->second;
}

// Moves a level's entries into `out`, allocated once at their number, and empties the level.
template <class V>
void take_level(std::vector<V>& level, std::vector<V>& out) {
  out.assign(std::make_move_iterator(level.begin()), std::make_move_iterator(level.end()));
  level.clear();
}

}  // namespace

Result<Value> Reader::read_value() {
  // Starts as null, as read_value_into requires; on failure the partly read value is discarded.
  Value out;
  if (auto s = read_value_into(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// The elements and members of the containers being read wait on one stack each, so that every
// array and object is allocated once at its final size instead of growing as it is read. `out`
// is null on entry, so the value is constructed in it without destroying anything first.
// The reader steps it takes (keys, separators, strings, numbers) are compiled into it (flatten):
// as calls, with their results passed through memory, they cost a sixth of the time of reading
// a tree. What only failures, escapes and large objects need is kept out of line (noinline), so
// that the function holds only what reading valid text runs through.
[[gnu::flatten]] Status Reader::read_value_into(Value& out) {
  switch (const int c = peek()) {
    case -1:
      return std::unexpected(error_at_next("EOF while parsing a value"));
    case 'n':
    case 't':
    case 'f': {
      ++cur_;
      if (auto s = expect_literal(c == 'n' ? "ull" : c == 't' ? "rue" : "alse"); !s) return s;
      // For null there is nothing to store, as out is null already.
      if (c != 'n') {
        out.kind_ = Value::Kind::Bool;
        out.bool_ = c == 't';
      }
      return {};
    }
    case '"': {
      ++cur_;
      auto s = scan_string();
      if (!s) return std::unexpected(std::move(s.error()));
      // Copied because the view may lie in scratch_. The kind is set only after the string exists,
      // so a failed allocation does not leave out claiming a string it does not hold.
      new (&out.string_) std::string(*s);
      out.kind_ = Value::Kind::String;
      return {};
    }
    case '[': {
      if (auto s = enter_array(); !s) return s;
      // Kept in a local because leave_array lowers depth_ before the list is taken.
      const int depth = depth_;
      scratch_level(element_levels_, depth);
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        // The element is read in place. The reference holds during the recursion, since nested
        // containers use deeper lists and this one grows only in the next round.
        Value& element = element_levels_[static_cast<std::size_t>(depth - 1)].emplace_back();
        if (auto s = read_value_into(element); !s) return s;
      }
      if (auto s = leave_array(); !s) return s;
      // An empty array is set up first and the elements are moved in afterwards, so out is a valid
      // array even if that allocation fails.
      new (&out.array_) Array();
      out.kind_ = Value::Kind::Array;
      take_level(element_levels_[static_cast<std::size_t>(depth - 1)], out.array_);
      return {};
    }
    case '{': {
      if (auto s = enter_object(); !s) return s;
      const int depth = depth_;
      scratch_level(member_levels_, depth);
      // A repeated key keeps its first place and takes the later value; large objects get an
      // index so that building stays linear.
      KeyIndex index;
      std::string_view key;
      for (;;) {
        auto more = next_key(key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        // The key goes in before the value is read, because the value may reuse scratch_, where
        // the key can lie.
        Value& member =
            member_levels_[static_cast<std::size_t>(depth - 1)].emplace_back(key, Value()).second;
        if (auto s = read_colon(); !s) return s;
        if (auto s = read_value_into(member); !s) return s;
        // Deeper levels may have been added meanwhile, moving the list of levels (not the lists).
        auto& level = member_levels_[static_cast<std::size_t>(depth - 1)];
        const std::size_t last = level.size() - 1;
        // `present` equal to `last` means the key is new; the scan stops at the first match.
        std::size_t present = last;
        if (last < kIndexFrom) {
          for (std::size_t i = 0; i < last && present == last; ++i) {
            if (level[i].first == level[last].first) present = i;
          }
        } else {
          present = indexed_place(level, index);
        }
        // For {"a":1,"b":2,"a":3} the third member has last = 2 and present = 0: its value 3
        // replaces the 1, the extra member is dropped, and the order stays a, b.
        if (present != last) {
          level[present].second = std::move(level[last].second);
          level.pop_back();
        }
      }
      close_object();
      new (&out.object_) Object();
      out.kind_ = Value::Kind::Object;
      take_level(member_levels_[static_cast<std::size_t>(depth - 1)], out.object_);
      return {};
    }
    default: {
      if (c != '-' && !is_digit(static_cast<char>(c))) {
        return std::unexpected(error_at_next("expected value"));
      }
      auto n = scan_number();
      if (!n) return std::unexpected(std::move(n.error()));
      switch (n->kind) {
        case Number::Kind::U64:
          out.kind_ = Value::Kind::U64;
          out.u64_ = n->u64;
          return {};
        case Number::Kind::I64:
          out.kind_ = Value::Kind::I64;
          out.i64_ = n->i64;
          return {};
        case Number::Kind::F64:
          break;
      }
      out.kind_ = Value::Kind::F64;
      out.f64_ = n->f64;
      return {};
    }
  }
}

// Steps over one value without building it, yet with the same checks as read_value_into: bad
// UTF-8, an out-of-range number or too deep nesting fails here too. Repeated keys pass in both.
Status Reader::skip_value() {
  switch (const int c = peek()) {
    case -1:
      return std::unexpected(error_at_next("EOF while parsing a value"));
    case 'n':
    case 't':
    case 'f':
      ++cur_;
      return expect_literal(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
    case '"': {
      ++cur_;
      auto s = scan_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return {};
    }
    case '[': {
      if (auto s = enter_array(); !s) return s;
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (auto s = skip_value(); !s) return s;
      }
      return leave_array();
    }
    case '{': {
      if (auto s = enter_object(); !s) return s;
      std::string_view key;
      for (;;) {
        auto more = next_key(key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        if (auto s = read_colon(); !s) return s;
        if (auto s = skip_value(); !s) return s;
      }
      close_object();
      return {};
    }
    default: {
      if (c != '-' && !is_digit(static_cast<char>(c))) {
        return std::unexpected(error_at_next("expected value"));
      }
      auto n = scan_number();
      if (!n) return std::unexpected(std::move(n.error()));
      return {};
    }
  }
}

// ---- writer's number forms --------------------------------------------------------------------

namespace {

// Fixed notation for first-digit exponents in [lo, hi], scientific otherwise.
void append_float(std::string& out, double d, std::string_view digits, int e, int lo, int hi) {
  if (d < 0) out += '-';
  // Digits "15" with e = 16 and hi = 15 give 1.5e+16, and a single digit gives 1e+16 with no
  // point. The exponent has a sign but no padding.
  if (e < lo || e > hi) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += e < 0 ? '-' : '+';
    out += std::to_string(e < 0 ? -e : e);
    return;
  }
  if (e < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += digits;
    return;
  }
  // Whole numbers get ".0" so that they read back as floats: digits "12" with e = 2 give 120.0,
  // and "1234" with e = 2 gives 123.4.
  const auto whole = static_cast<std::size_t>(e) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, whole);
    out += '.';
    out += digits.substr(whole);
  }
}

}  // namespace

void append_f64(std::string& out, double d) {
  // JSON has no form for infinities and NaN, so they are written as null and do not read back as
  // numbers.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  std::string digits;
  int e = 0;
  shortest_digits(d, digits, e);
  // 1e15 is written as 1000000000000000.0 and 1e16 as 1e+16; at the small end 0.00001 stays fixed
  // and a tenth of it becomes 1e-6.
  append_float(out, d, digits, e, -5, 15);
}

void append_f32(std::string& out, float f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  if (f == 0) {
    out += std::signbit(f) ? "-0.0" : "0.0";
    return;
  }
  std::string digits;
  int e = 0;
  // The digits must come from the float itself: 0.1f gives "1" and is written as 0.1, while
  // widened to double first it would show the digits of its rounding error. append_float gets the
  // widened value but uses only its sign.
  shortest_digits(f, digits, e);
  append_float(out, f, digits, e, -6, 12);
}

}  // namespace vexo::json
