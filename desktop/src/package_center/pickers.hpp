#pragma once

// The two native pickers through which the user grants the Package Center a workspace folder
// or a lifecycle input file. The dialog belongs to the calling window; the answer is checked
// and made canonical on the blocking pool, then granted.

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package_center/state.hpp"
#include "shell/shell.hpp"

namespace vexo::desktop::package_center {

inline constexpr std::string_view kWorkspacePickerTitle = "Choose package workspace";
inline constexpr std::string_view kUnsupportedInputKindText =
    "unsupported Package Center lifecycle input kind";

// The label of a lifecycle input kind: "policy", "candidateAdvisories", "workspaceAdvisories".
std::optional<std::string_view> lifecycle_input_label(std::string_view kind);

// Why the folder `path` cannot be granted as a workspace, in words for the person who chose it,
// or nullopt: the rule the workspace picker's answer is held to (the path, and the folder it
// names with its links resolved, which is the one granted and named by the calls), given to its
// dialog
// (shell::FileDialog::refusal) so that a picker where a person writes the path out refuses it
// at once and asks again. The grant itself still holds a picker that ignores it to the rule,
// with its own texts ("Package Center workspace is invalid"). What it leaves to the grant is
// what only the grant can know: how many workspaces are granted already.
std::optional<std::string> workspace_refusal(const std::string& path);

// The canonical workspace path, granted and answered byte for byte (a folder whose canonical
// path is not UTF-8, or fails the field rule, is refused: no call could name it); nullopt when
// the user cancels, or when the dialog is withdrawn because `caller` has gone
// (shell::FileDialog::caller).
asio::awaitable<std::expected<std::optional<std::string>, std::string>> choose_workspace(
    shell::App app, std::string window_label, std::shared_ptr<const shell::CallerPresence> caller,
    PackageCenterState& state);

// The real path of the chosen input file, granted; nullopt when the user cancels or the dialog
// is withdrawn.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> choose_lifecycle_input(
    shell::App app, std::string window_label, std::shared_ptr<const shell::CallerPresence> caller,
    std::string kind, PackageCenterState& state);

}  // namespace vexo::desktop::package_center
