// File dialogs typed on the console's controlling terminal. The console runs in a session of its
// own (vexo_desktop_console_probe), in a process group that holds the terminal's foreground or
// not, as a desktop started from a shell does in the foreground or as a background job: there,
// reading the terminal would stop it with SIGTTIN and flushing it with SIGTTOU. The test types
// on the terminal's far side and sees what waits to be read on its near side.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/line_reader.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/test_support/processes.hpp"
#include "vexo/test_support/pseudo_terminal.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop {
namespace {

using namespace std::chrono_literals;

// The limit of a wait for something the console does.
constexpr auto kConsoleEventLimit = 30s;
// How long a console is watched for what it must not do.
constexpr auto kConsoleQuietWindow = 1s;
constexpr std::size_t kProbeLineMaxBytes = 64 * 1024;

constexpr std::string_view kPrompt =
    R"(file dialog: open-folder "Choose package workspace" "": type a path and press Enter; an )"
    R"(empty line cancels)";

// A terminal that is none of this process's: the console's session opens its near side as its
// controlling terminal.
class SessionTerminal {
 public:
  SessionTerminal() { EXPECT_TRUE(pty_.opened()); }
  const std::string& path() const { return pty_.path(); }
  void type(std::string_view bytes) { EXPECT_TRUE(pty_.type(bytes)); }
  // The bytes typed that wait to be read; -1 when that cannot be asked.
  int waiting() const {
    int count = 0;
    return ::ioctl(pty_.near().get(), FIONREAD, &count) == 0 ? count : -1;
  }
  // Waits until `count` bytes wait to be read; false when they do not within the limit.
  bool wait_until_waiting(int count) const {
    const auto deadline = SteadyClock::now() + kConsoleEventLimit;
    while (waiting() != count) {
      if (SteadyClock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  test_support::PseudoTerminal pty_;
};

enum class Foreground { Console, Away };

// The console in its session on `terminal`, with the terminal's foreground as given. Killed,
// with its session, when the test ends first.
class ConsoleSession {
 public:
  ConsoleSession(const SessionTerminal& terminal, Foreground foreground) {
    // Built beside the test executable.
    Command command((std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                     "vexo_desktop_console_probe")
                        .string());
    command.arg(terminal.path());
    if (foreground == Foreground::Away) command.arg("--away");
    command.stdin_mode = Stdio::Pipe;
    command.stdout_mode = Stdio::Pipe;
    auto spawned = spawn(command);
    EXPECT_TRUE(spawned) << spawned.error();
    if (!spawned) return;
    probe_ = std::move(*spawned);
    commands_ = std::move(probe_.stdin_pipe);
    lines_.emplace(std::move(probe_.stdout_pipe), kProbeLineMaxBytes);
    constexpr std::string_view kStarted = "console ";
    const auto started = line();
    EXPECT_TRUE(started.starts_with(kStarted)) << started;
    if (started.starts_with(kStarted)) console_ = std::stoi(started.substr(kStarted.size()));
  }
  // The console dies with its session, and the session with the probe.
  ~ConsoleSession() {
    if (probe_.pid() > 0 && !probe_.exited()) (void)probe_.terminate(5s);
  }

  // The console's process, once started.
  pid_t console() const { return console_; }
  // The console's state as /proc says it ("S", "T" when stopped), for a failure's message.
  std::string state() const {
    const auto state = test_support::process_state(console_);
    return state ? std::string("console state ") + *state : "the console has gone";
  }

  // The next line; empty when none comes within the limit.
  std::string line() { return line_within(kConsoleEventLimit).value_or(""); }
  std::optional<std::string> line_within(SteadyClock::duration limit) {
    if (!lines_) return std::nullopt;
    auto line = lines_->next_line_until(SteadyClock::now() + limit);
    if (!line || !*line) return std::nullopt;
    return std::move(**line);
  }
  // Gives the terminal to the console's group ("foreground").
  void command(std::string_view command) {
    auto sent = files::write_all(commands_, as_bytes(std::string(command) + "\n"));
    EXPECT_TRUE(sent) << sent.error().message;
  }
  // Ends the commands; the probe's exit status, or nullopt when it does not exit within the
  // limit.
  std::optional<ExitStatus> finish() {
    commands_.reset();
    if (!probe_.wait_for(kConsoleEventLimit)) return std::nullopt;
    return probe_.status();
  }

 private:
  Child probe_;
  files::Fd commands_;
  std::optional<LineReader> lines_;
  pid_t console_ = -1;
};

// A temporary folder of the test's own, and the folders made in it.
class Folders {
 public:
  std::string made(std::string_view name) {
    const auto path = dir_.path() / name;
    std::filesystem::create_directories(path);
    return path.string();
  }
  std::string named(std::string_view name) const { return (dir_.path() / name).string(); }

 private:
  test_support::TempDir dir_{"vexo-console"};
};

TEST(ConsoleFileDialogs, APathTypedOnTheControllingTerminalAnswersWhileTheConsoleHasIt) {
  Folders folders;
  const auto typed = folders.made("typed path");
  const auto missing = folders.named("does-not-exist");
  SessionTerminal terminal;
  ConsoleSession session(terminal, Foreground::Console);
  ASSERT_EQ(session.line(), kPrompt) << session.state();
  // A folder that is not there is refused, and the prompt asks again: it drops what was typed
  // before it on the terminal it has (here a folder typed at once), and the next line answers.
  terminal.type(missing + "\n" + folders.made("typed with it") + "\n");
  ASSERT_EQ(session.line(), fmt::format("file dialog refused: {}: {}; type another path and press "
                                        "Enter; an empty line cancels",
                                        missing, os_error_text(ENOENT)))
      << session.state();
  ASSERT_TRUE(terminal.wait_until_waiting(0)) << session.state();
  terminal.type("'" + typed + "' \n");
  ASSERT_EQ(session.line(), "file dialog answered: " + typed) << session.state();
  EXPECT_EQ(session.line(), fmt::format(R"(picked: ["{}"])", typed));
  const auto status = session.finish();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text();
}

TEST(ConsoleFileDialogs, AwayFromTheTerminalTheDialogWaitsAndDropsWhatWasTypedMeanwhile) {
  Folders folders;
  const auto after = folders.made("typed after it");
  SessionTerminal terminal;
  ConsoleSession session(terminal, Foreground::Away);
  ASSERT_EQ(session.line(), kPrompt) << session.state();

  // A folder that would answer, were it read.
  const auto typed_away = folders.made("typed while away") + "\n";
  terminal.type(typed_away);
  ASSERT_TRUE(terminal.wait_until_waiting(static_cast<int>(typed_away.size())));
  // Neither read nor flushed while another group has the terminal: the console is not stopped,
  // and the line waits, answering nothing.
  const auto early = session.line_within(kConsoleQuietWindow);
  EXPECT_FALSE(early) << *early;
  const auto state = test_support::process_state(session.console());
  ASSERT_TRUE(state) << "the console has gone";
  EXPECT_NE(*state, 'T') << "the console was stopped";
  EXPECT_EQ(terminal.waiting(), static_cast<int>(typed_away.size()));

  session.command("foreground");
  ASSERT_EQ(session.line(), "terminal: console");
  // Back in the foreground, the console drops what was typed while it was away.
  ASSERT_TRUE(terminal.wait_until_waiting(0)) << session.state();
  terminal.type(after + "\n");
  ASSERT_EQ(session.line(), "file dialog answered: " + after) << session.state();
  EXPECT_EQ(session.line(), fmt::format(R"(picked: ["{}"])", after));
  const auto status = session.finish();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text();
}

}  // namespace
}  // namespace vexo::desktop
