// The gtk backend's loop and the rest of its core: main-thread posting, exit requests, the
// asset protocol, the window queries, scripts and events into pages and the IPC bridge. Making
// windows, menus and dialogs, and the ends of web processes, have files of their own.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stop_token>
#include <utility>

#include "shell/gtk/gtk_internal.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/frontend/assets.hpp"

namespace vexo::shell::gtk {

std::string no_window(std::string_view label) {
  return fmt::format("window `{}` not found", label);
}

namespace {

std::string js_string(std::string_view text) {
  return json::write_compact(json::Value(text));
}

}  // namespace

GtkBackend::GtkBackend(BackendOptions options)
    : options_(std::move(options)), trace_(g_getenv(kTraceVariable.data()) != nullptr) {}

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
  schedule_drain_locked();
  return {};
}

void GtkBackend::schedule_drain_locked() {
  if (drain_scheduled_ || holds_ > 0 || tasks_.empty()) return;
  drain_scheduled_ = true;
  g_idle_add(
      +[](gpointer self) -> gboolean {
        static_cast<GtkBackend*>(self)->drain();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkBackend::drain() {
  // The tasks present now; later ones get a fresh idle turn so input stays responsive.
  std::deque<Task> batch;
  {
    std::scoped_lock lock(mutex_);
    drain_scheduled_ = false;
    // A drain scheduled before a serving pause began waits for its end.
    if (holds_ > 0) return;
    batch.swap(tasks_);
    draining_left_ = batch.size();
  }
  for (auto& task : batch) {
    {
      std::scoped_lock lock(mutex_);
      --draining_left_;
    }
    task();
  }
}

void GtkBackend::hold_posted_tasks() {
  std::scoped_lock lock(mutex_);
  ++holds_;
}

void GtkBackend::release_posted_tasks() {
  std::scoped_lock lock(mutex_);
  --holds_;
  schedule_drain_locked();
}

bool GtkBackend::nothing_posted_before() const {
  if (!g_main_context_is_owner(g_main_context_default())) return false;
  std::scoped_lock lock(mutex_);
  return tasks_.empty() && draining_left_ == 0;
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

// --- Serving pauses --------------------------------------------------------------------------

namespace {

// Passes the time in nested turns of the loop, so that what GLib and WebKit do on this thread
// (a web process starting, above all) goes on, while posted tasks wait for the pause to end.
class ServingPause final : public Pause {
 public:
  explicit ServingPause(GtkBackend& backend) : backend_(backend) {}

  void until(SteadyClock::time_point deadline, const std::stop_token& stop) override {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() > 0 && !stop.stop_requested() && !woken_.load()) {
      std::stop_callback on_stop(stop, [this] { g_main_context_wakeup(nullptr); });
      backend_.hold_posted_tasks();
      bool expired = false;
      const guint timer = g_timeout_add_full(
          G_PRIORITY_DEFAULT, static_cast<guint>(left.count()),
          +[](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
          },
          &expired, nullptr);
      while (!expired && !woken_.load() && !stop.stop_requested())
        g_main_context_iteration(nullptr, TRUE);
      if (!expired) g_source_remove(timer);
      backend_.release_posted_tasks();
    }
    woken_.store(false);
  }

  void wake() override {
    woken_.store(true);
    g_main_context_wakeup(nullptr);
  }

 private:
  GtkBackend& backend_;
  std::atomic<bool> woken_ = false;
};

}  // namespace

std::shared_ptr<Pause> GtkBackend::serving_pause() {
  return std::make_shared<ServingPause>(*this);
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
  if (auto* spare = std::exchange(spare_view_, nullptr)) {
    gtk_widget_destroy(GTK_WIDGET(spare));
    g_object_unref(spare);
  }
  if (context_) g_object_unref(context_);
  context_ = nullptr;
  return status_;
}

// The application's own folders, never WebKit's default ones named after the program; nothing
// kept at all when the application names none (its tests, above all).
WebKitWebContext* GtkBackend::new_web_context() const {
  const auto& data = options_.web_data_directory;
  const auto& cache = options_.web_cache_directory;
  if (data.empty() || cache.empty()) return webkit_web_context_new_ephemeral();
  g_mkdir_with_parents(data.c_str(), 0700);
  g_mkdir_with_parents(cache.c_str(), 0700);
  auto* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                  "base-cache-directory", cache.c_str(), nullptr);
  auto* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

void GtkBackend::set_up_context() {
  context_ = new_web_context();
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
  start_web_processes();
}

// WebKit starts its network process with the first webview and a web process with a view's
// first load, and each takes hundreds of milliseconds to come up. Started here, before the loop
// runs setup, they come up while setup waits (for the sidecars, above all) rather than after
// the first window is made: a spare view loads a blank page, and the first window's view
// shares its web process.
void GtkBackend::start_web_processes() {
  spare_view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
  g_object_ref_sink(spare_view_);
  spare_unshared_ = true;
  webkit_web_view_load_uri(spare_view_, "about:blank");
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

namespace {

// One evaluation in flight: its caller, and the watch of its page with the ends seen so far.
struct Evaluation {
  Backend::ScriptDone done;
  // Reached only while `process` is alive: the backend owns the page that owns it.
  GtkBackend* backend = nullptr;
  std::weak_ptr<const WebProcessWatch> process;
  std::uint64_t ends = 0;

  void hand_on(std::expected<std::string, std::string> answer) {
    if (done) done(std::move(answer));
  }
};

// WebKit answers the evaluations in flight of a page whose process ended with an error of its
// own ("Unsupported result type"), before it reports the end: a failure is handed on a turn of
// the loop later, as the end's refusal when the page's process ended since the call.
void hand_on_failure(std::unique_ptr<Evaluation> evaluation, std::string error) {
  auto* backend = evaluation->process.expired() ? nullptr : evaluation->backend;
  auto held = std::make_shared<std::pair<std::unique_ptr<Evaluation>, std::string>>(
      std::move(evaluation), std::move(error));
  auto hand_on = [held] {
    auto& [evaluation, error] = *held;
    auto process = evaluation->process.lock();
    if (process && process->ends() != evaluation->ends) error = process->last_end();
    evaluation->hand_on(std::unexpected(std::move(error)));
  };
  if (!backend || !backend->post(hand_on)) hand_on();
}

}  // namespace

Status GtkBackend::evaluate_script(std::string_view label, std::string script, ScriptDone done) {
  auto [view, process] = page_of(label);
  if (!view) return std::unexpected(no_window(label));
  // WebKit would answer "Unsupported result type" from a page without a process.
  if (!process->refusal().empty()) return std::unexpected(std::string(process->refusal()));
  auto evaluation =
      std::make_unique<Evaluation>(Evaluation{std::move(done), this, process, process->ends()});
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string text = error ? error->message : "evaluation failed";
          if (error) g_error_free(error);
          return hand_on_failure(std::move(evaluation), std::move(text));
        }
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        std::string answer = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        evaluation->hand_on(std::move(answer));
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

void report_line(std::string_view prefix, std::string_view text) {
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(),
               static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

void GtkBackend::forget_page(Slot& slot) {
  ++slot.generation;
  slot.in_flight = 0;
  if (app_) app_->dispatch_page_started(slot.label);
}

void GtkBackend::on_load_changed(Slot& slot, WebKitLoadEvent event) {
  slot.process->load_changed(event);
  if (event == WEBKIT_LOAD_STARTED) {
    forget_page(slot);
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(slot.view);
  if (trace_) report_line(kPageLoadedTrace, fmt::format("{} {}", slot.label, uri ? uri : ""));
  if (slot.options.on_page_load) {
    auto handler = slot.options.on_page_load;
    handler(uri ? uri : "");
  }
}

PendingReply& PendingReply::operator=(PendingReply&& other) noexcept {
  if (this != &other) {
    release();
    reply_ = std::exchange(other.reply_, nullptr);
    context_ = std::exchange(other.context_, nullptr);
    backend_ = other.backend_;
  }
  return *this;
}

// What the page's bridge takes for "no answer will come": the call stays pending.
constexpr const char* kNoAnswer = "";

void PendingReply::send(bool resolved, const std::string& json) {
  if (!reply_) return;
  if (!resolved) {
    // The rejection's value travels as the error message's JSON text.
    webkit_script_message_reply_return_error_message(reply_, json.c_str());
  } else if (JSCValue* value = jsc_value_new_from_json(context_, json.c_str())) {
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  } else {
    // An answer that is not JSON reaches no page.
    jsc_context_clear_exception(context_);
    webkit_script_message_reply_return_error_message(reply_, kNoAnswer);
  }
  let_go();
}

void PendingReply::release() {
  if (!reply_) return;
  if (g_main_context_is_owner(g_main_context_default())) {
    webkit_script_message_reply_return_error_message(reply_, kNoAnswer);
    let_go();
    return;
  }
  auto held = std::make_shared<PendingReply>(std::move(*this));
  if (!held->backend_->post([held] { held->release(); })) {
    // Once the loop is gone nothing may answer any more: the reply is left as it is.
    held->reply_ = nullptr;
    held->context_ = nullptr;
  }
}

void PendingReply::let_go() {
  webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
  g_object_unref(std::exchange(context_, nullptr));
}

void GtkBackend::answer(std::uint64_t slot_id, std::uint64_t generation, PendingReply reply,
                        bool resolved, const std::string& json) {
  auto* slot = find_id(slot_id);
  // The window closed or the page moved on: nobody waits for this answer any more.
  if (!slot || slot->generation != generation) return;
  if (slot->in_flight > 0) --slot->in_flight;
  reply.send(resolved, json);
}

void GtkBackend::refuse(Slot& slot, PendingReply reply, std::string_view text) {
  ++slot.in_flight;
  answer(slot.id, slot.generation, std::move(reply), false, js_string(text));
}

void GtkBackend::on_script_message(Slot& slot, JSCValue* value, WebKitScriptMessageReply* reply) {
  if (!value || !jsc_value_is_string(value)) return;
  char* raw = jsc_value_to_string(value);
  std::string_view text = raw ? raw : "";
  std::optional<json::Value> message;
  if (text.size() <= kMaxIpcMessageBytes) {
    if (auto parsed = json::parse(text)) message = std::move(*parsed);
  }
  g_free(raw);
  if (!message || !message->is_object()) return;
  const auto* token = message->find("token");
  // Without the window's token the message is not the page's own bridge: it gets no answer of
  // ours (WebKit's own empty reply says nothing).
  if (!token || !token->is_string() || token->as_string() != slot.token) return;
  PendingReply pending(reply, jsc_value_get_context(value), this);
  const auto* command = message->find("cmd");
  auto* arguments = message->find("args");
  if (!command || !command->is_string() || !arguments || !arguments->is_object()) {
    refuse(slot, std::move(pending),
           "invalid IPC message: expected a command name and an arguments object");
    return;
  }
  if (slot.in_flight >= kMaxCallsInFlight) {
    refuse(slot, std::move(pending), "too many IPC calls are waiting for an answer");
    return;
  }
  ++slot.in_flight;
  const char* uri = webkit_web_view_get_uri(slot.view);
  auto send = [this, slot_id = slot.id, generation = slot.generation,
               held = std::make_shared<PendingReply>(std::move(pending))](bool resolved,
                                                                          std::string json) {
    // Answers may come from any thread; the page is reached from the main thread only. An
    // answer given on the main thread with no task posted before it goes to the page at once,
    // in the same turn of the loop as the call when the command answers while it is dispatched.
    if (nothing_posted_before()) {
      answer(slot_id, generation, std::move(*held), resolved, json);
      return;
    }
    (void)post([this, slot_id, generation, held, resolved, json = std::move(json)] {
      answer(slot_id, generation, std::move(*held), resolved, json);
    });
  };
  IpcCall call{
      .command = command->as_string(),
      .arguments = std::move(*arguments),
      .window_label = slot.label,
      .webview_label = slot.label,
      .origin = page_origin(uri ? uri : ""),
      .responder = std::make_shared<Responder>(std::move(send)),
      .access = {},
      // A window's page waits for its calls as long as the window lives.
      .caller = nullptr,
  };
  app_->handle_ipc(std::move(call));
}

namespace {

const BackendRegistration kRegistration{std::string(kBackendName), make_gtk_backend};

}  // namespace

std::unique_ptr<Backend> make_gtk_backend(const BackendOptions& options) {
  return std::make_unique<GtkBackend>(options);
}

}  // namespace vexo::shell::gtk
