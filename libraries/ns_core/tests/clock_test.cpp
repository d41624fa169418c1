/*
 * Checks timestamp parsing, the day count beneath it, the error texts, the order of serial ids and
 * the quoting of input. Accepted timestamps go through the seconds helper, and refused ones are
 * compared with their full message, so a change of wording or of check order shows up here.
 */
#include "vexo/ns_core/clock.hpp"

#include <gtest/gtest.h>

namespace vexo::ns {
namespace {

// Uses EXPECT because ASSERT macros cannot be used in a function that returns a value. After a
// failure it yields 0, so a comparison against 0 may still pass while the test is marked failed.
std::int64_t seconds(std::string_view text) {
  auto result = parse_rfc3339(text);
  EXPECT_TRUE(result.has_value()) << text << ": " << (result ? "" : result.error().text());
  return result.value_or(0);
}

TEST(ParseRfc3339, KnownInstants) {
  EXPECT_EQ(seconds("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(seconds("1969-12-31T23:59:59Z"), -1);
  // This is day 11017 times 86400.
  EXPECT_EQ(seconds("2000-03-01T00:00:00Z"), 951868800);
  EXPECT_EQ(seconds("2024-02-29T12:00:00+02:00"), seconds("2024-02-29T10:00:00Z"));
  EXPECT_EQ(seconds("2024-02-29T05:00:00-05:00"), seconds("2024-02-29T10:00:00Z"));
  EXPECT_EQ(seconds("2024-01-01 00:00:00z"), seconds("2024-01-01T00:00:00Z"));
  EXPECT_EQ(seconds("2024-01-01t00:00:00Z"), seconds("2024-01-01T00:00:00Z"));
  // Fractions are cut off, and a dot with no digits after it is accepted too.
  EXPECT_EQ(seconds("2024-01-01T00:00:00.999Z"), seconds("2024-01-01T00:00:00Z"));
  EXPECT_EQ(seconds("2024-01-01T00:00:00.Z"), seconds("2024-01-01T00:00:00Z"));
  // Days are checked only against 31, so a day past the end of its month runs on: February 31 in
  // 2023 is three days after February 28.
  EXPECT_EQ(seconds("2023-02-31T00:00:00Z"), seconds("2023-03-03T00:00:00Z"));
  EXPECT_EQ(seconds("2016-12-31T23:59:60Z"), seconds("2017-01-01T00:00:00Z"));
  // Parsing stops once the zone has been read, so text after it does not affect the result.
  EXPECT_EQ(seconds("2024-01-01T00:00:00+05:00trailing"), seconds("2023-12-31T19:00:00Z"));
  EXPECT_EQ(seconds("2024-01-01T00:00:00Zjunk"), seconds("2024-01-01T00:00:00Z"));
  // The signed form has three digits, which keeps the year four characters wide and the later
  // positions unchanged.
  EXPECT_EQ(seconds("-001-01-01T00:00:00Z"), days_from_civil(-1, 1, 1) * 86400);
}

// Each input breaks one rule, and the expected text shows which check caught it. The first is 19
// characters long, one short of the minimum. Input that contains a quote or newline also proves
// that the message escapes it.
TEST(ParseRfc3339, FailuresNameTheInput) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2024-01-01T00:00:00", "timestamp too short: \"2024-01-01T00:00:00\""},
      {"2024/01-01T00:00:00Z", "bad date separators in \"2024/01-01T00:00:00Z\""},
      {"2024-01-01X00:00:00Z", "missing date/time separator in \"2024-01-01X00:00:00Z\""},
      {"2024-01-01T00-00:00Z", "bad time separators in \"2024-01-01T00-00:00Z\""},
      {"2024-0a-01T00:00:00Z", "bad numeric field in \"2024-0a-01T00:00:00Z\""},
      {"2024-01-01T+1:00:00Z", "bad numeric field in \"2024-01-01T+1:00:00Z\""},
      {"2024-13-01T00:00:00Z", "month/day out of range in \"2024-13-01T00:00:00Z\""},
      {"2024-01-32T00:00:00Z", "month/day out of range in \"2024-01-32T00:00:00Z\""},
      {"2024-01-00T00:00:00Z", "month/day out of range in \"2024-01-00T00:00:00Z\""},
      {"2024-01-01T24:00:00Z", "time field out of range in \"2024-01-01T24:00:00Z\""},
      {"2024-01-01T00:60:00Z", "time field out of range in \"2024-01-01T00:60:00Z\""},
      {"2024-01-01T00:00:61Z", "time field out of range in \"2024-01-01T00:00:61Z\""},
      {"2024-01-01T00:00:00.123", "missing/invalid zone in \"2024-01-01T00:00:00.123\""},
      {"2024-01-01T00:00:00Q", "missing/invalid zone in \"2024-01-01T00:00:00Q\""},
      // A view that ends after the fraction, of a text whose zone follows it.
      {std::string_view("2024-01-01T00:00:00.5Z").substr(0, 21),
       "missing/invalid zone in \"2024-01-01T00:00:00.5\""},
      {"2024-01-01T00:00:00+0500", "bad zone offset in \"2024-01-01T00:00:00+0500\""},
      {"2024-01-01T00:00:00+a5:00", "bad zone hour in \"2024-01-01T00:00:00+a5:00\""},
      {"2024-01-01T00:00:00+05:x0", "bad zone minute in \"2024-01-01T00:00:00+05:x0\""},
      {"2024-01-01T00:00:00+\"5:00", "bad zone hour in \"2024-01-01T00:00:00+\\\"5:00\""},
      {"2024-01-01\n00:00:00Z", "missing date/time separator in \"2024-01-01\\n00:00:00Z\""},
  };
  for (auto [input, message] : cases) {
    auto result = parse_rfc3339(input);
    // ASSERT ends the test here, since calling error() on a successful result is not allowed.
    ASSERT_FALSE(result.has_value()) << input;
    EXPECT_EQ(result.error().kind(), NsError::Kind::TimeParse);
    EXPECT_EQ(result.error().text(), "NS time parse error: " + std::string(message));
  }
}

TEST(DaysFromCivil, EraBoundaries) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  // March 1 of a year divisible by 400 opens an era, so 2000-03-01 is exactly five eras of 146097
  // days less 719468.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  // The leap day closes its era: January and February count toward 1599, giving era 3 and doe
  // 146096, the highest value.
  EXPECT_EQ(days_from_civil(1600, 2, 29), -135081);
  // Era 0 starts on this date, so only the constant offset remains.
  EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
  // A negative year tests the rounding down: era is -1, yoe 399 and doe 146036.
  EXPECT_EQ(days_from_civil(-1, 12, 31), -719529);
  EXPECT_EQ(days_from_civil(9999, 12, 31), 2932896);
}

// Pins the exact prefix of each kind, and for the two-value kinds which value is printed as
// expected or cached.
TEST(NsError, DisplayTexts) {
  EXPECT_EQ(NsError::unanchored_key("k1").text(), "signature key id `k1` is not anchored");
  EXPECT_EQ(NsError::document("x").text(), "malformed NS document: x");
  EXPECT_EQ(NsError::protocol("x").text(), "unsupported NS protocol: x");
  EXPECT_EQ(NsError::encoding("x").text(), "NS encoding error: x");
  EXPECT_EQ(NsError::signature("x").text(), "NS signature verification failed: x");
  EXPECT_EQ(NsError::key_material("x").text(), "malformed Ed25519 key material: x");
  EXPECT_EQ(NsError::digest_mismatch("a", "b").text(),
            "referenced-fact digest mismatch: expected a, got b");
  EXPECT_EQ(NsError::serial_regression({3, 10}, {3, 9}).text(),
            "bundle serial regression: cached (epoch 3, serial 10), offered (epoch 3, serial 9)");
  EXPECT_EQ(NsError::time_parse("x").text(), "NS time parse error: x");
  EXPECT_EQ(NsError::state("x").text(), "NS state error: x");
}

TEST(SerialId, OrdersEpochFirst) {
  // A higher serial does not make up for a lower epoch.
  EXPECT_LT((SerialId{2, 9}), (SerialId{3, 1}));
  EXPECT_LT((SerialId{3, 1}), (SerialId{3, 2}));
  EXPECT_EQ((SerialId{3, 1}), (SerialId{3, 1}));
}

TEST(QuoteText, EscapesControlsQuotesAndForeignBytes) {
  EXPECT_EQ(quote_text("rsa"), "\"rsa\"");
  // The hex escape stands last in the literal because it would otherwise absorb any hex digits
  // that follow.
  EXPECT_EQ(quote_text("a\"b\\c\td\x01"), "\"a\\\"b\\\\c\\td\\x01\"");
  // These two bytes form one valid UTF-8 letter and stay as they are, whereas the lone 0xff below
  // is not UTF-8 and is escaped.
  EXPECT_EQ(quote_text("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(quote_text("\xff"), "\"\\xff\"");
}

}  // namespace
}  // namespace vexo::ns
