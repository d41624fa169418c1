#pragma once

// The "updater" shell plug-in. Its commands take no arguments: what they fetch and install is
// fixed by the settings it was built with, never by the page.
//   check     resolves with null when there is no newer release, else with
//             {"currentVersion", "date", "notes", "version"}; it forgets an earlier download.
//   download  fetches and verifies the checked release's artifact; while it runs, the calling
//             window receives "updater://download-progress" events {"downloaded", "total"}
//             ("total" is null when the server does not say); resolves with null.
//   install   takes the update gate for the calling window, then unpacks and swaps in the
//             verified download; resolves with null. The gate stays taken after a successful
//             install, as only the restart (process|restart) finishes the update; a failed
//             install lifts it.

#include <expected>
#include <string>
#include <string_view>

#include "shell/shell.hpp"
#include "updater/updater.hpp"

namespace vexo::desktop::updater {

inline constexpr std::string_view kUpdaterModule = "updater";
inline constexpr std::string_view kDownloadProgressEvent = "updater://download-progress";
inline constexpr std::string_view kNothingCheckedText = "No update has been found to download.";
inline constexpr std::string_view kNothingDownloadedText = "No update has been downloaded.";
inline constexpr std::string_view kUpdaterBusyText = "The updater is busy with another update.";
// The fatal error of a start whose shipped updater settings do not hold.
inline constexpr std::string_view kInvalidPluginText = "valid plugin";

// The plug-in over `settings`; it removes what an earlier update left beside the installation,
// since the program that builds it has started. Fails when the settings do not hold.
std::expected<shell::ModuleHandler, std::string> updater_plugin(UpdaterSettings settings);

// The settings this program ships: the configuration's "updater" entry, the running version,
// and the directory of the running executable as the installation.
std::expected<UpdaterSettings, std::string> shipped_updater_settings();

// The plug-in over the shipped settings, or the end of start-up with "valid plugin" and the
// reason on standard error and exit status 101.
shell::ModuleHandler updater_plugin_or_exit();

}  // namespace vexo::desktop::updater
