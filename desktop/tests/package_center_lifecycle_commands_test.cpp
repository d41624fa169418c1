// The upgrade candidate command: its checks in order as one table, its argument lists as a
// table, candidate names, and a candidate built end to end with the vexoctl stand-in.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "package_center/field_rules.hpp"
#include "package_center/lifecycle_commands.hpp"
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
using Request = PackageCenterUpgradeCandidateRequest;
using Edit = std::function<void(Request&)>;

class UpgradeCandidate : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace_ = testing::stats_workspace(dir_.path());
    fs::create_directories(dir_.path() / "tool");
    // The tool prints a plan for any candidate; the job carries it unjudged.
    json::Value upgrade = json::Object{};
    // The plan names a candidate called `any`, not the path the job picks, so tests can expect its
    // contents but not a matching path.
    upgrade.set("stdout", json::write_compact(
                              testing::upgrade_plan(workspace_ / ".vexo" / "candidates" / "any",
                                                    workspace_ / ".vexo" / "packages" / "stats")));
    json::Value scenario = testing::scenario("{}");
    scenario.find("commands")->set("package upgrade", std::move(upgrade));
    // Built here and not in the initializer, because it needs the scenario put together above. The
    // state takes its command, so it has to exist first.
    tool_.emplace(dir_.path() / "tool", std::move(scenario));
    state_ = PackageCenterState::new_with_app_data(tool_->command, dir_.path() / "data");
    // Workspace and policy file are both approved beforehand. A test that wants the refusal for an
    // ungranted file has to make another one.
    ASSERT_TRUE(state_->approve_workspace(workspace_));
    policy_ = dir_.path() / "policy.json";
    desktop::testing::write_file(policy_, "{}");
    // The file must be written before this line, since `canonical` fails on a missing path.
    ASSERT_TRUE(state_->approve_input(fs::canonical(policy_)));
  }

  // Without an edit the request is valid and builds a candidate, so each edit brings in just the
  // fault its case is about.
  Request request(const Edit& edit = {}) const {
    Request r;
    r.workspace = workspace_.string();
    r.slot = "stats";
    r.to_coordinate = "npm:acme-stats@2.0.0";
    if (edit) edit(r);
    return r;
  }
  TextResult<PackageCenterJobSnapshot> start(const Request& r) {
    return start_package_center_upgrade_candidate(state_, runtime_.executor(), runtime_.blocking(),
                                                  clock_, r);
  }
  // An accepted request gives "(queued)", which is no error text, so a check that lets a faulty
  // request through shows up as a mismatch.
  std::string failure(const Edit& edit) {
    auto started = start(request(edit));
    return started ? std::string("(queued)") : started.error();
  }
  // Writes the text over the workspace's catalog, so a case can bind policy and advisory digests
  // without running a synchronization.
  void catalog(std::string_view text) const {
    desktop::testing::write_file(workspace_ / ".vexo" / "vexo-package-catalog.json",
                                 std::string(text));
  }

  test_support::TempDir dir_{"vexo-upgrade-candidate"};
  fs::path workspace_;
  fs::path policy_;
  std::optional<testing::StandIn> tool_;
  std::shared_ptr<PackageCenterState> state_;
  // The number is in hexadecimal because candidate names carry the clock's milliseconds in that
  // form, as `18bcfe56800`.
  ManualClock clock_{0x18bcfe56800};
  // Declared last and therefore destroyed first, before the clock, state and tool that a started
  // job may use.
  shell::AsyncRuntime runtime_{2, 2};
};

TEST_F(UpgradeCandidate, ChecksInOrder) {
  const std::string journal =
      "this workspace has an unfinished package transaction; recover it before building another "
      "candidate";
  // `edit` changes the request and `arrange` the workspace. Either can be empty when a case needs
  // only the other.
  struct Case {
    std::string name;
    Edit edit;
    std::function<void()> arrange;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"empty policy",
       [](Request& r) { r.policy_path = ""; },
       {},
       "Package Center package policy is invalid"},
      {"snapshot and refresh",
       [&](Request& r) {
         // One approved file serves as both policy and snapshot, so the grants are in order and
         // the clash between snapshot and refresh is what remains.
         r.policy_path = policy_.string();
         r.advisories_path = policy_.string();
         r.allow_package_disclosure = true;
       },
       {},
       "choose an offline candidate advisory snapshot or authorize a refresh, not both"},
      {"refresh without policy",
       [](Request& r) { r.allow_package_disclosure = true; },
       {},
       "candidate advisories require a reviewed package policy"},
      {"both digests bound",
       {},
       [&] {
         // Both digests are bound and the request brings neither file: the policy is asked for
         // first. The next case supplies it and gets the message about advisories.
         catalog(R"({"schemaVersion":2,"policyDigest":"sha256:1","advisoryDigest":"sha256:2"})");
       },
       "this governed workspace requires its reviewed package policy"},
      {"advisory bound", [&](Request& r) { r.policy_path = policy_.string(); },
       [&] { catalog(R"({"schemaVersion":2,"policyDigest":null,"advisoryDigest":"sha256:2"})"); },
       "this advisory-bound workspace requires an offline candidate snapshot or explicit "
       "package-disclosure refresh"},
      {"slot with a capital", [](Request& r) { r.slot = "Stats"; }, {}, std::string(kSlotText)},
      {"journal present",
       {},
       [&] { desktop::testing::write_file(workspace_ / ".vexo" / kTransactionJournal, "{}"); },
       journal},
      {"dangling journal link",
       {},
       [&] {
         // `fs::exists` follows links and would report this journal as absent. The check has to
         // look at the link itself, so even a dangling one blocks the candidate.
         fs::create_directories(workspace_ / ".vexo");
         fs::create_symlink(dir_.path() / "nowhere", workspace_ / ".vexo" / kTransactionJournal);
       },
       journal},
      {"missing slot",
       [](Request& r) { r.slot = "geo"; },
       {},
       "open installed package slot geo: No such file or directory (os error 2)"},
      {"linked slot", [](Request& r) { r.slot = "linked"; },
       [&] {
         // The link leads to the real `stats` slot, so the refusal is about the link and not about
         // a bad package.
         fs::create_directory_symlink(workspace_ / ".vexo" / "packages" / "stats",
                                      workspace_ / ".vexo" / "packages" / "linked");
       },
       "installed package slot must be an unsymlinked directory"},
      {"version without a slug",
       [](Request& r) { r.to_coordinate = "npm:acme-stats@..."; },
       {},
       "upgrade version cannot form a safe candidate path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.arrange) c.arrange();
    EXPECT_EQ(failure(c.edit), c.failure);
    // The workspace is shared by all the cases, so what `arrange` put in is taken out again.
    // `fs::remove` deletes a link and not its target, and does nothing when the file is absent, so
    // the three lines fit every case.
    fs::remove(workspace_ / ".vexo" / "vexo-package-catalog.json");
    fs::remove(workspace_ / ".vexo" / kTransactionJournal);
    fs::remove(workspace_ / ".vexo" / "packages" / "linked");
  }
  // Every refusal comes before a job is registered, so none of them leaves an entry behind.
  EXPECT_EQ(state_->jobs().size(), 0u);
  // The journal check comes before any directory is made.
  EXPECT_FALSE(fs::exists(workspace_ / ".vexo" / "candidates" / "stats-2.0.0-0"));
}

TEST_F(UpgradeCandidate, ArgumentLists) {
  const std::string slot = (workspace_ / ".vexo" / "packages" / "stats").string();
  const std::string policy = fs::canonical(policy_).string();
  struct Case {
    Edit edit;
    std::vector<std::string> tail;  // after "--output" and the candidate path
  };
  // The optional arguments have a fixed order whatever the request sets: policy, disclosure,
  // credential variable, user, build scripts. The credential option carries the name of an
  // environment variable, not its value. `VCPKG:` in capitals does not get the build-script flag.
  const std::vector<Case> cases = {
      {{}, {}},
      {[&](Request& r) {
         r.policy_path = policy_.string();
         r.allow_package_disclosure = true;
         r.registry_credential_env = "PATH";
         r.registry_username = "ada";
       },
       {"--policy", policy, "--allow-package-disclosure", "--credential-env", "PATH",
        "--registry-user", "ada"}},
      // Building a vcpkg port runs its build scripts; the ecosystem is compared as written.
      {[](Request& r) { r.to_coordinate = "vcpkg:zlib@1.3.1"; }, {"--allow-build-scripts"}},
      {[&](Request& r) {
         r.to_coordinate = "vcpkg:zlib@1.3.1";
         r.policy_path = policy_.string();
         r.registry_username = "ada";
       },
       {"--policy", policy, "--registry-user", "ada", "--allow-build-scripts"}},
      {[](Request& r) { r.to_coordinate = "VCPKG:zlib@1.3.1"; }, {}},
  };
  for (const auto& c : cases) {
    auto r = request(c.edit);
    // The plan builder is called directly and the expected list has the canonical path, so the
    // path is put in that form here. A request without a policy stays without one.
    r.policy_path = r.policy_path ? std::optional(policy) : std::nullopt;
    auto plan = build_upgrade_candidate_plan(r, clock_);
    ASSERT_TRUE(plan) << plan.error();
    // Must hold before the list is split at ten, or the iterators below would run past its end.
    ASSERT_GE(plan->args.size(), 10u);
    std::vector<std::string> head(plan->args.begin(), plan->args.begin() + 10);
    // The output path is taken from the plan itself, since it contains a number that differs from
    // one plan to the next.
    EXPECT_EQ(head, (std::vector<std::string>{"--json", "--timeout-ms", "12000", "package",
                                              "upgrade", slot, "--to", r.to_coordinate, "--output",
                                              plan->output->string()}));
    // The whole rest is compared, so an argument too many fails as well as a missing one.
    EXPECT_EQ(std::vector<std::string>(plan->args.begin() + 10, plan->args.end()), c.tail);
    EXPECT_EQ(plan->operation, PackageCenterJobOperation::UpgradeCandidate);
    EXPECT_EQ(plan->phase, PackageCenterJobPhase::BuildingCandidate);
    EXPECT_EQ(plan->message, "Building an isolated candidate for " + r.to_coordinate + "\u2026");
  }
}

TEST_F(UpgradeCandidate, CandidateNames) {
  // `1.0.0+Build/5` becomes `1.0.0-build-5`: the plus sign and the slash turn into dashes and the
  // capital into a small letter. The slash especially must go, as it would split the name into two
  // path components.
  auto first = build_upgrade_candidate_plan(
      request([](Request& r) { r.to_coordinate = "npm:acme-stats@1.0.0+Build/5"; }), clock_);
  auto second = build_upgrade_candidate_plan(request(), clock_);
  ASSERT_TRUE(first && second);
  const std::string name = first->output->filename().string();
  EXPECT_TRUE(name.starts_with("stats-1.0.0-build-5-18bcfe56800-")) << name;
  EXPECT_EQ(first->output->parent_path(), workspace_ / ".vexo" / "candidates");
  EXPECT_NE(first->output->filename(), second->output->filename());
  // Planning only picks a path; the directory is not made by it.
  EXPECT_FALSE(fs::exists(*first->output));
  // A name already in use is not replaced by another.
  const auto number = take_candidate_number();
  fs::create_directories(workspace_ / ".vexo" / "candidates" /
                         fmt::format("stats-2.0.0-18bcfe56800-{:x}", number + 1));
  // A taken name ends in a refusal and not in a try with the next number, so existing output is
  // left alone.
  EXPECT_EQ(failure({}), "could not reserve a unique Package Center candidate path");
}

TEST_F(UpgradeCandidate, BuiltEndToEnd) {
  auto started = start(request());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->operation, PackageCenterJobOperation::UpgradeCandidate);
  // `start` returns once the job is queued and the work goes on in the background, so the status
  // is polled until it is final, for at most 30 seconds.
  ASSERT_TRUE(testing::eventually(
      [&] { return is_final(state_->jobs().status(started->id)->phase); }, 30s));
  auto done = *state_->jobs().status(started->id);
  ASSERT_EQ(done.phase, PackageCenterJobPhase::Completed) << done.error.value_or("");
  EXPECT_EQ(done.lifecycle_result->find("plan")->find("toCoordinate")->as_string(),
            "npm:acme-stats@2.0.0");
}

// The request a caller sends for a vcpkg target, its eight keys only, builds its candidate; the
// tool is told it may run the port's build scripts.
TEST_F(UpgradeCandidate, AVcpkgCandidateBuiltEndToEnd) {
  // The workspace path is written as a JSON string so that characters needing an escape are
  // handled. Null is accepted for the four optional text members.
  auto request = json::read_document<Request>(
      R"({"workspace":)" + json::write_compact(json::Value(workspace_.string())) +
      R"(,"slot":"stats","toCoordinate":"vcpkg:zlib@1.3.1","policyPath":null,)"
      R"("advisoriesPath":null,"allowPackageDisclosure":false,"registryCredentialEnv":null,)"
      R"("registryUsername":null})");
  ASSERT_TRUE(request) << request.error().text();
  auto started = start(*request);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(testing::eventually(
      [&] { return is_final(state_->jobs().status(started->id)->phase); }, 30s));
  auto done = *state_->jobs().status(started->id);
  ASSERT_EQ(done.phase, PackageCenterJobPhase::Completed) << done.error.value_or("");
  auto runs = tool_->records();
  ASSERT_EQ(runs.size(), 1u);
  const auto& argv = runs[0].find("argv")->as_array();
  // `back()` on an empty array is undefined, so this has to stop the test first.
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv.back(), json::Value("--allow-build-scripts"));
  EXPECT_NE(std::ranges::find(argv, json::Value("vcpkg:zlib@1.3.1")), argv.end());
}

TEST_F(UpgradeCandidate, TransactionCommandArguments) {
  const std::string ws = workspace_.string();
  const std::string policy = fs::canonical(policy_).string();
  // The same file is given as policy and as advisories; the expected arguments show which option
  // each goes to.
  PackageCenterRollbackRequest rollback{ws, "stats", policy, policy};
  EXPECT_EQ(rollback_plan(workspace_, rollback).args,
            (std::vector<std::string>{"--json", "package", "upgrade", "rollback", ws, "--slot",
                                      "stats", "--policy", policy, "--advisories", policy}));
  EXPECT_EQ(recovery_plan(workspace_).args,
            (std::vector<std::string>{"--json", "package", "workspace", "recover", ws}));
  struct Prune {
    std::string json;
    std::vector<std::string> tail;
    PackageCenterJobOperation operation;
  };
  // An empty request keeps 3 and only previews. An explicit 0 is taken as 0 and not as absent.
  // `apply` replaces `--dry-run` with `--yes` and also changes the operation, so a preview and a
  // real prune are told apart in the job list.
  const std::vector<Prune> prunes = {
      {"{}", {"--keep", "3", "--dry-run"}, PackageCenterJobOperation::PrunePreview},
      {R"({"keep":0})", {"--keep", "0", "--dry-run"}, PackageCenterJobOperation::PrunePreview},
      {R"({"keep":100,"apply":true})",
       {"--keep", "100", "--yes"},
       PackageCenterJobOperation::PruneApply},
  };
  for (const auto& p : prunes) {
    auto value = json::parse(p.json).value();
    // Added after parsing, so the table can leave the workspace out of its requests.
    value.set("workspace", ws);
    auto request = json::from_value<PackageCenterPruneRequest>(value);
    ASSERT_TRUE(request) << p.json;
    auto plan = prune_plan(workspace_, *request);
    std::vector<std::string> expected = {"--json", "package", "upgrade", "prune", ws};
    expected.insert(expected.end(), p.tail.begin(), p.tail.end());
    EXPECT_EQ(plan.args, expected) << p.json;
    EXPECT_EQ(plan.operation, p.operation);
    EXPECT_EQ(plan.phase, PackageCenterJobPhase::Pruning);
  }
  // `keep` must be a whole number from zero up. Null does not mean absent for `keep` and `apply`:
  // leaving them out gives the default, writing null is an error.
  for (std::string bad :
       {R"({"workspace":"w","keep":-1})", R"({"workspace":"w","keep":2.5})",
        R"({"workspace":"w","keep":null})", R"({"workspace":"w","apply":null})"}) {
    EXPECT_FALSE(json::read_document<PackageCenterPruneRequest>(bad)) << bad;
  }
  EXPECT_FALSE(
      json::read_document<PackageCenterRecoveryRequest>(R"({"workspace":"w","slot":"a"})"));
  EXPECT_FALSE(json::read_document<PackageCenterUpgradeCandidateRequest>(
      R"({"workspace":"w","slot":"a","toCoordinate":"npm:a@1","allowPackageDisclosure":null})"));
  // The request has eight keys: a ninth is unknown, whatever its name.
  for (std::string key : {"allowBuildScripts", "surplus"}) {
    // Unknown keys are refused by name, so a caller cannot switch on build scripts itself; that
    // flag follows from the coordinate alone.
    auto read = json::read_document<PackageCenterUpgradeCandidateRequest>(
        R"({"workspace":"w","slot":"a","toCoordinate":"vcpkg:a@1",")" + key + R"(":true})");
    ASSERT_FALSE(read) << key;
    EXPECT_TRUE(read.error().text().starts_with("unknown field `" + key + "`"))
        << read.error().text();
  }
}

TEST_F(UpgradeCandidate, TransactionCommandChecks) {
  auto rollback = [&](PackageCenterRollbackRequest r) {
    auto started = start_package_center_rollback(state_, runtime_.executor(), runtime_.blocking(),
                                                 clock_, std::move(r));
    return started ? std::string("(queued)") : started.error();
  };
  const std::string ws = workspace_.string();
  // Slot and advisory path are both wrong here, and the slot's message shows that it is checked
  // first.
  EXPECT_EQ(rollback({ws, "Bad", std::nullopt, "/not/granted"}), std::string(kSlotText));
  // The file exists and is readable but was never approved, so the missing grant is the only
  // reason to refuse it.
  const fs::path ungranted = dir_.path() / "advisories.json";
  desktop::testing::write_file(ungranted, "{}");
  EXPECT_EQ(rollback({ws, "stats", std::nullopt, ungranted.string()}),
            "choose the workspace advisory snapshot through the Package Center file picker first");
  // `policy_` is approved and passes the grant check, which lets the request reach the rule that a
  // snapshot needs a policy.
  EXPECT_EQ(rollback({ws, "stats", std::nullopt, policy_.string()}),
            "a rollback advisory snapshot requires its reviewed package policy");
  // 101 is the first value past the limit; 100 is still a valid retention in the argument table
  // above.
  auto prune = start_package_center_prune(state_, runtime_.executor(), runtime_.blocking(), clock_,
                                          {ws, 101, false});
  ASSERT_FALSE(prune);
  EXPECT_EQ(prune.error(), "Package Center retention must be between 0 and 100 per slot");
  EXPECT_EQ(state_->jobs().size(), 0u);
  // Recovery is accepted with a journal present; the tool reports what it finds.
  desktop::testing::write_file(workspace_ / ".vexo" / kTransactionJournal, "{}");
  auto recovery =
      start_package_center_recovery(state_, runtime_.executor(), runtime_.blocking(), clock_, {ws});
  ASSERT_TRUE(recovery) << recovery.error();
  EXPECT_EQ(recovery->operation, PackageCenterJobOperation::Recovery);
  // Only the end of the job is checked, not its outcome. Waiting for it also keeps the job from
  // still running when the fixture is taken down.
  ASSERT_TRUE(testing::eventually(
      [&] { return is_final(state_->jobs().status(recovery->id)->phase); }, 30s));
}

}  // namespace
}  // namespace vexo::desktop::package_center
