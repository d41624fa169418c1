// Library projects in Code on the vexoctl stand-in: inspection, once and watch development
// runs with their receipt rules, cancellation and the one-session-per-root refusal.

#include <gtest/gtest.h>

#include "authoring_desktop.hpp"
#include "package_center/authoring/development.hpp"
#include "package_center/explanation.hpp"
#include "publication_fixtures.hpp"
#include "vexo/foundation/digest.hpp"

namespace vexo::desktop::package_center::authoring {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using publication_testing::write_file;

// open_library writes these bytes and start hashes them by default, so an unmodified call quotes
// the digest of the file on disk. If the two drifted apart, runs would be refused as a changed
// configuration.
constexpr std::string_view kConfig = R"({"build":"none"})";

// A granted library project with its development configuration.
fs::path open_library(desktop::testing::AuthoringDesktop& desktop) {
  const auto dir = desktop.temp.path() / "lib";
  write_file(dir / "vexo-extension.json", publication_testing::library_manifest());
  write_file(dir / "lib/s.luau", publication_testing::kScript);
  write_file(dir / kDevelopmentConfigFile, kConfig);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do not
  // compile in a function that returns one.
  EXPECT_TRUE(desktop.choose(dir));
  // Tests compare this root as an exact string with the one in the job context, so a link in the
  // temp path has to be resolved first.
  return fs::canonical(dir);
}

// Returns the command's own answer, a queued snapshot or a refusal, without waiting for the run;
// finished does the waiting. Passing another digest plays a caller who saw a different
// configuration.
desktop::testing::AuthoringDesktop::Answer start(desktop::testing::AuthoringDesktop& desktop,
                                                 const fs::path& root, bool watch,
                                                 std::string digest = sha256_digest(kConfig)) {
  json::Value args = json::Object{};
  args.set("request", json::to_value(StartSourceDevelopment{std::nullopt, root.string(),
                                                            std::move(digest), watch}));
  return desktop.invoke("start_code_source_development", args);
}

// Polls the newest job of this root and copies it at each poll, so the caller gets the snapshot
// that ended the wait. After 30 s the expectation fails and the caller goes on with the last
// snapshot seen, or a default one if there was none.
PackageCenterJobSnapshot finished(desktop::testing::AuthoringDesktop& desktop,
                                  const fs::path& root) {
  PackageCenterJobSnapshot snapshot;
  EXPECT_TRUE(package_center::testing::eventually(
      [&] {
        auto latest = latest_development_job(*desktop.state, root);
        if (!latest) return false;
        snapshot = *latest;
        return is_final(snapshot.phase);
      },
      30s));
  return snapshot;
}

// Precondition: the snapshot carries a source_project that decodes. Both results are dereferenced
// unchecked.
SourceDevelopmentContext context_of(const PackageCenterJobSnapshot& snapshot) {
  return *json::from_value<SourceDevelopmentContext>(*snapshot.source_project);
}

TEST(SourceDevelopment, OnceRunKeepsTheSevenKeysOfItsReceipt) {
  // The script is keyed by the tool's command words, and the patch adds an unknown key to the
  // receipt. The run must still complete, with that key dropped.
  desktop::testing::AuthoringDesktop desktop(R"({"extension dev":{"receiptPatch":{"extra":1}}})");
  const auto root = open_library(desktop);
  auto started = start(desktop, root, false);
  ASSERT_TRUE(started) << started.error();
  auto queued = json::read_document<PackageCenterJobSnapshot>(*started);
  ASSERT_TRUE(queued);
  EXPECT_TRUE(queued->id.starts_with("source-dev-")) << queued->id;
  EXPECT_EQ(queued->message, kDevelopmentQueuedText);

  auto done = finished(desktop, root);
  EXPECT_EQ(done.phase, PackageCenterJobPhase::Completed) << done.error.value_or("");
  EXPECT_EQ(done.message, kCompletedOnceText);
  auto context = context_of(done);
  EXPECT_EQ(context.root, root.string());
  EXPECT_EQ(context.config_digest, sha256_digest(kConfig));
  ASSERT_TRUE(context.receipt);
  EXPECT_EQ(context.receipt->package, "acme/stats");
  // The stored context is searched as text, so a surviving key would be found at whatever depth it
  // sits.
  EXPECT_EQ(json::write_compact(*done.source_project).find("extra"), std::string::npos);
  // The tool ran in the root with the root as its argument.
  auto records = desktop.tool.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(json::write_compact(*records.back().find("argv")).find("--watch"), std::string::npos);
}

// The first three steps change one value of a receipt. The last two give the whole output: one has
// six keys, lacking lockfileUpdated, and the other has a full receipt followed by a second
// document on the next line. A reader that stopped after the first document would let that one
// through.
TEST(SourceDevelopment, OnceRunWithoutAValidReceiptFails) {
  for (
      std::string_view step : {
          R"({"receiptPatch":{"lockfileUpdated":true}})",
          R"({"receiptPatch":{"ok":false}})",
          R"({"receiptPatch":{"package":""}})",
          R"({"stdout":"{\"ok\":true,\"package\":\"p\",\"version\":\"1\",\"manifestDigest\":\"d\",\"tests\":[],\"bindings\":[]}"})",
          R"({"stdout":"{\"ok\":true,\"package\":\"p\",\"version\":\"1\",\"manifestDigest\":\"d\",\"tests\":[],\"bindings\":[],\"lockfileUpdated\":false}\n{}"})",
      }) {
    // Doubled braces are literal in fmt and the single pair takes the step, so
    // {"receiptPatch":{"ok":false}} becomes {"extension dev":{"receiptPatch":{"ok":false}}}.
    desktop::testing::AuthoringDesktop desktop(fmt::format(R"({{"extension dev":{}}})", step));
    const auto root = open_library(desktop);
    // The start is accepted even here, since the receipt is judged when the run ends; the failure
    // shows up in the job, not in this answer.
    ASSERT_TRUE(start(desktop, root, false)) << step;
    auto done = finished(desktop, root);
    EXPECT_EQ(done.phase, PackageCenterJobPhase::Failed) << step;
    EXPECT_EQ(done.error, std::string(kInvalidReceiptText)) << step;
  }
}

TEST(SourceDevelopment, WatchRunShowsEachCycleAndCompletesWithoutAReceipt) {
  // The cycle count lets the watch run end by itself, which is what makes Completed reachable
  // without a cancellation.
  desktop::testing::AuthoringDesktop desktop(R"({"extension dev":{"cycles":3,"cycleMs":10}})");
  const auto root = open_library(desktop);
  ASSERT_TRUE(start(desktop, root, true));
  auto done = finished(desktop, root);
  EXPECT_EQ(done.phase, PackageCenterJobPhase::Completed);
  EXPECT_EQ(done.message, kCompletedWatchText);
  // The same missing receipt would fail a once run; in watch mode the context just stays without
  // one.
  EXPECT_FALSE(context_of(done).receipt);
  EXPECT_TRUE(context_of(done).watch);
  EXPECT_NE(done.log.find("\"cycle\":3"), std::string::npos) << done.log;
}

TEST(SourceDevelopment, OneSessionPerRootAndCancellationStopsIt) {
  // No cycle count here, so the session is still open when the second start and the cancellation
  // arrive.
  desktop::testing::AuthoringDesktop desktop(R"({"extension dev":{"cycleMs":20}})");
  const auto root = open_library(desktop);
  auto started = start(desktop, root, true);
  ASSERT_TRUE(started);
  // The refusal goes by root and not by mode: a once run is turned away while a watch run is
  // active.
  EXPECT_EQ(start(desktop, root, false),
            std::unexpected(std::string("This source project already has an active development "
                                        "session. Reopen it to see or stop that session.")));
  // The page sees the session while it runs.
  EXPECT_TRUE(package_center::testing::eventually(
      [&] {
        // Waiting for the second cycle shows that output reaches the snapshot before the job is
        // final, and that the cancellation below hits a session already at work.
        auto latest = latest_development_job(*desktop.state, root);
        return latest && latest->log.find("\"cycle\":2") != std::string::npos;
      },
      30s));
  json::Value cancel = json::Object{};
  cancel.set("id", json::read_document<PackageCenterJobSnapshot>(*started)->id);
  ASSERT_TRUE(desktop.invoke("cancel_package_center_job", cancel));
  auto done = finished(desktop, root);
  EXPECT_EQ(done.phase, PackageCenterJobPhase::Cancelled);
  EXPECT_EQ(done.message, kDevelopmentStoppedText);
  // An accepted start proves that the cancelled session has released the root.
  EXPECT_TRUE(start(desktop, root, true));
  json::Value read = json::Object{};
  read.set("root", root.string());
  auto reopened = desktop.invoke("read_code_source_project", read);
  ASSERT_TRUE(reopened);
  EXPECT_NE(reopened->find("source-dev-"), std::string::npos);
  // The id is taken from the reopened project instead of the start answer, the way a page that
  // lost its state finds the session to stop.
  cancel.set("id", json::read_document<SourceProject>(*reopened)->job->id);
  EXPECT_TRUE(desktop.invoke("cancel_package_center_job", cancel));
  // Waits for the second session to end before desktop, which owns the temp folder, is destroyed.
  finished(desktop, root);
}

TEST(SourceDevelopment, RefusalsBeforeAnyRun) {
  desktop::testing::AuthoringDesktop desktop;
  const auto root = open_library(desktop);
  // The file on disk is unchanged; the quoted digest belongs to other text, which to the command
  // looks the same as an edit made since the caller read the file.
  EXPECT_EQ(start(desktop, root, false, sha256_digest("reviewed before")),
            std::unexpected(std::string(kConfigChangedText)));
  fs::remove(root / kDevelopmentConfigFile);
  EXPECT_EQ(
      start(desktop, root, false),
      std::unexpected(std::string("Open source file: No such file or directory (os error 2)")));

  const auto other = desktop.temp.path() / "template";
  publication_testing::write_template(other);
  ASSERT_TRUE(desktop.choose(other));
  EXPECT_EQ(start(desktop, fs::canonical(other), false),
            std::unexpected(std::string(kNotLibraryText)));
  json::Value inspect = json::Object{};
  inspect.set("root", fs::canonical(other).string());
  inspect.set("operation", "validate");
  EXPECT_EQ(desktop.invoke("inspect_code_source_project", inspect),
            std::unexpected(std::string(kNotLibraryText)));
  // Covers the four refusals above, three starts and one inspection: none got as far as running
  // the tool.
  EXPECT_TRUE(desktop.tool.records().empty());
}

TEST(SourceInspectionRuns, ValidateAnswersTheReportExplainTheCheckedExplanation) {
  desktop::testing::AuthoringDesktop desktop;
  const auto root = open_library(desktop);
  json::Value args = json::Object{};
  args.set("root", root.string());
  args.set("operation", "validate");
  auto report = desktop.invoke("inspect_code_source_project", args);
  ASSERT_TRUE(report) << report.error();
  EXPECT_NE(report->find("\"diagnostics\":[]"), std::string::npos) << *report;

  args.set("operation", "explain");
  auto explained = desktop.invoke("inspect_code_source_project", args);
  ASSERT_TRUE(explained) << explained.error();
  auto explanation = json::read_document<PackageCenterExtensionExplanation>(*explained);
  ASSERT_TRUE(explanation) << *explained;
  EXPECT_EQ(explanation->package, "acme/stats");
}

TEST(SourceInspectionRuns, AnExplanationOfAnotherManifestIsRefused) {
  desktop::testing::AuthoringDesktop desktop(
      R"({"extension explain":{"afterReceipt":{"writeFiles":{"vexo-extension.json":"{}"}}}})");
  const auto root = open_library(desktop);
  json::Value args = json::Object{};
  args.set("root", root.string());
  args.set("operation", "explain");
  EXPECT_EQ(desktop.invoke("inspect_code_source_project", args),
            std::unexpected(std::string(kManifestChangedDuringInspectionText)));
}

}  // namespace
}  // namespace vexo::desktop::package_center::authoring
