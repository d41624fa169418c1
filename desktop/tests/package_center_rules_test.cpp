// The Package Center's field rules and path slugs: tables of passing and failing texts.

#include <gtest/gtest.h>

#include "package_center/field_rules.hpp"
#include "package_center/workspace.hpp"

namespace vexo::desktop::package_center {
namespace {

// `times` counts copies, not bytes: 1024 copies of a four-byte character make 4096 bytes.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Each row runs one text through validate_field with its own limit. A refusal has the same wording
// whatever the reason.
TEST(PackageCenterFieldRules, TextFieldTable) {
  struct Case {
    std::string value;
    std::size_t limit;
    // This lets empty text through, but not control characters: "\t" and "a\rb" fail even when it
    // is true.
    bool blank_allowed;
    bool passes;
  };
  // Control characters must be found in decoded text, not in bytes. U+0085 is refused, yet U+1F600
  // passes although its bytes F0 9F 98 80 include values from 80 to 9F. U+3000 counts as blank,
  // and the limit is inclusive: " a " passes at 3 and fails at 2.
  const std::vector<Case> cases = {
      {std::string(4096, 'a'), 4096, false, true},
      {std::string(4097, 'a'), 4096, false, false},
      {repeat("\U0001F600", 1024), 4096, false, true},  // 1024 four-byte characters
      {"a\tb", 100, false, false},
      {"a\nb", 100, false, false},
      {"a\rb", 100, true, false},
      {"a\x7f", 100, false, false},
      {"a\u0085", 100, false, false},
      {"a\u00a0b", 100, false, true},
      {"\u00a9", 100, false, true},
      {"", 100, false, false},
      {"   ", 100, false, false},
      {"\u3000", 100, false, false},
      {"", 100, true, true},
      {"\t", 100, true, false},
      {" a ", 3, false, true},  // blanks around are kept and counted
      {" a ", 2, false, false},
      {"\xff", 100, true, false},
  };
  for (const auto& [value, limit, blank_allowed, passes] : cases) {
    auto result = validate_field(value, "registry URL", limit, blank_allowed);
    EXPECT_EQ(result.has_value(), passes) << '"' << value << '"';
    // The message carries the label passed in, "registry URL", and never the refused value.
    if (!result) {
      EXPECT_EQ(result.error(), "Package Center registry URL is invalid");
    }
  }
}

TEST(PackageCenterFieldRules, SlotTable) {
  // 64 characters is the longest slot. A digit may come first; dot, dash and underscore may only
  // follow.
  for (const std::string& slot :
       std::vector<std::string>{"a", "7", "my-pkg.v2_beta", std::string(64, 'z')}) {
    EXPECT_TRUE(validate_slot(slot)) << slot;
  }
  for (const std::string& slot : std::vector<std::string>{"", "-a", ".a", "_a", "aB", "a b",
                                                          "caf\u00e9", std::string(65, 'z')}) {
    EXPECT_EQ(validate_slot(slot), std::unexpected(std::string(kSlotText))) << slot;
  }
}

// Unlike a slot, an identifier may have capitals and begin with an underscore, but it takes no
// dash or dot and cannot begin with a digit.
TEST(PackageCenterFieldRules, IdentifierTable) {
  for (const std::string& text : std::vector<std::string>{"_", "x123", "UPPER_CASE_WORDS", "Q"}) {
    EXPECT_TRUE(package_center_identifier(text)) << text;
  }
  for (const std::string& text :
       std::vector<std::string>{"", "1abc", "a-b", "a.b", "\u00e9t\u00e9"}) {
    EXPECT_FALSE(package_center_identifier(text)) << text;
  }
}

TEST(PackageCenterFieldRules, NetworkCapabilityTable) {
  const std::string label63(63, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes.
  const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  for (const std::string& host : std::vector<std::string>{"api.example.com", "localhost",
                                                          "10.0.0.1", "a-b.c", label63, host253}) {
    EXPECT_TRUE(validate_package_center_network_capability("network:" + host)) << host;
  }
  // The last host is 254 bytes long, but its final label has only 62, so nothing but the limit on
  // the whole name can refuse it. The row of 64 letters does the opposite and breaks only the
  // label limit of 63.
  for (const std::string& host : std::vector<std::string>{
           "", "API.example.com", "example.com.", "a..b", "-a.b", "a-.b", "example.com:443",
           "*.example.com", "under_score.com", std::string(64, 'a'), host253 + "c"}) {
    auto capability = "network:" + host;
    EXPECT_EQ(validate_package_center_network_capability(capability),
              std::unexpected("Package Center capability `" + capability +
                              "` must name one exact lowercase HTTPS host"))
        << host;
  }
  // The prefix is compared with its case, so "Network:a" fails here, with the prefix message and
  // not the host message.
  for (const std::string& capability :
       std::vector<std::string>{"net:example.com", "https://example.com", "Network:a"}) {
    EXPECT_EQ(validate_package_center_network_capability(capability),
              std::unexpected(std::string(kCapabilityPrefixText)));
  }
}

TEST(PackageCenterPathSlug, VersionTable) {
  struct Case {
    std::string version;
    std::string slug;
  };
  // Each run of other characters becomes one dash, so " (" gives "-", while dashes already in the
  // text are all kept: "v1 -- rc" turns into 1 + 2 + 1 = 4 dashes. Dashes at the ends go, capitals
  // become small, and the slug stops at 72 characters.
  for (const auto& [version, slug] : std::vector<Case>{
           {"1.2.3", "1.2.3"},
           {"1.0.0+Build 7", "1.0.0-build-7"},
           {"1.0 (final)", "1.0-final"},
           {"v1 -- rc", "v1----rc"},
           {"--1.0--", "1.0"},
           {"2.0-\u00e9\u00e9x", "2.0--x"},
           {std::string(200, 'A'), std::string(72, 'a')},
       }) {
    EXPECT_EQ(path_slug(version), slug) << version;
  }
  // With no letter or digit there is nothing to name a directory by, so the answer is an error and
  // not an empty slug.
  for (const std::string& version : std::vector<std::string>{"", "...", "@@@", "-.-"}) {
    EXPECT_EQ(path_slug(version),
              std::unexpected(std::string("upgrade version cannot form a safe candidate path")))
        << version;
  }
}

}  // namespace
}  // namespace vexo::desktop::package_center
