/*
 * Turns the callback-style file dialog into something a coroutine can await. The coroutine's
 * handler moves into a shared Reply, which the posted closure and the dialog's callback keep
 * alive.
 */
#include "support/native_dialog.hpp"

#include <asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "shell/runtime.hpp"

namespace vexo::desktop {

asio::awaitable<std::optional<std::vector<std::string>>> show_native_file_dialog(
    shell::App app, shell::FileDialog dialog) {
  using Picked = std::optional<std::vector<std::string>>;
  auto answered = asio::async_initiate<const asio::use_awaitable_t<>&, void(Picked)>(
      [app](auto handler, shell::FileDialog dialog) {
        using Handler = decltype(handler);
        // Answers once: with the dialog's answer, or as cancelled when the main thread drops
        // the request unrun.
        struct Reply {
          std::optional<Handler> handler;
          void complete(Picked picked) {
            // Taking the handler out first makes a second call, including the destructor's, do
            // nothing.
            if (auto pending = std::exchange(handler, std::nullopt)) {
              shell::detail::resume(std::move(*pending), std::move(picked));
            }
          }
          // Runs when the last holder lets go. Without it, a request dropped unanswered would
          // leave the coroutine suspended for good.
          ~Reply() { complete(std::nullopt); }
        };
        auto reply = std::make_shared<Reply>();
        reply->handler.emplace(std::move(handler));
        auto posted = app.run_on_main_thread([app, reply, dialog = std::move(dialog)]() mutable {
          app.backend().show_file_dialog(
              std::move(dialog), [reply](Picked picked) { reply->complete(std::move(picked)); });
        });
        // A refused post means no dialog will open, so the wait ends as cancelled.
        if (!posted) reply->complete(std::nullopt);
      },
      asio::use_awaitable, std::move(dialog));
  co_return co_await std::move(answered);
}

}  // namespace vexo::desktop
