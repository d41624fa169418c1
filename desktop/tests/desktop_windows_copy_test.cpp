// Copy custody of the window registry: issuances, challenges, release receipts, continuations,
// their caps and their retirement, and the pinning and resumption of prepared copies, in
// process against a real DesktopWindows.

#include <gtest/gtest.h>

#include "custody_fixture.hpp"

namespace vexo::desktop {
namespace {

using namespace custody_test;

// The copied document of most cases: "/d/a", open in "main" as "doc-a".
const fs::path kWindowsCopyRoot = "/d/a";

// The destination is built from the issuance id, so two issuances never share one by accident. The
// `false` selects the ordinary route, as opposed to a Receiving copy.
void retain(DesktopWindows& w, const std::string& issuance, std::string_view window = "main",
            const fs::path& root = kWindowsCopyRoot, std::string_view document_id = "doc-a") {
  auto retained = w.retain_document_copy_issuance(window, issuance, root, owner(document_id), false,
                                                  "/copies/" + issuance);
  // A throw leaves the calling test as well, whereas a googletest ASSERT would return from this
  // helper alone and let the case go on with a broken setup.
  if (!retained) throw std::runtime_error("fixture issuance refused: " + retained.error());
}

// A live capture: an issuance completed with its challenge.
void capture(DesktopWindows& w, const std::string& issuance, const std::string& challenge,
             std::string_view window = "main", const fs::path& root = kWindowsCopyRoot,
             std::string_view document_id = "doc-a") {
  // The order matters, since completing an issuance that was never retained is refused.
  retain(w, issuance, window, root, document_id);
  auto completed = w.complete_document_copy_issuance(window, issuance, challenge);
  if (!completed) throw std::runtime_error("fixture capture refused: " + completed.error());
}

// The runtime host's release receipt; `extra` members are appended as given.
json::Value receipt(std::string_view challenge, bool prepared, json::Object extra = {},
                    json::Value document_owner = owner("doc-a")) {
  // The four members that the tests treat as required come first, in a fixed order. One test
  // compares the written text of a receipt, so the order counts there.
  json::Object members{{"released", json::Value(true)},
                       {"prepared", json::Value(prepared)},
                       {"challengeId", json::Value(challenge)},
                       {"documentOwner", std::move(document_owner)}};
  // Nothing is replaced here: an extra with the name of an existing member would stand beside it.
  // Rows that change a member use with_member instead.
  for (auto& member : extra) members.push_back(std::move(member));
  return json::Value(std::move(members));
}

// The receipt is unprepared and names the owner "doc-a", so this helper fits only captures of that
// document. The window may differ, but the owner may not.
void release(DesktopWindows& w, const std::string& challenge, std::string_view window = "main") {
  auto released = w.complete_document_copy_release(window, challenge, receipt(challenge, false));
  if (!released) throw std::runtime_error("fixture release refused: " + released.error());
}

void open_a(DesktopWindows& w) {
  open_ordinary(w, "main", kWindowsCopyRoot);
}

// "/d/a" open with the live capture "c1" of issuance "i1".
void captured(DesktopWindows& w) {
  open_a(w);
  capture(w, "i1", "c1");
}

// The same capture pinned to "op-1" at "/recv/1".
void pinned(DesktopWindows& w) {
  captured(w);
  // Googletest's ASSERT returns from this helper only, so the caller goes on after a failed pin,
  // with the failure recorded.
  ASSERT_TRUE(w.pin_document_copy_receiving("main", "c1", "op-1", "/recv/1"));
}

// Each row gives a name, a setup, the operation under test, the expected outcome as text and,
// where present, a check that compares custody before and after the operation. The outcome text is
// "ok", "some", "none" or the error itself.
TEST(CopyCustody, IssuancesChallengesAndReleases) {
  // The issuance is held but has no challenge yet.
  auto issued = [](DesktopWindows& w) {
    open_a(w);
    retain(w, "i1");
  };
  // Here the claim is gone, while the issuance, marked released, and the receipt are both still
  // held.
  auto released = [](DesktopWindows& w) {
    captured(w);
    release(w, "c1");
  };
  // The operations under test, in "main" unless named.
  auto complete = [](std::string issuance, std::string challenge, std::string window = "main") {
    // The inner lambda runs after the outer one has returned, so it copies the ids; references to
    // the parameters would dangle.
    return [=](DesktopWindows& w) {
      return outcome(w.complete_document_copy_issuance(window, issuance, challenge));
    };
  };
  auto challenge = [](std::string id, std::string window = "main") {
    return [=](DesktopWindows& w) { return outcome(w.document_copy_challenge(window, id)); };
  };
  run_cases({
      {"the same issuance retained twice is one", issued,
       [](DesktopWindows& w) {
         // Both paths are spelled differently from the first call, "/d//a/" for "/d/a" and a
         // trailing slash on the destination, and still count as the same issuance. A retry may
         // therefore differ in spelling but not in meaning.
         return outcome(w.retain_document_copy_issuance("main", "i1", "/d//a/", owner("doc-a"),
                                                        false, "/copies/i1/"));
       },
       "ok", unchanged},
      {"an issuance under the same id with another destination", issued,
       [](DesktopWindows& w) {
         // Only the destination differs from the retained issuance, and that is enough for a
         // mismatch. The first issuance stays as it was.
         return outcome(w.retain_document_copy_issuance("main", "i1", kWindowsCopyRoot, owner("doc-a"), false,
                                                        "/copies/elsewhere"));
       },
       std::string(kIssuanceMismatchText), unchanged},
      {"an issuance for a document the window does not hold", open_a,
       [](DesktopWindows& w) {
         // The setup opens the document in "main" only, so "workbench-1" cannot issue a copy of
         // it.
         return outcome(w.retain_document_copy_issuance("workbench-1", "i1", kWindowsCopyRoot, owner("doc-a"),
                                                        false, "/c"));
       },
       std::string(kCopyIncarnationStaleText), unchanged},
      {"an ordinary issuance over a Receiving document",
       [](DesktopWindows& w) { open_receiving(w, "main", kWindowsCopyRoot, "doc-a"); },
       [](DesktopWindows& w) {
         // The owner matches and only the route flag is wrong: an ordinary copy may not borrow a
         // document held under a Receiving lease.
         return outcome(
             w.retain_document_copy_issuance("main", "i1", kWindowsCopyRoot, owner("doc-a"), false, "/c"));
       },
       std::string(kOrdinaryCopyBorrowsReceivingText), unchanged},
      {"a Receiving issuance under another owner",
       [](DesktopWindows& w) { open_receiving(w, "main", kWindowsCopyRoot, "doc-a"); },
       [](DesktopWindows& w) {
         // The document id is the same but the incarnation differs, so the id alone does not prove
         // ownership.
         return outcome(w.retain_document_copy_issuance(
             "main", "i1", kWindowsCopyRoot, owner("doc-a", kOtherIncarnation), true, "/c"));
       },
       std::string(kReceivingCopyOwnerChangedText), unchanged},
      {"a Receiving issuance under the lease's owner",
       [](DesktopWindows& w) { open_receiving(w, "main", kWindowsCopyRoot, "doc-a"); },
       [](DesktopWindows& w) {
         return outcome(
             w.retain_document_copy_issuance("main", "i1", kWindowsCopyRoot, owner("doc-a"), true, "/c"));
       },
       "ok"},
      {"completing twice with the same challenge", captured, complete("i1", "c1"), "ok", unchanged},
      {"completing with another challenge", captured, complete("i1", "c2"),
       std::string(kIssuanceReleasedText), unchanged},
      {"completing an unknown issuance", open_a, complete("i9", "c1"),
       std::string(kIssuanceNotPinnedText), unchanged},
      {"completing in another window", captured, complete("i1", "c1", "workbench-1"),
       std::string(kCopyIncarnationStaleText), unchanged},
      {"a challenge held for another destination",
       [](DesktopWindows& w) {
         // "c1" already belongs to "i1" with the destination "/copies/i1". Completing "i2", whose
         // destination is "/copies/i2", with that challenge would bind one challenge to two
         // copies.
         open_a(w);
         capture(w, "i1", "c1");
         retain(w, "i2");
       },
       complete("i2", "c1"), std::string(kChallengeOtherOwnerText), unchanged},
      {"a retained challenge is read", captured, challenge("c1"), "some"},
      {"an unknown challenge", captured, challenge("c2"), std::string(kChallengeNotRetainedText)},
      {"another window's challenge", captured, challenge("c1", "workbench-1"),
       std::string(kChallengeWindowStaleText)},
      {"a challenge whose document became unresolved",
       [](DesktopWindows& w) {
         open_a(w);
         capture(w, "i1", "c1");
         // The claim was valid when it was captured. Marking the document pending afterwards is
         // enough to refuse the challenge, so the state of the document is judged at each read and
         // not just at capture.
         ASSERT_TRUE(w.retain_pending_document("main", kWindowsCopyRoot, "doc-a"));
       },
       challenge("c1"), std::string(kChallengeWindowStaleText)},
      {"an unknown issuance is nothing", captured,
       [](DesktopWindows& w) { return outcome(w.document_copy_issuance("main", "i9")); }, "none"},
      {"another window's issuance is refused", captured,
       [](DesktopWindows& w) { return outcome(w.document_copy_issuance("workbench-1", "i1")); },
       std::string(kCopyIncarnationStaleText)},
      {"a capture is reserved for release", captured,
       [](DesktopWindows& w) { return outcome(w.reserve_document_copy_release("main", "c1")); },
       "some"},
      {"a missing capture is not reserved", captured,
       [](DesktopWindows& w) { return outcome(w.reserve_document_copy_release("main", "c2")); },
       std::string(kCaptureMissingText)},
      {"an unpinned release drops the capture and keeps the receipt", captured,
       [](DesktopWindows& w) {
         return outcome(w.complete_document_copy_release("main", "c1", receipt("c1", false)));
       },
       "ok",
       [](const auto&, const auto& after) {
         // The claim disappears, but the receipt stays under its challenge and the issuance stays
         // marked as released. Both are needed to answer a repeated request after the release.
         EXPECT_TRUE(after.claims.empty());
         EXPECT_EQ(after.release_receipts.at("c1").receipt, receipt("c1", false));
         EXPECT_TRUE(after.issuances.at("i1").released);
       }},
      {"a released capture answers with its receipt", released,
       [](DesktopWindows& w) {
         // The answer has two levels, an error or a value that may be empty. Both are tested
         // before use, so either failure gives "nothing" and fails the row without a bad
         // dereference.
         auto retained = w.document_copy_release_receipt("main", "c1");
         return retained && *retained ? json::write_compact((*retained)->receipt) : "nothing";
       },
       json::write_compact(receipt("c1", false))},
      {"a released issuance cannot be completed again", released, complete("i1", "c1"),
       std::string(kIssuanceReleasedText), unchanged},
      {"a release without a capture", open_a,
       [](DesktopWindows& w) {
         // The document is open but nothing was captured, so the receipt answers no known
         // challenge and must not be stored.
         return outcome(w.complete_document_copy_release("main", "c1", receipt("c1", false)));
       },
       std::string(kCaptureAcknowledgementOrphanText), unchanged},
      {"a pinned release becomes a prepared continuation", pinned,
       [](DesktopWindows& w) {
         // The receipt has to repeat the operation and the root of the pin; the receipt table
         // below covers the mismatches.
         return outcome(w.complete_document_copy_release(
             "main", "c1",
             receipt("c1", true, {{"operationId", "op-1"}, {"receivingRoot", "/recv/1"}})));
       },
       "ok",
       [](const auto&, const auto& after) {
         // The claim moves from the key "c1" to "resume/op-1", so there is still exactly one. The
         // size is asserted first because the lookup by key throws when the entry is missing.
         ASSERT_EQ(after.claims.size(), 1u);
         const auto& continuation = after.claims.at("resume/op-1");
         EXPECT_TRUE(continuation.prepared);
         EXPECT_FALSE(continuation.retired);
         EXPECT_EQ(continuation.preparation, (CopyPreparation{"op-1", "/recv/1"}));
       }},
      {"a continuation is not a capture release",
       [](DesktopWindows& w) {
         // The setup runs through the whole release, so the claim under test is already a
         // continuation and no longer a capture.
         open_a(w);
         capture(w, "i1", "c1");
         ASSERT_TRUE(w.pin_document_copy_receiving("main", "c1", "op-1", "/recv/1"));
         ASSERT_TRUE(w.complete_document_copy_release(
             "main", "c1",
             receipt("c1", true, {{"operationId", "op-1"}, {"receivingRoot", "/recv/1"}})));
       },
       [](DesktopWindows& w) {
         // The key "resume/op-1" does exist among the claims. The refusal rests on the kind of
         // claim, which is why it differs from the text for a missing capture.
         return outcome(w.reserve_document_copy_release("main", "resume/op-1"));
       },
       std::string(kResumptionNotCaptureText)},
      {"a conflicting continuation keeps the receipt and drops the challenge",
       [](DesktopWindows& w) {
         // "op-1" already has a continuation at "/recv/other" when a capture is pinned to the same
         // operation at "/recv/1". Pinning lets this pass, and the conflict appears only when the
         // release tries to store its continuation under the same key.
         open_a(w);
         ASSERT_TRUE(w.pin_document_copy_resumption("main", "op-1", kWindowsCopyRoot, owner("doc-a"), false,
                                                    "/recv/other"));
         capture(w, "i1", "c1");
         ASSERT_TRUE(w.pin_document_copy_receiving("main", "c1", "op-1", "/recv/1"));
       },
       [](DesktopWindows& w) {
         return outcome(w.complete_document_copy_release(
             "main", "c1",
             receipt("c1", true, {{"operationId", "op-1"}, {"receivingRoot", "/recv/1"}})));
       },
       std::string(kReleasedContinuationConflictText),
       [](const auto& before, const auto& after) {
         // Unlike the other refused releases here, this one changes custody. The capture has
         // ended, so its claim goes, and its receipt and released issuance are recorded; the older
         // continuation is kept untouched.
         EXPECT_FALSE(after.claims.contains("c1"));
         EXPECT_EQ(after.claims.at("resume/op-1"), before.claims.at("resume/op-1"));
         EXPECT_TRUE(after.release_receipts.contains("c1"));
         EXPECT_TRUE(after.issuances.at("i1").released);
       }},
      {"closing the document retires its copy custody",
       [](DesktopWindows& w) {
         // The setup holds one of each kind before the close: an unpinned capture, a pinned one, a
         // released one with its receipt, and an issuance without a challenge.
         open_a(w);
         capture(w, "i1", "c1");
         capture(w, "i2", "c2");
         ASSERT_TRUE(w.pin_document_copy_receiving("main", "c2", "op-2", "/recv/2"));
         capture(w, "i3", "c3");
         release(w, "c3");
         retain(w, "i4");
       },
       [](DesktopWindows& w) {
         w.release_document("main", kWindowsCopyRoot);
         return outcome(w.document_copy_challenge("main", "c2"));
       },
       std::string(kChallengeWindowStaleText),
       [](const auto&, const auto& after) {
         // Only the pinned capture outlives the close, because it can still be resumed. It is
         // marked retired, so its challenge is refused although the claim exists.
         ASSERT_EQ(after.claims.size(), 1u);
         EXPECT_TRUE(after.claims.at("c2").prepared);
         EXPECT_TRUE(after.claims.at("c2").retired);
         EXPECT_TRUE(after.issuances.empty());
         EXPECT_TRUE(after.release_receipts.empty());
       }},
      {"a Receiving copy stops being current once its lease closes",
       [](DesktopWindows& w) {
         open_receiving(w, "main", kWindowsCopyRoot, "doc-a");
         ASSERT_TRUE(
             w.retain_document_copy_issuance("main", "i1", kWindowsCopyRoot, owner("doc-a"), true, "/c"));
         // Retiring the lease also drops the issuance made under it, before the operation under
         // test runs.
         ASSERT_TRUE(w.retire_receiving_root("main", kWindowsCopyRoot));
       },
       [](DesktopWindows& w) {
         return outcome(
             w.retain_document_copy_issuance("main", "i2", kWindowsCopyRoot, owner("doc-a"), true, "/c2"));
       },
       std::string(kReceivingCopyOwnerChangedText),
       [](const auto& before, const auto& after) {
         // The first check shows that the setup had already cleared "i1"; the second shows that
         // the refused "i2" added nothing.
         EXPECT_TRUE(after.issuances.empty());
         EXPECT_EQ(after, before);
       }},
      {"an ordinary capture stops being current once its root is leased",
       [](DesktopWindows& w) {
         open_a(w);
         capture(w, "i1", "c1");
         // The capture was made on the ordinary route, and leasing the same root afterwards makes
         // it stale, although window, root and owner have not changed.
         ASSERT_TRUE(w.retain_receiving_open("main", kWindowsCopyRoot, "doc-a", owner("doc-a")));
       },
       [](DesktopWindows& w) { return outcome(w.reserve_document_copy_release("main", "c1")); },
       std::string(kOrdinaryCopyBorrowsReceivingText)},
      {"finishing another open retires all of the window's copies",
       [](DesktopWindows& w) {
         open_a(w);
         capture(w, "i1", "c1");
         // The claim on "/d/b" only starts the second open. The copies of "/d/a" are retired when
         // that open finishes, in the operation under test.
         ASSERT_EQ(outcome(w.claim_document("main", "/d/b")), "none");
       },
       [](DesktopWindows& w) { return outcome(w.finish_document_open("main", "/d/b")); }, "none",
       [](const auto&, const auto& after) {
         // The window now holds "/d/b" alone, so both the claim and the issuance for "/d/a" are
         // gone.
         EXPECT_TRUE(after.claims.empty());
         EXPECT_TRUE(after.issuances.empty());
         EXPECT_EQ(after.opens, opens({{"/d/b", "main"}}));
       }},
      {"closing the window removes all its copy custody, continuations included",
       [](DesktopWindows& w) {
         open_a(w);
         capture(w, "i1", "c1");
         ASSERT_TRUE(w.pin_document_copy_receiving("main", "c1", "op-1", "/recv/1"));
         w.release_document("main", kWindowsCopyRoot);  // now a retired continuation
         // The document has to be open again before a resumption can be pinned, so the window ends
         // up with a retired continuation and a live one.
         open_a(w);
         ASSERT_TRUE(w.pin_document_copy_resumption("main", "op-2", kWindowsCopyRoot, owner("doc-a"), false,
                                                    "/recv/2"));
         // A second window with its own capture serves as a control: removing "main" must leave it
         // alone.
         open_ordinary(w, "workbench-1", "/d/w");
         capture(w, "w1", "wc1", "workbench-1", "/d/w", "doc-w");
       },
       [](DesktopWindows& w) {
         // The number of pending entries is turned into text because the expected outcomes are
         // strings.
         return std::to_string(w.remove_with_receiving("main").pending.size());
       },
       "0",
       [](const auto&, const auto& after) {
         // One claim and one issuance remain, both of "workbench-1". Both continuations of "main",
         // the retired and the live one, went with the window.
         ASSERT_EQ(after.claims.size(), 1u);
         EXPECT_TRUE(after.claims.contains("wc1"));
         EXPECT_EQ(after.issuances.size(), 1u);
       }},
  });
}

// Each receipt against a capture pinned to "op-1" at "/recv/1" or an unpinned one.
TEST(CopyCustody, ReleaseReceipts) {
  struct Row {
    std::string name;
    // Decides whether the capture is pinned before the release, and so which preparation the
    // receipt has to agree with.
    bool pinned;
    json::Value receipt;
    std::string_view expected;
  };
  auto op = [](std::string_view id) { return json::Member{"operationId", json::Value(id)}; };
  auto root = [](json::Value value) { return json::Member{"receivingRoot", std::move(value)}; };
  auto member = [](std::string name, json::Value value) {
    return json::Member{std::move(name), std::move(value)};
  };
  // The owner is parsed from text with the incarnation first, to show that owners are compared by
  // their members and not by their order.
  auto reordered_owner =
      parse(R"({"incarnation":")" + std::string(kIncarnation) + R"(","documentId":"doc-a"})");
  // The value is taken by copy, so the erased member is missing only from the returned receipt.
  auto without = [](json::Value value, std::string_view name) {
    std::erase_if(value.as_object(), [&](const auto& m) { return m.first == name; });
    return value;
  };

  // The refusals come in two kinds. A receipt with a missing, extra, wrongly typed or foreign
  // member is incomplete; a well-formed one that disagrees with the pin has changed the
  // preparation. The operation alone is not enough for a prepared release, and "/recv//1" is
  // refused for "/recv/1" because the root is matched as text, although pinning accepts other
  // spellings of the same path.
  std::vector<Row> rows = {
      {"an unprepared release", false, receipt("c1", false), "ok"},
      {"explicit nulls", false,
       receipt("c1", false, {member("operationId", nullptr), root(nullptr)}), "ok"},
      {"a certain preparation flag", false,
       receipt("c1", false, {member("preparationUncertain", false)}), "ok"},
      {"the owner's members in another order", false, receipt("c1", false, {}, reordered_owner),
       "ok"},
      {"an extra member", false, receipt("c1", false, {member("note", "x")}),
       kReceiptIncompleteText},
      {"not released", false, with_member(receipt("c1", false), "released", false),
       kReceiptIncompleteText},
      {"no released member", false, without(receipt("c1", false), "released"),
       kReceiptIncompleteText},
      {"no prepared member", false, without(receipt("c1", false), "prepared"),
       kReceiptIncompleteText},
      {"prepared as text", false, with_member(receipt("c1", false), "prepared", "false"),
       kReceiptIncompleteText},
      {"another challenge", false, receipt("c2", false), kReceiptIncompleteText},
      {"no challenge", false, without(receipt("c1", false), "challengeId"), kReceiptIncompleteText},
      {"another owner", false, receipt("c1", false, {}, owner("doc-a", kOtherIncarnation)),
       kReceiptIncompleteText},
      {"no owner", false, without(receipt("c1", false), "documentOwner"), kReceiptIncompleteText},
      {"an uncertain flag as text", false,
       receipt("c1", false, {member("preparationUncertain", "yes")}), kReceiptIncompleteText},
      {"not an object", false, parse(R"(["c1"])"), kReceiptIncompleteText},
      {"an operation for an unpinned capture", false, receipt("c1", false, {op("op-1")}),
       kReceiptChangedPreparationText},
      {"prepared without a pin", false, receipt("c1", true), kReceiptChangedPreparationText},
      {"uncertain without a pin", false,
       receipt("c1", false, {member("preparationUncertain", true)}),
       kReceiptChangedPreparationText},
      {"the pinned preparation", true, receipt("c1", true, {op("op-1"), root("/recv/1")}), "ok"},
      {"the pinned preparation, uncertain", true,
       receipt("c1", false, {op("op-1"), root("/recv/1"), member("preparationUncertain", true)}),
       "ok"},
      {"the pinned operation, neither prepared nor uncertain", true,
       receipt("c1", false, {op("op-1"), root("/recv/1")}), kReceiptChangedPreparationText},
      {"another operation", true, receipt("c1", true, {op("op-2"), root("/recv/1")}),
       kReceiptChangedPreparationText},
      {"another root", true, receipt("c1", true, {op("op-1"), root("/recv/2")}),
       kReceiptChangedPreparationText},
      {"the root spelled as another path text", true,
       receipt("c1", true, {op("op-1"), root("/recv//1")}), kReceiptChangedPreparationText},
      {"no root", true, receipt("c1", true, {op("op-1")}), kReceiptChangedPreparationText},
      {"a pinned capture released unprepared", true, receipt("c1", false), "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own registry, since an accepted release leaves a receipt and a released
    // issuance behind.
    auto windows = registry_with();
    open_a(*windows);
    capture(*windows, "i1", "c1");
    if (row.pinned) {
      ASSERT_TRUE(windows->pin_document_copy_receiving("main", "c1", "op-1", "/recv/1"));
    }
    auto before = windows->custody();
    EXPECT_EQ(outcome(windows->complete_document_copy_release("main", "c1", row.receipt)),
              row.expected);
    auto after = windows->custody();
    if (row.expected != "ok") {
      // A refused receipt must leave no trace, so the capture can still be released with a correct
      // one.
      EXPECT_EQ(after, before);
      continue;
    }
    // The receipt is kept as it was given, explicit nulls included, beside a snapshot of the claim
    // taken before the release removed it.
    EXPECT_EQ(after.release_receipts.at("c1").receipt, row.receipt);
    EXPECT_EQ(after.release_receipts.at("c1").claim, before.claims.at("c1"));
    EXPECT_FALSE(after.claims.contains("c1"));
    // The continuation follows the pin and not the receipt's flag: a pinned capture released
    // unprepared still leaves "resume/op-1".
    EXPECT_EQ(after.claims.contains("resume/op-1"), row.pinned);
  }
}

// A receiving root that is not UTF-8 cannot be named by text in a receipt.
TEST(CopyCustody, AReceiptNamesARootThatIsNotUtf8OnlyByLeavingItOut) {
  // The second value holds the bytes EF BF BD, the UTF-8 form of the replacement character U+FFFD.
  // A lossy conversion of the pinned root would give the same text, so accepting it would let one
  // name stand for many roots.
  for (const auto& [given, expected] : std::vector<std::pair<json::Value, std::string_view>>{
           {json::Value(), "ok"},
           {json::Value("/recv/\xef\xbf\xbd"), kReceiptChangedPreparationText},
       }) {
    auto windows = registry_with();
    open_a(*windows);
    capture(*windows, "i1", "c1");
    // The byte FF never occurs in valid UTF-8, so this path is a legal file name that JSON text
    // cannot carry.
    ASSERT_TRUE(windows->pin_document_copy_receiving("main", "c1", "op-1", "/recv/\xff"));
    auto with_root = receipt("c1", true, {{"operationId", "op-1"}});
    // A null stands for leaving the member out altogether, not for writing a null root.
    if (!given.is_null()) with_root.set("receivingRoot", given);
    EXPECT_EQ(outcome(windows->complete_document_copy_release("main", "c1", with_root)), expected);
  }
}

TEST(CopyCustody, EightCapturesMayBeInFlight) {
  auto windows = registry_with();
  auto& w = *windows;
  open_a(w);
  // The seven are deliberately mixed: "i0" to "i3" are completed captures and "i4" to "i6" are
  // bare issuances. The cap counts both kinds together.
  for (int i = 0; i < 4; ++i) capture(w, "i" + std::to_string(i), "c" + std::to_string(i));
  for (int i = 4; i < 7; ++i) retain(w, "i" + std::to_string(i));
  // Seven in flight: the eighth is accepted, the ninth refused.
  retain(w, "i7");
  auto before = w.custody();
  EXPECT_EQ(
      outcome(w.retain_document_copy_issuance("main", "i8", kWindowsCopyRoot, owner("doc-a"), false, "/c/8")),
      kLiveIssuanceCapacityText);
  // The refused ninth must not stay behind as a half-made issuance.
  EXPECT_EQ(w.custody(), before);
  // Completing moves a capture from the issuances to the challenges: still eight.
  ASSERT_TRUE(w.complete_document_copy_issuance("main", "i7", "c7"));
  // "i7" now has a challenge but still takes one place. If completion freed a place, "i8" would be
  // accepted here.
  EXPECT_EQ(
      outcome(w.retain_document_copy_issuance("main", "i8", kWindowsCopyRoot, owner("doc-a"), false, "/c/8")),
      kLiveIssuanceCapacityText);
  // A release is what frees a place: seven remain in flight, and the same "i8" that was refused
  // twice now fits.
  release(w, "c0");
  EXPECT_EQ(
      outcome(w.retain_document_copy_issuance("main", "i8", kWindowsCopyRoot, owner("doc-a"), false, "/c/8")),
      "ok");
}

// A renewal moves a capture away from its challenge while its issuance stays bound to it; the
// issuance's challenge is then taken again only while fewer than eight captures are live.
TEST(CopyCustody, EightLiveChallengesAreTheCap) {
  // The two runs stand on either side of the cap. Seven others leave one place for "c0"; eight
  // others leave none.
  for (std::size_t live_others : {kMaxLiveCopyCaptures - 1, kMaxLiveCopyCaptures}) {
    SCOPED_TRACE(live_others);
    auto windows = registry_with();
    auto& w = *windows;
    open_a(w);
    capture(w, "i0", "c0");
    ASSERT_TRUE(w.pin_document_copy_receiving("main", "c0", "op-0", "/recv/0"));
    // The renewal turns the pinned capture into a continuation, so "c0" stops counting as live
    // while "i0" remains unreleased. This is what lets the loop below add up to eight more
    // captures.
    ASSERT_TRUE(w.renew_document_copy_resumption("main", "op-0", kWindowsCopyRoot, owner("doc-a"), false));
    for (std::size_t i = 1; i <= live_others; ++i) {
      capture(w, "i" + std::to_string(i), "c" + std::to_string(i));
    }
    auto before = w.custody();
    // The issuance is completed with the challenge it already had. Any other would be refused for
    // that reason and would never reach the cap.
    auto completed = w.complete_document_copy_issuance("main", "i0", "c0");
    if (live_others < kMaxLiveCopyCaptures) {
      EXPECT_EQ(outcome(completed), "ok");
      // The claim is made again under its challenge, which brings the live captures to exactly
      // eight.
      EXPECT_TRUE(w.custody().claims.contains("c0"));
    } else {
      EXPECT_EQ(outcome(completed), kLiveChallengeCapacityText);
      // Accepting would have made nine, so the refusal leaves both the issuances and the claims as
      // they were.
      EXPECT_EQ(w.custody(), before);
    }
  }
}

TEST(CopyCustody, CopyUnitsCapAtOneHundredTwentyEight) {
  auto windows = registry_with();
  auto& w = *windows;
  open_a(w);
  // 63 released captures hold 126 units: each receipt counts with its issuance.
  for (int i = 0; i < 63; ++i) {
    // Each capture is released before the next begins, so the limit of eight in flight is never
    // reached and only the total can refuse.
    capture(w, "i" + std::to_string(i), "c" + std::to_string(i));
    release(w, "c" + std::to_string(i));
  }
  EXPECT_EQ(w.custody().release_receipts.size(), 63u);
  EXPECT_EQ(outcome(w.retain_document_copy_issuance("main", "i63", kWindowsCopyRoot, owner("doc-a"), false,
                                                    "/c/63")),
            "ok");
  // 128 units held, nothing live: the next issuance is refused.
  auto before = w.custody();
  // Only "i63" is still without a release at this point, far below eight, so the answer has to be
  // the text of the unit cap and not that of the live cap.
  EXPECT_EQ(outcome(w.retain_document_copy_issuance("main", "i64", kWindowsCopyRoot, owner("doc-a"), false,
                                                    "/c/64")),
            kCopyUnitsCapacityText);
  EXPECT_EQ(w.custody(), before);
  // Closing the document frees them.
  w.release_document("main", kWindowsCopyRoot);
  // The window must hold the document again, because an issuance without an open document is
  // refused as stale.
  open_a(w);
  EXPECT_EQ(outcome(w.retain_document_copy_issuance("main", "i64", kWindowsCopyRoot, owner("doc-a"), false,
                                                    "/c/64")),
            "ok");
}

TEST(CopyCustody, OneHundredTwentyEightContinuationsAreTheCap) {
  auto windows = registry_with();
  auto& w = *windows;
  open_a(w);
  // A pinned capture counts against the continuations already, since its release will turn into
  // one. It therefore takes the first of the 128 places.
  capture(w, "i-pinned", "c-pinned");
  ASSERT_TRUE(w.pin_document_copy_receiving("main", "c-pinned", "op-pinned", "/recv/p"));
  // This second capture stays unpinned and takes no place; it is used below to try a new pin at
  // the cap.
  capture(w, "i-free", "c-free");
  // The loop runs from 1 to 126, which together with the pinned capture makes 127.
  for (std::size_t i = 1; i < kMaxCopyContinuations - 1; ++i) {
    ASSERT_TRUE(w.pin_document_copy_resumption("main", "op-" + std::to_string(i), kWindowsCopyRoot,
                                               owner("doc-a"), false, "/recv/r"));
  }
  // 127 held: the 128th is accepted.
  EXPECT_EQ(outcome(w.pin_document_copy_resumption("main", "op-127", kWindowsCopyRoot, owner("doc-a"), false,
                                                   "/recv/r")),
            "ok");
  auto before = w.custody();
  EXPECT_EQ(outcome(w.pin_document_copy_resumption("main", "op-128", kWindowsCopyRoot, owner("doc-a"), false,
                                                   "/recv/r")),
            kContinuationCapacityText);
  // Pinning is refused up front, before any preparation begins, because a full table would leave
  // the later release with nowhere to put its continuation. The text differs from that of a
  // refused resumption.
  EXPECT_EQ(outcome(w.pin_document_copy_receiving("main", "c-free", "op-x", "/recv/x")),
            kContinuationCapacityBeforePreparationText);
  // An already pinned capture may be pinned again; a continuation already held is accepted.
  EXPECT_EQ(outcome(w.pin_document_copy_receiving("main", "c-pinned", "op-pinned", "/recv/p")),
            "ok");
  EXPECT_EQ(outcome(w.pin_document_copy_resumption("main", "op-1", kWindowsCopyRoot, owner("doc-a"), false,
                                                   "/recv/r")),
            "ok");
  // Two refusals and two repeats together leave custody exactly as it was with 128 held.
  EXPECT_EQ(w.custody(), before);
}

TEST(CopyResumption, PinningAndRenewal) {
  // The pinned capture retired when the document closed, then the document reopened.
  auto retired_and_reopened = [](DesktopWindows& w) {
    pinned(w);
    w.release_document("main", kWindowsCopyRoot);
    open_a(w);
  };
  // This continuation is pinned directly, without a capture or a release before it, and it is
  // live.
  auto resumed = [](DesktopWindows& w) {
    open_a(w);
    ASSERT_TRUE(
        w.pin_document_copy_resumption("main", "op-1", kWindowsCopyRoot, owner("doc-a"), false, "/recv/1"));
  };
  // The operations under test: "main" unless named, "op-1" on the ordinary route.
  auto pin = [](std::string challenge, std::string operation, fs::path receiving_root,
                std::string window = "main") {
    // The arguments are copied into the returned operation, which runs only after the setup of its
    // row.
    return [=](DesktopWindows& w) {
      return outcome(w.pin_document_copy_receiving(window, challenge, operation, receiving_root));
    };
  };
  // The route flag has the meaning it has for an issuance: `false` is ordinary and `true` is
  // Receiving. The offered owner is the one the renewed claim will carry.
  auto renew = [](json::Value offered, std::string window = "main", bool route = false,
                  std::string operation = "op-1") {
    return [=](DesktopWindows& w) {
      return outcome(w.renew_document_copy_resumption(window, operation, kWindowsCopyRoot, offered, route));
    };
  };
  // The document root can be given in another spelling, which the row that pins a resumption twice
  // uses with "/d/a/".
  auto resume = [](fs::path receiving_root, fs::path root = kWindowsCopyRoot, std::string window = "main") {
    return [=](DesktopWindows& w) {
      return outcome(w.pin_document_copy_resumption(window, "op-1", root, owner("doc-a"), false,
                                                    receiving_root));
    };
  };
  // A retired claim accepts a new incarnation of the same document, but only in its own window and
  // on its own route, and the offered owner must have exactly its two members with a non-empty
  // incarnation. A live continuation keeps the owner it has. When nothing is pinned to the
  // operation the answer is "none", which is not an error.
  run_cases({
      {"pinning a capture", captured, pin("c1", "op-1", "/recv/1"), "ok",
       [](const auto&, const auto& after) {
         EXPECT_EQ(after.claims.at("c1").preparation, (CopyPreparation{"op-1", "/recv/1"}));
       }},
      {"pinning again to the same operation and root", pinned, pin("c1", "op-1", "/recv//1/"), "ok",
       unchanged},
      {"pinning to another operation", pinned, pin("c1", "op-2", "/recv/1"),
       std::string(kChallengePinnedElsewhereText), unchanged},
      {"pinning to another root", pinned, pin("c1", "op-1", "/recv/2"),
       std::string(kChallengePinnedElsewhereText), unchanged},
      {"pinning an unknown challenge", captured, pin("c9", "op-1", "/recv/1"),
       std::string(kChallengeNotRetainedText), unchanged},
      {"pinning another window's challenge", captured, pin("c1", "op-1", "/recv/1", "workbench-1"),
       std::string(kChallengeWindowStaleText), unchanged},
      {"renewing without copy custody", open_a, renew(owner("doc-a")), "none", unchanged},
      {"renewing an operation nothing is pinned to", pinned,
       renew(owner("doc-a"), "main", false, "op-2"), "none", unchanged},
      {"a retired capture renewed under a new incarnation", retired_and_reopened,
       renew(owner("doc-a", kOtherIncarnation)), "some",
       [](const auto&, const auto& after) {
         // The claim moves from "c1" to "resume/op-1" instead of being copied, so one entry
         // remains. The owner is replaced and the retired mark cleared, while the operation and
         // the receiving root stay as they were pinned.
         ASSERT_EQ(after.claims.size(), 1u);
         const auto& renewed = after.claims.at("resume/op-1");
         EXPECT_TRUE(renewed.prepared);
         EXPECT_FALSE(renewed.retired);
         EXPECT_EQ(renewed.document_owner, owner("doc-a", kOtherIncarnation));
         EXPECT_EQ(renewed.preparation, (CopyPreparation{"op-1", "/recv/1"}));
       }},
      {"a live continuation keeps its owner", resumed, renew(owner("doc-a", kOtherIncarnation)),
       std::string(kLiveContinuationOwnerText), unchanged},
      {"a live continuation renewed with its own owner", resumed, renew(owner("doc-a")), "some",
       unchanged},
      {"a replacement owner with a third member", retired_and_reopened,
       renew(with_member(owner("doc-a", kOtherIncarnation), "extra", true)),
       std::string(kPreparedCopyChangedText), unchanged},
      {"a replacement owner with an empty incarnation", retired_and_reopened,
       renew(owner("doc-a", "")), std::string(kPreparedCopyChangedText), unchanged},
      {"a replacement owner of another document", retired_and_reopened,
       renew(owner("doc-b", kOtherIncarnation)), std::string(kPreparedCopyChangedText), unchanged},
      {"a renewal by another window", retired_and_reopened, renew(owner("doc-a"), "workbench-1"),
       std::string(kPreparedCopyChangedText), unchanged},
      {"a renewal on another route", retired_and_reopened, renew(owner("doc-a"), "main", true),
       std::string(kPreparedCopyChangedText), unchanged},
      {"a renewal before the document is open again",
       [](DesktopWindows& w) {
         open_a(w);
         capture(w, "i1", "c1");
         ASSERT_TRUE(w.pin_document_copy_receiving("main", "c1", "op-1", "/recv/1"));
         // The document is closed and not opened again, so the offered owner, though well formed,
         // belongs to no open document. The answer is staleness and not a changed copy.
         w.release_document("main", kWindowsCopyRoot);
       },
       renew(owner("doc-a", kOtherIncarnation)), std::string(kCopyIncarnationStaleText), unchanged},
      {"two claims pinned to one operation",
       [](DesktopWindows& w) {
         // Two different challenges may be pinned to one operation, even at the same root. A
         // renewal could not tell which of them to continue, so it refuses and keeps both.
         open_a(w);
         capture(w, "i1", "c1");
         capture(w, "i2", "c2");
         ASSERT_TRUE(w.pin_document_copy_receiving("main", "c1", "op-1", "/recv/1"));
         ASSERT_TRUE(w.pin_document_copy_receiving("main", "c2", "op-1", "/recv/1"));
       },
       renew(owner("doc-a")), std::string(kConflictingContinuationsText), unchanged},
      {"pinning a resumption twice", resumed, resume("/recv/1", "/d/a/"), "ok", unchanged},
      {"a resumption with another receiving root", resumed, resume("/recv/2"),
       std::string(kResumptionMismatchText), unchanged},
      {"a resumption over a retired continuation",
       [](DesktopWindows& w) {
         open_a(w);
         ASSERT_TRUE(w.pin_document_copy_resumption("main", "op-1", kWindowsCopyRoot, owner("doc-a"), false,
                                                    "/recv/1"));
         // Closing the document retires the continuation and reopening does not undo that. The
         // resumption below has the same arguments as the first and is still refused, since a
         // retired claim comes back only through a renewal.
         w.release_document("main", kWindowsCopyRoot);
         open_a(w);
       },
       resume("/recv/1"), std::string(kResumptionMismatchText), unchanged},
      {"a resumption of a document the window does not hold", open_a,
       resume("/recv/1", kWindowsCopyRoot, "workbench-1"), std::string(kNoLongerOwnsActiveDocumentText),
       unchanged},
  });
}

}  // namespace
}  // namespace vexo::desktop
