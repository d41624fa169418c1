#pragma once

// The package tool runner: one run of `vexoctl` (or another program given as a VexoctlCommand)
// as a child in its own process group, its two streams drained within fixed bounds into a
// capture, a job's live log or the job's install progress, stopped as a whole group on
// cancellation or at a query's time limit, and reduced to success, Cancelled or Failed.
//
// A run waits on the blocking pool (one poll loop over both pipes, the child's exit and the
// cancellation watch), never on a runtime worker. Once the child is reaped its pipes get a
// short grace; a descendant still holding them then loses them, so no leftover process keeps a
// job waiting.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package_center/install_progress.hpp"
#include "package_center/jobs.hpp"
#include "package_center/state.hpp"
#include "shell/runtime.hpp"
#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/text.hpp"

namespace vexo::desktop::package_center {

inline constexpr std::size_t kCaptureMaxBytes = 262144;
inline constexpr std::size_t kReadChunkBytes = 8192;
inline constexpr std::chrono::milliseconds kStopPause{200};
inline constexpr std::chrono::milliseconds kReaderGrace{2000};
inline constexpr std::chrono::seconds kQueryLimit{75};
inline constexpr std::string_view kProgressVariable = "VEXO_MODEL_INSTALL_PROGRESS";
inline constexpr std::string_view kDefaultFailureDetail = "vexoctl package operation failed";

struct ProcessOutput {
  std::string stdout_text;
  std::string stderr_text;
  bool operator==(const ProcessOutput&) const = default;
};

struct ProcessFailure {
  // TimedOut only for a run with a time limit (the synchronous query).
  enum class Kind { Cancelled, Failed, TimedOut } kind = Kind::Failed;
  std::string message;
  ProcessOutput output;
};

using RunOutcome = std::expected<ProcessOutput, ProcessFailure>;

// Each limit of a run, the tool contract's value by default.
struct RunLimits {
  std::chrono::milliseconds stop_pause = kStopPause;      // SIGTERM to SIGKILL
  std::chrono::milliseconds reader_grace = kReaderGrace;  // pipes kept open after the reap
  std::optional<std::chrono::milliseconds> time_limit;    // none for job runs
  // The monotonic clock of download rates; the system's when empty.
  RateClock rate_clock;
};

// One run, waiting on the calling thread. `cancellation` may be a receiver without a channel.
RunOutcome run_vexoctl_blocking(const VexoctlCommand& command, const std::vector<std::string>& args,
                                const std::filesystem::path& working_directory,
                                const CancelReceiver& cancellation,
                                const std::shared_ptr<JobEntry>& job, const RunLimits& limits);

// One run from a task: the wait happens on `pool`. The receiver and the job outlive the await.
asio::awaitable<RunOutcome> run_vexoctl_observed(asio::any_io_executor pool, VexoctlCommand command,
                                                 std::vector<std::string> args,
                                                 std::filesystem::path working_directory,
                                                 const CancelReceiver& cancellation,
                                                 std::shared_ptr<JobEntry> job,
                                                 RunLimits limits = {});

// run_vexoctl_observed without a job.
asio::awaitable<RunOutcome> run_vexoctl(asio::any_io_executor pool, VexoctlCommand command,
                                        std::vector<std::string> args,
                                        std::filesystem::path working_directory,
                                        const CancelReceiver& cancellation, RunLimits limits = {});

// The last line of `stderr_text` with anything besides white space, unchanged; nullopt when
// there is none.
std::optional<std::string> failure_detail(std::string_view stderr_text);

// The text of a query's failed run (timed out, cancelled, failed).
std::string query_failure_text(const ProcessFailure& failure, std::string_view what);
std::string query_decode_text(std::string_view what, std::string_view error);

// A synchronous query: one run that cannot be cancelled, under a time limit (75 s unless the
// limits say otherwise), whose standard output is exactly one JSON document of type T.
template <class T>
asio::awaitable<std::expected<T, std::string>> run_vexoctl_json(
    asio::any_io_executor pool, VexoctlCommand command, std::vector<std::string> args,
    std::filesystem::path working_directory, std::string what, RunLimits limits = {}) {
  if (!limits.time_limit) limits.time_limit = kQueryLimit;
  const CancelReceiver never;
  auto running = run_vexoctl(std::move(pool), std::move(command), std::move(args),
                             std::move(working_directory), never, limits);
  auto outcome = co_await std::move(running);
  if (!outcome) co_return std::unexpected(query_failure_text(outcome.error(), what));
  auto decoded = json::read_document<T>(trim_unicode_whitespace(outcome->stdout_text));
  if (!decoded) co_return std::unexpected(query_decode_text(what, decoded.error().text()));
  co_return std::move(*decoded);
}

// Appends `flag` and the value when the value is present and not empty.
void push_option(std::vector<std::string>& args, std::string_view flag,
                 const std::optional<std::string>& value);
// Appends `flag` and the path as text when the path is present.
void push_path_option(std::vector<std::string>& args, std::string_view flag,
                      const std::optional<std::filesystem::path>& path);

}  // namespace vexo::desktop::package_center
