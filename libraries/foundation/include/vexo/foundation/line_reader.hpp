#pragma once

// Lines from a byte stream such as a child's standard output: bounded in length, read in
// pieces of kReadBytes, raw bytes handed back (decoding, lossy or strict, is the caller's).

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vexo/foundation/process.hpp"

namespace vexo {

// What LineReader::next_line_until gives when its deadline passes before a line is complete.
struct LineTimeout {};

class LineReader {
 public:
  static constexpr std::size_t kReadBytes = 8192;

  // `max_line_bytes` (at least 1) caps every line handed back.
  LineReader(UniqueFd fd, std::size_t max_line_bytes);

  // The next line: the bytes before a line feed, without the carriage returns right before
  // it. A last line without a line feed counts. A line longer than the cap comes back as
  // pieces: its first `max_line_bytes` bytes (cut as they are), then the rest read as a line
  // of its own. Where the cut falls depends only on the bytes, never on how the writer
  // spread them over writes. Reads interrupted by a signal are retried. nullopt at the end of
  // the stream, or after a read failure, whose text `failure` then holds.
  std::optional<std::string> next_line();

  // next_line, waiting for the stream (poll) no later than `deadline`. A line that is already
  // buffered is handed back even when the deadline has passed; the bytes of a line still
  // incomplete at the deadline stay buffered for the next call.
  std::expected<std::optional<std::string>, LineTimeout> next_line_until(
      SteadyClock::time_point deadline);

  // The bytes read but not yet handed back, for a caller that goes on with the raw stream.
  std::string_view buffered() const { return std::string_view(buffer_).substr(start_); }
  // Forgets the bytes read but not yet handed back: the next line is read from the stream.
  void discard_buffered() {
    buffer_.clear();
    start_ = 0;
  }
  int fd() const { return fd_.get(); }
  // The text of the read failure that ended the stream ("Is a directory (os error 21)").
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  std::optional<std::string> take_line();
  void fill();
  bool wait_readable(SteadyClock::time_point deadline);
  void fail(int error_number);

  UniqueFd fd_;
  std::size_t max_line_bytes_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool ended_ = false;
  std::optional<std::string> failure_;
};

}  // namespace vexo
