/*
 * Sends one call to the runtime host and reduces the HTTP reply to a JSON value or one line of
 * error text. runtime_rpc first checks that a control is attached and that the host has not
 * stopped, then hands the work to the pool, where runtime_rpc_blocking makes the exchange and
 * reads the reply. Neither of them retries.
 */
#include "package_center/runtime_control.hpp"

#include <fmt/format.h>

#include <utility>

#include "package_center/state.hpp"
#include "shell/runtime.hpp"
#include "vexo/foundation/http.hpp"

namespace vexo::desktop::package_center {
std::expected<json::Value, std::string> runtime_rpc_blocking(const RuntimeControl& control,
                                                             std::string_view method,
                                                             const json::Value& args,
                                                             const RuntimeHostLimits& limits) {
  auto response = runtime_rpc_exchange(control.address, control.token, method, args, limits);
  if (!response) return std::unexpected(std::move(response.error()));
  // The body is parsed before the status is looked at, so an error reply that is not JSON is
  // reported as such, without its status.
  auto value = json::parse(response->body);
  if (!value) {
    return std::unexpected(
        fmt::format("native runtime {} response was not JSON: {}", method, value.error().text()));
  }
  if (response->status >= 200 && response->status <= 299) {
    if (value->is_object()) {
      if (const auto* result = value->find("result")) return *result;
    }
    // A 2xx reply without a "result" is still a success and gives a default value.
    return json::Value();
  }
  std::string text = "runtime request failed";
  if (value->is_object()) {
    const auto* error = value->find("error");
    const auto* message = error && error->is_object() ? error->find("message") : nullptr;
    if (message && message->is_string()) text = std::string(message->as_string());
  }
  return std::unexpected(
      fmt::format("native runtime {} {}: {}", method, http::status_text(response->status), text));
}

asio::awaitable<std::expected<json::Value, std::string>> runtime_rpc(PackageCenterState& state,
                                                                     asio::any_io_executor pool,
                                                                     std::string method,
                                                                     json::Value args,
                                                                     RuntimeHostLimits limits) {
  auto control = state.runtime_control();
  if (!control) co_return std::unexpected(std::string(kRuntimeNotInitializedText));
  // The callback is optional; when it returns a text, that text is the error and no request is
  // sent.
  if (control->stopped) {
    if (auto stopped = control->stopped()) co_return std::unexpected(std::move(*stopped));
  }
  // The closure owns all it needs, so the pool thread does not touch the state.
  auto calling = shell::run_blocking(
      std::move(pool),
      [control = std::move(*control), method = std::move(method), args = std::move(args),
       limits]() { return runtime_rpc_blocking(control, method, args, limits); });
  co_return co_await std::move(calling);
}

}  // namespace vexo::desktop::package_center
