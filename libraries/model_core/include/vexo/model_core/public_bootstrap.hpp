#pragma once

// Verifying a name service's signed answer to "which release is the public model with this
// exact coordinate?": the envelope, its one signature by a key the pinned descriptor anchors,
// the canonical fact, the exact request, the resolved entry with its content-addressed object
// store, the publisher anchor, the lifetime and the freshness. Pure functions: the caller
// passes the time and the anchors.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/foundation/json.hpp"
#include "vexo/model_core/error.hpp"
#include "vexo/model_core/publication.hpp"
#include "vexo/ns_core/crypto.hpp"
#include "vexo/ns_core/wire.hpp"

namespace vexo::model {

inline constexpr std::string_view kPublicModelsProtocol = "vexo-ns-public-models/1";
inline constexpr std::string_view kPublicModelsProfile = "ns-public";
inline constexpr std::string_view kPublicResolveEndpoint = "/ns/v1/public/models/resolve";
inline constexpr std::size_t kSignedModelEnvelopeMaxBytes = 262'144;
inline constexpr std::size_t kSignedModelFactMaxBytes = 262'144;
inline constexpr std::size_t kPublicModelQueryMaxBytes = 1'024;
inline constexpr std::int64_t kClockSkewSeconds = 300;
inline constexpr std::int64_t kFactLifetimeMaxSeconds = 300;

struct PublicModelBootstrapAdvertisement {
  std::string protocol;
  std::string endpoint;
  std::string authentication;
  std::string descriptor_pin;
  bool exact_versions_only = false;
  bool executable_loaders = false;

  static PublicModelBootstrapAdvertisement canonical();
  // Equal to the canonical advertisement, or "... is not canonical".
  Status validate() const;
  static json::Result<PublicModelBootstrapAdvertisement> from_value(const json::Value& value);
  friend bool operator==(const PublicModelBootstrapAdvertisement&,
                         const PublicModelBootstrapAdvertisement&) = default;
};

struct ModelResolveRequest {
  std::string coordinate;
  friend bool operator==(const ModelResolveRequest&, const ModelResolveRequest&) = default;
};

struct ModelAcquisition {
  std::string objects_url;  // the store's base, used as its raw text
  std::string descriptor_digest;
  std::uint64_t descriptor_size = 0;

  Status validate() const;
  // The raw base, "sha256/" and the 64 digits of the digest.
  ModelResult<std::string> object_url(std::string_view digest) const;
  friend bool operator==(const ModelAcquisition&, const ModelAcquisition&) = default;
};

struct ModelEntry {
  std::string coordinate;
  std::string release_url;
  std::string digest;
  std::string publisher_key_id;
  std::string license;
  std::vector<std::string> review_labels;
  ModelAcquisition acquisition;

  Status validate() const;
  friend bool operator==(const ModelEntry&, const ModelEntry&) = default;
};

struct PublicModelPublisherAnchor {
  std::string policy_digest;
  std::string publisher;
  std::string key_id;
  std::string alg;
  std::string public_key_pem;

  ModelPublisherKey publisher_key() const;
  friend bool operator==(const PublicModelPublisherAnchor&,
                         const PublicModelPublisherAnchor&) = default;
};

// What setup receives of a verified resolution.
struct ResolvedModel {
  ModelEntry entry;
  ModelPublisherKey publisher_key;
  friend bool operator==(const ResolvedModel&, const ResolvedModel&) = default;
};

struct PublicModelResolutionClaim {
  std::string protocol;
  std::string profile;
  std::string ns_id;
  std::uint64_t catalog_serial_epoch = 0;
  std::uint64_t catalog_serial = 0;
  std::string issued_at;
  std::string expires_at;
  ModelResolveRequest request;
  ModelEntry resolved;
  PublicModelPublisherAnchor publisher_anchor;

  Status validate() const;
  // validate, then accepted from kClockSkewSeconds before issuedAt to as long after expiresAt.
  Status validate_freshness(std::int64_t now_seconds) const;
  ResolvedModel resolved_model() const;
  friend bool operator==(const PublicModelResolutionClaim&,
                         const PublicModelResolutionClaim&) = default;
};

struct ModelFactEnvelope {
  std::string fact;  // URL-safe unpadded Base64 of the fact's canonical JSON
  std::vector<ns::SignatureEntry> signatures;
  friend bool operator==(const ModelFactEnvelope&, const ModelFactEnvelope&) = default;
};

// "coordinate=" and the form-encoded display text of the parsed coordinate.
ModelResult<std::string> canonical_public_model_query(const ModelResolveRequest& request);

// The whole answer check; the anchors are the pinned descriptor's, never the answer's.
ModelResult<PublicModelResolutionClaim> verify_public_model_resolution(
    std::string_view envelope_bytes, const ns::AnchorSet& anchors, std::int64_t now_seconds);

}  // namespace vexo::model

namespace vexo::json {

template <>
struct Record<model::PublicModelBootstrapAdvertisement> {
  using R = model::PublicModelBootstrapAdvertisement;
  static constexpr std::string_view expectation = "struct PublicModelBootstrapAdvertisement";
  static constexpr auto fields = json::fields(
      required("protocol", &R::protocol), required("endpoint", &R::endpoint),
      required("authentication", &R::authentication), required("descriptorPin", &R::descriptor_pin),
      required("exactVersionsOnly", &R::exact_versions_only),
      required("executableLoaders", &R::executable_loaders));
};

template <>
struct Record<model::ModelResolveRequest> {
  static constexpr std::string_view expectation = "struct ModelResolveRequest";
  static constexpr auto fields =
      json::fields(required("coordinate", &model::ModelResolveRequest::coordinate));
};

template <>
struct Record<model::ModelAcquisition> {
  using R = model::ModelAcquisition;
  static constexpr std::string_view expectation = "struct ModelAcquisition";
  static constexpr auto fields = json::fields(required("objectsUrl", &R::objects_url),
                                              required("descriptorDigest", &R::descriptor_digest),
                                              required("descriptorSize", &R::descriptor_size));
};

template <>
struct Record<model::ModelEntry> {
  using R = model::ModelEntry;
  static constexpr std::string_view expectation = "struct ModelEntry";
  static constexpr auto fields =
      json::fields(required("coordinate", &R::coordinate), required("releaseUrl", &R::release_url),
                   required("digest", &R::digest), required("publisherKeyId", &R::publisher_key_id),
                   required("license", &R::license), required("reviewLabels", &R::review_labels),
                   required("acquisition", &R::acquisition));
};

template <>
struct Record<model::PublicModelPublisherAnchor> {
  using R = model::PublicModelPublisherAnchor;
  static constexpr std::string_view expectation = "struct PublicModelPublisherAnchor";
  static constexpr auto fields =
      json::fields(required("policyDigest", &R::policy_digest),
                   required("publisher", &R::publisher), required("keyId", &R::key_id),
                   required("alg", &R::alg), required("publicKeyPem", &R::public_key_pem));
};

template <>
struct Record<model::PublicModelResolutionClaim> {
  using R = model::PublicModelResolutionClaim;
  static constexpr std::string_view expectation = "struct PublicModelResolutionClaim";
  static constexpr auto fields = json::fields(
      required("protocol", &R::protocol), required("profile", &R::profile),
      required("nsId", &R::ns_id), required("catalogSerialEpoch", &R::catalog_serial_epoch),
      required("catalogSerial", &R::catalog_serial), required("issuedAt", &R::issued_at),
      required("expiresAt", &R::expires_at), required("request", &R::request),
      required("resolved", &R::resolved), required("publisherAnchor", &R::publisher_anchor));
};

template <>
struct Record<model::ModelFactEnvelope> {
  using R = model::ModelFactEnvelope;
  static constexpr std::string_view expectation = "struct ModelFactEnvelope";
  static constexpr auto fields =
      json::fields(required("fact", &R::fact), required("signatures", &R::signatures));
};

}  // namespace vexo::json
