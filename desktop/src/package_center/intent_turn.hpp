#pragma once

// How a path of the Package Center waits for its turns: a workspace's runtime intent turn
// (PackageCenterState::runtime_intent_queue), whose file work runs on the blocking pool
// (in_intent_turn), and the turns of the activation and of the runtime check (turn_on), which
// the path holds across its own awaits. A command's call waits as a call (call_turn, in_call_turn):
// a burst of calls is bounded by the queue and refused beyond it, a call that waits gives back its
// way in's place, and one whose caller has gone is dropped unrun. A step of work already under way
// waits as a step (task_turn, in_turn), never refused: a job's step and the start-up restore. A
// call's later turns, once what it asked for has run and its answer must say what that did, are
// never refused either, but tell the call's way in when they wait (later_call_turn).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "shell/shell.hpp"
#include "support/turns.hpp"

namespace vexo::desktop::package_center {

class IntentTurn {
 public:
  // `call` is the running command's own call, which outlives the command's body.
  static IntentTurn of_call(shell::App& app, const shell::IpcCall& call) {
    return IntentTurn(Kind::Call, &call, app.blocking());
  }
  static IntentTurn of_step(asio::any_io_executor pool) {
    return IntentTurn(Kind::Step, nullptr, std::move(pool));
  }

  // The blocking pool, where the path's other file work runs too.
  const asio::any_io_executor& pool() const { return pool_; }
  // The same path's later turns.
  IntentTurn later() const {
    return IntentTurn(call_ ? Kind::LaterCall : Kind::Step, call_, pool_);
  }

  // The path's turn on `queue`, held while the Turn lives: a call's (call_turn), whose failure
  // is the call's answer, or a later one's or a step's, which never fail.
  friend asio::awaitable<std::expected<Turn, std::string>> turn_on(
      IntentTurn turn, std::shared_ptr<TurnQueue> queue) {
    switch (turn.kind_) {
      case Kind::Call: {
        auto waiting = call_turn(*turn.call_, std::move(queue));
        co_return co_await std::move(waiting);
      }
      case Kind::LaterCall: {
        auto waiting = later_call_turn(*turn.call_, std::move(queue));
        co_return co_await std::move(waiting);
      }
      case Kind::Step:
        break;
    }
    auto waiting = task_turn(std::move(queue));
    co_return co_await std::move(waiting);
  }

  // `work` on the pool once `queue` gives the path its turn.
  template <class Work>
  friend asio::awaitable<std::invoke_result_t<Work&>> in_intent_turn(
      IntentTurn turn, std::shared_ptr<TurnQueue> queue, Work work) {
    auto waiting = turn_on(turn, std::move(queue));
    auto held = co_await std::move(waiting);
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto running = shell::run_blocking(std::move(turn.pool_), std::move(work));
    co_return co_await std::move(running);
  }

 private:
  enum class Kind { Call, LaterCall, Step };
  IntentTurn(Kind kind, const shell::IpcCall* call, asio::any_io_executor pool)
      : kind_(kind), call_(call), pool_(std::move(pool)) {}

  Kind kind_;
  const shell::IpcCall* call_;
  asio::any_io_executor pool_;
};

}  // namespace vexo::desktop::package_center
