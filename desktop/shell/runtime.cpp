#include "shell/runtime.hpp"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <list>

namespace vexo::shell {

void AsyncRuntime::Workers::start(unsigned count) {
  for (unsigned i = 0; i < std::max(count, 1u); ++i) {
    threads.emplace_back([context = context.get()] {
      auto work = asio::make_work_guard(*context);
      context->run();
    });
  }
}

void AsyncRuntime::Workers::halt() {
  context->stop();
  for (auto& thread : threads) thread.join();
  threads.clear();
}

AsyncRuntime::AsyncRuntime(unsigned threads, unsigned blocking_threads) {
  tasks_.start(threads);
  blocking_.start(blocking_threads);
}

AsyncRuntime::~AsyncRuntime() {
  stop();
}

asio::any_io_executor AsyncRuntime::executor() {
  std::scoped_lock lock(mutex_);
  return tasks_.context->get_executor();
}

asio::any_io_executor AsyncRuntime::blocking() {
  std::scoped_lock lock(mutex_);
  return blocking_.context->get_executor();
}

void AsyncRuntime::stop() {
  Workers tasks;
  Workers blocking;
  {
    // From here on the executors handed out are those of contexts that never run.
    std::scoped_lock lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    std::swap(tasks, tasks_);
    std::swap(blocking, blocking_);
  }
  // Off the lock: a job still running may ask for an executor, and releasing a task may
  // release the last handle of its owner. A blocking job still running finishes here and
  // queues its task's resumption on the halted task context, which is still alive.
  tasks.halt();
  blocking.halt();
  // The pool's queued jobs go first: a suspended task they hold unwinds through the task
  // context.
  blocking.context.reset();
  tasks.context.reset();
}

std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "the task failed";
  }
}

// --- AsyncLock --------------------------------------------------------------------------------

// A waiter parks on a timer that never expires; the grant cancels the wait. The timer's pending
// wait belongs to the waiter's I/O context, so a context that is destroyed destroys the waiting
// task with it, and the ticket's destructor takes the waiter out of the queue.
struct AsyncLock::Core {
  struct Ticket {
    Ticket(std::shared_ptr<Core> owner, const asio::any_io_executor& executor)
        : core(std::move(owner)), timer(executor, asio::steady_timer::time_point::max()) {}
    ~Ticket() {
      std::unique_lock lock(core->mutex);
      if (queued) {
        core->queue.erase(position);
      } else if (granted && !taken) {
        lock.unlock();
        core->release();
      }
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    std::shared_ptr<Core> core;
    asio::steady_timer timer;
    std::list<Ticket*>::iterator position;
    bool queued = false;   // under core->mutex
    bool granted = false;  // under core->mutex
    bool taken = false;    // the waiting task's own
  };

  // Hands the lock to the first waiter, or frees it.
  void release() {
    std::scoped_lock lock(mutex);
    if (queue.empty()) {
      held = false;
      return;
    }
    Ticket* next = queue.front();
    queue.pop_front();
    next->queued = false;
    next->granted = true;
    next->timer.cancel();
  }

  mutable std::mutex mutex;
  bool held = false;
  std::list<Ticket*> queue;
};

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

void AsyncLock::Guard::release() {
  if (auto core = std::exchange(core_, nullptr)) core->release();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto waiting = timer.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
}

AsyncLock::AsyncLock() : core_(std::make_shared<Core>()) {}

AsyncLock::Guard AsyncLock::try_acquire() {
  std::scoped_lock lock(core_->mutex);
  if (core_->held) return Guard();
  core_->held = true;
  return Guard(core_);
}

asio::awaitable<AsyncLock::Guard> AsyncLock::acquire() {
  if (auto guard = try_acquire(); guard.owns_lock()) co_return guard;
  auto core = core_;
  auto executor = co_await asio::this_coro::executor;
  Core::Ticket ticket(core, executor);
  {
    std::scoped_lock lock(core->mutex);
    if (!core->held) {
      core->held = true;
      ticket.granted = true;
    } else {
      ticket.position = core->queue.insert(core->queue.end(), &ticket);
      ticket.queued = true;
    }
  }
  // The wait starts under the lock's mutex, so a grant cannot slip in between the check and
  // the wait; the timer is touched only under that mutex.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&ticket](auto handler) {
        std::scoped_lock lock(ticket.core->mutex);
        if (ticket.granted) {
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, std::move(handler));
          return;
        }
        ticket.timer.async_wait([handler = std::move(handler)](const asio::error_code&) mutable {
          std::move(handler)();
        });
      },
      asio::use_awaitable);
  ticket.taken = true;
  co_return Guard(core);
}

std::size_t AsyncLock::waiting() const {
  std::scoped_lock lock(core_->mutex);
  return core_->queue.size();
}

}  // namespace vexo::shell
