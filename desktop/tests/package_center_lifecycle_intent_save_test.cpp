// Saving a runtime intent review: the decisions replace the active ones, retired decisions stay
// unless decided again, a vanished decision is dropped, and the answer is the refreshed view.

#include <gtest/gtest.h>

#include "package_center/intent_save.hpp"
#include "package_center/runtime_intent.hpp"
#include "package_center/state.hpp"
#include "package_center_lifecycle_plan.hpp"
#include "package_center_query_fixture.hpp"
#include "package_center_test_support.hpp"
#include "shell/runtime.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::package_center {
namespace {

namespace fs = std::filesystem;

using Profile = PackageCenterRuntimeCredentialProfile;
constexpr std::string_view kHost = "network:api.example.com";

// Each test starts with a workspace that is neither granted nor synchronized, so it chooses how
// far to go. Refusals relies on that bare start and adds the grant and the catalog one at a time.
class IntentSave : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "tool");
    tool_.emplace(dir_.path() / "tool", testing::scenario("{}"));
    state_ = PackageCenterState::new_with_app_data(tool_->command, dir_.path() / "data");
    workspace_ = testing::stats_workspace(dir_.path());
  }

  // Waits for the command to finish before returning, so a test can read the stored intent
  // straight after the call without polling.
  TextResult<PackageCenterWorkspace> save(std::vector<PackageCenterRuntimeCredential> decisions) {
    return testing::await(runtime_, save_package_center_runtime_intent_command(
                                        *state_, IntentTurn::of_step(runtime_.blocking()),
                                        {workspace_.string(), std::move(decisions)}));
  }

  // Members are destroyed in reverse order: the runtime goes first and the temporary directory
  // last, so the state and the tool never outlive the files they were given.
  test_support::TempDir dir_{"vexo-intent-save"};
  std::optional<testing::StandIn> tool_;
  std::shared_ptr<PackageCenterState> state_;
  fs::path workspace_;
  shell::AsyncRuntime runtime_{2, 2};
};

TEST_F(IntentSave, ReplacesActiveDecisionsAndKeepsOtherRetiredOnes) {
  testing::synchronize(tool_->command, workspace_);
  ASSERT_TRUE(state_->approve_workspace(workspace_));
  PackageCenterRuntimeIntentFile earlier;
  earlier.catalog_digest = "sha256:" + std::string(64, '0');
  // Three hosts take three paths. The gone host is active but not decided again, so it disappears
  // instead of being retired; kHost is retired but decided now, so it moves to the active set; the
  // old host is retired and undecided, so it stays retired.
  earlier.credentials = {{"network:gone.example.com", Profile{true, "none", {}, {}}}};
  earlier.retired_credentials = {{std::string(kHost), Profile{true, "none", {}, {}}},
                                 {"network:old.example.com", Profile{true, "none", {}, {}}}};
  ASSERT_TRUE(write_runtime_intent(workspace_, earlier));

  auto view = save({{std::string(kHost), true, "bearer", "ACME_TOKEN", std::nullopt}});
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->runtime_credentials,
            (std::vector<PackageCenterRuntimeCredential>{
                {std::string(kHost), true, "bearer", "ACME_TOKEN", std::nullopt}}));
  // The outer value unwraps the read result and the inner one the optional, which is empty when no
  // intent has been stored.
  auto stored = read_runtime_intent(workspace_).value().value();
  EXPECT_EQ(
      stored.credentials,
      (RuntimeCredentialProfiles{{std::string(kHost), Profile{true, "bearer", "ACME_TOKEN", {}}}}));
  EXPECT_EQ(
      stored.retired_credentials,
      (RuntimeCredentialProfiles{{"network:old.example.com", Profile{true, "none", {}, {}}}}));
  // The digest is recomputed from the workspace's catalog, so the one carried by the earlier
  // intent must not survive a save.
  EXPECT_EQ(stored.catalog_digest, workspace_catalog_digest(workspace_).value().value());
  // Not the active workspace: nothing was activated.
  EXPECT_EQ(view->activation, PackageCenterActivationStatus::inactive());
}

// The same empty decision list is sent three times and only the workspace's standing changes,
// which pins the order of the checks: grant first, then catalog, then completeness of the
// decisions.
TEST_F(IntentSave, Refusals) {
  // Not granted.
  auto refused = save({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "choose this workspace through the Package Center folder picker first");
  // Granted without a catalog.
  ASSERT_TRUE(state_->approve_workspace(workspace_));
  refused = save({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kIntentNeedsCatalogText);
  // A decision missing for a requested host changes nothing.
  testing::synchronize(tool_->command, workspace_);
  refused = save({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "runtime intent must explicitly review every current network capability");
  // A refused save must not leave a partial intent behind; the read itself succeeds and finds
  // nothing stored.
  EXPECT_FALSE(read_runtime_intent(workspace_).value().has_value());
}

}  // namespace
}  // namespace vexo::desktop::package_center
