#pragma once

// Small helpers the file-based benchmarks share.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/foundation/files.hpp"
#include "vexo/foundation/process.hpp"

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

// Runs `program` with `args` to its end, its output discarded, and answers how long it took; a
// failure to start or a failed status ends the benchmark.
inline double run_seconds(const std::string& program, const std::vector<std::string>& args) {
  Command command(program);
  for (const auto& arg : args) command.arg(arg);
  command.stdout_mode = Stdio::Null;
  const auto start = std::chrono::steady_clock::now();
  auto child = spawn(command);
  if (!child) throw std::runtime_error(child.error());
  auto status = child->wait();
  if (!status || !status->success()) throw std::runtime_error(program + " failed");
  return seconds_since(start);
}

}  // namespace vexo::bench
