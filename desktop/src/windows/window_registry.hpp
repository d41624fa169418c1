#pragma once

// The registry of workbench windows: slots (at most 32), labels, the last focused window,
// the update gate, each window's chrome state and each window's document custody, all behind
// one lock; beside it the turns of the document exchanges, one of which a document command holds
// across a whole runtime host exchange. Lock order: the exchange turn, then the registry lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/runtime.hpp"
#include "shell/shell.hpp"
#include "support/turns.hpp"
#include "windows/custody_records.hpp"
#include "windows/titlebar.hpp"

namespace vexo::desktop {

inline constexpr std::size_t kMaxWorkbenchWindows = 32;
inline constexpr std::string_view kFirstWindowLabel = "main";
inline constexpr std::string_view kWorkbenchLabelPrefix = "workbench-";

// What the turns of the document exchanges are called in their refusals and in the log.
inline constexpr std::string_view kDocumentExchangesName = "the document exchanges";

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";
inline constexpr std::string_view kUpdateInProgressText =
    "Finish the Vexo update before opening another window.";
inline constexpr std::string_view kTooManyWindowsText =
    "Close a Vexo window before opening another (32 windows maximum).";
inline constexpr std::string_view kWindowClosedText = "The workbench window has closed.";
inline constexpr std::string_view kOtherWindowUpdatingText =
    "Another Vexo window is installing an update.";
inline constexpr std::string_view kCloseOtherWindowsText =
    "Close the other Vexo windows before installing an update. Their work has not been "
    "interrupted.";

struct RemovedWindow {
  std::vector<PendingDocument> pending;
  std::optional<std::vector<ReceivingWindowDocument>> receiving;
};

class DesktopWindows {
 public:
  struct Allocation {
    std::string label;
    SharedChromeState chrome;
  };

  // Everything the registry lock guards. The custody maps are created on first insertion; an
  // absent one answers every lookup as an empty one.
  struct Registry {
    std::optional<std::string> last_focused;
    std::optional<std::string> updating_window;
    std::map<std::string, SharedChromeState, std::less<>> windows;
    std::uint64_t sequence = 0;
    PathMap<std::string> opens;
    std::optional<PathMap<PendingDocument>> pending;
    std::optional<PathMap<AdmittedDocument>> admitted;
    std::optional<PathMap<ActiveOperationClaim>> active_operations;
    std::optional<CopyWindowSelection> copy_selection;

    bool registered(std::string_view window) const { return windows.contains(window); }
    // The label of the window that owns `path`, or nullptr.
    const std::string* owner(const std::filesystem::path& path) const;
    bool owns(std::string_view window, const std::filesystem::path& path) const;
    const PendingDocument* pending_record(const std::filesystem::path& path) const;
    ReceivingWindowDocument* lease(const std::filesystem::path& path);
    const ReceivingWindowDocument* lease(const std::filesystem::path& path) const;
    CopyWindowSelection& selection();
  };

  std::expected<Allocation, std::string> allocate();
  std::vector<PendingDocument> remove(std::string_view label);
  // Removes a destroyed window with all its custody, and hands back what must still be closed
  // at the runtime host: its unresolved documents and its Receiving leases (now closing), whose
  // custody stays until their close is confirmed.
  RemovedWindow remove_with_receiving(std::string_view label);
  void focused(std::string_view label);
  std::optional<std::string> last_focused() const;
  std::expected<SharedChromeState, std::string> chrome(std::string_view label) const;
  std::expected<void, std::string> begin_update(std::string_view label);
  void end_update(std::string_view label);

  std::vector<std::string> labels() const;
  std::size_t window_count() const;

  // The turns of whole runtime host exchanges: a document command or a window clean-up task
  // holds one across its exchange, folder pickers included, where a person may take minutes.
  // So a command waits for its turn as a call (call_turn): bounded, holding none of its way in's
  // places, refused unrun beyond the bound; a clean-up task takes a task's (task_turn). Take it
  // before any custody operation; no operation of this registry takes it, and none waits for it
  // while holding the registry lock.
  const std::shared_ptr<TurnQueue>& exchanges() const { return exchanges_; }
  // The turns' lock, for a look that does not wait (try_acquire, waiting): every wait for it is
  // a turn.
  shell::AsyncLock& exchange_lock() const { return exchanges_->lock(); }

  // --- Opens and unresolved documents -------------------------------------------------------
  // Claims `path` for `window`; the label of the window that already owns it (maybe `window`
  // itself), or nothing when the caller now owns it.
  std::expected<std::optional<std::string>, std::string> claim_document(
      std::string_view window, const std::filesystem::path& path);
  std::optional<PendingDocument> pending_document(const std::filesystem::path& path) const;
  void release_document(std::string_view window, const std::filesystem::path& path);
  // The ordinary open of `path` was accepted: the window's other custody goes, and its other
  // Receiving leases are handed back in clean-up custody.
  std::optional<std::vector<ReceivingWindowDocument>> finish_document_open(
      std::string_view window, const std::filesystem::path& path);
  // Whether the window is still registered.
  std::expected<bool, std::string> retain_pending_document(std::string_view window,
                                                           const std::filesystem::path& path,
                                                           std::string_view document_id);
  void release_closed_pending_document(const PendingDocument& document);
  std::expected<void, std::string> require_current_draft_document(
      std::string_view window, const std::filesystem::path& path) const;

  // --- Receiving leases ------------------------------------------------------------------------
  std::expected<std::optional<ReceivingWindowDocument>, std::string> receiving_document(
      std::string_view window, std::string_view document_id) const;
  std::expected<void, std::string> retain_receiving_open(std::string_view window,
                                                         const std::filesystem::path& path,
                                                         std::string_view document_id,
                                                         json::Value owner);
  std::expected<void, std::string> clear_receiving_after_ordinary_open(
      std::string_view window, const std::filesystem::path& path) const;
  std::optional<ReceivingWindowDocument> retire_receiving_root(std::string_view window,
                                                               const std::filesystem::path& path);
  std::optional<ReceivingWindowDocument> retired_receiving_document(
      const std::filesystem::path& path) const;
  std::expected<void, std::string> retain_retired_receiving_open(ReceivingWindowDocument lease);
  std::expected<void, std::string> require_retained_receiving_close(
      const ReceivingWindowDocument& lease) const;
  std::expected<void, std::string> release_closed_receiving_document(
      const ReceivingWindowDocument& lease);

  // --- Copy custody ----------------------------------------------------------------------------
  std::expected<DocumentCopyWindowClaim, std::string> document_copy_challenge(
      std::string_view window, std::string_view challenge_id) const;
  std::expected<std::optional<DocumentCopyIssuanceClaim>, std::string> document_copy_issuance(
      std::string_view window, std::string_view issuance_id) const;
  std::expected<void, std::string> retain_document_copy_issuance(
      std::string_view window, std::string_view issuance_id,
      const std::filesystem::path& document_root, json::Value document_owner, bool receiving_route,
      std::filesystem::path copied_root);
  std::expected<void, std::string> complete_document_copy_issuance(std::string_view window,
                                                                   std::string_view issuance_id,
                                                                   std::string_view challenge_id);
  std::expected<std::optional<RetainedReleaseReceipt>, std::string> document_copy_release_receipt(
      std::string_view window, std::string_view challenge_id) const;
  std::expected<DocumentCopyWindowClaim, std::string> reserve_document_copy_release(
      std::string_view window, std::string_view challenge_id) const;
  // On refusal custody is unchanged, except for a conflicting continuation: the receipt stays
  // retained and the challenge claim is dropped.
  std::expected<void, std::string> complete_document_copy_release(std::string_view window,
                                                                  std::string_view challenge_id,
                                                                  json::Value receipt);

  // --- Copy preparation and resumption -----------------------------------------------------------
  std::expected<void, std::string> pin_document_copy_receiving(
      std::string_view window, std::string_view challenge_id, std::string_view operation_id,
      std::filesystem::path receiving_root);
  // Nothing when no claim of any window is pinned to the operation.
  std::expected<std::optional<DocumentCopyWindowClaim>, std::string> renew_document_copy_resumption(
      std::string_view window, std::string_view operation_id,
      const std::filesystem::path& document_root, json::Value document_owner, bool receiving_route);
  std::expected<void, std::string> pin_document_copy_resumption(
      std::string_view window, std::string_view operation_id,
      const std::filesystem::path& document_root, json::Value document_owner, bool receiving_route,
      std::filesystem::path receiving_root);

  // --- Active operations and lifecycle claims
  // ------------------------------------------------------
  std::expected<PendingDocument, std::string> claim_active_operation(
      std::string_view window, const std::filesystem::path& path, const json::Value& identity,
      const json::Value& native_stamp);
  std::expected<PendingDocument, std::string> lifecycle_document_claim(
      std::string_view window, std::string_view document_id, std::string_view claim_id,
      std::optional<std::string_view> operation_id) const;
  std::expected<void, std::string> verify_lifecycle_claim_effect(
      const PendingDocument& claim, const json::Value& identity,
      const std::optional<json::Value>& native_stamp) const;
  std::expected<void, std::string> accept_lifecycle_document(const PendingDocument& claim,
                                                             std::string_view operation_id);

  CustodySnapshot custody() const;

 private:
  // Tests reach the lock's failure path, and the far end of the sequence, through it.
  friend struct DesktopWindowsTestAccess;

  // Runs one registry operation under the lock; an exception escaping it poisons the registry
  // for good, as the half-done operation may have left it inconsistent.
  template <class F>
  auto locked(F&& operation) const {
    std::lock_guard lock(mutex_);
    struct PoisonOnUnwind {
      bool& poisoned;
      int exceptions = std::uncaught_exceptions();
      ~PoisonOnUnwind() {
        if (std::uncaught_exceptions() > exceptions) poisoned = true;
      }
    } guard{poisoned_};
    return operation(registry_, poisoned_);
  }

  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  mutable Registry registry_;
  const std::shared_ptr<TurnQueue> exchanges_ =
      std::make_shared<TurnQueue>(std::string(kDocumentExchangesName));
};

// Whether `claim` is still current for `window`: not retired, the window's own, its document
// root open in the window and not unresolved, and the window's Receiving custody agreeing with
// the claim's route. Runs under the caller's registry lock.
std::expected<void, std::string> current_copy_window_claim(const DesktopWindows::Registry& registry,
                                                           std::string_view window,
                                                           const DocumentCopyWindowClaim& claim);

// Retires the window's copy custody, of one document root or of all: captures and issuances and
// release receipts go, pinned captures and continuations stay retired for a later renewal. Runs
// under the caller's registry lock.
void retire_copy_window_claims(std::optional<CopyWindowSelection>& selection,
                               std::string_view window, const std::filesystem::path* document_root);

// The first window of any kind that reports keyboard focus.
std::optional<shell::Window> focused_desktop_window(const shell::App& app);
shell::Status toggle_window_maximize(const shell::Window& window);

}  // namespace vexo::desktop
