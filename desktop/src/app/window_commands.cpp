/*
 * Serves two window requests from pages. One hops to the main thread to build a window and answers
 * its label; the other finds the calling window's chrome by its label and hands it the reported
 * drag regions.
 */
#include "app/window_commands.hpp"

#include "app/workbench_window.hpp"

namespace vexo::desktop {

asio::awaitable<commands::Outcome<std::string>> new_desktop_window(
    const commands::NoArguments&, commands::Invocation& invocation) {
  // Windows are built on the main thread only.
  auto created = commands::on_main_thread(
      invocation.app(), [app = invocation.app()]() mutable { return create_desktop_window(app); });
  co_return co_await std::move(created);
}

commands::Outcome<void> set_desktop_titlebar_drag_regions(const TitlebarDragArgs& args,
                                                          DesktopWindows& windows,
                                                          commands::Invocation& invocation) {
  auto chrome = windows.chrome(invocation.window_label());
  // A label without chrome ends the command with the registry's error, and nothing is stored.
  if (!chrome) return std::unexpected(chrome.error());
  (*chrome)->set_desktop_titlebar_drag_regions(args.payload);
  return {};
}

}  // namespace vexo::desktop
