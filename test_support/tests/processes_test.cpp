#include "vexo/test_support/processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vexo::test_support {
namespace {

TEST(ProcessState, AProcessReapedBetweenTheOpenAndTheReadIsGone) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(is_alive(child));
  auto stat = files::open_regular("/proc/" + std::to_string(child) + "/stat");
  ASSERT_TRUE(stat) << stat.error().message;
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // A zombie still reads; the reaped process does not.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(state_in(*stat), std::nullopt);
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
  EXPECT_EQ(process_state(::getpid()), 'R');
}

}  // namespace
}  // namespace vexo::test_support
