/*
 * Runs real programs, mostly short shell scripts, and checks their output, exit status and whether
 * processes are still alive. A test typically fills in a Command, spawns it, reads the output pipe
 * to its end and then waits. Where signals matter, a first line from the child shows that it has
 * reached a known point. The last tests cover run_captured, which combines spawning, reading and a
 * time limit in one call. Environment variables and the SIGPIPE action are set in the test process
 * itself, because children inherit them.
 */
#include "vexo/foundation/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include "vexo/test_support/build_paths.hpp"
#include "vexo/test_support/processes.hpp"

namespace vexo {
namespace {

using namespace std::chrono_literals;

// Returns at end of input, which comes once the last process holding the write end has closed it,
// so a background grandchild can keep this call waiting. A read error also ends the loop, and the
// text gathered so far is returned.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

using test_support::is_alive;

// Pipes both output streams and leaves stdin at its default, which some tests change afterwards. A
// test that reads just one pipe needs a script that writes little to the other, or the child could
// block on a full pipe.
Command shell(std::string script) {
  Command command("/bin/sh");
  command.arg("-c").arg(std::move(script));
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Pipe;
  return command;
}

TEST(Process, PassesArgumentsVerbatimWithoutAShell) {
  Command command("/bin/echo");
  // A shell would expand the first and last argument, so seeing them unchanged in the output shows
  // that none was involved.
  command.arg("$HOME").arg("a b").arg("*");
  command.stdout_mode = Stdio::Pipe;
  auto child = spawn(command);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_all(child->stdout_pipe.get()), "$HOME a b *\n");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(Process, EnvironmentOverridesAndRemovalsApplyInOrder) {
  ::setenv("VEXO_PROCESS_TEST_INHERITED", "parent", 1);
  ::setenv("VEXO_PROCESS_TEST_REMOVED", "gone", 1);
  // The form ${NAME-unset} prints "unset" only when the variable does not exist. A removal that
  // merely emptied the value would print nothing there and fail the comparison.
  auto command = shell(
      "printf '%s|%s|%s' \"$VEXO_PROCESS_TEST_INHERITED\" \"${VEXO_PROCESS_TEST_REMOVED-unset}\" "
      "\"$VEXO_PROCESS_TEST_SET\"");
  command.set_env("VEXO_PROCESS_TEST_SET", "first")
      .remove_env("VEXO_PROCESS_TEST_REMOVED")
      .set_env("VEXO_PROCESS_TEST_SET", "second");
  // env_value answers from the Command before anything is spawned: the later set wins, a removed
  // name gives nullopt, and an untouched name falls back to this process's environment. The
  // child's output then confirms the same three answers.
  EXPECT_EQ(command.env_value("VEXO_PROCESS_TEST_SET"), "second");
  EXPECT_EQ(command.env_value("VEXO_PROCESS_TEST_REMOVED"), std::nullopt);
  EXPECT_EQ(command.env_value("VEXO_PROCESS_TEST_INHERITED"), "parent");
  auto child = spawn(command);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_all(child->stdout_pipe.get()), "parent|unset|second");
  child->wait();
}

TEST(Process, AClearedEnvironmentHoldsOnlyTheSetVariables) {
  ::setenv("VEXO_PROCESS_TEST_INHERITED", "parent", 1);
  // Runs env directly because a shell may add variables of its own, such as PWD, and spoil the
  // exact comparison.
  Command command("/usr/bin/env");
  command.stdout_mode = Stdio::Pipe;
  command.clear_env = true;
  // B is set and then removed, so a removal also cancels a variable added earlier on the same
  // Command and not just an inherited one.
  command.set_env("VEXO_PROCESS_TEST_SET", "one").set_env("B", "two").remove_env("B");
  EXPECT_EQ(command.env_value("VEXO_PROCESS_TEST_INHERITED"), std::nullopt);
  EXPECT_EQ(command.environment(), std::vector<std::string>{"VEXO_PROCESS_TEST_SET=one"});
  auto child = spawn(command);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_all(child->stdout_pipe.get()), "VEXO_PROCESS_TEST_SET=one\n");
  child->wait();
}

TEST(Process, WorkingDirectoryNullStreamsAndOwnProcessGroup) {
  auto dir = std::filesystem::temp_directory_path();
  // The script prints its directory, its process group id without padding, and the line it read. A
  // group id equal to the child's pid means that the child leads its own group. The null input
  // ends at once, so read leaves the variable empty and "read:" stands alone.
  auto command = shell("pwd; ps -o pgid= -p $$ | tr -d ' '; read line; echo \"read:$line\"");
  command.working_directory = dir.string();
  command.stdin_mode = Stdio::Null;
  auto child = spawn(command);
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(child->stdin_pipe);
  auto text = read_all(child->stdout_pipe.get());
  EXPECT_EQ(text, dir.string() + "\n" + std::to_string(child->pid()) + "\nread:\n");
  child->wait();
}

TEST(Process, ChildSeesOnlyItsStandardStreams) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 0);
  auto command = shell("ls /proc/self/fd | sort -n | tr '\\n' ' '");
  // The extra descriptor is still open here, so the child would list it if spawn let it through.
  auto child = spawn(command);
  ::close(leaked);
  ASSERT_TRUE(child) << child.error();
  // 0, 1, 2 and the descriptor ls opens to list the directory.
  EXPECT_EQ(read_all(child->stdout_pipe.get()), "0 1 2 3 ");
  child->wait();
}

TEST(Process, SpawnFailureIsTheOperatingSystemText) {
  auto child = spawn(Command("/nonexistent/vexo-program"));
  ASSERT_FALSE(child);
  // The failed exec is reported by spawn itself, not by a child that starts and then exits with an
  // error code.
  EXPECT_NE(child.error().find("No such file or directory"), std::string::npos);
}

TEST(Process, FailuresBeforeTheProgramRunsAreTheOperatingSystemText) {
  const auto directory = std::filesystem::temp_directory_path().string();
  struct Case {
    const char* what;
    Command command;
    int error_number;
  };
  Case cases[] = {
      {"missing program", Command("/nonexistent/vexo-program"), ENOENT},
      {"directory as program", Command(directory), EACCES},
      {"missing working directory", Command("/bin/true"), ENOENT},
      {"invalid parent-death signal", Command("/bin/true"), EINVAL},
  };
  // The indexes refer to rows of the table above, so reordering the rows means changing them too.
  // /bin/true alone would succeed; these settings are what make the last two cases fail.
  cases[2].command.working_directory = "/nonexistent/vexo-directory";
  // 1000 is outside the range of signal numbers, hence the expected EINVAL.
  cases[3].command.parent_death_signal = 1000;
  for (auto& [what, command, error_number] : cases) {
    auto child = spawn(command);
    ASSERT_FALSE(child) << what;
    EXPECT_EQ(child.error(), os_error_text(error_number)) << what;
  }
}

// A parent killed with SIGKILL takes its children along, unless they asked to live on.
TEST(Process, ChildrenDieWithTheirKilledParentUnlessKeptAlive) {
  for (bool keep : {false, true}) {
    Command command((vexo::test_support::build_root() / "libraries/foundation/vexo_foundation_spawn_parent").string());
    if (keep) command.arg("--keep-children");
    command.stdout_mode = Stdio::Pipe;
    auto parent = spawn(command);
    ASSERT_TRUE(parent) << parent.error();
    char buffer[32] = {};
    // Blocks until the helper has printed the pid of its own child. Reading one byte less than the
    // buffer keeps a terminating zero for atoi.
    ASSERT_GT(::read(parent->stdout_pipe.get(), buffer, sizeof buffer - 1), 0);
    const pid_t sleeper = std::atoi(buffer);
    ASSERT_GT(sleeper, 0);
    ASSERT_TRUE(is_alive(sleeper));
    // SIGKILL cannot be caught, so the parent gets no chance to stop its child; whatever ends the
    // sleeper has to be arranged beforehand.
    ASSERT_EQ(::kill(parent->pid(), SIGKILL), 0);
    EXPECT_EQ(parent->wait()->signal, SIGKILL);
    if (keep) {
      std::this_thread::sleep_for(500ms);  // room for a signal that must not come
      EXPECT_TRUE(is_alive(sleeper));
      ::kill(sleeper, SIGKILL);
      continue;
    }
    // A generous limit: the signal is sent at once, but the machine may be busy.
    const auto deadline = SteadyClock::now() + 20s;
    while (is_alive(sleeper) && SteadyClock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(is_alive(sleeper));
  }
}

TEST(Process, AChildOutlivesTheThreadThatSpawnedIt) {
  std::optional<Child> child;
  // The join makes sure that the spawning thread is gone before any check runs. The Child is moved
  // out to the optional, since the thread's local object ends with it.
  std::thread([&] {
    // exec replaces the shell with sleep, so the process that is signalled and waited for is the
    // sleep itself.
    auto spawned = spawn(shell("echo started; exec sleep 30"));
    if (spawned) child = std::move(*spawned);
  }).join();
  ASSERT_TRUE(child);
  char buffer[16] = {};
  ASSERT_GT(::read(child->stdout_pipe.get(), buffer, sizeof buffer - 1), 0);
  // A parent-death signal tied to the spawning thread would have ended it by now.
  EXPECT_FALSE(child->wait_for(500ms));
  // terminate returns an optional error, so nullopt means that the stop succeeded.
  EXPECT_EQ(child->terminate(5s), std::nullopt);
  EXPECT_EQ(child->status()->signal, SIGTERM);
}

TEST(Process, ExitStatusTexts) {
  auto exited = spawn(shell("exit 3"));
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->wait()->text(), "exit status: 3");
  // $$ is the shell's own pid, so the script kills itself and the status carries a signal instead
  // of an exit code.
  auto killed = spawn(shell("kill -9 $$"));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->wait()->text(), "signal: 9 (SIGKILL)");
}

TEST(Process, WaitForTimesOutThenSeesExit) {
  // The test keeps the write end of stdin open, so read blocks and the child cannot finish by
  // itself. A limit of zero then works as a plain poll.
  Command holding = shell("read x");
  holding.stdin_mode = Stdio::Pipe;
  auto child = spawn(holding);
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->wait_for(0s));
  EXPECT_FALSE(child->wait_for(50ms));
  // At end of input read fails, but the semicolon lets the script go on to exit 7, which tells
  // this ending apart from a signal.
  Command stdin_command = shell("read x; exit 7");
  stdin_command.stdin_mode = Stdio::Pipe;
  auto reader = spawn(stdin_command);
  ASSERT_TRUE(reader);
  reader->stdin_pipe.reset();  // end of input ends the child
  EXPECT_TRUE(reader->wait_for(5s));
  EXPECT_EQ(reader->status()->code, 7);
  child->terminate(1s);
}

TEST(Process, AMovedFromOrReapedChildNamesNoProcess) {
  // A stray child of this process that a wait on a stale number would reap.
  auto bystander = spawn(shell("sleep 5"));
  ASSERT_TRUE(bystander);
  auto child = spawn(shell("exit 3"));
  ASSERT_TRUE(child);
  Child moved = std::move(*child);
  // After the move the old object must refuse to wait or signal, while the new one still collects
  // exit code 3.
  EXPECT_FALSE(child->try_wait());
  EXPECT_FALSE(child->wait());
  EXPECT_FALSE(child->signal(SIGTERM));
  EXPECT_EQ(moved.wait()->code, 3);
  EXPECT_FALSE(moved.signal(SIGTERM));  // reaped: its number may be reused
  EXPECT_FALSE(bystander->exited());
  // The result has two layers: the outer one says that the query worked, the inner one is empty
  // while the process is still running.
  auto still_running = bystander->try_wait();
  ASSERT_TRUE(still_running);
  EXPECT_FALSE(*still_running);
  bystander->terminate(1s);
}

TEST(Process, TerminateStopsTheWholeGroupOnSigterm) {
  // The shell prints the pid of its background sleep and then waits for it, so the group has two
  // members when terminate is called.
  auto child = spawn(shell("sleep 30 & echo $!; wait"));
  ASSERT_TRUE(child);
  char buffer[32] = {};
  ASSERT_GT(::read(child->stdout_pipe.get(), buffer, sizeof buffer - 1), 0);
  pid_t grandchild = std::atoi(buffer);
  EXPECT_EQ(child->terminate(5s), std::nullopt);
  ASSERT_TRUE(child->exited());
  EXPECT_EQ(child->status()->signal, SIGTERM);
  // terminate also closes the parent's end of the output pipe.
  EXPECT_FALSE(child->stdout_pipe);
  // The grandchild got SIGTERM too; it may stay a zombie while nobody reaps it.
  for (int i = 0; i < 100 && is_alive(grandchild); ++i) ::usleep(10'000);
  EXPECT_FALSE(is_alive(grandchild));
}

TEST(Process, TerminateKillsAChildThatIgnoresSigterm) {
  // "ready" is printed after the trap is set. Without reading it first, SIGTERM could arrive while
  // the shell would still die from it, and the final signal would not be SIGKILL.
  auto child = spawn(shell("trap '' TERM; echo ready; while :; do sleep 1; done"));
  ASSERT_TRUE(child);
  char buffer[8];
  ASSERT_GT(::read(child->stdout_pipe.get(), buffer, sizeof buffer), 0);
  EXPECT_EQ(child->terminate(100ms), std::nullopt);
  EXPECT_EQ(child->status()->signal, SIGKILL);
}

TEST(Process, TerminateOfAnExitedChildOnlyReaps) {
  auto child = spawn(shell("exit 0"));
  ASSERT_TRUE(child);
  // Until it has exited, without reaping it: a pause could end before a slow exec does.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(child->terminate(1s), std::nullopt);
  // The status is the child's own exit, not a signal, although it was terminate that collected it.
  EXPECT_TRUE(child->status()->success());
  EXPECT_EQ(child->terminate(1s), std::nullopt);  // a second stop has nothing to do
}

TEST(Process, ChildDoesNotInheritIgnoredSigpipe) {
  // An ignored signal stays ignored across exec, unlike one with a handler, so the child would
  // keep ignoring SIGPIPE unless spawn resets it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGPIPE, &ignore, &previous);
  auto child = spawn(shell("grep SigIgn /proc/self/status"));
  ::sigaction(SIGPIPE, &previous, nullptr);
  // The old action is back in place before this assertion, so a failure here does not leave
  // SIGPIPE ignored for later tests.
  ASSERT_TRUE(child);
  auto text = read_all(child->stdout_pipe.get());
  child->wait();
  auto at = text.find("SigIgn:");
  ASSERT_NE(at, std::string::npos);
  // Skips the seven characters of "SigIgn:"; stoull passes over the whitespace that follows and
  // reads the mask as hexadecimal.
  auto ignored = std::stoull(text.substr(at + 7), nullptr, 16);
  // Signal n is bit n - 1 of the mask. SIGPIPE is 13 on Linux, so the bit tested is 0x1000.
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0U) << text;
}

TEST(Process, RunCapturedKeepsTheCapAndTheExitStatus) {
  // The cap of 4 applies to each stream separately. Ten bytes on stdout are cut to "0123" and
  // flagged, while the four bytes of "oops" fit exactly and are not.
  auto run = run_captured(shell("printf 0123456789; printf oops >&2; exit 3"), 10s, 4);
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->status.has_value());
  EXPECT_EQ(run->status->code, 3);
  EXPECT_EQ(run->stdout_bytes, "0123");
  EXPECT_TRUE(run->stdout_over_cap);
  EXPECT_EQ(run->stderr_bytes, "oops");
  EXPECT_FALSE(run->stderr_over_cap);
  // A flood far past the pipe's buffer is drained, not waited on.
  auto flood = run_captured(shell("head -c 4000000 /dev/zero"), 30s, 16);
  ASSERT_TRUE(flood) << flood.error();
  // head could not finish if reading stopped at the cap, because it would block on the full pipe.
  // Its success shows that the surplus is read and dropped.
  EXPECT_TRUE(flood->status && flood->status->success());
  EXPECT_TRUE(flood->stdout_over_cap);
  EXPECT_EQ(flood->stdout_bytes.size(), 16u);
  // A program that cannot start gives an error, whereas one that passes the time limit gives a
  // result without a status.
  EXPECT_FALSE(run_captured(Command("/nonexistent/program"), 1s, 4).has_value());
}

TEST(Process, RunCapturedPastItsLimitLeavesNoGroupMember) {
  // The pid in the name keeps parallel test runs apart. The grandchild's number goes through a
  // file because stdout is compared exactly below.
  auto pid_file =
      std::filesystem::temp_directory_path() / ("vexo-run-captured-" + std::to_string(::getpid()));
  auto run = run_captured(
      shell("trap '' TERM; sleep 30 & echo $! > '" + pid_file.string() + "'; echo partial; wait"),
      500ms, 64);
  ASSERT_TRUE(run) << run.error();
  // The missing status marks the time limit, and the output written before it is still returned.
  EXPECT_FALSE(run->status.has_value());
  EXPECT_EQ(run->stdout_bytes, "partial\n");
  pid_t grandchild = 0;
  std::FILE* file = std::fopen(pid_file.c_str(), "r");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::fscanf(file, "%d", &grandchild), 1);
  std::fclose(file);
  std::filesystem::remove(pid_file);
  // A killed process may take a moment to disappear, so this polls for up to ten seconds before
  // the final check.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (is_alive(grandchild) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(is_alive(grandchild));
}

}  // namespace
}  // namespace vexo
