#pragma once

// The desktop's one client of the runtime host. Every exchange with it (the frame and Package
// Center runtime calls, the document requests, the shutdown requests) goes to its loopback
// address with the RPC token as a bearer credential, within the bounds its road passes, and
// refuses a token that would break the request's head before anything is sent. The roads keep
// their own texts around the failures told here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vexo/foundation/json.hpp"

namespace vexo::desktop {

inline constexpr std::string_view kRuntimeTokenLineBreakText =
    "runtime RPC token cannot contain a line break";

// Bounds of one exchange with the runtime host. Each road passes its own: what it holds while
// it waits decides how long it may wait, and what it reads decides how much.
struct RuntimeHostLimits {
  std::chrono::milliseconds connect_timeout{};
  // Raw exchanges only: each send and each read; a peer silent this long ends the exchange.
  // The HTTP client's exchanges are bounded by the connect limit and the deadline alone.
  std::chrono::milliseconds io_timeout{};
  std::chrono::milliseconds deadline{};  // the whole exchange
  std::size_t max_reply_bytes = 0;
};

// The shutdown's bounds: it runs on every exit path, so none of its requests may hang it; the
// connect, each send and read, and the whole exchange are timed, and the reply is capped.
inline constexpr RuntimeHostLimits kShutdownRequestLimits{
    .connect_timeout = std::chrono::seconds{1},
    .io_timeout = std::chrono::seconds{1},
    .deadline = std::chrono::seconds{5},
    .max_reply_bytes = std::size_t{8} << 20};

// The token travels in a header line: a carriage return or a line feed in it would end that
// line early and let the rest be read as headers of their own.
std::expected<void, std::string> check_runtime_token(std::string_view token);

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
};

enum class RuntimeHostFailureKind : std::uint8_t {
  TokenRefused,  // the token holds a line break; nothing was sent
  NoAnswer,      // no answer came: the HTTP client's text
  BodyBroken,    // the answer's body did not arrive whole: the HTTP client's text
  ReplyOverCap,  // the answer's body went past the cap: "the reply exceeds {cap} bytes"
};

struct RuntimeHostFailure {
  RuntimeHostFailureKind kind = RuntimeHostFailureKind::NoAnswer;
  std::string text;
};

// POSTs `body` (JSON) to "http://{address}{path}" through the foundation's HTTP client: the
// answer with its status, whatever the status, or why none came. Blocking.
std::expected<HttpReply, RuntimeHostFailure> post_to_runtime_host(std::string_view address,
                                                                  std::string_view token,
                                                                  std::string_view path,
                                                                  std::string body,
                                                                  const RuntimeHostLimits& limits);

// A runtime call: POSTs {"args": args} to /internal/runtime/rpc/{method}. A failure reads
// "native runtime {method} request failed: {why}"; judging the answer is the caller's.
std::expected<HttpReply, std::string> runtime_rpc_exchange(std::string_view address,
                                                           std::string_view token,
                                                           std::string_view method,
                                                           json::Value args,
                                                           const RuntimeHostLimits& limits);

// One authenticated request over a fresh loopback connection, written and read on the socket
// itself. The shutdown's requests are fixed byte for byte (a Host of 127.0.0.1 whatever the
// port, a content type and length even without a body, "Connection: close") and their reply is
// everything until the peer closes, its head not interpreted beyond the status: no length, no
// chunks, any protocol word and any number as the status. An HTTP client would add, check and
// decode what this exchange must leave alone. Blocking.
std::expected<HttpReply, std::string> runtime_http_request(
    std::string_view address, std::string_view token, std::string_view method,
    std::string_view path, std::string_view body,
    const RuntimeHostLimits& limits = kShutdownRequestLimits);

}  // namespace vexo::desktop
