// Promotion: the candidate rule, including plans that name folders other than their own and a
// workspace without a package folder, the advisory snapshot an advisory-evaluated candidate is
// promoted with, the governance rule as one table, and the argument list of an admitted promotion.

#include <gtest/gtest.h>

#include <functional>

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

class Promotion : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved before anything is built on it, because the plans carry this path as text; a
    // temporary directory reached through a link would otherwise put unresolved paths into them.
    workspace_ = fs::canonical(dir_.path()) / "ws";
    fs::create_directories(workspace_ / ".vexo" / "packages" / "stats");
    fs::create_directories(dir_.path() / "tool");
    tool_.emplace(dir_.path() / "tool", testing::scenario("{}"));
    state_ = PackageCenterState::new_with_app_data(tool_->command, dir_.path() / "data");
    ASSERT_TRUE(state_->approve_workspace(workspace_));
    candidate_ = write_candidate("stats-2.0.0-1", {});
  }

  // A candidate whose plan binds itself, edited by `edit`.
  fs::path write_candidate(const std::string& name,
                           const std::function<void(json::Value&)>& edit) const {
    const fs::path dir = workspace_ / ".vexo" / "candidates" / name;
    json::Value plan = testing::upgrade_plan(dir, workspace_ / ".vexo" / "packages" / "stats");
    // An empty `edit`, passed as {}, leaves the plan as built; calling an empty std::function
    // would throw.
    if (edit) edit(plan);
    // `name` may hold a slash: "stats-2.0.0-1/inner" places a candidate inside another one, so the
    // whole chain of directories is created.
    fs::create_directories(dir);
    desktop::testing::write_file(dir / kUpgradePlanFile, json::write_pretty(plan));
    return dir;
  }

  // Turns both results into text, with "(admitted)" standing for success, so that a table can hold
  // one expected string per row.
  std::string candidate_failure(const fs::path& candidate) const {
    auto found = candidate_in_workspace(workspace_, candidate.string());
    return found ? std::string("(admitted)") : found.error();
  }

  // An input file granted as if picked, by its real path.
  fs::path granted_input(const std::string& name) const {
    const fs::path path = fs::canonical(dir_.path()) / name;
    desktop::testing::write_file(path, "{}");
    EXPECT_TRUE(state_->approve_input(path));
    return path;
  }

  // The package tool's arguments from "--json" on, joined by spaces, once the promotion's job
  // has ended; the refusal for a promotion that is not started.
  std::string promotion_outcome(PackageCenterPromotionRequest request) {
    // Counted before the start, so that a second promotion in the same test is judged by its own
    // run: with one record already there, exactly two must exist afterwards.
    const std::size_t runs = tool_->records().size();
    auto started = start_package_center_promotion(state_, runtime_.executor(), runtime_.blocking(),
                                                  clock_, std::move(request));
    // A refused start yields no job id, so there is nothing to wait for.
    if (!started) return started.error();
    EXPECT_TRUE(testing::eventually(
        [&] { return is_final(state_->jobs().status(started->id)->phase); }, 30s));
    const auto records = tool_->records();
    if (records.size() != runs + 1) return "(the package tool did not run once)";
    std::string args;
    for (const auto& arg : records.back().find("argv")->as_array()) {
      // Skips what precedes "--json". Once `args` holds that first word the condition is false for
      // the rest, and later arguments are kept whatever they are.
      if (args.empty() && arg.as_string() != "--json") continue;
      args += (args.empty() ? "" : " ") + arg.as_string();
    }
    return args;
  }

  // Members are destroyed in reverse order of declaration: runtime_ goes first, and dir_, whose
  // path the others were set up with, goes last.
  test_support::TempDir dir_{"vexo-promotion"};
  fs::path workspace_;
  fs::path candidate_;
  std::optional<testing::StandIn> tool_;
  std::shared_ptr<PackageCenterState> state_;
  ManualClock clock_{1'700'000'000'000};
  shell::AsyncRuntime runtime_{2, 2};
};

// Apart from the folder outside the workspace, which gets no plan, a refused row departs from the
// admitted one in a single respect, so its message can be put down to that. The nested candidate,
// for instance, has a plan that binds itself and fails for its depth.
TEST_F(Promotion, CandidateRule) {
  const std::string unbound = "upgrade candidate plan does not bind this candidate directory";
  const std::string direct = "upgrade candidate must be a direct, unsymlinked workspace candidate";
  const fs::path outside = dir_.path() / "elsewhere";
  // The outside slot really exists and ends in the same "packages/stats", so the refusal of a plan
  // naming it does not come from a missing folder.
  fs::create_directories(outside / "packages" / "stats");
  // The link leads to the candidate that the first row admits; being a link is what gets it
  // refused.
  fs::create_directory_symlink(candidate_, workspace_ / ".vexo" / "candidates" / "linked");
  struct Case {
    std::string name;
    fs::path candidate;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"own plan", candidate_, "(admitted)"},
      {"linked candidate", workspace_ / ".vexo" / "candidates" / "linked",
       "upgrade candidate must be an unsymlinked directory"},
      {"nested", write_candidate("stats-2.0.0-1/inner", {}), direct},
      {"outside the workspace",
       [&] {
         // No plan is written here, yet the expected message is about the place: the location is
         // judged before the plan is read.
         fs::create_directories(outside / "c");
         return outside / "c";
       }(),
       direct},
      {"plan names another candidate",
       write_candidate("b",
                       [&](json::Value& p) { p.set("candidateDirectory", candidate_.string()); }),
       unbound},
      {"plan names another plan file",
       write_candidate(
           "c",
           [&](json::Value& p) { p.set("planPath", (candidate_ / kUpgradePlanFile).string()); }),
       unbound},
      {"plan names an outside slot",
       write_candidate("d",
                       [&](json::Value& p) {
                         p.set("existingDirectory", (outside / "packages" / "stats").string());
                       }),
       unbound},
  };
  // Building the table has already written all the candidates to disk, so this loop only asks the
  // rule.
  for (const auto& c : cases) EXPECT_EQ(candidate_failure(c.candidate), c.failure) << c.name;
  fs::remove_all(workspace_ / ".vexo" / "candidates");
  // With the folder gone, only the start of the message is compared; what follows the colon is
  // left open.
  EXPECT_TRUE(
      candidate_failure(candidate_).starts_with("open Package Center candidate directory: "));
}

// A workspace without a package folder has no slot a plan could bind: the promotion is refused
// before the package tool runs.
TEST_F(Promotion, WorkspaceWithoutAPackageFolderBindsNoCandidate) {
  const std::string unbound = "upgrade candidate plan does not bind this candidate directory";
  // The candidate and its plan stay as they were; just the slot that the plan names disappears
  // along with its parent.
  fs::remove_all(workspace_ / ".vexo" / "packages");
  EXPECT_EQ(candidate_failure(candidate_), unbound);
  EXPECT_EQ(promotion_outcome({workspace_.string(), candidate_.string(), std::nullopt, std::nullopt,
                               std::nullopt}),
            unbound);
  EXPECT_TRUE(tool_->records().empty());
}

// A candidate evaluated against advisories is promoted with the snapshot the person chose, or,
// when none was chosen, with the one it was built with, kept in its own folder.
TEST_F(Promotion, AdvisoryEvaluatedCandidateTakesItsOwnSnapshotUnlessOneIsChosen) {
  const fs::path candidate = write_candidate("stats-2.0.0-2", [](json::Value& p) {
    p.set("policy", json::parse(R"({"policyDigest":"sha256:1","ecosystem":"npm","components":1,)"
                                R"("componentsWithHashes":1,"componentsWithLicenses":1,)"
                                R"("advisoryDigest":"sha256:2"})")
                        .value());
  });
  // This file is not granted through approve_input, unlike the two inputs below, and is still
  // expected on the command line when no snapshot is chosen.
  const fs::path own = candidate / "vexo-package-advisories.json";
  desktop::testing::write_file(own, "{}");
  const fs::path policy = granted_input("policy.json");
  const fs::path chosen = granted_input("advisories.json");
  const std::string promote = "--json package upgrade promote " + candidate.string() +
                              " --workspace " + workspace_.string() + " --policy " +
                              policy.string() + " --advisories ";
  struct Case {
    std::string name;
    std::optional<std::string> advisories;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"none chosen", std::nullopt, promote + own.string()},
      {"one chosen", chosen.string(), promote + chosen.string()},
  };
  // Both rows promote the same candidate. promotion_outcome accepts any final phase, so the
  // comparison rests on the arguments and not on the job succeeding.
  for (const auto& c : cases) {
    EXPECT_EQ(promotion_outcome(
                  {workspace_.string(), candidate.string(), policy.string(), c.advisories, {}}),
              c.outcome)
        << c.name;
  }
}

// Nothing here creates "/p.json", and the last row still passes with it: the rule is exercised on
// which options are given, not on what the files contain.
TEST_F(Promotion, Governance) {
  const fs::path p = "/p.json";
  struct Case {
    CandidatePolicyFacts facts;
    std::optional<fs::path> policy, candidate, workspace;
    std::string catalog;
    std::string failure;
  };
  // The order of the checks shows in the rows: with both facts set and nothing chosen the policy
  // is asked for first, and once it is given the advisory snapshot is. A null policyDigest in the
  // catalog counts as no policy, so that row passes with no options.
  const std::vector<Case> cases = {
      {{}, {}, p, {}, "", "candidate advisories require the reviewed package policy"},
      {{}, p, {}, p, "", "workspace advisory merging requires candidate advisories"},
      {{true, true},
       {},
       {},
       {},
       "",
       "this candidate was policy-evaluated; choose the same reviewed policy"},
      {{true, true}, p, {}, {}, "", "this candidate was advisory-evaluated; choose its snapshot"},
      {{},
       {},
       {},
       {},
       R"({"schemaVersion":2,"policyDigest":"sha256:1"})",
       "this governed workspace requires its reviewed package policy"},
      {{},
       p,
       p,
       {},
       R"({"schemaVersion":2,"advisoryDigest":"sha256:1"})",
       "this advisory-bound workspace requires its current reviewed advisory snapshot"},
      {{}, {}, {}, {}, R"({"schemaVersion":2,"policyDigest":null})", ""},
      {{true, true}, p, p, p, R"({"schemaVersion":2,"policyDigest":"a","advisoryDigest":"b"})", ""},
  };
  for (const auto& c : cases) {
    const fs::path file = workspace_ / ".vexo" / "vexo-package-catalog.json";
    if (c.catalog.empty()) {
      // The file outlives a row, so a row without a catalog has to clear it; removing a file that
      // does not exist is no error.
      fs::remove(file);
    } else {
      desktop::testing::write_file(file, c.catalog);
    }
    auto checked =
        validate_promotion_governance(workspace_, c.facts, c.policy, c.candidate, c.workspace);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.failure);
  }
}

// The whole list is compared, so an added "--policy" or "--advisories" would fail the test when
// neither was requested.
TEST_F(Promotion, AdmittedPromotionArguments) {
  auto started = start_package_center_promotion(
      state_, runtime_.executor(), runtime_.blocking(), clock_,
      {workspace_.string(), candidate_.string(), std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->operation, PackageCenterJobOperation::Promotion);
  // Waits for the tool's record and not for the job's end, which is awaited separately further
  // down.
  ASSERT_TRUE(testing::eventually([&] { return tool_->records().size() == 1u; }, 30s));
  std::vector<std::string> args;
  bool seen = false;
  const auto records = tool_->records();
  for (const auto& arg : records[0].find("argv")->as_array()) {
    // Once set, the flag stays set, so "--json" and all that follows it is collected.
    seen = seen || arg.as_string() == "--json";
    if (seen) args.push_back(arg.as_string());
  }
  EXPECT_EQ(args,
            (std::vector<std::string>{"--json", "package", "upgrade", "promote",
                                      candidate_.string(), "--workspace", workspace_.string()}));
  // The slot holds no package, so the tool refuses: the job fails, and the candidate stays.
  ASSERT_TRUE(testing::eventually(
      [&] { return is_final(state_->jobs().status(started->id)->phase); }, 30s));
  const auto failed = *state_->jobs().status(started->id);
  EXPECT_EQ(failed.phase, PackageCenterJobPhase::Failed);
  // A job without an error gives an empty string here, which fails the check instead of throwing.
  EXPECT_TRUE(failed.error.value_or("").ends_with("holds no package")) << failed.error.value_or("");
  EXPECT_TRUE(fs::exists(candidate_));
}

}  // namespace
}  // namespace vexo::desktop::package_center
