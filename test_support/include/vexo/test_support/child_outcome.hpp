#pragma once

// Runs a piece of a test in a forked child, so that what it sets for its process (a file-size
// limit, an alarm) stays there, and hands the piece's text back through a pipe.

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/files.hpp"

namespace vexo::test_support {

struct ChildOutcome {
  std::string text;  // what the piece returned (its first `bound` bytes)
  int status = 0;    // the child's wait status: it exits 0 once the text is written
};

// The text that `piece` returns in a forked child, and how the child ended; nullopt when no
// child could be started or waited for.
inline std::optional<ChildOutcome> outcome_in_child(const std::function<std::string()>& piece,
                                                    std::size_t bound = 4096) {
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(answer[0]);
    ::close(answer[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(answer[0]);
    const std::string text = piece();
    (void)!::write(answer[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  ChildOutcome outcome;
  {
    files::Fd reply(answer[0]);
    if (auto bytes = files::read_to_bound(reply, bound)) outcome.text = as_text(*bytes);
  }
  if (::waitpid(child, &outcome.status, 0) != child) return std::nullopt;
  return outcome;
}

}  // namespace vexo::test_support
