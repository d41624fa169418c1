#pragma once

// Copies of a window's native document into a new folder. The runtime host copies; the desktop
// drives the steps (issue a challenge, prepare, execute, release, resume), asks for the folders,
// keeps the copy custody in DesktopWindows so that a step of unknown outcome can be repeated
// exactly, and checks the document's owner before each request that can change the copy and
// again after its reply. Passwords only ever travel in the one request body that needs them.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatch.hpp"
#include "documents/runtime_documents.hpp"
#include "vexo/foundation/json.hpp"
#include "windows/window_registry.hpp"

namespace vexo::desktop {

inline constexpr std::string_view kCopyOwnerKindText = "Unknown native copied-document owner kind.";
inline constexpr std::string_view kCopyActionText = "Unknown native copied-document action.";
inline constexpr std::string_view kCopyReceiptOwnerMissingText =
    "Copied-document receipt owner is missing.";
inline constexpr std::string_view kCopyReceiptOwnerChangedText =
    "Copied-document receipt owner changed.";
inline constexpr std::string_view kCopyOwnerReroutedText =
    "The native copied-document owner was closed, replaced or rerouted.";
inline constexpr std::string_view kCopyIssueArgumentsText =
    "Invalid native copied-document owner, issuance or credential.";
inline constexpr std::string_view kCopyLeaseChangedText =
    "The selected original document lease changed.";
inline constexpr std::string_view kCopyIssuanceOwnerChangedText =
    "The retained Copy issuance owner changed.";
inline constexpr std::string_view kCopyChallengeMissingText =
    "The native copied-document challenge is missing.";
inline constexpr std::string_view kCopyIssuanceAckText =
    "The native copied-document issuance acknowledgement changed.";
inline constexpr std::string_view kCopyReleaseStateText = "Invalid native Copy release state.";
inline constexpr std::string_view kCopyChallengeIdText = "Invalid copied-document challenge.";
inline constexpr std::string_view kCopyReleaseUnknownText =
    "The native capture release outcome is unknown.";
inline constexpr std::string_view kCopyPreparationStateText =
    "Invalid native preparation release state.";
inline constexpr std::string_view kCopyFabricatedText =
    "The unprepared release fabricated a recovery operation.";
inline constexpr std::string_view kCopyUnconfirmedText =
    "The released capture has an unconfirmed preparation.";
inline constexpr std::string_view kCopyReleasedDiffersText =
    "The released preparation differs from the retained operation.";
inline constexpr std::string_view kCopyFolderNotUtf8Text =
    "The chosen folder path is not valid UTF-8.";
inline constexpr std::string_view kCopyOperationIdentityText =
    "Invalid copied-document operation identity.";
inline constexpr std::string_view kCopyRetryRetainedText =
    "Retry the exact retained copied-document operation.";
inline constexpr std::string_view kCopyPreparationOutcomeText =
    "The copy preparation outcome must be reconciled using its retained operation.";
inline constexpr std::string_view kCopyPrepareFirstText =
    "Prepare the complete receiving inventory first.";
inline constexpr std::string_view kCopyRetryExactText =
    "Retry the exact copied-document operation.";
inline constexpr std::string_view kCopyResumeOperationText =
    "Supply the original copied-document operation.";
inline constexpr std::string_view kCopyOriginalLeaseChangedText =
    "The original native document lease changed.";
inline constexpr std::string_view kCopyResumptionOwnerChangedText =
    "The retained copied-document resumption owner changed.";
inline constexpr std::string_view kCopyContinuationPathText =
    "The receiving continuation path is missing.";
inline constexpr std::string_view kCopyPublicationUnknownText =
    "The copied-document publication outcome is unknown; retain this exact operation and "
    "receiving root.";
inline constexpr std::string_view kCopyReceivingPrefix = "VexoCopy-";
inline constexpr std::size_t kMaxCopyArchivePasswordBytes = 1024;
inline constexpr std::uint64_t kCopyMemberLimit = 16;

// The runtime host method of a copy action ("issue", "prepare", "release", "resume") for an
// ordinary or a Receiving owner.
std::expected<std::string, std::string> native_copy_route(bool receiving, std::string_view action);
// Whether a current-owner reply names a Receiving owner.
std::expected<bool, std::string> native_copy_receiving_owner(const json::Value& reply);
// The reply's owner is `owner`, and its document, when it has one, is the one at `root`.
std::expected<void, std::string> validate_native_copy_receipt_owner(
    const json::Value& reply, const NativeDraftDocumentOwner& owner,
    const std::filesystem::path& root);
// The window's current document is still `owner` at `root`, of the same kind. The caller holds
// an exchange turn.
asio::awaitable<DocumentOutcome<void>> require_current_native_copy_owner(
    shell::App& app, DesktopWindows& windows, std::string window, std::filesystem::path root,
    NativeDraftDocumentOwner owner, bool receiving);

// The folder dialog parented to the window: the chosen folder made canonical, or nothing when
// the dialog was closed without a choice or withdrawn because `caller` has gone.
asio::awaitable<DocumentOutcome<std::optional<std::filesystem::path>>> choose_copy_folder(
    shell::App& app, std::string window, std::shared_ptr<const shell::CallerPresence> caller);
// {"cancelled": true}
json::Value copy_cancelled();
// A claim's owner as a record, or the reader's message.
std::expected<NativeDraftDocumentOwner, std::string> copy_claim_owner(
    const DocumentCopyWindowClaim& claim);
json::Value copy_owner_value(const NativeDraftDocumentOwner& owner);
// A password as text in a request body, or null.
json::Value copy_password(const std::optional<std::string>& password);

struct CopyContinuation {
  NativeDraftDocumentOwner owner;
  std::filesystem::path document_root;
  bool receiving = false;
  std::string operation_id;
  std::filesystem::path receiving_root;
  std::optional<std::string> receiving_document_password;
  std::optional<std::string> receiving_archive_password;
};
// Sends the continuation of a prepared copy and checks its reply. The caller holds an exchange
// turn.
// Takes its continuation by value: the coroutine outlives the caller's temporaries.
asio::awaitable<DocumentOutcome<json::Value>> continue_native_document_copy(
    shell::App& app, DesktopWindows& windows, std::string window, CopyContinuation continuation);

struct CopyIssueArguments {
  NativeDraftDocumentOwner document_owner;
  std::string issuance_id;
  std::optional<std::string> archive_password;
};
struct CopyReleaseArguments {
  std::string challenge_id;
};
struct CopyPrepareArguments {
  std::string challenge_id;
  std::string operation_id;
  std::optional<std::string> receiving_document_password;
  std::optional<std::string> receiving_archive_password;
  std::optional<std::map<std::string, std::string>> original_archive_passwords;
};
struct CopyExecuteArguments {
  std::string challenge_id;
  std::string operation_id;
  std::optional<std::string> receiving_document_password;
  std::optional<std::string> receiving_archive_password;
};
struct CopyResumeArguments {
  NativeDraftDocumentOwner document_owner;
  std::string operation_id;
  std::optional<std::string> receiving_document_password;
  std::optional<std::string> receiving_archive_password;
};

asio::awaitable<commands::Outcome<json::Value>> issue_native_document_copy_challenge(
    DesktopWindows& windows, const CopyIssueArguments& arguments, commands::Invocation& call,
    const commands::DialogCaller& caller);
asio::awaitable<commands::Outcome<json::Value>> release_native_document_copy_challenge(
    DesktopWindows& windows, const CopyReleaseArguments& arguments, commands::Invocation& call);
asio::awaitable<commands::Outcome<json::Value>> prepare_native_document_copy(
    DesktopWindows& windows, const CopyPrepareArguments& arguments, commands::Invocation& call,
    const commands::DialogCaller& caller);
asio::awaitable<commands::Outcome<json::Value>> execute_native_document_copy(
    DesktopWindows& windows, const CopyExecuteArguments& arguments, commands::Invocation& call);
asio::awaitable<commands::Outcome<json::Value>> resume_native_document_copy(
    DesktopWindows& windows, const CopyResumeArguments& arguments, commands::Invocation& call,
    const commands::DialogCaller& caller);

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Record<desktop::CopyIssueArguments> {
  using T = desktop::CopyIssueArguments;
  static constexpr std::string_view expectation = "struct CopyIssueArguments";
  static constexpr auto fields = json::fields(required("documentOwner", &T::document_owner),
                                              required("issuanceId", &T::issuance_id),
                                              optional("archivePassword", &T::archive_password));
};

template <>
struct Record<desktop::CopyReleaseArguments> {
  using T = desktop::CopyReleaseArguments;
  static constexpr std::string_view expectation = "struct CopyReleaseArguments";
  static constexpr auto fields = json::fields(required("challengeId", &T::challenge_id));
};

template <>
struct Record<desktop::CopyPrepareArguments> {
  using T = desktop::CopyPrepareArguments;
  static constexpr std::string_view expectation = "struct CopyPrepareArguments";
  static constexpr auto fields = json::fields(
      required("challengeId", &T::challenge_id), required("operationId", &T::operation_id),
      optional("receivingDocumentPassword", &T::receiving_document_password),
      optional("receivingArchivePassword", &T::receiving_archive_password),
      optional("originalArchivePasswords", &T::original_archive_passwords));
};

template <>
struct Record<desktop::CopyExecuteArguments> {
  using T = desktop::CopyExecuteArguments;
  static constexpr std::string_view expectation = "struct CopyExecuteArguments";
  static constexpr auto fields = json::fields(
      required("challengeId", &T::challenge_id), required("operationId", &T::operation_id),
      optional("receivingDocumentPassword", &T::receiving_document_password),
      optional("receivingArchivePassword", &T::receiving_archive_password));
};

template <>
struct Record<desktop::CopyResumeArguments> {
  using T = desktop::CopyResumeArguments;
  static constexpr std::string_view expectation = "struct CopyResumeArguments";
  static constexpr auto fields = json::fields(
      required("documentOwner", &T::document_owner), required("operationId", &T::operation_id),
      optional("receivingDocumentPassword", &T::receiving_document_password),
      optional("receivingArchivePassword", &T::receiving_archive_password));
};

}  // namespace vexo::json

namespace vexo::desktop {

inline constexpr auto kDocumentCopyCommands =
    commands::family_table<context::CommandFamily::NativeDocuments>(
        commands::body<execute_native_document_copy>("execute_native_document_copy", "windows"),
        commands::body<issue_native_document_copy_challenge>("issue_native_document_copy_challenge",
                                                             "windows"),
        commands::body<prepare_native_document_copy>("prepare_native_document_copy", "windows"),
        commands::body<release_native_document_copy_challenge>(
            "release_native_document_copy_challenge", "windows"),
        commands::body<resume_native_document_copy>("resume_native_document_copy", "windows"));

}  // namespace vexo::desktop
