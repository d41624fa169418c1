/*
 * Works out where the application keeps its data and its node state. The configured data directory
 * goes through resolved_directory, while the node path is put together from the environment
 * without being resolved.
 */
#include "support/app_paths.hpp"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "context/configuration.hpp"
#include "vexo/foundation/configured_directory.hpp"

namespace vexo::desktop {

std::expected<std::filesystem::path, std::string> app_data_directory() {
  auto configured = context::app_data_directory();
  if (!configured) return std::unexpected(std::move(configured.error()));
  return resolved_directory(*configured);
}

std::filesystem::path resolved_directory(const std::filesystem::path& configured) {
  if (auto opened = files::open_configured_directory(configured.native())) return opened->path;
  std::error_code error;
  // Reached when the directory could not be opened, for example because it does not exist yet;
  // weakly_canonical accepts a missing tail.
  auto resolved = std::filesystem::weakly_canonical(configured, error);
  return error ? configured : resolved;
}

std::filesystem::path node_state_path(const std::filesystem::path& app_data_dir) {
  if (const char* state = std::getenv("VEXO_NODE_STATE"); state && *state) return state;
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".vexo" / "node";
  return app_data_dir / "node";
}

}  // namespace vexo::desktop
