/*
 * Declares three document commands with their refusal texts, limits and argument types, and maps
 * the arguments from JSON. The Record specialisations stand after the types they describe and
 * before the command table, so that they are known wherever the table needs them. The table also
 * lists two commands, claim and confirm, whose declarations come from an included header.
 */
#pragma once

// Commercial recovered documents: the runtime host's commercial recovery of a document file,
// admitted into a workbench window, confirmed, completed and read back from its current
// execution session. Every reply is checked against the window's custody and against what the
// request retained before custody changes or the front end hears of it.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch.hpp"
#include "windows/window_registry.hpp"
#include "documents/runtime_documents.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop {

inline constexpr std::string_view kCommercialSelectionIncompleteText =
    "The commercial document selection is incomplete.";
// Answered when the operation, file or revision id cannot be read as text from the recovery part
// of the admission reply.
inline constexpr std::string_view kCommercialEffectMissingText =
    "The retained commercial file effect is missing.";
inline constexpr std::string_view kCommercialRootMissingText =
    "The commercial document root is missing.";
inline constexpr std::string_view kCommercialNoAdmissionText =
    "The selected file has no commercial current admission.";
// The retry has to keep its operation id, since the claim is looked up by it.
inline constexpr std::string_view kCommercialCompletionRetainedText =
    "Commercial completion is retained; retry this same recovery operation after delivery "
    "completes.";
inline constexpr std::string_view kCommercialSnapshotAuthorityText =
    "The authenticated commercial current snapshot changed its file authority.";
// Shared by the model read and the session read, for a claim whose path after the replies differs
// from the one before.
inline constexpr std::string_view kCommercialWindowChangedText =
    "The selected commercial window changed.";
inline constexpr std::string_view kCommercialBoundedReadsText =
    "Commercial current supports bounded reads only.";
inline constexpr std::string_view kCommercialReadSessionChangedText =
    "The commercial current read session changed.";
// Compared exactly, both in the admission reply and in the snapshot, under lifecycle and
// runtimeAdmission.
inline constexpr std::string_view kCommercialRuntimeAdmission = "commercial-original";
// Inclusive: a read with 16 arguments passes and one with 17 is refused.
inline constexpr std::size_t kMaxCommercialReadArguments = 16;

// The caller names just the document and the model; operation, file and revision ids are taken
// from the host's reply.
struct CommercialCurrentAdmissionRequest {
  std::string document_id;
  std::string model_locator;
};

// The effect leads to the window's claim. The session stays raw JSON because it is compared as a
// whole with the one in the reply.
struct CommercialCurrentReadRequest {
  ResolvedDocumentRequest effect;
  json::Value session;
  std::string method;
  std::vector<json::Value> args;
};

// A wrapper with one member, because the arguments arrive under the name "request" and not at the
// top level.
struct CommercialAdmissionArguments {
  CommercialCurrentAdmissionRequest request;
};
struct CommercialReadArguments {
  CommercialCurrentReadRequest request;
};

// The references are used across suspensions, so windows, arguments and call must outlive the
// awaited result; the same holds for the two commands below.
asio::awaitable<commands::Outcome<json::Value>> admit_current_commercial_document(
    DesktopWindows& windows, const CommercialAdmissionArguments& arguments,
    commands::Invocation& call);
// The request must carry the windowAdmissionId that an earlier admission placed in its snapshot.
asio::awaitable<commands::Outcome<json::Value>> read_commercial_recovered_document_model(
    DesktopWindows& windows, const ResolvedDocumentArguments& arguments,
    commands::Invocation& call);
asio::awaitable<commands::Outcome<json::Value>> read_commercial_current_document(
    DesktopWindows& windows, const CommercialReadArguments& arguments, commands::Invocation& call);

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Record<desktop::CommercialCurrentAdmissionRequest> {
  using T = desktop::CommercialCurrentAdmissionRequest;
  static constexpr std::string_view expectation = "struct CommercialCurrentAdmissionRequest";
  static constexpr auto fields = json::fields(required("documentId", &T::document_id),
                                              required("modelLocator", &T::model_locator));
};

// All four members are required, so a read without arguments still sends args, as an empty list.
template <>
struct Record<desktop::CommercialCurrentReadRequest> {
  using T = desktop::CommercialCurrentReadRequest;
  static constexpr std::string_view expectation = "struct CommercialCurrentReadRequest";
  static constexpr auto fields =
      json::fields(required("effect", &T::effect), required("session", &T::session),
                   required("method", &T::method), required("args", &T::args));
};

template <>
struct Record<desktop::CommercialAdmissionArguments> {
  using T = desktop::CommercialAdmissionArguments;
  static constexpr std::string_view expectation = "struct CommercialAdmissionArguments";
  static constexpr auto fields = json::fields(required("request", &T::request));
};

template <>
struct Record<desktop::CommercialReadArguments> {
  using T = desktop::CommercialReadArguments;
  static constexpr std::string_view expectation = "struct CommercialReadArguments";
  static constexpr auto fields = json::fields(required("request", &T::request));
};

}  // namespace vexo::json

namespace vexo::desktop {

// Each entry states its command twice, as a function and as a string, so a rename has to touch
// both to keep them alike.
inline constexpr auto kCommercialDocumentCommands =
    commands::family_table<context::CommandFamily::NativeDocuments>(
        commands::body<admit_current_commercial_document>("admit_current_commercial_document",
                                                          "windows"),
        commands::body<claim_commercial_recovered_active_document>(
            "claim_commercial_recovered_active_document", "windows"),
        commands::body<confirm_commercial_recovered_document>(
            "confirm_commercial_recovered_document", "windows"),
        commands::body<read_commercial_current_document>("read_commercial_current_document",
                                                         "windows"),
        commands::body<read_commercial_recovered_document_model>(
            "read_commercial_recovered_document_model", "windows"));

}  // namespace vexo::desktop
