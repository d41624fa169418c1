#pragma once

// Another process that holds a store's lock, for the tests of the local stores' waiting.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <utility>

namespace vexo::desktop::testing {

// Forks a child that runs `hold` (it takes the store's lock; its result, which keeps the lock,
// tests true when it did) and keeps what it gave until told to end. Meanwhile `call` runs on a
// thread of its own: it must still be waiting after a while, and succeed once the child ends.
template <class Hold, class Call>
void expect_call_waits_for_lock_holder(Hold hold, Call call) {
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = hold();
    char byte = held ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  auto waiting = std::async(std::launch::async, std::move(call));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  auto result = waiting.get();
  EXPECT_TRUE(result) << result.error();
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

}  // namespace vexo::desktop::testing
