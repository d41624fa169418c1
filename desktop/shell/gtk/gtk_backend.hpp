#pragma once

// The GTK 3 / WebKitGTK 4.1 backend of the shell: one native window with one webview each,
// the embedded front end served under "vexo://localhost", and the IPC bridge from the page.
// Every GTK and WebKit call is made on the thread that runs `run`; other threads post.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace vexo::shell::gtk {

inline constexpr std::string_view kBackendName = "gtk";
inline constexpr std::string_view kAssetScheme = "vexo";
inline constexpr std::string_view kAssetOrigin = "vexo://localhost";
inline constexpr std::string_view kIndexPage = "/index.html";
// The script message channel of the IPC bridge.
inline constexpr std::string_view kMessageChannel = "vexoIpc";
// One message from the page is bounded; a larger one is dropped unread.
inline constexpr std::size_t kMaxIpcMessageBytes = 16 * 1024 * 1024;
// Calls of one page still waiting for their answer; beyond this a call is refused at once.
inline constexpr std::size_t kMaxCallsInFlight = 512;

// Set (to anything) in the environment, the backend reports each finished page load on
// standard error as kPageLoadedTrace, the window's label, a space and the page's address.
inline constexpr std::string_view kTraceVariable = "VEXO_SHELL_TRACE";
inline constexpr std::string_view kPageLoadedTrace = "[gtk] page loaded: ";
// Whether or not the trace variable is set, the end of the web process of a window or a child
// webview is reported on standard error as kWebProcessEndedReport, the webview's label, the
// reason in parentheses and what the backend does about it.
inline constexpr std::string_view kWebProcessEndedReport = "[gtk] web process ended: ";
// A window or child webview whose web process crashed or went over its memory limit loads its
// page again in a new one, unless the process ends again while that page is still loading or
// within this time after it finished: then the page stays stopped (and for a window the failure
// dialog says so).
inline constexpr std::chrono::seconds kReloadSettleTime{10};

// A gtk backend; the options' policy goes with every page of the asset protocol.
std::unique_ptr<Backend> make_gtk_backend(const BackendOptions& options);

// The page side of the IPC bridge: `window.__VEXO_IPC__` with invoke and listen. `token` is
// the window's secret; messages and answers without it are ignored, so a frame of another
// origin inside the page cannot speak for it.
std::string bridge_script(std::string_view token);

// The policy with the page's script hashes added to its "script-src" directive (or as a new
// directive when it has none).
std::string policy_with_hashes(std::string_view policy,
                               const std::vector<std::string_view>& hashes);

// "CmdOrCtrl+Shift+N" in GTK's accelerator form ("<Control><Shift>n"); empty for none.
std::string gtk_accelerator(std::string_view accelerator);

// Where a page comes from as the access check sees it: our asset origin is local.
PageOrigin page_origin(std::string_view uri);

}  // namespace vexo::shell::gtk
