#pragma once

// Operational logging: the sidecars' standard output and error, copied into size-rotated files
// of the log directory or kept as lines, under settings that the front end can change for the
// next start.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vexo/foundation/json.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop {

enum class Destination { Platform, Files, Off };
enum class Level { Inherit, Trace, Debug, Info, Warn, Error };

struct LogConfig {
  std::uint8_t version = 1;
  Destination destination = Destination::Platform;
  Level level = Level::Inherit;
  std::uint64_t max_file_bytes = 10'485'760;
  std::uint32_t retained_files = 5;

  // The compact JSON text of the settings, compared byte for byte by saves.
  std::string revision() const;
  friend bool operator==(const LogConfig&, const LogConfig&) = default;
};

inline constexpr std::uint64_t kMinLogFileBytes = 65'536;
inline constexpr std::uint64_t kMaxLogFileBytes = 104'857'600;
inline constexpr std::uint32_t kMaxRetainedLogFiles = 20;
inline constexpr std::size_t kLogSettingsMaxBytes = 4096;
inline constexpr std::size_t kLogTailBytes = 65'536;

// The version and the two bounds.
std::expected<void, std::string> validate_log_config(const LogConfig& config);

// An I/O failure: the system's error number (0 for our own refusals) and its text.
struct IoError {
  int code = 0;
  std::string text;
};

// Opens a log or settings file without following a final link, refusing anything but a
// regular file with exactly one link. With `append` the file is opened for appending and
// created with mode 0600 when missing.
std::expected<UniqueFd, IoError> safe_open(const std::filesystem::path& path, bool append);

// The settings file of the log directory, or the defaults when there is none.
std::expected<LogConfig, std::string> read_config(const std::filesystem::path& root);

// The 84 names of the four log families: each active name and its backups .1 to .20.
bool valid_name(std::string_view name);

// Text read from logs and children is decoded with vexo::lossy_utf8 (utf8.hpp).

// The last capture failure, shared by every capture thread and the status.
class WriteErrorSlot {
 public:
  void store(std::string text);
  std::optional<std::string> load() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// Appends to one family's active file and rotates it once full, keeping `retainedFiles`
// numbered backups.
class RotatingWriter {
 public:
  static std::expected<RotatingWriter, IoError> open(std::filesystem::path directory,
                                                     std::string name, LogConfig config);
  // Takes at least one byte of a non-empty input.
  std::expected<std::size_t, IoError> write(std::string_view bytes);
  std::expected<void, IoError> write_all(std::string_view bytes);

 private:
  RotatingWriter() = default;
  std::expected<void, IoError> rotate();
  std::filesystem::path family_path(std::uint32_t backup) const;

  std::filesystem::path directory_;
  std::string name_;
  LogConfig config_;
  std::uint64_t written_ = 0;
  UniqueFd file_;
};

// Copies a child stream into its writer until the stream ends; `buffered` holds bytes already
// read from the stream. A failure is stored in the slot and the rest of the stream is read and
// discarded, so that the child never blocks on a full pipe.
void drain_file(int fd, std::string_view buffered, RotatingWriter writer, WriteErrorSlot& slot);

// Reads and drops a stream until it ends or fails.
void discard_stream(int fd);

class DesktopLogging {
 public:
  static std::expected<std::shared_ptr<DesktopLogging>, std::string> load(
      const std::filesystem::path& app_data_dir);

  const std::filesystem::path& root() const { return root_; }
  const LogConfig& active() const { return active_; }
  const std::shared_ptr<WriteErrorSlot>& write_error() const { return write_error_; }

  // No writer unless the destination in force is files.
  std::expected<std::optional<RotatingWriter>, std::string> writer(
      std::string_view active_name) const;
  // The logging variables of a child, and its streams for the destination off.
  void configure(Command& command, bool keep_stdout) const;

  std::expected<json::Value, std::string> status() const;
  std::expected<json::Value, std::string> tail(std::string_view name) const;
  std::expected<json::Value, std::string> save(const LogConfig& config,
                                               std::string_view expected_revision);

 private:
  DesktopLogging(std::filesystem::path root, LogConfig active)
      : root_(std::move(root)), active_(active), write_error_(std::make_shared<WriteErrorSlot>()) {}

  std::filesystem::path root_;
  LogConfig active_;
  std::shared_ptr<WriteErrorSlot> write_error_;
  std::mutex save_lock_;
};

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Enum<desktop::Destination> {
  static constexpr std::array values = {
      std::pair{desktop::Destination::Platform, std::string_view{"platform"}},
      std::pair{desktop::Destination::Files, std::string_view{"files"}},
      std::pair{desktop::Destination::Off, std::string_view{"off"}},
  };
};

template <>
struct Enum<desktop::Level> {
  static constexpr std::array values = {
      std::pair{desktop::Level::Inherit, std::string_view{"inherit"}},
      std::pair{desktop::Level::Trace, std::string_view{"trace"}},
      std::pair{desktop::Level::Debug, std::string_view{"debug"}},
      std::pair{desktop::Level::Info, std::string_view{"info"}},
      std::pair{desktop::Level::Warn, std::string_view{"warn"}},
      std::pair{desktop::Level::Error, std::string_view{"error"}},
  };
};

template <>
struct Record<desktop::LogConfig> {
  static constexpr std::string_view expectation = "struct LogConfig";
  static constexpr auto fields =
      std::make_tuple(required("version", &desktop::LogConfig::version),
                      required("destination", &desktop::LogConfig::destination),
                      required("level", &desktop::LogConfig::level),
                      required("maxFileBytes", &desktop::LogConfig::max_file_bytes),
                      required("retainedFiles", &desktop::LogConfig::retained_files));
};

}  // namespace vexo::json
