#pragma once

// The HTTP layer under the registry client: the one operation through which every registry
// request leaves the process, the registry endpoint and publisher token, the policies of
// outgoing requests and incoming responses, and the HTTP implementation.

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexo/foundation/http.hpp"
#include "vexo/foundation/url.hpp"
#include "vexo/registry_client/error.hpp"

namespace vexo::registry_client {

inline constexpr std::size_t kEndpointMaxBytes = 2048;
inline constexpr std::size_t kRegistryUrlMaxBytes = 2048;
inline constexpr std::size_t kUploadUrlMaxBytes = 8192;
inline constexpr std::size_t kIdempotencyKeyMaxBytes = 8192;
inline constexpr std::size_t kPublisherTokenMaxBytes = 8185;
inline constexpr std::size_t kRequestMaxHeaders = 32;
inline constexpr std::size_t kResponseMaxHeaders = 64;
inline constexpr std::size_t kHeaderNameMaxBytes = 128;
inline constexpr std::size_t kHeaderValueMaxBytes = 8192;
inline constexpr std::size_t kHeadersTotalMaxBytes = 32768;
inline constexpr std::uint64_t kRegistryResponseMaxBytes = 1'048'576;
inline constexpr std::uint64_t kEnrollmentResponseMaxBytes = 65'536;

template <class T>
using ClientResult = std::expected<T, ClientError>;
using Headers = std::vector<std::pair<std::string, std::string>>;

enum class HttpMethod : std::uint8_t { Get, Post, Put };
std::string_view method_text(HttpMethod method);

struct TransportRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  Headers headers;
  std::string body;
  std::uint64_t response_limit = kRegistryResponseMaxBytes;
  RegistryOperation operation = RegistryOperation::SubmissionStatus;
};

struct TransportResponse {
  std::uint16_t status = 0;
  // Lower-case names when the response comes from RegistryHttpTransport.
  Headers headers;
  std::string body;

  static std::expected<TransportResponse, TransportFailure> make(std::uint16_t status,
                                                                 Headers headers, std::string body);
};

using SendResult = std::expected<TransportResponse, TransportFailure>;

// Anything that sends one request and gives its response; the registry client is instantiated
// per transport type.
template <class T>
concept Transport = requires(T& transport, const TransportRequest& request) {
  { transport.send(request) } -> std::same_as<SendResult>;
};

// Whether a network URL may use plain HTTP on a loopback host.
enum class PlainHttp : std::uint8_t { Refused, LoopbackAllowed };

class RegistryEndpoint {
 public:
  static ClientResult<RegistryEndpoint> parse(std::string_view text);
  // scheme "://" host [":" port], without a trailing "/".
  const std::string& origin() const { return origin_; }
  ClientResult<std::string> path_url(std::string_view path) const;
  // Plain HTTP is acceptable for upload and download URLs only beside a loopback registry.
  bool loopback() const { return loopback_; }
  // What the URLs this registry names for uploads and downloads may use.
  PlainHttp plain_http() const {
    return loopback_ ? PlainHttp::LoopbackAllowed : PlainHttp::Refused;
  }

 private:
  RegistryEndpoint(std::string origin, bool loopback)
      : origin_(std::move(origin)), loopback_(loopback) {}
  std::string origin_;
  bool loopback_ = false;
};

// A publisher's bearer token. Its bytes are wiped wherever a token leaves them: when it is
// destroyed, and in the token it was moved from. It has no text form, so it cannot reach a log.
class PublisherToken {
 public:
  static ClientResult<PublisherToken> make(std::string_view text);
  PublisherToken(const PublisherToken& other) = default;
  PublisherToken& operator=(const PublisherToken& other);
  PublisherToken(PublisherToken&& other);
  PublisherToken& operator=(PublisherToken&& other);
  ~PublisherToken();

  // Only the authorization header reads it.
  const std::string& secret() const { return text_; }

 private:
  PublisherToken() = default;
  void wipe() noexcept;
  std::string text_;
};

std::expected<void, TransportFailure> validate_raw_headers(const Headers& headers,
                                                           std::size_t max_count);
ClientResult<void> validate_headers(const Headers& headers, bool authenticated);
ClientResult<void> validate_network_url(const Url& url, bool query_allowed, PlainHttp plain_http);
ClientError invalid_url();
ClientResult<Url> validate_upload_url(std::string_view text, PlainHttp plain_http);
ClientResult<void> object_upload_headers(std::string_view url, std::uint64_t length,
                                         const Headers& required, Headers& headers,
                                         PlainHttp plain_http);

ClientResult<TransportRequest> registry_json_request(HttpMethod method, RegistryOperation operation,
                                                     std::string url, const PublisherToken& token,
                                                     std::optional<std::string_view> key,
                                                     std::string body, Headers headers);
ClientResult<TransportRequest> enrollment_json_request(HttpMethod method, std::string url,
                                                       std::string body, Headers headers);

ClientResult<TransportResponse> checked_exact_response(
    TransportResponse response, RegistryOperation operation,
    std::initializer_list<std::uint16_t> accepted);

// The Transport over the foundation's HTTP client; the creator's options are used as given
// (redirects are never followed by the client's default), except for the body cap, which is
// each request's response limit.
class RegistryHttpTransport {
 public:
  explicit RegistryHttpTransport(http::Options options = {}) : options_(std::move(options)) {}
  SendResult send(const TransportRequest& request);
  // Asked while a request is in flight; true ends it at once, as a request without a response.
  void stop_when(std::function<bool()> stop) { options_.stop_requested = std::move(stop); }

 private:
  http::Options options_;
};

// Shared with the object download: HTTP header names are RFC 9110 tokens.
bool is_token_char(char c);
// A value trimmed of spaces and tabs, if it is then printable ASCII and tabs only.
std::optional<std::string> clean_header_value(std::string_view value);
// An optional "+" and decimal digits that fit 64 bits.
std::optional<std::uint64_t> parse_decimal_length(std::string_view text);
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace vexo::registry_client
