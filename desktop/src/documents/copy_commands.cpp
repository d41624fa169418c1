/*
 * Issues and releases the challenge for copying a window's document, and supplies the owner
 * checks, folder choice and route lookup behind both commands. Each command takes an exchange
 * turn, finds or creates custody in DesktopWindows, confirms the current owner, posts one request
 * to the runtime host, checks the reply and confirms the owner again. Only then is the step marked
 * complete in the custody, so an early return leaves it open for a repeat. A repeated issuance
 * reuses its retained folder, and a repeated release answers from its stored receipt without
 * another request.
 */
#include "documents/copy_commands.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "documents/copy_replies.hpp"
#include "support/native_dialog.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/utf8.hpp"
#include "windows/custody_records.hpp"

namespace vexo::desktop {

namespace fs = std::filesystem;

namespace {

using namespace copy_replies;

// A value that is not a boolean matches neither true nor false, so a missing member fails the
// check whichever answer is expected.
bool bool_is(const json::Value& value, bool expected) {
  return value.is_bool() && value.as_bool() == expected;
}

// The chosen entry as a canonical folder. Runs on the pool.
std::expected<fs::path, std::string> canonical_choice(const std::vector<std::string>& picked) {
  // The size test must come first, since front() on an empty vector is undefined. An empty string
  // is refused too, before it becomes a path.
  if (picked.size() != 1 || picked.front().empty()) {
    return std::unexpected(std::string("the folder dialog did not answer one path"));
  }
  // The error_code overload reports failure without throwing. canonical() resolves symbolic links
  // and needs an existing path, so a folder removed since the choice ends here with the system's
  // error text.
  std::error_code error;
  auto canonical = fs::canonical(fs::path(picked.front()), error);
  if (error) return std::unexpected(os_error_text(error.value()));
  // The path is later sent and compared as JSON text, so bytes that are not UTF-8 are refused
  // before anything is retained.
  if (!is_valid_utf8(canonical.native()))
    return std::unexpected(std::string(kCopyFolderNotUtf8Text));
  return canonical;
}

// The window's current owner, root and kind, as the issuance and resumption read them.
struct CurrentCopyOwner {
  NativeDraftDocumentOwner owner;
  fs::path root;
  // Selects between the "receiving/" and "runtime/" routes, and is checked along with owner and
  // root whenever the document is confirmed again.
  bool receiving = false;
};

// Takes all three values from one record, so owner, root and kind describe the same moment.
asio::awaitable<DocumentOutcome<CurrentCopyOwner>> current_copy_owner(
    shell::App& app, DesktopWindows& windows, const std::string& window,
    const std::string& document_id) {
  // An asio awaitable does its work only when awaited, and it is move-only, hence the std::move on
  // the next line. The same two-step form recurs below.
  auto reading = current_window_document_owner(app, windows, window, document_id);
  auto record = co_await std::move(reading);
  if (!record) co_return std::unexpected(std::move(record.error()));
  auto selection = native_draft_selection(*record, document_id);
  if (!selection) co_return refused<CurrentCopyOwner>(selection.error());
  auto receiving = native_copy_receiving_owner(*record);
  if (!receiving) co_return refused<CurrentCopyOwner>(receiving.error());
  co_return CurrentCopyOwner{std::move(selection->owner), fs::path(selection->root_path),
                             *receiving};
}

// Carries the owner as read at the start and the folder to copy into, whether that folder was just
// chosen or comes from an earlier attempt.
struct IssueContext {
  CurrentCopyOwner current;
  fs::path copied_root;
};

// Steps up to the retained issuance: its copied root, or nothing when the dialog was cancelled.
asio::awaitable<DocumentOutcome<std::optional<IssueContext>>> retained_issuance(
    shell::App& app, DesktopWindows& windows, const std::string& window,
    std::shared_ptr<const shell::CallerPresence> caller, const CopyIssueArguments& arguments) {
  using Result = std::optional<IssueContext>;
  auto reading = current_copy_owner(app, windows, window, arguments.document_owner.document_id);
  auto current = co_await std::move(reading);
  if (!current) co_return std::unexpected(std::move(current.error()));
  // The lookup used only the document id. Comparing the whole owner also refuses a request that
  // names the right document under another incarnation.
  if (current->owner != arguments.document_owner) co_return refused<Result>(kCopyLeaseChangedText);
  if (auto held = windows.require_current_draft_document(window, current->root); !held) {
    co_return refused<Result>(held.error());
  }
  // Two layers: the outer result says whether the lookup was allowed, the inner one whether this
  // issuance id is already retained.
  auto issuance = windows.document_copy_issuance(window, arguments.issuance_id);
  if (!issuance) co_return refused<Result>(issuance.error());
  const auto owner = copy_owner_value(current->owner);
  if (*issuance) {
    const auto& claim = (*issuance)->claim;
    // A retained issuance may be reused only for the same root, owner and kind. Otherwise a
    // repeated id could pair one document's folder with another document.
    if (!same_path(claim.document_root, current->root) || !same_json(claim.document_owner, owner) ||
        claim.receiving_route != current->receiving) {
      co_return refused<Result>(kCopyIssuanceOwnerChangedText);
    }
    // Returning the retained folder skips the dialog, so a repeat with the same issuance id sends
    // the same copiedRoot as before.
    co_return IssueContext{std::move(*current), claim.copied_root};
  }
  auto choosing = choose_copy_folder(app, window, std::move(caller));
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  // Cancelling is a success with an empty context, not an error, and nothing has been retained
  // yet.
  if (!*chosen) co_return Result();
  // The dialog can stay open for as long as the user likes, and the document may be closed or
  // replaced meanwhile, so the owner is confirmed before the choice is retained.
  auto recheck = require_current_native_copy_owner(app, windows, window, current->root,
                                                   current->owner, current->receiving);
  if (auto held = co_await std::move(recheck); !held) co_return std::unexpected(held.error());
  // Retained before any request is posted: if the reply is lost, a repeat finds this folder
  // through the branch above. The choice is moved out only afterwards, in the return.
  if (auto retained = windows.retain_document_copy_issuance(
          window, arguments.issuance_id, current->root, owner, current->receiving, **chosen);
      !retained) {
    co_return refused<Result>(retained.error());
  }
  co_return IssueContext{std::move(*current), std::move(**chosen)};
}

// The window label and caller are held by value across suspensions, but arguments is a reference
// and must outlive the coroutine. The command at the end of the file awaits it directly.
asio::awaitable<DocumentOutcome<json::Value>> issue(
    shell::App& app, DesktopWindows& windows, const shell::IpcCall& ipc, std::string window,
    std::shared_ptr<const shell::CallerPresence> caller, const CopyIssueArguments& arguments) {
  // The turn stays in this local until the coroutine ends, which meets the precondition of the
  // owner checks, including the one after the dialog.
  auto waiting = call_turn(ipc, windows.exchanges());
  auto turn = co_await std::move(waiting);
  if (!turn) co_return refused<json::Value>(turn.error());
  if (auto chrome = windows.chrome(window); !chrome) co_return refused<json::Value>(chrome.error());
  // Malformed input is refused before a dialog opens or custody changes. The password limit counts
  // bytes, not characters: 1024 bytes pass, 1025 are refused, and an absent password skips the
  // test.
  if (!native_draft_identity(arguments.document_owner.document_id) ||
      !native_draft_identity(arguments.document_owner.incarnation) ||
      !native_draft_operation(arguments.issuance_id) ||
      (arguments.archive_password &&
       arguments.archive_password->size() > kMaxCopyArchivePasswordBytes)) {
    co_return refused<json::Value>(kCopyIssueArgumentsText);
  }
  auto retaining = retained_issuance(app, windows, window, std::move(caller), arguments);
  auto retained = co_await std::move(retaining);
  if (!retained) co_return std::unexpected(std::move(retained.error()));
  if (!*retained) co_return copy_cancelled();
  // These names refer into retained rather than copy from it, so it must stay unmoved for the rest
  // of the method.
  const auto& [current, copied_root] = **retained;
  const auto& [owner, root, receiving] = current;

  // Needed on both paths: a reused issuance has not been through the check that follows the
  // dialog, and a new one has since been retained.
  auto before = require_current_native_copy_owner(app, windows, window, root, owner, receiving);
  if (auto held = co_await std::move(before); !held) co_return std::unexpected(held.error());
  auto method = native_copy_route(receiving, "issue");
  if (!method) co_return refused<json::Value>(method.error());
  const json::Value body =
      json::Object{{"archivePassword", copy_password(arguments.archive_password)},
                   {"copiedRoot", copied_root.string()},
                   {"documentOwner", copy_owner_value(owner)},
                   {"issuanceId", arguments.issuance_id}};
  auto sending = post_desktop_document_request(app, *method, body);
  auto reply = co_await std::move(sending);
  // The retained issuance is left uncompleted here, so the same id can be sent again with the same
  // folder.
  if (!reply) co_return reply;
  if (auto checked = validate_native_copy_receipt_owner(*reply, owner, root); !checked) {
    co_return refused<json::Value>(checked.error());
  }
  // A reference into the reply, which therefore must not be moved from while challenge is still in
  // use.
  const auto& challenge = member_or_null(*reply, "challengeId");
  if (!challenge.is_string() || !native_draft_operation(challenge.as_string())) {
    co_return refused<json::Value>(kCopyChallengeMissingText);
  }
  // The reply must echo the id and folder just sent and state prepared as false. Leaving prepared
  // out counts as a mismatch.
  if (!text_is(member_or_null(*reply, "issuanceId"), arguments.issuance_id) ||
      !text_is(member_or_null(*reply, "copiedRoot"), copied_root.string()) ||
      !bool_is(member_or_null(*reply, "prepared"), false)) {
    co_return refused<json::Value>(kCopyIssuanceAckText);
  }
  auto after = require_current_native_copy_owner(app, windows, window, root, owner, receiving);
  if (auto held = co_await std::move(after); !held) co_return std::unexpected(held.error());
  const auto& released = member_or_null(*reply, "released");
  // For a challenge already released, the answer is built from checked values and returned before
  // the completion step, so the challenge is not recorded against the issuance.
  if (bool_is(released, true)) {
    co_return json::Value(json::Object{{"challengeId", challenge},
                                       {"copiedRoot", copied_root.string()},
                                       {"documentOwner", copy_owner_value(owner)},
                                       {"issuanceId", arguments.issuance_id},
                                       {"prepared", false},
                                       {"released", true}});
  }
  // Absent, null and false all continue as not released. Another type, such as the text "true", is
  // refused rather than read as false.
  if (!released.is_null() && !released.is_bool()) {
    co_return refused<json::Value>(kCopyReleaseStateText);
  }
  // Records the challenge against the issuance, last of all, once both the reply and the owner
  // have been confirmed.
  if (auto completed = windows.complete_document_copy_issuance(window, arguments.issuance_id,
                                                               challenge.as_string());
      !completed) {
    co_return refused<json::Value>(completed.error());
  }
  co_return reply;
}

// The release reply proves the release of `challenge` and agrees with its pin.
std::expected<json::Value, std::string> release_receipt(const json::Value& reply,
                                                        const std::string& challenge,
                                                        const NativeDraftDocumentOwner& owner,
                                                        const DocumentCopyWindowClaim& claim) {
  auto fail = [](std::string_view text) { return std::unexpected(std::string(text)); };
  const auto& prepared = member_or_null(reply, "prepared");
  // Only an explicit true proves the release. A missing prepared flag also leaves the outcome
  // unknown, since the checks below depend on it.
  if (!text_is(member_or_null(reply, "challengeId"), challenge) ||
      !bool_is(member_or_null(reply, "released"), true) || !prepared.is_bool()) {
    return fail(kCopyReleaseUnknownText);
  }
  const auto& uncertain_member = member_or_null(reply, "preparationUncertain");
  if (!uncertain_member.is_null() && !uncertain_member.is_bool()) {
    return fail(kCopyPreparationStateText);
  }
  // An absent or null member counts as certain, so the receipt holds a plain boolean.
  const bool uncertain = uncertain_member.is_bool() && uncertain_member.as_bool();
  const auto& operation = member_or_null(reply, "operationId");
  const auto& receiving_root = member_or_null(reply, "receivingRoot");
  // An unprepared release must carry no trace of a preparation: prepared false together with an
  // operationId is refused, as is a receivingRoot or an uncertain flag.
  if (!prepared.as_bool()) {
    if (uncertain || !operation.is_null() || !receiving_root.is_null()) {
      return fail(kCopyFabricatedText);
    }
  } else {
    // A prepared release must name the operation and receiving root held in the claim. With no
    // preparation in the claim there is nothing to compare, so it is refused.
    if (!claim.preparation) return fail(kCopyUnconfirmedText);
    if (!text_is(operation, claim.preparation->operation_id) ||
        !text_is(receiving_root, claim.preparation->receiving_root.string())) {
      return fail(kCopyReleasedDiffersText);
    }
  }
  // Built from checked members only, so anything else in the host's reply is dropped. For an
  // unprepared release, operationId and receivingRoot are null.
  return json::Value(json::Object{{"challengeId", challenge},
                                  {"documentOwner", copy_owner_value(owner)},
                                  {"operationId", operation},
                                  {"preparationUncertain", uncertain},
                                  {"prepared", prepared},
                                  {"receivingRoot", receiving_root},
                                  {"released", true}});
}

asio::awaitable<DocumentOutcome<json::Value>> release(shell::App& app, DesktopWindows& windows,
                                                      const shell::IpcCall& ipc, std::string window,
                                                      std::string challenge) {
  // Tested before waiting, so a malformed id does not queue for an exchange turn.
  if (!native_draft_operation(challenge)) co_return refused<json::Value>(kCopyChallengeIdText);
  auto waiting = call_turn(ipc, windows.exchanges());
  auto turn = co_await std::move(waiting);
  if (!turn) co_return refused<json::Value>(turn.error());
  auto retained = windows.document_copy_release_receipt(window, challenge);
  if (!retained) co_return refused<json::Value>(retained.error());
  // This release was already completed: its stored receipt is returned and nothing is posted, but
  // only while the claim's owner is still current.
  if (*retained) {
    auto owner = copy_claim_owner((*retained)->claim);
    if (!owner) co_return refused<json::Value>(owner.error());
    auto recheck =
        require_current_native_copy_owner(app, windows, window, (*retained)->claim.document_root,
                                          *owner, (*retained)->claim.receiving_route);
    if (auto held = co_await std::move(recheck); !held) co_return std::unexpected(held.error());
    co_return (*retained)->receipt;
  }
  auto reserved = windows.reserve_document_copy_release(window, challenge);
  if (!reserved) co_return refused<json::Value>(reserved.error());
  // A local value, so the claim that the reply is checked against stays the same across the
  // suspensions below.
  const auto claim = std::move(*reserved);
  auto owner = copy_claim_owner(claim);
  if (!owner) co_return refused<json::Value>(owner.error());
  const auto root = claim.document_root;
  const bool receiving = claim.receiving_route;
  auto before = require_current_native_copy_owner(app, windows, window, root, *owner, receiving);
  if (auto held = co_await std::move(before); !held) co_return std::unexpected(held.error());
  auto method = native_copy_route(receiving, "release");
  if (!method) co_return refused<json::Value>(method.error());
  auto sending = post_desktop_document_request(
      app, *method,
      json::Object{{"challengeId", challenge}, {"documentOwner", copy_owner_value(*owner)}});
  auto reply = co_await std::move(sending);
  if (!reply) co_return reply;
  if (auto checked = validate_native_copy_receipt_owner(*reply, *owner, root); !checked) {
    co_return refused<json::Value>(checked.error());
  }
  auto receipt = release_receipt(*reply, challenge, *owner, claim);
  if (!receipt) co_return refused<json::Value>(receipt.error());
  auto after = require_current_native_copy_owner(app, windows, window, root, *owner, receiving);
  if (auto held = co_await std::move(after); !held) co_return std::unexpected(held.error());
  // Stores the receipt that a repeated release of this challenge will be answered with.
  if (auto completed = windows.complete_document_copy_release(window, challenge, *receipt);
      !completed) {
    co_return refused<json::Value>(completed.error());
  }
  co_return std::move(*receipt);
}

}  // namespace

// The action picks the method and the owner kind picks the prefix: "issue" gives
// "receiving/copyChallenge" for a Receiving owner and "runtime/copyChallenge" otherwise. An action
// outside the table is an error, not a default route.
std::expected<std::string, std::string> native_copy_route(bool receiving, std::string_view action) {
  static constexpr std::pair<std::string_view, std::string_view> kRoutes[] = {
      {"issue", "copyChallenge"},
      {"prepare", "prepareDocumentCopy"},
      {"release", "releaseCopyChallenge"},
      {"resume", "resumeDocumentCopy"}};
  for (const auto& [name, method] : kRoutes) {
    if (name == action)
      return std::string(receiving ? "receiving/" : "runtime/") + std::string(method);
  }
  return std::unexpected(std::string(kCopyActionText));
}

std::expected<bool, std::string> native_copy_receiving_owner(const json::Value& reply) {
  const auto& kind = member_or_null(reply, "ownerKind");
  // A reply without ownerKind counts as ordinary. A kind that is present but unknown falls through
  // to the error, so it is not sent down the ordinary route.
  if (!reply.is_object() || !reply.find("ownerKind") || text_is(kind, kOrdinaryOwnerKind)) {
    return false;
  }
  if (text_is(kind, kReceivingOwnerKind)) return true;
  return std::unexpected(std::string(kCopyOwnerKindText));
}

std::expected<void, std::string> validate_native_copy_receipt_owner(
    const json::Value& reply, const NativeDraftDocumentOwner& owner, const fs::path& root) {
  // A malformed owner fails to read just as an absent one does, and both give the "missing" text.
  auto replied = json::from_value<NativeDraftDocumentOwner>(member_or_null(reply, "documentOwner"));
  if (!replied) return std::unexpected(std::string(kCopyReceiptOwnerMissingText));
  if (*replied != owner) return std::unexpected(std::string(kCopyReceiptOwnerChangedText));
  // The document is optional in a receipt, but when present it must match the owner's id and root.
  if (const auto* document = reply.find("document")) {
    return validate_native_saved_document(*document, owner.document_id, root.string());
  }
  return {};
}

// Takes its strings, path and owner by value, so they stay valid while the coroutine is suspended.
// Success means that the record's owner, root and kind and the window registry all agree.
asio::awaitable<DocumentOutcome<void>> require_current_native_copy_owner(
    shell::App& app, DesktopWindows& windows, std::string window, fs::path root,
    NativeDraftDocumentOwner owner, bool receiving) {
  auto reading = current_window_document_owner(app, windows, window, owner.document_id);
  auto record = co_await std::move(reading);
  if (!record) co_return std::unexpected(std::move(record.error()));
  auto selection = native_draft_selection(*record, owner.document_id);
  if (!selection) co_return refused<void>(selection.error());
  // Identical text settles the root at once; same_path is consulted only when the spellings
  // differ.
  if (selection->owner != owner ||
      !(selection->root_path == root.string() || same_path(selection->root_path, root))) {
    co_return refused<void>(kCopyOwnerReroutedText);
  }
  auto kind = native_copy_receiving_owner(*record);
  if (!kind) co_return refused<void>(kind.error());
  if (*kind != receiving) co_return refused<void>(kCopyOwnerReroutedText);
  if (auto held = windows.require_current_draft_document(window, root); !held) {
    co_return refused<void>(held.error());
  }
  co_return DocumentOutcome<void>{};
}

asio::awaitable<DocumentOutcome<std::optional<fs::path>>> choose_copy_folder(
    shell::App& app, std::string window, std::shared_ptr<const shell::CallerPresence> caller) {
  shell::FileDialog dialog;
  dialog.mode = shell::FileDialog::Mode::OpenFolder;
  // A window that is gone is not named as parent; the dialog is then shown without one.
  if (app.window(window)) dialog.parent_window = window;
  dialog.caller = std::move(caller);
  auto showing = show_native_file_dialog(app, std::move(dialog));
  auto picked = co_await std::move(showing);
  if (!picked) co_return std::optional<fs::path>();
  // Resolving a path touches the file system and may block, so it runs on the blocking pool. The
  // lambda owns the entries, because it runs outside this coroutine's frame.
  auto resolving = shell::run_blocking(
      app.blocking(), [entries = std::move(*picked)] { return canonical_choice(entries); });
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return refused<std::optional<fs::path>>(resolved.error());
  co_return std::optional<fs::path>(std::move(*resolved));
}

json::Value copy_cancelled() {
  return json::Object{{"cancelled", true}};
}

// The claim keeps its owner as JSON, so it has to be read back before it can be compared with a
// current owner.
std::expected<NativeDraftDocumentOwner, std::string> copy_claim_owner(
    const DocumentCopyWindowClaim& claim) {
  auto owner = json::from_value<NativeDraftDocumentOwner>(claim.document_owner);
  if (!owner) return std::unexpected(owner.error().text());
  return std::move(*owner);
}

// Request bodies, retained claims and receipts share this shape, and retained_issuance compares it
// with same_json, so a change here affects all of them.
json::Value copy_owner_value(const NativeDraftDocumentOwner& owner) {
  return json::Object{{"documentId", owner.document_id}, {"incarnation", owner.incarnation}};
}

// An absent password becomes null, while an empty one is still sent as text, so the two remain
// distinct.
json::Value copy_password(const std::optional<std::string>& password) {
  return password ? json::Value(*password) : json::Value();
}

// The caller's presence is handed down to the folder dialog, which is withdrawn if that caller
// goes away.
asio::awaitable<commands::Outcome<json::Value>> issue_native_document_copy_challenge(
    DesktopWindows& windows, const CopyIssueArguments& arguments, commands::Invocation& call,
    const commands::DialogCaller& caller) {
  co_return co_await answer_document_command(
      call,
      issue(call.app(), windows, call.call(), call.window_label(), caller.presence(), arguments));
}

asio::awaitable<commands::Outcome<json::Value>> release_native_document_copy_challenge(
    DesktopWindows& windows, const CopyReleaseArguments& arguments, commands::Invocation& call) {
  co_return co_await answer_document_command(
      call, release(call.app(), windows, call.call(), call.window_label(), arguments.challenge_id));
}

}  // namespace vexo::desktop
