#pragma once

// What the tests of the Package Center's turns share: a queue's turn held from the test, as a
// long activation, check or preparation holds it, and the callers of calls that come through a
// way in whose caller can leave (the page server's), which see when a call waits for its turn.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <utility>

#include "package_center_test_support.hpp"
#include "shell/runtime.hpp"
#include "shell/shell.hpp"
#include "support/turns.hpp"

namespace vexo::desktop::testing {

// The turn of `queue`, held from construction until it goes or is let go.
class HeldTurn {
 public:
  explicit HeldTurn(std::shared_ptr<TurnQueue> queue)
      : queue_(std::move(queue)), turn_(queue_->lock().try_acquire()) {
    EXPECT_TRUE(turn_.owns_lock());
  }
  // Whether `calls` wait for the turn, within a generous limit.
  bool awaited_by(std::size_t calls) const {
    return package_center::testing::eventually([&] { return queue_->lock().waiting() == calls; },
                                               std::chrono::seconds(30));
  }
  void let_go() { turn_.release(); }

 private:
  std::shared_ptr<TurnQueue> queue_;
  shell::AsyncLock::Guard turn_;
};

// Callers whose way in counts the calls that told it they wait for their turn: the way in gives
// back such a call's place then.
class TurnCallers {
 public:
  std::shared_ptr<shell::CallerPresence> next() {
    return std::make_shared<shell::CallerPresence>(
        shell::CallerPresence::Admission{}, shell::CallerPresence::Look{},
        [told = told_] { told->fetch_add(1, std::memory_order_acq_rel); });
  }
  // Whether `calls` told their way in so, within a generous limit.
  bool told(std::size_t calls) const {
    return package_center::testing::eventually(
        [&] { return told_->load(std::memory_order_acquire) == calls; }, std::chrono::seconds(30));
  }
  std::size_t told_now() const { return told_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> told_ = std::make_shared<std::atomic<std::size_t>>(0);
};

template <class T>
bool is_answered(std::future<T>& answer) {
  return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace vexo::desktop::testing
