#pragma once

// The check behind the workbench-page gate (support/workbench_gate.hpp): whether a call comes
// from the main webview of a registered workbench window showing the node facade's own page.

#include <string_view>

#include "shell/shell.hpp"

namespace vexo::desktop {

// "main", or "workbench-" and a decimal number without a leading zero; the webview's label
// equals the window's; the two origins are non-empty and equal.
bool caller_is_owner(std::string_view webview_label, std::string_view window_label,
                     std::string_view page_origin, std::string_view node_origin);

// The check itself: the window is a registered workbench, the node facade's address is
// http://127.0.0.1 with a port, and caller_is_owner accepts the labels and the two origins.
bool is_workbench_page_call(const shell::App& app, const shell::IpcCall& call);

// Makes is_workbench_page_call the application's gate; false when a gate is managed already.
bool install_workbench_page_gate(shell::App& app);

}  // namespace vexo::desktop
