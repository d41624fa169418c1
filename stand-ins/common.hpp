#pragma once

// What the two stand-ins share: fault modes chosen by the test that starts them, an optional
// record of how they were started and what they were asked, and the parent watch.

#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace standin {

// The fault variable of one stand-in: comma-separated words, "flood=N" with a line count.
struct Faults {
  std::set<std::string, std::less<>> modes;
  int flood_lines = 0;
  bool has(std::string_view mode) const { return modes.contains(mode); }
};

Faults read_faults(const char* variable);

// Appends one line to the file named by VEXO_STAND_IN_RECORD, when set.
void record(std::string_view line);
// Records the process id, the arguments, the working directory and the variables named
// (comma-separated) in VEXO_STAND_IN_RECORD_ENV.
void record_launch(int argc, char** argv);

// Records "stopped by SIGTERM" when the signal arrives, then ends the process.
void record_sigterm();

// With VEXO_DESKTOP_PARENT_WATCH=1, calls on_end on its own thread once standard input ends.
void watch_parent(std::function<void()> on_end);

// The noise a fault asks for: flood lines, bytes that are not UTF-8, one overlong line.
void print_noise(int fd, const Faults& faults, std::string_view label);

std::string json_escape(std::string_view text);

// Blocks the calling thread for good; the process ends by a signal or by exit elsewhere.
[[noreturn]] void park();

}  // namespace standin
