#include "vexo/domain_pack_core/load.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <type_traits>
#include <vector>

#include "display.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/encoding.hpp"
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

// Components of a normalised relative path into `out`: a leading "." or "/" and any ".." are
// refused, repeated and inner "." separators add nothing.
Result<void> components_into(std::string_view relative, std::vector<std::string_view>& out) {
  out.clear();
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
  return {};
}

Result<std::vector<std::string_view>> components_of(std::string_view relative) {
  std::vector<std::string_view> out;
  if (auto split = components_into(relative, out); !split) return std::unexpected(split.error());
  return out;
}

// Whether relative_path would give `path` back as it is: no leading "/", no empty, "." or ".."
// component.
bool is_normal_relative(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  while (true) {
    auto at = path.find('/');
    auto part = path.substr(0, at);
    if (part.empty() || part == "." || part == "..") return false;
    if (at == std::string_view::npos) return true;
    path.remove_prefix(at + 1);
  }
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

// The path of the first `count` components below `root`, as the texts name it.
std::string path_to(std::string_view root, std::span<const std::string_view> parts,
                    std::size_t count) {
  std::string path(root);
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) path = join(path, parts[i]);
  return path;
}

DomainPackError tree_failure(std::string_view root, std::span<const std::string_view> parts,
                             const files::TreeReadError& failure) {
  const auto& error = failure.error;
  const auto here = path_to(root, parts, failure.component + 1);
  if (error.kind == files::ErrorKind::SymbolicLink) return traverses_link(here);
  const bool ours = error.error_number == 0;
  if (ours &&
      (error.kind == files::ErrorKind::NotRegular || error.kind == files::ErrorKind::TooLarge)) {
    return not_bounded_regular(here);
  }
  if (failure.step == files::TreeReadError::Step::Read) return read_failed(here, error);
  // A file where a folder should be: its child is what cannot be inspected.
  if (error.kind == files::ErrorKind::NotDirectory && failure.component + 1 < parts.size()) {
    return inspect_failed(path_to(root, parts, failure.component + 2), error);
  }
  return inspect_failed(here, error);
}

// Opens the root once; every file below it is then read through one link-free tree reader.
class FolderReader {
 public:
  static Result<FolderReader> open(std::string_view root, std::string_view first_path) {
    auto dir = open_root_directory(root);
    if (!dir) {
      auto parts = components_of(first_path);
      if (!parts) return std::unexpected(parts.error());
      const auto path = parts->empty() ? join(root, "") : path_to(root, *parts, 1);
      return std::unexpected(inspect_failed(path, dir.error()));
    }
    return FolderReader(root, std::move(*dir));
  }

  Result<files::FileContent> read(std::string_view relative, std::uint64_t max_bytes) {
    return walk(relative, [&](auto parts) { return reader_.read(parts, max_bytes); });
  }

  // The same checks and failures as read, without the digest.
  Result<Bytes> read_bytes(std::string_view relative, std::uint64_t max_bytes) {
    return walk(relative, [&](auto parts) { return reader_.read_bytes(parts, max_bytes); });
  }

  // The same checks and failures as read; the bytes are only hashed, never kept.
  Result<files::FileDigest> hash(std::string_view relative, std::uint64_t max_bytes) {
    return walk(relative, [&](auto parts) { return reader_.hash(parts, max_bytes); });
  }

 private:
  template <class Step>
  auto walk(std::string_view relative, Step&& step) -> Result<
      typename std::invoke_result_t<Step, std::span<const std::string_view>>::value_type> {
    if (auto split = components_into(relative, parts_); !split)
      return std::unexpected(split.error());
    // The root was opened as a folder, so by itself it is never a regular file.
    if (parts_.empty()) return std::unexpected(not_bounded_regular(join(root_, "")));
    auto content = step(std::span<const std::string_view>(parts_));
    if (!content) return std::unexpected(tree_failure(root_, parts_, content.error()));
    return std::move(*content);
  }

  FolderReader(std::string_view root, files::Fd dir) : root_(root), reader_(std::move(dir)) {}

  std::string root_;
  files::TreeReader reader_;
  std::vector<std::string_view> parts_;  // of the path being read, kept for its capacity
};

}  // namespace

Result<Bytes> read_regular(std::string_view root, std::string_view relative,
                           std::uint64_t max_bytes) {
  auto parts = components_of(relative);
  if (!parts) return std::unexpected(parts.error());
  auto reader = FolderReader::open(root, relative);
  if (!reader) return std::unexpected(reader.error());
  return reader->read_bytes(relative, max_bytes);
}

namespace {

// Which artifacts' bytes a load keeps: all of them, or only the documents it validates.
enum class Keep { Everything, Documents };

// Reads, parses and validates the manifest, reads every artifact in path order and checks its
// digest, then validates the whole document set. The artifacts that are not kept are hashed
// through the reader's one buffer and never held.
Result<LoadedDomainPack> load(std::string_view root, Keep keep) {
  auto reader = FolderReader::open(root, kManifestFileName);
  if (!reader) return std::unexpected(reader.error());
  // The manifest is parsed, not proven: its digest would be work thrown away.
  auto manifest_bytes = reader->read_bytes(kManifestFileName, kManifestMaxBytes);
  if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
  auto manifest = DomainPackManifest::from_json(as_text(*manifest_bytes));
  if (!manifest) return std::unexpected(manifest.error());

  LoadedDomainPack loaded{.manifest_bytes = std::move(*manifest_bytes),
                          .manifest = std::move(*manifest),
                          .files = {},
                          .summary = {}};
  const auto documents = keep == Keep::Documents ? documents::document_paths(loaded.manifest)
                                                 : std::set<std::string, std::less<>>{};
  std::uint64_t total = 0;
  std::string normal_copy;
  const auto artifacts = loaded.manifest.artifact_views();
  for (std::size_t at = 0; at < artifacts.size(); ++at) {
    const auto& artifact = artifacts[at];
    // Each file read streams its bytes through the caches, which then no longer hold the
    // artifacts to come: while this file is read, the record two ahead and the texts of the next
    // one (whose record was asked for a round earlier) are fetched, so that their checks do not
    // wait on memory. Hints only, and in the loop itself: GCC drops a call to a function that
    // only prefetches, since it has no effect on what the program computes.
    if (at + 2 < artifacts.size()) {
      const auto* record = reinterpret_cast<const char*>(&artifacts[at + 2]);
      __builtin_prefetch(record);
      __builtin_prefetch(record + sizeof(DomainPackArtifactView) - 1);
    }
    if (at + 1 < artifacts.size()) {
      __builtin_prefetch(artifacts[at + 1].path.data());
      __builtin_prefetch(artifacts[at + 1].sha256.data());
    }
    // A path in normal form already, as most are, is read as it stands.
    std::string_view normalised = artifact.path;
    if (!is_normal_relative(normalised)) {
      auto made = relative_path(artifact.path);
      if (!made) return std::unexpected(made.error());
      normal_copy = std::move(*made);
      normalised = normal_copy;
    }
    std::optional<Bytes> bytes;
    files::FileDigest digest;
    if (keep == Keep::Everything || documents.contains(artifact.path)) {
      auto content = reader->read(normalised, kArtifactMaxBytes);
      if (!content) return std::unexpected(content.error());
      digest = {.sha256 = content->sha256, .size = content->bytes.size()};
      bytes = std::move(content->bytes);
    } else {
      auto hashed = reader->hash(normalised, kArtifactMaxBytes);
      if (!hashed) return std::unexpected(hashed.error());
      digest = *hashed;
    }
    total += digest.size;
    if (total > kArtifactsTotalMaxBytes) return fail("Domain Pack artifacts exceed package limit");
    if (!is_hex_of(digest.sha256, artifact.sha256)) {
      return fail(fmt::format("artifact `{}` digest does not match", artifact.path));
    }
    if (bytes) loaded.files.insert_or_assign(std::string(artifact.path), std::move(*bytes));
  }
  auto summary = documents::validate_documents(loaded.manifest, loaded.files);
  if (!summary) return std::unexpected(summary.error());
  loaded.summary = *summary;
  return loaded;
}

}  // namespace

Result<LoadedDomainPack> load_directory(std::string_view root) {
  return load(root, Keep::Everything);
}

Result<VerifiedDomainPack> verify_directory(std::string_view root) {
  auto loaded = load(root, Keep::Documents);
  if (!loaded) return std::unexpected(loaded.error());
  return VerifiedDomainPack{.manifest_bytes = std::move(loaded->manifest_bytes),
                            .manifest = std::move(loaded->manifest),
                            .summary = loaded->summary};
}

}  // namespace vexo::domain_pack
