#include "vexo/foundation/semver.hpp"

#include <gtest/gtest.h>

namespace vexo {
namespace {

TEST(SemanticVersion, AcceptsTheStrictForm) {
  for (std::string_view good :
       {"0.0.0", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
        "1.0.0-x.7.z.92", "1.0.0-x-y-z.--", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85",
        "1.0.0+21AF26D3----117B344092BD", "1.0.0+001", "18446744073709551615.0.0",
        "1.0.0-alpha0.valid", "1.0.0-0A.is.legal"}) {
    auto version = SemanticVersion::parse(good);
    ASSERT_TRUE(version) << good;
    EXPECT_EQ(version->to_string(), good);
  }
}

TEST(SemanticVersion, RefusesEverythingElse) {
  for (std::string_view bad : {"",
                               "1",
                               "1.2",
                               "1.2.3.4",
                               "v1.2.3",
                               " 1.2.3",
                               "1.2.3 ",
                               "01.2.3",
                               "1.02.3",
                               "1.2.03",
                               "1.2.3-",
                               "1.2.3+",
                               "1.2.3-01",
                               "1.2.3-a..b",
                               "1.2.3-a.",
                               "1.2.3+a..b",
                               "1.2.3-a_b",
                               "1.2.3+a+b",
                               "18446744073709551616.0.0",
                               "-1.2.3",
                               "+1.2.3",
                               "1.2.-3",
                               "1.2.3-ä",
                               "1..3",
                               "a.b.c"}) {
    EXPECT_FALSE(SemanticVersion::parse(bad)) << bad;
  }
}

TEST(SemanticVersion, PrecedenceFollowsTheStandardChain) {
  const std::string_view chain[] = {"1.0.0-alpha",
                                    "1.0.0-alpha.1",
                                    "1.0.0-alpha.beta",
                                    "1.0.0-beta",
                                    "1.0.0-beta.2",
                                    "1.0.0-beta.11",
                                    "1.0.0-rc.1",
                                    "1.0.0",
                                    "1.0.1",
                                    "1.1.0",
                                    "2.0.0-0",
                                    "2.0.0",
                                    "18446744073709551615.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    auto lower = *SemanticVersion::parse(chain[i]);
    auto higher = *SemanticVersion::parse(chain[i + 1]);
    EXPECT_TRUE(std::is_lt(compare_precedence(lower, higher))) << chain[i] << " < " << chain[i + 1];
    EXPECT_LT(lower, higher) << chain[i] << " < " << chain[i + 1];
  }
}

TEST(SemanticVersion, BuildMetadataOnlyBreaksTies) {
  auto plain = *SemanticVersion::parse("1.0.0");
  auto built = *SemanticVersion::parse("1.0.0+build.1");
  auto leading_zero = *SemanticVersion::parse("1.0.0+01");
  auto no_zero = *SemanticVersion::parse("1.0.0+1");
  EXPECT_TRUE(std::is_eq(compare_precedence(plain, built)));
  EXPECT_NE(plain, built);
  EXPECT_TRUE(std::is_lt(plain <=> built));
  EXPECT_TRUE(std::is_neq(leading_zero <=> no_zero));
  EXPECT_LT(*SemanticVersion::parse("1.0.0+zzz"), *SemanticVersion::parse("1.0.1+aaa"));
  EXPECT_EQ(*SemanticVersion::parse("1.0.0+b"), *SemanticVersion::parse("1.0.0+b"));
}

TEST(SemanticVersion, LongNumericPreReleaseIdentifiersCompareAsNumbers) {
  auto small = *SemanticVersion::parse("1.0.0-99999999999999999999");
  auto large = *SemanticVersion::parse("1.0.0-100000000000000000000");
  EXPECT_LT(small, large);
  EXPECT_LT(large, *SemanticVersion::parse("1.0.0-a"));
}

}  // namespace
}  // namespace vexo
