#pragma once

// What /proc says of a process or a thread, and the desktop as a test starts it. For tests.
//
// A process can be reaped between the open of its /proc/<pid>/stat and the read, which then
// fails with ESRCH; a stream read of that file throws for it (libstdc++'s filebuf does, whatever
// the stream's exception mask). Here it is what it is: the process is gone.

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/test_support/build_paths.hpp"

namespace vexo::test_support {

// A stat line is one short line; its command name is at most 64 bytes.
inline constexpr std::size_t kStatLineMaxBytes = 4096;

// The first fields of a stat line: "pid (command) state ppid ...".
struct StatHead {
  std::string command;
  char state = 0;  // 'R', 'S', 'Z', ...
  pid_t parent = 0;
};

// The first fields of the stat file open as `stat`; nullopt once the process is gone.
inline std::optional<StatHead> stat_head_in(const files::Fd& stat) {
  auto bytes = files::read_to_bound(stat, kStatLineMaxBytes);
  if (!bytes) return std::nullopt;
  const auto text = as_text(*bytes);
  // The command name is in parentheses and may hold anything, parentheses included.
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      close + 2 >= text.size()) {
    return std::nullopt;
  }
  // After the name: " <state> <ppid> ...".
  const auto fields = text.substr(close + 1);
  StatHead head{std::string(text.substr(open + 1, close - open - 1)), fields[1], 0};
  if (fields.size() < 5 || fields[2] != ' ') return std::nullopt;
  const auto parent = fields.substr(3, fields.find(' ', 3) - 3);
  const auto [end, error] =
      std::from_chars(parent.data(), parent.data() + parent.size(), head.parent);
  if (error != std::errc() || end != parent.data() + parent.size()) return std::nullopt;
  return head;
}

// The first fields of /proc/<pid>/stat (or, given a thread's id, the thread of this process's);
// nullopt once it is gone.
inline std::optional<StatHead> process_stat(pid_t pid, bool thread_of_this_process = false) {
  const auto path = thread_of_this_process ? "/proc/" + std::to_string(::getpid()) + "/task/" +
                                                 std::to_string(pid) + "/stat"
                                           : "/proc/" + std::to_string(pid) + "/stat";
  auto stat = files::open_regular(path);
  if (!stat) return std::nullopt;
  return stat_head_in(*stat);
}

// The state letter of the process (or, given a thread's id, the thread of this process); nullopt
// once it is gone.
inline std::optional<char> process_state(pid_t pid, bool thread_of_this_process = false) {
  const auto head = process_stat(pid, thread_of_this_process);
  if (!head) return std::nullopt;
  return head->state;
}

// The number of field `name` of /proc/<pid>/status ("VmRSS", "Threads"; the Vm fields are in
// kB); nullopt when the process is gone or has no such field.
inline std::optional<long long> status_field(pid_t pid, std::string_view name) {
  auto status = files::read_bounded("/proc/" + std::to_string(pid) + "/status", 64 * 1024);
  if (!status) return std::nullopt;
  std::string_view text = as_text(*status);
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    const auto line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    try {
      return std::stoll(std::string(line.substr(name.size() + 1)));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The resident memory of a process (VmRSS), in bytes; nullopt once it is gone.
inline std::optional<long long> resident_bytes(pid_t pid = ::getpid()) {
  const auto kib = status_field(pid, "VmRSS");
  return kib ? std::optional<long long>(*kib * 1024) : std::nullopt;
}

// The CPU time this process has taken, in all its threads.
inline std::chrono::microseconds process_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto time = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return time(usage.ru_utime) + time(usage.ru_stime);
}

// Alive and not a zombie.
inline bool is_alive(pid_t pid) {
  const auto state = process_state(pid);
  return state && *state != 'Z' && *state != 'X';
}

// The desktop executable as a test starts it: its data directory under `home`/data, the
// stand-ins' record in `home`/record, and none of the settings of the environment the tests run
// in that would change what it does (crash reporting, the backend, faults of the stand-ins, a
// file of console answers). A test sets what it wants on the command after.
inline Command desktop_command(const std::filesystem::path& home) {
  Command command(desktop_executable().string());
  command.set_env("XDG_DATA_HOME", (home / "data").string())
      .set_env("VEXO_STAND_IN_RECORD", (home / "record").string());
  for (const char* name :
       {"SENTRY_DSN", "VEXO_DESKTOP_SENTRY_DSN", "VEXO_DESKTOP_SENTRY_NATIVE_DSN",
        "VEXO_SHELL_BACKEND", "VEXO_DESKTOP_LOG", "VEXO_NODE_FAULT", "VEXO_RUNTIME_HOST_FAULT",
        "VEXO_HEADLESS_FILE_ANSWERS"}) {
    command.remove_env(name);
  }
  return command;
}

}  // namespace vexo::test_support
