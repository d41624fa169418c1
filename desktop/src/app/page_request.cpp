/*
 * Looks up fields and query parameters in a request already read, and turns a handler's answer
 * into the bytes sent for it. Both lookups scan in order and stop at the first match. Nothing here
 * keeps state between calls.
 */
#include "app/page_request.hpp"

#include <fmt/format.h>

#include "vexo/foundation/http.hpp"
#include "vexo/foundation/http_request.hpp"
#include "vexo/foundation/url.hpp"

namespace vexo::desktop {
namespace {

// Why an answer that is not a success and that its handler left without a body was given.
std::string_view refusal_reason(int status) {
  switch (status) {
    case 400:
      return "the request is not one this server reads";
    case 403:
      return "this request is not allowed here";
    case 404:
      return "there is nothing at this address";
    case 405:
      return "this address takes no request of this method";
    case 413:
      return "the request's body is too large";
    default:
      return status >= 500 ? "the server could not answer this request" : "the request is refused";
  }
}

}  // namespace

std::optional<std::string_view> PageRequest::field(std::string_view name) const {
  for (const auto& [field_name, value] : fields) {
    // The view points into `fields`, so it holds only while the request lives unchanged.
    if (http::same_field_name(field_name, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto end = query.find('&');
    const auto parameter = query.substr(0, end);
    const auto equals = parameter.find('=');
    // Split first, decoded after: "%61=1" matches "a", and an encoded "&" or "=" stays within its
    // name or value.
    if (percent_decode(parameter.substr(0, equals)) == name) {
      // "a" alone gives an empty string, not nullopt; "a=1=2" gives "1=2".
      return equals == std::string_view::npos ? std::string()
                                              : percent_decode(parameter.substr(equals + 1));
    }
    // For the last parameter `end` is npos, and `end + 1` would wrap to 0, removing nothing and
    // looping forever.
    query.remove_prefix(end == std::string_view::npos ? query.size() : end + 1);
  }
  return std::nullopt;
}

std::string written_answer(const PageAnswer& answer, bool head_only) {
  const auto status = static_cast<std::uint16_t>(answer.status);
  const bool success = answer.status >= 200 && answer.status < 300;
  std::string own_reason;
  const std::string* body = &answer.body;
  std::string_view type = answer.content_type;
  // A bare 404 gets a 33-byte line, newline included, and its type is replaced to match.
  if (!success && answer.body.empty()) {
    own_reason = fmt::format("{}\n", refusal_reason(answer.status));
    body = &own_reason;
    type = "text/plain; charset=utf-8";
  }
  std::string out = fmt::format("HTTP/1.1 {}\r\n", http::status_text(status));
  if (!type.empty()) out += fmt::format("Content-Type: {}\r\n", type);
  out += fmt::format(
      "Content-Length: {}\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
      "Connection: close\r\n",
      body->size());
  for (const auto& [name, value] : answer.headers) out += fmt::format("{}: {}\r\n", name, value);
  out += "\r\n";
  // For HEAD, Content-Length still counts the body left out here.
  if (!head_only) out += *body;
  return out;
}

}  // namespace vexo::desktop
