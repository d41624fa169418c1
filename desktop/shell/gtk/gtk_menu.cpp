// Menus: one menu bar per window built from the application's menu, custom items reported to
// the menu handler (check items as GTK check items whose toggles are reported, icon items with
// their picture), predefined items performed by GTK and WebKit (those without a GTK
// counterpart left out), later changes of page-built items shown on every shown copy, and the
// native edit actions behind Undo and Redo.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "shell/gtk/gtk_internal.hpp"

namespace vexo::shell::gtk {
namespace {

struct MenuActivation {
  GtkBackend* backend;
  std::uint64_t slot_id;
  MenuItem item;
  MenuSource source;
};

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

// What a shown entry keeps of itself: the page-built item it shows, and the widgets that an
// icon item's caption and picture sit in.
constexpr const char* kResourceKey = "vexo-menu-resource";
constexpr const char* kLabelKey = "vexo-menu-label";
constexpr const char* kImageKey = "vexo-menu-image";
// An icon is shown at most this large, its proportions kept.
constexpr int kMenuIconPixels = 16;
constexpr std::uint32_t kMaxIconSidePixels = 16'384;
static_assert(sizeof(std::uintptr_t) >= sizeof(std::uint64_t), "resource ids fit a pointer");

void mark_resource(GtkWidget* entry, std::uint64_t resource) {
  g_object_set_data(G_OBJECT(entry), kResourceKey,
                    reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(resource)));
}

std::uint64_t resource_of(GtkWidget* entry) {
  return reinterpret_cast<std::uintptr_t>(g_object_get_data(G_OBJECT(entry), kResourceKey));
}

void show_icon(GtkImage* image, const Image& icon) {
  const bool drawable = icon.width > 0 && icon.height > 0 && icon.width <= kMaxIconSidePixels &&
                        icon.height <= kMaxIconSidePixels &&
                        icon.rgba.size() == std::size_t{icon.width} * icon.height * 4;
  if (!drawable) return gtk_image_clear(image);
  const int width = static_cast<int>(icon.width);
  const int height = static_cast<int>(icon.height);
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
  g_bytes_unref(bytes);
  const double scale = std::min(1.0, double{kMenuIconPixels} / std::max(width, height));
  if (scale < 1) {
    auto side = [scale](int pixels) {
      return std::max(1, static_cast<int>(std::lround(pixels * scale)));
    };
    GdkPixbuf* scaled =
        gdk_pixbuf_scale_simple(pixbuf, side(width), side(height), GDK_INTERP_BILINEAR);
    g_object_unref(pixbuf);
    pixbuf = scaled;
  }
  gtk_image_set_from_pixbuf(image, pixbuf);
  g_object_unref(pixbuf);
}

// A custom item's entry: a check entry for a check item, a picture and caption for an icon item.
GtkWidget* new_custom_entry(const MenuItem& item) {
  if (item.checked) {
    auto* entry = gtk_check_menu_item_new_with_label(item.caption.c_str());
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), *item.checked);
    return entry;
  }
  if (!item.icon) return gtk_menu_item_new_with_label(item.caption.c_str());
  auto* entry = gtk_menu_item_new();
  auto* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  auto* image = gtk_image_new();
  show_icon(GTK_IMAGE(image), *item.icon);
  auto* label = gtk_accel_label_new(item.caption.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), entry);
  gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(entry), box);
  g_object_set_data(G_OBJECT(entry), kLabelKey, label);
  g_object_set_data(G_OBJECT(entry), kImageKey, image);
  return entry;
}

// Shows `item`'s caption, enabled and check state and icon on a shown entry.
void show_change(GtkWidget* entry, const MenuItem& item) {
  auto* label = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(entry), kLabelKey));
  if (!label) label = gtk_bin_get_child(GTK_BIN(entry));
  if (label && GTK_IS_LABEL(label)) gtk_label_set_text(GTK_LABEL(label), item.caption.c_str());
  gtk_widget_set_sensitive(entry, item.enabled);
  if (GTK_IS_CHECK_MENU_ITEM(entry) && item.checked) {
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), *item.checked);
  }
  if (auto* image = g_object_get_data(G_OBJECT(entry), kImageKey); image && item.icon) {
    show_icon(GTK_IMAGE(image), *item.icon);
  }
}

// Every entry of `shell` and of the submenus below it that shows `resource`.
void entries_showing(GtkWidget* shell, std::uint64_t resource, std::vector<GtkWidget*>& out) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* it = children; it; it = it->next) {
    auto* entry = GTK_WIDGET(it->data);
    if (!GTK_IS_MENU_ITEM(entry)) continue;
    if (resource_of(entry) == resource) out.push_back(entry);
    if (auto* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(entry))) {
      entries_showing(submenu, resource, out);
    }
  }
  g_list_free(children);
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

}  // namespace

void GtkBackend::on_menu_item(std::uint64_t slot_id, const MenuItem& item, MenuSource source) {
  auto* slot = find_id(slot_id);
  if (!slot || !app_) return;
  if (item.kind == MenuItem::Kind::Custom) {
    // The item's new state is kept before the page hears of the choice.
    if (item.checked && item.resource != 0)
      app_->dispatch_menu_toggled(item.resource, *item.checked);
    // A copy: the handler may replace the menu it came from.
    auto handler = source == MenuSource::Window  ? slot->own_menu_handler
                   : source == MenuSource::Popup ? slot->popup_handler
                                                 : menu_handler_;
    if (handler) handler(*app_, item.id);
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

GtkWidget* GtkBackend::build_submenu(Slot& slot, const Submenu& submenu, MenuSource source) {
  auto* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), slot.accelerators);
  for (const auto* item : shown_items(submenu)) {
    if (item->kind == MenuItem::Kind::Separator) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    bool custom = item->kind == MenuItem::Kind::Custom;
    auto caption = custom ? item->caption : predefined_caption(item->predefined, *item);
    auto* entry = custom ? new_custom_entry(*item) : gtk_menu_item_new_with_label(caption.c_str());
    if (custom) mark_resource(entry, item->resource);
    gtk_widget_set_sensitive(entry, item->enabled);
    gtk_widget_set_name(entry, custom ? item->id.c_str() : caption.c_str());
    auto accelerator = gtk_accelerator(custom ? std::string_view(item->accelerator)
                                              : predefined_accelerator(item->predefined));
    guint key = 0;
    GdkModifierType modifiers{};
    if (!accelerator.empty()) gtk_accelerator_parse(accelerator.c_str(), &key, &modifiers);
    if (key != 0 && source != MenuSource::Popup) {
      gtk_widget_add_accelerator(entry, "activate", slot.accelerators, key, modifiers,
                                 GTK_ACCEL_VISIBLE);
    }
    g_signal_connect_data(
        entry, "activate", G_CALLBACK(+[](GtkMenuItem* self, MenuActivation* activation) {
          if (activation->backend->updating_menus()) return;
          // The handler may destroy this very window; work on a copy.
          auto copy = *activation;
          // GTK has turned a check entry over before this handler runs.
          if (GTK_IS_CHECK_MENU_ITEM(self)) {
            copy.item.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(self));
          }
          copy.backend->on_menu_item(copy.slot_id, copy.item, copy.source);
        }),
        new MenuActivation{this, slot.id, *item, source},
        +[](gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); },
        G_CONNECT_DEFAULT);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  return menu;
}

void GtkBackend::build_menu(Slot& slot) {
  const auto& shown = slot.own_menu ? *slot.own_menu : *menu_;
  auto source = slot.own_menu ? MenuSource::Window : MenuSource::Application;
  auto* bar = gtk_menu_bar_new();
  for (const auto& submenu : shown.submenus) {
    auto* top = gtk_menu_item_new_with_label(submenu.title.c_str());
    gtk_widget_set_sensitive(top, submenu.enabled);
    mark_resource(top, submenu.resource);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), build_submenu(slot, submenu, source));
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  slot.menu_bar = bar;
  gtk_box_pack_start(GTK_BOX(slot.box), bar, FALSE, FALSE, 0);
}

Status GtkBackend::set_window_menu(std::string_view label, std::optional<MenuBar> menu,
                                   MenuEventHandler handler) {
  auto* slot = find(label);
  if (!slot) return std::unexpected(no_window(label));
  slot->own_menu = std::move(menu);
  slot->own_menu_handler = std::move(handler);
  if (slot->menu_bar) gtk_widget_destroy(slot->menu_bar);
  slot->menu_bar = nullptr;
  if (slot->own_menu || menu_) {
    build_menu(*slot);
    gtk_widget_show_all(slot->menu_bar);
  }
  return {};
}

Status GtkBackend::popup_menu(std::string_view label, Submenu menu, std::optional<Position> at,
                              MenuEventHandler handler) {
  auto* slot = find(label);
  if (!slot) return std::unexpected(no_window(label));
  slot->popup_handler = std::move(handler);
  auto* popup = build_submenu(*slot, menu, MenuSource::Popup);
  gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(slot->view), nullptr);
  // The menu goes once it has closed.
  g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* self, gpointer) {
                     g_idle_add(
                         +[](gpointer widget) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(widget));
                           return G_SOURCE_REMOVE;
                         },
                         self);
                   }),
                   nullptr);
  gtk_widget_show_all(popup);
  auto* surface = gtk_widget_get_window(GTK_WIDGET(slot->view));
  if (at && surface) {
    GdkRectangle point{static_cast<int>(at->x), static_cast<int>(at->y), 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(popup), surface, &point, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
  }
  return {};
}

std::vector<Slot*> GtkBackend::open_slots() const {
  std::scoped_lock lock(mutex_);
  std::vector<Slot*> open;
  for (const auto& slot : slots_) open.push_back(slot.get());
  return open;
}

Status GtkBackend::set_menu(MenuBar menu, MenuEventHandler handler) {
  menu_ = std::move(menu);
  menu_handler_ = std::move(handler);
  for (auto* slot : open_slots()) {
    // A window with a menu of its own keeps it.
    if (slot->own_menu) continue;
    if (slot->menu_bar) gtk_widget_destroy(slot->menu_bar);
    build_menu(*slot);
    gtk_widget_show_all(slot->menu_bar);
  }
  return {};
}

void GtkBackend::update_menu_item(std::uint64_t resource, const MenuItem& item) {
  if (resource == 0) return;
  if (menu_) apply_menu_change(*menu_, resource, item);
  std::vector<GtkWidget*> entries;
  for (auto* slot : open_slots()) {
    if (slot->own_menu) apply_menu_change(*slot->own_menu, resource, item);
    if (slot->menu_bar) entries_showing(slot->menu_bar, resource, entries);
    // The context menu shown over the window, if any.
    for (GList* it = gtk_menu_get_for_attach_widget(GTK_WIDGET(slot->view)); it; it = it->next) {
      entries_showing(GTK_WIDGET(it->data), resource, entries);
    }
  }
  // Setting a check entry's state activates it; that is no choice of the user's.
  updating_menus_ = true;
  for (auto* entry : entries) show_change(entry, item);
  updating_menus_ = false;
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

}  // namespace vexo::shell::gtk
