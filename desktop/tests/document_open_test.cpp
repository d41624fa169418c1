// Opening a document folder through the picker against a scripted runtime host: what each
// answer of the user and of the runtime host leaves in custody and sends, and the clean-up of
// what a window that went away still held.

#include <gtest/gtest.h>

#include "documents/runtime_documents.hpp"
#include "document_test_app.hpp"
#include "app/workbench_window.hpp"
#include "vexo/test_support/document_peer.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace custody_test;
using namespace document_test;
using test_support::DocumentPeer;
using test_support::TempDir;

// Runs open_document_dialog with queued folder picks and scripted host replies, then compares the
// answer, the requests sent and the custody left behind. open_reply builds what the host says,
// while open_request, document_text and opened build what is expected; open_sent turns the peer's
// requests into text and checks the authorization of each one on the way. Picks, replies and hooks
// must be set before the command runs. Tests that loop over independent cases make their own peer
// and app, which hide those of the fixture, while the others rely on state carried from one pick
// to the next. The last two tests destroy windows without a pick and watch the clean-up that
// follows.
std::vector<std::string> open_sent(const DocumentPeer& peer) {
  std::vector<std::string> out;
  for (const auto& request : peer.requests()) {
    EXPECT_EQ(request.authorization, "Bearer tok-secret");
    out.push_back(request.method + " " + request.body);
  }
  return out;
}

// The members are listed in byte order because the result is compared as text with the body that
// was sent.
std::string open_request(const fs::path& folder) {
  return "openDocument " + json::write_compact(json::Object{{"createIfMissing", true},
                                                            {"rootPath", folder.string()}});
}

std::string owner_text(std::string_view id, std::string_view incarnation = kIncarnation) {
  return json::write_compact(owner(id, incarnation));
}

// An open reply of `kind` (none when empty) for a document at `root`.
std::string open_reply(std::string_view kind, const std::string& root, std::string id = "d1",
                       json::Value document_owner = owner("d1")) {
  // The id and the owner are separate arguments, and changing one leaves the other at d1. A row
  // that wants them to agree on another id has to pass both. The document puts rootPath first,
  // while the expected answers have documentId first.
  json::Object reply{{"document", json::Object{{"rootPath", root}, {"documentId", id}}},
                     {"documentOwner", std::move(document_owner)}};
  // An empty kind leaves the member out altogether, which is a different case from a member with
  // an unknown value.
  if (!kind.empty()) reply.emplace_back("ownerKind", json::Value(kind));
  return json::write_compact(json::Value(std::move(reply)));
}

// The root goes into the text as it is, so it must be a path that needs no JSON escaping.
std::string document_text(const fs::path& root, std::string_view id = "d1") {
  return R"({"documentId":")" + std::string(id) + R"(","rootPath":")" + root.string() + R"("})";
}

// The status is inserted as JSON and not as a quoted string, so callers pass a complete JSON
// value.
std::string opened(const std::string& status) {
  return R"({"cancelled":false,"status":)" + status + "}";
}
// Expected when the user dismisses the dialog, and also when the folder is already held by another
// open window.
const std::string kCancelled = R"({"cancelled":true,"status":null})";

class DocumentOpen : public ::testing::Test {
 protected:
  // The root is made canonical because the command resolves the picked path before using it. With
  // a symbolic link in the temporary path, the expected texts would otherwise differ from the
  // requests. The folder must exist, since a pick that cannot be resolved is refused.
  DocumentOpen() : root(fs::canonical(dir.path())), folder(root / "doc") {
    fs::create_directory(folder);
  }
  // Queues the answer for a later dialog, so it has to come before the app.call that opens it.
  void pick(const fs::path& path) {
    app.backend().queue_file_dialog_answer(std::vector<std::string>{path.string()});
  }

  // The order of these members matters. Each is initialised from those above it: root from dir,
  // folder from root, app from the address of peer. They are destroyed in reverse, so the app goes
  // before the peer it talks to, and the directory goes last.
  TempDir dir;
  fs::path root;
  fs::path folder;
  DocumentPeer peer;
  DocumentApp app{peer.address()};
};

TEST_F(DocumentOpen, AcceptedOpensBindTheFolderToTheWindow) {
  struct Case {
    std::string name;
    std::string reply;
    std::string status;
    bool receiving = false;
  };
  // With an owner kind the status is the document alone; without one it is the whole reply with
  // sorted keys. A reply without a kind otherwise binds the folder as an ordinary one does, with
  // no Receiving document.
  const Case cases[] = {
      {"ordinary", open_reply("ordinary", folder.string()), document_text(folder)},
      {"no owner kind: the whole reply", open_reply("", folder.string()),
       R"({"document":)" + document_text(folder) + R"(,"documentOwner":)" + owner_text("d1") + "}"},
      {"Receiving", open_reply("receiving", folder.string()), document_text(folder), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentPeer peer;
    DocumentApp app(peer.address());
    peer.reply("openDocument", 200, c.reply);
    // The pick ends in "/." while the request and the custody are expected to show the plain
    // folder, which proves that the path is resolved first.
    app.backend().queue_file_dialog_answer(std::vector<std::string>{(folder / ".").string()});
    auto answer = app.call("open_document_dialog");
    EXPECT_TRUE(answer.resolved) << answer.json;
    EXPECT_EQ(answer.json, opened(c.status));
    EXPECT_EQ(open_sent(peer), std::vector<std::string>{open_request(folder)});
    auto custody = app.windows->custody();
    EXPECT_EQ(custody.opens, opens({{folder.string(), "main"}}));
    // A Receiving open is recorded twice, as an open folder like the others and as a Receiving
    // document of its own.
    EXPECT_EQ(custody.receiving_documents.size(), c.receiving ? 1u : 0u);
    auto dialogs = app.backend().file_dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].mode, shell::FileDialog::Mode::OpenFolder);
    EXPECT_EQ(dialogs[0].title, "Open a document folder");
    EXPECT_EQ(dialogs[0].parent_window, "main");
  }
}

TEST_F(DocumentOpen, NothingIsClaimedOrSentForAnUnusablePick) {
  // The byte 0xff cannot occur in valid UTF-8, so this folder exists on disk but its path cannot
  // be written as JSON text.
  const fs::path not_utf8 = root / "\xff";
  fs::create_directory(not_utf8);
  // No value stands for a dialog that the user dismissed, which counts as cancelled and not as an
  // error.
  app.backend().queue_file_dialog_answer(std::nullopt);
  EXPECT_EQ(app.call("open_document_dialog").json, kCancelled);
  pick(not_utf8);
  auto answer = app.call("open_document_dialog");
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.json, text_answer("picked folder path is not valid UTF-8"));
  // The path is valid text but nothing exists there, so this pick fails at resolving, one step
  // after the one before it.
  pick(root / "missing");
  answer = app.call("open_document_dialog");
  EXPECT_EQ(answer.json, text_answer("could not resolve picked folder: No such file or directory "
                                     "(os error 2)"));

  // With 32 unresolved documents retained, no new claim is made.
  for (int i = 0; i < 32; ++i)
    leave_pending(*app.windows, "workbench-1", root / std::to_string(i), "p");
  const auto full = app.windows->custody();
  pick(folder);
  // This folder is usable, so the limit is the sole reason for the refusal. The 32 entries belong
  // to workbench-1 while main does the picking, which shows that the limit counts across windows.
  EXPECT_EQ(app.call("open_document_dialog").json, text_answer(kTooManyPendingText));
  EXPECT_EQ(app.windows->custody(), full);
  // Covers all four picks of this test, since they share one peer.
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(DocumentOpen, AFolderHeldByAnOpenWindowBringsThatWindowForward) {
  open_ordinary(*app.windows, "workbench-1", folder);
  // Minimised first, so that bringing the window forward has to restore it as well as give it
  // focus.
  ASSERT_TRUE(app.backend().user_minimize("workbench-1"));
  const auto before = app.windows->custody();
  pick(folder);
  EXPECT_EQ(app.call("open_document_dialog").json, kCancelled);
  // Polls for the window state, so the test does not depend on the change being finished when the
  // command answers.
  EXPECT_TRUE(app.backend().wait_until([](const shell::HeadlessBackend& backend) {
    auto state = backend.window_state("workbench-1");
    return state && state->focused && !state->minimized;
  }));
  // The folder stays with workbench-1, and the window that asked gains nothing.
  EXPECT_EQ(app.windows->custody(), before);
  EXPECT_TRUE(peer.requests().empty());
}

// The unresolved document of a window that is gone is closed before the folder opens again.
TEST_F(DocumentOpen, AFolderLeftUnresolvedByAClosedWindowIsClosedFirst) {
  for (bool closes : {false, true}) {
    SCOPED_TRACE(closes);
    DocumentPeer peer;
    DocumentApp app(peer.address(), 3);
    leave_pending(*app.windows, "workbench-1", folder, "p-old");
    // Window calls have to run on the main thread, hence on_main. What matters is that the window
    // is gone while its entry p-old remains.
    ASSERT_TRUE(app.backend().on_main([&] { (void)app.app->window("workbench-1")->destroy(); }));
    // Taken after the window is destroyed, so the failing round can show that p-old is still held.
    const auto before = app.windows->custody();
    peer.reply("closeDocument", closes ? 200 : 500,
               closes ? R"({"closed":true})" : R"({"message":"busy"})");
    // Scripted in both rounds, so in the failing round it is the command that holds the open back
    // and not a missing reply.
    peer.reply("openDocument", 200, open_reply("ordinary", folder.string()));
    app.backend().queue_file_dialog_answer(std::vector<std::string>{folder.string()});
    auto answer = app.call("open_document_dialog");
    // The close comes first in both rounds. The open follows only once the close is acknowledged,
    // because the folder would otherwise have two documents at once.
    std::vector<std::string> expected{R"(closeDocument {"documentId":"p-old"})"};
    if (closes) {
      expected.push_back(open_request(folder));
      EXPECT_EQ(answer.json, opened(document_text(folder)));
      EXPECT_TRUE(app.windows->custody().pending.empty());
      EXPECT_EQ(app.windows->custody().opens, opens({{folder.string(), "main"}}));
    } else {
      // The failed close becomes the answer of the whole command, and the entry is kept so that a
      // later pick can try again.
      EXPECT_EQ(answer.json, text_answer("closeDocument 500: busy"));
      EXPECT_EQ(app.windows->custody(), before);
    }
    EXPECT_EQ(open_sent(peer), expected);
  }
}

TEST_F(DocumentOpen, RefusedRepliesLeaveNoClaimBehind) {
  struct Case {
    std::string name;
    std::string reply;
    std::string answer;
  };
  const std::string other = (root / "other").string();
  // The answer column holds the start of the expected text, since the row that is not JSON ends in
  // words from the parser. In the row with the long identity, document and owner agree on the same
  // 257 characters, so the length is the one fault; in the row with d2 they disagree.
  const Case cases[] = {
      {"ordinary elsewhere", open_reply("ordinary", other),
       "Ordinary native root differs from authenticated picker."},
      {"Receiving elsewhere", open_reply("receiving", other),
       "Receiving native root differs from authenticated picker."},
      {"Receiving identity too long",
       open_reply("receiving", folder.string(), std::string(257, 'd'),
                  owner(std::string(257, 'd'))),
       "Receiving document identity missing"},
      {"unknown kind", open_reply("shared", folder.string()),
       "Unknown native document owner kind."},
      {"Receiving owner of another document",
       open_reply("receiving", folder.string(), "d1", owner("d2")),
       std::string(kReceivingOpenChangedText)},
      {"not JSON", "<html>", "openDocument response was not JSON: "},
      {"refused", R"({"error":{"message":"disk gone"}})", "openDocument 500: disk gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentPeer peer;
    DocumentApp app(peer.address());
    // The status is chosen by the row name, so renaming the refused row would send its error body
    // with status 200.
    peer.reply("openDocument", c.name == "refused" ? 500 : 200, c.reply);
    const auto before = app.windows->custody();
    app.backend().queue_file_dialog_answer(std::vector<std::string>{folder.string()});
    auto answer = app.call("open_document_dialog");
    EXPECT_FALSE(answer.resolved);
    auto text = parse(answer.json);
    // These failures answer with a JSON string and not an object, and as_string below depends on
    // that.
    ASSERT_TRUE(text.is_string()) << answer.json;
    EXPECT_TRUE(text.as_string().starts_with(c.answer)) << text.as_string();
    // None of these is selected for a Receiving clean-up.
    EXPECT_EQ(open_sent(peer), std::vector<std::string>{open_request(folder)});
    // The claim made for the pick must be given back on each of these paths, or the folder would
    // stay blocked.
    EXPECT_EQ(app.windows->custody(), before);
  }
}

// The window already holds a Receiving lease on the very folder it picks. The reply has no owner
// kind and so counts as ordinary, and accepting it would drop a lease that is still live.
TEST_F(DocumentOpen, AnOrdinaryOwnerCannotReplaceALiveReceivingLease) {
  open_receiving(*app.windows, "main", folder, "r-a");
  const auto before = app.windows->custody();
  peer.reply("openDocument", 200, open_reply("", folder.string()));
  pick(folder);
  EXPECT_EQ(app.call("open_document_dialog").json, text_answer(kOrdinaryReplacesReceivingText));
  EXPECT_EQ(app.windows->custody(), before);  // the claim was the window's before
}

TEST_F(DocumentOpen, ALifecycleLockLeavesAnUnresolvedDocumentWithTheWindow) {
  const std::string locked = R"({"documentId":"d1","lifecycle":{"documentLocked":true},)"
                             R"("error":{"message":"locked by recovery"}})";
  // The last argument is true here because the same reply has to serve both attempts.
  peer.reply("openDocument", 423, locked, true);
  // The entry left by the first attempt belongs to a window that is still open. It must neither
  // block the second pick nor be closed before it, unlike the entry of a window that is gone.
  for (int attempt = 0; attempt < 2; ++attempt) {
    pick(folder);
    auto answer = app.call("open_document_dialog");
    EXPECT_FALSE(answer.resolved);
    auto pending = app.windows->pending_document(folder);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->window, "main");
    EXPECT_EQ(pending->document_id, "d1");
    // The envelope is the reply with sorted keys plus windowAdmissionId, which equals the claim id
    // of the pending entry. That id is not known beforehand, so the test reads it from custody and
    // builds the expected text around it.
    EXPECT_EQ(answer.json, R"({"envelope":{"documentId":"d1","error":{"message":)"
                           R"("locked by recovery"},"lifecycle":{"documentLocked":true},)"
                           R"("windowAdmissionId":")" +
                               pending->claim_id +
                               R"("},"message":"openDocument 423: locked by recovery",)"
                               R"("status":423})");
  }
  // The second pick of the same folder asks the runtime host again.
  EXPECT_EQ(open_sent(peer), (std::vector<std::string>{open_request(folder), open_request(folder)}));
}

TEST_F(DocumentOpen, ALifecycleLockForAWindowThatClosedMeanwhileIsClosedAgain) {
  // A second form of the lock: the state sits in lifecycle.binding.status and the message at the
  // top level, where the test above has documentLocked and error.message. Both forms must be
  // recognised.
  peer.reply("openDocument", 423,
             R"({"documentId":"d1","lifecycle":{"binding":{"status":"locked"}},"message":"m"})");
  peer.reply("closeDocument", 200, R"({"closed":true})");
  // Takes the window's custody away while the open is under way, so the reply finds no window to
  // keep the document for.
  peer.on_request([this](const std::string& method) {
    if (method == "openDocument") (void)app.windows->remove_with_receiving("main");
  });
  pick(folder);
  auto answer = app.call("open_document_dialog");
  // There is no windowAdmissionId here, since no pending entry was made that it could name.
  EXPECT_EQ(answer.json, R"({"envelope":{"documentId":"d1","lifecycle":{"binding":)"
                         R"({"status":"locked"}},"message":"m"},"message":"openDocument 423: m",)"
                         R"("status":423})");
  // With no window left to hold d1, the command closes it itself instead of leaving it locked at
  // the host.
  EXPECT_EQ(open_sent(peer), (std::vector<std::string>{open_request(folder),
                                                  R"(closeDocument {"documentId":"d1"})"}));
  EXPECT_TRUE(app.windows->custody().pending.empty());
  EXPECT_TRUE(app.windows->custody().opens.empty());
}

// A Receiving open that arrives after its window went away is closed again; a close that is not
// acknowledged keeps the lease in clean-up custody until a later pick closes it first.
TEST_F(DocumentOpen, AnUnadoptedReceivingOpenIsClosedAgain) {
  const auto status_request =
      "receiving/status " + json::write_compact(json::Object{{"documentOwner", owner("d1")}});
  const auto close_request =
      "receiving/close " + json::write_compact(json::Object{{"documentOwner", owner("d1")}});
  const auto status = R"({"documentId":"d1","rootPath":")" + folder.string() + R"("})";
  peer.reply("openDocument", 200, open_reply("receiving", folder.string()));
  peer.reply("receiving/status", 200, status);
  // A reply with status 200 is not enough for a close to count; closed must be true.
  peer.reply("receiving/close", 200, R"({"closed":false})");
  peer.on_request([this](const std::string& method) {
    if (method == "openDocument") (void)app.windows->remove_with_receiving("main");
  });
  pick(folder);
  EXPECT_EQ(app.call("open_document_dialog").json, text_answer(kReceivingOpenChangedText));
  // The lease is checked with receiving/status before it is closed, and both requests name the
  // full owner.
  EXPECT_EQ(open_sent(peer),
            (std::vector<std::string>{open_request(folder), status_request, close_request}));
  // The lease is filed under the folder and still names main, although main no longer holds it.
  // Its closing flag shows that a close has begun but was not confirmed.
  auto retained = app.windows->retired_receiving_document(folder);
  ASSERT_TRUE(retained);
  EXPECT_EQ(retained->window, "main");
  EXPECT_TRUE(retained->closing);

  // Another window picks the folder: the fenced lease is closed before the open.
  peer.on_request(nullptr);
  // Until now main had lost only its custody. Here the window itself goes away before another one
  // picks the folder.
  ASSERT_TRUE(app.backend().on_main([this] { (void)app.app->window("main")->destroy(); }));
  peer.reply("receiving/close", 200, R"({"closed":true})");
  peer.reply("openDocument", 200, open_reply("ordinary", folder.string()));
  pick(folder);
  auto answer = app.call("open_document_dialog", "{}", "workbench-1");
  EXPECT_EQ(answer.json, opened(document_text(folder)));
  auto requests = open_sent(peer);
  // Three requests come from the first pick and two from this one. The retained lease is closed
  // directly, without asking for its status again.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[3], close_request);
  EXPECT_EQ(requests[4], open_request(folder));
  auto custody = app.windows->custody();
  EXPECT_EQ(custody.opens, opens({{folder.string(), "workbench-1"}}));
  EXPECT_TRUE(custody.receiving_documents.empty());
}

// The lease is on a different folder from the one picked, so it does not stand in the way of the
// open and is closed after it.
TEST_F(DocumentOpen, AcceptedOpenClosesTheWindowsOtherReceivingLeases) {
  const fs::path received = root / "received";
  open_receiving(*app.windows, "main", received, "r-a");
  const auto close_request =
      "receiving/close " + json::write_compact(json::Object{{"documentOwner", owner("r-a")}});
  // The rounds share one app and must run in this order. The first leaves the lease retired by an
  // unacknowledged close, and the second shows that another pick finishes the job.
  for (bool acknowledged : {false, true}) {
    SCOPED_TRACE(acknowledged);
    peer.reply("openDocument", 200, open_reply("ordinary", folder.string()));
    // An empty object lacks closed, which counts as not acknowledged.
    peer.reply("receiving/close", 200, acknowledged ? R"({"closed":true})" : R"({})");
    pick(folder);
    auto answer = app.call("open_document_dialog");
    if (acknowledged) {
      EXPECT_EQ(answer.json, opened(document_text(folder)));
      EXPECT_TRUE(app.windows->custody().receiving_documents.empty());
    } else {
      // The host accepted the open, yet the command still answers with an error because the old
      // lease could not be closed.
      EXPECT_EQ(answer.json, text_answer(kReceivingCloseUnacknowledgedText));
      EXPECT_TRUE(app.windows->retired_receiving_document(received));
    }
    // The close has to be the last request. A retained lease on the picked folder itself is closed
    // before the open instead, as the test above shows.
    EXPECT_EQ(open_sent(peer).back(), close_request);
  }
}

// Calls the selection directly, without an app or a peer. What it selects may be closed at the
// host, so a reply that is off in one detail must select nothing.
TEST(ReceivingCleanupSelection, OnlyAnExactReceivingOpenOfThePickedFolder) {
  const fs::path folder = "/w/doc";
  const std::string upper = "0F8E3C2A-5B7D-4E91-A3C6-2D4F6B8A9C01";
  struct Case {
    std::string name;
    std::string reply;
    bool selected;
  };
  // The root must match the folder as text, so a trailing slash alone is refused. The owner must
  // have exactly its two members, an incarnation in lower case and the same documentId as the
  // document.
  const Case cases[] = {
      {"exact", open_reply("receiving", "/w/doc"), true},
      {"ordinary", open_reply("ordinary", "/w/doc"), false},
      {"another folder", open_reply("receiving", "/w/doc/"), false},
      {"upper-case incarnation", open_reply("receiving", "/w/doc", "d1", owner("d1", upper)),
       false},
      {"owner of another document", open_reply("receiving", "/w/doc", "d1", owner("d2")), false},
      {"owner with a third member",
       open_reply("receiving", "/w/doc", "d1", with_member(owner("d1"), "x", json::Value(1))),
       false},
      {"identity too long",
       open_reply("receiving", "/w/doc", std::string(257, 'd'), owner(std::string(257, 'd'))),
       false},
  };
  for (const auto& c : cases) {
    auto selection = receiving_cleanup_selection("main", folder, parse(c.reply));
    EXPECT_EQ(selection.has_value(), c.selected) << c.name;
    // Only the exact row gets this far, and its selection must carry the window, the document and
    // the whole owner that a later close needs.
    if (selection) {
      EXPECT_EQ(selection->window, "main");
      EXPECT_EQ(selection->document_id, "d1");
      EXPECT_EQ(selection->owner, owner("d1"));
    }
  }
}

TEST(WindowCleanup, ADestroyedWindowClosesWhatItHeld) {
  for (bool closes : {true, false}) {
    SCOPED_TRACE(closes);
    DocumentPeer peer;
    DocumentApp app(peer.address(), 1);  // "main" stays open
    std::string label;
    ASSERT_TRUE(app.backend().on_main([&] {
      auto created = create_desktop_window(*app.app);
      ASSERT_TRUE(created) << created.error();
      label = *created;
    }));
    // Two unresolved documents and one lease make up the three requests awaited below.
    leave_pending(*app.windows, label, "/w/pending-a", "p-a");
    leave_pending(*app.windows, label, "/w/pending-b", "p-b");
    open_receiving(*app.windows, label, "/w/recv", "r-a");
    // Even in the failing round the body says closed is true, so it is the status 500 that makes
    // the close fail. The reply is reused because two documents are closed.
    peer.reply("closeDocument", closes ? 200 : 500, R"({"closed":true})", true);
    // The failing round sends the string "yes", which must not pass for the boolean true.
    peer.reply("receiving/close", 200, closes ? R"({"closed":true})" : R"({"closed":"yes"})");
    ASSERT_TRUE(app.backend().on_main([&] { (void)app.app->window(label)->destroy(); }));
    // The clean-up may go on after destroy has returned, so the test waits for the requests
    // instead of reading them at once.
    ASSERT_TRUE(eventually([&] { return peer.requests().size() == 3; }));
    auto requests = open_sent(peer);
    // The order between the closes is not part of the rule, so the requests are sorted before they
    // are compared.
    std::sort(requests.begin(), requests.end());
    EXPECT_EQ(requests,
              (std::vector<std::string>{
                  R"(closeDocument {"documentId":"p-a"})", R"(closeDocument {"documentId":"p-b"})",
                  "receiving/close " +
                      json::write_compact(json::Object{{"documentOwner", owner("r-a")}})}));
    // Each task finishes under the exchange lock: once it is free, both are done.
    auto waiting = [&] {
      // The guard lives only inside this lambda, so a successful try gives the lock back on return
      // and does not hold up the tasks.
      auto guard = app.windows->exchange_lock().try_acquire();
      return guard.owns_lock();
    };
    ASSERT_TRUE(eventually(waiting));
    auto custody = app.windows->custody();
    // What was not acknowledged stays in custody, two documents and one lease, so that it is not
    // forgotten with the window.
    EXPECT_EQ(custody.pending.size(), closes ? 0u : 2u);
    EXPECT_EQ(custody.receiving_documents.size(), closes ? 0u : 1u);
  }
}

TEST(WindowCleanup, AWindowWithNothingUnresolvedSendsNothing) {
  DocumentPeer peer;
  DocumentApp app(peer.address(), 1);  // "main" stays open
  std::string label;
  ASSERT_TRUE(app.backend().on_main([&] { label = create_desktop_window(*app.app).value(); }));
  // An ordinary open is settled and not pending, so losing its window calls for no request to the
  // host.
  open_ordinary(*app.windows, label, "/w/doc");
  ASSERT_TRUE(app.backend().on_main([&] { (void)app.app->window(label)->destroy(); }));
  // Waits until the window has left custody. Checking the requests earlier could pass simply
  // because nothing had run yet.
  EXPECT_TRUE(eventually([&] { return app.windows->window_count() == 1; }));
  EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
}  // namespace vexo::desktop
