// Credential reviews: the decisions shown to the front end and a saved review turned into
// stored profiles, as a table.

#include <gtest/gtest.h>

#include "package_center/credential_review.hpp"

namespace vexo::desktop::package_center {
namespace {

using Decision = PackageCenterRuntimeCredential;

// Active and retired credentials sit in two maps of the intent. The expected text leaves out the
// retired `z.example` although it is a reviewed decision, and lists `a.example` before `b.example`
// although `b` was put in first.
TEST(PackageCenterCredentialReview, PublicListShowsActiveDecisionsOnly) {
  PackageCenterRuntimeIntentFile intent;
  intent.credentials["network:b.example"] = {true, "api_key", "B_KEY", "x-api-key"};
  // A default profile stands for a host without a decision: it is listed as unreviewed with scheme
  // `none`, and its unset variable and header are omitted, not written as null.
  intent.credentials["network:a.example"] = {};
  intent.retired_credentials["network:z.example"] = {true, "bearer", "Z", {}};
  EXPECT_EQ(json::to_compact(public_runtime_credentials(intent)),
            R"([{"capability":"network:a.example","reviewed":false,"scheme":"none"},)"
            R"({"capability":"network:b.example","reviewed":true,"scheme":"api_key",)"
            R"("variable":"B_KEY","header":"x-api-key"}])");
}

TEST(PackageCenterCredentialReview, RequestTable) {
  const std::set<std::string> current = {"network:a.example", "network:b.example"};
  const Decision a{"network:a.example", true, "none", {}, {}};
  const Decision b{"network:b.example", true, "bearer", "B_TOKEN", {}};
  struct Case {
    std::string name;
    std::vector<Decision> decisions;
    std::string failure;
  };
  // The rows also fix the order of the checks. `{a, b, a}` has three decisions for two
  // capabilities, so it fails on the count before the repeat is noticed; `{a, a}` has the right
  // count and gets as far as the repeat. A second decision for the same host that breaks its
  // scheme's rule is reported for that rule, not as a repeat.
  const std::vector<Case> cases = {
      {"complete", {b, a}, ""},
      {"one fewer", {a}, "runtime intent must explicitly review every current network capability"},
      {"one more",
       {a, b, a},
       "runtime intent must explicitly review every current network capability"},
      {"unreviewed",
       {a, {"network:b.example", false, "none", {}, {}}},
       "saving runtime intent requires an explicit decision for every host"},
      {"not requested",
       {a, {"network:c.example", true, "none", {}, {}}},
       "runtime capability `network:c.example` is not requested by an installed package"},
      {"repeated", {a, a}, "runtime capability `network:a.example` is repeated"},
      {"repeated but failing first",
       {a, {"network:a.example", true, "bearer", {}, {}}},
       "bearer runtime credentials require one valid variable and no custom header"},
      {"upper-case header",
       {a, {"network:b.example", true, "api_key", "K", "X-API-Key"}},
       "api_key runtime credentials require one valid variable and admitted header"},
      {"desktop variable",
       {a, {"network:b.example", true, "bearer", "VEXO_RUNTIME_KEY", {}}},
       "bearer runtime credentials require one valid variable and no custom header"},
  };
  for (const auto& c : cases) {
    auto profiles = runtime_credentials_from_request(c.decisions, current);
    EXPECT_EQ(profiles ? std::string() : profiles.error(), c.failure) << c.name;
  }
  // The decisions go in as `b`, `a`, because the page's order carries no meaning: the saved
  // profiles are looked up by capability.
  auto saved = runtime_credentials_from_request({b, a}, current);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->at("network:b.example"),
            (PackageCenterRuntimeCredentialProfile{true, "bearer", "B_TOKEN", {}}));
  EXPECT_EQ(saved->size(), 2u);

  // The null `variable` comes before the unknown key, yet the error names `token`, so a null there
  // is read as no variable.
  auto read = json::read_document<std::vector<Decision>>(
      R"([{"capability":"network:a.example","reviewed":true,"scheme":"none","variable":null,"token":"x"}])");
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().message.find("unknown field `token`"), std::string::npos);
}

}  // namespace
}  // namespace vexo::desktop::package_center
