#pragma once

// Extension package submission preparation: a package source directory and an Ed25519 key
// become the signed release file "vexo-extension-release.json", the package publication
// descriptor and the bytes of every object it names, all in memory. Nothing is written.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/extension/bundle.hpp"
#include "vexo/extension/json_forms.hpp"
#include "vexo/extension/manifest.hpp"
#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/ns_packages/publication.hpp"

namespace vexo::extension_registry {

inline constexpr std::uint64_t kManifestMaxBytes = 1'048'576;
inline constexpr std::uint64_t kArtifactMaxBytes = 536'870'912;
inline constexpr std::uint64_t kArtifactsTotalMaxBytes = 1'073'741'824;

// Every failure of a preparation is one English sentence.
template <class T>
using Result = std::expected<T, std::string>;
using SharedBytes = extension::SharedBytes;

struct RegistryArtifactClaim {
  std::string id;
  extension::EngineKind engine = extension::EngineKind::Wasm;
  std::string path;
  std::string digest;
  friend bool operator==(const RegistryArtifactClaim&, const RegistryArtifactClaim&) = default;
};

struct RegistryReleaseClaim {
  std::string package;
  std::string version;
  std::string manifest_digest;
  std::vector<RegistryArtifactClaim> artifacts;
  friend bool operator==(const RegistryReleaseClaim&, const RegistryReleaseClaim&) = default;
};

struct RegistrySigner {
  std::string algorithm;
  std::string key_id;
  std::string public_key_pem;
  friend bool operator==(const RegistrySigner&, const RegistrySigner&) = default;
};

struct RegistryRelease {
  std::uint32_t schema_version = 1;
  RegistryReleaseClaim claim;
  RegistrySigner signer;
  std::string signature_base64;
  friend bool operator==(const RegistryRelease&, const RegistryRelease&) = default;
};

struct PreparedSubmissionArtifact {
  std::string id;
  std::string path;
  std::string digest;
  // Shared with the bundle that checked it; never copied.
  SharedBytes bytes;
  std::uint64_t size = 0;
  extension::EngineKind engine = extension::EngineKind::Wasm;
};

struct PreparedSubmission {
  ns_packages::PublicationDescriptor descriptor;
  RegistryRelease release;
  std::string release_bytes;
  Bytes manifest_bytes;
  std::vector<PreparedSubmissionArtifact> artifacts;

  // Every object's bytes by digest; equal contents give one entry.
  std::map<std::string, SharedBytes> objects_by_digest() const;
};

// The tag "vexo:extension:registry-release:v1", a zero byte, the claim's length as u64
// little-endian and its compact JSON: the bytes that are signed.
Bytes release_signature_input(const RegistryReleaseClaim& claim);

// The artifact path rule: not empty, not absolute, only plain names and "." components. Gives
// the plain names joined by "/", the form that is read.
Result<std::string> validating_relative_path(std::string_view path);

// Reads `relative_path` below `root` through a link-free walk, at most `limit` bytes.
Result<Bytes> read_regular_file_without_symlinks(std::string_view root,
                                                 std::string_view relative_path,
                                                 std::uint64_t limit);

Result<PreparedSubmission> prepare_submission(std::string_view root,
                                              std::string_view private_key_pem);

}  // namespace vexo::extension_registry

namespace vexo::json {

template <>
struct Record<extension_registry::RegistryArtifactClaim> {
  using R = extension_registry::RegistryArtifactClaim;
  static constexpr std::string_view expectation = "struct RegistryArtifactClaim";
  static constexpr auto fields =
      json::fields(required("id", &R::id), required("engine", &R::engine),
                   required("path", &R::path), required("digest", &R::digest));
};

template <>
struct Record<extension_registry::RegistryReleaseClaim> {
  using R = extension_registry::RegistryReleaseClaim;
  static constexpr std::string_view expectation = "struct RegistryReleaseClaim";
  static constexpr auto fields = json::fields(
      required("package", &R::package), required("version", &R::version),
      required("manifestDigest", &R::manifest_digest), required("artifacts", &R::artifacts));
};

template <>
struct Record<extension_registry::RegistrySigner> {
  using R = extension_registry::RegistrySigner;
  static constexpr std::string_view expectation = "struct RegistrySigner";
  static constexpr auto fields =
      json::fields(required("algorithm", &R::algorithm), required("keyId", &R::key_id),
                   required("publicKeyPem", &R::public_key_pem));
};

template <>
struct Record<extension_registry::RegistryRelease> {
  using R = extension_registry::RegistryRelease;
  static constexpr std::string_view expectation = "struct RegistryRelease";
  static constexpr auto fields = json::fields(
      required("schemaVersion", &R::schema_version), required("claim", &R::claim),
      required("signer", &R::signer), required("signatureBase64", &R::signature_base64));
};

}  // namespace vexo::json
