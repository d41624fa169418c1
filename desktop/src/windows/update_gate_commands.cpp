/*
 * Passes the calling window's own label to the registry's update gate; a refused begin is returned
 * to the caller, while end reports success even if nothing was lifted.
 */
#include "windows/update_gate_commands.hpp"

namespace vexo::desktop {

commands::Outcome<void> begin_desktop_update(DesktopWindows& state, const commands::NoArguments&,
                                             commands::Invocation& invocation) {
  return state.begin_update(invocation.window_label());
}

commands::Outcome<void> end_desktop_update(DesktopWindows& state, const commands::NoArguments&,
                                           commands::Invocation& invocation) {
  state.end_update(invocation.window_label());
  return {};
}

}  // namespace vexo::desktop
