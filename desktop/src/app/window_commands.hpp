#pragma once

// The commands of workbench windows and their chrome: opening a window, and the page's report
// of where its title strip may start a window drag.

#include <string>

#include "commands/dispatch.hpp"
#include "windows/titlebar.hpp"
#include "windows/window_registry.hpp"

namespace vexo::desktop {

struct TitlebarDragArgs {
  TitlebarDragExclusionPayload payload;
};

// A new workbench window, built on the main thread; answers its label.
asio::awaitable<commands::Outcome<std::string>> new_desktop_window(
    const commands::NoArguments&, commands::Invocation& invocation);

// Stores "payload" as the calling workbench window's report. Both titlebar commands run it.
commands::Outcome<void> set_desktop_titlebar_drag_regions(const TitlebarDragArgs& args,
                                                          DesktopWindows& windows,
                                                          commands::Invocation& invocation);

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Record<desktop::TitlebarDragArgs> {
  static constexpr std::string_view expectation = "struct TitlebarDragArgs";
  static constexpr auto fields =
      json::fields(required("payload", &desktop::TitlebarDragArgs::payload));
};

}  // namespace vexo::json

// The table comes after the argument records it reads.
namespace vexo::desktop {

inline constexpr auto kWindowCommands = commands::family_table<context::CommandFamily::Windows>(
    commands::body<new_desktop_window>("new_desktop_window"),
    commands::body<set_desktop_titlebar_drag_regions>("set_desktop_titlebar_drag_regions",
                                                      "windows"),
    commands::body<set_desktop_titlebar_drag_regions>("set_macos_titlebar_drag_exclusions",
                                                      "windows"));

}  // namespace vexo::desktop
