#include "vexo/foundation/line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "vexo/foundation/system_error.hpp"
#include "vexo/test_support/processes.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << os_error_text(errno);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << os_error_text(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::vector<std::string> all_lines(LineReader& reader) {
  std::vector<std::string> lines;
  while (auto line = reader.next_line()) lines.push_back(std::move(*line));
  return lines;
}

// Writes `bytes` in pieces of `piece` bytes with a pause after each, so that the reader sees
// them in separate reads, then closes the pipe.
std::thread slow_writer(UniqueFd fd, std::string bytes, std::size_t piece) {
  return std::thread([fd = std::move(fd), bytes = std::move(bytes), piece] {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      write_all(fd.get(), std::string_view(bytes).substr(at, piece));
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
}

struct LineCase {
  std::string name;
  std::string bytes;
  std::size_t cap;
  std::vector<std::string> lines;
};

std::vector<LineCase> line_cases() {
  const std::string long_line(20000, 'x');
  return {
      {"empty stream", "", 8, {}},
      {"line feeds", "one\ntwo\n\n", 8, {"one", "two", ""}},
      {"carriage returns before the line feed", "a\r\nb\r\r\n\r\n", 8, {"a", "b", ""}},
      {"carriage return inside a line", "a\rb\n", 8, {"a\rb"}},
      {"last line without a line feed", "x\nlast", 8, {"x", "last"}},
      {"last line ending in carriage returns", "last\r\r", 8, {"last"}},
      {"line of exactly the cap", "abcd\nefgh\r\nijkl", 4, {"abcd", "efgh", "ijkl"}},
      {"lines past the cap", "abcdefghij\nklmno", 4, {"abcd", "efgh", "ij", "klmn", "o"}},
      {"cut keeps carriage returns inside", "ab\r\rcd\r\n", 4, {"ab\r\r", "cd"}},
      {"line longer than a read",
       long_line + "\nend\n",
       16384,
       {long_line.substr(0, 16384), long_line.substr(16384), "end"}},
      {"a run of carriage returns longer than a read",
       "ab" + std::string(8200, '\r') + "\nz\n",
       4,
       {"ab\r\r", "\r\r\r\r", "", "z"}},
      {"bytes that are not UTF-8 pass through",
       "\xff\xfe\n\xe2\x82\nok\xc3",
       8,
       {"\xff\xfe", "\xe2\x82", "ok\xc3"}},
      {"a cut may split a UTF-8 sequence", "a\xe2\x82\xac\n", 2, {"a\xe2", "\x82\xac"}},
      {"NUL bytes are kept", std::string("a\0b\n", 4), 8, {std::string("a\0b", 3)}},
  };
}

// Each case read from one write and from a writer that sends a few bytes at a time: the lines
// depend only on the bytes.
TEST(LineReader, SplitsAStreamIntoBoundedLines) {
  for (const auto& c : line_cases()) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{5000}}) {
      if (piece != 0 && c.bytes.size() / piece > 100) continue;  // a few pieces of long lines
      SCOPED_TRACE(c.name + (piece == 0 ? ", one write" : ", pieces of " + std::to_string(piece)));
      auto [read_end, write_end] = make_pipe();
      std::thread writer =
          slow_writer(std::move(write_end), c.bytes,
                      piece == 0 ? std::max<std::size_t>(c.bytes.size(), 1) : piece);
      if (piece == 0) writer.join();  // everything is in the pipe before the first read
      LineReader reader(std::move(read_end), c.cap);
      EXPECT_EQ(all_lines(reader), c.lines);
      EXPECT_FALSE(reader.failure().has_value());
      EXPECT_EQ(reader.next_line(), std::nullopt);  // the end stays the end
      if (writer.joinable()) writer.join();
    }
  }
}

TEST(LineReader, KeepsWhatFollowsForTheRawStream) {
  auto [read_end, write_end] = make_pipe();
  write_all(write_end.get(), "first\r\nsecond\nthird");
  LineReader reader(std::move(read_end), 64);
  EXPECT_EQ(reader.next_line(), "first");
  EXPECT_EQ(reader.buffered(), "second\nthird");
  write_end.reset();
  EXPECT_EQ(all_lines(reader), (std::vector<std::string>{"second", "third"}));
  EXPECT_EQ(reader.buffered(), "");
}

TEST(LineReader, ReadFailureEndsTheStreamWithItsText) {
  test_support::TempDir dir;
  UniqueFd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  LineReader reader(std::move(directory), 64);
  EXPECT_EQ(reader.next_line(), std::nullopt);
  EXPECT_EQ(reader.failure(), os_error_text(EISDIR));

  UniqueFd again(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  LineReader waiting(std::move(again), 64);
  auto line = waiting.next_line_until(SteadyClock::now() + seconds(10));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, std::nullopt);
  EXPECT_EQ(waiting.failure(), os_error_text(EISDIR));

  LineReader closed(UniqueFd(), 64);
  EXPECT_EQ(closed.next_line(), std::nullopt);
  EXPECT_EQ(closed.failure(), os_error_text(EBADF));
}

TEST(LineReader, DeadlineBoundsTheWaitForALine) {
  auto [read_end, write_end] = make_pipe();
  LineReader reader(std::move(read_end), 64);

  // A stalled writer: half a line, then nothing.
  write_all(write_end.get(), "listen");
  auto stalled = reader.next_line_until(SteadyClock::now() + milliseconds(50));
  EXPECT_FALSE(stalled.has_value());
  EXPECT_FALSE(reader.failure().has_value());

  // The half line was kept; the rest completes it.
  write_all(write_end.get(), "ing\r\nnext\n");
  auto line = reader.next_line_until(SteadyClock::now() + seconds(10));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "listening");

  // A buffered line is handed back even after the deadline.
  auto late = reader.next_line_until(SteadyClock::now() - seconds(1));
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, "next");

  // So are bytes already in the pipe: the deadline only bounds waiting.
  write_all(write_end.get(), "ready\n");
  auto ready = reader.next_line_until(SteadyClock::now() - seconds(1));
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, "ready");
  EXPECT_FALSE(reader.next_line_until(SteadyClock::now()).has_value());

  // The writer closes after a last line without a line feed.
  write_all(write_end.get(), "bye");
  write_end.reset();
  auto last = reader.next_line_until(SteadyClock::now() + seconds(10));
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "bye");
  auto ended = reader.next_line_until(SteadyClock::now() + seconds(10));
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, std::nullopt);
}

std::atomic<int> signals_caught{0};

// Interrupts the reading thread with signals until it has been interrupted while blocked,
// then writes a line; the read (or poll) must resume instead of ending the stream.
TEST(LineReader, RetriesReadsInterruptedBySignals) {
  struct sigaction action {};
  action.sa_handler = [](int) { signals_caught.fetch_add(1); };
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  for (bool with_deadline : {false, true}) {
    SCOPED_TRACE(with_deadline ? "next_line_until" : "next_line");
    auto [read_end, write_end] = make_pipe();
    std::promise<pid_t> reader_tid;
    auto tid = reader_tid.get_future();
    auto lines = std::async(std::launch::async, [&, fd = std::move(read_end)]() mutable {
      reader_tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
      LineReader reader(std::move(fd), 64);
      std::vector<std::string> seen;
      while (true) {
        std::optional<std::string> line;
        if (with_deadline) {
          auto waited = reader.next_line_until(SteadyClock::now() + seconds(30));
          if (!waited) break;
          line = std::move(*waited);
        } else {
          line = reader.next_line();
        }
        if (!line) break;
        seen.push_back(std::move(*line));
      }
      if (reader.failure()) seen.push_back("failure: " + *reader.failure());
      return seen;
    });

    // Signal the thread once it sleeps in the kernel, and a few times more.
    const pid_t thread = tid.get();
    auto sleeping = [&] { return test_support::process_state(thread, true) == 'S'; };
    const int before = signals_caught.load();
    const auto give_up = SteadyClock::now() + seconds(20);
    while (signals_caught.load() - before < 3 && SteadyClock::now() < give_up) {
      if (sleeping()) ::syscall(SYS_tgkill, ::getpid(), thread, SIGUSR1);
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_GE(signals_caught.load() - before, 3);
    EXPECT_EQ(lines.wait_for(seconds(0)), std::future_status::timeout);

    write_all(write_end.get(), "after the signals\n");
    write_end.reset();
    EXPECT_EQ(lines.get(), (std::vector<std::string>{"after the signals"}));
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace vexo
