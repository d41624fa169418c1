#pragma once

// The model release "vexo-model-release.json": a claim binding one exact manifest and its
// signed files, the publisher's Ed25519 key, and a signature over the domain-separated claim.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexo/foundation/bytes.hpp"
#include "vexo/model_core/error.hpp"
#include "vexo/model_core/json.hpp"
#include "vexo/model_core/manifest.hpp"

namespace vexo::model {

inline constexpr std::string_view kReleaseProtocol = "vexo-model-release/1";
inline constexpr std::string_view kReleaseFileName = "vexo-model-release.json";
inline constexpr std::string_view kManifestFileName = "vexo-model.json";
inline constexpr std::string_view kSignerAlgorithm = "ed25519";
// Release and manifest files alike.
inline constexpr std::size_t kReleaseDocumentMaxBytes = 2'097'152;
inline constexpr std::size_t kReleaseMaxFiles = 4'096;

struct ModelReleaseClaim {
  std::string protocol;
  std::string coordinate;
  std::string manifest_digest;
  std::vector<ModelFile> files;

  Status validate() const;
  friend bool operator==(const ModelReleaseClaim&, const ModelReleaseClaim&) = default;
};

struct ModelSigner {
  std::string algorithm;
  std::string key_id;
  std::string public_key_pem;
  friend bool operator==(const ModelSigner&, const ModelSigner&) = default;
};

struct ModelReleaseEnvelope {
  ModelReleaseClaim claim;
  ModelSigner signer;
  std::string signature_base64;
  friend bool operator==(const ModelReleaseEnvelope&, const ModelReleaseEnvelope&) = default;
};

// File bytes held once and shared between the maps that refer to them.
using SharedBytes = std::shared_ptr<const Bytes>;
// A model's embedded files by relative path.
using ModelGraph = std::map<std::string, SharedBytes>;

inline SharedBytes share_bytes(Bytes bytes) {
  return std::make_shared<const Bytes>(std::move(bytes));
}

struct VerifiedModel {
  ModelManifest manifest;
  ModelReleaseEnvelope release;
  std::string publisher_key_pem;
  ModelGraph artifacts;
};

// The tag "vexo:model:registry-release:v1", a zero byte, the claim's length as u64
// little-endian and its compact JSON: the bytes that are signed.
ModelResult<Bytes> signature_payload(const ModelReleaseClaim& claim);

// Signs canonical manifest bytes with a PKCS#8 PEM private key. Deterministic.
ModelResult<ModelReleaseEnvelope> sign_model_release(std::string_view manifest_bytes,
                                                     std::string_view private_key_pem);

// Both files canonical, the claim bound to the exact manifest, the signature valid under the
// embedded key. Whose key that is stays the caller's question.
ModelResult<std::pair<ModelReleaseEnvelope, ModelManifest>> verify_model_release_manifest(
    std::string_view release_bytes, std::string_view manifest_bytes);

// The release as above, signed by the trusted key, and the graph holding exactly the embedded
// files with their signed sizes and digests.
ModelResult<VerifiedModel> verify_model_material(std::string_view release_bytes,
                                                 std::string_view manifest_bytes,
                                                 const ModelGraph& graph,
                                                 std::string_view trusted_public_key_pem);

// The embedded files of a verified manifest, read from `directory` one at a time without
// following links and streamed through SHA-256, so that models of many gigabytes are checked
// without holding them in memory. The texts are those of verify_model_material.
Status verify_model_files(const ModelManifest& manifest, std::string_view directory);

}  // namespace vexo::model

namespace vexo::json {

template <>
struct Record<model::ModelReleaseClaim> {
  using R = model::ModelReleaseClaim;
  static constexpr std::string_view expectation = "struct ModelReleaseClaim";
  static constexpr auto fields =
      json::fields(required("protocol", &R::protocol), required("coordinate", &R::coordinate),
                   required("manifestDigest", &R::manifest_digest), required("files", &R::files));
};

template <>
struct Record<model::ModelSigner> {
  using R = model::ModelSigner;
  static constexpr std::string_view expectation = "struct ModelSigner";
  static constexpr auto fields =
      json::fields(required("algorithm", &R::algorithm), required("keyId", &R::key_id),
                   required("publicKeyPem", &R::public_key_pem));
};

template <>
struct Record<model::ModelReleaseEnvelope> {
  using R = model::ModelReleaseEnvelope;
  static constexpr std::string_view expectation = "struct ModelReleaseEnvelope";
  static constexpr auto fields =
      json::fields(required("claim", &R::claim), required("signer", &R::signer),
                   required("signatureBase64", &R::signature_base64));
};

}  // namespace vexo::json
