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
                                                             const RuntimeRpcLimits& limits) {
  http::Request request;
  request.method = "POST";
  request.url = fmt::format("http://{}/internal/runtime/rpc/{}", control.address, method);
  request.headers = {{"Authorization", "Bearer " + control.token},
                     {"Content-Type", "application/json"}};
  json::Object body;
  body.emplace_back("args", args);
  request.body = json::write_compact(json::Value(std::move(body)));
  http::Options options;
  options.timeout = limits.timeout;
  options.max_body_bytes = limits.max_body_bytes;
  auto failed = [&](std::string_view why) {
    return std::unexpected(fmt::format("native runtime {} request failed: {}", method, why));
  };
  auto response = http::perform(request, options);
  if (!response) return failed(response.error().message);
  if (response->body_over_cap) {
    return failed(fmt::format("the response exceeds {} bytes", limits.max_body_bytes));
  }
  if (response->body_failure) return failed(response->body_failure->message);
  auto value = json::parse(response->body);
  if (!value) {
    return std::unexpected(
        fmt::format("native runtime {} response was not JSON: {}", method, value.error().text()));
  }
  if (response->status >= 200 && response->status <= 299) {
    if (value->is_object()) {
      if (const auto* result = value->find("result")) return *result;
    }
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
                                                                     RuntimeRpcLimits limits) {
  auto control = state.runtime_control();
  if (!control) co_return std::unexpected(std::string(kRuntimeNotInitializedText));
  if (control->stopped) {
    if (auto stopped = control->stopped()) co_return std::unexpected(std::move(*stopped));
  }
  auto calling = shell::run_blocking(
      std::move(pool),
      [control = std::move(*control), method = std::move(method), args = std::move(args),
       limits]() { return runtime_rpc_blocking(control, method, args, limits); });
  co_return co_await std::move(calling);
}

}  // namespace vexo::desktop::package_center
