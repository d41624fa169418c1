#pragma once

// Building a workbench window: a native window whose one webview shows the node facade's page,
// registered in the window registry, and cleaned up after when it is destroyed (its popups, its
// documents at the runtime host, its frame leases). All of these run on the main thread.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "shell/shell.hpp"

namespace vexo::desktop {

inline constexpr std::string_view kWindowTitle = "Vexo";
inline constexpr double kWindowWidth = 1280;
inline constexpr double kWindowHeight = 800;
inline constexpr std::pair<double, double> kTrafficLightPosition = {22, 22};
inline constexpr std::string_view kFullscreenChangedEvent = "window://fullscreen-changed";
inline constexpr std::string_view kShellPlatform = "desktop";
// What the page learns about the operating system it runs on.
#ifdef __APPLE__
inline constexpr std::string_view kShellOs = "macos";
#else
inline constexpr std::string_view kShellOs = "linux";
#endif

// The four lines the webview runs before the page's own scripts: the platform, the operating
// system, the node facade's base address and the window's label, as JavaScript globals.
std::string desktop_initialization_script(std::string_view os, std::string_view api_base_url,
                                          std::string_view label);
shell::WindowOptions desktop_window_config(std::string label, std::string page_address);

// Reserves a registry slot and builds the window; the label, or the failure's text. Needs the
// managed DesktopWindows and SidecarState.
std::expected<std::string, std::string> create_desktop_window(shell::App& app);

}  // namespace vexo::desktop
