/*
 * Takes a request to synchronize or test a granted Solution project, runs the package tool on it
 * as a background job, and accepts the outcome only if it agrees with the project on disk.
 * start_development checks the request, reads the manifest and registers a queued job; the start
 * coroutine then runs the process and hands its standard output to verify. The Reviewed pair is
 * passed by value along that path, so the last comparison is made against what was read before
 * queuing. The job must be registered before the coroutine is spawned, because start reports
 * solely through the job.
 */
#include "package_center/authoring/solution.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "package_center/runner.hpp"
#include "package_center/workspace.hpp"
#include "vexo/domain_pack_core/load.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop::package_center::authoring::solution {
namespace fs = std::filesystem;

namespace {

// Whether the report's member names this root: a string equal to the root's text, which a root
// that is not UTF-8 can never be.
bool names_root(const std::optional<std::string>& member, const fs::path& root) {
  return member && is_valid_utf8(root.native()) && *member == root.native();
}

}  // namespace

std::vector<std::string> arguments(const fs::path& root, SolutionOperation operation) {
  return {"--json", "domain-pack", operation == SolutionOperation::Sync ? "sync" : "test",
          path_text(root)};
}

// Checks run from the general to the specific: the report must decode, the manifest must be
// readable, the directory must verify and its identity must be unchanged. Only then does the
// operation decide which parts of the report are needed.
TextResult<SolutionResult> verify(const fs::path& root, SolutionOperation operation,
                                  const Reviewed& reviewed, std::string_view stdout_text) {
  auto report = decode_solution_report(stdout_text);
  if (!report) return std::unexpected(std::move(report.error()));
  // Read again after the process has ended, so the digest in the result is that of the file now on
  // disk. After a Sync it may differ from the reviewed digest, which is compared for Test only.
  auto manifest = read_file(root, kSolutionManifestFile);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto loaded = domain_pack::verify_directory(root.native());
  if (!loaded) return std::unexpected(loaded.error().message());
  if (loaded->manifest.id != reviewed.manifest.id ||
      loaded->manifest.version != reviewed.manifest.version) {
    return failure(kIdentityChangedText);
  }
  // Positional initialization: the first three members are all strings, so a changed order in
  // SolutionResult would still compile and mix them up.
  SolutionResult result{reviewed.manifest.id, reviewed.manifest.version,
                        manifest->digest,     {},
                        std::nullopt,         std::nullopt};
  if (operation == SolutionOperation::Test) {
    // A test result counts only for the exact bytes reviewed. If the digest was A at the start and
    // is B now, the run is refused even though id and version still match.
    if (manifest->digest != reviewed.file.digest || !names_root(report->source, root) ||
        report->id != reviewed.manifest.id || report->version != reviewed.manifest.version) {
      return failure(kTestMismatchText);
    }
    result.compiled = report->compiled;
    if (!result.compiled) return failure(kMissingCompiledText);
    result.qualification = report->qualification;
    if (!result.qualification) return failure(kMissingQualificationText);
    // Passing 2 of 3 cases is a valid result and is returned as such; a report of 4 passed out of
    // 3 is refused.
    if (result.qualification->passed_cases > result.qualification->cases) {
      return failure(kInconsistentCountsText);
    }
    return result;
  }
  if (!names_root(report->path, root) || report->check != false) {
    return failure(kSyncMismatchText);
  }
  // An empty list is accepted and means that no file was updated; only a report without the list
  // fails.
  if (!report->updated) return failure(kMissingUpdatedText);
  result.updated = std::move(*report->updated);
  return result;
}

TextResult<PackageCenterJobSnapshot> start_development(std::shared_ptr<PackageCenterState> state,
                                                       asio::any_io_executor runtime,
                                                       asio::any_io_executor pool,
                                                       const Clock& clock,
                                                       const StartSourceDevelopment& request) {
  auto root = granted_root(*state, request.root);
  if (!root) return std::unexpected(std::move(root.error()));
  if (request.watch) return failure(kWatchRefusedText);
  auto found = publication::project_manifest(*root);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->first != publication::ArtifactKind::Solution) return failure(kNotSolutionText);
  auto file = read_file(*root, kSolutionManifestFile);
  if (!file) return std::unexpected(std::move(file.error()));
  // The caller's digest must match the file as it is now. The manifest is parsed from this same
  // text, so digest and parse describe the same bytes.
  if (file->digest != request.expected_config_digest) return failure(kSolutionManifestChangedText);
  auto manifest = domain_pack::DomainPackManifest::from_json(file->text);
  if (!manifest) return std::unexpected(manifest.error().message());

  // request.solution must hold a value by this point.
  const auto operation = *request.solution;
  PackageCenterJobSnapshot snapshot;
  snapshot.id = state->next_job_id("source-solution", clock);
  snapshot.operation = PackageCenterJobOperation::SourceDevelopment;
  snapshot.phase = PackageCenterJobPhase::Queued;
  snapshot.message = std::string(kSolutionQueuedText);
  snapshot.source_project = json::to_value(
      SourceDevelopmentContext{json::to_value(SolutionRun{operation, std::nullopt}),
                               path_text(*root), false, file->digest, std::nullopt, std::nullopt});
  auto [job, cancellation] = new_job(snapshot);
  // If the job is refused here, no task has been started and nothing needs to be undone.
  if (auto inserted = state->insert_job(job); !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  // The task outlives this call, so it receives its own values; the clock and request references
  // are not passed on.
  asio::co_spawn(
      runtime,
      start(std::move(*root), std::move(state), std::move(job), std::move(cancellation), operation,
            Reviewed{std::move(*file), std::move(*manifest)}, std::move(pool)),
      asio::detached);
  return snapshot;
}

// Parameters are taken by value because the coroutine frame must own them across its suspensions.
// Both early exits first mark the job as cancelled or failed.
asio::awaitable<void> start(fs::path root, std::shared_ptr<PackageCenterState> state,
                            std::shared_ptr<JobEntry> job, CancelReceiver cancellation,
                            SolutionOperation operation, Reviewed reviewed,
                            asio::any_io_executor pool) {
  const bool sync = operation == SolutionOperation::Sync;
  update_job(*job, PackageCenterJobPhase::Developing, 0,
             sync ? "Synchronizing declared artifact hashes\u2026"
                  : "Compiling Solution source and executing declared tests\u2026");
  auto running = run_vexoctl_observed(pool, state->vexoctl(), arguments(root, operation), root,
                                      cancellation, job);
  auto outcome = co_await std::move(running);
  if (!outcome) {
    if (outcome.error().kind == ProcessFailure::Kind::Cancelled) {
      cancel_job(*job, std::string(kSolutionStoppedText));
    } else {
      fail_job(*job, std::move(outcome.error().message));
    }
    co_return;
  }
  // Capturing by reference works because the coroutine stays suspended until the call has
  // finished, which keeps its frame and these variables alive.
  auto verifying = shell::run_blocking(
      pool, [&] { return verify(root, operation, reviewed, outcome->stdout_text); });
  auto result = co_await std::move(verifying);
  if (!result) {
    fail_job(*job, std::move(result.error()));
    co_return;
  }
  job->with_snapshot([&](PackageCenterJobSnapshot& s) {
    s.phase = PackageCenterJobPhase::Completed;
    s.progress_percent = 100;
    s.message = sync ? "Artifact hashes synchronized. Reload changed files before editing them; "
                       "tests have not run."
                     : "Solution tests completed. Results describe this run; source changes "
                       "require another run.";
    if (!s.source_project) return;
    // The context is decoded, given its result and encoded again. If it does not decode, the job
    // still completes, but without a result.
    if (auto context = json::from_value<SourceDevelopmentContext>(*s.source_project)) {
      context->solution = json::to_value(SolutionRun{operation, std::move(*result)});
      s.source_project = json::to_value(*context);
    }
  });
}

}  // namespace vexo::desktop::package_center::authoring::solution
