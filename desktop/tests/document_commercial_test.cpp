// Commercial recovered documents against a scripted runtime host: the execution-session and
// recovery-receipt checks, the admission chain with each reply spoiled in turn, a completion
// not yet delivered and its retry, a command running in the admission's gap and the read's
// turn after it, and the bounded current reads.

#include <gtest/gtest.h>

#include <map>

#include "document_test_app.hpp"
#include "documents/commercial_commands.hpp"
#include "turn_watch.hpp"
#include "vexo/test_support/document_peer.hpp"

namespace vexo::desktop {
namespace {

using namespace custody_test;
using namespace document_test;
using test_support::DocumentPeer;

// The window in these tests is opened on this path without a trailing slash, while the
// confirmation names the root "/w/doc/". The chain still accepts it, so a single trailing slash
// does not make two roots differ; "/w/other" does.
const std::string kCommercialRoot = "/w/doc";
// A lower-case hexadecimal locator in dashed 8-4-4-4-12 form. The receipt check refuses the same
// digits in upper case, so the case here matters.
const std::string kPendingLocator = "3f2a1b0c-9d8e-4f7a-b6c5-d4e3f2a1b0c9";
// These strings are compared with what the peer recorded as well as scripted on it, so each has to
// be the exact method name the desktop sends.
const std::string kAdmission = "commercialRecoveryRuntime/currentAdmission";
const std::string kConfirm = "confirmCommercialRecoveredDocument";
const std::string kAdmit = "commercialRecoveryRuntime/admit";
const std::string kComplete = "commercialRecoveryRuntime/complete";
const std::string kSnapshot = "commercialRecoveryRuntime/currentSnapshot";
// Not part of kChain: this method serves reads made after a document has been claimed or admitted.
const std::string kRead = "commercialRecoveryRuntime/currentRead";

// What the desktop expects of the recovered document. The host gets exactly these five members as
// the body of a confirm or admit request, and the tests compare that body as compact text.
const json::Value kCommercialPayload =
    parse(R"({"documentId":"doc-1","expectedFileId":"file-1","expectedRevision":"rev-1",)"
          R"("modelId":"model-1","operationId":"op-1"})");

// Five of the seven members have to agree with kCommercialPayload: documentId, modelLocator with
// modelId, fileId with expectedFileId, revisionId with expectedRevision, and operationId. The
// sessionId and incarnation have no counterpart there; they identify the session in later
// requests.
json::Value session() {
  return parse(R"({"sessionId":"s-1","documentId":"doc-1","modelLocator":"model-1",)"
               R"("incarnation":"inc-1","fileId":"file-1","revisionId":"rev-1",)"
               R"("operationId":"op-1"})");
}

// The receipt has exactly seven members, and an eighth gets it refused. Its digest must be the one
// the native stamp carries, so changing this value or stamp() alone breaks every test that expects
// acceptance.
json::Value recovery() {
  return json::Object{{"kind", "original-desktop-rebinding"},
                      {"pendingLocator", kPendingLocator},
                      {"operationId", "op-1"},
                      {"modelId", "model-1"},
                      {"fileId", "file-1"},
                      {"revisionId", "rev-1"},
                      {"archiveSha256", std::string(64, 'a')}};
}

// The confirmation (and current admission) reply of the runtime host.
json::Value confirmation() {
  // The identifiers repeat those of kCommercialPayload on purpose: committedOperationId is its
  // operation, the lifecycle locator its model. A change to one side has to be made on the other
  // too.
  auto reply = parse(
      R"({"document":{"documentId":"doc-1","rootPath":"/w/doc/","models":[{"modelId":"model-1"}]},)"
      R"("committedOperationId":"op-1","lifecycle":{"locator":"model-1",)"
      R"("binding":{"status":"verified"},"fileId":"file-1","observedFileId":"file-1",)"
      R"("revisionId":"rev-1","documentLocked":false,"runtimeAdmission":"commercial-original"}})");
  // The stamp has to be there for the receipt's digest to be checked against; without it the reply
  // is refused with a text of its own.
  reply.set("nativeStamp", stamp());
  reply.set("commercialRecovery", recovery());
  return reply;
}

// A confirmation must not carry a model, but the snapshot needs one with its source, plus the
// execution session. Building it from confirmation() keeps stamp, recovery and lifecycle equal to
// the earlier replies, which the snapshot check requires.
json::Value snapshot() {
  auto reply = confirmation();
  reply.set("model", parse(R"({"id":"model-1","source":"s"})"));
  reply.set("commercialExecutionSession", session());
  return reply;
}

// Returns a new map each time, so a test can replace one entry by its method name and leave the
// rest of the chain acceptable.
std::map<std::string, json::Value> chain_replies() {
  return {{kAdmission, confirmation()},
          {kConfirm, confirmation()},
          {kAdmit, json::Object{{"commercialExecutionSession", session()}}},
          {kComplete, parse(R"({"commercialCurrentPublication":{"status":"completed"}})")},
          {kSnapshot, snapshot()}};
}

// The order in which the host is asked. It is kept apart from chain_replies(), whose map is sorted
// by name and says nothing about order.
const std::vector<std::string> kChain = {kAdmission, kConfirm, kAdmit, kComplete, kSnapshot};

// Adds one status 200 reply per method. Replies to the same method are used up in the order they
// were added, so a test that runs the chain again has to script it again.
void script(DocumentPeer& peer, const std::map<std::string, json::Value>& replies) {
  for (const auto& [method, reply] : replies) peer.reply(method, 200, json::write_compact(reply));
}

// The commercial commands called here take their arguments as one object under the member
// "request".
std::string request_arguments(json::Value request) {
  return json::write_compact(json::Object{{"request", std::move(request)}});
}

// The caller names just the document and the model. The operation, file and revision that appear
// in the later confirm request come out of the admission reply's recovery receipt.
const std::string kAdmissionArguments =
    request_arguments(parse(R"({"documentId":"doc-1","modelLocator":"model-1"})"));

// Works on a copy of the payload, as a command that follows a claim expects it: the five members
// plus the id the window gave out. That id stays on the desktop side and is not sent on to the
// host.
json::Value resolved(std::string_view admission) {
  auto request = kCommercialPayload;
  request.set("windowAdmissionId", json::Value(admission));
  return request;
}

// Calls the validator directly, with no peer or window, so each row depends on nothing but the
// session and kCommercialPayload.
TEST(CommercialChecks, ExecutionSession) {
  struct Case {
    std::string name;
    json::Value session;
    std::string_view error;  // empty: accepted
  };
  const std::string long_text(257, 'x');
  // Two texts are told apart: a value that is not an object, absent or a list, counts as missing,
  // while an object with a wrong, extra or lacking member counts as changed. Member order carries
  // no meaning.
  const Case cases[] = {
      {"whole", session(), ""},
      {"members in another order",
       parse(R"({"operationId":"op-1","revisionId":"rev-1",)"
             R"("fileId":"file-1","incarnation":"inc-1",)"
             R"("modelLocator":"model-1","documentId":"doc-1",)"
             R"("sessionId":"s-1"})"),
       ""},
      {"absent", json::Value(), kCommercialSessionMissingText},
      {"a list", json::Value(json::Array{session()}), kCommercialSessionMissingText},
      {"an eighth member", with_member(session(), "extra", json::Value("x")),
       kCommercialSessionChangedText},
      {"numeric incarnation", with_member(session(), "incarnation", json::Value(1)),
       kCommercialSessionChangedText},
      {"session id too long", with_member(session(), "sessionId", json::Value(long_text)),
       kCommercialSessionChangedText},
      {"tab in the session id", with_member(session(), "sessionId", json::Value("s\t1")),
       kCommercialSessionChangedText},
      {"another model", with_member(session(), "modelLocator", json::Value("model-2")),
       kCommercialSessionChangedText},
      {"another revision", with_member(session(), "revisionId", json::Value("rev-2")),
       kCommercialSessionChangedText},
      {"a member missing", spoiled(session(), {"fileId"}, std::nullopt),
       kCommercialSessionChangedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // outcome() gives "ok" on acceptance and the error text otherwise, so one comparison covers
    // both and also pins which refusal was given.
    EXPECT_EQ(outcome(validate_commercial_execution_session(c.session, kCommercialPayload)),
              c.error.empty() ? "ok" : std::string(c.error));
  }
}

// Each refused row differs from an accepted confirmation in one place, so its error can be put
// down to that one difference.
TEST(CommercialChecks, RecoveryReceipt) {
  const auto reply = confirmation();
  // Replaces or adds a single member inside commercialRecovery. The captured reply is const and
  // stays whole for the other rows.
  const auto at = [&](std::string key, json::Value member) {
    return spoiled(reply, {"commercialRecovery", std::move(key)}, std::move(member));
  };
  struct Case {
    std::string name;
    json::Value reply;
    std::string_view error;
  };
  // The locator without a dash has a 0 in its place, so it is still 36 characters long and a
  // length check alone would let it through. The null model row shows that the member's presence
  // is what counts, not its value.
  const Case cases[] = {
      {"whole", reply, ""},
      {"no stamp", spoiled(reply, {"nativeStamp"}, std::nullopt), kNativeStampMissingText},
      {"eight members", at("extra", json::Value(1)), kCommercialReceiptChangedText},
      {"kind with a trailing blank", at("kind", json::Value("original-desktop-rebinding ")),
       kCommercialReceiptChangedText},
      {"upper-case pending locator",
       at("pendingLocator", json::Value("3F2A1B0C-9D8E-4F7A-B6C5-D4E3F2A1B0C9")),
       kCommercialReceiptChangedText},
      {"pending locator without a dash",
       at("pendingLocator", json::Value("3f2a1b0c09d8e-4f7a-b6c5-d4e3f2a1b0c9")),
       kCommercialReceiptChangedText},
      {"another operation", at("operationId", json::Value("op-2")), kCommercialReceiptChangedText},
      {"another file", at("fileId", json::Value("file-2")), kCommercialReceiptChangedText},
      {"a digest the stamp does not carry", at("archiveSha256", json::Value(std::string(64, 'b'))),
       kCommercialReceiptChangedText},
      {"not an object", spoiled(reply, {"commercialRecovery"}, json::Value("x")),
       kCommercialReceiptChangedText},
      {"a model, even null", with_member(reply, "model", json::Value()),
       kCommercialReceiptChangedText},
      {"an owner", with_member(reply, "nativeDocumentOwner", owner("doc-1")),
       kCommercialReceiptChangedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The payload comes first here, while the session validator takes it second. Both parameters
    // are given JSON values, so watch the order when adding a call.
    EXPECT_EQ(outcome(validate_commercial_recovery_response(kCommercialPayload, c.reply)),
              c.error.empty() ? "ok" : std::string(c.error));
  }
}

TEST(CommercialAdmission, TheWholeChainAcceptsTheDocument) {
  DocumentPeer peer;
  DocumentApp app(peer.address());
  // The window must already be open on the document's root: the replies name that root, and the
  // admission is checked against it.
  open_ordinary(*app.windows, "main", kCommercialRoot);
  script(peer, chain_replies());
  auto answer = app.call("admit_current_commercial_document", kAdmissionArguments);
  ASSERT_TRUE(answer.resolved) << answer.json;
  auto reply = parse(answer.json);
  const auto& id = reply.find("windowAdmissionId")->as_string();
  EXPECT_TRUE(id.starts_with("active-operation-")) << id;
  // With the added id taken out, the answer has to equal the host's snapshot, so the command
  // neither drops nor rewrites any other member.
  EXPECT_TRUE(same_json(spoiled(reply, {"windowAdmissionId"}, std::nullopt), snapshot()));
  EXPECT_EQ(peer.methods(), kChain);
  const auto requests = peer.requests();
  // Once admit has returned the session, complete and currentSnapshot are asked by these two
  // members alone.
  const auto key = R"({"incarnation":"inc-1","sessionId":"s-1"})";
  // One body per step of kChain, in the same order: the selection, the full payload for confirm
  // and for admit, then the session key for complete and for the snapshot.
  const std::vector<std::string> bodies = {R"({"documentId":"doc-1","modelLocator":"model-1"})",
                                           json::write_compact(kCommercialPayload),
                                           json::write_compact(kCommercialPayload), key, key};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].body, bodies[i]) << requests[i].method;
    EXPECT_EQ(requests[i].authorization, "Bearer " + std::string(kToken));
  }
  // Accepting the window's active operation keeps it as it stands.
  EXPECT_EQ(app.windows->custody().active_operations.size(), 1u);

  // The accepted document reads from its current session.
  auto read = request_arguments(json::Object{{"args", json::Array{json::Value("a")}},
                                             {"effect", resolved(id)},
                                             {"method", "getRange"},
                                             {"session", session()}});
  // The read reply has to repeat the session it was served from; the desktop compares it with the
  // session in the request.
  const auto read_reply = json::Object{{"commercialExecutionSession", session()}, {"range", 1}};
  peer.reply(kRead, 200, json::write_compact(read_reply));
  auto answered = app.call("read_commercial_current_document", read);
  EXPECT_TRUE(answered.resolved) << answered.json;
  // The effect and the session's other five members are checked on the desktop and not forwarded.
  // The host sees the arguments, the method and the two members that identify the session.
  EXPECT_EQ(peer.requests().back().body,
            R"({"args":["a"],"incarnation":"inc-1","method":"getRange","sessionId":"s-1"})");
}

// Spoils one reply per row and leaves the other four good, so a step that skipped its check would
// let the chain run on and show up as extra methods.
TEST(CommercialAdmission, EachReplyCheckedInOrder) {
  struct Case {
    std::string name;
    std::string method;  // the reply spoiled; the chain stops there
    json::Value reply;
    std::string_view error;
  };
  const auto c = confirmation();
  const auto s = snapshot();
  // Wraps a session as the admit reply does, with the session as its sole member.
  const auto admit_with = [](json::Value session) {
    return json::Value(json::Object{{"commercialExecutionSession", std::move(session)}});
  };
  // Several values are near misses on purpose: "Completed" and "complete" for "completed",
  // "commercial" for "commercial-original". They fail if a comparison is loosened to ignore case
  // or to accept a prefix. A snapshot that departs from the replies before it, in session, stamp
  // or recovery, gets the same authority text in each row.
  const Case cases[] = {
      {"effect file id not text", kAdmission,
       spoiled(c, {"commercialRecovery", "fileId"}, json::Value(1)), kCommercialEffectMissingText},
      {"no recovery", kAdmission, spoiled(c, {"commercialRecovery"}, std::nullopt),
       kCommercialEffectMissingText},
      {"effect operation with a tab", kAdmission,
       spoiled(c, {"commercialRecovery", "operationId"}, json::Value("op\t1")),
       kOperationIncompleteText},
      {"empty root", kAdmission, spoiled(c, {"document", "rootPath"}, json::Value("")),
       kCommercialRootMissingText},
      {"another committed operation", kAdmission,
       spoiled(c, {"committedOperationId"}, json::Value("op-2")), kReceiptMismatchText},
      {"no stamp", kAdmission, spoiled(c, {"nativeStamp"}, std::nullopt), kNativeStampMissingText},
      {"recovery of another kind", kAdmission,
       spoiled(c, {"commercialRecovery", "kind"}, json::Value("rebinding")),
       kCommercialReceiptChangedText},
      {"not a commercial admission", kAdmission,
       spoiled(c, {"lifecycle", "runtimeAdmission"}, json::Value("ordinary")),
       kCommercialNoAdmissionText},
      {"confirmation with a model", kConfirm, with_member(c, "model", json::Value()),
       kCommercialReceiptChangedText},
      {"confirmation of another root", kConfirm,
       spoiled(c, {"document", "rootPath"}, json::Value("/w/other")), kReceiptMismatchText},
      {"session absent", kAdmit, json::Object{}, kCommercialSessionMissingText},
      {"session with a numeric incarnation", kAdmit,
       admit_with(with_member(session(), "incarnation", json::Value(7))),
       kCommercialSessionChangedText},
      {"completion in another case", kComplete,
       parse(R"({"commercialCurrentPublication":{"status":"Completed"}})"),
       kCommercialCompletionRetainedText},
      {"completion short of its last letter", kComplete,
       parse(R"({"commercialCurrentPublication":{"status":"complete"}})"),
       kCommercialCompletionRetainedText},
      {"snapshot without source", kSnapshot, spoiled(s, {"model", "source"}, std::nullopt),
       kCompleteModelUnavailableText},
      {"snapshot without session", kSnapshot,
       spoiled(s, {"commercialExecutionSession"}, std::nullopt), kCommercialSessionMissingText},
      {"snapshot of another session", kSnapshot,
       spoiled(s, {"commercialExecutionSession", "sessionId"}, json::Value("s-2")),
       kCommercialSnapshotAuthorityText},
      {"snapshot of another stamp", kSnapshot,
       spoiled(s, {"nativeStamp", "archiveSha256"}, json::Value(std::string(64, 'b'))),
       kCommercialSnapshotAuthorityText},
      {"snapshot of another recovery", kSnapshot,
       spoiled(s, {"commercialRecovery", "pendingLocator"},
               json::Value("00000000-0000-4000-8000-000000000000")),
       kCommercialSnapshotAuthorityText},
      {"snapshot with an owner", kSnapshot, with_member(s, "nativeDocumentOwner", owner("doc-1")),
       kCommercialSnapshotAuthorityText},
      {"snapshot model with an owner", kSnapshot,
       spoiled(s, {"model", "nativeDocumentOwner"}, owner("doc-1")),
       kCommercialSnapshotAuthorityText},
      {"snapshot not commercial", kSnapshot,
       spoiled(s, {"lifecycle", "runtimeAdmission"}, json::Value("commercial")),
       kCommercialSnapshotAuthorityText},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // A new peer and app for each row, because claimed operations and unused replies would
    // otherwise carry over into the next one.
    DocumentPeer peer;
    DocumentApp app(peer.address());
    open_ordinary(*app.windows, "main", kCommercialRoot);
    auto replies = chain_replies();
    replies[row.method] = row.reply;
    script(peer, replies);
    // Taken after the window is opened, so the later comparison covers what the admission did and
    // not the opening.
    const auto before = app.windows->custody();
    auto answer = app.call("admit_current_commercial_document", kAdmissionArguments);
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.json, text_answer(row.error));
    // The number of methods expected, the spoiled one included. For kAdmit the index is 2, so stop
    // is 3 and the host must have seen currentAdmission, confirm and admit, and nothing after
    // them.
    const auto stop = std::ranges::find(kChain, row.method) - kChain.begin() + 1;
    EXPECT_EQ(peer.methods(), std::vector<std::string>(kChain.begin(), kChain.begin() + stop));
    const auto after = app.windows->custody();
    // Whichever reply was spoiled, the document must not count as admitted; that needs the whole
    // chain.
    EXPECT_TRUE(after.admitted.empty());
    // The admitted operation stays once the admission claimed it.
    if (row.method == kAdmission) {
      // The operation is claimed after the admission reply has passed its checks, so a refusal at
      // this first step leaves the custody exactly as it was.
      EXPECT_EQ(after, before);
    } else {
      EXPECT_EQ(after.active_operations.size(), 1u);
    }
  }
}

// A selection is the document and its model, each a plain name: with either missing or not one,
// the call is refused before the runtime host is asked anything.
TEST(CommercialAdmission, AnIncompleteSelectionIsRefusedBeforeTheRuntimeHostIsAsked) {
  struct Case {
    std::string name;
    std::string document_id;
    std::string model_locator;
  };
  // The last row is one byte over kMaxDocumentIdBytes, which makes the limit count in bytes and
  // apply to the model as it does to the document.
  const Case cases[] = {
      {"no document", "", "model-1"},
      {"no model", "doc-1", ""},
      {"neither", "", ""},
      {"a document with a tab", "doc\t1", "model-1"},
      {"a model with a line feed", "doc-1", "model\n1"},
      {"a model one byte too long", "doc-1", std::string(kMaxDocumentIdBytes + 1, 'm')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentPeer peer;
    DocumentApp app(peer.address());
    open_ordinary(*app.windows, "main", kCommercialRoot);
    // The whole chain is scripted although none of it should be used. A selection let through by
    // mistake would then be admitted, and the test would fail clearly.
    script(peer, chain_replies());
    const auto before = app.windows->custody();
    auto answer = app.call("admit_current_commercial_document",
                           request_arguments(json::Object{{"documentId", c.document_id},
                                                          {"modelLocator", c.model_locator}}));
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.json, text_answer(kCommercialSelectionIncompleteText));
    EXPECT_TRUE(peer.methods().empty());
    EXPECT_EQ(app.windows->custody(), before);
  }
}

// Runs the same operation three times: two admissions that end at a pending completion, then a
// retry through the model read with the id already given out.
TEST(CommercialAdmission, ACompletionNotYetDeliveredCommitsNothingAndTheRetrySucceeds) {
  DocumentPeer peer;
  DocumentApp app(peer.address());
  open_ordinary(*app.windows, "main", kCommercialRoot);
  auto replies = chain_replies();
  // The map keeps this pending reply, and the second admission below scripts it again from there.
  replies[kComplete] = parse(R"({"commercialCurrentPublication":{"status":"pending"}})");
  script(peer, replies);
  auto answer = app.call("admit_current_commercial_document", kAdmissionArguments);
  EXPECT_EQ(answer.json, text_answer(kCommercialCompletionRetainedText));
  EXPECT_TRUE(app.windows->custody().admitted.empty());
  // A second admission of the same operation receives the same window admission id.
  peer.reply(kAdmission, 200, json::write_compact(confirmation()));
  peer.reply(kConfirm, 200, json::write_compact(confirmation()));
  peer.reply(kAdmit, 200, json::write_compact(replies[kAdmit]));
  // No snapshot is scripted for this second run: a pending completion ends the chain before the
  // snapshot is asked for, so the reply from the first script is still unused.
  peer.reply(kComplete, 200, json::write_compact(replies[kComplete]));
  EXPECT_EQ(app.call("admit_current_commercial_document", kAdmissionArguments).json,
            text_answer(kCommercialCompletionRetainedText));
  // The claim survives both failed completions, and its id is what the retry has to present. One
  // entry after two admissions shows the second joined the first claim and did not add another.
  const auto id = app.windows->custody().active_operations.begin()->second.document.claim_id;
  EXPECT_EQ(app.windows->custody().active_operations.size(), 1u);

  // Now complete answers "completed". The pending replies were used up by the two runs before, so
  // this one is next in line.
  script(peer, chain_replies());
  auto retried =
      app.call("read_commercial_recovered_document_model", request_arguments(resolved(id)));
  ASSERT_TRUE(retried.resolved) << retried.json;
  EXPECT_EQ(parse(retried.json).find("windowAdmissionId")->as_string(), id);
  // Accepting the window's active operation keeps it as it stands.
  EXPECT_EQ(app.windows->custody().active_operations.size(), 1u);
  const auto methods = peer.methods();
  // The retry starts at confirm: its request already holds what currentAdmission would supply, so
  // the last four methods are kChain without its first.
  EXPECT_EQ(std::vector<std::string>(methods.end() - 4, methods.end()),
            (std::vector<std::string>{kConfirm, kAdmit, kComplete, kSnapshot}));
}

// The admission gives up the runtime host's exchange after its first reply and takes it again for
// the rest. A command that was waiting runs in between, and the admission still has to succeed.
TEST(CommercialAdmission, ACommandRunsInTheAdmissionsGap) {
  DocumentPeer peer;
  DocumentApp app(peer.address());
  open_ordinary(*app.windows, "main", kCommercialRoot);
  script(peer, chain_replies());
  std::future<Answer> other;
  peer.on_request([&](const std::string& method) {
    if (method != kAdmission) return;
    // Queued behind the admission's turn on the runtime host's exchange, before it ends.
    other = app.start("claim_resolved_active_document",
                      request_arguments(spoiled(kCommercialPayload, {"modelId"}, json::Value("model-9"))));
    // Holds back the admission reply until the other command is really queued. Without this wait
    // it might arrive after the gap, and the order checked below would depend on timing.
    EXPECT_TRUE(eventually([&] { return app.windows->exchange_lock().waiting() == 1; }));
  });
  auto answer = app.call("admit_current_commercial_document", kAdmissionArguments);
  EXPECT_TRUE(answer.resolved) << answer.json;
  // An invalid future would mean the hook never saw the admission request; get() on it must not be
  // reached.
  ASSERT_TRUE(other.valid());
  // Nothing is scripted for this method, so the 404 proves that the command reached the host. Its
  // failure stays its own and does not disturb the admission.
  EXPECT_EQ(other.get().json, text_answer("confirmResolvedDocument 404: unscripted method"));
  EXPECT_EQ(peer.methods(), (std::vector<std::string>{kAdmission, "confirmResolvedDocument",
                                                      kConfirm, kAdmit, kComplete, kSnapshot}));
}

// The model read that finishes an admission is the same call's: when a command took the turn in
// the gap, the read waits for its own after it, telling its way in (which gives back the call's
// place meanwhile), and, the admission having run, is not refused or dropped as unrun.
TEST(CommercialAdmission, TheReadAfterTheGapWaitsForItsTurnAsACall) {
  DocumentPeer peer;
  DocumentApp app(peer.address());
  open_ordinary(*app.windows, "main", kCommercialRoot);
  script(peer, chain_replies());
  std::future<Answer> other;
  // Two requests are held here in turn. During the admission's, the hook starts the other command
  // and waits for it to queue; during that command's own, it waits for the admission's read to
  // queue. Any further request passes straight through.
  peer.on_request([&](const std::string& method) {
    // The other command waits for the exchange behind the admission; it holds its turn in the
    // gap until the admission's read waits for its own.
    if (method == kAdmission) {
      other = app.start("native_document_owner", R"({"documentId":"d9"})");
    } else if (method != "runtime/document") {
      return;
    }
    // The same count stands for different waiters: first the other command behind the admission,
    // then the admission's read behind the other command.
    EXPECT_TRUE(eventually([&] { return app.windows->exchange_lock().waiting() == 1; }));
  });
  testing::TurnWatch watch;
  // Started in the background with the watch's presence, so that the test can see afterwards what
  // the call reported about waiting for its turn.
  auto admitting =
      app.start("admit_current_commercial_document", kAdmissionArguments, "main", watch.presence);
  // The wait is bounded, and get() comes after it: two turns waiting on each other would otherwise
  // block the test without end.
  ASSERT_EQ(admitting.wait_for(30s), std::future_status::ready);
  const auto answer = admitting.get();
  EXPECT_TRUE(answer.resolved) << answer.json;
  // Being told shows that the read went through the waiting path. Had it run straight on, the
  // checks around it would say nothing about the second turn.
  EXPECT_TRUE(watch.told());
  EXPECT_FALSE(watch.presence->refused_unrun());
  ASSERT_TRUE(other.valid());
  EXPECT_EQ(other.get().json, text_answer("runtime/document 404: unscripted method"));
  EXPECT_EQ(peer.methods(), (std::vector<std::string>{kAdmission, "runtime/document", kConfirm,
                                                      kAdmit, kComplete, kSnapshot}));
}

TEST(CommercialClaimAndConfirm, TheClaimAddsTheAdmissionIdAndTheConfirmationAccepts) {
  DocumentPeer peer;
  DocumentApp app(peer.address());
  open_ordinary(*app.windows, "main", kCommercialRoot);
  // The last argument keeps this reply in place for more than one request: the claim and the
  // confirmation below both reach confirm, and it is scripted once.
  peer.reply(kConfirm, 200, json::write_compact(confirmation()), true);
  auto claimed =
      app.call("claim_commercial_recovered_active_document", request_arguments(kCommercialPayload));
  ASSERT_TRUE(claimed.resolved) << claimed.json;
  const auto id = parse(claimed.json).find("windowAdmissionId")->as_string();
  EXPECT_TRUE(
      same_json(spoiled(parse(claimed.json), {"windowAdmissionId"}, std::nullopt), confirmation()));
  auto confirmed =
      app.call("confirm_commercial_recovered_document", request_arguments(resolved(id)));
  ASSERT_TRUE(confirmed.resolved) << confirmed.json;
  // The claim's answer carries the admission id; the confirmation's is the host's reply unchanged,
  // without it.
  EXPECT_EQ(confirmed.json, json::write_compact(confirmation()));
  // Accepting the window's active operation keeps it as it stands.
  EXPECT_EQ(app.windows->custody().active_operations.size(), 1u);
  // Both commands send the same five members. The confirmation was called with the id as well, so
  // this also shows that the id is taken out before sending.
  for (const auto& request : peer.requests()) {
    EXPECT_EQ(request.body, json::write_compact(kCommercialPayload));
  }

  // A second peer and window, because the first already holds an active operation and the last
  // check needs a window where none was ever accepted.
  DocumentPeer spoiled_peer;
  DocumentApp refused(spoiled_peer.address());
  open_ordinary(*refused.windows, "main", kCommercialRoot);
  spoiled_peer.reply(
      kConfirm, 200,
      json::write_compact(spoiled(confirmation(), {"document", "rootPath"}, json::Value(""))));
  spoiled_peer.reply(kConfirm, 200,
                     json::write_compact(with_member(confirmation(), "model", json::Value())));
  // The texts follow the order in which the two spoiled replies were scripted: the empty root,
  // then the null model. The claim reports an empty root with a different text from the admission
  // command.
  for (auto text : {kCommercialPathMissingText, kCommercialReceiptChangedText}) {
    EXPECT_EQ(
        refused.call("claim_commercial_recovered_active_document", request_arguments(kCommercialPayload))
            .json,
        text_answer(text));
  }
  // A reply that fails its checks must not leave a claim behind, or the window would hold an
  // operation that was never confirmed.
  EXPECT_TRUE(refused.windows->custody().active_operations.empty());
}

// A claim is enough for these reads; the admission chain is not run first. The one claimed effect
// serves every row.
TEST(CommercialCurrentRead, BoundedReadsOfTheSameSession) {
  DocumentPeer peer;
  DocumentApp app(peer.address());
  open_ordinary(*app.windows, "main", kCommercialRoot);
  peer.reply(kConfirm, 200, json::write_compact(confirmation()));
  auto claimed =
      app.call("claim_commercial_recovered_active_document", request_arguments(kCommercialPayload));
  ASSERT_TRUE(claimed.resolved) << claimed.json;
  const auto effect = resolved(parse(claimed.json).find("windowAdmissionId")->as_string());
  // Builds a request with count arguments, each the number 1, and the matching session unless a
  // row passes its own.
  const auto read = [&](std::string method, std::size_t count, json::Value s = session()) {
    return request_arguments(json::Object{{"args", json::Array(count, json::Value(1))},
                                          {"effect", effect},
                                          {"method", std::move(method)},
                                          {"session", std::move(s)}});
  };
  const auto reordered = parse(R"({"operationId":"op-1","revisionId":"rev-1","fileId":"file-1",)"
                               R"("incarnation":"inc-1","modelLocator":"model-1",)"
                               R"("documentId":"doc-1","sessionId":"s-1"})");
  struct Case {
    std::string name;
    std::string arguments;
    std::optional<json::Value> reply_session;  // absent: nothing is sent
    std::string_view error;
  };
  // The argument limit is pinned from both sides: 16 pass and 17 are refused. Bad arguments,
  // methods and sessions are refused before anything is sent, whereas a reply with incarnation
  // "inc-2" can be refused only once it has come back.
  const Case cases[] = {
      {"16 arguments", read("getModel", 16), session(), ""},
      {"the session's members in another order", read("resolveSymbols", 0), reordered, ""},
      {"17 arguments", read("getModel", 17), std::nullopt, kCommercialBoundedReadsText},
      {"a method with a letter added", read("getModels", 0), std::nullopt,
       kCommercialBoundedReadsText},
      {"a session that is a list", read("getModel", 0, json::Array{}), std::nullopt,
       kCommercialSessionMissingText},
      {"a session of another file", read("getModel", 0, with_member(session(), "fileId", "f")),
       std::nullopt, kCommercialSessionChangedText},
      {"a reply of another session", read("getModel", 0),
       with_member(session(), "incarnation", json::Value("inc-2")),
       kCommercialReadSessionChangedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer is shared by the rows, so requests are counted from here. The claim has already
    // made one, so the first row starts at 1 and has to end at 2.
    const auto sent = peer.requests().size();
    // A reply is scripted just for the rows that should reach the host. One left unused would be
    // taken by a later row and spoil its result.
    if (c.reply_session) {
      peer.reply(kRead, 200,
                 json::write_compact(json::Object{{"commercialExecutionSession", *c.reply_session},
                                                  {"result", "r"}}));
    }
    const auto before = app.windows->custody();
    auto answer = app.call("read_commercial_current_document", c.arguments);
    EXPECT_EQ(answer.resolved, c.error.empty()) << answer.json;
    if (!c.error.empty()) {
      EXPECT_EQ(answer.json, text_answer(c.error));
    }
    EXPECT_EQ(peer.requests().size(), sent + (c.reply_session ? 1 : 0));
    // Reading leaves the window's custody as it was, whether the read is answered or refused.
    EXPECT_EQ(app.windows->custody(), before);
  }
  // Leaving out args differs from passing an empty list, which the rows above accept. The test
  // looks for the part that names the field and leaves the rest of the message open.
  auto bad = app.call("read_commercial_current_document",
                      request_arguments(json::Object{
                          {"effect", effect}, {"method", "getModel"}, {"session", session()}}));
  EXPECT_FALSE(bad.resolved);
  EXPECT_NE(bad.json.find("missing field `args`"), std::string::npos) << bad.json;
}

}  // namespace
}  // namespace vexo::desktop
