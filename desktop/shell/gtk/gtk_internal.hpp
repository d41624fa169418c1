#pragma once

// The gtk backend's class and window record, shared by its source files: gtk_backend.cpp (the
// loop, posting, the asset protocol, window queries, scripts and the IPC bridge), gtk_window.cpp
// (making a window and its signal hook-ups), gtk_web_process.cpp (the ends of web processes),
// gtk_surfaces.cpp, gtk_menu.cpp, gtk_dialogs.cpp and the rest. Not for users of the backend,
// who see gtk_backend.hpp.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shell/gtk/gtk_backend.hpp"
#include "vexo/foundation/clock.hpp"

namespace vexo::shell::gtk {

// "window `{label}` not found".
std::string no_window(std::string_view label);

// The address a window's page comes from: its options' address, or the application's index page.
std::string first_page_url(const WindowOptions& options);

// One line on standard error, at once.
void report_line(std::string_view prefix, std::string_view text);

// Loads the page of `view` again as a reload does, or its address (else `address`) when no page
// had come in.
void load_again(WebKitWebView* view, const std::string& address);

// How a webview's page goes on when its web process ends (WebKit's "web-process-terminated"),
// kept for each window and child webview. A process that crashed or went over its memory limit
// is replaced and the page loads again, once: when the new process ends again while that page
// loads, or within kReloadSettleTime after it finished, the page stays stopped, as it does when
// the application ended the process itself. From an end until a page has come in again (a load
// committed), what is asked of the page is refused with `refusal`.
class WebProcessWatch {
 public:
  enum class Next { LoadAgain, StayStopped, StayStoppedAgain };
  struct End {
    Next next;
    std::string_view why;  // "crashed", "exceeded its memory limit", ...
  };

  // The process of the page of the webview `label` ended for `reason`.
  End ended(std::string_view label, WebKitWebProcessTerminationReason reason);
  void load_changed(WebKitLoadEvent event);
  // Empty while the page has a process of its own.
  std::string_view refusal() const { return gone_ ? last_end_ : std::string_view(); }
  // The ends seen so far, and the refusal of the last, kept after the page came back: what a
  // call that was in flight when it came is answered.
  std::uint64_t ends() const { return ends_; }
  const std::string& last_end() const { return last_end_; }

 private:
  // Set when the page is loaded again: the end of the time in which another end of the process
  // gives up (kReloadSettleTime after that load finished; the clock's maximum while it loads).
  std::optional<SteadyClock::time_point> reload_settles_;
  std::uint64_t ends_ = 0;
  std::string last_end_;
  bool gone_ = false;
};

// One task posted to the main thread, owned by its GLib source.
using Task = std::function<void()>;

// The reply of one script message of a page, with the script context its value is made in,
// held until the page's call is answered. A reply let go unanswered tells the page that no
// answer will come (its call stays pending); WebKit's replies go out from the main thread
// only, so one let go elsewhere is handed to the main thread first.
class PendingReply {
 public:
  PendingReply() = default;
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, Backend* backend)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        backend_(backend) {}
  PendingReply(PendingReply&& other) noexcept
      : reply_(std::exchange(other.reply_, nullptr)),
        context_(std::exchange(other.context_, nullptr)),
        backend_(other.backend_) {}
  PendingReply& operator=(PendingReply&& other) noexcept;
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { release(); }

  // Settles the page's call with the JSON value `json`; main thread only.
  void send(bool resolved, const std::string& json);

 private:
  void release();
  void let_go();

  WebKitScriptMessageReply* reply_ = nullptr;
  JSCContext* context_ = nullptr;
  Backend* backend_ = nullptr;
};

// One window: its native widgets, its webview and the state of its page's IPC calls.
struct Slot {
  std::uint64_t id = 0;
  std::string label;
  std::string token;
  WindowOptions options;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menu_bar = nullptr;
  // The page area: the window's webview with a layer above it that holds child webviews at
  // rectangles relative to the page (gtk_surfaces.cpp).
  GtkWidget* overlay = nullptr;
  GtkWidget* fixed = nullptr;
  GtkAccelGroup* accelerators = nullptr;
  WebKitWebView* view = nullptr;
  std::uint64_t generation = 0;  // bumped at every page load: answers to an old page are dropped
  std::size_t in_flight = 0;
  // Shared with the evaluations in flight, which hold it weakly.
  std::shared_ptr<WebProcessWatch> process = std::make_shared<WebProcessWatch>();
  bool fullscreen = false;
  bool iconified = false;
  bool devtools_open = false;
  // A menu bar of this window's own, set by its page, in place of the application's.
  std::optional<MenuBar> own_menu;
  MenuEventHandler own_menu_handler;
  MenuEventHandler popup_handler;
  int width = 0;
  int height = 0;
};

class GtkBackend;
struct PendingSheet;  // gtk_print.cpp

// Which menu a chosen item belongs to, and so which handler hears it.
enum class MenuSource { Application, Window, Popup };

// What a signal handler of a window is given: the backend and the window's id, by which it
// finds the window if it still exists.
struct SignalContext {
  GtkBackend* backend;
  std::uint64_t slot_id;
};

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(BackendOptions options);
  ~GtkBackend() override;

  int run(App& app) override;
  Status post(Task task) override;
  void request_exit(std::optional<int> code) override;
  void show_message(MessageDialog dialog, std::function<void(DialogOutcome)> done) override;
  std::shared_ptr<Pause> serving_pause() override;

  Status create_window(const WindowOptions& options) override;
  std::vector<std::string> window_labels() const override;
  std::expected<bool, std::string> is_focused(std::string_view label) const override;
  std::expected<bool, std::string> is_fullscreen(std::string_view label) const override;
  std::expected<bool, std::string> is_maximized(std::string_view label) const override;
  Status unminimize(std::string_view label) override;
  Status show(std::string_view label) override;
  Status set_focus(std::string_view label) override;
  Status set_maximized(std::string_view label, bool maximized) override;
  Status close(std::string_view label) override;
  Status destroy(std::string_view label) override;
  Status emit_to(std::string_view label, std::string_view event, std::string payload_json) override;
  Status evaluate_script(std::string_view label, std::string script, ScriptDone done) override;
  Status set_menu(MenuBar menu, MenuEventHandler handler) override;
  void update_menu_item(std::uint64_t resource, const MenuItem& item) override;
  void set_drag_test(DragTest test) override { drag_test_ = std::move(test); }
  void show_file_dialog(FileDialog dialog,
                        std::function<void(std::optional<std::vector<std::string>>)> done) override;
  Status perform_edit_action(std::string_view label, std::string_view action) override;
  // gtk_snapshot.cpp.
  Status snapshot_view(std::string_view label, SnapshotWidth width, SnapshotDone done) override;
  // gtk_print.cpp. The captures in progress are the backend's: those of a window that goes are
  // answered with an error then.
  Status print_to_pdf(std::string_view label, PdfSheet sheet, PdfDone done) override;
  Status open_print_dialog(std::string_view label) override;
  void forget_sheet(const PendingSheet& sheet);
  void cancel_sheets(std::uint64_t slot_id);
  std::expected<WindowInfo, std::string> window_info(std::string_view label) const override;
  std::vector<Monitor> monitors() const override;
  std::optional<Position> cursor_position() const override;
  Status set_title(std::string_view label, std::string_view title) override;
  Status minimize(std::string_view label) override;
  Status set_inner_size(std::string_view label, Size size) override;
  Status set_fullscreen(std::string_view label, bool fullscreen) override;
  Status start_dragging(std::string_view label) override;
  Status toggle_devtools(std::string_view label) override;
  Status set_window_menu(std::string_view label, std::optional<MenuBar> menu,
                         MenuEventHandler handler) override;
  Status popup_menu(std::string_view label, Submenu menu, std::optional<Position> at,
                    MenuEventHandler handler) override;

  // gtk_surfaces.cpp: child webviews and the popup windows their pages open.
  Status create_child_webview(std::string_view window_label, ChildWebviewOptions options) override;
  std::vector<std::string> webview_labels() const override;
  std::vector<std::string> child_webview_labels(std::string_view window_label) const override;
  Status show_webview(std::string_view label) override;
  Status hide_webview(std::string_view label) override;
  Status focus_webview(std::string_view label) override;
  Status close_webview(std::string_view label) override;
  Status reload_webview(std::string_view label) override;
  Status navigate_webview(std::string_view label, std::string_view url) override;
  Status set_webview_position(std::string_view label, Position position) override;
  Status set_webview_size(std::string_view label, Size size) override;
  std::expected<std::string, std::string> webview_url(std::string_view label) const override;
  std::expected<HistoryAvailability, std::string> webview_history(
      std::string_view label) const override;
  std::expected<WebviewPlacement, std::string> webview_placement(
      std::string_view label) const override;
  std::expected<bool, std::string> application_active() const override;
  struct ChildView {
    std::string label;
    std::string window;
    WebKitWebView* view = nullptr;
    ChildWebviewOptions options;
    GtkBackend* backend = nullptr;
    std::shared_ptr<WebProcessWatch> process = std::make_shared<WebProcessWatch>();
  };
  ChildView* find_child(std::string_view label) const;
  void forget_child(const ChildView* child);
  GtkWidget* open_popup(WebKitWebView* opener, PopupOptions options);
  // The webview of a window or of a child webview; null when neither exists.
  WebKitWebView* view_of(std::string_view label) const;
  // The same, with how its page went on after its web process ended (gtk_surfaces.cpp).
  struct Page {
    WebKitWebView* view = nullptr;
    std::shared_ptr<const WebProcessWatch> process;
  };
  Page page_of(std::string_view label) const;

  // Runs a dialog's completion on a thread of its own, joined when the backend goes.
  void complete_off_main(std::function<void()> completion) {
    std::scoped_lock lock(mutex_);
    dialog_threads_.emplace_back(std::move(completion));
  }

  // --- Signal handlers (main thread) ---------------------------------------------------------
  void on_script_message(Slot& slot, JSCValue* value, WebKitScriptMessageReply* reply);
  void on_load_changed(Slot& slot, WebKitLoadEvent event);
  // gtk_web_process.cpp.
  void on_web_process_terminated(Slot& slot, WebKitWebProcessTerminationReason reason);
  void on_web_process_terminated(ChildView& child, WebKitWebProcessTerminationReason reason);
  void on_destroyed(std::uint64_t slot_id);
  bool on_button_press(Slot& slot, GdkEventButton* event);
  bool on_decide_policy(Slot& slot, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_window_state(Slot& slot, GdkEventWindowState* event);
  void on_configure(Slot& slot, GdkEventConfigure* event);
  void on_menu_item(std::uint64_t slot_id, const MenuItem& item, MenuSource source);
  // True while the backend itself changes shown menu items: a check item set so reports no
  // choice.
  bool updating_menus() const { return updating_menus_; }
  void serve_asset(WebKitURISchemeRequest* request);
  void drain();
  // Posted tasks wait while a serving pause holds them (main).
  void hold_posted_tasks();
  void release_posted_tasks();
  // True on the loop's thread when no posted task waits to run: work done now keeps its place
  // after every task posted before it.
  bool nothing_posted_before() const;
  Slot* find_id(std::uint64_t id);
  void dispatch(std::string_view label, WindowEvent event);

 private:
  Slot* find(std::string_view label) const;
  // Runs `act` on the window labelled `label`, or fails with no_window.
  Status on_window(std::string_view label, const std::function<void(Slot&)>& act);
  // A new page, or none, in the window: what the old one registered and its calls in flight go.
  void forget_page(Slot& slot);
  void answer(std::uint64_t slot_id, std::uint64_t generation, PendingReply reply, bool resolved,
              const std::string& json);
  void refuse(Slot& slot, PendingReply reply, std::string_view text);
  void process_exit_request();
  void schedule_drain_locked();
  void set_up_context();
  WebKitWebContext* new_web_context() const;
  void start_web_processes();

  // The steps of create_window (gtk_window.cpp).
  std::expected<std::unique_ptr<Slot>, std::string> new_slot(const WindowOptions& options);
  WebKitWebView* new_web_view(const Slot& slot);
  void build_window(Slot& slot);
  void connect_signals(const Slot& slot);
  void open(std::unique_ptr<Slot> slot);

  // The open windows, listed under the lock (main).
  std::vector<Slot*> open_slots() const;
  void build_menu(Slot& slot);
  // One GTK menu of `submenu`'s shown items, whose custom items report to `source`'s handler.
  GtkWidget* build_submenu(Slot& slot, const Submenu& submenu, MenuSource source);
  // The window that a dialog belongs to: the one labelled `label` when it is open, else the
  // focused one, else the first (main; null when no window is open).
  GtkWindow* dialog_parent(std::string_view label = {}) const;

  BackendOptions options_;
  bool trace_ = false;
  App* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  // A webview with a blank page, made before the loop runs setup, whose web process the first
  // window's webview shares (gtk_window.cpp). Kept until the loop ends.
  WebKitWebView* spare_view_ = nullptr;
  bool spare_unshared_ = false;
  DragTest drag_test_;
  std::optional<MenuBar> menu_;
  MenuEventHandler menu_handler_;
  bool updating_menus_ = false;
  int status_ = 0;

  mutable std::mutex mutex_;  // the task queue, the exit request and the slot list's shape
  std::deque<Task> tasks_;
  std::size_t draining_left_ = 0;  // tasks of the batch being drained that have not run yet
  bool drain_scheduled_ = false;
  unsigned holds_ = 0;  // serving pauses in progress; posted tasks wait for the last to end
  bool gone_ = false;
  std::optional<std::optional<int>> exit_request_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::uint64_t next_slot_id_ = 1;
  std::vector<std::thread> dialog_threads_;
  std::vector<std::unique_ptr<ChildView>> children_;   // main thread only
  std::vector<std::shared_ptr<PendingSheet>> sheets_;  // main thread only
};

}  // namespace vexo::shell::gtk
