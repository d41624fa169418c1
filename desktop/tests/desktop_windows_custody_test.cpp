// Document custody of the window registry: path keys, opens and unresolved documents, window
// removal, and a poisoned registry, in process against a real DesktopWindows.

#include <gtest/gtest.h>

#include "custody_fixture.hpp"

namespace vexo::desktop {
namespace {

using namespace custody_test;

// Each row is compared in both orders, so the equality must be symmetric. Repeated slashes, a
// trailing slash and an inner "." make no difference. Letter case, a leading "./", an unresolved
// ".." and the difference between absolute and relative all count.
TEST(CustodyKeys, PathsCompareComponentByComponent) {
  struct Pair {
    fs::path a, b;
    bool same;
  };
  for (const auto& [a, b, same] : {
           // "//d///a//" reduces to the root, "d" and "a", the same components as "/d/a".
           // "/d/a/.." stays distinct from "/d" because ".." is not folded away. The last row
           // differs in one byte that is not valid UTF-8, so the comparison has to work on raw
           // bytes rather than decoded text.
           Pair{"/d/a", "/d/a", true},
           Pair{"/d/a", "/d/a/", true},
           Pair{"/d/a", "/d//a", true},
           Pair{"/d/a", "/d/./a", true},
           Pair{"//d///a//", "/d/a", true},
           Pair{"a/./b", "a/b", true},
           Pair{"/", "//", true},
           Pair{"/d/a", "/d/A", false},
           Pair{"/d/a", "d/a", false},
           Pair{"./a", "a", false},
           Pair{"/d/a/..", "/d", false},
           Pair{"/d/ab", "/d/a/b", false},
           Pair{"/d/a", "/d/a/b", false},
           Pair{"/d/a\xff", "/d/a\xfe", false},
       }) {
    SCOPED_TRACE(a.native() + " vs " + b.native());
    EXPECT_EQ(same_path(a, b), same);
    EXPECT_EQ(same_path(b, a), same);
    // Equal keys must hash alike, or a hashed lookup would search the wrong bucket and miss a path
    // that is held. Unequal paths may collide, so nothing is asserted about their hashes.
    if (same) {
      EXPECT_EQ(PathKeyHash{}(a), PathKeyHash{}(b));
    }
  }
}

// Member order in objects is ignored at every depth, while array order counts. A member set to
// null differs from an absent one, and 1 differs from 1.0, so a comparison by numeric value alone
// would fail here.
TEST(CustodyKeys, JsonComparesStructurally) {
  struct Pair {
    std::string_view a, b;
    bool same;
  };
  for (const auto& [a, b, same] : {
           // Both the outer members a and b and the inner members d and e are swapped, so sorting
           // or ignoring order at the top level only would not pass.
           Pair{R"({"a":1,"b":{"c":[1,{"d":2,"e":3}]}})", R"({"b":{"c":[1,{"e":3,"d":2}]},"a":1})",
                true},
           Pair{R"({"a":1})", R"({"a":1,"b":null})", false},
           Pair{R"([1,2])", R"([2,1])", false},
           Pair{R"(1)", R"(1.0)", false},
           Pair{R"("x")", R"("x")", true},
           Pair{R"({"a":"1"})", R"({"a":1})", false},
       }) {
    SCOPED_TRACE(std::string(a) + " vs " + std::string(b));
    EXPECT_EQ(same_json(parse(a), parse(b)), same);
  }
}

// The custody operations of one ordinary open: claim, finish, release, unresolved documents.
TEST(DocumentCustody, OpensAndUnresolvedDocuments) {
  auto none = [](DesktopWindows&) {};
  auto main_owns_a = [](DesktopWindows& w) { open_ordinary(w, "main", "/d/a"); };
  auto a_pending = [](DesktopWindows& w) { leave_pending(w, "main", "/d/a", "doc-a"); };
  // A row gives a name, a setup, the operation under test, the text it must answer and,
  // optionally, a check of the custody before and after. Rows without a check pin the answer
  // alone. The setups return void, so a failing ASSERT inside one leaves only that lambda.
  run_cases({
      {"a free path is claimed", none,
       [](DesktopWindows& w) { return outcome(w.claim_document("main", "/d/a")); }, "none",
       [](const auto&, const auto& after) {
         EXPECT_EQ(after.opens, opens({{"/d/a", "main"}}));
       }},
      {"the owner's own claim names itself", main_owns_a,
       [](DesktopWindows& w) { return outcome(w.claim_document("main", "/d/a")); }, "held by main",
       unchanged},
      {"another window's path names its owner", main_owns_a,
       [](DesktopWindows& w) { return outcome(w.claim_document("workbench-1", "/d//a/")); },
       "held by main", unchanged},
      {"a closed window claims nothing", none,
       [](DesktopWindows& w) { return outcome(w.claim_document("workbench-9", "/d/a")); },
       std::string(kWindowClosedText), unchanged},
      {"a pending path is not released as an open", a_pending,
       [](DesktopWindows& w) {
         // The window matches and the path is held, yet the call must do nothing. Were the entry
         // dropped, another window could claim the path while its document is still unresolved.
         w.release_document("main", "/d/a");
         return "done";
       },
       "done", unchanged},
      {"a Receiving root is not released as an open",
       [](DesktopWindows& w) { open_receiving(w, "main", "/d/a", "doc-a"); },
       [](DesktopWindows& w) {
         // Receiving custody holds its path in the same way: an ordinary release by the owning
         // window leaves it in place.
         w.release_document("main", "/d/a");
         return "done";
       },
       "done", unchanged},
      {"another window's path is not released", main_owns_a,
       [](DesktopWindows& w) {
         // Release goes by window as well as by path, so naming a path that main holds gives
         // workbench-1 no power over it.
         w.release_document("workbench-1", "/d/a");
         return "done";
       },
       "done", unchanged},
      {"releasing frees the path and its active operation",
       [](DesktopWindows& w) {
         open_ordinary(w, "main", "/d/a");
         // The active operation is set up on the open path, so the check can show that one release
         // removes both entries.
         ASSERT_TRUE(w.claim_active_operation("main", "/d/a", identity(), stamp()));
       },
       [](DesktopWindows& w) {
         // The trailing slash is deliberate: the path was opened as "/d/a", and release has to
         // find it by path key rather than by exact spelling.
         w.release_document("main", "/d/a/");
         return "done";
       },
       "done",
       [](const auto&, const auto& after) {
         EXPECT_TRUE(after.opens.empty());
         EXPECT_TRUE(after.active_operations.empty());
       }},
      {"finishing an open keeps the new path and the pending ones, frees the rest",
       [](DesktopWindows& w) {
         // Before the finish, main holds three paths: /d/b merely claimed, /d/c pending and /d/a
         // claimed for the new open. Only /d/b has nothing to keep it.
         ASSERT_EQ(outcome(w.claim_document("main", "/d/b")), "none");
         leave_pending(w, "main", "/d/c", "doc-c");
         ASSERT_EQ(outcome(w.claim_document("main", "/d/a")), "none");
       },
       [](DesktopWindows& w) { return outcome(w.finish_document_open("main", "/d/a")); }, "none",
       [](const auto&, const auto& after) {
         EXPECT_EQ(after.opens, opens({{"/d/a", "main"}, {"/d/c", "main"}}));
         EXPECT_EQ(after.pending.size(), 1u);
       }},
      {"finishing an open drops the window's active claims and admissions",
       [](DesktopWindows& w) {
         // Two windows get an active operation each, so the check can tell clearing by window from
         // clearing everything.
         open_ordinary(w, "main", "/d/b");
         ASSERT_TRUE(w.claim_active_operation("main", "/d/b", identity(), stamp()));
         auto record = leave_pending(w, "main", "/d/c", "doc-c");
         ASSERT_TRUE(w.accept_lifecycle_document(record, "op-1"));
         open_ordinary(w, "workbench-1", "/d/w");
         ASSERT_TRUE(w.claim_active_operation("workbench-1", "/d/w", identity(), stamp()));
         ASSERT_EQ(outcome(w.claim_document("main", "/d/a")), "none");
       },
       [](DesktopWindows& w) { return outcome(w.finish_document_open("main", "/d/a")); }, "none",
       [](const auto& before, const auto& after) {
         EXPECT_EQ(after.active_operations.size(), 1u);
         // The surviving claim is compared with its value from before, so it must be untouched and
         // not just present.
         EXPECT_EQ(after.active_operations.at("/d/w"), before.active_operations.at("/d/w"));
         EXPECT_TRUE(after.admitted.empty());
         // In the previous row the pending /d/c kept its path. Here its record was accepted before
         // the finish, and the path is freed along with main's admissions.
         EXPECT_EQ(after.opens, opens({{"/d/a", "main"}, {"/d/w", "workbench-1"}}));
       }},
      {"finishing the open of a pending path resolves it",
       [](DesktopWindows& w) { leave_pending(w, "main", "/d/a", "doc-a"); },
       [](DesktopWindows& w) { return outcome(w.finish_document_open("main", "/d/a")); }, "none",
       [](const auto&, const auto& after) {
         // The record goes but the path stays with main, now as an ordinary open.
         EXPECT_TRUE(after.pending.empty());
         EXPECT_EQ(after.opens, opens({{"/d/a", "main"}}));
       }},
      {"a window that closed meanwhile still stores its unresolved document",
       [](DesktopWindows& w) { w.remove("workbench-1"); },
       [](DesktopWindows& w) {
         // The answer "closed" is not a refusal: the record is stored all the same, which the
         // check below confirms. Callers must not read it as nothing having been kept.
         return outcome(w.retain_pending_document("workbench-1", "/d/a", "doc-a"));
       },
       "closed",
       [](const auto&, const auto& after) {
         ASSERT_EQ(after.pending.size(), 1u);
         EXPECT_EQ(after.pending.at("/d/a"),
                   (PendingDocument{"/d/a", "workbench-1", "doc-a", "window-admission-2"}));
         // The path stays held under the closed window's name, which keeps other windows off it
         // until the document is closed.
         EXPECT_EQ(after.opens, opens({{"/d/a", "workbench-1"}}));
         // The record took number 2 and the sequence moved on to 3, so the sequence holds the next
         // number to hand out.
         EXPECT_EQ(after.sequence, 3u);
       }},
      {"another window's unresolved path is refused", main_owns_a,
       [](DesktopWindows& w) {
         return outcome(w.retain_pending_document("workbench-1", "/d/a", "doc-a"));
       },
       std::string(kOtherWindowOwnsUnresolvedText), unchanged},
      {"an exhausted sequence refuses, keeping the claim",
       [](DesktopWindows& w) {
         // At the maximum there is no following value for the sequence to move to, so this number
         // cannot be handed out.
         DesktopWindowsTestAccess::set_sequence(w, std::numeric_limits<std::uint64_t>::max());
       },
       [](DesktopWindows& w) { return outcome(w.retain_pending_document("main", "/d/a", "d")); },
       std::string(kAdmissionSequenceExhaustedText),
       [](const auto&, const auto& after) {
         // The setup claimed nothing, so the path entry comes from the refused call itself. A
         // caller that gets this text still holds /d/a, without a pending record.
         EXPECT_EQ(after.opens, opens({{"/d/a", "main"}}));
         EXPECT_TRUE(after.pending.empty());
       }},
      {"the last admission number is still given",
       [](DesktopWindows& w) {
         // One below the maximum is the last usable number: 18446744073709551614 is given out,
         // which leaves the sequence at its maximum.
         DesktopWindowsTestAccess::set_sequence(w, std::numeric_limits<std::uint64_t>::max() - 1);
       },
       [](DesktopWindows& w) {
         (void)w.retain_pending_document("main", "/d/a", "d");
         return w.pending_document("/d/a")->claim_id;
       },
       "window-admission-18446744073709551614"},
      {"a confirmed close gives the unresolved document up", a_pending,
       [](DesktopWindows& w) {
         // The lookup also goes by path key, so "/d/a/" finds the record stored for "/d/a".
         w.release_closed_pending_document(*w.pending_document("/d/a/"));
         return "done";
       },
       "done",
       [](const auto&, const auto& after) {
         EXPECT_TRUE(after.pending.empty());
         EXPECT_TRUE(after.opens.empty());
       }},
      {"a late confirmation leaves a newer record",
       [](DesktopWindows& w) {
         auto first = leave_pending(w, "main", "/d/a", "doc-a");
         ASSERT_TRUE(w.retain_pending_document("main", "/d/a", "doc-a"));
         // Retaining the same document again issues a new claim id: the first record has number 2,
         // the second number 3. Without this difference the stale release below would prove
         // nothing.
         ASSERT_NE(w.pending_document("/d/a")->claim_id, first.claim_id);
         // The old record matches in window, path and document and differs only in claim id. That
         // alone must stop the release from removing the newer record.
         w.release_closed_pending_document(first);
       },
       [](DesktopWindows& w) { return w.pending_document("/d/a")->claim_id; },
       "window-admission-3"},
      {"the current draft belongs to its owner", main_owns_a,
       [](DesktopWindows& w) { return outcome(w.require_current_draft_document("main", "/d/a")); },
       "ok"},
      {"an unresolved document is no current draft", a_pending,
       [](DesktopWindows& w) { return outcome(w.require_current_draft_document("main", "/d/a")); },
       std::string(kNoLongerOwnsActiveDocumentText)},
      {"another window's document is no current draft", main_owns_a,
       [](DesktopWindows& w) {
         // Another window's document, an unresolved one and a closed window all get the same text,
         // so a caller cannot tell these cases apart from the answer.
         return outcome(w.require_current_draft_document("workbench-1", "/d/a"));
       },
       std::string(kNoLongerOwnsActiveDocumentText)},
      {"a closed window has no current draft", [](DesktopWindows& w) { w.remove("main"); },
       [](DesktopWindows& w) { return outcome(w.require_current_draft_document("main", "/d/a")); },
       std::string(kNoLongerOwnsActiveDocumentText)},
  });
}

TEST(DocumentCustody, ThirtyTwoUnresolvedDocumentsBlockNewClaimsUntilOneCloses) {
  auto windows = registry_with(3);
  std::vector<PendingDocument> held;
  // The loop makes 31 records, /p/0 to /p/30, one short of the limit.
  for (std::size_t i = 0; i < kMaxPendingDocuments - 1; ++i) {
    // Odd numbers go to main and even ones to workbench-1, so the limit is reached by the registry
    // as a whole and not by one window.
    held.push_back(
        leave_pending(*windows, i % 2 ? "main" : "workbench-1", "/p/" + std::to_string(i), "doc"));
  }
  // The 32nd claim is still made; with 32 held, no window may claim a new path.
  held.push_back(leave_pending(*windows, "main", "/p/31", "doc"));
  // workbench-2 holds no unresolved document itself and is still refused.
  EXPECT_EQ(outcome(windows->claim_document("workbench-2", "/d/new")), kTooManyPendingText);
  // A path that is already held still names its owner.
  EXPECT_EQ(outcome(windows->claim_document("workbench-2", "/p/3")), "held by main");
  // Giving up /p/0 brings the count from 32 to 31, which is enough to allow new claims again.
  windows->release_closed_pending_document(held.front());
  EXPECT_EQ(outcome(windows->claim_document("workbench-2", "/d/new")), "none");
}

TEST(DocumentCustody, RemovingAWindowHandsBackItsUnresolvedAndReceivingDocuments) {
  auto windows = registry_with(2);
  auto& w = *windows;
  open_ordinary(w, "main", "/d/ordinary");
  auto pending = leave_pending(w, "main", "/d/pending", "doc-p");
  open_receiving(w, "main", "/d/receiving", "doc-r");
  // This path is claimed but neither pending nor Receiving, so removal should free it.
  ASSERT_EQ(outcome(w.claim_document("main", "/d/claimed")), "none");
  ASSERT_TRUE(w.claim_active_operation("main", "/d/ordinary", identity("op", "doc-o"), stamp()));
  // The issuance has to be retained first, since the completion that follows refers to it by
  // "issue-1".
  ASSERT_TRUE(w.retain_document_copy_issuance("main", "issue-1", "/d/ordinary", owner("doc-o"),
                                              false, "/copies/1"));
  ASSERT_TRUE(w.complete_document_copy_issuance("main", "issue-1", "challenge-1"));
  open_ordinary(w, "workbench-1", "/d/other");

  auto removed = w.remove_with_receiving("main");
  ASSERT_EQ(removed.pending.size(), 1u);
  EXPECT_EQ(removed.pending.front(), pending);
  ASSERT_TRUE(removed.receiving);
  ASSERT_EQ(removed.receiving->size(), 1u);
  EXPECT_EQ(removed.receiving->front(),
            (ReceivingWindowDocument{"main", "/d/receiving", "doc-r", owner("doc-r"), true}));

  auto after = w.custody();
  // /d/ordinary and /d/claimed are gone. The other two stay under "main" although that window no
  // longer exists.
  EXPECT_EQ(after.opens,
            opens({{"/d/pending", "main"}, {"/d/receiving", "main"}, {"/d/other", "workbench-1"}}));
  EXPECT_EQ(after.pending.size(), 1u);
  ASSERT_EQ(after.receiving_documents.size(), 1u);
  // The lease is kept but marked closing. Removing a window that does not own a lease leaves this
  // flag false, as the next test shows.
  EXPECT_TRUE(after.receiving_documents.at("/d/receiving").closing);
  EXPECT_TRUE(after.active_operations.empty());
  EXPECT_TRUE(after.claims.empty());
  EXPECT_TRUE(after.issuances.empty());
  EXPECT_EQ(w.last_focused(), "workbench-1");
  EXPECT_EQ(outcome(w.chrome("main")), kWindowClosedText);
  // No other window can take the paths whose close is outstanding.
  EXPECT_EQ(outcome(w.claim_document("workbench-1", "/d/pending")), "held by main");
  EXPECT_EQ(outcome(w.claim_document("workbench-1", "/d/receiving")), "held by main");
  // This claim succeeds and stays, which is why /d/claimed appears under workbench-1 in the final
  // snapshot.
  EXPECT_EQ(outcome(w.claim_document("workbench-1", "/d/claimed")), "none");

  // The clean-up closes them and gives them up.
  w.release_closed_pending_document(removed.pending.front());
  // The check must come before the release, because the release removes the lease it looks for.
  EXPECT_TRUE(w.require_retained_receiving_close(removed.receiving->front()));
  EXPECT_TRUE(w.release_closed_receiving_document(removed.receiving->front()));
  // A snapshot does not follow the registry, so it is taken again after the clean-up.
  after = w.custody();
  EXPECT_TRUE(after.pending.empty());
  EXPECT_TRUE(after.receiving_documents.empty());
  EXPECT_EQ(after.opens, opens({{"/d/claimed", "workbench-1"}, {"/d/other", "workbench-1"}}));
}

TEST(DocumentCustody, RemovingAWindowWithoutReceivingCustodyHandsBackNoLeaseList) {
  auto windows = registry_with(2);
  open_receiving(*windows, "workbench-1", "/d/r", "doc-r");
  auto removed = windows->remove_with_receiving("main");
  EXPECT_TRUE(removed.pending.empty());
  // With no lease of its own, main gets an absent list rather than an empty one, although
  // workbench-1 holds a lease at that moment.
  EXPECT_FALSE(removed.receiving);
  EXPECT_FALSE(windows->custody().receiving_documents.at("/d/r").closing);
}

// Every operation of a poisoned registry answers with the lock's text or an empty result, and
// nothing changes any more.
TEST(DocumentCustody, APoisonedRegistryAnswersEveryOperationWithItsTextOrNothing) {
  auto windows = registry_with(2);
  auto& w = *windows;
  open_ordinary(w, "main", "/d/a");
  open_receiving(w, "workbench-1", "/d/r", "doc-r");
  // All records are made before the poisoning, since afterwards the registry can neither create
  // nor return them.
  auto pending = leave_pending(w, "main", "/d/p", "doc-p");
  auto lease = ReceivingWindowDocument{"workbench-1", "/d/r", "doc-r", owner("doc-r"), true};
  DesktopWindowsTestAccess::poison(w);

  const std::string poisoned(kPoisonedLockText);
  // The answers are gathered first and compared in one loop, so a wrong one is reported by
  // operation name and the rest are still checked.
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"allocate", outcome(w.allocate())},
      {"chrome", outcome(w.chrome("main"))},
      {"begin_update", outcome(w.begin_update("main"))},
      {"claim_document", outcome(w.claim_document("main", "/d/b"))},
      {"retain_pending_document", outcome(w.retain_pending_document("main", "/d/b", "x"))},
      {"require_current_draft_document", outcome(w.require_current_draft_document("main", "/d/a"))},
      {"receiving_document", outcome(w.receiving_document("workbench-1", "doc-r"))},
      {"retain_receiving_open",
       outcome(w.retain_receiving_open("main", "/d/a", "doc-a", owner("doc-a")))},
      {"clear_receiving_after_ordinary_open",
       outcome(w.clear_receiving_after_ordinary_open("main", "/d/a"))},
      {"retain_retired_receiving_open", outcome(w.retain_retired_receiving_open(lease))},
      {"require_retained_receiving_close", outcome(w.require_retained_receiving_close(lease))},
      {"release_closed_receiving_document", outcome(w.release_closed_receiving_document(lease))},
      {"document_copy_challenge", outcome(w.document_copy_challenge("main", "c"))},
      {"document_copy_issuance", outcome(w.document_copy_issuance("main", "i"))},
      {"retain_document_copy_issuance",
       outcome(w.retain_document_copy_issuance("main", "i", "/d/a", owner("doc-a"), false, "/c"))},
      {"complete_document_copy_issuance",
       outcome(w.complete_document_copy_issuance("main", "i", "c"))},
      {"document_copy_release_receipt", outcome(w.document_copy_release_receipt("main", "c"))},
      {"reserve_document_copy_release", outcome(w.reserve_document_copy_release("main", "c"))},
      {"complete_document_copy_release",
       outcome(w.complete_document_copy_release("main", "c", parse("{}")))},
      {"pin_document_copy_receiving",
       outcome(w.pin_document_copy_receiving("main", "c", "o", "/r"))},
      {"renew_document_copy_resumption",
       outcome(w.renew_document_copy_resumption("main", "o", "/d/a", owner("doc-a"), false))},
      {"pin_document_copy_resumption",
       outcome(w.pin_document_copy_resumption("main", "o", "/d/a", owner("doc-a"), false, "/r"))},
      {"claim_active_operation",
       outcome(w.claim_active_operation("main", "/d/a", identity(), stamp()))},
      {"lifecycle_document_claim",
       outcome(w.lifecycle_document_claim("main", "doc-p", pending.claim_id, std::nullopt))},
      {"verify_lifecycle_claim_effect",
       outcome(w.verify_lifecycle_claim_effect(pending, identity(), std::nullopt))},
      {"accept_lifecycle_document", outcome(w.accept_lifecycle_document(pending, "op"))},
  };
  for (const auto& [operation, answer] : answers) EXPECT_EQ(answer, poisoned) << operation;

  // The operations without a text answer nothing and change nothing.
  EXPECT_EQ(w.pending_document("/d/p"), std::nullopt);
  EXPECT_EQ(w.finish_document_open("main", "/d/a"), std::nullopt);
  EXPECT_EQ(w.retire_receiving_root("workbench-1", "/d/r"), std::nullopt);
  EXPECT_EQ(w.retired_receiving_document("/d/r"), std::nullopt);
  EXPECT_EQ(w.last_focused(), std::nullopt);
  // These four calls return nothing to compare, so the test only requires that they come back
  // normally on a poisoned registry.
  w.release_document("main", "/d/a");
  w.release_closed_pending_document(pending);
  w.focused("main");
  w.end_update("main");
  auto removed = w.remove_with_receiving("workbench-1");
  EXPECT_TRUE(removed.pending.empty());
  EXPECT_FALSE(removed.receiving);
  EXPECT_TRUE(w.remove("main").empty());
  // Three paths were held before the poisoning, yet the snapshot also reads as empty. An empty
  // snapshot therefore does not prove that nothing was held.
  EXPECT_EQ(w.custody(), CustodySnapshot{});
}

}  // namespace
}  // namespace vexo::desktop
