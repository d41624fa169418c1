// The document commands against a scripted runtime host, through the dispatcher: the owner
// command's ordinary and Receiving routes, the resolved-admission commands, the refusals before
// and after each request, and a lifecycle lock passed on as its object form.

#include "documents/runtime_documents.hpp"

#include <gtest/gtest.h>

#include <future>

#include "document_test_app.hpp"
#include "vexo/test_support/document_peer.hpp"

namespace vexo::desktop {
namespace {

using namespace custody_test;
using namespace document_test;
using namespace std::chrono_literals;
using test_support::DocumentPeer;

TEST(NativeDocumentOwner, Table) {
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
    const auto before = app.windows->custody();
    auto answer = app.call("native_document_owner",
                           json::write_compact(json::Object{{"documentId", c.document_id}}));
    EXPECT_EQ(answer.resolved, c.resolved) << c.name;
    EXPECT_EQ(answer.json, c.answer) << c.name;
    std::vector<std::string> sent;
    for (const auto& request : peer.requests()) {
      EXPECT_EQ(request.authorization, "Bearer tok-secret") << c.name;
      sent.push_back(request.method + " " + request.body);
    }
    EXPECT_EQ(sent, c.requests) << c.name;
    EXPECT_EQ(answer.json.find("tok-secret"), std::string::npos) << c.name;
    EXPECT_EQ(app.windows->custody(), before) << c.name;  // nothing here changes custody
  }
}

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

std::string arguments_of(const ResolvedDocumentRequest& r, bool with_admission = true) {
  json::Object request{{"documentId", r.document_id},
                       {"modelId", r.model_id},
                       {"operationId", r.operation_id},
                       {"expectedFileId", r.expected_file_id},
                       {"expectedRevision", r.expected_revision}};
  if (with_admission) request.emplace_back("windowAdmissionId", r.window_admission_id);
  return json::write_compact(json::Object{{"request", json::Value(std::move(request))}});
}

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

const std::string kCommandPayload =
    R"({"documentId":"doc-1","expectedFileId":"file-1","expectedRevision":"rev-1",)"
    R"("modelId":"model-1","operationId":"op-1"})";

TEST(ResolvedDocumentCommands, ReadAndConfirmAgainstTheWindowClaim) {
  for (bool read : {true, false}) {
    DocumentPeer peer;
    DocumentApp app(peer.address());
    auto pending = leave_pending(*app.windows, "main", "/w/doc", "doc-1");
    const auto method = read ? "getModelSnapshot" : "confirmResolvedDocument";
    peer.reply(method, 200, effect_reply());
    auto answer = app.call(read ? "read_resolved_document_model" : "confirm_resolved_document",
                           arguments_of(resolved_request(pending.claim_id)));
    EXPECT_TRUE(answer.resolved) << answer.json;
    EXPECT_EQ(answer.json, json::write_compact(parse(effect_reply())));
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].method, method);
    EXPECT_EQ(peer.requests()[0].body, kCommandPayload);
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
    if (!c.reply.empty()) peer.reply("confirmResolvedDocument", 200, c.reply);
    const auto before = app.windows->custody();
    auto answer = app.call(
        "confirm_resolved_document",
        arguments_of(resolved_request(c.admission.empty() ? pending.claim_id : c.admission)));
    EXPECT_FALSE(answer.resolved) << c.name;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.json, c.answer) << c.name;
    }
    EXPECT_EQ(peer.requests().size(), c.reply.empty() ? 0u : 1u) << c.name;
    EXPECT_EQ(app.windows->custody(), before) << c.name;
  }
}

TEST(ResolvedDocumentCommands, ClaimActiveReplacesTheAdmissionId) {
  DocumentPeer peer;
  DocumentApp app(peer.address());
  open_ordinary(*app.windows, "main", "/w/doc");
  peer.reply("confirmResolvedDocument", 200, effect_reply());
  auto answer =
      app.call("claim_resolved_active_document", arguments_of(resolved_request(""), false));
  ASSERT_TRUE(answer.resolved) << answer.json;
  auto reply = parse(answer.json);
  const auto& id = reply.find("windowAdmissionId")->as_string();
  EXPECT_TRUE(id.starts_with("active-operation-")) << id;
  EXPECT_EQ(id.size(), std::string_view("active-operation-").size() + 64);
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].body, kCommandPayload);
  EXPECT_EQ(app.windows->custody().active_operations.size(), 1u);

  DocumentPeer unstamped_peer;
  DocumentApp unstamped(unstamped_peer.address());
  open_ordinary(*unstamped.windows, "main", "/w/doc");
  auto reply_text = parse(effect_reply());
  std::erase_if(reply_text.as_object(), [](const auto& m) { return m.first == "nativeStamp"; });
  unstamped_peer.reply("confirmResolvedDocument", 200, json::write_compact(reply_text));
  EXPECT_EQ(
      unstamped.call("claim_resolved_active_document", arguments_of(resolved_request(""), false))
          .json,
      text_answer(kNativeStampMissingText));
  EXPECT_TRUE(unstamped.windows->custody().active_operations.empty());
}

std::string owner_reply(std::string_view incarnation = "i-1") {
  return R"({"documentOwner":{"documentId":"d1","incarnation":")" + std::string(incarnation) +
         R"("},"document":{"documentId":"d1","rootPath":"/w/doc"}})";
}

TEST(SaveOpenDocument, Table) {
  const std::string unknown_prefix =
      R"({"code":"NATIVE_DOCUMENT_SAVE_OUTCOME_UNKNOWN","documentOwner":{"documentId":"d1",)"
      R"("incarnation":"i-1"},"message":)";
  const std::string save_body =
      R"(saveDocument {"archivePassword":"hunter2-pw","documentId":"d1","updateArchives":true})";
  const std::string owner_request = R"(runtime/document {"documentId":"d1"})";
  struct Case {
    std::string name;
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
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.json, c.answer) << c.name;
    } else {
      EXPECT_TRUE(answer.json.starts_with(unknown_prefix)) << c.name << ": " << answer.json;
    }
    EXPECT_EQ(answer.json.find("hunter2-pw"), std::string::npos) << c.name;
    std::vector<std::string> sent;
    for (const auto& request : peer.requests()) sent.push_back(request.method + " " + request.body);
    EXPECT_EQ(sent, c.requests) << c.name;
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
  EXPECT_TRUE(peer.requests().empty());
  peer.reply("runtime/document", 200, owner_reply(), true);
  peer.reply("saveDocument", 200, R"({"rootPath":"/w/doc","documentId":"d1"})");
  auto answer = app.call("save_open_document", R"({"documentId":"d1","archivePassword":null})");
  EXPECT_TRUE(answer.resolved) << answer.json;
  ASSERT_EQ(peer.requests().size(), 3u);
  EXPECT_EQ(peer.requests()[1].body,
            R"({"archivePassword":null,"documentId":"d1","updateArchives":true})");
}

}  // namespace
}  // namespace vexo::desktop
