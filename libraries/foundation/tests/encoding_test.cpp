/*
 * Checks the conversions between bytes and text: hexadecimal, the two base64 alphabets, digests
 * with their printed forms, and Unicode white space and UTF-8. Encoders are compared with fixed
 * vectors, and decoders must return those bytes again and refuse spellings the encoders would not
 * produce. The hex tests also build their texts with sha256_hex and hex_encode, so a fault there
 * can surface in them too. The tests share no state and can run in any order.
 */
#include "vexo/foundation/encoding.hpp"

#include <gtest/gtest.h>

#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/text.hpp"

namespace vexo {
namespace {

TEST(Hex, RoundTripsAndRefusesUpperCaseOrOddLength) {
  // The length is passed explicitly because the first byte is NUL; built from the bare literal,
  // the view would be empty.
  EXPECT_EQ(hex_encode(std::string_view("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(hex_decode("007fff"), to_bytes(std::string_view("\x00\x7f\xff", 3)));
  EXPECT_FALSE(hex_decode("007FFF"));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  // Empty text is a successful decode to no bytes, which differs from the empty optional of a
  // refusal.
  EXPECT_TRUE(hex_decode("")->empty());

  const auto bytes = as_bytes(std::string_view("\x00\x7f\xff", 3));
  EXPECT_TRUE(is_hex_of(bytes, "007fff"));
  // Wrong case, a wrong last digit, a wrong first digit, one digit short, one too many, and
  // nothing at all.
  for (std::string_view other : {"007FFF", "007ffe", "107fff", "007ff", "007fff0", ""})
    EXPECT_FALSE(is_hex_of(bytes, other)) << other;
  EXPECT_TRUE(is_hex_of({}, ""));

  // Every character is looked at, wherever the first stranger stands.
  EXPECT_TRUE(is_lower_hex("0123456789abcdef"));
  EXPECT_TRUE(is_lower_hex(""));
  // The list type is spelled out because the elements mix literals with a string_view, from which
  // no common type is deduced. The explicit length 4 keeps the character after the NUL in the
  // text.
  for (std::string_view other : std::initializer_list<std::string_view>{
           "g123", "012A", "0 1", std::string_view("ab\0c", 4), "abc\xff"})
    EXPECT_FALSE(is_lower_hex(other)) << other;
}

// Every byte value at the start, middle and end of a block of sixteen, of a word of eight and of
// a short tail (texts of 64, 29 and 13 characters), each judged against the plain definition.
TEST(Hex, LowerHexJudgesEveryByteWherever) {
  // All 64 characters are lower-case hex, so the one byte replaced below is the only thing that
  // can change the verdict.
  const std::string digest = sha256_hex(std::string_view("x"));
  for (std::size_t length : {64, 29, 13}) {
    for (std::size_t position : {0, 3, 7, 8, 12, 15, 16, 23, 24, 28, 61, 63}) {
      for (int value = 0; value < 256; ++value) {
        const char c = static_cast<char>(value);
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        std::string text = digest;
        text[position] = c;
        // A position at or past the length is cut away with the tail: with length 13 and position
        // 15 the text stays valid whatever the byte.
        EXPECT_EQ(is_lower_hex(text.substr(0, length)), hex || position >= length)
            << length << " " << position << " " << value;
      }
    }
  }
}

// Texts are compared a block at a time: a stranger anywhere, in a whole block or in the rest, is
// found.
TEST(Hex, IsHexOfComparesEveryDigitOfLongTexts) {
  Bytes bytes(256);
  // Descending values give every byte value once; the first five encode as "fffefdfcfb".
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::byte>(255 - i);
  for (std::size_t size : {5, 16, 31, 32, 33, 64, 256}) {
    const auto view = ByteView(bytes).first(size);
    const auto text = hex_encode(view);
    ASSERT_TRUE(is_hex_of(view, text)) << size;
    for (std::size_t at = 0; at < text.size(); ++at) {
      auto other = text;
      // The replacement is itself a valid digit and differs from the old one, so the refusal must
      // come from the comparison and not from a check of the alphabet.
      other[at] = other[at] == '0' ? '1' : '0';
      EXPECT_FALSE(is_hex_of(view, other)) << size << " " << at;
    }
  }
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), to_bytes(plain)) << encoded;
    // Without padding, find gives npos and substr keeps the whole text; "Zg==" becomes "Zg".
    std::string url(encoded.substr(0, encoded.find('=')));
    EXPECT_EQ(base64url_encode(plain), url);
    EXPECT_EQ(base64url_decode(url), to_bytes(plain)) << url;
  }
  // The bits of fb ff split into 62, 63 and 60. The first two are exactly the values on which the
  // alphabets differ: "+/" against "-_".
  EXPECT_EQ(base64_encode(std::string_view("\xfb\xff", 2)), "+/8=");
  EXPECT_EQ(base64url_encode(std::string_view("\xfb\xff", 2)), "-_8");
  // The padding is looked for inside the text only: the empty view just after a "=" is empty.
  EXPECT_EQ(base64_decode(std::string_view("Zg==").substr(4)), Bytes());
}

TEST(Base64, DecodersAreStrict) {
  // In "Zh==" and "Zm9=" the last character carries bits beyond the final byte that are not zero:
  // h is 33, binary 100001, and only the upper two bits belong to the byte.
  for (std::string_view bad : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n",
                               "Z===", "-_8=", "====", "Zm9v===="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  // A single character left over, as in "Z" or "Zm9vY", holds six bits and cannot form a byte.
  for (std::string_view bad : {"Zg==", "Zh", "+/8", "Z", "Zm9vY"}) {
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
}

TEST(Digest, Blake2b512MatchesTheReferenceVectorInPieces) {
  // RFC 7693 appendix A: BLAKE2b-512("abc").
  const std::string expected =
      "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
      "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923";
  EXPECT_EQ(hex_encode(blake2b512(std::string_view("abc"))), expected);
  Blake2b512 pieces;
  pieces.update(std::string_view("a"));
  pieces.update(std::string_view("bc"));
  EXPECT_EQ(hex_encode(pieces.finish()), expected);
}

TEST(Digest, Sha256FormsAndChecks) {
  const std::string empty =
      "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(sha256_digest(std::string_view()), empty);
  EXPECT_TRUE(is_sha256_digest(empty));
  // The prefix "sha256:" has 7 characters; the 64 digits after it must pass alone.
  EXPECT_TRUE(is_sha256_hex(std::string_view(empty).substr(7)));

  Sha256 streamed;
  streamed.update("a");
  streamed.update("bc");
  EXPECT_EQ(sha256_digest_of(streamed.finish()),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A restarted hash forgets what came before, also when it was not finished.
  streamed.restart();
  EXPECT_EQ(sha256_digest_of(streamed.finish()), empty);
  streamed.restart();
  streamed.update("x");
  streamed.restart();
  streamed.update("abc");
  EXPECT_EQ(sha256_digest_of(streamed.finish()),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Index 10 is the fourth digit. The whole text has 71 characters, so the cut to 70 below lacks
  // one digit.
  std::string upper = empty;
  upper[10] = 'E';
  for (const std::string& bad : {upper, empty + "0", empty.substr(0, 70),
                                 "SHA256" + empty.substr(6), empty + " ", std::string()}) {
    EXPECT_FALSE(is_sha256_digest(bad)) << bad;
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\u00a0x y\u3000\u2009\n"), "x y");
  EXPECT_EQ(trim_unicode_whitespace("\u200bx"), "\u200bx");  // zero-width space is not White_Space
  EXPECT_TRUE(is_blank("\u2028 \u0085"));
  EXPECT_FALSE(is_blank("\xff"));
  EXPECT_TRUE(is_valid_utf8("h\u00e9\U0001F600"));
  // In order: an overlong form of NUL, a surrogate, a code point above U+10FFFF, a sequence cut
  // short, and a continuation byte without a lead.
  for (std::string_view bad :
       {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
}

}  // namespace
}  // namespace vexo
