/*
 * Moves the output of child processes into log records, rotating files and launch error text, with
 * a detached thread for each stream. A drain either copies raw bytes into a writer or splits them
 * into lines for a shared tail, whose count of open streams lets a failed launch wait for the last
 * lines. The wait for the listening line runs a reader thread beside a loop that polls the child,
 * and the two meet in a channel that keeps one message. A stream has to be counted in the tail
 * before its thread starts, or a waiter could find the count at zero too early.
 */
#include "sidecars/output_capture.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "support/desktop_log.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/line_reader.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop {

struct ListeningPayload {
  std::string addr;
};

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Record<desktop::ListeningPayload> {
  static constexpr std::string_view expectation = "struct ListeningPayload";
  // Members besides addr are accepted, so the announcing side can add some without breaking the
  // launch.
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      std::make_tuple(required("addr", &desktop::ListeningPayload::addr));
};

}  // namespace vexo::json

namespace vexo::desktop {
namespace {

using namespace std::chrono_literals;
using namespace sidecar_text;

constexpr std::string_view kListeningPrefix = "desktop_api_listening:";
// Doubles as a signal: wait_for_listening_line compares the error with this text to tell an ended
// stream from a read error or a bad payload.
constexpr std::string_view kStdoutClosed = "stdout closed before listening line";
constexpr std::string_view kNodeLabel = "node facade";
// A child that never ends a line still yields bounded lines.
constexpr std::size_t kMaxCapturedLineBytes = 16 * 1024;
// The longest the launch goes between two looks at the child's status; a message from the reader
// is meant to wake it sooner.
constexpr Millis kListeningPollInterval = 100ms;
constexpr Millis kExitPollInterval = 25ms;

void emit_line(std::string_view label, std::string_view line) {
  if (!log_enabled()) return;
  emit_log({LogLevel::Info, kSidecarLogTarget, fmt::format("[{}] {}", label, line)});
}

// Once the launch has dropped its tail, the lines of a running child are log records only.
void line_drain(UniqueFd fd, std::string label, std::weak_ptr<BootLogTail> tail) {
  LineReader reader(std::move(fd), kMaxCapturedLineBytes);
  while (auto line = reader.next_line()) {
    // The tail is locked anew for each line and released before the next read, so a thread blocked
    // on a quiet child does not keep the tail alive.
    if (auto held = tail.lock()) {
      held->push(label, lossy_utf8(*line));
    } else {
      emit_line(label, lossy_utf8(*line));
    }
  }
  if (auto held = tail.lock()) held->stream_ended();
}

// Reports the exception of a thread that cannot be started as an error. The thread is detached and
// nothing joins it, so the body has to own or share whatever it uses.
template <class Body>
std::expected<void, std::string> start_thread(std::string_view label, Body body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& error) {
    return std::unexpected(
        fmt::format("failed to start the capture of {}: {}", label, error.what()));
  }
}

// One message from the node facade's standard-output reader: the address or an error text.
// The waiting side passes its time through `pause`, which each change wakes.
class ListeningChannel {
 public:
  explicit ListeningChannel(std::shared_ptr<Pause> pause) : pause_(std::move(pause)) {}

  void send(std::expected<std::string, std::string> message) {
    {
      std::lock_guard lock(mutex_);
      // The first message wins; a later one is dropped.
      if (!message_) message_ = std::move(message);
    }
    // Woken after the lock is released, so that the receiver does not run straight into a held
    // mutex.
    pause_->wake();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    pause_->wake();
  }
  // nullopt at `until`; the error "disconnected" when the reader ended without a message.
  std::optional<std::expected<std::string, std::string>> receive(SteadyClock::time_point until,
                                                                 bool& gone,
                                                                 const std::stop_token& stop) {
    while (true) {
      {
        std::lock_guard lock(mutex_);
        // Looked at before the time and the stop request, so a message that is already there is
        // returned even when the deadline has passed.
        if (message_ || closed_) {
          // A closed channel without a message gives nullopt with gone set; a timeout or a stop
          // gives nullopt with gone cleared. The caller needs the flag to tell them apart.
          gone = !message_;
          return message_;
        }
      }
      if (stop.stop_requested() || SteadyClock::now() >= until) {
        gone = false;
        return std::nullopt;
      }
      // The mutex is not held here, otherwise send and close could not get in while the receiver
      // waits.
      pause_->until(until, stop);
    }
  }

 private:
  std::shared_ptr<Pause> pause_;
  std::mutex mutex_;
  std::optional<std::expected<std::string, std::string>> message_;
  bool closed_ = false;
};

// The body of the reader thread. It works in two phases over one LineReader: up to the listening
// line it reports to the channel, and after a valid one it only copies the stream.
struct ListeningReader : ListeningCapture {
  std::shared_ptr<ListeningChannel> channel;

  void run(UniqueFd fd) {
    const std::string label = std::string(kNodeLabel) + "[stdout]";
    LineReader reader(std::move(fd), kMaxCapturedLineBytes);
    bool announced = announce_phase(reader, label);
    // Without an announcement nothing more is read, so the stream is counted as ended and a launch
    // waiting for the last lines can build its error.
    if (!announced) tail->stream_ended();
    channel->close();
    if (announced) copy_phase(reader, label);
  }

  // True only for a valid announcement. Each way out has sent one message first, so the waiting
  // side learns the outcome without waiting for its deadline. The listening line itself is not
  // logged.
  bool announce_phase(LineReader& reader, const std::string& label) {
    while (auto raw = reader.next_line()) {
      auto line = lossy_utf8(*raw);
      if (line.starts_with(kListeningPrefix)) return announce(line);
      if (writer) {
        // A failed write is only noted in the slot and the loop goes on, because the listening
        // line may still come.
        if (auto written = writer->write_all(line + "\n"); !written)
          slot->store("Log capture failed: " + written.error().text);
      } else if (destination != Destination::Off) {
        tail->push(label, line);
      }
    }
    // The loop ends in the same way for a finished stream and a failed read; only failure() tells
    // which it was.
    if (reader.failure()) {
      channel->send(std::unexpected("read error: " + *reader.failure()));
    } else {
      channel->send(std::unexpected(std::string(kStdoutClosed)));
    }
    return false;
  }

  bool announce(std::string_view line) {
    auto payload = trimmed(line.substr(kListeningPrefix.size()));
    auto parsed = json::read_document<ListeningPayload>(payload);
    if (!parsed) {
      channel->send(std::unexpected(
          fmt::format("invalid listening payload `{}`: {}", payload, parsed.error().text())));
      return false;
    }
    if (!is_loopback_address_with_port(parsed->addr)) {
      channel->send(std::unexpected(
          fmt::format("invalid listening address `{}`: a loopback address with a port is required",
                      parsed->addr)));
      return false;
    }
    channel->send(parsed->addr);
    return true;
  }

  void copy_phase(LineReader& reader, const std::string& label) {
    // The reader may have taken in bytes beyond the listening line. They are handed over with the
    // descriptor, or the log file would miss them.
    if (writer) return drain_file(reader.fd(), reader.buffered(), std::move(*writer), *slot);
    if (destination == Destination::Off) return discard_stream(reader.fd());
    while (auto raw = reader.next_line()) tail->push(label, lossy_utf8(*raw));
  }
};

}  // namespace

std::expected<void, std::string> spawn_selected_drain(UniqueFd fd, std::string label,
                                                      const std::shared_ptr<BootLogTail>& tail,
                                                      std::optional<RotatingWriter> writer,
                                                      std::shared_ptr<WriteErrorSlot> slot) {
  // A stream that goes to a file is neither counted in the tail nor pushed to it, so its lines do
  // not appear in the text of a failed launch.
  if (writer) {
    return start_thread(
        label, [fd = std::move(fd), writer = std::move(*writer), slot = std::move(slot)]() mutable {
          drain_file(fd.get(), {}, std::move(writer), *slot);
        });
  }
  std::weak_ptr<BootLogTail> weak = tail;
  tail->stream_started();
  // The label is copied rather than moved, since start_thread still reads it for its error text.
  auto started = start_thread(label, [fd = std::move(fd), label, weak]() mutable {
    line_drain(std::move(fd), label, weak);
  });
  // The thread that would have ended the stream never ran, so the count is taken back here;
  // otherwise a wait for the streams would last until its deadline.
  if (!started) tail->stream_ended();
  return started;
}

std::expected<std::string, std::string> wait_for_listening_line(Child& process, UniqueFd output,
                                                                ListeningCapture capture,
                                                                Millis limit,
                                                                const std::stop_token& stop,
                                                                std::shared_ptr<Pause> pause) {
  if (!pause) pause = std::make_shared<BlockingPause>();
  auto channel = std::make_shared<ListeningChannel>(std::move(pause));
  ListeningReader reader{std::move(capture), channel};
  // Kept separately because the reader, with its own pointer to the tail, moves into the thread
  // below.
  auto tail = reader.tail;
  tail->stream_started();
  auto started = start_thread("node facade[stdout]",
                              [reader = std::move(reader), output = std::move(output)]() mutable {
                                reader.run(std::move(output));
                              });
  if (!started) {
    tail->stream_ended();
    return std::unexpected(started.error());
  }
  const auto deadline = SteadyClock::now() + limit;
  // The exit is reported with everything the child printed: its streams end when the last
  // process holding them does, which may be later than the exit itself.
  auto exited = [&](const ExitStatus& status) -> std::expected<std::string, std::string> {
    // If the streams stay open until the deadline, the error is built from the lines at hand. Only
    // a stop request replaces it.
    if (!tail->wait_for_streams(deadline, stop) && stop.stop_requested())
      return std::unexpected(std::string(kLaunchStopped));
    return std::unexpected(fmt::format("{} exited before listening line: {}{}", kNodeLabel,
                                       status.text(), format_boot_log_tail(*tail)));
  };
  while (true) {
    if (stop.stop_requested()) return std::unexpected(std::string(kLaunchStopped));
    auto now = SteadyClock::now();
    if (now >= deadline)
      return std::unexpected(fmt::format("{} did not announce listening within {}{}", kNodeLabel,
                                         limit_text(limit), format_boot_log_tail(*tail)));
    // The child is polled before the channel is read, so a child found to have exited is reported
    // as such even if its announcement is waiting.
    auto state = process.try_wait();
    if (!state)
      return std::unexpected(
          fmt::format("failed to poll {} status: {}", kNodeLabel, state.error()));
    if (*state) return exited(**state);
    bool gone = false;
    // The extra millisecond carries the wait past the deadline, so the next turn reports the
    // timeout. With a deadline at 30000 ms and now at 29950, the wait ends at 30001 and not at
    // 30050.
    auto message =
        channel->receive(std::min(now + kListeningPollInterval, deadline + 1ms), gone, stop);
    if (message && *message) return **message;
    if (message) {
      // A closed output usually means an exit, which is reported when it comes in time.
      if (message->error() == kStdoutClosed && wait_for_exit_until(process, deadline, stop))
        return exited(*process.status());
      // The wait for the exit also returns false on a stop request, which must not be reported as
      // a closed output.
      if (stop.stop_requested()) return std::unexpected(std::string(kLaunchStopped));
      return std::unexpected(
          fmt::format("{} {}{}", kNodeLabel, message->error(), format_boot_log_tail(*tail)));
    }
    if (gone)
      return std::unexpected(fmt::format("{} listening reader disconnected{}", kNodeLabel,
                                         format_boot_log_tail(*tail)));
  }
}

bool pause_until(SteadyClock::time_point deadline, const std::stop_token& stop, Pause* pause) {
  BlockingPause blocking;
  Pause& used = pause ? *pause : blocking;
  // A wake meant for another wait only ends this turn early.
  while (!stop.stop_requested() && SteadyClock::now() < deadline) used.until(deadline, stop);
  return stop.stop_requested();
}

bool wait_for_exit_until(Child& child, SteadyClock::time_point deadline,
                         const std::stop_token& stop) {
  while (true) {
    // Polled before the time is checked, so a child that has already exited counts even when the
    // deadline is past.
    if (child.wait_for(Millis{0})) return true;
    auto now = SteadyClock::now();
    if (now >= deadline) return false;
    if (pause_until(std::min(deadline, now + kExitPollInterval), stop)) return false;
  }
}

// ---- Boot-log tail --------------------------------------------------------------------------

void BootLogTail::push(std::string_view label, std::string_view line) {
  // Logged before the lock is taken, so a slow log does not hold up the other threads that use
  // this tail.
  emit_line(label, line);
  std::lock_guard lock(mutex_);
  entries_.push_back(fmt::format("[{}] {}", label, line));
  while (entries_.size() > kMaxEntries) entries_.pop_front();
}

void BootLogTail::stream_started() {
  std::lock_guard lock(mutex_);
  ++open_streams_;
}

void BootLogTail::stream_ended() {
  std::lock_guard lock(mutex_);
  --open_streams_;
  streams_changed_.notify_all();
}

bool BootLogTail::wait_for_streams(SteadyClock::time_point deadline, const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  // False covers both the deadline and a stop request, so callers check the token themselves. With
  // no stream counted it returns true at once.
  return streams_changed_.wait_until(lock, stop, deadline, [&] { return open_streams_ <= 0; });
}

std::vector<std::string> BootLogTail::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::string format_boot_log_tail(const BootLogTail& tail) {
  auto entries = tail.entries();
  if (entries.empty()) return {};
  return "\nrecent sidecar output:\n" + fmt::format("{}", fmt::join(entries, "\n"));
}

}  // namespace vexo::desktop
