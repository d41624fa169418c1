/*
 * Defines what a Solution run yields, the texts shown when it is refused or stopped, and the JSON
 * form in which it travels inside a job snapshot. A SolutionRun is queued without a result and
 * gains one only after verify has accepted the report, so a result that is present has been
 * checked. Reviewed is the baseline for that check and goes from start_development through start
 * to verify.
 */
#pragma once

// Solution projects in Code: the two one-shot runs of the package tool (synchronize the
// declared artifact hashes, or compile and test), each a development job whose completion
// report is held to the reviewed manifest and the project on disk before the job completes.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package_center/authoring/completion_receipts.hpp"
#include "package_center/authoring/development.hpp"
#include "package_center/authoring/source_project.hpp"
#include "vexo/domain_pack_core/manifest.hpp"

namespace vexo::desktop::package_center::authoring::solution {

// One shape serves both operations: Sync fills updated and leaves the two counts empty, while Test
// fills both counts and leaves updated empty.
struct SolutionResult {
  std::string id;
  std::string version;
  // Digest of the manifest as read after the run, not the one the run was requested with.
  std::string manifest_digest;
  std::vector<std::string> updated;
  std::optional<CompiledCounts> compiled;
  std::optional<QualificationCounts> qualification;

  bool operator==(const SolutionResult&) const = default;
};

struct SolutionRun {
  SolutionOperation operation = SolutionOperation::Sync;
  // Empty while the job is queued or running, and left empty when it fails or is cancelled.
  std::optional<SolutionResult> result;

  bool operator==(const SolutionRun&) const = default;
};

// Relative to the project root. It is read through read_file both before and after the run, so the
// path guard and size limit for source files apply to the manifest too.
inline constexpr std::string_view kSolutionManifestFile = "vexo-domain-pack.json";

// Returned before any job exists, as are the next two texts; the mismatch and missing-data texts
// after them come from verify and end up as the job's failure.
inline constexpr std::string_view kWatchRefusedText =
    "Solution operations run once; choose Synchronize or Test.";
inline constexpr std::string_view kNotSolutionText =
    "Solution operations require a Solution source project.";
inline constexpr std::string_view kSolutionManifestChangedText =
    "The Solution manifest changed. Read it again before running.";
// Applies to both operations: the id and version found on disk after the run must equal the
// reviewed ones.
inline constexpr std::string_view kIdentityChangedText =
    "The Solution identity changed during the operation. Review its files and run again.";
inline constexpr std::string_view kTestMismatchText =
    "The test report does not match the reviewed Solution source.";
inline constexpr std::string_view kMissingCompiledText =
    "Solution test report is missing its execution counts.";
inline constexpr std::string_view kMissingQualificationText =
    "Solution test report is missing its qualification counts.";
inline constexpr std::string_view kInconsistentCountsText =
    "Solution qualification counts are inconsistent.";
inline constexpr std::string_view kSyncMismatchText =
    "The synchronization receipt does not match this Solution.";
inline constexpr std::string_view kMissingUpdatedText =
    "Synchronization did not report its changed files.";
inline constexpr std::string_view kSolutionQueuedText = "Queued Solution source operation.";
// Used for cancellation only. The process may have written some files before it stopped, and
// nothing here rolls them back.
inline constexpr std::string_view kSolutionStoppedText =
    "Solution operation stopped. Files already written remain; no completed test result is "
    "claimed.";

// The reviewed manifest: the file as read when the run was started, and its parse.
struct Reviewed {
  // Its digest is what a Test run must still find on disk at the end.
  SourceFile file;
  // Parsed from the text in file, so the two members must be replaced together or not at all.
  domain_pack::DomainPackManifest manifest;
};

// Builds the argument list without the program itself. For Sync on /work/demo it is --json,
// domain-pack, sync, /work/demo.
std::vector<std::string> arguments(const std::filesystem::path& root, SolutionOperation operation);

// The checked result of a finished run's standard output.
TextResult<SolutionResult> verify(const std::filesystem::path& root, SolutionOperation operation,
                                  const Reviewed& reviewed, std::string_view stdout_text);

// The solution branch of start_code_source_development.
TextResult<PackageCenterJobSnapshot> start_development(std::shared_ptr<PackageCenterState> state,
                                                       asio::any_io_executor runtime,
                                                       asio::any_io_executor pool,
                                                       const Clock& clock,
                                                       const StartSourceDevelopment& request);

// The job's task.
asio::awaitable<void> start(std::filesystem::path root, std::shared_ptr<PackageCenterState> state,
                            std::shared_ptr<JobEntry> job, CancelReceiver cancellation,
                            SolutionOperation operation, Reviewed reviewed,
                            asio::any_io_executor pool);

}  // namespace vexo::desktop::package_center::authoring::solution

namespace vexo::json {

template <>
struct Record<desktop::package_center::authoring::solution::SolutionResult> {
  using R = desktop::package_center::authoring::solution::SolutionResult;
  static constexpr std::string_view expectation = "struct SolutionResult";
  static constexpr bool positional = false;
  // The keys are part of the stored form, so manifest_digest appears as manifestDigest. A Sync
  // result still writes compiled and qualification, as null, and a Test result writes updated as
  // an empty list.
  static constexpr auto fields = json::fields(
      required("id", &R::id), required("version", &R::version),
      required("manifestDigest", &R::manifest_digest), required("updated", &R::updated),
      optional("compiled", &R::compiled).write_null_when_absent(),
      optional("qualification", &R::qualification).write_null_when_absent());
};

template <>
struct Record<desktop::package_center::authoring::solution::SolutionRun> {
  using R = desktop::package_center::authoring::solution::SolutionRun;
  static constexpr std::string_view expectation = "struct SolutionRun";
  static constexpr bool positional = false;
  // Unlike the counts above, result does not ask for a null to be written when it is absent.
  static constexpr auto fields =
      json::fields(required("operation", &R::operation), optional("result", &R::result));
};

}  // namespace vexo::json
