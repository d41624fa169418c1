#pragma once

// The webview application shell as the desktop uses it: an application handle with managed
// state, an async runtime, closures posted to the main thread, exit requests from any thread,
// message dialogs, windows whose single webview shows a page, events to the front end, the
// asset provider, and IPC calls that pass the access check before they reach a handler.
//
// A backend supplies the platform: `headless` (in memory, driven by tests) or `gtk`.

#include <any>
#include <array>
#include <asio/any_io_executor.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "shell/access.hpp"
#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/json/value.hpp"

namespace vexo::shell {

using Status = std::expected<void, std::string>;

// --- Front-end assets ------------------------------------------------------------------------

struct Asset {
  std::string_view bytes;  // as stored (brotli-compressed)
};

// What the shell serves to its webviews under the application's own origin.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual void setup() {}
  virtual std::optional<Asset> get(std::string_view path) const = 0;
  virtual void for_each(const std::function<void(std::string_view, const Asset&)>& visit) const = 0;
  // The content-security hashes of one page: the global ones, then the page's own.
  virtual std::vector<std::string_view> csp_hashes(std::string_view page) const = 0;
};

// --- Windows ---------------------------------------------------------------------------------

enum class TitleBarStyle { Visible, Transparent, Overlay };

struct WindowOptions {
  std::string label;
  std::string url;  // an external page address; empty for the application's own index page
  std::string title;
  double width = 800;
  double height = 600;
  bool resizable = true;
  bool decorations = true;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  std::optional<std::pair<double, double>> traffic_light_position;
  bool file_drop = true;
  // Run in the main frame at the start of every page load, before the page's own scripts.
  std::vector<std::string> initialization_scripts;
  // Main; called with the page's address each time a page of the window has finished loading.
  std::function<void(std::string_view url)> on_page_load;
  // Main; when set, asked with the address of every navigation of the window's webview, which
  // goes ahead only when it answers true; the page's requests for new windows are refused.
  std::function<bool(std::string_view url)> navigation_filter;
};

enum class WindowEvent { Resized, Focused, Unfocused, CloseRequested, Destroyed };

// Geometry in physical pixels, as the platform reports it.
struct Position {
  double x = 0;
  double y = 0;
};
struct Size {
  double width = 0;
  double height = 0;
};

struct Monitor {
  std::string name;
  Position position;
  Size size;
  Position work_position;  // the area left free by panels and docks
  Size work_size;
  double scale_factor = 1;
};

enum class Theme { Light, Dark };

// What the shell can tell of one window and its webview at one moment.
struct WindowInfo {
  std::string title;
  Position inner_position;
  Position outer_position;
  Size inner_size;
  Size outer_size;
  double scale_factor = 1;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  bool decorated = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool enabled = true;
  bool always_on_top = false;
  Theme theme = Theme::Light;
  std::optional<Monitor> monitor;  // the one that holds most of the window
  Position webview_position;       // relative to the window's content area
  Size webview_size;
};

// --- Callers ---------------------------------------------------------------------------------

// Whether the one who made a call still waits for its answer, and whether it may wait for a
// person. A window's page waits as long as the window lives; a caller that reaches the shell over
// a connection of its own (the headless console's browser view) leaves when that connection
// closes, and what was opened for its call and waits for a person (a file dialog) is withdrawn.
// Such a way in also bounds the calls that wait for a person at once: the command of a call that
// may wait for one runs only once the way in has admitted it (admit_wait_for_person below).
// A call whose operation waits for its turn on a queue that bounds its own waiting (a store's)
// tells its way in first (waits_for_turn), which gives back meanwhile the place it took for the
// call: the queue bounds the wait, so that no queue's backlog takes the places that other calls,
// or the callers of other queues, need. A call that such a queue refuses before it runs says so
// (refuse_unrun), so that its way in answers it as a busy server answers ("ask again later").
// Shared between the call's way in, which marks the departure, and what waits for the person,
// which looks at it; any thread.
class CallerPresence {
 public:
  // Says once, for a call whose command may wait for a person, whether one more such wait is
  // allowed now; a true answer holds a place until the way in gives it back.
  using Admission = std::function<bool()>;
  enum class Wait { NotAsked, Admitted, Refused };

  // A look at the caller taken now, from any thread: true while it is there.
  using Look = std::function<bool()>;
  // Told once, from any thread, when the call's operation is to wait for its turn on a queue
  // that bounds its own waiting.
  using TurnWait = std::function<void()>;

  // Without an admission every call that asks may wait.
  CallerPresence() = default;
  explicit CallerPresence(Admission admit, Look look = {}, TurnWait turn_wait = {})
      : admit_(std::move(admit)), look_(std::move(look)), turn_wait_(std::move(turn_wait)) {}

  // Whether the caller has gone, as its way in last saw it.
  bool gone() const { return gone_.load(std::memory_order_acquire); }
  void leave() { gone_.store(true, std::memory_order_release); }
  // Whether the caller is there, looked at now where its way in can look, else as last seen:
  // for what the caller's answer must not outlive (a typed path grants only a caller still there).
  bool there_now() const { return !gone() && (!look_ || look_()); }

  // Whether the call may wait for a person: decided by the first ask, which later ones repeat.
  bool admit_wait();
  // What the asks decided, NotAsked when none was made.
  Wait wait() const;

  // The call's operation is to wait for its turn: told to the way in the first time only.
  void waits_for_turn();
  // The call was refused before anything of it ran, its queue being full: answered as "ask again
  // later". Marked before the call is answered.
  void refuse_unrun() { refused_unrun_.store(true, std::memory_order_release); }
  bool refused_unrun() const { return refused_unrun_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> gone_ = false;
  std::atomic<bool> refused_unrun_ = false;
  mutable std::mutex mutex_;
  Admission admit_;
  const Look look_;
  TurnWait turn_wait_;
  Wait wait_ = Wait::NotAsked;
};

// The answer of a call refused because as many calls as its way in allows already wait.
inline constexpr std::string_view kTooManyWaitingText =
    "too many calls are waiting for an answer; ask again later";

// --- Dialogs ---------------------------------------------------------------------------------

enum class MessageKind { Info, Warning, Error };
enum class DialogOutcome { Ok, Cancel, Dismissed };

enum class MessageButtons { Ok, OkCancel, YesNo };

struct MessageDialog {
  MessageKind kind = MessageKind::Info;
  std::string title;
  std::string message;
  MessageButtons buttons = MessageButtons::Ok;  // Yes answers as Ok, No as Cancel
  std::string parent{};  // the label of the window it belongs to; empty for the focused one
};

struct FileDialog {
  enum class Mode { OpenFile, OpenFiles, OpenFolder, Save } mode = Mode::OpenFile;
  std::string title;
  std::string default_path;
  // (name, glob patterns) pairs, e.g. {"Documents", {"*.vexo"}}.
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
  // The label of the window the dialog belongs to; empty, or a window that is gone, leaves the
  // backend to choose.
  std::string parent_window;
  // The caller of the call the dialog answers, when that caller can leave before the answer;
  // null for a window's own call. A backend that can withdraw a dialog does so once it is gone.
  std::shared_ptr<const CallerPresence> caller;
  // The caller's own rule for the path it is answered, when it has one: why `path` (absolute,
  // as the dialog would answer it) is refused, or nullopt. A backend where a person writes the
  // path out (the headless console) asks it before it answers, and refuses such a path there,
  // as a native picker greys out what it will not take; a native picker may ignore it, so the
  // caller still checks whatever it is answered. Called on any thread, and more than once.
  std::function<std::optional<std::string>(const std::string& path)> refusal;
};

// --- Menus -----------------------------------------------------------------------------------

// Items whose action the platform performs by itself; a platform without one leaves it out.
enum class PredefinedItem {
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  CloseWindow,
  Cut,
  Copy,
  Paste,
  SelectAll,
  FullScreen,
  Minimize,
};

// A picture: rows of RGBA pixels, top to bottom.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct MenuItem {
  enum class Kind { Custom, Separator, Predefined } kind = Kind::Custom;
  std::string id;           // custom items
  std::string caption;      // custom items
  std::string accelerator;  // "CmdOrCtrl+Shift+N"; empty for none
  bool enabled = true;
  // Custom items. Set for a check item: its state, which choosing it turns over.
  std::optional<bool> checked;
  // Custom items. Set for an icon item: the picture beside its caption, empty (0 by 0) while it
  // has none.
  std::optional<Image> icon;
  // The page-built item shown, or 0: its toggles are reported under this resource id, and its
  // later changes reach every shown copy by it.
  std::uint64_t resource = 0;
  PredefinedItem predefined = PredefinedItem::About;
  // The About item's metadata.
  std::string about_name;
  std::string about_version;
};

struct Submenu {
  std::string title;
  bool enabled = true;
  std::vector<MenuItem> items;
  std::uint64_t resource = 0;  // as MenuItem::resource, for the submenu's own title
};

struct MenuBar {
  std::vector<Submenu> submenus;
};

// Makes the copies of the page-built item `resource` in `menu` show `item`'s caption, enabled
// and check state and icon (a submenu takes its caption and enabled state).
void apply_menu_change(MenuBar& menu, std::uint64_t resource, const MenuItem& item);
void apply_menu_change(Submenu& menu, std::uint64_t resource, const MenuItem& item);

class App;
// Called on the main thread with the id of the chosen custom item.
using MenuEventHandler = std::function<void(App&, std::string_view id)>;

// Decides on the main thread whether a primary-button press at (x, y) in the window's page,
// whose content is `width` by `height`, starts a native window drag.
using DragTest =
    std::function<bool(std::string_view label, double x, double y, double width, double height)>;

// --- IPC -------------------------------------------------------------------------------------

// One answer per call: a compact JSON text that resolves or rejects the page's promise.
class Responder {
 public:
  using Send = std::function<void(bool resolved, std::string json)>;
  explicit Responder(Send send) : send_(std::move(send)) {}
  // The first answer counts; later ones are dropped.
  void resolve(std::string json);
  void reject(std::string json);
  // A rejection with one text, written as a JSON string.
  void reject_text(std::string_view text);

 private:
  void answer(bool resolved, std::string json);
  std::mutex mutex_;
  Send send_;
};

struct IpcCall {
  std::string command;
  json::Value arguments;  // one JSON object of camelCase keys
  std::string window_label;
  std::string webview_label;
  PageOrigin origin;
  std::shared_ptr<Responder> responder;
  std::vector<const AccessEntry*> access;  // the admitting entries, filled by the check
  // Set by a way in whose caller can leave before the answer (CallerPresence); null for a
  // window's own call.
  std::shared_ptr<CallerPresence> caller;
};

// For the dispatcher of a command that may wait for a person, before anything of the command
// runs, on the thread that delivers the call: true when it may run; otherwise the call is
// answered kTooManyWaitingText at once. A window's own call (no caller) always may.
bool admit_wait_for_person(IpcCall& call);

class App;

// The application's dispatcher: false when it does not know the name.
using InvokeHandler = std::function<bool(App&, IpcCall&)>;
// A shell module or plug-in: false when it does not serve the command.
using ModuleHandler = std::function<bool(App&, std::string_view command, IpcCall&)>;

// --- Run events ------------------------------------------------------------------------------

struct RunEvent {
  enum class Kind { ExitRequested, Exit, Reopen } kind;
  std::optional<int> exit_code;  // ExitRequested only
  bool prevent_exit = false;     // set by the handler to keep running
};
using RunEventHandler = std::function<void(App&, RunEvent&)>;

// --- View snapshots --------------------------------------------------------------------------

// A window's webview as a snapshot sees it: its size in points, and the scale factor of its
// window as the platform reports it (1 when the view has no window).
struct ViewGeometry {
  double width = 0;
  double height = 0;
  double scale = 1;
};

// A picture that the platform delivered for a snapshot.
struct ViewPicture {
  // False when the platform's picture cannot be read as pixels.
  bool decoded = true;
  std::int64_t pixel_width = 0;
  std::int64_t pixel_height = 0;
  // Main, at most once: the picture as a PNG file, or nullopt when it cannot be encoded.
  std::function<std::optional<std::string>()> encode_png;
};

// The platform's answer: its error's text, no picture at all, or a picture.
using SnapshotResult = std::expected<std::optional<ViewPicture>, std::string>;
// Main: the width in points at which to take the snapshot, or nullopt to take none.
using SnapshotWidth = std::function<std::optional<double>(const ViewGeometry&)>;
// Main: called at most once; a snapshot that the platform abandons drops it uncalled.
using SnapshotDone = std::function<void(SnapshotResult)>;

// --- PDF output ------------------------------------------------------------------------------

// One sheet of a page's print layout, which is laid out as the window lays the page out, at the
// webview's own width, and runs on without the page's own breaks: its 0-based position among the
// sheets, and the region of the page it covers in CSS pixels.
struct PdfSheet {
  std::size_t index = 0;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The widest layout a capture prints, in CSS pixels from its left edge: a window whose page
// reads as laid out wider than this, or as no finite width, is refused with an error.
inline constexpr double kMaxPrintLayoutPixels = 1'020'000;

// A printed sheet: the bytes of a one-page PDF, and the width of the layout, in CSS pixels from
// its left edge, that the page's width stands for: at least the sheet's, more where the window's
// layout reaches further.
struct PdfPicture {
  std::string bytes;
  double width = 0;
};

// The printed sheet, or the platform's error text.
using PdfResult = std::expected<PdfPicture, std::string>;
// Main: called at most once; a capture that the platform abandons drops it uncalled.
using PdfDone = std::function<void(PdfResult)>;

// --- Child webviews and popup windows -------------------------------------------------------

// Webviews whose labels start with one of these show outside pages: every IPC call from them is
// refused before any check, whatever their origin, and no backend installs the IPC bridge in
// them.
inline constexpr std::string_view kChildWebviewLabelPrefix = "vexo-browser-";
inline constexpr std::string_view kPopupWindowLabelPrefix = "vexo-web-popup-";
bool is_outside_page_label(std::string_view webview_label);

// A persistent website data store, by its 16-byte identifier.
using DataStoreId = std::array<std::uint8_t, 16>;

// A page asks for a new window: the address it names and the geometry it requested (logical).
struct NewWindowRequest {
  std::string url;
  std::optional<Position> position;
  std::optional<Size> size;
};

// A popup window: a top-level window whose webview keeps its opener (same store, same process
// relation) and never receives the IPC bridge nor the application's pages.
struct PopupOptions {
  std::string label;
  std::string title;
  double width = 900;
  double height = 700;
  std::optional<Position> position;  // logical; absent leaves the placement to the platform
  bool incognito = false;
  std::optional<DataStoreId> data_store;
  // Main; false cancels a navigation of the popup.
  std::function<bool(std::string_view url)> on_navigation;
  // Main; the popup's current address (empty when unknown) and its new document title.
  std::function<void(std::string_view url, std::string_view title)> on_title;
};
// Creates the popup that answers a page's request; called at most once, from inside the
// new-window handler.
using CreatePopup = std::function<Status(PopupOptions)>;

// A webview placed inside a window's page area, above the window's own webview.
struct ChildWebviewOptions {
  std::string label;
  std::string url;
  bool incognito = false;                 // a store of its own that nothing keeps
  std::optional<DataStoreId> data_store;  // else this persistent store
  std::string data_directory;             // where the persistent store keeps its files
  // Run in the top-level document before the page's scripts, in this order.
  std::vector<std::string> initialization_scripts;
  Position position;  // logical, relative to the top left of the page area
  Size size;          // logical
  // Main; false cancels the navigation.
  std::function<bool(std::string_view url)> on_navigation;
  // Main; answers a window-open by calling `create` or by returning without a window.
  std::function<void(const NewWindowRequest& request, const CreatePopup& create)> on_new_window;
  // Main; a page load started (finished false) or finished.
  std::function<void(std::string_view url, bool finished)> on_load;
  // Main; the document title changed.
  std::function<void(std::string_view title)> on_title;
};

// --- Backend ---------------------------------------------------------------------------------

// The platform half. Calls marked "main" are made on the main thread only.
class Backend {
 public:
  virtual ~Backend() = default;

  // Runs the event loop on the calling (main) thread until the exit; returns the status.
  virtual int run(App& app) = 0;
  // Any thread; fails once the loop is gone.
  virtual Status post(std::function<void()> task) = 0;
  // Any thread.
  virtual void request_exit(std::optional<int> code) = 0;
  // Main. A pause for setup's waits that keeps the loop's own events served (a starting web
  // process needs them) but runs no posted task until it returns. This form only blocks.
  virtual std::shared_ptr<Pause> serving_pause() { return std::make_shared<BlockingPause>(); }
  // Main; `done` runs on a thread that waits for the dialog to close.
  virtual void show_message(MessageDialog dialog, std::function<void(DialogOutcome)> done) = 0;

  // Main.
  virtual Status create_window(const WindowOptions& options) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual std::expected<bool, std::string> is_focused(std::string_view label) const = 0;
  virtual std::expected<bool, std::string> is_fullscreen(std::string_view label) const = 0;
  virtual std::expected<bool, std::string> is_maximized(std::string_view label) const = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status set_focus(std::string_view label) = 0;
  virtual Status set_maximized(std::string_view label, bool maximized) = 0;
  virtual Status close(std::string_view label) = 0;
  virtual Status destroy(std::string_view label) = 0;
  virtual Status emit_to(std::string_view label, std::string_view event,
                         std::string payload_json) = 0;

  // Main. Evaluates `script` in the webview of `label`; `done` receives the value as JSON text
  // or the evaluation's error, on the main thread.
  using ScriptDone = std::function<void(std::expected<std::string, std::string>)>;
  virtual Status evaluate_script(std::string_view label, std::string script, ScriptDone done) {
    (void)label;
    (void)script;
    (void)done;
    return std::unexpected(std::string("script evaluation is not available in this shell"));
  }
  // Main. Installs the application menu; menu events reach `handler`.
  virtual Status set_menu(MenuBar menu, MenuEventHandler handler) {
    (void)menu;
    (void)handler;
    return {};
  }
  // Main. The page-built item `resource` changed after it was shown: every shown copy takes
  // `item`'s caption, enabled and check state and icon (apply_menu_change).
  virtual void update_menu_item(std::uint64_t resource, const MenuItem& item) {
    (void)resource;
    (void)item;
  }
  // Main. Installs the decision on titlebar drags for every window.
  virtual void set_drag_test(DragTest test) { (void)test; }
  // Main; `done` runs on the main thread with the chosen paths, or nullopt when cancelled.
  virtual void show_file_dialog(FileDialog dialog,
                                std::function<void(std::optional<std::vector<std::string>>)> done) {
    (void)dialog;
    if (done) done(std::nullopt);
  }
  // Main. Snapshots the visible region of the webview of `label`: `width` is called at once with
  // the view's geometry; when it gives a width, the snapshot is started and `done` receives the
  // answer later on the main thread.
  virtual Status snapshot_view(std::string_view label, SnapshotWidth width, SnapshotDone done) {
    (void)label;
    (void)width;
    (void)done;
    return std::unexpected(std::string("view snapshots are not available in this shell"));
  }
  // Main. Renders one sheet of the print layout of the webview of `label` as a one-page PDF
  // whose page stands for the layout from its left edge, at the platform's points to the pixel;
  // `done` receives the bytes and the width they stand for later on the main thread.
  virtual Status print_to_pdf(std::string_view label, PdfSheet sheet, PdfDone done) {
    (void)label;
    (void)sheet;
    (void)done;
    return std::unexpected(unavailable("PDF output"));
  }
  // Main. Opens the platform's print dialog for the webview of `label` and returns; what the
  // user does in it is not reported.
  virtual Status open_print_dialog(std::string_view label) {
    (void)label;
    return std::unexpected(unavailable("printing"));
  }
  // Main. Performs a native edit action ("undo", "redo") in the window's focused view.
  virtual Status perform_edit_action(std::string_view label, std::string_view action) {
    (void)label;
    (void)action;
    return {};
  }

  // --- Child webviews (main) -------------------------------------------------------------------
  // Their labels are unique among all webviews; a popup is a window (window_labels lists it,
  // close closes it). evaluate_script reaches child webviews by their labels too.
  virtual Status create_child_webview(std::string_view window_label, ChildWebviewOptions options) {
    (void)window_label;
    (void)options;
    return std::unexpected(unavailable("child webviews"));
  }
  // Every child webview of the process, or of one window.
  virtual std::vector<std::string> webview_labels() const { return {}; }
  virtual std::vector<std::string> child_webview_labels(std::string_view window_label) const {
    (void)window_label;
    return {};
  }
  virtual Status show_webview(std::string_view label) { return no_child_webview(label); }
  virtual Status hide_webview(std::string_view label) { return no_child_webview(label); }
  virtual Status focus_webview(std::string_view label) { return no_child_webview(label); }
  virtual Status close_webview(std::string_view label) { return no_child_webview(label); }
  virtual Status reload_webview(std::string_view label) { return no_child_webview(label); }
  virtual Status navigate_webview(std::string_view label, std::string_view url) {
    (void)url;
    return no_child_webview(label);
  }
  // Logical position relative to the page area, and logical size.
  virtual Status set_webview_position(std::string_view label, Position position) {
    (void)position;
    return no_child_webview(label);
  }
  virtual Status set_webview_size(std::string_view label, Size size) {
    (void)size;
    return no_child_webview(label);
  }
  virtual std::expected<std::string, std::string> webview_url(std::string_view label) const {
    return std::unexpected(no_child_webview(label).error());
  }
  // Whether the child webview's page has an earlier and a later history entry. A shell that
  // keeps no history has none to go to.
  struct HistoryAvailability {
    bool can_go_back = false;
    bool can_go_forward = false;
  };
  virtual std::expected<HistoryAvailability, std::string> webview_history(
      std::string_view label) const {
    (void)label;
    return HistoryAvailability{};
  }
  // Where a child webview sits in its window's page area and its size, both logical, and whether
  // it or one of its ancestors is hidden.
  struct WebviewPlacement {
    Position position;
    Size size;
    bool hidden = false;
  };
  virtual std::expected<WebviewPlacement, std::string> webview_placement(
      std::string_view label) const {
    return std::unexpected(no_child_webview(label).error());
  }
  // Whether one of the process's windows is the active one.
  virtual std::expected<bool, std::string> application_active() const {
    return std::unexpected(unavailable("application activity"));
  }

  // --- What the shell's own modules ask of the platform (main) ---------------------------------
  virtual std::expected<WindowInfo, std::string> window_info(std::string_view label) const {
    (void)label;
    return std::unexpected(unavailable("window geometry"));
  }
  // The monitors, the primary one first; empty where the platform reports none.
  virtual std::vector<Monitor> monitors() const { return {}; }
  virtual std::optional<Position> cursor_position() const { return std::nullopt; }
  virtual Status set_title(std::string_view label, std::string_view title) {
    (void)label;
    (void)title;
    return std::unexpected(unavailable("window titles"));
  }
  virtual Status minimize(std::string_view label) {
    (void)label;
    return std::unexpected(unavailable("minimizing"));
  }
  // Sets the window's inner (content) size, in logical points.
  virtual Status set_inner_size(std::string_view label, Size size) {
    (void)label;
    (void)size;
    return std::unexpected(unavailable("window sizes"));
  }
  virtual Status set_fullscreen(std::string_view label, bool fullscreen) {
    (void)label;
    (void)fullscreen;
    return std::unexpected(unavailable("full screen"));
  }
  // Starts a native move of the window with the pointer's primary button held down.
  virtual Status start_dragging(std::string_view label) {
    (void)label;
    return std::unexpected(unavailable("window dragging"));
  }
  virtual Status toggle_devtools(std::string_view label) {
    (void)label;
    return std::unexpected(unavailable("developer tools"));
  }
  // Gives one window a menu bar of its own (nullopt removes it); its items reach `handler`.
  virtual Status set_window_menu(std::string_view label, std::optional<MenuBar> menu,
                                 MenuEventHandler handler) {
    (void)label;
    (void)menu;
    (void)handler;
    return std::unexpected(unavailable("window menus"));
  }
  // Shows `menu` as a context menu over the window, at `at` (logical, in the window's content)
  // or at the pointer; the chosen item reaches `handler`.
  virtual Status popup_menu(std::string_view label, Submenu menu, std::optional<Position> at,
                            MenuEventHandler handler) {
    (void)label;
    (void)menu;
    (void)at;
    (void)handler;
    return std::unexpected(unavailable("context menus"));
  }

 protected:
  static std::string unavailable(std::string_view what) {
    return std::string(what) + " is not available in this shell";
  }
  static Status no_child_webview(std::string_view label) {
    return std::unexpected("webview `" + std::string(label) + "` not found");
  }
};

// --- Backend selection -----------------------------------------------------------------------

// What the application hands a backend when it creates one: the settings of this application
// that the platform side applies. The backend learns them from here, never from the layers
// above the shell.
struct BackendOptions {
  // Sent with every page of the application's own assets; the page's script hashes are added.
  std::string content_security_policy;
  // Where the application's webviews keep their site data (local storage, databases) and their
  // cache, each made owner-only when missing. With either empty they keep nothing past the run.
  std::string web_data_directory{};
  std::string web_cache_directory{};
};

using BackendFactory = std::function<std::unique_ptr<Backend>(const BackendOptions&)>;

// The backends linked into this program, by name ("gtk"). A backend whose target is linked
// registers itself from a static initializer.
inline std::map<std::string, BackendFactory, std::less<>>& backend_factories() {
  static std::map<std::string, BackendFactory, std::less<>> factories;
  return factories;
}

struct BackendRegistration {
  BackendRegistration(std::string name, BackendFactory factory) {
    backend_factories().emplace(std::move(name), std::move(factory));
  }
};

// A new backend of that name created with `options`, or null when none is linked.
inline std::unique_ptr<Backend> make_registered_backend(std::string_view name,
                                                        const BackendOptions& options) {
  auto& factories = backend_factories();
  auto found = factories.find(name);
  return found == factories.end() ? nullptr : found->second(options);
}

// --- The application -------------------------------------------------------------------------

class AsyncRuntime;

// A window of the application, named by its label. Its calls are made on the main thread.
class Window {
 public:
  const std::string& label() const { return label_; }
  std::expected<bool, std::string> is_focused() const;
  std::expected<bool, std::string> is_fullscreen() const;
  std::expected<bool, std::string> is_maximized() const;
  Status unminimize() const;
  Status show() const;
  Status set_focus() const;
  Status set_maximized(bool maximized) const;
  Status close() const;
  Status destroy() const;
  // Registers a handler for this window's events (main thread).
  void on_event(std::function<void(WindowEvent)> handler) const;

 private:
  friend class App;
  Window(std::shared_ptr<struct AppCore> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}
  std::shared_ptr<struct AppCore> core_;
  std::string label_;
};

// Who the application is, as its configuration says.
struct AppIdentity {
  std::string name;
  std::string version;
  std::string identifier;
};

// The start-up record: what the shell is started with.
struct ShellContext {
  std::unique_ptr<RuntimeAuthority> authority;
  std::unique_ptr<AssetProvider> assets;
  AppIdentity identity{};
};

// The application handle: cheap to copy, usable from any thread (window calls excepted).
class App {
 public:
  struct Builder {
    std::unique_ptr<Backend> backend;
    ShellContext context;
    InvokeHandler invoke_handler;
    RunEventHandler run_event_handler;
    // By module name ("window", "dialog"). The shell's own modules are added at build unless
    // one of the same name is given here.
    std::map<std::string, ModuleHandler> modules;
    std::function<Status(App&)> setup;
    unsigned runtime_threads = 2;
    // Enough for the waits that commands overlap (file reads, a tool run, a registry request);
    // further blocking jobs queue until a thread is free.
    unsigned blocking_threads = 8;
  };

  static App build(Builder builder);

  // Runs setup and the event loop on the calling thread; returns the exit status.
  int run();

  // Managed state, one value per type; false when a value of that type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return manage_any(typeid(T), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    auto value = state_any(typeid(T));
    return value.has_value() ? std::any_cast<std::shared_ptr<T>>(value) : nullptr;
  }

  // The async runtime, where tasks run; they hold no thread while they wait.
  asio::any_io_executor runtime() const;
  // The bounded blocking pool: file, process and network waits, never on the main thread nor
  // on the runtime's task threads.
  asio::any_io_executor blocking() const;
  Status run_on_main_thread(std::function<void()> task) const;
  void exit(int status) const;
  void request_exit() const;
  void show_message(MessageDialog dialog, std::function<void(DialogOutcome)> done) const;

  Status create_window(const WindowOptions& options) const;
  std::vector<Window> windows() const;
  std::optional<Window> window(std::string_view label) const;
  Status emit_to(std::string_view label, std::string_view event, std::string payload_json) const;

  // Entry of every IPC call from a page: the access check, then the module or the invoke
  // handler. Exactly one answer reaches the responder for a refused or unknown call.
  void handle_ipc(IpcCall call);

  const ShellContext& context() const;
  Backend& backend() const;

  // Window events, reported by the backend on the main thread.
  void dispatch_window_event(std::string_view label, WindowEvent event) const;
  // A webview begins to load a new page: what the old page registered with the shell's
  // modules goes (main thread).
  void dispatch_page_started(std::string_view webview_label) const;
  // Run events, reported by the backend on the main thread.
  void dispatch_run_event(RunEvent& event);
  // The user turned the shown check item `resource` over to `checked` (main thread); the
  // backend has already shown the new state on every copy.
  void dispatch_menu_toggled(std::uint64_t resource, bool checked) const;

 private:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  bool manage_any(std::type_index type, std::any value);
  std::any state_any(std::type_index type) const;
  friend class Window;
  std::shared_ptr<AppCore> core_;
};

}  // namespace vexo::shell
