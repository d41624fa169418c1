#pragma once

// The file work shared by the setup registry files and the interrupted-install marker: a bounded
// read of one regular file that is not a symbolic link itself (the directories above it are
// the user's business), and a replacement through a temporary sibling that is flushed before
// it is renamed over its target and deleted when it never is.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "vexo/foundation/files.hpp"

namespace vexo::desktop::package_center::setup {

inline constexpr std::string_view kPersistFailurePrefix = "failed to persist temporary file: ";

enum class SetupFileProblem {
  Missing,     // the file does not exist
  NotRegular,  // a link, a directory, something else, larger than the bound, or no metadata
  Unreadable,  // opening or reading failed; `text` says why
};

struct SetupFileFailure {
  SetupFileProblem problem = SetupFileProblem::Missing;
  std::string text;
};

std::expected<std::string, SetupFileFailure> read_setup_file(const std::filesystem::path& path,
                                                             std::size_t bound);

// "setup" in the application data directory, created with its missing parents.
std::expected<files::Fd, std::string> open_setup_directory(const std::filesystem::path& app_data);

// A temporary sibling of `target` in `dir` holding `content`, flushed to disk. Removed on
// destruction unless it was renamed over its target.
class PendingFile {
 public:
  static std::expected<PendingFile, std::string> write(const files::Fd& dir,
                                                       std::string_view target,
                                                       std::string_view content);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  // Renames the temporary over the target: "failed to persist temporary file: {}" on failure.
  std::expected<void, std::string> persist();

 private:
  PendingFile(const files::Fd& dir, std::string target, std::string temporary)
      : dir_(&dir), target_(std::move(target)), temporary_(std::move(temporary)) {}

  const files::Fd* dir_;
  std::string target_;
  std::string temporary_;  // empty once renamed
};

}  // namespace vexo::desktop::package_center::setup
