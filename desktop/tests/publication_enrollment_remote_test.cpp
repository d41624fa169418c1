// Publisher enrollment exchanges against the stand-in registry: submit and status recorded in the
// attempt record, the submits each record allows, failures before and after a request left,
// the jobs that run them, and the credential handed over only after a confirmed approval.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <fstream>

#include "package_center/publication/enrollment/prepare.hpp"
#include "package_center/publication/enrollment/remote.hpp"
#include "package_center/publication/remote_job.hpp"
#include "package_center/publication/store.hpp"
#include "package_center/state.hpp"
#include "package_center/workspace.hpp"
#include "package_center_test_support.hpp"
#include "publication_fixtures.hpp"
#include "registry.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "vexo/test_support/files.hpp"

namespace vexo::desktop::package_center::publication::enrollment {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using publication_testing::outcome;
using publication_testing::write_file;
using submission::Operation;
using submission::Phase;
using test_support::TempDir;

// Sends enrollment submits and status checks to a registry started by the fixture, and compares
// its counts with the attempt file each exchange leaves. EnrollmentExchange prepares one
// enrollment in SetUp and calls attempt::execute directly; EnrollmentJob adds a thread pool and
// goes through remote::start. The attempt file carries the outcome from one exchange to the next,
// so the steps inside a test depend on their order. Faults are set with spoil_next before the
// exchange they are meant for. Times come from the system clock, in whole seconds.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class EnrollmentExchange : public ::testing::Test {
 protected:
  // Declared first because state_ builds its data path from it; it is also destroyed last, after
  // the members that use the folder.
  TempDir temp_{"vexo-enrollment-exchange"};
  std::shared_ptr<PackageCenterState> state_ =
      PackageCenterState::new_with_app_data({}, temp_.path() / "data");
  stand_in::StandInRegistry registry_{"publisher-secret-token"};
  registry_client::RegistryHttpTransport http_ = publication::remote::registry_agent();
  std::string id_;

  void SetUp() override {
    const fs::path key = temp_.path() / "keys" / "publisher.pem";
    write_file(key, publication_testing::key_pem());
    // The grant has to exist before prepare runs. It is given for the resolved path, while prepare
    // receives the path as it was spelled.
    ASSERT_TRUE(state_->publication_key_grants().approve(*resolve_real_path(key)));
    auto prepared = prepare(*state_,
                            PrepareRequest{.publisher_namespace = "acme",
                                           .registry_origin = registry_.endpoint(),
                                           .private_key = key.string()},
                            now_seconds());
    ASSERT_TRUE(prepared) << prepared.error();
    id_ = prepared->id;
  }
  fs::path attempt_file() const {
    return state_->app_data_dir() / kRootDirName / id_ / attempt::kFileName;
  }
  // An empty origin means the registry that the enrollment was prepared for. Tests pass the same
  // endpoint with a slash added to get a different one.
  TextResult<Prepared> run(Operation operation, const JobEntry* job = nullptr,
                           std::string origin = {}) {
    return attempt::execute(state_->app_data_dir(), job, id_,
                            origin.empty() ? registry_.endpoint() : origin, operation, http_);
  }
  // The record after one exchange that must succeed.
  attempt::Record exchanged(Operation operation, const JobEntry* job = nullptr) {
    // A result here means that the exchange was recorded, not that the registry agreed: a 503, a
    // dropped connection and a stop all come back as records. Only a refusal to start is an error.
    auto done = run(operation, job);
    EXPECT_TRUE(done) << done.error();
    EXPECT_TRUE(done && done->attempt);
    // ASSERT macros can't be used in a method that returns a value, so a failure is reported above
    // and a blank record lets the caller go on.
    return done && done->attempt ? *done->attempt : attempt::Record{};
  }
  TextResult<publication::remote::Credential> use(std::string origin = {}) {
    return remote::use_credential(*state_, id_, origin.empty() ? registry_.endpoint() : origin);
  }
};

TEST_F(EnrollmentExchange, SubmitAndStatusAreRecordedAndTheApprovedCredentialSubmits) {
  // Before anything was sent the registry has no enrollment: observed, missing; a submit may
  // follow.
  EXPECT_EQ(outcome(use()), kStatusFirstText);
  const auto missing = exchanged(Operation::Status);
  EXPECT_EQ(missing.phase, Phase::Observed);
  EXPECT_EQ(missing.last_check, attempt::Observation::Missing);
  EXPECT_FALSE(missing.last_receipt);
  // Status checks and submits share one counter. This check is attempt 1, the submit 2 and the
  // approved check 3; the refused submit in between takes no number.
  EXPECT_EQ(missing.attempt_number, 1u);

  const auto found = exchanged(Operation::Submit);
  EXPECT_EQ(found.phase, Phase::Observed);
  EXPECT_EQ(found.attempt_number, 2u);
  ASSERT_TRUE(found.last_receipt);
  EXPECT_EQ(found.last_receipt->state, registry_client::PublisherEnrollmentState::PendingReview);
  // One exchange stamps the update, the check and the receipt with the same time, which the
  // record's invariants require of an observed phase.
  EXPECT_EQ(found.last_checked_at_ms, found.updated_at_ms);
  EXPECT_EQ(found.last_receipt_at_ms, found.updated_at_ms);
  EXPECT_EQ(registry_.counts().enrollments, 1u);

  // The whole file is compared, so a refused submit may not even renew a time in it.
  const std::string before = test_support::read_file(attempt_file());
  EXPECT_EQ(outcome(run(Operation::Submit)), kReceiptStoredText);
  EXPECT_EQ(test_support::read_file(attempt_file()), before);
  EXPECT_EQ(outcome(use()), kNotApprovedText);

  // The 60 seconds put the decision after the request time taken in SetUp, even when both calls
  // fall in the same second.
  registry_.decide_enrollments("approved", rfc3339_utc(now_seconds() + 60));
  const auto approved = exchanged(Operation::Status);
  EXPECT_EQ(approved.last_receipt->state, registry_client::PublisherEnrollmentState::Approved);
  EXPECT_EQ(approved.attempt_number, 3u);
  // The origin is compared as text here, so one trailing slash makes it another registry and the
  // credential is withheld.
  EXPECT_EQ(outcome(use(registry_.endpoint() + "/")), kCredentialRegistryText);
  auto credential = use();
  ASSERT_TRUE(credential) << credential.error();
  EXPECT_EQ(credential->label, kTokenFileName);
  EXPECT_EQ(credential->registry_origin, registry_.endpoint());

  // The granted credential submits a saved publication to the same registry.
  auto p = publication_testing::prepare_with_stand_in(publication_testing::ArtifactKind::Library,
                                                      temp_.path() / "p");
  // The publication is saved under the same app data folder, because execute_controlled finds it
  // there by its request digest.
  auto kept = store::preserve_controlled(state_->app_data_dir(), p.request, p.receipt, nullptr);
  ASSERT_TRUE(kept) << kept.error();
  // use_credential hands out a handle, not the token. The token is obtained from the handle
  // together with the registry origin it is meant for.
  auto token =
      publication::remote::authorized_token(*state_, credential->handle, registry_.endpoint());
  ASSERT_TRUE(token) << token.error();
  auto submitted = submission::execute_controlled(
      state_->app_data_dir(), kept->request_digest,
      *registry_client::RegistryEndpoint::parse(registry_.endpoint()), http_, *token,
      Operation::Submit, nullptr);
  ASSERT_TRUE(submitted) << submitted.error();
  EXPECT_EQ(submitted->phase, Phase::Observed)
      << (submitted->error ? submitted->error->message : std::string());
}

TEST_F(EnrollmentExchange, FailuresKeepTheirPhaseAndDecideTheNextSubmit) {
  registry_.spoil_next(stand_in::RegistryStep::Enroll,
                       {.status = 503, .body = R"({"error":"unavailable"})"});
  // The registry answered, so the record has an HTTP status as well as an error, yet the phase is
  // NeedsRecovery: a 503 doesn't tell whether the enrollment was kept.
  const auto unavailable = exchanged(Operation::Submit);
  EXPECT_EQ(unavailable.phase, Phase::NeedsRecovery);
  EXPECT_EQ(unavailable.http_status, 503);
  EXPECT_EQ(unavailable.error, "registry request returned HTTP status 503");
  // The refused submit must leave the recovery record intact, since the next decision is made from
  // it.
  const std::string before = test_support::read_file(attempt_file());
  EXPECT_EQ(outcome(run(Operation::Submit)), kCheckFirstText);
  EXPECT_EQ(test_support::read_file(attempt_file()), before);

  // A connection dropped after the request was read: possibly delivered, as after the 503.
  registry_.spoil_next(stand_in::RegistryStep::EnrollmentStatus, {.drop = true});
  const auto dropped = exchanged(Operation::Status);
  EXPECT_EQ(dropped.phase, Phase::NeedsRecovery);
  EXPECT_EQ(outcome(run(Operation::Submit)), kCheckFirstText);

  // The status check finds the receipt the 503 hid.
  const auto found = exchanged(Operation::Status);
  EXPECT_EQ(found.last_check, attempt::Observation::Found);
  // The spoilt submit was attempt 1 and the dropped check 2; the two refused submits took no
  // number. The registry still counts a single enrollment, so the receipt found here belongs to
  // the first submit.
  EXPECT_EQ(found.attempt_number, 3u);
  EXPECT_EQ(registry_.counts().enrollments, 1u);
}

TEST_F(EnrollmentExchange, StopBeforeSendingAndRefusalsSendNothing) {
  PackageCenterJobSnapshot stopping;
  // The stop is requested before the exchange begins, so it is noticed while nothing has been
  // sent: the attempt is recorded as failed before the request and the registry counts nothing.
  stopping.cancellation_requested = true;
  auto [job, receiver] = new_job(stopping);
  const auto stopped = exchanged(Operation::Submit, job.get());
  EXPECT_EQ(stopped.phase, Phase::FailedBeforeRequest);
  EXPECT_EQ(stopped.error, kStoppedErrorText);
  EXPECT_EQ(registry_.counts().enrollments, 0u);

  const std::string before = test_support::read_file(attempt_file());
  // A second process holds the enrollment's lock.
  int ready[2];
  // The pipe makes the parent wait until the child has tried for the lock. Without it the status
  // check below could run first and succeed.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The lock lives as long as this variable, and the child then pauses in the same scope, so the
    // lock is held until the child is killed.
    auto held = submission::AttemptLock::acquire(attempt_file().parent_path());
    const char byte = held ? '1' : '0';
    (void)::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child reports; '1' means that it really holds the lock.
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, '1');
  // A status check needs the lock as much as a submit does, because it also rewrites the record.
  EXPECT_EQ(outcome(run(Operation::Status)), kLockText);
  // The lock is still held, yet the answer names the other registry: the origin is checked before
  // the lock is tried.
  EXPECT_EQ(outcome(run(Operation::Status, nullptr, registry_.endpoint() + "/")),
            kOtherRegistryText);
  EXPECT_EQ(test_support::read_file(attempt_file()), before);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);

  // Nothing left the process, so the same request may be submitted again.
  const auto submitted = exchanged(Operation::Submit);
  EXPECT_EQ(submitted.phase, Phase::Observed);
  // The stopped submit was attempt 1. The calls refused for the lock or the origin were not
  // counted.
  EXPECT_EQ(submitted.attempt_number, 2u);
}

TEST_F(EnrollmentExchange, AChildKilledDuringTheExchangeLeavesInFlight) {
  // The registry holds the submit unanswered; the child is killed while it waits.
  registry_.spoil_next(stand_in::RegistryStep::Enroll, {.silence = true});
  // The exchange runs in a forked child, so it can be killed halfway while the parent keeps its
  // view of the registry and of the file.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)run(Operation::Submit);
    ::_exit(0);
  }
  // Both signs are needed before the kill: the registry has the request and the file says
  // inFlight. Killing earlier could leave a different state behind. The file is read only after
  // the count has reached 1.
  const bool announced = testing::eventually(
      [&] {
        return registry_.counts().enrollments == 1 &&
               test_support::read_file(attempt_file()).find(R"("phase":"inFlight")") != std::string::npos;
      },
      30s);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Asserted only after the child has been killed and reaped, so a timeout doesn't leave it
  // running.
  ASSERT_TRUE(announced);
  const auto saved = SavedEnrollment::open(state_->app_data_dir(), id_);
  // Read from disk, as a later start of the program would: the outer dereference is for the read
  // result, the inner for the optional record.
  const auto left = **attempt::read(saved->binding());
  EXPECT_EQ(left.attempt_number, 1u);
  EXPECT_EQ(left.operation, Operation::Submit);
  EXPECT_FALSE(left.error);
  // The record can't tell whether the killed submit arrived, so a second one is refused until a
  // status check has looked.
  EXPECT_EQ(outcome(run(Operation::Submit)), kCheckFirstText);

  // The status check finds what the registry received and resumes as the next attempt.
  const auto resumed = exchanged(Operation::Status);
  EXPECT_EQ(resumed.attempt_number, 2u);
  EXPECT_EQ(resumed.phase, Phase::Observed);
  EXPECT_EQ(resumed.last_check, attempt::Observation::Found);
  EXPECT_EQ(registry_.counts().enrollments, 1u);
}

TEST_F(EnrollmentExchange, SubmitsAllowedByTheRecord) {
  // The cases vary the phase, the last check and the presence of a receipt; the other fields keep
  // their defaults, so these three decide the answer.
  const auto record = [](Phase phase, std::optional<attempt::Observation> check, bool receipt) {
    attempt::Record r;
    r.phase = phase;
    r.last_check = check;
    if (receipt) r.last_receipt = registry_client::PublisherEnrollmentReceipt{};
    return std::optional<attempt::Record>(r);
  };
  using attempt::Observation;
  // A receipt blocks a submit in each phase tried with one. Without a receipt, InFlight and
  // NeedsRecovery ask for a check, even when an earlier check said Missing, because the newer
  // request may have arrived. No record, a failure before the request, and an observed Missing
  // leave the way open.
  const std::vector<std::pair<std::optional<attempt::Record>, std::string_view>> cases = {
      {std::nullopt, "ok"},
      {record(Phase::FailedBeforeRequest, std::nullopt, false), "ok"},
      {record(Phase::Observed, Observation::Missing, false), "ok"},
      {record(Phase::InFlight, std::nullopt, false), kCheckFirstText},
      {record(Phase::NeedsRecovery, std::nullopt, false), kCheckFirstText},
      {record(Phase::InFlight, Observation::Missing, false), kCheckFirstText},
      {record(Phase::Observed, Observation::Found, true), kReceiptStoredText},
      {record(Phase::Observed, Observation::Missing, true), kReceiptStoredText},
      {record(Phase::FailedBeforeRequest, Observation::Found, true), kReceiptStoredText},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(outcome(submit_allowed(cases[i].first)), cases[i].second) << i;
  }
}

class EnrollmentJob : public EnrollmentExchange {
 protected:
  asio::thread_pool pool_{2};
  SystemClock clock_;

  // Joining lets posted work finish while the registry, the state and the clock still exist.
  // clock_ is declared after pool_ and would otherwise be destroyed before it.
  void TearDown() override { pool_.join(); }
  TextResult<PackageCenterJobSnapshot> start(Operation operation, std::string origin = {}) {
    return remote::start(state_, pool_.get_executor(), pool_.get_executor(), clock_, id_,
                         origin.empty() ? registry_.endpoint() : origin, operation,
                         publication::remote::registry_agent());
  }
  // Polls the latest job for up to 30 seconds and keeps the last snapshot seen. Call it after
  // start has returned, or the final snapshot of an earlier job would satisfy it.
  PackageCenterJobSnapshot finished() {
    PackageCenterJobSnapshot snapshot;
    EXPECT_TRUE(testing::eventually(
        [&] {
          auto latest = remote::latest_code_publisher_enrollment_job(*state_);
          if (!latest) return false;
          snapshot = *latest;
          return is_final(snapshot.phase);
        },
        30s));
    return snapshot;
  }
  // The snapshot carries the enrollment part as JSON, which must be present and is decoded here to
  // reach the prepared enrollment and its attempt.
  static JobContext context(const PackageCenterJobSnapshot& snapshot) {
    return *json::from_value<JobContext>(*snapshot.publisher_enrollment);
  }
};

TEST_F(EnrollmentJob, JobsEndCompletedOrNeedingAttention) {
  EXPECT_EQ(outcome(start(Operation::Submit, registry_.endpoint() + "/")), kReviewRegistryText);
  const std::string prepared = id_;
  // The length is right, but identities use lowercase digits, so the id is refused. It is put back
  // below for the jobs that follow.
  id_ = std::string(64, 'A');
  EXPECT_EQ(outcome(start(Operation::Submit)), kInvalidIdentityText);
  id_ = prepared;
  // Neither refused start left a job behind.
  EXPECT_FALSE(remote::latest_code_publisher_enrollment_job(*state_));

  auto started = start(Operation::Submit);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->id.starts_with("enrollment-"));
  EXPECT_EQ(started->phase, PackageCenterJobPhase::Queued);
  EXPECT_EQ(started->message, kQueuedText);
  // The queued snapshot is taken before any exchange, so it has no attempt to show yet.
  EXPECT_FALSE(context(*started).prepared.attempt);
  const auto done = finished();
  EXPECT_EQ(done.phase, PackageCenterJobPhase::Completed);
  EXPECT_EQ(done.message, kObservedText);
  ASSERT_TRUE(context(done).prepared.attempt);
  EXPECT_EQ(context(done).prepared.attempt->last_check, attempt::Observation::Found);
  // The snapshot is searched for the content of the token file, which lies beside the attempt
  // file, since job snapshots must not carry the token.
  EXPECT_EQ(json::to_compact(done).find(test_support::read_file(attempt_file().parent_path() / kTokenFileName)),
            std::string::npos);

  registry_.spoil_next(stand_in::RegistryStep::EnrollmentStatus,
                       {.status = 503, .body = R"({"error":"unavailable"})"});
  ASSERT_TRUE(start(Operation::Status));
  const auto failed = finished();
  EXPECT_EQ(failed.phase, PackageCenterJobPhase::Failed);
  EXPECT_EQ(failed.message, kNeedsAttentionText);
  // The job fails without an error of its own: the exchange was recorded, and the reason stands in
  // the attempt within the job's context.
  EXPECT_FALSE(failed.error);
  EXPECT_EQ(context(failed).prepared.attempt->phase, Phase::NeedsRecovery);
  EXPECT_EQ(context(failed).operation, Operation::Status);
}

}  // namespace
}  // namespace vexo::desktop::package_center::publication::enrollment
