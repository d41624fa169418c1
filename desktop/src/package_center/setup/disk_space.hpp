#pragma once

// The space a download may use: what the volume of a path gives unprivileged users.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vexo::desktop::package_center::setup {

// Available blocks times the fragment size on the volume of `path`, or of its nearest existing
// ancestor when the path is not there yet; none without such an ancestor or when the volume
// cannot be asked.
std::optional<std::uint64_t> available_disk(const std::filesystem::path& path);

}  // namespace vexo::desktop::package_center::setup
