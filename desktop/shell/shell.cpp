/*
 * Implements the application handle, its windows and the answering of page calls as a thin layer
 * over one shared core. App and Window copies point at the same AppCore; window, dialog and exit
 * requests pass through it to the backend, and tasks go to its runtime. A page's call enters at
 * handle_ipc, passes the access check, goes to a module or the invoke handler by the form of its
 * name, and is answered through its Responder. The backend reports window, page and menu events
 * back through the dispatch methods. An App is built first and then run, and run blocks until the
 * loop ends.
 */
#include "shell/shell.hpp"

#include <fmt/format.h>

#include <utility>

#include "shell/modules.hpp"
#include "shell/runtime.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::shell {

// Shared by every App and Window copy and freed with the last one. Members are destroyed in
// reverse order, so the managed state and the runtime go before the backend.
struct AppCore {
  std::unique_ptr<Backend> backend;
  ShellContext context;
  InvokeHandler invoke_handler;
  RunEventHandler run_event_handler;
  std::map<std::string, ModuleHandler> modules;
  std::function<Status(App&)> setup;
  std::unique_ptr<AsyncRuntime> runtime;

  // Guards only the state map; the other members have no lock here.
  mutable std::mutex state_mutex;
  std::map<std::type_index, std::any> state;

  // Touched on the main thread only.
  std::map<std::string, std::vector<std::function<void(WindowEvent)>>, std::less<>> window_handlers;
};

void Responder::answer(bool resolved, std::string json) {
  Send send;
  {
    std::scoped_lock lock(mutex_);
    // Emptying send_ under the lock lets one answer win when two threads race. The callback runs
    // after the lock is released, so it may use this responder again without deadlock.
    send = std::exchange(send_, nullptr);
  }
  if (send) send(resolved, std::move(json));
}

void Responder::resolve(std::string json) {
  answer(true, std::move(json));
}
void Responder::reject(std::string json) {
  answer(false, std::move(json));
}
void Responder::reject_text(std::string_view text) {
  answer(false, json::write_compact(json::Value(text)));
}

bool CallerPresence::admit_wait() {
  std::scoped_lock lock(mutex_);
  if (wait_ == Wait::NotAsked) {
    // Asked once: a false answer holds nothing, and a true one holds its place until given back.
    wait_ = !admit_ || admit_() ? Wait::Admitted : Wait::Refused;
    admit_ = nullptr;
  }
  return wait_ == Wait::Admitted;
}

CallerPresence::Wait CallerPresence::wait() const {
  std::scoped_lock lock(mutex_);
  return wait_;
}

void CallerPresence::waits_for_turn() {
  TurnWait tell;
  {
    std::scoped_lock lock(mutex_);
    // The swap leaves turn_wait_ empty, so a second call finds nothing to tell. Calling it outside
    // the lock lets it ask this object for wait().
    tell.swap(turn_wait_);
  }
  if (tell) tell();
}

bool admit_wait_for_person(IpcCall& call) {
  if (!call.caller || call.caller->admit_wait()) return true;
  call.responder->reject_text(kTooManyWaitingText);
  return false;
}

// A Window keeps only a label, so it can outlive the window it names; the backend's result then
// tells the caller what happened.
std::expected<bool, std::string> Window::is_focused() const {
  return core_->backend->is_focused(label_);
}
std::expected<bool, std::string> Window::is_fullscreen() const {
  return core_->backend->is_fullscreen(label_);
}
std::expected<bool, std::string> Window::is_maximized() const {
  return core_->backend->is_maximized(label_);
}
Status Window::unminimize() const {
  return core_->backend->unminimize(label_);
}
Status Window::show() const {
  return core_->backend->show(label_);
}
Status Window::set_focus() const {
  return core_->backend->set_focus(label_);
}
Status Window::set_maximized(bool maximized) const {
  return core_->backend->set_maximized(label_, maximized);
}
Status Window::close() const {
  return core_->backend->close(label_);
}
Status Window::destroy() const {
  return core_->backend->destroy(label_);
}
// Does not check that the window exists; the first registration creates the list. A handler that
// captures an App or Window makes the core own itself until the list is erased on Destroyed or
// cleared at the end of run.
void Window::on_event(std::function<void(WindowEvent)> handler) const {
  core_->window_handlers[label_].push_back(std::move(handler));
}

App App::build(Builder builder) {
  auto core = std::make_shared<AppCore>();
  core->backend = std::move(builder.backend);
  core->context = std::move(builder.context);
  core->invoke_handler = std::move(builder.invoke_handler);
  core->run_event_handler = std::move(builder.run_event_handler);
  core->modules = std::move(builder.modules);
  // The builder's modules must already be in the map: try_emplace leaves an existing name alone,
  // so a supplied "dialog" beats the built-in one.
  for (auto& [name, handler] : builtin_modules())
    core->modules.try_emplace(name, std::move(handler));
  core->setup = std::move(builder.setup);
  core->runtime = std::make_unique<AsyncRuntime>(builder.runtime_threads, builder.blocking_threads);
  if (core->context.assets) core->context.assets->setup();
  return App(std::move(core));
}

int App::run() {
  // Taking setup out of the core makes it run at most once and frees its captures with the posted
  // task.
  auto setup = std::exchange(core_->setup, nullptr);
  if (setup) {
    // Setup runs as the loop's first task, before any window exists.
    auto app = *this;
    if (auto posted = core_->backend->post([app, setup]() mutable { (void)setup(app); }); !posted) {
      return 1;
    }
  }
  auto status = core_->backend->run(*this);
  // Stopped only after the loop returns, so runtime tasks can work for as long as the loop does.
  core_->runtime->stop();
  // No window event follows the loop; handlers that hold the application go with it.
  core_->window_handlers.clear();
  return status;
}

// The key is T, but the value held is a shared_ptr<T>, the exact type that state() casts back to.
// The first value of a type stays; a later one is not stored.
bool App::manage_any(std::type_index type, std::any value) {
  std::scoped_lock lock(core_->state_mutex);
  return core_->state.emplace(type, std::move(value)).second;
}

std::any App::state_any(std::type_index type) const {
  std::scoped_lock lock(core_->state_mutex);
  auto found = core_->state.find(type);
  // Returns a copy of the stored pointer, so the object outlives the lock. The lock protects the
  // map, not the object's own contents.
  return found == core_->state.end() ? std::any{} : found->second;
}

asio::any_io_executor App::runtime() const {
  return core_->runtime->executor();
}

asio::any_io_executor App::blocking() const {
  return core_->runtime->blocking();
}

Status App::run_on_main_thread(std::function<void()> task) const {
  return core_->backend->post(std::move(task));
}

void App::exit(int status) const {
  core_->backend->request_exit(status);
}
void App::request_exit() const {
  core_->backend->request_exit(std::nullopt);
}

void App::show_message(MessageDialog dialog, std::function<void(DialogOutcome)> done) const {
  // The task holds the core, so the backend is still there when it runs. If posting fails, done is
  // never called.
  auto core = core_;
  // The dialog opens on the main thread; a request that cannot be posted is dropped.
  (void)core->backend->post([core, dialog = std::move(dialog), done = std::move(done)]() mutable {
    core->backend->show_message(std::move(dialog), std::move(done));
  });
}

Status App::create_window(const WindowOptions& options) const {
  // Popups count too, as window_labels lists them.
  if (window(options.label)) {
    return std::unexpected(fmt::format("a window with label `{}` already exists", options.label));
  }
  return core_->backend->create_window(options);
}

std::vector<Window> App::windows() const {
  std::vector<Window> out;
  for (auto& label : core_->backend->window_labels()) out.push_back(Window(core_, label));
  return out;
}

std::optional<Window> App::window(std::string_view label) const {
  for (auto& known : core_->backend->window_labels()) {
    if (known == label) return Window(core_, known);
  }
  return std::nullopt;
}

Status App::emit_to(std::string_view label, std::string_view event,
                    std::string payload_json) const {
  return core_->backend->emit_to(label, event, std::move(payload_json));
}

bool is_outside_page_label(std::string_view webview_label) {
  return webview_label.starts_with(kChildWebviewLabelPrefix) ||
         webview_label.starts_with(kPopupWindowLabelPrefix);
}

void App::handle_ipc(IpcCall call) {
  // A child webview or popup may show any page, a loopback one included: none of them speaks
  // to the application, whatever origin it claims.
  if (is_outside_page_label(call.webview_label) || is_outside_page_label(call.window_label)) {
    call.responder->reject_text(not_allowed_text(call.command));
    return;
  }
  // Without an authority every call is refused, rather than let through unchecked.
  const auto& authority = core_->context.authority;
  if (!authority) {
    call.responder->reject_text(not_allowed_text(call.command));
    return;
  }
  auto admitted =
      authority->check({call.command, call.window_label, call.webview_label, call.origin});
  if (!admitted) {
    call.responder->reject_text(admitted.error());
    return;
  }
  call.access = std::move(*admitted);
  // Handlers get the call by reference and may move its parts away, so the fallback answers below
  // use this separate pointer.
  auto responder = call.responder;
  std::string_view command = call.command;
  if (command.starts_with(kShellKeyPrefix)) {
    // "plugin:{module}|{command}"
    auto rest = command.substr(kShellKeyPrefix.size());
    auto bar = rest.find('|');
    auto module_name = rest.substr(0, bar);
    // Splits at the first bar: "dialog|open" gives module "dialog" and command "open", while
    // "dialog" alone gives an empty command.
    auto module_command = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
    auto module = core_->modules.find(std::string(module_name));
    if (module == core_->modules.end()) {
      responder->reject_text(fmt::format("plugin {} not found", module_name));
      return;
    }
    // An owned copy, because the view points into call.command, which the module may move from.
    auto name = std::string(module_command);
    // True means the module has taken the call and answers it, perhaps later; false gets the
    // rejection here.
    if (!module->second(*this, name, call)) {
      responder->reject_text(fmt::format("Command {} not found", name));
    }
    return;
  }
  auto name = call.command;
  if (!core_->invoke_handler || !core_->invoke_handler(*this, call)) {
    responder->reject_text(fmt::format("Command {} not found", name));
  }
}

const ShellContext& App::context() const {
  return core_->context;
}
Backend& App::backend() const {
  return *core_->backend;
}

void App::dispatch_window_event(std::string_view label, WindowEvent event) const {
  // The window's one webview goes with it.
  if (event == WindowEvent::Destroyed) dispatch_page_started(label);
  auto found = core_->window_handlers.find(label);
  if (found == core_->window_handlers.end()) return;
  // Handlers may register or destroy windows; work on a copy.
  auto handlers = found->second;
  // A handler added during this loop misses the current event. On Destroyed the list is then
  // erased by label, not through the iterator, which a handler may have invalidated.
  for (auto& handler : handlers) handler(event);
  if (event == WindowEvent::Destroyed) core_->window_handlers.erase(std::string(label));
}

void App::dispatch_page_started(std::string_view webview_label) const {
  // The explicit this is needed because the new local variable hides the member of the same name.
  if (auto state = this->state<ModuleState>()) state->forget_webview(webview_label);
}

void App::dispatch_run_event(RunEvent& event) {
  // The handler changes the caller's own event, which is how prevent_exit gets back to the
  // backend.
  if (core_->run_event_handler) core_->run_event_handler(*this, event);
}

void App::dispatch_menu_toggled(std::uint64_t resource, bool checked) const {
  menu_check_toggled(*this, resource, checked);
}

void apply_menu_change(Submenu& menu, std::uint64_t resource, const MenuItem& item) {
  // Zero marks items that no page built, so matching on it would overwrite all of them.
  if (resource == 0) return;
  if (menu.resource == resource) {
    menu.title = item.caption;
    menu.enabled = item.enabled;
  }
  for (auto& shown : menu.items) {
    if (shown.resource != resource) continue;
    shown.caption = item.caption;
    shown.enabled = item.enabled;
    // Only a copy that is already a check item takes a state, and it keeps its own when the item
    // has none: shown true with no new value stays true.
    if (shown.checked) shown.checked = item.checked.value_or(*shown.checked);
    // Unlike the check state, a missing icon clears the shown one to an empty picture.
    if (shown.icon) shown.icon = item.icon.value_or(Image{});
  }
}

void apply_menu_change(MenuBar& menu, std::uint64_t resource, const MenuItem& item) {
  // Goes through every submenu without stopping at a match, since one item may be shown in
  // several.
  for (auto& submenu : menu.submenus) apply_menu_change(submenu, resource, item);
}

}  // namespace vexo::shell
