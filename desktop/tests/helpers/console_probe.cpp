// The headless console on a terminal that is its controlling terminal, with job control as a
// shell does it, for the tests of file dialogs typed on a terminal that another process group
// can hold:
//
//   vexo_desktop_console_probe TERMINAL [--away]
//
// The probe forks a session leader (the probe itself leads its process group and so cannot
// start a session), which opens TERMINAL as the controlling terminal of its new session and
// forks the console into a process group of its own, as a shell starts a job. The console is
// an application on the headless console backend that opens one file dialog on its main thread
// and exits once it is answered. The terminal's foreground is the console's group, or with
// --away the session leader's own until the line "foreground" on standard input gives the
// terminal to the console's group. At the end of standard input the session leader waits for
// the console; the exit status of each process is passed on to its parent, one killed by signal
// N as 128 + N. Each process dies with its parent.
//
// Lines on standard output: "console PID" once the terminal is set up, the console's report
// lines, "picked: <paths as JSON, or null>" from the dialog's completion, "terminal: console"
// once it has the terminal on the command, and "error: TEXT".

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>

#include "app/headless_console.hpp"
#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/line_reader.hpp"
#include "vexo/foundation/system_error.hpp"

namespace {

using namespace vexo;

constexpr std::size_t kCommandMaxBytes = 64;

// One write for each line, so that the lines of the two processes never interleave.
void say(std::string_view line) {
  static std::mutex mutex;
  static const files::Fd out(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
  std::scoped_lock lock(mutex);
  const auto text = std::string(line) + "\n";
  (void)files::write_all(out, as_bytes(text));
}

int fail(std::string_view what) {
  say(fmt::format("error: {}: {}", what, os_error_text(errno)));
  return 1;
}

// The exit status a parent passes on for its child's wait status.
int passed_on(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int wait_for(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return fail("waitpid");
  }
  return passed_on(status);
}

// In a child just forked: it dies with its parent, also with one that died before this call.
bool dies_with(pid_t parent) {
  return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == parent;
}

void say_picked(const std::optional<std::vector<std::string>>& picked) {
  json::Value value;
  if (picked) {
    json::Array paths;
    for (const auto& path : *picked) paths.emplace_back(path);
    value = json::Value(std::move(paths));
  }
  say("picked: " + json::write_compact(value));
}

// The console: one file dialog, answered on the terminal. Its threads start here, after the
// last fork.
int run_console(int terminal) {
  shell::App::Builder builder;
  builder.backend = std::make_unique<desktop::HeadlessConsoleBackend>(
      [](std::string_view line) { say(line); }, desktop::ConsoleAnswers{terminal, ""});
  builder.setup = [](shell::App& app) -> shell::Status {
    shell::FileDialog dialog;
    dialog.mode = shell::FileDialog::Mode::OpenFolder;
    dialog.title = "Choose package workspace";
    // The handle setup is given lives as long as the setup task: the completion keeps a copy.
    app.backend().show_file_dialog(std::move(dialog), [app](auto picked) {
      say_picked(picked);
      app.exit(0);
    });
    return {};
  };
  auto app = shell::App::build(std::move(builder));
  return app.run();
}

// The session leader: the terminal's owner, which moves its foreground as a shell moves a job.
int run_session(const char* terminal_path, bool away) {
  const pid_t leader = ::getpid();
  if (::setsid() < 0) return fail("setsid");
  // Without O_NOCTTY: the terminal becomes the new session's.
  files::Fd terminal(::open(terminal_path, O_RDWR | O_CLOEXEC));
  if (!terminal) return fail(terminal_path);
  termios modes{};
  if (::tcgetattr(terminal.get(), &modes) != 0) return fail("tcgetattr");
  modes.c_lflag &= ~(ICANON | ECHO);
  if (::tcsetattr(terminal.get(), TCSANOW, &modes) != 0) return fail("tcsetattr");
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail("pipe");
  files::Fd wait_end(ends[0]);
  files::Fd go_end(ends[1]);
  const pid_t console = ::fork();
  if (console < 0) return fail("fork");
  if (console == 0) {
    go_end.reset();
    if (!dies_with(leader) || ::setpgid(0, 0) != 0) ::_exit(1);
    // The console starts once the terminal's foreground is set, as a job does.
    char byte = 0;
    if (::read(wait_end.get(), &byte, 1) != 1) ::_exit(1);
    wait_end.reset();
    files::Fd none(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!none || ::dup2(none.get(), STDIN_FILENO) < 0) ::_exit(1);
    ::_exit(run_console(terminal.get()));
  }
  wait_end.reset();
  // Set on both sides, as a shell does, whichever runs first.
  if (::setpgid(console, console) != 0 && errno != EACCES) return fail("setpgid");
  // Moving the foreground from the background would stop the leader otherwise.
  ::signal(SIGTTOU, SIG_IGN);
  const auto give = [&](pid_t group) { return ::tcsetpgrp(terminal.get(), group) == 0; };
  if (!away && !give(console)) return fail("tcsetpgrp");
  say(fmt::format("console {}", console));
  if (::write(go_end.get(), "", 1) != 1) return fail("write");
  go_end.reset();
  LineReader commands(files::Fd(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)), kCommandMaxBytes);
  while (auto command = commands.next_line()) {
    if (*command != "foreground") {
      say("error: no command " + *command);
    } else if (!give(console)) {
      (void)fail("tcsetpgrp");
    } else {
      say("terminal: console");
    }
  }
  return wait_for(console);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool away = argc > 2 && std::string_view(argv[2]) == "--away";
  const pid_t probe = ::getpid();
  const pid_t session = ::fork();
  if (session < 0) return fail("fork");
  if (session == 0) {
    if (!dies_with(probe)) ::_exit(1);
    ::_exit(run_session(argv[1], away));
  }
  return wait_for(session);
}
