// Lifecycle jobs end to end with the vexoctl stand-in: a candidate built and decoded, a
// cancelled or failed candidate build leaving nothing, a recovery handing the runtime over, which
// of the other jobs hand it over as one table, a promotion, rollback and retention completed
// through their commands with the bytes the front end gets, and the decoding of every receipt by
// operation as one table.

#include <gtest/gtest.h>

#include <functional>

#include "package_center/lifecycle_commands.hpp"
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

// Drives lifecycle jobs against a scripted tool. A test describes the tool's replies as JSON,
// start_tool builds the workspace, tool and state around them, and run starts a prepared plan and
// polls the state's jobs until the phase is final. Job ids contain the clock's time and a sequence
// number, so the fixed clock makes them predictable.
class LifecycleJob : public ::testing::Test {
 protected:
  // May be called again within a test once the directory has been emptied: the workspace, tool and
  // state are all replaced, while the clock and runtime carry on. The tool has to exist before the
  // synchronization, which gives the workspace its catalog through the tool's command.
  void start_tool(std::string_view commands) {
    workspace_ = testing::stats_workspace(dir_.path());
    fs::create_directories(dir_.path() / "tool");
    tool_.emplace(dir_.path() / "tool", testing::scenario(commands));
    testing::synchronize(tool_->command, workspace_);
    state_ = PackageCenterState::new_with_app_data(tool_->command, dir_.path() / "data");
  }

  // The candidate directory is passed twice, as the tool's --output argument and as the plan's own
  // field. Jobs that build no candidate leave that field as nullopt, as the recovery plan does.
  LifecycleCommandPlan candidate_plan() const {
    return {workspace_,
            {"--json", "package", "upgrade", "stats", "--output", candidate().string()},
            "Building an isolated upgrade candidate\u2026",
            candidate(),
            Operation::UpgradeCandidate,
            Phase::BuildingCandidate};
  }
  // Must name the same directory as the relative path in upgrade_step's writeFiles; otherwise the
  // tool would write its plan somewhere the job and the assertions do not look.
  fs::path candidate() const { return workspace_ / ".vexo" / "upgrade-candidates" / "stats-1"; }

  // The tool's step for "package upgrade": the plan printed and written into the candidate.
  std::string upgrade_step(std::string_view extra = "") const {
    // Uses workspace_ through candidate(), so the workspace path must be set before this is
    // called, even when the result is only an argument to start_tool.
    const std::string plan = json::write_compact(
        testing::upgrade_plan(candidate(), workspace_ / ".vexo" / "packages" / "stats"));
    json::Value step = json::Object{};
    step.set("stdout", plan);
    json::Value files = json::Object{};
    files.set(".vexo/upgrade-candidates/stats-1/vexo-package-upgrade-plan.json", plan);
    step.set("writeFiles", std::move(files));
    std::string text = json::write_compact(step);
    // The extra text is one or more bare JSON members without braces or a leading comma. It goes
    // in just before the closing brace, so "sleepMs": 30000 turns {"stdout":…,"writeFiles":…} into
    // {"stdout":…,"writeFiles":…,"sleepMs": 30000}.
    if (!extra.empty()) text.insert(text.size() - 1, std::string(",") + std::string(extra));
    return R"({"package upgrade": )" + text + "}";
  }

  // Only for the first job after start_tool, because the expected id ends in -1. A test that
  // starts several jobs on one state needs its own waiting helper, as the promotion, rollback and
  // retention test has.
  PackageCenterJobSnapshot run(LifecycleCommandPlan plan, bool cancel = false) {
    auto started = start_lifecycle_job(state_, runtime_.executor(), runtime_.blocking(), clock_,
                                       std::move(plan));
    EXPECT_TRUE(started);
    EXPECT_EQ(started->id, "package-lifecycle-1700000000000-1");
    EXPECT_EQ(started->message, kLifecycleQueuedText);
    if (cancel) {
      // The cancel is held back until the tool shows exactly one record. The cancelling test's
      // 30000 ms sleep keeps the step from completing before the cancel arrives.
      EXPECT_TRUE(testing::eventually([&] { return tool_->records().size() == 1u; }));
      EXPECT_TRUE(state_->jobs().cancel(started->id));
    }
    // The job runs on the runtime's threads, so its status is polled until the phase is final. The
    // returned snapshot is read after that, since the one from the start still describes a queued
    // job.
    EXPECT_TRUE(testing::eventually(
        [&] { return is_final(state_->jobs().status(started->id)->phase); }, 30s));
    return *state_->jobs().status(started->id);
  }

  // Declaration order matters for teardown: the runtime is destroyed first, ahead of the clock,
  // state and tool its jobs work with, and the directory is removed last.
  test_support::TempDir dir_{"vexo-lifecycle-job"};
  fs::path workspace_;
  std::optional<testing::StandIn> tool_;
  std::shared_ptr<PackageCenterState> state_;
  ManualClock clock_{1'700'000'000'000};
  shell::AsyncRuntime runtime_{2, 2};
};

TEST_F(LifecycleJob, CandidateBuiltAndDecoded) {
  // start_tool assigns workspace_ too, but its argument is evaluated before its body runs, and
  // upgrade_step needs the path by then. The canonical form matters because the paths are later
  // compared as text.
  workspace_ = fs::canonical(dir_.path()) / "ws";
  start_tool(upgrade_step());
  auto done = run(candidate_plan());
  ASSERT_EQ(done.phase, Phase::Completed) << done.error.value_or("");
  EXPECT_EQ(done.message, "Upgrade candidate built and ready for review.");
  ASSERT_TRUE(done.lifecycle_result);
  const json::Value& result = *done.lifecycle_result;
  // Looks at the first member rather than searching by name, because the position of "kind" is
  // part of what the front end receives.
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
  // Empties everything, including the tool and the application data, so the next start_tool begins
  // without remains of the cancelled job. workspace_ keeps its value, which the next upgrade_step
  // reads.
  fs::remove_all(dir_.path());
  fs::create_directories(dir_.path());

  start_tool(upgrade_step(R"("stderr": ["resolver: no newer release"], "exit": 1)"));
  auto failed = run(candidate_plan());
  EXPECT_EQ(failed.phase, Phase::Failed);
  // The message joins a fixed prefix with the line the tool wrote to stderr, so the reason the
  // tool gave reaches the user.
  EXPECT_EQ(failed.error, "Package operation failed: resolver: no newer release");
  EXPECT_FALSE(fs::exists(candidate()));
  fs::remove_all(dir_.path());
  fs::create_directories(dir_.path());

  // A plan that is no plan: the candidate the tool wrote goes as well.
  start_tool(R"({"package upgrade": {"stdout": "{\"schemaVersion\": 2}",)"
             R"( "writeFiles": {".vexo/upgrade-candidates/stats-1/plan": "{}"}}})");
  // The tool succeeds here and prints valid JSON, {"schemaVersion": 2}, which lacks the rest of a
  // plan. The failure therefore comes from decoding, after the candidate has been written, and
  // cleanup must cover that stage as well.
  auto undecodable = run(candidate_plan());
  EXPECT_EQ(undecodable.phase, Phase::Failed);
  EXPECT_TRUE(undecodable.error.value_or("").starts_with("decode package upgrade candidate: "))
      << undecodable.error.value_or("");
  EXPECT_FALSE(fs::exists(candidate()));
}

TEST_F(LifecycleJob, RecoveryHandsTheRuntimeOver) {
  start_tool(
      R"({"package recover": {"stdout": "{\"workspaceDirectory\": \"/w\", \"recovered\": false}"}})");
  // Establishes that no intent exists beforehand, so the one found at the end can only come from
  // the job.
  ASSERT_FALSE(read_runtime_intent(workspace_).value().has_value());
  auto done = run({workspace_,
                   {"--json", "package", "recover", workspace_.string()},
                   "Replaying the package journal\u2026",
                   std::nullopt,
                   Operation::Recovery,
                   Phase::Recovering});
  ASSERT_EQ(done.phase, Phase::Completed) << done.error.value_or("");
  EXPECT_EQ(done.message, "Package workspace recovery completed.");
  // The tool's reply leaves out operation, slot and transactionId; the result still lists them as
  // null, giving the front end the same members whether or not anything was recovered.
  EXPECT_EQ(json::write_compact(*done.lifecycle_result),
            R"({"kind":"recovery","result":{"workspaceDirectory":"/w","recovered":false,)"
            R"("operation":null,"slot":null,"transactionId":null}})");
  // The workspace's runtime intent now follows its catalog; not being active, it was not
  // activated.
  EXPECT_TRUE(read_runtime_intent(workspace_).value().has_value());
  EXPECT_EQ(state_->activation_status(workspace_, std::nullopt),
            PackageCenterActivationStatus::inactive());
}

// A promotion or a rollback rebuilds the workspace's runtime intent from the catalog it leaves;
// building a candidate and a retention, previewed or applied, leave the runtime as it was. The
// rollback state holds another version, so that the rollback's catalog is not the one the
// workspace started with and an intent left from before would not match it.
TEST_F(LifecycleJob, TransactionsHandTheRuntimeOverAndOtherJobsDoNot) {
  // Set ahead of the table because the candidate case calls upgrade_step while the table is being
  // built, before any start_tool.
  workspace_ = fs::canonical(dir_.path()) / "ws";
  struct Case {
    std::string name;
    std::string commands;
    // A function rather than a finished plan: the loop empties the directory for each case, and
    // the promotion's plan also writes files that must land in the fresh workspace.
    std::function<LifecycleCommandPlan()> plan;
    bool hands_over;
    // Separate from hands_over because the two can differ: a promotion with this tool rebuilds the
    // intent while the catalog digest stays the same, whereas the rollback changes both.
    bool changes_catalog;
  };
  const auto candidate_dir = [&] { return workspace_ / ".vexo" / "candidates" / "stats-2.0.0-1"; };
  const std::vector<Case> cases = {
      {"promotion", "{}",
       [&] {
         // A promotion starts from a candidate that already exists, so the directory and its plan
         // file are put in place before the job is started.
         fs::create_directories(candidate_dir());
         desktop::testing::write_file(
             candidate_dir() / kUpgradePlanFile,
             json::write_pretty(testing::upgrade_plan(
                 candidate_dir(), workspace_ / ".vexo" / "packages" / "stats")));
         return LifecycleCommandPlan{workspace_,
                                     {"--json", "package", "upgrade", "promote",
                                      candidate_dir().string(), "--workspace", workspace_.string()},
                                     "Promoting\u2026",
                                     std::nullopt,
                                     Operation::Promotion,
                                     Phase::Promoting};
       },
       true, false},
      {"rollback", "{}",
       [&] {
         return rollback_plan(workspace_, {workspace_.string(), "stats", {}, {}});
       },
       true, true},
      {"candidate", upgrade_step(), [&] { return candidate_plan(); }, false, false},
      {"retention preview", "{}",
       [&] {
         // Keeps 0 entries and does not apply, which makes it a preview; the next case differs
         // only in the last flag, which applies the same plan.
         return prune_plan(workspace_, {workspace_.string(), 0, false});
       },
       false, false},
      {"retention applied", "{}",
       [&] {
         return prune_plan(workspace_, {workspace_.string(), 0, true});
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    start_tool(c.commands);
    const auto rollback_state = workspace_ / ".vexo" / "rollback" / "stats";
    // Every case gets this rollback state, not just the rollback, so the retention cases also run
    // against a workspace that holds something to prune.
    fs::create_directories(rollback_state);
    desktop::testing::write_file(rollback_state / "vexo-extension.json",
                                 testing::fixture_manifest("acme/stats", "0.9.0"));
    // The result wraps an optional: the outer test covers a failed read, the inner one a workspace
    // without a catalog. The double dereferences below depend on both.
    const auto before = workspace_catalog_digest(workspace_);
    ASSERT_TRUE(before && *before);
    ASSERT_FALSE(read_runtime_intent(workspace_).value().has_value());

    auto done = run(c.plan());
    ASSERT_EQ(done.phase, Phase::Completed) << done.error.value_or("");
    const auto after = workspace_catalog_digest(workspace_);
    ASSERT_TRUE(after && *after);
    EXPECT_EQ(**after != **before, c.changes_catalog);
    const auto intent = read_runtime_intent(workspace_).value();
    EXPECT_EQ(intent.has_value(), c.hands_over);
    if (intent && c.hands_over) {
      // Compared with the digest taken after the job. In the rollback case an intent built from
      // the catalog as it was before the restore would fail here.
      EXPECT_EQ(intent->catalog_digest, **after);
    }
  }
}

// The stand-in keeps the replaced installation at a promotion and installs it again at a
// rollback; each job completes with its message and its receipt, which the front end gets with
// "kind" first and the record's members in their declared order.
TEST_F(LifecycleJob, PromotionRollbackAndRetentionComplete) {
  start_tool("{}");
  ASSERT_TRUE(state_->approve_workspace(workspace_));
  const std::string ws = workspace_.string();
  const auto slot = workspace_ / ".vexo" / "packages" / "stats";
  const auto candidate = workspace_ / ".vexo" / "candidates" / "stats-2.0.0-1";
  fs::create_directories(candidate);
  desktop::testing::write_file(candidate / kUpgradePlanFile,
                               json::write_pretty(testing::upgrade_plan(candidate, slot)));
  // Accepts the outcome of any start command. A refused start is reported and yields an empty
  // snapshot, so the job id is never read from an error; the checks that follow then fail without
  // ending the test.
  const auto finish = [&](TextResult<PackageCenterJobSnapshot> started) {
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (!started) return PackageCenterJobSnapshot{};
    EXPECT_TRUE(testing::eventually(
        [&] { return is_final(state_->jobs().status(started->id)->phase); }, 30s));
    auto done = *state_->jobs().status(started->id);
    EXPECT_EQ(done.phase, Phase::Completed) << done.error.value_or("");
    return done;
  };
  // Kept as a function because it runs twice: once for its own receipt, and again after the
  // rollback to give retention something to remove.
  const auto promote = [&] {
    return finish(start_package_center_promotion(
        state_, runtime_.executor(), runtime_.blocking(), clock_,
        {ws, candidate.string(), std::nullopt, std::nullopt, std::nullopt}));
  };
  // Stops right after "exports": so the text is a prefix of the nested workspace receipt. The
  // export count and whatever follows it are left unchecked.
  const auto sync = [&] {
    return R"({"workspaceDirectory":")" + ws + R"(","packagesDirectory":")" +
           slot.parent_path().string() + R"(","lockPath":")" +
           (workspace_ / ".vexo" / "vexo-extension.lock").string() + R"(","catalogPath":")" +
           (workspace_ / ".vexo" / "vexo-package-catalog.json").string() +
           R"(","packages":1,"exports":)";
  };

  auto promoted = promote();
  EXPECT_EQ(promoted.message, "Reviewed candidate promoted; rollback state was retained.");
  const auto rollback_state = workspace_ / ".vexo" / "rollback" / "stats";
  EXPECT_TRUE(fs::exists(rollback_state / "vexo-extension.json"));
  // The reply's bytes: the snapshot written as the front end gets it.
  const std::string reply = json::to_compact(promoted);
  const std::string promotion =
      R"("lifecycleResult":{"kind":"promotion","result":{"workspaceDirectory":")" + ws +
      R"(","slot":"stats","fromCoordinate":"pkg:acme/stats@1.0.0",)"
      R"("toCoordinate":"npm:acme-stats@2.0.0","installedDirectory":")" +
      slot.string() + R"(","backupDirectory":")" + rollback_state.string() +
      R"(","receiptPath":")" +
      (workspace_ / ".vexo" / "receipts" / "stats-promotion.json").string() + R"(","workspace":)" +
      sync();
  // Searched for inside the reply, since the snapshot carries other members around the result. The
  // unbroken text still fixes the order of the members in it.
  EXPECT_NE(reply.find(promotion), std::string::npos) << reply;
  // The promoted candidate stays on disk, and the second promotion below depends on that.
  EXPECT_TRUE(fs::exists(candidate));

  // The promotion installed 2.0.0; the rollback brings 1.0.0 back.
  desktop::testing::write_file(slot / "vexo-extension.json",
                               testing::fixture_manifest("acme/stats", "2.0.0"));
  auto rolled_back =
      finish(start_package_center_rollback(state_, runtime_.executor(), runtime_.blocking(), clock_,
                                           {ws, "stats", std::nullopt, std::nullopt}));
  EXPECT_EQ(rolled_back.message, "Previous package version restored.");
  EXPECT_NE(
      json::to_compact(rolled_back)
          .find(R"("lifecycleResult":{"kind":"rollback","result":{"workspaceDirectory":")" + ws +
                R"(","slot":"stats","restoredCoordinate":"pkg:acme/stats@1.0.0",)"
                R"("replacedCoordinate":"pkg:acme/stats@2.0.0","installedDirectory":")" +
                slot.string() + R"(","replacedCandidateDirectory":")" +
                (workspace_ / ".vexo" / "candidates" / "stats-replaced").string() +
                R"(","workspace":)" + sync()),
      std::string::npos)
      << json::to_compact(rolled_back);
  // Restoring uses up the rollback state, so a new promotion is needed before retention can be
  // tried.
  EXPECT_FALSE(fs::exists(rollback_state));

  promote();
  auto preview = finish(start_package_center_prune(state_, runtime_.executor(), runtime_.blocking(),
                                                   clock_, {ws, 0, false}));
  EXPECT_EQ(preview.operation, Operation::PrunePreview);
  EXPECT_EQ(preview.message, "Lifecycle retention preview is ready.");
  // The two flags are opposites: a dry run reports "dryRun":true with "removed":false, an applied
  // plan the reverse. Everything else in the two receipts is identical.
  const auto retention = [&](bool dry_run) {
    return R"("lifecycleResult":{"kind":"prune","result":{"workspaceDirectory":")" + ws +
           R"(","keep":0,"dryRun":)" + (dry_run ? "true" : "false") +
           R"(,"retainedActiveReceipts":1,"retainedInactiveReceipts":0,"entries":[{"kind":)"
           R"("rollbackState","path":")" +
           rollback_state.string() + R"(","removed":)" + (dry_run ? "false" : "true") + "}]}}";
  };
  EXPECT_NE(json::to_compact(preview).find(retention(true)), std::string::npos)
      << json::to_compact(preview);
  // The preview lists the directory but must leave it there; the apply that follows needs it to
  // still exist.
  EXPECT_TRUE(fs::exists(rollback_state));
  auto applied = finish(start_package_center_prune(state_, runtime_.executor(), runtime_.blocking(),
                                                   clock_, {ws, 0, true}));
  EXPECT_EQ(applied.operation, Operation::PruneApply);
  EXPECT_EQ(applied.message, "Lifecycle retention plan applied.");
  EXPECT_NE(json::to_compact(applied).find(retention(false)), std::string::npos)
      << json::to_compact(applied);
  EXPECT_FALSE(fs::exists(rollback_state));
}

TEST(LifecycleResultDecoding, Table) {
  struct Case {
    Operation operation;
    std::string text;
    // Matched as a prefix, so long results can be cut short, as the rollback and preview rows do,
    // and errors need not repeat the parser's own wording.
    std::string outcome;  // the compact result, or the error's beginning
  };
  // The rollback receipt embeds a complete workspace receipt, so this text is spliced in as the
  // value of its "workspace" member.
  const std::string sync =
      R"({"workspaceDirectory":"/w","packagesDirectory":"/w/.vexo/packages",)"
      R"("lockPath":"/w/.vexo/vexo-extension.lock","catalogPath":"/w/.vexo/c.json",)"
      R"("packages":1,"exports":2,"policyDigest":null,"advisoryDigest":null,"checked":true})";
  // The rows cover absent optional members, which become null, and an absent required one, which
  // is an error; input of the wrong shape; and valid JSON followed by more text. The last three
  // pass a well-formed object, so their errors come from the operation and not from the text.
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
    // Success and failure are reduced to one string, so a row that expects an error also fails if
    // decoding unexpectedly succeeds, and the other way round.
    const std::string text = decoded ? json::write_compact(*decoded) : decoded.error();
    EXPECT_TRUE(text.starts_with(c.outcome)) << c.text << "\n" << text;
  }
}

}  // namespace
}  // namespace vexo::desktop::package_center
