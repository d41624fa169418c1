#pragma once

// The wall clock as an interface, so that rules about expiry and freshness can be tested with
// a clock the test controls.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace vexo {

// The monotonic clock of waits and deadlines; Clock below is the wall clock.
using SteadyClock = std::chrono::steady_clock;

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since the Unix epoch (fractions dropped; 0 for a time before the epoch).
  virtual std::uint64_t now() const = 0;
  // Whole milliseconds since the Unix epoch, with the same rules.
  virtual std::uint64_t now_ms() const = 0;
  // Waits `ms` milliseconds; returns at once for 0.
  virtual void sleep_ms(std::uint64_t ms) = 0;
};

// The system's real-time clock; keeps no state.
class SystemClock final : public Clock {
 public:
  std::uint64_t now() const override;
  std::uint64_t now_ms() const override;
  // Resumes with the remaining time when a signal interrupts the sleep.
  void sleep_ms(std::uint64_t ms) override;
};

// A clock that only moves when told to; sleeping advances it instead of waiting. Safe to use
// from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t start_ms = 0) : ms_(start_ms) {}

  std::uint64_t now() const override { return now_ms() / 1000; }
  std::uint64_t now_ms() const override { return ms_.load(); }
  void sleep_ms(std::uint64_t ms) override { advance_ms(ms); }

  void set_ms(std::uint64_t ms) { ms_.store(ms); }
  void set_seconds(std::uint64_t seconds) { set_ms(seconds * 1000); }
  void advance_ms(std::uint64_t ms) { ms_.fetch_add(ms); }

 private:
  std::atomic<std::uint64_t> ms_;
};

// A wait on one thread that another thread can end early.
class Pause {
 public:
  virtual ~Pause() = default;
  // Returns at `deadline`, on a stop request, or once `wake` has been called since the last
  // return (at once when it was called before).
  virtual void until(SteadyClock::time_point deadline, const std::stop_token& stop) = 0;
  // Any thread.
  virtual void wake() = 0;
};

// The pause that blocks its thread. An event loop has its own, which serves the loop's events
// while the time passes.
class BlockingPause final : public Pause {
 public:
  void until(SteadyClock::time_point deadline, const std::stop_token& stop) override;
  void wake() override;

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool woken_ = false;
};

}  // namespace vexo
