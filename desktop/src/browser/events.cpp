// What flows back from surfaces to the front end, and the look-ups that reach a surface.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "browser/surfaces.hpp"

namespace vexo::desktop::browser_surfaces {
namespace {

// Resolves a window and session id to the label of a live surface, and reports pane focus to
// in-process listeners and the front end. A focus report starts from the pane's presentation
// record, becomes compact JSON, reaches the listeners first and then goes to the target webview as
// kFocusEvent. The plain look-up asks the backend whether the webview exists; the leased one first
// takes a registry lease, then checks on the main thread with the registry lock already given up.
constexpr std::string_view kNotOpenText = "browser surface session is not open";

bool has_webview(const shell::Backend& backend, std::string_view label) {
  return contains_label(backend.webview_labels(), label);
}

// The focus record of a pane that may hear of its focus now, under a lock taken without waiting.
std::optional<BrowserPaneFocus> pane_focus(std::string_view label,
                                           std::optional<std::string_view> action) {
  // A busy registry gives no record, so the focus report is dropped. Waiting here could block the
  // main thread while a command holds the lock and itself waits for main-thread work.
  auto locked = try_lock_session_registry();
  if (!locked) return std::nullopt;
  auto found = (*locked)->presentations.find(std::string(label));
  if (found == (*locked)->presentations.end() || found->second.released || !found->second.visible) {
    return std::nullopt;
  }
  BrowserPaneFocus focus{found->second.claim.session_id, found->second.claim.mount_id,
                         std::nullopt};
  if (action) focus.action = std::string(*action);
  return focus;
}

// Ids come from a counter raised before use, so the first is 1, and the ordered map calls
// listeners in the order they registered.
struct FocusListeners {
  std::mutex mutex;
  std::uint64_t next = 0;
  std::map<std::uint64_t, PaneFocusListener> listeners;
};

FocusListeners& focus_listeners() {
  static FocusListeners listeners;
  return listeners;
}

// Hands the payload of one focus event to the in-process listeners.
void tell_focus_listeners(std::string_view payload) {
  // The listeners are copied under the mutex and called after it is freed, so a listener may
  // register or remove listeners without deadlock. One removed after the copy can still receive
  // this payload.
  std::vector<PaneFocusListener> listeners;
  {
    auto& all = focus_listeners();
    std::scoped_lock lock(all.mutex);
    for (const auto& [id, listener] : all.listeners) listeners.push_back(listener);
  }
  for (const auto& listener : listeners) listener(payload);
}

}  // namespace

std::uint64_t listen_pane_focus(PaneFocusListener listener) {
  auto& all = focus_listeners();
  std::scoped_lock lock(all.mutex);
  auto id = ++all.next;
  all.listeners.emplace(id, std::move(listener));
  return id;
}

// An unknown or already removed id is ignored.
void unlisten_pane_focus(std::uint64_t id) {
  auto& all = focus_listeners();
  std::scoped_lock lock(all.mutex);
  all.listeners.erase(id);
}

Outcome<std::string> get_session(const shell::Backend& backend, std::string_view window_label,
                                 std::string_view session_id) {
  auto label = owned_session_label(window_label, session_id);
  if (!label) return label;
  if (!has_webview(backend, *label)) return std::unexpected(std::string(kNotOpenText));
  return label;
}

// The address is read from the webview, while the caller states whether the page is loading: a
// fresh surface reports true, a reopened one false. The title is left empty here.
Outcome<BrowserSurfaceState> state_for(const shell::Backend& backend, std::string_view label,
                                       std::string_view session_id, bool loading) {
  auto url = backend.webview_url(label);
  if (!url) return std::unexpected(fmt::format("failed to read browser URL: {}", url.error()));
  return BrowserSurfaceState{std::string(session_id), std::move(*url), std::nullopt, loading};
}

// The closure owns its strings because it may run after the caller has returned. Delivery is best
// effort: failing to post and failing to emit are both ignored.
void post_event(const shell::App& app, std::string target, std::string_view event,
                std::string payload) {
  auto posted = app.run_on_main_thread([app, target = std::move(target), event = std::string(event),
                                        payload = std::move(payload)]() mutable {
    (void)app.emit_to(target, event, std::move(payload));
  });
  (void)posted;
}

// Listeners run at once on the calling thread; only the front-end event is posted to the main
// thread.
void emit_pane_action(shell::App app, std::string_view target, std::string_view label,
                      std::optional<std::string_view> action) {
  if (auto focus = pane_focus(label, action)) {
    auto payload = json::to_compact(*focus);
    tell_focus_listeners(payload);
    post_event(app, std::string(target), kFocusEvent, std::move(payload));
  }
}

// For callers already on the main thread: the event goes straight through the backend, so no
// application handle is needed.
void emit_pane_action_on_main(shell::Backend& backend, std::string_view target,
                              std::string_view label, std::optional<std::string_view> action) {
  if (auto focus = pane_focus(label, action)) {
    auto payload = json::to_compact(*focus);
    tell_focus_listeners(payload);
    (void)backend.emit_to(target, kFocusEvent, std::move(payload));
  }
}

asio::awaitable<Outcome<LeasedSession>> get_leased_session(shell::App app,
                                                           const shell::IpcCall& call,
                                                           std::string window_label,
                                                           std::string session_id, bool exclusive) {
  auto label = owned_session_label(window_label, session_id);
  if (!label) co_return std::unexpected(std::move(label.error()));
  std::optional<BrowserSessionLease> lease;
  {
    auto locking = lock_session_registry(call);
    auto locked = co_await std::move(locking);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    // The lease is taken before the webview check, and the lock ends with this block, so other
    // commands can use the registry during the main-thread wait.
    auto ticket = (*locked)->acquire_lease(*label, session_id, exclusive);
    if (!ticket) co_return std::unexpected(std::move(ticket.error()));
    lease.emplace(std::move(*ticket), app.runtime());
  }
  auto looking = commands::on_main_thread(
      app, [app, label = *label]() -> Outcome<bool> { return has_webview(app.backend(), label); });
  auto exists = co_await std::move(looking);
  if (!exists) co_return std::unexpected(std::move(exists.error()));
  if (!*exists) {
    // Given back before the registry is asked for again, so this call holds no lease on the record
    // it erases.
    lease.reset();
    // A second turn of the same call: nothing its caller could see came of the first (a lease
    // taken and given back), so it may still be refused or dropped unrun; the record it would
    // have erased goes at the next open's reconciliation.
    auto locking = lock_session_registry(call);
    auto locked = co_await std::move(locking);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    (*locked)->sessions.erase(*label);
    co_return std::unexpected(std::string(kNotOpenText));
  }
  // The lease moves to the caller and lasts as long as the returned LeasedSession.
  co_return LeasedSession{std::move(*label), std::move(*lease)};
}

}  // namespace vexo::desktop::browser_surfaces
