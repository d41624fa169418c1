#pragma once

// The desktop process from start to exit: crash reporting, the shell with its IPC handler,
// setup hook and run-event handler, the application context built on a thread of its own, and
// the event loop. Setup makes this process the single owner of its data directory (or hands the
// launch to the owner), creates the shared state, starts the sidecars, opens the first
// workbench window and starts the activation and signal listeners.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "sidecars/supervisor.hpp"
#include "support/exit_status.hpp"
#include "vexo/foundation/process.hpp"

namespace vexo::desktop {

inline constexpr std::string_view kNewWindowFlag = "--new-window";
inline constexpr std::string_view kResourceManifest = "package.json";
inline constexpr std::string_view kBackendVariable = "VEXO_SHELL_BACKEND";
inline constexpr std::string_view kHeadlessBackend = "headless";
// The folder of the webviews' site data in the application data directory, and of their cache in
// the application cache directory.
inline constexpr std::string_view kWebDataFolder = "webkit";

// True when any argument, the program name's position included, is exactly "--new-window".
bool new_window_requested(std::span<const std::string> args);

// What setup works from besides the application: the command line, where the packaged
// resources are, and the sidecar launch settings.
struct SetupInputs {
  std::vector<std::string> args;
  // The directory in which "package.json" is looked up.
  std::filesystem::path resource_root;
  SidecarLaunch launch;
};

// The seventeen setup steps; the first failure ends setup with its text.
std::expected<void, std::string> setup_desktop_app(shell::App& app, const SetupInputs& inputs);

// Stops the sidecars, logs and reports the failure, and shows the failure dialog whose closing
// exits the process with status 1.
void report_desktop_setup_failure(shell::App& app, std::string_view error);

// Application events: close requests to every window for a bare exit request, the shutdown
// sequence for the exit itself, activation for a reopen.
void handle_run_event(shell::App& app, shell::RunEvent& event);

// Package Center work, then the sidecars (each stopped once however often this runs).
void run_shutdown_sequence(shell::App& app);

// Brings the focused or most recently focused window forward, or opens a new workbench window
// ("new" always opens one).
std::expected<void, std::string> activate_desktop(shell::App& app, bool new_window);

// The crash-report values handed to the node facade.
CrashReportValues node_facade_crash_report();

// The shell as this process is started with it: the backend, the application context, the
// IPC dispatcher, the setup hook, the run-event handler, and the main menu with its handler,
// installed before the loop (and so setup) starts. Fails with the shell's text when the menu
// cannot be built or installed.
std::expected<shell::App, std::string> build_desktop_app(std::unique_ptr<shell::Backend> backend,
                                                         SetupInputs inputs);

// The backend that VEXO_SHELL_BACKEND names (headless when unset), or why there is none.
std::expected<std::unique_ptr<shell::Backend>, std::string> backend_from_environment();

// The process's whole life; returns the exit status. `main` calls it and nothing else.
int run(int argc, char** argv);

namespace background_process {
// A child-process command for the program at `path`, with standard input from the null device
// and nothing else set.
Command command(const std::filesystem::path& path);
}  // namespace background_process

}  // namespace vexo::desktop
