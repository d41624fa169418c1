#pragma once

// Saving a window's Receiving document: one archive effect per model member, checked against
// the window's Receiving lease and the runtime host's roster before the save goes out, and its
// acknowledgement checked member by member after. Once the save went out, a failure is reported
// as of unknown outcome with the effects in flight, never as a plain refusal.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch.hpp"
#include "windows/window_registry.hpp"
#include "documents/runtime_documents.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop {

inline constexpr std::string_view kReceivingSaveRequestText =
    "Supply the exact Receiving document and complete bounded archive effects.";
inline constexpr std::string_view kReceivingEffectInvalidText =
    "Receiving archive effect identity/CAS is invalid.";
inline constexpr std::string_view kNoReceivingLeaseText =
    "This window has no actual Receiving lease.";
inline constexpr std::string_view kReceivingReplacedText =
    "The Receiving document was closed or replaced.";
inline constexpr std::string_view kReceivingStatusForeignText =
    "Receiving native status does not own this window root.";
inline constexpr std::string_view kReceivingRosterAbsentText =
    "Receiving native member roster absent";
inline constexpr std::string_view kReceivingMemberIdentityText = "Receiving member identity absent";
inline constexpr std::string_view kReceivingRosterIncompleteText =
    "Receiving Save requires the complete actual current roster.";
inline constexpr std::string_view kReceivingAckOwnerText =
    "Receiving Save acknowledgement owner changed.";
inline constexpr std::string_view kReceivingAckRosterText =
    "Receiving archive acknowledgement roster absent";
inline constexpr std::string_view kReceivingCompletionText = "Receiving completion proof absent";
inline constexpr std::string_view kReceivingAckCountText =
    "Receiving archive acknowledgements are incomplete/foreign.";
inline constexpr std::string_view kReceivingRevisionAbsentText =
    "Receiving immutable archive revision absent";
inline constexpr std::string_view kReceivingAckDiffersText =
    "Receiving archive acknowledgement differs from its immutable requested effect.";
inline constexpr std::string_view kReceivingContradictionText =
    "Receiving Save contradicts its completed proof.";
inline constexpr std::string_view kReceivingNoPendingText =
    "Receiving interruption has no pending member";
inline constexpr std::string_view kReceivingInterruptedText =
    "Receiving interrupted effect must retain its exact operation.";
inline constexpr std::string_view kReceivingRootChangedText =
    "Receiving window root changed before publication.";
inline constexpr std::string_view kReceivingCommittedChangedText =
    "The committed Receiving document/window changed.";
inline constexpr std::string_view kReceivingSaveOutcomeUnknownCode =
    "NATIVE_RECEIVING_SAVE_OUTCOME_UNKNOWN";
inline constexpr std::size_t kMaxReceivingSaveMembers = 1024;
inline constexpr std::size_t kMaxReceivingArchivePasswordBytes = 1024;
// 2^53 - 2: the acknowledged revision, one more, stays a safe integer.
inline constexpr std::uint64_t kMaxReceivingExpectedRevision = (std::uint64_t{1} << 53) - 2;

struct NativeReceivingSaveMember {
  std::string model_locator;
  std::string operation_id;
  std::uint64_t expected_working_revision = 0;
};

struct NativeReceivingSaveRequest {
  NativeDraftDocumentOwner document_owner;
  std::vector<NativeReceivingSaveMember> members;
  bool update_archives = false;
  std::optional<std::string> archive_password;  // only ever a member of the save body
};

struct ReceivingSaveArguments {
  NativeReceivingSaveRequest request;
};

// A lowercase version-4 UUID text.
bool lowercase_uuid_v4(std::string_view text);
// "sha256:" and 64 lowercase hexadecimal digits.
bool native_receiving_file_id(std::string_view text);

// The request check, then the window's lease for the request's owner.
std::expected<ReceivingWindowDocument, std::string> receiving_save_window_owner(
    const DesktopWindows& windows, std::string_view window,
    const NativeReceivingSaveRequest& request);
std::expected<void, std::string> receiving_save_status(const json::Value& status,
                                                       const NativeReceivingSaveRequest& request,
                                                       const std::filesystem::path& root);
std::expected<void, std::string> validate_receiving_save_ack(
    const json::Value& ack, const NativeReceivingSaveRequest& request,
    const std::filesystem::path& root);
// {"code", "documentOwner", "members", "message"}; never the archive password.
json::Value receiving_save_unknown(const NativeReceivingSaveRequest& request,
                                   std::string_view message);
// The "receiving/save" body, keys in byte order, the password as text or null.
json::Value receiving_save_body(const NativeReceivingSaveRequest& request);

asio::awaitable<commands::Outcome<json::Value>> save_receiving_document(
    DesktopWindows& windows, const ReceivingSaveArguments& arguments, commands::Invocation& call);

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Record<desktop::NativeReceivingSaveMember> {
  using T = desktop::NativeReceivingSaveMember;
  static constexpr std::string_view expectation = "struct NativeReceivingSaveMember";
  static constexpr auto fields = json::fields(
      required("expectedWorkingRevision", &T::expected_working_revision),
      required("modelLocator", &T::model_locator), required("operationId", &T::operation_id));
  static constexpr bool positional = false;
};

template <>
struct Record<desktop::NativeReceivingSaveRequest> {
  using T = desktop::NativeReceivingSaveRequest;
  static constexpr std::string_view expectation = "struct NativeReceivingSaveRequest";
  static constexpr auto fields =
      json::fields(optional("archivePassword", &T::archive_password),
                   required("documentOwner", &T::document_owner), required("members", &T::members),
                   required("updateArchives", &T::update_archives));
  static constexpr bool positional = false;
};

template <>
struct Record<desktop::ReceivingSaveArguments> {
  using T = desktop::ReceivingSaveArguments;
  static constexpr std::string_view expectation = "struct ReceivingSaveArguments";
  static constexpr auto fields = json::fields(required("request", &T::request));
};

}  // namespace vexo::json

namespace vexo::desktop {

inline constexpr auto kReceivingSaveCommands =
    commands::family_table<context::CommandFamily::NativeDocuments>(
        commands::body<save_receiving_document>("save_receiving_document", "windows"));

}  // namespace vexo::desktop
