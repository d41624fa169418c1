#pragma once

// The owner gate of the commands that only the application's own workbench pages may use: the
// calling webview must be the main webview of a registered workbench window whose page comes
// from the node facade's own origin. The preference store itself joins this module later.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace vexo::desktop {

inline constexpr std::string_view kNotOwnerText =
    "Desktop preferences are available only to Vexo's registered desktop workbenches.";

// "main", or "workbench-" and a decimal number without a leading zero; the webview's label
// equals the window's; the two origins are non-empty and equal.
bool caller_is_owner(std::string_view webview_label, std::string_view window_label,
                     std::string_view page_origin, std::string_view node_origin);

// The application data directory when the calling page passes the gate, else its refusal.
std::expected<std::filesystem::path, std::string> owned_preferences_directory(
    const shell::App& app, const shell::IpcCall& call);

}  // namespace vexo::desktop
