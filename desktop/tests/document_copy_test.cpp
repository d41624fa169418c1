// Document copies against a scripted runtime host whose replies echo each request, with folder
// dialogs answered from the headless queue: issuance, preparation, execution, release and
// resumption, each reply check to its text, and the custody each step keeps or leaves alone.
// No password reaches custody, an answer or an error.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "documents/copy_commands.hpp"
#include "document_test_app.hpp"
#include "vexo/test_support/document_peer.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop {
namespace {

using namespace custody_test;
using namespace document_test;
using test_support::DocumentPeer;

const std::string kCopyRoot = "/w/doc";
// The three identifiers are distinct but share one valid form, so tests also use one in place of
// another, such as the issuance as a wrong operation, to get past the format check and reach the
// comparison behind it.
const std::string kIssuance = "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";
const std::string kChallenge = "2b3c4d5e-6f7a-4b2c-9d3e-4f5a6b7c8d9e";
const std::string kCopyOperation = "3c4d5e6f-7a8b-4c3d-ae4f-5a6b7c8d9e0f";
// The two passwords are distinctive texts, so `no_password_in` can find either one by a plain
// search.
const std::string kArchivePassword = "copy-archive-secret";
const std::string kDocumentPassword = "receiving-document-secret";
const std::string kCopyDocument = "runtime/document";
const std::string kIssue = "runtime/copyChallenge";
const std::string kPrepare = "runtime/prepareDocumentCopy";
const std::string kResume = "runtime/resumeDocumentCopy";
const std::string kRelease = "runtime/releaseCopyChallenge";
const std::string kReceivingWindow = "workbench-1";
const std::string kCopyReceivingRoot = "/w/rec";

std::string owner_record(std::string_view incarnation = kIncarnation) {
  return json::write_compact(
      json::Object{{"document", json::Object{{"documentId", "d1"}, {"rootPath", kCopyRoot}}},
                   {"documentOwner", owner("d1", incarnation)}});
}

using Spoil = std::function<json::Value(json::Value)>;
// Default for the four spoil members: the reply leaves the scripted host as it was built.
json::Value unspoiled(json::Value value) {
  return value;
}

// `reply` with its member `key` set, or removed when `member` is absent.
Spoil set(std::string key, std::optional<json::Value> member) {
  // Key and member are captured by value, because the returned function is kept in a fixture
  // member and runs long after this call has ended.
  return [key, member](json::Value reply) { return spoiled(std::move(reply), {key}, member); };
}

// The scripted host builds its replies from the requests it receives, so an unspoiled reply agrees
// with what the app sent. A test makes one reply wrong by assigning to a spoil member, and puts
// `unspoiled` back to let the next call through. Folder dialogs take their answers from a queue
// that the test fills beforehand.
class Copies : public ::testing::Test {
 protected:
  // `peer` is declared before `app`, so it already exists when its address is passed here;
  // swapping the two members would break this.
  Copies() : app(peer.address()) {
    open_ordinary(*app.windows, "main", kCopyRoot);
    // Owner reads happen several times within one test, so this answer stays in place until a test
    // sets another for the same method.
    peer.always(kCopyDocument, 200, owner_record());
    echo(kIssue, {"copiedRoot", "documentOwner", "issuanceId"},
         json::Object{{"challengeId", kChallenge}, {"prepared", false}}, issue_spoil);
    echo(kPrepare, {"challengeId", "documentOwner", "operationId", "receivingRoot"},
         json::Object{{"prepared", true}}, prepare_spoil);
    echo(kResume, {"documentOwner", "operationId", "receivingRoot"}, json::Object{{"ready", true}},
         resume_spoil);
    // The release reply is built by hand because it depends on custody: with a pinned preparation
    // it reports prepared as true and adds the operation and the receiving root, and without one
    // it reports false and omits both.
    peer.build(kRelease, [this](const std::string& body) {
      auto request = parse(body);
      json::Object reply{{"challengeId", *request.find("challengeId")},
                         {"documentOwner", *request.find("documentOwner")},
                         {"released", true}};
      const auto pinned = pinned_root();
      reply.emplace_back("prepared", pinned.has_value());
      if (pinned) {
        reply.emplace_back("operationId", kCopyOperation);
        reply.emplace_back("receivingRoot", pinned->string());
      }
      // The spoil runs last, so it can overwrite or remove members that were filled in above.
      return DocumentPeer::Reply{200, json::write_compact(release_spoil(json::Value(reply)))};
    });
  }

  // Replies to `method` with the request's `echoed` members and `extra`, then `spoil`.
  void echo(const std::string& method, std::vector<std::string> echoed, json::Object extra,
            Spoil& spoil) {
    // `echoed` and `extra` are copied into the handler, which outlives this call. `spoil` is held
    // by reference so that a later assignment to the fixture member affects the next reply without
    // scripting the method again.
    peer.build(method, [echoed, extra, &spoil](const std::string& body) {
      auto request = parse(body);
      json::Object reply = extra;
      // The member is dereferenced without a check, so a method may only echo keys that its
      // request carries.
      for (const auto& key : echoed) reply.emplace_back(key, *request.find(key));
      return DocumentPeer::Reply{200, json::write_compact(spoil(json::Value(reply)))};
    });
  }

  // Returns the root of the first claim that has a preparation, or nothing when no claim has one.
  // It reads custody rather than a reply, so it also shows a root that stayed pinned after a
  // refused reply.
  std::optional<std::filesystem::path> pinned_root() const {
    for (const auto& [key, claim] : app.windows->custody().claims) {
      if (claim.preparation) return claim.preparation->receiving_root;
    }
    return std::nullopt;
  }

  // Queues the answer for a dialog that is yet to open, so it has to run before the command. A
  // test that queues `std::nullopt` instead gets a cancelled dialog.
  void choose(const std::filesystem::path& folder) {
    app.backend().queue_file_dialog_answer(std::vector<std::string>{folder.string()});
  }

  // No password leaves the member out, while an empty string sends it empty.
  Answer issue(std::optional<std::string> password = kArchivePassword,
               std::string issuance = kIssuance, std::string document_id = "d1") {
    json::Object arguments{{"documentOwner", owner(document_id)}, {"issuanceId", issuance}};
    if (password) arguments.emplace_back("archivePassword", *password);
    return app.call("issue_native_document_copy_challenge",
                    json::write_compact(json::Value(arguments)));
  }
  // Without passwords both members are left out, which lets a test see the defaults the app fills
  // in: an empty object for the original archives and null for the document.
  Answer prepare(std::string operation = kCopyOperation, bool passwords = true) {
    json::Object arguments{{"challengeId", kChallenge}, {"operationId", operation}};
    if (passwords) {
      arguments.emplace_back("receivingDocumentPassword", kDocumentPassword);
      arguments.emplace_back("originalArchivePasswords", json::Object{{"a.zip", kArchivePassword}});
    }
    return app.call("prepare_native_document_copy", json::write_compact(json::Value(arguments)));
  }
  Answer execute(std::string operation = kCopyOperation, std::string window = "main") {
    return app.call(
        "execute_native_document_copy",
        json::write_compact(json::Object{{"challengeId", kChallenge},
                                         {"operationId", operation},
                                         {"receivingArchivePassword", kArchivePassword}}),
        window);
  }
  Answer release() {
    return app.call("release_native_document_copy_challenge",
                    json::write_compact(json::Object{{"challengeId", kChallenge}}));
  }
  // Resumption names the owner and operation, not a challenge, so it can be asked for after a
  // reopen or with nothing retained at all.
  Answer resume(std::string_view incarnation = kIncarnation, std::string window = "main",
                std::string operation = kCopyOperation) {
    return app.call("resume_native_document_copy",
                    json::write_compact(json::Object{{"documentOwner", owner("d1", incarnation)},
                                                     {"operationId", operation}}),
                    window);
  }

  // A Receiving document held by "workbench-1" whose copies go through the Receiving methods,
  // with one challenge issued there.
  void issue_receiving() {
    // Sets up the second owner kind next to the ordinary document that the constructor opened in
    // "main". The same spoil members serve both sets of methods.
    open_receiving(*app.windows, kReceivingWindow, kCopyReceivingRoot, "r1");
    peer.always(
        "receiving/status", 200,
        json::write_compact(json::Object{{"documentId", "r1"}, {"rootPath", kCopyReceivingRoot}}));
    echo("receiving/copyChallenge", {"copiedRoot", "documentOwner", "issuanceId"},
         json::Object{{"challengeId", kChallenge}, {"prepared", false}}, issue_spoil);
    echo("receiving/prepareDocumentCopy",
         {"challengeId", "documentOwner", "operationId", "receivingRoot"},
         json::Object{{"prepared", true}}, prepare_spoil);
    echo("receiving/resumeDocumentCopy", {"documentOwner", "operationId", "receivingRoot"},
         json::Object{{"ready", true}}, resume_spoil);
    choose(copied.path());
    auto issued = app.call("issue_native_document_copy_challenge",
                           json::write_compact(json::Object{{"documentOwner", owner("r1")},
                                                            {"issuanceId", kIssuance}}),
                           kReceivingWindow);
    // A failed assertion here ends this helper but not the test that called it, so the calling
    // test goes on to its own checks.
    ASSERT_TRUE(issued.resolved) << issued.json;
    // Besides checking the route, the call moves the cursor of `sent()` past the issuance, so
    // tests that use this helper list only what they send afterwards.
    EXPECT_EQ(sent(), std::vector<std::string>{"receiving/copyChallenge"});
  }
  Answer in_receiving_window(const std::string& command, json::Object arguments) {
    return app.call(command, json::write_compact(json::Value(std::move(arguments))),
                    kReceivingWindow);
  }

  // Methods sent since the last call, without the owner reads.
  std::vector<std::string> sent() {
    // `seen_` counts every request, owner reads included, and the filter applies only to the
    // returned list. A call therefore consumes what it reports: two in a row give an empty second
    // list.
    std::vector<std::string> out;
    const auto requests = peer.requests();
    for (std::size_t i = seen_; i < requests.size(); ++i) {
      const auto& method = requests[i].method;
      if (method != kCopyDocument && method != "receiving/status") out.push_back(method);
    }
    seen_ = requests.size();
    return out;
  }
  // Searches from the newest request back and ignores the cursor of `sent()`. A method that was
  // not sent gives a default value, which has no members to find.
  json::Value last_body(const std::string& method) const {
    const auto requests = peer.requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (it->method == method) return parse(it->body);
    }
    return {};
  }

  // No password anywhere but in the request bodies.
  void no_password_in(const Answer& answer) const {
    for (const auto& secret : {kArchivePassword, kDocumentPassword}) {
      EXPECT_EQ(answer.json.find(secret), std::string::npos) << answer.json;
      // Release receipts are looked at as well because they stay in custody and are answered again
      // on a repeated release.
      for (const auto& [key, receipt] : app.windows->custody().release_receipts) {
        EXPECT_EQ(json::write_compact(receipt.receipt).find(secret), std::string::npos);
      }
    }
  }

  // Declared before `peer`, so they are destroyed after it; the handlers in `peer` hold references
  // to these members.
  Spoil issue_spoil = unspoiled;
  Spoil prepare_spoil = unspoiled;
  Spoil resume_spoil = unspoiled;
  Spoil release_spoil = unspoiled;
  DocumentPeer peer;
  DocumentApp app;
  test_support::TempDir copied{"vexo-copied"};
  test_support::TempDir parent{"vexo-receiving"};
  std::size_t seen_ = 0;
};

// The pure rules behind the commands, without a host: the method chosen for an action, the owner
// kind read from a reply, and the check that a receipt belongs to the expected owner.
TEST(CopyModel, RoutesKindsAndReceiptOwners) {
  for (auto [receiving, action, expected] : std::vector<std::tuple<bool, std::string, std::string>>{
           {false, "issue", "runtime/copyChallenge"},
           {true, "issue", "receiving/copyChallenge"},
           {false, "prepare", "runtime/prepareDocumentCopy"},
           {true, "release", "receiving/releaseCopyChallenge"},
           {true, "resume", "receiving/resumeDocumentCopy"},
           {false, "Issue", std::string(kCopyActionText)},
           {true, "", std::string(kCopyActionText)}}) {
    // The route and the refusal text are compared as one string. Actions are matched exactly, so
    // "Issue" with a capital is refused like an empty one.
    auto route = native_copy_route(receiving, action);
    EXPECT_EQ(route ? *route : route.error(), expected) << action;
  }
  // A missing kind means ordinary, even when the reply is not an object. A kind that is present
  // must be one of the two exact texts, so null is refused although absence is not.
  for (auto [reply, expected] : std::vector<std::pair<std::string, std::string>>{
           {"[]", "ordinary"},
           {"{}", "ordinary"},
           {R"({"ownerKind":"ordinary"})", "ordinary"},
           {R"({"ownerKind":"receiving"})", "receiving"},
           {R"({"ownerKind":"Receiving"})", std::string(kCopyOwnerKindText)},
           {R"({"ownerKind":2})", std::string(kCopyOwnerKindText)},
           {R"({"ownerKind":null})", std::string(kCopyOwnerKindText)}}) {
    auto kind = native_copy_receiving_owner(parse(reply));
    EXPECT_EQ(kind ? (*kind ? "receiving" : "ordinary") : kind.error(), expected) << reply;
  }
  const NativeDraftDocumentOwner own{"d1", std::string(kIncarnation)};
  const auto owned = json::Value(json::Object{{"documentOwner", owner("d1")}});
  // An owner without its incarnation counts as missing, not as changed. The document member is
  // optional, but when present its root must match; a trailing slash makes no difference, so
  // "/w/doc/" passes for "/w/doc".
  for (auto [reply, expected] : std::vector<std::pair<json::Value, std::string>>{
           {owned, "ok"},
           {json::Value(json::Array{}), std::string(kCopyReceiptOwnerMissingText)},
           {parse(R"({"documentOwner":{"documentId":"d1"}})"),
            std::string(kCopyReceiptOwnerMissingText)},
           {json::Object{{"documentOwner", owner("d1", kOtherIncarnation)}},
            std::string(kCopyReceiptOwnerChangedText)},
           {with_member(owned, "document",
                        json::Object{{"documentId", "d1"}, {"rootPath", kCopyRoot + "/"}}),
            "ok"},
           {with_member(owned, "document",
                        json::Object{{"documentId", "d1"}, {"rootPath", "/w/other"}}),
            std::string(kSavedDocumentChangedText)}}) {
    EXPECT_EQ(outcome(validate_native_copy_receipt_owner(reply, own, kCopyRoot)), expected)
        << json::write_compact(reply);
  }
}

// Follows one copy from issuance through preparation and execution to release, comparing each
// request body in full so that an added or missing member shows up.
TEST_F(Copies, AWholeCopy) {
  choose(copied.path());
  auto issued = issue();
  ASSERT_TRUE(issued.resolved) << issued.json;
  EXPECT_EQ(sent(), std::vector<std::string>{kIssue});
  // The app sends the canonical folder, and a temporary directory may be reached through a
  // symbolic link, so the expected path has to be resolved in the same way.
  const auto copied_root = std::filesystem::canonical(copied.path()).string();
  EXPECT_EQ(json::write_compact(last_body(kIssue)),
            R"({"archivePassword":")" + kArchivePassword + R"(","copiedRoot":")" + copied_root +
                R"(","documentOwner":)" + json::write_compact(owner("d1")) + R"(,"issuanceId":")" +
                kIssuance + R"("})");
  // A live claim is keyed by the challenge identifier from the reply, not by the issuance
  // identifier that asked for it.
  EXPECT_EQ(app.windows->custody().claims.count(kChallenge), 1u);

  choose(parent.path());
  auto prepared = prepare();
  ASSERT_TRUE(prepared.resolved) << prepared.json;
  // The chosen folder is only the parent. The receiving root is a folder below it named after the
  // operation, so a parent of /tmp/p gives /tmp/p/VexoCopy- followed by the operation identifier.
  const auto receiving_root =
      (std::filesystem::canonical(parent.path()) / ("VexoCopy-" + kCopyOperation)).string();
  EXPECT_EQ(json::write_compact(last_body(kPrepare)),
            R"({"challengeId":")" + kChallenge + R"(","documentOwner":)" +
                json::write_compact(owner("d1")) + R"(,"operationId":")" + kCopyOperation +
                R"(","originalArchivePasswords":{"a.zip":")" + kArchivePassword +
                R"("},"receivingArchivePassword":null,"receivingDocumentPassword":")" +
                kDocumentPassword + R"(","receivingRoot":")" + receiving_root + R"("})");

  auto executed = execute();
  ASSERT_TRUE(executed.resolved) << executed.json;
  // Execution goes out through the resume method. The member limit of 16 is added by the app, and
  // the document password is null because execution was given only the archive password.
  EXPECT_EQ(json::write_compact(last_body(kResume)),
            R"({"documentOwner":)" + json::write_compact(owner("d1")) +
                R"(,"memberLimit":16,"operationId":")" + kCopyOperation +
                R"(","receivingArchivePassword":")" + kArchivePassword +
                R"(","receivingDocumentPassword":null,"receivingRoot":")" + receiving_root +
                R"("})");

  auto released = release();
  ASSERT_TRUE(released.resolved) << released.json;
  // The host's reply has no `preparationUncertain`; the app adds it as false, so the answer here
  // is not a plain copy of the reply.
  EXPECT_EQ(released.json, R"({"challengeId":")" + kChallenge + R"(","documentOwner":)" +
                               json::write_compact(owner("d1")) + R"(,"operationId":")" +
                               kCopyOperation + R"(","preparationUncertain":false,"prepared":true,)" +
                               R"("receivingRoot":")" + receiving_root + R"(","released":true})");
  EXPECT_EQ(sent(), (std::vector<std::string>{kPrepare, kResume, kRelease}));
  // After the release the operation has a claim under its own key with the "resume/" prefix, the
  // same key that a resumption uses.
  EXPECT_EQ(app.windows->custody().claims.count("resume/" + kCopyOperation), 1u);
  // A retained receipt is answered again without a request.
  EXPECT_EQ(release().json, released.json);
  EXPECT_TRUE(sent().empty());
  for (const auto& answer : {issued, prepared, executed, released}) no_password_in(answer);
  // One dialog chose the folder to copy and one the receiving parent; execution and both releases
  // opened none.
  EXPECT_EQ(app.backend().file_dialogs().size(), 2u);
  for (const auto& dialog : app.backend().file_dialogs()) {
    EXPECT_EQ(dialog.parent_window, "main");
  }
}

// Refused arguments stop before the folder dialog. The accepted row is recognised by reaching that
// dialog and having it cancelled.
TEST_F(Copies, IssuanceArguments) {
  const std::string text(kCopyIssueArgumentsText);
  struct Case {
    std::string name;
    std::optional<std::string> password;
    std::string issuance;
    std::string document_id;
    bool accepted;
  };
  // The limits are tested from both sides for the password: 1024 bytes pass and 1025 do not.
  // Dropping the first character of the issuance leaves 35 of its 36, which is refused for its
  // form.
  const Case cases[] = {
      {"upper-case issuance", "", "1A2B3C4D-5E6F-4A1B-8C2D-3E4F5A6B7C8D", "d1", false},
      {"35 characters", "", kIssuance.substr(1), "d1", false},
      {"password of 1025 bytes", std::string(1025, 'p'), kIssuance, "d1", false},
      {"document id of 257 bytes", "", kIssuance, std::string(257, 'd'), false},
      {"document id with U+0085", "", kIssuance, "d\xc2\x85", false},
      {"password of 1024 bytes", std::string(1024, 'p'), kIssuance, "d1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An answer is queued only where a dialog is expected, so that none is left over for a later
    // row.
    if (c.accepted) app.backend().queue_file_dialog_answer(std::nullopt);
    auto answer = issue(c.password, c.issuance, c.document_id);
    EXPECT_EQ(answer.json, c.accepted ? R"({"cancelled":true})" : text_answer(text));
    // A cancelled dialog retains no issuance either, so this holds for the accepted row too.
    EXPECT_TRUE(app.windows->custody().issuances.empty());
  }
  EXPECT_TRUE(sent().empty());
}

TEST_F(Copies, ARetainedIssuanceIsReusedWithoutADialog) {
  issue_spoil = set("prepared", json::Value(true));
  choose(copied.path());
  EXPECT_EQ(issue().json, text_answer(kCopyIssuanceAckText));
  // The reply was refused, but the issuance with its chosen folder stays in custody. That is what
  // lets the following calls repeat it without asking again.
  EXPECT_EQ(app.windows->custody().issuances.size(), 1u);
  // Each row spoils one member of an otherwise good reply. `released` is absent from the normal
  // reply and may be, but once present it has to be a boolean, so the text "yes" is refused.
  for (auto [spoil, text] : std::vector<std::pair<Spoil, std::string_view>>{
           {set("issuanceId", json::Value(kCopyOperation)), kCopyIssuanceAckText},
           {set("copiedRoot", json::Value("/elsewhere")), kCopyIssuanceAckText},
           {set("challengeId", json::Value("C")), kCopyChallengeMissingText},
           {set("documentOwner", std::nullopt), kCopyReceiptOwnerMissingText},
           {set("documentOwner", owner("d1", kOtherIncarnation)), kCopyReceiptOwnerChangedText},
           {set("released", json::Value("yes")), kCopyReleaseStateText}}) {
    issue_spoil = spoil;
    EXPECT_EQ(issue().json, text_answer(text));
  }
  issue_spoil = unspoiled;
  // The password differs from the first attempt and the retained issuance is still reused, so the
  // password is not part of what identifies it.
  auto issued = issue("");
  ASSERT_TRUE(issued.resolved) << issued.json;
  EXPECT_EQ(app.backend().file_dialogs().size(), 1u);
  // Eight requests for one dialog: the first attempt, the six spoiled replies and the final good
  // one.
  EXPECT_EQ(sent(), std::vector<std::string>(8, kIssue));
  // With an accepted reply the retained issuance now names its challenge.
  EXPECT_EQ(app.windows->custody().issuances.begin()->second.challenge_id, kChallenge);
}

TEST_F(Copies, AReleasedReplyAndACancelledDialogChangeNothing) {
  app.backend().queue_file_dialog_answer(std::nullopt);
  EXPECT_EQ(issue().json, R"({"cancelled":true})");
  EXPECT_EQ(app.windows->custody().issuances.size(), 0u);
  // A reply that says the challenge is already released is accepted and handed on, but there is
  // nothing left to hold.
  issue_spoil = set("released", json::Value(true));
  choose(copied.path());
  auto answer = issue();
  ASSERT_TRUE(answer.resolved) << answer.json;
  EXPECT_EQ(answer.json, R"({"challengeId":")" + kChallenge + R"(","copiedRoot":")" +
                             std::filesystem::canonical(copied.path()).string() +
                             R"(","documentOwner":)" + json::write_compact(owner("d1")) +
                             R"(,"issuanceId":")" + kIssuance +
                             R"(","prepared":false,"released":true})");
  EXPECT_TRUE(app.windows->custody().claims.empty());
  // The issuance itself remains, though without a challenge, and no claim was made for it.
  EXPECT_FALSE(app.windows->custody().issuances.begin()->second.challenge_id);
}

TEST_F(Copies, ReleaseReplies) {
  choose(copied.path());
  ASSERT_TRUE(issue().resolved);
  // Nothing has been prepared yet, so a reply that mentions an operation or an uncertain
  // preparation contradicts custody and is refused. A claim of prepared as true is refused with a
  // text of its own, and members of the wrong type or with another challenge leave the release
  // unproved.
  for (auto [spoil, text] : std::vector<std::pair<Spoil, std::string_view>>{
           {set("operationId", json::Value(kCopyOperation)), kCopyFabricatedText},
           {set("preparationUncertain", json::Value(true)), kCopyFabricatedText},
           {set("preparationUncertain", json::Value("no")), kCopyPreparationStateText},
           {set("prepared", json::Value(true)), kCopyUnconfirmedText},
           {set("released", std::nullopt), kCopyReleaseUnknownText},
           {set("challengeId", json::Value(kCopyOperation)), kCopyReleaseUnknownText},
           {set("prepared", json::Value("false")), kCopyReleaseUnknownText}}) {
    release_spoil = spoil;
    // Taken again for each row, to show that a refused reply changes nothing and the same claim
    // can be released on the next try.
    const auto before = app.windows->custody();
    EXPECT_EQ(release().json, text_answer(text));
    EXPECT_EQ(app.windows->custody(), before);
  }
  release_spoil = unspoiled;
  choose(parent.path());
  ASSERT_TRUE(prepare().resolved);
  // Now that a preparation is pinned, the reply has to name its operation. The value here is a
  // well-formed identifier, but of something else, so the refusal comes from the comparison and
  // not from the format.
  release_spoil = set("operationId", json::Value(kChallenge));
  EXPECT_EQ(release().json, text_answer(kCopyReleasedDiffersText));
  release_spoil = unspoiled;
  auto released = release();
  ASSERT_TRUE(released.resolved) << released.json;
  // A well-formed identifier with no claim behind it is reported as missing, while "X" below
  // already fails on its form.
  EXPECT_EQ(app.call("release_native_document_copy_challenge",
                     json::write_compact(json::Object{{"challengeId", kCopyOperation}}))
                .json,
            text_answer(kCaptureMissingText));
  EXPECT_EQ(app.call("release_native_document_copy_challenge", R"({"challengeId":"X"})").json,
            text_answer(kCopyChallengeIdText));
}

TEST_F(Copies, PreparationIsRepeatedWithoutADialogAndRefusedForAnotherOperation) {
  choose(copied.path());
  ASSERT_TRUE(issue().resolved);
  // An issued challenge alone cannot be executed; the receiving root is known only after a
  // preparation.
  EXPECT_EQ(execute().json, text_answer(kCopyPrepareFirstText));
  prepare_spoil = set("prepared", json::Value(false));
  choose(parent.path());
  // The host answers that nothing was prepared, which the app reports as an error. The root is
  // pinned all the same, as the next lines show, so a retry goes to the same folder.
  EXPECT_EQ(prepare(kCopyOperation, false).json, text_answer(kCopyPreparationOutcomeText));
  const auto pinned = pinned_root();
  ASSERT_TRUE(pinned);
  const auto body = last_body(kPrepare);
  EXPECT_EQ(json::write_compact(*body.find("originalArchivePasswords")), "{}");
  EXPECT_TRUE(body.find("receivingDocumentPassword")->is_null());
  prepare_spoil = unspoiled;
  // The repeat now carries passwords that the first attempt lacked and is still taken as the same
  // preparation, with the root unchanged.
  auto repeated = prepare();
  ASSERT_TRUE(repeated.resolved) << repeated.json;
  EXPECT_EQ(pinned_root(), pinned);
  // The count covers the copied folder and the parent; the repeated preparation did not ask again.
  EXPECT_EQ(app.backend().file_dialogs().size(), 2u);
  // The challenge is bound to its first operation, so another valid identifier is refused. The
  // upper-case spelling in the next check fails earlier, on the form of the identifier.
  EXPECT_EQ(prepare(kIssuance).json, text_answer(kCopyRetryRetainedText));
  EXPECT_EQ(prepare("3C4D5E6F-7A8B-4C3D-AE4F-5A6B7C8D9E0F").json,
            text_answer(kCopyOperationIdentityText));
  EXPECT_EQ(execute(kIssuance).json, text_answer(kCopyRetryExactText));
  // Only the first preparation and its repeat were sent. The refused executions and the
  // preparations under other identifiers made no request.
  EXPECT_EQ(sent(), (std::vector<std::string>{kIssue, kPrepare, kPrepare}));
}

TEST_F(Copies, ContinuationReplies) {
  choose(copied.path());
  ASSERT_TRUE(issue().resolved);
  choose(parent.path());
  ASSERT_TRUE(prepare().resolved);
  // An empty text means the call resolves: `ready` as false is a proper answer for a copy that is
  // not finished, whereas a missing or non-boolean `ready` leaves the outcome unknown.
  for (auto [spoil, text] : std::vector<std::pair<Spoil, std::string>>{
           {set("ready", json::Value(false)), ""},
           {set("ready", std::nullopt), std::string(kCopyPublicationUnknownText)},
           {set("ready", json::Value("true")), std::string(kCopyPublicationUnknownText)},
           {set("receivingRoot", json::Value("/elsewhere")),
            std::string(kCopyPublicationUnknownText)},
           {set("documentOwner", owner("d1", kOtherIncarnation)),
            std::string(kCopyReceiptOwnerChangedText)}}) {
    resume_spoil = spoil;
    auto answer = execute();
    EXPECT_EQ(answer.resolved, text.empty()) << answer.json;
    if (!text.empty()) {
      EXPECT_EQ(answer.json, text_answer(text));
    }
  }
  // The document reopened under another incarnation once the reply was checked.
  resume_spoil = unspoiled;
  // The owner record changes as the resume request arrives, so the read before it saw the expected
  // incarnation and the read after it sees another.
  peer.on_request([this](const std::string& method) {
    if (method == kResume) peer.always(kCopyDocument, 200, owner_record(kOtherIncarnation));
  });
  // The reply itself was good, so the copy may exist already. The error therefore names the exact
  // operation to resume, in front of the reason.
  EXPECT_EQ(execute().json, text_answer("Copy may have committed; resume exact operation " +
                                        kCopyOperation + ": " + std::string(kCopyOwnerReroutedText)));
}

// The retained continuation belongs to the document and window, not to one incarnation: it
// survives a reopen in the same window, but the request has to name the current incarnation.
TEST_F(Copies, ResumptionAfterAReopenAndFromAnotherWindow) {
  choose(copied.path());
  ASSERT_TRUE(issue().resolved);
  choose(parent.path());
  ASSERT_TRUE(prepare().resolved);
  const auto pinned = pinned_root();
  // The window closes the document and opens it again: a new incarnation.
  app.windows->release_document("main", kCopyRoot);
  open_ordinary(*app.windows, "main", kCopyRoot);
  peer.always(kCopyDocument, 200, owner_record(kOtherIncarnation));
  // The old incarnation is refused although the operation and its root are still retained.
  EXPECT_EQ(resume().json, text_answer(kCopyOriginalLeaseChangedText));
  EXPECT_EQ(resume(kIncarnation, "main", "bad").json, text_answer(kCopyResumeOperationText));
  // Called only to move the cursor, so that the check at the end sees nothing but the final
  // resumption.
  sent();

  // From another window holding the same document the retained continuation is refused.
  app.windows->release_document("main", kCopyRoot);
  open_ordinary(*app.windows, "workbench-1", kCopyRoot);
  EXPECT_EQ(resume(kOtherIncarnation, "workbench-1").json, text_answer(kPreparedCopyChangedText));
  // The document goes back to "main", the window that prepared the copy, before the resumption
  // that should succeed.
  app.windows->release_document("workbench-1", kCopyRoot);
  open_ordinary(*app.windows, "main", kCopyRoot);

  auto resumed = resume(kOtherIncarnation);
  ASSERT_TRUE(resumed.resolved) << resumed.json;
  EXPECT_EQ(app.backend().file_dialogs().size(), 2u);
  // The root comes from the pinned preparation while the owner in the same request carries the new
  // incarnation.
  EXPECT_EQ(last_body(kResume).find("receivingRoot")->as_string(), pinned->string());
  EXPECT_EQ(last_body(kResume).find("documentOwner")->find("incarnation")->as_string(),
            kOtherIncarnation);
  EXPECT_EQ(sent(), std::vector<std::string>{kResume});
  no_password_in(resumed);
}

// With no preparation in custody the app has no root to reuse and asks for one. The chosen folder
// is then taken as the receiving root itself, without the "VexoCopy-" folder that a preparation
// adds below its parent.
TEST_F(Copies, AResumptionWithNothingRetainedUsesTheChosenFolderItself) {
  choose(parent.path());
  auto resumed = resume();
  ASSERT_TRUE(resumed.resolved) << resumed.json;
  EXPECT_EQ(last_body(kResume).find("receivingRoot")->as_string(),
            std::filesystem::canonical(parent.path()).string());
  EXPECT_EQ(app.windows->custody().claims.count("resume/" + kCopyOperation), 1u);
  // Another operation identifier is used because the first one is now retained and would be
  // resumed without a dialog.
  app.backend().queue_file_dialog_answer(std::nullopt);
  EXPECT_EQ(resume(kIncarnation, "main", kIssuance).json, R"({"cancelled":true})");
}

// A Receiving owner prepares, executes and resumes through the Receiving methods, with the
// bodies and checks of an ordinary owner.
TEST_F(Copies, AReceivingOwnerPreparesExecutesAndResumes) {
  issue_receiving();
  choose(parent.path());
  auto prepared = in_receiving_window("prepare_native_document_copy",
                                      {{"challengeId", kChallenge},
                                       {"operationId", kCopyOperation},
                                       {"receivingDocumentPassword", kDocumentPassword}});
  ASSERT_TRUE(prepared.resolved) << prepared.json;
  const auto receiving_root =
      (std::filesystem::canonical(parent.path()) / ("VexoCopy-" + kCopyOperation)).string();
  // The original archive passwords were not given and go out as an empty object, while the missing
  // receiving archive password goes out as null.
  EXPECT_EQ(json::write_compact(last_body("receiving/prepareDocumentCopy")),
            R"({"challengeId":")" + kChallenge + R"(","documentOwner":)" +
                json::write_compact(owner("r1")) + R"(,"operationId":")" + kCopyOperation +
                R"(","originalArchivePasswords":{},"receivingArchivePassword":null,)"
                R"("receivingDocumentPassword":")" +
                kDocumentPassword + R"(","receivingRoot":")" + receiving_root + R"("})");
  // The claim remembers the route, not only the owner; the continuation that replaces it further
  // down has the same flag.
  EXPECT_TRUE(app.windows->custody().claims.at(kChallenge).receiving_route);

  auto executed = in_receiving_window("execute_native_document_copy",
                                      {{"challengeId", kChallenge}, {"operationId", kCopyOperation}});
  ASSERT_TRUE(executed.resolved) << executed.json;
  EXPECT_EQ(json::write_compact(last_body("receiving/resumeDocumentCopy")),
            R"({"documentOwner":)" + json::write_compact(owner("r1")) +
                R"(,"memberLimit":16,"operationId":")" + kCopyOperation +
                R"(","receivingArchivePassword":null,"receivingDocumentPassword":null,)"
                R"("receivingRoot":")" +
                receiving_root + R"("})");

  // The pinned challenge is renewed as the operation's continuation: no dialog, the same root.
  resume_spoil = set("ready", json::Value(false));
  auto resumed = in_receiving_window("resume_native_document_copy",
                                     {{"documentOwner", owner("r1")},
                                      {"operationId", kCopyOperation},
                                      {"receivingArchivePassword", kArchivePassword}});
  ASSERT_TRUE(resumed.resolved) << resumed.json;
  EXPECT_EQ(last_body("receiving/resumeDocumentCopy").find("receivingRoot")->as_string(),
            receiving_root);
  EXPECT_EQ(app.windows->custody().claims.count("resume/" + kCopyOperation), 1u);
  EXPECT_TRUE(app.windows->custody().claims.at("resume/" + kCopyOperation).receiving_route);
  // Execution and resumption share one method, so it is listed twice after the preparation.
  EXPECT_EQ(sent(), (std::vector<std::string>{"receiving/prepareDocumentCopy",
                                              "receiving/resumeDocumentCopy",
                                              "receiving/resumeDocumentCopy"}));
  // One dialog belongs to the issuance in the helper and one to the preparation; the resumption
  // reused the pinned root.
  EXPECT_EQ(app.backend().file_dialogs().size(), 2u);
  for (const auto& answer : {prepared, executed, resumed}) no_password_in(answer);

  // The challenge became the continuation; a reply that names another owner is refused, for
  // the Receiving route as for the other.
  EXPECT_EQ(in_receiving_window("execute_native_document_copy",
                                {{"challengeId", kChallenge}, {"operationId", kCopyOperation}})
                .json,
            text_answer(kChallengeNotRetainedText));
  resume_spoil = set("documentOwner", owner("r1", kOtherIncarnation));
  EXPECT_EQ(in_receiving_window("resume_native_document_copy",
                                {{"documentOwner", owner("r1")}, {"operationId", kCopyOperation}})
                .json,
            text_answer(kCopyReceiptOwnerChangedText));
}

// The window's continuations are full: a Receiving preparation and a Receiving resumption each
// answer their own capacity text, after the folder choice and before any request.
TEST_F(Copies, AReceivingOwnersContinuationCapacityTexts) {
  issue_receiving();
  // Fills the window by pinning distinct operations directly in custody, without requests or
  // dialogs, so the counts below are not affected.
  for (std::size_t i = 0; i < kMaxCopyContinuations; ++i) {
    ASSERT_TRUE(app.windows->pin_document_copy_resumption(
        kReceivingWindow, "op-" + std::to_string(i), kCopyReceivingRoot, owner("r1"), true,
        "/recv/" + std::to_string(i)));
  }
  const auto before = app.windows->custody();
  // The folder is asked for before the capacity is checked, so both refused commands need a queued
  // answer.
  choose(parent.path());
  EXPECT_EQ(in_receiving_window("prepare_native_document_copy",
                                {{"challengeId", kChallenge}, {"operationId", kCopyOperation}})
                .json,
            text_answer(kContinuationCapacityBeforePreparationText));
  choose(parent.path());
  EXPECT_EQ(in_receiving_window("resume_native_document_copy",
                                {{"documentOwner", owner("r1")}, {"operationId", kCopyOperation}})
                .json,
            text_answer(kContinuationCapacityText));
  EXPECT_EQ(app.windows->custody(), before);
  EXPECT_TRUE(sent().empty());
  // Three dialogs: the issuance, the refused preparation and the refused resumption.
  EXPECT_EQ(app.backend().file_dialogs().size(), 3u);
}

// Two checks in one: a Receiving owner is issued a challenge through its own method, and an
// issuance beyond the limit is refused with the capacity text of custody itself.
TEST_F(Copies, AReceivingOwnerTakesItsRouteAndCapacityTextsPassThrough) {
  // A Receiving document of another window copies through the Receiving methods.
  open_receiving(*app.windows, "workbench-1", "/w/rec", "r1");
  peer.always("receiving/status", 200,
              json::write_compact(json::Object{{"documentId", "r1"}, {"rootPath", "/w/rec"}}));
  echo("receiving/copyChallenge", {"copiedRoot", "documentOwner", "issuanceId"},
       json::Object{{"challengeId", kChallenge}, {"prepared", false}}, issue_spoil);
  choose(copied.path());
  auto receiving = app.call(
      "issue_native_document_copy_challenge",
      json::write_compact(json::Object{{"documentOwner", owner("r1")}, {"issuanceId", kIssuance}}),
      "workbench-1");
  ASSERT_TRUE(receiving.resolved) << receiving.json;
  EXPECT_EQ(sent(), std::vector<std::string>{"receiving/copyChallenge"});
  EXPECT_TRUE(app.windows->custody().claims.at(kChallenge).receiving_route);

  // Each later issuance is answered with a challenge of its own identifier.
  peer.build(kIssue, [](const std::string& body) {
    // The fixture's handler would give the same challenge identifier every time. Taking it from
    // the issuance makes seven separate claims out of the seven calls below.
    auto request = parse(body);
    json::Object reply{{"challengeId", *request.find("issuanceId")}, {"prepared", false}};
    for (auto key : {"copiedRoot", "documentOwner", "issuanceId"}) {
      reply.emplace_back(key, *request.find(key));
    }
    return DocumentPeer::Reply{200, json::write_compact(json::Value(std::move(reply)))};
  });
  // Pads the number to twelve lower-case hexadecimal digits, so 7 gives
  // 00000000-0000-4000-8000-000000000007 and the result passes the identifier check.
  const auto issuance = [](int i) { return fmt::format("00000000-0000-4000-8000-{:012x}", i); };
  // Together with the Receiving issuance above, these seven make eight live ones by the time the
  // next is asked for.
  for (int i = 0; i < 7; ++i) {
    choose(copied.path());
    auto issued = issue(std::nullopt, issuance(i));
    ASSERT_TRUE(issued.resolved) << issued.json;
  }
  const auto before = app.windows->custody();
  choose(copied.path());
  EXPECT_EQ(issue(std::nullopt, issuance(7)).json, text_answer(kLiveIssuanceCapacityText));
  EXPECT_EQ(app.windows->custody(), before);
  // The list ends at seven because the issuance over the limit was refused without a request.
  EXPECT_EQ(sent(), std::vector<std::string>(7, kIssue));
}

}  // namespace
}  // namespace vexo::desktop
