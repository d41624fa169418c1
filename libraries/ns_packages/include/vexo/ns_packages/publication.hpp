#pragma once

// The registry submission descriptor of an extension package release: the signed release file,
// the manifest and every artifact, each named by a path, a content digest and a size, with the
// request digest that identifies a submission.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/ns_packages/error.hpp"

namespace vexo::ns_packages {

inline constexpr std::string_view kSubmissionProtocol = "vexo-registry-submission/1";
inline constexpr std::string_view kReleaseObjectPath = "vexo-extension-release.json";
inline constexpr std::string_view kManifestObjectPath = "vexo-extension.json";
inline constexpr std::uint64_t kControlObjectMaxBytes = 1'048'576;
inline constexpr std::uint64_t kArtifactObjectMaxBytes = 536'870'912;
inline constexpr std::uint64_t kArtifactsTotalMaxBytes = 1'073'741'824;
inline constexpr std::size_t kPublicationMaxArtifacts = 256;
inline constexpr std::size_t kDescriptorMaxBytes = 262'144;
inline constexpr std::size_t kObjectPathMaxBytes = 512;
inline constexpr std::size_t kObjectSegmentMaxBytes = 255;
inline constexpr std::size_t kArtifactIdMaxBytes = 128;
inline constexpr std::size_t kCoordinatePartMaxBytes = 128;

enum class PublicationKind { Package };
// Declaration order is the first key of the canonical object order.
enum class PublicationObjectRole { Release, Manifest, Artifact };
enum class PublicationEngine { Wasm, Luau, Native };

struct PublicationObject {
  PublicationObjectRole role = PublicationObjectRole::Artifact;
  std::optional<std::string> artifact_id;
  std::optional<PublicationEngine> engine;
  std::string path;
  std::string digest;
  std::uint64_t size = 0;

  Status validate() const;
  friend bool operator==(const PublicationObject&, const PublicationObject&) = default;
};

struct PublicationDescriptor {
  std::string protocol;
  PublicationKind kind = PublicationKind::Package;
  std::string coordinate;
  std::string publisher_key_id;
  std::string release_digest;
  std::vector<PublicationObject> objects;

  Status validate() const;
  // Validates, then hashes the compact encoding under its domain tag.
  PackageResult<std::string> request_digest() const;
  friend bool operator==(const PublicationDescriptor&, const PublicationDescriptor&) = default;
};

// "pkg:publisher/name@major.minor.patch" with lower-case parts and canonical decimals.
Status validate_canonical_package_coordinate(std::string_view coordinate);
// "sha256:" and 64 lower-case hexadecimal digits.
Status validate_sha256(std::string_view digest);
std::string sha256_digest(ByteView bytes);
inline std::string sha256_digest(std::string_view bytes) {
  return sha256_digest(as_bytes(bytes));
}

}  // namespace vexo::ns_packages

namespace vexo::json {

template <>
struct Enum<ns_packages::PublicationKind> {
  static constexpr std::array values = {
      std::pair{ns_packages::PublicationKind::Package, std::string_view{"package"}}};
};

template <>
struct Enum<ns_packages::PublicationObjectRole> {
  using E = ns_packages::PublicationObjectRole;
  static constexpr std::array values = {std::pair{E::Release, std::string_view{"release"}},
                                        std::pair{E::Manifest, std::string_view{"manifest"}},
                                        std::pair{E::Artifact, std::string_view{"artifact"}}};
};

template <>
struct Enum<ns_packages::PublicationEngine> {
  using E = ns_packages::PublicationEngine;
  static constexpr std::array values = {std::pair{E::Wasm, std::string_view{"wasm"}},
                                        std::pair{E::Luau, std::string_view{"luau"}},
                                        std::pair{E::Native, std::string_view{"native"}}};
};

template <>
struct Record<ns_packages::PublicationObject> {
  using R = ns_packages::PublicationObject;
  static constexpr std::string_view expectation = "struct PublicationObject";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("role", &R::role), optional("artifactId", &R::artifact_id),
                   optional("engine", &R::engine), required("path", &R::path),
                   required("digest", &R::digest), required("size", &R::size));
};

template <>
struct Record<ns_packages::PublicationDescriptor> {
  using R = ns_packages::PublicationDescriptor;
  static constexpr std::string_view expectation = "struct PublicationDescriptor";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("protocol", &R::protocol), required("kind", &R::kind),
      required("coordinate", &R::coordinate), required("publisherKeyId", &R::publisher_key_id),
      required("releaseDigest", &R::release_digest), required("objects", &R::objects));
};

}  // namespace vexo::json
