/*
 * Signs a model manifest into a release envelope, and checks such an envelope against the manifest
 * and the model files. The claim inside carries the manifest's coordinate, its digest and its file
 * list, and signature_payload turns it into the bytes that both signing and verification use.
 * verify_model_release_manifest checks the envelope against its embedded key;
 * verify_model_material builds on it, compares that key with one the caller trusts and then checks
 * file contents held in memory. verify_model_files checks a directory against a manifest and
 * relies on the caller having verified that manifest first.
 */
#include "vexo/model_core/release.hpp"

#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/ed25519.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/framing.hpp"
#include "vexo/model_core/validate.hpp"

namespace vexo::model {
namespace {

constexpr framing::DomainTag kReleaseDomain = "vexo:model:registry-release:v1";

// Used when documents are well formed but do not prove what they claim; malformed input goes
// through invalid instead.
std::unexpected<ModelError> failed(std::string_view message) {
  return std::unexpected(ModelError(ModelError::VerificationFailed, std::string(message)));
}

bool within_document_bound(std::string_view bytes) {
  return !bytes.empty() && bytes.size() <= kReleaseDocumentMaxBytes;
}

// The manifest bytes to be signed: bounded, read, valid, and their own compact writing.
ModelResult<ModelManifest> signable_manifest(std::string_view bytes) {
  if (!within_document_bound(bytes)) return invalid("manifest bytes are empty or oversized");
  auto manifest = ModelManifest::deserialize(bytes);
  if (!manifest) return invalid("manifest is invalid JSON");
  if (auto status = manifest->validate(); !status) return std::unexpected(status.error());
  if (manifest->serialize() != bytes) return invalid("manifest JSON is not canonical");
  return std::move(*manifest);
}

// Walks the list and the map in step, so the claimed files must follow the map's order. Equal
// sizes are checked first, which keeps the iterator from running past the end.
bool files_equal(const std::vector<ModelFile>& claimed, const ModelFileMap& declared) {
  if (claimed.size() != declared.size()) return false;
  auto it = declared.begin();
  for (const auto& file : claimed) {
    if (file != (it++)->second) return false;
  }
  return true;
}

// Hashes the raw key bytes, the same rule by which ModelPublisherKey::validate checks its key id.
std::string key_id_of(const ed25519::PublicKey& key) {
  return vexo::sha256_digest(ByteView(key.bytes()));
}

}  // namespace

Status ModelReleaseClaim::validate() const {
  if (protocol != kReleaseProtocol) return invalid("unsupported release protocol");
  if (auto parsed = ModelCoordinate::parse(coordinate); !parsed) {
    return std::unexpected(parsed.error());
  }
  if (auto status = validate_digest(manifest_digest); !status) return status;
  if (files.empty() || files.size() > kReleaseMaxFiles) {
    return invalid("release file list is empty or oversized");
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto status = files[i].validate_with_maximum(kRegistryFileMaxBytes); !status) {
      return status;
    }
    // Strict ordering gives the list one accepted arrangement and rules out a path listed twice.
    if (i > 0 && !(files[i - 1].path < files[i].path)) {
      return invalid("release files are not uniquely sorted by path");
    }
  }
  return {};
}

// Both signing and verification get their bytes here, so a change to the claim's JSON or to the
// tag invalidates existing signatures. An invalid claim yields an error and no payload.
ModelResult<Bytes> signature_payload(const ModelReleaseClaim& claim) {
  if (auto status = claim.validate(); !status) return std::unexpected(status.error());
  return framing::frame(kReleaseDomain, json::to_compact(claim));
}

ModelResult<ModelReleaseEnvelope> sign_model_release(std::string_view manifest_bytes,
                                                     std::string_view private_key_pem) {
  // The manifest has to be valid and canonical before the private key is even parsed.
  auto manifest = signable_manifest(manifest_bytes);
  if (!manifest) return std::unexpected(manifest.error());
  auto key = ed25519::PrivateKey::from_pem(private_key_pem);
  if (!key) return invalid("publisher private key is invalid");

  ModelReleaseEnvelope envelope;
  envelope.claim.protocol = std::string(kReleaseProtocol);
  envelope.claim.coordinate = manifest->coordinate;
  // The digest is taken over the caller's bytes. They have just been shown to equal the manifest's
  // own compact writing, so the verifier can require the same form.
  envelope.claim.manifest_digest = sha256_digest(manifest_bytes);
  // Files are added in the map's order, and signature_payload then refuses the claim if that order
  // is not strictly ascending by path.
  for (auto& [path, file] : manifest->all_files()) envelope.claim.files.push_back(file);
  auto payload = signature_payload(envelope.claim);
  if (!payload) return std::unexpected(payload.error());
  const auto signature = key->sign(*payload);
  envelope.signer = {std::string(kSignerAlgorithm), key_id_of(key->public_key()),
                     key->public_key().to_pem()};
  envelope.signature_base64 = base64_encode(ByteView(signature));
  return envelope;
}

// Success shows that the holder of the embedded key signed this exact manifest. It does not show
// who that holder is; a caller that needs this must compare the key with a trusted one, as
// verify_model_material does.
ModelResult<std::pair<ModelReleaseEnvelope, ModelManifest>> verify_model_release_manifest(
    std::string_view release_bytes, std::string_view manifest_bytes) {
  if (!within_document_bound(release_bytes)) {
    return invalid("release bytes are empty or oversized");
  }
  if (!within_document_bound(manifest_bytes)) {
    return invalid("manifest bytes are empty or oversized");
  }
  auto envelope = json::read_document<ModelReleaseEnvelope>(release_bytes);
  if (!envelope) return invalid("release is invalid JSON");
  // The envelope must match its own compact writing, so a release with the same content but
  // different spacing is refused.
  if (json::to_compact(*envelope) != release_bytes) return invalid("release JSON is not canonical");
  auto manifest = ModelManifest::deserialize(manifest_bytes);
  if (!manifest) return invalid("manifest is invalid JSON");
  if (manifest->serialize() != manifest_bytes) return invalid("manifest JSON is not canonical");
  if (auto status = manifest->validate(); !status) return std::unexpected(status.error());
  const auto& claim = envelope->claim;
  if (auto status = claim.validate(); !status) return std::unexpected(status.error());

  const auto& signer = envelope->signer;
  // The claim is compared with the manifest in full: coordinate, digest of the exact bytes, and
  // the whole file list. A valid signature over a claim for some other manifest therefore fails
  // here.
  if (signer.algorithm != kSignerAlgorithm || claim.coordinate != manifest->coordinate ||
      claim.manifest_digest != sha256_digest(manifest_bytes) ||
      !files_equal(claim.files, manifest->all_files())) {
    return failed("release claim does not bind the exact manifest");
  }
  auto key = ed25519::PublicKey::from_pem(signer.public_key_pem);
  if (!key) return failed("embedded publisher key is invalid");
  // The id is recomputed from the embedded key, so the envelope cannot carry the id of a different
  // key.
  if (key_id_of(*key) != signer.key_id) {
    return failed("release signer key id does not match its embedded key");
  }
  auto signature = base64_decode(envelope->signature_base64);
  if (!signature) return failed("signature encoding is invalid");
  // The length is checked before the bytes go to the signature check.
  if (signature->size() != ed25519::kSignatureBytes) return failed("signature shape is invalid");
  auto payload = signature_payload(claim);
  if (!payload) return std::unexpected(payload.error());
  if (!key->verify(*payload, *signature)) return failed("publisher signature is invalid");
  return std::pair{std::move(*envelope), std::move(*manifest)};
}

ModelResult<VerifiedModel> verify_model_material(std::string_view release_bytes,
                                                 std::string_view manifest_bytes,
                                                 const ModelGraph& graph,
                                                 std::string_view trusted_public_key_pem) {
  auto verified = verify_model_release_manifest(release_bytes, manifest_bytes);
  if (!verified) return std::unexpected(verified.error());
  auto& [release, manifest] = *verified;
  // Parsing comes after the envelope check, so a bad release is reported ahead of a bad trusted
  // key.
  auto trusted = ed25519::PublicKey::from_pem(trusted_public_key_pem);
  if (!trusted) return failed("trusted publisher key is invalid");
  auto signer = ed25519::PublicKey::from_pem(release.signer.public_key_pem);
  if (!signer) return failed("embedded publisher key is invalid");
  // Compares raw key bytes, so the trusted PEM may be written differently from the embedded one as
  // long as the key is the same.
  if (trusted->bytes() != signer->bytes()) {
    return failed("release signer does not match the trusted publisher key");
  }
  const auto embedded = manifest.embedded_files();
  for (const auto& [path, file] : embedded) {
    auto found = graph.find(path);
    if (found == graph.end()) return failed("model graph is missing a declared file");
    const Bytes& bytes = *found->second;
    // The cheap size comparison comes first, and the short-circuit skips hashing when it already
    // fails.
    if (bytes.size() != file.size || vexo::sha256_digest(ByteView(bytes)) != file.digest) {
      return failed("model file does not match its signed digest and size");
    }
  }
  // All declared paths were found above, so a larger graph must hold extras: 3 declared files and
  // 4 graph entries are refused.
  if (graph.size() != embedded.size()) return failed("model graph contains undeclared files");
  // Manifest and release are moved out of the local result and must not be read after this. The
  // stored PEM is written from the parsed trusted key, not copied from the caller's text.
  return VerifiedModel{std::move(manifest), std::move(release), trusted->to_pem(), graph};
}

// Expected digests and sizes come from the manifest alone, and no signature is checked here. The
// files are opened relative to one directory handle, so all paths resolve from the same root.
Status verify_model_files(const ModelManifest& manifest, std::string_view directory) {
  auto root = files::open_directory(directory);
  if (!root) return std::unexpected(ModelError(ModelError::Io, "open model directory"));
  for (const auto& [path, file] : manifest.embedded_files()) {
    auto opened = files::open_regular(*root, path);
    if (!opened) return failed("model graph is missing a declared file");
    auto digest = files::sha256_file(*opened, file.size);
    // A failed read is reported like a mismatch. The size is compared as well as the digest,
    // because the manifest declares both.
    if (!digest || digest->size != file.size || sha256_digest_of(digest->sha256) != file.digest) {
      return failed("model file does not match its signed digest and size");
    }
  }
  return {};
}

}  // namespace vexo::model
