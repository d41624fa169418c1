/*
 * Gives wall-clock time as whole seconds since the epoch, with earlier times given as 0, and
 * sleeps for a requested number of milliseconds.
 */
#include "vexo/ns_client/clock.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>

namespace vexo::ns {

std::uint64_t SystemClock::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

void SystemClock::sleep_ms(std::uint64_t milliseconds) {
  if (milliseconds == 0) return;
  timespec remaining{static_cast<std::time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1'000'000L};
  // An interrupted nanosleep stores the unslept time back into remaining, so the loop resumes the
  // sleep rather than restarting it.
  while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
  }
}

}  // namespace vexo::ns
