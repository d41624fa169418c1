/*
 * Reads small setup files within a size bound and replaces them without exposing half-written
 * content. A reader gets the whole content or a failure sorted by kind, from which callers decide
 * whether a default applies. A writer opens the setup directory, creates a PendingFile in it and
 * then calls persist; until that call the target keeps its old content.
 */
#include "package_center/setup/setup_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "package_center/workspace.hpp"
#include "vexo/foundation/system_error.hpp"

namespace vexo::desktop::package_center::setup {

namespace {

// Access for the owner only, for files and directory alike.
constexpr mode_t kSetupFileMode = 0600;
constexpr mode_t kSetupDirectoryMode = 0700;

}  // namespace

std::expected<std::string, SetupFileFailure> read_setup_file(const std::filesystem::path& path,
                                                             std::size_t bound) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) {
    if (errno == ENOENT) return std::unexpected(SetupFileFailure{SetupFileProblem::Missing, {}});
    // Other failures, such as a parent that is not a directory, must not look like Missing, which
    // read_registry answers with the default registry.
    return std::unexpected(SetupFileFailure{SetupFileProblem::NotRegular, {}});
  }
  if (!S_ISREG(entry.st_mode) || static_cast<std::size_t>(entry.st_size) > bound) {
    return std::unexpected(SetupFileFailure{SetupFileProblem::NotRegular, {}});
  }
  // O_NOFOLLOW and the check on the open file keep a link swapped in after lstat out.
  files::Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) {
    // Saved at once, since later calls may overwrite errno.
    const int error = errno;
    if (error == ELOOP) return std::unexpected(SetupFileFailure{SetupFileProblem::NotRegular, {}});
    return std::unexpected(SetupFileFailure{SetupFileProblem::Unreadable, os_error_text(error)});
  }
  // O_NOFOLLOW refuses links only, so a directory or pipe swapped in is caught here. O_NONBLOCK
  // keeps the open from waiting for a pipe's writer.
  auto opened = files::stat_fd(file);
  if (!opened || !S_ISREG(opened->st_mode)) {
    return std::unexpected(SetupFileFailure{SetupFileProblem::NotRegular, {}});
  }
  auto bytes = files::read_to_bound(file, bound);
  if (!bytes) {
    // The file may have grown since lstat, so the bound applies again while reading, with the same
    // result as for a file found too large at first.
    if (bytes.error().kind == files::ErrorKind::TooLarge) {
      return std::unexpected(SetupFileFailure{SetupFileProblem::NotRegular, {}});
    }
    return std::unexpected(
        SetupFileFailure{SetupFileProblem::Unreadable, files_error_text(bytes.error())});
  }
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::expected<files::Fd, std::string> open_setup_directory(const std::filesystem::path& app_data) {
  auto directory = files::create_directories((app_data / "setup").string(), kSetupDirectoryMode);
  if (!directory) return std::unexpected(files_error_text(directory.error()));
  return std::move(*directory);
}

std::expected<PendingFile, std::string> PendingFile::write(const files::Fd& dir,
                                                           std::string_view target,
                                                           std::string_view content) {
  // Temporaries of a writer that died before its rename; a live writer's are left alone.
  (void)files::remove_stale_temporaries(dir, target, files::StaleTemporaries::RemoveOld);
  auto created = files::create_temporary(dir, target, kSetupFileMode);
  if (!created) return std::unexpected(files_error_text(created.error()));
  // Takes charge of the temporary before anything is written, so that each early return below
  // deletes it. Only the address of dir is kept: the caller's Fd has to stay in place until this
  // object is gone.
  PendingFile pending(dir, std::string(target), std::move(created->name));
  if (auto written = files::write_all(created->fd, as_bytes(content)); !written) {
    return std::unexpected(files_error_text(written.error()));
  }
  // Flushed before any rename, so that a crash can't leave the target name on content that never
  // reached the disk.
  if (auto synced = files::sync(created->fd); !synced) {
    return std::unexpected(files_error_text(synced.error()));
  }
  return pending;
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : dir_(other.dir_),
      target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})) {}

PendingFile::~PendingFile() {
  if (!temporary_.empty()) (void)files::remove_entry(*dir_, temporary_);
}

std::expected<void, std::string> PendingFile::persist() {
  // On failure the name is kept and the destructor removes the temporary. After success the name
  // is empty, so persist is meant to be called once.
  if (auto renamed = files::rename_entry(*dir_, temporary_, target_); !renamed) {
    return std::unexpected(std::string(kPersistFailurePrefix) + files_error_text(renamed.error()));
  }
  temporary_.clear();
  return {};
}

}  // namespace vexo::desktop::package_center::setup
