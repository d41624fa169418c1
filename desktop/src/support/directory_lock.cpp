/*
 * Claims a directory for one process by locking a file inside it. Acquire creates the directory,
 * opens it, opens or creates the lock file relative to that handle, checks the file and tries the
 * lock without waiting. The returned value owns the locked file, so the claim lasts as long as the
 * value does.
 */
#include "support/directory_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

namespace vexo::desktop {
namespace {

SystemError from_errno(int error_number, std::string text) {
  return {std::error_code(error_number, std::generic_category()), std::move(text)};
}

SystemError from_files(const files::Error& error) {
  // A files error may carry no system number; zero would read as success in an error_code, so
  // EINVAL stands in.
  auto code = error.error_number != 0 ? error.error_number : EINVAL;
  return from_errno(code, error.message);
}

SystemError invalid_input(std::string text) {
  return {std::make_error_code(std::errc::invalid_argument), std::move(text)};
}

}  // namespace

std::expected<ProcessOwnership, SystemError> ProcessOwnership::acquire(
    const std::filesystem::path& directory, std::string_view name) {
  std::error_code created;
  // The usual 0777 reduced by the process's file-creation mask.
  std::filesystem::create_directories(directory, created);
  if (created) return std::unexpected(SystemError{created, created.message()});
  if (!files::is_entry_name(name)) return std::unexpected(invalid_input("invalid ownership name"));

  // The directory itself may be reached through links (a linked home folder); the lock file
  // may not.
  files::Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(from_errno(errno, std::generic_category().message(errno)));
  auto file = files::open_entry(dir, name, O_RDWR | O_CREAT, 0600);
  if (!file) return std::unexpected(from_files(file.error()));
  auto status = files::stat_fd(*file);
  if (!status) return std::unexpected(from_files(status.error()));
  // Checked on the open handle, so the file judged here is the very one locked below.
  if (!S_ISREG(status->st_mode)) {
    return std::unexpected(invalid_input("ownership path is not a regular file"));
  }
  auto lock = files::lock_file(std::move(*file), files::LockMode::Exclusive, files::LockWait::Try);
  if (lock) return ProcessOwnership(std::move(*lock));
  // A busy lock becomes EWOULDBLOCK, which is what makes SystemError::would_block() true for the
  // caller. A failure without a number becomes EIO.
  auto error_number = lock.error().kind == files::ErrorKind::Busy ? EWOULDBLOCK
                      : lock.error().error_number != 0            ? lock.error().error_number
                                                                  : EIO;
  return std::unexpected(from_errno(
      error_number,
      fmt::format("Another Vexo process owns {}. Close that process before reopening this data "
                  "directory. ({})",
                  directory.string(), std::generic_category().message(error_number))));
}

}  // namespace vexo::desktop
