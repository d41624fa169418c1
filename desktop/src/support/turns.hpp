#pragma once

// Turns on a resource whose operations must not run at once (a local store, a workspace's
// runtime intent). An operation that waited for a lock on a thread of the blocking pool held that
// thread while another operation of the same resource wrote, and a burst of writes on a slow disk
// held every thread of the pool, leaving the other resources and commands queued behind it. So
// each resource has a queue of its own (TurnQueue), on which an operation waiting for its turn is
// a suspended task, holding no thread: only the one whose turn it is runs, on the blocking pool.
//
// A queue bounds its own waiting: it holds at most kTurnQueueAtMost calls, the one whose turn it
// is among them, and refuses one more before anything of it runs ("too many calls are waiting for
// <the resource>; ask again later"), telling the call's way in, which answers it as a busy server
// does. That bound is the only one a waiting call meets: a call that is to wait for its turn
// tells its way in first (shell::CallerPresence::waits_for_turn), which gives back meanwhile the
// place it took for the call and holds no thread for it (the page server holds only its
// connection), so that no resource's backlog takes what the calls of another need, and a caller
// is refused for its own queue's backlog, never for another's. What bounds the calls waiting in
// all queues together is the number of queues (one for each store, the logging settings, the
// Package Center's activation, runtime check and development preparation, the document exchanges,
// the browser sessions, and the runtime intent of each approved workspace) times
// kTurnQueueAtMost.
//
// A call whose caller has gone while it waited for its turn (the page that made it reloaded, a
// client gave up) is dropped unrun when its turn comes: nobody would read its answer, and a
// caller that retries would otherwise queue a second copy behind the first. The desktop's log says
// so. A caller is taken as gone as its way in sees it: the page server sees an HTTP/1.1 caller
// that closes its connection go, but cannot tell an HTTP/1.0 caller that closes from one that
// only shuts its sending side and reads on, so the operation of an HTTP/1.0 caller that closes
// runs in its turn and its answer goes nowhere; one that resets its connection has gone
// (page_server.hpp).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "shell/runtime.hpp"
#include "shell/shell.hpp"

namespace vexo::desktop {

// The calls one queue holds at once, the one whose turn it is among them.
inline constexpr std::size_t kTurnQueueAtMost = 64;

// The answer of an operation dropped unrun because its caller had gone before its turn.
inline constexpr std::string_view kDroppedUnrunText =
    "the call was not carried out: its caller had gone before its turn";

// The turns of one resource; any thread.
class TurnQueue {
 public:
  // `what` names the resource in refusals and in the log: "the conversation store".
  explicit TurnQueue(std::string what);
  TurnQueue(const TurnQueue&) = delete;
  TurnQueue& operator=(const TurnQueue&) = delete;

  // A place among the calls the queue holds, given back when it goes.
  class Place {
   public:
    Place(Place&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
    Place& operator=(Place&&) = delete;
    ~Place();

   private:
    friend class TurnQueue;
    explicit Place(TurnQueue* queue) : queue_(queue) {}
    TurnQueue* queue_;
  };
  // A place, or nullopt when kTurnQueueAtMost calls are held already.
  std::optional<Place> join();

  shell::AsyncLock& lock() { return lock_; }
  const std::string& what() const { return what_; }
  // "too many calls are waiting for <what>; ask again later"
  const std::string& refusal() const { return refusal_; }

 private:
  shell::AsyncLock lock_;
  std::atomic<std::size_t> held_ = 0;
  const std::string what_;
  const std::string refusal_;
};

// The queues of resources, one for each key (a directory) that an operation holds or awaits: kept
// while one does, and let go with the last. Any thread.
class TurnQueues {
 public:
  // The queue of `key`, named `what` when it is made.
  std::shared_ptr<TurnQueue> of(const std::string& key, std::string_view what);

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<TurnQueue>, std::less<>> queues_;
};

// Records in the desktop's log that `command` was dropped unrun on `queue`, or refused for
// `reason`.
void report_dropped_unrun(std::string_view command, const TurnQueue& queue);
void report_refused(std::string_view command, std::string_view reason);

// A turn on a queue, held while it lives: a call's, with its place among those the queue holds,
// or a task's, without one.
class Turn {
 public:
  Turn(std::shared_ptr<TurnQueue> queue, std::optional<TurnQueue::Place> place,
       shell::AsyncLock::Guard guard)
      : queue_(std::move(queue)), place_(std::move(place)), guard_(std::move(guard)) {}

 private:
  std::shared_ptr<TurnQueue> queue_;
  std::optional<TurnQueue::Place> place_;
  shell::AsyncLock::Guard guard_;
};

// The call's turn on `queue`, once every call before it has had its own; the call's way in
// decides whether its caller can leave (a window's own call never does). A call beyond the
// queue's bound is refused at once (its way in told); one that must wait tells its way in, which
// gives back the call's place meanwhile; one whose caller has gone before its turn is dropped
// unrun. Each failure is the call's answer. The call is copied from, not kept.
asio::awaitable<std::expected<Turn, std::string>> call_turn(const shell::IpcCall& call,
                                                            std::shared_ptr<TurnQueue> queue);

// A further turn on `queue` of a call that has had one already in its command: what the command
// began has run, so the call is neither refused nor dropped as unrun, and takes no place of the
// queue's bound. Its way in is told when it must wait, as for any turn.
asio::awaitable<Turn> later_call_turn(const shell::IpcCall& call, std::shared_ptr<TurnQueue> queue);

// `work` on the blocking pool in the call's turn on `queue` (call_turn). `work` returns an
// expected with text errors; a failure escaping it is its text.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> in_call_turn(shell::App& app,
                                                          const shell::IpcCall& call,
                                                          std::shared_ptr<TurnQueue> queue,
                                                          Work work) {
  auto pool = app.blocking();
  auto waiting = call_turn(call, std::move(queue));
  auto turn = co_await std::move(waiting);
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  auto running = shell::run_blocking(std::move(pool), std::move(work));
  co_return co_await std::move(running);
}

// The turn on `queue` of work already under way that is not a call of its own (a job's step, a
// window's clean-up), once every call and task before it has had its own: it takes no place of
// the queue's bound, and is never refused.
asio::awaitable<Turn> task_turn(std::shared_ptr<TurnQueue> queue);

// `work` on `pool` in a task's turn on `queue` (task_turn).
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> in_turn(asio::any_io_executor pool,
                                                     std::shared_ptr<TurnQueue> queue, Work work) {
  auto waiting = task_turn(std::move(queue));
  auto turn = co_await std::move(waiting);
  auto running = shell::run_blocking(std::move(pool), std::move(work));
  co_return co_await std::move(running);
}

}  // namespace vexo::desktop
