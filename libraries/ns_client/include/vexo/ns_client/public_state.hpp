#pragma once

// An owner-only directory for small security-relevant state: reached one component at a time
// without following links (except trusted system aliases), owned by the effective user with
// mode 0700, with bounded reads, atomic replacement and an exclusive lock on fixed entry names.
// Failures carry a fixed text built from a label of what is stored, never a path.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vexo/foundation/files.hpp"
#include "vexo/ns_client/transport.hpp"

namespace vexo::ns {

class PublicStateDirectory {
 public:
  static ClientResult<PublicStateDirectory> open(std::string path, std::string_view label);

  // None when the entry does not exist.
  ClientResult<std::optional<std::string>> read_bounded(std::string_view name, std::size_t bound,
                                                        std::string_view label) const;
  ClientResult<void> write_atomic(std::string_view name, std::string_view content,
                                  std::size_t bound, std::string_view label) const;
  // The lock is held until the returned handle goes away.
  ClientResult<files::FileLock> lock_exclusive(std::string_view name, std::string_view label) const;

  const files::Fd& descriptor() const { return dir_; }

 private:
  friend struct StateDirectoryAccess;
  PublicStateDirectory(files::Fd dir, uid_t owner) : dir_(std::move(dir)), owner_(owner) {}

  files::Fd dir_;
  uid_t owner_;
};

// The layer below: the primitives the directory is built on, and opening for a given owner
// (the effective user in production; tests name another to see ownership refused).
namespace state_detail {

// A single component only: not empty, no "/", "\" or NUL. Adds no-follow, close-on-exec and
// non-blocking to `flags`.
files::Result<files::Fd> openat_component(const files::Fd& dir, std::string_view name, int flags,
                                          mode_t mode = 0);
files::Result<struct stat> fstatat_nofollow(const files::Fd& dir, std::string_view name);
// Sets mode 0600, then refuses anything but a regular file of `owner` with mode 0600 and
// exactly one link.
files::Result<void> set_and_validate_regular_file(const files::Fd& file, uid_t owner);
// Opens a directory entry; a link is followed only when it is a trusted system alias (owned
// by the superuser, in a superuser-owned directory that neither group nor others may write),
// and chains of such aliases end after depth 7.
files::Result<files::Fd> openat_directory_allow_trusted_system_alias(const files::Fd& dir,
                                                                     std::string_view name,
                                                                     unsigned depth);

ClientResult<PublicStateDirectory> open_for_owner(std::string path, std::string_view label,
                                                  uid_t owner);

}  // namespace state_detail
}  // namespace vexo::ns
