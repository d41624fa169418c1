/*
 * Sends requests to the runtime in two ways and returns the status and body of the reply. One goes
 * through the HTTP library and also carries the RPC calls; the other writes the request to a
 * loopback connection itself and reads until the peer closes. Both check the token before
 * connecting, because it becomes part of a header line. A reply with an error status is still a
 * success here, and judging it is left to the caller.
 */
#include "sidecars/runtime_host_client.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/http.hpp"
#include "vexo/foundation/loopback.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/text.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop {
namespace {

std::expected<files::Fd, std::string> connect_to(std::string_view address,
                                                 std::chrono::milliseconds timeout) {
  auto parsed = loopback::parse_address(address);
  if (!parsed) {
    // A malformed address gets a fixed text; other parse errors keep their own message.
    if (parsed.error().kind == loopback::ErrorKind::InvalidAddress)
      return std::unexpected(std::string("invalid socket address"));
    return std::unexpected(parsed.error().message);
  }
  auto connection = loopback::connect(*parsed, timeout);
  if (!connection) return std::unexpected(connection.error().message);
  return std::move(*connection);
}

// Everything until the peer closes, within the deadline and the cap; a peer silent for
// `io_timeout` ends it earlier.
std::expected<std::string, std::string> read_until_close(const files::Fd& connection,
                                                         std::size_t cap,
                                                         std::chrono::milliseconds io_timeout,
                                                         SteadyClock::time_point deadline) {
  // Two limits apply together: the deadline bounds the whole reading, the I/O timeout a silence of
  // the peer.
  auto reply = loopback::receive_to_end(connection, cap, {deadline, io_timeout});
  if (reply) return std::move(*reply);
  switch (reply.error().kind) {
    case loopback::ErrorKind::TooLarge:
      return std::unexpected(fmt::format("reply exceeds {} bytes", cap));
    case loopback::ErrorKind::TimedOut:
      return std::unexpected(
          fmt::format("no complete reply in time: {}", os_error_text(ETIMEDOUT)));
    default:
      return std::unexpected(reply.error().message);
  }
}

// Takes the status from the first line of the head: "HTTP/1.1 200 OK" splits into three fields and
// the second gives 200. The head has to be valid UTF-8, which runtime_http_request checks
// beforehand.
std::optional<std::uint16_t> status_of(std::string_view head) {
  auto line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Fields are separated by runs of white space; the status is the second one.
  std::vector<std::string> fields(1);
  for (auto point = Utf8CodePoints(line).begin(); !point.rest().empty();) {
    // The bytes of one code point are found as the difference between what remains before and
    // after it, so a character of several bytes is copied whole.
    auto next = std::next(point);
    auto encoding = point.rest().substr(0, point.rest().size() - next.rest().size());
    if (is_white_space(*point)) {
      // A new field is opened only after a non-empty one, so a run of spaces separates once and
      // leading spaces add nothing. A trailing space does leave an empty last field, which is why
      // the second field is tested for emptiness below.
      if (!fields.back().empty()) fields.emplace_back();
    } else {
      fields.back().append(encoding);
    }
    point = next;
  }
  // The first field is still empty only when the line held nothing but white space.
  if (!fields.empty() && fields.front().empty()) fields.erase(fields.begin());
  if (fields.size() < 2 || fields[1].empty()) return std::nullopt;
  std::uint16_t status = 0;
  auto [end, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), status);
  // The whole field must be a number that fits 16 bits: "200x" leaves a character over and "70000"
  // overflows, so both are refused. The range of HTTP statuses is not checked, so "7" would pass.
  if (ec != std::errc{} || end != fields[1].data() + fields[1].size()) return std::nullopt;
  return status;
}

}  // namespace

// A carriage return or line feed would end the Authorization line early and turn the rest of the
// token into further header text. Other characters are not checked here.
std::expected<void, std::string> check_runtime_token(std::string_view token) {
  if (token.find_first_of("\r\n") != std::string_view::npos)
    return std::unexpected(std::string(kRuntimeTokenLineBreakText));
  return {};
}

std::expected<HttpReply, RuntimeHostFailure> post_to_runtime_host(std::string_view address,
                                                                  std::string_view token,
                                                                  std::string_view path,
                                                                  std::string body,
                                                                  const RuntimeHostLimits& limits) {
  using Kind = RuntimeHostFailureKind;
  if (auto checked = check_runtime_token(token); !checked)
    return std::unexpected(RuntimeHostFailure{Kind::TokenRefused, std::move(checked.error())});
  http::Request request;
  request.method = "POST";
  request.url = fmt::format("http://{}{}", address, path);
  request.headers = {{"Authorization", fmt::format("Bearer {}", token)},
                     {"Content-Type", "application/json"}};
  request.body = std::move(body);
  http::Options options;
  options.connect_timeout = limits.connect_timeout;
  options.timeout = limits.deadline;
  options.max_body_bytes = limits.max_reply_bytes;
  auto response = http::perform(request, options);
  if (!response)
    return std::unexpected(RuntimeHostFailure{Kind::NoAnswer, std::move(response.error().message)});
  // Tested before the broken body, so that a reply over the cap keeps a kind of its own, which
  // runtime_rpc_exchange words differently.
  if (response->body_over_cap) {
    return std::unexpected(RuntimeHostFailure{
        Kind::ReplyOverCap, fmt::format("the reply exceeds {} bytes", limits.max_reply_bytes)});
  }
  if (response->body_failure) {
    return std::unexpected(
        RuntimeHostFailure{Kind::BodyBroken, std::move(response->body_failure->message)});
  }
  return HttpReply{response->status, std::move(response->body)};
}

// Wraps the arguments as {"args": ...} and posts them to the path of the method. The method name
// is inserted as it stands, so it must already be fit for a URL.
std::expected<HttpReply, std::string> runtime_rpc_exchange(std::string_view address,
                                                           std::string_view token,
                                                           std::string_view method,
                                                           json::Value args,
                                                           const RuntimeHostLimits& limits) {
  json::Object body;
  body.emplace_back("args", std::move(args));
  auto reply = post_to_runtime_host(address, token, fmt::format("/internal/runtime/rpc/{}", method),
                                    json::write_compact(json::Value(std::move(body))), limits);
  if (reply) return std::move(*reply);
  auto why = reply.error().kind == RuntimeHostFailureKind::ReplyOverCap
                 ? fmt::format("the response exceeds {} bytes", limits.max_reply_bytes)
                 : std::move(reply.error().text);
  return std::unexpected(fmt::format("native runtime {} request failed: {}", method, why));
}

std::expected<HttpReply, std::string> runtime_http_request(
    std::string_view address, std::string_view token, std::string_view method,
    std::string_view path, std::string_view body, const RuntimeHostLimits& limits) {
  if (auto checked = check_runtime_token(token); !checked)
    return std::unexpected(std::move(checked.error()));
  // Taken before connecting, so the time spent there counts: with a deadline of 10 s and a
  // connection that took 2 s, 8 s remain for writing and reading together.
  const auto deadline = SteadyClock::now() + limits.deadline;
  auto connection = connect_to(address, limits.connect_timeout);
  if (!connection)
    return std::unexpected(
        fmt::format("failed to connect to runtime at {}: {}", address, connection.error()));
  // Asking the peer to close the connection is what lets the reading below take the end of the
  // stream as the end of the reply. The method and path are inserted unescaped.
  auto head = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Type: "
      "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      method, path, token, body.size());
  for (auto part : {std::string_view(head), body}) {
    if (auto sent = loopback::send_all(*connection, part, {deadline, limits.io_timeout}); !sent)
      return std::unexpected("failed to write runtime request: " + sent.error().message);
  }
  auto reply = read_until_close(*connection, limits.max_reply_bytes, limits.io_timeout, deadline);
  if (!reply) return std::unexpected("failed to read runtime response: " + reply.error());
  // Covers head and body together, so a binary body is refused as well.
  if (!is_valid_utf8(*reply))
    return std::unexpected(
        std::string("failed to read runtime response: stream did not contain valid UTF-8"));
  // The first empty line ends the head. In "HTTP/1.1 200 OK\r\n\r\nhi" it is found at 15, and the
  // body starts 4 bytes later, at 19.
  auto split = reply->find("\r\n\r\n");
  if (split == std::string::npos)
    return std::unexpected(std::string("runtime returned an invalid HTTP response"));
  auto status = status_of(std::string_view(*reply).substr(0, split));
  if (!status) return std::unexpected(std::string("runtime returned an invalid HTTP status"));
  return HttpReply{*status, reply->substr(split + 4)};
}

}  // namespace vexo::desktop
