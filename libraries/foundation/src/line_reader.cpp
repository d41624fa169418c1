#include "vexo/foundation/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "vexo/foundation/system_error.hpp"

namespace vexo {
namespace {

std::string_view without_carriage_returns(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineReader::LineReader(UniqueFd fd, std::size_t max_line_bytes)
    : fd_(std::move(fd)), max_line_bytes_(std::max<std::size_t>(max_line_bytes, 1)) {}

std::optional<std::string> LineReader::next_line() {
  while (true) {
    if (auto line = take_line()) return line;
    if (ended_) return std::nullopt;
    fill();
  }
}

std::expected<std::optional<std::string>, LineTimeout> LineReader::next_line_until(
    SteadyClock::time_point deadline) {
  while (true) {
    if (auto line = take_line()) return line;
    if (ended_) return std::nullopt;
    if (!wait_readable(deadline)) return std::unexpected(LineTimeout{});
    if (!ended_) fill();
  }
}

// The next line when the buffered bytes decide it, else nullopt (more bytes are needed, or
// the stream has ended and nothing is left).
std::optional<std::string> LineReader::take_line() {
  const std::string_view pending = buffered();
  const auto newline = pending.find('\n');
  const auto end = std::min(newline, pending.size());
  const auto line = without_carriage_returns(pending.substr(0, end));
  // Carriage returns at the end of the buffer may still turn out to end the line, so they do
  // not count towards the cap until a line feed or another byte settles it. A run of them
  // longer than a read cuts the line all the same, which keeps the buffer bounded; both
  // tests look only at the bytes before the first line feed, never at how reads split them.
  if (line.size() > max_line_bytes_ ||
      (end > max_line_bytes_ && end - max_line_bytes_ >= kReadBytes)) {
    start_ += max_line_bytes_;
    return std::string(pending.substr(0, max_line_bytes_));
  }
  if (newline != std::string_view::npos) {
    start_ += newline + 1;
    return std::string(line);
  }
  if (ended_ && !pending.empty()) {
    start_ = buffer_.size();
    return std::string(line);
  }
  return std::nullopt;
}

void LineReader::fill() {
  buffer_.erase(0, start_);
  start_ = 0;
  char chunk[kReadBytes];
  while (true) {
    ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) {
      ended_ = true;
      return;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return;
  }
}

// False when the deadline passed first. A failing poll ends the stream like a failing read.
bool LineReader::wait_readable(SteadyClock::time_point deadline) {
  while (true) {
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    auto timeout_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
        remaining.count(), 0, std::chrono::milliseconds::rep{1} << 30));
    pollfd waiting{fd_.get(), POLLIN, 0};
    int ready = ::poll(&waiting, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      fail(errno);
      return true;
    }
    if (ready == 0) return false;
    // POLLHUP and POLLERR are left to the read, which reports the end or the failure.
    if (waiting.revents & POLLNVAL) fail(EBADF);
    return true;
  }
}

void LineReader::fail(int error_number) {
  failure_ = os_error_text(error_number);
  ended_ = true;
}

}  // namespace vexo
