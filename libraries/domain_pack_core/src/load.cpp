#include "vexo/domain_pack_core/load.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "display.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/files.hpp"

namespace vexo::domain_pack {
namespace {

std::string join(std::string_view base, std::string_view component) {
  if (base.empty()) return std::string(component);
  std::string out(base);
  if (!out.ends_with('/')) out += '/';
  out += component;
  return out;
}

std::string os_text(const files::Error& error) {
  if (error.error_number != 0) return std::generic_category().message(error.error_number);
  return error.message;
}

DomainPackError inspect_failed(std::string_view path, const files::Error& error) {
  return DomainPackError(
      fmt::format("failed to inspect {}: {}", display_text(path), os_text(error)));
}
DomainPackError read_failed(std::string_view path, const files::Error& error) {
  return DomainPackError(fmt::format("failed to read {}: {}", display_text(path), os_text(error)));
}
DomainPackError traverses_link(std::string_view path) {
  return DomainPackError(fmt::format("{} traverses a symlink", display_text(path)));
}
DomainPackError not_bounded_regular(std::string_view path) {
  return DomainPackError(fmt::format("{} is not a bounded regular file", display_text(path)));
}

// Components of a normalised relative path: a leading "." or "/" and any ".." are refused,
// repeated and inner "." separators add nothing.
Result<std::vector<std::string_view>> components_of(std::string_view relative) {
  std::vector<std::string_view> out;
  bool first = true;
  if (relative.starts_with('/')) return fail("path is not normalized");
  while (!relative.empty()) {
    auto at = relative.find('/');
    auto part = relative.substr(0, at);
    relative = at == std::string_view::npos ? std::string_view{} : relative.substr(at + 1);
    if (part == ".." || (first && part == ".")) return fail("path is not normalized");
    first = false;
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

// The root may itself be reached through links; only what lies below it is held to the rules.
files::Result<files::Fd> open_root_directory(std::string_view root) {
  // A NUL byte would cut the root short at the system call and name another folder.
  if (root.find('\0') != std::string_view::npos) {
    return std::unexpected(files::Error{files::ErrorKind::InvalidName, 0, "unsafe file name"});
  }
  std::string path = root.empty() ? std::string(".") : std::string(root);
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(files::system_error("open", errno));
  return files::Fd(fd);
}

bool bounded_regular(const struct stat& status, std::uint64_t max_bytes) {
  return S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) <= max_bytes;
}

// Opens the final file only once its entry is known to be a bounded regular file, so that no
// device or FIFO is ever opened; the open descriptor is checked again against a swap.
Result<Bytes> read_final(const files::Fd& dir, std::string_view name, std::string_view path,
                         std::uint64_t max_bytes) {
  auto file = files::open_entry(dir, name, O_RDONLY);
  if (!file) {
    if (file.error().kind == files::ErrorKind::SymbolicLink)
      return std::unexpected(traverses_link(path));
    return std::unexpected(read_failed(path, file.error()));
  }
  auto status = files::stat_fd(*file);
  if (!status) return std::unexpected(read_failed(path, status.error()));
  if (!bounded_regular(*status, max_bytes)) return std::unexpected(not_bounded_regular(path));
  auto bytes = files::read_to_bound(*file, max_bytes);
  if (!bytes) {
    if (bytes.error().kind == files::ErrorKind::TooLarge) {
      return std::unexpected(not_bounded_regular(path));
    }
    return std::unexpected(read_failed(path, bytes.error()));
  }
  return std::move(*bytes);
}

}  // namespace

Result<Bytes> read_regular(std::string_view root, std::string_view relative,
                           std::uint64_t max_bytes) {
  auto parts = components_of(relative);
  if (!parts) return std::unexpected(parts.error());
  std::string path(root);
  auto dir = open_root_directory(root);
  if (!dir) {
    return std::unexpected(inspect_failed(
        join(path, parts->empty() ? std::string_view{} : parts->front()), dir.error()));
  }
  // The root was opened as a folder, so by itself it is never a regular file.
  if (parts->empty()) return std::unexpected(not_bounded_regular(join(path, "")));
  for (std::size_t i = 0; i < parts->size(); ++i) {
    auto name = (*parts)[i];
    path = join(path, name);
    auto status = files::stat_entry(*dir, name);
    if (!status) return std::unexpected(inspect_failed(path, status.error()));
    if (S_ISLNK(status->st_mode)) return std::unexpected(traverses_link(path));
    if (i + 1 == parts->size()) {
      if (!bounded_regular(*status, max_bytes)) return std::unexpected(not_bounded_regular(path));
      return read_final(*dir, name, path, max_bytes);
    }
    auto next = files::open_entry(*dir, name, O_PATH | O_DIRECTORY);
    if (!next) {
      if (next.error().kind == files::ErrorKind::SymbolicLink) {
        return std::unexpected(traverses_link(path));
      }
      // A file where a folder should be: its child is what cannot be inspected.
      if (next.error().kind == files::ErrorKind::NotDirectory) {
        return std::unexpected(inspect_failed(join(path, (*parts)[i + 1]), next.error()));
      }
      return std::unexpected(inspect_failed(path, next.error()));
    }
    dir = std::move(next);
  }
  return std::unexpected(not_bounded_regular(path));
}

Result<LoadedDomainPack> load_directory(std::string_view root) {
  auto manifest_bytes = read_regular(root, kManifestFileName, kManifestMaxBytes);
  if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
  auto manifest = DomainPackManifest::from_json(as_text(*manifest_bytes));
  if (!manifest) return std::unexpected(manifest.error());

  LoadedDomainPack loaded{.manifest_bytes = std::move(*manifest_bytes),
                          .manifest = std::move(*manifest),
                          .files = {},
                          .summary = {}};
  std::uint64_t total = 0;
  for (const auto& artifact : loaded.manifest.artifacts()) {
    auto normalised = relative_path(artifact.path);
    if (!normalised) return std::unexpected(normalised.error());
    auto bytes = read_regular(root, *normalised, kArtifactMaxBytes);
    if (!bytes) return std::unexpected(bytes.error());
    total += bytes->size();
    if (total > kArtifactsTotalMaxBytes) return fail("Domain Pack artifacts exceed package limit");
    if (sha256_hex(*bytes) != artifact.sha256) {
      return fail(fmt::format("artifact `{}` digest does not match", artifact.path));
    }
    loaded.files.insert_or_assign(artifact.path, std::move(*bytes));
  }
  auto summary = documents::validate_documents(loaded.manifest, loaded.files);
  if (!summary) return std::unexpected(summary.error());
  loaded.summary = *summary;
  return loaded;
}

}  // namespace vexo::domain_pack
