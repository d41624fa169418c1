// The document request road: the refused-reply mapping as a table, the IPC and diagnostic
// forms, and real requests to a scripted runtime host over loopback.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "documents/runtime_documents.hpp"
#include "document_test_app.hpp"
#include "shell/runtime.hpp"
#include "vexo/test_support/document_peer.hpp"

namespace vexo::desktop {
namespace {

using test_support::DocumentPeer;

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// that returns one. After a failed parse the test goes on with a default json::Value.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

// The text is taken from error.message, then from message, then from error when that is a string.
// An error object whose message is not a string ends the search: the row with 7 gives the fixed
// text, not "top".
TEST(DocumentResponseError, MapsRefusedReplies) {
  // Too long for a document id in a locked reply.
  const std::string id257(257, 'd');
  struct Case {
    std::uint16_t status;
    std::string reply;
    std::string text;
    bool locked;
  };
  // A reply counts as locked only with status 423, a documentId that is not empty, not overlong
  // and free of control characters (U+0085 included), and a lifecycle that says so: either
  // binding.status is "locked" or documentLocked is the boolean true. The string "true" does not
  // count, nor does the same body with status 409. Failing any of these, the error is a plain
  // message with the same text.
  const Case cases[] = {
      {500, R"({"error":{"message":"disk full"}})", "openDocument 500: disk full", false},
      {500, R"({"error":{"message":7},"message":"top","error2":"x"})",
       "openDocument 500: desktop document request failed", false},
      {500, R"({"message":"first","error":"second"})", "openDocument 500: first", false},
      {500, R"({"error":"only"})", "openDocument 500: only", false},
      {500, R"({"message":3})", "openDocument 500: desktop document request failed", false},
      {500, R"(["a"])", "openDocument 500: desktop document request failed", false},
      {500, R"("bare")", "openDocument 500: desktop document request failed", false},
      {423, R"({"documentId":"d1","lifecycle":{"binding":{"status":"locked"}},"message":"held"})",
       "openDocument 423: held", true},
      {423, R"({"documentId":"d1","lifecycle":{"documentLocked":true}})",
       "openDocument 423: desktop document request failed", true},
      {423, R"({"documentId":"d1","lifecycle":{"documentLocked":"true"}})",
       "openDocument 423: desktop document request failed", false},
      {409, R"({"documentId":"d1","lifecycle":{"documentLocked":true}})",
       "openDocument 409: desktop document request failed", false},
      {423, R"({"documentId":")" + id257 + R"(","lifecycle":{"documentLocked":true}})",
       "openDocument 423: desktop document request failed", false},
      {423, R"({"documentId":"","lifecycle":{"documentLocked":true}})",
       "openDocument 423: desktop document request failed", false},
      {423, R"({"documentId":"a\tb","lifecycle":{"documentLocked":true}})",
       "openDocument 423: desktop document request failed", false},
      {423, R"({"documentId":"a\u0085b","lifecycle":{"documentLocked":true}})",
       "openDocument 423: desktop document request failed", false},
      {423, R"({"documentId":"d1","lifecycle":[]})",
       "openDocument 423: desktop document request failed", false},
  };
  for (const auto& [status, reply, text, locked] : cases) {
    auto error = document_response_error("openDocument", status, parsed(reply));
    EXPECT_EQ(error.text(), text) << reply;
    EXPECT_EQ(error.locked(), locked) << reply;
    if (locked) {
      // std::get throws if the error holds the other alternative, so a row wrongly reported as not
      // locked ends the test here.
      const auto& lock = std::get<DesktopDocumentRequestError::Locked>(error.value);
      EXPECT_EQ(lock.status, 423);
      // The envelope is the whole reply, not just the fields that were checked.
      EXPECT_EQ(lock.envelope, parsed(reply));
    }
  }
}

TEST(DocumentResponseError, IpcAndDiagnosticForms) {
  auto message = DesktopDocumentRequestError::message("say \"no\"");
  // A plain message crosses IPC as a bare JSON string, while a locked error becomes an object. The
  // receiver can tell them apart by type.
  EXPECT_EQ(json::write_compact(message.to_ipc()), R"("say \"no\"")");
  EXPECT_EQ(message.diagnostic(), R"(Message("say \"no\""))");

  // The reply gives lifecycle before documentId and already carries a windowAdmissionId. The
  // expected output has the names sorted, and the "x" from the reply is replaced by the id set
  // afterwards.
  auto locked = document_response_error(
      "openDocument", 423,
      parsed(R"({"lifecycle":{"documentLocked":true},"documentId":"d1","windowAdmissionId":"x"})"));
  set_window_admission_id(locked, "window-admission-4");
  EXPECT_EQ(json::write_compact(locked.to_ipc()),
            R"({"envelope":{"documentId":"d1","lifecycle":{"documentLocked":true},)"
            R"("windowAdmissionId":"window-admission-4"},)"
            R"("message":"openDocument 423: desktop document request failed","status":423})");
  // The diagnostic form quotes the message but writes the envelope as plain JSON.
  EXPECT_EQ(locked.diagnostic(),
            R"(Locked { status: 423, message: "openDocument 423: desktop document request )"
            R"(failed", envelope: {"documentId":"d1","lifecycle":{"documentLocked":true},)"
            R"("windowAdmissionId":"window-admission-4"} })");

  // A plain message has no envelope to hold the id, so the call must leave it as it was.
  set_window_admission_id(message, "window-admission-5");
  EXPECT_EQ(message.text(), "say \"no\"");
  EXPECT_FALSE(message.locked());
}

// The requests run as coroutines on the runtime's executor while the test thread waits for them,
// so each test reads as a plain sequence of calls. The peer records what it receives, which lets a
// test also prove that nothing was sent.
class DocumentRequestTest : public ::testing::Test {
 protected:
  DocumentOutcome<json::Value> post(std::string address, std::string token, std::string method,
                                    json::Value body,
                                    RuntimeHostLimits limits = kDocumentRequestLimits) {
    // use_future turns the coroutine's result into a std::future. An exception thrown inside it
    // comes out of future.get() and fails the test.
    auto future = asio::co_spawn(
        runtime.executor(),
        post_desktop_document_request_to(runtime.blocking(), std::move(address), std::move(token),
                                         std::move(method), std::move(body), limits),
        asio::use_future);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  }

  shell::AsyncRuntime runtime{2, 2};
  DocumentPeer peer;
};

// The names go out sorted: rootPath is given first here but createIfMissing leads in the body
// received. The token is passed bare and gains its "Bearer " prefix on the way.
TEST_F(DocumentRequestTest, PostsSortedBodyWithTheBearerToken) {
  peer.reply("receiving/status", 200, R"({"closed":true})");
  auto reply = post(peer.address(), "tok-1", "receiving/status",
                    parsed(R"({"rootPath":"/d","createIfMissing":true})"));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(*reply, parsed(R"({"closed":true})"));
  auto sent = peer.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "receiving/status");
  EXPECT_EQ(sent[0].authorization, "Bearer tok-1");
  EXPECT_EQ(sent[0].body, R"({"createIfMissing":true,"rootPath":"/d"})");
}

// The body is parsed before the status is looked at. So c, a 500 with unreadable text, is reported
// as not JSON rather than as "c 500: ...", and b fails although 204 is a success status, because
// an empty body is not JSON.
TEST_F(DocumentRequestTest, RepliesAndFailures) {
  peer.reply("a", 200, "null");
  peer.reply("b", 204, "");
  peer.reply("c", 500, "not json");
  peer.reply("d", 500, R"({"error":{"message":"boom"}})");
  peer.reply("e", 423, R"({"documentId":"d1","lifecycle":{"documentLocked":true}})");
  auto null_reply = post(peer.address(), "t", "a", json::Object{});
  ASSERT_TRUE(null_reply);
  // A JSON null is a valid result and must not be taken for a missing reply.
  EXPECT_TRUE(null_reply->is_null());
  auto empty = post(peer.address(), "t", "b", json::Object{});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().text().starts_with("b response was not JSON: "))
      << empty.error().text();
  auto garbage = post(peer.address(), "t", "c", json::Object{});
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().text().starts_with("c response was not JSON: "));
  auto refused = post(peer.address(), "t", "d", json::Object{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "d 500: boom");
  auto locked = post(peer.address(), "t", "e", json::Object{});
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().locked());
}

TEST_F(DocumentRequestTest, UnknownSidecarSendsNothing) {
  // Either value missing is enough to refuse the call. The first round has a live address, so a
  // request sent without a token would show up in the peer's list.
  for (auto [address, token] : {std::pair<std::string, std::string>{peer.address(), ""},
                                std::pair<std::string, std::string>{"", "t"}}) {
    auto reply = post(address, token, "openDocument", json::Object{});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "native runtime sidecar is not initialised");
  }
  EXPECT_TRUE(peer.requests().empty());
}

TEST(DocumentRequestSidecar, AStoppedRuntimeHostIsNamedAndNothingIsSent) {
  DocumentPeer peer;
  Command quits("/bin/sh");
  // Exits at once with status 3, which has to reappear in the error text below.
  quits.args = {"-c", "exit 3"};
  auto child = spawn(quits);
  ASSERT_TRUE(child) << child.error();
  // The runtime host's address is that of the live peer although the process behind it has ended.
  // Only the check for a stopped child can therefore keep the request from arriving.
  auto sidecars =
      std::make_shared<SidecarState>(nullptr, "http://127.0.0.1:9/", peer.address(), "t",
                                     std::move(*child), std::nullopt, SidecarTimings{});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The exit is noticed some time after the spawn, so the test polls for it. Without the wait the
  // request could start while the child still counts as running. After 30 seconds the loop gives
  // up and the checks below fail.
  while (!sidecars->stopped(Sidecar::RuntimeHost) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  document_test::DocumentApp desktop(sidecars, 1);
  auto future =
      asio::co_spawn(desktop.app->runtime(),
                     post_desktop_document_request(*desktop.app, "openDocument", json::Object{}),
                     asio::use_future);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto reply = future.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(),
            "vexo-runtime-host has stopped (exit status: 3); restart Vexo to start it again");
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(DocumentRequestTest, TransportFailuresAreCallFailures) {
  // Works on a copy, so the shared limits keep their values for the other calls.
  auto quick = kDocumentRequestLimits;
  quick.deadline = std::chrono::milliseconds(300);
  peer.never_answer();
  // The unusual token makes the search below meaningful: error texts may reach logs or the screen
  // and must not contain it.
  auto silent = post(peer.address(), "secret-token", "saveDocument", json::Object{}, quick);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().text().starts_with("failed to call saveDocument: "));
  EXPECT_EQ(silent.error().text().find("secret-token"), std::string::npos);

  // Stands for a host that cannot be connected to, as opposed to one that accepts and stays
  // silent.
  auto closed = post("127.0.0.1:1", "t", "openDocument", json::Object{});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().text().starts_with("failed to call openDocument: "));

  auto small = kDocumentRequestLimits;
  // The reply is 24 bytes of valid JSON, three times this cap. Exceeding it is reported as a bad
  // response, not as a failed call, since the host did answer.
  small.max_reply_bytes = 8;
  // A second peer is needed because the fixture's one was told never to answer.
  DocumentPeer big;
  big.reply("m", 200, R"({"padding":"0123456789"})");
  auto huge = post(big.address(), "t", "m", json::Object{}, small);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().text().starts_with("m response was not JSON: "));
}

}  // namespace
}  // namespace vexo::desktop
