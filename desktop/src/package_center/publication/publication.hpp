#pragma once

// What a publication starts from: the four artifact kinds, each recognised by the one manifest
// its folder holds; the inspected artifact that the user reviews; the bounded, link-free file
// read that the whole publication subsystem uses; the signing key check; the preparation
// request and the package tool's dry-run receipt, with the check that binds that receipt to
// the reviewed artifact; and the context of a preparation job.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "package_center/publication_grants.hpp"
#include "package_center/text_result.hpp"
#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center::publication {

// The order is also the order in which the manifests are looked for.
enum class ArtifactKind : std::uint8_t { Library, Template, Solution, Model };

struct ArtifactKindRow {
  ArtifactKind kind;
  std::string_view manifest;
  std::string_view identity_member;
  bool has_version;
};

inline constexpr std::array kArtifactKinds = {
    ArtifactKindRow{ArtifactKind::Library, "vexo-extension.json", "name", true},
    ArtifactKindRow{ArtifactKind::Template, "vexo-template.json", "coordinate", false},
    ArtifactKindRow{ArtifactKind::Solution, "vexo-domain-pack.json", "id", true},
    ArtifactKindRow{ArtifactKind::Model, "vexo-model.json", "coordinate", false},
};

const ArtifactKindRow& artifact_kind_row(ArtifactKind kind);

inline constexpr std::size_t kManifestMaxBytes = 4'194'304;
inline constexpr std::size_t kKeyFileMaxBytes = 65'536;
inline constexpr std::size_t kIdentityMaxBytes = 512;
inline constexpr std::size_t kVersionMaxBytes = 128;
// The limit of the artifact folder and key grants, kept with the grants in the state.
using package_center::kMaxPublicationGrants;
using package_center::kTooManyGrantsText;

inline constexpr std::string_view kNoSingleManifestText =
    "Choose a directory containing exactly one Vexo Library, Template, Solution, or Model "
    "manifest.";
inline constexpr std::string_view kNotBoundedFileText =
    "Choose a bounded, regular file without symlinks.";
inline constexpr std::string_view kFileGrewText = "The file grew beyond its size limit.";
inline constexpr std::string_view kManifestNotJsonText = "The artifact manifest is not valid JSON.";
inline constexpr std::string_view kMissingIdentityText =
    "The artifact manifest is missing its identity.";
inline constexpr std::string_view kMissingVersionText =
    "The artifact manifest is missing its version.";
inline constexpr std::string_view kKeyFileText =
    "Choose a regular signing key file no larger than 64 KiB, without symlinks.";
inline constexpr std::string_view kInconsistentReceiptText =
    "The CLI returned an inconsistent publication preparation receipt.";

struct PublicationSource {
  std::string root;
  ArtifactKind kind = ArtifactKind::Library;
  std::string manifest;
  std::string manifest_digest;
  std::string identity;
  std::optional<std::string> version;

  bool operator==(const PublicationSource&) const = default;
};

// The kind and manifest file name of the one manifest entry in `directory` (any kind of entry,
// a dangling link included, counts as present).
TextResult<std::pair<ArtifactKind, std::string>> project_manifest(
    const std::filesystem::path& directory);

// The whole content of a regular file of at most `limit` bytes. The open neither follows a
// final link nor blocks on a FIFO, and the descriptor itself is checked, so an entry swapped
// between the inspection and the open is refused rather than followed.
TextResult<Bytes> bounded_file(const std::filesystem::path& path, std::size_t limit);

// A regular file of at most 64 KiB, by its own status; the file is not opened.
TextResult<void> check_key_file(const std::filesystem::path& path);

// `directory` is canonical.
TextResult<PublicationSource> inspect_source(const std::filesystem::path& directory);

// --- The preparation request and the dry-run receipt ------------------------------------------

struct PreparePublication {
  std::string root;
  std::string expected_manifest_digest;
  std::string private_key;
  std::optional<std::string> publisher;

  bool operator==(const PreparePublication&) const = default;
};

struct PublicationPreparation {
  bool saved = false;
  bool ok = false;
  std::optional<std::string> kind;
  bool dry_run = false;
  std::string coordinate;
  std::string release_digest;
  std::string request_digest;
  std::uint64_t object_count = 0;
  std::uint64_t object_bytes = 0;
  std::uint64_t uploaded_objects = 0;
  std::optional<std::string> submission_id;
  std::string state;
  std::optional<std::string> receipt_digest;

  bool operator==(const PublicationPreparation&) const = default;
};

// The tool's standard output, trimmed, as exactly one receipt; "Could not decode publication
// preparation: {}" with the reader's text otherwise.
TextResult<PublicationPreparation> decode_preparation(std::string_view stdout_text);

// Binds the receipt to the inspected artifact and, for a Solution, the publisher namespace.
TextResult<void> validate_preparation(const PublicationPreparation& receipt,
                                      const PublicationSource& source,
                                      const std::optional<std::string>& publisher);

// "pkg:{identity}@{version}", the identity, "domain-pack:{publisher}/{id}@{version}" or the
// identity, and the receipt's kind word (none for a library).
struct ExpectedReceipt {
  std::string coordinate;
  std::optional<std::string_view> kind;
};
ExpectedReceipt expected_receipt(const PublicationSource& source,
                                 const std::optional<std::string>& publisher);

struct PublicationJobContext {
  PublicationSource source;
  std::optional<PublicationPreparation> receipt;

  bool operator==(const PublicationJobContext&) const = default;
};

}  // namespace vexo::desktop::package_center::publication

namespace vexo::json {

template <>
struct Enum<desktop::package_center::publication::ArtifactKind> {
  using K = desktop::package_center::publication::ArtifactKind;
  static constexpr std::array values = {
      std::pair{K::Library, std::string_view{"library"}},
      std::pair{K::Template, std::string_view{"template"}},
      std::pair{K::Solution, std::string_view{"solution"}},
      std::pair{K::Model, std::string_view{"model"}},
  };
};

template <>
struct Record<desktop::package_center::publication::PublicationSource> {
  using S = desktop::package_center::publication::PublicationSource;
  static constexpr std::string_view expectation = "struct PublicationSource";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("root", &S::root), required("kind", &S::kind), required("manifest", &S::manifest),
      required("manifestDigest", &S::manifest_digest), required("identity", &S::identity),
      optional("version", &S::version).write_null_when_absent());
};

template <>
struct Record<desktop::package_center::publication::PreparePublication> {
  using P = desktop::package_center::publication::PreparePublication;
  static constexpr std::string_view expectation = "struct PreparePublication";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("root", &P::root), required("expectedManifestDigest", &P::expected_manifest_digest),
      required("privateKey", &P::private_key), optional("publisher", &P::publisher));
};

template <>
struct Record<desktop::package_center::publication::PublicationPreparation> {
  using P = desktop::package_center::publication::PublicationPreparation;
  static constexpr std::string_view expectation = "struct PublicationPreparation";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      defaulted("saved", &P::saved), required("ok", &P::ok),
      optional("kind", &P::kind).write_null_when_absent(), required("dryRun", &P::dry_run),
      required("coordinate", &P::coordinate), required("releaseDigest", &P::release_digest),
      required("requestDigest", &P::request_digest), required("objectCount", &P::object_count),
      required("objectBytes", &P::object_bytes), required("uploadedObjects", &P::uploaded_objects),
      optional("submissionId", &P::submission_id).write_null_when_absent(),
      required("state", &P::state),
      optional("receiptDigest", &P::receipt_digest).write_null_when_absent());
};

template <>
struct Record<desktop::package_center::publication::PublicationJobContext> {
  using C = desktop::package_center::publication::PublicationJobContext;
  static constexpr std::string_view expectation = "struct PublicationJobContext";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("source", &C::source), optional("receipt", &C::receipt).write_null_when_absent());
};

}  // namespace vexo::json
