#pragma once

// Installing an update on Linux: the verified artifact is a compressed tar archive of the
// installation directory's contents. It is unpacked into a new sibling directory, every entry
// checked to stay inside it, and then exchanged with the installation directory in one
// rename. The replaced directory stays beside it, under a fixed name, until the next start of
// the program removes it: a version that never starts leaves the previous one in place.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vexo::desktop::updater {

struct UnpackLimits {
  // The declared sizes of all files together, each counted before any of it is written.
  std::uint64_t max_total_bytes = 4ULL << 30;
  std::uint64_t max_entries = 100'000;
};

// The entry's path made relative and plain ("./a//b/" gives "a/b"), or why it is refused:
// empty, absolute, or with a ".." component.
std::expected<std::string, std::string> checked_entry_path(std::string_view pathname);
// Whether a symbolic link at `entry_path` (relative, already checked) with this target stays
// inside the directory it is unpacked to.
bool link_stays_inside(std::string_view entry_path, std::string_view target);

// Unpacks `archive` into a fresh sibling of `installation_dir` and returns it; the directory
// must hold `executable_name` as an executable regular file. On failure nothing is left
// behind and the installation directory is untouched.
std::expected<std::filesystem::path, std::string> unpack_beside(
    const std::filesystem::path& archive, const std::filesystem::path& installation_dir,
    std::string_view executable_name, const UnpackLimits& limits = {});

// Exchanges `staged`, a sibling as unpack_beside makes it, with `installation_dir` atomically;
// the replaced installation then moves
// to previous_installation(installation_dir). On failure `staged` is removed and the
// installation is as it was.
std::expected<void, std::string> swap_in(const std::filesystem::path& staged,
                                         const std::filesystem::path& installation_dir);

std::filesystem::path previous_installation(const std::filesystem::path& installation_dir);

// At start-up: the previous installation and any staging directory left by an interrupted
// install are removed, since the program that runs now has started.
void remove_update_leftovers(const std::filesystem::path& installation_dir);

}  // namespace vexo::desktop::updater
