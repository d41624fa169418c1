#include "vexo/foundation/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "vexo/foundation/clock.hpp"

namespace vexo {
namespace {

TEST(Random, FillsRequestsLargerThanOneEntropyCall) {
  // The kernel call serves at most 256 bytes at a time; the tail must be filled as well.
  auto bytes = random_bytes(1000);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 1000u);
  const auto tail = std::span<const std::byte>(*bytes).subspan(768);
  EXPECT_TRUE(std::any_of(tail.begin(), tail.end(), [](std::byte b) { return b != std::byte{0}; }));
  EXPECT_NE(*random_bytes(32), *random_bytes(32));
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(1'700'000'000'999);
  EXPECT_EQ(clock.now(), 1'700'000'000u);
  clock.sleep_ms(1);
  EXPECT_EQ(clock.now(), 1'700'000'001u);
  clock.set_seconds(5);
  EXPECT_EQ(clock.now_ms(), 5000u);

  SystemClock system;
  EXPECT_GT(system.now(), 1'600'000'000u);
  const auto ms = system.now_ms();
  EXPECT_LE(ms / 1000, system.now());
}

TEST(Clock, APauseEndsAtItsDeadlineOnAWakeOrOnAStop) {
  using namespace std::chrono_literals;
  BlockingPause pause;
  // A wake that came first ends the next wait at once, and only that one.
  pause.wake();
  auto started = SteadyClock::now();
  pause.until(started + 10s, {});
  EXPECT_LT(SteadyClock::now() - started, 5s);
  started = SteadyClock::now();
  pause.until(started + 20ms, {});
  EXPECT_GE(SteadyClock::now() - started, 20ms);

  started = SteadyClock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(10ms);
    pause.wake();
  });
  pause.until(started + 10s, {});
  waker.join();
  EXPECT_LT(SteadyClock::now() - started, 5s);

  std::stop_source stop;
  started = SteadyClock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  pause.until(started + 10s, stop.get_token());
  stopper.join();
  EXPECT_LT(SteadyClock::now() - started, 5s);
}

}  // namespace
}  // namespace vexo
