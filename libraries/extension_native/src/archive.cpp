/*
 * Unpacks a ZIP archive held in memory into a directory and checks what came out.
 * validate_native_capsule bounds the archive's size, creates a WorkingDirectory, runs
 * extract_capsule on it, then reads the metadata and looks at the runtime file. extract_capsule
 * checks the entry count before and after libzip opens the archive, and sends the entries one by
 * one through unpack_entry, which share a running total of expanded bytes. Metadata is parsed once
 * all entries are on disk, and aliases come last because they link to unpacked files. The first
 * failure ends the call and is returned as a value; files already written stay until the
 * directory's owner removes them.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "vexo/extension_native/capsule.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/system_error.hpp"

namespace vexo::extension {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyBufferBytes = 64 * 1024;
constexpr mode_t kFileTypeMask = 0170000;
constexpr mode_t kSymlinkType = 0120000;

std::unexpected<ExtensionError> fail(std::string message) {
  return std::unexpected(native_artifact_error(std::move(message)));
}
// The error number is an argument so that callers read errno right after the failing call, before
// formatting or cleanup can change it.
std::unexpected<ExtensionError> fail_errno(std::string_view what, int error_number) {
  return fail(fmt::format("{}: {}", what, os_error_text(error_number)));
}

struct ArchiveCloser {
  // Discarding closes the archive without writing anything back. Entries have to be closed first,
  // which holds because unpack_entry's Entry ends with each call while the Archive lives in
  // extract_capsule.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// Starts at the highest byte and shifts down to the lowest: 50 4b 05 06 becomes 0x06054b50. The
// cast keeps bytes above 0x7f from being sign-extended. Nothing is bounds-checked here, so callers
// must make sure that `at + width` lies within `bytes`.
std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// The entry count that the end-of-central-directory record declares (the ZIP64 one when the
// classic field is saturated), read before the ZIP reader loads the central directory, which it
// would do whole and with memory in proportion to the count. Nothing when no record is found:
// the reader then reports the damage itself.
std::optional<std::uint64_t> declared_entry_count(std::string_view archive) {
  constexpr std::size_t kEndRecordBytes = 22;
  constexpr std::size_t kMaxCommentBytes = 0xffff;
  if (archive.size() < kEndRecordBytes) return std::nullopt;
  const std::size_t last = archive.size() - kEndRecordBytes;
  // The record is followed by a comment of at most 65535 bytes, so the search covers that window,
  // from the end backwards. For an archive of 100000 bytes `last` is 99978 and `first` is 34443;
  // for one of exactly 22 bytes only position 0 is tried.
  const std::size_t first = last > kMaxCommentBytes ? last - kMaxCommentBytes : 0;
  for (std::size_t at = last + 1; at-- > first;) {
    if (little_endian(archive, at, 4) != 0x06054b50) continue;
    std::uint64_t count = little_endian(archive, at + 10, 2);
    constexpr std::size_t kLocatorBytes = 20;
    // A 16-bit count is at most 65535, below kCapsuleMaxEntries, so only a ZIP64 count can trigger
    // the early refusal. The fallbacks below return the saturated 65535 and leave the decision to
    // the count taken after opening.
    if (count != 0xffff || at < kLocatorBytes) return count;
    const std::size_t locator = at - kLocatorBytes;
    if (little_endian(archive, locator, 4) != 0x07064b50) return count;
    const std::uint64_t record = little_endian(archive, locator + 8, 8);
    // The first comparison keeps the subtraction from wrapping; the second makes room for the
    // fixed 56 bytes of the ZIP64 record, which covers both reads that follow.
    if (record > archive.size() || archive.size() - record < 56) return count;
    if (little_endian(archive, record, 4) != 0x06064b50) return count;
    return little_endian(archive, record + 32, 8);
  }
  return std::nullopt;
}

// The entry's Unix mode as its host recorded it: Unix hosts keep it in the upper half of the
// external attributes, MS-DOS ones only a directory and a read-only flag.
std::optional<mode_t> unix_mode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &host, &attributes) != 0 ||
      attributes == 0) {
    return std::nullopt;
  }
  // For example, attributes 0x81ED0000 give 0x81ED, which is 0100755: a regular file with execute
  // bits.
  if (host == ZIP_OPSYS_UNIX) return static_cast<mode_t>(attributes >> 16);
  if (host != ZIP_OPSYS_DOS) return std::nullopt;
  mode_t mode = (attributes & 0x10) != 0 ? 040775 : 0100664;
  if ((attributes & 0x01) != 0) mode &= 0555;
  return mode;
}

ExtensionStatus create_parents(const fs::path& path, std::string_view what) {
  if (path.empty()) return {};
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail_errno(what, ec.value());
  return {};
}

// Streams one entry into a new file; an entry that yields more than its central directory
// declared is refused, since the expanded-size limit was charged with the declared size.
ExtensionStatus write_entry(zip_file_t* entry, const fs::path& destination,
                            std::uint64_t declared) {
  // O_TRUNC lets a later entry with the same path replace an earlier one, and O_NOFOLLOW refuses a
  // symlink as the last path component. The file starts without execute bits; unpack_entry adds
  // them when the entry has any.
  files::Fd out(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!out) return fail_errno("create capsule file", errno);
  std::array<char, kCopyBufferBytes> buffer{};
  std::uint64_t written = 0;
  for (;;) {
    const zip_int64_t got = zip_fread(entry, buffer.data(), buffer.size());
    if (got < 0) return fail(fmt::format("extract capsule file: {}", zip_file_strerror(entry)));
    if (got == 0) return {};
    written += static_cast<std::uint64_t>(got);
    // Tested before the chunk is written, so the file never grows past the declared size. An entry
    // that declares 10 bytes and yields 11 in its first chunk is refused with nothing written.
    if (written > declared) {
      return fail("extract capsule file: entry yields more than its declared size");
    }
    auto chunk = as_bytes(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    if (auto s = files::write_all(out, chunk); !s) {
      return fail(fmt::format("extract capsule file: {}", os_error_text(s.error().error_number)));
    }
  }
}

ExtensionStatus unpack_entry(zip_t* archive, zip_uint64_t index, const fs::path& directory,
                             std::uint64_t& total) {
  Entry entry(zip_fopen_index(archive, index, 0));
  if (!entry) {
    return fail(fmt::format("read capsule entry: {}", zip_strerror(archive)));
  }
  zip_stat_t st;
  zip_stat_init(&st);
  const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  const char* text_name = zip_get_name(archive, index, ZIP_FL_ENC_STRICT);
  if (raw_name == nullptr || text_name == nullptr || zip_stat_index(archive, index, 0, &st) != 0 ||
      (st.valid & ZIP_STAT_SIZE) == 0) {
    return fail(fmt::format("read capsule entry: {}", zip_strerror(archive)));
  }
  // The path rule sees the name's bytes as stored as well as the text they decode to: decoding
  // from code page 437 turns control bytes into symbols (ESC into a left arrow), which the text
  // alone would hide.
  if (auto stored = safe_archive_path(raw_name); !stored) return std::unexpected(stored.error());
  const std::string_view name(text_name);
  auto relative = safe_archive_path(name);
  if (!relative) return std::unexpected(relative.error());
  const auto mode = unix_mode(archive, index);
  if (mode && (*mode & kFileTypeMask) == kSymlinkType) {
    return fail("native capsule cannot contain symlinks");
  }
  // `total` starts at 0 and never passes the limit, so this subtraction cannot wrap, while adding
  // a huge declared size to `total` could overflow and slip under the limit.
  if (st.size > kCapsuleMaxExpandedBytes - total) {
    return fail("native capsule exceeds its expanded size limit");
  }
  total += st.size;
  const fs::path destination = directory / *relative;
  if (name.ends_with('/')) return create_parents(destination, "create capsule directory");
  // An archive need not list a directory before the files in it, so missing parents are created
  // here; existing ones are no error.
  if (auto s = create_parents(destination.parent_path(), "create capsule directory"); !s) return s;
  if (auto s = write_entry(entry.get(), destination, st.size); !s) return s;
  // Any execute bit turns into a plain 0755, so 0100711 also ends as 0755. check_runtime_file
  // later relies on this for the runner.
  if (mode && (*mode & 0111) != 0 && ::chmod(destination.c_str(), 0755) != 0) {
    return fail_errno("mark capsule runner executable", errno);
  }
  return {};
}

ExtensionStatus create_alias(const std::string& alias, const std::string& target,
                             const fs::path& directory) {
  auto alias_path = safe_archive_path(alias);
  if (!alias_path) return std::unexpected(alias_path.error());
  auto target_path = safe_archive_path(target);
  if (!target_path) return std::unexpected(target_path.error());
  const fs::path destination = directory / *alias_path;
  const fs::path source = directory / *target_path;
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) {
    return fail_errno("native capsule file-alias target is missing", errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return fail("native capsule file-alias target must be a regular file");
  }
  if (::stat(destination.c_str(), &st) == 0) {
    return fail("native capsule file alias collides with an archive entry");
  }
  // ENOENT is the one expected outcome. Another error, such as ENOTDIR when a parent of the alias
  // is a regular file, is reported instead of being taken for a free name.
  if (errno != ENOENT) return fail_errno("inspect file alias", errno);
  if (auto s = create_parents(destination.parent_path(), "create file-alias directory"); !s) {
    return s;
  }
  // A hard link shares the target's inode, so an alias of an executable file is executable too.
  if (::link(source.c_str(), destination.c_str()) != 0) {
    return fail_errno("materialize native capsule file alias", errno);
  }
  return {};
}

// The runner (or, for "cabi", the library) must be a regular file, a runner an executable one.
ExtensionStatus check_runtime_file(const NativeCapsuleMetadata& metadata,
                                   const fs::path& directory) {
  if (metadata.runtime == "python") return {};
  const bool library = metadata.runtime == "cabi";
  // Neither optional is tested here: callers must pass metadata with `library` set for "cabi" and
  // `runner` set for every other runtime except "python".
  const std::string& relative = library ? *metadata.library : *metadata.runner;
  struct stat st {};
  if (::stat((directory / relative).c_str(), &st) != 0) {
    return fail_errno(library ? "read native C ABI library" : "read native runner", errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(library ? "native C ABI library is not a regular file"
                        : "native runner is not a regular file");
  }
  if (!library && (st.st_mode & 0111) == 0) return fail("native runner is not executable");
  return {};
}

// The working directory, removed with everything in it however the call ends.
class WorkingDirectory {
 public:
  static ExtensionResult<WorkingDirectory> create() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return fail_errno("create capsule directory", ec.value());
    std::string pattern = (base / "vexo-native-validate-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so `pattern` holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return fail_errno("create capsule directory", errno);
    return WorkingDirectory(fs::path(pattern));
  }
  WorkingDirectory(WorkingDirectory&& other) noexcept : path_(std::move(other.path_)) {
    // A moved-from path has an unspecified value. Clearing it makes the old object's destructor do
    // nothing, so the directory is not deleted while the new owner still uses it.
    other.path_.clear();
  }
  WorkingDirectory& operator=(WorkingDirectory&&) = delete;
  ~WorkingDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit WorkingDirectory(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

}  // namespace

ExtensionStatus extract_capsule(std::string_view archive, const fs::path& directory) {
  const auto invalid_count = [] { return fail("native capsule has an invalid entry count"); };
  if (auto declared = declared_entry_count(archive); declared && *declared > kCapsuleMaxEntries) {
    return invalid_count();
  }
  zip_error_t error;
  zip_error_init(&error);
  // The 0 means libzip neither copies nor frees the buffer, so the bytes behind `archive` must
  // outlive `zip`.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* opened = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (opened == nullptr) {
    // A successful open hands the source to the archive; after a failed one it still belongs to
    // this function.
    if (source != nullptr) zip_source_free(source);
    auto message = fmt::format("open native capsule: {}", zip_error_strerror(&error));
    zip_error_fini(&error);
    return fail(std::move(message));
  }
  zip_error_fini(&error);
  Archive zip(opened);
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  // Needed besides the early check, which passes when no end record was found and sees only the
  // declared number. An archive without entries is refused here as well.
  if (count <= 0 || static_cast<std::uint64_t>(count) > kCapsuleMaxEntries) return invalid_count();
  std::uint64_t total = 0;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    if (auto s = unpack_entry(zip.get(), index, directory, total); !s) return s;
  }
  auto metadata = parse_metadata(directory);
  if (!metadata) return std::unexpected(metadata.error());
  // With all entries unpacked, create_alias can detect a collision with any of them. Links are
  // made in key order, so a target has to exist by the time its alias is reached.
  for (const auto& [alias, target] : metadata->file_aliases) {
    if (auto s = create_alias(alias, target, directory); !s) return s;
  }
  return {};
}

ExtensionResult<NativeCapsuleMetadata> validate_native_capsule(std::string_view archive) {
  if (archive.size() > kCapsuleMaxArchiveBytes) {
    return fail("native capsule exceeds its compressed size limit");
  }
  auto working = WorkingDirectory::create();
  if (!working) return std::unexpected(working.error());
  if (auto s = extract_capsule(archive, working->path()); !s) return std::unexpected(s.error());
  // extract_capsule returns only a status, so the metadata is read again while the directory still
  // exists; `working` removes it on every return from here.
  auto metadata = parse_metadata(working->path());
  if (!metadata) return metadata;
  if (auto s = check_runtime_file(*metadata, working->path()); !s) {
    return std::unexpected(s.error());
  }
  return metadata;
}

}  // namespace vexo::extension
