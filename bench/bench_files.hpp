#pragma once

// Small helpers the file-based benchmarks share.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "vexo/foundation/files.hpp"

namespace vexo::bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes `content` with its parent folders; a failure ends the benchmark.
inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  auto written = files::write_atomic(path.native(), as_bytes(content), 0644);
  if (!written) throw std::runtime_error(written.error().message);
}

}  // namespace vexo::bench
