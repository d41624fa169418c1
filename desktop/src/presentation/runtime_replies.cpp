// What the runtime host's replies to the desktop's requests mean: the reply's "result", or the
// failure that its status and body tell.

#include <fmt/format.h>

#include "presentation/frame_leases.hpp"
#include "vexo/foundation/http.hpp"

namespace vexo::desktop {
namespace {

// The text at /error/message when it is a string.
std::optional<std::string> error_message(const json::Value& body) {
  if (!body.is_object()) return std::nullopt;
  const auto* error = body.find("error");
  if (!error || !error->is_object()) return std::nullopt;
  const auto* message = error->find("message");
  if (!message || !message->is_string()) return std::nullopt;
  return std::string(message->as_string());
}

}  // namespace

std::string status_line_text(std::uint16_t status) {
  return http::status_text(status);
}

commands::Outcome<json::Value> runtime_rpc_result(std::string_view method, std::uint16_t status,
                                                  std::string_view body) {
  auto reply = json::parse(body);
  if (!reply) {
    return std::unexpected(
        fmt::format("native runtime {} response was not JSON: {}", method, reply.error().text()));
  }
  if (status < 200 || status > 299) {
    return std::unexpected(fmt::format("native runtime {} {}: {}", method, status_line_text(status),
                                       error_message(*reply).value_or("runtime request failed")));
  }
  const json::Value* result = reply->is_object() ? reply->find("result") : nullptr;
  if (!result) {
    return std::unexpected(fmt::format("native runtime {} response omitted result", method));
  }
  return *result;
}

}  // namespace vexo::desktop
