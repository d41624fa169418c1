#pragma once

// A request of the page server (page_server.hpp) as its front read it (page_front.hpp), whole,
// and the answer its handler gives. The front reads each request once, as RFC 9112 reads it, and
// this is that reading: no parser reads the request's bytes again.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::desktop {

struct PageRequest {
  // As sent: methods are case-sensitive.
  std::string method;
  // The target's path, before any "?", as sent (percent-encoded as sent): the path of a target
  // in origin form, or what follows the authority of one in absolute form ("/" where nothing
  // does).
  std::string path;
  // What follows the target's first "?", as sent; empty where there is none.
  std::string query;
  // The authority of a target in absolute form, which stands for the Host (RFC 9112, 3.2.2);
  // otherwise the Host field's value; empty where the request names none (HTTP/1.0 may not).
  std::string host;
  // 0 for HTTP/1.0, 1 for HTTP/1.1 and later 1.x versions.
  int minor_version = 1;
  // Every header field, in the order of its lines: its name as sent and its value without the
  // white space around it.
  std::vector<std::pair<std::string, std::string>> fields;
  // Whether the head frames a body (a Transfer-Encoding, or a Content-Length other than 0).
  bool framed_body = false;
  // The body, without a chunked body's framing; trailer fields are dropped (RFC 9112, 7.1.2).
  std::string body;

  // The value of the first field named `name`, whatever the case of its letters.
  std::optional<std::string_view> field(std::string_view name) const;
};

// The value of the first parameter `name` of a query ("a=1&b=2"), percent-decoded; nullopt when
// the query has none.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

// A handler's answer: its status, the type of its body (none when empty), header fields of its
// own, and the body. The server adds the length, the connection's close and the headers it gives
// every answer; an answer that is not a success and has no body is given a line that says why.
struct PageAnswer {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The answer as it goes out: the status line, the header fields and, unless `head_only` (an
// answer to HEAD, which has the header fields that GET's has and no body), the body.
std::string written_answer(const PageAnswer& answer, bool head_only);

}  // namespace vexo::desktop
