#include "vexo/foundation/http_request.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexo::http {
namespace {

std::string head_with(std::string_view lines) {
  return "POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(lines) + "\r\n";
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
      {"GET /s/ HTTP/1.1\nHost: h\r\n\r\n", kNotALine},
      {"GET /s/ http/1.1\r\n\r\n", kNotALine},
      {"GET /s/ HTTP/11\r\n\r\n", kNotALine},
      {"G(T /s/ HTTP/1.1\r\n\r\n", kNotALine},
      {"GET /s/\tx HTTP/1.1\r\n\r\n", kNotATarget},
      {"GET /s/\rx HTTP/1.1\r\n\r\n", kNotATarget},
      {"GET s/main/ HTTP/1.1\r\n\r\n", kNotATarget},
      {"GET https://127.0.0.1/s/ HTTP/1.1\r\n\r\n", kNotATarget},
      {"GET * HTTP/1.1\r\n\r\n", kNotATarget},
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
      // A line cut at a bare line feed is no header line, for either reader.
      {"X-Note: a\nContent-Length: 9\r\n", Kind::Length, 9},
      {"X-Note: a\rContent-Length: 9\r\n", Kind::None, 0},
  };
  for (const auto& [lines, kind, length] : cases) {
    auto framing = request_body_framing(head_with(lines));
    ASSERT_TRUE(framing) << lines << framing.error().reason;
    EXPECT_EQ(framing->kind, kind) << lines;
    EXPECT_EQ(framing->length, length) << lines;
  }
}

TEST(RequestBodyFraming, LengthsThatAreNotOneAndOtherCodingsAreRefused) {
  struct Case {
    std::string_view lines;
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {"Content-Length: \r\n", 400},
      {"Content-Length: 12a\r\n", 400},
      {"Content-Length: -1\r\n", 400},
      {"Content-Length: +1\r\n", 400},
      {"Content-Length: 1 2\r\n", 400},
      {"Content-Length: 18446744073709551616\r\n", 400},
      {"Content-Length: 7\r\nContent-Length: 8\r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: identity\r\n", 501},
  };
  for (const auto& [lines, status] : cases) {
    auto framing = request_body_framing(head_with(lines));
    ASSERT_FALSE(framing) << lines;
    EXPECT_EQ(framing.error().status, status) << lines;
    EXPECT_FALSE(framing.error().reason.empty());
  }
  EXPECT_EQ(request_header(head_with("Expect: 100-continue\r\n"), "expect"), "100-continue");
  EXPECT_EQ(request_header(head_with(""), "Expect"), std::nullopt);
  // Every line of a name, in order, as the first is taken; a line cut at a bare line feed and
  // those past the blank line are none.
  const auto head =
      head_with("x-long: a\r\nOther: b\r\nX-Long:\t c \r\nX-Long: no\n\r\n") + "X-Long: body\r\n";
  EXPECT_EQ(request_header_values(head, "X-Long"), (std::vector<std::string_view>{"a", "c"}));
  EXPECT_TRUE(request_header_values(head, "Missing").empty());
}

using State = ChunkedBodyScan::State;

// Scans `body` whole, then one byte at a time: both give the same state and end.
std::pair<State, std::size_t> scan_all(std::string_view body, std::size_t data_cap = 64,
                                       std::size_t framing_cap = 64) {
  ChunkedBodyScan whole(data_cap, framing_cap);
  const auto state = whole.scan(body);
  ChunkedBodyScan bytewise(data_cap, framing_cap);
  auto piecewise = State::More;
  for (char c : body) {
    if (piecewise != State::More) break;
    piecewise = bytewise.scan(std::string_view(&c, 1));
  }
  EXPECT_EQ(piecewise, state) << body;
  EXPECT_EQ(bytewise.scanned(), whole.scanned()) << body;
  return {state, whole.scanned()};
}

TEST(ChunkedBodyScan, EndsAfterTheLastChunkAndItsTrailers) {
  struct Case {
    std::string body;
    State state;
    // Where the body ends, for an ended one.
    std::size_t end;
  };
  const std::vector<Case> cases = {
      {"0\r\n\r\n", State::Ended, 5},
      {"5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\n", State::Ended, 15},
      {"A;name=value\r\n0123456789\r\n0\r\nX-Sum: 1\r\n\r\n", State::Ended, 41},
      {"a \t;ext\r\n0123456789\r\n0\r\n\r\n", State::Ended, 26},
      // Exactly at the data cap.
      {"40\r\n" + std::string(64, 'x') + "\r\n0\r\n\r\n", State::Ended, 75},
      {"5\r\nhel", State::More, 0},
      {"5\r\nhello\r\n0\r\n", State::More, 0},
      {"", State::More, 0},
      {"\r\n", State::Malformed, 0},
      {"x\r\n", State::Malformed, 0},
      {"5 5\r\nhello\r\n0\r\n\r\n", State::Malformed, 0},
      {"5\n", State::Malformed, 0},
      {"5\r\nhelloX\r\n", State::Malformed, 0},
      {"41\r\n", State::TooLarge, 0},
      {"20\r\n" + std::string(32, 'x') + "\r\n21\r\n", State::TooLarge, 0},
      {"ffffffffffffffff\r\n", State::TooLarge, 0},
      // Framing past its own cap: a size line, or trailers, that never end.
      {std::string(65, '0'), State::TooLarge, 0},
      {"0\r\n" + std::string(70, 't'), State::TooLarge, 0},
  };
  for (const auto& [body, state, end] : cases) {
    const auto [got, scanned] = scan_all(body);
    EXPECT_EQ(got, state) << body;
    if (state == State::Ended) {
      EXPECT_EQ(scanned, end) << body;
    }
  }
}

}  // namespace
}  // namespace vexo::http
