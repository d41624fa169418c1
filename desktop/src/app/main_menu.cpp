/*
 * Builds the menu bar and acts on the ids that its custom items carry. install_main_menu registers
 * the bar together with handle_menu_event, which offers an id to the edit history first, then
 * treats Quit and New Window, which need no focused window, and last the ids that do. Undo and
 * Redo go to the page as a script, and the native edit action follows unless the page answers that
 * it took them.
 */
#include "app/main_menu.hpp"

#include <fmt/format.h>

#include "context/configuration.hpp"
#include "support/desktop_log.hpp"
#include "app/workbench_window.hpp"
#include "windows/window_registry.hpp"

namespace vexo::desktop {
namespace {

constexpr std::string_view kMenuTarget = "vexo_desktop_lib";
constexpr std::string_view kHistoryTarget = "vexo_desktop_lib::desktop_edit_history";
constexpr std::string_view kProductName = "Vexo";

void warn(std::string_view target, std::string text) {
  emit_log(LogRecord{LogLevel::Warning, target, std::move(text)});
}

// An id given here has an effect only if handle_menu_event or desktop_edit_history::handle
// compares against it. The kind stays at MenuItem's default.
shell::MenuItem custom(std::string_view id, std::string_view caption,
                       std::string_view accelerator = {}) {
  shell::MenuItem item;
  item.id = std::string(id);
  item.caption = std::string(caption);
  item.accelerator = std::string(accelerator);
  return item;
}

shell::MenuItem separator() {
  shell::MenuItem item;
  item.kind = shell::MenuItem::Kind::Separator;
  return item;
}

shell::MenuItem predefined(shell::PredefinedItem role) {
  shell::MenuItem item;
  item.kind = shell::MenuItem::Kind::Predefined;
  item.predefined = role;
  return item;
}

// An empty result means that the id stands for no front-end event, which handle_menu_event tests
// before it emits. A new item of this sort needs a line here as well as its entry in
// build_main_menu.
std::string_view front_end_event(std::string_view id) {
  if (id == kSaveDocumentId) return kSaveDocumentEvent;
  if (id == kOpenFolderId) return kOpenFolderEvent;
  if (id == kCheckForUpdatesId) return kCheckForUpdatesEvent;
  return {};
}

void open_new_window(shell::App& app) {
  auto made = create_desktop_window(app);
  if (made) return;
  warn(kMenuTarget, fmt::format("new window failed: {}", made.error()));
  app.show_message({shell::MessageKind::Error, std::string(kNewWindowFailedTitle), made.error()},
                   [](shell::DialogOutcome) {});
}

}  // namespace

std::expected<shell::MenuBar, std::string> build_main_menu() {
  using shell::PredefinedItem;
  auto edit = desktop_edit_history::edit_submenu();
  if (!edit) return std::unexpected(edit.error());
  auto about = predefined(PredefinedItem::About);
  about.about_name = std::string(kProductName);
  about.about_version = std::string(context::kVersionText);
  shell::MenuBar bar;
  bar.submenus = {
      {std::string(kProductName),
       true,
       {about, custom(kCheckForUpdatesId, "Check for Updates\u2026"), separator(),
        predefined(PredefinedItem::Services), separator(), predefined(PredefinedItem::Hide),
        predefined(PredefinedItem::HideOthers), predefined(PredefinedItem::ShowAll), separator(),
        custom(kQuitId, "Quit Vexo", "CmdOrCtrl+Q")}},
      {"File",
       true,
       {custom(kNewWindowId, "New Window", "CmdOrCtrl+Shift+N"),
        custom(kOpenFolderId, "Open Document Folder...", "CmdOrCtrl+O"),
        custom(kSaveDocumentId, "Save Document", "CmdOrCtrl+S"), separator(),
        predefined(PredefinedItem::CloseWindow)}},
      std::move(*edit),
      {"View", true, {predefined(PredefinedItem::FullScreen)}},
      {"Window", true, {predefined(PredefinedItem::Minimize), custom(kZoomWindowId, "Zoom")}},
  };
  return bar;
}

void handle_menu_event(shell::App& app, std::string_view id) {
  // Comes before the focus check below because a history id is consumed even when no window has
  // focus.
  if (desktop_edit_history::handle(app, id)) return;
  if (id == kQuitId) {
    // Each close's status is dropped, so a window that fails to close does not keep the others
    // from being asked.
    for (auto& window : app.windows()) (void)window.close();
    return;
  }
  if (id == kNewWindowId) {
    open_new_window(app);
    return;
  }
  auto focused = focused_desktop_window(app);
  // Without a focused window, Save Document, for example, ends here with neither an event nor a
  // log line.
  if (!focused) return;
  if (auto event = front_end_event(id); !event.empty()) {
    if (auto sent = app.emit_to(focused->label(), event, "null"); !sent) {
      warn(kMenuTarget, fmt::format("failed to emit {}: {}", event, sent.error()));
    }
    return;
  }
  if (id == kZoomWindowId) {
    if (auto toggled = toggle_window_maximize(*focused); !toggled) {
      warn(kMenuTarget,
           fmt::format("failed to toggle main window zoom state: {}", toggled.error()));
    }
  }
}

shell::Status install_main_menu(shell::App& app) {
  auto menu = build_main_menu();
  if (!menu) return std::unexpected(menu.error());
  return app.backend().set_menu(std::move(*menu), handle_menu_event);
}

namespace desktop_edit_history {

// Undo and Redo are custom items so that their ids reach handle and the page is asked first; the
// other edit items stay predefined.
std::expected<shell::Submenu, std::string> edit_submenu() {
  using shell::PredefinedItem;
  return shell::Submenu{
      "Edit",
      true,
      {custom(kUndoId, "Undo", "CmdOrCtrl+Z"), custom(kRedoId, "Redo", "CmdOrCtrl+Shift+Z"),
       separator(), predefined(PredefinedItem::Cut), predefined(PredefinedItem::Copy),
       predefined(PredefinedItem::Paste), predefined(PredefinedItem::SelectAll)}};
}

// dispatchEvent returns false once a listener has called preventDefault on the cancelable event,
// so the negation turns a taken action into true. An event that nobody cancels gives false, as
// does a page without focus. The doubled braces are fmt's escape for single ones.
std::string history_script(bool redo) {
  return fmt::format(
      "(() => {{\n"
      "          if (!document.hasFocus() || !document.activeElement) return false;\n"
      "          return !document.activeElement.dispatchEvent(new "
      "CustomEvent('vexo:code-history', {{\n"
      "            detail: '{}', bubbles: true, cancelable: true\n"
      "          }}));\n"
      "        }})()",
      redo ? "redo" : "undo");
}

bool handle(shell::App& app, std::string_view id) {
  if (id != kUndoId && id != kRedoId) return false;
  bool redo = id == kRedoId;
  auto focused = focused_desktop_window(app);
  if (!focused) return true;
  auto label = focused->label();
  if (!app.window(label)) {
    native_fallback(app, label, redo);
    return true;
  }
  // The answer comes through a callback that may outlive this call, so it holds copies of app,
  // label and redo. It is mutable because native_fallback takes app by non-const reference.
  auto started = app.backend().evaluate_script(
      label, history_script(redo),
      [app, label, redo](std::expected<std::string, std::string> value) mutable {
        // Only the exact answer true means the page applied the action itself.
        if (!value || *value != "true") native_fallback(app, label, redo);
      });
  // A script that could not be started falls back at once, without waiting for an answer.
  if (!started) {
    warn(kHistoryTarget, fmt::format("Code history menu delivery failed: {}", started.error()));
    native_fallback(app, label, redo);
  }
  return true;
}

void native_fallback(shell::App& app, std::string label, bool redo) {
  // A failure to post is ignored: the loop is ending.
  (void)app.run_on_main_thread([app, label = std::move(label), redo] {
    auto window = app.window(label);
    if (!window) return;
    auto focused = window->is_focused();
    // A focus query that fails counts as no focus, and the action is dropped.
    if (!focused || !*focused) return;
    (void)app.backend().perform_edit_action(label, redo ? "redo" : "undo");
  });
}

}  // namespace desktop_edit_history

}  // namespace vexo::desktop
