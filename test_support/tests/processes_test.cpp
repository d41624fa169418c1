/*
 * Checks what is read about a process from /proc, using real forked children that are running,
 * zombies or already reaped. A child keeps its number until waitpid takes it, so the checks before
 * that cannot meet another process.
 */
#include "vexo/test_support/processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vexo::test_support {
namespace {

TEST(ProcessState, AProcessReapedBetweenTheOpenAndTheReadIsGone) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A name that holds what separates the fields.
    ::prctl(PR_SET_NAME, "x) S 1 (y");
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(is_alive(child));
  std::optional<StatHead> head;
  // The child renames itself some time after the fork, so the name is polled for up to 1000 waits
  // of 10 ms, about 10 s.
  for (int i = 0; i < 1000 && !(head = process_stat(child), head && head->command == "x) S 1 (y");
       ++i) {
    ::usleep(10'000);
  }
  ASSERT_TRUE(head);
  EXPECT_EQ(head->command, "x) S 1 (y");
  EXPECT_EQ(head->parent, ::getpid());
  auto stat = files::open_regular("/proc/" + std::to_string(child) + "/stat");
  ASSERT_TRUE(stat) << stat.error().message;
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // A zombie still reads; the reaped process does not.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // The file was opened while the child lived, but reading it fails once the process is reaped.
  EXPECT_FALSE(stat_head_in(*stat).has_value());
  EXPECT_FALSE(is_alive(child));
  EXPECT_EQ(process_state(child), std::nullopt);
}

TEST(ProcessState, AZombieIsNotAlive) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Until it is reaped it stays a zombie.
  for (int i = 0; i < 1000 && process_state(child) != 'Z'; ++i) ::usleep(10'000);
  EXPECT_EQ(process_state(child), 'Z');
  EXPECT_FALSE(is_alive(child));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // A process that reads its own state is running at that moment.
  EXPECT_EQ(process_state(::getpid()), 'R');
}

}  // namespace
}  // namespace vexo::test_support
