// Opening a document folder into a window, and closing at the runtime host what a window that
// went away still held: its unresolved documents and its Receiving leases.

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <filesystem>
#include <system_error>
#include <utility>

#include "documents/runtime_documents.hpp"
#include "shell/runtime.hpp"
#include "support/desktop_log.hpp"
#include "support/native_dialog.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop {

namespace fs = std::filesystem;

namespace {

// What the folder picker asks, so that whoever answers it (at the headless console too) knows.
constexpr std::string_view kOpenFolderTitle = "Open a document folder";
// Used as a run-time format string, so its one placeholder, filled with the diagnostic of the
// failed close, is not checked at compile time. The warning below works the same way.
constexpr std::string_view kUnadoptedReceivingWarning =
    "Unadopted Receiving open remains fenced for explicit retry: {}";
constexpr std::string_view kReceivingCleanupWarning =
    "Receiving window cleanup remains fenced and requires an explicit picker retry: {}";

// Both ends of an open command answer in this shape: the opened document with "cancelled" false,
// or an empty value with true.
json::Value open_result(json::Value status, bool cancelled) {
  json::Value out =
      json::Object{{"cancelled", json::Value(cancelled)}, {"status", std::move(status)}};
  json::sort_keys(out);
  return out;
}

json::Value cancelled_open() {
  return open_result(json::Value(), true);
}

// The owner goes back to the host exactly as it was received. Both the status question and the
// close of a Receiving document name their target through this body.
json::Value owner_body(const json::Value& owner) {
  json::Value body = json::Object{{"documentOwner", owner}};
  json::sort_keys(body);
  return body;
}

json::Value document_id_body(std::string_view id) {
  return json::Object{{"documentId", json::Value(id)}};
}

// The "document" member of a reply whose "rootPath" is the picked path's text, or nullptr.
const json::Value* document_at(const json::Value& reply, const fs::path& path) {
  // The result points into `reply`, so it must not be used once the reply is moved or destroyed.
  // The comparison is by exact text: a root of "/a/b/" does not match the path "/a/b".
  const auto* document = reply.find("document");
  if (!document || !document->is_object()) return nullptr;
  const auto* root = json_text_member(*document, "rootPath");
  return root && *root == path.string() ? document : nullptr;
}

// The picked entry, canonical: symbolic links resolved, absolute, UTF-8. Runs on the pool.
std::expected<fs::path, std::string> canonical_folder(const std::vector<std::string>& picked) {
  if (picked.size() != 1 || picked.front().empty()) {
    return std::unexpected(
        std::string("could not resolve picked folder: the dialog did not answer one path"));
  }
  // The error_code overload makes a folder that has vanished or cannot be reached a refusal with
  // the system's text instead of an exception.
  std::error_code error;
  auto canonical = fs::canonical(fs::path(picked.front()), error);
  if (error) {
    return std::unexpected(
        fmt::format("could not resolve picked folder: {}", os_error_text(error.value())));
  }
  // The path travels to the host as JSON text and is later compared with the "rootPath" that comes
  // back, so it has to be valid UTF-8.
  if (!is_valid_utf8(canonical.native())) {
    return std::unexpected(std::string(kPickedFolderNotUtf8Text));
  }
  return canonical;
}

// Unminimises and focuses a window on the main thread; failures are ignored.
void bring_to_front(const shell::App& app, const std::string& label) {
  (void)app.run_on_main_thread([app, label] {
    // The window is looked up when the task runs, not when it is queued, because it may have
    // closed in between. The lambda owns copies of the app and the label for the same reason.
    if (auto window = app.window(label)) {
      (void)window->unminimize();
      (void)window->set_focus();
    }
  });
}

// This asks the host to close and leaves the claim in DesktopWindows alone. Callers release the
// claim themselves, after a successful answer.
asio::awaitable<DocumentOutcome<json::Value>> close_document(shell::App& app, std::string_view id) {
  auto request = post_desktop_document_request(app, "closeDocument", document_id_body(id));
  co_return co_await std::move(request);
}

// Closes the lease that retire_receiving_root gave, if any; its result is ignored.
asio::awaitable<void> close_retired_root(shell::App& app, DesktopWindows& windows,
                                         std::string window, fs::path path) {
  // Used when an open fails after the host had accepted it, so the caller already has an error to
  // report and that one takes precedence over a failure here.
  if (auto lease = windows.retire_receiving_root(window, path)) {
    auto closing = close_retained_receiving_document(app, windows, std::move(*lease));
    (void)co_await std::move(closing);
  }
}

// Steps 4 to 6 of an open: the claim of `path` for `window`, with what an earlier window or an
// earlier failed clean-up left on it closed first. Nothing when the open stops as cancelled;
// otherwise whether this command made the claim.
asio::awaitable<DocumentOutcome<std::optional<bool>>> claim_picked_folder(shell::App& app,
                                                                          DesktopWindows& windows,
                                                                          const std::string& window,
                                                                          const fs::path& path) {
  // The inner optional tells the cases apart: empty means that this call made the claim, a label
  // names the window that already holds the path.
  auto claim = [&]() -> DocumentOutcome<std::optional<std::string>> {
    auto claimed = windows.claim_document(window, path);
    if (!claimed) return std::unexpected(document_refusal(claimed.error()));
    return std::move(*claimed);
  };
  auto close_retired = [&](ReceivingWindowDocument lease) {
    return close_retained_receiving_document(app, windows, std::move(lease));
  };
  auto holder = claim();
  if (!holder) co_return std::unexpected(std::move(holder.error()));
  // The window already holds this folder, but a retired lease may remain on it. That lease is
  // closed first, and the claim is asked for again because the close also changes what is recorded
  // for the path.
  if (*holder && **holder == window) {
    if (auto lease = windows.retired_receiving_document(path)) {
      auto closing = close_retired(std::move(*lease));
      if (auto closed = co_await std::move(closing); !closed) {
        co_return std::unexpected(std::move(closed.error()));
      }
      holder = claim();
      if (!holder) co_return std::unexpected(std::move(holder.error()));
    }
  }
  // An empty holder gives true, a new claim; the window's own label gives false, a claim that was
  // there before. The caller uses this to decide whether a failed open may give the claim back.
  if (!*holder || **holder == window) co_return std::optional<bool>(!*holder);
  const std::string other = **holder;
  // A live window keeps its folder. It is brought forward, and the empty optional makes the caller
  // answer as cancelled, so one folder is not opened in two windows.
  if (app.window(other)) {
    bring_to_front(app, other);
    co_return std::optional<bool>();
  }
  // From here the holding window is gone. A pending document counts if it is recorded for that
  // same window; otherwise a retired Receiving lease on the path is tried.
  if (auto pending = windows.pending_document(path); pending && pending->window == other) {
    auto closing = close_document(app, pending->document_id);
    if (auto closed = co_await std::move(closing); !closed) {
      co_return std::unexpected(std::move(closed.error()));
    }
    // Released after the host confirmed the close. A failed close has already returned above, so
    // the claim remains and a later pick of the folder can try again.
    windows.release_closed_pending_document(*pending);
  } else if (auto lease = windows.retired_receiving_document(path)) {
    auto closing = close_retired(std::move(*lease));
    if (auto closed = co_await std::move(closing); !closed) {
      co_return std::unexpected(std::move(closed.error()));
    }
  } else {
    // Nothing is known that could be closed to free the path, so the old claim is respected and
    // the open ends as cancelled.
    co_return std::optional<bool>();
  }
  // The closes above suspend this coroutine, so the path's holder is determined afresh. If another
  // window holds it by now, the open stops as cancelled.
  holder = claim();
  if (!holder) co_return std::unexpected(std::move(holder.error()));
  if (*holder && **holder != window) co_return std::optional<bool>();
  co_return std::optional<bool>(!*holder);
}

// Step 8 for a lifecycle lock: the unresolved document stays with the window under a fresh
// admission id, which the front end receives in the envelope; a window that went away closes it.
asio::awaitable<DesktopDocumentRequestError> retain_locked_open(shell::App& app,
                                                                DesktopWindows& windows,
                                                                const std::string& window,
                                                                const fs::path& path,
                                                                DesktopDocumentRequestError error) {
  // Call this with a locked error and no other: std::get throws for the other alternatives. The id
  // is copied out because the error is changed further down.
  const auto& envelope = std::get<DesktopDocumentRequestError::Locked>(error.value).envelope;
  const std::string id = *json_text_member(envelope, "documentId");
  auto registered = windows.retain_pending_document(window, path, id);
  if (!registered) co_return document_refusal(registered.error());
  // The record is read back to learn the claim id that it was given, which is the admission id the
  // front end needs.
  auto pending = windows.pending_document(path);
  if (!pending) co_return document_refusal(kPendingClaimDisappearedText);
  // True means that the window is still there to resolve the lock. The claim then stays in place
  // and the error carries its id.
  if (*registered) {
    set_window_admission_id(error, pending->claim_id);
    co_return error;
  }
  // The window went away during the request, so nobody can resolve the document. Its claim is
  // released if the close succeeds and otherwise stays for a later attempt; the locked error is
  // returned in both cases, without an admission id.
  auto closing = close_document(app, pending->document_id);
  if (auto closed = co_await std::move(closing); closed) {
    windows.release_closed_pending_document(*pending);
  }
  co_return error;
}

// Step 9 for an accepted open: the folder becomes the window's document, and the Receiving
// leases of other folders that it replaces are closed.
asio::awaitable<DocumentOutcome<json::Value>> finish_open(shell::App& app, DesktopWindows& windows,
                                                          const std::string& window,
                                                          const fs::path& path,
                                                          json::Value document) {
  if (auto replaced = windows.finish_document_open(window, path)) {
    for (auto& lease : *replaced) {
      auto closing = close_retained_receiving_document(app, windows, std::move(lease));
      // When a replaced lease cannot be closed, the open is given up: the new folder's own lease
      // is retired and closed too, and the caller gets the error of the first failure.
      if (auto closed = co_await std::move(closing); !closed) {
        auto retiring = close_retired_root(app, windows, window, path);
        co_await std::move(retiring);
        co_return std::unexpected(std::move(closed.error()));
      }
    }
  }
  // The closes above suspended this coroutine, and the window may have gone or changed its
  // document meanwhile. The open counts as successful if the folder is still the window's current
  // document.
  if (auto current = windows.require_current_draft_document(window, path); !current) {
    auto retiring = close_retired_root(app, windows, window, path);
    co_await std::move(retiring);
    co_return std::unexpected(document_refusal(current.error()));
  }
  json::sort_keys(document);
  co_return open_result(std::move(document), false);
}

// Runs the steps in order: pick, resolve, claim, ask the host, adopt the answer, finish. The
// caller holds the exchange turn throughout. `window` is taken by value because the coroutine
// outlives many suspensions.
asio::awaitable<DocumentOutcome<json::Value>> open_picked_folder(
    shell::App& app, DesktopWindows& windows, std::string window,
    std::shared_ptr<const shell::CallerPresence> caller) {
  shell::FileDialog dialog;
  dialog.mode = shell::FileDialog::Mode::OpenFolder;
  dialog.title = kOpenFolderTitle;
  // A window that has already closed cannot be a parent, so the dialog is then shown without one.
  if (app.window(window)) dialog.parent_window = window;
  dialog.caller = std::move(caller);
  auto showing = show_native_file_dialog(app, std::move(dialog));
  auto picked = co_await std::move(showing);
  if (!picked) co_return cancelled_open();
  // Resolving links touches the disk, which may be slow, so it runs on the blocking pool instead
  // of holding up the runtime's thread.
  auto resolving = shell::run_blocking(
      app.blocking(), [entries = std::move(*picked)] { return canonical_folder(entries); });
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(document_refusal(resolved.error()));
  const fs::path path = std::move(*resolved);

  // The claim comes before the request, so the folder is already reserved for this window while
  // the host works on it.
  auto claiming = claim_picked_folder(app, windows, window, path);
  auto claimed = co_await std::move(claiming);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  if (!*claimed) co_return cancelled_open();
  // Failures below release the claim if this command made it. A window that picks its own open
  // folder again gets false here and keeps its claim when the new open fails.
  const bool created = **claimed;

  json::Value body = json::Object{{"createIfMissing", true}, {"rootPath", path.string()}};
  auto opening = post_desktop_document_request(app, "openDocument", std::move(body));
  auto reply = co_await std::move(opening);
  if (!reply) {
    // A locked document still exists at the host, so this branch does not release the claim as the
    // plain failure below does.
    if (reply.error().locked()) {
      auto retaining = retain_locked_open(app, windows, window, path, std::move(reply.error()));
      co_return std::unexpected(co_await std::move(retaining));
    }
    if (created) windows.release_document(window, path);
    co_return std::unexpected(std::move(reply.error()));
  }
  auto accepted = accept_document_open_or_return_body(windows, window, path, std::move(*reply));
  if (!accepted) {
    // The host opened something that the window could not adopt. The clean-up runs before the
    // claim is released, so the folder stays reserved until the host has been asked to close it.
    auto cleaning = cleanup_unadopted_receiving_open(app, windows, window, path,
                                                     std::move(accepted.error().reply));
    co_await std::move(cleaning);
    if (created) windows.release_document(window, path);
    co_return std::unexpected(document_refusal(accepted.error().text));
  }
  auto finishing = finish_open(app, windows, window, path, std::move(*accepted));
  co_return co_await std::move(finishing);
}

}  // namespace

bool validate_document_open_body(std::string_view document_id) {
  return valid_document_id(document_id);
}

// The answer depends on "ownerKind". Without it the whole reply is the document; with it the
// document is the "document" member, whose root must equal `path`. A refusal hands the complete
// reply back, since the caller needs its owner for the clean-up.
std::expected<json::Value, RefusedDocumentOpen> accept_document_open_or_return_body(
    DesktopWindows& windows, std::string_view window, const fs::path& path, json::Value reply) {
  // This moves the reply into the error, so pointers taken from it must not be used afterwards.
  // Each use returns at once for that reason.
  auto refuse = [&](std::string text) {
    return std::unexpected(RefusedDocumentOpen{std::move(text), std::move(reply)});
  };
  const auto* kind = json_text_member(reply, "ownerKind");
  if (!kind) {
    if (auto cleared = windows.clear_receiving_after_ordinary_open(window, path); !cleared) {
      return refuse(cleared.error());
    }
    return reply;
  }
  const bool receiving = *kind == kReceivingOwnerKind;
  if (!receiving && *kind != kOrdinaryOwnerKind) return refuse(std::string(kUnknownOwnerKindText));
  const auto* document = document_at(reply, path);
  if (!document) {
    return refuse(std::string(receiving ? kReceivingRootDiffersText : kOrdinaryRootDiffersText));
  }
  // An ordinary document replaces whatever Receiving state the window had for the folder, so that
  // state is cleared before the document is accepted.
  if (!receiving) {
    if (auto cleared = windows.clear_receiving_after_ordinary_open(window, path); !cleared) {
      return refuse(cleared.error());
    }
    return *document;
  }
  const auto* id = json_text_member(*document, "documentId");
  if (!id || !validate_document_open_body(*id)) {
    return refuse(std::string(kReceivingIdentityMissingText));
  }
  const auto* owner = reply.find("documentOwner");
  // The lease is recorded before the document is returned, so that a window closing later can
  // still find and close it. A missing owner is passed on as an empty value.
  if (auto retained =
          windows.retain_receiving_open(window, path, *id, owner ? *owner : json::Value());
      !retained) {
    return refuse(retained.error());
  }
  return *document;
}

// Selects a document for closing from its own reply, and gives nothing unless all parts agree:
// Receiving kind, matching root, valid id and complete owner. With document id A, an owner naming
// A passes and one naming B does not.
std::optional<ReceivingCleanupSelection> receiving_cleanup_selection(std::string_view window,
                                                                     const fs::path& path,
                                                                     const json::Value& reply) {
  const auto* kind = json_text_member(reply, "ownerKind");
  if (!kind || *kind != kReceivingOwnerKind) return std::nullopt;
  const auto* document = document_at(reply, path);
  const auto* id = document ? json_text_member(*document, "documentId") : nullptr;
  if (!id || !validate_document_open_body(*id)) return std::nullopt;
  const auto* owner = reply.find("documentOwner");
  // Exactly two members are accepted, the document id and the incarnation. An owner with a third
  // member is not sent back to the host.
  if (!owner || !owner->is_object() || owner->as_object().size() != 2) return std::nullopt;
  const auto* owner_id = json_text_member(*owner, "documentId");
  const auto* incarnation = json_text_member(*owner, "incarnation");
  if (!owner_id || *owner_id != *id || !incarnation || !native_draft_operation(*incarnation)) {
    return std::nullopt;
  }
  return ReceivingCleanupSelection{std::string(window), path, *id, *owner};
}

asio::awaitable<void> cleanup_unadopted_receiving_open(shell::App& app, DesktopWindows& windows,
                                                       std::string window, fs::path path,
                                                       json::Value reply) {
  auto selection = receiving_cleanup_selection(window, path, reply);
  if (!selection) co_return;
  // Before closing, the host is asked what this owner holds now. If the id or the root differs
  // from the selection, or the question fails, nothing is closed.
  auto asking =
      post_desktop_document_request(app, "receiving/status", owner_body(selection->owner));
  auto status = co_await std::move(asking);
  if (!status) co_return;
  const auto* id = json_text_member(*status, "documentId");
  const auto* root = json_text_member(*status, "rootPath");
  if (!id || *id != selection->document_id || !root || *root != path.string()) co_return;
  ReceivingWindowDocument lease{std::move(selection->window), std::move(selection->path),
                                std::move(selection->document_id), std::move(selection->owner),
                                true};
  // The lease has to be recorded first, because close_retained_receiving_document begins by
  // requiring a retained one. It also keeps the lease available for a retry if the close fails.
  if (auto retained = windows.retain_retired_receiving_open(lease); !retained) co_return;
  auto closing = close_retained_receiving_document(app, windows, std::move(lease));
  if (auto closed = co_await std::move(closing); !closed) {
    emit_log(LogLevel::Warning,
             fmt::format(fmt::runtime(kUnadoptedReceivingWarning), closed.error().diagnostic()));
  }
}

// The order is fixed: check the record, close at the host, check the acknowledgement, drop the
// record. A failure at any step returns before the record is dropped, which leaves the lease for
// another attempt.
asio::awaitable<DocumentOutcome<void>> close_retained_receiving_document(
    shell::App& app, DesktopWindows& windows, ReceivingWindowDocument lease) {
  if (auto retained = windows.require_retained_receiving_close(lease); !retained) {
    co_return std::unexpected(document_refusal(retained.error()));
  }
  auto closing = post_desktop_document_request(app, "receiving/close", owner_body(lease.owner));
  auto reply = co_await std::move(closing);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A reply alone is not enough: "closed" must be the boolean true. A missing member, false or the
  // text "true" counts as unacknowledged, and the lease is kept.
  const auto* closed = reply->find("closed");
  if (!closed || !closed->is_bool() || !closed->as_bool()) {
    co_return std::unexpected(document_refusal(kReceivingCloseUnacknowledgedText));
  }
  if (auto released = windows.release_closed_receiving_document(lease); !released) {
    co_return std::unexpected(document_refusal(released.error()));
  }
  co_return DocumentOutcome<void>();
}

// Takes the app and the list by value, since it runs detached after the caller has returned.
asio::awaitable<void> close_pending_window_documents(shell::App app,
                                                     std::vector<PendingDocument> documents) {
  if (documents.empty()) co_return;
  auto windows = app.state<DesktopWindows>();
  if (!windows) co_return;
  // Waits for its turn among the document exchanges, so it does not interfere with an open in
  // progress. `turn` looks unused but must live until the last close.
  auto waiting = task_turn(windows->exchanges());
  auto turn = co_await std::move(waiting);
  for (const auto& document : documents) {
    // A failed close does not stop the loop. That document keeps its claim, and
    // claim_picked_folder tries the close again when the folder is next picked.
    auto closing = close_document(app, document.document_id);
    if (auto closed = co_await std::move(closing); closed) {
      windows->release_closed_pending_document(document);
    }
  }
}

asio::awaitable<void> close_receiving_window_documents(
    shell::App app, std::vector<ReceivingWindowDocument> documents) {
  auto windows = app.state<DesktopWindows>();
  if (!windows) co_return;
  auto waiting = task_turn(windows->exchanges());
  auto turn = co_await std::move(waiting);
  // Each lease is closed on its own, and a failure is logged before the next is tried. Nobody
  // waits for this coroutine, so the log is where the failure shows.
  for (auto& lease : documents) {
    auto closing = close_retained_receiving_document(app, *windows, std::move(lease));
    if (auto closed = co_await std::move(closing); !closed) {
      emit_log(LogLevel::Warning,
               fmt::format(fmt::runtime(kReceivingCleanupWarning), closed.error().diagnostic()));
    }
  }
}

// Both clean-ups are started detached and receive their lists by move, so the caller can go on
// removing the window at once. An absent Receiving list or an empty pending list starts nothing.
void spawn_window_document_cleanup(const shell::App& app, RemovedWindow removed) {
  if (removed.receiving) {
    asio::co_spawn(app.runtime(),
                   close_receiving_window_documents(app, std::move(*removed.receiving)),
                   asio::detached);
  }
  if (!removed.pending.empty()) {
    asio::co_spawn(app.runtime(), close_pending_window_documents(app, std::move(removed.pending)),
                   asio::detached);
  }
}

asio::awaitable<commands::Outcome<json::Value>> open_document_dialog(
    DesktopWindows& windows, const commands::NoArguments&, commands::Invocation& call,
    const commands::DialogCaller& caller) {
  // The turn is taken before the dialog appears and held until the answer is ready, so the other
  // holders of `exchanges` wait even while the user is choosing a folder.
  auto waiting = call_turn(call.call(), windows.exchanges());
  auto turn = co_await std::move(waiting);
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  co_return co_await answer_document_command(
      call, open_picked_folder(call.app(), windows, call.window_label(), caller.presence()));
}

}  // namespace vexo::desktop
