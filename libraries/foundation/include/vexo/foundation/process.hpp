#pragma once

// Child processes without a shell: an argument vector, an environment built from the parent's
// with ordered overrides, a working directory, standard streams as pipes or the null device,
// and every child in a process group of its own so that a stop reaches its whole tree.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/system_error.hpp"

namespace vexo {

// The move-only descriptor owner of the file layer.
using UniqueFd = files::Fd;

enum class Stdio { Null, Pipe, Inherit };

struct Command {
  Command() = default;
  explicit Command(std::string program_path) : program(std::move(program_path)) {}

  std::string program;
  std::vector<std::string> args;  // after argv[0], which is the program
  std::optional<std::string> working_directory;
  // Applied in order over the parent's environment; nullopt removes the variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Applies `env` over nothing instead: the child sees only the variables set here.
  bool clear_env = false;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  // Sent to the child when this process dies, however it dies (Linux), so that a child that
  // does not watch its standard input cannot outlive a killed parent. nullopt lets the child
  // live on.
  std::optional<int> parent_death_signal = SIGTERM;

  Command& arg(std::string value);
  Command& set_env(std::string name, std::string value);
  Command& remove_env(std::string name);
  // The value the child will see: the last override, else the parent's value.
  std::optional<std::string> env_value(const std::string& name) const;
  // The child's whole environment as "NAME=value" entries.
  std::vector<std::string> environment() const;
};

struct ExitStatus {
  int code = 0;    // meaningful when signal == 0
  int signal = 0;  // the terminating signal, or 0
  bool success() const { return signal == 0 && code == 0; }
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string text() const;
  static ExitStatus from_wait_status(int status);
};

class Child {
 public:
  Child() = default;
  // A moved-from Child owns no process: its waits and signals fail instead of reaching
  // whatever process (or every child, for waitpid(-1)) its old number would name.
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  // Closes the pipes still held; never signals or waits.
  ~Child() = default;

  pid_t pid() const { return pid_; }
  const std::optional<ExitStatus>& status() const { return status_; }
  bool exited() const { return status_.has_value(); }

  // Non-blocking: the status once the child has exited, nullopt while it runs.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // Blocking wait, resumed after interruptions.
  std::expected<ExitStatus, std::string> wait();
  // Polls every 25 ms until exit or the time-out; true when the child has exited. A time-out
  // of zero checks once. A failed check counts as not exited.
  bool wait_for(SteadyClock::duration timeout);
  // A descriptor that becomes readable once the child has exited (a Linux process descriptor),
  // for a poll that learns of the exit at once; empty where the system gives none, or when the
  // status is already collected. The status itself is still collected by try_wait.
  UniqueFd exit_descriptor() const;
  // Sends the signal to the child's process group.
  std::expected<void, std::string> signal(int signal_number);
  // SIGTERM to the group, the grace period, SIGKILL, then reaping. Never fails: problems come
  // back as warning texts joined with "; ", nullopt when there were none.
  std::optional<std::string> terminate(SteadyClock::duration grace);

  UniqueFd stdin_pipe;   // parent's write end
  UniqueFd stdout_pipe;  // parent's read end
  UniqueFd stderr_pipe;  // parent's read end

 private:
  friend std::expected<Child, std::string> spawn(const Command& command);
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

// Starts the child: its own process group, default signal dispositions, an empty signal mask,
// no descriptor of the parent beyond its three standard streams, and the parent-death signal
// the command asks for. Children are started by one thread that lives as long as the process
// (the parent-death signal follows the starting thread, not the process); spawn hands the
// request to it and waits until the program runs or has failed to start. The error is the
// operating system's text, also for a failure in the child before its program started.
std::expected<Child, std::string> spawn(const Command& command);

// What run_captured collected: the first `cap_bytes` of each output stream, whether a stream
// went on past them, and the exit status (nullopt when the time limit passed first).
struct CapturedRun {
  std::optional<ExitStatus> status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool stdout_over_cap = false;
  bool stderr_over_cap = false;
};

// Runs `command` with its standard output and error piped, whatever it asked for them, until
// the child has exited and both streams have ended. Bytes past `cap_bytes` are read and
// dropped, so a flooding child neither blocks nor grows this process. When `limit` passes
// first, the child's whole process group gets SIGKILL and the child is reaped: a check that
// hangs, or a descendant that still holds a stream, is gone when this returns. The error is the
// operating system's text of a failed start or read (the child is then killed and reaped too).
std::expected<CapturedRun, std::string> run_captured(Command command, SteadyClock::duration limit,
                                                     std::size_t cap_bytes);

}  // namespace vexo
