/*
 * Sends a saved enrollment to its registry, or asks for its status, as a background job, and
 * grants the credential once approval is on record. `start` checks the request and registers the
 * job, `run_exchange` moves the work to the blocking pool, and `execute` does it under a
 * per-enrollment lock. The attempt record is the shared state: it is written as in flight before
 * the exchange and again with the outcome, so an interruption between the two remains visible.
 * `submit_allowed` and `use_credential` both decide from that record.
 */
#include "package_center/publication/enrollment/remote.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "package_center/publication/store.hpp"
#include "package_center/state.hpp"
#include "shell/runtime.hpp"
#include "vexo/foundation/utf8.hpp"
#include "vexo/registry_client/client.hpp"

namespace vexo::desktop::package_center::publication::enrollment {
namespace fs = std::filesystem;

namespace {

// The saved endpoint's text without trailing "/" against the argument, which is not normalised.
bool same_registry(const SavedEnrollment& saved, std::string_view registry_origin) {
  return publication::remote::origin_without_slash(saved.endpoint().origin()) == registry_origin;
}

}  // namespace

TextResult<void> submit_allowed(const std::optional<attempt::Record>& previous) {
  if (!previous) return {};
  // Tested before the phase because `execute` carries a receipt forward: a later exchange that
  // failed before sending still has the older receipt and must not open the way to another submit.
  if (previous->last_receipt) return failure(kReceiptStoredText);
  const bool after_nothing_sent = previous->phase == submission::Phase::FailedBeforeRequest;
  const bool after_missing = previous->phase == submission::Phase::Observed &&
                             previous->last_check == attempt::Observation::Missing;
  // An `InFlight` record, left when the process ended between the two writes, and a
  // `NeedsRecovery` one both fall through to the refusal, because the registry may already hold
  // the request.
  if (after_nothing_sent || after_missing) return {};
  return failure(kCheckFirstText);
}

}  // namespace vexo::desktop::package_center::publication::enrollment

namespace vexo::desktop::package_center::publication::enrollment::attempt {

namespace {

using submission::Operation;
using submission::Phase;
using Receipt = registry_client::PublisherEnrollmentReceipt;
using Answer = registry_client::ClientResult<std::optional<Receipt>>;

Answer exchange(const SavedEnrollment& saved, Operation operation, std::int64_t now,
                registry_client::RegistryHttpTransport& http, const JobEntry* job, bool& sent) {
  // `sent` is handed to the observing transport and read by `conclude` after the call, so it must
  // outlive the client.
  registry_client::RegistryClient client(saved.endpoint(),
                                         submission::ObservedTransport(http, job, sent));
  if (operation == Operation::Status) return client.publisher_enrollment_status(saved.request());
  auto receipt = client.submit_publisher_enrollment(saved.request(), now);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  // Wrapped to share one type with the status answer. A successful submit therefore always holds a
  // receipt; an empty optional can come only from a status check.
  return std::optional<Receipt>(std::move(*receipt));
}

// Steps 12 to 14: the in-flight record turned into the outcome.
void conclude(Record& record, Answer answer, bool sent, const JobEntry* job) {
  record.updated_at_ms = now_ms();
  if (!answer) {
    // Whether the request left decides what may follow: a failure with `sent` false permits
    // another submit if no receipt is stored, while one with `sent` true calls for a status check
    // first.
    record.phase = sent ? Phase::NeedsRecovery : Phase::FailedBeforeRequest;
    record.http_status = answer.error().http_status;
    // A requested stop takes precedence over the transport's message, which may merely reflect the
    // interruption. Other messages are cut to at most `kErrorMaxBytes`.
    record.error = store::cancellation_requested(job)
                       ? std::string(kStoppedErrorText)
                       : std::string(utf8_prefix(answer.error().message, kErrorMaxBytes));
    return;
  }
  record.phase = Phase::Observed;
  record.last_check = *answer ? Observation::Found : Observation::Missing;
  record.last_checked_at_ms = record.updated_at_ms;
  // On `Missing`, a receipt carried over from an earlier exchange is kept. `last_check` is what
  // tells that it is no longer confirmed, so readers need both fields.
  if (*answer) {
    record.last_receipt = std::move(**answer);
    record.last_receipt_at_ms = record.updated_at_ms;
  }
}

}  // namespace

TextResult<Prepared> execute(const fs::path& app_data_dir, const JobEntry* job, std::string_view id,
                             std::string_view registry_origin, Operation operation,
                             registry_client::RegistryHttpTransport& http) {
  const bool submit = operation == Operation::Submit;
  if (job != nullptr) {
    update_job(*job, PackageCenterJobPhase::SubmittingPublication, kSubmittingPercent,
               std::string(submit ? kSubmittingText : kCheckingText));
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return failure(kClockBeforeEpochText);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Opened and compared again although `start` did so, because the job runs later and the saved
  // files may have changed since.
  auto saved = SavedEnrollment::open(app_data_dir, id);
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (!same_registry(*saved, registry_origin)) return failure(kOtherRegistryText);
  // Taken before the record is read and held until return, so that reading, numbering and both
  // writes form one unit. Without it two exchanges could start from the same attempt number.
  auto lock = submission::AttemptLock::acquire(saved->directory());
  if (!lock) return failure(kLockText);
  const Binding binding = saved->binding();
  auto previous = read(binding);
  if (!previous) return std::unexpected(std::move(previous.error()));
  if (submit) {
    if (auto credential = saved->credential_path(); !credential) {
      return std::unexpected(std::move(credential.error()));
    }
    // Decided here, under the lock, and not in `start`, where another exchange could still change
    // the record after the check.
    if (auto allowed = submit_allowed(*previous); !allowed) {
      return std::unexpected(std::move(allowed.error()));
    }
  }
  const std::uint64_t before = *previous ? (*previous)->attempt_number : 0;
  // No record counts as 0, so the first attempt is 1 and one after attempt 4 is 5. At the maximum,
  // adding one would wrap to 0, so the attempt is refused.
  if (before == std::numeric_limits<std::uint64_t>::max()) return failure(kAttemptsExhaustedText);
  Record record{.enrollment_id = std::string(id),
                .registry_origin = std::string(registry_origin),
                .request_digest = saved->request_digest(),
                .operation = operation,
                .phase = Phase::InFlight,
                .attempt_number = before + 1,
                .updated_at_ms = now_ms(),
                .last_receipt = std::nullopt,
                .last_receipt_at_ms = std::nullopt,
                .last_check = std::nullopt,
                .last_checked_at_ms = std::nullopt,
                .error = std::nullopt,
                .http_status = std::nullopt};
  // Keeps what earlier exchanges learned, so a failure in this one does not erase a receipt.
  // `error` and `http_status` are left empty because they belong to a single attempt.
  if (*previous) {
    record.last_receipt = (*previous)->last_receipt;
    record.last_receipt_at_ms = (*previous)->last_receipt_at_ms;
    record.last_check = (*previous)->last_check;
    record.last_checked_at_ms = (*previous)->last_checked_at_ms;
  }
  // Must succeed before anything is sent; otherwise a crash during the exchange would leave no
  // trace that the registry might have received the request.
  if (auto written = write(binding, record); !written) {
    return std::unexpected(std::move(written.error()));
  }
  bool sent = false;
  auto answer = exchange(*saved, operation, now, http, job, sent);
  conclude(record, std::move(answer), sent, job);
  if (job != nullptr) {
    update_job(*job, PackageCenterJobPhase::Synchronizing, kSavingPercent,
               std::string(kSavingText));
  }
  // The exchange has already taken place by now, so this error does not mean that nothing was
  // sent.
  if (!write(binding, record)) return failure(kFinalWriteText);
  return saved->summary();
}

}  // namespace vexo::desktop::package_center::publication::enrollment::attempt

namespace vexo::desktop::package_center::publication::enrollment::remote {

namespace {

struct Admitted {
  std::string id;
  std::string registry_origin;
  submission::Operation operation;
  registry_client::RegistryHttpTransport agent;
};

asio::awaitable<void> run_exchange(Admitted admitted, std::shared_ptr<PackageCenterState> state,
                                   std::shared_ptr<JobEntry> job, CancelReceiver cancellation,
                                   asio::any_io_executor pool) {
  // Everything borrowed here is a by-value parameter held in the coroutine frame, which stays
  // alive across the await. In particular, `state` and `job` are shared pointers that keep their
  // objects alive for the worker.
  auto exchanging = shell::run_blocking(pool, [&]() -> TextResult<TextResult<Prepared>> {
    return attempt::execute(state->app_data_dir(), job.get(), admitted.id, admitted.registry_origin,
                            admitted.operation, admitted.agent);
  });
  auto exchanged = co_await std::move(exchanging);
  if (!exchanged) {
    fail_job(*job, std::string(kWorkerEndedText));
    co_return;
  }
  // Registry failures do not arrive here: `execute` records them and returns a summary, so they
  // are told apart below by the recorded phase.
  if (!*exchanged) {
    fail_job(*job, std::move(exchanged->error()));
    co_return;
  }
  Prepared& prepared = **exchanged;
  // Must be worked out before `prepared` is moved into the job context below.
  const bool observed = prepared.attempt && prepared.attempt->phase == submission::Phase::Observed;
  const bool stopped = cancellation.requested() || store::cancellation_requested(job.get());
  job->with_snapshot([&](PackageCenterJobSnapshot& s) {
    s.publisher_enrollment = json::to_value(
        JobContext{.prepared = std::move(prepared), .operation = admitted.operation});
    submission::end_registry_job(s, observed, stopped,
                                 {kObservedText, kStoppedText, kNeedsAttentionText});
  });
}

}  // namespace

TextResult<PackageCenterJobSnapshot> start(std::shared_ptr<PackageCenterState> state,
                                           asio::any_io_executor runtime,
                                           asio::any_io_executor pool, const Clock& clock,
                                           std::string id, std::string registry_origin,
                                           submission::Operation operation,
                                           registry_client::RegistryHttpTransport agent) {
  if (state->relaunch_requested()) return failure(kRelaunchRefusalText);
  auto saved = SavedEnrollment::open(state->app_data_dir(), id);
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (!same_registry(*saved, registry_origin)) return failure(kReviewRegistryText);
  Prepared summary = saved->summary();
  // An attempt record with a reported problem blocks both operations, since the state of the last
  // exchange cannot be relied on.
  if (summary.attempt_problem) return std::unexpected(std::move(*summary.attempt_problem));
  if (operation == submission::Operation::Submit) {
    if (auto credential = saved->credential_path(); !credential) {
      return std::unexpected(std::move(credential.error()));
    }
  }
  PackageCenterJobSnapshot snapshot;
  // Twenty digits hold the largest 64-bit value, so the padded ids sort as text by time and then
  // by number: 5000 ms and job 7 give "enrollment-00000000000000005000-00000000000000000007".
  snapshot.id =
      fmt::format("{}-{:020}-{:020}", kJobPrefix, clock.now_ms(), state->take_job_number());
  snapshot.operation = PackageCenterJobOperation::PublisherEnrollment;
  snapshot.phase = PackageCenterJobPhase::Queued;
  snapshot.message = std::string(kQueuedText);
  snapshot.publisher_enrollment =
      json::to_value(JobContext{.prepared = std::move(summary), .operation = operation});
  // The callback moves out of this function's parameters through references, so it may run only
  // once and only before `start` returns. `run_exchange` takes them by value, which gives the job
  // its own share of the state.
  return start_job(*state, runtime, std::move(snapshot), [&](auto job, auto cancellation) {
    Admitted admitted{.id = std::move(id),
                      .registry_origin = std::move(registry_origin),
                      .operation = operation,
                      .agent = std::move(agent)};
    return run_exchange(std::move(admitted), std::move(state), std::move(job),
                        std::move(cancellation), std::move(pool));
  });
}

TextResult<publication::remote::Credential> use_credential(PackageCenterState& state,
                                                           std::string_view id,
                                                           std::string_view registry_origin) {
  if (state.relaunch_requested()) return failure(kRelaunchRefusalText);
  auto saved = SavedEnrollment::open(state.app_data_dir(), id);
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (!same_registry(*saved, registry_origin)) return failure(kCredentialRegistryText);
  auto record = attempt::read(saved->binding());
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return failure(kStatusFirstText);
  const attempt::Record& r = **record;
  // Requires the latest exchange to have confirmed the approval. A carried-over approved receipt
  // is not enough: during a new exchange the phase is `InFlight`, and after a `Missing` answer
  // `last_check` no longer matches, so both are refused.
  const bool approved =
      r.phase == submission::Phase::Observed && r.last_check == attempt::Observation::Found &&
      r.last_receipt &&
      r.last_receipt->state == registry_client::PublisherEnrollmentState::Approved;
  if (!approved) return failure(kNotApprovedText);
  auto path = saved->credential_path();
  if (!path) return std::unexpected(std::move(path.error()));
  // The origin passed on is the saved endpoint's own text, not the caller's argument, which was
  // only compared with it.
  return publication::remote::grant_credential(state, saved->endpoint().origin(), *path);
}

std::optional<PackageCenterJobSnapshot> latest_code_publisher_enrollment_job(
    const PackageCenterState& state) {
  return state.jobs().newest(PackageCenterJobOperation::PublisherEnrollment);
}

}  // namespace vexo::desktop::package_center::publication::enrollment::remote
