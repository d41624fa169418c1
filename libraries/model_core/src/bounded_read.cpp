/*
 * Turns a path or a directory handle into the bytes of one regular file, refusing content that is
 * empty or above the caller's maximum. The two path readers split off the last component, open the
 * directory that holds it and end in read_entry_bounded, which examines, opens, examines again and
 * reads. No error is worded here: each failure is picked from the caller's BoundedReadFailures.
 */
#include "bounded_read.hpp"

#include <fcntl.h>

#include <filesystem>
#include <string>

namespace vexo::model::detail {
namespace {

std::unexpected<ModelError> fail(const ModelError& error) {
  return std::unexpected(error);
}

// Takes the result of opening the directory, so that both path readers report a failed open alike.
// A missing directory counts as a missing file when the caller gave an absent error.
ModelResult<Bytes> read_in(const files::Result<files::Fd>& dir, std::string_view name,
                           std::size_t maximum, const BoundedReadFailures& failures) {
  if (!dir) {
    const bool absent = dir.error().kind == files::ErrorKind::NotFound;
    return fail(absent && failures.absent ? *failures.absent : failures.unavailable);
  }
  return read_entry_bounded(*dir, name, maximum, failures);
}

}  // namespace

ModelResult<Bytes> read_entry_bounded(const files::Fd& dir, std::string_view name,
                                      std::size_t maximum, const BoundedReadFailures& failures) {
  auto examined = files::stat_entry(dir, name);
  if (!examined) {
    const bool absent = examined.error().kind == files::ErrorKind::NotFound;
    return fail(absent && failures.absent ? *failures.absent : failures.unavailable);
  }
  // The lower limit is tested before the cast, so a negative size cannot wrap to a huge one. With
  // a maximum of 100, sizes 1 and 100 pass while 0 and 101 fail.
  auto bounded = [maximum](const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_size >= 1 &&
           static_cast<std::uint64_t>(status.st_size) <= maximum;
  };
  if (!bounded(*examined)) return fail(failures.not_bounded);

  auto file = files::open_entry(dir, name, O_RDONLY);
  if (!file) return fail(failures.open_failed);
  // The entry may have been swapped since it was examined: the open descriptor decides.
  auto opened = files::stat_fd(*file);
  if (!opened) return fail(failures.read_failed);
  if (!bounded(*opened)) return fail(failures.not_bounded);

  auto bytes = files::read_to_bound(*file, maximum);
  if (!bytes) {
    return fail(bytes.error().kind == files::ErrorKind::TooLarge ? failures.changed
                                                                 : failures.read_failed);
  }
  // The size test uses the first look at the entry, so with exact_size a file replaced by one of
  // another length is refused even if the new one is within bounds.
  if (bytes->empty() ||
      (failures.exact_size && bytes->size() != static_cast<std::size_t>(examined->st_size))) {
    return fail(failures.changed);
  }
  return std::move(*bytes);
}

ModelResult<Bytes> read_path_bounded(std::string_view path, std::size_t maximum,
                                     const BoundedReadFailures& failures) {
  // For "a/b/c.json" the name is "c.json" and the parent "a/b"; for plain "c.json" the parent is
  // empty and the working directory is used.
  const std::filesystem::path full(path);
  const auto name = full.filename().string();
  if (!files::is_entry_name(name)) return fail(failures.unavailable);
  const auto parent = full.parent_path().string();
  if (parent.empty()) {
    return read_in(files::open_working_directory(), name, maximum, failures);
  }
  return read_in(files::open_directory(parent, files::Links::TrustSystemAliases), name, maximum,
                 failures);
}

ModelResult<Bytes> read_relative_bounded(const files::Fd& dir, std::string_view relative_path,
                                         std::size_t maximum, const BoundedReadFailures& failures) {
  const std::filesystem::path relative(relative_path);
  const auto name = relative.filename().string();
  if (!files::is_entry_name(name)) return fail(failures.unavailable);
  const auto parent = relative.parent_path().string();
  if (parent.empty()) return read_entry_bounded(dir, name, maximum, failures);
  return read_in(files::open_directory(dir, parent), name, maximum, failures);
}

}  // namespace vexo::model::detail
