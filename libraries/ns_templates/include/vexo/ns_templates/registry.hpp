#pragma once

// Template release signing: a template source directory and an Ed25519 key become the signed
// release file "vexo-template-release.json", the publication descriptor and the bytes of every
// object, all in memory.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/ns_templates/error.hpp"
#include "vexo/ns_templates/manifest.hpp"
#include "vexo/ns_templates/publication.hpp"

namespace vexo::ns_templates {

inline constexpr std::string_view kReleaseProtocol = "vexo-template-release/1";
inline constexpr std::string_view kSignerAlgorithm = "ed25519";
inline constexpr std::uint64_t kManifestFileMaxBytes = 1'048'576;
inline constexpr std::uint64_t kReleaseFileMaxBytes = 1'048'576;

struct TemplateReleaseClaim {
  std::string protocol;
  std::string coordinate;
  std::string manifest_digest;
  std::vector<TemplateFile> files;

  Status validate() const;
  friend bool operator==(const TemplateReleaseClaim&, const TemplateReleaseClaim&) = default;
};

struct TemplateSigner {
  std::string algorithm;
  std::string key_id;
  std::string public_key_pem;
  friend bool operator==(const TemplateSigner&, const TemplateSigner&) = default;
};

struct TemplateReleaseEnvelope {
  TemplateReleaseClaim claim;
  TemplateSigner signer;
  std::string signature_base64;
  friend bool operator==(const TemplateReleaseEnvelope&, const TemplateReleaseEnvelope&) = default;
};

using SharedBytes = std::shared_ptr<const Bytes>;

struct PreparedTemplateFile {
  std::string path;
  std::string digest;
  std::uint64_t size = 0;
  // Shared with the object map, never copied.
  SharedBytes bytes;
};

struct PreparedTemplateSubmission {
  TemplatePublicationDescriptor descriptor;
  TemplateReleaseEnvelope release;
  std::string release_json;
  TemplateManifest manifest;
  std::string manifest_json;
  std::vector<PreparedTemplateFile> files;

  // Every object's bytes by digest; files of equal content give one entry.
  std::map<std::string, SharedBytes> objects_by_digest() const;
};

// The tag "vexo:template:registry-release:v1", a zero byte, the claim's length as u64
// little-endian and its compact JSON: the bytes that are signed.
Bytes release_signature_input(const TemplateReleaseClaim& claim);

TemplateResult<PreparedTemplateSubmission> prepare_template_submission(
    std::string_view root, std::string_view private_key_pem);

// One openat below `dir`, read-only, close-on-exec and never following a link.
files::Result<files::Fd> openat_nofollow(const files::Fd& dir, std::string_view component,
                                         bool directory, bool non_blocking);
TemplateResult<Bytes> read_regular_file_from_directory(const files::Fd& dir,
                                                       std::string_view relative_path,
                                                       std::uint64_t limit);
TemplateResult<Bytes> read_regular_file_without_symlinks(std::string_view root,
                                                         std::string_view relative_path,
                                                         std::uint64_t limit);

}  // namespace vexo::ns_templates

namespace vexo::json {

template <>
struct Record<ns_templates::TemplateReleaseClaim> {
  using R = ns_templates::TemplateReleaseClaim;
  static constexpr std::string_view expectation = "struct TemplateReleaseClaim";
  static constexpr auto fields =
      json::fields(required("protocol", &R::protocol), required("coordinate", &R::coordinate),
                   required("manifestDigest", &R::manifest_digest), required("files", &R::files));
};

template <>
struct Record<ns_templates::TemplateSigner> {
  using R = ns_templates::TemplateSigner;
  static constexpr std::string_view expectation = "struct TemplateSigner";
  static constexpr auto fields =
      json::fields(required("algorithm", &R::algorithm), required("keyId", &R::key_id),
                   required("publicKeyPem", &R::public_key_pem));
};

template <>
struct Record<ns_templates::TemplateReleaseEnvelope> {
  using R = ns_templates::TemplateReleaseEnvelope;
  static constexpr std::string_view expectation = "struct TemplateReleaseEnvelope";
  static constexpr auto fields =
      json::fields(required("claim", &R::claim), required("signer", &R::signer),
                   required("signatureBase64", &R::signature_base64));
};

}  // namespace vexo::json
