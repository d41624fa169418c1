#pragma once

// What /proc says of a process or a thread. For tests.
//
// A process can be reaped between the open of its /proc/<pid>/stat and the read, which then
// fails with ESRCH; a stream read of that file throws for it (libstdc++'s filebuf does, whatever
// the stream's exception mask). Here it is what it is: the process is gone.

#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/files.hpp"

namespace vexo::test_support {

// A stat line is one short line; its command name is at most 64 bytes.
inline constexpr std::size_t kStatLineMaxBytes = 4096;

// The state letter ('R', 'S', 'Z', ...) of the stat file open as `stat`; nullopt once the
// process is gone.
inline std::optional<char> state_in(const files::Fd& stat) {
  auto bytes = files::read_to_bound(stat, kStatLineMaxBytes);
  if (!bytes) return std::nullopt;
  const auto text = as_text(*bytes);
  // The command name is in parentheses and may hold anything, parentheses included.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

// The state letter of the process (or, given a thread's id, the thread of this process); nullopt
// once it is gone.
inline std::optional<char> process_state(pid_t pid, bool thread_of_this_process = false) {
  const auto path = thread_of_this_process ? "/proc/" + std::to_string(::getpid()) + "/task/" +
                                                 std::to_string(pid) + "/stat"
                                           : "/proc/" + std::to_string(pid) + "/stat";
  auto stat = files::open_regular(path);
  if (!stat) return std::nullopt;
  return state_in(*stat);
}

// Alive and not a zombie.
inline bool is_alive(pid_t pid) {
  const auto state = process_state(pid);
  return state && *state != 'Z' && *state != 'X';
}

}  // namespace vexo::test_support
