// The job registry: registration with its conflict groups and eviction, cancellation by
// operation and phase, the capped log, the clean-up of incomplete output, the snapshot's JSON
// and install progress at instants the test names.

#include <gtest/gtest.h>

#include <chrono>

#include "package_center/install_progress.hpp"
#include "package_center/jobs.hpp"
#include "package_center/state.hpp"
#include "sidecars_test_support.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop::package_center {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::testing::TempDir;
using Operation = PackageCenterJobOperation;
using Phase = PackageCenterJobPhase;

// The message is "Queued." whatever phase is passed, and progress is left at its default, so tests
// that care about either set it through `update_job`.
PackageCenterJobSnapshot snapshot(std::string id, Operation operation,
                                  Phase phase = Phase::Queued) {
  PackageCenterJobSnapshot s;
  s.id = std::move(id);
  s.operation = operation;
  s.phase = phase;
  s.message = "Queued.";
  return s;
}

class JobsTest : public ::testing::Test {
 protected:
  // The receiver is moved into the fixture and outlives the call. Tests that have to look at the
  // cancel signal build the job with `new_job` themselves.
  std::expected<void, std::string> insert(PackageCenterJobSnapshot initial) {
    auto [job, receiver] = new_job(std::move(initial));
    receivers.push_back(std::move(receiver));
    return state->insert_job(job);
  }
  // Changes the job the registry itself holds, so the next insertion sees the new phase when it
  // looks for active jobs. Progress goes back to 0.
  void set_phase(std::string_view id, Phase phase) {
    auto job = state->jobs().find(id);
    ASSERT_TRUE(job);
    update_job(*job, phase, 0, "moved");
  }

  // Declared before `state`, whose initializer uses its path; members are initialized in the order
  // of declaration.
  TempDir temp;
  std::shared_ptr<PackageCenterState> state =
      PackageCenterState::new_with_app_data(VexoctlCommand{}, temp.path());
  std::vector<CancelReceiver> receivers;
};

TEST_F(JobsTest, ConflictGroupsAdmitOneActiveJobEach) {
  const std::string installation =
      "An installation is already in progress. Wait for it to finish or cancel it first.";
  const std::string registry =
      "A Registry operation is already running. Recover its session to inspect or stop it.";
  // Acquisitions have no conflict group and run side by side. Setup and registry artifact
  // installation share one group, submission and publisher enrollment another, while scaffolding
  // and publication preparation each exclude only their own kind.
  ASSERT_TRUE(insert(snapshot("a1", Operation::Acquisition)));
  ASSERT_TRUE(insert(snapshot("a2", Operation::Acquisition)));
  ASSERT_TRUE(insert(snapshot("s1", Operation::SetupInstallation)));
  EXPECT_EQ(insert(snapshot("s2", Operation::SetupInstallation)), std::unexpected(installation));
  EXPECT_EQ(insert(snapshot("r1", Operation::RegistryArtifactInstallation)),
            std::unexpected(installation));
  ASSERT_TRUE(insert(snapshot("sub", Operation::RegistrySubmission)));
  EXPECT_EQ(insert(snapshot("enr", Operation::PublisherEnrollment)), std::unexpected(registry));
  ASSERT_TRUE(insert(snapshot("scaf", Operation::SourceScaffolding)));
  EXPECT_EQ(insert(snapshot("scaf2", Operation::SourceScaffolding)),
            std::unexpected(std::string("A source project is already being created. Recover its "
                                        "session before starting another.")));
  ASSERT_TRUE(insert(snapshot("pub", Operation::PublicationPreparation)));
  EXPECT_EQ(insert(snapshot("pub2", Operation::PublicationPreparation)),
            std::unexpected(std::string("A publication preparation is already running. Recover "
                                        "its session to inspect or stop it.")));
  // Each pass moves the active `s1` to a final phase, which frees its group, and inserts a new
  // queued `s1`. That one is active again, so the next pass starts from the same position.
  for (auto final_phase : {Phase::Failed, Phase::Completed, Phase::Cancelled}) {
    set_phase("s1", final_phase);
    EXPECT_TRUE(insert(snapshot("s1", Operation::SetupInstallation)));  // replaces the final one
  }
  // An acquisition was admitted twice above, so this refusal can come only from the flag.
  state->set_relaunch_flag();
  EXPECT_EQ(insert(snapshot("late", Operation::Acquisition)),
            std::unexpected(std::string(kRelaunchRefusalText)));
}

TEST_F(JobsTest, OneActiveJobPerSourceProjectRoot) {
  // The conflict is decided by the `root` member of the source project, so the jobs here differ in
  // nothing but id and root.
  auto on_root = [](std::string id, std::string root) {
    auto s = snapshot(std::move(id), Operation::SourceDevelopment, Phase::Developing);
    json::Value project = json::Object{};
    project.set("root", root);
    s.source_project = project;
    return s;
  };
  const std::string busy =
      "This source project already has an active development session. Reopen it to see or stop "
      "that session.";
  ASSERT_TRUE(insert(on_root("d1", "/a")));
  EXPECT_EQ(insert(on_root("d2", "/a")), std::unexpected(busy));
  EXPECT_TRUE(insert(on_root("d3", "/b")));
  // Ending `d1` frees `/a` again, while `d3` stays active on `/b` and does not matter to `d4`.
  set_phase("d1", Phase::Completed);
  EXPECT_TRUE(insert(on_root("d4", "/a")));
}

TEST_F(JobsTest, IdsTakeTheNextNumberOfTheSequence) {
  // An id is the prefix, the clock's milliseconds and a sequence number. The sequence is shared by
  // all prefixes: `package` takes 1 and `package-lifecycle` then takes 2, not 1 again.
  ManualClock clock(1'700'000'000'123);
  EXPECT_EQ(state->next_job_id("package", clock), "package-1700000000123-1");
  clock.advance_ms(1);
  EXPECT_EQ(state->next_job_id("package-lifecycle", clock), "package-lifecycle-1700000000124-2");
}

TEST_F(JobsTest, AFullRegistryEvictsTheFinalJobWithTheSmallestId) {
  // Fills the registry with `package-5-1` to `package-5-64`, all queued. An active job is not
  // evicted, so a 65th is refused until one of them is final.
  for (int i = 1; i <= 64; ++i) {
    ASSERT_TRUE(insert(
        snapshot(job_id("package", 5, static_cast<std::uint64_t>(i)), Operation::Acquisition)));
  }
  EXPECT_EQ(insert(snapshot("package-5-65", Operation::Acquisition)),
            std::unexpected(std::string("Package Center already has too many active jobs")));
  set_phase("package-5-9", Phase::Failed);
  set_phase("package-5-10", Phase::Completed);  // "…-10" sorts before "…-9"
  // One insertion evicts one job, and ids are compared as text: `package-5-10` goes although
  // `package-5-9` has the smaller number. The size stays at 64.
  ASSERT_TRUE(insert(snapshot("package-5-65", Operation::Acquisition)));
  EXPECT_EQ(state->jobs().size(), 64u);
  EXPECT_FALSE(state->jobs().find("package-5-10"));
  EXPECT_TRUE(state->jobs().find("package-5-9"));
}

TEST_F(JobsTest, CancellationFollowsOperationAndPhase) {
  struct Case {
    Operation operation;
    Phase phase;
    bool accepted;
  };
  int n = 0;
  // Neither operation nor phase decides alone: an acquisition can be cancelled until it
  // synchronizes, while a promotion cannot be cancelled even when queued.
  for (const auto& [operation, phase, accepted] : std::vector<Case>{
           {Operation::Acquisition, Phase::Queued, true},
           {Operation::Acquisition, Phase::Verifying, true},
           {Operation::Acquisition, Phase::Synchronizing, false},
           {Operation::UpgradeCandidate, Phase::BuildingCandidate, true},
           {Operation::Promotion, Phase::Queued, false},
           {Operation::PruneApply, Phase::Pruning, false},
       }) {
    // The running number gives each case its own id, since all of them stay in the same registry.
    auto [job, receiver] = new_job(snapshot("c" + std::to_string(++n), operation, phase));
    ASSERT_TRUE(state->insert_job(job));
    // A refused cancellation is still a successful answer; the refusal shows in the flag and the
    // message. An error is kept for an unknown id.
    auto answer = state->jobs().cancel(job->id);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->cancellation_requested, accepted) << n;
    // The receiver is the side the running work looks at, so it must agree with the flag shown to
    // the caller.
    EXPECT_EQ(receiver.requested(), accepted) << n;
    EXPECT_EQ(answer->message, accepted ? kCancellationRequestedText : kNotCancellableText) << n;
    // Cancelling only asks. The phase stays as it was, and `cancel_job` is what later writes the
    // cancelled state.
    EXPECT_EQ(answer->phase, phase);
  }
  auto [done, receiver] = new_job(snapshot("done", Operation::Acquisition, Phase::Completed));
  ASSERT_TRUE(state->insert_job(done));
  // A final job is returned exactly as it was: the not-cancellable text must not replace the
  // message of its outcome.
  auto before = done->copy();
  EXPECT_EQ(state->jobs().cancel("done"), before);
  EXPECT_EQ(state->jobs().cancel("nope"),
            std::unexpected(std::string("unknown Package Center job nope")));
  EXPECT_EQ(state->jobs().status("nope"),
            std::unexpected(std::string("unknown Package Center job nope")));
}

TEST_F(JobsTest, TerminalWritesKeepWhatTheyShould) {
  auto [job, receiver] = new_job(snapshot("t", Operation::Acquisition));
  // The 72 is there to show that a failure keeps the progress reached and replaces only phase,
  // message and error.
  update_job(*job, Phase::Acquiring, 72, "Adding.");
  fail_job(*job, "boom");
  auto failed = job->copy();
  EXPECT_EQ(failed.phase, Phase::Failed);
  EXPECT_EQ(failed.progress_percent, 72);
  EXPECT_EQ(failed.message, "Package operation failed.");
  EXPECT_EQ(failed.error, "boom");
  // Cancelling after a failure clears the earlier error, so a cancelled job does not show one.
  cancel_job(*job);
  EXPECT_EQ(job->copy().error, std::nullopt);
  EXPECT_EQ(job->copy().message, "Package operation cancelled.");
}

TEST_F(JobsTest, LogAppendsAreCappedOnCharacterBoundaries) {
  auto [job, receiver] = new_job(snapshot("l", Operation::Acquisition));
  // The two texts are joined by a newline. An append of nothing but white space changes nothing,
  // not even by adding a separator.
  append_log(*job, "a", "b");
  EXPECT_EQ(job->copy().log, "a\nb");
  append_log(*job, " \n ", "");
  EXPECT_EQ(job->copy().log, "a\nb");

  auto [big, big_receiver] = new_job(snapshot("b", Operation::Acquisition));
  std::string two_byte;
  // A character of two bytes, 150000 times, gives 300000 bytes.
  for (int i = 0; i < 150000; ++i) two_byte += "\u00e9";
  append_log(*big, two_byte, "");
  auto log = big->copy().log;
  // A cut at the cap may fall in the middle of a two-byte character. The log then ends one byte
  // short of the cap, which is why two lengths are accepted while the text must stay valid UTF-8.
  EXPECT_LE(log.size(), kJobLogMaxBytes);
  EXPECT_GE(log.size(), kJobLogMaxBytes - 1);
  EXPECT_TRUE(is_valid_utf8(log));
  // A full log takes no part of a later append, so its end stays where the cut was made.
  append_log(*big, "later", "later");
  EXPECT_EQ(big->copy().log, log);
}

TEST_F(JobsTest, IncompleteOutputIsRemovedAndProblemsLoggedPastTheCap) {
  auto [job, receiver] = new_job(snapshot("o", Operation::Acquisition));
  // Output that was never created is the normal case after an early failure and leaves no line in
  // the log.
  cleanup_acquired_output(*job, temp.path() / "missing");
  EXPECT_EQ(job->copy().log, "");
  TempDir outside;
  desktop::testing::write_file(outside.path() / "keep", "x");
  fs::create_directories(temp.path() / "slot" / "inner");
  // The removal must take the link and not follow it, or it would delete files outside the slot.
  fs::create_directory_symlink(outside.path(), temp.path() / "slot" / "link");
  cleanup_acquired_output(*job, temp.path() / "slot");
  EXPECT_FALSE(fs::exists(temp.path() / "slot"));
  EXPECT_TRUE(fs::exists(outside.path() / "keep"));

  // A path that cannot be inspected is logged even when the log is full.
  append_log(*job, std::string(kJobLogMaxBytes, 'x'), "");
  // `plain` is a file, so looking below it fails with "Not a directory". A missing path would
  // count as nothing to remove and would log nothing.
  desktop::testing::write_file(temp.path() / "plain", "x");
  cleanup_acquired_output(*job, temp.path() / "plain" / "slot");
  auto log = job->copy().log;
  EXPECT_GT(log.size(), kJobLogMaxBytes);
  EXPECT_TRUE(log.ends_with("\nPackage Center could not inspect incomplete output " +
                            (temp.path() / "plain" / "slot").string() +
                            ": Not a directory (os error 20)"))
      << log.substr(kJobLogMaxBytes);
}

TEST_F(JobsTest, SnapshotJsonLeavesAbsentMembersOut) {
  auto s = snapshot("package-1-1", Operation::Acquisition);
  // Optional members without a value are left out, but zero, false and the empty log are written.
  EXPECT_EQ(json::to_compact(s),
            R"({"id":"package-1-1","operation":"acquisition","phase":"queued","progressPercent":0,)"
            R"("message":"Queued.","log":"","cancellationRequested":false})");
  // The members are set here in another order than they are written: the JSON follows the
  // snapshot's fixed order, with `setupResult` before `error`.
  s.setup_result = json::parse(R"({"b":1})").value();
  s.error = "bad";
  s.phase = Phase::Failed;
  s.operation = Operation::RegistryArtifactInstallation;
  EXPECT_EQ(json::to_compact(s),
            R"({"id":"package-1-1","operation":"registryArtifactInstallation","phase":"failed",)"
            R"("progressPercent":0,"message":"Queued.","log":"","cancellationRequested":false,)"
            R"("setupResult":{"b":1},"error":"bad"})");
}

TEST(InstallProgress, RecordsMoveTheMessageAndMeasureTheRate) {
  auto initial = snapshot("p", Operation::SetupInstallation);
  // Download figures appear under `download` in this result, so the job starts with an empty
  // object to hold them.
  initial.setup_result = json::Value(json::Object{});
  auto [job, receiver] = new_job(initial);
  // Instants are passed in and never read from a clock, so the rates are exact. The starting point
  // is arbitrary; only differences count.
  const SteadyClock::time_point start{std::chrono::hours(1)};
  // Lives outside `apply`, because the baseline has to carry over from one record to the next.
  DownloadRateState rate;
  auto apply = [&](std::string_view text, std::chrono::milliseconds at) {
    apply_install_progress(*job, json::parse(text).value(), rate, start + at);
    return job->copy();
  };
  // The counts are signed so that a negative one can be written for the ignored records below.
  auto record = [](std::string phase, int done, int total) {
    return R"({"protocol":"vexo-model-install-progress/1","phase":")" + phase +
           R"(","completedBytes":)" + std::to_string(done) + R"(,"totalBytes":)" +
           std::to_string(total) + "}";
  };
  auto first = apply(record("downloading", 100, 10100), 0ms);
  EXPECT_EQ(first.message, "Downloading model\u2026");
  EXPECT_EQ(first.setup_result->find("download")->find("bytesPerSecond"), nullptr);
  auto second = apply(record("downloading", 600, 10100), 500ms);  // less than a second
  EXPECT_EQ(second.setup_result->find("download")->find("bytesPerSecond"), nullptr);
  // 2000 bytes have come since the first record, in 2 seconds: 1000 bytes per second. The 8000
  // bytes still missing then take 8 seconds.
  auto third = apply(record("downloading", 2100, 10100), 2000ms);
  const json::Value* measured = third.setup_result->find("download");
  EXPECT_EQ(*measured->find("bytesPerSecond"), json::Value(1000.0));
  EXPECT_EQ(*measured->find("remainingSeconds"), json::Value(8.0));
  EXPECT_EQ(apply(record("verifying", 10100, 10100), 2000ms).message,
            "Verifying signed model\u2026");
  // Ignored: another protocol, a smaller total, a negative count, an unknown phase.
  for (const std::string& ignored : std::vector<std::string>{
           std::string(
               R"({"protocol":"x","phase":"installing","completedBytes":1,"totalBytes":2})"),
           record("installing", 3, 2), record("installing", -1, 2), record("resting", 1, 2),
           std::string("[1]")}) {
    // The text left by the last accepted record must still stand, so an ignored record changes no
    // message and raises no error.
    EXPECT_EQ(apply(ignored, 2000ms).message, "Verifying signed model\u2026") << ignored;
  }
}

// The rate is the average since the first record (or since a restart), in floating point, and
// the time left its ceiling; both are written as JSON floating-point numbers.
TEST(InstallProgress, RatesInFloatingPoint) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint64_t, std::chrono::milliseconds>> records;  // completed, at
    std::uint64_t total;
    std::string rate;  // "bytesPerSecond,remainingSeconds", or "none"
  };
  // Worked through for the restart: 100 after 800 is a step back, so 100 at 3 s becomes the
  // baseline. 300 at 5 s then gives 200 bytes in 2 s, a rate of 100.0, and the 700 missing bytes
  // take 7.0 s. A full second is enough for a rate, 999 ms is not, and without new bytes there is
  // no rate to divide by.
  const std::vector<Case> cases = {
      {"half the download in 2 s", {{0, 0ms}, {5'000'000, 2000ms}}, 10'000'000, "2500000.0,2.0"},
      {"a third of a second per byte", {{0, 0ms}, {1000, 3000ms}}, 2000, "333.3333333333333,3.0"},
      {"below one byte a second", {{0, 0ms}, {1, 2000ms}}, 10, "0.5,18.0"},
      {"exactly one second", {{0, 0ms}, {10, 1000ms}}, 10, "10.0,0.0"},
      {"just short of a second", {{0, 0ms}, {10, 999ms}}, 10, "none"},
      {"no new bytes", {{5, 0ms}, {5, 4000ms}}, 10, "none"},
      {"a restart takes a new baseline",
       {{400, 0ms}, {800, 2000ms}, {100, 3000ms}, {300, 5000ms}},
       1000,
       "100.0,7.0"},
      {"a restart alone shows none", {{400, 0ms}, {800, 2000ms}, {100, 3000ms}}, 1000, "none"},
  };
  const SteadyClock::time_point start{std::chrono::hours(1)};
  for (const auto& c : cases) {
    auto initial = snapshot("p", Operation::SetupInstallation);
    initial.setup_result = json::Value(json::Object{});
    auto [job, receiver] = new_job(initial);
    // New for each case, or the baseline of the case before would count as an earlier record.
    DownloadRateState rate;
    for (const auto& [done, at] : c.records) {
      auto text = R"({"protocol":"vexo-model-install-progress/1","phase":"downloading",)"
                  R"("completedBytes":)" +
                  std::to_string(done) + R"(,"totalBytes":)" + std::to_string(c.total) + "}";
      apply_install_progress(*job, json::parse(text).value(), rate, start + at);
    }
    // Kept in a local because `download` and the pointers taken from it point into this copy.
    const auto copy = job->copy();
    const json::Value* download = copy.setup_result->find("download");
    ASSERT_NE(download, nullptr) << c.name;
    const json::Value* per_second = download->find("bytesPerSecond");
    const json::Value* remaining = download->find("remainingSeconds");
    // Rate and time left are shown together or not at all.
    EXPECT_EQ(per_second == nullptr, remaining == nullptr) << c.name;
    // Compared as text, so the form of the number counts too: `2.0` passes where `2` would not.
    const std::string measured =
        per_second ? json::write_compact(*per_second) + "," + json::write_compact(*remaining)
                   : "none";
    EXPECT_EQ(measured, c.rate) << c.name;
  }
}

}  // namespace
}  // namespace vexo::desktop::package_center
