// Model drafts against a scripted runtime host: the request checks, the route by owner kind, the
// checks of each reply, and the outcome-unknown record once a mutation went out.

#include <gtest/gtest.h>

#include "documents/runtime_documents.hpp"
#include "document_test_app.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/test_support/document_peer.hpp"

namespace vexo::desktop {
namespace {

using namespace custody_test;
using namespace document_test;
using test_support::DocumentPeer;

// Runs the draft commands of a DocumentApp against a DocumentPeer that answers with scripted
// replies, then compares the answer, the requests that went out and the custody of the windows.
// draft_request builds a valid request, while owner_reply and committed build replies that agree
// with it on document, incarnation and source, so a row that changes one thing fails for that one
// thing. A mutation looks up the owner first and sends the draft second, and a read looks up the
// owner on both sides of the read. Replies and hooks have to be scripted before app.call, because
// the call runs the whole exchange.
const std::string kDraftOperation = "5d0c7a3e-1b2f-4c6d-8e9a-0b1c2d3e4f50";
// Has the shape of a SHA-256 digest in hex: 64 characters, and b is a lower-case hex digit. The
// same length in upper case is refused in RequestChecks.
const std::string kBaseHash(64, 'b');

// A create takes its locator from the operation id and leaves both base fields unset. A save names
// an existing model and sets both. Validation refuses a create that carries a base revision and a
// save that lacks either field.
NativeDraftRequest draft_request(bool create) {
  NativeDraftRequest request;
  request.document_owner = {"d1", std::string(kIncarnation)};
  request.operation_id = kDraftOperation;
  request.model_locator = create ? "model-" + kDraftOperation : "m1";
  request.source = "source text";
  if (!create) {
    request.base_source_hash = kBaseHash;
    // Zero is a real base revision, so code that reads this field must tell a set 0 from an unset
    // one.
    request.base_working_revision = 0;
  }
  return request;
}

TEST(NativeDrafts, RequestChecks) {
  // Every refused row is expected to give this same text, so the row name is what tells one
  // failure from another.
  const auto text = std::string(kDraftRequestText);
  struct Case {
    std::string name;
    bool create;
    // Applied to a request that was valid before, so a refused row has a single fault.
    std::function<void(NativeDraftRequest&)> change;
    bool valid;
  };
  // Two limits are tested on both sides. Revision 9007199254740991 (2^53 - 1) passes and
  // 9007199254740992 does not; up to the first value a double holds every integer exactly. A
  // source of 67108864 bytes passes and one of 67108865 does not.
  const Case cases[] = {
      {"save", false, [](auto&) {}, true},
      {"create", true, [](auto&) {}, true},
      {"create with another locator", true, [](auto& r) { r.model_locator = "model-x"; }, false},
      {"create with a base revision", true, [](auto& r) { r.base_working_revision = 0; }, false},
      {"save at revision 2^53 - 1", false,
       [](auto& r) { r.base_working_revision = (std::uint64_t{1} << 53) - 1; }, true},
      {"save at revision 2^53", false,
       [](auto& r) { r.base_working_revision = std::uint64_t{1} << 53; }, false},
      {"save without base hash", false, [](auto& r) { r.base_source_hash.reset(); }, false},
      {"save with an upper-case base hash", false,
       [](auto& r) { r.base_source_hash = std::string(64, 'B'); }, false},
      {"save without base revision", false, [](auto& r) { r.base_working_revision.reset(); },
       false},
      {"printable incarnation", false, [](auto& r) { r.document_owner.incarnation = "inc 1"; },
       true},
      {"operation not a UUID", false, [](auto& r) { r.operation_id = "op-1"; }, false},
      {"source of 64 MiB", false, [](auto& r) { r.source.assign(std::size_t{64} << 20, 'x'); },
       true},
      {"source one byte longer", false,
       [](auto& r) { r.source.assign((std::size_t{64} << 20) + 1, 'x'); }, false},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so a change made by one row cannot reach the next.
    auto request = draft_request(c.create);
    c.change(request);
    auto checked = request.validate(c.create);
    EXPECT_EQ(checked.has_value(), c.valid) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error(), text) << c.name;
    }
  }
  // The read check wants the owner's incarnation in operation form.
  NativeDraftReadRequest read{{"d1", "inc 1"}, "m1"};
  // The mutation check accepted this same incarnation in the table above, so the two checks are
  // not interchangeable.
  EXPECT_EQ(read.validate(), std::unexpected(std::string(kDraftReadRequestText)));
  read.document_owner.incarnation = kIncarnation;
  EXPECT_TRUE(read.validate());
}

// The reserved prefix is 23 characters long. Its first 22, without the last underscore, still make
// a good locator, while the full prefix is refused both alone and with more text behind it.
TEST(NativeDrafts, ModelLocators) {
  const std::string prefix = "__vexo_native_document_";
  for (const std::string& good :
       std::vector<std::string>{"m1", "Model_2.v-3", prefix.substr(0, 22), "..."}) {
    EXPECT_TRUE(native_model_locator(good)) << good;
  }
  // One and two dots are refused although three pass, so dots are not forbidden as such. The last
  // entry is refused for its length of 257, since a single letter repeated has no other fault.
  for (const std::string& bad : std::vector<std::string>{
           ".", "..", "a/b", "a b", prefix, prefix + "x", "", "é", std::string(257, 'a')}) {
    EXPECT_FALSE(native_model_locator(bad)) << bad;
  }
}

// The owner names its incarnation before its documentId, the reverse of the order in the request.
// The accepted cases therefore show that owners are compared by value and not by their text.
std::string owner_reply(std::string_view kind = "ordinary") {
  return R"({"ownerKind":")" + std::string(kind) + R"(","documentOwner":{"incarnation":")" +
         std::string(kIncarnation) +
         R"(","documentId":"d1"},"document":{"rootPath":"/w/doc","documentId":"d1"}})";
}

// A committed reply; `tail` replaces the committed members.
std::string committed(std::string_view locator, std::string tail = "") {
  // The default tail carries the digest of the same source that the reply echoes. Its revision is
  // 4 while the save has base 0, so an accepted revision need not be the base plus one.
  if (tail.empty()) {
    tail = R"("committedRevision":4,"committedSourceHash":")" + sha256_hex("source text") + "\"";
  }
  // The root ends in a slash although the window holds /w/doc, and the reply is still accepted.
  // The members are out of byte order, which makes the sorting of the answer visible.
  return R"({"draft":{"modelLocator":")" + std::string(locator) +
         R"(","source":"source text"},"documentOwner":{"documentId":"d1","incarnation":")" +
         std::string(kIncarnation) + R"("},"document":{"documentId":"d1","rootPath":"/w/doc/"},)" +
         R"("committedOperationId":")" + kDraftOperation + "\"," + tail + "}";
}

std::string arguments(const NativeDraftRequest& request) {
  return json::write_compact(json::Object{{"request", json::to_value(request)}});
}

// Lists every request the peer saw, owner lookups included, so comparing the whole vector also
// proves that nothing extra was sent.
std::vector<std::string> drafts_sent(const DocumentPeer& peer) {
  std::vector<std::string> out;
  for (const auto& request : peer.requests()) out.push_back(request.method + " " + request.body);
  return out;
}

TEST(NativeDrafts, MutationsAnswerTheReplyOrTheOutcomeUnknownRecord) {
  const std::string owner_request = R"(runtime/document {"documentId":"d1"})";
  // Builds the expected record from an equal request, because the record depends on the request as
  // well as on the message.
  const auto unknown = [](bool create, std::string_view message) {
    return json::write_compact(native_draft_outcome_unknown(draft_request(create), message));
  };
  const std::string hash = sha256_hex("source text");
  std::string upper_hash = hash;
  // The result names the same digest value in other letters, so the row that uses it fails on
  // letter case alone.
  std::ranges::transform(upper_hash, upper_hash.begin(), [](char c) { return std::toupper(c); });
  struct Case {
    std::string name;
    bool create;
    std::string reply;  // empty: no draft request goes out
    int status = 200;
    std::string answer;  // empty: the reply, keys in byte order
  };
  // Committed revision 0 is refused although 0 is a good base revision, and 1.0 is refused
  // although it equals 1 as a number. Once the draft went out, a 409 and a reply with status 200
  // that fails its checks both end in the outcome-unknown record.
  const std::vector<Case> cases = {
      {"save", false, committed("m1"), 200, ""},
      {"create", true, committed("model-" + kDraftOperation), 200, ""},
      {"refused", false, R"({"error":{"message":"conflict"}})", 409,
       unknown(false, "runtime/draft 409: conflict")},
      {"revision 0", false,
       committed("m1", R"("committedRevision":0,"committedSourceHash":")" + hash + "\""), 200,
       unknown(false, kDraftIdentityChangedText)},
      {"revision 1.0", false,
       committed("m1", R"("committedRevision":1.0,"committedSourceHash":")" + hash + "\""), 200,
       unknown(false, kDraftIdentityChangedText)},
      {"upper-case hash", false,
       committed("m1", R"("committedRevision":1,"committedSourceHash":")" + upper_hash + "\""), 200,
       unknown(false, kDraftIdentityChangedText)},
      {"another model", false, committed("m2"), 200, unknown(false, kDraftIdentityChangedText)},
      {"not JSON", true, "{", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own peer and app, so the request list and the custody start from the same
    // state.
    DocumentPeer peer;
    DocumentApp app(peer.address());
    open_ordinary(*app.windows, "main", "/w/doc");
    peer.reply("runtime/document", 200, owner_reply());
    const auto method = c.create ? "runtime/create" : "runtime/draft";
    peer.reply(method, c.status, c.reply);
    const auto before = app.windows->custody();
    const auto request = draft_request(c.create);
    auto answer = app.call(c.create ? "create_native_document_model" : "save_native_document_draft",
                           arguments(request));
    // The row is chosen by its name, since its empty answer would otherwise lead to the branch for
    // accepted replies. The message ends in text from the parser, so only its start is compared.
    if (c.name == "not JSON") {
      auto record = parse(answer.json);
      EXPECT_EQ(record.find("code")->as_string(), kDraftOutcomeUnknownCode);
      EXPECT_TRUE(
          record.find("message")->as_string().starts_with("runtime/create response was not JSON"));
    } else if (c.answer.empty()) {
      EXPECT_TRUE(answer.resolved) << answer.json;
      auto expected = parse(c.reply);
      // The answer is the reply with its keys sorted, so the expected value needs the same sorting
      // before the texts can match.
      json::sort_keys(expected);
      EXPECT_EQ(answer.json, json::write_compact(expected));
    } else {
      EXPECT_FALSE(answer.resolved);
      EXPECT_EQ(answer.json, c.answer);
    }
    // A failed answer must not carry the source of the draft back to the caller.
    if (!answer.resolved) {
      EXPECT_EQ(answer.json.find("source text"), std::string::npos);
    }
    // One owner lookup and one mutation are expected in every row. A refusal or an unreadable
    // reply must not cause a second attempt.
    EXPECT_EQ(drafts_sent(peer), (std::vector<std::string>{
                              owner_request, std::string(method) + " " +
                                                 json::write_compact(json::to_value(request))}));
    EXPECT_EQ(app.windows->custody(), before);
  }
}

// The expected bodies are spelled out by hand. The mutation test builds its expected body with the
// same json::to_value as the request, so it would not notice a change in names or order. A create
// leaves out both base members instead of writing them as null.
TEST(NativeDrafts, TheDraftBodyIsWrittenInKeyOrder) {
  EXPECT_EQ(json::write_compact(json::to_value(draft_request(false))),
            R"({"baseSourceHash":")" + kBaseHash +
                R"(","baseWorkingRevision":0,"documentOwner":{"documentId":"d1","incarnation":")" +
                std::string(kIncarnation) + R"("},"modelLocator":"m1","operationId":")" +
                kDraftOperation + R"(","source":"source text"})");
  EXPECT_EQ(json::write_compact(json::to_value(draft_request(true))),
            R"({"documentOwner":{"documentId":"d1","incarnation":")" + std::string(kIncarnation) +
                R"("},"modelLocator":"model-)" + kDraftOperation + R"(","operationId":")" + kDraftOperation +
                R"(","source":"source text"})");
}

// These answers are plain texts and not outcome-unknown records, because the refusal comes before
// any mutation is sent.
TEST(NativeDrafts, RefusalsBeforeTheDraftRequestSendNoDraft) {
  struct Case {
    std::string name;
    bool receiving;
    std::string incarnation;
    std::string answer;
  };
  const Case cases[] = {
      {"Receiving owner", true, std::string(kIncarnation),
       text_answer(kReceivingDraftMutationText)},
      {"another incarnation", false, std::string(kOtherIncarnation),
       text_answer(kDraftDocumentReplacedText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentPeer peer;
    DocumentApp app(peer.address());
    if (c.receiving) {
      // The kind of document that the window holds decides which owner lookup is made, so this row
      // scripts receiving/status.
      open_receiving(*app.windows, "main", "/w/recv", "d1");
      peer.reply("receiving/status", 200, R"({"documentId":"d1","rootPath":"/w/recv"})");
    } else {
      open_ordinary(*app.windows, "main", "/w/doc");
      peer.reply("runtime/document", 200, owner_reply());
    }
    auto request = draft_request(false);
    request.document_owner.incarnation = c.incarnation;
    auto answer = app.call("save_native_document_draft", arguments(request));
    EXPECT_EQ(answer.json, c.answer);
    // Must stop the test on failure, since the next line reads element 0.
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].method, c.receiving ? "receiving/status" : "runtime/document");
  }
}

TEST(NativeDrafts, AWindowThatLosesItsDocumentMeanwhileLeavesTheOutcomeUnknown) {
  DocumentPeer peer;
  DocumentApp app(peer.address());
  open_ordinary(*app.windows, "main", "/w/doc");
  peer.reply("runtime/document", 200, owner_reply());
  peer.reply("runtime/create", 200, committed("model-" + kDraftOperation));
  // The window loses its document after the owner check has passed and while the create is under
  // way. The scripted reply is one that is otherwise accepted, so the lost custody alone turns the
  // answer into the record.
  peer.on_request([&](const std::string& method) {
    if (method == "runtime/create") (void)app.windows->remove_with_receiving("main");
  });
  auto answer = app.call("create_native_document_model", arguments(draft_request(true)));
  EXPECT_EQ(answer.json, json::write_compact(native_draft_outcome_unknown(
                             draft_request(true), kNoLongerOwnsActiveDocumentText)));
}

// The same read runs once for each owner kind, and only the method names, the root and the owner
// reply differ.
TEST(NativeDrafts, ReadsFollowTheOwnerKind) {
  for (bool receiving : {false, true}) {
    SCOPED_TRACE(receiving);
    DocumentPeer peer;
    DocumentApp app(peer.address());
    const std::string root = receiving ? "/w/recv" : "/w/doc";
    const std::string owner_method = receiving ? "receiving/status" : "runtime/document";
    const std::string read_method = receiving ? "receiving/readDraft" : "runtime/readDraft";
    if (receiving) {
      open_receiving(*app.windows, "main", root, "d1");
      peer.reply(owner_method, 200, R"({"documentId":"d1","rootPath":"/w/recv"})", true);
    } else {
      open_ordinary(*app.windows, "main", root);
      peer.reply(owner_method, 200, owner_reply(), true);
    }
    const std::string reply = R"({"draft":{"modelLocator":"m1","source":"s"},"documentOwner":)"
                              R"({"documentId":"d1","incarnation":")" +
                              std::string(kIncarnation) +
                              R"("},"document":{"documentId":"d1","rootPath":")" + root + "\"}}";
    peer.reply(read_method, 200, reply);
    const std::string read_request = R"({"documentOwner":{"documentId":"d1","incarnation":")" +
                                     std::string(kIncarnation) + R"("},"modelLocator":"m1"})";
    auto answer = app.call("read_native_document_draft", R"({"request":)" + read_request + "}");
    EXPECT_TRUE(answer.resolved) << answer.json;
    auto expected = parse(reply);
    json::sort_keys(expected);
    EXPECT_EQ(answer.json, json::write_compact(expected));
    auto requests = drafts_sent(peer);
    // The three requests are the owner lookup, the read and a second owner lookup, so a change of
    // owner during the read can be noticed.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1], read_method + " " + read_request);
    EXPECT_TRUE(requests[0].starts_with(owner_method));
    EXPECT_TRUE(requests[2].starts_with(owner_method));

    // A reply that names another model is refused.
    peer.reply(read_method, 200,
               reply.substr(0, reply.find("m1")) + "m2" + reply.substr(reply.find("m1") + 2));
    // Only the first m1 of the reply is replaced, which is the locator inside the draft. A refused
    // read answers with a plain text, without the record that mutations use.
    EXPECT_EQ(app.call("read_native_document_draft", R"({"request":)" + read_request + "}").json,
              text_answer(kDraftOwnerChangedText));
  }
}

}  // namespace
}  // namespace vexo::desktop
