/*
 * Pins the error codes and the small text validators of the extension core: digests, identifiers
 * and the blank-text test. Messages are compared word for word, so rewording one means changing
 * these expectations too. The validators return a result that holds either success or an error
 * with a code, a message and details.
 */
#include "vexo/extension/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexo::extension {
namespace {

constexpr std::string_view kPrefixMessage = "artifact digest must begin with `sha256:`";
constexpr std::string_view kDigitsMessage =
    "artifact digest must contain 64 lowercase hexadecimal digits";

// Spot-checks a sample of codes rather than the whole enumeration.
TEST(ExtensionError, CodeStringsFollowTheEnumeratorNames) {
  EXPECT_EQ(code_string(ExtensionErrorCode::Disabled), "VEXO_EXTENSION_DISABLED");
  EXPECT_EQ(code_string(ExtensionErrorCode::AbiUnsupported), "VEXO_EXTENSION_ABI_UNSUPPORTED");
  EXPECT_EQ(code_string(ExtensionErrorCode::EffectfulResultUnavailable),
            "VEXO_EXTENSION_EFFECTFUL_RESULT_UNAVAILABLE");
  EXPECT_EQ(code_string(ExtensionErrorCode::FramePersistenceFailed),
            "VEXO_EXTENSION_FRAME_PERSISTENCE_FAILED");
  EXPECT_EQ(code_string(ExtensionErrorCode::Internal), "VEXO_EXTENSION_INTERNAL");
  // Pins the numeric value too: adding an enumerator ahead of `Internal` would shift it and fail
  // here.
  EXPECT_EQ(static_cast<int>(ExtensionErrorCode::Internal), 32);
}

TEST(ExtensionError, DisplayLeavesTheDetailsOut) {
  ExtensionError error{
      ExtensionErrorCode::DigestInvalid, std::string(kDigitsMessage), {{"key", "value"}}};
  EXPECT_EQ(error.display(),
            "VEXO_EXTENSION_DIGEST_INVALID: artifact digest must contain 64 lowercase "
            "hexadecimal digits");
}

TEST(Sha256Digest, EmptyInputGivesTheStandardValue) {
  EXPECT_EQ(sha256_digest(std::string_view{}),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The accepted form is the 7-character prefix plus 64 lowercase hexadecimal digits, 71 characters
// in total, with nothing after them.
TEST(ValidateSha256Digest, AcceptsExactlyTheDigestForm) {
  const std::string digits(64, 'a');
  struct Case {
    std::string text;
    std::string_view message;  // empty: accepted
  };
  // The prefix is tested first: `sha25` gets the prefix message, while a bare `sha256:` passes
  // that step and fails on its digits.
  const Case cases[] = {
      {"sha256:" + digits, ""},
      {"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", ""},
      {"", kPrefixMessage},
      {"sha25", kPrefixMessage},
      {"SHA256:" + digits, kPrefixMessage},
      {"sha512:" + digits, kPrefixMessage},
      {"sha256:" + std::string(64, 'A'), kDigitsMessage},
      {"sha256:" + std::string(63, 'a'), kDigitsMessage},
      {"sha256:" + std::string(65, 'a'), kDigitsMessage},
      {"sha256:" + digits + " ", kDigitsMessage},
      {"sha256:" + digits + "\n", kDigitsMessage},
      {"sha256:" + std::string(63, 'a') + "g", kDigitsMessage},
      {"sha256:", kDigitsMessage},
  };
  for (const auto& c : cases) {
    auto result = validate_sha256_digest(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(result.has_value()) << c.text;
    } else {
      // Must be an ASSERT, because the lines below read `error()`, which a successful result does
      // not have.
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_EQ(result.error().code, ExtensionErrorCode::DigestInvalid);
      EXPECT_EQ(result.error().message, c.message) << c.text;
      EXPECT_TRUE(result.error().details.empty());
    }
  }
}

// A letter or underscore must come first; digits and hyphens are allowed after that.
TEST(ExtensionIdentifier, FollowsTheAsciiRule) {
  for (std::string_view good : {"a", "_a", "a-b", "a1", "A1_x", "_", "Z--"}) {
    EXPECT_TRUE(is_extension_identifier(good)) << good;
  }
  // The escaped bytes are an accented letter in UTF-8, tried both at the start and after a valid
  // first letter.
  for (std::string_view bad : {"", "1a", "-a", "a b", "a.b", "\xC3\xA9t\xC3\xA9", "a\xC3\xA9"}) {
    EXPECT_FALSE(is_extension_identifier(bad)) << bad;
  }
  // The first argument is the label that opens the message, so callers choose how the refused name
  // is described.
  auto refused = validate_extension_identifier("export name", "1x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "VEXO_EXTENSION_MANIFEST_INVALID: export name `1x` is not a valid extension "
            "identifier");
}

TEST(NonBlankText, UsesTheUnicodeWhiteSpaceSet) {
  EXPECT_FALSE(string_has_non_whitespace_impl(""));
  EXPECT_FALSE(string_has_non_whitespace_impl(" \t\n\r\v\f"));
  // No-break space, U+2000 and the ideographic space, each several bytes long in UTF-8, so the
  // text must be decoded rather than tested byte by byte.
  EXPECT_FALSE(string_has_non_whitespace_impl("\xC2\xA0\xE2\x80\x80\xE3\x80\x80"));
  // One visible character is enough, even with blanks on both sides.
  EXPECT_TRUE(string_has_non_whitespace_impl(" x "));
  EXPECT_TRUE(
      string_has_non_whitespace_impl("\xE2\x80\x8B"));  // zero width space is no White_Space
}

}  // namespace
}  // namespace vexo::extension
