#pragma once

// The desktop process's exit statuses.

namespace vexo::desktop {

// A launch whose request the running owner accepted.
inline constexpr int kExitForwarded = 0;
// After SIGINT or SIGTERM.
inline constexpr int kExitAfterSignal = 0;
// After the start-up failure dialog is closed.
inline constexpr int kExitAfterFailureDialog = 1;
// Start-up stopped before the event loop ran: the application context could not be built, or
// the shell, crash reporting or the updater plug-in could not be set up.
inline constexpr int kExitStartupStopped = 101;

}  // namespace vexo::desktop
