// Receiving saves against a scripted runtime host: the request and window checks, the roster
// and acknowledgement checks, a plain refusal before the save goes out and the outcome-unknown
// record after.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "document_test_app.hpp"
#include "documents/receiving_save_commands.hpp"
#include "vexo/test_support/document_peer.hpp"

namespace vexo::desktop {
namespace {

using namespace custody_test;
using namespace document_test;
using test_support::DocumentPeer;

const std::string kReceivingRoot = "/w/rec";
// A distinctive value, so that a plain text search can show whether it leaked into an answer.
const std::string kPassword = "archive-secret-pw";

// The index fills the last group as twelve hex digits, so operation(10) ends in 00000000000a. The
// fixed part carries version 4 and variant 8, which the request check demands of operation ids.
std::string operation(int i) {
  return fmt::format("5d0c7a3e-1b2f-4c6d-8e9a-{:012x}", i);
}

// Builds a request that passes every check, for the tests to spoil one field at a time. Member i
// is "m<i>" with its own operation and expected revision i + 3, so m0 expects 3 and m1 expects 4;
// the differing revisions keep members from being mistaken for one another.
NativeReceivingSaveRequest save_request(int members = 2) {
  NativeReceivingSaveRequest request;
  request.document_owner = {"r1", std::string(kIncarnation)};
  for (int i = 0; i < members; ++i) {
    request.members.push_back({"m" + std::to_string(i), operation(i), std::uint64_t(i) + 3});
  }
  request.update_archives = true;
  request.archive_password = kPassword;
  return request;
}

// Each case changes one thing in a valid two-member request and names the text it must draw.
TEST(ReceivingSave, RequestChecks) {
  const std::string request_text(kReceivingSaveRequestText);
  const std::string effect_text(kReceivingEffectInvalidText);
  struct Case {
    std::string name;
    std::function<void(NativeReceivingSaveRequest&)> change;
    std::string error;  // empty: accepted
  };
  // Two texts divide the refusals: faults in the request as a whole (archive flag, member count,
  // password length, owner) give the request text, and faults in a member's locator, operation or
  // revision give the effect text. An empty or absent password is accepted. Operation ids must be
  // lower-case, of version 4 and of the right variant, whereas an incarnation only needs the
  // lower-case UUID shape. A save moves a revision up by one, so the largest accepted value, 2^53
  // - 2, leads to 2^53 - 1, the largest integer JavaScript numbers hold safely.
  const Case cases[] = {
      {"whole", [](auto&) {}, ""},
      {"no archive update", [](auto& r) { r.update_archives = false; }, request_text},
      {"1024 members", [](auto& r) { r = save_request(1024); }, ""},
      {"1025 members", [](auto& r) { r = save_request(1025); }, request_text},
      {"no member", [](auto& r) { r.members.clear(); }, request_text},
      {"password of 1024 bytes", [](auto& r) { r.archive_password = std::string(1024, 'p'); }, ""},
      {"password of 1025 bytes", [](auto& r) { r.archive_password = std::string(1025, 'p'); },
       request_text},
      {"empty password", [](auto& r) { r.archive_password = ""; }, ""},
      {"no password", [](auto& r) { r.archive_password.reset(); }, ""},
      {"upper-case incarnation",
       [](auto& r) { r.document_owner.incarnation = "0F8E3C2A-5B7D-4E91-A3C6-2D4F6B8A9C01"; },
       request_text},
      // Passes the request check; the lease holds another incarnation.
      {"incarnation of UUID shape, not version 4",
       [](auto& r) { r.document_owner.incarnation = "0f8e3c2a-5b7d-1e91-03c6-2d4f6b8a9c01"; },
       std::string(kReceivingReplacedText)},
      {"control character in the document id",
       [](auto& r) { r.document_owner.document_id = "r\x01"; }, request_text},
      {"revision 2^53 - 2",
       [](auto& r) { r.members[0].expected_working_revision = (std::uint64_t{1} << 53) - 2; }, ""},
      {"revision 2^53 - 1",
       [](auto& r) { r.members[0].expected_working_revision = (std::uint64_t{1} << 53) - 1; },
       effect_text},
      {"repeated locator", [](auto& r) { r.members[1].model_locator = "m0"; }, effect_text},
      {"repeated operation", [](auto& r) { r.members[1].operation_id = operation(0); },
       effect_text},
      {"upper-case operation",
       [](auto& r) { r.members[0].operation_id = "5D0C7A3E-1B2F-4C6D-8E9A-000000000000"; },
       effect_text},
      {"operation of version 3",
       [](auto& r) { r.members[0].operation_id = "5d0c7a3e-1b2f-3c6d-8e9a-000000000000"; },
       effect_text},
      {"operation variant c",
       [](auto& r) { r.members[0].operation_id = "5d0c7a3e-1b2f-4c6d-ce9a-000000000000"; },
       effect_text},
      {"locator ..", [](auto& r) { r.members[0].model_locator = ".."; }, effect_text},
      {"locator with a slash", [](auto& r) { r.members[0].model_locator = "a/b"; }, effect_text},
      {"locator with a backslash", [](auto& r) { r.members[0].model_locator = "a\\b"; },
       effect_text},
      {"locator with a space", [](auto& r) { r.members[0].model_locator = "a b"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh registry for each case, so no lease carries over from the one before.
    auto registry = registry_with(2);
    auto request = save_request();
    c.change(request);
    // A lease for the owner, so that an accepted request reaches the window check's end.
    open_receiving(*registry, "main", kReceivingRoot, "r1");
    auto owner = receiving_save_window_owner(*registry, "main", request);
    if (c.error.empty()) {
      EXPECT_TRUE(owner) << owner.error();
    } else {
      // Compares the whole outcome, so an unexpected success fails here as well as a wrong text.
      EXPECT_EQ(owner, std::unexpected(c.error));
    }
  }
}

// The runtime's answer to a status request. The defaults match the lease the tests open, so a case
// passes another root or document id only to make the status foreign.
json::Value status_value(const std::vector<std::string>& models, std::string root = kReceivingRoot,
                         std::string document_id = "r1") {
  json::Array listed;
  for (const auto& model : models) listed.push_back(json::Object{{"modelId", model}});
  return json::Object{{"documentId", document_id},
                      {"models", json::Value(std::move(listed))},
                      {"rootPath", root},
                      {"state", "open"}};
}

// One member's acknowledgement, consistent throughout: the receipt's revision and both publication
// revisions are the same number, and locator and operation repeat the request. The cases below
// break one of these at a time.
json::Value member_ack(const NativeReceivingSaveMember& m, std::uint64_t revision) {
  return json::Object{{"modelLocator", m.model_locator},
                      {"publication", json::Object{{"archivedRevision", json::Value(revision)},
                                                   {"workingRevision", json::Value(revision)}}},
                      {"receipt", json::Object{{"archiveSha256", std::string(64, 'a')},
                                               {"fileId", "sha256:" + std::string(64, 'f')},
                                               {"locator", m.model_locator},
                                               {"nativeRevision", json::Value(revision)},
                                               {"operation", m.operation_id}}}};
}

// The acknowledgement of the first `acknowledged` members; an interrupted one names the next.
json::Value ack_value(const NativeReceivingSaveRequest& request, std::size_t acknowledged,
                      bool completed) {
  // The document part lists every model of the request even when only some members are
  // acknowledged, because an interruption does not shrink the roster.
  json::Array members;
  std::vector<std::string> models;
  for (std::size_t i = 0; i < request.members.size(); ++i) {
    const auto& m = request.members[i];
    models.push_back(m.model_locator);
    // An acknowledged member stands one revision past the expected one: m0 goes from 3 to 4.
    if (i < acknowledged) members.push_back(member_ack(m, m.expected_working_revision + 1));
  }
  json::Value interrupted;
  // With three members and two acknowledged, the pending one is m2, at index 2. When all are
  // acknowledged there is no next member, so the field keeps its default value; the bound also
  // keeps the index below in range.
  if (!completed && acknowledged < request.members.size()) {
    const auto& next = request.members[acknowledged];
    interrupted = json::Object{{"modelLocator", next.model_locator},
                               {"operationId", next.operation_id},
                               {"outcome", "unknown"}};
  }
  return json::Object{{"completed", completed},
                      {"document", status_value(models)},
                      {"documentOwner", owner("r1")},
                      {"interrupted", interrupted},
                      {"members", json::Value(std::move(members))}};
}

// The command takes its payload under the name "request", so the serialised request is wrapped
// once more.
std::string call_arguments(const NativeReceivingSaveRequest& request) {
  return json::write_compact(json::Object{{"request", json::to_value(request)}});
}

// Methods in the order the peer received them, which lets a test check the sequence as well as the
// set.
std::vector<std::string> methods_of(const DocumentPeer& peer) {
  std::vector<std::string> out;
  for (const auto& request : peer.requests()) out.push_back(request.method);
  return out;
}

const std::string kStatusPath = "receiving/status";
const std::string kSave = "receiving/save";

// Runs the command against scripted replies. A fault found before the save goes out must give a
// plain text; once it has been sent, every fault must give the outcome-unknown record, because the
// document may already have changed.
TEST(ReceivingSave, TheSaveChecksEachReply) {
  const auto two = save_request(2);
  const auto three = save_request(3);
  const auto whole = ack_value(two, 2, true);
  // The expected record comes from the same function the command's header offers, so these cases
  // check which message is chosen; the record's fields are looked at in the last test.
  const auto unknown = [](const NativeReceivingSaveRequest& request, std::string_view message) {
    return json::write_compact(receiving_save_unknown(request, message));
  };
  // A full run reads the status, saves, then reads the status again. Runs that fail earlier stop
  // at a prefix of this list.
  const auto sent_all = std::vector<std::string>{kStatusPath, kSave, kStatusPath};
  struct Case {
    std::string name;
    NativeReceivingSaveRequest request;
    // Replies for successive status requests, in order. A case with a single entry expects the
    // command to stop before its second status read.
    std::vector<std::pair<int, json::Value>> statuses;
    // Absent when no save reply is scripted: either the save must not be sent at all, or, in "save
    // silent", the peer itself answers 404.
    std::optional<std::pair<int, json::Value>> save;
    std::string answer;  // empty: the acknowledgement unchanged
    std::vector<std::string> sent;
  };
  const auto ok = [](json::Value value) { return std::pair{200, std::move(value)}; };
  const auto roster = status_value({"m0", "m1"});
  const auto failing = std::pair{500, json::Value(json::Object{{"message", "boom"}})};
  // The roster is compared without regard to order, but a duplicate or a missing model makes it
  // incomplete. In "completed short" the reply still names an interrupted member besides the flag
  // flipped to true, and the count text is expected, so the count is judged before the
  // contradiction. "Revision not advanced" returns 3 for m0 where 4 is due. In "interrupted naming
  // a later member" only m0 is acknowledged, so the pending member must be m1 and naming m2 is
  // refused.
  const std::vector<Case> cases = {
      {"completed", two, {ok(roster), ok(roster)}, ok(whole), "", sent_all},
      {"roster in another order",
       two,
       {ok(status_value({"m1", "m0"})), ok(roster)},
       ok(whole),
       "",
       sent_all},
      {"interrupted at its third member",
       three,
       {ok(status_value({"m0", "m1", "m2"})), ok(status_value({"m0", "m1", "m2"}))},
       ok(ack_value(three, 2, false)),
       "",
       sent_all},
      {"a model listed twice",
       two,
       {ok(status_value({"m0", "m1", "m1"}))},
       std::nullopt,
       text_answer(kReceivingRosterIncompleteText),
       {kStatusPath}},
      {"a model missing",
       two,
       {ok(status_value({"m0"}))},
       std::nullopt,
       text_answer(kReceivingRosterIncompleteText),
       {kStatusPath}},
      {"another root",
       two,
       {ok(status_value({"m0", "m1"}, "/w/other"))},
       std::nullopt,
       text_answer(kReceivingStatusForeignText),
       {kStatusPath}},
      {"another document",
       two,
       {ok(status_value({"m0", "m1"}, kReceivingRoot, "r2"))},
       std::nullopt,
       text_answer(kReceivingStatusForeignText),
       {kStatusPath}},
      {"no roster",
       two,
       {ok(spoiled(roster, {"models"}, std::nullopt))},
       std::nullopt,
       text_answer(kReceivingRosterAbsentText),
       {kStatusPath}},
      {"a member without identity",
       two,
       {ok(spoiled(roster, {"models", "0", "modelId"}, json::Value(7)))},
       std::nullopt,
       text_answer(kReceivingMemberIdentityText),
       {kStatusPath}},
      {"first status fails",
       two,
       {failing},
       std::nullopt,
       text_answer("receiving/status 500: boom"),
       {kStatusPath}},
      {"second status fails",
       two,
       {ok(roster), failing},
       ok(whole),
       unknown(two, "receiving/status 500: boom"),
       sent_all},
      {"second status foreign",
       two,
       {ok(roster), ok(status_value({"m0"}))},
       ok(whole),
       unknown(two, kReceivingRosterIncompleteText),
       sent_all},
      {"save refused",
       two,
       {ok(roster)},
       std::pair{409, json::Value(json::Object{{"message", "busy"}})},
       unknown(two, "receiving/save 409: busy"),
       {kStatusPath, kSave}},
      {"save silent",
       two,
       {ok(roster)},
       std::nullopt,
       unknown(two, "receiving/save 404: unscripted method"),
       {kStatusPath, kSave}},
      {"foreign owner",
       two,
       {ok(roster)},
       ok(spoiled(whole, {"documentOwner"}, owner("r1", kOtherIncarnation))),
       unknown(two, kReceivingAckOwnerText),
       {kStatusPath, kSave}},
      {"foreign document",
       two,
       {ok(roster)},
       ok(spoiled(whole, {"document", "rootPath"}, json::Value("/w/other"))),
       unknown(two, kReceivingStatusForeignText),
       {kStatusPath, kSave}},
      {"no acknowledgement roster",
       two,
       {ok(roster)},
       ok(spoiled(whole, {"members"}, std::nullopt)),
       unknown(two, kReceivingAckRosterText),
       {kStatusPath, kSave}},
      {"no completion",
       two,
       {ok(roster)},
       ok(spoiled(whole, {"completed"}, json::Value("yes"))),
       unknown(two, kReceivingCompletionText),
       {kStatusPath, kSave}},
      {"completed short",
       two,
       {ok(roster)},
       ok(spoiled(ack_value(two, 1, false), {"completed"}, json::Value(true))),
       unknown(two, kReceivingAckCountText),
       {kStatusPath, kSave}},
      {"no revision",
       two,
       {ok(roster)},
       ok(spoiled(whole, {"members", "1", "receipt", "nativeRevision"}, json::Value(-1))),
       unknown(two, kReceivingRevisionAbsentText),
       {kStatusPath, kSave}},
      {"revision not advanced",
       two,
       {ok(roster)},
       ok(spoiled(whole, {"members", "0", "receipt", "nativeRevision"}, json::Value(3))),
       unknown(two, kReceivingAckDiffersText),
       {kStatusPath, kSave}},
      {"foreign operation",
       two,
       {ok(roster)},
       ok(spoiled(whole, {"members", "1", "receipt", "operation"}, json::Value(operation(0)))),
       unknown(two, kReceivingAckDiffersText),
       {kStatusPath, kSave}},
      {"foreign file id",
       two,
       {ok(roster)},
       ok(spoiled(whole, {"members", "0", "receipt", "fileId"},
                  json::Value("sha256:" + std::string(64, 'F')))),
       unknown(two, kReceivingAckDiffersText),
       {kStatusPath, kSave}},
      {"publication behind",
       two,
       {ok(roster)},
       ok(spoiled(whole, {"members", "0", "publication", "archivedRevision"}, json::Value(3))),
       unknown(two, kReceivingAckDiffersText),
       {kStatusPath, kSave}},
      {"completed and interrupted",
       two,
       {ok(roster)},
       ok(spoiled(whole, {"interrupted"},
                  json::Value(json::Object{{"modelLocator", "m1"}, {"outcome", "unknown"}}))),
       unknown(two, kReceivingContradictionText),
       {kStatusPath, kSave}},
      {"interrupted without pending member",
       two,
       {ok(roster)},
       ok(spoiled(whole, {"completed"}, json::Value(false))),
       unknown(two, kReceivingNoPendingText),
       {kStatusPath, kSave}},
      {"interrupted with another outcome",
       three,
       {ok(status_value({"m0", "m1", "m2"}))},
       ok(spoiled(ack_value(three, 2, false), {"interrupted", "outcome"}, json::Value("failed"))),
       unknown(three, kReceivingInterruptedText),
       {kStatusPath, kSave}},
      {"interrupted naming a later member",
       three,
       {ok(status_value({"m0", "m1", "m2"}))},
       ok(spoiled(ack_value(three, 1, false), {"interrupted", "modelLocator"}, json::Value("m2"))),
       unknown(three, kReceivingInterruptedText),
       {kStatusPath, kSave}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own peer and app, so the recorded requests and queued replies belong to
    // it alone.
    DocumentPeer peer;
    DocumentApp app(peer.address());
    // The lease must exist before the call; without it the command would refuse before asking for
    // any status.
    open_receiving(*app.windows, "main", kReceivingRoot, "r1");
    for (const auto& [status, body] : c.statuses) {
      peer.reply(kStatusPath, status, json::write_compact(body));
    }
    // Left unscripted when the case has no save reply, so an unwanted save shows up in the list of
    // sent methods.
    if (c.save) peer.reply(kSave, c.save->first, json::write_compact(c.save->second));
    // Taken after the lease is opened, so the comparison at the end covers only what the save
    // command did.
    const auto before = app.windows->custody();
    auto answer = app.call("save_receiving_document", call_arguments(c.request));
    if (c.answer.empty()) {
      EXPECT_TRUE(answer.resolved) << answer.json;
      // On success the runtime's acknowledgement is passed on unchanged. Every case with an empty
      // answer scripts a save, so the dereference holds.
      EXPECT_EQ(answer.json, json::write_compact(c.save->second));
    } else {
      EXPECT_FALSE(answer.resolved);
      EXPECT_EQ(answer.json, c.answer);
    }
    // The proof that a refusal on the first status kept the save from going out.
    EXPECT_EQ(methods_of(peer), c.sent);
    // Written out by hand so that the exact bytes are checked. Both status reads carry the owner
    // with its incarnation, not just the document id.
    const auto owner_body = R"({"documentOwner":{"documentId":"r1","incarnation":")" +
                            std::string(kIncarnation) + R"("}})";
    for (const auto& request : peer.requests()) {
      EXPECT_EQ(request.authorization, "Bearer " + std::string(kToken));
      if (request.method == kStatusPath) {
        EXPECT_EQ(request.body, owner_body);
      }
      if (request.method == kSave) {
        EXPECT_EQ(request.body, json::write_compact(receiving_save_body(c.request)));
      }
    }
    // The password travels in the save's body, and must not come back in a successful answer, a
    // plain refusal or an outcome-unknown record.
    EXPECT_EQ(answer.json.find(kPassword), std::string::npos);
    // Neither success nor failure may alter the windows' custody.
    EXPECT_EQ(app.windows->custody(), before);
  }
}

TEST(ReceivingSave, TheSaveBodyCarriesThePasswordOrNull) {
  auto request = save_request(1);
  // The shared tail of both expected bodies. Keys are in alphabetical order at each level, which
  // puts archivePassword in front and lets the tail follow either a password or null.
  const auto members = R"("documentOwner":{"documentId":"r1","incarnation":")" +
                       std::string(kIncarnation) +
                       R"("},"members":[{"expectedWorkingRevision":3,"modelLocator":"m0",)" +
                       R"("operationId":")" + operation(0) + R"("}],"updateArchives":true})";
  EXPECT_EQ(json::write_compact(receiving_save_body(request)),
            R"({"archivePassword":")" + kPassword + "\"," + members);
  // An absent password is written as an explicit null; the key is not dropped.
  request.archive_password.reset();
  EXPECT_EQ(json::write_compact(receiving_save_body(request)),
            R"({"archivePassword":null,)" + members);
  // An absent and a null password read alike.
  auto read = json::from_value<NativeReceivingSaveRequest>(custody_test::parse(
      R"({"archivePassword":null,"documentOwner":{"documentId":"r1","incarnation":"x"},)"
      R"("members":[],"updateArchives":true})"));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->archive_password);
  // The record describes the request it was built from, yet must leave the password out.
  EXPECT_EQ(json::write_compact(receiving_save_unknown(save_request(1), "m")).find(kPassword),
            std::string::npos);
}

// The steps share one app, so their order matters: first no lease, then a lease of the wrong
// incarnation that stays open for the rest.
TEST(ReceivingSave, RefusalsBeforeTheSaveSendNothingThatChangesTheDocument) {
  DocumentPeer peer;
  DocumentApp app(peer.address());
  auto request = save_request();
  // No lease in the window.
  EXPECT_EQ(app.call("save_receiving_document", call_arguments(request)).json,
            text_answer(kNoReceivingLeaseText));
  // A lease of another incarnation.
  open_receiving(*app.windows, "main", kReceivingRoot, "r1", kOtherIncarnation);
  EXPECT_EQ(app.call("save_receiving_document", call_arguments(request)).json,
            text_answer(kReceivingReplacedText));
  // The mismatched lease is still open, so getting the request text shows that the request is
  // checked before the lease.
  request.update_archives = false;
  EXPECT_EQ(app.call("save_receiving_document", call_arguments(request)).json,
            text_answer(kReceivingSaveRequestText));
  // The unknown field "extra" is refused while the arguments are read, ahead of the bad
  // incarnation and empty member list that the request check would refuse.
  auto answer = app.call("save_receiving_document",
                         R"({"request":{"documentOwner":{"documentId":"r1","incarnation":"x"},)"
                         R"("members":[],"updateArchives":true,"extra":1}})");
  EXPECT_FALSE(answer.resolved);
  EXPECT_TRUE(answer.json.find("invalid args `request` for command `save_receiving_document`") !=
              std::string::npos)
      << answer.json;
  // Not even a status request may go out for any of these refusals.
  EXPECT_TRUE(peer.requests().empty());
  // Without a runtime host the sidecar's text comes before the window's.
  DocumentApp detached("");
  // This window has no lease either, so the answer shows which of the two refusals comes first.
  EXPECT_EQ(detached.call("save_receiving_document", call_arguments(save_request())).json,
            text_answer(kSidecarNotInitialisedText));
}

// The lease is valid when the command starts and is retired when the save reaches the peer.
// Although the runtime acknowledges both members, the command can no longer vouch for the window's
// document and must report the outcome as unknown.
TEST(ReceivingSave, ALeaseClosingDuringTheSaveLeavesTheOutcomeUnknown) {
  DocumentPeer peer;
  DocumentApp app(peer.address());
  open_receiving(*app.windows, "main", kReceivingRoot, "r1");
  const auto request = save_request();
  peer.reply(kStatusPath, 200, json::write_compact(status_value({"m0", "m1"})), true);
  peer.reply(kSave, 200, json::write_compact(ack_value(request, 2, true)));
  peer.on_request([&](const std::string& method) {
    // The hook runs for each request, so the first status read must pass through without touching
    // the lease.
    if (method != kSave) return;
    // Expecting true confirms that the lease was still there when the save arrived.
    EXPECT_TRUE(app.windows->retire_receiving_root("main", kReceivingRoot));
  });
  auto answer = app.call("save_receiving_document", call_arguments(request));
  EXPECT_FALSE(answer.resolved);
  auto record = custody_test::parse(answer.json);
  EXPECT_EQ(record.find("code")->as_string(), kReceivingSaveOutcomeUnknownCode);
  // Asks the registry for the refusal it now gives, so the record's message is compared with the
  // real text instead of a copy. The assertion comes first because error() may only be read from a
  // failed outcome.
  auto expected = app.windows->receiving_document("main", "r1");
  ASSERT_FALSE(expected);
  EXPECT_EQ(record.find("message")->as_string(), expected.error());
  // Both members are recorded, since the outcome of each is in doubt.
  EXPECT_EQ(record.find("members")->as_array().size(), 2u);
  // The second status read still goes out after the lease has closed.
  EXPECT_EQ(methods_of(peer), (std::vector<std::string>{kStatusPath, kSave, kStatusPath}));
}

}  // namespace
}  // namespace vexo::desktop
