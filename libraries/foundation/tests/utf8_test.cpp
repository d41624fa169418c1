#include "vexo/foundation/utf8.hpp"

#include <gtest/gtest.h>

#include <ranges>
#include <string>
#include <vector>

#include "vexo/foundation/text.hpp"

namespace vexo {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

struct DecodeCase {
  std::string_view bytes;
  char32_t code_point;  // when valid
  std::size_t length;   // bytes of the code point, or of the ill-formed subsequence
  bool valid;
};

// The first code point of each input, or the length of the ill-formed start that one U+FFFD
// replaces.
constexpr DecodeCase kDecodeCases[] = {
    // The bounds of each length.
    {std::string_view("\x00", 1), 0x00, 1, true},
    {"\x7F", 0x7F, 1, true},
    {"\xC2\x80", 0x80, 2, true},
    {"\xDF\xBF", 0x7FF, 2, true},
    {"\xE0\xA0\x80", 0x800, 3, true},
    {"\xE1\x80\x80", 0x1000, 3, true},
    {"\xED\x9F\xBF", 0xD7FF, 3, true},
    {"\xEE\x80\x80", 0xE000, 3, true},
    {"\xEF\xBF\xBF", 0xFFFF, 3, true},
    {"\xF0\x90\x80\x80", 0x10000, 4, true},
    {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
    {"\xC3\xA9z", 0xE9, 2, true},  // only the first code point is read
    // Overlong forms: refused at their first byte.
    {"\xC0\x80", 0, 1, false},
    {"\xC1\xBF", 0, 1, false},
    {"\xE0\x80\x80", 0, 1, false},
    {"\xE0\x9F\xBF", 0, 1, false},
    {"\xF0\x80\x80\x80", 0, 1, false},
    {"\xF0\x8F\xBF\xBF", 0, 1, false},
    // Surrogates, alone or paired as CESU-8 writes them.
    {"\xED\xA0\x80", 0, 1, false},
    {"\xED\xBF\xBF", 0, 1, false},
    {"\xED\xA0\xBD\xED\xB8\x80", 0, 1, false},
    // Above U+10FFFF, and bytes that never start a sequence.
    {"\xF4\x90\x80\x80", 0, 1, false},
    {"\xF5\x80\x80\x80", 0, 1, false},
    {"\xF8\x88\x80\x80\x80", 0, 1, false},
    {"\xFF", 0, 1, false},
    {"\x80", 0, 1, false},
    {"\xBF\x80", 0, 1, false},
    // Truncated at the end: the whole valid start is one unit.
    {"\xC3", 0, 1, false},
    {"\xE2", 0, 1, false},
    {"\xE2\x82", 0, 2, false},
    {"\xF0\x9F", 0, 2, false},
    {"\xF0\x9F\x98", 0, 3, false},
    // Cut short by a byte that does not continue it; that byte is read afresh.
    {"\xE2\x82x", 0, 2, false},
    {"\xF0\x9F\x98"
     "A",
     0, 3, false},
    {"\xC3\xC3\xA9", 0, 1, false},
    {"\xE2\x82\xE2\x82\xAC", 0, 2, false},
};

TEST(DecodeUtf8, TableOfSequences) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    auto decoded = decode_utf8(c.bytes);
    ASSERT_EQ(decoded.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(decoded->code_point, c.code_point);
      EXPECT_EQ(decoded->length, c.length);
    } else {
      EXPECT_EQ(decoded.error(), c.length);
    }
    EXPECT_EQ(is_valid_utf8(c.bytes.substr(0, c.length)), c.valid);
  }
  EXPECT_EQ(decode_utf8("").error(), 0u);
}

TEST(IsValidUtf8, WholeTexts) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"Ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t", true},  // "Tiếng Việt"
      {kFffd, true},
      {"abc\xE2\x82", false},       // truncated at the end
      {"\xE2\x82\xAC\x80", false},  // a stray continuation after a whole sequence
      {"a\xC0\xAFz", false},        // an overlong "/"
      {"\xED\xB2\x80", false},      // a low surrogate
      {"\xF4\x90\x80\x80", false},  // U+110000
      {"ok\xFE\xFF", false},
  };
  for (auto [text, valid] : cases) {
    EXPECT_EQ(is_valid_utf8(text), valid) << ::testing::PrintToString(std::string(text));
  }
}

TEST(LossyUtf8, ReplacesEachInvalidSequence) {
  EXPECT_EQ(lossy_utf8("plain"), "plain");
  EXPECT_EQ(lossy_utf8("\xff\xfe"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("a\xc3"), "a\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xe2\x82x"), "\xEF\xBF\xBDx");  // a truncated sequence counts once
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(lossy_utf8("\xc3\xa9\xf0\x9f\x98\x80"), "\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(LossyUtf8, OneReplacementPerIllFormedUnit) {
  const std::string r(kFffd);
  const std::pair<std::string_view, std::string> cases[] = {
      {"", ""},
      {"\xC0\xAF", r + r},                  // overlong: each byte on its own
      {"\xE0\x80\xAF", r + r + r},          //
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"a\xF0\x9F\x98", "a" + r},           // truncated at the end
      {"a\xF0\x9F\x98"
       "b",
       "a" + r + "b"},                                                // truncated in the middle
      {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},                   // the next sequence survives
      {"\x80\x80", r + r},                                            // stray continuations
      {std::string_view("\x00\x7F", 2), std::string("\x00\x7F", 2)},  // controls are text
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(lossy_utf8(bytes), text) << ::testing::PrintToString(std::string(bytes));
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(bytes)));
  }
}

static_assert(std::ranges::forward_range<Utf8CodePoints>);

TEST(Utf8CodePoints, ReadsEachCodePointAndReplacesIllFormedUnits) {
  const std::pair<std::string_view, std::vector<char32_t>> cases[] = {
      {"", {}},
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {U'a', 0xE9, 0x20AC, 0x1F600}},
      {"a\xE2\x82"
       "b\xFF",
       {U'a', kReplacementCharacter, U'b', kReplacementCharacter}},
      {"\xF0\x9F\x98", {kReplacementCharacter}},
  };
  for (const auto& [text, expected] : cases) {
    std::vector<char32_t> seen(Utf8CodePoints(text).begin(), Utf8CodePoints(text).end());
    EXPECT_EQ(seen, expected) << ::testing::PrintToString(std::string(text));
  }

  Utf8CodePoints points("x\xE2\x82\xACy");
  auto it = points.begin();
  EXPECT_EQ(it.rest(), "x\xE2\x82\xACy");
  ++it;
  EXPECT_EQ(it.rest(), "\xE2\x82\xACy");
  ++it;
  EXPECT_EQ(it.rest(), "y");
  ++it;
  EXPECT_EQ(it, points.end());
}

TEST(HasControlCharacter, C0DelAndC1) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", false},
      {"plain text ~", false},
      {std::string_view("a\x00", 2), true},
      {"\x01", true},
      {"a\tb", true},
      {"line\n", true},
      {"\x1F", true},
      {"\x7F", true},
      {"\xC2\x80", true},   // U+0080
      {"\xC2\x85", true},   // U+0085, next line
      {"\xC2\x9F", true},   // U+009F
      {"\xC2\xA0", false},  // U+00A0, no-break space
      {"caf\xC3\xA9", false},
      {"\xE2\x80\xA8", false},  // U+2028 separates lines but is not a control
      {"\xC2", false},          // a lone lead byte is not a control
      {"\x85", false},          // nor is the bare byte of U+0085
  };
  for (auto [text, control] : cases) {
    EXPECT_EQ(has_control_character(text), control) << ::testing::PrintToString(std::string(text));
  }
}

TEST(Utf8Prefix, CutsBeforeASplitSequence) {
  struct Case {
    std::string_view text;
    std::size_t bound;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"a\xC3\xA9", 2, "a"},
      {"a\xC3\xA9"
       "b",
       3, "a\xC3\xA9"},
      {"a\xE2\x82\xAC", 2, "a"},
      {"a\xE2\x82\xAC", 3, "a"},
      {"a\xE2\x82\xAC"
       "b",
       4, "a\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", 3, ""},
      {"\xF0\x9F\x98\x80"
       "b",
       4, "\xF0\x9F\x98\x80"},
      // Bytes that are not UTF-8 are cut at the bound: there is no sequence to keep whole.
      {"a\x80\x80\x80\x80", 3, "a\x80\x80"},
      {"a\xE2"
       "bc",
       2, "a\xE2"},
      {"\xC3\xA9\xA9\xA9", 3, "\xC3\xA9\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_prefix(c.text, c.bound), c.prefix)
        << ::testing::PrintToString(std::string(c.text)) << " at " << c.bound;
  }
}

TEST(Utf8Prefix, EveryBoundOfValidTextGivesTheLongestValidPrefix) {
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\xF4\x8F\xBF\xBF";
  for (std::size_t bound = 0; bound <= text.size() + 1; ++bound) {
    auto prefix = utf8_prefix(text, bound);
    SCOPED_TRACE(bound);
    EXPECT_TRUE(text.starts_with(prefix));
    EXPECT_TRUE(is_valid_utf8(prefix));
    EXPECT_LE(prefix.size(), bound);
    // Nothing longer would do: the next code point does not fit.
    if (prefix.size() < text.size()) {
      EXPECT_GT(prefix.size() + decode_utf8(text.substr(prefix.size()))->length, bound);
    }
  }
}

TEST(Utf16Length, CountsAPairForEachCodePointAboveTheBasicPlane) {
  struct Case {
    std::string_view text;
    std::size_t units;
  };
  for (const auto& [text, units] : {
           Case{"", 0}, Case{"abc", 3}, Case{"\xC3\xA9", 1},  // U+00E9
           Case{"\xE2\x82\xAC", 1},                           // U+20AC
           Case{"\xEF\xBF\xBF", 1},                           // U+FFFF
           Case{"\xF0\x90\x80\x80", 2},                       // U+10000
           Case{"a\xF4\x8F\xBF\xBF\xC3\xA9", 4},              // a, U+10FFFF, U+00E9
       }) {
    EXPECT_EQ(utf16_length(text), units) << text;
  }
}

// The count as the definition gives it, one byte at a time.
std::size_t utf16_units_bytewise(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// Bytes are counted many at a time: every kind of byte, well-formed or not, must count as the
// definition says wherever it falls in a block or a word, and in texts of every length.
TEST(Utf16Length, AnyBytesCountAsTheByteAtATimeDefinitionAtEveryOffset) {
  const std::string_view pieces[] = {
      "\xC3\xA9",          // U+00E9
      "\xE2\x82\xAC",      // U+20AC
      "\xF0\x9F\x98\x80",  // U+1F600: a pair
      "\xF4\x8F\xBF\xBF",  // U+10FFFF
      "\xED\xA0\x80",      // the encoding of the lone surrogate U+D800
      "\xED\xBF\xBF",      // and of U+DFFF
      "\xE2\x82",          // truncated sequences
      "\xF0\x9F\x98",
      "\xC3",
      "\x80",  // a continuation byte alone
      "\xBF\xBF\xBF",
      "\xC0\xAF",          // an overlong form
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\xF8\xFC\xFE\xFF",
      std::string_view("\x00\x7F", 2),
  };
  for (const auto piece : pieces) {
    for (std::size_t before = 0; before <= 40; ++before) {
      for (const std::size_t after : {0, 1, 7, 8, 15, 16, 17, 33}) {
        const std::string text = std::string(before, 'a') + std::string(piece) +
                                 std::string(after, '\xF0') + std::string(after % 5, '\xBF');
        ASSERT_EQ(utf16_length(text), utf16_units_bytewise(text)) << ::testing::PrintToString(text);
      }
    }
  }
}

// A block sum holds 127 blocks of sixteen bytes: texts past that, of the bytes that count most
// (two units each) and of every byte value, must not overflow a lane.
TEST(Utf16Length, LongTextsOfEveryByteValue) {
  std::string every;
  for (int round = 0; round < 40; ++round) {
    for (int b = 0; b < 256; ++b) every += static_cast<char>((b * 37 + round) & 0xFF);
  }
  for (const std::size_t length : {2031, 2032, 2033, 4064, 4100, 10'000}) {
    EXPECT_EQ(utf16_length(std::string(length, '\xFF')), 2 * length);
    const std::string_view mixed = std::string_view(every).substr(0, length);
    EXPECT_EQ(utf16_length(mixed), utf16_units_bytewise(mixed)) << length;
  }
  EXPECT_EQ(utf16_length(every), utf16_units_bytewise(every));
  std::string emoji;
  for (int i = 0; i < 3000; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_EQ(utf16_length(emoji), 6000u);
}

// Trimming reads code points through decode_utf8; bytes that are not UTF-8 stop it.
TEST(TrimUnicodeWhitespace, StopsAtBytesThatAreNotUtf8) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\xC2\x85x\xE2\x80\xA9", "x"},  // U+0085 and U+2029 at the ends
      {" \xFF ", "\xFF"},
      {"\xE3\x80\x80\xE3\x80", "\xE3\x80"},  // a truncated U+3000 is not white space
  };
  for (auto [text, trimmed] : cases) {
    EXPECT_EQ(trim_unicode_whitespace(text), trimmed)
        << ::testing::PrintToString(std::string(text));
  }
}

}  // namespace
}  // namespace vexo
