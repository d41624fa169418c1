#include "updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "vexo/foundation/files.hpp"
#include "vexo/foundation/system_error.hpp"

namespace vexo::desktop::updater {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kStagingInfix = ".update-";
constexpr std::string_view kPreviousSuffix = ".previous";
constexpr std::size_t kReadBlockBytes = 64 * 1024;
// What an installed file or directory may keep of the archive's permission bits: no set-id
// or sticky bits, nothing writable by group or others.
constexpr mode_t kKeptPermissions = 0755;

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The installation directory as a plain absolute path without a trailing slash.
fs::path plain(const fs::path& directory) {
  auto out = fs::absolute(directory).lexically_normal();
  if (!out.has_filename()) out = out.parent_path();
  return out;
}

std::string sibling_name(const fs::path& installation_dir, std::string_view suffix) {
  return "." + installation_dir.filename().string() + std::string(suffix);
}

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

// Unpacks every entry of `reader` below `staged`, refusing any entry that could land outside
// it: the checks run before libarchive writes anything for the entry.
class Unpacker {
 public:
  Unpacker(const fs::path& staged, const UnpackLimits& limits) : staged_(staged), limits_(limits) {}

  std::expected<void, std::string> run(archive* reader, archive* writer) {
    archive_entry* entry = nullptr;
    while (true) {
      int status = archive_read_next_header(reader, &entry);
      if (status == ARCHIVE_EOF) return {};
      if (status != ARCHIVE_OK) {
        return std::unexpected(fmt::format("the archive cannot be read: {}", archive_text(reader)));
      }
      if (++entries_ > limits_.max_entries) {
        return std::unexpected(
            fmt::format("the archive holds more than {} entries", limits_.max_entries));
      }
      if (auto done = unpack_entry(reader, writer, entry); !done) return done;
    }
  }

 private:
  std::expected<void, std::string> unpack_entry(archive* reader, archive* writer,
                                                archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr) return std::unexpected(std::string("an archive entry has no name"));
    auto path = checked_entry_path(name);
    if (!path) return std::unexpected(path.error());
    auto refuse = [&](std::string_view why) {
      return std::unexpected(fmt::format("the archive entry `{}` {}", *path, why));
    };
    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr) return refuse("is a hard link");
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return refuse("is not a file, a directory or a symbolic link");
    }
    if (path->empty()) {
      if (type == AE_IFDIR) return {};  // the archive's own top directory, "./"
      return std::unexpected(fmt::format("the archive entry `{}` has no name", name));
    }
    // A second entry of a path would be written over the first, or skipped without a word.
    if (!unpacked_.insert(*path).second) return refuse("appears more than once");
    if (passes_through_link(*path)) return refuse("lies behind a symbolic link");
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(*path, target)) {
        return refuse("links outside the installation");
      }
      links_.insert(*path);
    }
    if (type == AE_IFREG) {
      // Holes take no room in the archive but their whole length in a file system that cannot
      // keep them, and a release has no use for them.
      if (archive_entry_sparse_count(entry) > 0) return refuse("is a sparse file");
      if (auto charged = charge(entry); !charged) return charged;
    }
    auto mode = archive_entry_perm(entry) & kKeptPermissions;
    archive_entry_set_perm(entry, type == AE_IFDIR ? (mode | 0700) : (mode | 0600));
    archive_entry_copy_pathname(entry, (staged_ / *path).c_str());
    if (archive_write_header(writer, entry) != ARCHIVE_OK) {
      return refuse(fmt::format("cannot be written: {}", archive_text(writer)));
    }
    if (type == AE_IFREG) {
      if (auto copied = copy_data(reader, writer); !copied) return copied;
    }
    if (archive_write_finish_entry(writer) != ARCHIVE_OK) {
      return refuse(fmt::format("cannot be written: {}", archive_text(writer)));
    }
    return {};
  }

  // The file's declared size counts against the limit before any of it is written, so that
  // staging never holds more than the limit, not even for a moment; the reader then yields no
  // more than that size for the entry.
  std::expected<void, std::string> charge(archive_entry* entry) {
    const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    const auto size = static_cast<std::uint64_t>(std::max<la_int64_t>(declared, 0));
    if (size > limits_.max_total_bytes - total_bytes_) {
      return std::unexpected(
          fmt::format("the archive unpacks to more than {} bytes", limits_.max_total_bytes));
    }
    total_bytes_ += size;
    return {};
  }

  std::expected<void, std::string> copy_data(archive* reader, archive* writer) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int status;
    while ((status = archive_read_data_block(reader, &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
        return std::unexpected(fmt::format("unpacking failed: {}", archive_text(writer)));
      }
    }
    if (status != ARCHIVE_EOF) {
      return std::unexpected(fmt::format("the archive cannot be read: {}", archive_text(reader)));
    }
    return {};
  }

  // Whether a directory on the way to `path` is a link made by an earlier entry: writing
  // through it would resolve outside what the link checks saw.
  bool passes_through_link(std::string_view path) const {
    for (auto slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      if (links_.contains(std::string(path.substr(0, slash)))) return true;
    }
    return links_.contains(std::string(path));
  }

  fs::path staged_;
  UnpackLimits limits_;
  std::uint64_t entries_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::set<std::string, std::less<>> links_;
  std::set<std::string, std::less<>> unpacked_;
};

std::expected<void, std::string> unpack_into(const fs::path& archive_path, const fs::path& staged,
                                             const UnpackLimits& limits) {
  std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
  std::unique_ptr<archive, WriterFree> writer(archive_write_disk_new());
  if (!reader || !writer) return std::unexpected(std::string("the archive reader is unavailable"));
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), kReadBlockBytes) !=
      ARCHIVE_OK) {
    return std::unexpected(
        fmt::format("the archive cannot be opened: {}", archive_text(reader.get())));
  }
  Unpacker unpacker(staged, limits);
  if (auto done = unpacker.run(reader.get(), writer.get()); !done) return done;
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return std::unexpected(fmt::format("unpacking failed: {}", archive_text(writer.get())));
  }
  return {};
}

bool is_executable_file(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         (status.st_mode & S_IXUSR) != 0;
}

}  // namespace

std::expected<std::string, std::string> checked_entry_path(std::string_view pathname) {
  if (pathname.empty()) return std::unexpected(std::string("an archive entry has no name"));
  if (pathname.starts_with('/')) {
    return std::unexpected(fmt::format("the archive entry `{}` is an absolute path", pathname));
  }
  std::string out;
  for (auto part : components(pathname)) {
    if (part == "..") {
      return std::unexpected(fmt::format("the archive entry `{}` leaves its directory", pathname));
    }
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

bool link_stays_inside(std::string_view entry_path, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  // ".." only leads: the link's own directory is a real one, so climbing from it is plain
  // counting, and what follows only descends.
  auto depth = static_cast<std::ptrdiff_t>(components(entry_path).size()) - 1;
  bool descending = false;
  for (auto part : components(target)) {
    if (part == "..") {
      if (descending || --depth < 0) return false;
    } else {
      descending = true;
    }
  }
  return true;
}

fs::path previous_installation(const fs::path& installation_dir) {
  auto dir = plain(installation_dir);
  return dir.parent_path() / sibling_name(dir, kPreviousSuffix);
}

std::expected<fs::path, std::string> unpack_beside(const fs::path& archive,
                                                   const fs::path& installation_dir,
                                                   std::string_view executable_name,
                                                   const UnpackLimits& limits) {
  auto dir = plain(installation_dir);
  auto pattern = (dir.parent_path() / (sibling_name(dir, kStagingInfix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(fmt::format("the update cannot be unpacked: {}", os_error_text(errno)));
  }
  fs::path staged(pattern);
  auto unpacked = unpack_into(archive, staged, limits);
  if (unpacked && !is_executable_file(staged / executable_name)) {
    unpacked = std::unexpected(fmt::format("the update holds no executable `{}`", executable_name));
  }
  std::error_code ignored;
  if (!unpacked) {
    fs::remove_all(staged, ignored);
    return std::unexpected(unpacked.error());
  }
  fs::permissions(staged, fs::perms(kKeptPermissions), ignored);
  return staged;
}

std::expected<void, std::string> swap_in(const fs::path& staged, const fs::path& installation_dir) {
  auto dir = plain(installation_dir);
  struct stat status {};
  if (::lstat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return std::unexpected(std::string("the installation is not a directory"));
  }
  auto previous = previous_installation(dir);
  std::error_code ignored;
  fs::remove_all(previous, ignored);
  auto refused = [](const files::Error& error) {
    return std::unexpected(
        fmt::format("the update cannot be swapped in: {}", files::error_text(error)));
  };
  // The parent is reached as the path always was, links on the way included; every rename
  // then works on that one directory.
  files::Fd parent(::open(dir.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    auto error = files::system_error("open", errno);
    fs::remove_all(staged, ignored);
    return refused(error);
  }
  const auto staged_name = plain(staged).filename().string();
  const auto installed_name = dir.filename().string();
  if (auto exchanged = files::exchange_entries(parent, staged_name, installed_name); !exchanged) {
    fs::remove_all(staged, ignored);
    return refused(exchanged.error());
  }
  // `staged` now names the replaced installation.
  if (auto moved = files::rename_entry(parent, staged_name, previous.filename().string()); !moved) {
    // Exchanged back, `staged` holds the update again and can go; otherwise it holds the
    // previous installation, which the next start clears away like any leftover.
    if (files::exchange_entries(parent, staged_name, installed_name)) {
      fs::remove_all(staged, ignored);
    }
    return refused(moved.error());
  }
  return {};
}

void remove_update_leftovers(const fs::path& installation_dir) {
  auto dir = plain(installation_dir);
  std::error_code error;
  const auto staging_prefix = sibling_name(dir, kStagingInfix);
  const auto previous = sibling_name(dir, kPreviousSuffix);
  std::vector<fs::path> leftovers;
  for (const auto& entry : fs::directory_iterator(dir.parent_path(), error)) {
    auto name = entry.path().filename().string();
    if (name == previous || name.starts_with(staging_prefix)) leftovers.push_back(entry.path());
  }
  for (const auto& leftover : leftovers) fs::remove_all(leftover, error);
}

}  // namespace vexo::desktop::updater
