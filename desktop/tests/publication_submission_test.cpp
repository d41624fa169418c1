// Registry submission attempts: the record and its invariants, the durable storage and the
// lock, and whole attempts against the stand-in registry, including the ways an exchange can
// end after a request left the process.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "package_center/publication/store.hpp"
#include "package_center/publication/submission.hpp"
#include "publication_fixtures.hpp"
#include "registry.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "vexo/test_support/files.hpp"

namespace vexo::desktop::package_center::publication::submission {
namespace {

namespace fs = std::filesystem;
using publication_testing::ArtifactKind;
using publication_testing::outcome;
using publication_testing::write_file;
using registry_client::PublisherToken;
using registry_client::RegistryEndpoint;
using registry_client::RegistryHttpTransport;
using test_support::TempDir;

// A distinctive text, so that a search of the saved record can show that the token is not in it.
constexpr std::string_view kToken = "publisher-secret-token";
// Written without a trailing slash, which is the form a record must hold; a case below adds one
// and is refused.
constexpr std::string_view kOrigin = "https://registry.example";

// A preparation built by hand, with no files behind it, for tests of the record and its storage.
// The digests have the right shape and differ from each other; the whole attempts further down use
// a publication that was really saved.
PublicationPreparation preparation() {
  PublicationPreparation p;
  p.saved = true;
  p.ok = true;
  p.dry_run = true;
  p.coordinate = "pkg:acme@1.0.0";
  p.release_digest = "sha256:" + std::string(64, 'a');
  p.request_digest = "sha256:" + std::string(64, 'b');
  p.object_count = 2;
  p.object_bytes = 10;
  p.state = "prepared";
  return p;
}

// A status that is valid for preparation(): it must carry the same request digest, or the record
// that holds it is refused.
ns_packages::SubmissionStatusResponse status_of(std::string id) {
  ns_packages::SubmissionStatusResponse s;
  s.protocol = std::string(kStatusProtocol);
  s.submission_id = std::move(id);
  s.request_digest = preparation().request_digest;
  s.state = ns_packages::SubmissionState::AwaitingUpload;
  return s;
}

// The valid record that the cases start from. Its parts depend on each other: an Observed phase
// needs a status and no error, a status needs its time, and the attempt number and times may not
// be zero.
Record observed() {
  return Record{.registry_origin = std::string(kOrigin),
                .preparation = preparation(),
                .operation = Operation::Submit,
                .phase = Phase::Observed,
                .attempt_number = 3,
                .updated_at_ms = 1000,
                .last_status = status_of("sub-1"),
                .last_observed_at_ms = 1000,
                .error = std::nullopt};
}

// The retry advice is fixed because the rules tested with it concern the message length and the
// HTTP status.
Failure failure_of(std::string message, std::optional<std::uint16_t> status = std::nullopt) {
  return Failure{
      .message = std::move(message), .retry = Retry::SameSubmission, .http_status = status};
}

// Each case breaks a fresh valid record and names the text expected. Where a change would break
// several rules at once, the case also adjusts other fields, so that the rule it is named for is
// the one left to fail.
TEST(SubmissionRecord, InvariantsStopAtTheFirstBrokenRule) {
  EXPECT_EQ(outcome(observed().validate(kOrigin, preparation())), "ok");
  struct Case {
    std::string name;
    std::function<void(Record&)> change;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"schema", [](Record& r) { r.schema_version = 2; }, kInvalidStateText},
      {"origin", [](Record& r) { r.registry_origin += "/"; }, kInvalidStateText},
      {"preparation", [](Record& r) { r.preparation.object_bytes = 11; }, kInvalidStateText},
      {"attempt zero", [](Record& r) { r.attempt_number = 0; }, kInvalidStateText},
      {"updated zero", [](Record& r) { r.updated_at_ms = 0; }, kInvalidStateText},
      {"status without time", [](Record& r) { r.last_observed_at_ms.reset(); }, kInvalidStateText},
      {"time zero", [](Record& r) { r.last_observed_at_ms = 0; }, kInvalidStateText},
      {"status op without status",
       [](Record& r) {
         // The phase leaves Observed, which would demand a status by itself, and the time goes
         // together with the status, since one without the other is also refused. What remains is
         // a status operation with no submission to ask about.
         r.phase = Phase::InFlight;
         r.operation = Operation::Status;
         r.last_status.reset();
         r.last_observed_at_ms.reset();
       },
       kInvalidStateText},
      {"observed with error", [](Record& r) { r.error = failure_of("x"); }, kInvalidStateText},
      {"observed without status",
       [](Record& r) {
         // Both fields are cleared, so the rule that they come as a pair still holds and the
         // Observed phase is what fails.
         r.last_status.reset();
         r.last_observed_at_ms.reset();
       },
       kInvalidStateText},
      {"inFlight with error",
       [](Record& r) {
         // An attempt in flight has no outcome yet, so it may not carry an error.
         r.phase = Phase::InFlight;
         r.error = failure_of("x");
       },
       kInvalidStateText},
      {"needsRecovery without error", [](Record& r) { r.phase = Phase::NeedsRecovery; },
       kInvalidStateText},
      {"failedBeforeRequest without error", [](Record& r) { r.phase = Phase::FailedBeforeRequest; },
       kInvalidStateText},
      {"status invalid", [](Record& r) { r.last_status->protocol = "other/1"; },
       kInvalidStatusText},
      {"status of another request",
       [](Record& r) { r.last_status->request_digest = "sha256:" + std::string(64, 'c'); },
       kOtherRequestStatusText},
      {"long message",
       [](Record& r) {
         // An error is allowed in this phase. On an Observed record it would be refused as an
         // invalid state before its length mattered.
         r.phase = Phase::NeedsRecovery;
         r.error = failure_of(std::string(1025, 'm'));
       },
       kInvalidFailureText},
      {"status 99",
       [](Record& r) {
         // The phase again makes room for an error, so the status below 100 is what is refused.
         r.phase = Phase::NeedsRecovery;
         r.error = failure_of("x", 99);
       },
       kInvalidFailureText},
      {"status 600",
       [](Record& r) {
         r.phase = Phase::NeedsRecovery;
         r.error = failure_of("x", 600);
       },
       kInvalidFailureText},
  };
  for (const auto& c : cases) {
    Record record = observed();
    c.change(record);
    EXPECT_EQ(outcome(record.validate(kOrigin, preparation())), c.expected) << c.name;
  }
  // The boundaries themselves are valid.
  Record edge = observed();
  // The accepted side of two limits: a message of 1,024 bytes passes where 1,025 failed, and
  // status 599 passes where 600 failed.
  edge.phase = Phase::NeedsRecovery;
  edge.error = failure_of(std::string(1024, 'm'), 599);
  EXPECT_EQ(outcome(edge.validate(kOrigin, preparation())), "ok");
}

TEST(SubmissionRecord, AClientTextIsCutToTheRecordAtACharacterBoundary) {
  registry_client::ClientError error;
  // 1,023 bytes, then a two-byte character that would cross the bound.
  error.message = std::string(1023, 'q') + "\xc3\xa9" + std::string(50, 'z');
  error.http_status = 422;
  error.retry = registry_client::RetryAdvice::ChangeRequest;
  // The character would end at byte 1,025, so it is dropped whole and 1,023 bytes remain. A plain
  // cut at 1,024 would keep half of it and leave invalid UTF-8.
  const Failure cut = Failure::from(error);
  EXPECT_EQ(cut.message, std::string(1023, 'q'));
  EXPECT_EQ(cut.retry, Retry::ChangeRequest);
  EXPECT_EQ(cut.http_status, 422);
  // The shortened message has to pass the record's own check, or a long answer from a registry
  // could not be saved as a failure.
  Record record = observed();
  record.phase = Phase::NeedsRecovery;
  record.error = cut;
  EXPECT_EQ(outcome(record.validate(kOrigin, preparation())), "ok");
}

TEST(SubmissionStorage, WritesReadsAndPreservesWhatItRefuses) {
  TempDir temp("vexo-attempt-storage");
  // The attempt folder comes from the origin and the request digest together, so each registry has
  // its own attempts for one publication. Its name is 64 characters long.
  auto dir = directory(temp.path(), kOrigin, preparation().request_digest, true);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(dir->filename().string().size(), 64u);
  EXPECT_EQ(*directory(temp.path(), kOrigin, "sha256:x", false),
            temp.path() / kAttemptsDirName / attempt_name(kOrigin, "sha256:x"));

  // A folder without a record is not an error: the result succeeds and holds an empty optional.
  // That is why the reads below need two dereferences.
  EXPECT_FALSE(*read(*dir, kOrigin, preparation()));
  ASSERT_EQ(outcome(write(*dir, observed())), "ok");
  // Only the owner may read or write the record. The mask keeps the ordinary permission bits for
  // the comparison.
  EXPECT_EQ(fs::status(*dir / kRecordFileName).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(**read(*dir, kOrigin, preparation()), observed());
  Record broken = observed();
  broken.error = failure_of("x");
  // Writing validates first, so an Observed record with an error does not get as far as the file.
  EXPECT_EQ(outcome(write(*dir, broken)), kInvalidStateText);

  const std::string good = test_support::read_file(*dir / kRecordFileName);
  std::string unknown = good;
  // Position 1 is just after the opening brace, so the text stays valid JSON with one key the
  // record does not know.
  unknown.insert(1, "\"extra\":1,");
  // The second text is the good record padded with spaces to one byte over the limit, so its size
  // is the sole reason to refuse it.
  const std::vector<std::pair<std::string, std::string_view>> faults = {
      {unknown, kUnreadableRecordText},
      {good + std::string(kRecordMaxBytes + 1 - good.size(), ' '),
       publication::kNotBoundedFileText},
  };
  for (const auto& [bytes, expected] : faults) {
    write_file(*dir / kRecordFileName, bytes);
    EXPECT_EQ(outcome(read(*dir, kOrigin, preparation())), expected);
    // A refused record is left byte for byte as it was, so what it says about an earlier attempt
    // is not lost.
    EXPECT_EQ(test_support::read_file(*dir / kRecordFileName), bytes);
  }
  write_file(*dir / kRecordFileName, good);
  PublicationPreparation other = preparation();
  other.coordinate = "pkg:acme@1.0.1";
  // The file itself is good, but it belongs to a preparation with another coordinate, so it is
  // refused and kept.
  EXPECT_EQ(outcome(read(*dir, kOrigin, other)), kInvalidStateText);
  EXPECT_EQ(test_support::read_file(*dir / kRecordFileName), good);
}

// Each step of the atomic write fails with its own text and leaves no temporary file; a
// record whose encoding is over its limit is refused before anything is created.
TEST(SubmissionStorage, EachWriteFailureHasItsText) {
  TempDir temp("vexo-attempt-write");
  auto dir = directory(temp.path(), kOrigin, preparation().request_digest, true);
  ASSERT_TRUE(dir) << dir.error();
  const auto failures = publication_testing::durable_write_failures(
      *dir, kRecordFileName, [&] { return write(*dir, observed()); });
  EXPECT_EQ(failures.stage, kStageText);
  EXPECT_EQ(failures.save, kSaveText);
  EXPECT_EQ(failures.commit, kCommitText);
  // The streamed text is evaluated when the check fails, which is when the list has an element, so
  // front() is not called on an empty one.
  EXPECT_TRUE(failures.left.empty()) << failures.left.front();

  Record large = observed();
  // The coordinate alone is longer than the whole record may be, so the encoded text must go over
  // the limit.
  large.preparation.coordinate = "pkg:acme@" + std::string(kRecordMaxBytes, '1');
  EXPECT_EQ(outcome(write(*dir, large)), kRecordLimitText);
  EXPECT_TRUE(fs::is_empty(*dir));
  // After the failures and the refusal the same folder still takes an ordinary record.
  ASSERT_EQ(outcome(write(*dir, observed())), "ok");
}

TEST(SubmissionStorage, TheLockExcludesASecondAttemptAndRefusesLinks) {
  TempDir temp("vexo-attempt-lock");
  const auto dir = *directory(temp.path(), kOrigin, preparation().request_digest, true);
  {
    // Both locks are taken in one process, so the lock must also exclude a second holder there. A
    // POSIX fcntl record lock, which belongs to the process, would let the second through.
    auto first = AttemptLock::acquire(dir);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(outcome(AttemptLock::acquire(dir)), kLockBusyText);
  }
  // The first holder went out of scope with the block, which released the lock.
  EXPECT_TRUE(AttemptLock::acquire(dir));
  fs::remove(dir / kLockFileName);
  write_file(temp.path() / "elsewhere", "");
  // The target is an ordinary empty file, so opening through the link would work. The refusal
  // shows that the link is not followed, and it stays in place afterwards.
  fs::create_symlink(temp.path() / "elsewhere", dir / kLockFileName);
  EXPECT_EQ(outcome(AttemptLock::acquire(dir)), kLockNotRegularText);
  EXPECT_TRUE(fs::is_symlink(dir / kLockFileName));
}

// A saved publication and a stand-in registry that accepts the token.
class SubmissionAttempt : public ::testing::Test {
 protected:
  TempDir temp_{"vexo-attempt"};
  fs::path data_ = temp_.path() / "data";
  stand_in::StandInRegistry registry_{std::string(kToken)};
  RegistryHttpTransport http_;
  PublisherToken token_ = *PublisherToken::make(kToken);
  std::string digest_;

  // Saves a real publication before each test, so an attempt has something to read and no earlier
  // record to resume. It is in SetUp because ASSERT needs a function that returns void.
  void SetUp() override {
    auto p = publication_testing::prepare_with_stand_in(ArtifactKind::Library, temp_.path() / "p");
    auto kept = store::preserve_controlled(data_, p.request, p.receipt, nullptr);
    ASSERT_TRUE(kept) << kept.error();
    digest_ = kept->request_digest;
  }
  // An empty origin means the registry of the fixture. A test can pass another spelling of it to
  // check that both lead to the same attempt.
  TextResult<Record> run(Operation operation, const JobEntry* job = nullptr,
                         std::string origin = {}) {
    auto endpoint = RegistryEndpoint::parse(origin.empty() ? registry_.endpoint() : origin);
    return execute_controlled(data_, digest_, *endpoint, http_, token_, operation, job);
  }
  fs::path attempt_dir() const { return *directory(data_, registry_.endpoint(), digest_, false); }
};

TEST_F(SubmissionAttempt, SubmitThenStatusObservesTheSameSubmission) {
  // A status check needs a submission id from an earlier answer. Without one it fails as an error,
  // and no record is created.
  EXPECT_EQ(outcome(run(Operation::Status)), kNoIdentityText);
  EXPECT_FALSE(fs::exists(attempt_dir() / kRecordFileName));

  auto submitted = run(Operation::Submit);
  ASSERT_TRUE(submitted) << submitted.error();
  EXPECT_EQ(submitted->phase, Phase::Observed);
  EXPECT_EQ(submitted->attempt_number, 1u);
  ASSERT_TRUE(submitted->last_status);
  EXPECT_EQ(submitted->last_status->request_digest, digest_);
  // The answer and the record carry the same time, because the save that ends the attempt is also
  // the moment of observation.
  EXPECT_EQ(submitted->last_observed_at_ms, submitted->updated_at_ms);

  // The added slash has to lead to the same attempt folder. Otherwise this check would find no
  // submission id and fail as the first one did.
  auto checked = run(Operation::Status, nullptr, registry_.endpoint() + "/");
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->phase, Phase::Observed);
  EXPECT_EQ(checked->operation, Operation::Status);
  EXPECT_EQ(checked->attempt_number, 2u);
  EXPECT_EQ(checked->last_status->submission_id, submitted->last_status->submission_id);
  // One request for two status calls: the refused call at the start did not reach the registry.
  EXPECT_EQ(registry_.counts().statuses, 1u);
  EXPECT_EQ(**inspect(data_, digest_, registry_.endpoint() + "/"), *checked);
  EXPECT_EQ(test_support::read_file(attempt_dir() / kRecordFileName).find(kToken), std::string::npos);
}

// Once a request may have left the process, its effect is unknown, so the attempt ends in
// NeedsRecovery rather than in a plain failure. The call itself still succeeds, and the failure is
// in the record it returns.
TEST_F(SubmissionAttempt, AnExchangeThatMayHaveArrivedNeedsRecovery) {
  struct Case {
    std::string name;
    stand_in::Spoil spoil;
    // The status expected in the saved failure; it is empty when the connection ended without an
    // answer.
    std::optional<std::uint16_t> http_status;
  };
  std::vector<Case> cases;
  cases.push_back({"dropped", stand_in::Spoil{.drop = true}, std::nullopt});
  cases.push_back(
      {"503", stand_in::Spoil{.status = 503, .body = R"({"error":"busy"})"}, std::uint16_t{503}});
  // Counts along with the record: the first spoiled attempt is 1 and the second is 2, so a failed
  // attempt uses up a number as well.
  std::uint64_t attempt = 0;
  for (auto& c : cases) {
    // Spoils the next create request and no later one, so the last submit in this test gets a
    // normal answer.
    registry_.spoil_next(stand_in::RegistryStep::Create, std::move(c.spoil));
    auto ended = run(Operation::Submit);
    ASSERT_TRUE(ended) << c.name << ": " << ended.error();
    EXPECT_EQ(ended->phase, Phase::NeedsRecovery) << c.name;
    EXPECT_EQ(ended->attempt_number, ++attempt) << c.name;
    ASSERT_TRUE(ended->error) << c.name;
    EXPECT_EQ(ended->error->http_status, c.http_status) << c.name;
    // No answer has confirmed a submission yet, so there is no id that could be recorded.
    EXPECT_FALSE(ended->last_status) << c.name;
  }
  // Resuming the same submission confirms it.
  auto resumed = run(Operation::Submit);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->phase, Phase::Observed);
  EXPECT_EQ(resumed->attempt_number, 3u);
}

TEST_F(SubmissionAttempt, AnotherIdentityKeepsTheConfirmedOne) {
  auto first = run(Operation::Submit);
  ASSERT_TRUE(first && first->last_status);
  // Without its keys the registry does not recognise the repeated request and answers with a new
  // submission id.
  registry_.forget_submission_keys();
  auto other = run(Operation::Submit);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->phase, Phase::NeedsRecovery);
  // Two ids for one request are a conflict that repeating cannot settle, hence the advice not to
  // retry.
  EXPECT_EQ(other->error, (Failure{.message = std::string(kOtherIdentityText),
                                   .retry = Retry::DoNotRetry,
                                   .http_status = std::nullopt}));
  // The new id does not replace the confirmed one. Status and time are kept together, and the
  // later status check depends on them.
  EXPECT_EQ(other->last_status, first->last_status);
  EXPECT_EQ(other->last_observed_at_ms, first->last_observed_at_ms);
  // The status check still asks for the confirmed submission.
  auto checked = run(Operation::Status);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->phase, Phase::Observed);
  EXPECT_EQ(checked->last_status->submission_id, first->last_status->submission_id);
}

TEST_F(SubmissionAttempt, CancellationBeforeSendingSendsNothing) {
  PackageCenterJobSnapshot snapshot;
  snapshot.operation = PackageCenterJobOperation::RegistrySubmission;
  auto job = new_job(snapshot).first;
  // The flag is set before the run starts, so the attempt meets it ahead of its first request.
  job->with_snapshot([](PackageCenterJobSnapshot& s) { s.cancellation_requested = true; });
  auto stopped = run(Operation::Submit, job.get());
  ASSERT_TRUE(stopped) << stopped.error();
  // This phase states that nothing was sent, which is why sending the same submission again is
  // advised. The count of creates below confirms it from the registry's side.
  EXPECT_EQ(stopped->phase, Phase::FailedBeforeRequest);
  EXPECT_EQ(stopped->error, (Failure{.message = std::string(kStoppedSafelyText),
                                     .retry = Retry::SameSubmission,
                                     .http_status = std::nullopt}));
  EXPECT_EQ(registry_.counts().creates, 0u);
  // The stopped attempt still reaches the saving step, because its outcome is recorded too.
  EXPECT_EQ(job->copy().progress_percent, kSavingProgressPercent);
}

TEST_F(SubmissionAttempt, ALeftInFlightRecordIsResumedAsTheNextAttempt) {
  ASSERT_TRUE(run(Operation::Submit));
  auto saved = **inspect(data_, digest_, registry_.endpoint());
  // Imitates a process that ended before it could save an outcome: the phase is in flight, and the
  // earlier confirmed status is kept.
  saved.phase = Phase::InFlight;
  // A number far from the count of runs here. The next attempt must be 8, counted from the record,
  // and not 2.
  saved.attempt_number = 7;
  ASSERT_EQ(outcome(write(attempt_dir(), saved)), "ok");
  auto resumed = run(Operation::Submit);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->attempt_number, 8u);
  EXPECT_EQ(resumed->phase, Phase::Observed);
  EXPECT_EQ(resumed->last_status->submission_id, saved.last_status->submission_id);

  // A lock held elsewhere refuses the attempt before anything is written.
  const std::string before = test_support::read_file(attempt_dir() / kRecordFileName);
  // Held until the test ends, so the attempt below meets a busy lock and must leave the record's
  // bytes unchanged.
  auto held = AttemptLock::acquire(attempt_dir());
  ASSERT_TRUE(held);
  EXPECT_EQ(outcome(run(Operation::Status)), kLockBusyText);
  EXPECT_EQ(test_support::read_file(attempt_dir() / kRecordFileName), before);
}

TEST_F(SubmissionAttempt, AChildKilledBetweenTheTwoWritesLeavesInFlight) {
  // Gives the record a confirmed status first, so the test can see whether it survives the
  // interrupted attempt. It also accounts for the first of the two creates counted below.
  ASSERT_TRUE(run(Operation::Submit));
  // The registry holds the next create unanswered; the child is killed while it waits.
  registry_.spoil_next(stand_in::RegistryStep::Create, {.silence = true});
  // A fork copies just the calling thread, so the registry's work and its counts stay in the
  // parent, where the test can read them.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which runs no destructors, so it cannot delete the temporary
  // folder the parent still uses.
  if (child == 0) {
    (void)run(Operation::Submit);
    ::_exit(0);
  }
  const auto record_path = attempt_dir() / kRecordFileName;
  bool announced = false;
  // Polls up to 3,000 times with 10 ms between tries, about 30 seconds, and stops as soon as the
  // child is seen waiting.
  for (int i = 0; i < 3000 && !announced; ++i) {
    auto saved = inspect(data_, digest_, registry_.endpoint());
    // Both conditions are needed: the saved phase shows that the first write is done, and the
    // second create shows that the request has arrived. With the answer withheld, the child cannot
    // reach its second write.
    announced =
        saved && *saved && (*saved)->phase == Phase::InFlight && registry_.counts().creates == 2;
    if (!announced) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  // Waiting for the child makes sure that it has ended before the record is read and the lock is
  // needed again.
  int status = 0;
  ::waitpid(child, &status, 0);
  // Checked after the kill and the wait, so a timeout does not leave the child running.
  ASSERT_TRUE(announced);
  const Record left = **inspect(data_, digest_, registry_.endpoint());
  // The number was raised and saved before the request was sent, so the interrupted attempt has
  // its place in the count.
  EXPECT_EQ(left.attempt_number, 2u);
  EXPECT_FALSE(left.error);
  ASSERT_TRUE(left.last_status);

  // The killed process left no lock behind. The next attempt takes number 3 and gets the same
  // submission id as before.
  auto resumed = run(Operation::Submit);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->attempt_number, 3u);
  EXPECT_EQ(resumed->phase, Phase::Observed);
  EXPECT_EQ(resumed->last_status->submission_id, left.last_status->submission_id);
}

}  // namespace
}  // namespace vexo::desktop::package_center::publication::submission
