#pragma once

// Temporary directories, environment overrides and the stand-ins' records for the sidecar and
// logging tests.

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/desktop_log.hpp"
#include "vexo/test_support/files.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "vexo/test_support/build_paths.hpp"
#include "vexo/test_support/processes.hpp"

namespace vexo::desktop::testing {

namespace fs = std::filesystem;

using TempDir = vexo::test_support::TempDir;

// Sets or removes variables for one test and puts the old values back afterwards.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  EnvGuard& set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }
  EnvGuard& unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
    return *this;
  }

 private:
  void save(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* value = std::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

inline fs::path stand_in_resource_dir() {
  return vexo::test_support::stand_in_resource_dir();
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

using vexo::test_support::write_file;

inline std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The desktop's log records in this test process. The sink can be installed once per
// process, so it keeps everything; a test reads what came after its own mark.
class KeptRecords {
 public:
  struct Kept {
    LogLevel level;
    std::string target;
    std::string text;
  };

  static KeptRecords& installed() {
    // Never destroyed: capture threads of children may still log while the process exits.
    static KeptRecords* kept = [] {
      auto* made = new KeptRecords;
      install_log_sink([made](const LogRecord& record) {
        std::scoped_lock lock(made->mutex_);
        made->records_.push_back({record.level, std::string(record.target), record.text});
      });
      return made;
    }();
    return *kept;
  }

  std::size_t mark() {
    std::scoped_lock lock(mutex_);
    return records_.size();
  }
  std::vector<Kept> since(std::size_t mark) {
    std::scoped_lock lock(mutex_);
    return {records_.begin() + static_cast<std::ptrdiff_t>(std::min(mark, records_.size())),
            records_.end()};
  }
  // The texts of the records at `level` on `target` since the mark.
  std::vector<std::string> texts(std::size_t mark, LogLevel level, std::string_view target) {
    std::vector<std::string> found;
    for (auto& record : since(mark))
      if (record.level == level && record.target == target) found.push_back(record.text);
    return found;
  }

 private:
  KeptRecords() = default;
  std::mutex mutex_;
  std::vector<Kept> records_;
};

using test_support::is_alive;

}  // namespace vexo::desktop::testing
