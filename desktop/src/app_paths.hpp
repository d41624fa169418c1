#pragma once

#include <filesystem>

namespace vexo::desktop {

// The node state directory: VEXO_NODE_STATE when set and not empty (taken as it is), else
// $HOME/.vexo/node when HOME is set and not empty, else <app data>/node. Nothing is created.
std::filesystem::path node_state_path(const std::filesystem::path& app_data_dir);

}  // namespace vexo::desktop
