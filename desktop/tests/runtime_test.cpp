// The runtime's blocking pool and its lock for tasks, on real threads: tasks run on an
// AsyncRuntime, and a runtime that is stopped destroys what is still suspended on it.

#include "shell/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vexo::shell {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds; false after a generous limit (a hang, not a speed check).
bool eventually(const std::function<bool()>& done) {
  auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    // The condition is tested before the clock, so it runs at least once and costs no sleep when
    // it already holds.
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

template <class T>
bool ready(const std::future<T>& future) {
  return future.wait_for(10s) == std::future_status::ready;
}

// Takes the lock, then reports that it did.
asio::awaitable<void> take(AsyncLock& lock, std::shared_ptr<std::promise<void>> granted) {
  // The guard lives until the coroutine's frame goes, so the lock is still held for a moment after
  // granted is set. A test that wants the lock next has to poll for it.
  auto guard = co_await lock.acquire();
  granted->set_value();
}

// A task that takes the lock, and the word that it did.
struct Taker {
  // Shared between this struct and the task. If the task is destroyed before it gets the lock, the
  // copy here keeps the promise alive, so granted stays unready; a promise that died unset would
  // make it ready with a broken-promise error.
  std::shared_ptr<std::promise<void>> promise = std::make_shared<std::promise<void>>();
  std::future<void> granted = promise->get_future();
  template <class ExecutionContextOrExecutor>
  void start(AsyncLock& lock, ExecutionContextOrExecutor&& where) const {
    asio::co_spawn(where, take(lock, promise), asio::detached);
  }
};

TEST(AsyncLock, GrantsAHundredWaitersInArrivalOrderOneAtATime) {
  AsyncRuntime runtime(4, 1);
  AsyncLock lock;
  auto held = lock.try_acquire();
  ASSERT_TRUE(held.owns_lock());
  EXPECT_FALSE(lock.try_acquire().owns_lock());

  constexpr int kWaiters = 100;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inside = 0;
  std::atomic<bool> overlapped = false;
  std::promise<void> all_done;
  for (int i = 0; i < kWaiters; ++i) {
    // The lambda itself is handed to co_spawn, not the awaitable it returns, so that the closure
    // with its copy of i lives as long as the coroutine reading it.
    auto waiter = [&, i]() -> asio::awaitable<void> {
      auto guard = co_await lock.acquire();
      // fetch_add returns the count before the addition: 0 for a lone holder, 1 or more if another
      // is inside.
      if (inside.fetch_add(1) != 0) overlapped = true;
      // Hand the thread to others while holding the lock.
      auto executor = co_await asio::this_coro::executor;
      asio::steady_timer pause(executor, 1ms);
      co_await pause.async_wait(asio::use_awaitable);
      // This must come before the guard goes at the end of the body, or the next holder could
      // still see 1 and report an overlap.
      inside.fetch_sub(1);
      std::scoped_lock record(mutex);
      order.push_back(i);
      if (order.size() == kWaiters) all_done.set_value();
    };
    asio::co_spawn(runtime.executor(), waiter, asio::detached);
    // Arrival order is the order in which the waiters join the queue.
    ASSERT_TRUE(eventually([&] { return lock.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  held.release();
  held.release();  // a second release does nothing
  ASSERT_TRUE(ready(all_done.get_future()));
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(lock.waiting(), 0u);
  // The last waiter sets all_done while it still holds its guard, hence the polling.
  EXPECT_TRUE(eventually([&] { return lock.try_acquire().owns_lock(); }));
}

TEST(AsyncLock, AHolderDestroyedMidWaitAtStopLetsTheNextWaiterIn) {
  AsyncLock lock;
  // The waiter has a runtime of its own, so stopping the holder's runtime leaves it able to
  // resume.
  AsyncRuntime waiters(1, 1);
  Taker waiter;
  {
    AsyncRuntime holders(1, 1);
    std::promise<void> holding;
    auto holder = [&]() -> asio::awaitable<void> {
      auto guard = co_await lock.acquire();
      holding.set_value();
      auto executor = co_await asio::this_coro::executor;
      // The timer does not expire within the test. The coroutine can leave this wait only by being
      // destroyed, and its guard's destructor is then what frees the lock.
      asio::steady_timer forever(executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    };
    asio::co_spawn(holders.executor(), holder, asio::detached);
    ASSERT_TRUE(ready(holding.get_future()));
    waiter.start(lock, waiters.executor());
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
    EXPECT_NE(waiter.granted.wait_for(20ms), std::future_status::ready);
    holders.stop();
  }
  EXPECT_TRUE(ready(waiter.granted));
}

TEST(AsyncLock, AWaiterDestroyedAtStopLeavesTheQueue) {
  AsyncLock lock;
  auto held = lock.try_acquire();
  AsyncRuntime survivors(1, 1);
  Taker first, second;
  {
    AsyncRuntime stopping(1, 1);
    first.start(lock, stopping.executor());
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
    second.start(lock, survivors.executor());
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));
    stopping.stop();
    // Checked without polling: stop() must have destroyed the suspended task by the time it
    // returns. An entry left at the head of the queue would take the grant meant for the second
    // waiter.
    EXPECT_EQ(lock.waiting(), 1u);
  }
  held.release();
  EXPECT_TRUE(ready(second.granted));
  EXPECT_TRUE(eventually([&] { return lock.try_acquire().owns_lock(); }));
}

// A waiter to whom the lock was handed, destroyed before it could resume, hands it on.
TEST(AsyncLock, AGrantNotTakenUpPassesToTheNextWaiter) {
  AsyncLock lock;
  auto held = lock.try_acquire();
  AsyncRuntime survivors(1, 1);
  Taker first, second;
  {
    // A context that is only ever polled: the granted waiter's resumption stays queued.
    asio::io_context idle;
    first.start(lock, idle);
    // Nothing else runs this context, so one poll takes the task as far as its wait for the lock,
    // and the count can be checked at once.
    idle.poll();
    ASSERT_EQ(lock.waiting(), 1u);
    second.start(lock, survivors.executor());
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));
    // The release takes the first waiter off the queue, 2 to 1, but its resumption stays in idle.
    // Leaving the scope destroys idle and the waiter with it, and the lock must then go to the
    // second.
    held.release();
    EXPECT_EQ(lock.waiting(), 1u);
  }
  EXPECT_TRUE(ready(second.granted));
  EXPECT_NE(first.granted.wait_for(0s), std::future_status::ready);
}

TEST(BlockingPool, AJobBeyondTheBoundWaitsForAThreadToFree) {
  constexpr int kThreads = 3;
  AsyncRuntime runtime(1, kThreads);
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::thread::id> threads(kThreads + 1);
  auto record = [&](std::string event) {
    std::scoped_lock lock(mutex);
    events.push_back(std::move(event));
  };
  std::vector<std::promise<void>> release(kThreads);
  std::atomic<int> started = 0;
  for (int i = 0; i < kThreads; ++i) {
    asio::post(runtime.blocking(), [&, i, go = release[i].get_future()] {
      threads[i] = std::this_thread::get_id();
      ++started;
      go.wait();
      record("finished " + std::to_string(i));
    });
  }
  // All three threads must be occupied before the fourth job is posted, or it could start on an
  // idle one.
  ASSERT_TRUE(eventually([&] { return started == kThreads; }));
  std::promise<void> last_ran;
  asio::post(runtime.blocking(), [&] {
    threads[kThreads] = std::this_thread::get_id();
    record("started last");
    last_ran.set_value();
  });
  release[0].set_value();
  ASSERT_TRUE(ready(last_ran.get_future()));
  // Read without the mutex: last_ran is set after both entries are written, and the other two jobs
  // are still blocked on their futures.
  EXPECT_EQ(events, (std::vector<std::string>{"finished 0", "started last"}));
  EXPECT_EQ(std::set(threads.begin(), threads.begin() + kThreads).size(), 3u);
  EXPECT_EQ(threads[kThreads], threads[0]);
  for (int i = 1; i < kThreads; ++i) release[i].set_value();
  runtime.stop();
  // The two entries above plus "finished 1" and "finished 2": stop() has to let running jobs end
  // before it returns.
  EXPECT_EQ(events.size(), 4u);
}

TEST(BlockingPool, RunBlockingResumesTheTaskWithTheOutcome) {
  AsyncRuntime runtime(1, 1);
  std::thread::id pool_thread;
  // The pool has one thread, which runs this job before those posted later, so its id is known
  // when the cases compare against it.
  asio::post(runtime.blocking(), [&] { pool_thread = std::this_thread::get_id(); });

  struct Case {
    std::function<std::expected<int, std::string>()> work;
    std::expected<int, std::string> outcome;
  };
  for (const auto& [work, outcome] : {
           Case{[] { return 7; }, 7},
           Case{[]() -> std::expected<int, std::string> { return std::unexpected("refused"); },
                std::unexpected("refused")},
           Case{[]() -> std::expected<int, std::string> { throw std::runtime_error("disk gone"); },
                std::unexpected("disk gone")},
       }) {
    std::promise<std::expected<int, std::string>> result;
    std::thread::id worked_on, resumed_on, task_thread;
    auto task = [&]() -> asio::awaitable<void> {
      task_thread = std::this_thread::get_id();
      auto job = run_blocking(runtime.blocking(), [&] {
        worked_on = std::this_thread::get_id();
        return work();
      });
      auto out = co_await std::move(job);
      resumed_on = std::this_thread::get_id();
      // Set last, so that the thread ids written above are visible to the test once the future is
      // ready.
      result.set_value(std::move(out));
    };
    asio::co_spawn(runtime.executor(), task, asio::detached);
    auto answered = result.get_future();
    ASSERT_TRUE(ready(answered));
    EXPECT_EQ(answered.get(), outcome);
    EXPECT_EQ(worked_on, pool_thread);
    EXPECT_EQ(resumed_on, task_thread);
  }
}

}  // namespace
}  // namespace vexo::shell
