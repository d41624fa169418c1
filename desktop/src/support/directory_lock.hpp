#pragma once

// Exclusive ownership of a directory through an advisory lock on a file inside it. The lock
// lives as long as the open handle: dropping the value or the process ending releases it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "vexo/foundation/files.hpp"

namespace vexo::desktop {

// A failure that keeps the system's error kind beside its text.
struct SystemError {
  std::error_code code;
  std::string text;

  bool would_block() const { return code == std::errc::operation_would_block; }
};

class ProcessOwnership {
 public:
  static std::expected<ProcessOwnership, SystemError> acquire(
      const std::filesystem::path& directory, std::string_view name);

 private:
  explicit ProcessOwnership(files::FileLock lock) : lock_(std::move(lock)) {}
  files::FileLock lock_;
};

}  // namespace vexo::desktop
