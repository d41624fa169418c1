// What the shell's own modules ask of a gtk window: its geometry and state, the monitors from
// GDK, the pointer, the title, minimizing, full screen, a native move and WebKit's inspector.
// GTK works in logical pixels; the answers are physical (logical times the scale factor).

#include <algorithm>
#include <cctype>

#include "shell/gtk/gtk_internal.hpp"

namespace vexo::shell::gtk {
namespace {

// Everything is scaled by the monitor's own factor, positions included: logical x 1920 at factor 2
// is reported as 3840. The index serves only as a name, "monitor-1" for index 1, when GDK gives no
// model or an empty one.
Monitor monitor_of(GdkMonitor* monitor, int index) {
  Monitor out;
  const char* model = gdk_monitor_get_model(monitor);
  out.name = model && *model ? model : "monitor-" + std::to_string(index);
  double scale = gdk_monitor_get_scale_factor(monitor);
  out.scale_factor = scale;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  out.position = {area.x * scale, area.y * scale};
  out.size = {area.width * scale, area.height * scale};
  // The same rectangle is filled again, so the full geometry must already have been copied out
  // above.
  gdk_monitor_get_workarea(monitor, &area);
  out.work_position = {area.x * scale, area.y * scale};
  out.work_size = {area.width * scale, area.height * scale};
  return out;
}

bool contains_dark(const char* name) {
  if (!name) return false;
  std::string lower(name);
  // The parameter is unsigned char because tolower is undefined for negative values, which the
  // bytes of a non-ASCII theme name can be where char is signed.
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("dark") != std::string::npos;
}

// Either sign is enough for dark: the application's preference, or a theme name such as
// "Adwaita-dark". Without GTK settings the answer is light.
Theme current_theme() {
  auto* settings = gtk_settings_get_default();
  if (!settings) return Theme::Light;
  // This must stay a gboolean: g_object_get writes an int-sized value through the pointer, more
  // than a C++ bool holds.
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme, nullptr);
  bool dark = prefer_dark || contains_dark(theme);
  // g_object_get hands out a copy of the string, which is freed only after the name has been
  // searched; g_free accepts null.
  g_free(theme);
  return dark ? Theme::Dark : Theme::Light;
}

}  // namespace

std::expected<WindowInfo, std::string> GtkBackend::window_info(std::string_view label) const {
  auto* slot = find(label);
  if (!slot) return std::unexpected(no_window(label));
  auto* window = GTK_WINDOW(slot->window);
  WindowInfo info;
  double scale = gtk_widget_get_scale_factor(slot->window);
  info.scale_factor = scale;
  const char* title = gtk_window_get_title(window);
  info.title = title ? title : "";
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  info.inner_size = {width * scale, height * scale};
  // This stands until the frame extents replace it below; a window not yet realized has no
  // GdkWindow, so it keeps this size and default positions.
  info.outer_size = info.inner_size;
  if (auto* surface = gtk_widget_get_window(slot->window)) {
    int x = 0, y = 0;
    gdk_window_get_origin(surface, &x, &y);
    info.inner_position = {x * scale, y * scale};
    GdkRectangle frame;
    gdk_window_get_frame_extents(surface, &frame);
    info.outer_position = {frame.x * scale, frame.y * scale};
    info.outer_size = {frame.width * scale, frame.height * scale};
    if (auto* monitor =
            gdk_display_get_monitor_at_window(gdk_window_get_display(surface), surface)) {
      info.monitor = monitor_of(monitor, 0);
    }
  }
  info.focused = gtk_window_is_active(window);
  // This flag and the full-screen one come from the slot. minimize and set_fullscreen only send a
  // request to GTK and do not write them.
  info.minimized = slot->iconified;
  info.maximized = gtk_window_is_maximized(window);
  info.fullscreen = slot->fullscreen;
  info.visible = gtk_widget_get_visible(slot->window);
  info.decorated = gtk_window_get_decorated(window);
  info.resizable = gtk_window_get_resizable(window);
  info.maximizable = info.resizable;
  info.closable = gtk_window_get_deletable(window);
  info.enabled = gtk_widget_get_sensitive(slot->window);
  info.theme = current_theme();
  GtkAllocation area;
  gtk_widget_get_allocation(GTK_WIDGET(slot->view), &area);
  // The allocation is relative to a GdkWindow that contains the view, not to the screen as
  // inner_position is.
  info.webview_position = {area.x * scale, area.y * scale};
  info.webview_size = {area.width * scale, area.height * scale};
  return info;
}

std::vector<Monitor> GtkBackend::monitors() const {
  std::vector<Monitor> out;
  auto* display = gdk_display_get_default();
  if (!display) return out;
  auto* primary = gdk_display_get_primary_monitor(display);
  int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    auto* monitor = gdk_display_get_monitor(display, i);
    // The primary monitor first; without one, the first in GDK's order.
    if (monitor == primary) {
      // The index stays GDK's own after the move to the front: with the third of three monitors
      // primary, the order is 2, 0, 1.
      out.insert(out.begin(), monitor_of(monitor, i));
    } else {
      out.push_back(monitor_of(monitor, i));
    }
  }
  return out;
}

std::optional<Position> GtkBackend::cursor_position() const {
  auto* display = gdk_display_get_default();
  auto* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  auto* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // GDK gives the pointer in logical pixels, so the factor comes from the monitor under it: 100,
  // 50 at factor 2 becomes 200, 100.
  auto* monitor = gdk_display_get_monitor_at_point(display, x, y);
  double scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
  return Position{x * scale, y * scale};
}

// Runs the action before returning, so callers' lambdas may capture their arguments by reference.
// Success means that the label was found, not that the window manager has carried out the request.
Status GtkBackend::on_window(std::string_view label, const std::function<void(Slot&)>& act) {
  auto* slot = find(label);
  if (!slot) return std::unexpected(no_window(label));
  act(*slot);
  return {};
}

Status GtkBackend::set_title(std::string_view label, std::string_view title) {
  return on_window(label, [&](Slot& slot) {
    // A string_view need not end in a null byte, so a temporary string supplies one for the length
    // of the call.
    gtk_window_set_title(GTK_WINDOW(slot.window), std::string(title).c_str());
  });
}

Status GtkBackend::minimize(std::string_view label) {
  return on_window(label, [](Slot& slot) { gtk_window_iconify(GTK_WINDOW(slot.window)); });
}

// GTK sizes a window in logical pixels, without its decorations; a menu bar of the window's own
// takes its height from the page, so it is added.
Status GtkBackend::set_inner_size(std::string_view label, Size size) {
  return on_window(label, [&](Slot& slot) {
    int menu = 0;
    if (slot.overlay) {
      int page_height = gtk_widget_get_allocated_height(slot.overlay);
      int window_height = gtk_widget_get_allocated_height(slot.box);
      // With the box 630 high and the overlay 600, menu is 30, and a request for 800 by 500
      // resizes the window to 800 by 530. Equal heights add nothing.
      if (window_height > page_height) menu = window_height - page_height;
    }
    // The size is passed on unscaled, with fractions cut off, while window_info reports physical
    // pixels: at factor 2, a reported width of 1600 corresponds to 800 here.
    gtk_window_resize(GTK_WINDOW(slot.window), static_cast<int>(size.width),
                      static_cast<int>(size.height) + menu);
  });
}

Status GtkBackend::set_fullscreen(std::string_view label, bool fullscreen) {
  return on_window(label, [&](Slot& slot) {
    if (fullscreen) {
      gtk_window_fullscreen(GTK_WINDOW(slot.window));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(slot.window));
    }
  });
}

// Looks the slot up itself instead of using on_window, whose action returns nothing and so could
// not report a missing pointer.
Status GtkBackend::start_dragging(std::string_view label) {
  auto* slot = find(label);
  if (!slot) return std::unexpected(no_window(label));
  // The page asks while its primary button is down: the move starts from where the pointer is.
  auto* display = gtk_widget_get_display(slot->window);
  auto* seat = gdk_display_get_default_seat(display);
  auto* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::unexpected(std::string("there is no pointer to drag the window with"));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Button 1 is the primary one. The coordinates stay logical, as GDK gave them, without the
  // scaling that cursor_position applies.
  gtk_window_begin_move_drag(GTK_WINDOW(slot->window), 1, x, y, GDK_CURRENT_TIME);
  return {};
}

Status GtkBackend::toggle_devtools(std::string_view label) {
  return on_window(label, [](Slot& slot) {
    // The inspector is available only with this setting on, so it is set before the inspector is
    // shown; closing the inspector leaves it on.
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(slot.view), TRUE);
    auto* inspector = webkit_web_view_get_inspector(slot.view);
    if (slot.devtools_open) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    slot.devtools_open = !slot.devtools_open;
  });
}

}  // namespace vexo::shell::gtk
