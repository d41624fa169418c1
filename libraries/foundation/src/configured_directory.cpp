#include "vexo/foundation/configured_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

namespace vexo::files {

Result<ConfiguredDirectory> open_configured_directory(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return std::unexpected(Error{ErrorKind::InvalidName, 0, "unusable directory path"});
  }
  const std::string text(path);
  Fd fd(::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(system_error("open", errno));
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return std::unexpected(system_error("realpath", errno));
  // The resolved name must lead to the directory that was opened, not to one swapped in since.
  auto opened = stat_fd(fd);
  if (!opened) return std::unexpected(opened.error());
  struct stat named {};
  if (::stat(resolved.get(), &named) != 0) return std::unexpected(system_error("stat", errno));
  if (named.st_dev != opened->st_dev || named.st_ino != opened->st_ino) {
    return std::unexpected(Error{ErrorKind::Io, 0, "directory changed while being resolved"});
  }
  return ConfiguredDirectory{std::move(fd), std::string(resolved.get())};
}

}  // namespace vexo::files
