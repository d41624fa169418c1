#include "vexo/foundation/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/random.hpp"
#include "vexo/foundation/system_error.hpp"

namespace vexo::files {

namespace {

constexpr int kEntryFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
constexpr std::size_t kReadChunkBytes = 64 * 1024;
constexpr std::size_t kDigestChunkBytes = 1024 * 1024;
// Small enough that a chunk just read is still in the cache when it is hashed.
constexpr std::size_t kHashChunkBytes = 256 * 1024;
constexpr std::size_t kTemporaryRandomBytes = 8;
constexpr std::string_view kTemporarySuffix = ".tmp";

ErrorKind kind_of(int error_number) {
  switch (error_number) {
    case ENOENT:
      return ErrorKind::NotFound;
    case ELOOP:
      return ErrorKind::SymbolicLink;
    case ENOTDIR:
      return ErrorKind::NotDirectory;
    case EISDIR:
    case ENXIO:  // opening a socket
      return ErrorKind::NotRegular;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorKind::AlreadyExists;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::Permission;
    case ENAMETOOLONG:
      return ErrorKind::InvalidName;
    case EWOULDBLOCK:
      return ErrorKind::Busy;
    default:
      return ErrorKind::Io;
  }
}

Error refusal(ErrorKind kind, std::string_view message) {
  return {kind, 0, std::string(message)};
}

Error invalid_name() {
  return refusal(ErrorKind::InvalidName, "unsafe file name");
}

// Null-terminated copy of a name already checked to hold no NUL byte: on the stack when it fits
// the longest name the system takes (a file's open should not cost an allocation), else on the
// heap, for the system to refuse.
class CName {
 public:
  explicit CName(std::string_view name) {
    if (name.size() < inline_.size()) {
      std::memcpy(inline_.data(), name.data(), name.size());
      inline_[name.size()] = '\0';
    } else {
      heap_.assign(name);
    }
  }
  CName(const CName&) = delete;
  CName& operator=(const CName&) = delete;
  const char* c_str() const { return heap_.empty() ? inline_.data() : heap_.c_str(); }

 private:
  std::array<char, 256> inline_;
  std::string heap_;
};

CName c_name(std::string_view name) {
  return CName(name);
}

struct SplitPath {
  std::vector<std::string_view> parents;
  std::string_view last;
};

}  // namespace

Result<std::vector<std::string_view>> path_components(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(invalid_name());
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(invalid_name());
    out.push_back(part);
  }
  return out;
}

namespace {

Result<SplitPath> split_file_path(std::string_view path) {
  if (path.ends_with('/')) return std::unexpected(invalid_name());
  auto parts = path_components(path);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return std::unexpected(invalid_name());
  SplitPath split{.parents = std::move(*parts), .last = {}};
  split.last = split.parents.back();
  split.parents.pop_back();
  return split;
}

Result<Fd> duplicate(const Fd& fd) {
  const int copy = fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(system_error("dup", errno));
  return Fd(copy);
}

Result<Fd> open_directory_at_depth(const Fd& dir, std::string_view name, Links links, int depth);

Result<Fd> walk_directories(const Fd& root, const std::vector<std::string_view>& parts,
                            Links links = Links::Refuse, int depth = 0) {
  auto current = duplicate(root);
  for (auto part : parts) {
    if (!current) break;
    current = open_directory_at_depth(*current, part, links, depth);
  }
  return current;
}

bool is_trusted_alias_home(const struct stat& dir) {
  return dir.st_uid == 0 && S_ISDIR(dir.st_mode) && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool same_link(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mode == b.st_mode && a.st_uid == b.st_uid;
}

constexpr std::size_t kLinkTargetBufferBytes = 4096;

// Reads the target of a trusted alias, refusing it if the link changed meanwhile.
Result<std::string> trusted_alias_target(const Fd& dir, std::string_view name,
                                         const struct stat& link) {
  std::array<char, kLinkTargetBufferBytes> buffer{};
  const auto path = c_name(name);
  const auto length = ::readlinkat(dir.get(), path.c_str(), buffer.data(), buffer.size());
  if (length < 0) return std::unexpected(system_error("readlinkat", errno));
  if (length == 0 || static_cast<std::size_t>(length) >= buffer.size()) {
    return std::unexpected(refusal(ErrorKind::Permission, "alias target has an unsafe length"));
  }
  auto again = stat_entry(dir, name);
  if (!again) return std::unexpected(again.error());
  if (!same_link(link, *again)) {
    return std::unexpected(refusal(ErrorKind::Permission, "alias changed while being read"));
  }
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

Result<Fd> follow_trusted_alias(const Fd& dir, std::string_view name, int depth, Error first) {
  auto home = stat_fd(dir);
  if (!home) return std::unexpected(home.error());
  if (!is_trusted_alias_home(*home) || !is_entry_name(name)) return std::unexpected(first);
  auto link = stat_entry(dir, name);
  if (!link) return std::unexpected(link.error());
  if (!S_ISLNK(link->st_mode) || link->st_uid != 0) return std::unexpected(first);
  auto target = trusted_alias_target(dir, name, *link);
  if (!target) return std::unexpected(target.error());
  if (depth >= kMaxTrustedAliases) {
    return std::unexpected(refusal(ErrorKind::Permission, "too many aliases in a chain"));
  }
  auto parts = path_components(*target);
  if (!parts) return std::unexpected(parts.error());
  auto start = target->starts_with('/') ? open_root() : duplicate(dir);
  if (!start) return start;
  return walk_directories(*start, *parts, Links::TrustSystemAliases, depth + 1);
}

Result<Fd> open_directory_at_depth(const Fd& dir, std::string_view name, Links links, int depth) {
  auto opened = open_entry(dir, name, O_RDONLY | O_DIRECTORY);
  if (opened || links == Links::Refuse) return opened;
  return follow_trusted_alias(dir, name, depth, std::move(opened.error()));
}

Result<Fd> start_of(std::string_view path) {
  return path.starts_with('/') ? open_root() : open_working_directory();
}

// Runs `operation` on the parent directory of a path given as text.
template <class Operation>
auto on_path(std::string_view path, Operation operation)
    -> decltype(operation(std::declval<const Fd&>(), path)) {
  auto start = start_of(path);
  if (!start) return std::unexpected(start.error());
  return operation(*start, path);
}

Result<void> fill_temporary(const Fd& fd, ByteView content, mode_t mode) {
  if (auto result = set_mode(fd, mode); !result) return result;
  if (auto result = write_all(fd, content); !result) return result;
  return sync(fd);
}

enum class Placement { Replace, NoReplace };

Result<void> place(const Fd& root, std::string_view relative_path, ByteView content, mode_t mode,
                   Placement placement, StaleTemporaries stale) {
  auto split = split_file_path(relative_path);
  if (!split) return std::unexpected(split.error());
  auto dir = walk_directories(root, split->parents);
  if (!dir) return std::unexpected(dir.error());
  // Best effort: a left-over that cannot be removed must not stop the write that would have
  // removed it.
  (void)remove_stale_temporaries(*dir, split->last, stale);
  auto temporary = create_temporary(*dir, split->last, mode);
  if (!temporary) return std::unexpected(temporary.error());
  auto result = fill_temporary(temporary->fd, content, mode);
  if (result) {
    result = placement == Placement::Replace
                 ? rename_entry(*dir, temporary->name, split->last)
                 : rename_no_replace(*dir, temporary->name, split->last);
  }
  if (!result) {
    (void)remove_entry(*dir, temporary->name);
    return result;
  }
  return sync(*dir);
}

}  // namespace

Error system_error(std::string_view operation, int error_number) {
  std::string message(operation);
  message += ": ";
  message += os_error_description(error_number);
  return {kind_of(error_number), error_number, std::move(message)};
}

std::string error_description(const Error& error) {
  return error.error_number != 0 ? os_error_description(error.error_number) : error.message;
}

std::string error_text(const Error& error) {
  return error.error_number != 0 ? os_error_text(error.error_number) : error.message;
}

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool is_entry_name(std::string_view name) {
  // Two searches for one character each: find_first_of with a set looks each character of the
  // name up in the set, some 500 instructions for a 20-character name on every file opened.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<Fd> open_entry(const Fd& dir, std::string_view name, int flags, mode_t mode) {
  if (!is_entry_name(name)) return std::unexpected(invalid_name());
  const auto path = c_name(name);
  const int fd = ::openat(dir.get(), path.c_str(), flags | kEntryFlags, mode);
  if (fd >= 0) return Fd(fd);
  const int error_number = errno;
  if (error_number == ENOTDIR && (flags & O_DIRECTORY) != 0) {
    auto status = stat_entry(dir, name);
    if (status && S_ISLNK(status->st_mode)) {
      return std::unexpected(Error{ErrorKind::SymbolicLink, ELOOP, "openat: symbolic link"});
    }
  }
  return std::unexpected(system_error("openat", error_number));
}

Result<struct stat> stat_entry(const Fd& dir, std::string_view name) {
  if (!is_entry_name(name)) return std::unexpected(invalid_name());
  const auto path = c_name(name);
  struct stat status {};
  if (::fstatat(dir.get(), path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(system_error("fstatat", errno));
  }
  return status;
}

Result<struct stat> stat_fd(const Fd& fd) {
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(system_error("fstat", errno));
  return status;
}

Result<Fd> open_root() {
  const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(system_error("open /", errno));
  return Fd(fd);
}

Result<Fd> open_working_directory() {
  const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(system_error("open .", errno));
  return Fd(fd);
}

Result<Fd> open_directory_entry(const Fd& dir, std::string_view name, Links links) {
  return open_directory_at_depth(dir, name, links, 0);
}

Result<Fd> open_directory(const Fd& root, std::string_view relative_path, Links links) {
  auto parts = path_components(relative_path);
  if (!parts) return std::unexpected(parts.error());
  return walk_directories(root, *parts, links);
}

Result<Fd> open_directory(std::string_view path, Links links) {
  return on_path(path, [links](const Fd& start, std::string_view p) {
    return open_directory(start, p, links);
  });
}

Result<Fd> open_regular(const Fd& root, std::string_view relative_path) {
  auto split = split_file_path(relative_path);
  if (!split) return std::unexpected(split.error());
  auto dir = walk_directories(root, split->parents);
  if (!dir) return std::unexpected(dir.error());
  auto file = open_entry(*dir, split->last, O_RDONLY);
  if (!file) return file;
  auto status = stat_fd(*file);
  if (!status) return std::unexpected(status.error());
  if (!S_ISREG(status->st_mode)) {
    return std::unexpected(refusal(ErrorKind::NotRegular, "not a regular file"));
  }
  return file;
}

Result<Fd> open_regular(std::string_view path) {
  return on_path(path, [](const Fd& start, std::string_view p) { return open_regular(start, p); });
}

Result<Bytes> read_to_bound(const Fd& file, std::size_t bound) {
  const std::size_t limit = bound == std::numeric_limits<std::size_t>::max() ? bound : bound + 1;
  // The size is only a hint (the file may change); one byte past it lets the usual case see end
  // of file in the first buffer without growing it.
  std::size_t initial = kReadChunkBytes;
  if (auto status = stat_fd(file); status && status->st_size >= 0) {
    initial = std::min(static_cast<std::size_t>(status->st_size), bound) + 1;
  }
  Bytes out(std::min(initial, limit));
  std::size_t total = 0;
  while (total < limit) {
    if (total == out.size()) out.resize(std::min(limit, std::max(out.size() * 2, kReadChunkBytes)));
    const auto got = ::read(file.get(), out.data() + total, out.size() - total);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error("read", errno));
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  out.resize(total);
  if (total > bound) return std::unexpected(refusal(ErrorKind::TooLarge, "file exceeds its bound"));
  return out;
}

Result<FileDigest> sha256_file(const Fd& file, std::uint64_t bound) {
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(kDigestChunkBytes);
  return sha256_file(file, bound, std::span(buffer.get(), kDigestChunkBytes));
}

namespace {

// A read of a regular file that gives fewer bytes than asked has met the end of the file. When
// it comes at or past the size the file's status gave, the file is read: the read that would
// only return zero is spared (one system call in three for a small file). A short read before
// that size (a file shrinking, a file system that answers in pieces) reads on to the zero.
constexpr bool at_end(std::size_t got, std::size_t asked, std::uint64_t total,
                      std::uint64_t size_seen) {
  return got < asked && total >= size_seen;
}

// How much to ask of one read: a chunk, or, when less than a chunk remains by the file's status,
// one byte more than that, which is enough to see the end. The kernel looks up the file's cached
// pages over the whole range asked for, so a small file is not asked for a whole chunk.
constexpr std::size_t read_size(std::size_t chunk, std::uint64_t total, std::uint64_t size_seen) {
  if (size_seen <= total || size_seen - total >= chunk) return chunk;
  return static_cast<std::size_t>(size_seen - total) + 1;
}

// sha256_file through a hash the caller started; `size_seen` is the size of the file's status
// when the caller has it.
Result<FileDigest> hash_file(const Fd& file, std::uint64_t bound, std::span<std::byte> buffer,
                             Sha256& hash,
                             std::uint64_t size_seen = std::numeric_limits<std::uint64_t>::max()) {
  FileDigest out;
  for (;;) {
    const auto asked = read_size(buffer.size(), out.size, size_seen);
    const auto got = ::read(file.get(), buffer.data(), asked);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(system_error("read", errno));
    if (got == 0) break;
    out.size += static_cast<std::uint64_t>(got);
    if (out.size > bound)
      return std::unexpected(refusal(ErrorKind::TooLarge, "file exceeds its bound"));
    hash.update(ByteView(buffer.first(static_cast<std::size_t>(got))));
    if (at_end(static_cast<std::size_t>(got), asked, out.size, size_seen)) break;
  }
  out.sha256 = hash.finish();
  return out;
}

}  // namespace

Result<FileDigest> sha256_file(const Fd& file, std::uint64_t bound, std::span<std::byte> buffer) {
  Sha256 hash;
  return hash_file(file, bound, buffer, hash);
}

namespace {

// Touching fresh memory costs a page fault per 4 KiB page, which for a large file costs more
// than reading it; asking for huge pages over the reserved buffer cuts the faults 512-fold. A
// hint only: where the system refuses it, the buffer works as before.
void prefer_huge_pages(Bytes& buffer) {
  constexpr std::uintptr_t kHugePageBytes = 2 * 1024 * 1024;
  if (buffer.capacity() < 2 * kHugePageBytes) return;
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  const auto first = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const auto last = (start + buffer.capacity()) & ~(kHugePageBytes - 1);
  if (last > first) {
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

// The first write to each fresh page of memory costs a fault, and on virtual machines a fault
// can cost more than reading the page's bytes from the file (measured on one: 17 us a page, 0.8
// when one call makes many present). So the pages of the reserved content are made present in
// one call. When the content lies in the program's heap (below the break), so do the heap's
// next kPresentAheadBytes, up to the break, where the allocator is about to place the next file
// and write the header of its free remainder: pages of our own heap, made present but never
// written, so no byte changes; past the break, or outside the heap, nothing else is touched.
// Where the kernel refuses the hint, the first writes fault as before.
constexpr std::uintptr_t kPresentAheadBytes = 64 * 1024;

void make_present(Bytes& buffer) {
  if (buffer.capacity() == 0) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  const auto first = start & ~(page - 1);
  auto last = (start + buffer.capacity() + page - 1) & ~(page - 1);
  const auto heap_end = reinterpret_cast<std::uintptr_t>(::sbrk(0)) & ~(page - 1);
  if (start < heap_end) last = std::max(last, std::min(last + kPresentAheadBytes, heap_end));
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

// Room for `more` bytes after the content, made present before they are written.
void make_room(Bytes& content, std::size_t more) {
  if (content.capacity() - content.size() >= more) return;
  content.reserve(std::max(content.size() + more, 2 * content.capacity()));
  make_present(content);
}

// read_and_hash's loop; `hash`, when given, digests every chunk while it is in the buffer.
Result<Bytes> read_content(const Fd& file, std::uint64_t size, std::uint64_t bound,
                           std::span<std::byte> buffer, Sha256* hash) {
  const std::uint64_t limit =
      bound == std::numeric_limits<std::uint64_t>::max() ? bound : bound + 1;
  Bytes out;
  if (size >= buffer.size()) {
    // One byte past the size lets the usual case see end of file without growing the content.
    out.reserve(static_cast<std::size_t>(std::min(size, bound) + 1));
    prefer_huge_pages(out);
    make_present(out);
  }
  std::uint64_t total = 0;
  while (total < limit) {
    const auto chunk =
        read_size(static_cast<std::size_t>(std::min<std::uint64_t>(limit - total, buffer.size())),
                  total, size);
    const auto got = ::read(file.get(), buffer.data(), chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(system_error("read", errno));
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    if (total > bound) break;
    const auto arrived = buffer.first(static_cast<std::size_t>(got));
    if (hash != nullptr) hash->update(arrived);
    make_room(out, arrived.size());
    out.insert(out.end(), arrived.begin(), arrived.end());
    if (at_end(arrived.size(), chunk, total, size)) break;
  }
  if (total > bound) return std::unexpected(refusal(ErrorKind::TooLarge, "file exceeds its bound"));
  return out;
}

}  // namespace

Result<FileContent> read_and_hash(const Fd& file, std::uint64_t size, std::uint64_t bound,
                                  std::span<std::byte> buffer) {
  Sha256 hash;
  auto bytes = read_content(file, size, bound, buffer, &hash);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return FileContent{.bytes = std::move(*bytes), .sha256 = hash.finish()};
}

Result<FileContent> read_and_hash(const Fd& file, std::uint64_t size, std::uint64_t bound) {
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(kHashChunkBytes);
  return read_and_hash(file, size, bound, std::span(buffer.get(), kHashChunkBytes));
}

std::expected<const Fd*, TreeReadError> TreeReader::folder(
    std::span<const std::string_view> components) {
  std::size_t kept = 0;
  while (kept < chain_.size() && kept < components.size() &&
         chain_[kept].first == components[kept]) {
    ++kept;
  }
  chain_.erase(chain_.begin() + static_cast<std::ptrdiff_t>(kept), chain_.end());
  // The folders below the kept ones are opened anew, so a listing of one of them is stale.
  if (current_.depth > kept) current_ = {};
  for (std::size_t i = kept; i < components.size(); ++i) {
    const Fd& parent = i == 0 ? root_ : chain_[i - 1].second;
    auto next = open_entry(parent, components[i], O_PATH | O_DIRECTORY);
    if (!next) return std::unexpected(TreeReadError{std::move(next.error()), i});
    chain_.emplace_back(std::string(components[i]), std::move(*next));
  }
  return chain_.empty() ? &root_ : &chain_.back().second;
}

std::expected<TreeReader::Opened, TreeReadError> TreeReader::open_final(
    std::span<const std::string_view> components, std::uint64_t bound) {
  using Step = TreeReadError::Step;
  if (components.empty()) return std::unexpected(TreeReadError{invalid_name(), 0});
  const std::size_t last = components.size() - 1;
  auto dir = folder(components.first(last));
  if (!dir) return std::unexpected(std::move(dir.error()));
  const auto fail = [last](Error error, Step step) {
    return std::unexpected(TreeReadError{std::move(error), last, step});
  };
  // Whether a status describes what may be read, and if not, why.
  const auto refuse = [bound](const struct stat& status) -> std::optional<Error> {
    if (S_ISLNK(status.st_mode)) return Error{ErrorKind::SymbolicLink, ELOOP, "symbolic link"};
    if (!S_ISREG(status.st_mode)) return refusal(ErrorKind::NotRegular, "not a regular file");
    if (static_cast<std::uint64_t>(status.st_size) > bound) {
      return refusal(ErrorKind::TooLarge, "file exceeds its bound");
    }
    return std::nullopt;
  };
  const auto name = components[last];
  // The entry's own status, taken before it is opened.
  const auto inspect = [&]() -> std::optional<Error> {
    auto seen = stat_entry(**dir, name);
    if (!seen) return std::move(seen.error());
    return refuse(*seen);
  };
  // A regular file by the listing needs no status of its own before it is opened: its status
  // on the descriptor completes the inspection.
  const bool listed = listed_regular(**dir, last, name);
  if (!listed) {
    if (auto refused = inspect()) return fail(std::move(*refused), Step::Inspect);
  }
  auto file = open_entry(**dir, name, O_RDONLY);
  if (!file) {
    // What the entry is now tells the failure apart as the inspection before the open would.
    if (listed) {
      if (auto refused = inspect()) return fail(std::move(*refused), Step::Inspect);
    }
    return fail(std::move(file.error()), Step::Read);
  }
  auto status = stat_fd(*file);
  if (!status) return fail(std::move(status.error()), Step::Read);
  if (auto refused = refuse(*status)) {
    return fail(std::move(*refused), listed ? Step::Inspect : Step::Read);
  }
  return Opened{std::move(*file), static_cast<std::uint64_t>(status->st_size)};
}

std::span<std::byte> TreeReader::buffer() {
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::byte[]>(kHashChunkBytes);
  return {buffer_.get(), kHashChunkBytes};
}

namespace {

// A failure once the final file of `components` was open.
std::unexpected<TreeReadError> read_failure(std::span<const std::string_view> components,
                                            Error error) {
  return std::unexpected(
      TreeReadError{std::move(error), components.size() - 1, TreeReadError::Step::Read});
}

}  // namespace

std::expected<FileContent, TreeReadError> TreeReader::read(
    std::span<const std::string_view> components, std::uint64_t bound) {
  auto opened = open_final(components, bound);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto content = read_and_hash(opened->file, opened->size, bound, buffer());
  if (!content) return read_failure(components, std::move(content.error()));
  return std::move(*content);
}

std::expected<Bytes, TreeReadError> TreeReader::read_bytes(
    std::span<const std::string_view> components, std::uint64_t bound) {
  auto opened = open_final(components, bound);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto bytes = read_content(opened->file, opened->size, bound, buffer(), nullptr);
  if (!bytes) return read_failure(components, std::move(bytes.error()));
  return std::move(*bytes);
}

std::expected<FileDigest, TreeReadError> TreeReader::hash(
    std::span<const std::string_view> components, std::uint64_t bound) {
  auto opened = open_final(components, bound);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (hash_) {
    hash_->restart();
  } else {
    hash_.emplace();
  }
  auto digest = hash_file(opened->file, bound, buffer(), *hash_, opened->size);
  if (!digest) return read_failure(components, std::move(digest.error()));
  return *digest;
}

Result<Bytes> read_bounded(const Fd& root, std::string_view relative_path, std::size_t bound) {
  auto file = open_regular(root, relative_path);
  if (!file) return std::unexpected(file.error());
  return read_to_bound(*file, bound);
}

Result<Bytes> read_bounded(std::string_view path, std::size_t bound) {
  return on_path(
      path, [bound](const Fd& start, std::string_view p) { return read_bounded(start, p, bound); });
}

Result<std::string> temporary_name(std::string_view name) {
  std::array<std::byte, kTemporaryRandomBytes> random{};
  if (auto filled = fill_random(random); !filled) {
    auto error = system_error("getentropy", filled.error());
    error.kind = ErrorKind::Io;
    return std::unexpected(std::move(error));
  }
  std::string out = ".";
  out += name;
  out += ".";
  out += hex_encode(random);
  out += kTemporarySuffix;
  return out;
}

bool is_temporary_name(std::string_view entry, std::string_view name) {
  constexpr std::size_t kHexDigits = 2 * kTemporaryRandomBytes;
  if (name.empty() || entry.size() != 1 + name.size() + 1 + kHexDigits + kTemporarySuffix.size() ||
      !entry.starts_with('.') || !entry.ends_with(kTemporarySuffix)) {
    return false;
  }
  entry.remove_prefix(1);
  if (!entry.starts_with(name)) return false;
  entry.remove_prefix(name.size());
  if (!entry.starts_with('.')) return false;
  return std::ranges::all_of(entry.substr(1, kHexDigits), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

namespace {

struct DirectoryCloser {
  void operator()(DIR* stream) const { ::closedir(stream); }
};
using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;

// A stream of its own over `dir`: fdopendir would take the descriptor over and share its offset.
Result<DirectoryStream> list_directory(const Fd& dir) {
  Fd copy(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy) return std::unexpected(system_error("openat", errno));
  DIR* stream = ::fdopendir(copy.get());
  if (stream == nullptr) return std::unexpected(system_error("fdopendir", errno));
  (void)copy.release();
  return DirectoryStream(stream);
}

}  // namespace

bool TreeReader::listed_regular(const Fd& dir, std::size_t depth, std::string_view name) {
  if (!current_.valid || current_.depth != depth) current_ = {.depth = depth, .valid = true};
  ++inspected_;
  // A folder of one file is not worth a listing: it costs more than the status it saves. Nor is
  // one when the entries listed so far outnumber the files inspected kListingEntriesPerFile to
  // one, so that paths that leave a large folder and come back cannot have it listed again and
  // again: the entries listed stay within that many per file plus one listing.
  if (++current_.files == 2 && listed_entries_ <= kListingEntriesPerFile * inspected_) {
    listing_.names.clear();
    listing_.entries.clear();
    listing_.next = 0;
    current_.listed = list(dir);
    listed_entries_ += listing_.entries.size();
  }
  if (!current_.listed) return false;
  const auto& entries = listing_.entries;
  auto found = entries.begin() + static_cast<std::ptrdiff_t>(listing_.next);
  if (found == entries.end() || listing_.name(*found) != name) {
    found = std::ranges::lower_bound(
        entries, name, {}, [&](const Listing::Entry& entry) { return listing_.name(entry); });
    if (found == entries.end() || listing_.name(*found) != name) return false;
  }
  listing_.next = static_cast<std::size_t>(found - entries.begin()) + 1;
  return found->type == DT_REG;
}

namespace {

// One record of what getdents64 wrote: its name and type, or nothing when the record is not
// whole. `rest` moves on past it.
struct DirectoryRecord {
  std::string_view name;
  unsigned char type = DT_UNKNOWN;
};

std::optional<DirectoryRecord> take_record(std::span<const std::byte>& rest) {
  // The length and type stand at their fixed places, then the name, NUL-terminated within the
  // record.
  constexpr std::size_t kNameAt = offsetof(struct dirent64, d_name);
  unsigned short length = 0;
  if (rest.size() <= kNameAt) return std::nullopt;
  std::memcpy(&length, rest.data() + offsetof(struct dirent64, d_reclen), sizeof length);
  if (length <= kNameAt || length > rest.size()) return std::nullopt;
  DirectoryRecord out;
  std::memcpy(&out.type, rest.data() + offsetof(struct dirent64, d_type), sizeof out.type);
  const auto* name = reinterpret_cast<const char*>(rest.data() + kNameAt);
  const auto* end = static_cast<const char*>(std::memchr(name, '\0', length - kNameAt));
  if (end == nullptr) return std::nullopt;
  out.name = std::string_view(name, static_cast<std::size_t>(end - name));
  rest = rest.subspan(length);
  return out;
}

}  // namespace

// Takes the listing of `dir`: false when it cannot be read or passes its bounds. The system
// writes the entries straight into the reader's buffer, which lies unused between two files: a
// directory stream would add a status, two descriptor-flag calls and an allocation per folder.
bool TreeReader::list(const Fd& dir) {
  // A descriptor of its own: `dir` may be open for paths only, and its offset is not ours.
  const Fd copy(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy) return false;
  const auto space = buffer();
  for (;;) {
    const auto got = ::getdents64(copy.get(), space.data(), space.size());
    if (got < 0) return false;
    if (got == 0) break;
    for (std::span<const std::byte> rest = space.first(static_cast<std::size_t>(got));
         !rest.empty();) {
      const auto record = take_record(rest);
      if (!record) return false;
      const auto name = record->name;
      if (name == "." || name == "..") continue;
      if (listing_.entries.size() == kListingMaxEntries ||
          listing_.names.size() + name.size() > kListingMaxNameBytes) {
        return false;
      }
      listing_.entries.push_back({.offset = static_cast<std::uint32_t>(listing_.names.size()),
                                  .length = static_cast<std::uint32_t>(name.size()),
                                  .type = record->type});
      listing_.names += name;
    }
  }
  std::ranges::sort(listing_.entries, {},
                    [&](const Listing::Entry& entry) { return listing_.name(entry); });
  return true;
}

namespace {

bool modified_before(const struct stat& status, std::chrono::system_clock::time_point cutoff) {
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(status.st_mtim.tv_sec) +
          std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
  return modified < cutoff;
}

}  // namespace

Result<std::vector<std::string>> entry_names(const Fd& dir) {
  auto stream = list_directory(dir);
  if (!stream) return std::unexpected(stream.error());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(stream->get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(system_error("readdir", errno));
      return names;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

Result<BoundedNames> entry_names(const Fd& dir, std::size_t limit) {
  auto stream = list_directory(dir);
  if (!stream) return std::unexpected(stream.error());
  BoundedNames listed;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(stream->get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(system_error("readdir", errno));
      return listed;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (listed.names.size() == limit) {
      listed.more = true;
      return listed;
    }
    listed.names.emplace_back(name);
  }
}

Result<std::size_t> remove_stale_temporaries(const Fd& dir, std::string_view name,
                                             std::optional<std::chrono::seconds> older_than) {
  if (!is_entry_name(name)) return std::unexpected(invalid_name());
  auto stream = list_directory(dir);
  if (!stream) return std::unexpected(stream.error());
  const auto cutoff =
      std::chrono::system_clock::now() - older_than.value_or(std::chrono::seconds(0));
  std::size_t removed = 0;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(stream->get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(system_error("readdir", errno));
      return removed;
    }
    const std::string_view entry_name(entry->d_name);
    if (!is_temporary_name(entry_name, name)) continue;
    auto status = stat_entry(dir, entry_name);
    if (!status && status.error().kind == ErrorKind::NotFound) continue;
    if (!status) return std::unexpected(status.error());
    if (!S_ISREG(status->st_mode)) continue;
    if (older_than && !modified_before(*status, cutoff)) continue;
    // Should the entry be swapped between the check and here, unlinkat without AT_REMOVEDIR
    // still never removes a directory, and removing a link touches only the link.
    auto gone = remove_entry(dir, entry_name);
    if (!gone && gone.error().kind == ErrorKind::NotFound) continue;
    if (!gone) return std::unexpected(gone.error());
    ++removed;
  }
}

Result<std::size_t> remove_stale_temporaries(const Fd& dir, std::string_view name,
                                             StaleTemporaries stale) {
  return remove_stale_temporaries(
      dir, name,
      stale == StaleTemporaries::RemoveAll ? std::nullopt : std::optional(kStaleTemporaryAge));
}

Result<TemporaryFile> create_temporary(const Fd& dir, std::string_view name, mode_t mode) {
  if (!is_entry_name(name)) return std::unexpected(invalid_name());
  auto temporary_path = temporary_name(name);
  if (!temporary_path) return std::unexpected(temporary_path.error());
  auto fd = open_entry(dir, *temporary_path, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!fd) return std::unexpected(fd.error());
  return TemporaryFile{std::move(*fd), std::move(*temporary_path)};
}

Result<void> write_all(const Fd& fd, ByteView bytes) {
  while (!bytes.empty()) {
    const auto written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return std::unexpected(system_error("write", errno));
    if (written == 0) return std::unexpected(refusal(ErrorKind::Io, "write: no progress"));
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> sync(const Fd& fd) {
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return std::unexpected(system_error("fsync", errno));
  }
  return {};
}

Result<void> set_mode(const Fd& fd, mode_t mode) {
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(system_error("fchmod", errno));
  return {};
}

Result<void> rename_entry(const Fd& dir, std::string_view from, std::string_view to) {
  if (!is_entry_name(from) || !is_entry_name(to)) return std::unexpected(invalid_name());
  const auto from_path = c_name(from);
  const auto to_path = c_name(to);
  if (::renameat(dir.get(), from_path.c_str(), dir.get(), to_path.c_str()) != 0) {
    return std::unexpected(system_error("renameat", errno));
  }
  return {};
}

Result<void> rename_no_replace(const Fd& dir, std::string_view from, std::string_view to) {
  if (!is_entry_name(from) || !is_entry_name(to)) return std::unexpected(invalid_name());
  const auto from_path = c_name(from);
  const auto to_path = c_name(to);
  if (::renameat2(dir.get(), from_path.c_str(), dir.get(), to_path.c_str(), RENAME_NOREPLACE) ==
      0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(system_error("renameat2", errno));
  // File systems without RENAME_NOREPLACE still refuse to link over an existing name.
  if (::linkat(dir.get(), from_path.c_str(), dir.get(), to_path.c_str(), 0) != 0) {
    return std::unexpected(system_error("linkat", errno));
  }
  (void)remove_entry(dir, from);
  return {};
}

Result<void> exchange_entries(const Fd& dir, std::string_view first, std::string_view second) {
  if (!is_entry_name(first) || !is_entry_name(second)) return std::unexpected(invalid_name());
  const auto first_path = c_name(first);
  const auto second_path = c_name(second);
  if (::renameat2(dir.get(), first_path.c_str(), dir.get(), second_path.c_str(), RENAME_EXCHANGE) !=
      0) {
    return std::unexpected(system_error("renameat2", errno));
  }
  return {};
}

Result<void> remove_entry(const Fd& dir, std::string_view name) {
  if (!is_entry_name(name)) return std::unexpected(invalid_name());
  const auto path = c_name(name);
  if (::unlinkat(dir.get(), path.c_str(), 0) != 0) {
    return std::unexpected(system_error("unlinkat", errno));
  }
  return {};
}

Result<void> write_atomic(const Fd& root, std::string_view relative_path, ByteView content,
                          mode_t mode, StaleTemporaries stale) {
  return place(root, relative_path, content, mode, Placement::Replace, stale);
}

Result<void> write_atomic(std::string_view path, ByteView content, mode_t mode,
                          StaleTemporaries stale) {
  return on_path(path, [&](const Fd& start, std::string_view p) {
    return write_atomic(start, p, content, mode, stale);
  });
}

Result<void> publish_no_replace(const Fd& root, std::string_view relative_path, ByteView content,
                                mode_t mode, StaleTemporaries stale) {
  return place(root, relative_path, content, mode, Placement::NoReplace, stale);
}

Result<void> publish_no_replace(std::string_view path, ByteView content, mode_t mode,
                                StaleTemporaries stale) {
  return on_path(path, [&](const Fd& start, std::string_view p) {
    return publish_no_replace(start, p, content, mode, stale);
  });
}

Result<Fd> create_directory(const Fd& dir, std::string_view name, mode_t mode) {
  if (!is_entry_name(name)) return std::unexpected(invalid_name());
  const auto path = c_name(name);
  const bool created = ::mkdirat(dir.get(), path.c_str(), mode) == 0;
  if (!created && errno != EEXIST) return std::unexpected(system_error("mkdirat", errno));
  auto opened = open_entry(dir, name, O_RDONLY | O_DIRECTORY);
  if (!opened || !created) return opened;
  if (auto result = set_mode(*opened, mode); !result) return std::unexpected(result.error());
  return opened;
}

Result<Fd> create_directories(const Fd& root, std::string_view relative_path, mode_t mode) {
  auto parts = path_components(relative_path);
  if (!parts) return std::unexpected(parts.error());
  auto current = duplicate(root);
  for (auto part : *parts) {
    if (!current) break;
    current = create_directory(*current, part, mode);
  }
  return current;
}

Result<Fd> create_directories(std::string_view path, mode_t mode) {
  return on_path(path, [mode](const Fd& start, std::string_view p) {
    return create_directories(start, p, mode);
  });
}

Result<FileLock> lock_file(Fd file, LockMode mode, LockWait wait) {
  const int operation =
      (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | (wait == LockWait::Try ? LOCK_NB : 0);
  while (::flock(file.get(), operation) != 0) {
    if (errno != EINTR) return std::unexpected(system_error("flock", errno));
  }
  return FileLock(std::move(file));
}

Result<FileLock> lock(const Fd& dir, std::string_view name, LockMode mode, LockWait wait,
                      mode_t create_mode) {
  auto file = open_entry(dir, name, O_RDWR | O_CREAT, create_mode);
  if (!file) return std::unexpected(file.error());
  auto status = stat_fd(*file);
  if (!status) return std::unexpected(status.error());
  if (!S_ISREG(status->st_mode)) {
    return std::unexpected(refusal(ErrorKind::NotRegular, "lock file is not a regular file"));
  }
  return lock_file(std::move(*file), mode, wait);
}

Result<Fd> create_new_directory(const Fd& dir, std::string_view name, mode_t mode) {
  if (!is_entry_name(name)) return std::unexpected(invalid_name());
  if (::mkdirat(dir.get(), c_name(name).c_str(), mode) != 0) {
    return std::unexpected(system_error("mkdirat", errno));
  }
  return open_entry(dir, name, O_RDONLY | O_DIRECTORY);
}

}  // namespace vexo::files

namespace vexo::files {

namespace {

constexpr std::size_t kCopyChunkBytes = 1 << 20;
constexpr std::uint64_t kCopyCallMaxBytes = std::uint64_t{1} << 30;

// Where one copy stands: the offsets in both files and the bytes counted, holes included.
struct CopyCursor {
  off_t in = 0;
  off_t out = 0;
  std::uint64_t copied = 0;
};

// Copies up to `length` bytes of data at the cursor; gives the bytes moved, 0 at end of file.
Result<std::uint64_t> copy_data(const Fd& from, const Fd& to, CopyCursor& at, std::uint64_t length,
                                std::unique_ptr<std::byte[]>& buffer) {
  if (!buffer) {
    while (true) {
      const ssize_t moved = ::copy_file_range(from.get(), &at.in, to.get(), &at.out,
                                              static_cast<std::size_t>(length), 0);
      if (moved >= 0) return static_cast<std::uint64_t>(moved);
      if (errno == EINTR) continue;
      // Files the kernel cannot copy between go through a buffer from here on.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return std::unexpected(system_error("copy_file_range", errno));
      }
      buffer = std::make_unique<std::byte[]>(kCopyChunkBytes);
      break;
    }
  }
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyChunkBytes));
  ssize_t got = 0;
  do {
    got = ::pread(from.get(), buffer.get(), want, at.in);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(system_error("read", errno));
  std::size_t done = 0;
  while (done < static_cast<std::size_t>(got)) {
    const ssize_t put =
        ::pwrite(to.get(), buffer.get() + done, static_cast<std::size_t>(got) - done,
                 at.out + static_cast<off_t>(done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error("write", errno));
    }
    done += static_cast<std::size_t>(put);
  }
  at.in += got;
  at.out += got;
  return static_cast<std::uint64_t>(got);
}

}  // namespace

Result<std::uint64_t> copy_bounded(const Fd& from, const Fd& to, std::uint64_t bound) {
  const std::uint64_t limit =
      bound == std::numeric_limits<std::uint64_t>::max() ? bound : bound + 1;
  CopyCursor at;
  at.in = ::lseek(from.get(), 0, SEEK_CUR);
  at.out = ::lseek(to.get(), 0, SEEK_CUR);
  if (at.in < 0 || at.out < 0) return std::unexpected(system_error("lseek", errno));
  std::unique_ptr<std::byte[]> buffer;
  bool holes = true;  // whether the source tells its holes apart (SEEK_DATA)
  while (at.copied < limit) {
    off_t data = at.in;
    if (holes) {
      data = ::lseek(from.get(), at.in, SEEK_DATA);
      if (data < 0 && errno == ENXIO) {
        // Only a hole up to the end: counted, and made by the length set below.
        const off_t end = ::lseek(from.get(), 0, SEEK_END);
        if (end < 0) return std::unexpected(system_error("lseek", errno));
        const auto rest = std::min<std::uint64_t>(
            end > at.in ? static_cast<std::uint64_t>(end - at.in) : 0, limit - at.copied);
        at.in += static_cast<off_t>(rest);
        at.out += static_cast<off_t>(rest);
        at.copied += rest;
        break;
      }
      if (data < 0) {
        holes = false;
        data = at.in;
      }
    }
    if (data > at.in) {
      // A hole is skipped in the copy too, so a sparse source stays sparse.
      const auto gap =
          std::min<std::uint64_t>(static_cast<std::uint64_t>(data - at.in), limit - at.copied);
      at.in += static_cast<off_t>(gap);
      at.out += static_cast<off_t>(gap);
      at.copied += gap;
      continue;
    }
    std::uint64_t run = std::min(limit - at.copied, kCopyCallMaxBytes);
    if (holes) {
      const off_t hole = ::lseek(from.get(), at.in, SEEK_HOLE);
      if (hole > at.in) run = std::min(run, static_cast<std::uint64_t>(hole - at.in));
    }
    auto moved = copy_data(from, to, at, run, buffer);
    if (!moved) return std::unexpected(moved.error());
    if (*moved == 0) break;
    at.copied += *moved;
  }
  struct stat written {};
  if (::fstat(to.get(), &written) != 0) return std::unexpected(system_error("fstat", errno));
  if (written.st_size < at.out && ::ftruncate(to.get(), at.out) != 0) {
    return std::unexpected(system_error("ftruncate", errno));
  }
  if (::lseek(from.get(), at.in, SEEK_SET) < 0 || ::lseek(to.get(), at.out, SEEK_SET) < 0) {
    return std::unexpected(system_error("lseek", errno));
  }
  return at.copied;
}

}  // namespace vexo::files
