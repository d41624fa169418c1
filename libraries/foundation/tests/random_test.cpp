#include "vexo/foundation/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>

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

}  // namespace
}  // namespace vexo
