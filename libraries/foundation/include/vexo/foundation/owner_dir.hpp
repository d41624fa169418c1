#pragma once

// A directory that only the effective user can reach, for small security-relevant state files.
// It is opened once by walking its path without following links (trusted system aliases
// excepted) and every later operation works relative to the open descriptor, so the directory
// cannot be swapped or redirected after opening. Files inside are owned by the user with mode
// 0600 and one link, read with a bound and a check that they did not change meanwhile, and
// replaced whole.
//
// Failures name the step that failed, so that each caller can show its own fixed text; the
// underlying files::Error (with the errno) is kept for logs and for the lock step, whose
// system description callers may show.

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/files.hpp"

namespace vexo {

enum class OwnerDirStep {
  // open
  OpenDirectory,    // the path could not be walked or created safely
  DirectoryUnsafe,  // the final directory is not the user's, or not 0700 after setting it
  // read_bounded
  OpenEntry,       // the entry could not be opened without following a link
  EntryUnsafe,     // not the user's, not regular, not 0600 or not exactly one link
  InspectEntry,    // fstat before reading failed
  ExceedsBound,    // empty, or larger than the bound (also for write_atomic content)
  ReadEntry,       // read failed
  ReinspectEntry,  // fstat after reading failed
  EntryChanged,    // the file changed while being read
  // write_atomic
  EntropyUnavailable,  // no random temporary name
  CreateEntry,         // the temporary file could not be created exclusively
  NewEntryUnsafe,      // the new temporary file failed the ownership and mode check
  WriteEntry,
  SyncEntry,
  ReplaceEntry,   // the rename over the entry failed
  SyncDirectory,  // the new content is in place, but the directory flush failed
  // lock
  OpenLock,
  LockUnsafe,
  Lock,  // flock failed; cause.error_number holds the system's reason
};

struct OwnerDirError {
  OwnerDirStep step;
  files::Error cause;
};

template <class T>
using OwnerDirResult = std::expected<T, OwnerDirError>;

inline constexpr mode_t kOwnerDirMode = 0700;
inline constexpr mode_t kOwnerFileMode = 0600;

// Entry names for files inside: one component, not "." or "..", without "/", "\" or NUL.
bool is_owner_dir_entry_name(std::string_view name);

class OwnerDir {
 public:
  // Walks `path` (absolute, or relative to the working directory) one component at a time,
  // following only trusted system aliases, creating missing components with mode 0700. ".."
  // anywhere, and a path without any normal component ("", ".", "/"), are refused. The final
  // directory must belong to the effective user; its mode is then set to 0700 and checked.
  static OwnerDirResult<OwnerDir> open(std::string_view path);

  // The entry's bytes, or nullopt if it does not exist. The file must be the user's, regular,
  // mode 0600 with one link, 1 to `bound` bytes long, and unchanged while being read.
  OwnerDirResult<std::optional<Bytes>> read_bounded(std::string_view name, std::size_t bound) const;

  // Replaces the entry with 1 to `bound` bytes through a randomly named 0600 temporary file,
  // flushed to storage before the rename and followed by a flush of the directory. After a
  // failure the entry holds its old content, except after SyncDirectory, when it holds the new.
  // First removes, as `stale` says, the temporaries of writers that died before renaming
  // theirs (best effort); a caller holding the entry's lock passes RemoveAll.
  OwnerDirResult<void> write_atomic(
      std::string_view name, ByteView content, std::size_t bound,
      files::StaleTemporaries stale = files::StaleTemporaries::RemoveOld) const;

  // Opens or creates the lock file (0600, never read or written) and takes an exclusive flock,
  // waiting for it with LockWait::Block. Dropping the lock releases it.
  OwnerDirResult<files::FileLock> lock_exclusive(
      std::string_view name, files::LockWait wait = files::LockWait::Block) const;

  const files::Fd& fd() const { return fd_; }

 private:
  explicit OwnerDir(files::Fd fd) : fd_(std::move(fd)) {}

  files::Fd fd_;
};

}  // namespace vexo
