#include "documents/runtime_documents.hpp"

#include <fmt/format.h>

#include <utility>

#include "shell/runtime.hpp"
#include "sidecars/supervisor.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop {

namespace {

// The string form of a text inside a diagnostic: quoted and escaped as JSON writes it.
std::string debug_quoted(std::string_view text) {
  return json::write_compact(json::Value(text));
}

// Runs on the blocking pool. The outer failure is the transport's, the inner one the reply's.
std::expected<DocumentOutcome<json::Value>, std::string> perform_document_request(
    const std::string& address, const std::string& token, const std::string& method,
    std::string body, const RuntimeHostLimits& limits) {
  auto reply = post_to_runtime_host(address, token, fmt::format("/desktop/v1/{}", method),
                                    std::move(body), limits);
  if (reply) return document_reply(method, reply->status, reply->body);
  if (reply.error().kind == RuntimeHostFailureKind::ReplyOverCap) {
    return DocumentOutcome<json::Value>(std::unexpected(DesktopDocumentRequestError::message(
        fmt::format("{} response was not JSON: {}", method, reply.error().text))));
  }
  return std::unexpected(std::move(reply.error().text));
}

}  // namespace

const std::string& DesktopDocumentRequestError::text() const {
  return std::visit(
      [](const auto& variant) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(variant)>, Message>) {
          return variant.text;
        } else {
          return variant.message;
        }
      },
      value);
}

json::Value DesktopDocumentRequestError::to_ipc() const {
  if (const auto* message = std::get_if<Message>(&value)) return json::Value(message->text);
  const auto& locked = std::get<Locked>(value);
  json::Value out = json::Object{{"envelope", locked.envelope},
                                 {"message", json::Value(locked.message)},
                                 {"status", json::Value(locked.status)}};
  json::sort_keys(out);
  return out;
}

std::string DesktopDocumentRequestError::diagnostic() const {
  if (const auto* message = std::get_if<Message>(&value)) {
    return fmt::format("Message({})", debug_quoted(message->text));
  }
  const auto& locked = std::get<Locked>(value);
  return fmt::format("Locked {{ status: {}, message: {}, envelope: {} }}", locked.status,
                     debug_quoted(locked.message), json::write_compact(locked.envelope));
}

void set_window_admission_id(DesktopDocumentRequestError& error, std::string_view id) {
  auto* locked = std::get_if<DesktopDocumentRequestError::Locked>(&error.value);
  if (!locked || !locked->envelope.is_object()) return;
  locked->envelope.set("windowAdmissionId", json::Value(id));
  json::sort_keys(locked->envelope);
}

asio::awaitable<DocumentOutcome<json::Value>> post_desktop_document_request_to(
    asio::any_io_executor pool, std::string address, std::string token, std::string method,
    json::Value body, RuntimeHostLimits limits) {
  if (address.empty() || token.empty()) {
    co_return std::unexpected(
        DesktopDocumentRequestError::message(std::string(kSidecarNotInitialisedText)));
  }
  json::sort_keys(body);
  auto text = json::write_compact(body);
  // The job owns copies: a stopping runtime may destroy this task while the job still runs.
  auto exchange = shell::run_blocking(pool, [address, token, method, text, limits]() mutable {
    return perform_document_request(address, token, method, std::move(text), limits);
  });
  auto performed = co_await std::move(exchange);
  if (!performed) {
    co_return std::unexpected(DesktopDocumentRequestError::message(
        fmt::format("failed to call {}: {}", method, performed.error())));
  }
  co_return std::move(*performed);
}

asio::awaitable<DocumentOutcome<json::Value>> post_desktop_document_request(shell::App& app,
                                                                            std::string method,
                                                                            json::Value body) {
  std::string address;
  std::string token;
  if (auto sidecars = app.state<SidecarState>()) {
    if (auto stopped = sidecars->stopped(Sidecar::RuntimeHost)) {
      co_return std::unexpected(DesktopDocumentRequestError::message(std::move(*stopped)));
    }
    address = sidecars->zeph_addr();
    token = sidecars->runtime_rpc_token();
  }
  auto request = post_desktop_document_request_to(
      app.blocking(), std::move(address), std::move(token), std::move(method), std::move(body));
  co_return co_await std::move(request);
}

void answer_document_call(shell::Responder& responder,
                          const DocumentOutcome<json::Value>& outcome) {
  if (outcome) return responder.resolve(json::write_compact(*outcome));
  responder.reject(json::write_compact(outcome.error().to_ipc()));
}

}  // namespace vexo::desktop

namespace vexo::desktop {

DesktopDocumentRequestError document_refusal(std::string_view text) {
  return DesktopDocumentRequestError::message(std::string(text));
}

const std::string* json_text_member(const json::Value& value, std::string_view key) {
  const auto* member = value.find(key);
  return member && member->is_string() ? &member->as_string() : nullptr;
}

commands::Outcome<json::Value> document_command_answer(commands::Invocation& call,
                                                       DocumentOutcome<json::Value> outcome) {
  if (outcome) return std::move(*outcome);
  if (outcome.error().locked()) answer_document_call(*call.responder(), outcome);
  return std::unexpected(outcome.error().text());
}

asio::awaitable<commands::Outcome<json::Value>> answer_document_command(
    commands::Invocation& call, asio::awaitable<DocumentOutcome<json::Value>> task) {
  auto outcome = co_await std::move(task);
  co_return document_command_answer(call, std::move(outcome));
}

commands::Outcome<json::Value> rejected_with(commands::Invocation& call, const json::Value& form) {
  call.responder()->reject(json::write_compact(form));
  if (form.is_string()) return std::unexpected(form.as_string());
  const auto* message = form.find("message");
  return std::unexpected(message && message->is_string() ? message->as_string() : std::string());
}

namespace {

asio::awaitable<DocumentOutcome<json::Value>> receiving_owner(shell::App& app,
                                                              DesktopWindows& windows,
                                                              const std::string& window,
                                                              const std::string& document_id,
                                                              ReceivingWindowDocument lease) {
  auto request = post_desktop_document_request(app, "receiving/status",
                                               json::Object{{"documentOwner", lease.owner}});
  auto status = co_await std::move(request);
  if (!status) co_return status;
  const auto* id = json_text_member(*status, "documentId");
  const auto* root = json_text_member(*status, "rootPath");
  if (!id || *id != document_id || !root || *root != lease.path.string()) {
    co_return std::unexpected(document_refusal(kReceivingStatusChangedText));
  }
  auto again = windows.receiving_document(window, document_id);
  if (!again) co_return std::unexpected(DesktopDocumentRequestError::message(again.error()));
  if (!*again) co_return std::unexpected(document_refusal(kReceivingOwnerDisappearedText));
  if (!same_path((*again)->path, lease.path) || !same_json((*again)->owner, lease.owner)) {
    co_return std::unexpected(document_refusal(kReceivingLeaseChangedText));
  }
  if (auto current = windows.require_current_draft_document(window, lease.path); !current) {
    co_return std::unexpected(DesktopDocumentRequestError::message(current.error()));
  }
  json::Object record;
  if (const auto* models = status->find("connectedOriginModels")) {
    record.emplace_back("connectedOriginModels", *models);
  }
  record.emplace_back("document", std::move(*status));
  record.emplace_back("documentOwner", lease.owner);
  record.emplace_back("ownerKind", json::Value(kReceivingOwnerKind));
  json::Value out(std::move(record));
  json::sort_keys(out);
  co_return out;
}

}  // namespace

bool native_draft_identity(std::string_view text) {
  return valid_document_id(text) && is_valid_utf8(text);
}

bool native_draft_operation(std::string_view text) {
  constexpr std::size_t kLength = 36;
  if (text.size() != kLength) return false;
  for (std::size_t i = 0; i < kLength; ++i) {
    const char c = text[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (hyphen_place ? c != '-' : !hex) return false;
  }
  return true;
}

std::expected<NativeDraftSelection, std::string> native_draft_selection(
    const json::Value& record, std::string_view document_id) {
  const auto* owner_value = record.find("documentOwner");
  auto owner =
      json::from_value<NativeDraftDocumentOwner>(owner_value ? *owner_value : json::Value());
  if (!owner) return std::unexpected(std::string(kOwnerMissingText));
  const auto* document = record.find("document");
  const auto* listed_id = document ? json_text_member(*document, "documentId") : nullptr;
  if (owner->document_id != document_id || !native_draft_identity(owner->incarnation) ||
      !listed_id || *listed_id != document_id) {
    return std::unexpected(std::string(kSelectedDocumentChangedText));
  }
  const auto* root = json_text_member(*document, "rootPath");
  if (!root || root->empty()) return std::unexpected(std::string(kDocumentRootMissingText));
  return NativeDraftSelection{std::move(*owner), *root};
}

asio::awaitable<DocumentOutcome<json::Value>> current_window_document_owner(
    shell::App& app, DesktopWindows& windows, std::string window, std::string document_id) {
  auto lease = windows.receiving_document(window, document_id);
  if (!lease) co_return std::unexpected(DesktopDocumentRequestError::message(lease.error()));
  if (*lease) {
    auto receiving = receiving_owner(app, windows, window, document_id, std::move(**lease));
    co_return co_await std::move(receiving);
  }
  auto request = post_desktop_document_request(app, "runtime/document",
                                               json::Object{{"documentId", document_id}});
  auto reply = co_await std::move(request);
  if (!reply) co_return reply;
  auto selection = native_draft_selection(*reply, document_id);
  if (!selection) {
    co_return std::unexpected(DesktopDocumentRequestError::message(selection.error()));
  }
  if (auto current = windows.require_current_draft_document(window, selection->root_path);
      !current) {
    co_return std::unexpected(DesktopDocumentRequestError::message(current.error()));
  }
  json::sort_keys(*reply);
  co_return reply;
}

asio::awaitable<commands::Outcome<json::Value>> native_document_owner(
    DesktopWindows& windows, const DocumentIdArguments& arguments, commands::Invocation& call) {
  if (!native_draft_identity(arguments.document_id)) {
    co_return std::unexpected(std::string(kDocumentMissingText));
  }
  auto waiting = call_turn(call.call(), windows.exchanges());
  auto turn = co_await std::move(waiting);
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  if (auto chrome = windows.chrome(call.window_label()); !chrome) {
    co_return std::unexpected(chrome.error());
  }
  co_return co_await answer_document_command(
      call, current_window_document_owner(call.app(), windows, call.window_label(),
                                          arguments.document_id));
}

namespace {

asio::awaitable<DocumentOutcome<json::Value>> resolved_document_request(
    shell::App& app, DesktopWindows& windows, const shell::IpcCall& ipc, const std::string& window,
    const ResolvedDocumentRequest& request, bool read, bool commercial = false) {
  if (auto valid = request.validate(); !valid)
    co_return std::unexpected(document_refusal(valid.error()));
  auto waiting = call_turn(ipc, windows.exchanges());
  auto turn = co_await std::move(waiting);
  if (!turn) co_return std::unexpected(document_refusal(turn.error()));
  auto claim = windows.lifecycle_document_claim(window, request.document_id,
                                                request.window_admission_id, request.operation_id);
  if (!claim) co_return std::unexpected(document_refusal(claim.error()));
  auto payload = native_payload(request);
  if (auto verified = windows.verify_lifecycle_claim_effect(*claim, payload, std::nullopt);
      !verified) {
    co_return std::unexpected(document_refusal(verified.error()));
  }
  const auto method = commercial ? "confirmCommercialRecoveredDocument"
                      : read     ? "getModelSnapshot"
                                 : "confirmResolvedDocument";
  auto posting = post_desktop_document_request(app, method, payload);
  auto reply = co_await std::move(posting);
  if (!reply) co_return reply;
  if (auto checked = validate_effect_response(payload, *reply, claim->path, read); !checked) {
    co_return std::unexpected(document_refusal(checked.error()));
  }
  if (commercial) {
    if (auto checked = validate_commercial_recovery_response(payload, *reply); !checked) {
      co_return std::unexpected(document_refusal(checked.error()));
    }
  }
  auto second = windows.lifecycle_document_claim(window, request.document_id,
                                                 request.window_admission_id, request.operation_id);
  if (!second) co_return std::unexpected(document_refusal(second.error()));
  if (!same_path(second->path, claim->path)) {
    co_return std::unexpected(
        document_refusal(commercial ? kCommercialClaimChangedText : kWindowClaimChangedText));
  }
  const auto* stamp = reply->find("nativeStamp");
  if (auto verified = windows.verify_lifecycle_claim_effect(
          *second, payload, stamp ? std::optional<json::Value>(*stamp) : std::nullopt);
      !verified) {
    co_return std::unexpected(document_refusal(verified.error()));
  }
  if (!read) {
    if (auto accepted = windows.accept_lifecycle_document(*second, request.operation_id);
        !accepted) {
      co_return std::unexpected(document_refusal(accepted.error()));
    }
  }
  co_return reply;
}

}  // namespace

asio::awaitable<commands::Outcome<json::Value>> read_resolved_document_model(
    DesktopWindows& windows, const ResolvedDocumentArguments& arguments,
    commands::Invocation& call) {
  co_return co_await answer_document_command(
      call, resolved_document_request(call.app(), windows, call.call(), call.window_label(),
                                      arguments.request, true));
}

asio::awaitable<commands::Outcome<json::Value>> confirm_commercial_recovered_document(
    DesktopWindows& windows, const ResolvedDocumentArguments& arguments,
    commands::Invocation& call) {
  co_return co_await answer_document_command(
      call, resolved_document_request(call.app(), windows, call.call(), call.window_label(),
                                      arguments.request, false, true));
}

asio::awaitable<commands::Outcome<json::Value>> confirm_resolved_document(
    DesktopWindows& windows, const ResolvedDocumentArguments& arguments,
    commands::Invocation& call) {
  co_return co_await answer_document_command(
      call, resolved_document_request(call.app(), windows, call.call(), call.window_label(),
                                      arguments.request, false));
}

namespace {

asio::awaitable<DocumentOutcome<json::Value>> claim_active(
    shell::App& app, DesktopWindows& windows, const shell::IpcCall& ipc, const std::string& window,
    const ActiveResolvedDocumentRequest& request, bool commercial = false) {
  if (auto valid = request.validate(); !valid)
    co_return std::unexpected(document_refusal(valid.error()));
  auto waiting = call_turn(ipc, windows.exchanges());
  auto turn = co_await std::move(waiting);
  if (!turn) co_return std::unexpected(document_refusal(turn.error()));
  if (auto chrome = windows.chrome(window); !chrome) {
    co_return std::unexpected(document_refusal(chrome.error()));
  }
  auto payload = native_payload(request);
  auto posting = post_desktop_document_request(
      app, commercial ? "confirmCommercialRecoveredDocument" : "confirmResolvedDocument", payload);
  auto reply = co_await std::move(posting);
  if (!reply) co_return reply;
  const auto* document = reply->find("document");
  const auto* root = document ? json_text_member(*document, "rootPath") : nullptr;
  if (!root || root->empty()) {
    co_return std::unexpected(
        document_refusal(commercial ? kCommercialPathMissingText : kDocumentPathMissingText));
  }
  const std::filesystem::path root_path(*root);
  if (auto checked = request.validate_response(*reply, root_path); !checked) {
    co_return std::unexpected(document_refusal(checked.error()));
  }
  if (commercial) {
    if (auto checked = validate_commercial_recovery_response(payload, *reply); !checked) {
      co_return std::unexpected(document_refusal(checked.error()));
    }
  }
  const auto* stamp = reply->find("nativeStamp");
  auto claim =
      windows.claim_active_operation(window, root_path, payload, stamp ? *stamp : json::Value());
  if (!claim) co_return std::unexpected(document_refusal(claim.error()));
  reply->set("windowAdmissionId", json::Value(claim->claim_id));
  json::sort_keys(*reply);
  co_return reply;
}

}  // namespace

asio::awaitable<commands::Outcome<json::Value>> claim_commercial_recovered_active_document(
    DesktopWindows& windows, const ActiveResolvedDocumentArguments& arguments,
    commands::Invocation& call) {
  co_return co_await answer_document_command(
      call,
      claim_active(call.app(), windows, call.call(), call.window_label(), arguments.request, true));
}

asio::awaitable<commands::Outcome<json::Value>> claim_resolved_active_document(
    DesktopWindows& windows, const ActiveResolvedDocumentArguments& arguments,
    commands::Invocation& call) {
  co_return co_await answer_document_command(
      call, claim_active(call.app(), windows, call.call(), call.window_label(), arguments.request));
}

std::expected<void, std::string> validate_native_saved_document(const json::Value& reply,
                                                                std::string_view document_id,
                                                                std::string_view root) {
  const auto* id = json_text_member(reply, "documentId");
  const auto* path = json_text_member(reply, "rootPath");
  if (!id || *id != document_id || !path || !(*path == root || same_path(*path, root))) {
    return std::unexpected(std::string(kSavedDocumentChangedText));
  }
  return {};
}

json::Value native_save_outcome_unknown(const NativeDraftDocumentOwner& owner,
                                        std::string_view message) {
  return json::Object{{"code", json::Value(kSaveOutcomeUnknownCode)},
                      {"documentOwner", json::Object{{"documentId", owner.document_id},
                                                     {"incarnation", owner.incarnation}}},
                      {"message", json::Value(message)}};
}

namespace {

// A save's rejection in its IPC form: a refusal's text or lock object, or the outcome-unknown
// record.
using SaveOutcome = std::expected<json::Value, json::Value>;

SaveOutcome save_refused(std::string_view text) {
  return std::unexpected(json::Value(text));
}

asio::awaitable<SaveOutcome> save_document(shell::App& app, DesktopWindows& windows,
                                           const shell::IpcCall& ipc, std::string window,
                                           std::string id, std::optional<std::string> password) {
  if (!native_draft_identity(id)) co_return save_refused(kDocumentMissingText);
  auto waiting = call_turn(ipc, windows.exchanges());
  auto turn = co_await std::move(waiting);
  if (!turn) co_return save_refused(turn.error());
  if (auto chrome = windows.chrome(window); !chrome) co_return save_refused(chrome.error());
  auto looking = current_window_document_owner(app, windows, window, id);
  auto owner = co_await std::move(looking);
  if (!owner) co_return std::unexpected(owner.error().to_ipc());
  const auto* kind = json_text_member(*owner, "ownerKind");
  if (kind && *kind == kReceivingOwnerKind) co_return save_refused(kReceivingSaveText);
  auto selection = native_draft_selection(*owner, id);
  if (!selection) co_return save_refused(selection.error());
  if (auto current = windows.require_current_draft_document(window, selection->root_path);
      !current) {
    co_return save_refused(current.error());
  }
  // From here on the save may have taken effect.
  std::optional<std::string> unknown;
  json::Value body =
      json::Object{{"archivePassword", password ? json::Value(*password) : json::Value()},
                   {"documentId", id},
                   {"updateArchives", true}};
  password.reset();
  auto saving = post_desktop_document_request(app, "saveDocument", std::move(body));
  auto saved = co_await std::move(saving);
  if (!saved) {
    unknown = saved.error().text();
  } else if (auto named = validate_native_saved_document(*saved, id, selection->root_path);
             !named) {
    unknown = named.error();
  }
  if (!unknown) {
    auto rereading =
        post_desktop_document_request(app, "runtime/document", json::Object{{"documentId", id}});
    auto reread = co_await std::move(rereading);
    if (!reread) {
      unknown = reread.error().text();
    } else if (auto after = native_draft_selection(*reread, id); !after) {
      unknown = after.error();
    } else if (after->owner != selection->owner ||
               !same_path(after->root_path, selection->root_path)) {
      unknown = std::string(kSavedDocumentReplacedText);
    } else if (auto current = windows.require_current_draft_document(window, selection->root_path);
               !current) {
      unknown = current.error();
    }
  }
  if (unknown) co_return std::unexpected(native_save_outcome_unknown(selection->owner, *unknown));
  json::Value answer = json::Object{{"status", std::move(*saved)}};
  json::sort_keys(answer);
  co_return answer;
}

}  // namespace

asio::awaitable<commands::Outcome<json::Value>> save_open_document(
    DesktopWindows& windows, const SaveOpenDocumentArguments& arguments,
    commands::Invocation& call) {
  auto saving = save_document(call.app(), windows, call.call(), call.window_label(),
                              arguments.document_id, arguments.archive_password);
  auto outcome = co_await std::move(saving);
  if (outcome) co_return std::move(*outcome);
  co_return rejected_with(call, outcome.error());
}

}  // namespace vexo::desktop
