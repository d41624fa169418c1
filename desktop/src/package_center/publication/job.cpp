/*
 * Turns a user's picked artifact folder and signing key into a running publication preparation
 * job. The two pickers record canonical paths in the state's grant sets, and a start is refused
 * unless its folder and key are found there again. Planning settles every check and the tool's
 * arguments before a job exists, so a refused start leaves no job behind. The task then runs the
 * tool's dry run, decodes its receipt, compares it with the inspected source and hands it to the
 * store. From registration on, results and failures reach the user through the job's snapshot.
 */
#include "package_center/publication/job.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "package_center/field_rules.hpp"
#include "support/native_dialog.hpp"
#include "package_center/publication/store.hpp"
#include "package_center/runner.hpp"
#include "package_center/workspace.hpp"
#include "shell/runtime.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop::package_center::publication {
namespace fs = std::filesystem;

namespace {

// The one local path of a picker's answer.
TextResult<std::string> picked_path(const std::vector<std::string>& paths) {
  // A dismissed dialog is handled by the callers before this point, so an empty list here is an
  // error, as are two paths or one empty string.
  if (paths.size() != 1 || paths.front().empty()) {
    return failure("the dialog did not answer one path");
  }
  return paths.front();
}

// `app` and `window_label` are taken by reference and read only once the coroutine is awaited.
// Both callers hold them as by-value parameters in their own frames and await at once, which keeps
// the references alive.
asio::awaitable<std::optional<std::vector<std::string>>> ask(
    shell::App& app, const std::string& window_label,
    std::shared_ptr<const shell::CallerPresence> caller, shell::FileDialog::Mode mode,
    std::string_view title) {
  shell::FileDialog dialog;
  // The dialog gets a parent only if the window still exists; otherwise it is shown without one.
  if (app.window(window_label)) dialog.parent_window = window_label;
  dialog.caller = std::move(caller);
  dialog.mode = mode;
  dialog.title = std::string(title);
  auto showing = show_native_file_dialog(app, std::move(dialog));
  co_return co_await std::move(showing);
}

// Inspection comes before approval, so a folder without exactly one readable manifest gets no
// grant. A refused grant also drops the inspected source, so a caller that receives a source knows
// its folder is granted.
TextResult<PublicationSource> inspect_and_grant(GrantSet& grants, const fs::path& root) {
  auto source = inspect_source(root);
  if (!source) return source;
  if (auto granted = grants.approve(root); !granted) {
    return std::unexpected(std::move(granted.error()));
  }
  return source;
}

// Whether `key` lies inside `root`, component by component.
bool lies_inside(const fs::path& key, const fs::path& root) {
  // Comparing path components rather than characters keeps siblings apart: with root /work/lib,
  // the key /work/lib/k.pem uses up all of the root and is inside, while /work/lib-keys/k.pem
  // stops at "lib" against "lib-keys" and is outside. Both paths must be canonical for this to
  // hold.
  auto [root_end, key_at] = std::mismatch(root.begin(), root.end(), key.begin(), key.end());
  return root_end == root.end();
}

// The artifact folders granted for publication, refusing with `refusal`.
GrantCheck artifact_grant(PackageCenterState& state, std::string_view refusal) {
  // The check borrows the state and the refusal text, so it must not outlive either; the callers
  // use it within one call and pass constants.
  return [&state, refusal](const fs::path& path) -> TextResult<void> {
    if (!state.publication_source_grants().contains(path)) return failure(refusal);
    return {};
  };
}

}  // namespace

// --- Inputs ------------------------------------------------------------------------------------

asio::awaitable<TextResult<std::optional<PublicationSource>>> choose_publication_source(
    shell::App app, std::string window_label, std::shared_ptr<const shell::CallerPresence> caller,
    PackageCenterState& state) {
  auto asking = ask(app, window_label, std::move(caller), shell::FileDialog::Mode::OpenFolder,
                    kSourcePickerTitle);
  auto picked = co_await std::move(asking);
  // Dismissal is a success with an empty optional, which lets the caller tell it from a failure.
  if (!picked) co_return std::optional<PublicationSource>();
  auto path = picked_path(*picked);
  if (!path) co_return std::unexpected(std::move(path.error()));
  if (!is_valid_utf8(*path)) co_return failure(kArtifactPathText);
  // Resolving, reading and hashing touch the disk, so they run on the blocking executor instead of
  // holding up the coroutine's own. The path is moved into the task, but `state` is borrowed and
  // must live until the task ends.
  auto granting = shell::run_blocking(
      app.blocking(),
      [&state, path = std::move(*path)]() -> TextResult<std::optional<PublicationSource>> {
        auto root = canonical_workspace(path);
        if (!root) return std::unexpected(std::move(root.error()));
        auto source = inspect_and_grant(state.publication_source_grants(), *root);
        if (!source) return std::unexpected(std::move(source.error()));
        return std::move(*source);
      });
  co_return co_await std::move(granting);
}

asio::awaitable<TextResult<std::optional<std::string>>> choose_publication_key(
    shell::App app, std::string window_label, std::shared_ptr<const shell::CallerPresence> caller,
    PackageCenterState& state) {
  auto asking =
      ask(app, window_label, std::move(caller), shell::FileDialog::Mode::OpenFile, kKeyPickerTitle);
  auto picked = co_await std::move(asking);
  if (!picked) co_return std::optional<std::string>();
  auto path = picked_path(*picked);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto granting = shell::run_blocking(
      app.blocking(),
      [&state, path = std::move(*path)]() -> TextResult<std::optional<std::string>> {
        // The check must see the path as picked: it refuses a symlink by the entry's own status,
        // and after resolving, the link would no longer be visible.
        if (auto checked = check_key_file(path); !checked) {
          return std::unexpected(std::move(checked.error()));
        }
        auto canonical = resolve_real_path(path);
        if (!canonical) return std::unexpected(os_error_text(canonical.error()));
        if (!is_valid_utf8(canonical->string())) return failure(kKeyPathText);
        // The grant is stored for the canonical path, the same form that plan_preparation looks
        // up, so a later request may spell the path differently and still match.
        if (auto granted = state.publication_key_grants().approve(*canonical); !granted) {
          return std::unexpected(std::move(granted.error()));
        }
        return canonical->string();
      });
  co_return co_await std::move(granting);
}

TextResult<PublicationSource> read_publication_source(PackageCenterState& state,
                                                      std::string_view root) {
  // Source project grants join this check once source projects can be opened.
  auto canonical = granted_directory(root, artifact_grant(state, kReadUngrantedText));
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return inspect_and_grant(state.publication_source_grants(), *canonical);
}

// --- The job -----------------------------------------------------------------------------------

TextResult<PreparationPlan> plan_preparation(PackageCenterState& state,
                                             const PreparePublication& request) {
  // The order matters from here on: the folder's grant is settled before the key is looked at, and
  // both paths are canonical before they are compared or searched for among the grants.
  auto root = granted_directory(request.root, artifact_grant(state, kArtifactNotGrantedText));
  if (!root) return std::unexpected(std::move(root.error()));
  if (auto checked = check_key_file(request.private_key); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto key = resolve_real_path(request.private_key);
  if (!key) return std::unexpected(os_error_text(key.error()));
  if (!state.publication_key_grants().contains(*key)) return failure(kKeyNotGrantedText);
  if (lies_inside(*key, *root)) return failure(kKeyInsideText);
  auto source = inspect_source(*root);
  if (!source) return std::unexpected(std::move(source.error()));
  // The folder is inspected afresh, and any changed byte in the manifest, even whitespace, gives
  // another digest and sends the user back to review.
  if (source->manifest_digest != request.expected_manifest_digest) {
    return failure(kManifestChangedText);
  }
  // The request's own spellings of root and key are replaced before the arguments are built, so
  // the tool and the store both work with the canonical paths that were checked.
  PreparationPlan plan{request, std::move(*source), {}};
  plan.request.root = plan.source.root;
  plan.request.private_key = path_text(*key);
  plan.args = {"--json",   "publish", plan.request.root, "--private-key", plan.request.private_key,
               "--dry-run"};
  // A Solution ends up with, for example, `--json publish /work/pack --private-key /keys/k.pem
  // --dry-run --publisher acme`. For the other kinds a given publisher is refused rather than
  // ignored.
  if (plan.source.kind == ArtifactKind::Solution) {
    if (!request.publisher) return failure(kPublisherMissingText);
    auto valid =
        validate_field(*request.publisher, "publisher namespace", kPublisherMaxBytes, false);
    if (!valid) return std::unexpected(std::move(valid.error()));
    plan.args.insert(plan.args.end(), {"--publisher", *request.publisher});
  } else if (request.publisher) {
    return failure(kPublisherNotAcceptedText);
  }
  return plan;
}

TextResult<PackageCenterJobSnapshot> start_code_publication(
    std::shared_ptr<PackageCenterState> state, asio::any_io_executor runtime,
    asio::any_io_executor pool, const Clock& clock, const PreparePublication& request) {
  auto plan = plan_preparation(*state, request);
  if (!plan) return std::unexpected(std::move(plan.error()));
  PackageCenterJobSnapshot snapshot;
  // Both numbers are padded to 20 digits, enough for any unsigned 64-bit value, so ids sort as
  // text by time and then by job number: time 1700000000000 becomes 00000001700000000000.
  snapshot.id = fmt::format("publication-{:020}-{:020}", clock.now_ms(), state->take_job_number());
  snapshot.operation = PackageCenterJobOperation::PublicationPreparation;
  snapshot.phase = PackageCenterJobPhase::Queued;
  snapshot.message = std::string(kQueuedText);
  // The source is copied into the snapshot here, before the plan is moved into the task below. The
  // receipt stays null until the job completes.
  snapshot.publication = json::to_value(PublicationJobContext{plan->source, std::nullopt});
  // The callback captures locals by reference and moves from them, so it must run at most once and
  // before this function returns. The task itself takes everything by value and so keeps the state
  // and the job alive.
  return start_job(*state, runtime, std::move(snapshot), [&](auto job, auto cancellation) {
    return run_preparation(std::move(*plan), std::move(state), std::move(job),
                           std::move(cancellation), std::move(pool));
  });
}

// Runs the stages in order: sign, decode, validate, preserve. Each failure is written to the job
// and ends the task, so the store sees only a receipt that matched the inspected source.
asio::awaitable<void> run_preparation(PreparationPlan plan,
                                      std::shared_ptr<PackageCenterState> state,
                                      std::shared_ptr<JobEntry> job, CancelReceiver cancellation,
                                      asio::any_io_executor pool) {
  update_job(*job, PackageCenterJobPhase::PreparingPublication, kSigningPercent,
             std::string(kSigningText));
  // `cancellation` is passed without being moved, because it is asked again after the store's
  // step.
  auto running =
      run_vexoctl_observed(pool, state->vexoctl(), plan.args, plan.source.root, cancellation, job);
  auto outcome = co_await std::move(running);
  if (!outcome) {
    // A requested stop ends the job as cancelled, not as failed; other process failures carry
    // their own message into the job.
    if (outcome.error().kind == ProcessFailure::Kind::Cancelled) {
      cancel_job(*job);
    } else {
      fail_job(*job, std::move(outcome.error().message));
    }
    co_return;
  }
  auto receipt = decode_preparation(outcome->stdout_text);
  if (!receipt) {
    fail_job(*job, std::move(receipt.error()));
    co_return;
  }
  if (auto consistent = validate_preparation(*receipt, plan.source, plan.request.publisher);
      !consistent) {
    fail_job(*job, std::move(consistent.error()));
    co_return;
  }
  update_job(*job, PackageCenterJobPhase::PreservingPublication, kPreservingPercent,
             std::string(kPreservingText));
  // The outer failure is the task's own (it threw); the inner one the store's message.
  using Kept = TextResult<PublicationPreparation>;
  // The lambda borrows the plan, the state and the job from this coroutine's frame, which has to
  // stay suspended until the lambda returns. The receipt is moved into the store and must not be
  // used afterwards; the one the store answers takes its place.
  auto preserving = shell::run_blocking(pool, [&]() -> TextResult<Kept> {
    return store::preserve_controlled(state->app_data_dir(), plan.request, std::move(*receipt),
                                      job.get());
  });
  auto kept = co_await std::move(preserving);
  if (!kept) {
    fail_job(*job, fmt::format("Publication preservation failed: {}", kept.error()));
    co_return;
  }
  if (!*kept) {
    // The request marks the snapshot before it signals the watch: either one counts.
    if (cancellation.requested() || store::cancellation_requested(job.get())) {
      cancel_job(*job, std::string(kStoppedText));
    } else {
      fail_job(*job, std::move(kept->error()));
    }
    co_return;
  }
  // The context is built before the snapshot is touched, so the callback only has to move it in.
  // Phase, percentage, message and receipt then change in a single with_snapshot call.
  auto context = json::to_value(PublicationJobContext{plan.source, std::move(**kept)});
  job->with_snapshot([&context](PackageCenterJobSnapshot& s) {
    s.phase = PackageCenterJobPhase::Completed;
    s.progress_percent = 100;
    s.message = std::string(kCompletedText);
    s.publication = std::move(context);
  });
}

// Selects by the operation that start_code_publication sets, so jobs of other operations are
// passed over.
std::optional<PackageCenterJobSnapshot> latest_code_publication_job(
    const PackageCenterState& state) {
  return state.jobs().newest(PackageCenterJobOperation::PublicationPreparation);
}

}  // namespace vexo::desktop::package_center::publication
