#pragma once

// The shell's async runtime: an I/O context run by a fixed set of task threads, and beside it a
// bounded blocking pool for file, process and network waits. Tasks are Asio coroutines or
// handlers on the task executor; a task that must wait on something that holds a thread hands
// that work to the pool (run_blocking) and is resumed on its own executor with the result.
// Stopping ends every pending wait and destroys every suspended task.
//
// AsyncLock orders tasks without holding threads: its waiters are suspended coroutines.

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vexo::shell {

class AsyncRuntime {
 public:
  AsyncRuntime(unsigned threads, unsigned blocking_threads);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  asio::any_io_executor executor();
  // At most `blocking_threads` jobs run at once; later ones wait in arrival order.
  asio::any_io_executor blocking();
  // Joins the task threads, then the blocking threads (a job already running finishes; queued
  // ones never run), then destroys every task that is still suspended, releasing what it holds
  // (tasks keep application handles, which would otherwise keep the shell alive). Work handed
  // over afterwards never runs. Called from outside the workers; idempotent.
  void stop();

 private:
  // One I/O context and the threads that run it.
  struct Workers {
    std::unique_ptr<asio::io_context> context = std::make_unique<asio::io_context>();
    std::vector<std::thread> threads;
    void start(unsigned count);
    // Stops the context and joins the threads; the context's pending work stays alive.
    void halt();
  };

  std::mutex mutex_;
  Workers tasks_;
  Workers blocking_;
  bool stopped_ = false;
};

// The text of a failure that escaped a job or a task.
std::string exception_text(const std::exception_ptr& failure);

namespace detail {

template <class T>
struct IsTextExpected : std::false_type {};
template <class T>
struct IsTextExpected<std::expected<T, std::string>> : std::true_type {};

// Resumes a suspended task with `value`, on the task's own executor.
template <class Handler, class Value>
void resume(Handler handler, Value value) {
  auto executor = asio::get_associated_executor(handler);
  asio::post(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
    std::move(handler)(std::move(value));
  });
}

}  // namespace detail

// Runs `work` on the blocking pool and resumes the awaiting task with its outcome; an exception
// escaping the work becomes the outcome's failure text. A job that the stopping pool drops
// unrun takes the suspended task down with it.
template <class F>
requires detail::IsTextExpected<std::invoke_result_t<F&>>::value auto run_blocking(
    asio::any_io_executor pool, F work) {
  using Outcome = std::invoke_result_t<F&>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      [pool](auto handler, F work) {
        asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
          Outcome outcome = [&]() -> Outcome {
            try {
              return work();
            } catch (...) {
              return std::unexpected(exception_text(std::current_exception()));
            }
          }();
          detail::resume(std::move(handler), std::move(outcome));
        });
      },
      asio::use_awaitable, std::move(work));
}

// Suspends the task (not its thread) for `duration` on its own executor's timer.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

// A first-come, first-served lock for tasks. `co_await lock.acquire()` suspends the task (not
// its thread) until every earlier waiter has had and released the lock, then returns the guard
// that holds it. The guard releases on destruction, also when its task is destroyed suspended
// at runtime stop; a waiter destroyed there leaves the queue, or passes on a grant it had not
// taken up yet. Waiters may come from any executor; each resumes on its own.
class AsyncLock {
  struct Core;

 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : core_(std::move(other.core_)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }
    bool owns_lock() const { return core_ != nullptr; }
    // Lets the next waiter in; a second call does nothing.
    void release();

   private:
    friend class AsyncLock;
    explicit Guard(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  AsyncLock();
  asio::awaitable<Guard> acquire();
  // The guard now, when the lock is free and nobody waits.
  Guard try_acquire();
  // Tasks suspended in acquire().
  std::size_t waiting() const;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vexo::shell
