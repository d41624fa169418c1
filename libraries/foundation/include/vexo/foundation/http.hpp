#pragma once

// A blocking HTTP(S) client over libcurl with the restraint that talking to untrusted servers
// needs: time-outs on every request, a cap on the body, no redirects unless asked, no content
// decoding, system certificate verification, and the raw header lines of the answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::http {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderPairs headers;              // sent in this order
  std::optional<std::string> body;  // sent as it is
};

// Why no answer came: the kinds a caller may treat differently (a long poll that times out
// has nothing to report; a refused connection or a bad certificate is an error).
enum class FailureKind : std::uint8_t {
  Resolve,   // the host name did not resolve
  Connect,   // the connection was refused or could not be made
  Tls,       // handshake or certificate verification failed
  Timeout,   // the connect, the whole-request or the answer time-out elapsed
  Transfer,  // the connection broke, or the answer was not HTTP
  Stopped,   // the caller's stop request ended the transfer
  Other,
};

struct Failure {
  FailureKind kind = FailureKind::Other;
  std::string message;
};

// The values of all lines with this name (compared without regard to ASCII case), with
// surrounding spaces and tabs removed, in order. Lines without a colon have no name.
std::vector<std::string> header_values(const std::vector<std::string>& header_lines,
                                       std::string_view name);

struct Response {
  std::uint16_t status = 0;
  // Every header line of the final answer in order, without the status line and line ends.
  std::vector<std::string> header_lines;
  std::string body;
  // The body went past the cap: body holds the first cap bytes and the transfer was stopped.
  bool body_over_cap = false;
  // The caller's head check refused the answer: no body byte was kept.
  bool head_refused = false;
  // The answer's head arrived but reading the body failed (a broken connection, a time-out,
  // fewer bytes than the declared length).
  std::optional<Failure> body_failure;

  std::vector<std::string> header_values(std::string_view name) const {
    return http::header_values(header_lines, name);
  }
};

struct Options {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{30'000};  // the whole request, body included; at least 1 ms
  // Set: no limit on the whole request; instead a transfer that moves no byte in either
  // direction for this long is stopped (libcurl's low-speed limit), so a long upload that keeps
  // moving is never cut.
  std::optional<std::chrono::seconds> stall_timeout;
  // Set: the answer (status line, headers and body) must be complete within this time of the
  // request's last byte leaving (of the start, for a request without a body). A peer that
  // keeps a trickle of its answer flowing is then bounded, while an upload that keeps moving is
  // still never cut. Applies beside the other time-outs; looked at about once a second.
  std::optional<std::chrono::milliseconds> answer_timeout;
  // Looked at while the transfer runs, about once a second even when nothing moves; returning
  // true ends the transfer at once with FailureKind::Stopped (a body failure once the head has
  // arrived). Called on the thread that performs the request.
  std::function<bool()> stop_requested;
  std::size_t max_body_bytes = std::numeric_limits<std::size_t>::max();
  bool follow_redirects = false;  // never from https to http
  long max_redirects = 5;
  // Certificate authorities to trust in place of the system's (tests use a generated one).
  std::optional<std::string> ca_file;
  // Looked at once the answer's head is complete, before any body byte is kept; returning
  // false stops the transfer with head_refused set.
  std::function<bool(std::uint16_t status, const std::vector<std::string>& header_lines)>
      accept_head;
  // When set, the body is handed here piece by piece as it arrives instead of being kept in
  // Response::body, so that a large answer can go straight to a file; the cap still counts
  // every byte. Returning false stops the transfer, reported as a body failure.
  std::function<bool(std::string_view piece)> on_body;
};

// Largest answer head (status line and header lines together) that is accepted.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// A request header whose name or value holds a carriage return or a line feed is refused with
// this text before anything is sent; the text never holds the header itself.
inline constexpr std::string_view kHeaderLineBreakText = "a request header holds a line break";

// No answer is a Failure; any answer, whatever its status, is a Response.
std::expected<Response, Failure> perform(const Request& request, const Options& options);

// The standard reason phrase of a status, empty for a code without one.
std::string_view reason_phrase(std::uint16_t status);
// "409 Conflict", or the bare code when it has no reason phrase.
std::string status_text(std::uint16_t status);

}  // namespace vexo::http
