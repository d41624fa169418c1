/*
 * Checks a JSON library from both ends: text read into a generic value tree or straight into C++
 * types, and both written back as text. The early tests cover syntax, values, writing and number
 * widths; the later ones declare small structs, enumerations and a variant, describe them through
 * specializations of the library's templates, and read and write them. Failures are compared as
 * whole strings, so wording, line and column are all part of what is pinned down. The
 * specializations stand between the test blocks, because each must be declared before the first
 * test that uses its type.
 */
#include "vexo/foundation/json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <variant>

namespace {

using vexo::json::Value;
namespace json = vexo::json;

// Folds success and failure into one string, so a table row can expect either "ok" or an exact
// error text.
std::string failure(std::string_view text) {
  auto v = json::parse(text);
  return v ? "ok" : v.error().text();
}

// The same for a typed read, where the text may come from a syntax fault or from a value that does
// not suit T.
template <class T>
std::string read_failure(std::string_view text) {
  auto v = json::read_document<T>(text);
  return v ? "ok" : v.error().text();
}

// A depth of 3 gives "[[[]]]": the depth counts the innermost, empty array too.
std::string nested_arrays(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// ---- syntax -------------------------------------------------------------------------------------

TEST(JsonSyntax, FailuresCarryTheirTextAndThePositionOfTheFaultyByte) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[trve]", "expected ident at line 1 column 4"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"/* c */ 1", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\x28\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xe2\x82", "EOF while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1}x", "trailing characters at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[\n1,\n x]", "expected value at line 3 column 2"},
      {"{\n  \"a\": [1,\n   2,]\n}", "trailing comma at line 3 column 6"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(failure(text), expected) << text;
}

TEST(JsonSyntax, AcceptsWhitespaceAroundTheDocumentAndEveryEscape) {
  EXPECT_EQ(failure(" \t\r\n{ \"a\" : [ 1 , 2 ] }\n\n"), "ok");
  auto v = json::parse(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00\u0000")");
  ASSERT_TRUE(v);
  // The length is given because the text ends in a NUL, which a plain literal would drop. The 16
  // bytes are eight short escapes, A, two for the accented letter, four for the surrogate pair
  // joined into one character, and the NUL.
  EXPECT_EQ(v->as_string(), std::string("\"\\/\b\f\n\r\tA\xc3\xa9\xf0\x9f\x98\x80\0", 16));
  EXPECT_EQ(json::parse("\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"")->as_string(),
            "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
}

// Plain bytes are skipped a word at a time: a fault or escape must be found at its own byte
// wherever it falls in the word, and DEL is as plain as any printable byte.
TEST(JsonSyntax, StringBytesAreJudgedAtEveryOffsetOfALongRun) {
  for (std::size_t k = 0; k < 40; ++k) {
    const std::string run(k, 'a');
    SCOPED_TRACE(k);
    // The opening quote and k letters come first, so the bad byte is at k + 2: with k = 3 it is
    // the fifth byte.
    EXPECT_EQ(failure("\"" + run + "\x01\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(k + 2));
    EXPECT_EQ(failure("\"" + run + "\xff\""),
              "invalid unicode code point at line 1 column " + std::to_string(k + 2));
    // Here the closing quote is missing, and the column is the count of bytes present: the quote
    // plus k letters.
    EXPECT_EQ(failure("\"" + run),
              "EOF while parsing a string at line 1 column " + std::to_string(k + 1));
    // The run is repeated after the escape, so the scan also has to restart correctly from an
    // offset that the escape has shifted.
    const std::string plain = run + "\x7f~ \xc3\xa9" + run;
    auto escaped = json::parse("\"" + run + "\\n" + plain + "\\\"\"");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->as_string(), run + "\n" + plain + "\"");
  }
}

// Containers are assembled per depth: siblings, deeper and shallower ones must not mix.
TEST(JsonValue, NestedContainersKeepTheirOwnElements) {
  // Written back byte for byte, so an element that landed in the wrong container, or an empty
  // container that was lost, changes the text.
  constexpr std::string_view kText =
      R"({"a":[[1,[2]],[3],{"b":[4,{"c":[]}],"b2":{}}],"d":{"e":[5,[6,[7]]]},"f":[]})";
  auto v = json::parse(kText);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write_compact(*v), kText);
}

TEST(JsonSyntax, NestingStopsOnEnteringThe128thLevel) {
  EXPECT_EQ(failure(nested_arrays(127)), "ok");
  EXPECT_EQ(failure(nested_arrays(128)), "recursion limit exceeded at line 1 column 128");
  // Objects count as levels just as arrays do. Each opening piece is 5 bytes, so 127 of them take
  // 635 bytes, and the bracket that would open level 128 is at column 636.
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  EXPECT_EQ(failure(objects + "1" + std::string(127, '}')), "ok");
  EXPECT_EQ(failure(objects + "[]" + std::string(127, '}')),
            "recursion limit exceeded at line 1 column 636");
  // Deep input far past the limit fails at the limit, without recursing further.
  EXPECT_EQ(failure(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
}

// ---- values -------------------------------------------------------------------------------------

// Integers of every length up to twenty digits, cut by the bytes next to the digits in ASCII
// ('/' and ':'), by a fraction and by an exponent, read as the standard conversion reads them.
TEST(JsonValue, IntegersOfEveryLengthAndWhatEndsThem) {
  // Prefixes of up to 19 digits fit in 64 unsigned bits; the full 20 digits, about 9.9e19, exceed
  // the limit of about 1.8e19 and take the floating-point branch below.
  const std::string digits = "98765432109876543210";
  for (std::size_t n = 1; n <= digits.size(); ++n) {
    const std::string text = digits.substr(0, n);
    std::uint64_t expected = 0;
    const bool fits = std::from_chars(text.data(), text.data() + n, expected).ec == std::errc{};
    // The same number ends once at a comma and once at a bracket. The second is the one checked,
    // so the first must also have left the reader in the right place.
    auto list = json::parse("[" + text + "," + text + "]");
    ASSERT_TRUE(list) << n;
    if (fits) {
      EXPECT_EQ(list->as_array()[1].as_u64(), expected) << n;
    } else {
      EXPECT_EQ(list->as_array()[1].as_f64(), std::stod(text)) << n;
    }
    EXPECT_EQ(json::parse(text + ".5")->as_f64(), std::stod(text + ".5")) << n;
    EXPECT_EQ(json::parse(text + "e1")->as_f64(), std::stod(text + "e1")) << n;
    for (char stop : {'/', ':'}) {
      // The bracket is column 1 and the digits end at n + 1, so the stop byte is at n + 2: "[9/1]"
      // fails at column 3. A digit test that is off by one at either end would take the byte as
      // part of the number.
      EXPECT_EQ(failure("[" + text + stop + "1]"),
                "expected `,` or `]` at line 1 column " + std::to_string(n + 2))
          << n << stop;
    }
  }
}

// The spelling decides the kind: a plain non-negative integer is u64, a negative one i64, and a
// fraction or exponent makes it f64 even when the value is whole. "-0" is f64 because an integer
// cannot keep the sign, and an integer one past either 64-bit limit falls back to f64.
TEST(JsonValue, HoldsNumbersByHowTheyAreWritten) {
  EXPECT_TRUE(json::parse("18446744073709551615")->is_u64());
  EXPECT_TRUE(json::parse("-9223372036854775808")->is_i64());
  EXPECT_TRUE(json::parse("1.0")->is_f64());
  EXPECT_TRUE(json::parse("1e2")->is_f64());
  EXPECT_TRUE(json::parse("-0")->is_f64());
  EXPECT_TRUE(json::parse("18446744073709551616")->is_f64());
  EXPECT_TRUE(json::parse("-9223372036854775809")->is_f64());
  EXPECT_EQ(json::parse("-7")->as_i64(), -7);
  // Too small a magnitude rounds to zero, while too large a one, such as 1e400, is a failure.
  EXPECT_EQ(json::parse("1e-400")->as_f64(), 0.0);
  // A non-negative int is held as u64, as the parser holds it, so values built in code compare
  // equal to parsed ones.
  EXPECT_EQ(Value(5), Value(std::uint64_t{5}));
  EXPECT_TRUE(Value(-5).is_i64());
}

// A repeated key takes the later value but stays where it first stood: b keeps its place before a
// and ends up as 3.
TEST(JsonValue, ObjectsKeepInputOrderAndTheLaterOfRepeatedKeys) {
  auto v = json::parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write_compact(*v), R"({"b":3,"a":2})");
  json::sort_keys(*v);
  EXPECT_EQ(json::write_compact(*v), R"({"a":2,"b":3})");

  // Past the size where the reader indexes members, repetition behaves the same.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Repeats two of the 40 keys, one early and one late, so 42 members are read and 40 remain. k30
  // must still be found at index 30.
  text += "\"k3\":\"last\",\"k30\":null}";
  auto big = json::parse(text);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->as_object().size(), 40U);
  EXPECT_EQ(big->find("k3")->as_string(), "last");
  EXPECT_TRUE(big->find("k30")->is_null());
  EXPECT_EQ(big->as_object()[30].first, "k30");
}

TEST(JsonValue, CompactAndPrettyForms) {
  auto v = json::parse(R"( { "z" : [ 1 , -2 , 2.5 , true , null , { } , [ ] ] , "a" : "x" } )");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write_compact(*v), R"({"z":[1,-2,2.5,true,null,{},[]],"a":"x"})");
  // Two spaces for each level and no newline at the end; empty containers stay on one line.
  EXPECT_EQ(json::write_pretty(*v),
            "{\n  \"z\": [\n    1,\n    -2,\n    2.5,\n    true,\n    null,\n    {},\n    []\n"
            "  ],\n  \"a\": \"x\"\n}");
  EXPECT_EQ(json::write_pretty(Value(json::Array{})), "[]");
}

// Copies are deep and independent, a move leaves its source as it was built to, and a value may
// take one of its own children (the child is moved out before the parent's storage goes).
TEST(JsonValue, CopiesMovesAndTakingItsOwnChild) {
  // The string is meant to exceed the small-string buffer and own heap storage, so a copy that
  // shared storage would let the edit below show in the original.
  const Value original =
      *json::parse(R"({"list":[1,-2,2.5,"a string longer than sso",null,{"k":[true]}]})");
  Value copy = original;
  copy.as_object()[0].second.as_array()[3].as_string() += "!";
  EXPECT_EQ(json::write_compact(original),
            R"({"list":[1,-2,2.5,"a string longer than sso",null,{"k":[true]}]})");
  EXPECT_NE(copy, original);

  Value moved = std::move(copy);
  EXPECT_EQ(moved.as_object()[0].second.as_array()[3].as_string(), "a string longer than sso!");

  // Starts as a number, so the assignment has to change the kind held as well as the content.
  Value assigned = 7;
  assigned = original;
  EXPECT_EQ(assigned, original);
  const Value& itself = assigned;  // through a reference, as a self-assignment usually comes
  assigned = itself;               // self-assignment keeps the value
  EXPECT_EQ(assigned, original);

  Value parent = original;
  parent = std::move(parent.as_object()[0].second);
  EXPECT_EQ(json::write_compact(parent),
            R"([1,-2,2.5,"a string longer than sso",null,{"k":[true]}])");
  // Reaches three levels down: element 5 is {"k":[true]}, its first member holds [true], and
  // element 0 of that is the bare true. All the storage on the way belongs to the value being
  // replaced.
  parent = std::move(parent.as_array()[5].as_object()[0].second.as_array()[0]);
  EXPECT_EQ(parent, Value(true));

  Value text("x");
  // An accessor for the wrong kind throws; it does not convert.
  EXPECT_THROW((void)text.as_u64(), std::bad_variant_access);
  EXPECT_NE(Value(1), Value(1.0));  // kinds differ
  EXPECT_EQ(Value(), Value(nullptr));
}

TEST(JsonValue, SetAndFind) {
  // A default value is null; the first set turns it into an object. Setting b again replaces the
  // value in place, so b stays ahead of a.
  Value v;
  v.set("b", 1);
  v.set("a", "x");
  v.set("b", true);
  EXPECT_EQ(json::write_compact(v), R"({"b":true,"a":"x"})");
  EXPECT_EQ(v.find("missing"), nullptr);
  // Looking up a key in something that is not an object gives a null pointer, the same as a
  // missing key, and does not throw.
  EXPECT_EQ(Value(3).find("a"), nullptr);
}

// ---- writing ------------------------------------------------------------------------------------

TEST(JsonWriter, EscapesExactlyTheQuotationMarkReverseSolidusAndControlCharacters) {
  // The length 13 covers the literal, and the NUL is added behind it. The slash, DEL and the two
  // bytes of the accented letter must come out unchanged.
  const std::string text = std::string("\"\\\b\t\n\f\r\x01\x1f/\x7f\xc3\xa9", 13) + '\0';
  EXPECT_EQ(json::write_compact(Value(text)),
            std::string("\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f\xc3\xa9\\u0000\""));
  EXPECT_EQ(json::write_compact(Value("tab\there")), "\"tab\\there\"");
}

// The string form as it is defined, one byte at a time.
std::string escaped_bytewise(std::string_view s) {
  // The two strings run in parallel: the newline is at index 4 of kShort, and index 4 of kLetters
  // is the n that follows the backslash.
  constexpr std::string_view kShort = "\"\\\b\t\n\f\r";
  constexpr std::string_view kLetters = "\"\\btnfr";
  std::string out = "\"";
  for (const char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters below; the unsigned copy prevents that.
    const auto byte = static_cast<unsigned char>(c);
    if (const auto at = kShort.find(c); at != std::string_view::npos) {
      out += '\\';
      out += kLetters[at];
    } else if (byte < 0x20) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", byte);
      out += code;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Runs that need no escape are passed over many bytes at a time: each byte value, at every
// offset of a block or a word and beside bytes that look like it (0x20, 0x7F, 0x80 and up),
// must come out as the byte-at-a-time form has it.
TEST(JsonWriter, EveryByteAtEveryOffsetOfALongRunIsWrittenAsTheByteAtATimeForm) {
  // The number of leading spaces moves the byte through every offset, and the 0xA0 bytes behind it
  // are spaces with the high bit set, which a block test that ignores that bit would confuse. The
  // last tail holds another quotation mark further on, so the scan has to pick up again after the
  // first escape.
  for (int b = 0; b < 256; ++b) {
    for (std::size_t before = 0; before <= 40; ++before) {
      for (const std::string_view after : {"", " ", "\x7f\x80\xff!", "xxxxxxxxxxxxxxxxxxx\"y"}) {
        const std::string text = std::string(before, ' ') + static_cast<char>(b) +
                                 std::string(before % 3, '\xA0') + std::string(after);
        // Starts with text already in place: append_string has to add to the string and leave what
        // is there.
        std::string out = "prefix";
        json::append_string(out, text);
        // An assertion that ends the test at once, since one mistake could otherwise be reported
        // for many of the 41984 combinations.
        ASSERT_EQ(out, "prefix" + escaped_bytewise(text)) << b << " after " << before;
      }
    }
  }
  std::string every;
  for (int round = 0; round < 20; ++round) {
    // 31 is odd, so b * 31 runs through all 256 byte values once in each round, in scattered
    // order, and round shifts them. Escaped and plain bytes are thus mixed over 5120 bytes.
    for (int b = 0; b < 256; ++b) every += static_cast<char>((b * 31 + round) & 0xFF);
  }
  EXPECT_EQ(json::write_compact(Value(every)), escaped_bytewise(every));
}

TEST(JsonWriter, FloatFormsFollowTheWidth) {
  // A float is written with the digits its own width needs, so 0.1F is "0.1" and not the longer
  // double expansion. Whole values keep ".0", which makes them read back as floating point, and
  // NaN and infinity become null because JSON has no number for them. Exponents start at 1e13 on
  // the large side and below 1e-6 on the small side.
  const std::pair<float, std::string_view> f32_cases[] = {
      {0.5F, "0.5"},
      {1.0F, "1.0"},
      {100.0F, "100.0"},
      {1e-7F, "1e-7"},
      {1.5e-7F, "1.5e-7"},
      {1e-6F, "0.000001"},
      {1e12F, "1000000000000.0"},
      {1e13F, "1e+13"},
      {0.1F, "0.1"},
      {-2.25F, "-2.25"},
      {16777216.0F, "16777216.0"},
      {3.4028235e38F, "3.4028235e+38"},
      {0.0F, "0.0"},
      {-0.0F, "-0.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [f, expected] : f32_cases) EXPECT_EQ(json::to_compact(f), expected) << f;

  // Doubles switch at other points: 1e15 is still written out and 1e16 is not, and 1e-6, plain as
  // a float, already takes an exponent here.
  const std::pair<double, std::string_view> f64_cases[] = {
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-0.0, "-0.0"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [d, expected] : f64_cases) EXPECT_EQ(json::to_compact(d), expected) << d;
}

TEST(JsonWriter, IntegersArePlainDecimal) {
  // The largest u64 and the smallest i64 lose digits in any detour through double, so the exact
  // text shows that there is none.
  EXPECT_EQ(json::to_compact(std::uint64_t{18446744073709551615ULL}), "18446744073709551615");
  EXPECT_EQ(json::to_compact(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(json::to_compact(std::uint8_t{0}), "0");
}

// ---- numbers read by width -------------------------------------------------------------------

TEST(JsonNumbers, IntegerWidthsAndTheirFailures) {
  // "Invalid value" means the right kind of number but outside the width; "invalid type" means
  // another kind altogether. For scalars the column is that of their last byte, so 256 fails at
  // column 3 and the string "5" at its closing quote.
  EXPECT_EQ(read_failure<std::uint8_t>("256"),
            "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(read_failure<std::uint16_t>("65536"),
            "invalid value: integer `65536`, expected u16 at line 1 column 5");
  EXPECT_EQ(read_failure<std::uint32_t>("4294967296"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(read_failure<std::uint32_t>("18446744073709551615"),
            "invalid value: integer `18446744073709551615`, expected u32 at line 1 column 20");
  EXPECT_EQ(read_failure<std::uint64_t>(" -1"),
            "invalid value: integer `-1`, expected u64 at line 1 column 3");
  EXPECT_EQ(read_failure<std::uint64_t>("1.5"),
            "invalid type: floating point `1.5`, expected u64 at line 1 column 3");
  EXPECT_EQ(read_failure<std::uint64_t>("1e2"),
            "invalid type: floating point `100.0`, expected u64 at line 1 column 3");
  EXPECT_EQ(read_failure<std::uint64_t>("-0"),
            "invalid type: floating point `-0.0`, expected u64 at line 1 column 2");
  // Too big for u64, the number has already become a double when its kind is judged, so the
  // failure calls it floating point and prints the rounded value.
  EXPECT_EQ(read_failure<std::uint64_t>("18446744073709551616"),
            "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column "
            "20");
  // Messages spell the number out without an exponent, unlike the writer, which gives 1e-7 for the
  // same value.
  EXPECT_EQ(read_failure<std::uint64_t>("1e-7"),
            "invalid type: floating point `0.0000001`, expected u64 at line 1 column 4");
  EXPECT_EQ(read_failure<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  // One below the smallest i64 takes the same path: it is a double first, hence a type failure and
  // not a range failure.
  EXPECT_EQ(read_failure<std::int64_t>("-9223372036854775809"),
            "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column "
            "20");
  EXPECT_EQ(read_failure<std::int8_t>("-129"),
            "invalid value: integer `-129`, expected i8 at line 1 column 4");
  EXPECT_EQ(read_failure<std::int32_t>("2147483648"),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  EXPECT_EQ(read_failure<std::uint64_t>("\"5\""),
            "invalid type: string \"5\", expected u64 at line 1 column 3");
  EXPECT_EQ(read_failure<std::uint64_t>("true"),
            "invalid type: boolean `true`, expected u64 at line 1 column 4");
  EXPECT_EQ(read_failure<std::uint64_t>("null"),
            "invalid type: unit value, expected u64 at line 1 column 4");
  // A container is refused at its opening byte, before its content is read, hence column 1.
  EXPECT_EQ(read_failure<std::uint64_t>("[1]"),
            "invalid type: sequence, expected u64 at line 1 column 1");
  EXPECT_EQ(read_failure<std::uint64_t>("{}"),
            "invalid type: map, expected u64 at line 1 column 1");

  // The limits themselves are accepted, so the ranges above are inclusive.
  EXPECT_EQ(*json::read_document<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(*json::read_document<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*json::read_document<std::uint32_t>("4294967295"), 4294967295U);
  EXPECT_EQ(*json::read_document<std::int8_t>("-128"), -128);
}

TEST(JsonNumbers, FloatsAreRoundedOnceToTheirWidth) {
  EXPECT_EQ(*json::read_document<float>("0.1"), 0.1F);
  EXPECT_EQ(json::to_compact(*json::read_document<float>("1")), "1.0");
  // Just above the midpoint between 1 and the next float: rounding through a double would
  // land on the midpoint and then on 1.
  EXPECT_EQ(*json::read_document<float>("1.00000005960464478"), 1.00000011920928955078125F);
  // Integers are valid input for a floating-point target, even those that no 64-bit integer can
  // hold; 2 to the power 64 is exact as a double.
  EXPECT_EQ(*json::read_document<double>("18446744073709551616"), 18446744073709551616.0);
  EXPECT_EQ(*json::read_document<double>("-3"), -3.0);
  EXPECT_EQ(*json::read_document<float>("1e-50"), 0.0F);
  // Underflow goes to zero but keeps the sign, which needs signbit because -0.0 compares equal to
  // 0.0.
  EXPECT_TRUE(std::signbit(*json::read_document<float>("-1e-50")));
  EXPECT_EQ(*json::read_document<float>("3.4028235e38"), std::numeric_limits<float>::max());
  // Range is judged by the target: a double could hold 3.5e38, but the largest float is about
  // 3.4e38.
  EXPECT_EQ(read_failure<float>("3.5e38"), "number out of range at line 1 column 6");
  EXPECT_EQ(read_failure<double>("1e309"), "number out of range at line 1 column 5");
  EXPECT_EQ(read_failure<float>("\"1\""),
            "invalid type: string \"1\", expected f32 at line 1 column 3");
  EXPECT_EQ(read_failure<double>("null"),
            "invalid type: unit value, expected f64 at line 1 column 4");
  // The value writer gives a 32-bit float's exact value.
  EXPECT_EQ(json::write_compact(json::to_value(0.1F)), "0.10000000149011612");
  // The tree gets a null for NaN, in line with the text writer.
  EXPECT_TRUE(json::to_value(std::numeric_limits<double>::quiet_NaN()).is_null());
}

TEST(JsonNumbers, FoundStringsAreEscapedInFailures) {
  EXPECT_EQ(
      read_failure<bool>(R"("a\"b\\c\n\u0001")"),
      "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\", expected a boolean at line 1 column 17");
}

// ---- records ------------------------------------------------------------------------------------

struct ModelFile {
  std::string path;
  std::string digest;
  std::uint64_t size = 0;
  // Lets the tests compare whole records in one expectation.
  bool operator==(const ModelFile&) const = default;
};

// A record inside a record, with one required and one optional member.
struct Artifact {
  ModelFile file;
  std::optional<std::string> source;
};

// One member of each kind the reader has to handle: scalars, a nested record, sequences, a map, a
// fixed-size array and a free-form value.
struct Variant {
  std::string id;
  std::optional<ModelFile> artifact;
  std::vector<ModelFile> parts;
  std::vector<std::string> supporting;
  std::map<std::string, double> metrics;
  bool enabled = false;
  // The initializer is the default: when the key is absent, this 0.5 is what remains.
  float threshold = 0.5F;
  std::optional<std::array<std::uint64_t, 2>> size;
  // A free-form value needs no std::optional around it, because its default null serves as absent.
  Value example;
};

struct Lenient {
  std::string name;
  std::optional<std::string> note;
  std::optional<ModelFile> strict_file;
};

enum class Format { Onnx, Gguf, Safetensors };
// With a single name the failure text reads "expected" and that name, without "one of".
enum class Registry { Huggingface };

struct Example {
  Value input;
};

// Puts free-form values inside records inside a sequence, so the nesting limit can be tested
// across all of them.
struct Manifest {
  Format format = Format::Onnx;
  std::vector<Example> examples;
};

}  // namespace

// The unnamed namespace is closed for this, because a specialization has to be declared in a
// namespace that encloses its template. Inside the struct, required is found without a prefix
// since the struct belongs to the library's namespace.
template <>
struct json::Record<ModelFile> {
  // The phrase that follows "expected" when the input is not a record at all, such as a bare 5.
  static constexpr std::string_view expectation = "struct ModelFile";
  // The order of this list matters: it is the order of the written members, of the elements in the
  // positional form, and of the names in failure texts. fields is called with its namespace
  // because the plain name would find the member being declared.
  static constexpr auto fields =
      json::fields(required("path", &ModelFile::path), required("digest", &ModelFile::digest),
                   required("size", &ModelFile::size));
};

template <>
struct json::Record<Artifact> {
  // The text need not match the C++ type name; it shows up only in messages.
  static constexpr std::string_view expectation = "struct ModelRegistryArtifact";
  static constexpr auto fields =
      json::fields(required("file", &Artifact::file), optional("source", &Artifact::source));
};

template <>
struct json::Record<Variant> {
  static constexpr std::string_view expectation = "struct ModelVariant";
  // The three kinds differ in what they accept. A required key must be present; an optional one
  // may be absent or null; a defaulted one may be absent, which keeps the member's initializer,
  // but null is refused. Only parts asks to be left out when empty, so supporting and metrics are
  // written as [] and {}.
  static constexpr auto fields = json::fields(
      required("id", &Variant::id), optional("artifact", &Variant::artifact),
      defaulted("parts", &Variant::parts).omit_if_empty(),
      defaulted("supporting", &Variant::supporting), defaulted("metrics", &Variant::metrics),
      defaulted("enabled", &Variant::enabled), defaulted("threshold", &Variant::threshold),
      optional("size", &Variant::size), optional("example", &Variant::example));
};

template <>
struct json::Record<Lenient> {
  static constexpr std::string_view expectation = "struct Lenient";
  // Without this member a record refuses keys it does not know, as ModelFile does.
  static constexpr bool deny_unknown_fields = false;
  // note is written as null when it has no value. strictFile may be absent but may not be null,
  // although its member is optional.
  static constexpr auto fields = json::fields(
      required("name", &Lenient::name), optional("note", &Lenient::note).write_null_when_absent(),
      optional("strictFile", &Lenient::strict_file).null_refused());
};

template <>
struct json::Enum<Format> {
  // Maps each enumerator to its name in the text, for both reading and writing; failures list the
  // names in this order.
  static constexpr std::array values = {
      std::pair{Format::Onnx, std::string_view{"onnx"}},
      std::pair{Format::Gguf, std::string_view{"gguf"}},
      std::pair{Format::Safetensors, std::string_view{"safetensors"}}};
};

template <>
struct json::Enum<Registry> {
  static constexpr std::array values = {
      std::pair{Registry::Huggingface, std::string_view{"huggingface"}}};
};

template <>
struct json::Record<Example> {
  static constexpr std::string_view expectation = "struct ModelExample";
  static constexpr auto fields = json::fields(required("input", &Example::input));
};

template <>
struct json::Record<Manifest> {
  static constexpr std::string_view expectation = "struct ModelManifest";
  // examples is defaulted, so a manifest that consists of a format alone is complete.
  static constexpr auto fields = json::fields(required("format", &Manifest::format),
                                              defaulted("examples", &Manifest::examples));
};

namespace {

TEST(JsonRecord, ReadsKeysInAnyOrderAndWritesThemInDeclaredOrder) {
  // The keys arrive in the reverse of the declared order. The text writer goes by the declaration,
  // while to_value gives its members sorted by name, hence digest first in that output.
  auto f = json::read_document<ModelFile>(R"({"size":5,"digest":"d","path":"p"})");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (ModelFile{"p", "d", 5}));
  EXPECT_EQ(json::to_compact(*f), R"({"path":"p","digest":"d","size":5})");
  EXPECT_EQ(json::write_compact(json::to_value(*f)), R"({"digest":"d","path":"p","size":5})");
  EXPECT_EQ(json::to_pretty(*f), "{\n  \"path\": \"p\",\n  \"digest\": \"d\",\n  \"size\": 5\n}");
}

TEST(JsonRecord, RefusesUnknownRepeatedAndMissingKeys) {
  // An unknown key is reported at its closing quote: column 39 is the end of "url", and its value
  // is not looked at. A missing key can only be known at the closing brace, and of several missing
  // ones the first declared is named, so {"size":1} complains about path. A positional record that
  // is too short fails at the bracket, one that is too long at its first extra element.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"path":"p","digest":"d","size":1,"url":"u"})",
       "unknown field `url`, expected one of `path`, `digest`, `size` at line 1 column 39"},
      {R"({"path":"p"})", "missing field `digest` at line 1 column 12"},
      {R"({"size":1})", "missing field `path` at line 1 column 10"},
      {"5", "invalid type: integer `5`, expected struct ModelFile at line 1 column 1"},
      {"null", "invalid type: unit value, expected struct ModelFile at line 1 column 4"},
      {R"({"path":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"path":"p","digest":"d","size":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 34"},
      {R"(["p","d"])",
       "invalid length 2, expected struct ModelFile with 3 elements at line 1 "
       "column 9"},
      {R"(["p","d",1,2])", "trailing characters at line 1 column 12"},
      {R"(["p","d",1,])", "trailing comma at line 1 column 12"},
      {R"([])", "invalid length 0, expected struct ModelFile with 3 elements at line 1 column 2"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_failure<ModelFile>(text), expected);
  EXPECT_EQ(read_failure<Artifact>(R"({"file":["p","d",1],"x":1})"),
            "unknown field `x`, expected `file` or `source` at line 1 column 23");
  // Repeated even when both values are null.
  EXPECT_EQ(read_failure<Artifact>(R"({"source":null,"file":["p","d",1],"source":null})"),
            "duplicate field `source` at line 1 column 42");
}

TEST(JsonRecord, PositionalFormReadsLikeTheObjectForm) {
  EXPECT_EQ(*json::read_document<ModelFile>(R"(["p","d",5])"), (ModelFile{"p", "d", 5}));
  // Both levels use the positional form here. The outer array stops after file, which is allowed
  // because the one remaining field is optional.
  auto a = json::read_document<Artifact>(R"([["p","d",5]])");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->source);
  EXPECT_EQ(json::to_compact(*a), R"({"file":{"path":"p","digest":"d","size":5}})");
  // Elements go to id, artifact, parts and supporting in turn; the fields after them keep their
  // defaults, as the threshold shows.
  auto v = json::read_document<Variant>(R"(["v", null, [], ["s"]])");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->supporting, std::vector<std::string>{"s"});
  EXPECT_EQ(v->threshold, 0.5F);
}

TEST(JsonRecord, PresenceClassesOnReadAndWrite) {
  // For an optional member an explicit null reads the same as a missing key.
  auto v = json::read_document<Variant>(R"({"id":"v","artifact":null,"size":null})");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->artifact);
  EXPECT_FALSE(v->size);
  // Absent optional values are left out, empty `parts` too; other defaults are written.
  EXPECT_EQ(json::to_compact(*v),
            R"({"id":"v","supporting":[],"metrics":{},"enabled":false,"threshold":0.5})");
  EXPECT_EQ(json::write_compact(json::to_value(*v)),
            R"({"enabled":false,"id":"v","metrics":{},"supporting":[],"threshold":0.5})");

  // supporting is defaulted, not optional: it may be missing, but a null is a value of the wrong
  // type.
  EXPECT_EQ(read_failure<Variant>(R"({"id":"v","supporting":null})"),
            "invalid type: unit value, expected a sequence at line 1 column 27");
  // Formats that name a found null "null" ask the reader for that word.
  EXPECT_EQ(json::read_document<Variant>(R"({"id":"v","supporting":null})",
                                         {.null_name = json::NullName::Null})
                .error()
                .text(),
            "invalid type: null, expected a sequence at line 1 column 27");
  EXPECT_EQ(read_failure<Variant>(R"({"id":"v","metrics":[]})"),
            "invalid type: sequence, expected a map at line 1 column 21");
  EXPECT_EQ(read_failure<Variant>(R"({"id":"v","enabled":"yes"})"),
            "invalid type: string \"yes\", expected a boolean at line 1 column 25");
  // An n commits the reader to null, so the fault is in the spelling, at the brace that stands
  // where the last letter should be.
  EXPECT_EQ(read_failure<Variant>(R"({"id":"v","artifact":nul})"),
            "expected ident at line 1 column 25");
}

TEST(JsonRecord, MembersOfEveryKind) {
  // The input strays from the written form on purpose: threshold is an integer, metrics repeats b,
  // and parts holds a positional record. The output shows 1.0, the later b after a, and the record
  // as an object, with the keys of example sorted at both levels.
  auto v = json::read_document<Variant>(R"({
    "id": "v",
    "threshold": 1,
    "metrics": {"b": 2, "a": 1.5, "b": 3},
    "parts": [["p", "d", 1]],
    "size": [640, 480],
    "example": {"z": [1, {"y": null, "x": -1}], "a": "s"}
  })");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(json::to_compact(*v),
            R"({"id":"v","parts":[{"path":"p","digest":"d","size":1}],"supporting":[],)"
            R"("metrics":{"a":1.5,"b":3.0},"enabled":false,"threshold":1.0,"size":[640,480],)"
            R"("example":{"a":"s","z":[1,{"x":-1,"y":null}]}})");
  // A fixed-size array is strict in both directions: one element too few fails at the bracket, one
  // too many at the extra element.
  EXPECT_EQ(read_failure<Variant>(R"({"id":"v","size":[1]})"),
            "invalid length 1, expected an array of length 2 at line 1 column 20");
  EXPECT_EQ(read_failure<Variant>(R"({"id":"v","size":[1,2,3]})"),
            "trailing characters at line 1 column 23");
  EXPECT_EQ(read_failure<Variant>(R"({"id":"v","size":"x"})"),
            "invalid type: string \"x\", expected an array of length 2 at line 1 column 20");
}

TEST(JsonRecord, LenientRecordsSkipUnknownKeysAndCanWriteAbsentAsNull) {
  // The unknown key holds nested containers, so skipping has to find the end of the whole value
  // before it can go on to name.
  auto l = json::read_document<Lenient>(R"({"extra":{"deep":[1,{"a":2}]},"name":"n","note":null})");
  ASSERT_TRUE(l);
  EXPECT_EQ(json::to_compact(*l), R"({"name":"n","note":null})");
  EXPECT_EQ(json::write_compact(json::to_value(*l)), R"({"name":"n","note":null})");
  // Leniency covers unknown keys only; a known key that is repeated still fails.
  EXPECT_EQ(read_failure<Lenient>(R"({"name":"n","name":"m"})"),
            "duplicate field `name` at line 1 column 18");
  // A skipped value must still be well-formed: the brace at column 24 stands where an array
  // element is due.
  EXPECT_EQ(read_failure<Lenient>(R"({"name":"n","extra":[1,}"])"),
            "expected value at line 1 column 24");
  EXPECT_EQ(read_failure<Lenient>(R"({"name":"n","strictFile":null})"),
            "invalid type: unit value, expected struct ModelFile at line 1 column 29");
  // Leaving the key out is accepted, in contrast to the null just above.
  EXPECT_TRUE(json::read_document<Lenient>(R"({"name":"n"})"));
}

TEST(JsonRecord, NestingCountsEveryLevelTheRecordsOpen) {
  auto manifest = [](int depth) {
    // The outer object, the examples array and the example object take three levels, so 124 arrays
    // reach 127 and pass, and 125 reach 128. The text before the arrays is 38 bytes long, which
    // puts the 125th bracket at column 163.
    return R"({"format":"onnx","examples":[{"input":)" + nested_arrays(depth) + "}]}";
  };
  EXPECT_TRUE(json::read_document<Manifest>(manifest(124)));
  EXPECT_EQ(read_failure<Manifest>(manifest(125)), "recursion limit exceeded at line 1 column 163");
  EXPECT_EQ(read_failure<Manifest>(R"({"format":{"onnx":null}})"), "ok");
}

TEST(JsonRecord, FreeFormMembersAreInMapFormWhateverTheirHeldOrder) {
  Example e;
  // z is set before a, and y before b, so any sorting shows. Writing through the record sorts at
  // both depths; writing the value directly, in the last line, keeps the order in which it was
  // built.
  e.input.set("z", 1);
  e.input.set("a", Value(json::Object{{"y", 1}, {"b", 2}}));
  EXPECT_EQ(json::to_compact(e), R"({"input":{"a":{"b":2,"y":1},"z":1}})");
  EXPECT_EQ(json::write_compact(json::to_value(e)), R"({"input":{"a":{"b":2,"y":1},"z":1}})");
  EXPECT_EQ(json::write_compact(e.input), R"({"z":1,"a":{"y":1,"b":2}})");
}

TEST(JsonRecord, FromValueReadsATreeWithoutPositions) {
  auto v = json::parse(R"({"size":5,"digest":"d","path":"p"})");
  ASSERT_TRUE(v);
  // The same field rules apply when the source is a tree and not text.
  EXPECT_EQ(*json::from_value<ModelFile>(*v), (ModelFile{"p", "d", 5}));
  // A tree has no lines or columns, so the failure text ends after the field name.
  auto bad = json::from_value<ModelFile>(Value(json::Object{{"path", "p"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "missing field `digest`");
}

// ---- enumerations
// --------------------------------------------------------------------------------

TEST(JsonEnum, StringAndOneKeyObjectForms) {
  EXPECT_EQ(*json::read_document<Format>(R"("gguf")"), Format::Gguf);
  // The one-key object is an equal way to write an enumerator, with null as its only accepted
  // content.
  EXPECT_EQ(*json::read_document<Format>(R"( { "gguf" : null } )"), Format::Gguf);
  EXPECT_EQ(json::to_compact(Format::Safetensors), R"("safetensors")");
  EXPECT_EQ(json::enum_name(Format::Onnx), "onnx");
  // An unknown name is reported at its closing quote. In the object form a second key is refused
  // at the comma, column 13, because a brace is due after the null. Input that is neither a string
  // nor an object, a bare null included, gives "expected value".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("ONNX")",
       "unknown variant `ONNX`, expected one of `onnx`, `gguf`, `safetensors` at line 1 column 6"},
      {R"({"onnx":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"onnx":null,"gguf":null})", "expected value at line 1 column 13"},
      {R"({"onnx" null})", "expected `:` at line 1 column 9"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({1:null})", "key must be a string at line 1 column 2"},
      {R"({"x":null})",
       "unknown variant `x`, expected one of `onnx`, `gguf`, `safetensors` at line 1 column 4"},
      {"3", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"[\"onnx\"]", "expected value at line 1 column 1"},
      {"{\"onnx\":null", "EOF while parsing an object at line 1 column 12"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_failure<Format>(text), expected);
  EXPECT_EQ(read_failure<Registry>(R"("hf")"),
            "unknown variant `hf`, expected `huggingface` at line 1 column 4");
  // Wrapped in an optional, null becomes valid and means that there is no value.
  EXPECT_EQ(read_failure<std::optional<Format>>("null"), "ok");
}

TEST(JsonEnum, TheObjectFormOpensALevel) {
  // Opens the arrays by hand, entering each one and stepping to its first element, so that the
  // reader already stands depth levels deep when it meets the enum. The closing brackets are never
  // read.
  auto read_at_depth = [](int depth) {
    const std::string text = std::string(depth, '[') + R"({"onnx":null})" + std::string(depth, ']');
    json::Reader reader(text);
    for (int i = 0; i < depth; ++i) {
      EXPECT_TRUE(reader.enter_array());
      EXPECT_TRUE(reader.next_element());
    }
    auto format = json::read<Format>(reader);
    return format ? std::string("ok") : format.error().text();
  };
  // The object adds one level: 126 arrays make 127, which passes; 127 arrays make 128, and the
  // brace at column 128 is refused.
  EXPECT_EQ(read_at_depth(126), "ok");
  EXPECT_EQ(read_at_depth(127), "recursion limit exceeded at line 1 column 128");
}

// ---- tagged unions
// -------------------------------------------------------------------------------

struct Scalar {};
// One required and one optional member, so failures for this alternative name two fields.
struct Dense {
  std::uint64_t length = 0;
  std::optional<std::string> label;
};
struct Texture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
using Shape = std::variant<Scalar, Dense, Texture>;

}  // namespace

template <>
struct json::Record<Scalar> {
  static constexpr std::string_view expectation = "struct Scalar";
  // The text that selects this alternative; each record in the variant has its own.
  static constexpr std::string_view tag_value = "scalar";
  // An empty list is allowed: the alternative consists of its tag alone, and each further key is
  // refused with "there are no fields".
  static constexpr auto fields = json::fields();
};

template <>
struct json::Record<Dense> {
  static constexpr std::string_view expectation = "struct Dense";
  static constexpr std::string_view tag_value = "dense_f32";
  static constexpr auto fields =
      json::fields(required("length", &Dense::length), optional("label", &Dense::label));
};

template <>
struct json::Record<Texture> {
  static constexpr std::string_view expectation = "struct Texture";
  static constexpr std::string_view tag_value = "texture_rgba8";
  static constexpr auto fields =
      json::fields(required("width", &Texture::width), required("height", &Texture::height));
};

template <>
struct json::Tagged<Shape> {
  // The key that holds the tag. It belongs to the union and is not listed in the fields of the
  // alternatives.
  static constexpr std::string_view tag = "kind";
  // Used when the input is neither an object nor an array, as with a bare 7.
  static constexpr std::string_view expectation = "internally tagged enum RenderOutputShape";
};

namespace {

TEST(JsonTagged, TheTagMayStandAnywhere) {
  // Members that come before the tag cannot be given a type until the tag is known, so the reader
  // must hold on to them. In the positional form the tag is the first element. All four inputs
  // have to give the same value, and the output puts the tag first whatever the input order.
  for (std::string_view text :
       {R"({"kind":"texture_rgba8","width":2,"height":3})",
        R"({"width":2,"kind":"texture_rgba8","height":3})",
        R"({"width":2,"height":3,"kind":"texture_rgba8"})", R"(["texture_rgba8",2,3])"}) {
    auto s = json::read_document<Shape>(text);
    ASSERT_TRUE(s) << text << ": " << s.error().text();
    ASSERT_TRUE(std::holds_alternative<Texture>(*s));
    EXPECT_EQ(std::get<Texture>(*s).height, 3U);
    EXPECT_EQ(json::to_compact(*s), R"({"kind":"texture_rgba8","width":2,"height":3})");
  }
  EXPECT_EQ(json::to_compact(Shape(Scalar{})), R"({"kind":"scalar"})");
  EXPECT_TRUE(std::holds_alternative<Scalar>(*json::read_document<Shape>(R"({"kind":"scalar"})")));
  // In tree form the keys are sorted: the optional label moves ahead of length, although it is
  // declared after it.
  EXPECT_EQ(json::write_compact(json::to_value(Shape(Dense{4, "x"}))),
            R"({"kind":"dense_f32","label":"x","length":4})");
}

TEST(JsonTagged, Failures) {
  // Positions must survive the wait for the tag: in {"length":"x","kind":"dense_f32"} the type of
  // length is judged only after kind is read, yet the failure points back to column 13, where "x"
  // ends. The tag is not counted as a field, so ["texture_rgba8",2] has length 1 of the 2
  // required.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"width":2,"height":3})", "missing field `kind` at line 1 column 22"},
      {R"({})", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"circle"})",
       "unknown variant `circle`, expected one of `scalar`, `dense_f32`, `texture_rgba8` at line 1 "
       "column 16"},
      {R"({"length":1,"kind":"circle"})",
       "unknown variant `circle`, expected one of `scalar`, `dense_f32`, `texture_rgba8` at line 1 "
       "column 27"},
      {R"({"kind":"scalar","kind":"scalar"})", "duplicate field `kind` at line 1 column 23"},
      {R"({"a":1,"kind":"scalar","kind":"scalar"})", "duplicate field `kind` at line 1 column 29"},
      {R"({"kind":1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"dense_f32"})", "missing field `length` at line 1 column 20"},
      {R"({"length":"x","kind":"dense_f32"})",
       "invalid type: string \"x\", expected u64 at line 1 column 13"},
      {R"({"kind":"dense_f32","length":1,"width":1})",
       "unknown field `width`, expected `length` or `label` at line 1 column 38"},
      {R"({"kind":"scalar","x":1})", "unknown field `x`, there are no fields at line 1 column 20"},
      {R"(["texture_rgba8",2])",
       "invalid length 1, expected struct Texture with 2 elements at line 1 column 19"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {"7",
       "invalid type: integer `7`, expected internally tagged enum RenderOutputShape at line 1 "
       "column 1"},
      {R"({"width":2,"kind":"texture_rgba8","height":3)",
       "EOF while parsing an object at line 1 column 44"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_failure<Shape>(text), expected);
}

// ---- a member type with its own codec -----------------------------------------------------------

struct Digest {
  // Holds the digits without the "sha256:" prefix, which exists only in the written form.
  std::string hex;
};

// Uses the type both directly and as a sequence element, since each takes its own way to the
// codec.
struct Signed {
  Digest digest;
  std::vector<Digest> parts;
};

}  // namespace

// Replaces the field description for types that are not records. All three functions have to agree
// on the same form, or text written by one route would not match the other.
template <>
struct json::Codec<Digest> {
  static json::Result<Digest> read(json::Reader& r) {
    // The argument is the phrase for "expected" when the input is not a string.
    auto text = r.read_string("a digest string");
    if (!text) return std::unexpected(std::move(text.error()));
    if (!text->starts_with("sha256:")) {
      // A string with the wrong prefix has the right type, so it is reported as an invalid value,
      // with the found text quoted.
      return std::unexpected(r.invalid_value(json::describe_string(*text), "a digest string"));
    }
    // "sha256:" has 7 characters, so "sha256:a" leaves "a".
    return Digest{text->substr(7)};
  }
  static void write(json::Writer& w, const Digest& d) { w.string("sha256:" + d.hex); }
  static json::Value to_value(const Digest& d) { return json::Value("sha256:" + d.hex); }
};

template <>
struct json::Record<Signed> {
  static constexpr std::string_view expectation = "struct Signed";
  // A plain tuple of descriptors serves as a field list as well.
  static constexpr auto fields =
      std::make_tuple(required("digest", &Signed::digest), defaulted("parts", &Signed::parts));
};

namespace {

TEST(JsonCodec, CustomMemberTypesTakePartInRecords) {
  // Covers the codec inside a sequence and as a direct member, with the declared order restored on
  // output.
  auto s = json::read_document<Signed>(R"({"parts":["sha256:b"],"digest":"sha256:a"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->digest.hex, "a");
  EXPECT_EQ(json::to_compact(*s), R"({"digest":"sha256:a","parts":["sha256:b"]})");
  // The position is that of the closing quote: 10 bytes up to the value and 7 for "md5:a" make 17.
  EXPECT_EQ(read_failure<Signed>(R"({"digest":"md5:a"})"),
            "invalid value: string \"md5:a\", expected a digest string at line 1 column 17");
  EXPECT_EQ(read_failure<Signed>(R"({"digest":1})"),
            "invalid type: integer `1`, expected a digest string at line 1 column 11");
}

// ---- a descriptor-like record: unknown keys skipped, every member in the signed value --------

struct Claim {
  // Both members are optional, so {} is a valid claim and differs from having no claim at all.
  std::optional<std::string> mode;
  std::optional<std::string> approval;
};

struct Descriptor {
  std::string protocol;
  std::vector<std::uint32_t> protocol_versions;
  std::string ns_id;
  std::optional<std::string> display_name;
  std::map<std::string, std::string> endpoints;
  // Free-form values under arbitrary names, which may have keys of their own called signature.
  std::map<std::string, Value> services;
  std::optional<Claim> claim;
  std::string signature;
};

}  // namespace

template <>
struct json::Record<Claim> {
  static constexpr std::string_view expectation = "struct ClaimInfo";
  static constexpr bool deny_unknown_fields = false;
  // Both members are written even without a value, so the set of keys in the output does not
  // depend on the input.
  static constexpr auto fields =
      json::fields(optional("mode", &Claim::mode).write_null_when_absent(),
                   optional("approval", &Claim::approval).write_null_when_absent());
};

template <>
struct json::Record<Descriptor> {
  static constexpr std::string_view expectation = "struct Descriptor";
  static constexpr bool deny_unknown_fields = false;
  // The optional members write null and no defaulted one is left out when empty, so the resulting
  // value has every key whatever the document omitted. The names here are those of the text and
  // differ from the member names.
  static constexpr auto fields = json::fields(
      required("protocol", &Descriptor::protocol),
      defaulted("protocolVersions", &Descriptor::protocol_versions),
      required("nsId", &Descriptor::ns_id),
      optional("displayName", &Descriptor::display_name).write_null_when_absent(),
      defaulted("endpoints", &Descriptor::endpoints), defaulted("services", &Descriptor::services),
      optional("claim", &Descriptor::claim).write_null_when_absent(),
      required("signature", &Descriptor::signature));
};

namespace {

// Goes from text to record to sorted value, so spacing, key order and unknown keys are gone before
// anything is written. A document that cannot be read returns its error text in place of the
// bytes, which lets the expectations below cover both outcomes.
std::string signing_bytes(std::string_view document) {
  auto d = json::read_document<Descriptor>(document);
  if (!d) return d.error().text();
  Value v = json::to_value(*d);
  auto& members = v.as_object();
  // Removes only the top-level signature, since a signature cannot be part of the bytes it covers;
  // a key of the same name deeper down stays.
  std::erase_if(members, [](const json::Member& m) { return m.first == "signature"; });
  return json::write_compact(v);
}

TEST(JsonRecord, SortedValueWithEveryMemberGivesDescriptorSigningBytes) {
  EXPECT_EQ(signing_bytes(R"({"protocol":"p","nsId":"n","signature":"s"})"),
            R"({"claim":null,"displayName":null,"endpoints":{},"nsId":"n","protocol":"p",)"
            R"("protocolVersions":[],"services":{}})");
  // Differs from the document below in spacing, key order, an explicit null, an unknown key and
  // the signature itself; none of these may change the bytes.
  EXPECT_EQ(signing_bytes(R"( {"signature":"t","zz":[1],"displayName":null,"nsId":"n",
                              "protocol":"p"} )"),
            signing_bytes(R"({"protocol":"p","nsId":"n","signature":"s"})"));
  // An empty claim becomes an object with two nulls, not null. 1.50 is written as 1.5, the later x
  // wins, services are sorted at both levels, and the signature inside b is kept.
  EXPECT_EQ(signing_bytes(R"({"protocol":"p","nsId":"n","signature":"s","claim":{},
                              "services":{"b":{"signature":1,"a":1.50},"a":2},
                              "endpoints":{"x":"1","x":"2"}})"),
            R"({"claim":{"approval":null,"mode":null},"displayName":null,"endpoints":{"x":"2"},)"
            R"("nsId":"n","protocol":"p","protocolVersions":[],)"
            R"("services":{"a":2,"b":{"a":1.5,"signature":1}}})");
  EXPECT_EQ(signing_bytes(R"({"protocol":"p","nsId":"n","signature":"s","protocolVersions":[-1]})"),
            "invalid value: integer `-1`, expected u32 at line 1 column 65");
  // Unknown keys are skipped in this record, but a repeated known key is refused, so one document
  // cannot offer two values for nsId.
  EXPECT_EQ(signing_bytes(R"({"protocol":"p","nsId":"n","nsId":"m","signature":"s"})"),
            "duplicate field `nsId` at line 1 column 33");
}

}  // namespace
