#pragma once

// What installing a model would bring, shown before anything is installed: the manifest as its
// publisher signed it, resolved through the selected registry's pinned name service and fetched
// by digest (never taken from the catalog), the variant this computer would run, and the memory
// and disk it needs.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "package_center/setup/registry.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/model_core/manifest.hpp"
#include "vexo/registry_client/acquisition.hpp"

namespace vexo::desktop::package_center {
class PackageCenterState;
}

namespace vexo::desktop::package_center::setup {

inline constexpr std::chrono::milliseconds kPreviewConnectTimeout{10'000};
inline constexpr std::uint64_t kPreviewRequestTimeoutMs = 15'000;
inline constexpr std::uint64_t kPreviewObjectMaxBytes = 2'097'152;
// Room for unpacking beside the download itself.
inline constexpr std::uint64_t kPreviewDiskMarginBytes = 67'108'864;

inline constexpr std::string_view kRegistryModelMismatchText =
    "The model details don't match the verified registry release.";
inline constexpr std::string_view kObjectDigestMismatchText =
    "The registry's model details failed verification.";
inline constexpr std::string_view kPublisherMismatchText =
    "The model publisher doesn't match the verified registry identity.";

struct PreviewOptions {
  // Certificate authorities to trust in place of the system's (tests only).
  std::optional<std::string> ca_file;
};

struct PreviewSetupModelArgs {
  std::string coordinate;
  std::optional<SetupRegistry> expected_registry;
};

// The transport of the release objects. Objects come over plain HTTP, and then only from a
// loopback address, when the registry is itself on loopback: the rule of uploads.
registry_client::HttpPackageObjectTransport preview_object_transport(
    const SetupRegistry& registry, const PreviewOptions& options = {});

// Resolves `coordinate` through the registry's pinned name service (state in `state_dir`),
// fetches the publication descriptor, the release and the manifest by digest and checks that
// the registry, the name service and the signed release agree. Blocks.
std::expected<model::ModelManifest, std::string> verified_manifest(
    const SetupRegistry& registry, const std::filesystem::path& state_dir,
    std::string_view coordinate, const PreviewOptions& options = {});

// Twice the download plus the unpacking margin, saturating.
std::uint64_t required_disk_bytes(std::uint64_t download_bytes);

// The preview reply; an incompatible model is still a preview, with its reason.
asio::awaitable<std::expected<json::Value, std::string>> preview_setup_model(
    asio::any_io_executor pool, const PackageCenterState& state, PreviewSetupModelArgs args,
    PreviewOptions options);

}  // namespace vexo::desktop::package_center::setup

namespace vexo::json {

template <>
struct Record<desktop::package_center::setup::PreviewSetupModelArgs> {
  using R = desktop::package_center::setup::PreviewSetupModelArgs;
  static constexpr std::string_view expectation = "struct PreviewSetupModelArgs";
  static constexpr auto fields = json::fields(required("coordinate", &R::coordinate),
                                              optional("expectedRegistry", &R::expected_registry));
};

}  // namespace vexo::json
