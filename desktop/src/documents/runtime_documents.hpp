#pragma once

// The one road from the native document commands to the runtime host: a JSON POST per
// operation to its desktop document interface, authenticated with the runtime RPC token, and
// the rule that turns a refused reply into the rejection the front end receives. It keeps no
// state; the commands check custody before and after each exchange.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/dispatch.hpp"
#include "shell/shell.hpp"
#include "sidecars/runtime_host_client.hpp"
#include "support/turns.hpp"
#include "vexo/foundation/json.hpp"
#include "windows/admission_rules.hpp"
#include "windows/window_registry.hpp"

namespace vexo::desktop {

inline constexpr std::string_view kSidecarNotInitialisedText =
    "native runtime sidecar is not initialised";
inline constexpr std::string_view kDocumentRequestFailedText = "desktop document request failed";
inline constexpr std::uint16_t kLockedStatus = 423;
inline constexpr std::size_t kMaxDocumentIdBytes = 256;

// Bounds of one document request: the exchange turns serialise every document command of the
// process, so a silent runtime host must not hold one for ever. Expiry is a transport failure.
inline constexpr RuntimeHostLimits kDocumentRequestLimits{
    .connect_timeout = std::chrono::seconds{5},
    .deadline = std::chrono::minutes{10},
    .max_reply_bytes = std::size_t{256} << 20};

// The error of a document request and the rejection of the document commands.
struct DesktopDocumentRequestError {
  struct Message {
    std::string text;
  };
  struct Locked {
    std::uint16_t status = kLockedStatus;
    std::string message;
    json::Value envelope;
  };
  std::variant<Message, Locked> value;

  static DesktopDocumentRequestError message(std::string text) {
    return {Message{std::move(text)}};
  }
  // The text either variant carries.
  const std::string& text() const;
  bool locked() const { return std::holds_alternative<Locked>(value); }
  // What the front end receives: the text as a JSON string, or {"envelope","message","status"}.
  json::Value to_ipc() const;
  // `Message("…")` or `Locked { status: 423, message: "…", envelope: … }`.
  std::string diagnostic() const;
};

template <class T>
using DocumentOutcome = std::expected<T, DesktopDocumentRequestError>;

// Whether `id` is a document identity: 1 to 256 bytes with no control character.
bool valid_document_id(std::string_view id);

// The rejection for a reply whose status is not a success; the reply becomes the envelope of a
// lifecycle lock or is dropped.
DesktopDocumentRequestError document_response_error(std::string_view method, std::uint16_t status,
                                                    json::Value reply);

// A reply of `method` with `status` and `body`: a success's JSON value, or the refusal the reply
// carries; a body that is not JSON fails with "{method} response was not JSON: " and the
// parser's text.
DocumentOutcome<json::Value> document_reply(std::string_view method, std::uint16_t status,
                                            std::string_view body);

// On a Locked error whose envelope is an object, sets its "windowAdmissionId" to `id`.
void set_window_admission_id(DesktopDocumentRequestError& error, std::string_view id);

// POSTs `body` to "http://{address}/desktop/v1/{method}" from the blocking pool and answers
// with the reply's JSON value. The token travels only in the Authorization header.
asio::awaitable<DocumentOutcome<json::Value>> post_desktop_document_request_to(
    asio::any_io_executor pool, std::string address, std::string token, std::string method,
    json::Value body, RuntimeHostLimits limits = kDocumentRequestLimits);

// The same with the runtime host's address and token read from the application's sidecars.
asio::awaitable<DocumentOutcome<json::Value>> post_desktop_document_request(shell::App& app,
                                                                            std::string method,
                                                                            json::Value body);

// Answers a call with a document command's outcome: the value, or the error's IPC form.
void answer_document_call(shell::Responder& responder, const DocumentOutcome<json::Value>& outcome);

// A command body's answer: a Locked refusal rejects with its object form here and its text goes
// back to the dispatcher, which drops it as a second answer; the rest through the dispatcher.
commands::Outcome<json::Value> document_command_answer(commands::Invocation& call,
                                                       DocumentOutcome<json::Value> outcome);

// A command body's whole answer: awaits the document task, then answers as
// document_command_answer does.
asio::awaitable<commands::Outcome<json::Value>> answer_document_command(
    commands::Invocation& call, asio::awaitable<DocumentOutcome<json::Value>> task);

// A rejection in object form (a text, a lock object or an outcome-unknown record), answered
// here; its text goes back to the dispatcher, which drops it as a second answer.
commands::Outcome<json::Value> rejected_with(commands::Invocation& call, const json::Value& form);

// A refusal of the desktop's own: a Message with `text`.
DesktopDocumentRequestError document_refusal(std::string_view text);

// The text member `key` of an object; nullptr when absent or not a string.
const std::string* json_text_member(const json::Value& value, std::string_view key);

// --- Owners --------------------------------------------------------------------------------------

inline constexpr std::string_view kDocumentMissingText = "Native document is missing.";
inline constexpr std::string_view kOwnerMissingText = "Native document owner is missing.";
inline constexpr std::string_view kSelectedDocumentChangedText =
    "The selected native document changed.";
inline constexpr std::string_view kDocumentRootMissingText = "Native document root is missing.";
inline constexpr std::string_view kReceivingStatusChangedText =
    "Receiving current native status changed.";
inline constexpr std::string_view kReceivingOwnerDisappearedText =
    "Receiving window owner disappeared";
inline constexpr std::string_view kReceivingLeaseChangedText =
    "Receiving current window lease changed.";
inline constexpr std::string_view kReceivingOwnerKind = "receiving";

// Who holds an open document: its id and the identifier of this opening of it.
struct NativeDraftDocumentOwner {
  std::string document_id;
  std::string incarnation;
  friend bool operator==(const NativeDraftDocumentOwner&,
                         const NativeDraftDocumentOwner&) = default;
};

struct NativeDraftSelection {
  NativeDraftDocumentOwner owner;
  std::string root_path;
};

// 1 to 256 bytes of UTF-8 with no control character.
bool native_draft_identity(std::string_view text);
// 36 bytes: '-' at 8, 13, 18 and 23, lower-case hexadecimal digits elsewhere.
bool native_draft_operation(std::string_view text);

// The owner and root path of an owner record that names document `document_id`.
std::expected<NativeDraftSelection, std::string> native_draft_selection(
    const json::Value& record, std::string_view document_id);

// The current owner record of the window's document, checked against its custody before and
// after the runtime host answers. The caller holds an exchange turn.
asio::awaitable<DocumentOutcome<json::Value>> current_window_document_owner(
    shell::App& app, DesktopWindows& windows, std::string window, std::string document_id);

// --- Saves -----------------------------------------------------------------------------------

inline constexpr std::string_view kReceivingSaveText =
    "Receiving Save requires its canonical archive/custody owner.";
inline constexpr std::string_view kSavedDocumentChangedText = "The saved native document changed.";
inline constexpr std::string_view kSavedDocumentReplacedText =
    "The saved native document was closed or replaced.";
inline constexpr std::string_view kSaveOutcomeUnknownCode = "NATIVE_DOCUMENT_SAVE_OUTCOME_UNKNOWN";

// The reply names document `document_id` at `root` (as text, or as a path).
std::expected<void, std::string> validate_native_saved_document(const json::Value& reply,
                                                                std::string_view document_id,
                                                                std::string_view root);
// {"code", "documentOwner", "message"}: a save went out and may have taken effect.
json::Value native_save_outcome_unknown(const NativeDraftDocumentOwner& owner,
                                        std::string_view message);

// --- Folder opening and window clean-up ----------------------------------------------------------

inline constexpr std::string_view kPickedFolderNotUtf8Text =
    "picked folder path is not valid UTF-8";
inline constexpr std::string_view kPendingClaimDisappearedText =
    "The pending document claim disappeared.";
inline constexpr std::string_view kOrdinaryRootDiffersText =
    "Ordinary native root differs from authenticated picker.";
inline constexpr std::string_view kReceivingRootDiffersText =
    "Receiving native root differs from authenticated picker.";
inline constexpr std::string_view kReceivingIdentityMissingText =
    "Receiving document identity missing";
inline constexpr std::string_view kUnknownOwnerKindText = "Unknown native document owner kind.";
inline constexpr std::string_view kReceivingCloseUnacknowledgedText =
    "Receiving native close was not acknowledged; exact lease custody remains retained.";
inline constexpr std::string_view kOrdinaryOwnerKind = "ordinary";

// The document identity of an open reply: 1 to 256 bytes with no control character.
bool validate_document_open_body(std::string_view document_id);

// A refused open: the refusal's text and the reply, handed back unchanged for its clean-up.
struct RefusedDocumentOpen {
  std::string text;
  json::Value reply;
};

// Whether the runtime host's reply to "openDocument" for the picked canonical `path` may be
// bound to the window; the accepted document on success. Records the window's Receiving lease
// for a Receiving open.
std::expected<json::Value, RefusedDocumentOpen> accept_document_open_or_return_body(
    DesktopWindows& windows, std::string_view window, const std::filesystem::path& path,
    json::Value reply);

// A Receiving open that the window did not adopt and that must be closed again.
struct ReceivingCleanupSelection {
  std::string window;
  std::filesystem::path path;
  std::string document_id;
  json::Value owner;
};
std::optional<ReceivingCleanupSelection> receiving_cleanup_selection(
    std::string_view window, const std::filesystem::path& path, const json::Value& reply);

// Closes the Receiving document of a refused open when the runtime host confirms it is the one
// picked; a close that fails leaves the lease in clean-up custody for a later pick. The caller
// holds an exchange turn.
asio::awaitable<void> cleanup_unadopted_receiving_open(shell::App& app, DesktopWindows& windows,
                                                       std::string window,
                                                       std::filesystem::path path,
                                                       json::Value reply);

// Closes one retained Receiving lease at the runtime host and releases its custody once the
// close was acknowledged. The caller holds an exchange turn.
asio::awaitable<DocumentOutcome<void>> close_retained_receiving_document(
    shell::App& app, DesktopWindows& windows, ReceivingWindowDocument lease);

// The clean-up of a destroyed window: its unresolved documents and its Receiving leases, each
// closed at the runtime host in a task's exchange turn. Failures stay inside.
asio::awaitable<void> close_pending_window_documents(shell::App app,
                                                     std::vector<PendingDocument> documents);
asio::awaitable<void> close_receiving_window_documents(
    shell::App app, std::vector<ReceivingWindowDocument> documents);
// Starts the tasks above on the runtime for what the window's removal handed back.
void spawn_window_document_cleanup(const shell::App& app, RemovedWindow removed);

// --- Model drafts ----------------------------------------------------------------------------

inline constexpr std::string_view kDraftReadRequestText =
    "Supply the current native document and draft identity.";
inline constexpr std::string_view kDraftRequestText =
    "Supply the exact current document draft and save identity.";
inline constexpr std::string_view kReceivingDraftMutationText =
    "Receiving draft mutation requires its staged native owner.";
inline constexpr std::string_view kDraftDocumentReplacedText =
    "The native document was closed or replaced.";
inline constexpr std::string_view kDraftOwnerChangedText = "The native draft owner changed.";
inline constexpr std::string_view kDraftLeaseChangedText =
    "Receiving draft lease changed after read.";
inline constexpr std::string_view kDraftIdentityChangedText =
    "The committed native draft identity changed.";
inline constexpr std::string_view kDraftOutcomeUnknownCode = "NATIVE_DRAFT_OUTCOME_UNKNOWN";
inline constexpr std::size_t kMaxDraftSourceBytes = std::size_t{64} << 20;
inline constexpr std::string_view kReservedLocatorPrefix = "__vexo_native_document_";

// A model locator: printable, not "." nor "..", not under the reserved prefix, and only ASCII
// letters, digits, '.', '_' and '-'.
bool native_model_locator(std::string_view locator);

struct NativeDraftReadRequest {
  NativeDraftDocumentOwner document_owner;
  std::string model_locator;
  std::expected<void, std::string> validate() const;
};

struct NativeDraftRequest {
  NativeDraftDocumentOwner document_owner;
  std::string operation_id;
  std::string model_locator;
  std::string source;
  std::optional<std::string> base_source_hash;
  std::optional<std::uint64_t> base_working_revision;
  std::expected<void, std::string> validate(bool create) const;
};

// {"code", "documentOwner", "message", "modelLocator", "operationId"}: a draft mutation went out
// and may have been committed. Never carries the source.
json::Value native_draft_outcome_unknown(const NativeDraftRequest& request,
                                         std::string_view message);

// --- Command bodies ------------------------------------------------------------------------------

struct DocumentIdArguments {
  std::string document_id;
};
struct SaveOpenDocumentArguments {
  std::string document_id;
  std::optional<std::string> archive_password;  // only ever the one request body's member
};
struct ResolvedDocumentArguments {
  ResolvedDocumentRequest request;
};
struct ActiveResolvedDocumentArguments {
  ActiveResolvedDocumentRequest request;
};

// The bodies answer a Locked refusal with its object form themselves; their Outcome then
// carries its text, which the dispatcher drops as a second answer.
asio::awaitable<commands::Outcome<json::Value>> native_document_owner(
    DesktopWindows& windows, const DocumentIdArguments& arguments, commands::Invocation& call);
asio::awaitable<commands::Outcome<json::Value>> save_open_document(
    DesktopWindows& windows, const SaveOpenDocumentArguments& arguments,
    commands::Invocation& call);
asio::awaitable<commands::Outcome<json::Value>> read_resolved_document_model(
    DesktopWindows& windows, const ResolvedDocumentArguments& arguments,
    commands::Invocation& call);
asio::awaitable<commands::Outcome<json::Value>> confirm_resolved_document(
    DesktopWindows& windows, const ResolvedDocumentArguments& arguments,
    commands::Invocation& call);
asio::awaitable<commands::Outcome<json::Value>> claim_resolved_active_document(
    DesktopWindows& windows, const ActiveResolvedDocumentArguments& arguments,
    commands::Invocation& call);
// The commercial recovery's confirmation, checked as the resolved one is and against its
// recovery receipt.
asio::awaitable<commands::Outcome<json::Value>> confirm_commercial_recovered_document(
    DesktopWindows& windows, const ResolvedDocumentArguments& arguments,
    commands::Invocation& call);
asio::awaitable<commands::Outcome<json::Value>> claim_commercial_recovered_active_document(
    DesktopWindows& windows, const ActiveResolvedDocumentArguments& arguments,
    commands::Invocation& call);
asio::awaitable<commands::Outcome<json::Value>> open_document_dialog(
    DesktopWindows& windows, const commands::NoArguments& arguments, commands::Invocation& call,
    const commands::DialogCaller& caller);

struct DraftReadArguments {
  NativeDraftReadRequest request;
};
struct DraftArguments {
  NativeDraftRequest request;
};
asio::awaitable<commands::Outcome<json::Value>> read_native_document_draft(
    DesktopWindows& windows, const DraftReadArguments& arguments, commands::Invocation& call);
asio::awaitable<commands::Outcome<json::Value>> save_native_document_draft(
    DesktopWindows& windows, const DraftArguments& arguments, commands::Invocation& call);
asio::awaitable<commands::Outcome<json::Value>> create_native_document_model(
    DesktopWindows& windows, const DraftArguments& arguments, commands::Invocation& call);

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Record<desktop::NativeDraftDocumentOwner> {
  using T = desktop::NativeDraftDocumentOwner;
  static constexpr std::string_view expectation = "struct NativeDraftDocumentOwner";
  static constexpr auto fields = json::fields(required("documentId", &T::document_id),
                                              required("incarnation", &T::incarnation));
  static constexpr bool positional = false;
};

template <>
struct Record<desktop::ResolvedDocumentRequest> {
  using T = desktop::ResolvedDocumentRequest;
  static constexpr std::string_view expectation = "struct ResolvedDocumentRequest";
  static constexpr auto fields = json::fields(
      required("documentId", &T::document_id), required("modelId", &T::model_id),
      required("operationId", &T::operation_id), required("expectedFileId", &T::expected_file_id),
      required("expectedRevision", &T::expected_revision),
      required("windowAdmissionId", &T::window_admission_id));
};

template <>
struct Record<desktop::ActiveResolvedDocumentRequest> {
  using T = desktop::ActiveResolvedDocumentRequest;
  static constexpr std::string_view expectation = "struct ActiveResolvedDocumentRequest";
  static constexpr auto fields = json::fields(
      required("documentId", &T::document_id), required("modelId", &T::model_id),
      required("operationId", &T::operation_id), required("expectedFileId", &T::expected_file_id),
      required("expectedRevision", &T::expected_revision));
};

template <>
struct Record<desktop::NativeDraftReadRequest> {
  using T = desktop::NativeDraftReadRequest;
  static constexpr std::string_view expectation = "struct NativeDraftReadRequest";
  static constexpr auto fields = json::fields(required("documentOwner", &T::document_owner),
                                              required("modelLocator", &T::model_locator));
  static constexpr bool positional = false;
};

// Written with its keys in byte order, the two base members only when present.
template <>
struct Record<desktop::NativeDraftRequest> {
  using T = desktop::NativeDraftRequest;
  static constexpr std::string_view expectation = "struct NativeDraftRequest";
  static constexpr auto fields = json::fields(
      optional("baseSourceHash", &T::base_source_hash),
      optional("baseWorkingRevision", &T::base_working_revision),
      required("documentOwner", &T::document_owner), required("modelLocator", &T::model_locator),
      required("operationId", &T::operation_id), required("source", &T::source));
  static constexpr bool positional = false;
};

template <>
struct Record<desktop::DraftReadArguments> {
  using T = desktop::DraftReadArguments;
  static constexpr std::string_view expectation = "struct DraftReadArguments";
  static constexpr auto fields = json::fields(required("request", &T::request));
};

template <>
struct Record<desktop::DraftArguments> {
  using T = desktop::DraftArguments;
  static constexpr std::string_view expectation = "struct DraftArguments";
  static constexpr auto fields = json::fields(required("request", &T::request));
};

template <>
struct Record<desktop::DocumentIdArguments> {
  using T = desktop::DocumentIdArguments;
  static constexpr std::string_view expectation = "struct DocumentIdArguments";
  static constexpr auto fields = json::fields(required("documentId", &T::document_id));
};

template <>
struct Record<desktop::SaveOpenDocumentArguments> {
  using T = desktop::SaveOpenDocumentArguments;
  static constexpr std::string_view expectation = "struct SaveOpenDocumentArguments";
  static constexpr auto fields = json::fields(required("documentId", &T::document_id),
                                              optional("archivePassword", &T::archive_password));
};

template <>
struct Record<desktop::ResolvedDocumentArguments> {
  using T = desktop::ResolvedDocumentArguments;
  static constexpr std::string_view expectation = "struct ResolvedDocumentArguments";
  static constexpr auto fields = json::fields(required("request", &T::request));
};

template <>
struct Record<desktop::ActiveResolvedDocumentArguments> {
  using T = desktop::ActiveResolvedDocumentArguments;
  static constexpr std::string_view expectation = "struct ActiveResolvedDocumentArguments";
  static constexpr auto fields = json::fields(required("request", &T::request));
};

}  // namespace vexo::json

// The table comes after the argument records it reads.
namespace vexo::desktop {

inline constexpr auto kDocumentCommands =
    commands::family_table<context::CommandFamily::NativeDocuments>(
        commands::body<claim_resolved_active_document>("claim_resolved_active_document", "windows"),
        commands::body<confirm_resolved_document>("confirm_resolved_document", "windows"),
        commands::body<create_native_document_model>("create_native_document_model", "windows"),
        commands::body<native_document_owner>("native_document_owner", "windows"),
        commands::body<open_document_dialog>("open_document_dialog", "windows"),
        commands::body<read_native_document_draft>("read_native_document_draft", "windows"),
        commands::body<read_resolved_document_model>("read_resolved_document_model", "windows"),
        commands::body<save_native_document_draft>("save_native_document_draft", "windows"),
        commands::body<save_open_document>("save_open_document", "windows"));

}  // namespace vexo::desktop
