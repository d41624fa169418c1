#pragma once

// The application menu bar and the routing of its custom items: front-end events to the
// focused window, new windows, the zoom toggle, Quit, and code-aware Undo and Redo, which the
// focused page may take before the native edit action runs.

#include <expected>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace vexo::desktop {

inline constexpr std::string_view kQuitId = "quit-vexo";
inline constexpr std::string_view kCheckForUpdatesId = "menu/check-for-updates";
inline constexpr std::string_view kNewWindowId = "new-window";
inline constexpr std::string_view kOpenFolderId = "menu/open-folder";
inline constexpr std::string_view kSaveDocumentId = "menu/save-document";
inline constexpr std::string_view kZoomWindowId = "menu/zoom-window";
inline constexpr std::string_view kUndoId = "menu/code-aware-undo";
inline constexpr std::string_view kRedoId = "menu/code-aware-redo";

inline constexpr std::string_view kSaveDocumentEvent = "menu://save-document";
inline constexpr std::string_view kOpenFolderEvent = "menu://open-folder";
inline constexpr std::string_view kCheckForUpdatesEvent = "menu://check-for-updates";
inline constexpr std::string_view kNewWindowFailedTitle = "Could not open a Vexo window";

// The whole menu bar: the application, File, Edit, View and Window submenus.
std::expected<shell::MenuBar, std::string> build_main_menu();

// The shell's menu-event handler (main thread).
void handle_menu_event(shell::App& app, std::string_view id);

// Installs the menu bar with its handler in the shell.
shell::Status install_main_menu(shell::App& app);

namespace desktop_edit_history {

std::expected<shell::Submenu, std::string> edit_submenu();

// The script offered to the focused page: true when a listener of "vexo:code-history" took
// the action.
std::string history_script(bool redo);

// True for the two history ids (the event is then consumed), false for any other id.
bool handle(shell::App& app, std::string_view id);

// Posts the native undo or redo for the window, which must still exist and have focus when
// the task runs.
void native_fallback(shell::App& app, std::string label, bool redo);

}  // namespace desktop_edit_history

}  // namespace vexo::desktop
