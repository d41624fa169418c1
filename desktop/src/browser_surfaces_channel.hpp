#pragma once

// A one-shot channel from the main thread (or a window's handler) to a waiting task: the first
// value sent is the only one delivered; one sent before the task waits is kept for it. The
// sending end closes the channel with its `closed` value when it is dropped unsent, and the
// wait ends with its `timed_out` value when its limit passes first. Later values are dropped.

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/runtime.hpp"
#include "shell/shell.hpp"

namespace vexo::desktop::browser_surfaces {

template <class T>
class Channel {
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
class Sender {
 public:
  Sender(std::shared_ptr<Channel<T>> channel, T closed)
      : channel_(std::move(channel)), closed_(std::move(closed)) {}
  ~Sender() { channel_->send(std::move(closed_)); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  void send(T value) { channel_->send(std::move(value)); }

 private:
  std::shared_ptr<Channel<T>> channel_;
  T closed_;
};

// Suspends the task (not its thread) until the channel delivers or `limit` passes.
template <class T>
asio::awaitable<T> receive_within(std::shared_ptr<Channel<T>> channel,
                                  std::chrono::milliseconds limit, T timed_out) {
  auto executor = co_await asio::this_coro::executor;
  auto receive = asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [&](auto handler) {
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        // On a strand of its own, so that its expiry and a cancel never run at once.
        auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(executor), limit);
        timer->async_wait(
            [channel, timed_out = std::move(timed_out)](const std::error_code& error) {
              if (!error) channel->send(timed_out);
            });
        channel->attach([waiting, timer](T value) {
          asio::post(timer->get_executor(), [timer] { timer->cancel(); });
          shell::detail::resume(std::move(*waiting), std::move(value));
        });
      },
      asio::use_awaitable);
  co_return co_await std::move(receive);
}

// The texts of a main-thread read that does not answer in time or whose sender is dropped.
struct Answers {
  std::string timed_out;
  std::string closed;
};

// Runs `start` on the main thread with the sending end and waits at most `limit` for its value.
// A closure the shell refuses to run answers the shell's text through `unposted`.
template <class V>
asio::awaitable<std::expected<V, std::string>> from_main_thread(
    shell::App app, std::chrono::milliseconds limit, Answers answers,
    std::function<std::string(std::string)> unposted,
    std::function<void(shell::App&, const std::shared_ptr<Sender<std::expected<V, std::string>>>&)>
        start) {
  auto channel = std::make_shared<Channel<std::expected<V, std::string>>>();
  auto sender = std::make_shared<Sender<std::expected<V, std::string>>>(
      channel, std::unexpected(answers.closed));
  auto posted = app.run_on_main_thread([app, sender, start]() mutable { start(app, sender); });
  if (!posted) sender->send(std::unexpected(unposted(posted.error())));
  sender.reset();
  auto receiving =
      receive_within(std::move(channel), limit,
                     std::expected<V, std::string>(std::unexpected(std::move(answers.timed_out))));
  co_return co_await std::move(receiving);
}

}  // namespace vexo::desktop::browser_surfaces
