// Active operation claims, lifecycle claims and the native stamp check, in process against a
// real DesktopWindows.

#include <gtest/gtest.h>

#include <set>

#include "custody_fixture.hpp"
#include "windows/admission_rules.hpp"
#include "vexo/foundation/encoding.hpp"

namespace vexo::desktop {
namespace {

using namespace custody_test;

// Drives a real DesktopWindows through the claims an operation makes on a document: the checks of
// stamp and identity before an active claim, the lookups and verifications made later with that
// claim, and the acceptance that turns an unresolved document into an admitted one. In the large
// table a setup brings a registry into a state, an action returns its result as text, and that
// text is compared with the expected one, in some cases followed by a check of the custody after
// it. Order matters: a window must own a path as an ordinary document before it can claim an
// operation there, and a document must be pending before it can be admitted. Equality of custody()
// snapshots is how the tests show that a refusal left nothing behind.
const std::string kDigest(64, 'a');

// Two refusals are told apart. JSON that is not an object at all gives the missing text, while an
// object with a wrong, absent or additional member gives the changed text; even "{}" counts as
// changed.
TEST(NativeStamp, IsExactlyTwoEqualRevisionsAndADigest) {
  // The bound is exclusive, so the bound minus one is the last revision accepted and the bound
  // itself is the first one refused. The rows use both sides of it.
  const auto max_revision = std::to_string(kMaxStampRevisionExclusive - 1);
  const auto too_large = std::to_string(kMaxStampRevisionExclusive);
  // Splices the revisions in without quotes, so that a row can put any JSON there: -1, 3.0 or a
  // quoted "3" reach the check with their own type. The digest is the one value this lambda quotes
  // itself.
  auto text = [](std::string_view working, std::string_view archived, std::string_view digest) {
    return "{\"workingRevision\":" + std::string(working) +
           ",\"archivedRevision\":" + std::string(archived) + ",\"archiveSha256\":\"" +
           std::string(digest) + "\"}";
  };
  // The stamp is an owned string because text() returns a temporary; the expected text can be a
  // view, since it points at literals and named constants.
  struct Row {
    std::string stamp;
    std::string_view expected;
  };
  // Equality alone is not enough: 3.0 equals 3.0 and "3" equals "3", yet both are refused because
  // a revision must be an integer. The fourth row shows that the order of members does not matter.
  // The digest rows miss by one property at a time: case, one character fewer than 64, one more,
  // and a letter outside a to f.
  for (const auto& [given, expected] : std::vector<Row>{
           {text("3", "3", kDigest), "ok"},
           {text("0", "0", kDigest), "ok"},
           {text(max_revision, max_revision, kDigest), "ok"},
           {R"({"archiveSha256":")" + kDigest + R"(","archivedRevision":2,"workingRevision":2})",
            "ok"},
           {"null", kNativeStampMissingText},
           {"[3,3]", kNativeStampMissingText},
           {"\"stamp\"", kNativeStampMissingText},
           {text("3", "4", kDigest), kNativeStampChangedText},
           {text(too_large, too_large, kDigest), kNativeStampChangedText},
           {text("-1", "-1", kDigest), kNativeStampChangedText},
           {text("3.0", "3.0", kDigest), kNativeStampChangedText},
           {text("\"3\"", "\"3\"", kDigest), kNativeStampChangedText},
           {text("3", "3", std::string(64, 'A')), kNativeStampChangedText},
           {text("3", "3", std::string(63, 'a')), kNativeStampChangedText},
           {text("3", "3", std::string(65, 'a')), kNativeStampChangedText},
           {text("3", "3", std::string(63, 'a') + "g"), kNativeStampChangedText},
           {R"({"workingRevision":3,"archivedRevision":3})", kNativeStampChangedText},
           {R"({"workingRevision":3,"archivedRevision":3,"archiveSha256":")" + kDigest +
                R"(","extra":1})",
            kNativeStampChangedText},
           {"{}", kNativeStampChangedText},
       }) {
    SCOPED_TRACE(given);
    // outcome gives "ok" for success and the error's text for a refusal, which lets one column
    // hold both kinds of expectation.
    EXPECT_EQ(outcome(validate_native_stamp(parse(given))), expected);
  }
}

// The order of the checks is part of what is tested: with both arguments wrong, the stamp's
// refusal is the one reported.
TEST(ActiveOperations, ClaimsAreRefusedUnlessTheIdentityAndStampAreComplete) {
  // Exactly the longest field allowed, 256 bytes. One row passes it as it is and is accepted;
  // another appends a single "x" to make 257 and is refused.
  auto long_text = std::string(kMaxOperationIdentityFieldBytes, 'x');
  struct Row {
    std::string name;
    json::Value identity;
    json::Value stamp;
    std::string_view expected;
  };
  // Removes the member itself instead of giving it a wrong value, so that an absent document id is
  // tested apart from a numeric one. Both must give the same text.
  auto without_document = identity();
  std::erase_if(without_document.as_object(),
                [](const auto& member) { return member.first == "documentId"; });
  // An identity without a usable document id, because it is no object or the id is absent or not a
  // string, is missing; one with a document id but another defect is incomplete. The C1 row holds
  // the bytes c2 85, the UTF-8 form of U+0085: neither byte is below 0x20 or equal to 0x7f, so a
  // plain byte test for C0 and DEL would let it through.
  for (const auto& row : std::vector<Row>{
           {"the full identity", identity(), stamp(), "some"},
           {"fields of 256 bytes", with_member(identity(), "operationId", long_text), stamp(),
            "some"},
           {"a refused stamp comes first", parse("[]"), parse("7"), kNativeStampMissingText},
           {"a changed stamp", identity(), with_member(stamp(), "archivedRevision", 4),
            kNativeStampChangedText},
           {"not an object", parse(R"(["doc-a"])"), stamp(), kIdentityMissingText},
           {"a numeric document id", with_member(identity(), "documentId", 5), stamp(),
            kIdentityMissingText},
           {"no document id", without_document, stamp(), kIdentityMissingText},
           {"a sixth member", with_member(identity(), "extra", "x"), stamp(),
            kIdentityIncompleteText},
           {"an empty model id", with_member(identity(), "modelId", ""), stamp(),
            kIdentityIncompleteText},
           {"an operation id of 257 bytes", with_member(identity(), "operationId", long_text + "x"),
            stamp(), kIdentityIncompleteText},
           {"a C0 control", with_member(identity(), "expectedFileId", "a\x01"), stamp(),
            kIdentityIncompleteText},
           {"DEL", with_member(identity(), "expectedFileId", "a\x7f"), stamp(),
            kIdentityIncompleteText},
           {"a C1 control", with_member(identity(), "expectedFileId", "a\xc2\x85"), stamp(),
            kIdentityIncompleteText},
           {"a numeric revision", with_member(identity(), "expectedRevision", 7), stamp(),
            kIdentityIncompleteText},
       }) {
    SCOPED_TRACE(row.name);
    // A registry of its own for each row, since an accepted claim would otherwise still be there
    // for the rows after it.
    auto windows = registry_with();
    // Makes "main" the ordinary owner of the path, so that a refusal can come from the identity or
    // the stamp and not from ownership.
    open_ordinary(*windows, "main", "/d/a");
    auto before = windows->custody();
    EXPECT_EQ(outcome(windows->claim_active_operation("main", "/d/a", row.identity, row.stamp)),
              row.expected);
    // An accepted claim is recorded in the custody and so changes it; the comparison holds just
    // for refusals.
    if (row.expected != "some") {
      EXPECT_EQ(windows->custody(), before);
    }
  }
}

// Covers the kinds of claim a lifecycle step can present: unresolved, admitted and active. They
// follow different rules about the operation, the identity and the stamp, so most questions are
// put to more than one of them.
TEST(ActiveOperations, ClaimsAndLifecycle) {
  auto none = [](DesktopWindows&) {};
  // ASSERT_TRUE returns without a value, so it needs a lambda that returns void. When it fails it
  // leaves this setup, not the whole test.
  auto active = [](DesktopWindows& w) {
    open_ordinary(w, "main", "/d/a");
    ASSERT_TRUE(w.claim_active_operation("main", "/d/a", identity(), stamp()));
  };
  auto pending = [](DesktopWindows& w) { leave_pending(w, "main", "/d/a", "doc-a"); };
  // Admitted is reached by way of pending; "op-1" becomes the accepting operation that later
  // lookups and repeated acceptances are compared with.
  auto admitted = [](DesktopWindows& w) {
    auto record = leave_pending(w, "main", "/d/a", "doc-a");
    ASSERT_TRUE(w.accept_lifecycle_document(record, "op-1"));
  };
  // The window-admission record of "/d/a" as the fixture leaves it (two windows opened first).
  const PendingDocument admission{"/d/a", "main", "doc-a", "window-admission-2"};
  // Claim identifiers are random, so a case has to read the one it got. The result is a copy,
  // which stays comparable after the registry replaces or drops the claim; at() throws when the
  // path has no active claim.
  auto active_head = [](DesktopWindows& w) {
    return w.custody().active_operations.at("/d/a").document;
  };
  run_cases({
      {"a claim in a window that does not own the path", active,
       [](DesktopWindows& w) {
         return outcome(w.claim_active_operation("workbench-1", "/d/a", identity(), stamp()));
       },
       std::string(kNotOrdinaryOwnerText)},
      {"a claim over an unresolved document", pending,
       [](DesktopWindows& w) {
         // The same window holds the path here, but an unresolved document is not ordinary
         // ownership, so the refusal is the same as for a window that does not own it.
         return outcome(w.claim_active_operation("main", "/d/a", identity(), stamp()));
       },
       std::string(kNotOrdinaryOwnerText), unchanged},
      {"a claim repeated is the same claim", active,
       [&](DesktopWindows& w) {
         // "/d//a" must be taken as "/d/a". The comparison includes the random claim identifier,
         // so "same" means that no second claim was made.
         auto first = active_head(w);
         auto again = w.claim_active_operation("main", "/d//a", identity(), stamp());
         return again && *again == first ? "same" : "new";
       },
       "same", unchanged},
      {"a claim under a new stamp supersedes the old one", active,
       [&](DesktopWindows& w) {
         // The first claim has to be read before the second replaces it. Path and identity stay
         // the same and just the stamp differs, which is enough for a new identifier; the old
         // claim then fails verification.
         auto first = active_head(w);
         auto again = w.claim_active_operation("main", "/d/a", identity(), stamp(4));
         EXPECT_NE(again->claim_id, first.claim_id);
         return outcome(w.verify_lifecycle_claim_effect(first, identity(), std::nullopt));
       },
       std::string(kActiveClaimChangedText)},
      {"an unresolved claim is found whatever the operation", pending,
       [](DesktopWindows& w) {
         return outcome(w.lifecycle_document_claim("main", "doc-a", "window-admission-2", "any"));
       },
       "some"},
      {"a lifecycle claim of a closed window", pending,
       [](DesktopWindows& w) {
         // The admission identifier is the right one, so the closed window alone causes the
         // refusal.
         return outcome(w.lifecycle_document_claim("workbench-9", "doc-a", "window-admission-2",
                                                   std::nullopt));
       },
       std::string(kWindowClosedText)},
      {"a lifecycle claim under another admission", pending,
       [](DesktopWindows& w) {
         return outcome(
             w.lifecycle_document_claim("main", "doc-a", "window-admission-9", std::nullopt));
       },
       std::string(kAdmissionChangedText)},
      {"an admitted claim is found without an operation", admitted,
       [](DesktopWindows& w) {
         // With the next two cases this fixes the rule for admitted claims: no operation is
         // accepted, "op-1" is accepted because it admitted the document, and "op-2" is refused.
         return outcome(
             w.lifecycle_document_claim("main", "doc-a", "window-admission-2", std::nullopt));
       },
       "some"},
      {"an admitted claim is found with its accepting operation", admitted,
       [](DesktopWindows& w) {
         return outcome(w.lifecycle_document_claim("main", "doc-a", "window-admission-2", "op-1"));
       },
       "some"},
      {"an admitted claim is not found with another operation", admitted,
       [](DesktopWindows& w) {
         return outcome(w.lifecycle_document_claim("main", "doc-a", "window-admission-2", "op-2"));
       },
       std::string(kAdmissionChangedText)},
      {"an admitted claim whose path was released", admitted,
       [](DesktopWindows& w) {
         // The answer speaks of the path and not of a changed admission: admission and ownership
         // are tested separately, and losing the folder is enough to refuse.
         w.release_document("main", "/d/a");
         return outcome(
             w.lifecycle_document_claim("main", "doc-a", "window-admission-2", std::nullopt));
       },
       std::string(kNoLongerOwnsPathText)},
      {"an active claim is found by its operation", active,
       [&](DesktopWindows& w) {
         auto head = active_head(w);
         auto found = w.lifecycle_document_claim("main", "doc-a", head.claim_id, "op-1");
         return found && *found == head ? "found" : "lost";
       },
       "found"},
      {"an active claim is not found without an operation", active,
       [&](DesktopWindows& w) {
         // Unlike an admitted claim, an active one must be asked for with its operation; leaving
         // it out is refused although the identifier is correct.
         return outcome(
             w.lifecycle_document_claim("main", "doc-a", active_head(w).claim_id, std::nullopt));
       },
       std::string(kAdmissionChangedText)},
      {"an admission claim verifies whatever the identity", pending,
       [&](DesktopWindows& w) {
         // An empty identity and a foreign stamp would both fail for an active claim. An admission
         // claim carries neither, so they are not compared.
         return outcome(w.verify_lifecycle_claim_effect(admission, parse("{}"), stamp(9)));
       },
       "ok"},
      {"an active claim verifies its own identity and stamp", active,
       [&](DesktopWindows& w) {
         return outcome(w.verify_lifecycle_claim_effect(active_head(w), identity(), stamp()));
       },
       "ok"},
      {"an active claim verifies without a stamp", active,
       [&](DesktopWindows& w) {
         // Without a stamp the stamp comparison is skipped, but the identity is still compared, as
         // the next case shows.
         return outcome(w.verify_lifecycle_claim_effect(active_head(w), identity(), std::nullopt));
       },
       "ok"},
      {"an active claim with another identity", active,
       [&](DesktopWindows& w) {
         return outcome(
             w.verify_lifecycle_claim_effect(active_head(w), identity("op-2"), std::nullopt));
       },
       std::string(kCertificateChangedText)},
      {"an active claim with another stamp", active,
       [&](DesktopWindows& w) {
         return outcome(w.verify_lifecycle_claim_effect(active_head(w), identity(), stamp(4)));
       },
       std::string(kCertificateChangedText)},
      {"an active claim that was released", active,
       [&](DesktopWindows& w) {
         // Read before the release, because afterwards there is no active claim at the path for
         // active_head to find.
         auto head = active_head(w);
         w.release_document("main", "/d/a");
         return outcome(w.verify_lifecycle_claim_effect(head, identity(), std::nullopt));
       },
       std::string(kActiveClaimChangedText)},
      {"accepting an unresolved document admits it", pending,
       [&](DesktopWindows& w) { return outcome(w.accept_lifecycle_document(admission, "op-1")); },
       "ok",
       [&](const auto&, const auto& after) {
         // Accepting moves the record: it leaves pending, enters admitted together with its
         // operation, and the window keeps the folder throughout.
         EXPECT_TRUE(after.pending.empty());
         EXPECT_EQ(after.admitted.at("/d/a"), (AdmittedDocument{admission, "op-1"}));
         EXPECT_EQ(after.opens, opens({{"/d/a", "main"}}));
       }},
      {"accepting again with the same operation", admitted,
       [&](DesktopWindows& w) { return outcome(w.accept_lifecycle_document(admission, "op-1")); },
       "ok", unchanged},
      {"accepting again with another operation", admitted,
       [&](DesktopWindows& w) { return outcome(w.accept_lifecycle_document(admission, "op-2")); },
       std::string(kAdmittedReceiptChangedText), unchanged},
      {"accepting for a closed window", pending,
       [&](DesktopWindows& w) {
         w.remove("main");
         return outcome(w.accept_lifecycle_document(admission, "op-1"));
       },
       std::string(kDocumentOwnerChangedText)},
      {"accepting a claim that is not pending", pending,
       [&](DesktopWindows& w) {
         // Window, path and document stay right and just the claim identifier differs, so a stale
         // receipt cannot admit the document that is pending now.
         auto other = admission;
         other.claim_id = "window-admission-9";
         return outcome(w.accept_lifecycle_document(other, "op-1"));
       },
       std::string(kPendingAdmissionChangedText), unchanged},
      {"accepting an active claim with its operation", active,
       [&](DesktopWindows& w) {
         // For an active claim, accepting is a check without effect: the claim stays active and is
         // not moved to the admitted documents.
         return outcome(w.accept_lifecycle_document(active_head(w), "op-1"));
       },
       "ok", unchanged},
      {"accepting an active claim with another operation", active,
       [&](DesktopWindows& w) {
         return outcome(w.accept_lifecycle_document(active_head(w), "op-2"));
       },
       std::string(kActiveWindowOperationChangedText), unchanged},
      {"an unresolved path drops its active claim", active,
       [](DesktopWindows& w) {
         // A path is not active and unresolved at once, so recording it as unresolved has to take
         // the active claim away.
         return outcome(w.retain_pending_document("main", "/d/a", "doc-a"));
       },
       "registered",
       [](const auto&, const auto& after) { EXPECT_TRUE(after.active_operations.empty()); }},
      {"a new unresolved record of an admitted path drops the admission", admitted,
       [](DesktopWindows& w) {
         return outcome(w.retain_pending_document("main", "/d/a", "doc-a"));
       },
       "registered",
       [](const auto&, const auto& after) {
         // The admission must go when the path becomes unresolved again; otherwise the old receipt
         // would still be honoured beside the new pending record.
         EXPECT_TRUE(after.admitted.empty());
         EXPECT_EQ(after.pending.size(), 1u);
       }},
      {"nothing is claimed in an empty registry", none,
       [](DesktopWindows& w) {
         return outcome(w.lifecycle_document_claim("main", "doc-a", "window-admission-2", "op"));
       },
       std::string(kAdmissionChangedText)},
  });
}

TEST(ActiveOperations, ClaimIdentifiersAreRandomAndOfOneForm) {
  auto windows = registry_with();
  open_ordinary(*windows, "main", "/d/a");
  // A claim needs the ordinary owner of its path, so the second window gets a folder of its own.
  open_ordinary(*windows, "workbench-1", "/d/b");
  auto a = windows->claim_active_operation("main", "/d/a", identity(), stamp());
  auto b =
      windows->claim_active_operation("workbench-1", "/d/b", identity("op-1", "doc-b"), stamp());
  ASSERT_TRUE(a && b);
  for (const auto& claim : {*a, *b}) {
    // The total length is fixed, prefix included, and what follows the prefix must be lowercase
    // hex.
    EXPECT_EQ(claim.claim_id.size(), 81u);
    EXPECT_TRUE(claim.claim_id.starts_with(kActiveOperationPrefix));
    EXPECT_TRUE(
        is_lower_hex(std::string_view(claim.claim_id).substr(kActiveOperationPrefix.size())));
  }
  EXPECT_NE(a->claim_id, b->claim_id);
  // The random identifier is taken from the claim itself, so this compares the path, window and
  // document.
  EXPECT_EQ(*a, (PendingDocument{"/d/a", "main", "doc-a", a->claim_id}));
}

TEST(ActiveOperations, ThirtyTwoActiveClaimsAreTheCap) {
  auto windows = registry_with();
  auto& w = *windows;
  // Runs to the cap inclusive, opening 33 folders from /a/0 to /a/32. The extra one is owned too,
  // so its claim can fail on the cap alone.
  for (std::size_t i = 0; i <= kMaxActiveOperations; ++i) {
    (void)w.claim_document("main", "/a/" + std::to_string(i));
  }
  for (std::size_t i = 0; i < kMaxActiveOperations; ++i) {
    ASSERT_TRUE(w.claim_active_operation("main", "/a/" + std::to_string(i), identity(), stamp()));
  }
  auto before = w.custody();
  // "/a/32" is the folder opened beyond the cap; this literal has to follow kMaxActiveOperations
  // if that changes.
  EXPECT_EQ(outcome(w.claim_active_operation("main", "/a/32", identity(), stamp())),
            kActiveOperationCapacityText);
  EXPECT_EQ(w.custody(), before);
  // A path that holds a claim may be claimed anew.
  EXPECT_EQ(outcome(w.claim_active_operation("main", "/a/0", identity("op-2"), stamp())), "some");
  // Claiming /a/0 anew took no further slot, so the count is still 32. This release brings it to
  // 31, and /a/32 then fits.
  w.release_document("main", "/a/1");
  EXPECT_EQ(outcome(w.claim_active_operation("main", "/a/32", identity(), stamp())), "some");
}

TEST(ActiveOperations, ThirtyTwoAdmittedDocumentsAreTheCap) {
  auto windows = registry_with();
  auto& w = *windows;
  std::vector<PendingDocument> records;
  // Leaves 33 documents pending, one more than can be admitted, so the pending records must not be
  // limited by the admitted cap.
  for (std::size_t i = 0; i <= kMaxAdmittedDocuments; ++i) {
    records.push_back(leave_pending(w, "main", "/p/" + std::to_string(i), "doc"));
  }
  for (std::size_t i = 0; i < kMaxAdmittedDocuments; ++i) {
    ASSERT_TRUE(w.accept_lifecycle_document(records[i], "op"));
  }
  auto before = w.custody();
  EXPECT_EQ(outcome(w.accept_lifecycle_document(records.back(), "op")), kAdmittedCapacityText);
  EXPECT_EQ(w.custody(), before);
  // The refused document has to stay pending, or the acceptance could not be tried again once
  // there is room.
  EXPECT_TRUE(w.pending_document(records.back().path));
  (void)w.finish_document_open("main", "/p/0");  // drops the window's admitted documents
  // The same record is accepted without being left pending anew: the earlier refusal did not use
  // it up.
  EXPECT_EQ(outcome(w.accept_lifecycle_document(records.back(), "op")), "ok");
}

}  // namespace
}  // namespace vexo::desktop
