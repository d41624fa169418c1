#pragma once

// The models installed in the node state directory as the Setup screen lists them, and their
// removal. The listing's file work and the removal run on the blocking pool; the commands in
// setup_commands.* add the capability probe, the operation gate and the job check around them.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center::setup {

inline constexpr std::size_t kSetupMetadataMaxBytes = 2'097'152;
inline constexpr std::string_view kUnboundedMetadataText =
    "Installed model metadata is not a bounded regular file.";
inline constexpr std::string_view kChangedMetadataText =
    "Installed model metadata changed while being read.";
inline constexpr std::string_view kNotInstalledText = "This model is no longer installed.";
inline constexpr std::string_view kInvalidModelDirectoryText = "Invalid model directory.";
inline constexpr std::string_view kRemovedPrefix = ".removed-";

// One metadata file of a model directory: a regular file judged without following links, of at
// most 2 MiB, read whole and as long as its metadata said.
std::expected<std::string, std::string> read_setup_metadata(const std::filesystem::path& path);

// The "installed" array: one entry per discovered model, in discovery order, with the display
// facts of its manifest and the size, backend and runtime of its installed variant when the
// runtime integration manifest names one. The first failure ends the listing.
std::expected<json::Value, std::string> installed_setup_models(
    const std::filesystem::path& node_state);

// Moves the version directory of the installed model named exactly `coordinate` to a hidden
// ".removed-{nanoseconds}" sibling, then deletes that; earlier leftovers of the family
// directory go too, best effort.
std::expected<void, std::string> remove_installed_model(const std::filesystem::path& node_state,
                                                        std::string_view coordinate);

}  // namespace vexo::desktop::package_center::setup
