// Receiving leases of the window registry: admission after an open, serving, clean-up custody
// and its cap, in process against a real DesktopWindows.

#include <gtest/gtest.h>

#include "custody_fixture.hpp"

namespace vexo::desktop {
namespace {

using namespace custody_test;

// Follows a receiving lease through its life in a real DesktopWindows. A window claims a folder,
// retain_receiving_open makes the lease live, retiring marks it closing while the folder stays
// held, and releasing the closed lease frees both. The steps depend on that order, and most cases
// take one of them too early, from the wrong window or with a lease that differs in one field.
// Cases that name a lease build it with lease_of, which makes the owner record before it moves the
// document identifier away.
ReceivingWindowDocument lease_of(std::string window, fs::path path, std::string document_id,
                                 bool closing, std::string_view incarnation = kIncarnation) {
  auto record_owner = owner(document_id, incarnation);
  return {std::move(window), std::move(path), std::move(document_id), std::move(record_owner),
          closing};
}

// The lease of "doc-r" in "main" as retired, carrying another document identifier.
ReceivingWindowDocument renamed_lease() {
  // The owner record was built from "doc-r" and keeps that name, so the lease differs from the
  // retained one in the document_id field alone.
  auto lease = lease_of("main", "/d/r", "doc-r", true);
  lease.document_id = "doc-x";
  return lease;
}

TEST(ReceivingCustody, OwnerRecordsThatAreNotExactlyTheAuthenticatedOwnerAreRefused) {
  // Each record breaks the form in one way: uppercase hex, a hyphen left out, a digit too few, a
  // letter that is not hex, an additional member, another document, a numeric or absent document
  // id, and an array in place of an object.
  for (std::string_view record : {
           R"({"documentId":"doc","incarnation":"0F8E3C2A-5B7D-4E91-A3C6-2D4F6B8A9C01"})",
           R"({"documentId":"doc","incarnation":"0f8e3c2a5b7d-4e91-a3c6-2d4f6b8a9c01"})",
           R"({"documentId":"doc","incarnation":"0f8e3c2a-5b7d-4e91-a3c6-2d4f6b8a9c0"})",
           R"({"documentId":"doc","incarnation":"0f8e3c2a-5b7d-4e91-a3c6-2d4f6b8a9c0g"})",
           R"({"documentId":"doc","incarnation":"0f8e3c2a-5b7d-4e91-a3c6-2d4f6b8a9c01","x":1})",
           R"({"documentId":"other","incarnation":"0f8e3c2a-5b7d-4e91-a3c6-2d4f6b8a9c01"})",
           R"({"documentId":7,"incarnation":"0f8e3c2a-5b7d-4e91-a3c6-2d4f6b8a9c01"})",
           R"({"incarnation":"0f8e3c2a-5b7d-4e91-a3c6-2d4f6b8a9c01"})",
           R"(["doc","0f8e3c2a-5b7d-4e91-a3c6-2d4f6b8a9c01"])",
       }) {
    SCOPED_TRACE(record);
    auto windows = registry_with(1);
    // The window must own the folder first; otherwise the open would be refused with the same text
    // for lack of ownership and the record would not be tested.
    ASSERT_EQ(outcome(windows->claim_document("main", "/d/r")), "none");
    auto before = windows->custody();
    EXPECT_EQ(outcome(windows->retain_receiving_open("main", "/d/r", "doc", parse(record))),
              kReceivingOpenChangedText);
    EXPECT_EQ(windows->custody(), before);
  }
}

// The cases are grouped as serving, admission and clean-up, and most start from a live lease, a
// closing one or nothing.
TEST(ReceivingCustody, Leases) {
  auto none = [](DesktopWindows&) {};
  auto main_receives = [](DesktopWindows& w) { open_receiving(w, "main", "/d/r", "doc-r"); };
  // Closing, but not yet released: the lease and the folder are both still in the registry.
  auto main_retired = [](DesktopWindows& w) {
    open_receiving(w, "main", "/d/r", "doc-r");
    ASSERT_TRUE(w.retire_receiving_root("main", "/d/r"));
  };
  // Equal in every field to the lease main_retired leaves behind, so it serves both as the receipt
  // of a close and as the expected record. The lambdas capture it by reference, which is sound
  // because run_cases is called while it is in scope.
  auto retired_lease = lease_of("main", "/d/r", "doc-r", true);
  run_cases({
      // Serving.
      {"a closed window is told so", none,
       [](DesktopWindows& w) { return outcome(w.receiving_document("workbench-7", "doc-r")); },
       std::string(kReceivingWindowClosedText)},
      {"a window without leases works on an ordinary document", main_receives,
       [](DesktopWindows& w) { return outcome(w.receiving_document("workbench-1", "doc-r")); },
       "none"},
      {"a live lease is served", main_receives,
       [](DesktopWindows& w) { return outcome(w.receiving_document("main", "doc-r")); }, "some"},
      {"a closing lease is not served", main_retired,
       [](DesktopWindows& w) { return outcome(w.receiving_document("main", "doc-r")); },
       std::string(kReceivingClosingText)},
      {"another document identifier is not served", main_receives,
       [](DesktopWindows& w) { return outcome(w.receiving_document("main", "doc-x")); },
       std::string(kReceivingClosingText)},
      {"a lease whose path became unresolved is not served",
       [](DesktopWindows& w) {
         // The lease is made first and the folder becomes unresolved afterwards. "/d/r/" with its
         // trailing slash must be taken as the same folder, or the lease would still be served.
         open_receiving(w, "main", "/d/r", "doc-r");
         ASSERT_TRUE(w.retain_pending_document("main", "/d/r/", "doc-r"));
       },
       [](DesktopWindows& w) { return outcome(w.receiving_document("main", "doc-r")); },
       std::string(kReceivingWindowChangedText)},
      // Admission.
      {"the same open retained again is accepted", main_receives,
       [](DesktopWindows& w) {
         // Repeating an open with the same owner is harmless, also when the path is written
         // "/d//r"; no second lease appears.
         return outcome(w.retain_receiving_open("main", "/d//r", "doc-r", owner("doc-r")));
       },
       "ok", unchanged},
      {"a new incarnation must wait for the exact close", main_receives,
       [](DesktopWindows& w) {
         // The document is the same but its incarnation is not. The old one has to be closed
         // before a new one may take the folder.
         return outcome(
             w.retain_receiving_open("main", "/d/r", "doc-r", owner("doc-r", kOtherIncarnation)));
       },
       std::string(kReceivingReadmissionText), unchanged},
      {"a closing lease is not readmitted", main_retired,
       [](DesktopWindows& w) {
         // Even the identical owner is refused once the lease is closing: a close under way is not
         // undone by another open.
         return outcome(w.retain_receiving_open("main", "/d/r", "doc-r", owner("doc-r")));
       },
       std::string(kReceivingReadmissionText), unchanged},
      {"an open the window does not own is refused",
       [](DesktopWindows& w) { ASSERT_EQ(outcome(w.claim_document("main", "/d/r")), "none"); },
       [](DesktopWindows& w) {
         return outcome(w.retain_receiving_open("workbench-1", "/d/r", "doc-r", owner("doc-r")));
       },
       std::string(kReceivingOpenChangedText), unchanged},
      {"an ordinary open of a free folder replaces nothing",
       [](DesktopWindows& w) { ASSERT_EQ(outcome(w.claim_document("main", "/d/a")), "none"); },
       [](DesktopWindows& w) {
         return outcome(w.clear_receiving_after_ordinary_open("main", "/d/a"));
       },
       "ok", unchanged},
      {"an ordinary open waits for a live lease's close", main_receives,
       [](DesktopWindows& w) {
         // The window owns the folder itself, yet the live lease still stands in the way. The next
         // case shows that retiring it does not help; the lease has to be released.
         return outcome(w.clear_receiving_after_ordinary_open("main", "/d/r"));
       },
       std::string(kOrdinaryReplacesReceivingText), unchanged},
      {"an ordinary open waits for a retired lease's close", main_retired,
       [](DesktopWindows& w) {
         return outcome(w.clear_receiving_after_ordinary_open("main", "/d/r"));
       },
       std::string(kOrdinaryReplacesReceivingText), unchanged},
      {"an ordinary open by a window that does not own the folder", main_receives,
       [](DesktopWindows& w) {
         // The folder carries a lease here as well, but the text is the one about ownership, so
         // that is what is reported first.
         return outcome(w.clear_receiving_after_ordinary_open("workbench-1", "/d/r"));
       },
       std::string(kOrdinaryOpenChangedText), unchanged},
      // Clean-up.
      {"retiring a root marks it closing", main_receives,
       [](DesktopWindows& w) { return outcome(w.retire_receiving_root("main", "/d/r/")); }, "some",
       [](const auto&, const auto& after) {
         // Retiring changes the flag and keeps the folder with its window, so no other window can
         // claim it before the close is complete.
         EXPECT_TRUE(after.receiving_documents.at("/d/r").closing);
         EXPECT_EQ(after.opens, opens({{"/d/r", "main"}}));
       }},
      {"a retired root is retired again", main_retired,
       [](DesktopWindows& w) { return outcome(w.retire_receiving_root("main", "/d/r")); }, "some",
       unchanged},
      {"another window cannot retire the root", main_receives,
       [](DesktopWindows& w) { return outcome(w.retire_receiving_root("workbench-1", "/d/r")); },
       "none", unchanged},
      {"a live lease is not in clean-up custody", main_receives,
       [](DesktopWindows& w) { return outcome(w.retired_receiving_document("/d/r")); }, "none"},
      {"a retired lease is found for a retry", main_retired,
       [](DesktopWindows& w) { return outcome(w.retired_receiving_document("/d/./r")); }, "some"},
      {"finishing another open retires the window's leases", main_receives,
       [](DesktopWindows& w) {
         // The ordinary open is of another folder. Finishing it retires the receiving lease this
         // window still holds on "/d/r" and returns it, so the caller knows which document to
         // close.
         EXPECT_EQ(outcome(w.claim_document("main", "/d/a")), "none");
         auto retired = w.finish_document_open("main", "/d/a");
         return retired && retired->size() == 1 && retired->front().closing ? "retired" : "kept";
       },
       "retired",
       [](const auto&, const auto& after) {
         // Both folders remain held: the finished open and the retired lease that waits for its
         // close.
         EXPECT_EQ(after.opens, opens({{"/d/a", "main"}, {"/d/r", "main"}}));
       }},
      {"an unadopted open enters clean-up custody", none,
       [&](DesktopWindows& w) { return outcome(w.retain_retired_receiving_open(retired_lease)); },
       "ok",
       [&](const auto&, const auto& after) {
         // The folder was not claimed before. Custody records the window as its holder together
         // with the lease, so it is kept from others during the clean-up.
         EXPECT_EQ(after.opens, opens({{"/d/r", "main"}}));
         EXPECT_EQ(after.receiving_documents.at("/d/r"), retired_lease);
       }},
      {"an unadopted open must be closing", none,
       [](DesktopWindows& w) {
         // The registry is empty, so nothing else holds the folder; the closing flag being false
         // is enough for this refusal.
         return outcome(w.retain_retired_receiving_open(lease_of("main", "/d/r", "doc-r", false)));
       },
       std::string(kCleanupOtherOwnerText), unchanged},
      {"an unadopted open of another window's folder", main_receives,
       [](DesktopWindows& w) {
         return outcome(
             w.retain_retired_receiving_open(lease_of("workbench-1", "/d/r", "doc-r", true)));
       },
       std::string(kCleanupOtherOwnerText), unchanged},
      {"an unadopted open of an unresolved folder",
       [](DesktopWindows& w) { leave_pending(w, "main", "/d/r", "doc-r"); },
       [&](DesktopWindows& w) { return outcome(w.retain_retired_receiving_open(retired_lease)); },
       std::string(kCleanupOtherOwnerText), unchanged},
      {"an unadopted open over a lease of another owner", main_receives,
       [](DesktopWindows& w) {
         // Window, path and document match and the new lease is closing, but the incarnation
         // differs. Clean-up custody must not overwrite the lease of another owner.
         return outcome(w.retain_retired_receiving_open(
             lease_of("main", "/d/r", "doc-r", true, kOtherIncarnation)));
       },
       std::string(kCleanupLeaseReplacedText), unchanged},
      {"a close is required of the exact lease", main_retired,
       [&](DesktopWindows& w) {
         return outcome(w.require_retained_receiving_close(retired_lease));
       },
       "ok"},
      {"a close of another document identifier is refused", main_retired,
       [](DesktopWindows& w) {
         // Asking for a close compares the document identifier too, unlike the release further
         // down, which accepts this same lease.
         return outcome(w.require_retained_receiving_close(renamed_lease()));
       },
       std::string(kCleanupChangedText)},
      {"a close of a live lease is refused", main_receives,
       [](DesktopWindows& w) {
         // This is the live lease exactly as the registry holds it, so the refusal comes from its
         // not being closing.
         return outcome(
             w.require_retained_receiving_close(lease_of("main", "/d/r", "doc-r", false)));
       },
       std::string(kCleanupChangedText)},
      {"a close of nothing is refused", none,
       [&](DesktopWindows& w) {
         return outcome(w.require_retained_receiving_close(retired_lease));
       },
       std::string(kCleanupMissingText)},
      {"an acknowledged close releases the lease and the folder", main_retired,
       [&](DesktopWindows& w) {
         return outcome(w.release_closed_receiving_document(retired_lease));
       },
       "ok",
       [](const auto&, const auto& after) {
         // Lease and ownership go together; leaving either behind would keep the folder blocked.
         EXPECT_TRUE(after.opens.empty());
         EXPECT_TRUE(after.receiving_documents.empty());
       }},
      {"the release does not compare the document identifier", main_retired,
       [](DesktopWindows& w) {
         // The owner record still matches, and that together with the closing state is enough for
         // the release.
         return outcome(w.release_closed_receiving_document(renamed_lease()));
       },
       "ok"},
      {"the release of a replaced lease is refused", main_retired,
       [](DesktopWindows& w) {
         // A completion that arrives for another incarnation must not free the folder under the
         // lease that is there now.
         return outcome(w.release_closed_receiving_document(
             lease_of("main", "/d/r", "doc-r", true, kOtherIncarnation)));
       },
       std::string(kCloseCompletionReplacedText), unchanged},
      {"the release of a live lease is refused", main_receives,
       [](DesktopWindows& w) {
         // An equal record is again not enough: a lease that was not retired cannot be released.
         return outcome(
             w.release_closed_receiving_document(lease_of("main", "/d/r", "doc-r", false)));
       },
       std::string(kCloseCompletionReplacedText), unchanged},
      {"the release of nothing is refused", none,
       [&](DesktopWindows& w) {
         return outcome(w.release_closed_receiving_document(retired_lease));
       },
       std::string(kCleanupMissingText)},
  });
}

TEST(ReceivingCustody, ReleasedFolderIsFreeForAnotherWindow) {
  auto windows = registry_with(2);
  open_receiving(*windows, "main", "/d/r", "doc-r");
  auto retired = windows->retire_receiving_root("main", "/d/r");
  ASSERT_TRUE(retired);
  // Even the window that holds the folder cannot turn it into an ordinary one between retiring and
  // release.
  EXPECT_EQ(outcome(windows->clear_receiving_after_ordinary_open("main", "/d/r")),
            kOrdinaryReplacesReceivingText);
  // Uses the lease that retiring returned, since the release needs the closing record. Another
  // window can claim the folder from here on.
  ASSERT_TRUE(windows->release_closed_receiving_document(*retired));
  EXPECT_EQ(outcome(windows->claim_document("workbench-1", "/d/r")), "none");
  EXPECT_EQ(outcome(windows->clear_receiving_after_ordinary_open("workbench-1", "/d/r")), "ok");
}

TEST(ReceivingCustody, ThirtyTwoLeasesAreTheCap) {
  auto windows = registry_with(2);
  // Odd numbers go to "main" and even ones to "workbench-1", so the cap is shown to count the
  // leases of all windows together. It also makes "main" the owner of /r/1, which the steps below
  // rely on.
  for (std::size_t i = 0; i < kMaxReceivingLeases; ++i) {
    open_receiving(*windows, i % 2 ? "main" : "workbench-1", "/r/" + std::to_string(i),
                   "doc-" + std::to_string(i));
  }
  // A path that holds a lease is not counted against the cap.
  EXPECT_EQ(outcome(windows->retain_receiving_open("main", "/r/1", "doc-1", owner("doc-1"))), "ok");
  // Claiming a folder is not limited by the lease cap. Owning it first means that the refusal
  // below is about capacity.
  ASSERT_EQ(outcome(windows->claim_document("main", "/r/new")), "none");
  auto before = windows->custody();
  EXPECT_EQ(outcome(windows->retain_receiving_open("main", "/r/new", "doc-n", owner("doc-n"))),
            kReceivingCapacityText);
  // Clean-up custody shares the same cap but reports it with a text of its own.
  EXPECT_EQ(
      outcome(windows->retain_retired_receiving_open(lease_of("main", "/r/other", "doc-o", true))),
      kCleanupCapacityText);
  EXPECT_EQ(windows->custody(), before);
  // A lease that is retired again in clean-up custody is still counted as held.
  auto retired = windows->retire_receiving_root("main", "/r/1");
  ASSERT_TRUE(retired);
  // The registry is still full here; this succeeds because the path already has its slot and takes
  // no second one.
  EXPECT_EQ(outcome(windows->retain_retired_receiving_open(*retired)), "ok");
  // Retiring gave no room back; this release does. The count falls from 32 to 31, and the open
  // refused above, whose folder "main" still holds, is then accepted.
  ASSERT_TRUE(windows->release_closed_receiving_document(*retired));
  EXPECT_EQ(outcome(windows->retain_receiving_open("main", "/r/new", "doc-n", owner("doc-n"))),
            "ok");
}

}  // namespace
}  // namespace vexo::desktop
