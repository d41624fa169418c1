#pragma once

// The network boundary of the name-service client: the Transport interface through which
// every exchange goes, its HTTP implementation, and the strict rules for answers to public,
// unauthenticated requests.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/foundation/http.hpp"
#include "vexo/ns_client/error.hpp"

namespace vexo::ns {

template <class T>
using ClientResult = std::expected<T, ClientError>;

using HeaderPairs = http::HeaderPairs;

enum class TransportKind : std::uint8_t { Http = 0 };

struct BundleResponse {
  std::string body;
  std::optional<std::string> etag;
};

struct EventBatch {
  std::vector<std::string> events;  // the kinds of the received events, in order
  std::optional<std::string> cursor;

  bool operator==(const EventBatch&) const = default;
};

// Bound of the public descriptor and of public service answers.
inline constexpr std::size_t kPublicAnswerBoundBytes = 262'144;

class Transport {
 public:
  virtual ~Transport() = default;

  virtual TransportKind kind() const = 0;
  virtual ClientResult<std::string> get_descriptor(std::string_view origin) = 0;
  virtual ClientResult<std::string> get_public_descriptor(std::string_view origin,
                                                          std::size_t bound) = 0;
  virtual ClientResult<std::string> post_enroll(std::string_view origin, std::string_view path,
                                                const HeaderPairs& headers,
                                                std::string_view body) = 0;
  // None when the server answers 304 to the entity tag.
  virtual ClientResult<std::optional<BundleResponse>> get_bundle(
      std::string_view origin, std::string_view path, const HeaderPairs& headers,
      const std::optional<std::string>& etag) = 0;
  virtual ClientResult<std::string> post_renew(std::string_view origin, std::string_view path,
                                               const HeaderPairs& headers,
                                               std::string_view body) = 0;
  virtual ClientResult<std::string> post_service(std::string_view origin, std::string_view path,
                                                 const HeaderPairs& headers,
                                                 std::string_view body) = 0;
  virtual ClientResult<void> post_heartbeat(std::string_view origin, std::string_view path,
                                            const HeaderPairs& headers, std::string_view body) = 0;
  // A long poll: none when the wait elapses or the server has nothing to say.
  virtual ClientResult<std::optional<EventBatch>> poll_events(
      std::string_view origin, std::string_view path, const HeaderPairs& headers,
      const std::optional<std::string>& cursor, std::uint64_t wait_ms) = 0;
  virtual ClientResult<std::string> get_service(std::string_view origin, std::string_view path,
                                                const HeaderPairs& headers) = 0;
  virtual ClientResult<std::string> get_public_service(std::string_view origin,
                                                       std::string_view path,
                                                       std::size_t bound) = 0;
};

// How the HTTP agent of a transport is set up by its creator.
struct HttpAgentOptions {
  bool follow_redirects = false;
  // Certificate authorities to trust in place of the system's (tests only).
  std::optional<std::string> ca_file;
  // The connect time-out, when it is to be shorter than the request's.
  std::optional<std::chrono::milliseconds> connect_timeout;
};

// Bound of every answer body outside the two public requests, whose callers give their own.
inline constexpr std::size_t kAnswerBoundBytes = 16 * 1024 * 1024;
// How much of an error answer's body is quoted in the error text.
inline constexpr std::size_t kQuotedBodyBytes = 200;

class HttpTransport final : public Transport {
 public:
  explicit HttpTransport(std::uint64_t timeout_ms, HttpAgentOptions agent = {});

  TransportKind kind() const override { return TransportKind::Http; }
  ClientResult<std::string> get_descriptor(std::string_view origin) override;
  ClientResult<std::string> get_public_descriptor(std::string_view origin,
                                                  std::size_t bound) override;
  ClientResult<std::string> post_enroll(std::string_view origin, std::string_view path,
                                        const HeaderPairs& headers, std::string_view body) override;
  ClientResult<std::optional<BundleResponse>> get_bundle(
      std::string_view origin, std::string_view path, const HeaderPairs& headers,
      const std::optional<std::string>& etag) override;
  ClientResult<std::string> post_renew(std::string_view origin, std::string_view path,
                                       const HeaderPairs& headers, std::string_view body) override;
  ClientResult<std::string> post_service(std::string_view origin, std::string_view path,
                                         const HeaderPairs& headers,
                                         std::string_view body) override;
  ClientResult<void> post_heartbeat(std::string_view origin, std::string_view path,
                                    const HeaderPairs& headers, std::string_view body) override;
  ClientResult<std::optional<EventBatch>> poll_events(std::string_view origin,
                                                      std::string_view path,
                                                      const HeaderPairs& headers,
                                                      const std::optional<std::string>& cursor,
                                                      std::uint64_t wait_ms) override;
  ClientResult<std::string> get_service(std::string_view origin, std::string_view path,
                                        const HeaderPairs& headers) override;
  ClientResult<std::string> get_public_service(std::string_view origin, std::string_view path,
                                               std::size_t bound) override;

 private:
  http::Options options(std::uint64_t timeout_ms, std::size_t cap) const;
  ClientResult<std::string> exchange(http::Request request);
  ClientResult<std::string> public_get(std::string url, std::size_t bound);

  std::uint64_t timeout_ms_;
  HttpAgentOptions agent_;
};

// The origin without its trailing "/"s, one "/", the path without its leading "/"s.
std::string join_url(std::string_view origin, std::string_view path);

// True for "application/json", alone or with the one parameter charset=utf-8 (names and values
// compared without regard to ASCII case).
bool is_public_json_content_type(std::string_view value);

// The strict rules for an answer to a public request, applied to what the HTTP client got.
ClientResult<std::string> public_json_body(
    const std::expected<http::Response, http::Failure>& answer, std::size_t bound);

// The kinds of a long poll's event batch; none when the body is not a readable batch.
std::optional<EventBatch> parse_event_batch(std::string_view body);

}  // namespace vexo::ns
