#pragma once

// Local recovery of native documents. For now its owner gate, which the conversation store
// shares: the recovery journal itself joins this module later.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace vexo::desktop {

inline constexpr std::string_view kRecoveryNotOwnerText =
    "Local recovery is available only to Vexo's registered desktop workbenches.";

// The application data directory when the calling webview is the main webview of a registered
// workbench window showing the node facade's own page; otherwise one refusal. Touches no file.
std::expected<std::filesystem::path, std::string> recovery_directory(const shell::App& app,
                                                                     const shell::IpcCall& call);

}  // namespace vexo::desktop
