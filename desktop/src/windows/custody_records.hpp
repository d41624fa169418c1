#pragma once

// The records of document custody that the window registry keeps for each workbench window:
// opens, unresolved and admitted documents, active operation claims, Receiving leases and copy
// custody. The operations on them are methods of DesktopWindows (window_registry.hpp); this
// header holds what they store, how its keys compare, their caps and their texts.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vexo/foundation/json.hpp"

namespace vexo::desktop {

// --- Keys ------------------------------------------------------------------------------------

// Document paths compare as file-system paths, component by component and without touching the
// file system: repeated separators, a trailing separator and "." inside the path make no
// difference ("/d/a", "/d/a/", "/d//a" and "/d/./a" are one key), while ".." is kept as it is,
// since it may cross a link. The document commands hand in canonical paths; custody never
// resolves them.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

struct PathKeyHash {
  std::size_t operator()(const std::filesystem::path& path) const noexcept;
};
struct PathKeyEqual {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const noexcept {
    return same_path(a, b);
  }
};
template <class V>
using PathMap = std::unordered_map<std::filesystem::path, V, PathKeyHash, PathKeyEqual>;

// Identifiers chosen by the front end or the runtime host, looked up by view.
struct TextKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextKeyHash, std::equal_to<>>;

// A custody refusal: one of the texts below.
inline std::unexpected<std::string> custody_error(std::string_view text) {
  return std::unexpected(std::string(text));
}

// JSON values compare structurally: the same members whatever their order, equal values.
bool same_json(const json::Value& a, const json::Value& b);

// --- Records ---------------------------------------------------------------------------------

// A document that a window holds under a claim: an unresolved document ("window-admission-{n}"),
// the head of an active operation claim ("active-operation-" and 64 hexadecimal digits), or the
// record of an accepted admission.
struct PendingDocument {
  std::filesystem::path path;
  std::string window;
  std::string document_id;
  std::string claim_id;
  friend bool operator==(const PendingDocument&, const PendingDocument&) = default;
};

// An unresolved document whose admission receipt was accepted, with the receipt's operation.
struct AdmittedDocument {
  PendingDocument document;
  std::string operation_id;
  friend bool operator==(const AdmittedDocument&, const AdmittedDocument&) = default;
};

// A completed native operation bound to an ordinary document the window owns.
struct ActiveOperationClaim {
  PendingDocument document;
  json::Value identity;
  json::Value native_stamp;
  friend bool operator==(const ActiveOperationClaim&, const ActiveOperationClaim&) = default;
};

// A Receiving lease: the window serves the document through the Receiving route while the lease
// is live, and keeps it in clean-up custody (`closing`) until its close was acknowledged.
struct ReceivingWindowDocument {
  std::string window;
  std::filesystem::path path;
  std::string document_id;
  json::Value owner;  // {"documentId", "incarnation"}
  bool closing = false;
  friend bool operator==(const ReceivingWindowDocument&, const ReceivingWindowDocument&) = default;
};

struct CopyPreparation {
  std::string operation_id;
  std::filesystem::path receiving_root;
  friend bool operator==(const CopyPreparation&, const CopyPreparation&) = default;
};

struct DocumentCopyWindowClaim {
  std::string window_label;
  std::filesystem::path document_root;
  std::filesystem::path copied_root;
  std::optional<CopyPreparation> preparation;
  json::Value document_owner;
  bool prepared = false;         // a continuation, not a live capture
  bool retired = false;          // only a renewal may adopt it again
  bool receiving_route = false;  // borrows the window's Receiving custody
  friend bool operator==(const DocumentCopyWindowClaim&, const DocumentCopyWindowClaim&) = default;
};

struct DocumentCopyIssuanceClaim {
  DocumentCopyWindowClaim claim;
  std::optional<std::string> challenge_id;
  bool released = false;
  friend bool operator==(const DocumentCopyIssuanceClaim&,
                         const DocumentCopyIssuanceClaim&) = default;
};

// The claim as it stood when its challenge was released, and the runtime host's receipt as given.
struct RetainedReleaseReceipt {
  DocumentCopyWindowClaim claim;
  json::Value receipt;
  friend bool operator==(const RetainedReleaseReceipt&, const RetainedReleaseReceipt&) = default;
};

// Copy custody of all windows, with the Receiving leases it borrows from. Counts are full scans:
// the caps keep the maps small.
struct CopyWindowSelection {
  TextMap<DocumentCopyWindowClaim> claims;  // challenge id, or "resume/" + operation id
  PathMap<ReceivingWindowDocument> receiving_documents;
  TextMap<DocumentCopyIssuanceClaim> issuances;
  TextMap<RetainedReleaseReceipt> release_receipts;  // challenge id

  // Claims that are live captures: neither continuations nor retired.
  std::size_t live_slots() const;
  // Claims pinned to a preparation or kept as continuations.
  std::size_t continuation_slots() const;
  // Two per issuance, and one per release receipt and per capture that no issuance accounts for.
  std::size_t copy_units() const;
};

inline constexpr std::string_view kResumeKeyPrefix = "resume/";
inline constexpr std::string_view kWindowAdmissionPrefix = "window-admission-";
inline constexpr std::string_view kActiveOperationPrefix = "active-operation-";

// --- Caps ------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxPendingDocuments = 32;
inline constexpr std::size_t kMaxReceivingLeases = 32;
inline constexpr std::size_t kMaxActiveOperations = 32;
inline constexpr std::size_t kMaxAdmittedDocuments = 32;
inline constexpr std::size_t kMaxLiveCopyCaptures = 8;
inline constexpr std::size_t kMaxCopyUnits = 128;
inline constexpr std::size_t kCopyUnitsPerIssuance = 2;
inline constexpr std::size_t kMaxCopyContinuations = 128;
inline constexpr std::size_t kActiveOperationRandomBytes = 32;
inline constexpr std::size_t kMaxOperationIdentityFieldBytes = 256;

// --- Texts -----------------------------------------------------------------------------------

// Opens and unresolved documents.
inline constexpr std::string_view kTooManyPendingText =
    "Close an unresolved document before opening another document.";
inline constexpr std::string_view kOtherWindowOwnsUnresolvedText =
    "Another window owns this unresolved document.";
inline constexpr std::string_view kAdmissionSequenceExhaustedText =
    "Window admission sequence exhausted.";
inline constexpr std::string_view kNoLongerOwnsActiveDocumentText =
    "The current window no longer owns this active document.";

// Receiving leases.
inline constexpr std::string_view kReceivingWindowClosedText = "The workbench window closed.";
inline constexpr std::string_view kReceivingClosingText =
    "The selected Receiving document is closing or changed.";
inline constexpr std::string_view kReceivingWindowChangedText =
    "The selected Receiving document/window changed.";
inline constexpr std::string_view kReceivingOpenChangedText =
    "Authenticated Receiving open/window changed.";
inline constexpr std::string_view kReceivingReadmissionText =
    "Existing Receiving lease must finish exact close before readmission.";
inline constexpr std::string_view kReceivingCapacityText = "Receiving window capacity reached.";
inline constexpr std::string_view kOrdinaryOpenChangedText = "Ordinary open window changed.";
inline constexpr std::string_view kOrdinaryReplacesReceivingText =
    "Close the exact Receiving lease before an ordinary owner can replace it.";
inline constexpr std::string_view kCleanupOtherOwnerText =
    "Receiving cleanup root has another window/custody owner.";
inline constexpr std::string_view kCleanupLeaseReplacedText =
    "Receiving cleanup lease was replaced.";
inline constexpr std::string_view kCleanupCapacityText =
    "Receiving cleanup custody capacity reached.";
inline constexpr std::string_view kCleanupMissingText = "Receiving cleanup custody missing";
inline constexpr std::string_view kCleanupChangedText = "Receiving cleanup custody changed.";
inline constexpr std::string_view kCloseCompletionReplacedText =
    "Receiving close completion belongs to replaced custody.";

// Copy custody.
inline constexpr std::string_view kCopyIncarnationStaleText =
    "The copied-document window incarnation is stale.";
inline constexpr std::string_view kOrdinaryCopyBorrowsReceivingText =
    "An ordinary Copy claim cannot borrow Receiving custody.";
inline constexpr std::string_view kReceivingCopyOwnerChangedText =
    "The private Receiving copy owner changed.";
inline constexpr std::string_view kChallengeNotRetainedText =
    "The copied-document challenge is not retained by this window.";
inline constexpr std::string_view kChallengeWindowStaleText =
    "The copied-document challenge window is stale.";
inline constexpr std::string_view kIssuanceMismatchText =
    "Retain the exact uncertain native Copy issuance/picker effect.";
inline constexpr std::string_view kCopyUnitsCapacityText =
    "Copy issuance/release receipt capacity reached; close this document before another capture.";
inline constexpr std::string_view kLiveIssuanceCapacityText =
    "Live Copy issuance capacity reached.";
inline constexpr std::string_view kIssuanceNotPinnedText =
    "The native Copy issuance was not pinned before capture.";
inline constexpr std::string_view kIssuanceReleasedText =
    "The native Copy issuance was released or returned another challenge.";
inline constexpr std::string_view kChallengeOtherOwnerText =
    "The issued challenge is retained by another owner/effect.";
inline constexpr std::string_view kLiveChallengeCapacityText =
    "Live Copy challenge capacity reached.";
inline constexpr std::string_view kCaptureMissingText = "Copy capture missing.";
inline constexpr std::string_view kResumptionNotCaptureText =
    "A prepared resumption is not a capture release.";
inline constexpr std::string_view kCaptureAcknowledgementOrphanText =
    "Copy capture acknowledgement has no retained owner.";
inline constexpr std::string_view kReceiptIncompleteText =
    "The native release receipt is incomplete, foreign or contains unowned data.";
inline constexpr std::string_view kReceiptChangedPreparationText =
    "The native release receipt changed its exact prepared operation/root.";
inline constexpr std::string_view kReleasedContinuationConflictText =
    "Released capture has conflicting exact prepared continuation; retain its receipt.";

// Copy preparation and resumption.
inline constexpr std::string_view kCopyWindowClosedText = "The copied-document window closed.";
inline constexpr std::string_view kChallengeDisappearedText =
    "The copied-document challenge disappeared.";
inline constexpr std::string_view kContinuationCapacityBeforePreparationText =
    "Window copy continuation capacity reached before preparation.";
inline constexpr std::string_view kChallengeOwnerChangedText =
    "The copied-document challenge owner changed.";
inline constexpr std::string_view kChallengePinnedElsewhereText =
    "The copied-document challenge is pinned to another operation.";
inline constexpr std::string_view kConflictingContinuationsText =
    "The exact Copy operation has conflicting retained continuations.";
inline constexpr std::string_view kPreparedCopyChangedText =
    "The prepared Copy root, document, route kind or operation changed.";
inline constexpr std::string_view kLiveContinuationOwnerText =
    "A live Copy continuation cannot adopt a replacement native owner.";
inline constexpr std::string_view kPreparedOperationElsewhereText =
    "The prepared Copy operation is already pinned elsewhere.";
inline constexpr std::string_view kResumptionWindowChangedText =
    "The copied-document resumption window changed.";
inline constexpr std::string_view kResumptionMismatchText =
    "Retain the exact uncertain copied-document resumption.";
inline constexpr std::string_view kContinuationCapacityText =
    "Window copy continuation capacity reached.";

// Active operations and lifecycle claims.
inline constexpr std::string_view kIdentityMissingText = "Document identity is missing.";
inline constexpr std::string_view kIdentityIncompleteText =
    "The completed native operation identity is incomplete.";
inline constexpr std::string_view kNotOrdinaryOwnerText =
    "This window does not own an ordinary admitted document.";
inline constexpr std::string_view kActiveOperationCapacityText =
    "Close an active document receipt before claiming another.";
inline constexpr std::string_view kAdmissionChangedText =
    "This window's failed document admission changed.";
inline constexpr std::string_view kNoLongerOwnsPathText =
    "This window no longer owns the document path.";
inline constexpr std::string_view kCertificateChangedText =
    "The current native operation certificate changed.";
inline constexpr std::string_view kActiveClaimChangedText =
    "The active native operation claim changed.";
inline constexpr std::string_view kDocumentOwnerChangedText =
    "The workbench document owner changed.";
inline constexpr std::string_view kActiveWindowOperationChangedText =
    "The active window operation changed.";
inline constexpr std::string_view kAdmittedReceiptChangedText =
    "The admitted window receipt changed.";
inline constexpr std::string_view kAdmittedCapacityText =
    "Close an admitted document before confirming another window receipt.";
inline constexpr std::string_view kPendingAdmissionChangedText =
    "The pending document admission changed.";

// --- Inspection ------------------------------------------------------------------------------

// A copy of all custody, keyed by the paths' and identifiers' text in byte order, for tests and
// diagnostics; a poisoned registry gives an empty one.
struct CustodySnapshot {
  std::map<std::string, std::string> opens;
  std::map<std::string, PendingDocument> pending;
  std::map<std::string, AdmittedDocument> admitted;
  std::map<std::string, ActiveOperationClaim> active_operations;
  std::map<std::string, DocumentCopyWindowClaim> claims;
  std::map<std::string, ReceivingWindowDocument> receiving_documents;
  std::map<std::string, DocumentCopyIssuanceClaim> issuances;
  std::map<std::string, RetainedReleaseReceipt> release_receipts;
  std::uint64_t sequence = 0;
  friend bool operator==(const CustodySnapshot&, const CustodySnapshot&) = default;
};

}  // namespace vexo::desktop
