/*
 * Runs three document commands against the runtime host: admitting a file, reading its model, and
 * making a bounded read on an admitted session. Each works in an exchange turn, posts its requests
 * one after another and checks a reply before taking the next step. Admission produces a request
 * that carries a fresh claim id, and the model read uses that id to find the window's claim again.
 * Because the window can change while a reply is awaited, the claim is looked up once more after
 * the last reply and its path compared with the first.
 */
#include "documents/commercial_commands.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <utility>

#include "windows/admission_rules.hpp"
#include "windows/custody_records.hpp"

namespace vexo::desktop {

namespace {

// A session read may name one of these methods; another name is refused before anything is posted.
constexpr std::array<std::string_view, 5> kCommercialReadMethods = {
    "getModel", "getRange", "getModelSource", "resolveSymbol", "resolveSymbols"};

DocumentOutcome<json::Value> refused(std::string_view text) {
  return std::unexpected(document_refusal(text));
}

// Walks nested objects key by key and stops with null as soon as a step is not an object or lacks
// the key, so callers need no check per level. With the keys document and rootPath, a reply whose
// document is a string gives null. The result points into the given value and lasts no longer than
// it does.
const json::Value* at(const json::Value& value, std::initializer_list<std::string_view> keys) {
  const json::Value* here = &value;
  for (auto key : keys) {
    here = here->is_object() ? here->find(key) : nullptr;
    if (!here) return nullptr;
  }
  return here;
}

json::Value member_or_null(const json::Value& value, std::string_view key) {
  const auto* found = at(value, {key});
  return found ? *found : json::Value();
}

bool text_is(const json::Value* value, std::string_view expected) {
  return value && value->is_string() && value->as_string() == expected;
}

bool printable(std::string_view text) {
  return native_draft_identity(text);
}

// {"incarnation", "sessionId"} of a checked session.
json::Value session_key(const json::Value& session) {
  return json::Object{{"incarnation", member_or_null(session, "incarnation")},
                      {"sessionId", member_or_null(session, "sessionId")}};
}

// The window's lifecycle claim of the request, verified without a stamp.
std::expected<PendingDocument, std::string> verified_claim(DesktopWindows& windows,
                                                           std::string_view window,
                                                           const ResolvedDocumentRequest& request,
                                                           const json::Value& payload) {
  // The claim is found by window, document, admission id and operation id together. No stamp is
  // passed because none has been read yet; the model read passes the snapshot's stamp in its own
  // final check.
  auto claim = windows.lifecycle_document_claim(window, request.document_id,
                                                request.window_admission_id, request.operation_id);
  if (!claim) return claim;
  if (auto verified = windows.verify_lifecycle_claim_effect(*claim, payload, std::nullopt);
      !verified) {
    return std::unexpected(verified.error());
  }
  return claim;
}

// The snapshot repeats the file authority that the confirmation and admission proved.
bool same_authority(const json::Value& snapshot, const json::Value& session,
                    const json::Value& confirmation) {
  const auto* model = at(snapshot, {"model"});
  // An owner named at the top level or inside the model fails the snapshot even if all else
  // matches. A snapshot without a model passes that part of the test.
  return same_json(member_or_null(snapshot, "commercialExecutionSession"), session) &&
         same_json(member_or_null(snapshot, "nativeStamp"),
                   member_or_null(confirmation, "nativeStamp")) &&
         same_json(member_or_null(snapshot, "commercialRecovery"),
                   member_or_null(confirmation, "commercialRecovery")) &&
         !at(snapshot, {"nativeDocumentOwner"}) &&
         !(model && at(*model, {"nativeDocumentOwner"})) &&
         text_is(at(snapshot, {"lifecycle", "runtimeAdmission"}), kCommercialRuntimeAdmission);
}

// Whether a model read finishes the admission its call made, or is a call of its own.
enum class ReadTurn { Own, AfterAdmission };

// Takes the request through confirm, admit, complete and currentSnapshot, in that order, and
// answers the snapshot. A failure at one step ends the call, so later steps can rely on the
// earlier ones. The request is held by reference across suspensions: the caller must keep it alive
// until the coroutine ends.
asio::awaitable<DocumentOutcome<json::Value>> model_read(shell::App& app, DesktopWindows& windows,
                                                         const shell::IpcCall& ipc,
                                                         std::string window,
                                                         const ResolvedDocumentRequest& request,
                                                         ReadTurn read_turn) {
  // A malformed request is refused without waiting for a turn.
  if (auto valid = request.validate(); !valid) co_return refused(valid.error());
  // Declared outside the branches so that the turn lasts until the coroutine ends, across all four
  // requests. The optional bridges the two kinds of wait: the later turn arrives as a plain value,
  // while the call's own turn can fail.
  std::optional<Turn> turn;
  if (read_turn == ReadTurn::AfterAdmission) {
    // The read finishes an admission whose first turn has run.
    auto waiting = later_call_turn(ipc, windows.exchanges());
    auto further = co_await std::move(waiting);
    turn.emplace(std::move(further));
  } else {
    auto waiting = call_turn(ipc, windows.exchanges());
    auto own = co_await std::move(waiting);
    if (!own) co_return refused(own.error());
    turn.emplace(std::move(*own));
  }
  const auto payload = native_payload(request);
  auto claim = verified_claim(windows, window, request, payload);
  if (!claim) co_return refused(claim.error());

  auto confirming =
      post_desktop_document_request(app, "confirmCommercialRecoveredDocument", payload);
  auto confirmation = co_await std::move(confirming);
  if (!confirmation) co_return confirmation;
  // The claimed path goes into the check, which ties the reply to the file the window holds and
  // not to the request alone.
  if (auto checked = validate_effect_response(payload, *confirmation, claim->path, false);
      !checked) {
    co_return refused(checked.error());
  }
  if (auto checked = validate_commercial_recovery_response(payload, *confirmation); !checked) {
    co_return refused(checked.error());
  }

  auto admitting = post_desktop_document_request(app, "commercialRecoveryRuntime/admit", payload);
  auto admission = co_await std::move(admitting);
  if (!admission) co_return admission;
  // Copied out of the admission because it serves three times: it is validated here, it keys the
  // next two requests, and the snapshot must repeat it.
  const auto session = member_or_null(*admission, "commercialExecutionSession");
  if (auto checked = validate_commercial_execution_session(session, payload); !checked) {
    co_return refused(checked.error());
  }

  auto completing = post_desktop_document_request(app, "commercialRecoveryRuntime/complete",
                                                  session_key(session));
  auto completion = co_await std::move(completing);
  if (!completion) co_return completion;
  // A missing status, or one that is not text, counts as not completed. The call then ends before
  // a snapshot is requested and before the window accepts the document.
  if (!text_is(at(*completion, {"commercialCurrentPublication", "status"}), "completed")) {
    co_return refused(kCommercialCompletionRetainedText);
  }

  auto snapshotting = post_desktop_document_request(
      app, "commercialRecoveryRuntime/currentSnapshot", session_key(session));
  auto snapshot = co_await std::move(snapshotting);
  if (!snapshot) co_return snapshot;
  if (auto checked = validate_effect_response(payload, *snapshot, claim->path, true); !checked) {
    co_return refused(checked.error());
  }
  // The snapshot's session has to be valid in its own right and also equal to the admitted one. A
  // well-formed session that differs passes here and fails in same_authority.
  if (auto checked = validate_commercial_execution_session(
          member_or_null(*snapshot, "commercialExecutionSession"), payload);
      !checked) {
    co_return refused(checked.error());
  }
  if (!same_authority(*snapshot, session, *confirmation)) {
    co_return refused(kCommercialSnapshotAuthorityText);
  }

  // Several replies have been awaited since the first claim, so the claim is fetched anew. Its
  // path must still match, and this time the snapshot's stamp is verified with it.
  auto second = windows.lifecycle_document_claim(window, request.document_id,
                                                 request.window_admission_id, request.operation_id);
  if (!second) co_return refused(second.error());
  if (!same_path(second->path, claim->path)) co_return refused(kCommercialWindowChangedText);
  if (auto verified = windows.verify_lifecycle_claim_effect(
          *second, payload, member_or_null(*snapshot, "nativeStamp"));
      !verified) {
    co_return refused(verified.error());
  }
  // Acceptance comes last, so a refusal above leaves it undone. No co_await stands between the
  // second lookup and this call, so the coroutine does not suspend between check and acceptance;
  // keep it that way when adding steps.
  if (auto accepted = windows.accept_lifecycle_document(*second, request.operation_id); !accepted) {
    co_return refused(accepted.error());
  }
  // The front end needs this id to address the same claim in later reads. Sorting follows the
  // insertion so that the new member is put in order too.
  snapshot->set("windowAdmissionId", json::Value(request.window_admission_id));
  json::sort_keys(*snapshot);
  co_return snapshot;
}

// The admission proper, in the call's exchange turn: the runtime host's current admission of the
// selected file, checked and claimed for the window. Answers the receipt for the model read.
asio::awaitable<DocumentOutcome<ResolvedDocumentRequest>> admission(
    shell::App& app, DesktopWindows& windows, const shell::IpcCall& ipc, const std::string& window,
    const CommercialCurrentAdmissionRequest& request) {
  // This coroutine's value is a request, not JSON, so refused() has the wrong type; the bare
  // unexpected converts to the outcome used here.
  auto refuse = [](std::string_view text) { return std::unexpected(document_refusal(text)); };
  if (!printable(request.document_id) || !printable(request.model_locator)) {
    co_return refuse(kCommercialSelectionIncompleteText);
  }
  auto waiting = call_turn(ipc, windows.exchanges());
  auto turn = co_await std::move(waiting);
  if (!turn) co_return refuse(turn.error());
  // Only success matters here, the chrome itself is not used: a window that fails this lookup is
  // refused before the host is asked.
  if (auto chrome = windows.chrome(window); !chrome) co_return refuse(chrome.error());
  const json::Value body =
      json::Object{{"documentId", request.document_id}, {"modelLocator", request.model_locator}};
  auto posting =
      post_desktop_document_request(app, "commercialRecoveryRuntime/currentAdmission", body);
  auto reply = co_await std::move(posting);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // These pointers lead into the reply, so the reply must stay unmoved and unchanged until the
  // strings are copied below. Their order follows the keys: 0 is the operation, 1 the file, 2 the
  // revision.
  std::array<const std::string*, 3> effect{};
  const std::array<std::string_view, 3> keys = {"operationId", "fileId", "revisionId"};
  const auto* recovery = at(*reply, {"commercialRecovery"});
  for (std::size_t i = 0; i < keys.size(); ++i) {
    effect[i] = recovery && recovery->is_object() ? json_text_member(*recovery, keys[i]) : nullptr;
    if (!effect[i]) co_return refuse(kCommercialEffectMissingText);
  }
  ActiveResolvedDocumentRequest formed{request.document_id, request.model_locator, *effect[0],
                                       *effect[1], *effect[2]};
  // Three of the five values came from the reply and not from the caller, so the combined request
  // is validated before it is used to judge that reply.
  if (auto valid = formed.validate(); !valid) co_return refuse(valid.error());
  const auto* root = at(*reply, {"document", "rootPath"});
  // An empty text would still form a path object, so it is refused together with a missing root.
  if (!root || !root->is_string() || root->as_string().empty()) {
    co_return refuse(kCommercialRootMissingText);
  }
  const std::filesystem::path root_path(root->as_string());
  if (auto checked = formed.validate_response(*reply, root_path); !checked) {
    co_return refuse(checked.error());
  }
  const auto payload = native_payload(formed);
  if (auto checked = validate_commercial_recovery_response(payload, *reply); !checked) {
    co_return refuse(checked.error());
  }
  if (!text_is(at(*reply, {"lifecycle", "runtimeAdmission"}), kCommercialRuntimeAdmission)) {
    co_return refuse(kCommercialNoAdmissionText);
  }
  // The claim is made after the checks on the reply, so a refusal above leaves this window without
  // a new one. Its id becomes the last value of the receipt, by which the model read finds the
  // claim.
  auto claim = windows.claim_active_operation(window, root_path, payload,
                                              member_or_null(*reply, "nativeStamp"));
  if (!claim) co_return refuse(claim.error());
  co_return ResolvedDocumentRequest{formed.document_id,       formed.model_id,
                                    formed.operation_id,      formed.expected_file_id,
                                    formed.expected_revision, claim->claim_id};
}

// Posts one read for a session admitted earlier and verifies the window's claim on both sides of
// it. Unlike the model read it accepts no document, and it returns the reply as it came.
asio::awaitable<DocumentOutcome<json::Value>> current_read(
    shell::App& app, DesktopWindows& windows, const shell::IpcCall& ipc, std::string window,
    const CommercialCurrentReadRequest& request) {
  if (auto valid = request.effect.validate(); !valid) co_return refused(valid.error());
  const auto payload = native_payload(request.effect);
  if (auto checked = validate_commercial_execution_session(request.session, payload); !checked) {
    co_return refused(checked.error());
  }
  if (std::ranges::find(kCommercialReadMethods, request.method) == kCommercialReadMethods.end() ||
      request.args.size() > kMaxCommercialReadArguments) {
    co_return refused(kCommercialBoundedReadsText);
  }
  auto waiting = call_turn(ipc, windows.exchanges());
  auto turn = co_await std::move(waiting);
  if (!turn) co_return refused(turn.error());
  auto claim = verified_claim(windows, window, request.effect, payload);
  if (!claim) co_return refused(claim.error());
  // The request is const, so the arguments are copied first and the copy is moved into the body.
  json::Array args(request.args.begin(), request.args.end());
  const json::Value body =
      json::Object{{"args", json::Value(std::move(args))},
                   {"incarnation", member_or_null(request.session, "incarnation")},
                   {"method", request.method},
                   {"sessionId", member_or_null(request.session, "sessionId")}};
  auto reading = post_desktop_document_request(app, "commercialRecoveryRuntime/currentRead", body);
  auto reply = co_await std::move(reading);
  if (!reply) co_return reply;
  // A claim that verifies is not enough after the wait: it could belong to another file, which the
  // path comparison rules out.
  auto second = verified_claim(windows, window, request.effect, payload);
  if (!second) co_return refused(second.error());
  if (!same_path(second->path, claim->path)) co_return refused(kCommercialWindowChangedText);
  // The reply must repeat the whole session the caller sent, so an answer from a replaced session
  // is not passed on.
  if (!same_json(member_or_null(*reply, "commercialExecutionSession"), request.session)) {
    co_return refused(kCommercialReadSessionChangedText);
  }
  co_return reply;
}

}  // namespace

asio::awaitable<commands::Outcome<json::Value>> admit_current_commercial_document(
    DesktopWindows& windows, const CommercialAdmissionArguments& arguments,
    commands::Invocation& call) {
  // The turn is given up between the admission and the model read: another document command
  // may run in the gap, and the model read re-checks the window's claim in a turn of its own.
  auto admitting =
      admission(call.app(), windows, call.call(), call.window_label(), arguments.request);
  auto admitted = co_await std::move(admitting);
  // The model read never starts here, so the refusal is turned into the command's answer directly.
  if (!admitted) co_return document_command_answer(call, std::unexpected(admitted.error()));
  // The receipt stays in this coroutine's frame while the model read refers to it, which is why
  // the read is awaited here and not handed on.
  co_return co_await answer_document_command(
      call, model_read(call.app(), windows, call.call(), call.window_label(), *admitted,
                       ReadTurn::AfterAdmission));
}

// No admission precedes the read in this call, so it takes a turn of its own, and the window
// admission id must already be in the request.
asio::awaitable<commands::Outcome<json::Value>> read_commercial_recovered_document_model(
    DesktopWindows& windows, const ResolvedDocumentArguments& arguments,
    commands::Invocation& call) {
  co_return co_await answer_document_command(
      call, model_read(call.app(), windows, call.call(), call.window_label(), arguments.request,
                       ReadTurn::Own));
}

asio::awaitable<commands::Outcome<json::Value>> read_commercial_current_document(
    DesktopWindows& windows, const CommercialReadArguments& arguments, commands::Invocation& call) {
  co_return co_await answer_document_command(
      call, current_read(call.app(), windows, call.call(), call.window_label(), arguments.request));
}

}  // namespace vexo::desktop
