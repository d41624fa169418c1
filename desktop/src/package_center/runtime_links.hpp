#pragma once

// The runtime links environment that the runtime host and the managed extension worker get when
// runtime links are set up on this computer.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace vexo::desktop::package_center {

inline constexpr std::string_view kRuntimeLinksDirVariable = "VEXO_EXTENSION_RUNTIME_LINKS_DIR";
inline constexpr std::string_view kRuntimeLinksHostIdVariable =
    "VEXO_EXTENSION_RUNTIME_LINKS_HOST_ID";
inline constexpr std::string_view kRuntimeLinksIdentityText =
    "Runtime Links system identity is unavailable.";
inline constexpr std::string_view kRuntimeLinksRequestTooLargeText =
    "Runtime Links request exceeds 16 KiB.";
inline constexpr std::size_t kRuntimeLinksRequestMaxBytes = 16 * 1024;

// Empty without the marker <app data>/runtime-links/runtime-links.json; otherwise the links
// directory and the host identity (VEXO_RUNTIME_HOST_ID, else VEXO_NODE, else the desktop-node-id
// file, each normalised). Reads the file system and the environment on every call.
std::expected<std::map<std::string, std::string>, std::string> runtime_links_environment(
    const std::filesystem::path& app_data_dir);

}  // namespace vexo::desktop::package_center
