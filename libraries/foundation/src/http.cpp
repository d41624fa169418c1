/*
 * Runs one blocking HTTP request through libcurl and returns a Response or a Failure, with helpers
 * to read header lines and name status codes. perform sets up a fresh handle, and libcurl calls
 * on_header, on_body and on_progress from inside curl_easy_perform; they share one Transfer on
 * perform's stack. A callback ends the transfer through its return value, so perform reads the
 * Transfer flags afterwards to tell a deliberate stop from a fault. A fault after a complete head
 * is reported inside the Response as body_failure, unless the head exceeded its bound.
 */
#include "vexo/foundation/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>

namespace vexo::http {
namespace {

struct CurlHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// call_once makes concurrent first requests wait until the process-wide setup has finished, so
// perform can be entered from several threads without racing on it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Works on ASCII only and ignores the locale, so header names compare the same everywhere: 'H'
// (72) becomes 'h' (104), and bytes outside A-Z pass unchanged.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The result is a view into the caller's text, so that text must outlive it. Blank input gives an
// empty view.
std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// What the callbacks collect during one transfer.
struct Transfer {
  const Options* options = nullptr;
  Response response;
  // Counts raw header bytes, line ends included, and is not reset when a new answer begins, so the
  // bound covers interim answers and redirect hops together.
  std::size_t head_bytes = 0;
  std::size_t body_bytes = 0;
  bool head_complete = false;
  bool head_too_large = false;
  // Set just before on_body cuts a transfer short by design. perform needs it because libcurl
  // reports that cut as CURLE_WRITE_ERROR, the same code as a real write failure.
  bool stopped_on_purpose = false;
  // The progress callback's bounds: the request body's size, when the answer is due, and
  // which of the two ended the transfer.
  curl_off_t request_bytes = 0;
  std::optional<std::chrono::steady_clock::time_point> answer_due;
  std::optional<FailureKind> ended_by;
};

std::uint16_t status_of(std::string_view status_line) {
  // "HTTP/1.1 200 OK" or "HTTP/2 200": the three digits after the first space.
  auto space = status_line.find(' ');
  // Three characters must follow the space. "HTTP/2 200" has its space at 6 and a size of 10, so
  // it passes; "HTTP/2 20" has a size of 9 and gives 0, the value for an unreadable status.
  if (space == status_line.npos || status_line.size() < space + 4) return 0;
  unsigned status = 0;
  for (char c : status_line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  return static_cast<std::uint16_t>(status);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  transfer.head_bytes += line.size();
  if (transfer.head_bytes > kMaxHeadBytes) {
    transfer.head_too_large = true;
    // Returning a count other than the one received makes libcurl end the transfer with
    // CURLE_WRITE_ERROR; head_too_large tells perform why.
    return 0;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (an interim 1xx, or the next hop of a redirect).
    transfer.response.header_lines.clear();
    transfer.response.status = status_of(line);
    transfer.head_complete = false;
  } else if (line.empty()) {
    // The blank line closes the head. From here on perform can hand back a Response even if the
    // body fails.
    transfer.head_complete = true;
  } else {
    transfer.response.header_lines.emplace_back(line);
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  auto& response = transfer.response;
  const auto* options = transfer.options;
  const std::size_t length = size * count;
  // The head is judged before any body byte is stored or passed on. A refusal counts as a
  // completed request, with head_refused set and the body left empty.
  if (transfer.body_bytes == 0 && options->accept_head &&
      !options->accept_head(response.status, response.header_lines)) {
    response.head_refused = true;
    transfer.stopped_on_purpose = true;
    return 0;
  }
  // body_bytes never exceeds max_body_bytes, so this cannot wrap. With a cap of 10 and 8 bytes
  // taken, a 5-byte block leaves room for 2: those 2 are delivered, then the transfer stops with
  // body_over_cap. A body of exactly 10 bytes is not over the cap.
  const std::size_t room = options->max_body_bytes - transfer.body_bytes;
  const bool over_cap = length > room;
  const std::string_view piece(data, over_cap ? room : length);
  transfer.body_bytes += piece.size();
  if (options->on_body) {
    // Once the cap is reached exactly, a further block yields an empty piece, which the caller's
    // sink does not get to see. A sink that returns false leaves stopped_on_purpose unset, so
    // perform treats it as a failure of the body.
    if (!piece.empty() && !options->on_body(piece)) return 0;
  } else {
    response.body.append(piece);
  }
  if (over_cap) {
    response.body_over_cap = true;
    transfer.stopped_on_purpose = true;
    return 0;
  }
  return length;
}

// libcurl calls this about once a second while nothing moves and more often while bytes flow;
// a non-zero return ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto& transfer = *static_cast<Transfer*>(user);
  const auto* options = transfer.options;
  // Checked before the deadline, so a requested stop is reported as Stopped even when the answer
  // is overdue too.
  if (options->stop_requested && options->stop_requested()) {
    transfer.ended_by = FailureKind::Stopped;
    return 1;
  }
  if (options->answer_timeout) {
    const auto now = std::chrono::steady_clock::now();
    // The deadline is set once, at the first call that sees the whole request body uploaded, so a
    // slow upload does not use up the answer's time. Arriving bytes do not extend it.
    if (!transfer.answer_due && uploaded >= transfer.request_bytes) {
      transfer.answer_due = now + *options->answer_timeout;
    }
    if (transfer.answer_due && now >= *transfer.answer_due) {
      transfer.ended_by = FailureKind::Timeout;
      return 1;
    }
  }
  return 0;
}

// Codes without a case become Other. perform refines two of them, CURLE_ABORTED_BY_CALLBACK and
// CURLE_UNSUPPORTED_PROTOCOL, with what it knows about the transfer.
FailureKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FailureKind::Resolve;
    case CURLE_COULDNT_CONNECT:
      return FailureKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return FailureKind::Tls;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WRITE_ERROR:
      return FailureKind::Transfer;
    default:
      return FailureKind::Other;
  }
}

// curl_easy_setopt is variadic and reads its argument as the type the option expects. T is passed
// on exactly as deduced, so numeric options need a long such as 1L; a plain int could be misread.
template <class T>
void set(CURL* handle, CURLoption option, T value) {
  curl_easy_setopt(handle, option, value);
}

}  // namespace

// Repeated headers give one entry each, in the order received, and no match gives an empty vector.
// For "ETag: abc" the name is the 4 characters before the first colon and the value is "abc";
// later colons stay in the value.
std::vector<std::string> header_values(const std::vector<std::string>& header_lines,
                                       std::string_view name) {
  std::vector<std::string> values;
  for (const auto& line : header_lines) {
    auto colon = line.find(':');
    if (colon == line.npos) continue;
    if (iequals(std::string_view(line).substr(0, colon), name)) {
      values.emplace_back(trim_spaces(std::string_view(line).substr(colon + 1)));
    }
  }
  return values;
}

// An error return means no usable answer; a Response can still be incomplete, so callers must look
// at head_refused, body_over_cap and body_failure.
std::expected<Response, Failure> perform(const Request& request, const Options& options) {
  for (const auto& [name, value] : request.headers) {
    // libcurl writes a header line as it is given: a line break would end it early and send
    // the rest as header lines of their own.
    if (name.find_first_of("\r\n") != name.npos || value.find_first_of("\r\n") != value.npos) {
      return std::unexpected(Failure{FailureKind::Other, std::string(kHeaderLineBreakText)});
    }
  }
  global_init();
  std::unique_ptr<CURL, CurlHandleDeleter> owned(curl_easy_init());
  if (!owned) return std::unexpected(Failure{FailureKind::Other, "HTTP client unavailable"});
  CURL* handle = owned.get();
  char error_text[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto append = [&headers](const std::string& line) {
    // curl_slist_append returns the head of the list, which is the same pointer once the list is
    // non-empty. Ownership is released first because reset would otherwise free the list it had
    // just been given.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  for (const auto& [name, value] : request.headers) {
    // "name;" is curl's way of sending a header whose value is empty.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip before a body.
  append("Expect:");

  // libcurl keeps raw pointers to this object and to options, so both must stay in place until
  // curl_easy_perform returns.
  Transfer transfer;
  transfer.options = &options;
  set(handle, CURLOPT_URL, request.url.c_str());
  set(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never leaves HTTPS for plain HTTP.
  set(handle, CURLOPT_REDIR_PROTOCOLS_STR,
      iequals(std::string_view(request.url).substr(0, 6), "https:") ? "https" : "http,https");
  set(handle, CURLOPT_NOSIGNAL, 1L);
  set(handle, CURLOPT_NOPROXY, "127.0.0.1,::1,localhost");
  set(handle, CURLOPT_ERRORBUFFER, error_text);
  // libcurl reads 0 as "no time-out": the shortest time-out is 1 ms.
  set(handle, CURLOPT_CONNECTTIMEOUT_MS,
      std::max<long>(1, static_cast<long>(options.connect_timeout.count())));
  // A stall time-out replaces the limit on total duration: a long transfer may go on as long as
  // bytes keep moving.
  if (options.stall_timeout) {
    set(handle, CURLOPT_TIMEOUT_MS, 0L);
    set(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(handle, CURLOPT_LOW_SPEED_TIME,
        std::max<long>(1, static_cast<long>(options.stall_timeout->count())));
  } else {
    set(handle, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(options.timeout.count())));
  }
  set(handle, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  set(handle, CURLOPT_MAXREDIRS, options.max_redirects);
  set(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  set(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) set(handle, CURLOPT_CAINFO, options.ca_file->c_str());
  set(handle, CURLOPT_HTTPHEADER, headers.get());
  set(handle, CURLOPT_HEADERFUNCTION, on_header);
  set(handle, CURLOPT_HEADERDATA, &transfer);
  set(handle, CURLOPT_WRITEFUNCTION, on_body);
  set(handle, CURLOPT_WRITEDATA, &transfer);
  // CURLOPT_CUSTOMREQUEST changes only the method word that is sent; the body options below decide
  // whether a body goes with it.
  if (request.method == "GET") {
    set(handle, CURLOPT_HTTPGET, 1L);
  } else {
    set(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // libcurl does not copy CURLOPT_POSTFIELDS data, so the body must stay unchanged during the
  // transfer. The explicit size lets it contain zero bytes.
  if (request.body) {
    set(handle, CURLOPT_POSTFIELDS, request.body->data());
    set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    transfer.request_bytes = static_cast<curl_off_t>(request.body->size());
  }
  // libcurl leaves progress calls off by default, so CURLOPT_NOPROGRESS must be cleared or neither
  // the stop request nor the answer deadline would be checked.
  if (options.answer_timeout || options.stop_requested) {
    set(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    set(handle, CURLOPT_XFERINFODATA, &transfer);
    set(handle, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode code = curl_easy_perform(handle);
  // A refused head or a capped body is a result the caller asked for, so it returns without
  // body_failure.
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.stopped_on_purpose)) {
    return std::move(transfer.response);
  }
  // The error buffer holds the more specific message but can be empty, in which case the generic
  // text for the code is used.
  Failure failure{kind_of(code), error_text[0] ? error_text : curl_easy_strerror(code)};
  if (code == CURLE_ABORTED_BY_CALLBACK && transfer.ended_by) {
    failure = *transfer.ended_by == FailureKind::Stopped
                  ? Failure{FailureKind::Stopped, "the transfer was stopped"}
                  : Failure{FailureKind::Timeout, "the answer did not arrive within its time-out"};
  }
  // A port above 0 shows that a connection was made. That separates a peer speaking another
  // protocol from a URL whose scheme was rejected before connecting, which stays Other.
  long connected_port = 0;
  curl_easy_getinfo(handle, CURLINFO_PRIMARY_PORT, &connected_port);
  if (code == CURLE_UNSUPPORTED_PROTOCOL && connected_port > 0) {
    // A peer that answered with something other than HTTP.
    failure.kind = FailureKind::Transfer;
  }
  // Tested before head_complete, because the bound can also be crossed by header lines that follow
  // a completed head.
  if (transfer.head_too_large) {
    return std::unexpected(Failure{FailureKind::Transfer, "answer head exceeds its bound"});
  }
  if (!transfer.head_complete) return std::unexpected(std::move(failure));
  // The status, headers and body received so far are kept, so the caller can still use the
  // answer's head.
  transfer.response.body_failure = std::move(failure);
  return std::move(transfer.response);
}

namespace {

struct ReasonPhrase {
  std::uint16_t status;
  std::string_view phrase;
};

// Lookup is a linear search, so order does not matter, but the declared size must follow the
// entries: too many fail to compile, and too few leave entries with status 0 and an empty phrase.
constexpr std::array<ReasonPhrase, 41> kReasonPhrases{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {415, "Unsupported Media Type"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
}};

}  // namespace

// An unlisted status gives an empty view. Other results point at string literals and stay valid
// for the whole program.
std::string_view reason_phrase(std::uint16_t status) {
  auto found = std::ranges::find(kReasonPhrases, status, &ReasonPhrase::status);
  return found == kReasonPhrases.end() ? std::string_view() : found->phrase;
}

// 404 gives "404 Not Found", while an unlisted code such as 299 gives just "299".
std::string status_text(std::uint16_t status) {
  auto phrase = reason_phrase(status);
  return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

}  // namespace vexo::http
