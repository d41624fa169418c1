#pragma once

// The wall clock as the client sees it, behind an interface so that time rules are testable.

#include <cstdint>

namespace vexo::ns {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since the Unix epoch.
  virtual std::uint64_t now() = 0;
  virtual void sleep_ms(std::uint64_t milliseconds) = 0;
};

class SystemClock final : public Clock {
 public:
  // A clock set before the epoch reads 0.
  std::uint64_t now() override;
  // Resumes after signals until the whole time has passed; 0 returns at once.
  void sleep_ms(std::uint64_t milliseconds) override;
};

}  // namespace vexo::ns
