// Lifecycle jobs end to end with the vexoctl stand-in: a candidate built and decoded, a
// cancelled or failed candidate build leaving nothing, a recovery handing the runtime over,
// and the decoding of every receipt by operation as one table.

#include <gtest/gtest.h>

#include "package_center/lifecycle_jobs.hpp"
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
using namespace std::chrono_literals;
using Operation = PackageCenterJobOperation;
using Phase = PackageCenterJobPhase;

class LifecycleJob : public ::testing::Test {
 protected:
  void start_tool(std::string_view commands) {
    workspace_ = testing::stats_workspace(dir_.path());
    fs::create_directories(dir_.path() / "tool");
    tool_.emplace(dir_.path() / "tool", testing::scenario(commands));
    testing::synchronize(tool_->command, workspace_);
    state_ = PackageCenterState::new_with_app_data(tool_->command, dir_.path() / "data");
  }

  LifecycleCommandPlan candidate_plan() const {
    return {workspace_,
            {"--json", "package", "upgrade", "stats", "--output", candidate().string()},
            "Building an isolated upgrade candidate\u2026",
            candidate(),
            Operation::UpgradeCandidate,
            Phase::BuildingCandidate};
  }
  fs::path candidate() const { return workspace_ / ".vexo" / "upgrade-candidates" / "stats-1"; }

  // The tool's step for "package upgrade": the plan printed and written into the candidate.
  std::string upgrade_step(std::string_view extra = "") const {
    const std::string plan = json::write_compact(
        testing::upgrade_plan(candidate(), workspace_ / ".vexo" / "packages" / "stats"));
    json::Value step = json::Object{};
    step.set("stdout", plan);
    json::Value files = json::Object{};
    files.set(".vexo/upgrade-candidates/stats-1/vexo-package-upgrade-plan.json", plan);
    step.set("writeFiles", std::move(files));
    std::string text = json::write_compact(step);
    if (!extra.empty()) text.insert(text.size() - 1, std::string(",") + std::string(extra));
    return R"({"package upgrade": )" + text + "}";
  }

  PackageCenterJobSnapshot run(LifecycleCommandPlan plan, bool cancel = false) {
    auto started = start_lifecycle_job(state_, runtime_.executor(), runtime_.blocking(), clock_,
                                       std::move(plan));
    EXPECT_TRUE(started);
    EXPECT_EQ(started->id, "package-lifecycle-1700000000000-1");
    EXPECT_EQ(started->message, kLifecycleQueuedText);
    if (cancel) {
      EXPECT_TRUE(testing::eventually([&] { return tool_->records().size() == 1u; }));
      EXPECT_TRUE(state_->jobs().cancel(started->id));
    }
    EXPECT_TRUE(testing::eventually(
        [&] { return is_final(state_->jobs().status(started->id)->phase); }, 30s));
    return *state_->jobs().status(started->id);
  }

  test_support::TempDir dir_{"vexo-lifecycle-job"};
  fs::path workspace_;
  std::optional<testing::StandIn> tool_;
  std::shared_ptr<PackageCenterState> state_;
  ManualClock clock_{1'700'000'000'000};
  shell::AsyncRuntime runtime_{2, 2};
};

TEST_F(LifecycleJob, CandidateBuiltAndDecoded) {
  workspace_ = fs::canonical(dir_.path()) / "ws";
  start_tool(upgrade_step());
  auto done = run(candidate_plan());
  ASSERT_EQ(done.phase, Phase::Completed) << done.error.value_or("");
  EXPECT_EQ(done.message, "Upgrade candidate built and ready for review.");
  ASSERT_TRUE(done.lifecycle_result);
  const json::Value& result = *done.lifecycle_result;
  EXPECT_EQ(result.as_object().front().first, "kind");
  EXPECT_EQ(result.find("kind")->as_string(), "upgradeCandidate");
  EXPECT_EQ(result.find("plan")->find("candidateDirectory")->as_string(), candidate().string());
  EXPECT_TRUE(fs::exists(candidate() / "vexo-package-upgrade-plan.json"));
  EXPECT_FALSE(done.log.empty());
}

TEST_F(LifecycleJob, FailedOrCancelledCandidateLeavesNothing) {
  workspace_ = fs::canonical(dir_.path()) / "ws";
  start_tool(upgrade_step(R"("sleepMs": 30000)"));
  auto cancelled = run(candidate_plan(), true);
  EXPECT_EQ(cancelled.phase, Phase::Cancelled);
  EXPECT_FALSE(fs::exists(candidate()));
  fs::remove_all(dir_.path());
  fs::create_directories(dir_.path());

  start_tool(upgrade_step(R"("stderr": ["resolver: no newer release"], "exit": 1)"));
  auto failed = run(candidate_plan());
  EXPECT_EQ(failed.phase, Phase::Failed);
  EXPECT_EQ(failed.error, "Package operation failed: resolver: no newer release");
  EXPECT_FALSE(fs::exists(candidate()));
  fs::remove_all(dir_.path());
  fs::create_directories(dir_.path());

  // A plan that is no plan: the candidate the tool wrote goes as well.
  start_tool(R"({"package upgrade": {"stdout": "{\"schemaVersion\": 2}",)"
             R"( "writeFiles": {".vexo/upgrade-candidates/stats-1/plan": "{}"}}})");
  auto undecodable = run(candidate_plan());
  EXPECT_EQ(undecodable.phase, Phase::Failed);
  EXPECT_TRUE(undecodable.error.value_or("").starts_with("decode package upgrade candidate: "))
      << undecodable.error.value_or("");
  EXPECT_FALSE(fs::exists(candidate()));
}

TEST_F(LifecycleJob, RecoveryHandsTheRuntimeOver) {
  start_tool(
      R"({"package recover": {"stdout": "{\"workspaceDirectory\": \"/w\", \"recovered\": false}"}})");
  ASSERT_FALSE(read_runtime_intent(workspace_).value().has_value());
  auto done = run({workspace_,
                   {"--json", "package", "recover", workspace_.string()},
                   "Replaying the package journal\u2026",
                   std::nullopt,
                   Operation::Recovery,
                   Phase::Recovering});
  ASSERT_EQ(done.phase, Phase::Completed) << done.error.value_or("");
  EXPECT_EQ(done.message, "Package workspace recovery completed.");
  EXPECT_EQ(json::write_compact(*done.lifecycle_result),
            R"({"kind":"recovery","result":{"workspaceDirectory":"/w","recovered":false,)"
            R"("operation":null,"slot":null,"transactionId":null}})");
  // The workspace's runtime intent now follows its catalog; not being active, it was not
  // activated.
  EXPECT_TRUE(read_runtime_intent(workspace_).value().has_value());
  EXPECT_EQ(state_->activation_status(workspace_, std::nullopt),
            PackageCenterActivationStatus::inactive());
}

TEST(LifecycleResultDecoding, Table) {
  struct Case {
    Operation operation;
    std::string text;
    std::string outcome;  // the compact result, or the error's beginning
  };
  const std::string sync =
      R"({"workspaceDirectory":"/w","packagesDirectory":"/w/.vexo/packages",)"
      R"("lockPath":"/w/.vexo/vexo-extension.lock","catalogPath":"/w/.vexo/c.json",)"
      R"("packages":1,"exports":2,"policyDigest":null,"advisoryDigest":null,"checked":true})";
  const std::vector<Case> cases = {
      {Operation::Recovery, R"({"workspaceDirectory":"/w","recovered":true,"slot":"geo"})",
       R"({"kind":"recovery","result":{"workspaceDirectory":"/w","recovered":true,)"
       R"("operation":null,"slot":"geo","transactionId":null}})"},
      {Operation::Recovery, R"({"workspaceDirectory":"/w"})",
       "decode package recovery: missing field `recovered`"},
      {Operation::Rollback,
       R"({"workspaceDirectory":"/w","slot":"geo","restoredCoordinate":"a",)"
       R"("replacedCoordinate":"b","installedDirectory":"/i",)"
       R"("replacedCandidateDirectory":"/r","workspace":)" +
           sync + "}",
       R"({"kind":"rollback","result":{"workspaceDirectory":"/w","slot":"geo",)"},
      {Operation::Promotion, "[]", "decode package promotion: "},
      {Operation::PrunePreview,
       R"({"workspaceDirectory":"/w","keep":2,"dryRun":true,"retainedActiveReceipts":1,)"
       R"("retainedInactiveReceipts":0,"entries":[]})",
       R"({"kind":"prune","result":{"workspaceDirectory":"/w","keep":2,"dryRun":true,)"},
      {Operation::PruneApply, "{} trailing", "decode package retention result: "},
      {Operation::UpgradeCandidate, "", "decode package upgrade candidate: "},
      {Operation::Acquisition, "{}", "acquisition is not a lifecycle result"},
      {Operation::RegistryArtifactInstallation, "{}", "acquisition is not a lifecycle result"},
      {Operation::PublicationPreparation, "{}", "source development is not a lifecycle result"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_lifecycle_result(c.operation, c.text);
    const std::string text = decoded ? json::write_compact(*decoded) : decoded.error();
    EXPECT_TRUE(text.starts_with(c.outcome)) << c.text << "\n" << text;
  }
}

}  // namespace
}  // namespace vexo::desktop::package_center
