/*
 * Saves the members of a receiving document through the sidecar and hands back the acknowledgement
 * only after checking it against the request. `receiving_save` drives the exchange: it takes a
 * turn, checks the window's lease and the host's status, checks the lease again, sends the save,
 * then checks the acknowledgement, a fresh status and the lease once more. The save request
 * divides the failures: before it they are plain refusals, after it they become outcome-unknown
 * records that repeat the owner and members. The remaining functions are the checks and JSON
 * builders for these steps, and their order must be kept.
 */
#include "documents/receiving_save_commands.hpp"

#include <algorithm>
#include <utility>

#include "sidecars/supervisor.hpp"

namespace vexo::desktop {

namespace {

// Empty text passes, so a caller that needs a digest has to check the length of 64 itself.
bool lowercase_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// This shape is both sent to the host and compared with leases and acknowledgements through
// `same_json`, so a change to it affects all of these.
json::Value owner_value(const NativeDraftDocumentOwner& owner) {
  return json::Object{{"documentId", owner.document_id}, {"incarnation", owner.incarnation}};
}

// Keeps the request's order, on which `validate_receiving_save_ack` relies when it matches
// acknowledgements by position.
json::Value members_value(const NativeReceivingSaveRequest& request) {
  json::Array members;
  members.reserve(request.members.size());
  for (const auto& member : request.members) {
    members.push_back(
        json::Object{{"expectedWorkingRevision", json::Value(member.expected_working_revision)},
                     {"modelLocator", member.model_locator},
                     {"operationId", member.operation_id}});
  }
  return json::Value(std::move(members));
}

// Beyond the shared identity check, a locator must be a single path component: `..`, `a/b` and
// `a\b` are all refused.
bool receiving_locator(std::string_view locator) {
  return native_draft_identity(locator) && locator != "." && locator != ".." &&
         locator.find_first_of("/\\") == std::string_view::npos;
}

std::expected<void, std::string> check_request(const NativeReceivingSaveRequest& request) {
  // An absent password is accepted, but `update_archives` must be true and at least one member
  // must be named. The upper bound on members also limits the pairwise search below.
  if (!native_draft_identity(request.document_owner.document_id) ||
      !native_draft_operation(request.document_owner.incarnation) || !request.update_archives ||
      request.members.empty() || request.members.size() > kMaxReceivingSaveMembers ||
      (request.archive_password &&
       request.archive_password->size() > kMaxReceivingArchivePasswordBytes)) {
    return std::unexpected(std::string(kReceivingSaveRequestText));
  }
  for (std::size_t i = 0; i < request.members.size(); ++i) {
    const auto& member = request.members[i];
    // Looks only at earlier members, so the first one searches an empty range and each pair is
    // compared once. Sharing either the locator or the operation id is enough to refuse the
    // request.
    const bool repeated = std::any_of(request.members.begin(),
                                      request.members.begin() + static_cast<std::ptrdiff_t>(i),
                                      [&](const NativeReceivingSaveMember& earlier) {
                                        return earlier.model_locator == member.model_locator ||
                                               earlier.operation_id == member.operation_id;
                                      });
    if (!receiving_locator(member.model_locator) || !lowercase_uuid_v4(member.operation_id) ||
        member.expected_working_revision > kMaxReceivingExpectedRevision || repeated) {
      return std::unexpected(std::string(kReceivingEffectInvalidText));
    }
  }
  return {};
}

// The result is never a null pointer: a missing key, or a value that is not an object, yields a
// shared JSON null. Callers can therefore chain lookups without tests, but cannot tell an absent
// member from an explicit null.
const json::Value* member_or_null(const json::Value& value, std::string_view key) {
  static const json::Value null;
  const auto* found = value.is_object() ? value.find(key) : nullptr;
  return found ? found : &null;
}

// A missing member is unequal to any expected text, even an empty one.
bool text_equals(const json::Value& value, std::string_view key, std::string_view expected) {
  const auto* text = value.is_object() ? json_text_member(value, key) : nullptr;
  return text && *text == expected;
}

// Returns a pointer and not the number, so that a revision of 0 stays distinct from a missing one.
const json::Value* u64_member(const json::Value& value, std::string_view key) {
  const auto* found = value.is_object() ? value.find(key) : nullptr;
  return found && found->is_u64() ? found : nullptr;
}

// The acknowledgement of request member `m` proves exactly its effect.
bool acknowledges(const json::Value& ack, const NativeReceivingSaveMember& m,
                  std::uint64_t revision) {
  const auto& receipt = *member_or_null(ack, "receipt");
  const auto& publication = *member_or_null(ack, "publication");
  const auto* sha = receipt.is_object() ? json_text_member(receipt, "archiveSha256") : nullptr;
  const auto* file = receipt.is_object() ? json_text_member(receipt, "fileId") : nullptr;
  const auto* working = u64_member(publication, "workingRevision");
  const auto* archived = u64_member(publication, "archivedRevision");
  // With an expected working revision of 7 the receipt must carry exactly 8, while the published
  // working and archived revisions may be 8 or higher. The pointer tests stand before each
  // dereference and must stay there.
  return text_equals(ack, "modelLocator", m.model_locator) &&
         text_equals(receipt, "locator", m.model_locator) &&
         text_equals(receipt, "operation", m.operation_id) &&
         revision == m.expected_working_revision + 1 && sha && sha->size() == 64 &&
         lowercase_hex(*sha) && file && native_receiving_file_id(*file) && working &&
         working->as_u64() >= revision && archived && archived->as_u64() >= revision;
}

// A rejection in its IPC form: a refusal's text or lock object, or the outcome-unknown record.
using ReceivingSaveOutcome = std::expected<json::Value, json::Value>;

asio::awaitable<ReceivingSaveOutcome> receiving_save(shell::App& app, DesktopWindows& windows,
                                                     const shell::IpcCall& ipc, std::string window,
                                                     const NativeReceivingSaveRequest& request) {
  auto refused = [](std::string_view text) {
    return std::unexpected(document_refusal(text).to_ipc());
  };
  // `turn` stays in scope until the coroutine ends, so both status requests and the save fall
  // within it.
  auto waiting = call_turn(ipc, windows.exchanges());
  auto turn = co_await std::move(waiting);
  if (!turn) co_return refused(turn.error());
  // The runtime host must be known before the window is looked at.
  const auto sidecars = app.state<SidecarState>();
  if (!sidecars || sidecars->zeph_addr().empty() || sidecars->runtime_rpc_token().empty()) {
    co_return refused(kSidecarNotInitialisedText);
  }
  // The path found here is the reference for every later status and lease check.
  auto first = receiving_save_window_owner(windows, window, request);
  if (!first) co_return refused(first.error());
  const json::Value status_body =
      json::Object{{"documentOwner", owner_value(request.document_owner)}};
  auto asking = post_desktop_document_request(app, "receiving/status", status_body);
  auto status = co_await std::move(asking);
  if (!status) co_return std::unexpected(status.error().to_ipc());
  // Checked before the save is sent, so a roster that differs from the request is refused while
  // nothing has been changed by it.
  if (auto checked = receiving_save_status(*status, request, first->path); !checked) {
    co_return refused(checked.error());
  }
  // The window may have changed while the status request was awaited, so its lease is looked up
  // afresh right before the save.
  auto second = receiving_save_window_owner(windows, window, request);
  if (!second) co_return refused(second.error());
  if (!same_path(second->path, first->path)) co_return refused(kReceivingRootChangedText);

  auto saving = post_desktop_document_request(app, "receiving/save", receiving_save_body(request));
  auto ack = co_await std::move(saving);
  // From here on the effects may have been archived.
  auto unknown = [&](std::string_view message) {
    return std::unexpected(receiving_save_unknown(request, message));
  };
  // Even a failed call is reported as unknown: the host may have carried out the save although its
  // reply was lost.
  if (!ack) co_return unknown(ack.error().text());
  if (auto checked = validate_receiving_save_ack(*ack, request, first->path); !checked) {
    co_return unknown(checked.error());
  }
  // The acknowledgement brings its own copy of the document's status; this asks the host again,
  // after the save.
  auto again = post_desktop_document_request(app, "receiving/status", status_body);
  auto after = co_await std::move(again);
  if (!after) co_return unknown(after.error().text());
  if (auto checked = receiving_save_status(*after, request, first->path); !checked) {
    co_return unknown(checked.error());
  }
  auto third = receiving_save_window_owner(windows, window, request);
  if (!third) co_return unknown(third.error());
  // The save has already happened by now, so a changed root or owner can no longer be a refusal.
  if (!same_path(third->path, first->path) || !same_json(third->owner, first->owner)) {
    co_return unknown(kReceivingCommittedChangedText);
  }
  // Returns the host's acknowledgement, not the later status. It may also describe a partial save
  // with `completed` false, so the receiver has to read that member.
  co_return std::move(*ack);
}

}  // namespace

bool lowercase_uuid_v4(std::string_view text) {
  // The indexing relies on `native_draft_operation` having accepted the text, so that test must
  // come first. In the 8-4-4-4-12 form, index 14 is the version digit and index 19 the variant
  // digit.
  return native_draft_operation(text) && text[14] == '4' &&
         std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

bool native_receiving_file_id(std::string_view text) {
  constexpr std::string_view prefix = "sha256:";
  // The exact length is 7 + 64 = 71 characters, and the digest must be in lower case.
  return text.size() == prefix.size() + 64 && text.starts_with(prefix) &&
         lowercase_hex(text.substr(prefix.size()));
}

// Usable at any point of the exchange, since it validates the request anew and reads the window's
// present state. The request check comes first so that the lookups below work with a well-formed
// document id.
std::expected<ReceivingWindowDocument, std::string> receiving_save_window_owner(
    const DesktopWindows& windows, std::string_view window,
    const NativeReceivingSaveRequest& request) {
  if (auto checked = check_request(request); !checked) return std::unexpected(checked.error());
  if (auto chrome = windows.chrome(window); !chrome) return std::unexpected(chrome.error());
  auto lease = windows.receiving_document(window, request.document_owner.document_id);
  // `lease` has two layers: an error means that the lookup failed, an empty value inside it that
  // the window holds no lease on this document.
  if (!lease) return std::unexpected(lease.error());
  if (!*lease) return std::unexpected(std::string(kNoReceivingLeaseText));
  // The lookup goes by document id alone, so a lease of another incarnation is caught only here.
  if (!same_json((*lease)->owner, owner_value(request.document_owner))) {
    return std::unexpected(std::string(kReceivingReplacedText));
  }
  if (auto current = windows.require_current_draft_document(window, (*lease)->path); !current) {
    return std::unexpected(current.error());
  }
  return std::move(**lease);
}

std::expected<void, std::string> receiving_save_status(const json::Value& status,
                                                       const NativeReceivingSaveRequest& request,
                                                       const std::filesystem::path& root) {
  // The root is compared as text, not with `same_path`, so the host must spell it exactly as the
  // lease does.
  if (!status.is_object() ||
      !text_equals(status, "documentId", request.document_owner.document_id) ||
      !text_equals(status, "rootPath", root.string())) {
    return std::unexpected(std::string(kReceivingStatusForeignText));
  }
  const auto* models = status.find("models");
  if (!models || !models->is_array()) {
    return std::unexpected(std::string(kReceivingRosterAbsentText));
  }
  std::vector<std::string> listed;
  for (const auto& model : models->as_array()) {
    const auto* id = model.is_object() ? json_text_member(model, "modelId") : nullptr;
    if (!id) return std::unexpected(std::string(kReceivingMemberIdentityText));
    listed.push_back(*id);
  }
  std::vector<std::string> requested;
  for (const auto& member : request.members) requested.push_back(member.model_locator);
  // Sorting makes the order irrelevant but keeps duplicates: a listing of a, a, b does not match a
  // request for a, b. Missing and extra models fail too, so a request has to name the whole
  // roster.
  std::ranges::sort(listed);
  std::ranges::sort(requested);
  if (listed != requested) return std::unexpected(std::string(kReceivingRosterIncompleteText));
  return {};
}

// Accepts a complete save or one that stopped partway, provided that the acknowledged members are
// the first ones of the request, in its order.
std::expected<void, std::string> validate_receiving_save_ack(
    const json::Value& ack, const NativeReceivingSaveRequest& request,
    const std::filesystem::path& root) {
  auto fail = [](std::string_view text) { return std::unexpected(std::string(text)); };
  if (!same_json(*member_or_null(ack, "documentOwner"), owner_value(request.document_owner))) {
    return fail(kReceivingAckOwnerText);
  }
  // An absent `document` arrives as JSON null and fails inside the status check.
  if (auto status = receiving_save_status(*member_or_null(ack, "document"), request, root);
      !status) {
    return status;
  }
  const auto& members = *member_or_null(ack, "members");
  if (!members.is_array()) return fail(kReceivingAckRosterText);
  const auto& completed = *member_or_null(ack, "completed");
  if (!completed.is_bool()) return fail(kReceivingCompletionText);
  const auto count = members.as_array().size();
  const auto requested = request.members.size();
  // For three requested members, a completed save needs three acknowledgements; an incomplete one
  // passes here with up to three, and the test after the loop then refuses three.
  if (count > requested || (completed.as_bool() && count != requested)) {
    return fail(kReceivingAckCountText);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const auto& acknowledged = members.as_array()[i];
    const auto* revision = u64_member(*member_or_null(acknowledged, "receipt"), "nativeRevision");
    if (!revision) return fail(kReceivingRevisionAbsentText);
    if (!acknowledges(acknowledged, request.members[i], revision->as_u64())) {
      return fail(kReceivingAckDiffersText);
    }
  }
  const auto& interrupted = *member_or_null(ack, "interrupted");
  if (completed.as_bool()) {
    // An absent `interrupted` passes as well, because `member_or_null` turns it into null.
    if (!interrupted.is_null()) return fail(kReceivingContradictionText);
    return {};
  }
  // Also guards the index below: with every member acknowledged, `request.members[count]` would
  // lie past the end.
  if (count >= requested) return fail(kReceivingNoPendingText);
  // With two of three members acknowledged, this is the third, and `interrupted` must name its
  // locator and operation with an unknown outcome.
  const auto& pending = request.members[count];
  if (!text_equals(interrupted, "modelLocator", pending.model_locator) ||
      !text_equals(interrupted, "operationId", pending.operation_id) ||
      !text_equals(interrupted, "outcome", "unknown")) {
    return fail(kReceivingInterruptedText);
  }
  return {};
}

// Repeats the operation ids and expected revisions so that the receiver can tell which effects are
// in doubt. The archive password is left out.
json::Value receiving_save_unknown(const NativeReceivingSaveRequest& request,
                                   std::string_view message) {
  return json::Object{{"code", json::Value(kReceivingSaveOutcomeUnknownCode)},
                      {"documentOwner", owner_value(request.document_owner)},
                      {"members", members_value(request)},
                      {"message", json::Value(message)}};
}

json::Value receiving_save_body(const NativeReceivingSaveRequest& request) {
  // A missing password is sent as an explicit null, so the body has the same four members either
  // way.
  return json::Object{
      {"archivePassword",
       request.archive_password ? json::Value(*request.archive_password) : json::Value()},
      {"documentOwner", owner_value(request.document_owner)},
      {"members", members_value(request)},
      {"updateArchives", json::Value(request.update_archives)}};
}

asio::awaitable<commands::Outcome<json::Value>> save_receiving_document(
    DesktopWindows& windows, const ReceivingSaveArguments& arguments, commands::Invocation& call) {
  auto body =
      receiving_save(call.app(), windows, call.call(), call.window_label(), arguments.request);
  // `receiving_save` holds references to the windows and the request, so it is awaited here, while
  // the caller's objects are still alive.
  auto outcome = co_await std::move(body);
  if (outcome) co_return std::move(*outcome);
  // The error is already in its IPC form, either a refusal or the outcome-unknown record, and is
  // passed on as JSON and not flattened to text.
  co_return rejected_with(call, outcome.error());
}

}  // namespace vexo::desktop
