/*
 * Gives tasks a shared or an exclusive hold in arrival order, suspending those that cannot have it
 * yet. acquire() takes the hold at once or queues a Ticket that lives in its coroutine frame;
 * release() and a departing Ticket grant from the front and wake the task through its timer. The
 * counts, the queue and the tickets' queued and granted flags change only under Core::mutex. The
 * hold passes from Ticket to Guard when the task resumes, so one of the two gives it back.
 */
#include "package_center/operation_gate.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <list>
#include <mutex>

namespace vexo::desktop::package_center {

// A waiter parks on a timer that never expires and the grant cancels the wait, as the shell's
// AsyncLock does; a ticket destroyed while queued leaves the queue, one destroyed after its
// grant but before its task resumed hands the grant back.
struct OperationGate::Core {
  struct Ticket {
    Ticket(std::shared_ptr<Core> owner, const asio::any_io_executor& executor, bool is_writer)
        : core(std::move(owner)),
          timer(executor, asio::steady_timer::time_point::max()),
          writer(is_writer) {}
    ~Ticket() {
      std::unique_lock lock(core->mutex);
      if (queued) {
        core->queue.erase(position);
        // A writer leaving the front can unblock those behind it: with one reader holding and
        // writer, reader queued, the queued reader is admitted now.
        core->grant_waiters();
      } else if (granted && !taken) {
        // release() locks the same non-recursive mutex, so it must be let go first.
        lock.unlock();
        core->release(writer);
      }
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    std::shared_ptr<Core> core;
    asio::steady_timer timer;
    bool writer;
    std::list<Ticket*>::iterator position;
    bool queued = false;
    bool granted = false;
    bool taken = false;
  };

  bool admits(bool writer) const { return writer ? !writer_held && readers == 0 : !writer_held; }
  void take(bool writer) {
    if (writer) {
      writer_held = true;
    } else {
      ++readers;
    }
  }
  // Under the mutex: grants waiters from the front while the front one is admitted.
  void grant_waiters() {
    // With the gate free and reader, reader, writer, reader queued, two are granted: readers
    // becomes 2, the writer is not admitted and the loop stops, leaving the last reader in its
    // place.
    while (!queue.empty() && admits(queue.front()->writer)) {
      Ticket* next = queue.front();
      queue.pop_front();
      take(next->writer);
      next->queued = false;
      next->granted = true;
      next->timer.cancel();
    }
  }
  void release(bool writer) {
    std::scoped_lock lock(mutex);
    if (writer) {
      writer_held = false;
    } else {
      --readers;
    }
    grant_waiters();
  }

  mutable std::mutex mutex;
  std::size_t readers = 0;
  bool writer_held = false;
  std::list<Ticket*> queue;
};

OperationGate::Guard& OperationGate::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    writer_ = other.writer_;
  }
  return *this;
}

void OperationGate::Guard::release() {
  // Emptying core_ first makes a second release, or the destructor after an explicit one, do
  // nothing.
  if (auto core = std::exchange(core_, nullptr)) core->release(writer_);
}

OperationGate::OperationGate() : core_(std::make_shared<Core>()) {}

asio::awaitable<OperationGate::Guard> OperationGate::read() {
  return acquire(false);
}

asio::awaitable<OperationGate::Guard> OperationGate::write() {
  return acquire(true);
}

asio::awaitable<OperationGate::Guard> OperationGate::acquire(bool writer) {
  auto core = core_;
  auto executor = co_await asio::this_coro::executor;
  Core::Ticket ticket(core, executor, writer);
  {
    std::scoped_lock lock(core->mutex);
    // admits() alone would let a new reader pass a queued writer while other readers hold the
    // gate; the empty-queue test prevents that.
    if (core->queue.empty() && core->admits(writer)) {
      core->take(writer);
      ticket.granted = true;
    } else {
      ticket.position = core->queue.insert(core->queue.end(), &ticket);
      ticket.queued = true;
    }
  }
  auto granted = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&ticket](auto handler) {
        // A grant can arrive after queueing but before the wait starts, when cancel() has nothing
        // to end. Testing granted under the mutex keeps that wake-up from being lost.
        std::scoped_lock lock(ticket.core->mutex);
        if (ticket.granted) {
          auto handler_executor = asio::get_associated_executor(handler);
          asio::post(handler_executor, std::move(handler));
          return;
        }
        ticket.timer.async_wait([handler = std::move(handler)](const asio::error_code&) mutable {
          std::move(handler)();
        });
      },
      asio::use_awaitable);
  co_await std::move(granted);
  ticket.taken = true;
  co_return Guard(core, writer);
}

std::size_t OperationGate::waiting() const {
  std::scoped_lock lock(core_->mutex);
  return core_->queue.size();
}

}  // namespace vexo::desktop::package_center
