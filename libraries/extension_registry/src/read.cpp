#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <span>
#include <vector>

#include "package_reader.hpp"
#include "vexo/foundation/files.hpp"

namespace vexo::extension_registry {
namespace {

// The components of a relative path below the root: a leading "/" or "." and any ".." are
// refused; interior "." components and repeated separators add nothing.
Result<std::vector<std::string_view>> walk_components(std::string_view path) {
  constexpr std::string_view kNotNormalized = "registry path is not normalized";
  if (path.starts_with('/')) return std::unexpected(std::string(kNotNormalized));
  std::vector<std::string_view> parts;
  bool first = true;
  while (!path.empty()) {
    const auto at = path.find('/');
    const auto part = path.substr(0, at);
    path = at == std::string_view::npos ? std::string_view{} : path.substr(at + 1);
    if (part == ".." || (first && part == ".")) return std::unexpected(std::string(kNotNormalized));
    first = false;
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

// The path up to `count` components below the root, as a message names it: a NUL byte, which no
// path may hold, is written as "\0" rather than cutting the message short where it is read.
std::string joined(std::string_view root, std::span<const std::string_view> parts,
                   std::size_t count) {
  std::string path(root);
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
    if (!path.empty() && !path.ends_with('/')) path += '/';
    path += parts[i];
  }
  std::string shown;
  for (char c : path) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return shown;
}

// The texts of a refused read, named by the path up to the component where the walk stopped.
std::string tree_failure(std::string_view root, std::span<const std::string_view> parts,
                         const files::TreeReadError& failure, std::uint64_t limit) {
  const auto& error = failure.error;
  const auto here = joined(root, parts, failure.component + 1);
  switch (error.kind) {
    case files::ErrorKind::SymbolicLink:
      return fmt::format("registry package file {} traverses a symlink", here);
    case files::ErrorKind::NotRegular:
      if (error.error_number == 0) {
        return fmt::format("registry package path {} is not a regular file", here);
      }
      break;
    case files::ErrorKind::TooLarge:
      if (error.error_number == 0) {
        return fmt::format("registry package file {} exceeds {} bytes", here, limit);
      }
      break;
    case files::ErrorKind::NotDirectory:
      // A file where a folder should be: its child is what cannot be inspected.
      if (failure.component + 1 < parts.size()) {
        return fmt::format("failed to inspect {}: {}", joined(root, parts, failure.component + 2),
                           files::error_description(error));
      }
      break;
    default:
      break;
  }
  if (failure.step == files::TreeReadError::Step::Read) {
    return fmt::format("failed to read {}: {}", here, files::error_description(error));
  }
  return fmt::format("failed to inspect {}: {}", here, files::error_description(error));
}

// The root itself may be reached through links; only what lies below it is walked link-free.
files::Result<files::Fd> open_root(std::string_view root) {
  // The system call would read the root only up to the NUL and open the folder named there.
  if (root.find('\0') != std::string_view::npos) {
    return std::unexpected(
        files::Error{files::ErrorKind::InvalidName, 0, "the path holds a NUL byte"});
  }
  const std::string path = root.empty() ? std::string(".") : std::string(root);
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(files::system_error("open", errno));
  return files::Fd(fd);
}

}  // namespace

Result<std::string> validating_relative_path(std::string_view path) {
  const auto refused = [path] {
    return std::unexpected(
        fmt::format("registry package path `{}` is not a safe relative path", path));
  };
  if (path.empty() || path.starts_with('/')) return refused();
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    start = end + 1;
    if (part == "..") return refused();
    if (part.empty() || part == ".") continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) return refused();
  return out;
}

PackageReader::PackageReader(std::string_view root) : root_(root) {
  auto dir = open_root(root);
  if (dir) {
    reader_.emplace(std::move(*dir));
  } else {
    open_error_ = std::move(dir.error());
  }
}

Result<Bytes> PackageReader::read(std::string_view relative_path, std::uint64_t limit) {
  auto parts = walk_components(relative_path);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) {
    return std::unexpected(fmt::format("registry package path {} is not a regular file", root_));
  }
  if (!reader_) {
    return std::unexpected(fmt::format("failed to inspect {}: {}", joined(root_, *parts, 1),
                                       files::error_description(open_error_)));
  }
  auto content = reader_->read(*parts, limit);
  if (!content) return std::unexpected(tree_failure(root_, *parts, content.error(), limit));
  return std::move(content->bytes);
}

Result<Bytes> read_regular_file_without_symlinks(std::string_view root,
                                                 std::string_view relative_path,
                                                 std::uint64_t limit) {
  return PackageReader(root).read(relative_path, limit);
}

}  // namespace vexo::extension_registry
