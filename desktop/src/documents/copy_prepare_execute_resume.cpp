// Preparation, execution and resumption of a document copy, and the continuation that execution
// and resumption share.

#include <fmt/format.h>

#include <utility>

#include "documents/copy_commands.hpp"
#include "documents/copy_replies.hpp"
#include "windows/custody_records.hpp"

namespace vexo::desktop {

namespace fs = std::filesystem;

namespace {

using namespace copy_replies;

json::Value original_passwords(const CopyPrepareArguments& arguments) {
  json::Object passwords;
  if (arguments.original_archive_passwords) {
    for (const auto& [key, password] : *arguments.original_archive_passwords) {
      passwords.emplace_back(key, password);
    }
  }
  return json::Value(std::move(passwords));
}

// The copy's first step. It finds the claim for the challenge, settles the receiving folder, pins
// it, posts the prepare request and accepts only a reply that echoes that request. Ownership is
// checked three times, on entry, after the folder is settled and after the reply, because the
// window's document can change while this coroutine is suspended.
asio::awaitable<DocumentOutcome<json::Value>> prepare(
    shell::App& app, DesktopWindows& windows, const shell::IpcCall& ipc, std::string window,
    std::shared_ptr<const shell::CallerPresence> caller, const CopyPrepareArguments& arguments) {
  const auto& challenge = arguments.challenge_id;
  const auto& operation = arguments.operation_id;
  // The operation id becomes part of a directory name further down, so its form has to be accepted
  // before it is used.
  if (!native_draft_operation(challenge) || !native_draft_operation(operation)) {
    co_return refused<json::Value>(kCopyOperationIdentityText);
  }
  // `turn` stays alive in the coroutine frame until the return, so the dialog and the host request
  // below both run within this call's exchange turn.
  auto waiting = call_turn(ipc, windows.exchanges());
  auto turn = co_await std::move(waiting);
  if (!turn) co_return refused<json::Value>(turn.error());
  auto claim = windows.document_copy_challenge(window, challenge);
  if (!claim) co_return refused<json::Value>(claim.error());
  auto owner = copy_claim_owner(*claim);
  if (!owner) co_return refused<json::Value>(owner.error());
  const auto root = claim->document_root;
  const bool receiving = claim->receiving_route;
  auto first = require_current_native_copy_owner(app, windows, window, root, *owner, receiving);
  if (auto held = co_await std::move(first); !held) co_return std::unexpected(held.error());

  fs::path receiving_root;
  // A claim that already has a preparation is a retry. If operation A was pinned, a call with A
  // reuses the pinned folder and shows no dialog, while a call with B is refused, so a retry
  // cannot end up in a second folder.
  if (claim->preparation) {
    if (claim->preparation->operation_id != operation) {
      co_return refused<json::Value>(kCopyRetryRetainedText);
    }
    receiving_root = claim->preparation->receiving_root;
  } else {
    auto choosing = choose_copy_folder(app, window, std::move(caller));
    auto chosen = co_await std::move(choosing);
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    // Cancelling returns before the pin, so this call records no folder.
    if (!*chosen) co_return copy_cancelled();
    // The copy gets a folder of its own below the chosen one. Choosing /data/out gives /data/out/
    // followed by the prefix and the operation id, so two operations sent to the same place stay
    // apart.
    receiving_root = **chosen / (std::string(kCopyReceivingPrefix) + operation);
  }
  // The pin comes before the request, so that a call whose reply is lost or refused still leaves a
  // folder for the retry to find. No path below takes the pin back.
  if (auto pinned =
          windows.pin_document_copy_receiving(window, challenge, operation, receiving_root);
      !pinned) {
    co_return refused<json::Value>(pinned.error());
  }
  auto before = require_current_native_copy_owner(app, windows, window, root, *owner, receiving);
  if (auto held = co_await std::move(before); !held) co_return std::unexpected(held.error());
  auto method = native_copy_route(receiving, "prepare");
  if (!method) co_return refused<json::Value>(method.error());
  const json::Value body = json::Object{
      {"challengeId", challenge},
      {"documentOwner", copy_owner_value(*owner)},
      {"operationId", operation},
      {"originalArchivePasswords", original_passwords(arguments)},
      {"receivingArchivePassword", copy_password(arguments.receiving_archive_password)},
      {"receivingDocumentPassword", copy_password(arguments.receiving_document_password)},
      {"receivingRoot", receiving_root.string()}};
  auto sending = post_desktop_document_request(app, *method, body);
  auto reply = co_await std::move(sending);
  if (!reply) co_return reply;
  if (auto checked = validate_native_copy_receipt_owner(*reply, *owner, root); !checked) {
    co_return refused<json::Value>(checked.error());
  }
  const auto& prepared = member_or_null(*reply, "prepared");
  // Missing members read as null and fail these tests just like wrong ones. `prepared` must be the
  // boolean true: an absent member, false and the string "true" all end in the same refusal.
  if (!text_is(member_or_null(*reply, "operationId"), operation) ||
      !text_is(member_or_null(*reply, "challengeId"), challenge) ||
      !text_is(member_or_null(*reply, "receivingRoot"), receiving_root.string()) ||
      !prepared.is_bool() || !prepared.as_bool()) {
    co_return refused<json::Value>(kCopyPreparationOutcomeText);
  }
  // The host has already reported the copy as prepared. A refusal from here on withholds the reply
  // but undoes nothing on the host.
  auto after = require_current_native_copy_owner(app, windows, window, root, *owner, receiving);
  if (auto held = co_await std::move(after); !held) co_return std::unexpected(held.error());
  if (auto still = windows.document_copy_challenge(window, challenge); !still) {
    co_return refused<json::Value>(still.error());
  }
  co_return reply;
}

// Carries out a copy that `prepare` has pinned. There is no dialog: folder, owner and route come
// from the claim, while the arguments add the ids and the receiving passwords. The host request
// itself is left to the shared continuation.
asio::awaitable<DocumentOutcome<json::Value>> execute(shell::App& app, DesktopWindows& windows,
                                                      const shell::IpcCall& ipc, std::string window,
                                                      const CopyExecuteArguments& arguments) {
  auto waiting = call_turn(ipc, windows.exchanges());
  auto turn = co_await std::move(waiting);
  if (!turn) co_return refused<json::Value>(turn.error());
  auto claim = windows.document_copy_challenge(window, arguments.challenge_id);
  if (!claim) co_return refused<json::Value>(claim.error());
  // Without a preparation there is no receiving folder to continue in and no operation id to
  // compare with.
  if (!claim->preparation) co_return refused<json::Value>(kCopyPrepareFirstText);
  if (claim->preparation->operation_id != arguments.operation_id) {
    co_return refused<json::Value>(kCopyRetryExactText);
  }
  auto owner = copy_claim_owner(*claim);
  if (!owner) co_return refused<json::Value>(owner.error());
  auto continuing = continue_native_document_copy(
      app, windows, window,
      CopyContinuation{std::move(*owner), claim->document_root, claim->receiving_route,
                       arguments.operation_id, claim->preparation->receiving_root,
                       arguments.receiving_document_password,
                       arguments.receiving_archive_password});
  co_return co_await std::move(continuing);
}

// Picks a copy up by operation id and document owner, with no challenge involved. Owner, root and
// the receiving flag are therefore read afresh from the window's current owner record. A claim
// retained for the operation supplies the folder; otherwise the user is asked for it.
asio::awaitable<DocumentOutcome<json::Value>> resume(
    shell::App& app, DesktopWindows& windows, const shell::IpcCall& ipc, std::string window,
    std::shared_ptr<const shell::CallerPresence> caller, const CopyResumeArguments& arguments) {
  const auto& operation = arguments.operation_id;
  if (!native_draft_operation(operation)) co_return refused<json::Value>(kCopyResumeOperationText);
  auto waiting = call_turn(ipc, windows.exchanges());
  auto turn = co_await std::move(waiting);
  if (!turn) co_return refused<json::Value>(turn.error());
  if (auto chrome = windows.chrome(window); !chrome) co_return refused<json::Value>(chrome.error());
  const auto& document_id = arguments.document_owner.document_id;
  auto reading = current_window_document_owner(app, windows, window, document_id);
  auto record = co_await std::move(reading);
  if (!record) co_return record;
  auto selection = native_draft_selection(*record, document_id);
  if (!selection) co_return refused<json::Value>(selection.error());
  auto receiving = native_copy_receiving_owner(*record);
  if (!receiving) co_return refused<json::Value>(receiving.error());
  const auto owner = std::move(selection->owner);
  const fs::path root(selection->root_path);
  // The record was looked up by document id alone, so this comparison is what catches the same id
  // under a different owner.
  if (owner != arguments.document_owner)
    co_return refused<json::Value>(kCopyOriginalLeaseChangedText);
  if (auto held = windows.require_current_draft_document(window, root); !held) {
    co_return refused<json::Value>(held.error());
  }
  auto recheck = require_current_native_copy_owner(app, windows, window, root, owner, *receiving);
  if (auto held = co_await std::move(recheck); !held) co_return std::unexpected(held.error());
  const auto owner_value = copy_owner_value(owner);
  // Three results are possible: an error refuses the call, a claim supplies the folder, and an
  // empty value means that the dialog has to ask for it.
  auto renewed =
      windows.renew_document_copy_resumption(window, operation, root, owner_value, *receiving);
  if (!renewed) co_return refused<json::Value>(renewed.error());
  fs::path receiving_root;
  if (*renewed) {
    const auto& claim = **renewed;
    if (!same_path(claim.document_root, root) || claim.receiving_route != *receiving ||
        !same_json(claim.document_owner, owner_value)) {
      co_return refused<json::Value>(kCopyResumptionOwnerChangedText);
    }
    if (!claim.preparation) co_return refused<json::Value>(kCopyContinuationPathText);
    receiving_root = claim.preparation->receiving_root;
  } else {
    auto choosing = choose_copy_folder(app, window, std::move(caller));
    auto chosen = co_await std::move(choosing);
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    if (!*chosen) co_return copy_cancelled();
    // The chosen folder is used as it is, whereas `prepare` appends a subfolder. To reach a copy
    // prepared under /data/out, the user has to choose the inner folder whose name ends in the
    // operation id.
    receiving_root = std::move(**chosen);
  }
  if (auto pinned = windows.pin_document_copy_resumption(window, operation, root, owner_value,
                                                         *receiving, receiving_root);
      !pinned) {
    co_return refused<json::Value>(pinned.error());
  }
  // Repeated because the folder dialog may have suspended this call since the first check.
  if (auto held = windows.require_current_draft_document(window, root); !held) {
    co_return refused<json::Value>(held.error());
  }
  auto continuing = continue_native_document_copy(
      app, windows, window,
      CopyContinuation{owner, root, *receiving, operation, receiving_root,
                       arguments.receiving_document_password,
                       arguments.receiving_archive_password});
  co_return co_await std::move(continuing);
}

}  // namespace

// Shared by `execute` and `resume`, which call it while holding the exchange turn and with the
// folder already pinned. The continuation is taken by value, so it lives in this coroutine's frame
// across the suspensions below.
asio::awaitable<DocumentOutcome<json::Value>> continue_native_document_copy(
    shell::App& app, DesktopWindows& windows, std::string window, CopyContinuation continuation) {
  // These names bind by position and refer into `continuation`. Reordering the fields of
  // CopyContinuation would change what they mean here and at both places that build one.
  const auto& [owner, root, receiving, operation, receiving_root, document_password,
               archive_password] = continuation;
  auto before = require_current_native_copy_owner(app, windows, window, root, owner, receiving);
  if (auto held = co_await std::move(before); !held) co_return std::unexpected(held.error());
  // Execution takes the `resume` route as well: a first run and a resumed one send the host the
  // same kind of request.
  auto method = native_copy_route(receiving, "resume");
  if (!method) co_return refused<json::Value>(method.error());
  const json::Value body =
      json::Object{{"documentOwner", copy_owner_value(owner)},
                   {"memberLimit", json::Value(kCopyMemberLimit)},
                   {"operationId", operation},
                   {"receivingArchivePassword", copy_password(archive_password)},
                   {"receivingDocumentPassword", copy_password(document_password)},
                   {"receivingRoot", receiving_root.string()}};
  auto sending = post_desktop_document_request(app, *method, body);
  auto reply = co_await std::move(sending);
  if (!reply) co_return reply;
  if (auto checked = validate_native_copy_receipt_owner(*reply, owner, root); !checked) {
    co_return refused<json::Value>(checked.error());
  }
  // `ready` only has to be a boolean. Unlike `prepared` in the first step, false is accepted here
  // and handed on, so the caller has to look at its value.
  if (!text_is(member_or_null(*reply, "operationId"), operation) ||
      !text_is(member_or_null(*reply, "receivingRoot"), receiving_root.string()) ||
      !member_or_null(*reply, "ready").is_bool()) {
    co_return refused<json::Value>(kCopyPublicationUnknownText);
  }
  auto after = require_current_native_copy_owner(app, windows, window, root, owner, receiving);
  if (auto held = co_await std::move(after); !held) {
    // The host has answered, so the copy may exist even though the ownership check now fails. The
    // message therefore names the operation id, which `resume` needs to pick up the same copy, and
    // appends the reason.
    co_return refused<json::Value>(fmt::format(
        "Copy may have committed; resume exact operation {}: {}", operation, held.error().text()));
  }
  co_return reply;
}

// The inner coroutine keeps references to `windows` and `arguments`. They must outlive it, which
// holds as long as this wrapper stays suspended until the answer is complete.
asio::awaitable<commands::Outcome<json::Value>> prepare_native_document_copy(
    DesktopWindows& windows, const CopyPrepareArguments& arguments, commands::Invocation& call,
    const commands::DialogCaller& caller) {
  co_return co_await answer_document_command(
      call,
      prepare(call.app(), windows, call.call(), call.window_label(), caller.presence(), arguments));
}

asio::awaitable<commands::Outcome<json::Value>> execute_native_document_copy(
    DesktopWindows& windows, const CopyExecuteArguments& arguments, commands::Invocation& call) {
  co_return co_await answer_document_command(
      call, execute(call.app(), windows, call.call(), call.window_label(), arguments));
}

// The caller's presence is passed along for the folder dialog, which is shown only when no claim
// is retained for the operation.
asio::awaitable<commands::Outcome<json::Value>> resume_native_document_copy(
    DesktopWindows& windows, const CopyResumeArguments& arguments, commands::Invocation& call,
    const commands::DialogCaller& caller) {
  co_return co_await answer_document_command(
      call,
      resume(call.app(), windows, call.call(), call.window_label(), caller.presence(), arguments));
}

}  // namespace vexo::desktop
