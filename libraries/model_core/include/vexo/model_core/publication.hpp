#pragma once

// The model publication descriptor by which a release is submitted to a registry and fetched
// from it by digest, the publisher key record, and the author side of a submission: preparing
// it from a source directory and a private key, and verifying it from the descriptor and the
// object bytes alone.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/foundation/json.hpp"
#include "vexo/model_core/error.hpp"
#include "vexo/model_core/manifest.hpp"
#include "vexo/model_core/release.hpp"

namespace vexo::model {

inline constexpr std::string_view kPublicationProtocol = "vexo-model-publication/1";
inline constexpr std::string_view kReleaseMediaType = "application/vnd.vexo.model-release+json";
inline constexpr std::string_view kManifestMediaType = "application/vnd.vexo.model-manifest+json";
inline constexpr std::string_view kArtifactMediaType = "application/octet-stream";
inline constexpr std::size_t kPublicationDescriptorMaxBytes = 2'097'152;

enum class ModelPublicationKind : std::uint8_t { Model };

// The declared order is the canonical order of objects in a descriptor.
enum class ModelPublicationObjectRole : std::uint8_t { Release, Manifest, Artifact };

struct ModelPublicationObject {
  ModelPublicationObjectRole role = ModelPublicationObjectRole::Artifact;
  std::string path;
  std::string digest;
  std::uint64_t size = 0;
  std::string media_type;

  Status validate() const;
  friend bool operator==(const ModelPublicationObject&, const ModelPublicationObject&) = default;
};

struct ModelPublicationDescriptor {
  std::string protocol;
  ModelPublicationKind kind = ModelPublicationKind::Model;
  std::string coordinate;
  std::string publisher_key_id;
  std::string release_digest;
  std::vector<ModelPublicationObject> objects;

  Status validate() const;
  // Validates, then digests the declared-order compact JSON under
  // "vexo:model:publication-descriptor:v1" with its length field.
  ModelResult<std::string> request_digest() const;
  // A descriptor nested in a parsed document; there an enumeration may also be given as its
  // index in declared order.
  static json::Result<ModelPublicationDescriptor> from_value(const json::Value& value);

  friend bool operator==(const ModelPublicationDescriptor&,
                         const ModelPublicationDescriptor&) = default;
};

// True when `bytes` are the compact writing of the descriptor with its keys in declared order,
// or with every object's keys sorted by their bytes. Does not validate.
bool has_canonical_model_publication_descriptor_encoding(
    const ModelPublicationDescriptor& descriptor, std::string_view bytes);

// Never read or written as JSON by itself.
struct ModelPublisherKey {
  std::string publisher;
  std::string key_id;
  std::string alg;
  std::string public_key_pem;

  Status validate() const;
  friend bool operator==(const ModelPublisherKey&, const ModelPublisherKey&) = default;
};

// Object bytes keyed by their canonical digest, as they are stored and uploaded.
using ModelObjectBytes = std::map<std::string, SharedBytes>;

struct PreparedModelSubmission {
  ModelManifest manifest;
  ModelPublicationDescriptor descriptor;
  ModelReleaseEnvelope release;
  std::string release_file;
  std::string manifest_file;
  ModelGraph artifacts;

  // Each distinct digest once; artifact buffers shared, release and manifest copied.
  ModelObjectBytes objects_by_digest() const;
};

ModelResult<PreparedModelSubmission> prepare_model_submission(std::string_view source_directory,
                                                              std::string_view private_key_pem);

ModelResult<PreparedModelSubmission> verify_model_submission(
    const ModelPublicationDescriptor& descriptor, const ModelObjectBytes& objects,
    std::string_view trusted_public_key_pem);

// A regular file of 1 to `maximum` bytes reached without following links, read once.
ModelResult<Bytes> read_bounded_regular(std::string_view path, std::size_t maximum,
                                        std::string_view label);

}  // namespace vexo::model

namespace vexo::json {

template <>
struct Enum<model::ModelPublicationKind> {
  static constexpr std::array values = {
      std::pair{model::ModelPublicationKind::Model, std::string_view{"model"}},
  };
};

template <>
struct Enum<model::ModelPublicationObjectRole> {
  using R = model::ModelPublicationObjectRole;
  static constexpr std::array values = {
      std::pair{R::Release, std::string_view{"release"}},
      std::pair{R::Manifest, std::string_view{"manifest"}},
      std::pair{R::Artifact, std::string_view{"artifact"}},
  };
};

template <>
struct Record<model::ModelPublicationObject> {
  using R = model::ModelPublicationObject;
  static constexpr std::string_view expectation = "struct ModelPublicationObject";
  static constexpr auto fields = json::fields(
      required("role", &R::role), required("path", &R::path), required("digest", &R::digest),
      required("size", &R::size), required("mediaType", &R::media_type));
};

template <>
struct Record<model::ModelPublicationDescriptor> {
  using R = model::ModelPublicationDescriptor;
  static constexpr std::string_view expectation = "struct ModelPublicationDescriptor";
  static constexpr auto fields = json::fields(
      required("protocol", &R::protocol), required("kind", &R::kind),
      required("coordinate", &R::coordinate), required("publisherKeyId", &R::publisher_key_id),
      required("releaseDigest", &R::release_digest), required("objects", &R::objects));
};

}  // namespace vexo::json
