#pragma once

// The owner gate of the commands that only the application's own workbench pages may use: the
// calling webview is the main webview of a registered workbench window whose page comes from the
// node facade's own origin. Deciding that takes the window registry and the sidecars, which sit
// above most of the families that ask, so the application installs the check as a managed value
// (windows/workbench_gate.hpp builds it) and every family asks through the functions here.
//
// The gate goes by two names, each with its own texts: the desktop preferences' gate, which the
// logging and runtime-links commands share, and the local recovery gate, which the conversation
// store shares.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace vexo::desktop {

// The managed check; nothing passes while none is installed.
struct WorkbenchPageGate {
  bool (*admits)(const shell::App& app, const shell::IpcCall& call) = nullptr;
};

// What one name of the gate answers: its refusal, and the text put before the resolver's own
// when the application data directory cannot be located.
struct WorkbenchGateTexts {
  std::string_view refusal;
  std::string_view storage;
};

inline constexpr std::string_view kNotOwnerText =
    "Desktop preferences are available only to Vexo's registered desktop workbenches.";
inline constexpr std::string_view kRecoveryNotOwnerText =
    "Local recovery is available only to Vexo's registered desktop workbenches.";
inline constexpr WorkbenchGateTexts kPreferencesGateTexts{
    kNotOwnerText, "Desktop preferences could not locate their storage: "};
inline constexpr WorkbenchGateTexts kRecoveryGateTexts{
    kRecoveryNotOwnerText, "Local recovery could not locate its storage: "};

// Nothing when the installed check admits the call; `refusal_text` otherwise.
std::expected<void, std::string> require_workbench_page(const shell::App& app,
                                                        const shell::IpcCall& call,
                                                        std::string_view refusal_text);

// The application data directory when the call passes the gate; the refusal of `texts`
// otherwise, or its storage text and the resolver's when the directory cannot be located.
// Changes nothing and touches no file below the directory.
std::expected<std::filesystem::path, std::string> workbench_data_directory(
    const shell::App& app, const shell::IpcCall& call, const WorkbenchGateTexts& texts);

}  // namespace vexo::desktop
