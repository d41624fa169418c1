// The registry's exchange lock as the document commands and the window clean-up tasks hold it:
// first come, first served, waiting without a thread, and released on every way out of a task,
// on a real async runtime.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <future>
#include <numeric>
#include <stdexcept>

#include "custody_fixture.hpp"

namespace vexo::desktop {
namespace {

using namespace custody_test;
using namespace std::chrono_literals;

// A generous limit against a hang, not a speed check.
constexpr auto kPatience = 10s;

bool eventually(const std::function<bool()>& done) {
  auto limit = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A document exchange of the kind the commands run: the exchange lock across the whole
// exchange, registry operations inside it, and a pause standing for the runtime host's reply.
asio::awaitable<void> exchange(DesktopWindows& windows, int number, std::mutex& mutex,
                               std::vector<int>& order, std::atomic<int>& inside,
                               std::atomic<bool>& overlapped) {
  auto guard = co_await windows.exchange_lock().acquire();
  if (inside.fetch_add(1) != 0) overlapped = true;
  auto path = fs::path("/d") / std::to_string(number);
  auto claimed = windows.claim_document("main", path);
  asio::steady_timer reply(co_await asio::this_coro::executor, 1ms);
  co_await reply.async_wait(asio::use_awaitable);
  if (claimed && !*claimed) windows.release_document("main", path);
  inside.fetch_sub(1);
  std::scoped_lock record(mutex);
  order.push_back(number);
}

TEST(ExchangeLock, AHundredExchangesOnTwoThreadsRunOneAtATimeInArrivalOrder) {
  auto windows = registry_with(1);
  shell::AsyncRuntime runtime(2, 1);
  auto held = windows->exchange_lock().try_acquire();
  ASSERT_TRUE(held.owns_lock());

  constexpr int kExchanges = 100;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inside = 0;
  std::atomic<bool> overlapped = false;
  for (int i = 0; i < kExchanges; ++i) {
    asio::co_spawn(runtime.executor(), exchange(*windows, i, mutex, order, inside, overlapped),
                   asio::detached);
    ASSERT_TRUE(eventually(
        [&] { return windows->exchange_lock().waiting() == static_cast<std::size_t>(i + 1); }));
  }
  // A hundred suspended waiters hold neither of the two threads: other work still runs, and
  // the registry answers meanwhile, since no registry operation takes the exchange lock.
  std::promise<void> ran;
  asio::post(runtime.executor(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(outcome(windows->claim_document("main", "/d/outside")), "none");

  held.release();
  ASSERT_TRUE(eventually([&] {
    std::scoped_lock record(mutex);
    return order.size() == kExchanges;
  }));
  std::vector<int> expected(kExchanges);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(windows->custody().opens, opens({{"/d/outside", "main"}}));
  EXPECT_TRUE(eventually([&] { return windows->exchange_lock().try_acquire().owns_lock(); }));
}

TEST(ExchangeLock, IsReleasedWhenItsHolderFails) {
  auto windows = registry_with(1);
  shell::AsyncRuntime runtime(2, 1);
  std::promise<std::string> failed;
  auto failing = [&]() -> asio::awaitable<void> {
    auto guard = co_await windows->exchange_lock().acquire();
    (void)windows->claim_document("main", "/d/a");
    throw std::runtime_error("the runtime host answered garbage");
  };
  asio::co_spawn(runtime.executor(), failing, [&](std::exception_ptr failure) {
    failed.set_value(shell::exception_text(failure));
  });
  auto failure = failed.get_future();
  ASSERT_EQ(failure.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(failure.get(), "the runtime host answered garbage");

  std::promise<void> next;
  auto follower = [&]() -> asio::awaitable<void> {
    auto guard = co_await windows->exchange_lock().acquire();
    next.set_value();
  };
  asio::co_spawn(runtime.executor(), follower, asio::detached);
  EXPECT_EQ(next.get_future().wait_for(kPatience), std::future_status::ready);
  // The failure was the task's, not the registry's: the registry is not poisoned.
  EXPECT_EQ(outcome(windows->claim_document("main", "/d/a")), "held by main");
}

// A clean-up task suspended inside its exchange when the runtime stops at exit is destroyed
// there; its guard lets the next waiter in.
TEST(ExchangeLock, IsReleasedWhenTheRuntimeDropsItsSuspendedHolder) {
  auto windows = registry_with(1);
  shell::AsyncRuntime survivors(2, 1);
  std::promise<void> next;
  {
    shell::AsyncRuntime stopping(2, 1);
    std::promise<void> holding;
    auto holder = [&]() -> asio::awaitable<void> {
      auto guard = co_await windows->exchange_lock().acquire();
      holding.set_value();
      asio::steady_timer reply(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await reply.async_wait(asio::use_awaitable);
    };
    asio::co_spawn(stopping.executor(), holder, asio::detached);
    ASSERT_EQ(holding.get_future().wait_for(kPatience), std::future_status::ready);
    auto waiter = [&]() -> asio::awaitable<void> {
      auto guard = co_await windows->exchange_lock().acquire();
      next.set_value();
    };
    asio::co_spawn(survivors.executor(), waiter, asio::detached);
    ASSERT_TRUE(eventually([&] { return windows->exchange_lock().waiting() == 1; }));
    stopping.stop();
  }
  EXPECT_EQ(next.get_future().wait_for(kPatience), std::future_status::ready);
}

}  // namespace
}  // namespace vexo::desktop
