/*
 * Drives HttpTransport against servers started inside the tests and compares bodies, request bytes
 * and exact error texts. A raw server plays back scripted bytes, possibly late or malformed, and
 * keeps the requests it received, so a test can inspect both directions of an exchange; the HTTPS
 * test uses an httplib server instead. The public reads are held to strict header, status and size
 * rules, while the other operations are checked for status, header order and request body. Event
 * polling is checked for which outcomes count as no events rather than as an error. URL joining,
 * content type matching and error texts are tested without a server.
 */
#include "vexo/ns_client/transport.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include "http_test_server.hpp"
#include "vexo/test_support/serving.hpp"

namespace vexo::ns {
namespace {

using namespace std::chrono_literals;
using vexo::testing::answer;
using vexo::testing::http_answer;
using vexo::testing::RawHttpServer;
using vexo::testing::Script;

// A full header line without its line ending. Header lists hold std::string, to which a
// string_view does not convert implicitly, hence the explicit conversions below.
constexpr std::string_view kJsonType = "Content-Type: application/json";

// Needs a request to have arrived already: at(0) throws when none was recorded. Without a line
// ending in the request, find gives npos and the whole text is returned.
std::string first_request_line(const RawHttpServer& server) {
  auto request = server.requests().at(0);
  return request.substr(0, request.find("\r\n"));
}

// Gives a port for the refused-connection tests. The number is read while the probe server still
// exists, and the probe is destroyed on return, so it no longer listens there when the caller
// connects.
std::uint16_t unused_port() {
  RawHttpServer probe([](const std::string&) { return Script{}; });
  return probe.port();
}

// Fixed request headers come first, in order, then the caller's.
void expect_headers_in_order(const std::string& request, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const auto& line : lines) {
    // The line breaks on both sides make this match a whole header line, not part of a longer one.
    // The comparison is case-sensitive, so the lower-case spelling of the names is checked too.
    auto found = request.find("\r\n" + line + "\r\n", at);
    ASSERT_NE(found, std::string::npos) << line << " in " << request;
    // Moves on by one character only, because the break that ends this line also begins the next.
    // Skipping the whole match would miss a header that follows directly.
    at = found + 1;
  }
}

TEST(JoinUrl, OneSlashBetweenOriginAndPath) {
  // Repeated slashes on either side of the joint collapse to one, while the "//" of the scheme
  // stays.
  EXPECT_EQ(join_url("https://ns.example///", "///a/b"), "https://ns.example/a/b");
  EXPECT_EQ(join_url("https://ns.example", "a"), "https://ns.example/a");
  // An empty path still gets the slash.
  EXPECT_EQ(join_url("https://ns.example/", ""), "https://ns.example/");
}

TEST(PublicJsonContentType, Table) {
  // Letter case and spaces around ";" and "=" do not matter, but the only parameter accepted is a
  // single unquoted utf-8 charset. A trailing space, a trailing semicolon or a second parameter
  // makes the value unacceptable.
  const std::pair<std::string_view, bool> cases[] = {
      {"application/json", true},
      {"APPLICATION/JSON", true},
      {"application/json; charset=UTF-8", true},
      {"application/json ;charset = utf-8", true},
      {"application/json;charset=utf-8", true},
      {"application/json;", false},
      {"application/json; charset=\"utf-8\"", false},
      {"application/json; charset=latin1", false},
      {"application/json; charset=utf-8;", false},
      {"application/json; charset=utf-8; q=1", false},
      {"application/json; q=1", false},
      {"application/json ", false},
      {"text/json", false},
      {"application/problem+json", false},
      {"", false},
  };
  for (auto [value, accepted] : cases) {
    EXPECT_EQ(is_public_json_content_type(value), accepted) << value;
  }
}

TEST(PublicAnswers, WellFormedAnswerAndRequestHeaders) {
  RawHttpServer server([](const std::string&) {
    // The upper-case value shows that the identity encoding is matched without regard to case.
    return answer(http_answer(200, {std::string(kJsonType), "Content-Encoding: IDENTITY"}, "{}"));
  });
  HttpTransport transport(2000);
  // The extra slashes on the origin must not reach the request line, which is checked below to
  // hold a single one.
  auto body = transport.get_public_descriptor(server.origin() + "//", kPublicAnswerBoundBytes);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, "{}");
  EXPECT_EQ(first_request_line(server), "GET /.well-known/vexo-ns HTTP/1.1");
  expect_headers_in_order(server.requests().at(0),
                          {"accept: application/json", "accept-encoding: identity"});
}

struct AnswerCase {
  std::string name;
  // The complete response as raw bytes, status line included, so that a row can hold one that is
  // not valid HTTP.
  std::string answer;
  // The largest accepted body size, inclusive: with 100, a body of 100 bytes passes and one of 101
  // fails.
  std::size_t bound;
  std::string error;  // empty: accepted
};

// Passing false for content_length leaves the size undeclared, so an oversized body can be noticed
// only while it is read; the two situations have different error texts.
std::string head(int status, std::vector<std::string> lines, std::string_view body,
                 bool content_length = true) {
  return http_answer(status, lines, body, content_length);
}

TEST(PublicAnswers, Rules) {
  const std::string json(kJsonType);
  // Only status 200 is accepted: 201 and 204 fail like 500, and a 301 is reported, not followed.
  // Repeated headers fail even when their values agree, as with two identities, two types or two
  // lengths. A type line holding a control character does not count as a second type, so the valid
  // one beside it is accepted. A line without a colon spoils the whole response and counts as no
  // answer. The body is not parsed, which is why 100 spaces pass.
  const std::vector<AnswerCase> cases = {
      {"cookie", head(200, {json, "Set-Cookie: a=b"}, "{}"), 100,
       "NS protocol error: public NS response attempted to set a cookie"},
      {"gzip", head(200, {json, "Content-Encoding: gzip"}, "{}"), 100,
       "NS protocol error: public NS response must use an identity representation"},
      {"two identities",
       head(200, {json, "Content-Encoding: identity", "Content-Encoding: identity"}, "{}"), 100,
       "NS protocol error: public NS response must use an identity representation"},
      {"no type", head(200, {}, "{}"), 100,
       "NS protocol error: public NS response is not application/json"},
      {"two types", head(200, {json, json}, "{}"), 100,
       "NS protocol error: public NS response is not application/json"},
      {"text type", head(200, {"Content-Type: text/plain"}, "{}"), 100,
       "NS protocol error: public NS response is not application/json"},
      {"space before colon", head(200, {"Content-Type : application/json"}, "{}"), 100,
       "NS protocol error: public NS response is not application/json"},
      {"type with a control character",
       head(200, {"Content-Type: application/json\x01", json}, "{}"), 100, ""},
      {"declared over bound", head(200, {json}, std::string(101, ' ')), 100,
       "NS protocol error: public NS response exceeds its declared body bound"},
      {"exact bound without length", head(200, {json}, std::string(100, ' '), false), 100, ""},
      {"over bound without length", head(200, {json}, std::string(101, ' '), false), 100,
       "NS protocol error: public NS response exceeds its body bound"},
      {"plus sign length",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: +2\r\n"
       "Connection: close\r\n\r\n{}",
       100, "NS protocol error: public NS response has a malformed Content-Length"},
      {"inner space length",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1 0\r\n"
       "Connection: close\r\n\r\n{}",
       100, "NS protocol error: public NS response has a malformed Content-Length"},
      {"letter after the length",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2x\r\n"
       "Connection: close\r\n\r\n{}",
       100, "NS protocol error: public NS response has a malformed Content-Length"},
      {"two lengths",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
       "Content-Length: 2\r\nConnection: close\r\n\r\n{}",
       100, "NS protocol error: public NS response has duplicate Content-Length headers"},
      {"line without colon",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nnonsense\r\n"
       "Connection: close\r\n\r\n{}",
       100, "NS transport failure (no answer): public NS request did not receive a response"},
      {"204", head(204, {json}, ""), 100,
       "NS server returned HTTP 204: public NS request was rejected"},
      {"201", head(201, {json}, "{}"), 100,
       "NS server returned HTTP 201: public NS request was rejected"},
      {"301", head(301, {json, "Location: /elsewhere"}, ""), 100,
       "NS server returned HTTP 301: public NS request was rejected"},
      {"500", head(500, {json}, "{}"), 100,
       "NS server returned HTTP 500: public NS request was rejected"},
      {"not HTTP", "garbage\r\n\r\n", 100,
       "NS transport failure (no answer): public NS request did not receive a response"},
  };
  for (const auto& c : cases) {
    // Capturing the row by reference works because the server is destroyed at the end of the same
    // iteration.
    RawHttpServer server([&](const std::string&) { return answer(c.answer); });
    HttpTransport transport(2000);
    auto body = transport.get_public_service(server.origin(), "/x", c.bound);
    if (c.error.empty()) {
      EXPECT_TRUE(body) << c.name << ": " << body.error().text();
    } else {
      // Must be an ASSERT, since error() may not be called on a result that holds a body. The
      // message streamed after EXPECT_TRUE above is evaluated only on failure, when an error does
      // exist.
      ASSERT_FALSE(body) << c.name;
      EXPECT_EQ(body.error().text(), c.error) << c.name;
    }
  }
}

TEST(PublicAnswers, ShortBodyNeverYieldsABody) {
  RawHttpServer server([](const std::string&) {
    return answer(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n"
        "123456789");
  });
  HttpTransport transport(2000);
  auto body = transport.get_public_service(server.origin(), "/x", 100);
  ASSERT_FALSE(body);
  const auto text = body.error().text();
  // Ten bytes are declared and nine sent. The loss may show up as a failed read or as a length
  // mismatch, so both texts are accepted; what matters is that the nine bytes are not returned as
  // a body.
  EXPECT_TRUE(text.starts_with("NS transport failure (no answer): read public NS body: ") ||
              text == "NS protocol error: public NS response body does not match Content-Length")
      << text;
}

TEST(PublicAnswers, NoAnswer) {
  HttpTransport transport(300);
  auto refused =
      transport.get_public_descriptor("http://127.0.0.1:" + std::to_string(unused_port()), 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "NS transport failure (no answer): public NS request did not receive a response");

  // The answer comes after 2 s, well past the transport's 300 ms limit, and a timeout is the same
  // kind of error as a refused connection.
  RawHttpServer slow([](const std::string&) {
    return Script{{2s, http_answer(200, {std::string(kJsonType)}, "{}")}};
  });
  auto late = transport.get_public_descriptor(slow.origin(), 100);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ClientError::Kind::NoAnswer);
}

TEST(PublicAnswers, HttpsWithAGeneratedAuthority) {
  vexo::testing::TestCertificates certificates;
  httplib::SSLServer server(certificates.certificate_file().c_str(),
                            certificates.key_file().c_str());
  server.Get("/.well-known/vexo-ns", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"a\":1}", "application/json");
  });
  // Binding comes before serving, so the port chosen by the system is known when the origin is
  // built.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread = test_support::serve_in_background(server);
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);

  // The server's certificate comes from an authority generated for this test, so the connection
  // succeeds only when that authority is supplied as ca_file.
  HttpTransport trusting(2000, {.follow_redirects = false,
                                .ca_file = certificates.ca_file(),
                                .connect_timeout = std::nullopt});
  auto body = trusting.get_public_descriptor(origin, 100);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, "{\"a\":1}");

  // Same server, but without the generated authority. The failed handshake is reported as no
  // answer because no HTTP status was ever received.
  HttpTransport system_trust(2000);
  auto refused = system_trust.get_public_descriptor(origin, 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::NoAnswer);
  // Stop comes before join, as the thread goes on serving until the server is told to stop.
  server.stop();
  thread.join();
}

TEST(OtherOperations, OnlySuccessStatusesCount) {
  // Covers the clean-up of a body quoted in an error: the line break and the control character
  // each become a space, and the text is cut to 200 characters plus "...". The part before the x's
  // is 18 characters long, so 200 - 18 = 182 of the 500 x's remain.
  const std::string long_body = "line one\nline\x01two " + std::string(500, 'x');
  // Unlike the public reads, these errors quote the server's body. Redirects are not followed, 304
  // is an error for this call, and a body that is not valid UTF-8 is quoted as empty text.
  const std::vector<std::tuple<int, std::string, std::string>> cases = {
      {200, "ok", ""},
      {302, "moved", "NS server returned HTTP 302: moved"},
      {304, "", "NS server returned HTTP 304: "},
      {404, long_body,
       "NS server returned HTTP 404: line one line two " + std::string(200 - 18, 'x') + "..."},
      {500, "\xff\xfe", "NS server returned HTTP 500: "},
  };
  for (const auto& [status, body, error] : cases) {
    RawHttpServer server([&](const std::string&) { return answer(http_answer(status, {}, body)); });
    HttpTransport transport(2000);
    auto result = transport.get_service(server.origin(), "/svc", {});
    if (error.empty()) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(*result, body);
    } else {
      ASSERT_FALSE(result) << status;
      EXPECT_EQ(result.error().text(), error);
    }
  }

  HttpTransport transport(300);
  auto refused = transport.get_descriptor("http://127.0.0.1:" + std::to_string(unused_port()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::NoAnswer);
}

TEST(OtherOperations, PostCarriesFixedThenCallerHeadersAndTheBody) {
  // Answers 201, which a post accepts as success although the public reads reject it.
  RawHttpServer server([](const std::string&) { return answer(http_answer(201, {}, "made")); });
  HttpTransport transport(2000);
  auto result =
      transport.post_enroll(server.origin(), "ns/v1/enroll", {{"x-proof", "p"}}, "{\"a\":1}");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, "made");
  const auto request = server.requests().at(0);
  EXPECT_EQ(first_request_line(server), "POST /ns/v1/enroll HTTP/1.1");
  expect_headers_in_order(
      request, {"content-type: application/json", "accept: application/json", "x-proof: p"});
  // The body has to follow the blank line unchanged and be the last thing sent.
  EXPECT_TRUE(request.ends_with("\r\n\r\n{\"a\":1}"));
}

// A bundle result has two levels: the outer one tells whether the request succeeded, the inner one
// is empty when the server answers 304. Hence a 304 is a success here, while get_service reports
// it as an error.
TEST(OtherOperations, BundleEntityTags) {
  RawHttpServer server([](const std::string& request) {
    if (request.find("if-none-match: \"v1\"") != std::string::npos) {
      return answer(http_answer(304, {}, ""));
    }
    return answer(http_answer(200, {"ETag: \"v2\""}, "bundle"));
  });
  HttpTransport transport(2000);
  auto fresh = transport.get_bundle(server.origin(), "/b", {{"x-a", "1"}}, std::nullopt);
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ((*fresh)->body, "bundle");
  // The tag keeps its quotation marks, so it can be passed back as it is in the next call, in the
  // form "v1" has below.
  EXPECT_EQ((*fresh)->etag, "\"v2\"");
  auto same = transport.get_bundle(server.origin(), "/b", {{"x-a", "1"}}, "\"v1\"");
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  // at(1) is the second request, the one made with a tag. The conditional header comes after the
  // caller's own headers.
  expect_headers_in_order(server.requests().at(1),
                          {"accept: application/json", "x-a: 1", "if-none-match: \"v1\""});
}

TEST(OtherOperations, Heartbeat) {
  RawHttpServer ok([](const std::string&) { return answer(http_answer(200, {}, "ignored")); });
  HttpTransport transport(2000);
  EXPECT_TRUE(transport.post_heartbeat(ok.origin(), "/hb", {}, "{}"));
  // A heartbeat asks for no particular representation, so it sends no accept header, unlike the
  // other calls checked here; the body of a successful answer plays no part in the result.
  EXPECT_EQ(ok.requests().at(0).find("accept:"), std::string::npos);

  RawHttpServer failing([](const std::string&) { return answer(http_answer(503, {}, "down")); });
  auto result = transport.post_heartbeat(failing.origin(), "/hb", {}, "{}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "NS server returned HTTP 503: down");
}

TEST(PollEvents, Answers) {
  // An empty optional means no batch, which differs from the empty batch that "{}" gives.
  // Unreadable JSON and a repeated key also yield no batch, not an error. In the object form,
  // events whose kind is missing or null are dropped, so three entries leave only "a". The array
  // form is positional: the cursor first, then the events, each an array starting with its kind.
  const std::vector<std::pair<std::string, std::optional<EventBatch>>> cases = {
      {http_answer(204, {}, ""), std::nullopt},
      {http_answer(200, {}, "not json"), std::nullopt},
      {http_answer(200, {}, R"({"events":[],"events":[]})"), std::nullopt},
      {http_answer(200, {}, "{}"), EventBatch{}},
      {http_answer(200, {}, R"({"cursor":"c2","events":[{"kind":"a"},{"other":1},{"kind":null}]})"),
       EventBatch{{"a"}, "c2"}},
      {http_answer(200, {}, R"(["c3",[["b"]]])"), EventBatch{{"b"}, "c3"}},
  };
  for (const auto& [raw, expected] : cases) {
    RawHttpServer server([&](const std::string&) { return answer(raw); });
    HttpTransport transport(2000);
    auto batch = transport.poll_events(server.origin(), "/events", {}, std::nullopt, 2000);
    ASSERT_TRUE(batch) << raw << ": " << batch.error().text();
    EXPECT_EQ(*batch, expected) << raw;
  }
}

TEST(PollEvents, CursorIsPercentEncoded) {
  RawHttpServer server([](const std::string&) { return answer(http_answer(204, {}, "")); });
  HttpTransport transport(2000);
  // A space becomes %20 and not "+", the characters "&", "=" and "/" are escaped so that they
  // cannot split the query, and "é" is encoded as its two UTF-8 bytes, C3 and A9.
  ASSERT_TRUE(transport.poll_events(server.origin(), "/events", {}, "a b&c=d/é", 2000));
  EXPECT_EQ(first_request_line(server), "GET /events?cursor=a%20b%26c%3Dd%2F%C3%A9 HTTP/1.1");
}

TEST(PollEvents, OnlyAnElapsedWaitMeansNoEvents) {
  HttpTransport transport(2000);
  RawHttpServer slow([](const std::string&) { return Script{{2s, http_answer(204, {}, "")}}; });
  // The last argument is this poll's own wait, 200 ms, which runs out long before the answer due
  // after 2 s. That is a success without a batch, so a caller can simply poll again.
  auto waited = transport.poll_events(slow.origin(), "/events", {}, std::nullopt, 200);
  ASSERT_TRUE(waited);
  EXPECT_FALSE(*waited);

  // A refused connection must stay an error; if it looked like an elapsed wait, an unreachable
  // server would pass for a quiet one.
  auto refused = transport.poll_events("http://127.0.0.1:" + std::to_string(unused_port()),
                                       "/events", {}, std::nullopt, 2000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::NoAnswer);

  RawHttpServer failing([](const std::string&) { return answer(http_answer(500, {}, "boom")); });
  auto error = transport.poll_events(failing.origin(), "/events", {}, std::nullopt, 2000);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().text(), "NS server returned HTTP 500: boom");
}

TEST(ClientError, DisplayTexts) {
  // A wrapped core error shows its own text with no prefix added, whereas the kinds below put a
  // fixed prefix before theirs.
  EXPECT_EQ(ClientError::ns(NsError::unanchored_key("k")).text(),
            "signature key id `k` is not anchored");
  EXPECT_EQ(ClientError::unsupported_verb("post_renew").text(),
            "transport does not support the `post_renew` verb");
  EXPECT_EQ(ClientError::io("x").text(), "NS client I/O error: x");
  EXPECT_EQ(ClientError::configuration("x").text(), "NS client configuration error: x");
  EXPECT_EQ(ClientError::packages("x").text(), "NS packages error: x");
  EXPECT_EQ(ClientError::templates("x").text(), "NS templates error: x");
  EXPECT_EQ(ClientError::domain_packs("x").text(), "NS Domain Packs error: x");
  EXPECT_EQ(ClientError::models("x").text(), "NS models error: x");
}

}  // namespace
}  // namespace vexo::ns
