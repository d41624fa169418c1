#include "shell/gtk/gtk_backend.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/random.hpp"
#include "vexo/frontend/assets.hpp"

namespace vexo::shell::gtk {
namespace {

std::string no_window(std::string_view label) {
  return fmt::format("window `{}` not found", label);
}

std::string js_string(std::string_view text) {
  return json::write_compact(json::Value(text));
}

// One task posted to the main thread, owned by its GLib source.
using Task = std::function<void()>;

struct Slot {
  std::uint64_t id = 0;
  std::string label;
  std::string token;
  WindowOptions options;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menu_bar = nullptr;
  GtkAccelGroup* accelerators = nullptr;
  WebKitWebView* view = nullptr;
  std::uint64_t generation = 0;  // bumped at every page load: answers to an old page are dropped
  std::size_t in_flight = 0;
  bool fullscreen = false;
  bool iconified = false;
  int width = 0;
  int height = 0;
};

class GtkBackend;

struct SignalContext {
  GtkBackend* backend;
  std::uint64_t slot_id;
};

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(BackendOptions options)
      : options_(std::move(options)), trace_(g_getenv(kTraceVariable.data()) != nullptr) {}
  ~GtkBackend() override;

  int run(App& app) override;
  Status post(Task task) override;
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
  Status evaluate_script(std::string_view label, std::string script, ScriptDone done) override;
  Status set_menu(MenuBar menu, MenuEventHandler handler) override;
  void set_drag_test(DragTest test) override { drag_test_ = std::move(test); }
  void show_file_dialog(FileDialog dialog,
                        std::function<void(std::optional<std::vector<std::string>>)> done) override;
  Status perform_edit_action(std::string_view label, std::string_view action) override;

  // Runs a dialog's completion on a thread of its own, joined when the backend goes.
  void complete_off_main(std::function<void()> completion) {
    std::scoped_lock lock(mutex_);
    dialog_threads_.emplace_back(std::move(completion));
  }

  // --- Signal handlers (main thread) ---------------------------------------------------------
  void on_script_message(Slot& slot, WebKitJavascriptResult* result);
  void on_load_changed(Slot& slot, WebKitLoadEvent event);
  void on_destroyed(std::uint64_t slot_id);
  bool on_button_press(Slot& slot, GdkEventButton* event);
  void on_window_state(Slot& slot, GdkEventWindowState* event);
  void on_configure(Slot& slot, GdkEventConfigure* event);
  void on_menu_item(std::uint64_t slot_id, const MenuItem& item);
  void serve_asset(WebKitURISchemeRequest* request);
  void drain();
  Slot* find_id(std::uint64_t id);
  void dispatch(std::string_view label, WindowEvent event);

 private:
  Slot* find(std::string_view label) const;
  void answer(std::uint64_t slot_id, std::uint64_t generation, std::uint64_t call_id, bool resolved,
              const std::string& json);
  void refuse(Slot& slot, std::uint64_t call_id, std::string_view text);
  void process_exit_request();
  void build_menu(Slot& slot);
  void set_up_context();

  BackendOptions options_;
  bool trace_ = false;
  App* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  DragTest drag_test_;
  std::optional<MenuBar> menu_;
  MenuEventHandler menu_handler_;
  int status_ = 0;

  mutable std::mutex mutex_;  // the task queue, the exit request and the slot list's shape
  std::deque<Task> tasks_;
  bool drain_scheduled_ = false;
  bool gone_ = false;
  std::optional<std::optional<int>> exit_request_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::uint64_t next_slot_id_ = 1;
  std::vector<std::thread> dialog_threads_;
};

GtkBackend::~GtkBackend() {
  for (auto& thread : dialog_threads_) {
    // A completion that held the last application handle ends the backend on its own thread.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

// --- Main-thread posting -----------------------------------------------------------------------

Status GtkBackend::post(Task task) {
  std::scoped_lock lock(mutex_);
  if (gone_) return std::unexpected(std::string("the event loop is no longer running"));
  tasks_.push_back(std::move(task));
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    g_idle_add(
        +[](gpointer self) -> gboolean {
          static_cast<GtkBackend*>(self)->drain();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  return {};
}

void GtkBackend::drain() {
  // The tasks present now; later ones get a fresh idle turn so input stays responsive.
  std::deque<Task> batch;
  {
    std::scoped_lock lock(mutex_);
    batch.swap(tasks_);
    drain_scheduled_ = false;
  }
  for (auto& task : batch) task();
}

void GtkBackend::request_exit(std::optional<int> code) {
  {
    std::scoped_lock lock(mutex_);
    if (gone_) return;
    // An exit with a status overrides an earlier request without one.
    if (!exit_request_ || code) exit_request_ = code;
  }
  (void)post([this] { process_exit_request(); });
}

void GtkBackend::process_exit_request() {
  std::optional<std::optional<int>> request;
  {
    std::scoped_lock lock(mutex_);
    request = std::exchange(exit_request_, std::nullopt);
  }
  if (!request || !app_) return;
  RunEvent requested{RunEvent::Kind::ExitRequested, *request};
  app_->dispatch_run_event(requested);
  if (requested.prevent_exit) return;
  RunEvent ending{RunEvent::Kind::Exit, std::nullopt};
  app_->dispatch_run_event(ending);
  status_ = request->value_or(0);
  gtk_main_quit();
}

// --- The loop ------------------------------------------------------------------------------

int GtkBackend::run(App& app) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "vexo-desktop: cannot open a display for the gtk shell (DISPLAY=%s)\n",
                 g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "");
    std::scoped_lock lock(mutex_);
    gone_ = true;
    return 1;
  }
  app_ = &app;
  set_up_context();
  gtk_main();
  std::deque<Task> dropped;
  {
    std::scoped_lock lock(mutex_);
    gone_ = true;
    dropped.swap(tasks_);
  }
  dropped.clear();
  // Windows left open at the exit go without their handlers seeing them.
  std::vector<GtkWidget*> windows;
  {
    std::scoped_lock lock(mutex_);
    for (auto& slot : slots_) windows.push_back(slot->window);
  }
  app_ = nullptr;
  for (auto* window : windows) gtk_widget_destroy(window);
  if (context_) g_object_unref(context_);
  context_ = nullptr;
  return status_;
}

void GtkBackend::set_up_context() {
  context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      context_, std::string(kAssetScheme).c_str(),
      +[](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkBackend*>(self)->serve_asset(request);
      },
      this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security,
                                                        std::string(kAssetScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kAssetScheme).c_str());
}

// --- The asset protocol --------------------------------------------------------------------

void GtkBackend::serve_asset(WebKitURISchemeRequest* request) {
  auto fail = [request](GIOErrorEnum code, const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri.starts_with(fmt::format("{}/", kAssetOrigin))) {
    fail(G_IO_ERROR_NOT_FOUND, "unknown asset host");
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = std::string(kIndexPage);
  const auto& set = frontend::embedded_asset_set();
  const auto* asset = set.find(path);
  if (!asset) {
    fail(G_IO_ERROR_NOT_FOUND, "asset not found");
    return;
  }
  auto bytes = frontend::decompress(*asset);
  if (!bytes) {
    fail(G_IO_ERROR_INVALID_DATA, "asset does not decompress");
    return;
  }
  auto* owned = g_strndup(bytes->data(), bytes->size());
  auto* stream =
      g_memory_input_stream_new_from_data(owned, static_cast<gssize>(bytes->size()), g_free);
  auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime_type).c_str());
  auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  auto policy = policy_with_hashes(options_.content_security_policy, set.csp_hashes(path));
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// --- Windows -------------------------------------------------------------------------------

Slot* GtkBackend::find(std::string_view label) const {
  std::scoped_lock lock(mutex_);
  for (auto& slot : slots_) {
    if (slot->label == label) return slot.get();
  }
  return nullptr;
}

Slot* GtkBackend::find_id(std::uint64_t id) {
  std::scoped_lock lock(mutex_);
  for (auto& slot : slots_) {
    if (slot->id == id) return slot.get();
  }
  return nullptr;
}

void GtkBackend::dispatch(std::string_view label, WindowEvent event) {
  if (app_) app_->dispatch_window_event(label, event);
}

std::string new_token() {
  auto bytes = random_bytes(16);
  if (!bytes) return {};
  return hex_encode(*bytes);
}

// Each connection owns its copy of the context, released with the connection, so a signal of
// an object that outlives the window never finds it freed.
template <class F>
void connect(gpointer instance, const char* signal, F handler, const SignalContext* context) {
  g_signal_connect_data(
      instance, signal, G_CALLBACK(+handler), new SignalContext(*context),
      +[](gpointer data, GClosure*) { delete static_cast<SignalContext*>(data); },
      G_CONNECT_DEFAULT);
}

Status GtkBackend::create_window(const WindowOptions& options) {
  if (!app_) return std::unexpected(std::string("the gtk shell is not running"));
  if (find(options.label)) {
    return std::unexpected(fmt::format("a window with label `{}` already exists", options.label));
  }
  auto token = new_token();
  if (token.empty()) return std::unexpected(std::string("no entropy for the window's IPC token"));
  auto slot = std::make_unique<Slot>();
  slot->label = options.label;
  slot->token = std::move(token);
  slot->options = options;
  {
    std::scoped_lock lock(mutex_);
    slot->id = next_slot_id_++;
  }
  const SignalContext signal_context{this, slot->id};
  const auto* context = &signal_context;

  auto* manager = webkit_user_content_manager_new();
  connect(
      manager, (std::string("script-message-received::") + std::string(kMessageChannel)).c_str(),
      [](WebKitUserContentManager*, WebKitJavascriptResult* result, SignalContext* ctx) {
        if (auto* found = ctx->backend->find_id(ctx->slot_id)) {
          ctx->backend->on_script_message(*found, result);
        }
      },
      context);
  webkit_user_content_manager_register_script_message_handler(manager,
                                                              std::string(kMessageChannel).c_str());
  std::string script = bridge_script(slot->token);
  for (const auto& extra : options.initialization_scripts) script += "\n" + extra;
  auto* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                            "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  slot->view = view;

  auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  slot->window = window;
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(options.width),
                              static_cast<int>(options.height));
  gtk_window_set_resizable(GTK_WINDOW(window), options.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), options.decorations);
  slot->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), slot->box);
  slot->accelerators = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), slot->accelerators);
  g_object_unref(slot->accelerators);
  if (menu_) build_menu(*slot);
  gtk_box_pack_end(GTK_BOX(slot->box), GTK_WIDGET(view), TRUE, TRUE, 0);

  connect(
      view, "load-changed",
      [](WebKitWebView*, WebKitLoadEvent event, SignalContext* ctx) {
        if (auto* found = ctx->backend->find_id(ctx->slot_id)) {
          ctx->backend->on_load_changed(*found, event);
        }
      },
      context);
  connect(
      view, "button-press-event",
      [](GtkWidget*, GdkEventButton* event, SignalContext* ctx) -> gboolean {
        auto* found = ctx->backend->find_id(ctx->slot_id);
        return found && ctx->backend->on_button_press(*found, event);
      },
      context);
  connect(
      window, "delete-event",
      [](GtkWidget*, GdkEvent*, SignalContext* ctx) -> gboolean {
        if (auto* found = ctx->backend->find_id(ctx->slot_id)) {
          ctx->backend->dispatch(found->label, WindowEvent::CloseRequested);
        }
        return FALSE;  // a close request always closes the window
      },
      context);
  connect(
      window, "focus-in-event",
      [](GtkWidget*, GdkEvent*, SignalContext* ctx) -> gboolean {
        if (auto* found = ctx->backend->find_id(ctx->slot_id)) {
          ctx->backend->dispatch(found->label, WindowEvent::Focused);
        }
        return FALSE;
      },
      context);
  connect(
      window, "focus-out-event",
      [](GtkWidget*, GdkEvent*, SignalContext* ctx) -> gboolean {
        if (auto* found = ctx->backend->find_id(ctx->slot_id)) {
          ctx->backend->dispatch(found->label, WindowEvent::Unfocused);
        }
        return FALSE;
      },
      context);
  connect(
      window, "window-state-event",
      [](GtkWidget*, GdkEventWindowState* event, SignalContext* ctx) -> gboolean {
        if (auto* found = ctx->backend->find_id(ctx->slot_id)) {
          ctx->backend->on_window_state(*found, event);
        }
        return FALSE;
      },
      context);
  connect(
      window, "configure-event",
      [](GtkWidget*, GdkEventConfigure* event, SignalContext* ctx) -> gboolean {
        if (auto* found = ctx->backend->find_id(ctx->slot_id)) {
          ctx->backend->on_configure(*found, event);
        }
        return FALSE;
      },
      context);
  connect(
      window, "destroy",
      [](GtkWidget*, SignalContext* ctx) { ctx->backend->on_destroyed(ctx->slot_id); }, context);

  std::string url =
      options.url.empty() ? fmt::format("{}{}", kAssetOrigin, kIndexPage) : options.url;
  {
    std::scoped_lock lock(mutex_);
    slots_.push_back(std::move(slot));
  }
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  webkit_web_view_load_uri(view, url.c_str());
  return {};
}

void GtkBackend::on_destroyed(std::uint64_t slot_id) {
  std::unique_ptr<Slot> gone;
  {
    std::scoped_lock lock(mutex_);
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if ((*it)->id == slot_id) {
        gone = std::move(*it);
        slots_.erase(it);
        break;
      }
    }
  }
  if (!gone || !app_) return;
  dispatch(gone->label, WindowEvent::Destroyed);
  // The last window gone: the shell asks to exit, as platform shells do.
  if (window_labels().empty()) request_exit(std::nullopt);
}

void GtkBackend::on_window_state(Slot& slot, GdkEventWindowState* event) {
  slot.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  slot.iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (event->changed_mask & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED)) {
    dispatch(slot.label, WindowEvent::Resized);
  }
}

void GtkBackend::on_configure(Slot& slot, GdkEventConfigure* event) {
  if (event->width == slot.width && event->height == slot.height) return;
  slot.width = event->width;
  slot.height = event->height;
  auto label = slot.label;
  dispatch(label, WindowEvent::Resized);
}

std::vector<std::string> GtkBackend::window_labels() const {
  std::scoped_lock lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& slot : slots_) labels.push_back(slot->label);
  return labels;
}

std::expected<bool, std::string> GtkBackend::is_focused(std::string_view label) const {
  auto* slot = find(label);
  if (!slot) return std::unexpected(no_window(label));
  return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(slot->window)));
}

std::expected<bool, std::string> GtkBackend::is_fullscreen(std::string_view label) const {
  auto* slot = find(label);
  if (!slot) return std::unexpected(no_window(label));
  return slot->fullscreen;
}

std::expected<bool, std::string> GtkBackend::is_maximized(std::string_view label) const {
  auto* slot = find(label);
  if (!slot) return std::unexpected(no_window(label));
  return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(slot->window)));
}

Status GtkBackend::unminimize(std::string_view label) {
  auto* slot = find(label);
  if (!slot) return std::unexpected(no_window(label));
  gtk_window_deiconify(GTK_WINDOW(slot->window));
  return {};
}

Status GtkBackend::show(std::string_view label) {
  auto* slot = find(label);
  if (!slot) return std::unexpected(no_window(label));
  gtk_widget_show(slot->window);
  return {};
}

Status GtkBackend::set_focus(std::string_view label) {
  auto* slot = find(label);
  if (!slot) return std::unexpected(no_window(label));
  gtk_window_present(GTK_WINDOW(slot->window));
  return {};
}

Status GtkBackend::set_maximized(std::string_view label, bool maximized) {
  auto* slot = find(label);
  if (!slot) return std::unexpected(no_window(label));
  if (maximized) {
    gtk_window_maximize(GTK_WINDOW(slot->window));
  } else {
    gtk_window_unmaximize(GTK_WINDOW(slot->window));
  }
  return {};
}

Status GtkBackend::close(std::string_view label) {
  auto* slot = find(label);
  if (!slot) return std::unexpected(no_window(label));
  gtk_window_close(GTK_WINDOW(slot->window));
  return {};
}

Status GtkBackend::destroy(std::string_view label) {
  auto* slot = find(label);
  if (!slot) return std::unexpected(no_window(label));
  gtk_widget_destroy(slot->window);
  return {};
}

// --- Scripts and events --------------------------------------------------------------------

struct Evaluation {
  Backend::ScriptDone done;
};

Status GtkBackend::evaluate_script(std::string_view label, std::string script, ScriptDone done) {
  auto* slot = find(label);
  if (!slot) return std::unexpected(no_window(label));
  auto evaluation = std::make_unique<Evaluation>(Evaluation{std::move(done)});
  webkit_web_view_evaluate_javascript(
      slot->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::expected<std::string, std::string> answer;
        if (!value) {
          answer = std::unexpected(std::string(error ? error->message : "evaluation failed"));
          if (error) g_error_free(error);
        } else {
          char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          answer = json ? std::string(json) : std::string("null");
          g_free(json);
          g_object_unref(value);
        }
        if (evaluation->done) evaluation->done(std::move(answer));
      },
      evaluation.release());
  return {};
}

Status GtkBackend::emit_to(std::string_view label, std::string_view event,
                           std::string payload_json) {
  auto* slot = find(label);
  if (!slot) return std::unexpected(no_window(label));
  // Only well-formed JSON is written into the page's script.
  auto payload = json::parse(payload_json);
  if (!payload)
    return std::unexpected(fmt::format("event payload is not JSON: {}", payload.error().text()));
  auto script =
      fmt::format("window.__VEXO_IPC_EMIT__&&window.__VEXO_IPC_EMIT__({},{},{})",
                  js_string(slot->token), js_string(event), json::write_compact(*payload));
  webkit_web_view_evaluate_javascript(slot->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return {};
}

// --- The IPC bridge ------------------------------------------------------------------------

void GtkBackend::on_load_changed(Slot& slot, WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_STARTED) {
    ++slot.generation;
    slot.in_flight = 0;
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(slot.view);
  if (trace_) {
    std::fprintf(stderr, "%s%s %s\n", kPageLoadedTrace.data(), slot.label.c_str(), uri ? uri : "");
    std::fflush(stderr);
  }
  if (slot.options.on_page_load) {
    auto handler = slot.options.on_page_load;
    handler(uri ? uri : "");
  }
}

void GtkBackend::answer(std::uint64_t slot_id, std::uint64_t generation, std::uint64_t call_id,
                        bool resolved, const std::string& json) {
  auto* slot = find_id(slot_id);
  // The window closed or the page moved on: nobody waits for this answer any more.
  if (!slot || slot->generation != generation) return;
  if (slot->in_flight > 0) --slot->in_flight;
  auto script = fmt::format("window.__VEXO_IPC_REPLY__&&window.__VEXO_IPC_REPLY__({},{},{},{})",
                            js_string(slot->token), call_id, resolved ? "true" : "false", json);
  webkit_web_view_evaluate_javascript(slot->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void GtkBackend::refuse(Slot& slot, std::uint64_t call_id, std::string_view text) {
  ++slot.in_flight;
  answer(slot.id, slot.generation, call_id, false, js_string(text));
}

void GtkBackend::on_script_message(Slot& slot, WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  if (text.size() > kMaxIpcMessageBytes) return;
  auto message = json::parse(text);
  if (!message || !message->is_object()) return;
  const auto* token = message->find("token");
  const auto* id = message->find("id");
  // Without the window's token the message is not the page's own bridge: ignored unanswered.
  if (!token || !token->is_string() || token->as_string() != slot.token) return;
  if (!id || !id->is_u64()) return;
  auto call_id = id->as_u64();
  const auto* command = message->find("cmd");
  const auto* arguments = message->find("args");
  if (!command || !command->is_string() || !arguments || !arguments->is_object()) {
    refuse(slot, call_id, "invalid IPC message: expected a command name and an arguments object");
    return;
  }
  if (slot.in_flight >= kMaxCallsInFlight) {
    refuse(slot, call_id, "too many IPC calls are waiting for an answer");
    return;
  }
  ++slot.in_flight;
  const char* uri = webkit_web_view_get_uri(slot.view);
  auto send = [this, slot_id = slot.id, generation = slot.generation, call_id](bool resolved,
                                                                               std::string json) {
    // Answers may come from any thread; the page is reached from the main thread only.
    (void)post([this, slot_id, generation, call_id, resolved, json = std::move(json)] {
      answer(slot_id, generation, call_id, resolved, json);
    });
  };
  IpcCall call{
      .command = command->as_string(),
      .arguments = *arguments,
      .window_label = slot.label,
      .webview_label = slot.label,
      .origin = page_origin(uri ? uri : ""),
      .responder = std::make_shared<Responder>(std::move(send)),
      .access = {},
  };
  app_->handle_ipc(std::move(call));
}

// --- Titlebar dragging ---------------------------------------------------------------------

bool GtkBackend::on_button_press(Slot& slot, GdkEventButton* event) {
  if (!drag_test_ || event->button != 1 || event->type != GDK_BUTTON_PRESS) return false;
  if (slot.fullscreen || slot.iconified) return false;
  GtkAllocation area;
  gtk_widget_get_allocation(GTK_WIDGET(slot.view), &area);
  if (area.width <= 0 || area.height <= 0) return false;
  if (event->x < 0 || event->y < 0 || event->x > area.width || event->y > area.height) {
    return false;
  }
  if (!drag_test_(slot.label, event->x, event->y, area.width, area.height)) return false;
  // The press becomes a window move and never reaches the page.
  gtk_window_begin_move_drag(GTK_WINDOW(slot.window), static_cast<int>(event->button),
                             static_cast<int>(event->x_root), static_cast<int>(event->y_root),
                             event->time);
  return true;
}

// --- Menus ---------------------------------------------------------------------------------

struct MenuActivation {
  GtkBackend* backend;
  std::uint64_t slot_id;
  MenuItem item;
};

void GtkBackend::on_menu_item(std::uint64_t slot_id, const MenuItem& item) {
  auto* slot = find_id(slot_id);
  if (!slot || !app_) return;
  if (item.kind == MenuItem::Kind::Custom) {
    if (menu_handler_) menu_handler_(*app_, item.id);
    return;
  }
  auto* window = GTK_WINDOW(slot->window);
  switch (item.predefined) {
    case PredefinedItem::About:
      gtk_show_about_dialog(window, "program-name", item.about_name.c_str(), "version",
                            item.about_version.c_str(), nullptr);
      return;
    case PredefinedItem::CloseWindow:
      gtk_window_close(window);
      return;
    case PredefinedItem::Cut:
      webkit_web_view_execute_editing_command(slot->view, WEBKIT_EDITING_COMMAND_CUT);
      return;
    case PredefinedItem::Copy:
      webkit_web_view_execute_editing_command(slot->view, WEBKIT_EDITING_COMMAND_COPY);
      return;
    case PredefinedItem::Paste:
      webkit_web_view_execute_editing_command(slot->view, WEBKIT_EDITING_COMMAND_PASTE);
      return;
    case PredefinedItem::SelectAll:
      webkit_web_view_execute_editing_command(slot->view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      return;
    case PredefinedItem::FullScreen:
      if (slot->fullscreen) {
        gtk_window_unfullscreen(window);
      } else {
        gtk_window_fullscreen(window);
      }
      return;
    case PredefinedItem::Minimize:
      gtk_window_iconify(window);
      return;
    case PredefinedItem::Services:
    case PredefinedItem::Hide:
    case PredefinedItem::HideOthers:
    case PredefinedItem::ShowAll:
      return;
  }
}

// The items a GTK menu shows: predefined items without a GTK counterpart are left out, and
// so are the separators that would then stand next to each other or at an end.
std::vector<const MenuItem*> shown_items(const Submenu& submenu) {
  std::vector<const MenuItem*> shown;
  for (const auto& item : submenu.items) {
    if (item.kind == MenuItem::Kind::Predefined &&
        (item.predefined == PredefinedItem::Services || item.predefined == PredefinedItem::Hide ||
         item.predefined == PredefinedItem::HideOthers ||
         item.predefined == PredefinedItem::ShowAll)) {
      continue;
    }
    bool separator = item.kind == MenuItem::Kind::Separator;
    if (separator && (shown.empty() || shown.back()->kind == MenuItem::Kind::Separator)) continue;
    shown.push_back(&item);
  }
  if (!shown.empty() && shown.back()->kind == MenuItem::Kind::Separator) shown.pop_back();
  return shown;
}

std::string predefined_caption(PredefinedItem item, const MenuItem& source) {
  switch (item) {
    case PredefinedItem::About:
      return fmt::format("About {}", source.about_name);
    case PredefinedItem::CloseWindow:
      return "Close Window";
    case PredefinedItem::Cut:
      return "Cut";
    case PredefinedItem::Copy:
      return "Copy";
    case PredefinedItem::Paste:
      return "Paste";
    case PredefinedItem::SelectAll:
      return "Select All";
    case PredefinedItem::FullScreen:
      return "Toggle Full Screen";
    case PredefinedItem::Minimize:
      return "Minimize";
    default:
      return {};
  }
}

std::string_view predefined_accelerator(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::CloseWindow:
      return "CmdOrCtrl+W";
    case PredefinedItem::SelectAll:
      return "CmdOrCtrl+A";
    case PredefinedItem::FullScreen:
      return "F11";
    case PredefinedItem::Minimize:
      return "CmdOrCtrl+M";
    default:
      // Cut, copy and paste keep the web view's own key handling.
      return {};
  }
}

void GtkBackend::build_menu(Slot& slot) {
  auto* bar = gtk_menu_bar_new();
  for (const auto& submenu : menu_->submenus) {
    auto* top = gtk_menu_item_new_with_label(submenu.title.c_str());
    gtk_widget_set_sensitive(top, submenu.enabled);
    auto* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), slot.accelerators);
    for (const auto* item : shown_items(submenu)) {
      if (item->kind == MenuItem::Kind::Separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      bool custom = item->kind == MenuItem::Kind::Custom;
      auto caption = custom ? item->caption : predefined_caption(item->predefined, *item);
      auto* entry = gtk_menu_item_new_with_label(caption.c_str());
      gtk_widget_set_sensitive(entry, item->enabled);
      gtk_widget_set_name(entry, custom ? item->id.c_str() : caption.c_str());
      auto accelerator = gtk_accelerator(custom ? std::string_view(item->accelerator)
                                                : predefined_accelerator(item->predefined));
      guint key = 0;
      GdkModifierType modifiers{};
      if (!accelerator.empty()) gtk_accelerator_parse(accelerator.c_str(), &key, &modifiers);
      if (key != 0) {
        gtk_widget_add_accelerator(entry, "activate", slot.accelerators, key, modifiers,
                                   GTK_ACCEL_VISIBLE);
      }
      g_signal_connect_data(
          entry, "activate", G_CALLBACK(+[](GtkMenuItem*, MenuActivation* activation) {
            // The handler may destroy this very window; work on a copy.
            auto copy = *activation;
            copy.backend->on_menu_item(copy.slot_id, copy.item);
          }),
          new MenuActivation{this, slot.id, *item},
          +[](gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); },
          G_CONNECT_DEFAULT);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  slot.menu_bar = bar;
  gtk_box_pack_start(GTK_BOX(slot.box), bar, FALSE, FALSE, 0);
}

Status GtkBackend::set_menu(MenuBar menu, MenuEventHandler handler) {
  menu_ = std::move(menu);
  menu_handler_ = std::move(handler);
  std::vector<Slot*> open;
  {
    std::scoped_lock lock(mutex_);
    for (auto& slot : slots_) open.push_back(slot.get());
  }
  for (auto* slot : open) {
    if (slot->menu_bar) gtk_widget_destroy(slot->menu_bar);
    build_menu(*slot);
    gtk_widget_show_all(slot->menu_bar);
  }
  return {};
}

Status GtkBackend::perform_edit_action(std::string_view label, std::string_view action) {
  auto* slot = find(label);
  if (!slot) return std::unexpected(no_window(label));
  if (action == "undo") {
    webkit_web_view_execute_editing_command(slot->view, WEBKIT_EDITING_COMMAND_UNDO);
  } else if (action == "redo") {
    webkit_web_view_execute_editing_command(slot->view, WEBKIT_EDITING_COMMAND_REDO);
  } else {
    return std::unexpected(fmt::format("unknown edit action `{}`", action));
  }
  return {};
}

// --- Dialogs -------------------------------------------------------------------------------

GtkWindow* focused_window(const std::vector<std::unique_ptr<Slot>>& slots) {
  for (const auto& slot : slots) {
    if (gtk_window_is_active(GTK_WINDOW(slot->window))) return GTK_WINDOW(slot->window);
  }
  return slots.empty() ? nullptr : GTK_WINDOW(slots.front()->window);
}

struct DialogDone {
  GtkBackend* backend;
  std::function<void(DialogOutcome)> done;
};

void GtkBackend::show_message(MessageDialog dialog, std::function<void(DialogOutcome)> done) {
  GtkMessageType type = dialog.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                        : dialog.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                              : GTK_MESSAGE_INFO;
  GtkWindow* parent = nullptr;
  {
    std::scoped_lock lock(mutex_);
    parent = focused_window(slots_);
  }
  auto* widget = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                        GTK_BUTTONS_OK, "%s", dialog.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s",
                                           dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  g_signal_connect_data(
      widget, "response", G_CALLBACK(+[](GtkDialog* self, gint response, DialogDone* data) {
        auto outcome = response == GTK_RESPONSE_OK       ? DialogOutcome::Ok
                       : response == GTK_RESPONSE_CANCEL ? DialogOutcome::Cancel
                                                         : DialogOutcome::Dismissed;
        // The completion runs off the main thread: it may wait, or exit the process.
        if (data->done) {
          data->backend->complete_off_main(
              [done = std::exchange(data->done, nullptr), outcome] { done(outcome); });
        }
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      new DialogDone{this, std::move(done)},
      +[](gpointer data, GClosure*) { delete static_cast<DialogDone*>(data); }, G_CONNECT_DEFAULT);
  gtk_widget_show(widget);
}

void GtkBackend::show_file_dialog(
    FileDialog dialog, std::function<void(std::optional<std::vector<std::string>>)> done) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (dialog.mode == FileDialog::Mode::OpenFolder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  if (dialog.mode == FileDialog::Mode::Save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkWindow* parent = nullptr;
  {
    std::scoped_lock lock(mutex_);
    parent = focused_window(slots_);
  }
  auto* chooser =
      gtk_file_chooser_native_new(dialog.title.c_str(), parent, action, nullptr, nullptr);
  auto* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(files, dialog.mode == FileDialog::Mode::OpenFiles);
  if (dialog.mode == FileDialog::Mode::Save) {
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  }
  if (!dialog.default_path.empty()) {
    gtk_file_chooser_set_current_folder(files, dialog.default_path.c_str());
  }
  for (const auto& [name, patterns] : dialog.filters) {
    auto* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    for (const auto& pattern : patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(files, filter);
  }
  using Done = std::function<void(std::optional<std::vector<std::string>>)>;
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* self, gint response, Done* done) {
        std::optional<std::vector<std::string>> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          chosen.emplace();
          GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(self));
          for (GSList* it = names; it; it = it->next) {
            chosen->emplace_back(static_cast<char*>(it->data));
            g_free(it->data);
          }
          g_slist_free(names);
        }
        if (*done) (*done)(std::move(chosen));
        g_object_unref(self);
      }),
      new Done(std::move(done)), +[](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
      G_CONNECT_DEFAULT);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

const BackendRegistration kRegistration{std::string(kBackendName), make_gtk_backend};

}  // namespace

std::unique_ptr<Backend> make_gtk_backend(const BackendOptions& options) {
  return std::make_unique<GtkBackend>(options);
}

}  // namespace vexo::shell::gtk
