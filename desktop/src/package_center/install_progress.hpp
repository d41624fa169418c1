#pragma once

// Install progress records of the package tool: one JSON document per standard error line
// while VEXO_MODEL_INSTALL_PROGRESS is "1". A record moves the job's message and, for a job with
// a setup result, becomes that result's "download" member; downloads gain a measured rate.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "package_center/jobs.hpp"
#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center {

inline constexpr std::string_view kInstallProgressProtocol = "vexo-model-install-progress/1";

// The download-rate baseline of one tool run, on the monotonic clock so that a step of the wall
// clock cannot spoil a rate: empty when the run starts.
struct DownloadRateState {
  std::optional<SteadyClock::time_point> started;
  std::uint64_t started_bytes = 0;
};

// The monotonic clock that download rates are read from.
using RateClock = std::function<SteadyClock::time_point()>;

// Applies one decoded record that arrived at `now`; anything but a well-formed record changes
// nothing. Never fails.
void apply_install_progress(const JobEntry& job, const json::Value& record, DownloadRateState& rate,
                            SteadyClock::time_point now);

inline constexpr std::size_t kProgressLineMaxBytes = 8192;

// The progress reader's state over one tool run: the line read so far and the rate baseline.
struct InstallProgressStream {
  std::string line;
  DownloadRateState rate;
};

// Reads one chunk of the tool's standard error. Each line feed ends a line, which is parsed and,
// when it is JSON, applied; one that is not is passed over. A line keeps its first 8192 bytes
// (a carriage return before the feed among them, as JSON white space) and drops the rest. A
// line still open when the stream ends is never applied.
// Each record is applied at the instant `clock` gives when its line ends.
void drain_install_progress(const JobEntry& job, std::string_view chunk,
                            InstallProgressStream& stream, const RateClock& clock);

// Walks the lines of the package tool's standard error upwards from the last, each with its own
// "\n" when it has one, and answers the first text that `pick` makes of one; `pick` answers
// nullopt to pass a line over. Nullopt when it passes over every line.
using StderrLinePick = std::function<std::optional<std::string_view>(std::string_view line)>;
std::optional<std::string> last_stderr_line(std::string_view stderr_text,
                                            const StderrLinePick& pick);

// The error of a failed installation run: the last non-blank line of its standard error that is
// not a progress record, without its line ending; else `runner_text`. A progress record would
// show the user raw JSON, and the tool's own last words usually come just before the end.
std::string install_failure_text(std::string_view stderr_text, std::string_view runner_text);

}  // namespace vexo::desktop::package_center
