/*
 * Keeps the operational logs on disk: it loads and saves their settings, copies a child's output
 * into size-limited files with numbered backups, and reports on those files. DesktopLogging reads
 * the settings once in load and hands that active copy to each writer and child command; save
 * changes only the settings file, so the two can differ until a restart. A RotatingWriter is moved
 * into drain_file, which owns it until the stream ends. A capture failure travels to status
 * through a WriteErrorSlot, which has its own mutex. Log and settings files are opened through
 * safe_open, which accepts only ordinary, singly linked files.
 */
#include "sidecars/log_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "vexo/foundation/files.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSettingsName = "settings.json";
constexpr std::string_view kBoundsText =
    "Use 64 KiB\u2013100 MiB per file and 1\u201320 backup files.";
constexpr std::size_t kCopyBufferBytes = 8192;
constexpr std::array<std::string_view, 4> kActiveNames = {"vexo.stdout.log", "vexo.stderr.log",
                                                          "vexo-runtime-host.stdout.log",
                                                          "vexo-runtime-host.stderr.log"};

// Takes the code as an argument, so a caller passes errno on at once, before another call can
// change it.
IoError io_error(int code) {
  return {code, os_error_text(code)};
}

// A file that is already gone counts as success, so callers can clear a range of backup names
// without looking first.
std::expected<void, IoError> remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_error(errno));
  return {};
}

// A refusal of our own (error number 0) keeps the foundation's text.
IoError file_error(const files::Error& error) {
  return error.error_number != 0 ? io_error(error.error_number) : IoError{0, error.message};
}

std::expected<void, IoError> create_log_directory(const fs::path& root) {
  auto created = files::create_directories(root.string(), 0700);
  if (!created)
    return std::unexpected(IoError{created.error().error_number, created.error().message});
  return {};
}

// Goes through the revision text, so the settings shown to the front end have the same fields and
// spelling as the revision it must send back.
json::Value config_value(const LogConfig& config) {
  auto value = json::parse(config.revision());
  return value ? std::move(*value) : json::Value();
}

// Milliseconds since the epoch: 5 s and 250,000,000 ns give 5250. A time before 1970 has no
// unsigned form and becomes null in the status.
std::optional<std::uint64_t> modified_at_ms(const struct stat& info) {
  if (info.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
}

// Loops because one read may return fewer bytes than asked. It stops at the limit or at end of
// file, and the result is cut to what arrived.
std::expected<std::string, IoError> read_up_to(int fd, std::size_t limit) {
  std::string bytes(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    ssize_t n = ::read(fd, bytes.data() + filled, limit - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error(errno));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

// The revision is the compact JSON of the settings themselves, not a counter: equal settings have
// equal revisions, and changing a value and changing it back restores the old one.
std::string LogConfig::revision() const {
  return json::to_compact(*this);
}

std::expected<void, std::string> validate_log_config(const LogConfig& config) {
  if (config.version != 1 || config.max_file_bytes < kMinLogFileBytes ||
      config.max_file_bytes > kMaxLogFileBytes || config.retained_files < 1 ||
      config.retained_files > kMaxRetainedLogFiles)
    return std::unexpected(std::string(kBoundsText));
  return {};
}

// Opens for reading, or with `append` for adding to a file that is created with mode 0600 if
// absent. The checks use fstat on the open descriptor, so they describe the very file that will be
// used, even if the path is replaced meanwhile.
std::expected<UniqueFd, IoError> safe_open(const fs::path& path, bool append) {
  // O_NONBLOCK keeps the open from hanging on a FIFO before the type check can refuse it.
  // O_NOFOLLOW refuses a symlink only in the last path component. O_CLOEXEC keeps the descriptor
  // out of programs the app executes.
  int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  flags |= append ? (O_RDWR | O_APPEND | O_CREAT) : O_RDONLY;
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) return std::unexpected(io_error(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(io_error(errno));
  if (!S_ISREG(info.st_mode))
    return std::unexpected(IoError{0, "Log file is not an ordinary file"});
  // With a second hard link, appending here would also change the file under its other name.
  if (info.st_nlink != 1) return std::unexpected(IoError{0, "Hard-linked log file refused"});
  return fd;
}

std::expected<LogConfig, std::string> read_config(const fs::path& root) {
  auto file = safe_open(root / kSettingsName, false);
  // No settings file, or no log directory yet, means the default settings. Any other failure is
  // reported instead of being replaced by defaults.
  if (!file && file.error().code == ENOENT) return LogConfig{};
  if (!file) return std::unexpected("Cannot read logging settings: " + file.error().text);
  // Asks for one byte more than allowed, so a file exactly at the limit passes and a longer one is
  // noticed without reading all of it.
  auto bytes = read_up_to(file->get(), kLogSettingsMaxBytes + 1);
  if (!bytes) return std::unexpected(bytes.error().text);
  if (bytes->size() > kLogSettingsMaxBytes)
    return std::unexpected("Logging settings exceed their size limit.");
  auto config = json::read_document<LogConfig>(*bytes);
  if (!config) return std::unexpected("Invalid logging settings: " + config.error().text());
  // The file may hold well-formed JSON with values out of range, so the bounds that save applies
  // are checked on reading too.
  if (auto valid = validate_log_config(*config); !valid) return std::unexpected(valid.error());
  return *config;
}

// Accepts an active name or one with a backup number from 1 to kMaxRetainedLogFiles.
// "vexo.stdout.log.7" passes; "vexo.stdout.log.07", "vexo.stdout.log.0" and "vexo.stdout.log.x" do
// not. As the whole name must match, no path separator can get through, which tail relies on when
// it joins the name to the root.
bool valid_name(std::string_view name) {
  for (auto active : kActiveNames) {
    if (name == active) return true;
    // The size test guarantees at least one character after the dot, so digits.front() below is
    // valid.
    if (!name.starts_with(active) || name.size() < active.size() + 2 || name[active.size()] != '.')
      continue;
    auto digits = name.substr(active.size() + 1);
    if (digits.size() > 2 || digits.front() == '0') return false;
    unsigned number = 0;
    // from_chars stops at the first non-digit, so the end pointer must be compared too; otherwise
    // "1x" would count as 1.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return ec == std::errc{} && end == digits.data() + digits.size() && number >= 1 &&
           number <= kMaxRetainedLogFiles;
  }
  return false;
}

void WriteErrorSlot::store(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

// Empty text stands for no error.
std::optional<std::string> WriteErrorSlot::load() const {
  std::lock_guard lock(mutex_);
  if (text_.empty()) return std::nullopt;
  return text_;
}

std::expected<RotatingWriter, IoError> RotatingWriter::open(fs::path directory, std::string name,
                                                            LogConfig config) {
  RotatingWriter writer;
  writer.directory_ = std::move(directory);
  writer.name_ = std::move(name);
  writer.config_ = config;
  if (auto created = create_log_directory(writer.directory_); !created)
    return std::unexpected(created.error());
  // Removes backups beyond the current count, left from a time when more were kept. With 3
  // retained, .4 and upwards go, up to kMaxRetainedLogFiles.
  for (auto n = config.retained_files + 1; n <= kMaxRetainedLogFiles; ++n) {
    if (auto removed = remove_if_present(writer.family_path(n)); !removed)
      return std::unexpected(removed.error());
  }
  auto file = safe_open(writer.family_path(0), true);
  if (!file) return std::unexpected(file.error());
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return std::unexpected(io_error(errno));
  // Counts what the file already holds, so the size limit spans app runs. A file already at or
  // over the limit is rotated by the first write.
  writer.written_ = static_cast<std::uint64_t>(info.st_size);
  writer.file_ = std::move(*file);
  return writer;
}

// Backup 0 is the live file; higher numbers are older.
fs::path RotatingWriter::family_path(std::uint32_t backup) const {
  return directory_ / (backup == 0 ? name_ : fmt::format("{}.{}", name_, backup));
}

// Shifts each file one number up, oldest first, so no rename lands on a file still needed. With 3
// retained: .3 is deleted, .2 becomes .3, .1 becomes .2, the live file becomes .1, and a new live
// file is opened.
std::expected<void, IoError> RotatingWriter::rotate() {
  file_.reset();
  auto directory = files::open_directory(directory_.string());
  if (!directory) return std::unexpected(file_error(directory.error()));
  for (auto n = config_.retained_files; n >= 1; --n) {
    if (n == config_.retained_files) {
      if (auto removed = remove_if_present(family_path(n)); !removed)
        return std::unexpected(removed.error());
    }
    auto renamed = files::rename_entry(*directory, family_path(n - 1).filename().string(),
                                       family_path(n).filename().string());
    // Gaps are normal: at the first rotation only the live file exists, so the renames of the
    // backups find nothing.
    if (!renamed && renamed.error().error_number != ENOENT)
      return std::unexpected(file_error(renamed.error()));
  }
  auto file = safe_open(family_path(0), true);
  if (!file) return std::unexpected(file.error());
  file_ = std::move(*file);
  // Reset only after the new file is open. If a step above fails, the count stays at the limit and
  // the next write tries the rotation again.
  written_ = 0;
  return {};
}

// May write less than given, since one call never passes the size limit. With a limit of 65536 and
// 65500 bytes written, a 100-byte chunk puts 36 here; write_all then calls again, which rotates
// and puts the other 64 in the new file. A line can therefore be split across two files.
std::expected<std::size_t, IoError> RotatingWriter::write(std::string_view bytes) {
  if (written_ >= config_.max_file_bytes) {
    if (auto rotated = rotate(); !rotated) return std::unexpected(rotated.error());
  }
  if (!file_) return std::unexpected(IoError{0, "Log writer failed"});
  auto room = static_cast<std::size_t>(config_.max_file_bytes - written_);
  ssize_t n = ::write(file_.get(), bytes.data(), std::min(room, bytes.size()));
  if (n < 0) return std::unexpected(io_error(errno));
  written_ += static_cast<std::uint64_t>(n);
  return static_cast<std::size_t>(n);
}

std::expected<void, IoError> RotatingWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = write(bytes);
    if (!n && n.error().code == EINTR) continue;
    if (!n) return std::unexpected(n.error());
    // Without this, a write that makes no progress would loop forever.
    if (*n == 0) return std::unexpected(IoError{0, "failed to write whole buffer"});
    bytes.remove_prefix(*n);
  }
  return {};
}

// Reads to the end of the stream and drops the data, so a process writing into the pipe does not
// block once it is full.
void discard_stream(int fd) {
  char buffer[kCopyBufferBytes];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

// Blocks until the stream ends, so it needs a thread of its own. `buffered` is written before
// anything read from `fd`, which keeps the output in order. The descriptor is not closed here.
void drain_file(int fd, std::string_view buffered, RotatingWriter writer, WriteErrorSlot& slot) {
  // After the first failure nothing more is logged from this stream: the cause is stored for
  // status, and the rest of the output is still consumed.
  auto fail = [&](const std::string& cause) {
    slot.store(fmt::format("Log capture stopped: {}. Check storage and restart the app.", cause));
    discard_stream(fd);
  };
  if (auto written = writer.write_all(buffered); !written) return fail(written.error().text);
  char buffer[kCopyBufferBytes];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) return;
    auto written = writer.write_all(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!written) return fail(written.error().text);
  }
}

std::expected<std::shared_ptr<DesktopLogging>, std::string> DesktopLogging::load(
    const fs::path& app_data_dir) {
  auto root = app_data_dir / "logs";
  auto active = read_config(root);
  if (!active) return std::unexpected(active.error());
  return std::shared_ptr<DesktopLogging>(new DesktopLogging(std::move(root), *active));
}

std::expected<std::optional<RotatingWriter>, std::string> DesktopLogging::writer(
    std::string_view active_name) const {
  // An empty optional is not an error: the active settings do not send output to files.
  if (active_.destination != Destination::Files) return std::optional<RotatingWriter>{};
  // The active names end in a letter, so a trailing digit marks a backup, which must not be opened
  // as a live log.
  if (!valid_name(active_name) || std::isdigit(static_cast<unsigned char>(active_name.back())))
    return std::unexpected(std::string("Cannot open operational log: Invalid active log name"));
  auto writer = RotatingWriter::open(root_, std::string(active_name), active_);
  if (!writer) return std::unexpected("Cannot open operational log: " + writer.error().text);
  return std::optional<RotatingWriter>(std::move(*writer));
}

// Passes the log root and the active settings to the child in its environment; saved but not yet
// active settings are not passed.
void DesktopLogging::configure(Command& command, bool keep_stdout) const {
  command.set_env("VEXO_SYSTEM_LOG_ROOT", root_.string());
  command.set_env("VEXO_SYSTEM_LOG_ACTIVE", active_.revision());
  if (active_.destination == Destination::Off) {
    command.set_env("VEXO_LOG", "off").set_env("LOG_LEVEL", "silent");
    command.stderr_mode = Stdio::Null;
    // The caller sets keep_stdout when it still needs the child's standard output, even with
    // logging off.
    if (!keep_stdout) command.stdout_mode = Stdio::Null;
    return;
  }
  // Sets neither level variable, so the values the command already has or inherits stay in force.
  if (active_.level == Level::Inherit) return;
  for (auto [level, name] : json::Enum<Level>::values) {
    if (level == active_.level)
      command.set_env("VEXO_LOG", std::string(name)).set_env("LOG_LEVEL", std::string(name));
  }
}

// Reads the settings file afresh and compares it with the active copy, which gives
// restartRequired. One unreadable log file fails the whole status.
std::expected<json::Value, std::string> DesktopLogging::status() const {
  auto saved = read_config(root_);
  if (!saved) return std::unexpected(saved.error());
  json::Array entries;
  for (auto active_name : kActiveNames) {
    // Looks at each possible backup number, not just the retained count, so files from a larger
    // earlier setting are listed as well.
    for (std::uint32_t i = 0; i <= kMaxRetainedLogFiles; ++i) {
      auto name = i == 0 ? std::string(active_name) : fmt::format("{}.{}", active_name, i);
      auto file = safe_open(root_ / name, false);
      if (!file && file.error().code == ENOENT) continue;
      if (!file) return std::unexpected("Cannot inspect log file: " + file.error().text);
      struct stat info {};
      if (::fstat(file->get(), &info) != 0) return std::unexpected(os_error_text(errno));
      auto modified = modified_at_ms(info);
      entries.push_back(json::Value(json::Object{
          {"name", json::Value(name)},
          {"bytes", json::Value(static_cast<std::uint64_t>(info.st_size))},
          {"modifiedAtMs", modified ? json::Value(*modified) : json::Value(nullptr)}}));
    }
  }
  auto write_error = write_error_->load();
  return json::Value(
      json::Object{{"active", config_value(active_)},
                   {"saved", config_value(*saved)},
                   {"revision", json::Value(saved->revision())},
                   {"restartRequired", json::Value(*saved != active_)},
                   {"directory", json::Value(root_.string())},
                   {"managed", json::Value(true)},
                   {"files", json::Value(std::move(entries))},
                   {"writeError", write_error ? json::Value(*write_error) : json::Value(nullptr)}});
}

std::expected<json::Value, std::string> DesktopLogging::tail(std::string_view name) const {
  if (!valid_name(name)) return std::unexpected(std::string("Choose a known log file."));
  auto file = safe_open(root_ / name, false);
  if (!file) return std::unexpected("Cannot read log; refresh the file list: " + file.error().text);
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return std::unexpected(os_error_text(errno));
  auto size = static_cast<std::uint64_t>(info.st_size);
  // A file of kLogTailBytes or less is read from its beginning; a longer one from exactly that
  // many bytes before its end.
  auto start = size > kLogTailBytes ? size - kLogTailBytes : 0;
  if (::lseek(file->get(), static_cast<off_t>(start), SEEK_SET) < 0)
    return std::unexpected(os_error_text(errno));
  auto bytes = read_up_to(file->get(), kLogTailBytes);
  if (!bytes) return std::unexpected(bytes.error().text);
  std::string_view text = *bytes;
  bool truncated = size > kLogTailBytes;
  if (truncated) {
    // The cut may fall inside a line, or inside a UTF-8 character, so the text starts after the
    // first newline. If the piece has no newline, the text is empty and `truncated` is still true.
    auto newline = text.find('\n');
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  }
  return json::Value(json::Object{{"name", json::Value(std::string(name))},
                                  {"bytes", json::Value(size)},
                                  {"truncated", json::Value(truncated)},
                                  {"text", json::Value(lossy_utf8(text))}});
}

// Succeeds only if the caller's revision matches the file on disk, so settings saved since the
// caller last looked are not overwritten unseen. The active settings stay as they are.
std::expected<json::Value, std::string> DesktopLogging::save(const LogConfig& config,
                                                             std::string_view expected_revision) {
  // Held from reading the current settings to writing the new ones, so two saves cannot both pass
  // the revision check. The closing status call does not take this lock, so it can run under it.
  std::lock_guard lock(save_lock_);
  if (auto valid = validate_log_config(config); !valid) return std::unexpected(valid.error());
  auto current = read_config(root_);
  if (!current) return std::unexpected(current.error());
  if (current->revision() != expected_revision)
    return std::unexpected(std::string("Logging settings changed. Reload before saving."));
  auto directory = files::create_directories(root_.string(), 0700);
  if (!directory) return std::unexpected(directory.error().message);
  // save_lock_ serialises every save of the one process that owns the data directory, so a
  // temporary of the settings file left now is a dead writer's.
  auto written = files::write_atomic(*directory, kSettingsName, as_bytes(config.revision()), 0600,
                                     files::StaleTemporaries::RemoveAll);
  if (!written)
    return std::unexpected("failed to persist temporary file: " + written.error().message);
  return status();
}

}  // namespace vexo::desktop
