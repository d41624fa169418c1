/*
 * Carries out the client's HTTP exchanges along two paths. Public requests go through public_get,
 * which applies check_public_head once while the answer arrives and again, through
 * public_json_body, when it is complete. The other requests are built by make_request and judged
 * by checked, which turns transport failures, statuses outside 2xx and oversized bodies into
 * ClientErrors. get_bundle and poll_events pick out the outcomes that mean "nothing new" before
 * checked would call them errors. The object holds only the time-out and the agent options, from
 * which each call builds fresh http::Options.
 */
#include <algorithm>
#include <chrono>
#include <limits>

#include "vexo/foundation/url.hpp"
#include "vexo/foundation/utf8.hpp"
#include "vexo/ns_client/transport.hpp"

namespace vexo::ns {
namespace {

constexpr std::string_view kDescriptorPath = ".well-known/vexo-ns";
constexpr std::string_view kJson = "application/json";

// Limited to ASCII, so header comparisons do not depend on the process locale as std::tolower
// would.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// The sizes are compared first, which also keeps std::equal from reading past the end of b.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::string_view trim_ascii(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Values with anything but tab or printable ASCII do not count.
std::vector<std::string> counted_values(const std::vector<std::string>& lines,
                                        std::string_view name) {
  auto values = http::header_values(lines, name);
  std::erase_if(values, [](const std::string& value) {
    return std::any_of(value.begin(), value.end(), [](char c) {
      auto byte = static_cast<unsigned char>(c);
      return byte != '\t' && (byte < 0x20 || byte > 0x7e);
    });
  });
  return values;
}

ClientError public_protocol(std::string text) {
  return ClientError::protocol(std::move(text));
}

// The status and header rules; gives the declared length, if any.
ClientResult<std::optional<std::uint64_t>> check_public_head(std::uint16_t status,
                                                             const std::vector<std::string>& lines,
                                                             std::size_t bound) {
  // Only 200 itself passes; other successes such as 204 or 206 are refused as well.
  if (status != 200)
    return std::unexpected(ClientError::http(status, "public NS request was rejected"));
  if (!counted_values(lines, "set-cookie").empty()) {
    return std::unexpected(public_protocol("public NS response attempted to set a cookie"));
  }
  auto encodings = counted_values(lines, "content-encoding");
  // No header or a single "identity" passes. An encoded body would also defeat the later
  // comparison of its size with Content-Length.
  if (encodings.size() > 1 || (encodings.size() == 1 && !iequals(encodings[0], "identity"))) {
    return std::unexpected(
        public_protocol("public NS response must use an identity representation"));
  }
  auto types = counted_values(lines, "content-type");
  // Exactly one counted value is required, so a missing type and a repeated one are both refused.
  if (types.size() != 1 || !is_public_json_content_type(types[0])) {
    return std::unexpected(public_protocol("public NS response is not application/json"));
  }
  auto lengths = counted_values(lines, "content-length");
  if (lengths.size() > 1) {
    return std::unexpected(
        public_protocol("public NS response has duplicate Content-Length headers"));
  }
  // An undeclared length is allowed; public_json_body still holds the received body to the bound.
  if (lengths.empty()) return std::optional<std::uint64_t>{};
  const auto& text = lengths[0];
  std::uint64_t declared = 0;
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
  bool fits = digits;
  // With a non-digit or an empty text the loop runs over an empty string, and fits stays false.
  for (char c : digits ? text : std::string()) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying: declared * 10 + digit fits exactly when declared is at most (max
    // - digit) / 10. With declared at 1844674407370955161, the digit 5 gives the 64-bit maximum
    // and passes, while 6 lowers the limit to 1844674407370955160 and fails. Later rounds may work
    // on a wrapped value, but fits never becomes true again.
    if (declared > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
    declared = declared * 10 + digit;
  }
  if (!fits) {
    return std::unexpected(public_protocol("public NS response has a malformed Content-Length"));
  }
  if (declared > bound) {
    return std::unexpected(public_protocol("public NS response exceeds its declared body bound"));
  }
  return std::optional<std::uint64_t>{declared};
}

// An error answer's body as a short printable text: empty when it is not UTF-8, control
// characters shown as spaces, cut after kQuotedBodyBytes.
std::string quoted_body(std::string_view body) {
  // Noted before body is shortened, because the closing "..." depends on the original size. A
  // 300-byte body is quoted with at most 200 bytes plus the dots.
  bool cut = body.size() > kQuotedBodyBytes;
  // Cutting never splits a UTF-8 sequence, so it cannot make the text invalid.
  if (cut) body = utf8_prefix(body, kQuotedBodyBytes);
  if (!is_valid_utf8(body)) return {};
  std::string out;
  for (char c : body) {
    auto byte = static_cast<unsigned char>(c);
    // Line breaks become spaces too, which keeps the error text on one line. Bytes from 0x80 up
    // pass unchanged, so multi-byte characters stay whole.
    out += byte < 0x20 || byte == 0x7f ? ' ' : c;
  }
  if (cut) out += "...";
  return out;
}

// The caller's headers are appended after the fixed ones without a check for duplicates, so a name
// present in both is listed twice.
http::Request make_request(std::string method, std::string url, HeaderPairs fixed,
                           const HeaderPairs& caller) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(fixed);
  request.headers.insert(request.headers.end(), caller.begin(), caller.end());
  return request;
}

// Every operation but the two public ones: only 2xx is success.
ClientResult<http::Response> checked(std::expected<http::Response, http::Failure> answer) {
  if (!answer) return std::unexpected(ClientError::no_answer(answer.error().message));
  // The status is judged before the body, so an error answer whose body broke off still reports
  // its status, with an empty quotation. An error body over the cap is quoted as well instead of
  // being reported as too large.
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(ClientError::http(
        answer->status, answer->body_failure ? std::string() : quoted_body(answer->body)));
  }
  if (answer->body_failure) {
    return std::unexpected(ClientError::no_answer("read body: " + answer->body_failure->message));
  }
  if (answer->body_over_cap) {
    return std::unexpected(ClientError::protocol("NS response exceeds its body bound"));
  }
  return std::move(*answer);
}

}  // namespace

std::string join_url(std::string_view origin, std::string_view path) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Only the slashes at the joint are normalized; those further inside the path stay. An empty
  // path gives the origin with one "/" at its end.
  return std::string(origin) + "/" + std::string(path);
}

// For "application/json; charset=UTF-8" the text is split at ";" and then at "=", each piece is
// trimmed, and the comparison ignores case, so it passes. "application/json;" fails for lack of
// "=", a second ";" fails even at the very end, and a value in quotation marks fails because the
// marks are compared too.
bool is_public_json_content_type(std::string_view value) {
  if (iequals(value, kJson)) return true;
  auto semicolon = value.find(';');
  if (semicolon == value.npos || value.find(';', semicolon + 1) != value.npos) return false;
  if (!iequals(trim_ascii(value.substr(0, semicolon)), kJson)) return false;
  auto parameter = value.substr(semicolon + 1);
  auto equals = parameter.find('=');
  if (equals == parameter.npos) return false;
  return iequals(trim_ascii(parameter.substr(0, equals)), "charset") &&
         iequals(trim_ascii(parameter.substr(equals + 1)), "utf-8");
}

ClientResult<std::string> public_json_body(
    const std::expected<http::Response, http::Failure>& answer, std::size_t bound) {
  if (!answer) {
    return std::unexpected(ClientError::no_answer("public NS request did not receive a response"));
  }
  // The head may already have been refused during the transfer, but accept_head can answer only
  // yes or no. Running the same rules again here produces the error that names the reason, and it
  // must come before the body checks so that a stopped transfer is not reported as a body problem.
  auto declared = check_public_head(answer->status, answer->header_lines, bound);
  if (!declared) return std::unexpected(declared.error());
  if (answer->body_failure) {
    return std::unexpected(
        ClientError::no_answer("read public NS body: " + answer->body_failure->message));
  }
  // The size is tested as well as the flag because public_get sets the cap one byte above the
  // bound, so a body one byte too long can arrive without exceeding the cap.
  if (answer->body_over_cap || answer->body.size() > bound) {
    return std::unexpected(public_protocol("public NS response exceeds its body bound"));
  }
  // Catches a body that is shorter or longer than declared. The byte counts are comparable because
  // only the identity encoding got past the head check.
  if (*declared && **declared != answer->body.size()) {
    return std::unexpected(
        public_protocol("public NS response body does not match Content-Length"));
  }
  return answer->body;
}

HttpTransport::HttpTransport(std::uint64_t timeout_ms, HttpAgentOptions agent)
    : timeout_ms_(timeout_ms), agent_(std::move(agent)) {}

http::Options HttpTransport::options(std::uint64_t timeout_ms, std::size_t cap) const {
  http::Options options;
  // Clamped to the range of long before the conversion, so a huge unsigned time-out cannot become
  // a negative duration.
  const auto limit = std::chrono::milliseconds(
      std::min<std::uint64_t>(timeout_ms, std::numeric_limits<long>::max()));
  options.timeout = limit;
  // The connect time-out never exceeds the limit of the whole request: 30 s configured with a 10 s
  // request gives 10 s. Without a configured value it equals that limit.
  options.connect_timeout =
      agent_.connect_timeout ? std::min(*agent_.connect_timeout, limit) : limit;
  options.max_body_bytes = cap;
  options.follow_redirects = agent_.follow_redirects;
  options.ca_file = agent_.ca_file;
  return options;
}

// Shared by the requests that want nothing but the body of a 2xx answer, under the general bound
// and the transport's own time-out.
ClientResult<std::string> HttpTransport::exchange(http::Request request) {
  auto answer = checked(http::perform(request, options(timeout_ms_, kAnswerBoundBytes)));
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->body);
}

ClientResult<std::string> HttpTransport::public_get(std::string url, std::size_t bound) {
  auto request = make_request(
      "GET", std::move(url), {{"accept", std::string(kJson)}, {"accept-encoding", "identity"}}, {});
  // One byte of room above the bound lets an answer of exactly the permitted size end normally
  // while a longer one is still noticed: a bound of 262144 gives a cap of 262145. At the largest
  // size_t the addition would wrap to 0, so the bound is used unchanged.
  auto cap = bound == std::numeric_limits<std::size_t>::max() ? bound : bound + 1;
  // The explicit this-> is needed because the local variable hides the member function of the same
  // name.
  auto options = this->options(timeout_ms_, cap);
  // A declared length over the bound, or any other refused head, stops before the body.
  options.accept_head = [bound](std::uint16_t status, const std::vector<std::string>& lines) {
    return check_public_head(status, lines, bound).has_value();
  };
  return public_json_body(http::perform(request, options), bound);
}

// Asks for the same path as get_public_descriptor, but under the ordinary rules: any 2xx status
// and any content type pass, and the larger general bound applies.
ClientResult<std::string> HttpTransport::get_descriptor(std::string_view origin) {
  return exchange(
      make_request("GET", join_url(origin, kDescriptorPath), {{"accept", std::string(kJson)}}, {}));
}

ClientResult<std::string> HttpTransport::get_public_descriptor(std::string_view origin,
                                                               std::size_t bound) {
  return public_get(join_url(origin, kDescriptorPath), bound);
}

// Sends exactly what post_service sends; only the path and headers given by the caller make it an
// enrolment. post_renew works the same way.
ClientResult<std::string> HttpTransport::post_enroll(std::string_view origin, std::string_view path,
                                                     const HeaderPairs& headers,
                                                     std::string_view body) {
  return post_service(origin, path, headers, body);
}

ClientResult<std::string> HttpTransport::post_renew(std::string_view origin, std::string_view path,
                                                    const HeaderPairs& headers,
                                                    std::string_view body) {
  return post_service(origin, path, headers, body);
}

ClientResult<std::string> HttpTransport::post_service(std::string_view origin,
                                                      std::string_view path,
                                                      const HeaderPairs& headers,
                                                      std::string_view body) {
  auto request =
      make_request("POST", join_url(origin, path),
                   {{"content-type", std::string(kJson)}, {"accept", std::string(kJson)}}, headers);
  // The request owns a copy of the body, so the caller's view is not needed once this line has
  // run.
  request.body = std::string(body);
  return exchange(std::move(request));
}

ClientResult<std::optional<BundleResponse>> HttpTransport::get_bundle(
    std::string_view origin, std::string_view path, const HeaderPairs& headers,
    const std::optional<std::string>& etag) {
  auto request =
      make_request("GET", join_url(origin, path), {{"accept", std::string(kJson)}}, headers);
  if (etag) request.headers.emplace_back("if-none-match", *etag);
  auto answer = http::perform(request, options(timeout_ms_, kAnswerBoundBytes));
  // Must come before checked, which treats 304 as a failure because it lies outside 2xx.
  if (answer && answer->status == 304) return std::optional<BundleResponse>{};
  auto response = checked(std::move(answer));
  if (!response) return std::unexpected(response.error());
  BundleResponse bundle{std::move(response->body), std::nullopt};
  // The first tag counts if there are several. Without one, etag stays empty, and a caller that
  // passes it back next time sends an unconditional request.
  if (auto tags = response->header_values("etag"); !tags.empty()) bundle.etag = tags.front();
  return std::optional<BundleResponse>{std::move(bundle)};
}

ClientResult<void> HttpTransport::post_heartbeat(std::string_view origin, std::string_view path,
                                                 const HeaderPairs& headers,
                                                 std::string_view body) {
  auto request =
      make_request("POST", join_url(origin, path), {{"content-type", std::string(kJson)}}, headers);
  request.body = std::string(body);
  // A successful answer's body is not wanted: the transfer stops at its first byte. An error
  // answer's body is read for the error text.
  auto options = this->options(timeout_ms_, kAnswerBoundBytes);
  options.accept_head = [](std::uint16_t status, const std::vector<std::string>&) {
    // Refuses exactly the statuses that checked takes as success, so a heartbeat succeeds on its
    // status alone.
    return status < 200 || status > 299;
  };
  auto response = checked(http::perform(request, options));
  if (!response) return std::unexpected(response.error());
  return {};
}

ClientResult<std::optional<EventBatch>> HttpTransport::poll_events(
    std::string_view origin, std::string_view path, const HeaderPairs& headers,
    const std::optional<std::string>& cursor, std::uint64_t wait_ms) {
  auto url = join_url(origin, path);
  // Encoding keeps characters such as "&" or "=" in the cursor from being read as query syntax.
  // The "?" is added unconditionally, so path must not bring a query of its own when a cursor is
  // given.
  if (cursor) url += "?cursor=" + percent_encode_component(*cursor);
  auto request = make_request("GET", std::move(url), {{"accept", std::string(kJson)}}, headers);
  // The caller's wait replaces the transport's own time-out here, since running into it is the
  // normal end of a quiet poll.
  auto answer = http::perform(request, options(wait_ms, kAnswerBoundBytes));
  // Only an elapsed wait means that there is nothing to report; an unreachable or
  // untrusted server is an error.
  auto timed_out = [](const http::Failure& failure) {
    return failure.kind == http::FailureKind::Timeout;
  };
  if (!answer && timed_out(answer.error())) return std::optional<EventBatch>{};
  // checked would let a 204 through, and its empty body would then go to the batch parser; it is
  // settled here instead.
  if (answer && answer->status == 204) return std::optional<EventBatch>{};
  // The wait can also run out after the head of a 2xx answer has arrived. That counts as nothing
  // to report, where checked would make it a no-answer error. With an error status the answer goes
  // on to checked, so that the status is reported.
  if (answer && answer->body_failure && timed_out(*answer->body_failure) && answer->status >= 200 &&
      answer->status <= 299) {
    return std::optional<EventBatch>{};
  }
  auto response = checked(std::move(answer));
  if (!response) return std::unexpected(response.error());
  return parse_event_batch(response->body);
}

ClientResult<std::string> HttpTransport::get_service(std::string_view origin, std::string_view path,
                                                     const HeaderPairs& headers) {
  return exchange(
      make_request("GET", join_url(origin, path), {{"accept", std::string(kJson)}}, headers));
}

ClientResult<std::string> HttpTransport::get_public_service(std::string_view origin,
                                                            std::string_view path,
                                                            std::size_t bound) {
  // The path may carry a query, as the one from PublicModelResolver::fetch_resolution does;
  // join_url leaves it as it is.
  return public_get(join_url(origin, path), bound);
}

}  // namespace vexo::ns
