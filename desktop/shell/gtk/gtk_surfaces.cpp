// Child webviews in a window's page area and the popup windows their pages open. A child
// webview has a web context of its own (ephemeral, or over a persistent data manager with
// SQLite cookies in its directory), its own user-content manager with its initialization
// scripts at document start and never the IPC bridge; "decide-policy" is its navigation
// filter and "create" answers window-opens with a related view in a new window.

#include <fmt/format.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <filesystem>

#include "shell/gtk/gtk_internal.hpp"

namespace vexo::shell::gtk {

namespace {

std::string no_child(std::string_view label) {
  return fmt::format("webview `{}` not found", label);
}

// Storage is kept only when the webview is not incognito, asks for a data store and names a
// directory; failing one of the three, the context is ephemeral. The caller owns the returned
// reference.
WebKitWebContext* new_context(const ChildWebviewOptions& options) {
  if (options.incognito || !options.data_store || options.data_directory.empty()) {
    return webkit_web_context_new_ephemeral();
  }
  const auto& root = options.data_directory;
  // Mode 0700 keeps the directories created here to the user who runs the application. For a root
  // `data`, the cache goes to `data/cache` and the cookies to `data/cookies.sqlite`.
  g_mkdir_with_parents(root.c_str(), 0700);
  auto cache = (std::filesystem::path(root) / "cache").string();
  auto* manager = webkit_website_data_manager_new("base-data-directory", root.c_str(),
                                                  "base-cache-directory", cache.c_str(), nullptr);
  auto* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager.
  g_object_unref(manager);
  auto cookies = (std::filesystem::path(root) / "cookies.sqlite").string();
  // The base directories alone do not make cookies last: WebKitGTK keeps them in memory until a
  // storage file is set.
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                               cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return context;
}

// Adds the scripts in the order given, for the top frame only; the two null lists mean no address
// is excluded. The manager keeps its own reference to each script, so the local one is dropped,
// and the caller owns the manager.
WebKitUserContentManager* content_with(const std::vector<std::string>& scripts) {
  auto* manager = webkit_user_content_manager_new();
  for (const auto& text : scripts) {
    auto* script =
        webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
  return manager;
}

// Cancels navigations that `filter` refuses; new-window decisions go on to "create".
gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                const std::function<bool(std::string_view)>& filter) {
  // FALSE leaves the decision to the next handler or WebKit's default. Without a filter every
  // navigation goes that way.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !filter) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  auto* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // A missing address reaches the filter as an empty string, so the filter still has its say.
  if (filter(uri ? uri : "")) return FALSE;
  // Ignoring the decision stops the load, and TRUE tells WebKit that it has been settled here.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A page opens a window: the surface's handler decides, and a popup it creates is the answer.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action,
                     GtkBackend::ChildView* child) {
  // Without a handler the null answer means that no window opens.
  if (!child->options.on_new_window) return nullptr;
  auto* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  NewWindowRequest asked{uri ? uri : "", std::nullopt, std::nullopt};
  GtkWidget* created = nullptr;
  // The callback captures locals of this function by reference, so the handler may call it only
  // before it returns; a stored copy would refer to a dead stack frame.
  CreatePopup create = [&](PopupOptions options) -> Status {
    // One "create" signal can return only one view, so a second popup is refused. After a failed
    // attempt `created` is still null and the handler may try again.
    if (created) return std::unexpected(std::string("popup already created"));
    created = child->backend->open_popup(view, std::move(options));
    if (!created) return std::unexpected(std::string("the popup window was not created"));
    return {};
  };
  child->options.on_new_window(asked, create);
  // Null when the handler did not ask for a popup or none could be made; WebKit then opens
  // nothing.
  return created;
}

// Fractions are cut off, so 10.7 becomes 10. The view must already be a child of `fixed`.
void place(GtkWidget* fixed, GtkWidget* view, Position position) {
  gtk_fixed_move(GTK_FIXED(fixed), view, static_cast<int>(position.x),
                 static_cast<int>(position.y));
}

}  // namespace

// The pointer stays good while other records come and go, since the list holds owning pointers,
// but ends with forget_child.
GtkBackend::ChildView* GtkBackend::find_child(std::string_view label) const {
  for (const auto& child : children_) {
    if (child->label == label) return child.get();
  }
  return nullptr;
}

// Matches by identity, not label, and frees the record. Nothing happens when it is already gone.
void GtkBackend::forget_child(const ChildView* child) {
  std::erase_if(children_, [&](const auto& entry) { return entry.get() == child; });
}

WebKitWebView* GtkBackend::view_of(std::string_view label) const {
  return page_of(label).view;
}

// Windows are looked up before child webviews; create_child_webview refuses a label that either
// already uses. An unknown label gives an empty page, whose null view the callers test.
GtkBackend::Page GtkBackend::page_of(std::string_view label) const {
  if (auto* slot = find(label)) return {slot->view, slot->process};
  if (auto* child = find_child(label)) return {child->view, child->process};
  return {};
}

Status GtkBackend::create_child_webview(std::string_view window_label,
                                        ChildWebviewOptions options) {
  auto* slot = find(window_label);
  // The fixed layer comes from build_window; without it there is nowhere to put the view.
  if (!slot || !slot->fixed) return std::unexpected(no_window(window_label));
  if (find_child(options.label) || find(options.label)) {
    return std::unexpected(fmt::format("a webview labelled `{}` already exists", options.label));
  }
  auto* context = new_context(options);
  auto* content = content_with(options.initialization_scripts);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  // The view holds its own references to both objects, so the local ones go and the two live as
  // long as the view needs them.
  g_object_unref(content);
  g_object_unref(context);
  auto child = std::make_unique<ChildView>();
  child->label = options.label;
  child->window = std::string(window_label);
  child->view = view;
  child->backend = this;
  // These are copied out because the options move into the record before the view is placed and
  // loaded.
  auto url = options.url;
  auto position = options.position;
  auto size = options.size;
  child->options = std::move(options);
  // The raw pointer serves as data for the handlers below. It survives the move into the list,
  // because only the owning pointer moves.
  auto* record = child.get();
  children_.push_back(std::move(child));

  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, ChildView* child) -> gboolean {
                     return decide(decision, type, child->options.on_navigation);
                   }),
                   record);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, ChildView* child) {
                     // The watch must hear each event before the return below: it notes a new page
                     // at the committed event, which the front end is not told of.
                     child->process->load_changed(event);
                     if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
                     const char* uri = webkit_web_view_get_uri(view);
                     if (child->options.on_load) {
                       child->options.on_load(uri ? uri : "", event == WEBKIT_LOAD_FINISHED);
                     }
                   }),
                   record);
  g_signal_connect(view, "notify::title",
                   G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, ChildView* child) {
                     const char* title = webkit_web_view_get_title(view);
                     if (child->options.on_title) child->options.on_title(title ? title : "");
                   }),
                   record);
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, ChildView* child) {
        // The page may be loaded again from here, with the creation address as the fallback.
        child->backend->on_web_process_terminated(*child, reason);
      }),
      record);
  g_signal_connect(view, "create", G_CALLBACK(on_create), record);
  // The view may outlive its record (a reference held elsewhere): nothing of its reaches the
  // record once it is forgotten.
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* view, ChildView* child) {
                     // The handlers must go first: forget_child frees the record they use as data,
                     // and a later signal would reach freed memory.
                     g_signal_handlers_disconnect_by_data(view, child);
                     child->backend->forget_child(child);
                   }),
                   record);

  // Adding the view to the layer gives it its owner: a new widget's reference is floating until a
  // container takes it.
  gtk_fixed_put(GTK_FIXED(slot->fixed), GTK_WIDGET(view), static_cast<int>(position.x),
                static_cast<int>(position.y));
  gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(size.width),
                              static_cast<int>(size.height));
  gtk_widget_show(GTK_WIDGET(view));
  // Loading comes last, when the handlers are connected, so the first navigation already passes
  // the filter and is reported.
  webkit_web_view_load_uri(view, url.c_str());
  return {};
}

// Labels come in order of creation, for child webviews only.
std::vector<std::string> GtkBackend::webview_labels() const {
  std::vector<std::string> labels;
  for (const auto& child : children_) labels.push_back(child->label);
  return labels;
}

// An unknown window gives an empty list, the same as a window without child webviews.
std::vector<std::string> GtkBackend::child_webview_labels(std::string_view window_label) const {
  std::vector<std::string> labels;
  for (const auto& child : children_) {
    if (child->window == window_label) labels.push_back(child->label);
  }
  return labels;
}

Status GtkBackend::show_webview(std::string_view label) {
  auto* child = find_child(label);
  if (!child) return std::unexpected(no_child(label));
  gtk_widget_show(GTK_WIDGET(child->view));
  return {};
}

Status GtkBackend::hide_webview(std::string_view label) {
  auto* child = find_child(label);
  if (!child) return std::unexpected(no_child(label));
  // Only visibility changes: the record, position and requested size stay, so webview_placement
  // still answers.
  gtk_widget_hide(GTK_WIDGET(child->view));
  return {};
}

Status GtkBackend::focus_webview(std::string_view label) {
  auto* child = find_child(label);
  if (!child) return std::unexpected(no_child(label));
  gtk_widget_grab_focus(GTK_WIDGET(child->view));
  return {};
}

Status GtkBackend::close_webview(std::string_view label) {
  auto* child = find_child(label);
  if (!child) return std::unexpected(no_child(label));
  // The destroy handler forgets the record.
  gtk_widget_destroy(GTK_WIDGET(child->view));
  return {};
}

Status GtkBackend::reload_webview(std::string_view label) {
  auto* child = find_child(label);
  if (!child) return std::unexpected(no_child(label));
  // Reloads the current history entry. With no entry yet, it loads the view's own address or,
  // failing that, the one the webview was created with.
  load_again(child->view, child->options.url);
  return {};
}

Status GtkBackend::navigate_webview(std::string_view label, std::string_view url) {
  auto* child = find_child(label);
  if (!child) return std::unexpected(no_child(label));
  // The copy supplies the terminating zero that a string_view does not promise. The creation
  // address in the record stays unchanged.
  webkit_web_view_load_uri(child->view, std::string(url).c_str());
  return {};
}

Status GtkBackend::set_webview_position(std::string_view label, Position position) {
  auto* child = find_child(label);
  if (!child) return std::unexpected(no_child(label));
  auto* fixed = gtk_widget_get_parent(GTK_WIDGET(child->view));
  // The type check also fails for a null parent, so a view outside a layer is answered as not
  // found.
  if (!GTK_IS_FIXED(fixed)) return std::unexpected(no_child(label));
  place(fixed, GTK_WIDGET(child->view), position);
  return {};
}

Status GtkBackend::set_webview_size(std::string_view label, Size size) {
  auto* child = find_child(label);
  if (!child) return std::unexpected(no_child(label));
  // The layer gives a child the size it requests, so changing the request resizes the view.
  // Fractions are cut off as for positions.
  gtk_widget_set_size_request(GTK_WIDGET(child->view), static_cast<int>(size.width),
                              static_cast<int>(size.height));
  return {};
}

std::expected<std::string, std::string> GtkBackend::webview_url(std::string_view label) const {
  // view_of also finds windows, so a window's label works here and in webview_history, unlike in
  // the calls that change a webview.
  auto* view = view_of(label);
  if (!view) return std::unexpected(no_child(label));
  const char* uri = webkit_web_view_get_uri(view);
  // Empty while the view has no address yet.
  return std::string(uri ? uri : "");
}

std::expected<Backend::HistoryAvailability, std::string> GtkBackend::webview_history(
    std::string_view label) const {
  auto* view = view_of(label);
  if (!view) return std::unexpected(no_child(label));
  return HistoryAvailability{webkit_web_view_can_go_back(view) != FALSE,
                             webkit_web_view_can_go_forward(view) != FALSE};
}

// The place asked of the page area's layer and the size asked of the view: what the page is
// laid out at, also while the view is hidden and keeps no allocation.
std::expected<Backend::WebviewPlacement, std::string> GtkBackend::webview_placement(
    std::string_view label) const {
  auto* child = find_child(label);
  if (!child) return std::unexpected(no_child(label));
  auto* widget = GTK_WIDGET(child->view);
  auto* fixed = gtk_widget_get_parent(widget);
  if (!GTK_IS_FIXED(fixed)) return std::unexpected(no_child(label));
  int x = 0;
  int y = 0;
  // The position is read back from the layer as whole pixels: a webview placed at 10.7 reports 10.
  gtk_container_child_get(GTK_CONTAINER(fixed), widget, "x", &x, "y", &y, nullptr);
  int width = 0;
  int height = 0;
  gtk_widget_get_size_request(widget, &width, &height);
  // The last field says hidden. The test covers the parents too, so a webview in a hidden window
  // counts as hidden although it was not hidden itself.
  return WebviewPlacement{{static_cast<double>(x), static_cast<double>(y)},
                          {static_cast<double>(width), static_cast<double>(height)},
                          gtk_widget_is_visible(widget) == FALSE};
}

std::expected<bool, std::string> GtkBackend::application_active() const {
  // The list covers all GTK toplevels of the process, dialogs included. Only the list is ours to
  // free, not the windows in it.
  auto* toplevels = gtk_window_list_toplevels();
  bool active = false;
  for (auto* entry = toplevels; entry; entry = entry->next) {
    if (gtk_window_is_active(GTK_WINDOW(entry->data))) active = true;
  }
  g_list_free(toplevels);
  return active;
}

// A window of its own around a view related to the opener: same web context, so the same store,
// and the opener kept; a user-content manager without scripts, so no bridge and no automation.
GtkWidget* GtkBackend::open_popup(WebKitWebView* opener, PopupOptions options) {
  // No navigation filter is set, so the slot's on_decide_policy passes and the popup's own handler
  // below decides.
  WindowOptions window;
  window.label = options.label;
  window.title = options.title;
  window.width = options.width;
  window.height = options.height;
  auto slot = new_slot(window);
  if (!slot) return nullptr;
  auto* content = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  (*slot)->view = view;
  // The view must be set by now, because build_window puts it into the window; connect_signals
  // then needs both view and window.
  build_window(**slot);
  connect_signals(**slot);
  // This copy belongs to the connection below and is deleted with it, so the filter stays valid as
  // long as the signal can fire.
  auto* popup = new PopupOptions(std::move(options));
  g_signal_connect_data(
      view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     PopupOptions* popup) -> gboolean {
        return decide(decision, type, popup->on_navigation);
      }),
      popup, +[](gpointer data, GClosure*) { delete static_cast<PopupOptions*>(data); },
      G_CONNECT_DEFAULT);
  // A second copy, because each connection deletes its own data; sharing one would free it twice.
  auto* titles = new PopupOptions(*popup);
  g_signal_connect_data(
      view, "notify::title", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, PopupOptions* popup) {
        const char* title = webkit_web_view_get_title(view);
        const char* uri = webkit_web_view_get_uri(view);
        if (popup->on_title) popup->on_title(uri ? uri : "", title ? title : "");
      }),
      titles, +[](gpointer data, GClosure*) { delete static_cast<PopupOptions*>(data); },
      G_CONNECT_DEFAULT);
  // Taken before the slot moves into the list, as `*slot` is empty afterwards.
  auto* native = (*slot)->window;
  if (popup->position) {
    gtk_window_move(GTK_WINDOW(native), static_cast<int>(popup->position->x),
                    static_cast<int>(popup->position->y));
  }
  {
    // Until the slot is listed, handlers that look it up by id find nothing. The block releases
    // the lock before the last signal is connected.
    std::scoped_lock lock(mutex_);
    slots_.push_back(std::move(*slot));
  }
  // WebKit loads the requested page into the view once "create" returns it, and gives the
  // page's window features to the view before "ready-to-show": a position the page asked for,
  // where the handler set none, is taken from them then.
  auto placed = popup->position.has_value();
  g_signal_connect(
      view, "ready-to-show",
      placed ? G_CALLBACK(+[](WebKitWebView*, GtkWidget* window) { gtk_widget_show_all(window); })
             : G_CALLBACK(+[](WebKitWebView* view, GtkWidget* window) {
                 GdkRectangle asked{};
                 webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view),
                                                       &asked);
                 // Zero for both is read as no position asked; x 0 with y 40 still moves the
                 // window.
                 if (asked.x != 0 || asked.y != 0) {
                   gtk_window_move(GTK_WINDOW(window), asked.x, asked.y);
                 }
                 gtk_widget_show_all(window);
               }),
      native);
  // on_create passes this view to WebKit. The window stays unshown until "ready-to-show".
  return GTK_WIDGET(view);
}

}  // namespace vexo::shell::gtk
