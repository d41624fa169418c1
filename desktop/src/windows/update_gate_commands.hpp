#pragma once

// The update gate's commands: the calling workbench window takes the gate before the update is
// installed and lifts it afterwards (the rules live in DesktopWindows).

#include "commands/dispatch.hpp"
#include "windows/window_registry.hpp"

namespace vexo::desktop {

commands::Outcome<void> begin_desktop_update(DesktopWindows& state, const commands::NoArguments&,
                                             commands::Invocation& invocation);
commands::Outcome<void> end_desktop_update(DesktopWindows& state, const commands::NoArguments&,
                                           commands::Invocation& invocation);

inline constexpr auto kUpdateCommands =
    commands::family_table<context::CommandFamily::LocalSourcesAndUpdates>(
        commands::body<begin_desktop_update>("begin_desktop_update", "state"),
        commands::body<end_desktop_update>("end_desktop_update", "state"));

}  // namespace vexo::desktop
