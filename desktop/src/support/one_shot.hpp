#pragma once

// A one-shot hand-over of a value from the main thread (or a platform completion it starts) to
// a waiting task. The first value sent is the only one delivered, whether the task waits already
// or not yet; later ones are dropped. The sending end sends its `closed` value when it is dropped
// unsent (its closure discarded unrun, a platform completion released uncalled), and a wait with
// a limit ends with its `timed_out` value when the limit passes first, so a task never waits on
// a main thread that will not answer.

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "shell/runtime.hpp"
#include "shell/shell.hpp"

namespace vexo::desktop {

template <class T>
class OneShot {
 public:
  using Receive = std::function<void(T)>;

  void send(T value) {
    Receive receive;
    {
      std::scoped_lock lock(mutex_);
      if (delivered_) return;
      if (!receive_) {
        if (!pending_) pending_.emplace(std::move(value));
        return;
      }
      delivered_ = true;
      receive = std::exchange(receive_, nullptr);
    }
    receive(std::move(value));
  }

  // `receive` gets the value once: now, when one was sent already, or when it is sent.
  void attach(Receive receive) {
    std::optional<T> pending;
    {
      std::scoped_lock lock(mutex_);
      if (delivered_) return;
      if (!pending_) {
        receive_ = std::move(receive);
        return;
      }
      delivered_ = true;
      pending = std::exchange(pending_, std::nullopt);
    }
    receive(std::move(*pending));
  }

 private:
  std::mutex mutex_;
  Receive receive_;
  std::optional<T> pending_;
  bool delivered_ = false;
};

template <class T>
class OneShotSender {
 public:
  OneShotSender(std::shared_ptr<OneShot<T>> channel, T closed)
      : channel_(std::move(channel)), closed_(std::move(closed)) {}
  ~OneShotSender() { channel_->send(std::move(closed_)); }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  void send(T value) { channel_->send(std::move(value)); }

 private:
  std::shared_ptr<OneShot<T>> channel_;
  T closed_;
};

// How long a wait may last, and what it answers when that passes first.
template <class T>
struct WaitLimit {
  std::chrono::milliseconds limit;
  T timed_out;
};

// Suspends the task (not its thread) until the channel delivers, or `limit` passes.
template <class T>
asio::awaitable<T> receive_one(std::shared_ptr<OneShot<T>> channel,
                               std::optional<WaitLimit<T>> limit = std::nullopt) {
  auto executor = co_await asio::this_coro::executor;
  auto receive = asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [&](auto handler) {
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        if (!limit) {
          channel->attach(
              [waiting](T value) { shell::detail::resume(std::move(*waiting), std::move(value)); });
          return;
        }
        // On a strand of its own, so that its expiry and a cancel never run at once.
        auto timer =
            std::make_shared<asio::steady_timer>(asio::make_strand(executor), limit->limit);
        timer->async_wait(
            [channel, timed_out = std::move(limit->timed_out)](const std::error_code& error) {
              if (!error) channel->send(timed_out);
            });
        channel->attach([waiting, timer](T value) {
          // The timer is touched only on its own strand; the value may come from the main
          // thread.
          asio::post(timer->get_executor(), [timer] { timer->cancel(); });
          shell::detail::resume(std::move(*waiting), std::move(value));
        });
      },
      asio::use_awaitable);
  co_return co_await std::move(receive);
}

// What a hand-over from the main thread answers when the main thread gives no value of its own.
template <class T>
struct HandOffAnswers {
  // The sending end was dropped unsent.
  T closed;
  // The shell refused to run the closure, for the shell's reason.
  std::function<T(std::string)> unposted;
  // No limit: the task waits until the sending end is used or dropped.
  std::optional<WaitLimit<T>> limit;
};

// The answers of a hand-over whose value is an outcome with a text error: the texts of a wait
// that passes `limit` and of a sending end dropped unsent, and the shell's reason for refusing
// the closure, passed through `unposted`.
template <class V>
HandOffAnswers<std::expected<V, std::string>> text_answers(
    std::chrono::milliseconds limit, std::string timed_out, std::string closed,
    std::function<std::string(std::string)> unposted = [](std::string reason) { return reason; }) {
  using T = std::expected<V, std::string>;
  return HandOffAnswers<T>{T(std::unexpected(std::move(closed))),
                           [unposted = std::move(unposted)](std::string reason) -> T {
                             return std::unexpected(unposted(std::move(reason)));
                           },
                           WaitLimit<T>{limit, T(std::unexpected(std::move(timed_out)))}};
}

// Runs `start` on the main thread with the sending end and waits for its value.
template <class T>
asio::awaitable<T> from_main_thread(
    shell::App app, HandOffAnswers<T> answers,
    std::function<void(const std::shared_ptr<OneShotSender<T>>&)> start) {
  auto channel = std::make_shared<OneShot<T>>();
  auto sender = std::make_shared<OneShotSender<T>>(channel, std::move(answers.closed));
  auto posted = app.run_on_main_thread([sender, start = std::move(start)] { start(sender); });
  // Sent before the sender is dropped here, so that a refused hand-over answers with its own
  // text rather than with the dropped sender's.
  if (!posted) sender->send(answers.unposted(std::move(posted.error())));
  sender.reset();
  auto receiving = receive_one(std::move(channel), std::move(answers.limit));
  co_return co_await std::move(receiving);
}

}  // namespace vexo::desktop
