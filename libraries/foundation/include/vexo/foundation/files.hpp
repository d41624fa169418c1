#pragma once

// Link-free file access: paths are walked one component at a time from a directory descriptor
// with no-follow opens, so a symbolic link planted anywhere on the way is refused instead of
// redirecting the access. Reads stop at a caller's bound without trusting the file's size;
// writes replace or publish a file atomically through a randomly named temporary sibling.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/digest.hpp"

namespace vexo::files {

enum class ErrorKind {
  NotFound,
  SymbolicLink,
  NotRegular,
  NotDirectory,
  TooLarge,
  AlreadyExists,
  Permission,
  // A name or path that these functions refuse to use: empty, "..", a NUL byte, ...
  InvalidName,
  // A non-blocking lock is held by someone else.
  Busy,
  Io,
};

// `message` names the failing operation and the system's description of errno; it never holds
// file content, so it is safe to log. Callers map `kind` to their own texts.
struct Error {
  ErrorKind kind = ErrorKind::Io;
  int error_number = 0;  // 0 when the refusal is ours rather than the system's
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// Builds the error of a failed system call from `error_number`.
Error system_error(std::string_view operation, int error_number);

// What went wrong, for a message: the system's description of the error number
// ("No such file or directory"), or, for a refusal of ours (no error number), its own message.
std::string error_description(const Error& error);
// The same with the error number: "No such file or directory (os error 2)".
std::string error_text(const Error& error);

// Move-only owner of a file descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// One path component that cannot leave its directory: not empty, not "." or "..", no "/" and
// no NUL byte.
bool is_entry_name(std::string_view name);

// --- Single-component primitives -------------------------------------------------------------

// openat of one entry with `flags` plus O_NOFOLLOW, O_CLOEXEC, O_NONBLOCK and O_NOCTTY, so that
// neither a link nor a FIFO or terminal can take over the open. A link is reported as
// SymbolicLink, also when O_DIRECTORY made the kernel answer ENOTDIR.
Result<Fd> open_entry(const Fd& dir, std::string_view name, int flags, mode_t mode = 0);

// The entry's own status; a link is described as a link.
Result<struct stat> stat_entry(const Fd& dir, std::string_view name);
Result<struct stat> stat_fd(const Fd& fd);

// "/" or the working directory, opened read-only as a directory.
Result<Fd> open_root();
Result<Fd> open_working_directory();

// --- Walking paths ---------------------------------------------------------------------------

// The components of a path: empty and "." components are skipped; ".." and NUL bytes are
// refused as InvalidName.
Result<std::vector<std::string_view>> path_components(std::string_view path);

// Whether a walk may pass through trusted system aliases: symbolic links owned by the superuser
// in a directory owned by the superuser that neither group nor others may write, such as the
// links a distribution places at the top of the file system. Any other link is refused.
enum class Links { Refuse, TrustSystemAliases };

// Opens one entry of `dir` as a directory. With Links::TrustSystemAliases, a trusted alias is
// followed through its target, itself walked component by component under the same rule,
// up to kMaxTrustedAliases aliases in a chain; targets with ".." components are refused.
inline constexpr int kMaxTrustedAliases = 8;
Result<Fd> open_directory_entry(const Fd& dir, std::string_view name, Links links);

// Relative paths are walked below `root`: empty and "." components are skipped, ".." is
// refused, and every component is opened without following links. The string forms start at
// "/" for an absolute path and at the working directory otherwise.
Result<Fd> open_directory(const Fd& root, std::string_view relative_path,
                          Links links = Links::Refuse);
Result<Fd> open_directory(std::string_view path, Links links = Links::Refuse);

// Opens the final component read-only and refuses anything but a regular file (checked with
// fstat on the open descriptor).
Result<Fd> open_regular(const Fd& root, std::string_view relative_path);
Result<Fd> open_regular(std::string_view path);

// Reads an open file to its end, taking at most bound + 1 bytes so that a file larger than
// `bound` is refused as TooLarge whatever its reported size.
Result<Bytes> read_to_bound(const Fd& file, std::size_t bound);

Result<Bytes> read_bounded(const Fd& root, std::string_view relative_path, std::size_t bound);
Result<Bytes> read_bounded(std::string_view path, std::size_t bound);

// Streams an open file through SHA-256 without holding it in memory; more than `bound` bytes
// give TooLarge.
struct FileDigest {
  Sha256Value sha256{};
  std::uint64_t size = 0;
};
Result<FileDigest> sha256_file(const Fd& file, std::uint64_t bound);
// The same through the caller's `buffer`, which many files can share: each chunk is read into
// it and hashed there while it is still in cache, and no memory is taken per file.
Result<FileDigest> sha256_file(const Fd& file, std::uint64_t bound, std::span<std::byte> buffer);

// The names in a directory in the order the system lists them, without "." and "..". A failure
// to open the listing names "openat" or "fdopendir" as its operation, one to read the next
// entry "readdir", so that callers can tell the two apart.
Result<std::vector<std::string>> entry_names(const Fd& dir);

// The same for a directory whose size is not ours to trust: at most `limit` names, and whether
// another entry followed them (it is neither kept nor counted, and nothing after it is read).
struct BoundedNames {
  std::vector<std::string> names;
  bool more = false;
};
Result<BoundedNames> entry_names(const Fd& dir, std::size_t limit);

// --- Reading many files below one root ------------------------------------------------------

// The bytes of a file with their SHA-256, computed while they were read.
struct FileContent {
  Bytes bytes;
  Sha256Value sha256{};
};

// Where a TreeReader::read stopped: at component `component` of the path, while walking to and
// inspecting the entry (Step::Inspect) or once the final file was open (Step::Read). Kinds:
// SymbolicLink for a link anywhere below the root, NotDirectory for a folder on the way that is
// not one, NotRegular for a final entry that is not a regular file, TooLarge for one over its
// bound (by its status, or by what a read found when it grew), the system's kinds otherwise.
struct TreeReadError {
  enum class Step { Inspect, Read };
  Error error;
  std::size_t component = 0;
  Step step = Step::Inspect;
};

// A link-free reader of many files below one root, for loaders that verify a whole folder. Each
// folder is opened once, relative to its parent, without following links, and stays open while
// later paths lie below it (only the folders of the current path are held, so paths read in
// sorted order open every folder exactly once and hold at most the tree's depth in
// descriptors). The final entry is inspected before it is opened, so a device or FIFO is never
// opened, and checked again on the open descriptor against a swap; its bytes are read once, to
// end of file, and hashed chunk by chunk as they arrive, while the chunk is still in cache. A
// file that changes between the inspection and the read is thus read once, never mixed; one that
// grows past its bound is refused as TooLarge.
//
// Once a second file is read in the same folder, the folder is listed once (at most
// kListingMaxEntries names of kListingMaxNameBytes in all; a larger or unreadable folder is
// inspected entry by entry as before; no more than kListingEntriesPerFile entries listed per
// file inspected, plus one listing, whatever the order of the paths), and an entry that the listing
// names a regular file is inspected by its type there and its status on the open descriptor, which
// saves a status per file. Any other entry, and one whose open fails, is inspected by its own
// status, so every result and failure is the one the entry-by-entry inspection gives. Only the
// listing of the last folder read in is held.
class TreeReader {
 public:
  static constexpr std::size_t kListingMaxEntries = 16384;
  static constexpr std::size_t kListingMaxNameBytes = 1024 * 1024;
  static constexpr std::size_t kListingEntriesPerFile = 4;

  explicit TreeReader(Fd root) : root_(std::move(root)) {}

  // `components` as path_components gives them (no empty, "." or ".." entry); at least one.
  std::expected<FileContent, TreeReadError> read(std::span<const std::string_view> components,
                                                 std::uint64_t bound);
  // The same walk, checks and failures as read, for callers that only need to know what the
  // file holds: its bytes are hashed through the reader's one buffer and not kept, so a folder
  // of any size is verified in the memory of that buffer.
  std::expected<FileDigest, TreeReadError> hash(std::span<const std::string_view> components,
                                                std::uint64_t bound);
  // The same walk, checks and failures as read, for a file whose digest the caller has no use
  // for (a manifest that is parsed rather than proven): its bytes are not hashed.
  std::expected<Bytes, TreeReadError> read_bytes(std::span<const std::string_view> components,
                                                 std::uint64_t bound);

 private:
  struct Opened {
    Fd file;
    std::uint64_t size = 0;
  };
  std::expected<const Fd*, TreeReadError> folder(std::span<const std::string_view> components);
  // The final entry, inspected, opened and checked again against a swap.
  std::expected<Opened, TreeReadError> open_final(std::span<const std::string_view> components,
                                                  std::uint64_t bound);
  std::span<std::byte> buffer();
  // Whether the listing of the folder `depth` components below the root names `name` a regular
  // file; lists the folder (`dir`) on its second file.
  bool listed_regular(const Fd& dir, std::size_t depth, std::string_view name);
  bool list(const Fd& dir);

  // The names of one folder and their types, sorted by name, as one listing found them.
  struct Listing {
    struct Entry {
      std::uint32_t offset = 0;
      std::uint32_t length = 0;
      unsigned char type = 0;
    };
    std::string names;  // every name, one after another
    std::vector<Entry> entries;
    // The entry after the one last looked up: paths read in sorted order meet them in order.
    std::size_t next = 0;
    std::string_view name(const Entry& entry) const {
      return std::string_view(names.data() + entry.offset, entry.length);
    }
  };
  // Which folder `listing_` describes and how many of its files were inspected.
  struct Current {
    std::size_t depth = 0;
    std::size_t files = 0;
    bool listed = false;  // and the listing is usable
    bool valid = false;
  };

  Fd root_;
  // The open folders of the last path, outermost first.
  std::vector<std::pair<std::string, Fd>> chain_;
  Current current_;
  Listing listing_;
  // Files inspected, and entries listed (also by listings that passed their bounds).
  std::size_t inspected_ = 0;
  std::size_t listed_entries_ = 0;
  // Where every file is read and hashed (and, by read, copied out from); made on first use.
  std::unique_ptr<std::byte[]> buffer_;
  // What hash digests every file through, one after another; made on first use.
  std::optional<Sha256> hash_;
};

// Reads an open regular file of `size` bytes (its status's, a hint) to end of file, at most
// `bound` bytes (TooLarge beyond), hashing as it reads.
Result<FileContent> read_and_hash(const Fd& file, std::uint64_t size, std::uint64_t bound);
// The same through the caller's `buffer`: each chunk is read into it while it stays in cache,
// hashed there and appended to the content, so the content is never zero-filled before it is
// written. A file smaller than the buffer is copied once into memory of its own size; a larger
// one into memory reserved at its size.
Result<FileContent> read_and_hash(const Fd& file, std::uint64_t size, std::uint64_t bound,
                                  std::span<std::byte> buffer);

// --- Writing ---------------------------------------------------------------------------------

// "." + name + "." + 16 lower-case hex digits of 8 random bytes + ".tmp"; fails only when the
// entropy source does (ErrorKind::Io with its errno). Every writer of a file names its temporary
// sibling this way and no other file is ever named so, which is what lets a later write
// recognise (is_temporary_name) and remove the temporaries of a writer that died between
// creating and renaming.
Result<std::string> temporary_name(std::string_view name);

// Whether `entry` is exactly a temporary_name of `name`.
bool is_temporary_name(std::string_view entry, std::string_view name);

// Removes the temporaries of `name` in `dir` left by writers that never renamed them: entries
// named exactly as temporary_name makes them that are regular files (links, directories and any
// other name are left alone). With `older_than` nullopt all of them go, which is right only
// while the caller holds the store's lock, since no other writer of the name can then be
// between creating and renaming. Otherwise only those last modified more than `older_than` ago
// go, so that a live writer's temporary survives. Gives the number removed; an entry that
// vanished meanwhile is not counted, and the first other failure stops the sweep.
Result<std::size_t> remove_stale_temporaries(const Fd& dir, std::string_view name,
                                             std::optional<std::chrono::seconds> older_than);

// The age after which a temporary is taken for a dead writer's when no lock rules out a live
// one: far beyond the time any write of ours holds its temporary.
inline constexpr std::chrono::seconds kStaleTemporaryAge{60};

// Which left-over temporaries of the target's name write_atomic and publish_no_replace remove
// before they write.
enum class StaleTemporaries {
  // Other writers of the name may be running: those older than kStaleTemporaryAge.
  RemoveOld,
  // The caller holds the store's lock: all of them.
  RemoveAll,
};
Result<std::size_t> remove_stale_temporaries(const Fd& dir, std::string_view name,
                                             StaleTemporaries stale);

// Creates a temporary_name sibling exclusively with `mode` (less the umask).
struct TemporaryFile {
  Fd fd;
  std::string name;
};
Result<TemporaryFile> create_temporary(const Fd& dir, std::string_view name, mode_t mode);

// Writes everything, retrying interrupted and short writes.
Result<void> write_all(const Fd& fd, ByteView bytes);
// Flushes data and metadata of a file or directory to stable storage; an interrupted flush is
// repeated.
Result<void> sync(const Fd& fd);
Result<void> set_mode(const Fd& fd, mode_t mode);
// Replaces `to` atomically.
Result<void> rename_entry(const Fd& dir, std::string_view from, std::string_view to);
// Moves `from` to `to` only if `to` does not exist (AlreadyExists otherwise).
Result<void> rename_no_replace(const Fd& dir, std::string_view from, std::string_view to);
// Swaps the two entries atomically (renameat2 with RENAME_EXCHANGE): both must exist, and each
// name then holds what the other held, whatever their types, with no moment where either name
// is missing. Exchanging a directory that is in use for its replacement is the one way to put
// a new tree in place without a window in which the tree is gone or half there.
Result<void> exchange_entries(const Fd& dir, std::string_view first, std::string_view second);
Result<void> remove_entry(const Fd& dir, std::string_view name);

// Removal of stale temporaries as `stale` says (best effort: a failure there does not stop the
// write), temporary sibling, write, fsync, mode set exactly to `mode`, rename over the target,
// fsync of the directory. Readers see the old or the new content, never a mix. On failure the
// temporary file is removed; a failure of the last step leaves the new content in place.
Result<void> write_atomic(const Fd& root, std::string_view relative_path, ByteView content,
                          mode_t mode, StaleTemporaries stale = StaleTemporaries::RemoveOld);
Result<void> write_atomic(std::string_view path, ByteView content, mode_t mode,
                          StaleTemporaries stale = StaleTemporaries::RemoveOld);

// As write_atomic, but the file appears complete under its name only if nothing has that name
// yet; otherwise AlreadyExists and nothing changes.
Result<void> publish_no_replace(const Fd& root, std::string_view relative_path, ByteView content,
                                mode_t mode, StaleTemporaries stale = StaleTemporaries::RemoveOld);
Result<void> publish_no_replace(std::string_view path, ByteView content, mode_t mode,
                                StaleTemporaries stale = StaleTemporaries::RemoveOld);

// --- Directories -----------------------------------------------------------------------------

// mkdirat with `mode` (then set exactly, whatever the umask), then opens it. An existing
// directory is accepted and opened as it is; an existing link or file is refused.
Result<Fd> create_directory(const Fd& dir, std::string_view name, mode_t mode);
// Creates every missing component of the path with `mode` and opens the last one.
Result<Fd> create_directories(const Fd& root, std::string_view relative_path, mode_t mode);
Result<Fd> create_directories(std::string_view path, mode_t mode);

// --- Advisory locks --------------------------------------------------------------------------

enum class LockMode { Shared, Exclusive };
enum class LockWait { Block, Try };

// Holds an flock on an open file; releasing it or destroying the object unlocks.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  bool held() const { return fd_.valid(); }
  const Fd& fd() const { return fd_; }
  void release() { fd_.reset(); }

 private:
  Fd fd_;
};

// Locks an already open file; with LockWait::Try a lock held elsewhere gives Busy.
Result<FileLock> lock_file(Fd file, LockMode mode, LockWait wait);
// Opens (creating with `create_mode` if absent, without truncating) and locks `name` in `dir`.
Result<FileLock> lock(const Fd& dir, std::string_view name, LockMode mode, LockWait wait,
                      mode_t create_mode = 0600);

// --- New entries -----------------------------------------------------------------------------

// mkdirat with `mode` less the process's file-creation mask, refusing any existing entry
// (AlreadyExists, with its errno), then opens the new directory without following a link. For
// a unit that must never take over what someone else put at its name.
Result<Fd> create_new_directory(const Fd& dir, std::string_view name, mode_t mode);

}  // namespace vexo::files

namespace vexo::files {

// --- Copying ---------------------------------------------------------------------------------

// Copies from the current offset of `from` to that of `to` until `from` ends, but never more
// than bound + 1 bytes, and gives the number copied: a caller that finds more than `bound` knows
// the source grew past its budget whatever its reported size, without having copied the rest.
// The kernel moves the bytes where it can (copy_file_range), else they pass through a buffer.
Result<std::uint64_t> copy_bounded(const Fd& from, const Fd& to, std::uint64_t bound);

}  // namespace vexo::files
