#include "vexo/foundation/http_request.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vexo::http {
namespace {

std::string head_with(std::string_view lines, std::string_view version = "HTTP/1.1") {
  return fmt::format("POST /call {}\r\nHost: 127.0.0.1\r\n{}\r\n", version, lines);
}

// The framing of a head that read_request_head takes.
std::expected<BodyFraming, Refusal> framing_of(std::string_view head) {
  auto read = read_request_head(head);
  EXPECT_TRUE(read) << head << read.error().reason;
  if (!read) return std::unexpected(read.error());
  return request_body_framing(*read);
}

TEST(RequestLine, ATargetInEachFormIsTakenAsItIsSent) {
  using Form = RequestLine::Form;
  struct Case {
    std::string_view line;
    Form form;
    std::string_view authority;
    std::string_view path;
    std::string_view origin_target;
  };
  const std::vector<Case> cases = {
      {"GET /s/main/?a=1 HTTP/1.1", Form::Origin, "", "/s/main/?a=1", "/s/main/?a=1"},
      {"GET http://127.0.0.1:8080/s/main/ HTTP/1.1", Form::Absolute, "127.0.0.1:8080", "/s/main/",
       "/s/main/"},
      // The scheme in any case; the authority ends where the path or the query begins.
      {"POST HTTP://Host:1 HTTP/1.0", Form::Absolute, "Host:1", "", "/"},
      {"GET http://host?q HTTP/1.1", Form::Absolute, "host", "?q", "/?q"},
      {"GET http:///s/ HTTP/1.1", Form::Absolute, "", "/s/", "/s/"},
      // RFC 3986, 3.3: a path and a query may hold sub-delimiters, "!" the lowest of them.
      {"GET /s/it!/?say=hi! HTTP/1.1", Form::Origin, "", "/s/it!/?say=hi!", "/s/it!/?say=hi!"},
      // A byte past ASCII, percent-encoded; the highest ASCII byte that is no control character.
      {"GET /caf%C3%A9?~ HTTP/1.1", Form::Origin, "", "/caf%C3%A9?~", "/caf%C3%A9?~"},
      {"OPTIONS * HTTP/1.1", Form::Asterisk, "", "", ""},
      {"CONNECT 127.0.0.1:443 HTTP/1.1", Form::Authority, "", "", ""},
      // The version is checked for its form only.
      {"GET / HTTP/2.0", Form::Origin, "", "/", "/"},
  };
  for (const auto& [line, form, authority, path, origin_target] : cases) {
    SCOPED_TRACE(line);
    const auto head = std::string(line) + "\r\nHost: h\r\n\r\n";
    auto parts = request_line(head);
    ASSERT_TRUE(parts) << parts.error().reason;
    EXPECT_EQ(parts->form, form);
    EXPECT_EQ(parts->authority, authority);
    EXPECT_EQ(parts->path, path);
    EXPECT_EQ(parts->origin_target(), origin_target);
    EXPECT_EQ(fmt::format("{} {} {}", parts->method, parts->target, parts->version), line);
  }
}

TEST(RequestLine, AFirstLineThatIsNotARequestLineIsABadRequest) {
  constexpr std::string_view kNotALine =
      "the request's first line is not a request line (a method, a target and an HTTP version)";
  constexpr std::string_view kNotATarget =
      "the request's target is neither a path nor an http address";
  constexpr std::string_view kFragment =
      "the request's target holds a fragment (\"#...\"), which a request does not send";
  constexpr std::string_view kNotAscii =
      "the request's target holds a byte outside ASCII, which a target must send percent-encoded";
  struct Case {
    std::string_view head;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {"THIS IS NOT HTTP\r\n\r\n", kNotALine},
      {"GET\r\n\r\n", kNotALine},
      {"GET HTTP/1.1\r\n\r\n", kNotALine},
      {"\r\nHost: h\r\n\r\n", kNotALine},
      {"", kNotALine},
      {"GET  /s/ HTTP/1.1\r\n\r\n", kNotALine},
      {"GET /s/ HTTP/1.1 \r\n\r\n", kNotALine},
      // A carriage return ends a line only just before its line feed.
      {"GET /s/ HTTP/1.1\r\r\nHost: h\r\n\r\n", kNotALine},
      {"\n", kNotALine},
      {"GET /s/ http/1.1\r\n\r\n", kNotALine},
      {"GET /s/ HTTP/11\r\n\r\n", kNotALine},
      {"G(T /s/ HTTP/1.1\r\n\r\n", kNotALine},
      {"GET /s/\tx HTTP/1.1\r\n\r\n", kNotATarget},
      {"GET /s/\rx HTTP/1.1\r\n\r\n", kNotATarget},
      {"GET s/main/ HTTP/1.1\r\n\r\n", kNotATarget},
      {"GET https://127.0.0.1/s/ HTTP/1.1\r\n\r\n", kNotATarget},
      {"GET * HTTP/1.1\r\n\r\n", kNotATarget},
      {"GET /s/#top HTTP/1.1\r\n\r\n", kFragment},
      {"GET http://127.0.0.1#/s/ HTTP/1.1\r\n\r\n", kFragment},
      // The lowest byte past ASCII and the highest, in a path, a query and an authority; their
      // percent-encoded forms are taken.
      {"GET /caf\x80 HTTP/1.1\r\n\r\n", kNotAscii},
      {"GET /s/?q=\xff HTTP/1.1\r\n\r\n", kNotAscii},
      {"GET http://h\xc3\xa9/s/ HTTP/1.1\r\n\r\n", kNotAscii},
  };
  for (const auto& [head, reason] : cases) {
    auto parts = request_line(head);
    ASSERT_FALSE(parts) << head;
    EXPECT_EQ(parts.error().status, 400) << head;
    EXPECT_EQ(parts.error().reason, reason) << head;
  }
}

TEST(RequestBodyFraming, TheHeadSaysHowTheBodyIsFramed) {
  using Kind = BodyFraming::Kind;
  struct Case {
    std::string_view lines;
    Kind kind;
    std::uint64_t length;
  };
  const std::vector<Case> cases = {
      {"", Kind::None, 0},
      {"Content-Length: 0\r\n", Kind::Length, 0},
      {"content-length:\t42 \r\n", Kind::Length, 42},
      {"Content-Length: 7\r\nContent-Length: 7\r\n", Kind::Length, 7},
      {"Content-Length: 18446744073709551615\r\n", Kind::Length, 18446744073709551615u},
      // Chunked wins over a length, as the parser that serves the request takes it.
      {"Transfer-Encoding: Chunked\r\nContent-Length: 5\r\n", Kind::Chunked, 0},
      // A line feed alone ends a line as well.
      {"X-Note: a\nContent-Length: 9\r\n", Kind::Length, 9},
      // Header names in any case.
      {"TRANSFER-ENCODING: chunked\r\n", Kind::Chunked, 0},
      // RFC 9110, 5.6.1: empty elements of a list count for nothing, on any of its lines.
      {"Transfer-Encoding: chunked,\r\n", Kind::Chunked, 0},
      {"Transfer-Encoding: , chunked\r\n", Kind::Chunked, 0},
      {"Transfer-Encoding: chunked, ,\r\n", Kind::Chunked, 0},
      {"Transfer-Encoding: ,\t,chunked \r\n", Kind::Chunked, 0},
      {"Transfer-Encoding: ,\r\nTransfer-Encoding: chunked\r\n", Kind::Chunked, 0},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding:\r\n", Kind::Chunked, 0},
      {"CONTENT-LENGTH: 3\r\n", Kind::Length, 3},
  };
  for (const auto& [lines, kind, length] : cases) {
    auto framing = framing_of(head_with(lines));
    ASSERT_TRUE(framing) << lines << framing.error().reason;
    EXPECT_EQ(framing->kind, kind) << lines;
    EXPECT_EQ(framing->length, length) << lines;
  }
}

TEST(RequestBodyFraming, LengthsThatAreNotOneAndOtherCodingsAreRefused) {
  constexpr std::string_view kNotOneLength = "the request's Content-Length is not one length";
  constexpr std::string_view kOnlyChunked = "the only transfer coding taken is chunked";
  constexpr std::string_view kChunkedTwice =
      "the request's Transfer-Encoding applies chunked more than once";
  constexpr std::string_view kNotEndingInChunked =
      "the request's Transfer-Encoding does not end in chunked, so where its body ends cannot be "
      "known";
  struct Case {
    std::string head;
    std::uint16_t status;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {head_with("Content-Length: \r\n"), 400, kNotOneLength},
      {head_with("Content-Length: 12a\r\n"), 400, kNotOneLength},
      {head_with("Content-Length: -1\r\n"), 400, kNotOneLength},
      {head_with("Content-Length: +1\r\n"), 400, kNotOneLength},
      {head_with("Content-Length: 1 2\r\n"), 400, kNotOneLength},
      {head_with("Content-Length: 18446744073709551616\r\n"), 400, kNotOneLength},
      {head_with("Content-Length: 7\r\nContent-Length: 8\r\n"), 400, kNotOneLength},
      {head_with("Transfer-Encoding: gzip, chunked\r\n"), 501, kOnlyChunked},
      // Lines of a name make one list: the coding of the first line is applied first.
      {head_with("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), 501, kOnlyChunked},
      {head_with("Transfer-Encoding: gzip, , chunked\r\n"), 501, kOnlyChunked},
      // RFC 9112, 6.1: chunked is applied once, on one line or over several.
      {head_with("Transfer-Encoding: chunked, chunked\r\n"), 400, kChunkedTwice},
      {head_with("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400,
       kChunkedTwice},
      {head_with("Transfer-Encoding: chunked, gzip, chunked\r\n"), 400, kChunkedTwice},
      // RFC 9112, 6.3: without chunked last, nothing says where the body ends.
      {head_with("Transfer-Encoding: identity\r\n"), 400, kNotEndingInChunked},
      {head_with("Transfer-Encoding: chunked, gzip\r\n"), 400, kNotEndingInChunked},
      {head_with("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"), 400,
       kNotEndingInChunked},
      {head_with("Transfer-Encoding:\r\n"), 400, kNotEndingInChunked},
      // RFC 9112, 6.1: HTTP/1.0 has no transfer codings, so such framing is faulty.
      {head_with("Transfer-Encoding: chunked\r\n", "HTTP/1.0"), 400,
       "an HTTP/1.0 request cannot be framed by a Transfer-Encoding"},
  };
  for (const auto& [head, status, reason] : cases) {
    auto framing = framing_of(head);
    ASSERT_FALSE(framing) << head;
    EXPECT_EQ(framing.error().status, status) << head;
    EXPECT_EQ(framing.error().reason, reason) << head;
  }
  // The same bodies over HTTP/1.0 without a Transfer-Encoding are framed by their length.
  EXPECT_EQ(framing_of(head_with("Content-Length: 4\r\n", "HTTP/1.0"))->length, 4u);
}

TEST(RequestHeader, AFieldIsTakenFromItsFirstLineAndEveryLineIsListed) {
  const auto head = head_with("Expect: 100-continue\r\nexpect: other\r\n");
  const auto read = read_request_head(head);
  ASSERT_TRUE(read) << read.error().reason;
  EXPECT_EQ(request_header(*read, "EXPECT"), "100-continue");
  EXPECT_EQ(request_header(*read, "Missing"), std::nullopt);
  // Every line of a name, in order, as the first is taken; those past the blank line are none.
  const auto lines =
      head_with("x-long: a\r\nOther: b\r\nX-Long:\t c \r\nX-Long: d\n\r\n") + "X-Long: body\r\n";
  const auto listed = read_request_head(lines);
  ASSERT_TRUE(listed) << listed.error().reason;
  EXPECT_EQ(request_header_values(*listed, "X-Long"),
            (std::vector<std::string_view>{"a", "c", "d"}));
  EXPECT_TRUE(request_header_values(*listed, "Missing").empty());
}

TEST(RequestLine, ALineFeedAloneEndsTheLineAndNothingBeforeTheHeadIsRead) {
  // RFC 9112, 2.2: a line feed alone ends a line, and the line keeps all that comes before it.
  for (std::string_view head :
       {"GET /s/ HTTP/1.1\nHost: h\n\n", "GET /s/ HTTP/1.1\r\nHost: h\n\n"}) {
    auto parts = request_line(head);
    EXPECT_TRUE(parts) << head;
    if (!parts) continue;
    EXPECT_EQ(parts->version, "HTTP/1.1") << head;
    EXPECT_EQ(parts->path, "/s/") << head;
  }
  // A head that begins with its line feed has an empty first line, and nothing before its first
  // byte is looked at: it sits alone in a buffer of its own size.
  const std::string_view sent = "\nGET /s/ HTTP/1.1\r\nHost: h\r\n\r\n";
  const auto buffer = std::make_unique<char[]>(sent.size());
  std::ranges::copy(sent, buffer.get());
  auto parts = request_line(std::string_view(buffer.get(), sent.size()));
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().reason,
            "the request's first line is not a request line (a method, a target and an HTTP "
            "version)");
  // As a head, its empty first line is ignored, and the request line is the one after it.
  auto read = read_request_head(std::string_view(buffer.get(), sent.size()));
  ASSERT_TRUE(read) << read.error().reason;
  EXPECT_EQ(read->line.target, "/s/");
  EXPECT_EQ(read->size, sent.size());
}

TEST(RequestHeadSize, AHeadEndsAtItsFirstEmptyLineHoweverItsLinesEnd) {
  struct Case {
    std::string_view bytes;
    std::optional<std::size_t> size;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\nbody", 27},
      {"GET / HTTP/1.1\nHost: h\n\nbody", 24},
      // A line ended by a line feed alone, then by both, and the other way round.
      {"GET / HTTP/1.1\r\nHost: h\n\r\nbody", 26},
      {"GET / HTTP/1.1\r\nHost: h\r\n\nbody", 26},
      // RFC 9112, 2.2: one empty line before the request line is the head's, however it ends; a
      // second ends the head, so that empty lines alone end at once.
      {"\r\nGET / HTTP/1.1\r\n\r\n", 20},
      {"\nGET / HTTP/1.1\r\n\r\n", 19},
      {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", 4},
      {"\n\r\nGET / HTTP/1.1\r\n\r\n", 3},
      {"\r\n\r\n", 4},
      {"\n\n", 2},
      {"\r\n", std::nullopt},
      {"\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: h\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r", std::nullopt},
      // A carriage return alone ends no line.
      {"GET / HTTP/1.1\r\r\r\r", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [bytes, size] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(request_head_size(bytes), size);
    // Byte by byte, the search going on from what was scanned, finds the same end.
    std::optional<std::size_t> found;
    for (std::size_t at = 1; at <= bytes.size() && !found; ++at) {
      found = request_head_size(bytes.substr(0, at), at - 1);
    }
    EXPECT_EQ(found, size);
  }
}

// A head that read_request_head takes, and one fault in it for each row of the table below.
constexpr std::string_view kValidHead =
    "GET /s/main/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: */*\r\n\r\n";

std::string with(std::string_view from, std::string_view to, std::string head = {}) {
  if (head.empty()) head = kValidHead;
  const auto at = head.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return head.replace(at, from.size(), to);
}

TEST(ReadRequestHead, AMalformedHeadIsRefusedWithTheStatusTheRfcNames) {
  struct Case {
    std::string_view name;
    std::string head;
    std::uint16_t status;
    std::string reason;
  };
  const std::string kFolded =
      "a header line of the request begins with white space (a folded line, which is not taken)";
  const std::string kBareCr = "the request's head holds a carriage return that does not end a line";
  const std::string kNotAHost = "the request's Host is not a host with an optional port";
  const std::vector<Case> cases = {
      {"HTTP/2.0", with("HTTP/1.1", "HTTP/2.0"), 505,
       "the request's version HTTP/2.0 is not served: this server speaks HTTP/1.1 and HTTP/1.0"},
      {"HTTP/3.0", with("HTTP/1.1", "HTTP/3.0"), 505,
       "the request's version HTTP/3.0 is not served: this server speaks HTTP/1.1 and HTTP/1.0"},
      {"HTTP/0.9", with("HTTP/1.1", "HTTP/0.9"), 505,
       "the request's version HTTP/0.9 is not served: this server speaks HTTP/1.1 and HTTP/1.0"},
      {"a method in lower case", with("GET", "get"), 501,
       "the method \"get\" is not one this server knows: methods are case-sensitive, and \"GET\" "
       "is one"},
      {"a method in mixed case", with("GET", "Get"), 501,
       "the method \"Get\" is not one this server knows: methods are case-sensitive, and \"GET\" "
       "is one"},
      {"an unknown method", with("GET", "FOO"), 501,
       "the method \"FOO\" is not one this server knows"},
      {"a long unknown method", with("GET", std::string(40, 'M')), 501,
       "the method \"" + std::string(32, 'M') + "...\" is not one this server knows"},
      {"white space before a colon", with("Host:", "Host :"), 400,
       "a header name of the request is followed by white space before its colon"},
      {"a tab before a colon", with("Accept:", "Accept\t:"), 400,
       "a header name of the request is followed by white space before its colon"},
      {"a folded line", with("*/*\r\n", "*/*\r\n text/html\r\n"), 400, kFolded},
      {"white space before the first header line", with("\r\nHost", "\r\n\tHost"), 400, kFolded},
      {"a line without a colon", with("Accept: */*", "Accept */*"), 400,
       "a header line of the request has no colon"},
      {"a name that is no token", with("Accept:", "Acc(ept):"), 400,
       "a header name of the request is not a token"},
      {"an empty name", with("Accept:", ":"), 400, "a header name of the request is not a token"},
      {"a NUL in a value", with("*/*", std::string("*/\0*", 4)), 400,
       "a header value of the request holds a NUL byte"},
      {"a carriage return within a value", with("*/*", "*/\r*"), 400, kBareCr},
      {"a carriage return before a line's end", with("*/*\r\n", "*/*\r\r\n"), 400, kBareCr},
      {"two Host lines", with("\r\n\r\n", "\r\nHost: 127.0.0.1:8080\r\n\r\n"), 400,
       "the request names its Host more than once"},
      {"two Host lines over HTTP/1.0",
       with("HTTP/1.1", "HTTP/1.0", with("\r\n\r\n", "\r\nhost: 127.0.0.1:8080\r\n\r\n")), 400,
       "the request names its Host more than once"},
      {"no Host over HTTP/1.1", with("Host: 127.0.0.1:8080\r\n", ""), 400,
       "an HTTP/1.1 request must name its Host"},
      {"an absolute target without a Host over HTTP/1.1",
       with("/s/main/", "http://127.0.0.1:8080/s/main/", with("Host: 127.0.0.1:8080\r\n", "")), 400,
       "an HTTP/1.1 request must name its Host"},
      {"a Host with a space", with("127.0.0.1:8080", "127.0.0.1 8080"), 400, kNotAHost},
      {"a Host with a path", with("127.0.0.1:8080", "127.0.0.1:8080/s"), 400, kNotAHost},
      {"a Host with a port that is no number", with("127.0.0.1:8080", "127.0.0.1:80x"), 400,
       kNotAHost},
      {"a Host with two ports", with("127.0.0.1:8080", "127.0.0.1:80:80"), 400, kNotAHost},
      {"a Host with a literal left open", with("127.0.0.1:8080", "[::1:8080"), 400, kNotAHost},
      {"a Host with an empty literal", with("127.0.0.1:8080", "[]"), 400, kNotAHost},
      {"a Host with an empty literal and a port", with("127.0.0.1:8080", "[]:8080"), 400,
       kNotAHost},
      {"a Host with a literal that holds a slash", with("127.0.0.1:8080", "[::1/]:8080"), 400,
       kNotAHost},
      {"a Host with a literal and a port that is no number", with("127.0.0.1:8080", "[::1]:80x"),
       400, kNotAHost},
      {"a Host with a broken escape", with("127.0.0.1:8080", "a%4"), 400, kNotAHost},
      {"a Host with user information", with("127.0.0.1:8080", "me@127.0.0.1"), 400, kNotAHost},
      {"an absolute target with user information",
       with("/s/main/", "http://me@127.0.0.1:8080/s/main/"), 400,
       "the request's target names an authority that is not a host with an optional port"},
      {"an absolute target whose authority is not a host", with("/s/main/", "http://a<b:1/s/"), 400,
       "the request's target names an authority that is not a host with an optional port"},
      {"a target holding a byte outside ASCII", with("/s/main/", "/s/m\xe4in/"), 400,
       "the request's target holds a byte outside ASCII, which a target must send "
       "percent-encoded"},
      // Only one empty line before the request line is ignored: a second ends the head.
      {"two empty lines before the request line", "\r\n\r\n" + std::string(kValidHead), 400,
       "the request's first line is not a request line (a method, a target and an HTTP version)"},
      {"a head without its empty line", with("\r\n\r\n", "\r\n"), 400,
       "the request was cut short before the blank line that ends its head"},
  };
  for (const auto& [name, head, status, reason] : cases) {
    SCOPED_TRACE(name);
    auto read = read_request_head(head);
    ASSERT_FALSE(read) << head;
    EXPECT_EQ(read.error().status, status);
    EXPECT_EQ(read.error().reason, reason);
  }
  EXPECT_TRUE(read_request_head(kValidHead));
}

TEST(ReadRequestHead, WhatTheRfcAllowsIsTaken) {
  struct Case {
    std::string_view name;
    std::string head;
    int minor_version;
  };
  const std::vector<Case> cases = {
      {"the head as it is", std::string(kValidHead), 1},
      {"every method known", with("GET", "PATCH"), 1},
      // RFC 9110, 2.5: a later minor version is read as HTTP/1.1.
      {"HTTP/1.2", with("HTTP/1.1", "HTTP/1.2"), 1},
      {"HTTP/1.9", with("HTTP/1.1", "HTTP/1.9"), 1},
      {"HTTP/1.0 without a Host",
       with("HTTP/1.1", "HTTP/1.0", with("Host: 127.0.0.1:8080\r\n", "")), 0},
      {"every line ended by a line feed alone", "GET /s/main/ HTTP/1.1\nHost: h\nAccept: */*\n\n",
       1},
      {"an empty Host", with("127.0.0.1:8080", ""), 1},
      {"a Host with an empty port", with("127.0.0.1:8080", "127.0.0.1:"), 1},
      {"a Host that is an IPv6 literal", with("127.0.0.1:8080", "[::1]:8080"), 1},
      {"a Host with an escape", with("127.0.0.1:8080", "h%41st.example"), 1},
      // A digit 0 is a hexadecimal digit as well, first or second.
      {"a Host with an escape of a control byte", with("127.0.0.1:8080", "h%0Fst"), 1},
      {"a Host with an escape of a digit", with("127.0.0.1:8080", "h%30st.example"), 1},
      {"a Host line named in lower case", with("Host:", "host:"), 1},
      {"an empty value", with("*/*", ""), 1},
      {"white space around a value", with(" */*", "\t */* \t"), 1},
      // RFC 9112, 2.2: one empty line before the request line is ignored.
      {"an empty line before the request line", "\r\n" + std::string(kValidHead), 1},
      {"a line feed alone before the request line", "\n" + std::string(kValidHead), 1},
  };
  for (const auto& [name, head, minor_version] : cases) {
    SCOPED_TRACE(name);
    auto read = read_request_head(head);
    ASSERT_TRUE(read) << read.error().reason;
    EXPECT_EQ(read->minor_version, minor_version);
    EXPECT_EQ(read->size, head.size());
    EXPECT_EQ(read->line.target, "/s/main/");
  }
  // The fields as their lines give them, in order, the body after the head left alone.
  auto read = read_request_head("POST /s/ HTTP/1.1\r\nHost: h\nX-A:\t one two \r\nx-a:\r\n\r\n{}");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size, 51u);
  ASSERT_EQ(read->fields.size(), 3u);
  EXPECT_EQ(read->fields[1].name, "X-A");
  EXPECT_EQ(read->fields[1].value, "one two");
  EXPECT_EQ(read->fields[2].name, "x-a");
  EXPECT_EQ(read->fields[2].value, "");
}

using State = ChunkedBodyScan::State;

// The caps of the scans below: data, framing, a size line.
constexpr std::size_t kDataCap = 64;
constexpr std::size_t kFramingCap = 64;
constexpr std::size_t kLineCap = 32;

struct Scanned {
  State state;
  std::size_t end;
  std::string data;
  std::string_view why;
};

// Why a chunked body is malformed, as the scan says it.
constexpr std::string_view kBodyMalformed = "the request's chunked body is malformed";
constexpr std::string_view kLineNotCrlf = "a chunk line of the request's body does not end in CRLF";
constexpr std::string_view kDataNotCrlf =
    "a chunk's data in the request's body is not followed by CRLF";
constexpr std::string_view kNotAnExtension =
    "a chunk extension of the request's body is not a name with an optional token or quoted value";

// Scans `body` whole, then one byte at a time: both give the same state, end and data.
Scanned scan_all(std::string_view body) {
  ChunkedBodyScan whole(kDataCap, kFramingCap, kLineCap);
  const auto state = whole.scan(body);
  ChunkedBodyScan bytewise(kDataCap, kFramingCap, kLineCap);
  auto piecewise = State::More;
  for (char c : body) {
    if (piecewise != State::More) break;
    piecewise = bytewise.scan(std::string_view(&c, 1));
  }
  EXPECT_EQ(piecewise, state) << body;
  EXPECT_EQ(bytewise.scanned(), whole.scanned()) << body;
  EXPECT_EQ(bytewise.data(), whole.data()) << body;
  EXPECT_EQ(bytewise.why(), whole.why()) << body;
  return {state, whole.scanned(), whole.data(), whole.why()};
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string all;
  for (std::size_t i = 0; i < times; ++i) all += piece;
  return all;
}

TEST(ChunkedBodyScan, EndsAfterTheLastChunkAndItsTrailers) {
  struct Case {
    std::string body;
    State state;
    // Where the body ends, for an ended one.
    std::size_t end;
    // Why the body is malformed, for a malformed one.
    std::string_view why = {};
  };
  const std::vector<Case> cases = {
      {"0\r\n\r\n", State::Ended, 5},
      {"5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\n", State::Ended, 15},
      {"A;name=value\r\n0123456789\r\n0\r\nX-Sum: 1\r\n\r\n", State::Ended, 41},
      {"a \t;ext\r\n0123456789\r\n0\r\n\r\n", State::Ended, 26},
      // RFC 9112, 7.1.1: extensions, each a name with a token or a quoted string as its value or
      // none, white space around their ";" and "=", on any chunk.
      {"1;a=b\r\nx\r\n0\r\n\r\n", State::Ended, 15},
      {"1;a=\"q v\"\r\nx\r\n0\r\n\r\n", State::Ended, 19},
      {"1 ; a = b\r\nx\r\n0\r\n\r\n", State::Ended, 19},
      {"1\t;\ta\t=\t\"\"\r\nx\r\n0\r\n\r\n", State::Ended, 20},
      {"1;a;b=c\r\nx\r\n0\r\n\r\n", State::Ended, 17},
      {"1;a=\"x\\\"y\"\r\nx\r\n0\r\n\r\n", State::Ended, 20},
      {"1;!#$%&'*+-.^_`|~=09AZaz\r\nx\r\n0\r\n\r\n", State::Ended, 34},
      {"0;last=1\r\n\r\n", State::Ended, 12},
      // Every byte a quoted value holds as it is (a tab, a space, "!", "#" to "[", "]" to "~" and
      // past ASCII), and those it holds after a backslash (the same, a quote and a backslash).
      {"1;a=\"\t !#[]~\x80\xff\"\r\nx\r\n0\r\n\r\n", State::Ended, 25},
      {"1;a=\"\\\t\\ \\\"\\\\\\~\\\xff\"\r\nx\r\n0\r\n\r\n", State::Ended, 28},
      // Trailers, one or two, each a field line.
      {"0\r\nX-Trailer: 1\r\n\r\n", State::Ended, 19},
      {"1\r\nx\r\n0\r\nX-A: 1\r\nX-B:\r\n\r\n", State::Ended, 25},
      // Every digit and letter a size is written in, and leading zeros before them (RFC 9112,
      // 7.1: 1*HEXDIG), however many the size line holds.
      {"9\r\n123456789\r\n0\r\n\r\n", State::Ended, 19},
      {"F\r\n0123456789abcde\r\n0\r\n\r\n", State::Ended, 25},
      {"f\r\n0123456789abcde\r\n0\r\n\r\n", State::Ended, 25},
      {"0000000000000000000f\r\n0123456789abcde\r\n00\r\n\r\n", State::Ended, 45},
      // A line feed alone ends a trailer and the empty line after the trailers, as it does a
      // head's lines: they are field lines (RFC 9112, 7.1.2).
      {"0\r\n\n", State::Ended, 4},
      {"5\r\nhello\r\n0\r\n\n", State::Ended, 14},
      {"0\r\nX-Trailer: 1\n\n", State::Ended, 17},
      {"0\r\nX: y\n\r\n", State::Ended, 10},
      // Exactly at the data cap, and a size line one byte within its own and exactly at it: its
      // CRLF is not the line's.
      {"40\r\n" + std::string(64, 'x') + "\r\n0\r\n\r\n", State::Ended, 75},
      {std::string(30, '0') + "1\r\nx\r\n0\r\n\r\n", State::Ended, 41},
      {std::string(31, '0') + "1\r\nx\r\n0\r\n\r\n", State::Ended, 42},
      {"1;" + std::string(30, 'e') + "\r\nx\r\n0\r\n\r\n", State::Ended, 42},
      // Framing exactly at its cap (a size line of 3 bytes, a trailer of 59, the blank line), and
      // one byte past it.
      {"0\r\nX-Sum: " + std::string(50, 'a') + "\r\n\r\n", State::Ended, 64},
      {"0\r\nX-Sum: " + std::string(51, 'a') + "\r\n\r\n", State::FramingTooLarge, 0},
      {"5\r\nhel", State::More, 0},
      {"5\r\nhello\r\n0\r\n", State::More, 0},
      {"5\r\nhello\r\n0\r\nX-A: 1\r\n", State::More, 0},
      {"5\r", State::More, 0},
      {"5\r\nhello\r", State::More, 0},
      {"", State::More, 0},
      {"\r\n", State::Malformed, 0, kBodyMalformed},
      {"x\r\n", State::Malformed, 0, kBodyMalformed},
      {"5 5\r\nhello\r\n0\r\n\r\n", State::Malformed, 0, kBodyMalformed},
      {"5\r\r\n", State::Malformed, 0, kLineNotCrlf},
      {"5;a\rb\r\n", State::Malformed, 0, kLineNotCrlf},
      {"5\r\nhelloX\r\n", State::Malformed, 0, kDataNotCrlf},
      {"5\r\nhello\rX", State::Malformed, 0, kDataNotCrlf},
      // A chunk line ends in CRLF, not in a line feed alone (RFC 9112, 7.1), in the first chunk,
      // a later one and the last; refused at the line feed, before any more comes.
      {"5\n", State::Malformed, 0, kLineNotCrlf},
      {"5\nhello\n0\n\n", State::Malformed, 0, kLineNotCrlf},
      {"1\r\nx\r\n1\nx\r\n0\r\n\r\n", State::Malformed, 0, kLineNotCrlf},
      {"1\r\nx\r\n0\n\r\n", State::Malformed, 0, kLineNotCrlf},
      {"1;a=b\nx\r\n0\r\n\r\n", State::Malformed, 0, kLineNotCrlf},
      {"1\r\nx\r\n0\r\r\n\r\n", State::Malformed, 0, kLineNotCrlf},
      // A chunk's data is followed by CRLF and nothing else: not a line feed alone, not two
      // carriage returns, not a line feed before the CRLF, not a carriage return taken as the
      // data's last byte.
      {"1\r\nx\n0\r\n\r\n", State::Malformed, 0, kDataNotCrlf},
      {"1\r\nx\r\r\n0\r\n\r\n", State::Malformed, 0, kDataNotCrlf},
      {"1\r\nx\n\r\n0\r\n\r\n", State::Malformed, 0, kDataNotCrlf},
      {"3c\r\n" + std::string(59, 'x') + "\r\n0\r\n\r\n", State::Malformed, 0, kDataNotCrlf},
      // A size followed by what is no extension: white space alone, a byte that begins none.
      {"1 \r\nx\r\n0\r\n\r\n", State::Malformed, 0, kBodyMalformed},
      {"1\t\r\nx\r\n0\r\n\r\n", State::Malformed, 0, kBodyMalformed},
      {"1=a\r\nx\r\n0\r\n\r\n", State::Malformed, 0, kBodyMalformed},
      {std::string("1\0\r\nx\r\n0\r\n\r\n", 12), State::Malformed, 0, kBodyMalformed},
      // An extension that is not a name with an optional token or quoted value (RFC 9112,
      // 7.1.1), after the first chunk or the last.
      {"1;\r\nx\r\n0\r\n\r\n", State::Malformed, 0, kNotAnExtension},
      {"1;a;\r\nx\r\n0\r\n\r\n", State::Malformed, 0, kNotAnExtension},
      {"1; =v\r\nx\r\n0\r\n\r\n", State::Malformed, 0, kNotAnExtension},
      {"1;a b\r\nx\r\n0\r\n\r\n", State::Malformed, 0, kNotAnExtension},
      {"1;a \r\nx\r\n0\r\n\r\n", State::Malformed, 0, kNotAnExtension},
      {"1;a=\r\nx\r\n0\r\n\r\n", State::Malformed, 0, kNotAnExtension},
      {"1;a==b\r\nx\r\n0\r\n\r\n", State::Malformed, 0, kNotAnExtension},
      {"1;a=b c\r\nx\r\n0\r\n\r\n", State::Malformed, 0, kNotAnExtension},
      {"1;a=b;\r\nx\r\n0\r\n\r\n", State::Malformed, 0, kNotAnExtension},
      {"1;a(=b\r\nx\r\n0\r\n\r\n", State::Malformed, 0, kNotAnExtension},
      {"1;a=b/c\r\nx\r\n0\r\n\r\n", State::Malformed, 0, kNotAnExtension},
      {"1\r\nx\r\n0;\r\n\r\n", State::Malformed, 0, kNotAnExtension},
      // A quoted value left open, or followed by more than white space before a ";".
      {"1;a=\"q\r\nx\r\n0\r\n\r\n", State::Malformed, 0, kNotAnExtension},
      {"1;a=\"q\\\"\r\nx\r\n0\r\n\r\n", State::Malformed, 0, kNotAnExtension},
      {"1;a=\"q\"v\r\nx\r\n0\r\n\r\n", State::Malformed, 0, kNotAnExtension},
      {"1;a=\"q\" v\r\nx\r\n0\r\n\r\n", State::Malformed, 0, kNotAnExtension},
      // Control characters in a name, a token value and a quoted one, before or after a
      // backslash.
      {"1;a\x01\r\nx\r\n0\r\n\r\n", State::Malformed, 0, kNotAnExtension},
      {"1;a=b\x7f\r\nx\r\n0\r\n\r\n", State::Malformed, 0, kNotAnExtension},
      {std::string("1;a=\"\0\"\r\nx\r\n0\r\n\r\n", 17), State::Malformed, 0, kNotAnExtension},
      {"1;a=\"\x7f\"\r\nx\r\n0\r\n\r\n", State::Malformed, 0, kNotAnExtension},
      {"1;a=\"\\\x01\"\r\nx\r\n0\r\n\r\n", State::Malformed, 0, kNotAnExtension},
      // A trailer that is no field line.
      {"0\r\nX-Trailer\r\n\r\n", State::Malformed, 0, kBodyMalformed},
      {"0\r\n X-Trailer: 1\r\n\r\n", State::Malformed, 0, kBodyMalformed},
      {"0\r\nX-Trailer : 1\r\n\r\n", State::Malformed, 0, kBodyMalformed},
      {"0\r\nX-A: 1\r2\r\n\r\n", State::Malformed, 0, kBodyMalformed},
      {"41\r\n", State::TooLarge, 0},
      {"20\r\n" + std::string(32, 'x') + "\r\n21\r\n", State::TooLarge, 0},
      {"ffffffffffffffff\r\n", State::TooLarge, 0},
      {"0000ffffffffffffffff\r\n", State::TooLarge, 0},
      // A size line past its cap, with an extension or with zeros: refused as soon as it is.
      {"5;" + std::string(40, 'e'), State::LineTooLong, 0},
      {std::string(33, '0'), State::LineTooLong, 0},
      // One byte past the cap before the CRLF, in the size or in an extension.
      {std::string(32, '0') + "1\r\nx\r\n0\r\n\r\n", State::LineTooLong, 0},
      {"1;" + std::string(31, 'e') + "\r\nx\r\n0\r\n\r\n", State::LineTooLong, 0},
      // Framing past its cap: trailers that never end, or many lines that each fit.
      {"0\r\n" + std::string(70, 't'), State::FramingTooLarge, 0},
      {"0\r\nX-A: " + std::string(40, 'a') + "\r\nX-B: " + std::string(40, 'b') + "\r\n\r\n",
       State::FramingTooLarge, 0},
      // Many small chunks, whose size lines and last lines (44 bytes) are within the cap: only
      // the CRLFs after their data take them past it, at the 13th.
      {repeated("1\r\nx\r\n", 13) + "0\r\n\r\n", State::FramingTooLarge, 0},
      {repeated("1\r\nx\r\n", 11) + "0\r\n\r\n", State::Ended, 71},
  };
  for (const auto& [body, state, end, why] : cases) {
    SCOPED_TRACE(body);
    const auto scanned = scan_all(body);
    EXPECT_EQ(scanned.state, state);
    if (state == State::Ended) {
      EXPECT_EQ(scanned.end, end);
    }
    EXPECT_EQ(scanned.why, why);
  }
}

TEST(ChunkedBodyScan, KeepsTheChunksDataWithoutTheirFraming) {
  struct Case {
    std::string body;
    std::string_view data;
  };
  const std::vector<Case> cases = {
      {"0\r\n\r\n", ""},
      {"5\r\nhello\r\n6;x=1\r\n world\r\n0\r\nX-T: 1\r\n\r\nafter", "hello world"},
      // Data holding what would be framing anywhere else.
      {"4\r\n\r\n0\n\r\n000002\r\n\r\n\r\n0\r\n\n", "\r\n0\n\r\n"},
  };
  for (const auto& [body, data] : cases) {
    SCOPED_TRACE(body);
    const auto scanned = scan_all(body);
    EXPECT_EQ(scanned.state, State::Ended);
    EXPECT_EQ(scanned.data, data);
  }
  // Taken, the data leaves the scan.
  ChunkedBodyScan scan(kDataCap, kFramingCap, kLineCap);
  ASSERT_EQ(scan.scan("3\r\nabc\r\n0\r\n\r\n"), State::Ended);
  EXPECT_EQ(scan.take_data(), "abc");
}

}  // namespace
}  // namespace vexo::http
