/*
 * Passes each operation to OwnerDir and translates its failures into ClientError values. OwnerDir
 * reports the step that failed; pattern_of maps that step to a fixed text and io_error inserts the
 * caller's label. Successful results are converted from bytes to text or handed on unchanged.
 */
#include "vexo/ns_client/public_state.hpp"

#include <fmt/format.h>

#include <cstring>

#include "vexo/foundation/system_error.hpp"

namespace vexo::ns {
namespace {

// The fixed text of each failing step; "{}" is the label.
std::string_view pattern_of(OwnerDirStep step) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // step added later. Until it has a text of its own, such a step yields the label alone.
  switch (step) {
    case OwnerDirStep::OpenDirectory:
      return "{} directory could not be opened safely";
    case OwnerDirStep::DirectoryUnsafe:
      return "{} directory ownership or mode is unsafe";
    case OwnerDirStep::OpenEntry:
      return "open {} safely";
    case OwnerDirStep::EntryUnsafe:
      return "{} ownership or mode is unsafe";
    case OwnerDirStep::InspectEntry:
      return "inspect {}";
    case OwnerDirStep::ExceedsBound:
      return "{} exceeds its bound";
    case OwnerDirStep::ReadEntry:
      return "read {}";
    case OwnerDirStep::ReinspectEntry:
      return "reinspect {}";
    case OwnerDirStep::EntryChanged:
      return "{} changed while being read";
    case OwnerDirStep::EntropyUnavailable:
      return "{} entropy unavailable";
    case OwnerDirStep::CreateEntry:
      return "create {} safely";
    case OwnerDirStep::NewEntryUnsafe:
      return "new {} ownership or mode is unsafe";
    case OwnerDirStep::WriteEntry:
      return "write {}";
    case OwnerDirStep::SyncEntry:
      return "sync {}";
    case OwnerDirStep::ReplaceEntry:
      return "replace {} atomically";
    case OwnerDirStep::SyncDirectory:
      return "sync {} directory";
    case OwnerDirStep::OpenLock:
      return "open {} lock safely";
    case OwnerDirStep::LockUnsafe:
      return "{} lock ownership or mode is unsafe";
    case OwnerDirStep::Lock:
      return "lock {}";
  }
  return "{}";
}

ClientError io_error(const OwnerDirError& error, std::string_view label) {
  // The pattern is chosen at run time, so fmt::runtime is needed to get past the compile-time
  // format check. Each pattern must therefore keep to the single "{}", as a second one would make
  // fmt throw. A failed ReadEntry with the label "public model serial state" gives "read public
  // model serial state".
  std::string text = fmt::format(fmt::runtime(pattern_of(error.step)), label);
  // Only a failing lock shows the system's reason.
  if (error.step == OwnerDirStep::Lock) {
    text += ": ";
    text += os_error_description(error.cause.error_number);
  }
  return ClientError::io(std::move(text));
}

}  // namespace

ClientResult<PublicStateDirectory> PublicStateDirectory::open(std::string path,
                                                              std::string_view label) {
  auto dir = OwnerDir::open(path);
  if (!dir) return std::unexpected(io_error(dir.error(), label));
  return PublicStateDirectory(std::move(*dir));
}

ClientResult<std::optional<std::string>> PublicStateDirectory::read_bounded(
    std::string_view name, std::size_t bound, std::string_view label) const {
  auto bytes = dir_.read_bounded(name, bound);
  if (!bytes) return std::unexpected(io_error(bytes.error(), label));
  // A missing entry is a success that holds none, kept apart from a failed read.
  // PublicModelSerialStateDir::accept relies on this to tell a first use from an unreadable state.
  if (!*bytes) return std::optional<std::string>{};
  // The text is copied into a string of its own because the buffer in bytes ends with this call.
  return std::optional<std::string>{std::string(as_text(**bytes))};
}

ClientResult<void> PublicStateDirectory::write_atomic(std::string_view name,
                                                      std::string_view content, std::size_t bound,
                                                      std::string_view label,
                                                      files::StaleTemporaries stale) const {
  auto written = dir_.write_atomic(name, as_bytes(content), bound, stale);
  if (!written) return std::unexpected(io_error(written.error(), label));
  return {};
}

ClientResult<files::FileLock> PublicStateDirectory::lock_exclusive(std::string_view name,
                                                                   std::string_view label) const {
  auto lock = dir_.lock_exclusive(name);
  if (!lock) return std::unexpected(io_error(lock.error(), label));
  // The lock passes to the caller with the handle. Callers must keep the result in a variable
  // until their last read or write, since a discarded one unlocks at once.
  return std::move(*lock);
}

}  // namespace vexo::ns
