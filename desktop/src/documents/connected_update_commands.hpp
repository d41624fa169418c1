#pragma once

// Connected-origin updates of a window's document: a retry, a consent, a retained lifecycle
// command or a read-only control request for one model, sent under the window's current owner
// and answered only when the reply proves the update it was sent for and the owner is still the
// same afterwards. Custody is never changed.

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatch.hpp"
#include "windows/window_registry.hpp"
#include "documents/runtime_documents.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop {

inline constexpr std::string_view kConnectedRequestText =
    "Invalid connected current-owner request.";
inline constexpr std::string_view kConnectedCommandText =
    "Invalid connected retained lifecycle command.";
inline constexpr std::string_view kConnectedReceivingText =
    "Receiving configured updates require their issued model roster and retained command.";
inline constexpr std::string_view kConnectedLeaseChangedText =
    "Connected native document lease changed.";
inline constexpr std::string_view kConnectedMayHaveCommittedText =
    "Connected update may have committed; retry the exact retained command under its current "
    "owner.";
inline constexpr std::string_view kConnectedReconcileText =
    "Connected update outcome needs current-window reconciliation.";

struct ConnectedUpdateArguments {
  NativeDraftDocumentOwner document_owner;
  std::string model_locator;
  std::string expected_revision;
  bool accept = false;
  json::Value command;  // null: none
  std::optional<bool> read_only;
};

// The argument checks, before any lock: nothing, or the refusal's text.
std::expected<void, std::string> validate_connected_update(
    const ConnectedUpdateArguments& arguments);

// The runtime host method for an owner kind and request kind.
std::string_view connected_update_method(bool receiving, const ConnectedUpdateArguments& arguments);

// Whether `reply` proves the update sent for `owner`.
bool connected_update_proven(const json::Value& reply, const NativeDraftDocumentOwner& owner,
                             const ConnectedUpdateArguments& arguments);

asio::awaitable<commands::Outcome<json::Value>> connected_native_document_update(
    DesktopWindows& windows, const ConnectedUpdateArguments& arguments, commands::Invocation& call);

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Record<desktop::ConnectedUpdateArguments> {
  using T = desktop::ConnectedUpdateArguments;
  static constexpr std::string_view expectation = "struct ConnectedUpdateArguments";
  static constexpr auto fields = json::fields(
      required("documentOwner", &T::document_owner), required("modelLocator", &T::model_locator),
      required("expectedRevision", &T::expected_revision), required("accept", &T::accept),
      optional("command", &T::command), optional("readOnly", &T::read_only));
};

}  // namespace vexo::json

namespace vexo::desktop {

inline constexpr auto kConnectedDocumentCommands =
    commands::family_table<context::CommandFamily::NativeDocuments>(
        commands::body<connected_native_document_update>("connected_native_document_update",
                                                         "windows"));

}  // namespace vexo::desktop
