#include "package_center/workspace.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "package_center/field_rules.hpp"
#include "vexo/extension/error.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop::package_center {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCatalogKindText = "package catalog must be a regular, unsymlinked file";
constexpr std::string_view kCatalogSizeText =
    "package catalog exceeds the Package Center size limit";
constexpr std::string_view kCatalogSchemaText =
    "Package Center supports workspace catalog schema 2";
constexpr std::string_view kSlugText = "upgrade version cannot form a safe candidate path";

std::expected<struct stat, int> link_status(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::unexpected(errno);
  return status;
}

// Whether `inner` lies at or below `outer`, compared component by component.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto [outer_end, inner_at] =
      std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  (void)inner_at;
  return outer_end == outer.end();
}

}  // namespace

std::string path_text(const fs::path& path) {
  return lossy_utf8(path.native());
}

std::expected<fs::path, int> resolve_real_path(const fs::path& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::unexpected(errno);
  return fs::path(resolved);
}

std::string files_error_text(const files::Error& error) {
  return files::error_text(error);
}

TextResult<fs::path> canonical_workspace(std::string_view workspace) {
  if (auto valid = validate_field(workspace, "workspace", kWorkspaceTextMaxBytes, false); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto resolved = resolve_real_path(fs::path(workspace));
  if (!resolved) {
    return std::unexpected(
        fmt::format("open workspace {}: {}", workspace, os_error_text(resolved.error())));
  }
  struct stat status {};
  if (::stat(resolved->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return std::unexpected(std::string("Package Center workspace must be a directory"));
  }
  return *resolved;
}

TextResult<fs::path> granted_directory(std::string_view text, const GrantCheck& grant) {
  auto canonical = canonical_workspace(text);
  if (canonical) {
    if (auto granted = grant(*canonical); !granted) return std::unexpected(granted.error());
    return canonical;
  }
  // A refusal of the text itself tells nothing about the machine.
  if (!validate_field(text, "workspace", kWorkspaceTextMaxBytes, false)) return canonical;
  auto written = fs::path(text).lexically_normal();
  if (!written.has_filename() && written.has_relative_path()) written = written.parent_path();
  if (auto granted = grant(written); !granted) return std::unexpected(granted.error());
  return canonical;
}

TextResult<void> reject_symlinked_package_parent(const fs::path& path, std::string_view label) {
  auto status = link_status(path);
  if (!status) {
    if (status.error() == ENOENT) return {};
    return std::unexpected(
        fmt::format("inspect Package Center {}: {}", label, os_error_text(status.error())));
  }
  if (S_ISDIR(status->st_mode)) return {};
  return std::unexpected(fmt::format("Package Center {} must be an unsymlinked directory", label));
}

TextResult<void> create_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return {};
  return std::unexpected(fmt::format("create {}: {}", path_text(path), os_error_text(errno)));
}

TextResult<void> ensure_workspace_directory(const fs::path& workspace, const fs::path& target,
                                            std::string_view label,
                                            std::optional<std::string_view> escape_text) {
  auto root = resolve_real_path(workspace);
  if (!root) {
    return std::unexpected(
        fmt::format("open workspace {}: {}", path_text(workspace), os_error_text(root.error())));
  }
  auto vexo_dir = *root / ".vexo";
  if (auto checked = reject_symlinked_package_parent(vexo_dir, kVexoDirLabel); !checked) {
    return checked;
  }
  if (!link_status(vexo_dir)) {
    if (auto made = package_center::create_directory(vexo_dir); !made) return made;
  }
  if (auto checked = reject_symlinked_package_parent(target, label); !checked) return checked;
  if (!link_status(target)) {
    if (auto made = package_center::create_directory(target); !made) return made;
  }
  if (auto checked = reject_symlinked_package_parent(target, label); !checked) return checked;
  auto resolved = resolve_real_path(target);
  if (!resolved) {
    return std::unexpected(
        fmt::format("open {}: {}", path_text(target), os_error_text(resolved.error())));
  }
  if (!lies_within(*resolved, *root)) {
    if (escape_text) return std::unexpected(std::string(*escape_text));
    return std::unexpected(fmt::format("Package Center {} escapes the selected workspace", label));
  }
  return {};
}

TextResult<std::string> path_slug(std::string_view version) {
  std::string slug;
  bool replaced = false;
  // Bytes of a non-ASCII character are all above 0x7F, so each run of them is one run.
  for (unsigned char c : version) {
    if (slug.size() >= kPathSlugMaxChars) break;
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_';
    if (kept) {
      slug.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    } else if (!replaced) {
      slug.push_back('-');
    }
    replaced = !kept;
  }
  auto first = slug.find_first_not_of("-.");
  if (first == std::string::npos) return std::unexpected(std::string(kSlugText));
  auto last = slug.find_last_not_of("-.");
  return slug.substr(first, last - first + 1);
}

TextResult<std::optional<json::Value>> read_workspace_catalog_value(const fs::path& workspace) {
  auto vexo_dir = workspace / ".vexo";
  if (auto checked = reject_symlinked_package_parent(vexo_dir, kVexoDirLabel); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto catalog_path = vexo_dir / kCatalogFile;
  auto status = link_status(catalog_path);
  if (!status) {
    if (status.error() == ENOENT || status.error() == ENOTDIR) return std::nullopt;
    return std::unexpected(
        fmt::format("inspect package catalog: {}", os_error_text(status.error())));
  }
  if (!S_ISREG(status->st_mode)) return std::unexpected(std::string(kCatalogKindText));
  if (static_cast<std::uint64_t>(status->st_size) > kCatalogMaxBytes) {
    return std::unexpected(std::string(kCatalogSizeText));
  }
  // The entry may have been swapped since the inspection: the open follows no link and takes
  // no FIFO, the open file is checked again, and the read stops past the bound.
  auto read_failure = [&](const std::string& cause) {
    return std::unexpected(
        fmt::format("read package catalog {}: {}", path_text(catalog_path), cause));
  };
  files::Fd dir(::open(vexo_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return std::unexpected(
          fmt::format("Package Center {} must be an unsymlinked directory", kVexoDirLabel));
    }
    return read_failure(os_error_text(errno));
  }
  auto file = files::open_entry(dir, kCatalogFile, O_RDONLY);
  if (!file) {
    if (file.error().kind == files::ErrorKind::SymbolicLink) {
      return std::unexpected(std::string(kCatalogKindText));
    }
    return read_failure(file.error().message);
  }
  auto opened = files::stat_fd(*file);
  if (!opened) return read_failure(opened.error().message);
  if (!S_ISREG(opened->st_mode)) return std::unexpected(std::string(kCatalogKindText));
  auto bytes = files::read_to_bound(*file, kCatalogMaxBytes);
  if (!bytes) {
    if (bytes.error().kind == files::ErrorKind::TooLarge) {
      return std::unexpected(std::string(kCatalogSizeText));
    }
    return read_failure(bytes.error().message);
  }
  auto parsed = json::parse(as_text(*bytes));
  if (!parsed) {
    return std::unexpected(fmt::format("decode package catalog {}: {}", path_text(catalog_path),
                                       parsed.error().text()));
  }
  const json::Value* schema = parsed->find("schemaVersion");
  if (!schema || !schema->is_u64() || schema->as_u64() != 2) {
    return std::unexpected(std::string(kCatalogSchemaText));
  }
  json::sort_keys(*parsed);
  return std::optional<json::Value>(std::move(*parsed));
}

TextResult<std::string> package_center_catalog_digest(const json::Value& catalog) {
  json::Value ordered = catalog;
  json::sort_keys(ordered);
  return extension::sha256_digest(json::write_compact(ordered));
}

TextResult<std::optional<std::string>> workspace_catalog_digest(const fs::path& workspace) {
  auto catalog = read_workspace_catalog_value(workspace);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  if (!*catalog) return std::optional<std::string>();
  auto digest = package_center_catalog_digest(**catalog);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return std::optional<std::string>(std::move(*digest));
}

}  // namespace vexo::desktop::package_center
