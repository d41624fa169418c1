#pragma once

// Installed models in a node state directory, as the package tool leaves them:
//   models/<publisher>--<name>/<version>/{vexo-model.json, vexo-model-release.json,
//                                          vexo-ai-model.json}
//   models/.installation-trust-v1/<hex SHA-256 of the coordinate>.json   (install receipts)
// Discovery re-verifies every model against its release and its receipt, and only reads.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/model_core/error.hpp"

namespace vexo::model {

inline constexpr std::string_view kInstallTrustProtocol = "vexo-model-install-trust/1";
inline constexpr std::string_view kInstalledModelsDirectory = "models";
inline constexpr std::string_view kInstallTrustDirectory = ".installation-trust-v1";
inline constexpr std::string_view kAiManifestFileName = "vexo-ai-model.json";
inline constexpr std::size_t kInstallTrustMaxBytes = 131'072;
inline constexpr std::size_t kInstalledMetadataMaxBytes = 2'097'152;

struct ModelInstallTrustReceipt {
  std::string protocol;
  std::string coordinate;
  std::string variant;
  std::string release_digest;
  std::string manifest_digest;
  std::string publisher;
  std::string publisher_key_id;
  std::string publisher_public_key_pem;

  Status validate() const;
  friend bool operator==(const ModelInstallTrustReceipt&,
                         const ModelInstallTrustReceipt&) = default;
};

struct InstalledModel {
  std::string coordinate;
  std::string runtime_id;             // the coordinate again
  std::filesystem::path destination;  // the model version directory
  std::filesystem::path ai_manifest;  // <destination>/vexo-ai-model.json

  // {"aiManifest", "coordinate", "destination", "runtimeId"}; fails (encoding kind) on a path
  // that is not valid UTF-8.
  ModelResult<json::Value> to_value() const;
  friend bool operator==(const InstalledModel&, const InstalledModel&) = default;
};

// Every installed model under `<root>/models`, verified, ordered by coordinate bytes; or the
// first failure met. Names beginning with "." and version directories whose names are not
// canonical versions are passed over, so a leftover of an interrupted removal
// (".removed-...") or a stray folder does not hide the models beside it. `root` is reached as
// configured, through any links on the way and at it; from `models` down links are refused.
ModelResult<std::vector<InstalledModel>> discover_installed_models(
    const std::filesystem::path& root);

// The 64 hexadecimal digits of SHA-256 over the coordinate text, then ".json".
std::string model_install_trust_file_name(std::string_view coordinate);

// The receipt: as read_installed_metadata with its own texts for an absent or unbounded file.
ModelResult<Bytes> read_model_install_trust(const std::filesystem::path& path);
// Examines the file without following a link (a regular file of 1 to `maximum` bytes), then
// reads it with read_limited_model_file.
ModelResult<Bytes> read_installed_metadata(const std::filesystem::path& path, std::size_t maximum,
                                           std::string_view label);
// Opens without following links and reads at most `maximum` + 1 bytes; 1 to `maximum` must come
// back ("{label} exceeds its bound" otherwise, also for a file that shrank or grew).
ModelResult<Bytes> read_limited_model_file(const std::filesystem::path& path, std::size_t maximum,
                                           std::string_view label);

}  // namespace vexo::model

namespace vexo::json {

template <>
struct Record<model::ModelInstallTrustReceipt> {
  using R = model::ModelInstallTrustReceipt;
  static constexpr std::string_view expectation = "struct ModelInstallTrustReceipt";
  static constexpr auto fields = json::fields(
      required("protocol", &R::protocol), required("coordinate", &R::coordinate),
      required("variant", &R::variant), required("releaseDigest", &R::release_digest),
      required("manifestDigest", &R::manifest_digest), required("publisher", &R::publisher),
      required("publisherKeyId", &R::publisher_key_id),
      required("publisherPublicKeyPem", &R::publisher_public_key_pem));
};

}  // namespace vexo::json
