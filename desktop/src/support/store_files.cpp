/*
 * Reads and replaces a store's journal file under an exclusive lock. A caller first gets a
 * HeldStore from hold_store, then passes it to read_journal and publish_journal, which work
 * relative to its open directory handle. Files are written to a temporary, synced and renamed into
 * place, so a reader sees the old content or the new. Failures come back as text built from the
 * prefixes the caller supplies.
 */
#include "support/store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "vexo/foundation/system_error.hpp"

namespace vexo::desktop {
namespace {

std::string with_errno(std::string_view prefix, int error_number) {
  return std::string(prefix) + os_error_description(error_number);
}

// With a status taken by lstat, a symbolic link is neither kind and so fails for both.
bool is_kind(const struct stat& status, EntryKind kind) {
  return kind == EntryKind::Directory ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
}

// A missing entry passes, because callers run this before the step that creates or opens it. An
// entry of the wrong kind gets the not_regular text without a system cause.
std::expected<void, std::string> judge(const files::Result<struct stat>& status, EntryKind kind,
                                       const ProfileStoreTexts& texts) {
  if (!status && status.error().kind == files::ErrorKind::NotFound) return {};
  if (!status) return std::unexpected(with_cause(texts.inspect, status.error()));
  if (!is_kind(*status, kind)) return std::unexpected(std::string(texts.not_regular));
  return {};
}

// A directory opened by path: the ancestors as the system resolves them, the last component
// without following a link.
files::Result<files::Fd> open_directory_path(const std::filesystem::path& path, bool follow) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  files::Fd fd(::open(path.c_str(), flags));
  if (!fd) return std::unexpected(files::system_error("open", errno));
  return fd;
}

}  // namespace

std::string error_cause(const files::Error& error) {
  return files::error_description(error);
}

std::string with_cause(std::string_view prefix, const files::Error& error) {
  return std::string(prefix) + error_cause(error);
}

std::expected<void, std::string> check_entry(const files::Fd& dir, std::string_view name,
                                             EntryKind kind, const ProfileStoreTexts& texts) {
  return judge(files::stat_entry(dir, name), kind, texts);
}

std::expected<void, std::string> check_path(const std::filesystem::path& path, EntryKind kind,
                                            const ProfileStoreTexts& texts) {
  // lstat looks at the link itself, so a link at the path is refused even when it leads to an
  // entry of the right kind.
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return judge(std::unexpected(files::system_error("lstat", errno)), kind, texts);
  }
  return judge(status, kind, texts);
}

// Takes the result of an open instead of doing the open, so that read_journal can first sort out a
// missing file. The kind is checked again on the handle, since the entry may have changed after an
// earlier check by name.
std::expected<files::Fd, std::string> checked_open(files::Result<files::Fd> fd, EntryKind kind,
                                                   std::string_view prefix,
                                                   const ProfileStoreTexts& texts) {
  if (!fd) {
    const auto& error = fd.error();
    // Opening a directory for writing fails with EISDIR, so for a file this is a wrong kind of
    // entry and not a system failure.
    if (error.kind == files::ErrorKind::SymbolicLink ||
        (kind == EntryKind::File && error.error_number == EISDIR)) {
      return std::unexpected(std::string(texts.not_regular));
    }
    return std::unexpected(with_cause(prefix, error));
  }
  auto status = files::stat_fd(*fd);
  if (!status) return std::unexpected(with_cause(prefix, status.error()));
  if (!is_kind(*status, kind)) return std::unexpected(std::string(texts.not_regular));
  return std::move(*fd);
}

std::expected<files::Fd, std::string> open_checked(const files::Fd& dir, std::string_view name,
                                                   int flags, mode_t mode, EntryKind kind,
                                                   std::string_view prefix,
                                                   const ProfileStoreTexts& texts) {
  return checked_open(files::open_entry(dir, name, flags, mode), kind, prefix, texts);
}

std::expected<HeldStore, std::string> hold_store(const std::filesystem::path& directory,
                                                 const ProfileStoreFiles& files,
                                                 const ProfileStoreTexts& texts) {
  if (auto checked = check_path(directory, EntryKind::Directory, texts); !checked) {
    return std::unexpected(checked.error());
  }
  struct stat status {};
  // Must be noted before create_directories, which succeeds whether or not the directory was
  // there.
  const bool existed = ::lstat(directory.c_str(), &status) == 0;
  std::error_code created;
  std::filesystem::create_directories(directory, created);
  if (created) return std::unexpected(with_errno(texts.create, created.value()));
  // A new directory's entry lives in its parent, so the parent is synced for the entry to survive
  // a crash. A failed sync is folded into `parent`, so one check below reports both failures.
  if (!existed) {
    auto parent = open_directory_path(directory.parent_path(), true);
    if (parent) {
      if (auto synced = files::sync(*parent); !synced) parent = std::unexpected(synced.error());
    }
    if (!parent) return std::unexpected(with_cause(texts.persist_parent, parent.error()));
  }
  auto opened = open_directory_path(directory, false);
  if (!opened) {
    // With O_NOFOLLOW and O_DIRECTORY, these two numbers mean that the last component is a link or
    // not a directory.
    if (opened.error().error_number == ELOOP || opened.error().error_number == ENOTDIR) {
      return std::unexpected(std::string(texts.not_regular));
    }
    return std::unexpected(with_cause(texts.persist_parent, opened.error()));
  }
  if (auto checked = check_entry(*opened, files.lock_name, EntryKind::File, texts); !checked) {
    return std::unexpected(checked.error());
  }
  auto lock_file = open_checked(*opened, files.lock_name, O_RDWR | O_CREAT, files.lock_mode,
                                EntryKind::File, texts.open_lock, texts);
  if (!lock_file) return std::unexpected(lock_file.error());
  // Waits without a time limit for another holder. The lock sits on a file of its own because
  // publishing replaces the journal by rename, and a lock on the replaced file would not hold back
  // someone who opens the new one.
  auto held =
      files::lock_file(std::move(*lock_file), files::LockMode::Exclusive, files::LockWait::Block);
  if (!held) return std::unexpected(with_cause(texts.take_lock, held.error()));
  return HeldStore{std::move(*opened), std::move(*held)};
}

std::expected<std::optional<Bytes>, std::string> read_journal(const HeldStore& store,
                                                              const ProfileStoreFiles& files,
                                                              const ProfileStoreTexts& texts) {
  const auto& dir = store.directory;
  if (auto checked = check_entry(dir, files.journal_name, EntryKind::File, texts); !checked) {
    return std::unexpected(checked.error());
  }
  auto fd = files::open_entry(dir, files.journal_name, O_RDONLY);
  // No journal yet gives an empty optional, which differs from an empty journal file, whose result
  // is zero bytes.
  if (!fd && fd.error().kind == files::ErrorKind::NotFound) return std::optional<Bytes>();
  auto file = checked_open(std::move(fd), EntryKind::File, texts.open_journal, texts);
  if (!file) return std::unexpected(file.error());
  auto status = files::stat_fd(*file);
  if (!status) return std::unexpected(with_cause(texts.journal_size, status.error()));
  // Refuses an oversized file before reading it; a size equal to the bound is accepted. The read
  // below is bounded as well, since the file may grow after this check.
  if (static_cast<std::uint64_t>(status->st_size) > files.journal_bound) {
    return std::unexpected(std::string(texts.too_large));
  }
  auto bytes = files::read_to_bound(*file, files.journal_bound);
  if (!bytes && bytes.error().kind == files::ErrorKind::TooLarge) {
    return std::unexpected(std::string(texts.too_large));
  }
  if (!bytes) return std::unexpected(with_cause(texts.read_journal, bytes.error()));
  return std::optional<Bytes>(std::move(*bytes));
}

// The temporary is created in the target's own directory, so the rename stays within one file
// system. Its content is synced before the rename; otherwise a crash could leave the final name on
// incomplete data. Syncing the directory is left to the caller.
std::expected<void, PlaceFailure> place_file(const files::Fd& dir, std::string_view name,
                                             ByteView content, mode_t mode, Placement placement) {
  using Step = PlaceFailure::Step;
  auto temporary = files::create_temporary(dir, name, mode);
  if (!temporary) return std::unexpected(PlaceFailure{Step::CreateTemporary, temporary.error()});
  // The result of the removal is ignored so that the caller gets the error of the step that
  // failed.
  auto fail = [&](Step step, files::Error error) {
    (void)files::remove_entry(dir, temporary->name);
    return std::unexpected(PlaceFailure{step, std::move(error)});
  };
  if (auto written = files::write_all(temporary->fd, content); !written) {
    return fail(Step::Write, written.error());
  }
  if (auto synced = files::sync(temporary->fd); !synced) return fail(Step::Flush, synced.error());
  temporary->fd.reset();
  // Replace overwrites an existing entry, while the other placement fails with Step::Rename when
  // the name is taken.
  auto renamed = placement == Placement::Replace
                     ? files::rename_entry(dir, temporary->name, name)
                     : files::rename_no_replace(dir, temporary->name, name);
  if (!renamed) return fail(Step::Rename, renamed.error());
  return {};
}

std::string_view placement_prefix(PlaceFailure::Step step, const PlacementTexts& texts) {
  using Step = PlaceFailure::Step;
  switch (step) {
    case Step::CreateTemporary:
      return texts.create_temporary;
    case Step::Write:
      return texts.write_temporary;
    case Step::Flush:
      return texts.flush_temporary;
    case Step::Rename:
      break;
  }
  return texts.replace;
}

std::string placement_failure_text(const PlaceFailure& failure, const PlacementTexts& texts) {
  return with_cause(placement_prefix(failure.step, texts), failure.error);
}

// Relies on the lock inside `store`: clearing left-over temporaries could otherwise delete one
// that another writer is still filling. The size is checked first, so content over the bound
// changes nothing on disk.
std::expected<void, std::string> publish_journal(const HeldStore& store, std::string_view content,
                                                 const ProfileStoreFiles& files,
                                                 const ProfileStoreTexts& texts) {
  if (content.size() > files.journal_bound) return std::unexpected(std::string(texts.too_large));
  // Best effort: a left-over that cannot be removed must not stop the write.
  (void)files::remove_stale_temporaries(store.directory, files.journal_name,
                                        files::StaleTemporaries::RemoveAll);
  auto placed =
      place_file(store.directory, files.journal_name, as_bytes(content), 0600, Placement::Replace);
  if (!placed) return std::unexpected(placement_failure_text(placed.error(), texts.placement));
  // Makes the rename itself durable. An error from here does not mean the old journal is still in
  // place, because the new one already has its name.
  if (auto synced = files::sync(store.directory); !synced) {
    return std::unexpected(with_cause(texts.persist_directory, synced.error()));
  }
  return {};
}

// Parses an object with exactly the keys "version" and "records" and returns the version;
// `read_records` consumes the records value from the same reader. The keys may come in either
// order, so `read_records` can run before the version is known and must not depend on it.
json::Result<std::uint32_t> read_journal_object(
    std::string_view text, const std::function<json::Result<void>(json::Reader&)>& read_records) {
  static constexpr std::array<std::string_view, 2> kKeys = {"version", "records"};
  json::Reader reader(text);
  if (reader.peek() != '{') return std::unexpected(reader.invalid_type("struct Journal"));
  if (auto entered = reader.enter_object(); !entered) return std::unexpected(entered.error());
  std::uint32_t version = 0;
  std::array<bool, 2> seen{};
  std::string_view key;
  for (;;) {
    auto more = reader.next_key(key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    // The index doubles as the key's identity: "version" gives 0, "records" gives 1, and an
    // unknown key gives 2, the size of the table.
    const auto at = std::ranges::find(kKeys, key) - kKeys.begin();
    if (at == static_cast<std::ptrdiff_t>(kKeys.size())) {
      return std::unexpected(json::detail::unknown_field(reader, key, kKeys.data(), kKeys.size()));
    }
    // A repeated key is refused before its value is read, so `read_records` runs at most once.
    if (seen[at]) return std::unexpected(json::detail::duplicate_field(reader, key));
    seen[at] = true;
    if (auto colon = reader.read_colon(); !colon) return std::unexpected(colon.error());
    if (at == 0) {
      auto read = json::read<std::uint32_t>(reader);
      if (!read) return std::unexpected(std::move(read.error()));
      version = *read;
    } else if (auto records = read_records(reader); !records) {
      return std::unexpected(std::move(records.error()));
    }
  }
  reader.close_object();
  // Reports the first absent key in table order: an empty object fails on "version", and one
  // holding just a version fails on "records".
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (!seen[i]) return std::unexpected(json::detail::missing_field(reader, kKeys[i]));
  }
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return version;
}

}  // namespace vexo::desktop
