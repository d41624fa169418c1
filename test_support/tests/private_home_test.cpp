// run_in_private_home as a real program ends in it: the program's own end is passed on, what
// it leaves running is killed down to the last descendant, a stop signal to the waiting process
// ends the wait, and a root that cannot be made ends the program before it runs. Each run goes
// with its private root.

#include "vexo/test_support/private_home.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vexo/foundation/line_reader.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/test_support/build_paths.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far beyond the 10 s that descendants are given after the program ends: a run that takes this
// long waits for something that would never end by itself.
constexpr auto kRunLimit = 60s;
constexpr std::size_t kOutputCapBytes = 64 * 1024;

// The sleepers a probe reported ("sleepers <pid> <pid>").
std::vector<pid_t> sleepers_in(const std::string& line) {
  std::istringstream words(line);
  std::string word;
  std::vector<pid_t> pids;
  if (!(words >> word) || word != "sleepers") return pids;
  for (int pid; words >> pid;) pids.push_back(pid);
  return pids;
}

bool gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

class PrivateHome : public testing::Test {
 protected:
  // The probe with this test's folder as its temporary folder, outside any private root.
  Command probe(std::vector<std::string> args) const {
    Command command((build_root() / "test_support/tests/vexo_private_home_probe").string());
    command.args = std::move(args);
    command.set_env("TMPDIR", temporary_.string());
    command.remove_env(kPrivateHomeVariable);
    return command;
  }

  // Every private root is gone with its run.
  bool left_nothing() const {
    return fs::directory_iterator(temporary_.path()) == fs::directory_iterator();
  }
  const fs::path& temporary() const { return temporary_.path(); }

 private:
  TempDir temporary_{"vexo-private-home-test"};
};

TEST_F(PrivateHome, TheProgramEndsAsItsChildEnded) {
  struct Case {
    std::vector<std::string> args;
    int code;
    int signal;
  };
  const Case cases[] = {
      {{"exit", "0"}, 0, 0},
      {{"exit", "3"}, 3, 0},
      {{"raise"}, 0, SIGUSR1},
  };
  for (const auto& [args, code, signal] : cases) {
    SCOPED_TRACE(args.front());
    auto run = run_captured(probe(args), kRunLimit, kOutputCapBytes);
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->status) << "still running after the limit";
    EXPECT_EQ(run->status->code, code) << run->status->text();
    EXPECT_EQ(run->status->signal, signal) << run->status->text();
    EXPECT_TRUE(
        run->stdout_bytes.starts_with("ran in " + (temporary() / "vexo-test-home-").string()))
        << run->stdout_bytes;
    EXPECT_TRUE(left_nothing());
  }
}

// The program ends and leaves a child that started a grandchild. Killing the child hands the
// grandchild to the waiting process, which kills it in turn instead of waiting for its end.
TEST_F(PrivateHome, WhatTheProgramLeftRunningIsKilledDownToTheLastDescendant) {
  auto run = run_captured(probe({"leave-sleepers"}), kRunLimit, kOutputCapBytes);
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->status) << "still running after " << kRunLimit.count() << " s";
  EXPECT_TRUE(run->status->success()) << run->status->text();
  EXPECT_TRUE(left_nothing());
  std::istringstream lines(run->stdout_bytes);
  std::vector<pid_t> sleepers;
  for (std::string line; std::getline(lines, line) && sleepers.empty();) {
    sleepers = sleepers_in(line);
  }
  ASSERT_EQ(sleepers.size(), 2u) << run->stdout_bytes;
  for (pid_t pid : sleepers) EXPECT_TRUE(gone(pid)) << pid;
}

// A stop signal to the waiting process, not to its program: passed on, it ends the program and
// its sleepers, or, where they ignore it, they are killed; either way the root goes and the
// process ends by the signal it was sent.
TEST_F(PrivateHome, AStopSignalToTheWaitingProcessEndsTheWait) {
  struct Case {
    std::string_view program;
    int signal;
  };
  for (const auto& [program, signal] :
       {Case{"stop-sleepers", SIGTERM}, Case{"ignore-stop", SIGTERM},
        Case{"ignore-stop", SIGINT}}) {
    SCOPED_TRACE(std::string(program) + " " + ::sigabbrev_np(signal));
    auto command = probe({std::string(program)});
    command.stdout_mode = Stdio::Pipe;
    auto child = spawn(command);
    ASSERT_TRUE(child) << child.error();
    LineReader out(std::move(child->stdout_pipe), 1024);
    std::vector<pid_t> sleepers;
    const auto deadline = SteadyClock::now() + kRunLimit;
    while (sleepers.empty()) {
      auto line = out.next_line_until(deadline);
      if (!line || !*line) break;
      sleepers = sleepers_in(**line);
    }
    EXPECT_EQ(sleepers.size(), 2u) << "the sleepers never reported";

    ASSERT_EQ(::kill(child->pid(), signal), 0);
    const bool ended = child->wait_for(kRunLimit);
    if (!ended) (void)child->terminate(0s);  // the whole group, so no sleeper outlives the test
    ASSERT_TRUE(ended) << "still waiting " << kRunLimit.count() << " s after the signal";
    EXPECT_EQ(child->status()->signal, signal) << child->status()->text();
    EXPECT_TRUE(left_nothing());
    for (pid_t pid : sleepers) EXPECT_TRUE(gone(pid)) << pid;
  }
}

// The temporary folder is a regular file, which stops root as well: the program does not run in
// the real home but ends at once with the reason.
TEST_F(PrivateHome, ARootThatCannotBeMadeEndsTheProgramWithTheReason) {
  const auto not_a_folder = temporary() / "a-file";
  { std::ofstream(not_a_folder) << "not a folder\n"; }
  auto command = probe({"exit", "0"});
  command.set_env("TMPDIR", not_a_folder.string());
  auto run = run_captured(command, kRunLimit, kOutputCapBytes);
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->status);
  EXPECT_EQ(run->status->code, 1) << run->status->text();
  EXPECT_EQ(run->status->signal, 0) << run->status->text();
  EXPECT_EQ(run->stdout_bytes, "") << "the program ran";
  EXPECT_EQ(run->stderr_bytes, "vexo test support: cannot make a private home in " +
                                   not_a_folder.string() + ": Not a directory\n");
}

}  // namespace
}  // namespace vexo::test_support
