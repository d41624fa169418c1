#pragma once

// How the desktop process ends outside its normal quit: SIGINT or SIGTERM stop the sidecars
// and exit with status 0; a failed start shows a dialog whose closing exits with status 1.

#include <functional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"
#include "support/desktop_log.hpp"
#include "support/exit_status.hpp"

namespace vexo::desktop {

// What the exit paths reach without an application handle: the sidecars (through the
// process-wide slot, when it is set), the log (discarded when no sink is installed) and crash
// reporting (nothing when it is off).
struct ExitPaths {
  std::function<void()> stop_sidecars;
  std::function<void(const LogRecord&)> log;
  std::function<void(std::string_view message)> crash_report_error;
};

// Starts the detached task that waits for the first of SIGINT and SIGTERM.
void spawn_shutdown_listener(shell::App app, ExitPaths paths);

// Stops the sidecars, records the failure and shows the failure dialog; the process exits
// with status 1 once the dialog is closed.
void report_desktop_setup_failure(shell::App& app, std::string_view error, const ExitPaths& paths);

}  // namespace vexo::desktop
