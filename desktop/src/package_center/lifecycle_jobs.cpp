/*
 * Runs one package tool command per job as a coroutine and turns its standard output into a typed
 * result on the job. start_lifecycle_job builds a queued snapshot and gives start_job a factory
 * for run_lifecycle_command, which moves the job through running at 15 percent, verifying at 88
 * and completed at 100. The plan's operation selects the decoder, the completion message and
 * whether the runtime handoff runs. The cancelled, failed and undecodable exits await the removal
 * of the plan's output before they set the job's final state.
 */
#include "package_center/lifecycle_jobs.hpp"

#include <fmt/format.h>

#include <utility>

#include "package_center/intent_save.hpp"
#include "package_center/lifecycle_records.hpp"
#include "package_center/runner.hpp"
#include "package_center/runtime_intent.hpp"
#include "package_center/state.hpp"
#include "vexo/foundation/text.hpp"

namespace vexo::desktop::package_center {
namespace fs = std::filesystem;
namespace {

using Operation = PackageCenterJobOperation;

// Decodes the receipt into Record, then writes the record out again under a tag, so the tool's own
// text is not passed on. A rollback becomes {"kind":"rollback","result":{...}}, while an upgrade
// candidate puts its record under "plan".
template <class Record>
TextResult<PackageCenterLifecycleResult> tagged(std::string_view text, std::string_view kind,
                                                std::string_view member, std::string_view what) {
  auto record = read_lifecycle_record<Record>(text);
  if (!record) return std::unexpected(fmt::format("decode {}: {}", what, record.error()));
  json::Value result = json::Object{};
  result.set("kind", json::Value(std::string(kind)));
  // The record in its own member order: parsing keeps the order of the compact text, and the
  // snapshot writes the result in the order it holds.
  result.set(std::string(member), json::parse(json::to_compact(*record)).value());
  return PackageCenterLifecycleResult(std::move(result));
}

// An upgrade candidate and both prune operations give false, so their jobs go straight from
// decoding to completion.
bool hands_runtime_over(Operation operation) {
  return operation == Operation::Promotion || operation == Operation::Rollback ||
         operation == Operation::Recovery;
}

// The workspace's runtime follows its new catalog; neither failure fails the job.
asio::awaitable<void> hand_runtime_over(std::shared_ptr<PackageCenterState> state,
                                        asio::any_io_executor pool, const fs::path& workspace,
                                        const JobEntry& job, ActivationLimits limits) {
  // A failure here is logged without returning: reactivation is still attempted below, so one job
  // can log both failures.
  auto reconciling = reconcile_workspace_runtime_intent(*state, pool, workspace);
  if (auto reconciled = co_await std::move(reconciling); !reconciled) {
    append_log(job,
               fmt::format("Package lifecycle completed, but runtime handoff reconciliation will "
                           "be retried when the workspace is reopened: {}",
                           reconciled.error()),
               {});
  }
  auto activating = reactivate_if_active(*state, pool, workspace, limits);
  auto activated = co_await std::move(activating);
  if (activated) co_return;
  append_log(job,
             fmt::format("Package lifecycle completed, but managed extension reactivation "
                         "failed: {}",
                         activated.error()),
             {});
  auto digesting = shell::run_blocking(pool, [&] { return workspace_catalog_digest(workspace); });
  auto digest = co_await std::move(digesting);
  // The digest is an optional inside a result, hence the double dereference. A failed lookup and
  // an absent digest both become an empty string, so the failed activation is recorded either way.
  record_activation_failure(
      *state, workspace, digest && *digest ? **digest : std::string(),
      fmt::format("The package lifecycle completed, but managed reactivation failed: {}",
                  activated.error()));
}

// The parameters are taken by value because the coroutine frame must own them across its
// suspensions: the plan is still read after the tool has returned.
asio::awaitable<void> run_lifecycle_command(VexoctlCommand command,
                                            std::shared_ptr<PackageCenterState> state,
                                            std::shared_ptr<JobEntry> job,
                                            CancelReceiver cancellation, LifecycleCommandPlan plan,
                                            asio::any_io_executor pool, ActivationLimits limits) {
  // The incomplete output of a failed or cancelled run, removed on the pool.
  auto remove_output = [&]() -> asio::awaitable<void> {
    if (!plan.output) co_return;
    auto cleaning = cleanup_acquired_output_on(pool, *job, *plan.output);
    co_await std::move(cleaning);
  };
  update_job(*job, plan.phase, kLifecycleRunningPercent, plan.message);
  // The receiver goes to the tool run and is not consulted again in this coroutine, so decoding
  // and the handoff proceed once the tool has succeeded.
  auto running = run_vexoctl(pool, std::move(command), plan.args, plan.workspace, cancellation);
  auto outcome = co_await std::move(running);
  if (!outcome) {
    // Cancellation arrives as a kind of process failure, so it is told apart before the general
    // branch, which would mark the job failed. This branch does not log the captured output.
    if (outcome.error().kind == ProcessFailure::Kind::Cancelled) {
      auto removing = remove_output();
      co_await std::move(removing);
      cancel_job(*job);
      co_return;
    }
    append_log(*job, outcome.error().output.stdout_text, outcome.error().output.stderr_text);
    auto removing = remove_output();
    co_await std::move(removing);
    fail_job(*job, std::move(outcome.error().message));
    co_return;
  }
  // Logged before decoding, so the text of a receipt that fails to decode can still be read in the
  // job's log.
  append_log(*job, outcome->stdout_text, outcome->stderr_text);
  update_job(*job, PackageCenterJobPhase::Verifying, kLifecycleVerifyingPercent,
             std::string(kLifecycleVerifyingText));
  auto result =
      decode_lifecycle_result(plan.operation, trim_unicode_whitespace(outcome->stdout_text));
  // A successful run with an undecodable receipt counts as a failure: the plan's output is removed
  // and the handoff below is not reached.
  if (!result) {
    auto removing = remove_output();
    co_await std::move(removing);
    fail_job(*job, std::move(result.error()));
    co_return;
  }
  // Awaited before the job is marked completed, so a job seen as Completed has its handoff
  // attempts behind it.
  if (hands_runtime_over(plan.operation)) {
    auto handing = hand_runtime_over(state, pool, plan.workspace, *job, limits);
    co_await std::move(handing);
  }
  job->with_snapshot([&](PackageCenterJobSnapshot& snapshot) {
    snapshot.phase = PackageCenterJobPhase::Completed;
    snapshot.progress_percent = 100;
    snapshot.message = std::string(lifecycle_completion_message(plan.operation));
    snapshot.lifecycle_result = std::move(*result);
  });
}

}  // namespace

std::string_view lifecycle_completion_message(PackageCenterJobOperation operation) {
  switch (operation) {
    case Operation::UpgradeCandidate:
      return "Upgrade candidate built and ready for review.";
    case Operation::Promotion:
      return "Reviewed candidate promoted; rollback state was retained.";
    case Operation::Rollback:
      return "Previous package version restored.";
    case Operation::Recovery:
      return "Package workspace recovery completed.";
    case Operation::PrunePreview:
      return "Lifecycle retention preview is ready.";
    case Operation::PruneApply:
      return "Lifecycle retention plan applied.";
    default:
      return {};
  }
}

// Both prune operations share one record and the tag "prune", so the kind alone does not tell a
// preview from an applied run. Operations without a lifecycle record are refused without parsing
// the text.
TextResult<PackageCenterLifecycleResult> decode_lifecycle_result(
    PackageCenterJobOperation operation, std::string_view text) {
  switch (operation) {
    case Operation::UpgradeCandidate:
      return tagged<PackageCenterUpgradePlan>(text, "upgradeCandidate", "plan",
                                              "package upgrade candidate");
    case Operation::Promotion:
      return tagged<PackageCenterPromotionResult>(text, "promotion", "result", "package promotion");
    case Operation::Rollback:
      return tagged<PackageCenterRollbackResult>(text, "rollback", "result", "package rollback");
    case Operation::Recovery:
      return tagged<PackageCenterRecoveryResult>(text, "recovery", "result", "package recovery");
    case Operation::PrunePreview:
    case Operation::PruneApply:
      return tagged<PackageCenterPruneResult>(text, "prune", "result", "package retention result");
    case Operation::Acquisition:
    case Operation::SetupInstallation:
    case Operation::RegistryArtifactInstallation:
      return std::unexpected(std::string("acquisition is not a lifecycle result"));
    default:
      return std::unexpected(std::string("source development is not a lifecycle result"));
  }
}

TextResult<PackageCenterJobSnapshot> start_lifecycle_job(std::shared_ptr<PackageCenterState> state,
                                                         asio::any_io_executor runtime,
                                                         asio::any_io_executor pool,
                                                         const Clock& clock,
                                                         LifecycleCommandPlan plan,
                                                         ActivationLimits limits) {
  PackageCenterJobSnapshot snapshot;
  snapshot.id = state->next_job_id("package-lifecycle", clock);
  snapshot.operation = plan.operation;
  snapshot.phase = PackageCenterJobPhase::Queued;
  snapshot.message = std::string(kLifecycleQueuedText);
  // The lambda captures by reference and moves plan and pool away, so it must run at most once and
  // before this function returns. The state pointer is copied, since start_job is working on
  // *state at that moment.
  return start_job(*state, runtime, std::move(snapshot), [&](auto job, auto cancellation) {
    return run_lifecycle_command(state->vexoctl(), state, std::move(job), std::move(cancellation),
                                 std::move(plan), std::move(pool), limits);
  });
}

}  // namespace vexo::desktop::package_center
