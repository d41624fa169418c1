#pragma once

// The desktop's memory across runs of the extension workspace it had activated:
// <app data>/package-center/extension-activation.json, read by the start-up restore and written
// in the activation's turn.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center {

inline constexpr std::size_t kActivationFileMaxBytes = 16 * 1024;

struct PackageCenterDesktopActivationFile {
  std::uint32_t schema_version = 1;
  bool active = false;
  std::optional<std::string> workspace;
  std::optional<std::string> catalog_digest;

  friend bool operator==(const PackageCenterDesktopActivationFile&,
                         const PackageCenterDesktopActivationFile&) = default;
};

// None when the file does not exist; otherwise the record after every check.
std::expected<std::optional<PackageCenterDesktopActivationFile>, std::string>
read_desktop_activation_file(const std::filesystem::path& app_data_dir);

// The record that the file's bytes hold, after every check of their content.
std::expected<PackageCenterDesktopActivationFile, std::string> decode_desktop_activation_file(
    std::string_view bytes);

// None writes the inactive form, a (workspace, catalog digest) pair the active one; the file is
// replaced atomically with mode 0600 and its folder synced after the rename.
std::expected<void, std::string> write_desktop_activation_file(
    const std::filesystem::path& app_data_dir,
    const std::optional<std::pair<std::filesystem::path, std::string>>& active);

}  // namespace vexo::desktop::package_center

namespace vexo::json {

template <>
struct Record<desktop::package_center::PackageCenterDesktopActivationFile> {
  using F = desktop::package_center::PackageCenterDesktopActivationFile;
  static constexpr std::string_view expectation = "struct PackageCenterDesktopActivationFile";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("schemaVersion", &F::schema_version), required("active", &F::active),
      optional("workspace", &F::workspace), optional("catalogDigest", &F::catalog_digest));
};

}  // namespace vexo::json
