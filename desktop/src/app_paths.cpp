/*
 * Resolves one directory from the environment, read afresh on each call, with the app data
 * directory as the last resort.
 */
#include "app_paths.hpp"

#include <cstdlib>

namespace vexo::desktop {

std::filesystem::path node_state_path(const std::filesystem::path& app_data_dir) {
  if (const char* state = std::getenv("VEXO_NODE_STATE"); state && *state) return state;
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".vexo" / "node";
  return app_data_dir / "node";
}

}  // namespace vexo::desktop
