/*
 * Runs the package tool on a granted library project, either as an inspection that is awaited or
 * as a development job that goes on by itself. Both entry points first resolve the grant and
 * insist on a library. An inspection compares the tool's explanation with the manifest read before
 * the run, while a job start compares the configuration with the digest the caller expects. The
 * job's shared snapshot then carries progress, outcome and receipt.
 */
#include "package_center/authoring/development.hpp"

#include "package_center/authoring/solution.hpp"
#include "package_center/explanation.hpp"
#include "package_center/runner.hpp"
#include "package_center/workspace.hpp"
#include "shell/runtime.hpp"
#include "vexo/extension/manifest.hpp"

namespace vexo::desktop::package_center::authoring {
namespace fs = std::filesystem;

namespace {

// The granted library project and its manifest as read now.
struct LibraryProject {
  fs::path root;
  // The text is parsed to judge the explanation, and the digest reveals an edit made during the
  // run.
  SourceFile manifest;
};

// The grant is resolved before anything in the project is looked at, and the root it yields is the
// one used from there on.
TextResult<fs::path> granted_library(PackageCenterState& state, std::string_view root) {
  auto granted = granted_root(state, root);
  if (!granted) return granted;
  auto found = publication::project_manifest(*granted);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->first != publication::ArtifactKind::Library) return failure(kNotLibraryText);
  return granted;
}

// Does file reads, so inspect_source_project calls it on the blocking pool.
TextResult<LibraryProject> read_library(PackageCenterState& state, std::string_view root) {
  auto granted = granted_library(state, root);
  if (!granted) return std::unexpected(std::move(granted.error()));
  auto manifest = read_file(*granted, kLibraryManifestFile);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return LibraryProject{std::move(*granted), std::move(*manifest)};
}

// The explanation decoded and held to the manifest that was read before the run, which must
// still be the one on disk.
TextResult<json::Value> checked_explanation(const LibraryProject& project,
                                            const json::Value& report) {
  // The generic report is turned back into text so that it can be decoded strictly as the expected
  // record type.
  auto explanation =
      json::read_document<PackageCenterExtensionExplanation>(json::write_compact(report));
  if (!explanation) {
    return std::unexpected("Invalid source project explanation: " + explanation.error().text());
  }
  auto manifest = extension::PackageManifest::from_json(project.manifest.text);
  if (!manifest) return std::unexpected(manifest.error().display());
  if (auto valid =
          validate_package_center_extension_explanation(*explanation, *manifest, std::nullopt);
      !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // Read last, after the validation. If the manifest was edited while the tool ran, the
  // explanation may describe either state, so it is refused even though it matched the earlier
  // text.
  auto again = read_file(project.root, kLibraryManifestFile);
  if (!again) return std::unexpected(std::move(again.error()));
  if (again->digest != project.manifest.digest) {
    return failure(kManifestChangedDuringInspectionText);
  }
  // Returns the decoded explanation encoded anew, not the raw report.
  return json::to_value(*explanation);
}

}  // namespace

// Returns the tool's report for a validation and the checked explanation otherwise. State is held
// by reference and must outlive the coroutine.
asio::awaitable<TextResult<json::Value>> inspect_source_project(shell::App app,
                                                                PackageCenterState& state,
                                                                std::string root,
                                                                SourceInspection operation) {
  // The references captured here stay valid because the coroutine is suspended, not finished,
  // until the read is done.
  auto reading =
      shell::run_blocking(app.blocking(), [&state, &root] { return read_library(state, root); });
  auto project = co_await std::move(reading);
  if (!project) co_return std::unexpected(std::move(project.error()));
  // Taken only once the project has been read, so a refused root does not wait for a turn. The
  // guard lives to the end of the coroutine and so also covers the check of the explanation.
  auto gating = state.begin_process_operation();
  auto guard = co_await std::move(gating);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  const auto root_text = path_text(project->root);
  std::vector<std::string> args = {"--json", "extension",
                                   operation == SourceInspection::Validate ? "validate" : "explain",
                                   root_text};
  auto running = run_vexoctl_json<json::Value>(app.blocking(), state.vexoctl(), std::move(args),
                                               project->root, std::string(kInspectWhat));
  auto report = co_await std::move(running);
  // A failed run leaves here for both operations; a validation report needs no comparison with the
  // manifest.
  if (!report || operation == SourceInspection::Validate) co_return report;
  auto checking = shell::run_blocking(
      app.blocking(), [&project, &report] { return checked_explanation(*project, *report); });
  co_return co_await std::move(checking);
}

// Registers the job and returns its snapshot; the tool itself runs in run_development. Refusals
// before start_job create no job at all.
TextResult<PackageCenterJobSnapshot> start_source_development(
    std::shared_ptr<PackageCenterState> state, asio::any_io_executor runtime,
    asio::any_io_executor pool, const Clock& clock, const StartSourceDevelopment& request) {
  if (request.solution) {
    return solution::start_development(std::move(state), std::move(runtime), std::move(pool), clock,
                                       request);
  }
  auto root = granted_library(*state, request.root);
  if (!root) return std::unexpected(std::move(root.error()));
  auto config = read_file(*root, kDevelopmentConfigFile);
  if (!config) return std::unexpected(std::move(config.error()));
  // Development runs what the configuration says, so it must be the one the caller has seen.
  if (config->digest != request.expected_config_digest) return failure(kConfigChangedText);

  PackageCenterJobSnapshot snapshot;
  snapshot.id = state->next_job_id("source-dev", clock);
  snapshot.operation = PackageCenterJobOperation::SourceDevelopment;
  snapshot.phase = PackageCenterJobPhase::Queued;
  snapshot.message = std::string(kDevelopmentQueuedText);
  // The receipt starts out empty and is filled in by run_development when the tool has finished.
  snapshot.source_project = json::to_value(SourceDevelopmentContext{
      std::nullopt, path_text(*root), request.watch, config->digest, std::nullopt, std::nullopt});
  // The closure moves root and state out of this frame, so it can be called only once and only
  // before this function returns.
  return start_job(*state, runtime, std::move(snapshot), [&](auto job, auto cancellation) {
    return run_development(std::move(*root), std::move(state), std::move(job),
                           std::move(cancellation), request.watch, std::move(pool));
  });
}

// Owns its state and job through shared pointers, since the caller has returned by the time it
// runs. Each path ends the job as cancelled, failed or completed.
asio::awaitable<void> run_development(fs::path root, std::shared_ptr<PackageCenterState> state,
                                      std::shared_ptr<JobEntry> job, CancelReceiver cancellation,
                                      bool watch, asio::any_io_executor pool) {
  update_job(*job, PackageCenterJobPhase::Developing, 0,
             std::string(watch ? kDevelopingWatchText : kDevelopingOnceText));
  std::vector<std::string> args = {"--json", "extension", "dev", path_text(root)};
  if (watch) args.emplace_back("--watch");
  auto running =
      run_vexoctl_observed(pool, state->vexoctl(), std::move(args), root, cancellation, job);
  auto outcome = co_await std::move(running);
  if (!outcome) {
    // A stop requested by the user is kept apart from a real failure, which shows the tool's own
    // message.
    if (outcome.error().kind == ProcessFailure::Kind::Cancelled) {
      cancel_job(*job, std::string(kDevelopmentStoppedText));
    } else {
      fail_job(*job, std::move(outcome.error().message));
    }
    co_return;
  }
  auto receipt = decode_development_receipt(outcome->stdout_text);
  // A single run must prove its result with a valid receipt. A watch may end without one, and
  // whatever was decoded is still stored below.
  if (!watch && !valid_once_receipt(receipt)) {
    fail_job(*job, std::string(kInvalidReceiptText));
    co_return;
  }
  // Phase, percentage, message and receipt change in one call, so the completed phase and its
  // receipt are set together.
  job->with_snapshot([&](PackageCenterJobSnapshot& s) {
    s.phase = PackageCenterJobPhase::Completed;
    s.progress_percent = 100;
    s.message = std::string(watch ? kCompletedWatchText : kCompletedOnceText);
    if (s.source_project) {
      // The context is stored as JSON, so it is decoded, given the receipt and encoded again. If
      // it cannot be decoded the job still completes, without a receipt.
      if (auto context = json::from_value<SourceDevelopmentContext>(*s.source_project)) {
        context->receipt = std::move(receipt);
        s.source_project = json::to_value(*context);
      }
    }
  });
}

}  // namespace vexo::desktop::package_center::authoring
