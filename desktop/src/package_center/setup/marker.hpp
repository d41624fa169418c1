#pragma once

// The interrupted-install marker "setup/last-install.json": written when a setup installation
// is registered, deleted only after it succeeded, and read back by the settings reply as a
// resumable download when it names a model of the selected registry that is not installed.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "package_center/jobs.hpp"
#include "package_center/setup/registry.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center::setup {

inline constexpr std::string_view kMarkerFile = "setup/last-install.json";
inline constexpr std::size_t kMarkerMaxBytes = 16384;
inline constexpr std::string_view kInterruptedJobId = "setup-interrupted";
inline constexpr std::string_view kInterruptedMessage =
    "An earlier download was interrupted. Resume when you\u2019re ready.";

// The registration-time setup result of an installation, in its declared order.
struct InstallMarker {
  std::string coordinate;
  SetupRegistry registry;
  std::optional<std::string> workspace;
};

// Replaces the marker atomically (temporary sibling, flush, rename); the file system's text on
// failure, "failed to persist temporary file: {}" when the rename fails.
std::expected<void, std::string> write_install_marker(const std::filesystem::path& app_data,
                                                      const json::Value& setup_result);
// Removes the marker; a failure is ignored.
void delete_install_marker(const std::filesystem::path& app_data);
// The synthesized "setup-interrupted" job when the marker names a model coordinate of
// `selected` (all three texts equal) that the node state directory does not hold; else none.
std::optional<PackageCenterJobSnapshot> read_interrupted_install(
    const std::filesystem::path& app_data, const SetupRegistry& selected);

}  // namespace vexo::desktop::package_center::setup

namespace vexo::json {

template <>
struct Record<desktop::package_center::setup::InstallMarker> {
  using R = desktop::package_center::setup::InstallMarker;
  static constexpr std::string_view expectation = "struct InstallMarker";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("coordinate", &R::coordinate), required("registry", &R::registry),
                   optional("workspace", &R::workspace).write_null_when_absent());
};

}  // namespace vexo::json
