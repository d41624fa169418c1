#pragma once

// What the two stand-ins share: fault modes chosen by the test that starts them, an optional
// record of how they were started and what they were asked, and the parent watch.

#include <expected>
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

// Makes the entry `name` in this process's own directory of `prefix` with `make`, given the
// entry's path, and gives that path, or why nothing was made. The directory is made under the
// temporary folder ($TMPDIR, else /tmp), named `prefix` and six random characters, at the first
// call for `prefix`; leave_no_trace() removes it with what it holds. Making the directory,
// `make` and leave_no_trace() exclude one another, and once leave_no_trace() has run nothing is
// made any more: what a thread makes while SIGTERM is handled is either removed or never made.
std::expected<std::string, std::string> make_in_own_directory(
    std::string_view prefix, std::string_view name,
    const std::function<std::expected<void, std::string>(const std::string& path)>& make);
// Removes the directories make_in_own_directory made. Every way the process ends of its own accord
// calls it, and tidy_on_sigterm() has SIGTERM call it.
void leave_no_trace();
// Ends the process with `status` after leave_no_trace().
[[noreturn]] void end_process(int status);
// SIGTERM (a parent-death signal included) calls leave_no_trace() and then ends the process as
// the signal does. It blocks the signal in the calling thread and the threads started after it,
// and waits for it on a thread of its own: call it before any other thread starts.
void tidy_on_sigterm();

// The noise a fault asks for: flood lines, bytes that are not UTF-8, one overlong line.
void print_noise(int fd, const Faults& faults, std::string_view label);

std::string json_escape(std::string_view text);

// Blocks the calling thread for good; the process ends by a signal or by exit elsewhere.
[[noreturn]] void park();

}  // namespace standin
