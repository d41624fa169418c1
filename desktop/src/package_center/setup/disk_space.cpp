/*
 * Climbs from a path to its nearest existing ancestor, then asks statvfs for that volume's free
 * space.
 */
#include "package_center/setup/disk_space.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace vexo::desktop::package_center::setup {

std::optional<std::uint64_t> available_disk(const std::filesystem::path& path) {
  std::filesystem::path existing = path;
  struct stat entry {};
  while (::stat(existing.c_str(), &entry) != 0) {
    auto parent = existing.parent_path();
    // The root is its own parent, and a relative path runs out to an empty one; either ends the
    // climb.
    if (parent.empty() || parent == existing) return std::nullopt;
    existing = std::move(parent);
  }
  struct statvfs volume {};
  if (::statvfs(existing.c_str(), &volume) != 0) return std::nullopt;
  // Widened before multiplying: 2,000,000 blocks of 4096 bytes are 8,192,000,000, too many for 32
  // bits.
  return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

}  // namespace vexo::desktop::package_center::setup
