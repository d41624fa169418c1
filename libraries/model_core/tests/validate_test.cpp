/*
 * Pins the accepted values and exact error texts of the small validators for text, tokens,
 * digests, versions, URLs, lists and paths, and of coordinate parsing and error rendering. Most
 * tests run a table through outcome, which turns a result into "ok" or its error detail, so one
 * string comparison covers both success and the precise failure. Limits are tested on both sides
 * where the row sets allow it, and inputs with two faults fix the order of the checks.
 */
#include "vexo/model_core/validate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexo/model_core/error.hpp"
#include "fixtures.hpp"

namespace vexo::model {
namespace {

// The detail of a failure, or "ok".
using testing::outcome;
// Joins the imported outcome as an overload for results that carry a value. It returns detail(),
// which lacks the kind prefix that text() puts in front, so expected strings start with the bare
// message.
template <class T>
std::string outcome(const ModelResult<T>& result) {
  return result ? "ok" : result.error().detail();
}

TEST(ModelError, KindsDisplayTheirPrefixesInOrder) {
  // Rows follow the enumerators' numeric values from 0 to 6, since the loop compares each kind
  // with its index; a new or moved kind needs the same change here.
  const std::pair<ModelError::Kind, std::string_view> kinds[] = {
      {ModelError::InvalidRelease, "invalid model release: x"},
      {ModelError::PolicyBlocked, "model blocked by NS policy: x"},
      {ModelError::NotFound, "model not found: x"},
      {ModelError::Incompatible, "model is incompatible with this node: x"},
      {ModelError::VerificationFailed, "model verification failed: x"},
      {ModelError::Io, "model I/O failed: x"},
      {ModelError::Encoding, "model encoding failed: x"},
  };
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kinds[i].first), i);
    EXPECT_EQ(ModelError(kinds[i].first, "x").text(), kinds[i].second);
  }
  auto failure = validate_version("1.2");
  // Must be an ASSERT, because error() below is meaningful only when the result holds a failure.
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().text(),
            "invalid model release: version must be canonical major.minor.patch");
}

TEST(ModelError, NameServiceFailureBecomesVerificationFailure) {
  auto error = ModelError::from(ns::NsError::unanchored_key("k1"));
  EXPECT_EQ(error.kind(), ModelError::VerificationFailed);
  EXPECT_EQ(error.text(), "model verification failed: signature key id `k1` is not anchored");
}

TEST(Sha256Digest, EmptyInputGivesThePublishedValue) {
  auto digest = sha256_digest("");
  EXPECT_EQ(digest, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // 71 is the 7 characters of "sha256:" plus 64 hex digits.
  EXPECT_EQ(digest.size(), 71u);
  EXPECT_TRUE(validate_digest(digest));
}

TEST(ValidateText, BoundsBlanksAndControls) {
  // The limit of 256 counts bytes, not characters. Blank means Unicode white space alone, so
  // U+3000 by itself fails, while "  a  " passes with its outer spaces. Controls include DEL and
  // the two-byte U+0085, but the no-break space U+00A0 next to a letter is accepted.
  const std::pair<std::string, std::string_view> cases[] = {
      {std::string(256, 'a'), "ok"},
      {std::string(257, 'a'), "label is empty, oversized, or contains controls"},
      {[] {
         // 128 two-byte characters make exactly 256 bytes.
         std::string s;
         for (int i = 0; i < 128; ++i) s += "\xc3\xa9";
         return s;
       }(),
       "ok"},  // 256 bytes
      {[] {
         // 129 characters make 258 bytes, too long although the character count is far below 256.
         std::string s;
         for (int i = 0; i < 129; ++i) s += "\xc3\xa9";
         return s;
       }(),
       "label is empty, oversized, or contains controls"},
      {"   ", "label is empty, oversized, or contains controls"},
      {"\xe3\x80\x80", "label is empty, oversized, or contains controls"},  // ideographic space
      {"  a  ", "ok"},
      {"a\tb", "label is empty, oversized, or contains controls"},
      {"a\nb", "label is empty, oversized, or contains controls"},
      {"a\x7f", "label is empty, oversized, or contains controls"},
      {"a\xc2\x85", "label is empty, oversized, or contains controls"},  // U+0085
      {"a\xc2\xa0", "ok"},                                               // U+00A0
      {"caf\xc3\xa9 au lait", "ok"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(outcome(validate_text("label", value, 256)), expected) << value;
  }
}

TEST(ValidateToken, PortableClassAndLength) {
  // A space, slash and colon are within the token alphabet; comma, at sign, equals sign and
  // non-ASCII letters are not.
  for (std::string_view value : {"Q4_K_M", "apple/metal", "llm:cpu", "a b", "x+y.z-1"}) {
    EXPECT_TRUE(validate_token("t", value, 64)) << value;
  }
  for (std::string_view value : {"", "a,b", "a@b", "a=b", "caf\xc3\xa9"}) {
    EXPECT_EQ(outcome(validate_token("t", value, 64)), "t is not a bounded portable token")
        << value;
  }
  EXPECT_FALSE(validate_token("t", std::string(65, 'a'), 64));
}

TEST(ValidateDigest, OnlyLowerCaseCanonicalForm) {
  std::string good = "sha256:" + std::string(64, 'a');
  EXPECT_TRUE(validate_digest(good));
  // One fault per row: prefix case, hex case, one digit too many, one too few.
  for (const auto& bad : {"SHA256:" + std::string(64, 'a'), "sha256:" + std::string(64, 'A'),
                          good + "0", "sha256:" + std::string(63, 'a')}) {
    EXPECT_EQ(outcome(validate_digest(bad)), "digest is not canonical SHA-256") << bad;
  }
}

TEST(ValidateVersion, CanonicalMajorMinorPatch) {
  // Each part may have no leading zero, and the largest shown, 18446744073709551615, is 2^64 - 1;
  // the list of refusals holds the next number, 2^64.
  for (std::string_view value : {"0.0.0", "10.20.30", "18446744073709551615.0.0"}) {
    EXPECT_TRUE(validate_version(value)) << value;
  }
  for (std::string_view value : {"1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-beta", "v1.2.3",
                                 "+1.2.3", "1..3", "18446744073709551616.0.0", "", "1.2. "}) {
    EXPECT_EQ(outcome(validate_version(value)), "version must be canonical major.minor.patch")
        << value;
  }
}

TEST(ValidateHttpsUrl, BoundedAbsoluteWithHost) {
  const std::string host_prefix = "https://example.com/";
  // The prefix is 20 bytes, so 2028 letters bring the URL to exactly 2048; adding one more letter
  // below must fail.
  std::string longest = host_prefix + std::string(2048 - host_prefix.size(), 'a');
  for (const auto& value :
       {std::string("https://example.com"), std::string("https://a.b/c?d#e"),
        std::string("https://user:pw@example.com:8443/x"), std::string("https://127.0.0.1/"),
        std::string("https://[::1]:443/"), std::string("https://0x7f.1/"), longest}) {
    EXPECT_TRUE(validate_https_url("u", value)) << value;
  }
  // Beyond length and scheme, the host and port are parsed: 99999 exceeds the largest port 65535,
  // 256 does not fit an IPv4 octet, the IPv6 bracket is left open, and ":80" has no host. The
  // scheme must be lower case.
  for (const auto& value :
       {std::string("https://"), std::string("http://example.com"),
        std::string("HTTPS://example.com"), longest + "a", std::string("https://exa mple.com"),
        std::string("https://example.com:99999/"), std::string("https://1.2.3.256/"),
        std::string("https://[::1/"), std::string("https://a<b/"), std::string("https://:80/")}) {
    EXPECT_EQ(outcome(validate_https_url("u", value)), "u must be a bounded absolute HTTPS URL")
        << value;
  }
}

TEST(ValidateTextList, CountThenItemsThenDuplicates) {
  // The tab makes the second item invalid, so with a maximum of one item the list has two faults
  // and the count error must win. Raising the maximum to 2 exposes the item error.
  std::vector<std::string> two = {"a", "\t"};
  EXPECT_EQ(outcome(validate_text_list("uses", two, 1, 10)),
            "uses must be a non-empty bounded list");
  EXPECT_EQ(outcome(validate_text_list("uses", {}, 1, 10)),
            "uses must be a non-empty bounded list");
  EXPECT_EQ(outcome(validate_text_list("uses", two, 2, 10)),
            "uses is empty, oversized, or contains controls");
  std::vector<std::string> same = {"a", "a"};
  EXPECT_EQ(outcome(validate_text_list("uses", same, 2, 10)), "uses contains duplicates");
  // Duplicates are compared with case, so "a" and "A" may stand together.
  std::vector<std::string> cased = {"a", "A"};
  EXPECT_TRUE(validate_text_list("uses", cased, 2, 10));
}

TEST(ValidateRelativePath, SegmentsAndBounds) {
  // Inner "." segments, doubled slashes and a trailing slash are tolerated, and "..a" and "..."
  // are ordinary names. The last string is given its length of 3, since otherwise it would end at
  // the NUL.
  for (const auto& value :
       {std::string("a/b"), std::string("a//b"), std::string("a/./b"), std::string("a/."),
        std::string("a/"), std::string(".a"), std::string("..a"), std::string("..."),
        std::string(4096, 'a'), std::string("a\0b", 3)}) {
    EXPECT_TRUE(validate_relative_path(value)) << value;
  }
  // Empty, oversized and backslash paths fail with a different text from the segment rules below.
  for (const auto& value : {std::string(), std::string(4097, 'a'), std::string("a\\b")}) {
    EXPECT_EQ(outcome(validate_relative_path(value)), "model file path is invalid") << value;
  }
  // A "." is refused only as the first segment, so "./a" fails where "a/./b" passes; ".." is
  // refused at any position.
  for (std::string_view value : {"/a", "./a", ".", "..", "a/../b", "a/.."}) {
    EXPECT_EQ(outcome(validate_relative_path(value)),
              "model file path is not a normalized relative path")
        << value;
  }
}

TEST(ValidateSortedTokens, ByteOrderTokenBeforeOrder) {
  using List = std::vector<std::string>;
  // At most 2 items of at most 3 bytes. Order is by byte value, so "B" (0x42) precedes "a" (0x61),
  // and "a" precedes the longer "a b". In {"b", "a,"} both order and token are wrong, and the
  // token error wins.
  const std::pair<List, std::string_view> cases[] = {
      {{"a", "b"}, "ok"},
      {{"b", "a"}, "acc must be uniquely sorted"},
      {{"a", "a"}, "acc must be uniquely sorted"},
      {{"B", "a"}, "ok"},
      {{"a", "a b"}, "ok"},
      {{"b", "a,"}, "acc is not a bounded portable token"},
      {{}, "acc must be a non-empty bounded list"},
      {{"a", "b", "c"}, "acc must be a non-empty bounded list"},
      {{"aaaa"}, "acc is not a bounded portable token"},
  };
  for (const auto& [items, expected] : cases) {
    EXPECT_EQ(outcome(validate_sorted_tokens("acc", items, 2, 3)), expected);
  }
}

TEST(ModelCoordinate, ParsesAndRendersBack) {
  auto parsed = ModelCoordinate::parse("model:acme/bert-base@1.0.0");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->publisher(), "acme");
  EXPECT_EQ(parsed->name(), "bert-base");
  EXPECT_EQ(parsed->version(), "1.0.0");
  EXPECT_EQ(parsed->text(), "model:acme/bert-base@1.0.0");
  // 128 characters is the longest accepted publisher; the refusal table below uses 129.
  std::string longest = "model:" + std::string(128, 'p') + "/n@1.2.3";
  ASSERT_TRUE(ModelCoordinate::parse(longest));
  EXPECT_EQ(ModelCoordinate::parse(longest)->text(), longest);
}

TEST(ModelCoordinate, RefusalsInStepOrder) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"acme/bert@1.0.0", "coordinate must begin with model:"},
      {"Model:acme/bert@1.0.0", "coordinate must begin with model:"},
      {"model:", "coordinate must contain @version"},
      {"model:acme@1.0.0", "coordinate must contain publisher/name"},
      {"model:a/b/c@1.0.0", "coordinate has too many path segments"},
      {"model:Acme/bert@1.0.0", "publisher must be canonical lowercase ASCII"},
      {"model:/bert@1.0.0", "publisher must be canonical lowercase ASCII"},
      {"model:acme/_bert@1.0.0", "model name must be canonical lowercase ASCII"},
      {"model:acme/bert@1.0.0@2.0.0", "model name must be canonical lowercase ASCII"},
      {"model:acme/bert@1.0", "version must be canonical major.minor.patch"},
      {"model:" + std::string(129, 'p') + "/n@1.2.3",
       "publisher must be canonical lowercase ASCII"},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = ModelCoordinate::parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind(), ModelError::InvalidRelease);
    EXPECT_EQ(parsed.error().detail(), expected) << text;
  }
}

TEST(Paths, ComponentRelations) {
  // Paths are compared by component, so doubled slashes, inner dots and a trailing slash make no
  // difference.
  EXPECT_TRUE(paths::same("a//b/", "a/./b"));
  EXPECT_TRUE(paths::parent_is("cfg/tokenizer.json", "cfg/"));
  EXPECT_FALSE(paths::parent_is("tokenizer.json", "cfg"));
  // lies_under accepts any depth below the directory, and "cfgx" does not count as "cfg" because
  // whole components must match, not string prefixes.
  EXPECT_TRUE(paths::lies_under("cfg/sub/x", "cfg"));
  EXPECT_FALSE(paths::lies_under("cfgx/y", "cfg"));
  EXPECT_EQ(paths::file_name("a/b.c/"), "b.c");
}

}  // namespace
}  // namespace vexo::model
