#include "package_center/setup/model_preview.hpp"

#include <limits>
#include <memory>

#include "support/app_paths.hpp"
#include "package_center/setup/capabilities.hpp"
#include "package_center/setup/disk_space.hpp"
#include "package_center/state.hpp"
#include "shell/runtime.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/model_core/compatibility.hpp"
#include "vexo/model_core/json.hpp"
#include "vexo/model_core/public_bootstrap.hpp"
#include "vexo/model_core/publication.hpp"
#include "vexo/model_core/release.hpp"
#include "vexo/model_core/validate.hpp"
#include "vexo/ns_client/public_models.hpp"

namespace vexo::desktop::package_center::setup {
namespace fs = std::filesystem;
namespace {

using Role = model::ModelPublicationObjectRole;

// One release object by its digest and signed size, its bytes held to that digest.
std::expected<std::string, std::string> fetch_object(
    registry_client::PackageObjectTransport& transport, const model::ModelAcquisition& acquisition,
    std::string_view digest, std::uint64_t size) {
  auto url = acquisition.object_url(digest);
  if (!url) return std::unexpected(url.error().text());
  auto bytes = transport.fetch(*url, size, kPreviewObjectMaxBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error().message));
  if (sha256_digest(*bytes) != digest)
    return std::unexpected(std::string(kObjectDigestMismatchText));
  return std::move(*bytes);
}

std::expected<model::ResolvedModel, std::string> resolve(const SetupRegistry& registry,
                                                         const fs::path& state_dir,
                                                         std::string_view coordinate,
                                                         const PreviewOptions& options) {
  ns::HttpAgentOptions agent;
  agent.follow_redirects = false;
  agent.ca_file = options.ca_file;
  agent.connect_timeout = kPreviewConnectTimeout;
  auto resolver = ns::PublicModelResolver::create(
      {registry.origin, registry.pinned_fingerprint, state_dir.string()},
      std::make_unique<ns::HttpTransport>(kPreviewRequestTimeoutMs, agent),
      std::make_unique<ns::SystemClock>());
  if (!resolver) return std::unexpected(resolver.error().text());
  auto resolved = resolver->resolve_exact(coordinate);
  if (!resolved) return std::unexpected(resolved.error().text());
  return std::move(*resolved);
}

}  // namespace

registry_client::HttpPackageObjectTransport preview_object_transport(
    const SetupRegistry& registry, const PreviewOptions& options) {
  // A registry whose origin does not read as an endpoint names no plain-HTTP objects.
  auto endpoint = registry_client::RegistryEndpoint::parse(registry.origin);
  const auto plain_http = endpoint ? endpoint->plain_http() : registry_client::PlainHttp::Refused;
  http::Options agent;
  agent.connect_timeout = kPreviewConnectTimeout;
  // The agent has one time-out for the whole exchange: the read and write bound in one.
  agent.timeout = std::chrono::milliseconds(kPreviewRequestTimeoutMs);
  agent.follow_redirects = false;
  agent.ca_file = options.ca_file;
  return registry_client::HttpPackageObjectTransport(std::move(agent), plain_http);
}

std::expected<model::ModelManifest, std::string> verified_manifest(const SetupRegistry& registry,
                                                                   const fs::path& state_dir,
                                                                   std::string_view coordinate,
                                                                   const PreviewOptions& options) {
  if (auto parsed = model::ModelCoordinate::parse(coordinate); !parsed) {
    return std::unexpected(parsed.error().text());
  }
  auto resolved = resolve(registry, state_dir, coordinate, options);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const auto& entry = resolved->entry;
  const auto& publisher = resolved->publisher_key;

  auto transport = preview_object_transport(registry, options);
  auto descriptor_bytes =
      fetch_object(transport, entry.acquisition, entry.acquisition.descriptor_digest,
                   entry.acquisition.descriptor_size);
  if (!descriptor_bytes) return std::unexpected(std::move(descriptor_bytes.error()));
  auto descriptor = json::read_document<model::ModelPublicationDescriptor>(*descriptor_bytes);
  if (!descriptor) return std::unexpected(descriptor.error().text());
  if (auto valid = descriptor->validate(); !valid) return std::unexpected(valid.error().text());
  if (!model::has_canonical_model_publication_descriptor_encoding(*descriptor, *descriptor_bytes) ||
      descriptor->coordinate != coordinate ||
      descriptor->publisher_key_id != entry.publisher_key_id ||
      descriptor->release_digest != entry.digest) {
    return std::unexpected(std::string(kRegistryModelMismatchText));
  }

  std::string release;
  std::string manifest;
  for (const auto& object : descriptor->objects) {
    if (object.role == Role::Artifact) continue;
    auto bytes = fetch_object(transport, entry.acquisition, object.digest, object.size);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    (object.role == Role::Release ? release : manifest) = std::move(*bytes);
  }
  auto verified = model::verify_model_release_manifest(release, manifest);
  if (!verified) return std::unexpected(verified.error().text());
  auto& [envelope, verified_manifest] = *verified;
  if (envelope.signer.public_key_pem != publisher.public_key_pem ||
      envelope.signer.key_id != entry.publisher_key_id ||
      verified_manifest.coordinate != coordinate) {
    return std::unexpected(std::string(kPublisherMismatchText));
  }
  return std::move(verified_manifest);
}

std::uint64_t required_disk_bytes(std::uint64_t download_bytes) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (download_bytes > (kMax - kPreviewDiskMarginBytes) / 2) return kMax;
  return download_bytes * 2 + kPreviewDiskMarginBytes;
}

asio::awaitable<std::expected<json::Value, std::string>> preview_setup_model(
    asio::any_io_executor pool, const PackageCenterState& state, PreviewSetupModelArgs args,
    PreviewOptions options) {
  const auto& app_data = state.app_data_dir();
  auto registry = read_registry(app_data);
  if (!registry) co_return std::unexpected(std::move(registry.error()));
  if (args.expected_registry) {
    if (auto same = ensure_selected_registry(*registry, *args.expected_registry); !same) {
      co_return std::unexpected(std::move(same.error()));
    }
  }
  auto probing = capabilities(pool, state);
  auto probe = co_await std::move(probing);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  auto verifying = shell::run_blocking(
      pool, [registry = *registry, state_dir = registry_state_path(app_data, *registry, "models"),
             coordinate = args.coordinate, options = std::move(options)] {
        return verified_manifest(registry, state_dir, coordinate, options);
      });
  auto manifest = co_await std::move(verifying);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));

  json::Value reply = json::Object{};
  json::Value variant;
  json::Value memory;
  json::Value download;
  json::Value disk;
  json::Value reason;
  if (auto chosen = model::select_compatible_variant(*manifest, *probe); chosen) {
    const model::ModelVariant& selected = chosen->get();
    std::uint64_t bytes = 0;
    for (const auto* file : selected.files()) bytes += file->size;
    variant = json::to_value(selected);
    memory = json::Value(model::variant_required_memory(selected));
    download = json::Value(bytes);
    disk = json::Value(required_disk_bytes(bytes));
  } else {
    reason = json::Value(chosen.error().text());
  }
  const auto available = available_disk(node_state_path(app_data));
  reply.set("availableDiskBytes", available ? json::Value(*available) : json::Value());
  reply.set("capabilities", json::to_value(*probe));
  reply.set("downloadBytes", std::move(download));
  reply.set("incompatibleReason", std::move(reason));
  reply.set("manifest", json::to_value(*manifest));
  reply.set("requiredDiskBytes", std::move(disk));
  reply.set("requiredMemoryBytes", std::move(memory));
  reply.set("variant", std::move(variant));
  co_return reply;
}

}  // namespace vexo::desktop::package_center::setup
