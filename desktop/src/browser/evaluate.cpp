// What the automation calls ask of a surface's page and of its native view: one evaluation of a
// script whose completion value comes back as JSON text, and the view's history availability.
// Both hand their work to the main thread and wait for the answer on a one-shot channel with a
// time limit; the waiting task holds no thread, and an answer that comes after the limit finds
// the channel closed and is dropped.

#include <fmt/format.h>

#include <functional>
#include <memory>

#include "browser/surfaces.hpp"
#include "support/one_shot.hpp"

namespace vexo::desktop::browser_surfaces {
namespace {

Outcome<json::Value> read_page_answer(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) {
    return std::unexpected(std::string("browser automation result exceeds 2 MiB"));
  }
  auto parsed = json::parse(text);
  if (!parsed) {
    return std::unexpected(
        fmt::format("browser automation returned invalid JSON: {}", parsed.error().text()));
  }
  const auto* ok = parsed->find("ok");
  if (ok && ok->is_bool() && ok->as_bool()) {
    const auto* value = parsed->find("value");
    return value ? *value : json::Value();
  }
  const auto* error = parsed->find("error");
  if (error && error->is_string()) return std::unexpected(error->as_string());
  return std::unexpected(std::string("browser automation failed"));
}

}  // namespace

asio::awaitable<Outcome<json::Value>> evaluate_json(shell::App app, std::string label,
                                                    std::string script, AutomationLimits limits) {
  auto waiting = from_main_thread<Outcome<std::string>>(
      app,
      text_answers<std::string>(
          limits.evaluation, "browser automation timed out", "browser automation callback closed",
          [](std::string reason) {
            return fmt::format("failed to start browser automation: {}", reason);
          }),
      [app, label = std::move(label), script = std::move(script)](const auto& sender) mutable {
        auto started = app.backend().evaluate_script(
            label, std::move(script), [sender](std::expected<std::string, std::string> answer) {
              // A page that gives no completion value leaves the channel to close.
              if (answer) sender->send(std::move(*answer));
            });
        if (!started) {
          sender->send(std::unexpected(
              fmt::format("failed to start browser automation: {}", started.error())));
        }
      });
  auto text = co_await std::move(waiting);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return read_page_answer(*text, limits.result_bytes);
}

asio::awaitable<Outcome<shell::Backend::HistoryAvailability>> native_history_availability(
    shell::App app, std::string label, AutomationLimits limits) {
  using History = shell::Backend::HistoryAvailability;
  auto waiting = from_main_thread<Outcome<History>>(
      app,
      text_answers<History>(limits.history, "Native Browser history did not respond.",
                            "Native Browser history was closed."),
      [app, label = std::move(label)](const auto& sender) mutable {
        sender->send(app.backend().webview_history(label));
      });
  co_return co_await std::move(waiting);
}

}  // namespace vexo::desktop::browser_surfaces
