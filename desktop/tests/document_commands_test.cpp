// The document commands against a scripted runtime host, through the dispatcher: the owner
// command's ordinary and Receiving routes, the resolved-admission commands, the refusals before
// and after each request, a lifecycle lock passed on as its object form, and the turns the
// commands take for their exchanges.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <vector>

#include "app/workbench_window.hpp"
#include "document_test_app.hpp"
#include "documents/receiving_save_commands.hpp"
#include "documents/runtime_documents.hpp"
#include "support/turns.hpp"
#include "turn_watch.hpp"
#include "vexo/test_support/document_peer.hpp"

namespace vexo::desktop {
namespace {

using namespace custody_test;
using namespace document_test;
using namespace std::chrono_literals;
using test_support::DocumentPeer;

// Each case scripts the runtime host, calls the command once and compares the whole answer and the
// exact list of requests. The request list shows how far the command got: an empty one means it
// was refused before anything was sent.
TEST(NativeDocumentOwner, Table) {
  // The members are out of alphabetical order on purpose, and the expected answer has them sorted.
  // The unknown member "extra" has to come through to the caller unchanged.
  const std::string ordinary_reply =
      R"({"ownerKind":"ordinary","documentOwner":{"incarnation":"i-1","documentId":"d1"},)"
      R"("document":{"rootPath":"/w/doc","documentId":"d1"},"extra":1})";
  struct Case {
    std::string name;
    std::function<void(DesktopWindows&, DocumentPeer&)> setup;
    std::string document_id;
    bool resolved;
    std::string answer;
    std::vector<std::string> requests;  // "method body"
  };
  const std::string locked_reply =
      R"({"documentId":"d1","lifecycle":{"documentLocked":true},"message":"busy"})";
  const Case cases[] = {
      {"ordinary",
       [&](DesktopWindows& w, DocumentPeer& p) {
         open_ordinary(w, "main", "/w/doc");
         p.reply("runtime/document", 200, ordinary_reply);
       },
       "d1",
       true,
       R"({"document":{"documentId":"d1","rootPath":"/w/doc"},"documentOwner":{"documentId":"d1",)"
       R"("incarnation":"i-1"},"extra":1,"ownerKind":"ordinary"})",
       {R"(runtime/document {"documentId":"d1"})"}},
      {"owner with an extra member",
       [&](DesktopWindows& w, DocumentPeer& p) {
         // The owner must have exactly its two members. One more, here "x", makes it count as
         // missing even though both identities are present.
         open_ordinary(w, "main", "/w/doc");
         p.reply("runtime/document", 200,
                 R"({"documentOwner":{"documentId":"d1","incarnation":"i","x":1},)"
                 R"("document":{"documentId":"d1","rootPath":"/w/doc"}})");
       },
       "d1",
       false,
       text_answer("Native document owner is missing."),
       {R"(runtime/document {"documentId":"d1"})"}},
      {"incarnation with a tab",
       [&](DesktopWindows& w, DocumentPeer& p) {
         // The \t is a JSON escape inside a raw string, so the parser turns it into a real tab.
         // The owner has the right shape, but a control character in the incarnation is refused.
         open_ordinary(w, "main", "/w/doc");
         p.reply("runtime/document", 200,
                 R"({"documentOwner":{"documentId":"d1","incarnation":"a\tb"},)"
                 R"("document":{"documentId":"d1","rootPath":"/w/doc"}})");
       },
       "d1",
       false,
       text_answer("The selected native document changed."),
       {R"(runtime/document {"documentId":"d1"})"}},
      {"empty root",
       [&](DesktopWindows& w, DocumentPeer& p) {
         // An empty root gets its own text, so it is told apart from a root that belongs to
         // another window.
         open_ordinary(w, "main", "/w/doc");
         p.reply("runtime/document", 200,
                 R"({"documentOwner":{"documentId":"d1","incarnation":"i"},)"
                 R"("document":{"documentId":"d1","rootPath":""}})");
       },
       "d1",
       false,
       text_answer("Native document root is missing."),
       {R"(runtime/document {"documentId":"d1"})"}},
      {"document of another window",
       [&](DesktopWindows& w, DocumentPeer& p) {
         // The reply is good, but the document is open in workbench-1 and not in the calling
         // window. The root is known only from the reply, so this refusal comes after the request
         // has been sent.
         open_ordinary(w, "workbench-1", "/w/doc");
         p.reply("runtime/document", 200, ordinary_reply);
       },
       "d1",
       false,
       text_answer("The current window no longer owns this active document."),
       {R"(runtime/document {"documentId":"d1"})"}},
      {"lifecycle lock",
       [&](DesktopWindows& w, DocumentPeer& p) {
         open_ordinary(w, "main", "/w/doc");
         // A 423 whose body carries a lifecycle lock is rejected with an object and not with plain
         // text. The object keeps the whole body under "envelope", beside the status and a message
         // built from the method, the status and the body's own message.
         p.reply("runtime/document", 423, locked_reply);
       },
       "d1",
       false,
       R"({"envelope":{"documentId":"d1","lifecycle":{"documentLocked":true},"message":"busy"},)"
       R"("message":"runtime/document 423: busy","status":423})",
       {R"(runtime/document {"documentId":"d1"})"}},
      {"identity too long",
       [](DesktopWindows&, DocumentPeer&) {},
       std::string(257, 'd'),
       false,
       text_answer("Native document is missing."),
       {}},
      {"Receiving lease of another document",
       [](DesktopWindows& w, DocumentPeer&) { open_receiving(w, "main", "/w/recv", "r-a"); },
       "r-b",
       false,
       text_answer("The selected Receiving document is closing or changed."),
       {}},
      {"Receiving",
       [](DesktopWindows& w, DocumentPeer& p) {
         // A window with a Receiving lease asks receiving/status in place of runtime/document, and
         // sends the full owner pair. The incarnation in the answer is the lease's, since this
         // reply does not contain one.
         open_receiving(w, "main", "/w/recv", "r-a");
         p.reply("receiving/status", 200, R"({"rootPath":"/w/recv","documentId":"r-a"})");
       },
       "r-a",
       true,
       R"({"document":{"documentId":"r-a","rootPath":"/w/recv"},"documentOwner":)"
       R"({"documentId":"r-a","incarnation":")" +
           std::string(kIncarnation) + R"("},"ownerKind":"receiving"})",
       {R"(receiving/status {"documentOwner":{"documentId":"r-a","incarnation":")" +
        std::string(kIncarnation) + R"("}})"}},
      {"Receiving status with a trailing separator",
       [](DesktopWindows& w, DocumentPeer& p) {
         // The root must match the lease exactly here, so "/w/recv/" is not "/w/recv". The
         // resolved-admission check is looser and accepts a trailing slash.
         open_receiving(w, "main", "/w/recv", "r-a");
         p.reply("receiving/status", 200, R"({"rootPath":"/w/recv/","documentId":"r-a"})");
       },
       "r-a",
       false,
       text_answer("Receiving current native status changed."),
       {R"(receiving/status {"documentOwner":{"documentId":"r-a","incarnation":")" +
        std::string(kIncarnation) + R"("}})"}},
  };
  for (const auto& c : cases) {
    DocumentPeer peer;
    DocumentApp app(peer.address());
    c.setup(*app.windows, peer);
    // Taken after the setup has opened its documents, so the comparison at the end sees only what
    // the command itself did.
    const auto before = app.windows->custody();
    auto answer = app.call("native_document_owner",
                           json::write_compact(json::Object{{"documentId", c.document_id}}));
    EXPECT_EQ(answer.resolved, c.resolved) << c.name;
    EXPECT_EQ(answer.json, c.answer) << c.name;
    std::vector<std::string> sent;
    for (const auto& request : peer.requests()) {
      // The token has to be on each request to the runtime host and, as checked below, must not
      // show up in the answer given to the page.
      EXPECT_EQ(request.authorization, "Bearer tok-secret") << c.name;
      sent.push_back(request.method + " " + request.body);
    }
    EXPECT_EQ(sent, c.requests) << c.name;
    EXPECT_EQ(answer.json.find("tok-secret"), std::string::npos) << c.name;
    EXPECT_EQ(app.windows->custody(), before) << c.name;  // nothing here changes custody
  }
}

// An identifier is lowercase hexadecimal with dashes at fixed places. The second good one has 0
// and 7 where a random UUID has its version and variant digits, so those two are not checked. The
// bad ones have a capital, a shifted dash, one character too few and one too many.
TEST(NativeDocumentOwner, OperationIdentifiers) {
  const std::string good = "0f8e3c2a-5b7d-4e91-a3c6-2d4f6b8a9c01";
  EXPECT_TRUE(native_draft_operation(good));
  EXPECT_TRUE(native_draft_operation("0f8e3c2a-5b7d-0e91-73c6-2d4f6b8a9c01"));
  auto upper = good;
  upper[0] = 'F';
  auto moved = good;
  std::swap(moved[8], moved[9]);
  for (const auto& bad : {upper, moved, good.substr(1), good + "0"}) {
    EXPECT_FALSE(native_draft_operation(bad)) << bad;
  }
}

ResolvedDocumentRequest resolved_request(std::string admission) {
  return {"doc-1", "model-1", "op-1", "file-1", "rev-1", std::move(admission)};
}

// Without the admission the member is left out altogether and not sent empty, which is the form
// the claim commands take.
std::string arguments_of(const ResolvedDocumentRequest& r, bool with_admission = true) {
  json::Object request{{"documentId", r.document_id},
                       {"modelId", r.model_id},
                       {"operationId", r.operation_id},
                       {"expectedFileId", r.expected_file_id},
                       {"expectedRevision", r.expected_revision}};
  if (with_admission) request.emplace_back("windowAdmissionId", r.window_admission_id);
  return json::write_compact(json::Object{{"request", json::Value(std::move(request))}});
}

// Carries a windowAdmissionId of its own, "theirs", so that the tests can tell whether a command
// passes the host's value on or puts its own in its place. With locked_member false the
// documentLocked member is missing, which the receipt check refuses.
std::string effect_reply(bool locked_member = true) {
  std::string lifecycle = R"("lifecycle":{"locator":"model-1","binding":{"status":"verified"},)"
                          R"("fileId":"file-1","observedFileId":"file-1","revisionId":"rev-1")";
  if (locked_member) lifecycle += R"(,"documentLocked":false)";
  return R"({"document":{"documentId":"doc-1","rootPath":"/w/doc/","models":[{"modelId":"model-1"}]},)"
         R"("committedOperationId":"op-1",)" +
         lifecycle +
         R"(},"model":{"id":"model-1","source":"s"},"windowAdmissionId":"theirs",)"
         R"("nativeStamp":)" +
         json::write_compact(stamp()) + "}";
}

// What the host is sent by read, confirm and claim alike: the five receipt fields, with no
// windowAdmissionId.
const std::string kCommandPayload =
    R"({"documentId":"doc-1","expectedFileId":"file-1","expectedRevision":"rev-1",)"
    R"("modelId":"model-1","operationId":"op-1"})";

TEST(ResolvedDocumentCommands, ReadAndConfirmAgainstTheWindowClaim) {
  for (bool read : {true, false}) {
    DocumentPeer peer;
    DocumentApp app(peer.address());
    // The claim id issued here is the admission the request must name. A made-up id is refused, as
    // the next test shows.
    auto pending = leave_pending(*app.windows, "main", "/w/doc", "doc-1");
    const auto method = read ? "getModelSnapshot" : "confirmResolvedDocument";
    peer.reply(method, 200, effect_reply());
    auto answer = app.call(read ? "read_resolved_document_model" : "confirm_resolved_document",
                           arguments_of(resolved_request(pending.claim_id)));
    EXPECT_TRUE(answer.resolved) << answer.json;
    // The host's reply is passed on whole, including its own windowAdmissionId. Both sides go
    // through the same writer, so neither spacing nor escapes can make them differ.
    EXPECT_EQ(answer.json, json::write_compact(parse(effect_reply())));
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].method, method);
    EXPECT_EQ(peer.requests()[0].body, kCommandPayload);
    // Reading only looks at the document, so the claim stays pending. Confirming turns it into an
    // admitted one.
    EXPECT_EQ(app.windows->custody().admitted.size(), read ? 0u : 1u);
  }
}

TEST(ResolvedDocumentCommands, RefusalsLeaveCustodyAlone) {
  struct Case {
    std::string name;
    std::string reply;      // empty: nothing is sent
    std::string admission;  // empty: the pending claim's
    std::string answer;
  };
  // The first two cases are refused before a request is made, the last two after the host has
  // answered. Custody has to be the same in both, so a pending claim can still be confirmed after
  // a bad reply.
  const Case cases[] = {
      {"admission id too long", "", std::string(257, 'w'),
       text_answer("The selected document receipt is incomplete.")},
      {"unknown admission", "", "window-admission-99", ""},  // the custody text, whatever it is
      {"reply without documentLocked", effect_reply(false), "",
       text_answer("Native document admission no longer matches this window receipt.")},
      {"reply not JSON", "<html>", "", ""},
  };
  for (const auto& c : cases) {
    DocumentPeer peer;
    DocumentApp app(peer.address());
    auto pending = leave_pending(*app.windows, "main", "/w/doc", "doc-1");
    // The empty reply doubles as the mark for "nothing is sent", and the request count below is
    // derived from it.
    if (!c.reply.empty()) peer.reply("confirmResolvedDocument", 200, c.reply);
    const auto before = app.windows->custody();
    auto answer = app.call(
        "confirm_resolved_document",
        arguments_of(resolved_request(c.admission.empty() ? pending.claim_id : c.admission)));
    EXPECT_FALSE(answer.resolved) << c.name;
    // An empty answer means that the wording is left open. The call must still be rejected and
    // leave custody alone.
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.json, c.answer) << c.name;
    }
    EXPECT_EQ(peer.requests().size(), c.reply.empty() ? 0u : 1u) << c.name;
    EXPECT_EQ(app.windows->custody(), before) << c.name;
  }
}

// The document is already open in the window, so there is no pending claim to name. The command
// makes an id itself, records an active operation and returns that id in place of the host's
// "theirs".
TEST(ResolvedDocumentCommands, ClaimActiveReplacesTheAdmissionId) {
  DocumentPeer peer;
  DocumentApp app(peer.address());
  open_ordinary(*app.windows, "main", "/w/doc");
  peer.reply("confirmResolvedDocument", 200, effect_reply());
  auto answer =
      app.call("claim_resolved_active_document", arguments_of(resolved_request(""), false));
  ASSERT_TRUE(answer.resolved) << answer.json;
  auto reply = parse(answer.json);
  // A reference into reply, which therefore has to outlive it.
  const auto& id = reply.find("windowAdmissionId")->as_string();
  EXPECT_TRUE(id.starts_with("active-operation-")) << id;
  // The fixed prefix is followed by 64 characters.
  EXPECT_EQ(id.size(), std::string_view("active-operation-").size() + 64);
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].body, kCommandPayload);
  EXPECT_EQ(app.windows->custody().active_operations.size(), 1u);

  // The second half needs its own host and application: the first already holds an active
  // operation, which would hide whether the failed claim had added one.
  DocumentPeer unstamped_peer;
  DocumentApp unstamped(unstamped_peer.address());
  open_ordinary(*unstamped.windows, "main", "/w/doc");
  auto reply_text = parse(effect_reply());
  // Without the stamp the claim is refused even though the rest of the receipt matches, and no
  // active operation may be left behind.
  std::erase_if(reply_text.as_object(), [](const auto& m) { return m.first == "nativeStamp"; });
  unstamped_peer.reply("confirmResolvedDocument", 200, json::write_compact(reply_text));
  EXPECT_EQ(
      unstamped.call("claim_resolved_active_document", arguments_of(resolved_request(""), false))
          .json,
      text_answer(kNativeStampMissingText));
  EXPECT_TRUE(unstamped.windows->custody().active_operations.empty());
}

// The incarnation can be changed to act out a document that was closed and opened again under the
// same id and root.
std::string owner_reply(std::string_view incarnation = "i-1") {
  return R"({"documentOwner":{"documentId":"d1","incarnation":")" + std::string(incarnation) +
         R"("},"document":{"documentId":"d1","rootPath":"/w/doc"}})";
}

// A save takes three requests: look up the owner, save, look up the owner again. A failure of the
// first is plain text, since nothing was saved. From the save request on, a failure is reported as
// an unknown outcome, because the host may have written the document by then.
TEST(SaveOpenDocument, Table) {
  // Left open after "message": so that each case can add its own message and the closing brace.
  const std::string unknown_prefix =
      R"({"code":"NATIVE_DOCUMENT_SAVE_OUTCOME_UNKNOWN","documentOwner":{"documentId":"d1",)"
      R"("incarnation":"i-1"},"message":)";
  // The caller gives only the id and the password; updateArchives is added by the command.
  const std::string save_body =
      R"(saveDocument {"archivePassword":"hunter2-pw","documentId":"d1","updateArchives":true})";
  const std::string owner_request = R"(runtime/document {"documentId":"d1"})";
  struct Case {
    std::string name;
    // Replies are handed out in order for each method. In the reopened case the first
    // runtime/document lookup gets i-1 and the second gets i-2.
    std::vector<std::pair<std::string, std::pair<int, std::string>>> replies;
    bool receiving = false;
    bool resolved = false;
    std::string answer;
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {"saved",
       {{"runtime/document", {200, owner_reply()}},
        {"saveDocument", {200, R"({"rootPath":"/w/doc/","documentId":"d1","saved":true})"}},
        {"runtime/document", {200, owner_reply()}}},
       false,
       true,
       R"({"status":{"documentId":"d1","rootPath":"/w/doc/","saved":true}})",
       {owner_request, save_body, owner_request}},
      {"save refused",
       {{"runtime/document", {200, owner_reply()}},
        {"saveDocument", {500, R"({"error":"disk full"})"}}},
       false,
       false,
       unknown_prefix + R"("saveDocument 500: disk full"})",
       {owner_request, save_body}},
      {"other document saved",
       {{"runtime/document", {200, owner_reply()}},
        {"saveDocument", {200, R"({"rootPath":"/w/doc","documentId":"d2"})"}}},
       false,
       false,
       unknown_prefix + R"("The saved native document changed."})",
       {owner_request, save_body}},
      {"reopened under another incarnation",
       {{"runtime/document", {200, owner_reply()}},
        {"saveDocument", {200, R"({"rootPath":"/w/doc","documentId":"d1"})"}},
        {"runtime/document", {200, owner_reply("i-2")}}},
       false,
       false,
       unknown_prefix + R"("The saved native document was closed or replaced."})",
       {owner_request, save_body, owner_request}},
      {"re-read not JSON",
       {{"runtime/document", {200, owner_reply()}},
        {"saveDocument", {200, R"({"rootPath":"/w/doc","documentId":"d1"})"}},
        {"runtime/document", {200, "nope"}}},
       false,
       false,
       "",
       {owner_request, save_body, owner_request}},
      {"owner lookup refused",
       {{"runtime/document", {500, R"({"message":"gone"})"}}},
       false,
       false,
       text_answer("runtime/document 500: gone"),
       {owner_request}},
      {"Receiving owner",
       {{"receiving/status", {200, R"({"documentId":"d1","rootPath":"/w/recv"})"}}},
       true,
       false,
       text_answer("Receiving Save requires its canonical archive/custody owner."),
       {R"(receiving/status {"documentOwner":{"documentId":"d1","incarnation":")" +
        std::string(kIncarnation) + R"("}})"}},
  };
  for (const auto& c : cases) {
    DocumentPeer peer;
    DocumentApp app(peer.address());
    // The ordinary cases and the Receiving case differ in what the window holds, not in the call.
    // A Receiving document is looked up and then refused, so no saveDocument request is sent for
    // it.
    if (c.receiving) {
      open_receiving(*app.windows, "main", "/w/recv", "d1");
    } else {
      open_ordinary(*app.windows, "main", "/w/doc");
    }
    for (const auto& [method, reply] : c.replies) peer.reply(method, reply.first, reply.second);
    const auto before = app.windows->custody();
    auto answer =
        app.call("save_open_document", R"({"documentId":"d1","archivePassword":"hunter2-pw"})");
    EXPECT_EQ(answer.resolved, c.resolved) << c.name << ": " << answer.json;
    // The case with no answer fails in the JSON parser, whose wording is not fixed here. Only the
    // code, the owner and the member order up to the message are checked.
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.json, c.answer) << c.name;
    } else {
      EXPECT_TRUE(answer.json.starts_with(unknown_prefix)) << c.name << ": " << answer.json;
    }
    // The password goes to the host in the save request and must not come back in an answer,
    // whether the save worked or failed.
    EXPECT_EQ(answer.json.find("hunter2-pw"), std::string::npos) << c.name;
    std::vector<std::string> sent;
    for (const auto& request : peer.requests()) sent.push_back(request.method + " " + request.body);
    EXPECT_EQ(sent, c.requests) << c.name;
    // Saving does not change who holds the document, and neither does a save whose outcome is
    // unknown.
    EXPECT_EQ(app.windows->custody(), before) << c.name;
  }
}

TEST(SaveOpenDocument, WithoutPasswordAndWithALongId) {
  DocumentPeer peer;
  DocumentApp app(peer.address());
  open_ordinary(*app.windows, "main", "/w/doc");
  EXPECT_EQ(app.call("save_open_document",
                     json::write_compact(json::Object{{"documentId", std::string(257, 'd')}}))
                .json,
            text_answer("Native document is missing."));
  // The id of 257 characters is refused before the owner lookup, so the three requests counted
  // below belong to the second call alone.
  EXPECT_TRUE(peer.requests().empty());
  // The last argument keeps this reply in place, so it serves the lookups before and after the
  // save.
  peer.reply("runtime/document", 200, owner_reply(), true);
  peer.reply("saveDocument", 200, R"({"rootPath":"/w/doc","documentId":"d1"})");
  auto answer = app.call("save_open_document", R"({"documentId":"d1","archivePassword":null})");
  EXPECT_TRUE(answer.resolved) << answer.json;
  ASSERT_EQ(peer.requests().size(), 3u);
  // A null password is sent on as null and not dropped from the body.
  EXPECT_EQ(peer.requests()[1].body,
            R"({"archivePassword":null,"documentId":"d1","updateArchives":true})");
}

// The document commands take their turns for a runtime host exchange: a call that waits for its
// turn tells its way in (which gives back the call's place meanwhile) and has sent nothing; one
// beyond the turns' bound is refused before anything of it runs; a window's clean-up is never
// refused; and once the turn is free each waiting call is answered as it would have been at once.
namespace exchange_turns_test {

using namespace custody_test;
using namespace document_test;
using test_support::DocumentPeer;
using testing::TurnWatch;

const std::string kRefusal =
    "too many calls are waiting for the document exchanges; ask again later";
// Two different identifiers, for the copy commands that take a challenge and an operation at once.
// Both have the lowercase form those arguments need.
const std::string kOperation = "5d0c7a3e-1b2f-4c6d-8e9a-0b1c2d3e4f50";
const std::string kOtherOperation = "6b1d2c3e-4f5a-4b6c-9d7e-8f9a0b1c2d3e";

std::string request_of(json::Value request) {
  return json::write_compact(json::Object{{"request", std::move(request)}});
}

json::Value payload(bool with_admission = true) {
  auto value =
      parse(R"({"documentId":"doc-1","expectedFileId":"file-1","expectedRevision":"rev-1",)"
            R"("modelId":"model-1","operationId":"op-1"})");
  if (with_admission) value.set("windowAdmissionId", json::Value("window-admission-1"));
  return value;
}

// A new model takes its locator from the operation id and has no base. An edit names an existing
// model and the base it started from, with a 64-character source hash and a working revision. Here
// that revision is 0, which is a real value and not an absent one.
json::Value draft(bool create) {
  NativeDraftRequest request;
  request.document_owner = {"d1", std::string(kIncarnation)};
  request.operation_id = kOperation;
  request.model_locator = create ? "model-" + kOperation : "m1";
  request.source = "source text";
  if (!create) {
    request.base_source_hash = std::string(64, 'a');
    request.base_working_revision = 0;
  }
  return json::to_value(request);
}

json::Value receiving_save() {
  NativeReceivingSaveRequest request;
  request.document_owner = {"r1", std::string(kIncarnation)};
  request.members.push_back({"m0", kOperation, 3});
  request.update_archives = true;
  return json::to_value(request);
}

json::Value commercial_read() {
  const auto session = parse(
      R"({"sessionId":"s-1","documentId":"doc-1","modelLocator":"model-1","incarnation":"inc-1",)"
      R"("fileId":"file-1","revisionId":"rev-1","operationId":"op-1"})");
  return json::Object{{"args", json::Array{json::Value("a")}},
                      {"effect", payload()},
                      {"method", "getRange"},
                      {"session", session}};
}

struct Row {
  // Kept as JSON text, so that the run at once and the run that waits are given exactly the same
  // arguments.
  std::string command;
  std::string arguments;
  // Before the call, in each run: what the command meets.
  std::function<void(DocumentApp&, DocumentPeer&)> setup = [](DocumentApp&, DocumentPeer&) {};
};

// Every document command that holds an exchange turn across its runtime host exchange, with
// arguments that pass the checks made before its turn.
std::vector<Row> rows() {
  // The owner is written to text once, because several rows below splice it into hand-written
  // JSON.
  const auto copy_owner = json::write_compact(owner("d1"));
  // Rows with no setup script nothing on the host. That is enough, because a row is not compared
  // with a fixed answer but with what the same call gives when its turn is free.
  return {
      {"native_document_owner", R"({"documentId":"d1"})",
       [](DocumentApp& app, DocumentPeer& peer) {
         open_ordinary(*app.windows, "main", "/w/doc");
         peer.reply("runtime/document", 200,
                    R"({"documentOwner":{"documentId":"d1","incarnation":"i-1"},)"
                    R"("document":{"documentId":"d1","rootPath":"/w/doc"}})");
       }},
      {"read_resolved_document_model", request_of(payload())},
      {"confirm_resolved_document", request_of(payload())},
      {"confirm_commercial_recovered_document", request_of(payload())},
      {"claim_resolved_active_document", request_of(payload(false))},
      {"claim_commercial_recovered_active_document", request_of(payload(false))},
      {"save_open_document", R"({"documentId":"d1"})"},
      {"read_native_document_draft",
       request_of(json::Object{{"documentOwner", owner("d1")}, {"modelLocator", "m1"}})},
      {"save_native_document_draft", request_of(draft(false))},
      {"create_native_document_model", request_of(draft(true))},
      {"read_commercial_recovered_document_model", request_of(payload())},
      {"admit_current_commercial_document",
       request_of(parse(R"({"documentId":"doc-1","modelLocator":"model-1"})"))},
      {"read_commercial_current_document", request_of(commercial_read())},
      {"save_receiving_document", request_of(receiving_save())},
      {"connected_native_document_update",
       R"({"accept":true,"documentOwner":)" + copy_owner +
           R"(,"expectedRevision":"rev-1","modelLocator":"m1"})"},
      {"issue_native_document_copy_challenge",
       R"({"documentOwner":)" + copy_owner + R"(,"issuanceId":")" + kOperation + "\"}"},
      {"release_native_document_copy_challenge", R"({"challengeId":")" + kOperation + "\"}"},
      {"prepare_native_document_copy",
       R"({"challengeId":")" + kOperation + R"(","operationId":")" + kOtherOperation + "\"}"},
      {"execute_native_document_copy",
       R"({"challengeId":")" + kOperation + R"(","operationId":")" + kOtherOperation + "\"}"},
      {"resume_native_document_copy",
       R"({"documentOwner":)" + copy_owner + R"(,"operationId":")" + kOperation + "\"}"},
      {"open_document_dialog", "{}",
       [](DocumentApp& app, DocumentPeer&) {
         // The dialog is answered in advance with no file, so the command can finish without
         // anyone choosing one.
         app.backend().queue_file_dialog_answer(std::nullopt);
       }},
  };
}

// A limit of zero only looks whether the answer is there and does not wait.
bool answered_within(std::future<Answer>& answer, std::chrono::seconds limit) {
  return answer.wait_for(limit) == std::future_status::ready;
}

// The answer a call is given, and what it sent, when its turn comes at once.
struct Run {
  bool resolved = false;
  std::string json;
  std::vector<std::string> sent;
};

// Uses a host and an application of its own, so it takes no scripted reply away from the run that
// is compared with it and leaves no custody behind.
Run at_once(const Row& row) {
  DocumentPeer peer;
  DocumentApp app(peer.address());
  row.setup(app, peer);
  auto answer = app.call(row.command, row.arguments);
  return {answer.resolved, answer.json, peer.methods()};
}

TEST(DocumentExchangeTurns, EachCommandWaitsForItsTurnWithoutItsPlaceAndIsAnsweredAsAtOnce) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.command);
    const auto expected = at_once(row);
    DocumentPeer peer;
    DocumentApp app(peer.address());
    row.setup(app, peer);
    // A new watch for each row, so that what one command told cannot be taken for the next one's.
    TurnWatch watch;
    std::future<Answer> answer;
    {
      // The test holds the turn itself, so the command has to queue. Leaving this block releases
      // it, which is what lets the command run.
      auto held = app.windows->exchange_lock().try_acquire();
      ASSERT_TRUE(held.owns_lock());
      answer = app.start(row.command, row.arguments, "main", watch.presence);
      // Waiting until the call is seen in the queue gives the checks below their meaning. Without
      // it, an empty request list could just mean that the call had not started yet.
      ASSERT_TRUE(eventually([&] { return app.windows->exchange_lock().waiting() == 1; }));
      // It told its way in before it began to wait, and nothing of it has run.
      EXPECT_TRUE(watch.told());
      EXPECT_FALSE(answered_within(answer, 0s));
      EXPECT_TRUE(peer.requests().empty());
    }
    // The generous limit makes a turn that is never passed on fail the test instead of hanging it.
    ASSERT_TRUE(answered_within(answer, 30s));
    const auto got = answer.get();
    EXPECT_EQ(got.resolved, expected.resolved) << got.json;
    EXPECT_EQ(got.json, expected.json);
    EXPECT_EQ(peer.methods(), expected.sent);
    // The call waited but did run, so it must not be marked as refused.
    EXPECT_FALSE(watch.presence->refused_unrun());
  }
}

TEST(DocumentExchangeTurns, OneBeyondTheBoundIsRefusedUnrunAndAWindowsCleanUpStillHasItsTurn) {
  // The first row is native_document_owner, which makes one request for each call, so the requests
  // can be counted against the calls at the end.
  const Row owner_row = rows().front();
  const auto expected = at_once(owner_row);
  ASSERT_TRUE(expected.resolved) << expected.json;

  DocumentPeer peer;
  DocumentApp app(peer.address(), 1);
  owner_row.setup(app, peer);
  // The row's setup scripts a reply for one lookup. This one stays in place and serves the rest of
  // the queued calls.
  peer.reply("runtime/document", 200,
             R"({"documentOwner":{"documentId":"d1","incarnation":"i-1"},)"
             R"("document":{"documentId":"d1","rootPath":"/w/doc"}})",
             true);
  peer.reply("closeDocument", 200, R"({"closed":true})");
  std::string closing;
  ASSERT_TRUE(app.backend().on_main([&] { closing = create_desktop_window(*app.app).value(); }));
  // Gives the second window a pending document, so that its clean-up has something to close at the
  // host. The closeDocument request is how the test sees that the clean-up ran.
  leave_pending(*app.windows, closing, "/w/pending", "p-1");

  // Sized before the calls start, one watch for each place in the queue, and not grown afterwards,
  // so the elements do not move while calls are waiting.
  std::vector<TurnWatch> watches(kTurnQueueAtMost);
  std::vector<std::future<Answer>> waiting;
  {
    auto held = app.windows->exchange_lock().try_acquire();
    ASSERT_TRUE(held.owns_lock());
    for (auto& watch : watches) {
      waiting.push_back(app.start(owner_row.command, owner_row.arguments, "main", watch.presence));
    }
    // The queue has to be full before the next steps. One place left would let the extra call in
    // instead of having it refused.
    ASSERT_TRUE(
        eventually([&] { return app.windows->exchange_lock().waiting() == kTurnQueueAtMost; }));
    for (const auto& watch : watches) EXPECT_TRUE(watch.told());

    // A call of another family is answered meanwhile.
    EXPECT_EQ(app.call("set_desktop_titlebar_drag_regions",
                       R"({"payload":{"stripHeight":52,"rects":[]}})")
                  .json,
              "null");
    // One more document call is refused at once, before it has sent anything.
    TurnWatch refused;
    auto beyond = app.start(owner_row.command, owner_row.arguments, "main", refused.presence);
    ASSERT_TRUE(answered_within(beyond, 30s));
    EXPECT_EQ(beyond.get().json, text_answer(kRefusal));
    EXPECT_TRUE(refused.presence->refused_unrun());
    // A refused call never starts to wait, so it has nothing to tell its way in. This is what sets
    // it apart from the queued calls above.
    EXPECT_FALSE(refused.told());

    // A closed window's clean-up is not a call: it waits for its turn behind them, unrefused.
    ASSERT_TRUE(app.backend().on_main([&] { (void)app.app->window(closing)->destroy(); }));
    // One more than the bound: the clean-up joins the full queue that has just refused a call. If
    // it could be refused too, the pending document would never be closed.
    ASSERT_TRUE(
        eventually([&] { return app.windows->exchange_lock().waiting() == kTurnQueueAtMost + 1; }));
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_FALSE(answered_within(waiting.front(), 0s));
  }
  // Released by the end of the block above, the queued calls now run. Each must get the same
  // answer as the call made at once, however long it waited.
  for (auto& answer : waiting) {
    ASSERT_TRUE(answered_within(answer, 30s));
    const auto got = answer.get();
    EXPECT_TRUE(got.resolved) << got.json;
    EXPECT_EQ(got.json, expected.json);
  }
  // The clean-up has no future to wait on, so its end is seen from the pending claim going away.
  ASSERT_TRUE(eventually([&] { return app.windows->custody().pending.empty(); }));
  const auto methods = peer.methods();
  // One lookup for each queued call and none more, which confirms that the refused call sent
  // nothing.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "runtime/document"),
            static_cast<std::ptrdiff_t>(kTurnQueueAtMost));
  // The clean-up queued last, so its request has to come after the lookups of the calls that were
  // ahead of it.
  EXPECT_EQ(methods.back(), "closeDocument");
}

}  // namespace exchange_turns_test

}  // namespace
}  // namespace vexo::desktop
