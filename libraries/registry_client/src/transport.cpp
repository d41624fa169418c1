/*
 * Builds and checks what goes to the registry and what comes back from it. Endpoint and upload
 * URLs pass through validate_network_url, and the request builders add their fixed headers to the
 * caller's and then run validate_headers over the whole list. RegistryHttpTransport::send performs
 * a built request, normalises the answer's headers and ends in TransportResponse::make.
 * checked_exact_response then decides whether the status is one the caller accepts.
 * validate_raw_headers serves both directions, with a different header count limit for requests
 * and responses.
 */
#include "vexo/registry_client/transport.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string>

namespace vexo::registry_client {
namespace {

constexpr std::string_view kJson = "application/json";

// ASCII letters only and independent of the locale; other bytes come back unchanged.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lower(c);
  return out;
}

// The range 33 to 126 leaves out space, tab, CR, LF and NUL, so an accepted value cannot break out
// of the header line it is put in. Empty text fails.
bool visible_ascii(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max) return false;
  return std::ranges::all_of(text, [](char c) { return c >= 33 && c <= 126; });
}

// A domain must be exactly "localhost" and is not resolved here, so a name such as
// "localhost.example" does not count even if it points to this machine. IP literals are judged by
// their address.
bool loopback_host(const Url& url) {
  return url.host_kind == HostKind::Domain ? url.host == "localhost" : url.is_loopback_literal();
}

}  // namespace

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

// The punctuation is the set HTTP allows in a header name. Colon and blanks are outside it, so a
// name cannot run into its value.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_|~`").find(c) != std::string_view::npos;
}

std::optional<std::string> clean_header_value(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Tabs inside the value are kept. Bytes from 0x80 up are refused whichever way char is signed:
  // they are negative and so below 32, or they are above 126. A value made of blanks alone has
  // been trimmed to nothing by now and yields an empty string, not nullopt.
  for (char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  return std::string(value);
}

// One leading plus is tolerated and leading zeros are harmless: "+5" and "05" both give 5. "", "+"
// and "++5" give nullopt.
std::optional<std::uint64_t> parse_decimal_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone may still not fit: 18446744073709551616 is one more than 64 bits can hold, so
  // from_chars reports an error and the result is nullopt instead of a wrapped number.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view method_text(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
  }
  return "GET";
}

ClientError invalid_url() {
  return invalid_input("network URL must not contain a query");
}

// The checks run in a fixed order and the first to fail picks the message. Plain HTTP needs both a
// loopback host and a caller that passes LoopbackAllowed; HTTPS passes for any host.
ClientResult<void> validate_network_url(const Url& url, bool query_allowed, PlainHttp plain_http) {
  if (!url.has_host()) return std::unexpected(invalid_input("network URL must include a host"));
  const bool plain_ok =
      url.scheme == "http" && plain_http == PlainHttp::LoopbackAllowed && loopback_host(url);
  if (url.scheme != "https" && !plain_ok) {
    return std::unexpected(
        invalid_input("network URL must use HTTPS (HTTP is allowed only for loopback tests)"));
  }
  if (!url.username.empty() || !url.password.empty()) {
    return std::unexpected(invalid_input("network URL must not contain credentials"));
  }
  // What counts is whether a query is present, not whether it has any text.
  if (!query_allowed && url.query) return std::unexpected(invalid_url());
  return {};
}

ClientResult<RegistryEndpoint> RegistryEndpoint::parse(std::string_view text) {
  if (text.empty() || text.size() > kEndpointMaxBytes) {
    return std::unexpected(invalid_input("registry endpoint has an invalid length"));
  }
  auto url = parse_url(text);
  if (!url) return std::unexpected(invalid_input("registry endpoint must be an absolute URL"));
  // Loopback HTTP is acceptable for an endpoint whoever the caller is, so there is no PlainHttp
  // parameter here as there is for upload URLs.
  if (auto ok = validate_network_url(*url, false, PlainHttp::LoopbackAllowed); !ok) {
    return std::unexpected(ok.error());
  }
  if (url->path != "/" || url->fragment) {
    return std::unexpected(
        invalid_input("registry endpoint must be an origin without a path, query, or fragment"));
  }
  // Just the origin text and the loopback verdict are kept. path_url can therefore append a path
  // without parsing the endpoint again.
  return RegistryEndpoint(url->origin(), loopback_host(*url));
}

ClientResult<std::string> RegistryEndpoint::path_url(std::string_view path) const {
  const bool ok =
      path.starts_with('/') && !path.starts_with("//") && std::ranges::all_of(path, [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // fail the lower bound. With it they pass, and blanks, control characters and DEL are
        // refused.
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 33 && byte != 127;
      });
  if (!ok) return std::unexpected(invalid_input("registry path is invalid"));
  auto url = origin_ + std::string(path);
  // The limit applies to the joined text, so the room left for a path depends on the length of the
  // origin.
  if (url.size() > kRegistryUrlMaxBytes) {
    return std::unexpected(invalid_input("registry URL exceeds the configured limit"));
  }
  return url;
}

ClientResult<PublisherToken> PublisherToken::make(std::string_view text) {
  // registry_json_request puts these bytes after "Bearer " in a header, so blanks and line breaks
  // must be kept out here.
  if (!visible_ascii(text, kPublisherTokenMaxBytes)) {
    return std::unexpected(
        invalid_input("publisher token must be bounded, nonempty visible ASCII"));
  }
  // Copied straight into its place, so that no temporary string is left holding the bytes.
  PublisherToken token;
  token.text_.assign(text);
  return token;
}

// Moves copy and then wipe: moving a short string copies its bytes out of its inline buffer and
// leaves them there. The copy may allocate, so moves are not noexcept.
PublisherToken::PublisherToken(PublisherToken&& other) : text_(other.text_) {
  // The source ends up empty, so the secret has one holder after a move.
  other.wipe();
}

PublisherToken& PublisherToken::operator=(const PublisherToken& other) {
  // Wiping first would destroy the sole copy of the value on self-assignment, so that case is
  // skipped here and in the move assignment.
  if (this != &other) {
    // The old bytes must go before the assignment. A longer new value can make the string allocate
    // a fresh buffer and release the old one with the secret still in it.
    wipe();
    text_ = other.text_;
  }
  return *this;
}

PublisherToken& PublisherToken::operator=(PublisherToken&& other) {
  if (this != &other) {
    wipe();
    text_ = other.text_;
    other.wipe();
  }
  return *this;
}

PublisherToken::~PublisherToken() {
  wipe();
}

// OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory that is about
// to be released. It has to run before clear(), which sets size() to zero and would leave nothing
// for it to cover.
void PublisherToken::wipe() noexcept {
  OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
}

// Excess in count or size is reported as TransportLimit, and malformed names or values as
// InvalidResponse. validate_headers uses the same checks for outgoing requests and turns the
// failure into a ClientError.
std::expected<void, TransportFailure> validate_raw_headers(const Headers& headers,
                                                           std::size_t max_count) {
  if (headers.size() > max_count) return std::unexpected(TransportFailure::TransportLimit);
  std::size_t total = 0;
  for (const auto& [name, value] : headers) {
    if (name.size() > kHeaderNameMaxBytes || value.size() > kHeaderValueMaxBytes) {
      return std::unexpected(TransportFailure::TransportLimit);
    }
    if (name.empty() || !std::ranges::all_of(name, is_token_char)) {
      return std::unexpected(TransportFailure::InvalidResponse);
    }
    // The explicit length 3 is needed because the literal starts with NUL: without it the view
    // would be empty and the search would find nothing.
    if (value.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      return std::unexpected(TransportFailure::InvalidResponse);
    }
    // Both sizes were capped above and the total is tested after each addition, so the sum stays
    // far from overflowing.
    total += name.size() + value.size();
    if (total > kHeadersTotalMaxBytes) return std::unexpected(TransportFailure::TransportLimit);
  }
  return {};
}

ClientResult<void> validate_headers(const Headers& headers, bool authenticated) {
  if (auto raw = validate_raw_headers(headers, kRequestMaxHeaders); !raw) {
    return std::unexpected(ClientError::from_transport(raw.error()));
  }
  static constexpr std::string_view kForbidden[] = {"host",
                                                    "te",
                                                    "trailer",
                                                    "upgrade",
                                                    "connection",
                                                    "transfer-encoding",
                                                    "proxy-authenticate",
                                                    "proxy-authorization"};
  std::size_t cookies = 0, authorizations = 0, lengths = 0;
  for (const auto& [name, value] : headers) {
    const auto lowered = lowercase(name);
    // The name has been lowered first, so "Host" and "HOST" are caught as well. New entries in
    // kForbidden must be written in lower case to match.
    if (std::ranges::find(kForbidden, lowered) != std::end(kForbidden)) {
      return std::unexpected(invalid_input("request contains a forbidden HTTP header"));
    }
    cookies += lowered == "cookie" || lowered == "set-cookie";
    authorizations += lowered == "authorization";
    lengths += lowered == "content-length";
  }
  // The authorization count must be exact. An authenticated request with none or two fails, and so
  // does an unauthenticated one with a single authorization header, which keeps credentials off
  // object uploads. One content-length may be given; cookies may not.
  if (cookies > 0 || lengths > 1 || authorizations != (authenticated ? 1u : 0u)) {
    return std::unexpected(invalid_input(
        "request authentication, cookie, or length headers violate transport policy"));
  }
  return {};
}

// Unlike a registry endpoint, an upload URL may have a path and a query. The fragment is refused
// separately because validate_network_url does not look at it.
ClientResult<Url> validate_upload_url(std::string_view text, PlainHttp plain_http) {
  if (text.empty() || text.size() > kUploadUrlMaxBytes) {
    return std::unexpected(invalid_input("upload URL has an invalid length"));
  }
  auto url = parse_url(text);
  if (!url) return std::unexpected(invalid_input("upload URL must be absolute"));
  if (auto ok = validate_network_url(*url, true, plain_http); !ok) {
    return std::unexpected(ok.error());
  }
  if (url->fragment)
    return std::unexpected(invalid_input("upload URL must not contain a fragment"));
  return std::move(*url);
}

ClientResult<void> object_upload_headers(std::string_view url, std::uint64_t length,
                                         const Headers& required, Headers& headers,
                                         PlainHttp plain_http) {
  if (auto ok = validate_upload_url(url, plain_http); !ok) return std::unexpected(ok.error());
  // headers is both input and output. The required ones are appended before the checks, so after a
  // failure the caller's list may already have grown and should not be sent.
  headers.insert(headers.end(), required.begin(), required.end());
  const auto given = std::ranges::find_if(
      headers, [](const auto& header) { return ascii_iequal(header.first, "content-length"); });
  if (given != headers.end()) {
    // The parsed length is an optional, and an empty optional is unequal to any number, so
    // unreadable text fails together with a wrong value. For a length of 5, "5" passes while "6"
    // and "five" do not. This looks at the first content-length; a second one is refused by
    // validate_headers below.
    if (parse_decimal_length(given->second) != length) {
      return std::unexpected(
          invalid_input("upload content-length does not match the exact object bytes"));
    }
  } else {
    headers.emplace_back("content-length", std::to_string(length));
  }
  return validate_headers(headers, false);
}

ClientResult<TransportRequest> registry_json_request(HttpMethod method, RegistryOperation operation,
                                                     std::string url, const PublisherToken& token,
                                                     std::optional<std::string_view> key,
                                                     std::string body, Headers headers) {
  // PUT is left out because it belongs to object uploads, which must not carry the publisher
  // token. The enrollment operations are refused too: they go through enrollment_json_request,
  // which sends no token.
  const bool method_ok = method == HttpMethod::Get || method == HttpMethod::Post;
  const bool operation_ok = operation == RegistryOperation::CreateSubmission ||
                            operation == RegistryOperation::CompleteSubmission ||
                            operation == RegistryOperation::SubmissionStatus;
  if (!method_ok || !operation_ok) {
    return std::unexpected(invalid_input("invalid authenticated registry request"));
  }
  headers.emplace_back("accept", kJson);
  if (!body.empty()) headers.emplace_back("content-type", kJson);
  // A caller that already supplied an authorization header ends up with two, and validate_headers
  // then refuses the request.
  headers.emplace_back("authorization", "Bearer " + token.secret());
  if (key) {
    // Checked here because validate_headers would let blanks and non-ASCII bytes through in a
    // value.
    if (!visible_ascii(*key, kIdempotencyKeyMaxBytes)) {
      return std::unexpected(invalid_input("idempotency key is not a safe HTTP header value"));
    }
    headers.emplace_back("idempotency-key", *key);
  }
  if (auto ok = validate_headers(headers, true); !ok) return std::unexpected(ok.error());
  return TransportRequest{
      method,   std::move(url), std::move(headers), std::move(body), kRegistryResponseMaxBytes,
      operation};
}

ClientResult<TransportRequest> enrollment_json_request(HttpMethod method, std::string url,
                                                       std::string body, Headers headers) {
  RegistryOperation operation;
  // Method and body together choose the operation: GET without a body asks for status, and POST
  // with a body submits. A GET with a body, an empty POST or a PUT is refused, so operation is set
  // on each path that goes on.
  if (method == HttpMethod::Get && body.empty()) {
    operation = RegistryOperation::EnrollmentStatus;
  } else if (method == HttpMethod::Post && !body.empty()) {
    operation = RegistryOperation::EnrollmentSubmission;
  } else {
    return std::unexpected(invalid_input("invalid publisher enrollment request"));
  }
  headers.emplace_back("accept", kJson);
  if (method == HttpMethod::Post) {
    headers.emplace_back("content-type", kJson);
    // The length is taken before body is moved into the request below. A caller that passes its
    // own content-length causes a duplicate, which validate_headers refuses.
    headers.emplace_back("content-length", std::to_string(body.size()));
  }
  if (auto ok = validate_headers(headers, false); !ok) return std::unexpected(ok.error());
  return TransportRequest{
      method,   std::move(url), std::move(headers), std::move(body), kEnrollmentResponseMaxBytes,
      operation};
}

std::expected<TransportResponse, TransportFailure> TransportResponse::make(std::uint16_t status,
                                                                           Headers headers,
                                                                           std::string body) {
  if (status < 100 || status > 599) return std::unexpected(TransportFailure::InvalidResponse);
  if (body.size() > kRegistryResponseMaxBytes) {
    return std::unexpected(TransportFailure::TransportLimit);
  }
  if (auto ok = validate_raw_headers(headers, kResponseMaxHeaders); !ok) {
    return std::unexpected(ok.error());
  }
  return TransportResponse{status, std::move(headers), std::move(body)};
}

ClientResult<TransportResponse> checked_exact_response(
    TransportResponse response, RegistryOperation operation,
    std::initializer_list<std::uint16_t> accepted) {
  // TransportResponse can also be filled in directly, without make, so its limits are checked
  // again here for any transport that built one itself.
  if (response.status < 100 || response.status > 599) {
    return std::unexpected(ClientError::from_transport(TransportFailure::InvalidResponse));
  }
  if (response.body.size() > kRegistryResponseMaxBytes) {
    return std::unexpected(ClientError::from_transport(TransportFailure::TransportLimit));
  }
  if (auto ok = validate_raw_headers(response.headers, kResponseMaxHeaders); !ok) {
    return std::unexpected(ClientError::from_transport(ok.error()));
  }
  // A well-formed answer with an unexpected status becomes an HTTP error that names the operation.
  // With accepted {200, 201}, a 404 gives ClientError::http(404, operation). Malformed answers
  // have already failed above, whatever their status.
  if (std::ranges::find(accepted, response.status) != accepted.end()) return response;
  return std::unexpected(ClientError::http(response.status, operation));
}

SendResult RegistryHttpTransport::send(const TransportRequest& request) {
  // A GET carries no body at all: an empty one would make the client send a POST.
  http::Request out{std::string(method_text(request.method)), request.url, request.headers,
                    request.method == HttpMethod::Get && request.body.empty()
                        ? std::nullopt
                        : std::optional<std::string>(request.body)};
  // Works on a copy, so the limit for this request does not stay behind in options_ for the next
  // one.
  auto options = options_;
  options.max_body_bytes = static_cast<std::size_t>(
      std::min<std::uint64_t>(request.response_limit, kRegistryResponseMaxBytes));
  // The body is taken from answer->body at the end, so no streaming callback may be left in place
  // to receive it instead.
  options.on_body = nullptr;
  auto answer = http::perform(out, options);
  if (!answer) return std::unexpected(TransportFailure::NoResponse);
  // Counts the lines as they arrived, before grouping can drop unusable values and make the number
  // smaller.
  if (answer->header_lines.size() > kResponseMaxHeaders) {
    return std::unexpected(TransportFailure::TransportLimit);
  }
  // Distinct lower-case names in byte order, each with its kept values in arrival order.
  std::map<std::string, std::vector<std::string>> grouped;
  for (const auto& line : answer->header_lines) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) return std::unexpected(TransportFailure::InvalidResponse);
    // Indexing creates the entry even if the value is then rejected. That is how a name whose
    // values were all unusable is noticed below.
    auto& values = grouped[lowercase(std::string_view(line).substr(0, colon))];
    if (auto value = clean_header_value(std::string_view(line).substr(colon + 1))) {
      values.push_back(std::move(*value));
    }
  }
  Headers headers;
  for (auto& [name, values] : grouped) {
    // One usable value is enough for a name. "X: a" plus an X line holding a control byte yields a
    // single x header, while the bad line alone makes the response invalid.
    if (values.empty()) return std::unexpected(TransportFailure::InvalidResponse);
    for (auto& value : values) headers.emplace_back(name, std::move(value));
  }
  if (auto ok = validate_raw_headers(headers, kResponseMaxHeaders); !ok) {
    return std::unexpected(ok.error());
  }
  // Body problems are looked at after the headers, so an answer with both faults is reported by
  // its header fault.
  if (answer->body_failure) return std::unexpected(TransportFailure::NoResponse);
  if (answer->body_over_cap) return std::unexpected(TransportFailure::TransportLimit);
  return TransportResponse::make(answer->status, std::move(headers), std::move(answer->body));
}

}  // namespace vexo::registry_client
