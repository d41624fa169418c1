/*
 * Stores small files in a directory that only its owner may use. open walks the path, creates what
 * is missing and secures the last directory; the other methods then work relative to its
 * descriptor, so a later rename of the path does not redirect them. Reads inspect the file before
 * and after, and writes fill a temporary file that then takes the final name. Each failure pairs
 * the step that failed with its cause.
 */
#include "vexo/foundation/owner_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vexo {

namespace {

using files::Error;
using files::ErrorKind;
using files::Fd;

// Covers read, write and execute for owner, group and others; the set-id and sticky bits are not
// compared.
constexpr mode_t kPermissionBits = 0777;

std::unexpected<OwnerDirError> fail(OwnerDirStep step, Error cause) {
  return std::unexpected(OwnerDirError{step, std::move(cause)});
}

Error unsafe(std::string_view message) {
  return {ErrorKind::Permission, 0, std::string(message)};
}

bool is_owned_regular_file(const struct stat& status) {
  // A link count of 1 means that the file has no second name through which it could be changed
  // from another directory.
  return status.st_uid == ::geteuid() && S_ISREG(status.st_mode) &&
         (status.st_mode & kPermissionBits) == kOwnerFileMode && status.st_nlink == 1;
}

files::Result<void> check_owned_regular_file(const Fd& file) {
  auto status = files::stat_fd(file);
  if (!status) return std::unexpected(status.error());
  if (!is_owned_regular_file(*status)) return std::unexpected(unsafe("file ownership or mode"));
  return {};
}

// Used on files this code creates or is about to lock: set the mode first, so that a umask or
// an earlier mode cannot make a fresh file fail.
files::Result<void> set_and_validate_regular_file(const Fd& file) {
  if (auto set = files::set_mode(file, kOwnerFileMode); !set) return set;
  return check_owned_regular_file(file);
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  // If the name is replaced by a rename during a read, the link count of the open file drops from
  // 1 to 0, which shows up here.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mode == b.st_mode && a.st_uid == b.st_uid && a.st_nlink == b.st_nlink;
}

files::Result<Fd> open_or_create_component(const Fd& dir, std::string_view name) {
  auto opened = files::open_directory_entry(dir, name, files::Links::TrustSystemAliases);
  // Only a missing entry leads to creation; any other failure is returned as it is.
  if (opened || opened.error().kind != ErrorKind::NotFound) return opened;
  const std::string path(name);
  // Another process creating the same directory meanwhile is fine.
  if (::mkdirat(dir.get(), path.c_str(), kOwnerDirMode) != 0 && errno != EEXIST) {
    return std::unexpected(files::system_error("mkdirat", errno));
  }
  // Opens the directory whether this call or another process made it; O_DIRECTORY refuses anything
  // else found under that name.
  return files::open_entry(dir, name, O_RDONLY | O_DIRECTORY);
}

files::Result<Fd> walk_creating(std::string_view path) {
  const auto parts = files::path_components(path);
  // Every part is checked before the walk starts, so a bad name at the end does not leave new
  // directories behind.
  if (!parts || parts->empty() ||
      !std::ranges::all_of(*parts, [](auto part) { return is_owner_dir_entry_name(part); })) {
    return std::unexpected(Error{ErrorKind::InvalidName, 0, "unsafe directory path"});
  }
  auto current = path.starts_with('/') ? files::open_root() : files::open_working_directory();
  for (auto part : *parts) {
    if (!current) break;
    current = open_or_create_component(*current, part);
  }
  return current;
}

files::Result<void> secure_final_directory(const Fd& dir) {
  auto before = files::stat_fd(dir);
  if (!before) return std::unexpected(before.error());
  // The owner is checked before the mode is set, because a privileged process could otherwise
  // change a directory of another user.
  if (before->st_uid != ::geteuid()) return std::unexpected(unsafe("directory owner"));
  if (auto set = files::set_mode(dir, kOwnerDirMode); !set) return set;
  // The status is read again to confirm that the new mode took effect.
  auto after = files::stat_fd(dir);
  if (!after) return std::unexpected(after.error());
  if (!S_ISDIR(after->st_mode) || (after->st_mode & kPermissionBits) != kOwnerDirMode) {
    return std::unexpected(unsafe("directory mode"));
  }
  return {};
}

Error bound_error() {
  return {ErrorKind::TooLarge, 0, "size outside its bound"};
}

}  // namespace

bool is_owner_dir_entry_name(std::string_view name) {
  return files::is_entry_name(name) && name.find('\\') == std::string_view::npos;
}

OwnerDirResult<OwnerDir> OwnerDir::open(std::string_view path) {
  auto dir = walk_creating(path);
  if (!dir) return fail(OwnerDirStep::OpenDirectory, std::move(dir.error()));
  if (auto secured = secure_final_directory(*dir); !secured) {
    return fail(OwnerDirStep::DirectoryUnsafe, std::move(secured.error()));
  }
  return OwnerDir(std::move(*dir));
}

OwnerDirResult<std::optional<Bytes>> OwnerDir::read_bounded(std::string_view name,
                                                            std::size_t bound) const {
  if (!is_owner_dir_entry_name(name)) {
    return fail(OwnerDirStep::OpenEntry, {ErrorKind::InvalidName, 0, "unsafe entry name"});
  }
  auto file = files::open_entry(fd_, name, O_RDONLY);
  // A missing file is a normal result, an empty optional, and not an error.
  if (!file && file.error().kind == ErrorKind::NotFound) return std::nullopt;
  if (!file) return fail(OwnerDirStep::OpenEntry, std::move(file.error()));
  // The check uses the open descriptor, so the file that was checked is the one that is read, even
  // if the name moves on.
  if (auto checked = check_owned_regular_file(*file); !checked) {
    return fail(OwnerDirStep::EntryUnsafe, std::move(checked.error()));
  }
  auto before = files::stat_fd(*file);
  if (!before) return fail(OwnerDirStep::InspectEntry, std::move(before.error()));
  const auto size = static_cast<std::size_t>(before->st_size);
  // An empty file is refused too, just as write_atomic refuses empty content. The sign is tested
  // first, so a negative size does not count through its cast.
  if (before->st_size < 1 || size > bound) return fail(OwnerDirStep::ExceedsBound, bound_error());

  auto bytes = files::read_to_bound(*file, bound);
  // The size was within the bound a moment ago, so TooLarge here means that the file grew. It is
  // passed on to be reported as EntryChanged.
  if (!bytes && bytes.error().kind != ErrorKind::TooLarge) {
    return fail(OwnerDirStep::ReadEntry, std::move(bytes.error()));
  }
  auto after = files::stat_fd(*file);
  if (!after) return fail(OwnerDirStep::ReinspectEntry, std::move(after.error()));
  if (!bytes || bytes->size() != size || !same_file_state(*before, *after)) {
    return fail(OwnerDirStep::EntryChanged, {ErrorKind::Io, 0, "file changed while being read"});
  }
  return std::optional<Bytes>(std::move(*bytes));
}

OwnerDirResult<void> OwnerDir::write_atomic(std::string_view name, ByteView content,
                                            std::size_t bound,
                                            files::StaleTemporaries stale) const {
  // The same limits as in read_bounded, so content accepted here can be read back with the same
  // bound.
  if (content.empty() || content.size() > bound) {
    return fail(OwnerDirStep::ExceedsBound, bound_error());
  }
  if (!is_owner_dir_entry_name(name)) {
    return fail(OwnerDirStep::CreateEntry, {ErrorKind::InvalidName, 0, "unsafe entry name"});
  }
  // A left-over that cannot be removed must not stop the write that would have removed it.
  (void)files::remove_stale_temporaries(fd_, name, stale);
  auto temporary = files::temporary_name(name);
  if (!temporary) return fail(OwnerDirStep::EntropyUnavailable, std::move(temporary.error()));
  // O_EXCL makes the open fail if the temporary name already exists, so no existing file is
  // written to.
  auto file = files::open_entry(fd_, *temporary, O_WRONLY | O_CREAT | O_EXCL, kOwnerFileMode);
  if (!file) return fail(OwnerDirStep::CreateEntry, std::move(file.error()));

  // The descriptor stays open until the rename is done.
  std::optional<OwnerDirError> failure;
  // The first failing step ends the chain. The data is synced before the rename, so that after a
  // crash the final name does not lead to content that had not reached the disk.
  if (auto r = set_and_validate_regular_file(*file); !r) {
    failure = {OwnerDirStep::NewEntryUnsafe, r.error()};
  } else if (auto w = files::write_all(*file, content); !w) {
    failure = {OwnerDirStep::WriteEntry, w.error()};
  } else if (auto s = files::sync(*file); !s) {
    failure = {OwnerDirStep::SyncEntry, s.error()};
  } else if (auto m = files::rename_entry(fd_, *temporary, name); !m) {
    failure = {OwnerDirStep::ReplaceEntry, m.error()};
  }
  // The old file is still in place here. Removing the temporary is only an attempt, and the first
  // failure is what the caller sees.
  if (failure) {
    (void)files::remove_entry(fd_, *temporary);
    return std::unexpected(std::move(*failure));
  }
  // The rename itself lasts through a crash only once the directory is synced. A failure here is
  // reported although the new content already has its name.
  if (auto s = files::sync(fd_); !s) return fail(OwnerDirStep::SyncDirectory, s.error());
  return {};
}

OwnerDirResult<files::FileLock> OwnerDir::lock_exclusive(std::string_view name,
                                                         files::LockWait wait) const {
  if (!is_owner_dir_entry_name(name)) {
    return fail(OwnerDirStep::OpenLock, {ErrorKind::InvalidName, 0, "unsafe entry name"});
  }
  // Without O_EXCL or O_TRUNC, each process opens the same file and its content is left alone.
  auto file = files::open_entry(fd_, name, O_RDWR | O_CREAT, kOwnerFileMode);
  if (!file) return fail(OwnerDirStep::OpenLock, std::move(file.error()));
  if (auto checked = set_and_validate_regular_file(*file); !checked) {
    return fail(OwnerDirStep::LockUnsafe, std::move(checked.error()));
  }
  // The descriptor moves into the lock, so the returned object is what the caller must keep while
  // it needs the lock.
  auto lock = files::lock_file(std::move(*file), files::LockMode::Exclusive, wait);
  if (!lock) return fail(OwnerDirStep::Lock, std::move(lock.error()));
  return std::move(*lock);
}

}  // namespace vexo
