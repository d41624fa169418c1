// Making a window: its slot, its webview with the IPC bridge, the native window around it, and
// the hook-ups of the signals of both, driven by one table. Then the handlers of those window
// signals that are not the page's business: state, size, destruction and titlebar drags.

#include <fmt/format.h>

#include <array>
#include <utility>

#include "shell/gtk/gtk_internal.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/random.hpp"

namespace vexo::shell::gtk {
namespace {

constexpr std::string_view kScriptMessageSignal = "script-message-with-reply-received::vexoIpc";
static_assert(kScriptMessageSignal.ends_with(kMessageChannel));

std::string new_token() {
  auto bytes = random_bytes(16);
  if (!bytes) return {};
  return hex_encode(*bytes);
}

// The window a signal is about; null once it is gone.
Slot* slot_of(const SignalContext* context) {
  return context->backend->find_id(context->slot_id);
}

// A window event reported as it is; GTK's own handling of the signal goes on.
template <WindowEvent kEvent>
gboolean report(GtkWidget*, GdkEvent*, SignalContext* context) {
  if (auto* slot = slot_of(context)) context->backend->dispatch(slot->label, kEvent);
  return FALSE;
}

// Which object of a window a signal belongs to.
enum class Emitter { Content, View, Window };

struct SignalHook {
  Emitter emitter;
  const char* signal;
  GCallback handler;  // its last argument is the hook-up's SignalContext
};

// Every signal of a window that the backend follows.
const std::array<SignalHook, 11> kWindowSignals{{
    {Emitter::Content, kScriptMessageSignal.data(),
     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    SignalContext* context) -> gboolean {
       if (auto* slot = slot_of(context)) context->backend->on_script_message(*slot, value, reply);
       return TRUE;
     })},
    {Emitter::View, "load-changed",
     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, SignalContext* context) {
       if (auto* slot = slot_of(context)) context->backend->on_load_changed(*slot, event);
     })},
    {Emitter::View, "web-process-terminated",
     G_CALLBACK(
         +[](WebKitWebView*, WebKitWebProcessTerminationReason reason, SignalContext* context) {
           if (auto* slot = slot_of(context))
             context->backend->on_web_process_terminated(*slot, reason);
         })},
    {Emitter::View, "decide-policy",
     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                    SignalContext* context) -> gboolean {
       auto* slot = slot_of(context);
       return slot && context->backend->on_decide_policy(*slot, decision, type);
     })},
    {Emitter::View, "button-press-event",
     G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, SignalContext* context) -> gboolean {
       auto* slot = slot_of(context);
       return slot && context->backend->on_button_press(*slot, event);
     })},
    // Reported, then GTK's own handling goes on: a close request always closes the window.
    {Emitter::Window, "delete-event", G_CALLBACK(report<WindowEvent::CloseRequested>)},
    {Emitter::Window, "focus-in-event", G_CALLBACK(report<WindowEvent::Focused>)},
    {Emitter::Window, "focus-out-event", G_CALLBACK(report<WindowEvent::Unfocused>)},
    {Emitter::Window, "window-state-event",
     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, SignalContext* context) -> gboolean {
       if (auto* slot = slot_of(context)) context->backend->on_window_state(*slot, event);
       return FALSE;
     })},
    {Emitter::Window, "configure-event",
     G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* event, SignalContext* context) -> gboolean {
       if (auto* slot = slot_of(context)) context->backend->on_configure(*slot, event);
       return FALSE;
     })},
    {Emitter::Window, "destroy", G_CALLBACK(+[](GtkWidget*, SignalContext* context) {
       context->backend->on_destroyed(context->slot_id);
     })},
}};

gpointer emitter_of(const Slot& slot, Emitter emitter) {
  switch (emitter) {
    case Emitter::Content:
      return webkit_web_view_get_user_content_manager(slot.view);
    case Emitter::View:
      return slot.view;
    case Emitter::Window:
      return slot.window;
  }
  return nullptr;
}

}  // namespace

Status GtkBackend::create_window(const WindowOptions& options) {
  if (!app_) return std::unexpected(std::string("the gtk shell is not running"));
  if (find(options.label)) {
    return std::unexpected(fmt::format("a window with label `{}` already exists", options.label));
  }
  auto slot = new_slot(options);
  if (!slot) return std::unexpected(slot.error());
  (*slot)->view = new_web_view(**slot);
  build_window(**slot);
  connect_signals(**slot);
  open(std::move(*slot));
  return {};
}

std::expected<std::unique_ptr<Slot>, std::string> GtkBackend::new_slot(
    const WindowOptions& options) {
  auto token = new_token();
  if (token.empty()) return std::unexpected(std::string("no entropy for the window's IPC token"));
  auto slot = std::make_unique<Slot>();
  slot->label = options.label;
  slot->token = std::move(token);
  slot->options = options;
  std::scoped_lock lock(mutex_);
  slot->id = next_slot_id_++;
  return slot;
}

// The webview, whose pages get the IPC bridge and the window's initialization scripts before
// their own scripts, in the main frame only.
WebKitWebView* GtkBackend::new_web_view(const Slot& slot) {
  auto* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(
      manager, std::string(kMessageChannel).c_str(), nullptr);
  std::string script = bridge_script(slot.token);
  for (const auto& extra : slot.options.initialization_scripts) script += "\n" + extra;
  auto* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
  // The first view takes the web process that the spare view started: a view related to
  // another shares its process and context, and has a history and a page of its own. The spare
  // stays until the loop ends; closed now, it would leave that process without a page before
  // the new view has one.
  auto* spare = std::exchange(spare_unshared_, false) ? spare_view_ : nullptr;
  auto* view = WEBKIT_WEB_VIEW(spare ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", spare,
                                                    "user-content-manager", manager, nullptr)
                                     : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                    "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  return view;
}

// The native window: title, size and decorations as asked, the menu bar (when there is a menu)
// above the webview, and the window's accelerators.
void GtkBackend::build_window(Slot& slot) {
  const auto& options = slot.options;
  auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  slot.window = window;
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(options.width),
                              static_cast<int>(options.height));
  gtk_window_set_resizable(GTK_WINDOW(window), options.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), options.decorations);
  slot.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), slot.box);
  slot.accelerators = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), slot.accelerators);
  g_object_unref(slot.accelerators);
  if (menu_ || slot.own_menu) build_menu(slot);
  slot.overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(slot.overlay), GTK_WIDGET(slot.view));
  slot.fixed = gtk_fixed_new();
  gtk_overlay_add_overlay(GTK_OVERLAY(slot.overlay), slot.fixed);
  // Outside its child webviews the layer lets input through to the window's own page.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(slot.overlay), slot.fixed, TRUE);
  gtk_box_pack_end(GTK_BOX(slot.box), slot.overlay, TRUE, TRUE, 0);
}

// Each hook-up owns its copy of the context, released with the connection, so a signal of an
// object that outlives the window never finds it freed.
void GtkBackend::connect_signals(const Slot& slot) {
  for (const auto& hook : kWindowSignals) {
    g_signal_connect_data(
        emitter_of(slot, hook.emitter), hook.signal, hook.handler, new SignalContext{this, slot.id},
        +[](gpointer data, GClosure*) { delete static_cast<SignalContext*>(data); },
        G_CONNECT_DEFAULT);
  }
}

// The window joins the list, shows, and loads its first page.
std::string first_page_url(const WindowOptions& options) {
  return options.url.empty() ? fmt::format("{}{}", kAssetOrigin, kIndexPage) : options.url;
}

void GtkBackend::open(std::unique_ptr<Slot> slot) {
  std::string url = first_page_url(slot->options);
  auto* window = slot->window;
  auto* view = slot->view;
  {
    std::scoped_lock lock(mutex_);
    slots_.push_back(std::move(slot));
  }
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  webkit_web_view_load_uri(view, url.c_str());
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
  if (!gone) return;
  // Also at the end of the run, where every window goes before the backend does.
  cancel_sheets(slot_id);
  if (!app_) return;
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

// --- Navigation policy ---------------------------------------------------------------------

// A window with a navigation filter goes only where the filter lets it, and opens no windows
// of its own; other windows keep WebKit's default handling.
bool GtkBackend::on_decide_policy(Slot& slot, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type) {
  const auto& filter = slot.options.navigation_filter;
  if (!filter || type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && filter(uri)) return false;
  }
  webkit_policy_decision_ignore(decision);
  return true;
}

}  // namespace vexo::shell::gtk
