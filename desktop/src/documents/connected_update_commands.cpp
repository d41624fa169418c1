/*
 * Sends a connected update to the runtime host and answers its reply only when that reply proves
 * the update and the window still holds the same document. Arguments are validated first, without
 * a turn; then, within one turn, the owner is read, the request posted and the owner read again.
 * Whether the request is a control request decides the method, the body and the proof, so those
 * three must change together.
 */
#include "documents/connected_update_commands.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "windows/custody_records.hpp"

namespace vexo::desktop {

namespace {

constexpr std::array<std::string_view, 3> kLifecycleActions = {"check-upgrade", "apply-upgrade",
                                                               "set-auto-upgrade"};

// A read-only query or a lifecycle command is a control request; what remains is a consent or a
// retry. An absent read_only counts as false.
bool control_request(const ConnectedUpdateArguments& arguments) {
  return arguments.read_only.value_or(false) || !arguments.command.is_null();
}

bool text_is(const json::Value* value, std::string_view expected) {
  return value && value->is_string() && value->as_string() == expected;
}

json::Value owner_value(const NativeDraftDocumentOwner& owner) {
  return json::Object{{"documentId", owner.document_id}, {"incarnation", owner.incarnation}};
}

DocumentOutcome<json::Value> refused(std::string_view text) {
  return std::unexpected(document_refusal(text));
}

// A control body has no expectedRevision of its own: a command already contains it, and a
// read-only query sends a null command and needs none.
json::Value update_body(const ConnectedUpdateArguments& arguments) {
  if (control_request(arguments)) {
    return json::Object{{"command", arguments.command},
                        {"documentOwner", owner_value(arguments.document_owner)},
                        {"modelLocator", arguments.model_locator}};
  }
  return json::Object{{"documentOwner", owner_value(arguments.document_owner)},
                      {"expectedRevision", arguments.expected_revision},
                      {"modelLocator", arguments.model_locator}};
}

// A Receiving owner takes control requests for the models its connected origin issued.
bool receiving_roster_allows(const json::Value& record, const ConnectedUpdateArguments& arguments) {
  // A missing or empty roster refuses, as does a consent or retry, so a receiving owner gets
  // through with a control request for a listed model and nothing else.
  const auto* models = record.find("connectedOriginModels");
  if (!control_request(arguments) || !models || !models->is_array() || models->as_array().empty()) {
    return false;
  }
  return std::ranges::any_of(models->as_array(), [&](const json::Value& model) {
    return model.is_string() && model.as_string() == arguments.model_locator;
  });
}

asio::awaitable<DocumentOutcome<json::Value>> update(shell::App& app, DesktopWindows& windows,
                                                     const shell::IpcCall& ipc, std::string window,
                                                     const ConnectedUpdateArguments& arguments) {
  auto waiting = call_turn(ipc, windows.exchanges());
  auto turn = co_await std::move(waiting);
  if (!turn) co_return refused(turn.error());
  if (auto chrome = windows.chrome(window); !chrome) co_return refused(chrome.error());
  const auto& document_id = arguments.document_owner.document_id;
  auto reading = current_window_document_owner(app, windows, window, document_id);
  auto record = co_await std::move(reading);
  if (!record) co_return record;
  const bool receiving = text_is(record->find("ownerKind"), kReceivingOwnerKind);
  if (receiving && !receiving_roster_allows(*record, arguments)) {
    co_return refused(kConnectedReceivingText);
  }
  auto first = native_draft_selection(*record, document_id);
  if (!first) co_return refused(first.error());
  // The caller must name the owner the window has now; a stale one is stopped before anything is
  // posted.
  if (first->owner != arguments.document_owner) co_return refused(kConnectedLeaseChangedText);
  if (auto current = windows.require_current_draft_document(window, first->root_path); !current) {
    co_return refused(current.error());
  }

  auto sending = post_desktop_document_request(
      app, std::string(connected_update_method(receiving, arguments)), update_body(arguments));
  auto reply = co_await std::move(sending);
  if (!reply) co_return reply;
  // The request has been sent by now, so a reply without proof does not mean that nothing
  // happened. The text says so, unlike the refusals above.
  if (!connected_update_proven(*reply, first->owner, arguments)) {
    co_return refused(kConnectedMayHaveCommittedText);
  }

  if (auto current = windows.require_current_draft_document(window, first->root_path); !current) {
    co_return refused(current.error());
  }
  auto rereading = current_window_document_owner(app, windows, window, document_id);
  auto again = co_await std::move(rereading);
  if (!again) co_return std::unexpected(std::move(again.error()));
  auto second = native_draft_selection(*again, document_id);
  if (!second) co_return refused(second.error());
  // The reply is proven, but it describes an owner or a path that the window no longer has, so the
  // caller is told to reconcile instead of receiving it.
  if (second->owner != first->owner || !same_path(second->root_path, first->root_path)) {
    co_return refused(kConnectedReconcileText);
  }
  co_return reply;
}

}  // namespace

std::expected<void, std::string> validate_connected_update(
    const ConnectedUpdateArguments& arguments) {
  const bool read_only = arguments.read_only.value_or(false);
  const auto& revision = arguments.expected_revision;
  // An empty revision is allowed for a read-only request alone, and a read-only request may not
  // bring a command. With read_only true, an empty revision and a null command pass; with
  // read_only false the same arguments fail.
  if (!native_draft_identity(arguments.document_owner.document_id) ||
      !native_draft_identity(arguments.document_owner.incarnation) ||
      !native_draft_identity(arguments.model_locator) ||
      (revision.empty() ? !read_only : !native_draft_identity(revision)) ||
      (read_only && !arguments.command.is_null())) {
    return std::unexpected(std::string(kConnectedRequestText));
  }
  // A query, a consent and a retry have no command to examine, so they are done here.
  if (read_only || arguments.command.is_null()) return {};
  const auto& command = arguments.command;
  const auto* action = command.is_object() ? command.find("action") : nullptr;
  const auto* operation = command.is_object() ? command.find("operationId") : nullptr;
  // The order matters: a non-null action proves that the command is an object, which the find for
  // expectedRevision relies on. That revision must repeat the outer one.
  if (!action || !action->is_string() ||
      std::ranges::find(kLifecycleActions, action->as_string()) == kLifecycleActions.end() ||
      !text_is(command.find("expectedRevision"), revision) || !operation ||
      !operation->is_string() || !native_draft_operation(operation->as_string())) {
    return std::unexpected(std::string(kConnectedCommandText));
  }
  return {};
}

// The receiving flag counts for control requests alone, since update() has already refused a
// receiving owner's consent or retry. With no command and no read_only, accept true gives consent
// and false gives retry.
std::string_view connected_update_method(bool receiving,
                                         const ConnectedUpdateArguments& arguments) {
  if (control_request(arguments)) {
    return receiving ? "receiving/connectedOrigin/control" : "runtime/connectedOrigin/control";
  }
  return arguments.accept ? "runtime/connectedOrigin/consent" : "runtime/connectedOrigin/retry";
}

bool connected_update_proven(const json::Value& reply, const NativeDraftDocumentOwner& owner,
                             const ConnectedUpdateArguments& arguments) {
  if (!reply.is_object()) return false;
  const auto* owner_member = reply.find("documentOwner");
  auto replied =
      json::from_value<NativeDraftDocumentOwner>(owner_member ? *owner_member : json::Value());
  if (!replied || *replied != owner ||
      !text_is(reply.find("modelLocator"), arguments.model_locator)) {
    return false;
  }
  // Either boolean will do for a consent or retry: what counts is that the host reported an
  // outcome.
  if (!control_request(arguments)) {
    const auto* updated = reply.find("updated");
    return updated && updated->is_bool();
  }
  const auto* lifecycle = reply.find("lifecycle");
  const auto* locked =
      lifecycle && lifecycle->is_object() ? lifecycle->find("documentLocked") : nullptr;
  // An absent lock flag is no proof; it has to be present and false. A non-null flag also shows
  // that lifecycle is an object, so the locator can be looked up.
  if (!locked || !locked->is_bool() || locked->as_bool() ||
      !text_is(lifecycle->find("locator"), arguments.model_locator)) {
    return false;
  }
  // A read-only query ends here, since it has no operation to find committed.
  if (arguments.command.is_null()) return true;
  const auto* committed = lifecycle->find("committedOperationId");
  // The dereference relies on validate_connected_update having required an operationId in the
  // command. If the command names operation B and the host reports A as committed, the update is
  // not proven.
  return committed && same_json(*committed, *arguments.command.find("operationId"));
}

asio::awaitable<commands::Outcome<json::Value>> connected_native_document_update(
    DesktopWindows& windows, const ConnectedUpdateArguments& arguments,
    commands::Invocation& call) {
  // Validation comes first because the later steps build on it, and a malformed request then costs
  // neither a turn nor a host call.
  if (auto valid = validate_connected_update(arguments); !valid) {
    co_return document_command_answer(call, std::unexpected(document_refusal(valid.error())));
  }
  co_return co_await answer_document_command(
      call, update(call.app(), windows, call.call(), call.window_label(), arguments));
}

}  // namespace vexo::desktop
