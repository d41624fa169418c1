#pragma once

// The owner-only state directory of the name-service client: the foundation's OwnerDir with
// failures reported as ClientError::Io texts built from a label of what is stored, never a
// path.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vexo/foundation/owner_dir.hpp"
#include "vexo/ns_client/transport.hpp"

namespace vexo::ns {

class PublicStateDirectory {
 public:
  static ClientResult<PublicStateDirectory> open(std::string path, std::string_view label);

  // None when the entry does not exist.
  ClientResult<std::optional<std::string>> read_bounded(std::string_view name, std::size_t bound,
                                                        std::string_view label) const;
  // Pass StaleTemporaries::RemoveAll only while holding the entry's lock.
  ClientResult<void> write_atomic(
      std::string_view name, std::string_view content, std::size_t bound, std::string_view label,
      files::StaleTemporaries stale = files::StaleTemporaries::RemoveOld) const;
  // The lock is held until the returned handle goes away.
  ClientResult<files::FileLock> lock_exclusive(std::string_view name, std::string_view label) const;

 private:
  explicit PublicStateDirectory(OwnerDir dir) : dir_(std::move(dir)) {}

  OwnerDir dir_;
};

}  // namespace vexo::ns
