/*
 * Defines the data shapes of a signed release and of the publication that carries it, together
 * with the JSON mappings that tie each struct to its wire names. A manifest is reduced to a claim,
 * the claim becomes the signature input, and signing wraps claim, signer and signature into a
 * release that can be serialized. The publication side describes that release, the manifest and
 * the artifacts as objects with a digest and a size. A prepared submission holds the descriptor
 * beside the contents it describes.
 */
#pragma once

// The signed Solution release "vexo-domain-pack-release.json" and the Solution publication
// descriptor "vexo-domain-pack-publication/1" with the prepared submission that carries them.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/domain_pack_core/error.hpp"
#include "vexo/domain_pack_core/manifest.hpp"
#include "vexo/domain_pack_core/manifest_json.hpp"
#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::domain_pack {

inline constexpr std::string_view kReleaseFileName = "vexo-domain-pack-release.json";
inline constexpr std::string_view kPublicationProtocol = "vexo-domain-pack-publication/1";

// The claim is the only input of release_signature_input, so any change to these values changes
// the bytes that a signature must match.
struct DomainPackReleaseClaim {
  std::string id;
  std::string version;
  std::string manifest_digest;
  std::vector<DomainPackArtifact> artifacts;
  friend bool operator==(const DomainPackReleaseClaim&, const DomainPackReleaseClaim&) = default;
};

struct DomainPackSigner {
  std::string algorithm;
  std::string key_id;
  std::string public_key_pem;
  friend bool operator==(const DomainPackSigner&, const DomainPackSigner&) = default;
};

// Equality covers the signature and the signer too, so two releases with an equal claim but
// different signatures compare unequal.
struct DomainPackRelease {
  std::uint32_t schema_version = 1;
  DomainPackReleaseClaim claim;
  DomainPackSigner signer;
  std::string signature_base64;
  friend bool operator==(const DomainPackRelease&, const DomainPackRelease&) = default;
};

// Returns a plain value, not a Result, so a caller has no error to handle here, unlike with
// sign_release.
DomainPackReleaseClaim canonical_claim(const DomainPackManifest& manifest);
// The tag "vexo:domain-pack:release:v1", a zero byte, the length as u64 little-endian and the
// claim's compact JSON.
Bytes release_signature_input(const DomainPackReleaseClaim& claim);
// Takes the manifest and not a ready claim, so the caller has no separate claim to keep in step
// with it.
Result<DomainPackRelease> sign_release(const DomainPackManifest& manifest,
                                       std::string_view private_key_pem);
// Pretty JSON and one final line feed.
Result<std::string> release_bytes(const DomainPackRelease& release);

enum class DomainPackPublicationKind { DomainPack };
// Declaration order is the canonical order of objects.
enum class DomainPackPublicationObjectRole { Release, Manifest, Artifact };

// The default role and size are only starting values: the JSON mapping lists both as required
// members.
struct DomainPackPublicationObject {
  DomainPackPublicationObjectRole role = DomainPackPublicationObjectRole::Artifact;
  std::string path;
  std::string digest;
  std::uint64_t size = 0;

  Result<void> validate() const;
  friend bool operator==(const DomainPackPublicationObject&,
                         const DomainPackPublicationObject&) = default;
};

struct DomainPackPublicationDescriptor {
  // Has no default, so a descriptor built in code holds an empty protocol until
  // kPublicationProtocol is assigned.
  std::string protocol;
  DomainPackPublicationKind kind = DomainPackPublicationKind::DomainPack;
  std::string coordinate;
  std::string publisher_key_id;
  std::string release_digest;
  std::vector<DomainPackPublicationObject> objects;

  Result<void> validate() const;
  Result<std::string> request_digest() const;
  // Objects are compared in vector order, so the same objects listed in another order make an
  // unequal descriptor.
  friend bool operator==(const DomainPackPublicationDescriptor&,
                         const DomainPackPublicationDescriptor&) = default;
};

// These are views and own no text, so the string they point into must outlive them.
struct CoordinateParts {
  std::string_view publisher;
  std::string_view id;
  std::string_view version;
};
Result<CoordinateParts> coordinate_parts(std::string_view coordinate);
Result<void> validate_publication_digest(std::string_view digest);

using SharedBytes = std::shared_ptr<const Bytes>;

struct PreparedDomainPackSubmission {
  DomainPackPublicationDescriptor descriptor;
  DomainPackRelease release;
  // Nothing in this struct ties the text to `release`, so code that edits one must rebuild the
  // other.
  std::string release_json;
  DomainPackManifest manifest;
  Bytes manifest_json;
  // Copying this map copies pointers and shares the constant bytes. The transparent comparator
  // allows lookup by string_view without building a std::string.
  std::map<std::string, SharedBytes, std::less<>> artifacts;

  std::map<std::string, SharedBytes> objects_by_digest() const;
};

// Yields either a whole submission or an error, so a caller never receives one that is partly
// filled.
Result<PreparedDomainPackSubmission> prepare_domain_pack_submission(
    std::string_view root, std::string_view publisher_namespace, std::string_view private_key_pem);

}  // namespace vexo::domain_pack

namespace vexo::json {

template <>
struct Record<domain_pack::DomainPackReleaseClaim> {
  using R = domain_pack::DomainPackReleaseClaim;
  static constexpr std::string_view expectation = "struct DomainPackReleaseClaim";
  // These names end up in the signed JSON. Renaming `manifestDigest`, for instance, would change
  // the signature input for an otherwise equal claim.
  static constexpr auto fields = json::fields(
      required("id", &R::id), required("version", &R::version),
      required("manifestDigest", &R::manifest_digest), required("artifacts", &R::artifacts));
};

template <>
struct Record<domain_pack::DomainPackSigner> {
  using R = domain_pack::DomainPackSigner;
  static constexpr std::string_view expectation = "struct DomainPackSigner";
  static constexpr auto fields =
      json::fields(required("algorithm", &R::algorithm), required("keyId", &R::key_id),
                   required("publicKeyPem", &R::public_key_pem));
};

template <>
struct Record<domain_pack::DomainPackRelease> {
  using R = domain_pack::DomainPackRelease;
  static constexpr std::string_view expectation = "struct DomainPackRelease";
  static constexpr auto fields = json::fields(
      required("schemaVersion", &R::schema_version), required("claim", &R::claim),
      required("signer", &R::signer), required("signatureBase64", &R::signature_base64));
};

template <>
struct Enum<domain_pack::DomainPackPublicationKind> {
  static constexpr std::array values = {std::pair{
      domain_pack::DomainPackPublicationKind::DomainPack, std::string_view{"domain_pack"}}};
};

template <>
struct Enum<domain_pack::DomainPackPublicationObjectRole> {
  using E = domain_pack::DomainPackPublicationObjectRole;
  // The texts are listed by hand, so a new enumerator needs its own pair here to have a JSON name.
  static constexpr std::array values = {std::pair{E::Release, std::string_view{"release"}},
                                        std::pair{E::Manifest, std::string_view{"manifest"}},
                                        std::pair{E::Artifact, std::string_view{"artifact"}}};
};

template <>
struct Record<domain_pack::DomainPackPublicationObject> {
  using R = domain_pack::DomainPackPublicationObject;
  static constexpr std::string_view expectation = "struct DomainPackPublicationObject";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("role", &R::role), required("path", &R::path),
                   required("digest", &R::digest), required("size", &R::size));
};

template <>
struct Record<domain_pack::DomainPackPublicationDescriptor> {
  using R = domain_pack::DomainPackPublicationDescriptor;
  static constexpr std::string_view expectation = "struct DomainPackPublicationDescriptor";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("protocol", &R::protocol), required("kind", &R::kind),
      required("coordinate", &R::coordinate), required("publisherKeyId", &R::publisher_key_id),
      required("releaseDigest", &R::release_digest), required("objects", &R::objects));
};

}  // namespace vexo::json
