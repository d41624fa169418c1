/*
 * Keeps windows, menus, dialogs, snapshots and print requests as plain records, so an app can run
 * with no display while another thread plays the user and inspects the result. `run` is the event
 * loop: it takes closures queued by `post` one at a time, then handles an exit request once the
 * queue is empty. State is guarded by `mutex_`, and application events and callbacks are called
 * with it released, because they may call back into the backend. The `user_*` methods go through
 * `on_main`, which posts to the loop and waits, while `wait_until` sleeps on the same condition
 * variable that `changed` signals. After `run` returns, `post` refuses work.
 */
#include "shell/headless.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <map>
#include <span>
#include <utility>

namespace vexo::shell {
namespace {

std::string no_window(std::string_view label) {
  return fmt::format("window `{}` not found", label);
}

}  // namespace

HeadlessBackend::~HeadlessBackend() {
  for (auto& thread : dialog_threads_) {
    // A completion that held the last application handle ends the backend on its own thread.
    if (thread.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself, and destroying a `std::thread` that is still joinable
      // terminates the process, so this one is let go instead.
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

// Blocks until an exit request goes through unprevented, then returns its status, or 0 if it
// carried none. Queued tasks go first: with two tasks and an exit request waiting, both tasks run
// before `ExitRequested` is dispatched.
int HeadlessBackend::run(App& app) {
  {
    std::scoped_lock lock(mutex_);
    app_ = &app;
    running_ = true;
  }
  // Wakes anyone in `wait_until` who is waiting for `running()` to become true.
  changed();
  int status = 0;
  for (;;) {
    std::function<void()> task;
    // The outer optional says whether an exit was requested, the inner one whether that request
    // carried a status.
    std::optional<std::optional<int>> exit;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !tasks_.empty() || exit_request_; });
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      } else {
        // Taking the request also clears it, so a prevented exit is not raised again on the next
        // pass.
        exit = std::exchange(exit_request_, std::nullopt);
      }
    }
    if (task) {
      // Runs without the lock, since tasks call methods that take `mutex_` themselves.
      task();
      changed();
      continue;
    }
    RunEvent requested{RunEvent::Kind::ExitRequested, *exit};
    app.dispatch_run_event(requested);
    // A prevented exit goes back to waiting; the loop needs a new request before it tries to end
    // again.
    if (requested.prevent_exit) continue;
    RunEvent ending{RunEvent::Kind::Exit, std::nullopt};
    app.dispatch_run_event(ending);
    status = exit->value_or(0);
    break;
  }
  // Tasks still queued at this point, such as ones posted while `Exit` was being dispatched, are
  // discarded without running. Setting `gone_` under the same lock as the swap means no task can
  // slip into the queue afterwards.
  std::deque<std::function<void()>> dropped;
  {
    std::scoped_lock lock(mutex_);
    running_ = false;
    gone_ = true;
    app_ = nullptr;
    dropped.swap(tasks_);
  }
  // Closures that never ran are released here, off the lock.
  dropped.clear();
  changed();
  return status;
}

// Can be called from any thread. The test is on `gone_` and not on `running_`, so tasks posted
// before `run` starts are accepted and wait for it; an error comes back only once the loop has
// ended.
Status HeadlessBackend::post(std::function<void()> task) {
  {
    std::scoped_lock lock(mutex_);
    if (gone_) return std::unexpected(std::string("the event loop is no longer running"));
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
  return {};
}

// Only records the request; the loop acts on it later. Status 3 followed by a request without one
// stays 3, while 3 followed by 5 becomes 5.
void HeadlessBackend::request_exit(std::optional<int> code) {
  {
    std::scoped_lock lock(mutex_);
    // An exit with a status overrides an earlier request without one.
    if (!exit_request_ || code) exit_request_ = code;
  }
  wake_.notify_all();
}

// The dialog and its callback are pushed under one lock so that both lists share an index, which
// `close_dialog` relies on. The callback waits there until the dialog is closed.
void HeadlessBackend::show_message(MessageDialog dialog, std::function<void(DialogOutcome)> done) {
  std::scoped_lock lock(mutex_);
  dialogs_.push_back({std::move(dialog), true});
  dialog_callbacks_.push_back(std::move(done));
}

// Answers at once, on the calling thread, with the oldest queued answer. An empty queue and a
// queued `nullopt` look the same to the callback: both deliver `nullopt`.
void HeadlessBackend::show_file_dialog(
    FileDialog dialog, std::function<void(std::optional<std::vector<std::string>>)> done) {
  std::optional<std::vector<std::string>> answer;
  {
    std::scoped_lock lock(mutex_);
    file_dialogs_.push_back(std::move(dialog));
    if (!file_answers_.empty()) {
      answer = std::move(file_answers_.front());
      file_answers_.pop_front();
    }
  }
  // Called after the lock is released, so the callback may open another dialog or query the
  // backend.
  if (done) done(std::move(answer));
}

void HeadlessBackend::queue_file_dialog_answer(std::optional<std::vector<std::string>> answer) {
  std::scoped_lock lock(mutex_);
  file_answers_.push_back(std::move(answer));
}

std::vector<FileDialog> HeadlessBackend::file_dialogs() const {
  std::scoped_lock lock(mutex_);
  return file_dialogs_;
}

// The new window takes the focus from all others and goes to the end of `windows_`, so
// `window_labels` lists windows in creation order.
Status HeadlessBackend::create_window(const WindowOptions& options) {
  {
    std::scoped_lock lock(mutex_);
    for (auto& [label, window] : windows_) window.focused = false;
    HeadlessWindow window;
    window.options = options;
    window.focused = true;
    windows_.emplace_back(options.label, std::move(window));
  }
  changed();
  return {};
}

std::vector<std::string> HeadlessBackend::window_labels() const {
  std::scoped_lock lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

// The caller must hold `mutex_` and drop the pointer before releasing it, because creating or
// destroying a window can move or remove the entry. Returns null for an unknown label.
HeadlessWindow* HeadlessBackend::find(std::string_view label) {
  auto found = std::ranges::find(windows_, label,
                                 [](auto& entry) -> std::string_view { return entry.first; });
  return found == windows_.end() ? nullptr : &found->second;
}

const HeadlessWindow* HeadlessBackend::find(std::string_view label) const {
  return const_cast<HeadlessBackend*>(this)->find(label);
}

std::expected<bool, std::string> HeadlessBackend::is_focused(std::string_view label) const {
  std::scoped_lock lock(mutex_);
  auto* window = find(label);
  if (!window) return std::unexpected(no_window(label));
  return window->focused;
}

std::expected<bool, std::string> HeadlessBackend::is_fullscreen(std::string_view label) const {
  std::scoped_lock lock(mutex_);
  auto* window = find(label);
  if (!window) return std::unexpected(no_window(label));
  return window->fullscreen;
}

std::expected<bool, std::string> HeadlessBackend::is_maximized(std::string_view label) const {
  std::scoped_lock lock(mutex_);
  auto* window = find(label);
  if (!window) return std::unexpected(no_window(label));
  return window->maximized;
}

Status HeadlessBackend::unminimize(std::string_view label) {
  std::scoped_lock lock(mutex_);
  auto* window = find(label);
  if (!window) return std::unexpected(no_window(label));
  window->minimized = false;
  return {};
}

Status HeadlessBackend::show(std::string_view label) {
  std::scoped_lock lock(mutex_);
  auto* window = find(label);
  if (!window) return std::unexpected(no_window(label));
  window->visible = true;
  return {};
}

// The label is checked before any flag changes, so an unknown label leaves the present focus
// alone. The `Focused` event follows once the lock is released.
Status HeadlessBackend::set_focus(std::string_view label) {
  {
    std::scoped_lock lock(mutex_);
    if (!find(label)) return std::unexpected(no_window(label));
    for (auto& [name, window] : windows_) window.focused = name == label;
  }
  if (app_) app_->dispatch_window_event(label, WindowEvent::Focused);
  return {};
}

Status HeadlessBackend::set_maximized(std::string_view label, bool maximized) {
  std::scoped_lock lock(mutex_);
  auto* window = find(label);
  if (!window) return std::unexpected(no_window(label));
  window->maximized = maximized;
  return {};
}

// Dispatches `CloseRequested` while the window still exists, then hands over to `destroy`, which
// dispatches `Destroyed` once it is gone.
Status HeadlessBackend::close(std::string_view label) {
  if (!window_state(label)) return std::unexpected(no_window(label));
  if (app_) app_->dispatch_window_event(label, WindowEvent::CloseRequested);
  return destroy(label);
}

// Removes the window together with the webviews that belong to it, then reports it. The check for
// remaining windows comes after the `Destroyed` event, so a handler that opens a replacement
// window keeps the app from being asked to exit.
Status HeadlessBackend::destroy(std::string_view label) {
  {
    std::scoped_lock lock(mutex_);
    auto found = std::ranges::find(windows_, label,
                                   [](auto& entry) -> std::string_view { return entry.first; });
    if (found == windows_.end()) return std::unexpected(no_window(label));
    windows_.erase(found);
    std::erase_if(webviews_, [&](const auto& entry) { return entry.second.window == label; });
  }
  if (app_) app_->dispatch_window_event(label, WindowEvent::Destroyed);
  // The last window gone: the shell asks to exit, as a platform shell does.
  if (window_labels().empty()) request_exit(std::nullopt);
  return {};
}

Status HeadlessBackend::emit_to(std::string_view label, std::string_view event,
                                std::string payload_json) {
  std::scoped_lock lock(mutex_);
  auto* window = find(label);
  if (!window) return std::unexpected(no_window(label));
  auto& events = window->events;
  events.emplace_back(std::string(event), std::move(payload_json));
  // Trimming waits until twice the limit is reached, so the costly erase at the front happens once
  // per `kHeadlessEventsKept` events. With a limit of 100, the 200th event drops the oldest 100
  // and adds 100 to `events_before`, which keeps later positions countable from the window's first
  // event.
  if (events.size() >= 2 * kHeadlessEventsKept) {
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(kHeadlessEventsKept));
    window->events_before += kHeadlessEventsKept;
  }
  return {};
}

// Queues the completion until `answer_snapshot` takes it. `width` is asked first, off the lock and
// with a copy of the geometry; if it yields nothing, the call still succeeds but `done` is dropped
// and nothing becomes pending.
Status HeadlessBackend::snapshot_view(std::string_view label, SnapshotWidth width,
                                      SnapshotDone done) {
  ViewGeometry geometry;
  {
    std::scoped_lock lock(mutex_);
    if (!find(label)) return std::unexpected(no_window(label));
    geometry = view_geometry_;
  }
  if (!width(geometry)) return {};
  std::scoped_lock lock(mutex_);
  snapshots_.push_back(std::move(done));
  changed();
  return {};
}

// Shared path for simple window edits: find, modify under the lock, then wake waiters. `apply`
// runs with `mutex_` held, so it must not call methods that lock or dispatch events; callers such
// as `set_fullscreen` do that after this returns.
template <class F>
Status HeadlessBackend::change(std::string_view label, F&& apply) {
  {
    std::scoped_lock lock(mutex_);
    auto* window = find(label);
    if (!window) return std::unexpected(no_window(label));
    apply(*window);
  }
  changed();
  return {};
}

void HeadlessBackend::set_view_geometry(ViewGeometry geometry) {
  std::scoped_lock lock(mutex_);
  view_geometry_ = geometry;
}

std::size_t HeadlessBackend::pending_snapshots() const {
  std::scoped_lock lock(mutex_);
  return snapshots_.size();
}

// Takes the oldest pending snapshot and completes it on the loop thread. With `nullopt` the
// completion is released there without being called. Returns false if nothing was pending or the
// loop has ended.
bool HeadlessBackend::answer_snapshot(std::optional<SnapshotResult> result) {
  SnapshotDone done;
  {
    std::scoped_lock lock(mutex_);
    if (snapshots_.empty()) return false;
    done = std::move(snapshots_.front());
    snapshots_.pop_front();
  }
  return post([done = std::move(done), result = std::move(result)]() mutable {
           if (result) done(std::move(*result));
         })
      .has_value();
}

// Records the request, then pairs it with the oldest queued answer, so answers must be queued
// beforehand. With no answer, or a queued `nullopt`, the call succeeds and `done` is never called;
// otherwise it runs later on the loop thread.
Status HeadlessBackend::print_to_pdf(std::string_view label, PdfSheet sheet, PdfDone done) {
  std::optional<PdfResult> answer;
  {
    std::scoped_lock lock(mutex_);
    if (!find(label)) return std::unexpected(no_window(label));
    pdf_requests_.emplace_back(std::string(label), sheet);
    if (!pdf_answers_.empty()) {
      answer = std::move(pdf_answers_.front());
      pdf_answers_.pop_front();
    }
  }
  if (!answer) return {};
  return post(
      [done = std::move(done), answer = std::move(*answer)]() mutable { done(std::move(answer)); });
}

Status HeadlessBackend::open_print_dialog(std::string_view label) {
  std::scoped_lock lock(mutex_);
  if (!find(label)) return std::unexpected(no_window(label));
  print_requests_.emplace_back(label);
  return {};
}

void HeadlessBackend::queue_pdf_answer(std::optional<PdfResult> answer) {
  std::scoped_lock lock(mutex_);
  pdf_answers_.push_back(std::move(answer));
}

std::vector<std::pair<std::string, PdfSheet>> HeadlessBackend::pdf_requests() const {
  std::scoped_lock lock(mutex_);
  return pdf_requests_;
}

std::vector<std::string> HeadlessBackend::print_requests() const {
  std::scoped_lock lock(mutex_);
  return print_requests_;
}

Status HeadlessBackend::set_menu(MenuBar menu, MenuEventHandler handler) {
  std::scoped_lock lock(mutex_);
  app_menu_ = std::move(menu);
  app_menu_handler_ = std::move(handler);
  return {};
}

std::optional<MenuBar> HeadlessBackend::app_menu() const {
  std::scoped_lock lock(mutex_);
  return app_menu_;
}

// Inner, outer and webview sizes are all the width and height from the window's options, as there
// is no frame or menu bar to take up room.
std::expected<WindowInfo, std::string> HeadlessBackend::window_info(std::string_view label) const {
  std::scoped_lock lock(mutex_);
  const auto* window = find(label);
  if (!window) return std::unexpected(no_window(label));
  const auto& options = window->options;
  WindowInfo info;
  info.title = options.title;
  info.inner_size = {options.width, options.height};
  info.outer_size = {options.width, options.height};
  info.focused = window->focused;
  info.minimized = window->minimized;
  info.maximized = window->maximized;
  info.fullscreen = window->fullscreen;
  info.visible = window->visible;
  info.decorated = options.decorations;
  info.resizable = options.resizable;
  info.monitor = kHeadlessMonitor;
  info.webview_size = info.inner_size;
  return info;
}

Status HeadlessBackend::set_title(std::string_view label, std::string_view title) {
  return change(label, [&](HeadlessWindow& window) { window.options.title = std::string(title); });
}

Status HeadlessBackend::minimize(std::string_view label) {
  return change(label, [](HeadlessWindow& window) {
    window.minimized = true;
    window.focused = false;
  });
}

// `Resized` is dispatched only if the window was found and the loop is running, and after `change`
// has released the lock.
Status HeadlessBackend::set_fullscreen(std::string_view label, bool fullscreen) {
  auto done = change(label, [&](HeadlessWindow& window) { window.fullscreen = fullscreen; });
  if (done && app_) app_->dispatch_window_event(label, WindowEvent::Resized);
  return done;
}

Status HeadlessBackend::start_dragging(std::string_view label) {
  return change(label, [](HeadlessWindow& window) { ++window.drags; });
}

Status HeadlessBackend::toggle_devtools(std::string_view label) {
  return change(label,
                [](HeadlessWindow& window) { window.devtools_open = !window.devtools_open; });
}

Status HeadlessBackend::set_window_menu(std::string_view label, std::optional<MenuBar> menu,
                                        MenuEventHandler handler) {
  auto done = change(label, [&](HeadlessWindow& window) { window.menu = std::move(menu); });
  if (done) {
    std::scoped_lock lock(mutex_);
    window_menu_handlers_[std::string(label)] = std::move(handler);
  }
  return done;
}

// Popups pile up in the window's list, but just one handler is kept per label, the latest. That is
// why `user_choose_menu_item` searches only the last popup.
Status HeadlessBackend::popup_menu(std::string_view label, Submenu menu, std::optional<Position>,
                                   MenuEventHandler handler) {
  auto done =
      change(label, [&](HeadlessWindow& window) { window.popups.push_back(std::move(menu)); });
  if (done) {
    std::scoped_lock lock(mutex_);
    popup_handlers_[std::string(label)] = std::move(handler);
  }
  return done;
}

// Looks for a custom item with this id in the window's own menu, then in its latest popup, then in
// the app menu, and the first match decides which handler runs. Only the direct items of each
// submenu are searched. Returns false if the window, item or handler is absent, or if the loop did
// not finish the task in time.
bool HeadlessBackend::user_choose_menu_item(std::string_view label, std::string_view id) {
  auto custom = [&](const MenuItem& item) {
    return item.kind == MenuItem::Kind::Custom && item.id == id;
  };
  auto find_in = [&](std::span<const Submenu> submenus) -> const MenuItem* {
    for (const auto& submenu : submenus) {
      if (auto found = std::ranges::find_if(submenu.items, custom); found != submenu.items.end())
        return &*found;
    }
    return nullptr;
  };
  MenuEventHandler handler;
  MenuItem chosen;
  {
    std::scoped_lock lock(mutex_);
    auto* window = find(label);
    if (!window) return false;
    const MenuItem* item = nullptr;
    if (auto found = window_menu_handlers_.find(label); found != window_menu_handlers_.end() &&
                                                        window->menu &&
                                                        (item = find_in(window->menu->submenus))) {
      handler = found->second;
    } else if (auto popup = popup_handlers_.find(label);
               popup != popup_handlers_.end() && !window->popups.empty() &&
               (item = find_in(std::span(&window->popups.back(), 1)))) {
      handler = popup->second;
    } else if (app_menu_ && (item = find_in(app_menu_->submenus))) {
      handler = app_menu_handler_;
    }
    // Copied while the lock is held, because the pointer leads into menus that another thread may
    // replace.
    if (item) chosen = *item;
  }
  if (!handler) return false;
  return on_main([this, handler, chosen] {
    if (!app_) return;
    // A check item turns over, as the platform's would, before the choice is heard.
    if (chosen.checked && chosen.resource != 0) {
      app_->dispatch_menu_toggled(chosen.resource, !*chosen.checked);
    }
    handler(*app_, chosen.id);
  });
}

// One item may appear in several menus, so the change is offered to the app menu, each window's
// menu and every recorded popup, older ones included.
void HeadlessBackend::update_menu_item(std::uint64_t resource, const MenuItem& item) {
  {
    std::scoped_lock lock(mutex_);
    if (app_menu_) apply_menu_change(*app_menu_, resource, item);
    for (auto& [label, window] : windows_) {
      if (window.menu) apply_menu_change(*window.menu, resource, item);
      for (auto& popup : window.popups) apply_menu_change(popup, resource, item);
    }
  }
  changed();
}

bool HeadlessBackend::user_navigate(std::string_view label) {
  auto name = std::string(label);
  return on_main([this, name] {
    if (app_) app_->dispatch_page_started(name);
  });
}

// Runs `task` on the loop and waits up to ten seconds for it. It must be called from another
// thread: on the loop thread it would block the very loop that has to run the task. False means
// the loop had ended or the wait ran out; in the second case the task may still run later, so
// callers capture copies such as `name`, not views.
bool HeadlessBackend::on_main(const std::function<void()>& task) {
  // Shared with the posted closure, so the promise is still alive if the task finishes after this
  // call has given up.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (!post([task, done] {
        task();
        done->set_value();
      })) {
    return false;
  }
  return finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

bool HeadlessBackend::wait_until(const std::function<bool(const HeadlessBackend&)>& done,
                                 std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  while (true) {
    // `done` usually calls query methods that lock `mutex_`, so it has to be evaluated with the
    // lock released.
    lock.unlock();
    bool reached = done(*this);
    lock.lock();
    if (reached) return true;
    if (wake_.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      // One last check at the deadline decides the result, so a condition met just before it still
      // counts.
      return done(*this);
    }
  }
}

// The loop and `wait_until` callers sleep on the same condition variable, so all are woken and
// each rechecks its own condition.
void HeadlessBackend::changed() {
  wake_.notify_all();
}

std::optional<HeadlessWindow> HeadlessBackend::window_state(std::string_view label) const {
  std::scoped_lock lock(mutex_);
  auto* window = find(label);
  if (!window) return std::nullopt;
  return *window;
}

// `after` counts from the window's first event, and `next` is the value to pass on the following
// call. With 100 events dropped and 100 kept, `next` is 200: 150 returns the last 50, 20 is
// clamped to 100 and returns all that are kept, and 500 is clamped to 200 and returns none.
std::optional<HeadlessEvents> HeadlessBackend::events_after(std::string_view label,
                                                            std::size_t after) const {
  std::scoped_lock lock(mutex_);
  const auto* window = find(label);
  if (!window) return std::nullopt;
  HeadlessEvents out;
  const auto& kept = window->events;
  out.next = window->events_before + kept.size();
  const auto first = std::clamp(after, window->events_before, out.next) - window->events_before;
  out.events.assign(kept.begin() + static_cast<std::ptrdiff_t>(first), kept.end());
  return out;
}

std::vector<HeadlessDialog> HeadlessBackend::dialogs() const {
  std::scoped_lock lock(mutex_);
  return dialogs_;
}

// Entries are marked closed and not removed, so indexes stay valid, and closing the same dialog
// twice returns false. The callback runs on a thread of its own, not on the loop, and the
// destructor joins that thread.
bool HeadlessBackend::close_dialog(std::size_t index, DialogOutcome outcome) {
  std::function<void(DialogOutcome)> done;
  {
    std::scoped_lock lock(mutex_);
    if (index >= dialogs_.size() || !dialogs_[index].open) return false;
    dialogs_[index].open = false;
    done = std::move(dialog_callbacks_[index]);
    dialog_threads_.emplace_back([done = std::move(done), outcome] {
      if (done) done(outcome);
    });
  }
  changed();
  return true;
}

// The result says only that the task ran on the loop; an unknown label still gives true, as the
// status from `set_focus` is ignored.
bool HeadlessBackend::user_focus(std::string_view label) {
  auto name = std::string(label);
  return on_main([this, name] { (void)set_focus(name); });
}

// Changes the flags directly on the loop and dispatches no window event. An unknown label changes
// nothing and still returns true.
bool HeadlessBackend::user_minimize(std::string_view label) {
  auto name = std::string(label);
  return on_main([this, name] {
    std::scoped_lock lock(mutex_);
    if (auto* window = find(name)) {
      window->minimized = true;
      window->focused = false;
    }
  });
}

// Leaves no window focused, as when the user switches to another application; no event is
// dispatched.
bool HeadlessBackend::user_leave() {
  return on_main([this] {
    std::scoped_lock lock(mutex_);
    for (auto& [label, window] : windows_) window.focused = false;
  });
}

bool HeadlessBackend::running() const {
  std::scoped_lock lock(mutex_);
  return running_;
}

}  // namespace vexo::shell
