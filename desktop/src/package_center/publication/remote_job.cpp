/*
 * Runs one Registry operation for a saved publication as a background job, with the credential
 * picker and the read of a saved attempt beside it. start() checks relaunch, origin, credential
 * and saved publication in that order, and a refusal at one of them comes before a job is
 * registered. What passed is moved into an Admitted owned by the coroutine run_operation(), which
 * makes the blocking attempt on the pool and writes the resulting record into the job's snapshot.
 * The job's context travels as JSON in the snapshot: start() writes it, and the end of the attempt
 * reads it back to add the record.
 */
#include "package_center/publication/remote_job.hpp"

#include <fmt/format.h>

#include "support/native_dialog.hpp"
#include "package_center/publication/store_source.hpp"
#include "shell/runtime.hpp"

namespace vexo::desktop::package_center::publication::remote {
namespace fs = std::filesystem;

namespace {

// Everything the task needs once the start has checked it.
struct Admitted {
  std::string request_digest;
  registry_client::RegistryEndpoint endpoint;
  registry_client::PublisherToken token;
  submission::Operation operation;
  registry_client::RegistryHttpTransport agent;
};

// The parameters are taken by value because the job goes on after start() has returned; references
// to its locals would dangle.
asio::awaitable<void> run_operation(Admitted admitted, std::shared_ptr<PackageCenterState> state,
                                    std::shared_ptr<JobEntry> job, CancelReceiver cancellation,
                                    asio::any_io_executor pool) {
  const bool submit = admitted.operation == submission::Operation::Submit;
  using Attempt = TextResult<submission::Record>;
  // There are two layers of result: the outer one fails when the worker did not finish, the inner
  // one carries the attempt's own error. Capturing by reference works because this frame stays
  // alive until the co_await below completes.
  auto attempting = shell::run_blocking(pool, [&]() -> TextResult<Attempt> {
    update_job(*job, PackageCenterJobPhase::SubmittingPublication, kSubmittingPercent,
               std::string(submit ? kSubmittingText : kCheckingText));
    return submission::execute_controlled(state->app_data_dir(), admitted.request_digest,
                                          admitted.endpoint, admitted.agent, admitted.token,
                                          admitted.operation, job.get());
  });
  auto attempt = co_await std::move(attempting);
  if (!attempt) {
    fail_job(*job, std::string(kWorkerEndedText));
    co_return;
  }
  if (!*attempt) {
    fail_job(*job, std::move(attempt->error()));
    co_return;
  }
  const submission::Record& record = **attempt;
  // Read after the attempt, so a stop requested while it ran is seen, whether it came through the
  // receiver or the snapshot's flag.
  const bool stopped = cancellation.requested() || store::cancellation_requested(job.get());
  job->with_snapshot([&](PackageCenterJobSnapshot& s) {
    // Reading the context back lets just `record` change. If it does not parse, the snapshot keeps
    // its old context and the job is still ended below.
    auto context = json::from_value<SubmissionContext>(*s.submission);
    if (context) {
      context->record = record;
      s.submission = json::to_value(*context);
    }
    submission::end_registry_job(s, record.phase == submission::Phase::Observed, stopped,
                                 {kObservedText, kStoppedText, kNeedsAttentionText});
  });
}

}  // namespace

registry_client::RegistryHttpTransport registry_agent(std::chrono::milliseconds answer_timeout) {
  http::Options options;
  options.connect_timeout = kConnectTimeout;
  options.stall_timeout = kStallTimeout;
  options.answer_timeout = answer_timeout;
  // The credential is granted for one origin, and following a redirect could carry the request to
  // another.
  options.follow_redirects = false;
  return registry_client::RegistryHttpTransport(std::move(options));
}

TextResult<PackageCenterJobSnapshot> start(std::shared_ptr<PackageCenterState> state,
                                           asio::any_io_executor runtime,
                                           asio::any_io_executor pool, const Clock& clock,
                                           const Request& request,
                                           registry_client::RegistryHttpTransport agent) {
  if (state->relaunch_requested()) return failure(kRelaunchRefusalText);
  auto parsed = endpoint(request.registry_origin);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The slashless text serves the grant lookup and the job's context, while the attempt gets the
  // parsed endpoint itself.
  const std::string origin(origin_without_slash(parsed->origin()));
  auto token = authorized_token(*state, request.credential_handle, origin);
  if (!token) return std::unexpected(std::move(token.error()));
  // Opened here for its receipt and to refuse an unreadable publication before a job exists; the
  // task is given just the digest.
  auto saved = store::SavedPublication::open(state->app_data_dir(), request.request_digest);
  if (!saved) return std::unexpected(std::move(saved.error()));

  PackageCenterJobSnapshot snapshot;
  // Padding to 20 digits, the length of the largest unsigned 64-bit value, makes ids sort as text
  // in time order: 1700000000000 becomes 00000001700000000000.
  snapshot.id =
      fmt::format("{}-{:020}-{:020}", kJobPrefix, clock.now_ms(), state->take_job_number());
  snapshot.operation = PackageCenterJobOperation::RegistrySubmission;
  snapshot.phase = PackageCenterJobPhase::Queued;
  snapshot.message = std::string(kQueuedText);
  snapshot.submission = json::to_value(SubmissionContext{.preparation = saved->record().receipt,
                                                         .registry_origin = origin,
                                                         .operation = request.operation,
                                                         .record = std::nullopt});
  // The lambda moves out of locals it captured by reference, so it must run before start()
  // returns, and at most once.
  return start_job(*state, runtime, std::move(snapshot), [&](auto job, auto cancellation) {
    Admitted admitted{.request_digest = request.request_digest,
                      .endpoint = std::move(*parsed),
                      .token = std::move(*token),
                      .operation = request.operation,
                      .agent = std::move(agent)};
    // The shared state moves in as well, so the job keeps it alive after the caller has let go.
    return run_operation(std::move(admitted), std::move(state), std::move(job),
                         std::move(cancellation), std::move(pool));
  });
}

std::optional<PackageCenterJobSnapshot> latest_code_registry_job(const PackageCenterState& state) {
  return state.jobs().newest(PackageCenterJobOperation::RegistrySubmission);
}

asio::awaitable<TextResult<std::optional<submission::Record>>> read_code_registry_submission(
    asio::any_io_executor pool, const PackageCenterState& state, std::string request_digest,
    std::string registry_origin) {
  auto parsed = endpoint(registry_origin);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  using Read = TextResult<std::optional<submission::Record>>;
  // The digest lives in this coroutine's frame, but `state` is the caller's and must outlive the
  // await.
  auto reading = shell::run_blocking(pool, [&]() -> TextResult<Read> {
    return submission::inspect(state.app_data_dir(), request_digest, parsed->origin());
  });
  auto read = co_await std::move(reading);
  // A worker failure becomes one fixed text; an error from inspect() is in the inner result and
  // passes through unchanged.
  if (!read) co_return failure(kInspectFailedText);
  co_return std::move(*read);
}

asio::awaitable<TextResult<std::optional<Credential>>> choose_code_registry_credential(
    shell::App app, std::string window_label, std::shared_ptr<const shell::CallerPresence> caller,
    PackageCenterState& state, std::string registry_origin) {
  auto parsed = endpoint(registry_origin);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  const std::string origin(origin_without_slash(parsed->origin()));
  shell::FileDialog dialog;
  // When no window has this label, the dialog opens without a parent.
  if (app.window(window_label)) dialog.parent_window = window_label;
  dialog.caller = std::move(caller);
  dialog.mode = shell::FileDialog::Mode::OpenFile;
  dialog.title = std::string(kPickerTitlePrefix) + origin;
  auto showing = show_native_file_dialog(app, std::move(dialog));
  auto picked = co_await std::move(showing);
  if (!picked) co_return std::optional<Credential>();
  // The dialog answers with a list, of which exactly one non-empty path is accepted.
  if (picked->size() != 1 || picked->front().empty()) co_return failure(kLocalCredentialText);
  // Granting reads and hashes the file, hence the blocking pool. Origin and path are captured by
  // value, `state` by reference, so the state has to outlive the await.
  auto granting = shell::run_blocking(
      app.blocking(),
      [&state, origin,
       path = fs::path(picked->front())]() -> TextResult<std::optional<Credential>> {
        auto granted = grant_credential(state, origin, path);
        if (!granted) return std::unexpected(std::move(granted.error()));
        return std::optional<Credential>(std::move(*granted));
      });
  co_return co_await std::move(granting);
}

}  // namespace vexo::desktop::package_center::publication::remote
