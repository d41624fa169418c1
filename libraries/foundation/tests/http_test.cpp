#include "vexo/foundation/http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "http_test_server.hpp"
#include "vexo/test_support/serving.hpp"

namespace vexo::http {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::http_answer;
using testing::RawHttpServer;
using testing::Script;

// Limits are short enough that a hung transfer fails its test soon, yet long enough for loopback
// traffic. Tests that expect a timeout lower the limit themselves.
Options quick() {
  Options options;
  options.connect_timeout = 2s;
  options.timeout = 5s;
  return options;
}

Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

// Gets a port number by starting a server and letting it go out of scope on return, so the caller
// holds a port that was just in use but has no listener of this test behind it.
std::uint16_t unused_port() {
  RawHttpServer probe([](const std::string&) { return Script{}; });
  return probe.port();
}

TEST(HttpClient, SendsOrderedHeadersAndNoEncodingPreference) {
  RawHttpServer server([](const std::string&) {
    // The repeated name, the mixed case and the extra blanks around 2 are deliberate: the lookups
    // below must ignore case, keep both X-One values in arrival order and trim the value to "2".
    return answer(http_answer(200, {"X-One: 1", "x-two:  2 ", "X-One: 3"}, "hello"));
  });
  Request request{.method = "POST",
                  .url = server.url("/p"),
                  .headers = {{"accept", "application/json"}, {"x-b", "2"}, {"x-a", "1"}},
                  .body = std::string("{\"a\":1}")};
  auto response = perform(request, quick());
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello");
  EXPECT_EQ(response->header_values("x-one"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(response->header_values("X-TWO"), (std::vector<std::string>{"2"}));
  // The kept lines start after the status line, and each holds the name's case as received,
  // without its line ending.
  EXPECT_EQ(response->header_lines.front(), "X-One: 1");

  auto raw = server.requests().at(0);
  EXPECT_TRUE(raw.starts_with("POST /p HTTP/1.1\r\n")) << raw;
  auto accept = raw.find("accept: application/json");
  auto b = raw.find("x-b: 2");
  auto a = raw.find("x-a: 1");
  // x-b was given before x-a, so a client that sorted its headers would fail here.
  EXPECT_TRUE(accept < b && b < a) << raw;
  // The first letter is left out so that both "Accept-Encoding" and "accept-Encoding" would be
  // found.
  EXPECT_EQ(raw.find("ccept-Encoding"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("Expect"), std::string::npos) << raw;
  // The body must follow the blank line directly and be the last thing sent.
  EXPECT_TRUE(raw.ends_with("\r\n\r\n{\"a\":1}")) << raw;
}

TEST(HttpClient, ErrorStatusIsAnAnswer) {
  RawHttpServer server([](const std::string&) { return answer(http_answer(503, {}, "busy")); });
  auto response = perform(get(server.url("/")), quick());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->body, "busy");
}

TEST(HttpClient, AHeaderWithALineBreakIsRefusedBeforeAnythingIsSent) {
  RawHttpServer server([](const std::string&) { return answer(http_answer(200, {}, "")); });
  const Request valid{.method = "POST",
                      .url = server.url("/p"),
                      .headers = {{"Authorization", "Bearer token"}, {"X-Kind", "plain"}},
                      .body = std::string("{}")};
  // The unmodified request has to succeed first. Otherwise a refusal in the loop could come from
  // something other than the line break.
  ASSERT_TRUE(perform(valid, quick()));
  ASSERT_EQ(server.requests().size(), 1u);
  // One way to spoil the valid request: header is the index into its header list, and in_name
  // picks whether text replaces that header's name or its value.
  struct Row {
    const char* name;
    std::size_t header;
    bool in_name;
    std::string text;
  };
  const Row rows[] = {
      {"value with CR LF", 0, false, "Bearer token\r\nX-Injected: 1"},
      {"value with a lone LF", 0, false, "Bearer token\nX-Injected: 1"},
      {"value with a lone CR", 1, false, "plain\r"},
      {"name with LF", 1, true, "X-Kind\nX-Injected"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Request request = valid;
    // The bindings refer into this round's copy, so the assignment changes request while valid
    // stays intact for the next row.
    auto& [name, value] = request.headers[row.header];
    (row.in_name ? name : value) = row.text;
    auto refused = perform(request, quick());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, FailureKind::Other);
    EXPECT_EQ(refused.error().message, kHeaderLineBreakText);
  }
  // Still one, from the valid request: the four refused ones never reached the server.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAsked) {
  httplib::Server server;
  server.Get("/from",
             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to", 301); });
  server.Get("/to", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("arrived", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread = test_support::serve_in_background(server);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/from";

  auto stopped = perform(get(url), quick());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 301);
  EXPECT_FALSE(stopped->header_values("location").empty());

  auto options = quick();
  options.follow_redirects = true;
  auto followed = perform(get(url), options);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  // The headers must belong to the final answer alone; the Location of the 301 passed on the way
  // may not show up here.
  EXPECT_TRUE(followed->header_values("location").empty());
  // The serving loop has to be told to stop before the join, which would otherwise wait on it
  // forever.
  server.stop();
  thread.join();
}

TEST(HttpClient, EncodedBodiesArriveAsSent) {
  RawHttpServer server([](const std::string&) {
    // The body is plain text labelled as gzip, so a client that tried to decode it could not
    // return these same bytes.
    return answer(http_answer(200, {"Content-Encoding: gzip"}, "not really gzip"));
  });
  auto response = perform(get(server.url("/")), quick());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "not really gzip");
}

TEST(HttpClient, BodyCapStopsTheTransfer) {
  const std::string body(100'000, 'x');
  RawHttpServer server([&](const std::string&) { return answer(http_answer(200, {}, body)); });
  auto options = quick();
  // Going over the cap is not an error: the result holds a response with the first 11 of the
  // 100,000 bytes and the flag set.
  options.max_body_bytes = 11;
  auto response = perform(get(server.url("/")), options);
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->body_over_cap);
  EXPECT_EQ(response->body, std::string(11, 'x'));

  // The boundary case: a body exactly as long as the cap is complete, not over it.
  options.max_body_bytes = body.size();
  auto exact = perform(get(server.url("/")), options);
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->body_over_cap);
  EXPECT_EQ(exact->body.size(), body.size());
}

TEST(HttpClient, BodyReceiverTakesThePiecesUnderTheCap) {
  const std::string body(100'000, 'y');
  RawHttpServer server([&](const std::string&) { return answer(http_answer(200, {}, body)); });
  auto options = quick();
  std::string received;
  // With a receiver set, the pieces go to it and response->body stays empty. Returning true asks
  // for more.
  options.on_body = [&](std::string_view piece) {
    received += piece;
    return true;
  };
  auto whole = perform(get(server.url("/")), options);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->body.empty());
  EXPECT_EQ(received, body);

  // The receiver appends to this string by reference, so it must be emptied before the second
  // transfer.
  received.clear();
  options.max_body_bytes = 1000;
  auto capped = perform(get(server.url("/")), options);
  ASSERT_TRUE(capped);
  EXPECT_TRUE(capped->body_over_cap);
  EXPECT_EQ(received, body.substr(0, 1000));

  // The cap is raised to the full length again, so that only the receiver's false can end this
  // transfer.
  options.max_body_bytes = body.size();
  options.on_body = [](std::string_view) { return false; };
  auto refused = perform(get(server.url("/")), options);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->body_failure);
}

TEST(HttpClient, HeadCheckRefusesBeforeTheBody) {
  RawHttpServer server([](const std::string&) { return answer(http_answer(200, {}, "body")); });
  auto options = quick();
  // Runs once the status and header lines are known. Returning false gives a response with
  // head_refused set and no body, not an error.
  options.accept_head = [](std::uint16_t status, const std::vector<std::string>& lines) {
    EXPECT_EQ(status, 200);
    EXPECT_FALSE(lines.empty());
    return false;
  };
  auto response = perform(get(server.url("/")), options);
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->head_refused);
  EXPECT_TRUE(response->body.empty());
}

TEST(HttpClient, NoAnswerKinds) {
  auto refused = perform(get("http://127.0.0.1:" + std::to_string(unused_port()) + "/"), quick());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::Connect);

  // The first byte is due after 2s, well past the 200ms limit set below, so the time runs out
  // before there is any head.
  RawHttpServer slow([](const std::string&) { return Script{{2s, http_answer(200, {}, "late")}}; });
  auto options = quick();
  options.timeout = 200ms;
  auto timed_out = perform(get(slow.url("/")), options);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, FailureKind::Timeout);

  RawHttpServer garbage([](const std::string&) { return answer("SSH-2.0-nonsense\r\n\r\n"); });
  auto not_http = perform(get(garbage.url("/")), quick());
  ASSERT_FALSE(not_http);
  EXPECT_EQ(not_http.error().kind, FailureKind::Transfer);

  // An empty script sends nothing, which counts as a failed transfer and not as a failed
  // connection, since the connection was made.
  RawHttpServer silent([](const std::string&) { return Script{}; });
  auto nothing = perform(get(silent.url("/")), quick());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind, FailureKind::Transfer);
}

TEST(HttpClient, BrokenBodyAfterTheHeadIsReported) {
  RawHttpServer short_body([](const std::string&) {
    // Ten bytes are promised and nine sent. The head was good, so the result holds a response and
    // the shortfall is found in body_failure.
    return answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n123456789");
  });
  auto response = perform(get(short_body.url("/")), quick());
  ASSERT_TRUE(response);
  ASSERT_TRUE(response->body_failure);
  EXPECT_EQ(response->body_failure->kind, FailureKind::Transfer);

  RawHttpServer stalled([](const std::string&) {
    // Two of ten bytes come at once and the next are due after 2s, so the 300ms limit expires in
    // the middle of the body.
    return Script{{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12"}, {2s, "345"}};
  });
  auto options = quick();
  options.timeout = 300ms;
  auto slow = perform(get(stalled.url("/")), options);
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->body_failure);
  EXPECT_EQ(slow->body_failure->kind, FailureKind::Timeout);
}

// An answer that keeps a few bytes a second flowing, for about a minute: the head line by line,
// or a head and then the body byte by byte.
Script trickle(bool whole_head) {
  Script script{
      {0ms, whole_head ? "HTTP/1.1 200 OK\r\nContent-Length: 600\r\n\r\n" : "HTTP/1.1 200 OK\r\n"}};
  // 600 pieces at 100ms make 60 seconds. In body mode they add up to exactly the promised
  // Content-Length of 600; in head mode no blank line is ever sent, so the head never ends.
  for (int i = 0; i < 600; ++i) script.push_back({100ms, whole_head ? "x" : "X-Slow: x\r\n"});
  return script;
}

// What the registry's client sets: no whole-request limit, only a stall limit.
Options stall_only() {
  auto options = quick();
  // Far longer than the 100ms gaps in trickle(), so the stall limit is not what ends those
  // transfers.
  options.stall_timeout = 30s;
  return options;
}

TEST(HttpClient, ATrickledAnswerEndsAtItsTimeOut) {
  RawHttpServer head([](const std::string&) { return trickle(false); });
  RawHttpServer body([](const std::string&) { return trickle(true); });
  auto options = stall_only();
  // Lets through only about the first five pieces of a trickle, although data never stops flowing.
  options.answer_timeout = 500ms;

  auto no_head = perform(get(head.url("/")), options);
  ASSERT_FALSE(no_head);
  EXPECT_EQ(no_head.error().kind, FailureKind::Timeout);

  Request post = get(body.url("/"));
  post.method = "POST";
  post.body = std::string(4096, 'b');
  auto cut = perform(post, options);
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_EQ(cut->status, 200);
  ASSERT_TRUE(cut->body_failure);
  EXPECT_EQ(cut->body_failure->kind, FailureKind::Timeout);
  EXPECT_LT(cut->body.size(), 600u);

  // An answer that arrives whole in time is untouched by the bound.
  RawHttpServer prompt([](const std::string&) { return answer(http_answer(200, {}, "done")); });
  // Same request and same 500ms bound, with only the address changed.
  post.url = prompt.url("/");
  auto done = perform(post, options);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "done");
  EXPECT_FALSE(done->body_failure);
}

TEST(HttpClient, AStopRequestEndsATransferThatKeepsFlowing) {
  for (bool whole_head : {false, true}) {
    SCOPED_TRACE(whole_head ? "in the body" : "in the head");
    RawHttpServer server([&](const std::string&) { return trickle(whole_head); });
    // Written by the asker thread and read through stop_requested during the transfer, hence
    // atomic.
    std::atomic<bool> stop = false;
    std::thread asker([&] {
      // Asked once the request is in flight, as a job's cancellation would be.
      const auto give_up = std::chrono::steady_clock::now() + 30s;
      // The deadline lets this thread finish even if no request ever arrives, so the join below
      // cannot hang.
      while (server.requests().empty() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
      }
      stop = true;
    });
    auto options = stall_only();
    options.stop_requested = [&] { return stop.load(); };
    auto stopped = perform(get(server.url("/")), options);
    // Joined before the assertions, because a failing ASSERT returns from the test and destroying
    // a thread that is still joinable ends the process.
    asker.join();
    if (whole_head) {
      ASSERT_TRUE(stopped);
      ASSERT_TRUE(stopped->body_failure);
      EXPECT_EQ(stopped->body_failure->kind, FailureKind::Stopped);
    } else {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().kind, FailureKind::Stopped);
    }
  }
}

TEST(HttpClient, OversizedHeadIsNoAnswer) {
  RawHttpServer server([](const std::string&) {
    // Forty lines of 2,010 characters give a head of over 80,000 bytes. No single line is huge; it
    // is the total that is refused, in spite of the 200 status.
    std::vector<std::string> lines(40, "X-Filler: " + std::string(2000, 'a'));
    return answer(http_answer(200, lines, "x"));
  });
  auto response = perform(get(server.url("/")), quick());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, FailureKind::Transfer);
}

TEST(HttpClient, HttpsVerifiesAgainstTheGivenAuthority) {
  testing::TestCertificates certificates;
  httplib::SSLServer server(certificates.certificate_file().c_str(),
                            certificates.key_file().c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  RawHttpServer plain([](const std::string&) { return answer(http_answer(200, {}, "plain")); });
  server.Get("/down", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url("/"), 302);
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread = test_support::serve_in_background(server);
  const std::string port_text = std::to_string(port);

  auto options = quick();
  options.ca_file = certificates.ca_file();
  auto trusted = perform(get("https://127.0.0.1:" + port_text + "/"), options);
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ(trusted->body, "secure");

  // Following redirects never leaves HTTPS.
  options.follow_redirects = true;
  auto downgraded = perform(get("https://127.0.0.1:" + port_text + "/down"), options);
  // Either an error or the unfollowed 302 is acceptable here. The check after it settles the
  // matter: the plain server must not have been contacted at all.
  EXPECT_FALSE(downgraded && downgraded->status == 200);
  EXPECT_TRUE(plain.requests().empty());
  options.follow_redirects = false;

  // Uses quick() without a ca_file, so the test authority is unknown to the client and the
  // handshake must fail.
  auto untrusted = perform(get("https://127.0.0.1:" + port_text + "/"), quick());
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, FailureKind::Tls);

  // A second, separate set of certificates. Its authority did not sign the server's certificate,
  // which shows that ca_file decides whom to accept and does not merely switch checking off.
  testing::TestCertificates other;
  options.ca_file = other.ca_file();
  auto wrong_authority = perform(get("https://127.0.0.1:" + port_text + "/"), options);
  ASSERT_FALSE(wrong_authority);
  EXPECT_EQ(wrong_authority.error().kind, FailureKind::Tls);
  server.stop();
  thread.join();
}

}  // namespace
}  // namespace vexo::http
