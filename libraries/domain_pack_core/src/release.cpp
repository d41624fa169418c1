/*
 * Turns a Domain Pack directory into a signed submission and checks the descriptor that lists its
 * objects. `prepare_domain_pack_submission` loads the directory, signs a claim taken from the
 * manifest, serialises the release, and records path, digest and size for the release, the
 * manifest and each loaded file. The descriptor is validated before the submission is returned.
 * Digests tie the parts together, so the release and manifest must stay byte for byte what was
 * hashed and not be serialised anew.
 */
#include "vexo/domain_pack_core/release.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "vexo/domain_pack_core/load.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/ed25519.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/framing.hpp"
#include "vexo/foundation/json/writer.hpp"

namespace vexo::domain_pack {
namespace {

// One tag goes into the bytes that are signed, the other into the request digest, which keeps the
// two uses apart. Changing a tag changes the framed bytes, so earlier signatures or digests no
// longer match.
constexpr framing::DomainTag kReleaseDomain = "vexo:domain-pack:release:v1";
constexpr framing::DomainTag kRequestDomain = "vexo:domain-pack:publication-descriptor:v1";
// Applies to the release and the manifest separately. Two objects of this size take 2,097,152
// bytes, which is what the graph limit below holds beyond 1,073,741,824.
constexpr std::uint64_t kControlObjectMaxBytes = 1'048'576;
constexpr std::uint64_t kArtifactObjectMaxBytes = 536'870'912;
// All files of a Solution plus its release and manifest.
constexpr std::uint64_t kUniqueGraphMaxBytes = 1'075'838'976;
constexpr std::size_t kDescriptorMaxBytes = 262'144;
constexpr std::size_t kArtifactPathMaxBytes = 1'024;
constexpr std::size_t kNamespaceMaxBytes = 128;
constexpr std::size_t kOpaqueTokenMaxBytes = 256;
constexpr std::string_view kCoordinatePrefix = "domain-pack:";

// The first byte must be a letter or digit, later ones may also be punctuation: `acme.labs` passes
// and `-acme` fails. Leaving out `/` and `@` keeps the splits in `coordinate_parts` unambiguous.
bool is_canonical_namespace(std::string_view text) {
  const auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (text.empty() || text.size() > kNamespaceMaxBytes || !lower_alnum(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!lower_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool is_bounded_opaque_token(std::string_view text) {
  if (text.empty() || text.size() > kOpaqueTokenMaxBytes) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

// Refuses the release and manifest file names as well, so an artifact cannot take the path of a
// control object.
bool is_normalized_artifact_path(std::string_view path) {
  if (path.empty() || path.size() > kArtifactPathMaxBytes || path.front() == '/' ||
      path.back() == '/' || path == kReleaseFileName || path == kManifestFileName) {
    return false;
  }
  for (char c : path) {
    // Plain `char` may be signed; without the cast, a UTF-8 byte such as 0xC3 could be negative,
    // compare below 0x20 and be refused as a control character.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || byte < 0x20 || byte == 0x7f) return false;
  }
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    // With no further slash the count is still huge, and `substr` cuts it at the end, giving the
    // last segment. For `a//b` the second segment is empty and the path fails.
    const auto segment = path.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string_view role_name(DomainPackPublicationObjectRole role) {
  switch (role) {
    case DomainPackPublicationObjectRole::Release:
      return "Release";
    case DomainPackPublicationObjectRole::Manifest:
      return "Manifest";
    case DomainPackPublicationObjectRole::Artifact:
      return "Artifact";
  }
  return "";
}

std::string json_quoted(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

std::string prefixed_digest(ByteView bytes) {
  return vexo::sha256_digest(bytes);
}

}  // namespace

DomainPackReleaseClaim canonical_claim(const DomainPackManifest& manifest) {
  return {manifest.id, manifest.version, manifest.digest(), manifest.artifacts()};
}

// The signature covers these exact bytes. Whoever verifies it must rebuild the same compact JSON,
// so adding, removing or reordering claim fields makes earlier signatures fail.
Bytes release_signature_input(const DomainPackReleaseClaim& claim) {
  return framing::frame(kReleaseDomain, json::to_compact(claim));
}

Result<DomainPackRelease> sign_release(const DomainPackManifest& manifest,
                                       std::string_view private_key_pem) {
  auto key = ed25519::PrivateKey::from_pem(private_key_pem);
  if (!key) return fail(fmt::format("invalid Ed25519 private key: {}", key.error().message));
  DomainPackRelease release;
  // The claim has to be filled in before signing, because the signature input below is built from
  // `release.claim`.
  release.claim = canonical_claim(manifest);
  const auto& public_key = key->public_key();
  // The key id is the hash of the raw public key bytes, not of the PEM text, so it does not depend
  // on how the PEM is laid out.
  release.signer = {"ed25519", sha256_hex(ByteView(public_key.bytes())), public_key.to_pem()};
  release.signature_base64 =
      base64_encode(ByteView(key->sign(release_signature_input(release.claim))));
  return release;
}

Result<std::string> release_bytes(const DomainPackRelease& release) {
  // The final newline belongs to the release: it is included in the digest and the size that the
  // descriptor records.
  return json::to_pretty(release) + "\n";
}

Result<void> validate_publication_digest(std::string_view digest) {
  if (is_sha256_digest(digest)) return {};
  return fail("publication digest must be a canonical SHA-256");
}

Result<CoordinateParts> coordinate_parts(std::string_view coordinate) {
  if (!coordinate.starts_with(kCoordinatePrefix)) {
    return fail("Domain Pack coordinate must begin with domain-pack:");
  }
  const auto rest = coordinate.substr(kCoordinatePrefix.size());
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) return fail("Domain Pack coordinate must contain @version");
  const auto head = rest.substr(0, at);
  const auto slash = head.find('/');
  if (slash == std::string_view::npos)
    return fail("Domain Pack coordinate must contain publisher/id");
  CoordinateParts parts{head.substr(0, slash), head.substr(slash + 1), rest.substr(at + 1)};
  if (parts.id.find('/') != std::string_view::npos) {
    return fail("Domain Pack coordinate must contain exactly publisher/id");
  }
  if (!is_canonical_namespace(parts.publisher)) {
    return fail("publisher namespace must be canonical lowercase ASCII");
  }
  if (auto status = validate_id("Domain Pack coordinate id", parts.id); !status) {
    return std::unexpected(status.error());
  }
  if (auto status = validate_version(parts.version); !status) {
    return std::unexpected(status.error());
  }
  return parts;
}

Result<void> DomainPackPublicationObject::validate() const {
  if (auto status = validate_publication_digest(digest); !status) return status;
  const auto limit = role == DomainPackPublicationObjectRole::Artifact ? kArtifactObjectMaxBytes
                                                                       : kControlObjectMaxBytes;
  // Zero bytes are refused for each role, so an empty file in the directory makes the whole
  // submission fail.
  if (size < 1 || size > limit) {
    return fail(fmt::format("Domain Pack publication {} object must be 1..={} bytes",
                            role_name(role), limit));
  }
  switch (role) {
    case DomainPackPublicationObjectRole::Release:
      if (path != kReleaseFileName) {
        return fail(fmt::format("Domain Pack release object path must be {}",
                                json_quoted(kReleaseFileName)));
      }
      break;
    case DomainPackPublicationObjectRole::Manifest:
      if (path != kManifestFileName) {
        return fail(fmt::format("Domain Pack manifest object path must be {}",
                                json_quoted(kManifestFileName)));
      }
      break;
    case DomainPackPublicationObjectRole::Artifact:
      if (!is_normalized_artifact_path(path)) {
        return fail("Domain Pack publication path is not normalized");
      }
      break;
  }
  return {};
}

// Accepts one order and one count rule for the objects, so a given set of objects has a single
// valid listing. The checks stop at the first failure.
Result<void> DomainPackPublicationDescriptor::validate() const {
  if (protocol != kPublicationProtocol) {
    return fail(
        fmt::format("unsupported Domain Pack publication protocol {}", json_quoted(protocol)));
  }
  if (auto parts = coordinate_parts(coordinate); !parts) return std::unexpected(parts.error());
  if (!is_bounded_opaque_token(publisher_key_id)) {
    return fail("publisherKeyId is not a bounded opaque token");
  }
  if (auto status = validate_publication_digest(release_digest); !status) return status;
  if (objects.size() < 3) {
    return fail(
        "Domain Pack publication requires one release, one manifest, and at least one "
        "artifact");
  }
  // The keys of both containers are views into `objects`, which must stay unchanged while they are
  // in use.
  std::set<std::string_view> paths;
  std::map<std::string_view, std::uint64_t> sizes;
  std::array<std::size_t, 3> counts{};
  const DomainPackPublicationObject* previous = nullptr;
  for (const auto& object : objects) {
    if (auto status = object.validate(); !status) return status;
    // Roles are compared by enumerator value, and paths must strictly ascend within a role. Equal
    // paths in one role therefore fail here; the set below also covers paths repeated across
    // roles.
    if (previous && (object.role < previous->role ||
                     (object.role == previous->role && !(previous->path < object.path)))) {
      return fail("Domain Pack publication objects are not in canonical order");
    }
    previous = &object;
    if (!paths.insert(object.path).second) {
      return fail("Domain Pack publication contains a duplicate object path");
    }
    // `emplace` keeps the first size seen for a digest. Two paths with the same 500-byte content
    // are fine and share one entry, but the same digest listed with 500 and then 600 bytes is
    // refused.
    auto [entry, added] = sizes.emplace(object.digest, object.size);
    if (!added && entry->second != object.size) {
      return fail("Domain Pack publication digest has conflicting sizes");
    }
    if (object.role == DomainPackPublicationObjectRole::Release &&
        object.digest != release_digest) {
      return fail("releaseDigest does not match Domain Pack release object");
    }
    // The enumerator value is the index, so the roles must stay numbered 0 to 2 with the artifact
    // role last.
    ++counts[static_cast<std::size_t>(object.role)];
  }
  // The earlier minimum of three objects is not enough, since three artifacts would meet it
  // without a release or a manifest.
  if (counts[0] != 1 || counts[1] != 1 || counts[2] < 1) {
    return fail(
        "Domain Pack publication requires exactly one release, one manifest, and at "
        "least one artifact");
  }
  // Adds one size per distinct digest, so content listed under several paths counts once.
  std::uint64_t total = 0;
  for (const auto& [digest, size] : sizes) {
    if (__builtin_add_overflow(total, size, &total)) {
      return fail("Domain Pack graph byte count overflowed");
    }
  }
  // The limit itself is allowed: two artifacts of 536,870,912 bytes plus a release and a manifest
  // of 1,048,576 each come to exactly 1,075,838,976.
  if (total > kUniqueGraphMaxBytes) {
    return fail("Domain Pack publication unique graph exceeds its byte limit");
  }
  // Object sizes do not limit how many objects are listed; the size of the serialised descriptor
  // does.
  if (json::to_compact(*this).size() > kDescriptorMaxBytes) {
    return fail("Domain Pack publication descriptor exceeds its byte limit");
  }
  return {};
}

Result<std::string> DomainPackPublicationDescriptor::request_digest() const {
  // Validating first means a digest exists only for a descriptor in canonical form, so the same
  // content cannot get two digests through a different object order.
  if (auto status = validate(); !status) return std::unexpected(status.error());
  return framing::frame_digest(kRequestDomain, as_bytes(json::to_compact(*this)));
}

// Release and manifest bytes are copied into new buffers, while artifact entries share the buffers
// already held by this submission.
std::map<std::string, SharedBytes> PreparedDomainPackSubmission::objects_by_digest() const {
  std::map<std::string, SharedBytes> objects;
  objects[vexo::sha256_digest(release_json)] =
      std::make_shared<const Bytes>(to_bytes(release_json));
  objects[prefixed_digest(manifest_json)] = std::make_shared<const Bytes>(manifest_json);
  for (const auto& artifact : manifest.artifacts()) {
    // An artifact without loaded bytes gets no entry. The manifest holds bare hex, so the prefix
    // is added to match the other keys, and `emplace` keeps the first buffer when two artifacts
    // have the same content.
    auto found = artifacts.find(artifact.path);
    if (found != artifacts.end()) objects.emplace("sha256:" + artifact.sha256, found->second);
  }
  return objects;
}

Result<PreparedDomainPackSubmission> prepare_domain_pack_submission(
    std::string_view root, std::string_view publisher_namespace, std::string_view private_key_pem) {
  // Checked before any file is read or the key is used, so a bad namespace fails early.
  if (!is_canonical_namespace(publisher_namespace)) {
    return fail("publisher namespace must be canonical lowercase ASCII");
  }
  auto loaded = load_directory(root);
  if (!loaded) return std::unexpected(loaded.error());
  auto release = sign_release(loaded->manifest, private_key_pem);
  if (!release) return std::unexpected(release.error());
  auto release_json = release_bytes(*release);
  if (!release_json) return std::unexpected(release_json.error());

  PreparedDomainPackSubmission prepared;
  using Role = DomainPackPublicationObjectRole;
  auto& objects = prepared.descriptor.objects;
  const auto release_digest = vexo::sha256_digest(*release_json);
  objects.push_back(
      {Role::Release, std::string(kReleaseFileName), release_digest, release_json->size()});
  objects.push_back({Role::Manifest, std::string(kManifestFileName),
                     prefixed_digest(loaded->manifest_bytes), loaded->manifest_bytes.size()});
  for (auto& [path, bytes] : loaded->files) {
    // Digest and size must be taken before the next statement moves the bytes out of
    // `loaded->files`.
    objects.push_back({Role::Artifact, path, prefixed_digest(bytes), bytes.size()});
    prepared.artifacts.emplace(path, std::make_shared<const Bytes>(std::move(bytes)));
  }
  // Files come in path order already; the sort only guards the role-then-path rule.
  std::stable_sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) {
    return a.role != b.role ? a.role < b.role : a.path < b.path;
  });
  auto& descriptor = prepared.descriptor;
  descriptor.protocol = std::string(kPublicationProtocol);
  descriptor.coordinate = fmt::format("domain-pack:{}/{}@{}", publisher_namespace,
                                      loaded->manifest.id, loaded->manifest.version);
  descriptor.publisher_key_id = release->signer.key_id;
  descriptor.release_digest = release_digest;
  // Size limits and path rules are applied to the loaded files here, not while they are being
  // listed.
  if (auto status = descriptor.validate(); !status) return std::unexpected(status.error());
  // The moves come last because the descriptor fields above still read the signer, the id and the
  // version from these objects.
  prepared.release = std::move(*release);
  prepared.release_json = std::move(*release_json);
  prepared.manifest = std::move(loaded->manifest);
  prepared.manifest_json = std::move(loaded->manifest_bytes);
  return prepared;
}

}  // namespace vexo::domain_pack
