#include "vexo/foundation/clock.hpp"

#include <time.h>

#include <cerrno>

namespace vexo {

namespace {

constexpr std::uint64_t kMsPerSecond = 1000;
constexpr long kNsPerMs = 1'000'000;

timespec realtime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

}  // namespace

std::uint64_t SystemClock::now() const {
  const auto time = realtime();
  return time.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(time.tv_sec);
}

std::uint64_t SystemClock::now_ms() const {
  const auto time = realtime();
  if (time.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(time.tv_sec) * kMsPerSecond +
         static_cast<std::uint64_t>(time.tv_nsec / kNsPerMs);
}

void SystemClock::sleep_ms(std::uint64_t ms) {
  if (ms == 0) return;
  timespec remaining{.tv_sec = static_cast<time_t>(ms / kMsPerSecond),
                     .tv_nsec = static_cast<long>(ms % kMsPerSecond) * kNsPerMs};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

void BlockingPause::until(SteadyClock::time_point deadline, const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, stop, deadline, [this] { return woken_; });
  woken_ = false;
}

void BlockingPause::wake() {
  {
    std::scoped_lock lock(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

}  // namespace vexo
