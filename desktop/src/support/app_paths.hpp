#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vexo::desktop {

// The application data directory as the user configured it (XDG_DATA_HOME, else the home
// folder), resolved: links on the way to it and at it are followed, and the result names the
// directory itself without any link. The stores refuse links below it and walk to it from that
// path, so a linked home or data folder works, while a link inside the directory, or one put on
// the way after start-up, is refused. The error is the configuration's own text.
std::expected<std::filesystem::path, std::string> app_data_directory();

// `configured` resolved as above. A directory that does not exist yet keeps the part that does
// not exist as written below its resolved ancestors; one that cannot be resolved at all keeps its
// configured path, so that the step that creates or reads it reports its own failure.
std::filesystem::path resolved_directory(const std::filesystem::path& configured);

// The node state directory: VEXO_NODE_STATE when set and not empty (taken as it is), else
// $HOME/.vexo/node when HOME is set and not empty, else <app data>/node. Nothing is created.
std::filesystem::path node_state_path(const std::filesystem::path& app_data_dir);

}  // namespace vexo::desktop
