#pragma once

// A granted extension workspace as paths and one file: resolving a workspace text to the real
// directory it names, refusing links where a real directory is expected, creating directories
// without leaving the workspace, turning a version into a safe path component, and reading
// the package catalog `.vexo/vexo-package-catalog.json` with its digest, which binds the
// activation and the runtime intent to the workspace's installed state.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "package_center/text_result.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center {

inline constexpr std::size_t kCatalogMaxBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kWorkspaceTextMaxBytes = 4096;
inline constexpr std::size_t kPathSlugMaxChars = 72;
inline constexpr std::string_view kVexoDirLabel = "workspace .vexo directory";
inline constexpr std::string_view kPackageDirLabel = "workspace package directory";
// The acquisition's own text for a package directory outside the workspace.
inline constexpr std::string_view kPackageDirEscapeText =
    "workspace package directory escapes the selected workspace";
inline constexpr std::string_view kCatalogFile = "vexo-package-catalog.json";

// The real path of a workspace directory named by a request.
TextResult<std::filesystem::path> canonical_workspace(std::string_view workspace);

// Whether one grant set holds a canonical path: its refusal text otherwise.
using GrantCheck = std::function<TextResult<void>(const std::filesystem::path& path)>;

// canonical_workspace, with `grant` deciding before anything about the path is told: a text that
// names no granted path gets the grant's refusal whether nothing, a file or a folder is there,
// so a page cannot probe the machine through it. Only a text that names a granted path as it
// is written (a granted folder since removed or replaced) hears why it cannot be resolved.
TextResult<std::filesystem::path> granted_directory(std::string_view text, const GrantCheck& grant);

// Passes when `path` is missing or a directory reached without a final link.
TextResult<void> reject_symlinked_package_parent(const std::filesystem::path& path,
                                                 std::string_view label);

// One directory level; an existing entry of any kind counts as success.
TextResult<void> create_directory(const std::filesystem::path& path);

// Makes `.vexo` and `target` exist inside the workspace, refusing links on the way and a
// target that resolves outside it: "Package Center {label} escapes the selected workspace", or
// `escape_text` when given.
TextResult<void> ensure_workspace_directory(
    const std::filesystem::path& workspace, const std::filesystem::path& target,
    std::string_view label, std::optional<std::string_view> escape_text = std::nullopt);

// A version text as one lower-case path component of at most 72 characters.
TextResult<std::string> path_slug(std::string_view version);

// The catalog as a value (objects ordered by key), nullopt when the workspace has none.
TextResult<std::optional<json::Value>> read_workspace_catalog_value(
    const std::filesystem::path& workspace);

// "sha256:" and 64 hex digits over the canonical compact JSON of the parsed catalog.
TextResult<std::string> package_center_catalog_digest(const json::Value& catalog);

// The digest of the workspace's catalog, nullopt when there is none.
TextResult<std::optional<std::string>> workspace_catalog_digest(
    const std::filesystem::path& workspace);

// A path as text for messages, bytes that are not UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

// realpath(3): absolute, every link resolved; the errno on failure.
std::expected<std::filesystem::path, int> resolve_real_path(const std::filesystem::path& path);

}  // namespace vexo::desktop::package_center
