/*
 * Carries a child program from spawn to a ProcessOutput or a ProcessFailure. run_vexoctl_blocking
 * picks a capture mode for each stream, spawns the child and hands two StreamSinks to one RunLoop,
 * which reads, waits and stops on the calling thread. Bytes go from pipe to shared buffer to sink;
 * a sink keeps text for the outcome and, when a job watches, may also update that job as chunks
 * arrive. The loop only sets flags for cancellation, time-out and a failed wait, and the caller
 * must read them before the exit status. The coroutines just move the blocking call onto a pool.
 */
#include "package_center/runner.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include "package_center/install_progress.hpp"
#include "package_center/workspace.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/foundation/system_error.hpp"

namespace vexo::desktop::package_center {
namespace fs = std::filesystem;
namespace {

using Steady = SteadyClock;
using Operation = PackageCenterJobOperation;

// Bounded keeps the first bytes of a stream; the other two keep the last ones and also feed the
// job, as log text or as progress.
enum class CaptureMode { Bounded, LiveLog, InstallProgress };

CaptureMode mode_for(Operation operation) {
  switch (operation) {
    case Operation::RegistryArtifactInstallation:
    case Operation::SourceDevelopment:
    case Operation::SourceScaffolding:
    case Operation::PublicationPreparation:
      return CaptureMode::LiveLog;
    // An operation without a case above lands here, so a new one whose output should show as a log
    // must be listed there.
    default:
      return CaptureMode::InstallProgress;
  }
}

// The last kCaptureMaxBytes bytes of a stream, in a ring that never grows past them.
class TailBuffer {
 public:
  // Free room is filled first, then the oldest bytes are overwritten. With 10 bytes of room and a
  // 25-byte chunk, 10 are appended, 15 go over the start of the ring and head_ becomes 15.
  void append(std::string_view bytes) {
    if (bytes.size() >= kCaptureMaxBytes) {
      ring_.assign(bytes.substr(bytes.size() - kCaptureMaxBytes));
      head_ = 0;
      return;
    }
    if (ring_.size() < kCaptureMaxBytes) {
      auto room = kCaptureMaxBytes - ring_.size();
      ring_.append(bytes.substr(0, room));
      bytes.remove_prefix(std::min(room, bytes.size()));
    }
    while (!bytes.empty()) {
      auto n = std::min(bytes.size(), kCaptureMaxBytes - head_);
      std::copy_n(bytes.data(), n, ring_.data() + head_);
      head_ = (head_ + n) % kCaptureMaxBytes;
      bytes.remove_prefix(n);
    }
  }
  std::string bytes() const { return ring_.substr(head_) + ring_.substr(0, head_); }

 private:
  std::string ring_;
  std::size_t head_ = 0;  // the oldest byte once the ring is full
};

// The length of an incomplete but so far well-formed UTF-8 sequence that ends `bytes`: it is
// held back until the next chunk completes it.
std::size_t incomplete_tail(std::string_view bytes) {
  // Three bytes back are enough, since a UTF-8 sequence has at most four. For a chunk ending in E2
  // 82 the lead is found at back 2 and 2 is returned; for one ending in C3 A9 the character is
  // whole and the result is 0.
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
    auto lead = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    auto tail = bytes.substr(bytes.size() - back);
    auto decoded = decode_utf8(tail);
    // A truncated sequence is reported as its whole length of well-formed start.
    return !decoded && decoded.error() == back && lead >= 0xC2 ? back : 0;
  }
  return 0;
}

// Drops the front of a job log so that it holds at most its last kCaptureMaxBytes bytes and
// begins at a whole character.
void trim_log_front(std::string& log) {
  if (log.size() <= kCaptureMaxBytes) return;
  // The cut moves forward, never back, to stay within the limit: with a log 2 bytes too long and
  // continuation bytes at offsets 2 and 3, it ends at 4.
  std::size_t cut = log.size() - kCaptureMaxBytes;
  while (cut < log.size() && (static_cast<unsigned char>(log[cut]) & 0xC0) == 0x80) ++cut;
  log.erase(0, cut);
}

// One stream of a run, drained in its capture mode.
class StreamSink {
 public:
  // The job may be null only in Bounded mode; the other modes dereference it.
  StreamSink(CaptureMode mode, std::shared_ptr<JobEntry> job, RateClock clock)
      : mode_(mode), job_(std::move(job)), clock_(std::move(clock)) {}

  void feed(std::string_view chunk) {
    switch (mode_) {
      case CaptureMode::Bounded:
        // Bytes past the limit are dropped but still read, so the child does not block on a full
        // pipe.
        if (kept_.size() < kCaptureMaxBytes) {
          kept_.append(chunk.substr(0, kCaptureMaxBytes - kept_.size()));
        }
        return;
      case CaptureMode::LiveLog:
        tail_.append(chunk);
        // tail_ keeps raw bytes for text(), while carry_ holds only what has not reached the job's
        // log. It belongs to one stream, so half a character of stdout is not joined to bytes of
        // stderr.
        carry_.append(chunk);
        publish(carry_.size() - incomplete_tail(carry_));
        return;
      case CaptureMode::InstallProgress:
        tail_.append(chunk);
        drain_install_progress(*job_, chunk, progress_, clock_);
        return;
    }
  }

  // The end of the stream: a held-back partial character is written as one replacement.
  void finish() {
    if (mode_ == CaptureMode::LiveLog) publish(carry_.size());
  }

  std::string text() const {
    return lossy_utf8(mode_ == CaptureMode::Bounded ? kept_ : tail_.bytes());
  }

 private:
  void publish(std::size_t complete) {
    if (complete == 0) return;
    auto decoded = lossy_utf8(std::string_view(carry_).substr(0, complete));
    carry_.erase(0, complete);
    job_->with_snapshot([&](PackageCenterJobSnapshot& snapshot) {
      snapshot.log += decoded;
      trim_log_front(snapshot.log);
    });
  }

  CaptureMode mode_;
  std::shared_ptr<JobEntry> job_;
  RateClock clock_;
  std::string kept_;
  TailBuffer tail_;
  std::string carry_;
  InstallProgressStream progress_;
};

// The whole group: SIGTERM, the pause, SIGKILL; then the child itself is killed and reaped.
// The child is not reaped before, so its number cannot name another process meanwhile.
void terminate_process_tree(Child& child, std::chrono::milliseconds pause) {
  if (child.exited()) return;
  ::kill(-child.pid(), SIGTERM);
  // The pause is slept in full even if the group ends sooner, and the pipes are not read
  // meanwhile.
  std::this_thread::sleep_for(pause);
  ::kill(-child.pid(), SIGKILL);
  ::kill(child.pid(), SIGKILL);
  (void)child.wait();
}

// Eight reads of 8192 bytes make 65536 bytes per wake; then the other pipe, the cancellation and
// the deadline get their turn.
constexpr int kChunksPerWake = 8;

// The poll loop of one run: both pipes, the child's exit and the cancellation watch.
class RunLoop {
 public:
  // The child, sinks, receiver and limits are held by reference or pointer and must outlive the
  // loop.
  RunLoop(Child& child, std::array<StreamSink*, 2> sinks, const CancelReceiver& cancellation,
          const RunLimits& limits)
      : child_(child), sinks_(sinks), cancellation_(cancellation), limits_(limits) {
    // The loop takes over the read ends so that it can close each on its own; an empty Fd marks a
    // stream that is over.
    pipes_[0] = std::move(child.stdout_pipe);
    pipes_[1] = std::move(child.stderr_pipe);
    // Non-blocking, so that one readiness drains what the pipe holds without a poll per chunk.
    for (const auto& pipe : pipes_)
      ::fcntl(pipe.get(), F_SETFL, ::fcntl(pipe.get(), F_GETFL) | O_NONBLOCK);
    pidfd_ = child.exit_descriptor();
    if (limits.time_limit) deadline_ = Steady::now() + *limits.time_limit;
  }

  bool cancelled() const { return cancelled_; }
  bool timed_out() const { return timed_out_; }
  const std::optional<std::string>& wait_failure() const { return wait_failure_; }

  void run() {
    std::array<char, kReadChunkBytes> buffer{};
    // Both conditions are needed: a child may exit with output still in the pipes, or close its
    // pipes long before it exits.
    while (!(child_.exited() && !pipes_[0] && !pipes_[1])) {
      std::array<pollfd, 4> fds{};
      nfds_t count = 0;
      // poll skips negative descriptors, so closed sources keep their slots: 0 and 1 are the
      // pipes, 2 the child, 3 the cancellation.
      for (const auto& pipe : pipes_) fds[count++] = {pipe ? pipe.get() : -1, POLLIN, 0};
      fds[count++] = {child_.exited() ? -1 : pidfd_.get(), POLLIN, 0};
      // Once the run is cancelled or the child has ended, a wake left pending must not make each
      // poll return at once.
      bool watch = !cancelled_ && !child_.exited() && cancellation_.wake_fd() >= 0;
      fds[count++] = {watch ? cancellation_.wake_fd() : -1, POLLIN, 0};
      int ready = ::poll(fds.data(), count, poll_timeout_ms());
      if (ready < 0 && errno != EINTR) break;
      for (std::size_t i = 0; i < 2; ++i) {
        // A hang-up can come with bytes still unread, so it leads to a read too; drain closes the
        // pipe when it meets the end.
        if (pipes_[i] && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) drain(i, buffer);
      }
      if (watch && (fds[3].revents & POLLIN)) {
        cancellation_.acknowledge();
        if (cancellation_.requested()) {
          terminate_process_tree(child_, limits_.stop_pause);
          cancelled_ = true;
        }
      }
      // With a process descriptor the status is asked for only once the child has ended.
      if (!pidfd_ || (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) check_exit();
      // The limit bounds the child only. Once it is reaped, the grace below bounds the reading, so
      // a result that came in time is not turned into a time-out.
      if (deadline_ && !child_.exited() && Steady::now() >= *deadline_) {
        terminate_process_tree(child_, limits_.stop_pause);
        timed_out_ = true;
      }
      // Set once, in the pass that first sees the exit. If both pipes close 5 ms later, the loop
      // ends then and does not sit out the 2000 ms default.
      if (child_.exited() && !grace_end_) grace_end_ = Steady::now() + limits_.reader_grace;
      if (grace_end_ && Steady::now() >= *grace_end_ && (pipes_[0] || pipes_[1])) {
        // Leftovers of the group still hold the pipes: they go, and the pipes close.
        ::kill(-child_.pid(), SIGKILL);
        // Closing does not rely on the signal: a descendant that moved to another group could hold
        // its write end open and delay the end of file. Bytes still in the pipe are lost.
        close_pipe(0);
        close_pipe(1);
      }
    }
    for (auto* sink : sinks_) sink->finish();
  }

 private:
  void close_pipe(std::size_t i) { pipes_[i].reset(); }

  // Reads chunks while the pipe has bytes, at most a pipe's worth before polling again.
  void drain(std::size_t i, std::array<char, kReadChunkBytes>& buffer) {
    for (int chunk = 0; chunk < kChunksPerWake; ++chunk) {
      ssize_t got = ::read(pipes_[i].get(), buffer.data(), buffer.size());
      if (got > 0) {
        sinks_[i]->feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      // 0 is the end of the stream and is tested first, as errno says nothing then. EAGAIN means
      // only that the pipe is empty for now, so it stays open.
      if (got == 0 || errno != EAGAIN) close_pipe(i);
      return;
    }
  }

  void check_exit() {
    if (child_.exited()) return;
    auto status = child_.try_wait();
    if (!status) {
      // Kept for the outcome, where it is looked at before the exit status.
      wait_failure_ = status.error();
      terminate_process_tree(child_, limits_.stop_pause);
    }
  }

  int poll_timeout_ms() const {
    // Without a process descriptor the exit is checked every 25 ms.
    auto wait = std::chrono::milliseconds(pidfd_ || child_.exited() ? 1000 : 25);
    auto now = Steady::now();
    // The nearer moment shortens the wait. It is rounded up, so 0.4 ms becomes 1 ms and poll does
    // not return too early; a moment already past gives 0, because poll takes a negative number as
    // no time-out.
    for (const auto& until : {deadline_, grace_end_}) {
      if (until) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                  std::max(*until - now, Steady::duration::zero())));
      }
    }
    return static_cast<int>(wait.count());
  }

  Child& child_;
  std::array<StreamSink*, 2> sinks_;
  const CancelReceiver& cancellation_;
  const RunLimits& limits_;
  std::array<files::Fd, 2> pipes_;
  files::Fd pidfd_;
  std::optional<Steady::time_point> deadline_;
  std::optional<Steady::time_point> grace_end_;
  bool cancelled_ = false;
  bool timed_out_ = false;
  std::optional<std::string> wait_failure_;
};

ProcessFailure failed(std::string message, ProcessOutput output = {}) {
  return {ProcessFailure::Kind::Failed, std::move(message), std::move(output)};
}

}  // namespace

std::optional<std::string> failure_detail(std::string_view stderr_text) {
  return last_stderr_line(stderr_text,
                          [](std::string_view line) -> std::optional<std::string_view> {
                            // Without its own "\n" or "\r\n"; a "\r" that ends the text stays.
                            if (line.ends_with('\n')) {
                              line.remove_suffix(1);
                              if (line.ends_with('\r')) line.remove_suffix(1);
                            }
                            if (is_blank(line)) return std::nullopt;
                            return line;
                          });
}

RunOutcome run_vexoctl_blocking(const VexoctlCommand& command, const std::vector<std::string>& args,
                                const fs::path& working_directory,
                                const CancelReceiver& cancellation,
                                const std::shared_ptr<JobEntry>& job, const RunLimits& limits) {
  if (cancellation.requested())
    return std::unexpected(ProcessFailure{ProcessFailure::Kind::Cancelled, {}, {}});
  Command child_command(command.program.string());
  child_command.args = command.args;
  child_command.args.insert(child_command.args.end(), args.begin(), args.end());
  child_command.working_directory = working_directory.string();
  child_command.stdin_mode = Stdio::Null;
  child_command.stdout_mode = Stdio::Pipe;
  child_command.stderr_mode = Stdio::Pipe;
  // A run abandoned with the desktop gone must not leave the tool behind.
  child_command.parent_death_signal = SIGKILL;

  // Without a job both streams stay Bounded, so a query gets its output from the first byte on.
  CaptureMode stdout_mode = CaptureMode::Bounded;
  CaptureMode stderr_mode = CaptureMode::Bounded;
  if (job) {
    auto operation = job->with_snapshot([](const auto& snapshot) { return snapshot.operation; });
    if (mode_for(operation) == CaptureMode::LiveLog) {
      stdout_mode = stderr_mode = CaptureMode::LiveLog;
    } else {
      stderr_mode = CaptureMode::InstallProgress;
      child_command.set_env(std::string(kProgressVariable), "1");
    }
  }
  auto child = spawn(child_command);
  if (!child) {
    return std::unexpected(
        failed(fmt::format("start {}: {}", path_text(command.program), child.error())));
  }
  auto clock = limits.rate_clock;
  if (!clock) clock = [] { return SteadyClock::now(); };
  StreamSink out(stdout_mode, job, clock);
  StreamSink err(stderr_mode, job, clock);
  RunLoop loop(*child, {&out, &err}, cancellation, limits);
  loop.run();

  // Tested before the exit status: a stopped child may have died by a signal or, after handling
  // SIGTERM, exited with success, and neither tells that the run was cancelled.
  if (loop.cancelled()) {
    return std::unexpected(ProcessFailure{ProcessFailure::Kind::Cancelled, {}, {}});
  }
  ProcessOutput output{out.text(), err.text()};
  if (loop.timed_out()) {
    return std::unexpected(ProcessFailure{ProcessFailure::Kind::TimedOut, {}, {}});
  }
  if (loop.wait_failure()) {
    return std::unexpected(
        failed(fmt::format("wait for vexoctl: {}", *loop.wait_failure()), std::move(output)));
  }
  if (child->status() && child->status()->success()) return output;
  // If the last line of standard error is "no space left", the message becomes "Package operation
  // failed: no space left"; if all of it is blank, the default text fills in.
  auto detail = failure_detail(output.stderr_text).value_or(std::string(kDefaultFailureDetail));
  return std::unexpected(
      failed(fmt::format("Package operation failed: {}", detail), std::move(output)));
}

asio::awaitable<RunOutcome> run_vexoctl_observed(asio::any_io_executor pool, VexoctlCommand command,
                                                 std::vector<std::string> args,
                                                 fs::path working_directory,
                                                 const CancelReceiver& cancellation,
                                                 std::shared_ptr<JobEntry> job, RunLimits limits) {
  using Waited = std::expected<RunOutcome, std::string>;
  // The references point into this coroutine's frame, so the work must be awaited here and not
  // handed out.
  auto waiting = shell::run_blocking(pool, [&]() -> Waited {
    return run_vexoctl_blocking(command, args, working_directory, cancellation, job, limits);
  });
  auto waited = co_await std::move(waiting);
  // The outer error comes from running on the pool, not from the tool; it becomes a Failed run so
  // that callers handle one failure type.
  if (!waited) co_return std::unexpected(failed(std::move(waited.error())));
  co_return std::move(*waited);
}

asio::awaitable<RunOutcome> run_vexoctl(asio::any_io_executor pool, VexoctlCommand command,
                                        std::vector<std::string> args, fs::path working_directory,
                                        const CancelReceiver& cancellation, RunLimits limits) {
  auto running = run_vexoctl_observed(std::move(pool), std::move(command), std::move(args),
                                      std::move(working_directory), cancellation, nullptr, limits);
  co_return co_await std::move(running);
}

std::string query_failure_text(const ProcessFailure& failure, std::string_view what) {
  switch (failure.kind) {
    case ProcessFailure::Kind::TimedOut:
      return fmt::format("Package Center timed out while trying to {}", what);
    case ProcessFailure::Kind::Cancelled:
      return fmt::format("Package Center cancelled while trying to {}", what);
    case ProcessFailure::Kind::Failed:
      break;
  }
  // The line from standard error is preferred, as message may already carry a prefix of its own.
  // message serves when there was no output, such as for a child that could not be started.
  auto detail = failure_detail(failure.output.stderr_text).value_or(failure.message);
  return fmt::format("Package Center could not {}: {}", what, detail);
}

std::string query_decode_text(std::string_view what, std::string_view error) {
  return fmt::format("Package Center could not decode {} result: {}", what, error);
}

void push_option(std::vector<std::string>& args, std::string_view flag,
                 const std::optional<std::string>& value) {
  if (!value || value->empty()) return;
  args.emplace_back(flag);
  args.push_back(*value);
}

void push_path_option(std::vector<std::string>& args, std::string_view flag,
                      const std::optional<fs::path>& path) {
  // Unlike in push_option, a value that is present but empty is still appended.
  if (!path) return;
  args.emplace_back(flag);
  args.push_back(path_text(*path));
}

}  // namespace vexo::desktop::package_center
