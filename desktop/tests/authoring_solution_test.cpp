// Solution projects in Code on the vexoctl stand-in: synchronize and test runs, and every rule
// that holds their completion report to the reviewed manifest and the project on disk.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "authoring_desktop.hpp"
#include "package_center/authoring/solution.hpp"
#include "publication_fixtures.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/test_support/files.hpp"

namespace vexo::desktop::package_center::authoring::solution {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Desktop = vexo::desktop::testing::AuthoringDesktop;


// What a finished job leaves for the checks. The desktop lives only as long as run(), so the
// snapshot is kept here by value.
struct Run {
  fs::path root;
  PackageCenterJobSnapshot done;
};

// Opens the solution fixture, starts `operation` and waits for the job's end.
Run run(std::string_view scenario, SolutionOperation operation, bool stale_module = false) {
  Desktop desktop(scenario);
  const auto dir = desktop.temp.path() / "solution";
  publication_testing::write_solution(dir);
  // Changes a module after the manifest describing it was written. The two no longer agree, which
  // gives a sync something to update.
  if (stale_module) publication_testing::write_file(dir / "modules/b.wasm", "changed");
  EXPECT_TRUE(desktop.choose(dir));
  Run out{fs::canonical(dir), {}};
  json::Value args = json::Object{};
  // The digest is read from the manifest as it stands now, which makes this text the reviewed one.
  // The last field is the watch flag, off here because solutions refuse it.
  args.set("request", json::to_value(StartSourceDevelopment{
                          operation, out.root.string(),
                          sha256_digest(test_support::read_file(dir / kSolutionManifestFile)), false}));
  auto started = desktop.invoke("start_code_source_development", args);
  EXPECT_TRUE(started) << started.error();
  EXPECT_TRUE(started->find("source-solution-") != std::string::npos) << *started;
  // The start command answers before the job has ended, so the end is polled for. A job that is
  // not there yet or not in a final phase counts as not done, and after 30 seconds the wait fails
  // the test.
  EXPECT_TRUE(package_center::testing::eventually(
      [&] {
        auto latest = latest_development_job(*desktop.state, out.root);
        if (!latest || !is_final(latest->phase)) return false;
        out.done = *latest;
        return true;
      },
      30s));
  return out;
}

// Unwraps two layers: the snapshot's source project is read as a context, and the solution inside
// it as a run that may hold a result. The snapshot must carry a source project. No value comes
// back when the context cannot be read, holds no solution or its run has no result.
std::optional<SolutionResult> result_of(const PackageCenterJobSnapshot& snapshot) {
  auto context = json::from_value<SourceDevelopmentContext>(*snapshot.source_project);
  if (!context || !context->solution) return std::nullopt;
  return json::from_value<SolutionRun>(*context->solution)->result;
}

TEST(SolutionDevelopment, SyncRewritesTheManifestAndReportsItsNewDigest) {
  auto r = run("{}", SolutionOperation::Sync, true);
  ASSERT_EQ(r.done.phase, PackageCenterJobPhase::Completed) << r.done.error.value_or("");
  auto result = result_of(r.done);
  ASSERT_TRUE(result);
  // Just the stale module is listed; the one that still matches its entry is not.
  EXPECT_EQ(result->updated, std::vector<std::string>{"modules/b.wasm"});
  // The rewritten manifest is not the one reviewed.
  EXPECT_NE(result->manifest_digest,
            json::from_value<SourceDevelopmentContext>(*r.done.source_project)->config_digest);
  // A sync compiles nothing, and the stored context says so with an explicit null instead of
  // dropping the key.
  EXPECT_NE(json::write_compact(*r.done.source_project).find("\"compiled\":null"),
            std::string::npos);
}

TEST(SolutionDevelopment, TestRunKeepsItsCounts) {
  auto r = run("{}", SolutionOperation::Test);
  ASSERT_EQ(r.done.phase, PackageCenterJobPhase::Completed) << r.done.error.value_or("");
  auto result = result_of(r.done);
  // A test run must report both the compile and the qualification part, unlike a sync. The numbers
  // below are read through them.
  ASSERT_TRUE(result && result->compiled && result->qualification);
  EXPECT_EQ(result->compiled->modules, 2u);
  EXPECT_EQ(result->qualification->passed_cases, 2u);
  // Testing changes no module entries, so the list of updated files stays empty.
  EXPECT_TRUE(result->updated.empty());
}

TEST(SolutionDevelopment, ReportRules) {
  struct Case {
    SolutionOperation operation;
    std::string step;
    std::string_view error;
  };
  using enum SolutionOperation;
  const std::string other_id = R"("afterReceipt":{"writeFiles":{"vexo-domain-pack.json":"{}"}})";
  // The count cases differ in kind. Four passed of three cases is well formed but contradicts
  // itself, while a count of -1 is treated as if the qualification were missing. A compiled part
  // holding nothing but its module count is also refused as missing. The last case shows that
  // unknown keys in the report are tolerated.
  const std::vector<Case> cases = {
      {Sync, R"("receiptPatch":{"check":true})", kSyncMismatchText},
      {Sync, R"("receiptPatch":{"check":null})", kSyncMismatchText},
      {Sync, R"("receiptPatch":{"path":"/elsewhere"})", kSyncMismatchText},
      {Sync, R"("receiptPatch":{"updated":[1]})", kMissingUpdatedText},
      {Sync, R"("receiptPatch":{"ok":false})", kNotSuccessText},
      {Sync, R"("stdout":"not json")", kNoReportText},
      {Test, R"("receiptPatch":{"qualification":{"suites":1,"cases":3,"passedCases":4}})",
       kInconsistentCountsText},
      {Test, R"("receiptPatch":{"compiled":{"modules":1}})", kMissingCompiledText},
      {Test, R"("receiptPatch":{"qualification":{"suites":1,"cases":-1,"passedCases":0}})",
       kMissingQualificationText},
      {Test, R"("receiptPatch":{"id":"other"})", kTestMismatchText},
      {Test,
       R"("receiptPatch":{"extra":1,"qualification":{"suites":1,"cases":3,"passedCases":3,"more":1}})",
       ""},
  };
  // Each case gets a desktop and a project of its own through run(), so files changed by one case
  // cannot affect the next.
  for (const auto& c : cases) {
    const auto word = c.operation == Sync ? "sync" : "test";
    // Builds the whole scenario: a sync case with the step "stdout":"not json" becomes
    // {"domain-pack sync":{"stdout":"not json"}}.
    auto r = run(fmt::format(R"({{"domain-pack {}":{{{}}}}})", word, c.step), c.operation);
    if (c.error.empty()) {
      EXPECT_EQ(r.done.phase, PackageCenterJobPhase::Completed) << c.step;
    } else {
      // The error is optional, so this comparison also fails for a job that ended without one.
      EXPECT_EQ(r.done.error, std::string(c.error)) << c.step;
    }
  }
  // The manifest replaced during the run: no longer the reviewed solution.
  auto r = run(fmt::format(R"({{"domain-pack test":{{{}}}}})", other_id), Test);
  EXPECT_EQ(r.done.phase, PackageCenterJobPhase::Failed);
}

TEST(SolutionDevelopment, RefusalsBeforeAnyRun) {
  Desktop desktop;
  const auto dir = desktop.temp.path() / "solution";
  publication_testing::write_solution(dir);
  ASSERT_TRUE(desktop.choose(dir));
  auto request = [&](bool watch, std::string digest) {
    json::Value args = json::Object{};
    args.set("request", json::to_value(StartSourceDevelopment{
                            SolutionOperation::Test, fs::canonical(dir).string(), digest, watch}));
    return desktop.invoke("start_code_source_development", args);
  };
  const auto digest = sha256_digest(test_support::read_file(dir / kSolutionManifestFile));
  // The digest is the right one here, so the watch flag alone causes the refusal.
  EXPECT_EQ(request(true, digest), std::unexpected(std::string(kWatchRefusedText)));
  EXPECT_EQ(request(false, sha256_digest("x")),
            std::unexpected(std::string(kSolutionManifestChangedText)));
  // Neither refusal reached the tool, and choosing the project did not run it either.
  EXPECT_TRUE(desktop.tool.records().empty());
}

}  // namespace
}  // namespace vexo::desktop::package_center::authoring::solution
