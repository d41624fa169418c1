#pragma once

// The capture of the sidecars' standard output and error: each stream is read by a thread of
// its own from the moment the child starts, copied into its rotating log file or split into
// lines that a small tail keeps for the text of a failed launch. The node facade's standard
// output also carries the line that announces its address.

#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "sidecars/launch_rules.hpp"
#include "sidecars/log_files.hpp"
#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/process.hpp"

namespace vexo::desktop {

// The last lines a child printed, for the text of a failed launch.
class BootLogTail {
 public:
  static constexpr std::size_t kMaxEntries = 24;
  void push(std::string_view label, std::string_view line);
  std::vector<std::string> entries() const;

  // The capture threads that feed this tail announce their start and end, so that a launch
  // whose child has exited can wait for its last lines before it builds its error.
  void stream_started();
  void stream_ended();
  // Until every stream has ended (true), the deadline or a stop request.
  bool wait_for_streams(SteadyClock::time_point deadline, const std::stop_token& stop = {});

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any streams_changed_;
  std::deque<std::string> entries_;
  int open_streams_ = 0;
};

// Empty for an empty tail, else "\nrecent sidecar output:\n" and the entries, one a line.
std::string format_boot_log_tail(const BootLogTail& tail);

// The error of a launch that a stop request cut short.
inline constexpr std::string_view kLaunchStopped = "stopped before the sidecars were ready";

// Waits until the deadline or a stop request through `pause` (null: the thread blocks); true
// when stopped.
bool pause_until(SteadyClock::time_point deadline, const std::stop_token& stop,
                 Pause* pause = nullptr);

// Polls the child until it exits (true), the deadline or a stop request.
bool wait_for_exit_until(Child& child, SteadyClock::time_point deadline,
                         const std::stop_token& stop);

// The time a launch waits for a child's last output once its own deadline has passed: the
// child has been stopped by then, so its streams end at once unless something else holds them.
inline constexpr Millis kOutputAfterDeadline{250};

// Starts the thread that drains one stream: into the writer when there is one (destination
// files), else line by line into the tail.
std::expected<void, std::string> spawn_selected_drain(UniqueFd fd, std::string label,
                                                      const std::shared_ptr<BootLogTail>& tail,
                                                      std::optional<RotatingWriter> writer,
                                                      std::shared_ptr<WriteErrorSlot> slot);

// Where the node facade's standard output goes besides its listening line.
struct ListeningCapture {
  std::shared_ptr<BootLogTail> tail;
  Destination destination = Destination::Platform;
  std::optional<RotatingWriter> writer;
  std::shared_ptr<WriteErrorSlot> slot;
};

// Reads the node facade's standard output on a thread of its own until the listening line,
// and returns the loopback address it announced, or why there is none within the limit. A
// child that exits first is reported with its status and the output it printed to the end.
// The wait passes its time through `pause` (null: the thread blocks).
std::expected<std::string, std::string> wait_for_listening_line(
    Child& process, UniqueFd output, ListeningCapture capture, Millis limit,
    const std::stop_token& stop = {}, std::shared_ptr<Pause> pause = nullptr);

}  // namespace vexo::desktop
