#pragma once

// The in-memory backend. The thread that calls App::run becomes the main thread; tests act as
// the user and the platform through the methods below, from any thread.

#include <condition_variable>
#include <deque>
#include <thread>

#include "shell/shell.hpp"

namespace vexo::shell {

// How many of a window's latest events the headless backend keeps at least (it lets the older
// ones go in batches of as many).
inline constexpr std::size_t kHeadlessEventsKept = 1024;

// A window's events from a number on.
struct HeadlessEvents {
  std::vector<std::pair<std::string, std::string>> events;  // (event, payload), in order
  std::size_t next = 0;                                     // the number of the window's next event
};

struct HeadlessWindow {
  WindowOptions options;
  bool focused = false;
  bool minimized = false;
  bool visible = true;
  bool fullscreen = false;
  bool maximized = false;
  // The events emitted to the window, (event, payload): the newest kHeadlessEventsKept at least,
  // after `events_before` older ones that were let go. An event's number counts from the
  // window's first event, let go or not.
  std::vector<std::pair<std::string, std::string>> events;
  std::size_t events_before = 0;
  bool devtools_open = false;
  std::size_t drags = 0;  // native moves started
  std::optional<MenuBar> menu;
  std::vector<Submenu> popups;  // context menus shown, in order
  // Set for a popup window that a child webview's page opened.
  std::optional<PopupOptions> popup_options;
  std::string popup_url;  // the popup's current page
};

// A child webview as the headless shell keeps it.
struct HeadlessWebview {
  std::string window;  // the label of the window that holds it
  ChildWebviewOptions options;
  std::string url;
  bool visible = true;
  bool focused = false;
  Position position;
  Size size;
  std::size_t reloads = 0;
  std::vector<std::string> evaluated;  // scripts evaluated in it, in order
};

// The one monitor of the headless shell.
inline const Monitor kHeadlessMonitor{"headless", {0, 0}, {1920, 1080}, {0, 32}, {1920, 1048}, 1};

struct HeadlessDialog {
  MessageDialog dialog;
  bool open = true;
};

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend() = default;
  ~HeadlessBackend() override;

  int run(App& app) override;
  Status post(std::function<void()> task) override;
  void request_exit(std::optional<int> code) override;
  void show_message(MessageDialog dialog, std::function<void(DialogOutcome)> done) override;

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
  Status snapshot_view(std::string_view label, SnapshotWidth width, SnapshotDone done) override;
  // Answers with the next queued answer, or cancels when the queue is empty.
  void show_file_dialog(FileDialog dialog,
                        std::function<void(std::optional<std::vector<std::string>>)> done) override;
  Status set_menu(MenuBar menu, MenuEventHandler handler) override;
  void update_menu_item(std::uint64_t resource, const MenuItem& item) override;
  // Answers on the main thread with the next queued answer; with none queued, or a queued
  // nullopt, the capture is abandoned (its completion dropped uncalled).
  Status print_to_pdf(std::string_view label, PdfSheet sheet, PdfDone done) override;
  Status open_print_dialog(std::string_view label) override;
  std::expected<WindowInfo, std::string> window_info(std::string_view label) const override;
  std::vector<Monitor> monitors() const override { return {kHeadlessMonitor}; }
  std::optional<Position> cursor_position() const override { return Position{}; }
  Status set_title(std::string_view label, std::string_view title) override;
  Status minimize(std::string_view label) override;
  Status set_fullscreen(std::string_view label, bool fullscreen) override;
  Status start_dragging(std::string_view label) override;
  Status toggle_devtools(std::string_view label) override;
  Status set_window_menu(std::string_view label, std::optional<MenuBar> menu,
                         MenuEventHandler handler) override;
  Status popup_menu(std::string_view label, Submenu menu, std::optional<Position> at,
                    MenuEventHandler handler) override;
  Status evaluate_script(std::string_view label, std::string script, ScriptDone done) override;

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

  // --- Driving, from any thread ----------------------------------------------------------------

  // The platform's next answer to a PDF capture: the page's bytes or an error, or nullopt to
  // abandon the capture.
  void queue_pdf_answer(std::optional<PdfResult> answer);
  // The PDF captures asked for so far, in order: (window label, sheet).
  std::vector<std::pair<std::string, PdfSheet>> pdf_requests() const;
  // The windows whose print dialog was opened, in order.
  std::vector<std::string> print_requests() const;

  // Runs `task` on the main thread and waits for it; false when the loop is gone.
  bool on_main(const std::function<void()>& task);
  // Waits until `done` holds of the backend's state, or the time-out passes.
  bool wait_until(const std::function<bool(const HeadlessBackend&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

  std::optional<HeadlessWindow> window_state(std::string_view label) const;
  // The window's events numbered `after` and on that it still keeps (all of them when `after`
  // is one it let go), or nullopt when there is no such window.
  std::optional<HeadlessEvents> events_after(std::string_view label, std::size_t after) const;
  std::vector<HeadlessDialog> dialogs() const;
  // The user closes the dialog: its completion runs on a waiting thread of its own.
  bool close_dialog(std::size_t index, DialogOutcome outcome = DialogOutcome::Dismissed);
  // The user's next answer to a file dialog: the chosen paths, or nullopt to cancel.
  void queue_file_dialog_answer(std::optional<std::vector<std::string>> answer);
  // The file dialogs shown so far, in order.
  std::vector<FileDialog> file_dialogs() const;
  // The user focuses or minimises a window (window events follow on the main thread).
  bool user_focus(std::string_view label);
  bool user_minimize(std::string_view label);
  // Every other window loses focus (another application comes to the front).
  bool user_leave();
  bool running() const;
  // The user chooses the custom item `id` of the window's own menu, of its last context menu
  // or of the application menu, the first that has it; false when none has. A page-built check
  // item turns over first.
  bool user_choose_menu_item(std::string_view label, std::string_view id);
  // The window's webview starts loading another page.
  bool user_navigate(std::string_view label);
  std::optional<MenuBar> app_menu() const;

  // Child webviews and their pages. Each call runs the webview's handlers on the main thread
  // and waits for them; false when the webview is gone or the loop is.
  std::optional<HeadlessWebview> webview_state(std::string_view label) const;
  // The page starts a navigation: its filter decides; an allowed one becomes the current page
  // and reports its load start. Answers whether it was allowed.
  std::optional<bool> page_navigates(std::string_view label, std::string_view url);
  // The current page finishes loading, or changes its title.
  bool page_finishes_load(std::string_view label);
  bool page_sets_title(std::string_view label, std::string_view title);
  // The page opens a window: answers the created popup's label, or nullopt when refused.
  std::optional<std::string> page_opens_window(std::string_view label, NewWindowRequest request);
  // A popup's page changes its title.
  bool popup_sets_title(std::string_view label, std::string_view title);
  // The next evaluation in a child webview answers this (JSON text or error), once.
  void queue_script_answer(std::expected<std::string, std::string> answer);
  // The next evaluation in a child webview keeps its completion until the test hands it an
  // answer late, or drops it uncalled with nullopt; false when none is held or the loop is gone.
  void hold_next_script_answer();
  bool answer_held_script(std::optional<std::expected<std::string, std::string>> answer);
  // Makes the named child webview operation ("show", "hide", "focus", "close", "navigate",
  // "position", "size", "create") fail with `text` until cleared with an empty text.
  void fail_webview_operation(std::string operation, std::string text);

  // View snapshots: every view has `geometry`; a snapshot that its width decision lets through
  // waits until the test answers it, or is never answered.
  void set_view_geometry(ViewGeometry geometry);
  std::size_t pending_snapshots() const;
  // Hands the answer of the oldest waiting snapshot to the main thread, or with nullopt drops
  // its completion uncalled, as a platform that abandons a snapshot; false when none waits or
  // the loop is gone.
  bool answer_snapshot(std::optional<SnapshotResult> result);

 private:
  template <class F>
  Status change(std::string_view label, F&& apply);
  HeadlessWindow* find(std::string_view label);
  const HeadlessWindow* find(std::string_view label) const;
  void changed();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::optional<std::optional<int>> exit_request_;
  bool running_ = false;
  bool gone_ = false;
  App* app_ = nullptr;
  std::vector<std::pair<std::string, HeadlessWindow>> windows_;
  std::vector<HeadlessDialog> dialogs_;
  std::vector<std::function<void(DialogOutcome)>> dialog_callbacks_;
  std::vector<std::thread> dialog_threads_;
  ViewGeometry view_geometry_{800, 600, 1};
  std::deque<SnapshotDone> snapshots_;
  std::deque<std::optional<std::vector<std::string>>> file_answers_;
  std::deque<std::optional<PdfResult>> pdf_answers_;
  std::vector<std::pair<std::string, PdfSheet>> pdf_requests_;
  std::vector<std::string> print_requests_;
  std::vector<FileDialog> file_dialogs_;
  std::optional<MenuBar> app_menu_;
  MenuEventHandler app_menu_handler_;
  std::map<std::string, MenuEventHandler, std::less<>> window_menu_handlers_;
  std::map<std::string, MenuEventHandler, std::less<>> popup_handlers_;
  std::vector<std::pair<std::string, HeadlessWebview>> webviews_;
  std::deque<std::expected<std::string, std::string>> script_answers_;
  std::size_t scripts_to_hold_ = 0;
  std::deque<ScriptDone> held_scripts_;
  std::map<std::string, std::string, std::less<>> webview_failures_;
  HeadlessWebview* find_webview(std::string_view label);
  Status webview_change(std::string_view operation, std::string_view label,
                        const std::function<void(HeadlessWebview&)>& apply);
};

}  // namespace vexo::shell
