/*
 * Admits operations to a queue and suspends each until it gets the queue's lock, then returns a
 * Turn that keeps what was gained. A call's first turn passes the count in join, the lock, and a
 * check that its caller is still there; later turns and tasks go straight to the lock. The table
 * holds weak pointers, so the turns and waiting coroutines keep a queue alive.
 */
#include "support/turns.hpp"

#include <fmt/format.h>

#include "support/desktop_log.hpp"

namespace vexo::desktop {

// what_ is declared before refusal_, so it is already set when the text is formatted from it.
TurnQueue::TurnQueue(std::string what)
    : what_(std::move(what)),
      refusal_(fmt::format("too many calls are waiting for {}; ask again later", what_)) {}

TurnQueue::Place::~Place() {
  // A moved-from Place holds null, so one join lowers the count once.
  if (queue_) queue_->held_.fetch_sub(1, std::memory_order_acq_rel);
}

std::optional<TurnQueue::Place> TurnQueue::join() {
  auto held = held_.load(std::memory_order_acquire);
  do {
    // A failed exchange reloads held, so the bound is tested again: of two calls that both read
    // 63, one makes it 64 and the other gets nullopt.
    if (held >= kTurnQueueAtMost) return std::nullopt;
  } while (!held_.compare_exchange_weak(held, held + 1, std::memory_order_acq_rel));
  return Place(this);
}

std::shared_ptr<TurnQueue> TurnQueues::of(const std::string& key, std::string_view what) {
  std::scoped_lock lock(mutex_);
  // One entry for each key an operation holds or awaits: a handful at a time.
  std::erase_if(queues_, [](const auto& entry) { return entry.second.expired(); });
  auto& entry = queues_[key];
  // A new key starts with an empty weak pointer, whose lock() is null, so it falls through to
  // creation.
  if (auto queue = entry.lock()) return queue;
  auto queue = std::make_shared<TurnQueue>(std::string(what));
  entry = queue;
  return queue;
}

asio::awaitable<std::expected<Turn, std::string>> call_turn(const shell::IpcCall& call,
                                                            std::shared_ptr<TurnQueue> queue) {
  // What the task needs of the call is copied: the call may be moved while the task waits.
  auto caller = call.caller;
  const auto command = call.command;
  auto place = queue->join();
  if (!place) {
    if (caller) caller->refuse_unrun();
    report_refused(command, queue->refusal());
    co_return std::unexpected(queue->refusal());
  }
  // Trying first means the caller is told of waiting only when the lock is taken.
  auto guard = queue->lock().try_acquire();
  if (!guard.owns_lock()) {
    if (caller) caller->waits_for_turn();
    auto acquiring = queue->lock().acquire();
    guard = co_await std::move(acquiring);
  }
  if (caller && caller->gone()) {
    report_dropped_unrun(command, *queue);
    co_return std::unexpected(std::string(kDroppedUnrunText));
  }
  // The place points into the queue, so the Turn declares its queue pointer first and destroys it
  // last.
  co_return Turn(std::move(queue), std::move(*place), std::move(guard));
}

asio::awaitable<Turn> later_call_turn(const shell::IpcCall& call,
                                      std::shared_ptr<TurnQueue> queue) {
  auto caller = call.caller;
  auto guard = queue->lock().try_acquire();
  if (!guard.owns_lock()) {
    if (caller) caller->waits_for_turn();
    auto acquiring = queue->lock().acquire();
    guard = co_await std::move(acquiring);
  }
  // Without a place, this turn leaves held_ unchanged.
  co_return Turn(std::move(queue), std::nullopt, std::move(guard));
}

asio::awaitable<Turn> task_turn(std::shared_ptr<TurnQueue> queue) {
  auto acquiring = queue->lock().acquire();
  auto guard = co_await std::move(acquiring);
  co_return Turn(std::move(queue), std::nullopt, std::move(guard));
}

void report_dropped_unrun(std::string_view command, const TurnQueue& queue) {
  if (!log_enabled()) return;
  emit_log(LogLevel::Info,
           fmt::format("{} on {} was dropped unrun: its caller had gone before its turn", command,
                       queue.what()));
}

void report_refused(std::string_view command, std::string_view reason) {
  if (!log_enabled()) return;
  emit_log(LogLevel::Info, fmt::format("{} was refused unrun: {}", command, reason));
}

}  // namespace vexo::desktop
