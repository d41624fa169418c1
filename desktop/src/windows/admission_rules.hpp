#pragma once

// The admission checks that window custody and the native document commands share.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "vexo/foundation/json.hpp"

namespace vexo::desktop {

inline constexpr std::string_view kNativeStampMissingText = "Native publication stamp is missing.";
inline constexpr std::string_view kNativeStampChangedText =
    "Native publication changed after its saved operation.";
// Revisions stay below 2^53, so that the front end's numbers hold them exactly.
inline constexpr std::uint64_t kMaxStampRevisionExclusive = std::uint64_t{1} << 53;
inline constexpr std::size_t kArchiveDigestHexDigits = 64;

// A native publication stamp: an object of exactly "workingRevision" and "archivedRevision",
// two equal non-negative integers below 2^53, and "archiveSha256", 64 lower-case hexadecimal
// digits. It keeps no state.
std::expected<void, std::string> validate_native_stamp(const json::Value& stamp);

// --- Resolved admission ------------------------------------------------------------------------

inline constexpr std::string_view kLiveModelMissingText =
    "Native live model membership is missing.";
inline constexpr std::string_view kReceiptMismatchText =
    "Native document admission no longer matches this window receipt.";
inline constexpr std::string_view kCompleteModelUnavailableText =
    "A complete native document model is unavailable.";
inline constexpr std::string_view kWindowClaimChangedText = "The window document claim changed.";
inline constexpr std::string_view kDocumentPathMissingText = "Native document path is missing.";
inline constexpr std::string_view kReceiptIncompleteRequestText =
    "The selected document receipt is incomplete.";
inline constexpr std::string_view kOperationIncompleteText =
    "The completed document operation is incomplete.";

// The receipt of a resolved admission, as the front end presents it.
struct ResolvedDocumentRequest {
  std::string document_id;
  std::string model_id;
  std::string operation_id;
  std::string expected_file_id;
  std::string expected_revision;
  std::string window_admission_id;

  // Every field 1 to 256 bytes with no control character.
  std::expected<void, std::string> validate() const;
};

// A completed operation the window claims as its document's active one: the receipt without
// the admission id.
struct ActiveResolvedDocumentRequest {
  std::string document_id;
  std::string model_id;
  std::string operation_id;
  std::string expected_file_id;
  std::string expected_revision;

  std::expected<void, std::string> validate() const;
  // validate_effect_response without the complete model, then the reply's "nativeStamp".
  std::expected<void, std::string> validate_response(const json::Value& reply,
                                                     const std::filesystem::path& root) const;
};

// The receipt sent to the runtime host: the five identity members in byte order of their keys;
// the window admission id never leaves the process.
json::Value native_payload(const ResolvedDocumentRequest& request);
json::Value native_payload(const ActiveResolvedDocumentRequest& request);

// Checks a runtime reply against a receipt payload and the document's root path; with
// `require_complete_model` the reply must carry the model's whole source.
std::expected<void, std::string> validate_effect_response(const json::Value& payload,
                                                          const json::Value& reply,
                                                          const std::filesystem::path& root,
                                                          bool require_complete_model);

// --- Commercial recovery -----------------------------------------------------------------------

inline constexpr std::string_view kCommercialSessionMissingText =
    "Commercial execution session is missing.";
inline constexpr std::string_view kCommercialSessionChangedText =
    "The commercial execution session changed its selected file effect.";
inline constexpr std::string_view kCommercialReceiptChangedText =
    "The current commercial file recovery receipt changed.";
inline constexpr std::string_view kCommercialPathMissingText =
    "Native commercial document path is missing.";
inline constexpr std::string_view kCommercialClaimChangedText =
    "The commercial window document claim changed.";
inline constexpr std::string_view kCommercialRecoveryKind = "original-desktop-rebinding";

// A commercial execution session: an object of exactly its seven printable texts, naming the
// payload's document, model, operation, file and revision.
std::expected<void, std::string> validate_commercial_execution_session(const json::Value& session,
                                                                       const json::Value& payload);
// A commercial recovery reply: its native stamp, then a recovery record of exactly seven
// members repeating the payload's operation, model, file and revision and the stamp's digest,
// and neither a "model" nor a "nativeDocumentOwner" member.
std::expected<void, std::string> validate_commercial_recovery_response(const json::Value& payload,
                                                                       const json::Value& reply);

}  // namespace vexo::desktop
