// The Registry operation job: what a start refuses before any job exists, and jobs that submit
// a saved publication to the stand-in registry or check its status there.

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <atomic>
#include <thread>

#include "package_center/publication/remote_job.hpp"
#include "package_center/publication/store.hpp"
#include "package_center_test_support.hpp"
#include "publication_fixtures.hpp"
#include "registry.hpp"
#include "vexo/foundation/loopback.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::package_center::publication::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using publication_testing::ArtifactKind;
using publication_testing::write_file;
using test_support::TempDir;

constexpr std::string_view kToken = "publisher-secret-token";

// A registry that reads each request's head and then keeps its answer trickling, a header line
// every 100 ms, until it is destroyed: it never stalls and never finishes.
class TricklingRegistry {
 public:
  // The thread starts in the constructor body, when the listener and both flags exist, because
  // serve() uses them at once.
  TricklingRegistry() : listener_(*loopback::Listener::bind()) {
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag is set first so that serve() sees it once the stopped listener
  // ends its accept, and the join comes last because the thread uses this object's members until
  // it returns.
  ~TricklingRegistry() {
    stopping_ = true;
    listener_.stop();
    thread_.join();
  }
  std::string endpoint() const { return "http://" + listener_.local_address()->text(); }
  // Tests poll this from their own thread while serve() sets it, hence the atomic. It is never
  // reset, so it means that at least one request has been answered in part.
  bool answering() const { return answering_; }

 private:
  // Handles one connection at a time: reads the request head up to its blank line, sends a status
  // line, then sends header lines without the blank line that would end the head.
  void serve() {
    while (!stopping_) {
      auto connection = listener_.accept(SteadyClock::now() + 60s);
      // An accept that ran out of time or was stopped goes back to the loop condition, which
      // decides whether to leave.
      if (!connection) continue;
      // These ten seconds cover the request head and the status line together; each trickled
      // header line afterwards has a deadline of its own.
      const loopback::Timing timing(SteadyClock::now() + 10s);
      for (;;) {
        auto line = loopback::receive_line(*connection, 64 * 1024, timing);
        // Lines still carry their carriage return, so a lone "\r" is the blank line that ends the
        // request head.
        if (!line || *line == "\r") break;
      }
      if (!loopback::send_all(*connection, "HTTP/1.1 200 OK\r\n", timing)) continue;
      // Set after the status line has gone out, so a test that sees it knows the client's request
      // is in flight and partly answered.
      answering_ = true;
      // Ends when the registry is being destroyed or when a send fails, as it does once the client
      // has closed the connection. The short pause also bounds how long the destructor waits.
      while (!stopping_ &&
             loopback::send_all(*connection, "X-Slow: x\r\n", SteadyClock::now() + 10s)) {
        std::this_thread::sleep_for(100ms);
      }
    }
  }

  loopback::Listener listener_;
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> answering_ = false;
  std::thread thread_;
};

// Each test gets its own state, registry and saved library publication, plus a token granted for
// that registry. Tests vary a request by changing digest_ or handle_ before they call start().
class RegistryJob : public ::testing::Test {
 protected:
  TempDir temp_{"vexo-registry-job"};
  std::shared_ptr<PackageCenterState> state_ =
      PackageCenterState::new_with_app_data({}, temp_.path() / "data");
  stand_in::StandInRegistry registry_{std::string(kToken)};
  // One pool stands behind both executors that start() asks for, and its two threads let work on
  // both proceed at the same time.
  asio::thread_pool pool_{2};
  SystemClock clock_;
  std::string digest_;
  std::string handle_;

  void SetUp() override {
    auto p = publication_testing::prepare_with_stand_in(ArtifactKind::Library, temp_.path() / "p");
    auto kept = store::preserve_controlled(state_->app_data_dir(), p.request, p.receipt, nullptr);
    ASSERT_TRUE(kept) << kept.error();
    digest_ = kept->request_digest;
    // The file ends with a newline, as a text editor would leave it; reading the credential drops
    // the line end, so the registry still gets the bare token.
    write_file(temp_.path() / "keys" / "publisher.token", std::string(kToken) + "\n");
    auto granted =
        grant_credential(*state_, registry_.endpoint(), temp_.path() / "keys" / "publisher.token");
    ASSERT_TRUE(granted) << granted.error();
    handle_ = granted->handle;
  }
  // Waits for all work on the pool before any member goes away. clock_, digest_ and handle_ are
  // destroyed before pool_, so without this join a job could still be running when the clock is
  // gone.
  void TearDown() override { pool_.join(); }

  // An empty origin stands for the fixture's own registry. The digest and the handle come from the
  // members, so what a test last stored there is what the job uses.
  TextResult<PackageCenterJobSnapshot> start(
      submission::Operation operation, std::string origin = {},
      std::chrono::milliseconds answer_timeout = kAnswerTimeout) {
    return remote::start(state_, pool_.get_executor(), pool_.get_executor(), clock_,
                         Request{.request_digest = digest_,
                                 .registry_origin = origin.empty() ? registry_.endpoint() : origin,
                                 .credential_handle = handle_,
                                 .operation = operation},
                         registry_agent(answer_timeout));
  }
  // The credential granted for another registry as well.
  void grant_for(const std::string& origin) {
    // A grant counts for one origin, so a test that uses a second registry needs another one;
    // replacing handle_ makes the next start() use it.
    auto granted = grant_credential(*state_, origin, temp_.path() / "keys" / "publisher.token");
    ASSERT_TRUE(granted) << granted.error();
    handle_ = granted->handle;
  }
  // Polls the newest registry job until its phase is final. After 30 seconds it records a failure
  // but still returns the last snapshot seen, which is a default one if no job ever appeared.
  PackageCenterJobSnapshot finished() {
    PackageCenterJobSnapshot snapshot;
    EXPECT_TRUE(testing::eventually(
        [&] {
          auto latest = latest_code_registry_job(*state_);
          if (!latest) return false;
          snapshot = *latest;
          return is_final(snapshot.phase);
        },
        30s));
    return snapshot;
  }
  // Neither dereference is checked, so the snapshot must be one of a registry job, which carries a
  // submission value that decodes.
  static SubmissionContext context(const PackageCenterJobSnapshot& snapshot) {
    return *json::from_value<SubmissionContext>(*snapshot.submission);
  }
};

TEST_F(RegistryJob, StartRefusesBeforeAnyJobExists) {
  const std::string granted = handle_;
  handle_ = "publisher-0-0";
  EXPECT_EQ(start(submission::Operation::Submit).error(), kNoCredentialText);
  // The good handle is put back so that the next refusal can come from the origin alone.
  handle_ = granted;
  // This origin is valid in itself, so it gets past the parser and is refused for not being the
  // one the credential was granted for.
  EXPECT_EQ(start(submission::Operation::Submit, "http://localhost:1").error(),
            kOtherDestinationText);
  // The parser's text, and not the one about another destination, shows that the origin is parsed
  // before it is compared with the grant.
  EXPECT_EQ(start(submission::Operation::Submit, registry_.endpoint() + "/v1").error(),
            "registry endpoint must be an origin without a path, query, or fragment");
  // Comes last because digest_ is not restored. The digest is well formed but nothing is stored
  // under it.
  digest_ = "sha256:" + std::string(64, '0');
  EXPECT_EQ(start(submission::Operation::Submit).error(), "No such file or directory (os error 2)");
  // None of the four refusals may leave a job behind.
  EXPECT_FALSE(latest_code_registry_job(*state_));
}

TEST_F(RegistryJob, StatusBeforeAnySubmissionFailsWithoutARecord) {
  // Spaces around the origin and the slash at its end are accepted; the job's context below must
  // hold the bare origin.
  auto started = start(submission::Operation::Status, "  " + registry_.endpoint() + "/ ");
  ASSERT_TRUE(started) << started.error();
  // The returned snapshot shows the job as it was queued, even if a pool thread has already begun
  // to run it.
  EXPECT_EQ(started->phase, PackageCenterJobPhase::Queued);
  EXPECT_EQ(started->message, kQueuedText);
  EXPECT_TRUE(started->id.starts_with("registry-"));
  EXPECT_EQ(context(*started).registry_origin, registry_.endpoint());
  const auto done = finished();
  EXPECT_EQ(done.phase, PackageCenterJobPhase::Failed);
  EXPECT_EQ(done.error, submission::kNoIdentityText);
  EXPECT_FALSE(context(done).record);
  // The job fails locally: without an earlier submission there is nothing to ask about, so no
  // status request may reach the registry.
  EXPECT_EQ(registry_.counts().statuses, 0u);
}

TEST_F(RegistryJob, ASubmitCompletesWithTheObservedRecord) {
  ASSERT_TRUE(start(submission::Operation::Submit));
  const auto done = finished();
  EXPECT_EQ(done.phase, PackageCenterJobPhase::Completed);
  EXPECT_EQ(done.progress_percent, 100);
  EXPECT_EQ(done.message, kObservedText);
  ASSERT_TRUE(context(done).record);
  EXPECT_EQ(context(done).record->phase, submission::Phase::Observed);
  // The snapshot written out as JSON must not contain the token anywhere.
  EXPECT_EQ(json::to_compact(done).find(kToken), std::string::npos);
  // The record read back from disk must equal the one in the job's snapshot.
  EXPECT_EQ(*submission::inspect(state_->app_data_dir(), digest_, registry_.endpoint()),
            context(done).record);

  // A 503 after the request left ends the next job "needs attention", its record kept.
  registry_.spoil_next(stand_in::RegistryStep::Status,
                       {.status = 503, .body = R"({"error":"unavailable"})"});
  // A status job needs the record that the submission above left; without it, it would fail for
  // want of an identity and never meet the 503.
  ASSERT_TRUE(start(submission::Operation::Status));
  const auto failed = finished();
  EXPECT_EQ(failed.phase, PackageCenterJobPhase::Failed);
  EXPECT_EQ(failed.message, kNeedsAttentionText);
  // The failure is told by the message and by the error inside the record; the job's own error
  // field stays empty, unlike for a job that fails before any request.
  EXPECT_FALSE(failed.error);
  EXPECT_EQ(context(failed).record->phase, submission::Phase::NeedsRecovery);
  EXPECT_EQ(context(failed).record->error->http_status, 503);
}

TEST_F(RegistryJob, AnAnswerThatKeepsTricklingEndsAtItsTimeOut) {
  TricklingRegistry trickling;
  grant_for(trickling.endpoint());
  // With a header line every 100 ms, about five arrive within the 500 ms. A limit on silence
  // between bytes would start again with each line, so only a limit on the whole answer can end
  // this request.
  ASSERT_TRUE(start(submission::Operation::Submit, trickling.endpoint(), 500ms));
  const auto done = finished();
  EXPECT_EQ(done.phase, PackageCenterJobPhase::Failed);
  EXPECT_EQ(done.message, kNeedsAttentionText);
  ASSERT_TRUE(context(done).record);
  EXPECT_EQ(context(done).record->phase, submission::Phase::NeedsRecovery);
  ASSERT_TRUE(context(done).record->error);
  // A status line and some headers without the end of the head still count as no response.
  EXPECT_EQ(context(done).record->error->message, "registry request received no HTTP response");
}

TEST_F(RegistryJob, CancellingEndsTheRequestInFlight) {
  TricklingRegistry trickling;
  grant_for(trickling.endpoint());
  auto started = start(submission::Operation::Submit, trickling.endpoint());
  ASSERT_TRUE(started) << started.error();
  // Waiting for the partial answer makes sure that the cancellation meets a request in flight and
  // not a job that is still queued.
  ASSERT_TRUE(testing::eventually([&] { return trickling.answering(); }, 30s));
  ASSERT_TRUE(state_->jobs().cancel(started->id));
  const auto done = finished();
  // The job itself counts as cancelled and not as failed, but its record still needs recovery,
  // because the request had already gone out when it was stopped.
  EXPECT_EQ(done.phase, PackageCenterJobPhase::Cancelled);
  EXPECT_EQ(done.message, kStoppedText);
  ASSERT_TRUE(context(done).record);
  EXPECT_EQ(context(done).record->phase, submission::Phase::NeedsRecovery);
  ASSERT_TRUE(context(done).record->error);
  EXPECT_EQ(context(done).record->error->message, submission::kStoppedSafelyText);
}

TEST(RegistrySubmissionRead, NothingAttemptedReadsNullAndCreatesNothing) {
  TempDir temp("vexo-registry-read");
  const auto data = temp.path() / "data";
  auto p = publication_testing::prepare_with_stand_in(ArtifactKind::Template, temp.path() / "p");
  auto kept = store::preserve_controlled(data, p.request, p.receipt, nullptr);
  ASSERT_TRUE(kept);
  auto read = submission::inspect(data, kept->request_digest, "https://registry.example/");
  ASSERT_TRUE(read) << read.error();
  // The outer result succeeded and the inner optional is empty: "nothing attempted" is an answer,
  // not an error.
  EXPECT_FALSE(*read);
  // Looking must not leave traces, so the attempts directory may not appear as a side effect of
  // the read.
  EXPECT_FALSE(fs::exists(data / submission::kAttemptsDirName));
}

}  // namespace
}  // namespace vexo::desktop::package_center::publication::remote
