#include "vexo/foundation/http_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexo::http {
namespace {

std::string head_with(std::string_view lines) {
  return "POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(lines) + "\r\n";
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
