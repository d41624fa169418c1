#pragma once

// Writing a fixture's file the way a test's own hand would: through links, over what is there,
// keeping an existing file's mode. For tests and benchmarks.

#include <errno.h>
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/system_error.hpp"

namespace vexo::test_support {

// The file's bytes; empty when it cannot be read, which the test's comparison then shows.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Throws with the path and the system's text when the file cannot be written (its folder is
// missing, the place is read-only, the disk is full): a fixture that silently lacks its file
// makes the test fail later for a reason it does not show.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  files::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) {
    throw std::runtime_error("cannot open " + path.string() +
                             " to write it: " + os_error_text(errno));
  }
  if (auto written = files::write_all(file, as_bytes(bytes)); !written) {
    throw std::runtime_error("cannot write " + path.string() + ": " + written.error().message);
  }
}

// As write_file, with the missing parent folders made first.
inline void write_file_with_parents(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, bytes);
}

}  // namespace vexo::test_support
