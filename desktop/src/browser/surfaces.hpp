#pragma once

// Browser surfaces: native child webviews that a workbench window's front end places in its own
// page, one per (window, session id). The shell holds the webviews; this module keeps the one
// process-wide session registry (touch stamps, automation leases, data stores, pane
// presentations), derives labels and admits addresses and rectangles, and answers the front
// end's surface and pane commands. Records and rules live here; the registry in registry.cpp,
// the rules in rules.cpp, opening in open.cpp, the other commands in manage.cpp, state and focus
// events in events.cpp and popups in popups.cpp.

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/dispatch.hpp"
#include "shell/runtime.hpp"
#include "shell/shell.hpp"
#include "support/turns.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/url.hpp"

namespace vexo::desktop::browser_surfaces {

template <class T>
using Outcome = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;
using DataStoreId = shell::DataStoreId;

inline constexpr std::string_view kSurfacePrefix = shell::kChildWebviewLabelPrefix;
inline constexpr std::string_view kPopupPrefix = shell::kPopupWindowLabelPrefix;
// Under the top-level domain reserved for invalid names, so it never resolves.
inline constexpr std::string_view kFocusNotificationHost = "vexo-surface-focus.invalid";

inline constexpr std::size_t kMaxSessionIdBytes = 512;
inline constexpr std::size_t kMaxMountIdBytes = 128;
inline constexpr std::uint64_t kMaxMountOrder = (std::uint64_t{1} << 53) - 1;
inline constexpr std::uint64_t kMaxPaneSequence = kMaxMountOrder;
inline constexpr std::size_t kMaxUrlBytes = 8192;
inline constexpr double kMaxBoundsPoints = 100000;
inline constexpr std::size_t kResidentSurfacesPerWindow = 8;
inline constexpr std::size_t kPresentationsPerWindow = 32;
inline constexpr std::size_t kMaxStateTitleBytes = 65536;
inline constexpr std::size_t kMaxPopupTitleBytes = 256;
inline constexpr std::size_t kPopupsPerSurface = 4;
inline constexpr std::size_t kPopupsPerProcess = 16;
inline constexpr double kPopupWidthPoints = 900;
inline constexpr double kPopupHeightPoints = 700;
// Where a pane waits, hidden, until its first present places it.
inline constexpr double kOffscreenPoints = -100000;

// --- Records ---------------------------------------------------------------------------------

// A rectangle in logical points relative to the top left of the window's page area.
struct BrowserSurfaceBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct BrowserPaneClaim {
  std::string session_id;
  std::string mount_id;
  std::uint64_t mount_order = 0;
};

struct BrowserSessionRecord {
  std::string session_id;
  std::uint64_t touched = 0;
  std::uint64_t leases = 0;
  std::optional<DataStoreId> data_store;
  bool exclusive = false;
  // Tells a record apart from an earlier one under the same label, so that a lease taken
  // before a close and reopen never changes the new record.
  std::uint64_t generation = 0;
};

struct BrowserPanePresentation {
  std::string owner;
  BrowserPaneClaim claim;
  std::uint64_t sequence = 0;
  bool released = false;
  bool visible = false;
};

struct BrowserSurfaceState {
  std::string session_id;
  std::string url;
  std::optional<std::string> title;
  bool loading = false;
};

struct BrowserPaneFocus {
  std::string session_id;
  std::string mount_id;
  std::optional<std::string> action;
};

struct BrowserSurfaceEviction {
  std::string session_id;
  std::string reason;
};

inline constexpr std::string_view kStateEvent = "browser-surface://state";
inline constexpr std::string_view kFocusEvent = "browser-surface://focus";
inline constexpr std::string_view kEvictedEvent = "browser-surface://evicted";

// The refusal of an automation call while another exclusive one runs on the same session.
inline constexpr std::string_view kExclusiveAutomationText =
    "another browser automation operation is already running for this session";

// What a lease remembers of the record it counts on.
struct LeaseTicket {
  std::string label;
  bool exclusive = false;
  std::uint64_t generation = 0;
};

// --- The registry ------------------------------------------------------------------------------

// What the registry's turns are called in their refusals and in the log.
inline constexpr std::string_view kBrowserSessionsName = "the browser sessions";

// Every operation assumes the registry lock; every refusal is decided before the first change.
class BrowserSessionRegistry {
 public:
  std::unordered_map<std::string, BrowserSessionRecord> sessions;
  std::unordered_map<std::string, BrowserPanePresentation> presentations;
  std::unordered_map<std::string, std::uint64_t> retired_mount_orders;
  std::uint64_t touch_counter = 0;

  Status touch(const std::string& label, std::string_view session_id);
  Status admit(const std::string& label, std::string_view session_id,
               const std::optional<DataStoreId>& data_store);
  Status validate_identity(const std::string& label, std::string_view session_id) const;
  Status validate_data_store(const std::string& label,
                             const std::optional<DataStoreId>& data_store) const;
  std::optional<std::string> eviction_candidate(const std::set<std::string>& resident,
                                                const std::string& opening) const;
  Status claim_presentation(const std::string& owner, const std::string& label,
                            const BrowserPaneClaim& claim);
  bool has_presentation(const std::string& label) const;
  Status require_legacy_display(std::string_view owner) const;
  Status require_legacy_presentation(const std::string& label) const;
  void reconcile(const std::set<std::string>& live_surfaces);
  void reconcile_presentation_owners(const std::set<std::string>& live_windows);
  Outcome<LeaseTicket> acquire_lease(const std::string& label, std::string_view session_id,
                                     bool exclusive);
  void release_lease(const LeaseTicket& ticket);

 private:
  std::uint64_t generations_ = 0;
};

// The registry in a turn of its lock. Dropping it lets the next holder in.
class LockedRegistry {
 public:
  LockedRegistry(Turn turn, BrowserSessionRegistry& registry)
      : turn_(std::move(turn)), registry_(&registry) {}
  BrowserSessionRegistry& operator*() const { return *registry_; }
  BrowserSessionRegistry* operator->() const { return registry_; }
  void release() { turn_.reset(); }

 private:
  std::optional<Turn> turn_;
  BrowserSessionRegistry* registry_;
};

// The process's registry, created on first use, in the call's turn: a command holds it across
// its main-thread work, so the calls that arrive meanwhile wait for theirs on the registry's
// queue (call_turn), bounded, holding no thread and none of their way in's places; one beyond
// the bound is refused before anything of it runs. The call is copied from, not kept.
asio::awaitable<Outcome<LockedRegistry>> lock_session_registry(const shell::IpcCall& call);
// The registry in a turn of work that is not a call of its own (a dropped lease's release):
// never refused (task_turn).
asio::awaitable<LockedRegistry> task_lock_session_registry();
// The registry when it exists and its lock is free at once; never creates it.
std::optional<LockedRegistry> try_lock_session_registry();
bool session_registry_created();

// One lease on a session, released when dropped, on every path.
class BrowserSessionLease {
 public:
  BrowserSessionLease(LeaseTicket ticket, asio::any_io_executor executor)
      : ticket_(std::move(ticket)), executor_(std::move(executor)) {}
  BrowserSessionLease(BrowserSessionLease&& other) noexcept
      : ticket_(std::move(other.ticket_)),
        executor_(std::move(other.executor_)),
        held_(std::exchange(other.held_, false)) {}
  BrowserSessionLease& operator=(BrowserSessionLease&&) = delete;
  ~BrowserSessionLease();
  const std::string& label() const { return ticket_.label; }
  bool exclusive() const { return ticket_.exclusive; }

 private:
  LeaseTicket ticket_;
  asio::any_io_executor executor_;
  bool held_ = true;
};

inline bool contains_label(const std::vector<std::string>& labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// --- Identities, addresses and bounds ------------------------------------------------------------

Status session_label(std::string_view session_id);
Outcome<std::string> owned_session_label(std::string_view window_label,
                                         std::string_view session_id);
Outcome<Url> parsed_navigation_url(std::string_view text);
bool is_admitted_navigation_url(const Url& url);
Status validate_bounds(const BrowserSurfaceBounds& bounds);
// Main.
Status set_bounds(shell::Backend& backend, std::string_view label,
                  const BrowserSurfaceBounds& bounds);
Outcome<std::optional<DataStoreId>> admitted_data_store(std::string_view window_label,
                                                        std::string_view session_id,
                                                        bool incognito);
// The claim's mount id and order (the session id is checked apart).
bool valid_mount(const BrowserPaneClaim& claim);

// --- State and focus ---------------------------------------------------------------------------

std::string focus_url(std::string_view token);
std::string address_url(std::string_view token);
std::string browser_focus_script(std::string_view token);
// The page automation interface, installed first in every surface.
std::string_view page_automation_script();

// Main: the label of the calling window's surface for `session_id`, when its webview exists.
Outcome<std::string> get_session(const shell::Backend& backend, std::string_view window_label,
                                 std::string_view session_id);
// Main.
Outcome<BrowserSurfaceState> state_for(const shell::Backend& backend, std::string_view label,
                                       std::string_view session_id, bool loading);
// Sends a pane's focus (no action) or action to `target` when the surface has an unreleased,
// visible presentation and the registry lock is free; otherwise nothing. Any thread; the event
// itself goes out on the main thread.
void emit_pane_action(shell::App app, std::string_view target, std::string_view label,
                      std::optional<std::string_view> action);
// Main: the same, for handlers that run there.
void emit_pane_action_on_main(shell::Backend& backend, std::string_view target,
                              std::string_view label, std::optional<std::string_view> action);
// In-process listeners of the focus events above: each hears every payload sent, whatever its
// target, on the thread that sends it. The answer of `listen_pane_focus` removes it again.
using PaneFocusListener = std::function<void(std::string_view payload)>;
std::uint64_t listen_pane_focus(PaneFocusListener listener);
void unlisten_pane_focus(std::uint64_t id);
// Posts an event to the main thread; a failure to send is ignored.
void post_event(const shell::App& app, std::string target, std::string_view event,
                std::string payload);

// The surface's lease and webview label, for navigation and automation.
struct LeasedSession {
  std::string label;
  BrowserSessionLease lease;
};
// In the turns of `call` on the registry (lock_session_registry).
asio::awaitable<Outcome<LeasedSession>> get_leased_session(shell::App app,
                                                           const shell::IpcCall& call,
                                                           std::string window_label,
                                                           std::string session_id, bool exclusive);

// --- Automation calls ----------------------------------------------------------------------------

// The bounds of one automation call; tests shorten them.
struct AutomationLimits {
  std::chrono::milliseconds evaluation{10'000};
  std::size_t result_bytes = 2'097'152;
  std::chrono::milliseconds history{5'000};
  std::chrono::milliseconds poll{50};
};

inline constexpr std::size_t kMaxSelectorBytes = 4096;
inline constexpr std::size_t kMaxTextBytes = 1'048'576;
inline constexpr std::size_t kMaxSelectValues = 128;
inline constexpr std::size_t kMaxSelectValueBytes = 65'536;
inline constexpr std::size_t kMaxPressKeyBytes = 64;
inline constexpr std::size_t kMaxStorageKeyBytes = 8192;
inline constexpr std::size_t kMaxAreaBytes = 16;
inline constexpr std::size_t kMaxPlaneBytes = 32;
inline constexpr std::size_t kMaxComputedProperties = 64;
inline constexpr std::size_t kMaxComputedPropertyBytes = 128;
inline constexpr std::uint64_t kDefaultWaitMs = 5000;
inline constexpr std::uint64_t kMaxWaitMs = 30'000;

bool browser_call_requires_exclusive_automation(std::string_view method);
bool is_element_action(std::string_view method);

// Argument readers: the value, or the text that refuses it.
Outcome<std::string_view> bounded_string(const json::Value& args, std::string_view key,
                                         std::size_t max_bytes);
Outcome<std::string_view> bounded_text(const json::Value& args);
// The items' total length in bytes.
Outcome<std::size_t> bounded_string_array(const json::Value& args, std::string_view key,
                                          std::size_t max_count, std::size_t max_item_bytes);
Outcome<std::uint64_t> bounded_timeout_ms(const json::Value& args);
// The page's storage object for an area ("localStorage" or "sessionStorage").
Outcome<std::string_view> storage_expression(std::string_view area);

// Checks the arguments of a page method and gives the text that calls it in the page.
Outcome<std::string> automation_script(std::string_view method, const json::Value& args);
bool action_is_ready(std::string_view method, const json::Value& query_state);
bool navigation_changed(const json::Value& page_state, std::optional<double> earlier_time_origin,
                        std::optional<std::string_view> earlier_url);

// Runs `script` in the page of the webview `label` and answers the value of the success object
// it completes with. Waiting suspends the task; a late answer is dropped.
asio::awaitable<Outcome<json::Value>> evaluate_json(shell::App app, std::string label,
                                                    std::string script,
                                                    AutomationLimits limits = {});
asio::awaitable<Outcome<shell::Backend::HistoryAvailability>> native_history_availability(
    shell::App app, std::string label, AutomationLimits limits = {});

// One call on behalf of a window's page: `target` is the calling webview, which hears the state
// event. The command body and the self-test's in-process calls both come here, each with the
// IPC call whose turn it takes on the registry (a window's own, without a caller, for the
// self-test).
struct BrowserCall {
  std::string window_label;
  std::string target;
  std::string session_id;
  std::string method;
  json::Value args;
};
asio::awaitable<Outcome<json::Value>> run_browser_call(shell::App app, const shell::IpcCall& ipc,
                                                       BrowserCall call,
                                                       AutomationLimits limits = {});

// --- Popups ------------------------------------------------------------------------------------

std::string popup_owner_prefix(std::string_view window_label);
bool admitted_popup_url(std::string_view url);
// What a surface's popup handler keeps of its surface.
struct PopupSource {
  shell::Backend* backend = nullptr;
  std::string window;
  std::string target;  // the front-end webview that hears "popupBlocked"
  std::string label;
  bool incognito = false;
  std::optional<DataStoreId> data_store;
};
// Main: answers one window-open of a surface's page.
void handle_popup_request(const PopupSource& source, const shell::NewWindowRequest& request,
                          const shell::CreatePopup& create);
void close_browser_popups_for_owner(const shell::App& app, std::string_view window_label);
// Main or any thread: posts the closes.
void close_browser_popups_for_session(const shell::App& app, std::string_view window_label,
                                      std::string_view label);

// --- Commands ----------------------------------------------------------------------------------

struct OpenBrowserSurfaceRequest {
  std::string session_id;
  std::string url;
  BrowserSurfaceBounds bounds;
  bool incognito = false;
};
struct OpenBrowserSurfaceArgs {
  OpenBrowserSurfaceRequest request;
};

struct OpenBrowserPaneRequest {
  std::string url;
  BrowserSurfaceBounds bounds;
  bool incognito = false;
  std::string session_id;
  std::string mount_id;
  std::uint64_t mount_order = 0;
};
struct OpenBrowserPaneArgs {
  OpenBrowserPaneRequest request;
};

struct PresentBrowserPaneRequest {
  std::string session_id;
  std::string mount_id;
  std::uint64_t mount_order = 0;
  std::uint64_t sequence = 0;
  bool visible = false;
  std::optional<BrowserSurfaceBounds> bounds;
  std::optional<bool> focus;
};
struct PresentBrowserPaneArgs {
  PresentBrowserPaneRequest request;
};

struct ReleaseBrowserPaneRequest {
  std::string session_id;
  std::string mount_id;
  std::uint64_t mount_order = 0;
  std::uint64_t sequence = 0;
};
struct ReleaseBrowserPaneArgs {
  ReleaseBrowserPaneRequest request;
};

struct NavigateBrowserSurfaceArgs {
  std::string session_id;
  std::string url;
};
struct BrowserSessionArgs {
  std::string session_id;
};
struct SetBrowserSurfaceBoundsArgs {
  std::string session_id;
  BrowserSurfaceBounds bounds;
};
struct CallBrowserSurfaceArgs {
  std::string session_id;
  std::string method;
  json::Value args;
};

// The shared opening procedure of surfaces and panes, in the turn of `call` on the registry.
asio::awaitable<Outcome<BrowserSurfaceState>> open_browser_surface_inner(
    shell::App app, const shell::IpcCall& call, std::string window_label, std::string target,
    std::string url, std::string session_id, bool incognito, BrowserSurfaceBounds bounds,
    std::optional<BrowserPaneClaim> claim);

asio::awaitable<commands::Outcome<BrowserSurfaceState>> open_browser_surface(
    const OpenBrowserSurfaceArgs& args, commands::Invocation& invocation);
asio::awaitable<commands::Outcome<BrowserSurfaceState>> open_browser_pane(
    const OpenBrowserPaneArgs& args, commands::Invocation& invocation);
asio::awaitable<commands::Outcome<void>> present_browser_pane(const PresentBrowserPaneArgs& args,
                                                              commands::Invocation& invocation);
asio::awaitable<commands::Outcome<void>> release_browser_pane(const ReleaseBrowserPaneArgs& args,
                                                              commands::Invocation& invocation);
asio::awaitable<commands::Outcome<BrowserSurfaceState>> navigate_browser_surface(
    const NavigateBrowserSurfaceArgs& args, commands::Invocation& invocation);
asio::awaitable<commands::Outcome<void>> hide_browser_surface(const BrowserSessionArgs& args,
                                                              commands::Invocation& invocation);
asio::awaitable<commands::Outcome<void>> set_browser_surface_bounds(
    const SetBrowserSurfaceBoundsArgs& args, commands::Invocation& invocation);
asio::awaitable<commands::Outcome<json::Value>> call_browser_surface(
    const CallBrowserSurfaceArgs& args, commands::Invocation& invocation);
asio::awaitable<commands::Outcome<void>> close_browser_surface(const BrowserSessionArgs& args,
                                                               commands::Invocation& invocation);

}  // namespace vexo::desktop::browser_surfaces

namespace vexo::json {

template <>
struct Record<desktop::browser_surfaces::BrowserSurfaceBounds> {
  using R = desktop::browser_surfaces::BrowserSurfaceBounds;
  static constexpr std::string_view expectation = "struct BrowserSurfaceBounds";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      json::fields(required("x", &R::x), required("y", &R::y), required("width", &R::width),
                   required("height", &R::height));
};

template <>
struct Record<desktop::browser_surfaces::BrowserSurfaceState> {
  using R = desktop::browser_surfaces::BrowserSurfaceState;
  static constexpr std::string_view expectation = "struct BrowserSurfaceState";
  static constexpr auto fields =
      json::fields(required("sessionId", &R::session_id), required("url", &R::url),
                   optional("title", &R::title), required("loading", &R::loading));
};

template <>
struct Record<desktop::browser_surfaces::BrowserPaneFocus> {
  using R = desktop::browser_surfaces::BrowserPaneFocus;
  static constexpr std::string_view expectation = "struct BrowserPaneFocus";
  static constexpr auto fields =
      json::fields(required("sessionId", &R::session_id), required("mountId", &R::mount_id),
                   optional("action", &R::action));
};

template <>
struct Record<desktop::browser_surfaces::BrowserSurfaceEviction> {
  using R = desktop::browser_surfaces::BrowserSurfaceEviction;
  static constexpr std::string_view expectation = "struct BrowserSurfaceEviction";
  static constexpr auto fields =
      json::fields(required("sessionId", &R::session_id), required("reason", &R::reason));
};

template <>
struct Record<desktop::browser_surfaces::OpenBrowserSurfaceRequest> {
  using R = desktop::browser_surfaces::OpenBrowserSurfaceRequest;
  static constexpr std::string_view expectation = "struct OpenBrowserSurfaceRequest";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      json::fields(required("sessionId", &R::session_id), required("url", &R::url),
                   required("bounds", &R::bounds), required("incognito", &R::incognito));
};

template <>
struct Record<desktop::browser_surfaces::OpenBrowserSurfaceArgs> {
  using R = desktop::browser_surfaces::OpenBrowserSurfaceArgs;
  static constexpr std::string_view expectation = "struct OpenBrowserSurfaceArgs";
  static constexpr auto fields = json::fields(required("request", &R::request));
};

template <>
struct Record<desktop::browser_surfaces::OpenBrowserPaneRequest> {
  using R = desktop::browser_surfaces::OpenBrowserPaneRequest;
  static constexpr std::string_view expectation = "struct OpenBrowserPaneRequest";
  static constexpr bool deny_unknown_fields = false;
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("url", &R::url), required("bounds", &R::bounds),
                   required("incognito", &R::incognito), required("sessionId", &R::session_id),
                   required("mountId", &R::mount_id), required("mountOrder", &R::mount_order));
};

template <>
struct Record<desktop::browser_surfaces::OpenBrowserPaneArgs> {
  using R = desktop::browser_surfaces::OpenBrowserPaneArgs;
  static constexpr std::string_view expectation = "struct OpenBrowserPaneArgs";
  static constexpr auto fields = json::fields(required("request", &R::request));
};

template <>
struct Record<desktop::browser_surfaces::PresentBrowserPaneRequest> {
  using R = desktop::browser_surfaces::PresentBrowserPaneRequest;
  static constexpr std::string_view expectation = "struct PresentBrowserPaneRequest";
  static constexpr bool deny_unknown_fields = false;
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("sessionId", &R::session_id), required("mountId", &R::mount_id),
                   required("mountOrder", &R::mount_order), required("sequence", &R::sequence),
                   required("visible", &R::visible), optional("bounds", &R::bounds),
                   optional("focus", &R::focus));
};

template <>
struct Record<desktop::browser_surfaces::PresentBrowserPaneArgs> {
  using R = desktop::browser_surfaces::PresentBrowserPaneArgs;
  static constexpr std::string_view expectation = "struct PresentBrowserPaneArgs";
  static constexpr auto fields = json::fields(required("request", &R::request));
};

template <>
struct Record<desktop::browser_surfaces::ReleaseBrowserPaneRequest> {
  using R = desktop::browser_surfaces::ReleaseBrowserPaneRequest;
  static constexpr std::string_view expectation = "struct ReleaseBrowserPaneRequest";
  static constexpr bool deny_unknown_fields = false;
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("sessionId", &R::session_id), required("mountId", &R::mount_id),
                   required("mountOrder", &R::mount_order), required("sequence", &R::sequence));
};

template <>
struct Record<desktop::browser_surfaces::ReleaseBrowserPaneArgs> {
  using R = desktop::browser_surfaces::ReleaseBrowserPaneArgs;
  static constexpr std::string_view expectation = "struct ReleaseBrowserPaneArgs";
  static constexpr auto fields = json::fields(required("request", &R::request));
};

template <>
struct Record<desktop::browser_surfaces::NavigateBrowserSurfaceArgs> {
  using R = desktop::browser_surfaces::NavigateBrowserSurfaceArgs;
  static constexpr std::string_view expectation = "struct NavigateBrowserSurfaceArgs";
  static constexpr auto fields =
      json::fields(required("sessionId", &R::session_id), required("url", &R::url));
};

template <>
struct Record<desktop::browser_surfaces::BrowserSessionArgs> {
  using R = desktop::browser_surfaces::BrowserSessionArgs;
  static constexpr std::string_view expectation = "struct BrowserSessionArgs";
  static constexpr auto fields = json::fields(required("sessionId", &R::session_id));
};

template <>
struct Record<desktop::browser_surfaces::SetBrowserSurfaceBoundsArgs> {
  using R = desktop::browser_surfaces::SetBrowserSurfaceBoundsArgs;
  static constexpr std::string_view expectation = "struct SetBrowserSurfaceBoundsArgs";
  static constexpr auto fields =
      json::fields(required("sessionId", &R::session_id), required("bounds", &R::bounds));
};

template <>
struct Record<desktop::browser_surfaces::CallBrowserSurfaceArgs> {
  using R = desktop::browser_surfaces::CallBrowserSurfaceArgs;
  static constexpr std::string_view expectation = "struct CallBrowserSurfaceArgs";
  static constexpr auto fields =
      json::fields(required("sessionId", &R::session_id), required("method", &R::method),
                   optional("args", &R::args));
};

}  // namespace vexo::json

// The table comes after the argument records it reads.
namespace vexo::desktop {

inline constexpr auto kBrowserSurfaceCommands =
    commands::family_table<context::CommandFamily::BrowserSurfaces>(
        commands::body<browser_surfaces::call_browser_surface>("call_browser_surface"),
        commands::body<browser_surfaces::close_browser_surface>("close_browser_surface"),
        commands::body<browser_surfaces::hide_browser_surface>("hide_browser_surface"),
        commands::body<browser_surfaces::navigate_browser_surface>("navigate_browser_surface"),
        commands::body<browser_surfaces::open_browser_pane>("open_browser_pane"),
        commands::body<browser_surfaces::open_browser_surface>("open_browser_surface"),
        commands::body<browser_surfaces::present_browser_pane>("present_browser_pane"),
        commands::body<browser_surfaces::release_browser_pane>("release_browser_pane"),
        commands::body<browser_surfaces::set_browser_surface_bounds>("set_browser_surface_bounds"));

}  // namespace vexo::desktop
