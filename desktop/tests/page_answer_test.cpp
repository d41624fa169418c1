// The page server's answers as they go out: the reason that an answer which is not a success is
// given when its handler left it without a body, and the header fields that frame each answer,
// to GET and to HEAD alike.

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/page_request.hpp"

namespace vexo::desktop {
namespace {

// An answer read back as a client reads it.
struct ReadAnswer {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  std::optional<std::string> field(std::string_view name) const {
    for (const auto& [field_name, value] : fields) {
      if (field_name == name) return value;
    }
    return std::nullopt;
  }
};

ReadAnswer read_written_answer(std::string_view written) {
  ReadAnswer read;
  const auto head_end = written.find("\r\n\r\n");
  EXPECT_NE(head_end, std::string_view::npos) << written;
  if (head_end == std::string_view::npos) return read;
  read.body = std::string(written.substr(head_end + 4));
  auto head = written.substr(0, head_end + 2);
  bool first = true;
  while (!head.empty()) {
    const auto line_end = head.find("\r\n");
    const auto line = head.substr(0, line_end);
    head.remove_prefix(line_end + 2);
    if (first) {
      read.status_line = std::string(line);
      first = false;
      continue;
    }
    const auto colon = line.find(": ");
    EXPECT_NE(colon, std::string_view::npos) << line;
    if (colon == std::string_view::npos) continue;
    read.fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return read;
}

constexpr std::string_view kReasonType = "text/plain; charset=utf-8";

// What a handler's answer without a body goes out as: one that is not a success says why in a
// line of text, its status's own reason where the server words one, else its class's (a refusal
// for 4xx, the server's failure for 5xx); a success goes out empty, with no type. HEAD gets the
// same header fields, the length of GET's body among them, and no body.
TEST(WrittenAnswer, AnAnswerLeftWithoutABodySaysWhyUnlessItIsASuccess) {
  struct Row {
    int status;
    std::string_view status_line;
    std::string_view body;  // empty: none, and no Content-Type
  };
  for (const auto& row : std::initializer_list<Row>{
           {400, "HTTP/1.1 400 Bad Request", "the request is not one this server reads\n"},
           {403, "HTTP/1.1 403 Forbidden", "this request is not allowed here\n"},
           {404, "HTTP/1.1 404 Not Found", "there is nothing at this address\n"},
           {405, "HTTP/1.1 405 Method Not Allowed",
            "this address takes no request of this method\n"},
           {413, "HTTP/1.1 413 Payload Too Large", "the request's body is too large\n"},
           {409, "HTTP/1.1 409 Conflict", "the request is refused\n"},
           {415, "HTTP/1.1 415 Unsupported Media Type", "the request is refused\n"},
           {499, "HTTP/1.1 499", "the request is refused\n"},
           {500, "HTTP/1.1 500 Internal Server Error",
            "the server could not answer this request\n"},
           {503, "HTTP/1.1 503 Service Unavailable", "the server could not answer this request\n"},
           {504, "HTTP/1.1 504 Gateway Timeout", "the server could not answer this request\n"},
           {200, "HTTP/1.1 200 OK", ""},
           {204, "HTTP/1.1 204 No Content", ""},
       }) {
    SCOPED_TRACE(row.status);
    PageAnswer answer;
    answer.status = row.status;
    answer.headers = {{"Retry-After", "1"}};
    const auto get = read_written_answer(written_answer(answer, false));
    EXPECT_EQ(get.status_line, row.status_line);
    EXPECT_EQ(get.body, row.body);
    EXPECT_EQ(get.field("Content-Length"), std::to_string(row.body.size()));
    EXPECT_EQ(get.field("Content-Type"),
              row.body.empty() ? std::nullopt : std::optional<std::string>(kReasonType));
    EXPECT_EQ(get.field("Retry-After"), "1");

    const auto head = read_written_answer(written_answer(answer, true));
    EXPECT_EQ(head.status_line, get.status_line);
    EXPECT_EQ(head.fields, get.fields);
    EXPECT_EQ(head.body, "");
  }
}

// A body the handler gives goes out as it gave it, with its type and its length, whatever the
// status; HEAD gets the same header fields and no body.
TEST(WrittenAnswer, ABodyTheHandlerGaveGoesOutAsItIs) {
  struct Row {
    int status;
    std::string_view content_type;
    std::string_view body;
  };
  for (const auto& row : std::initializer_list<Row>{
           {200, "application/json", R"({"resolved":true,"value":{"n":7}})"},
           {200, "text/html; charset=utf-8", "<!doctype html><p>ü</p>"},
           {403, "text/plain; charset=utf-8", "a call's Content-Type must be application/json\n"},
           {404, "text/plain; charset=utf-8", "no window \"nope\"\n"},
           {504, "text/plain; charset=utf-8", "the desktop is stopping\n"},
           {503, "application/json",
            R"({"resolved":false,"value":"too many calls are running; ask again later"})"},
       }) {
    SCOPED_TRACE(row.status);
    PageAnswer answer;
    answer.status = row.status;
    answer.content_type = row.content_type;
    answer.body = row.body;
    const auto get = read_written_answer(written_answer(answer, false));
    EXPECT_EQ(get.body, row.body);
    EXPECT_EQ(get.field("Content-Type"), row.content_type);
    EXPECT_EQ(get.field("Content-Length"), std::to_string(row.body.size()));

    const auto head = read_written_answer(written_answer(answer, true));
    EXPECT_EQ(head.status_line, get.status_line);
    EXPECT_EQ(head.fields, get.fields);
    EXPECT_EQ(head.body, "");
  }
}

}  // namespace
}  // namespace vexo::desktop
