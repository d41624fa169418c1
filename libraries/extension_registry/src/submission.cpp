/*
 * Turns a package directory and a private key into a signed release with its publication
 * descriptor, held in memory. One reader serves the manifest and then each artifact the manifest
 * lists; the bundle built from them must pass the native capsule check before anything is signed.
 * The claim taken from the bundle's manifest is signed, the release is serialized, and the
 * descriptor is computed last from those finished bytes. The first failing step ends the
 * preparation with its message, so a caller gets a complete submission or none.
 */
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "package_reader.hpp"
#include "vexo/extension_native/capsule.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/ed25519.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/framing.hpp"

namespace vexo::extension_registry {
namespace {

// Part of the signed bytes: a changed tag gives a different signature input, so signatures made
// under the old tag no longer match.
constexpr framing::DomainTag kReleaseDomain = "vexo:extension:registry-release:v1";
constexpr std::string_view kManifestFileName = ns_packages::kManifestObjectPath;
constexpr std::string_view kReleaseFileName = ns_packages::kReleaseObjectPath;
constexpr std::string_view kSignerAlgorithm = "ed25519";

std::unexpected<std::string> extension_error(const extension::ExtensionError& error) {
  return std::unexpected(error.display());
}

ns_packages::PublicationEngine publication_engine(extension::EngineKind engine) {
  switch (engine) {
    case extension::EngineKind::Wasm:
      return ns_packages::PublicationEngine::Wasm;
    case extension::EngineKind::Luau:
      return ns_packages::PublicationEngine::Luau;
    case extension::EngineKind::Native:
      return ns_packages::PublicationEngine::Native;
  }
  // Reached only by a value that matches none of the cases above.
  return ns_packages::PublicationEngine::Wasm;
}

// The artifacts' bytes by id, read in manifest order and bounded in total.
Result<std::map<std::string, SharedBytes>> read_artifacts(
    PackageReader& reader, const extension::PackageManifest& manifest) {
  std::map<std::string, SharedBytes> artifacts;
  std::uint64_t total = 0;
  for (const auto& artifact : manifest.artifacts) {
    // The reader refuses a leading "." component, which this rule accepts and drops:
    // "./bin//a.wasm" is read as "bin/a.wasm". The claim still carries the path as the manifest
    // spells it.
    auto path = validating_relative_path(artifact.path);
    if (!path) return std::unexpected(path.error());
    auto bytes = reader.read(*path, kArtifactMaxBytes);
    if (!bytes) return std::unexpected(bytes.error());
    total += bytes->size();
    // Checked after each file, so the sum cannot overflow: it is at most 1 GiB before an addition
    // and one file adds at most 512 MiB. Two files of 536,870,912 bytes meet the limit exactly and
    // pass; one more byte in a third is refused.
    if (total > kArtifactsTotalMaxBytes) {
      return std::unexpected(
          fmt::format("registry package artifacts exceed {} bytes", kArtifactsTotalMaxBytes));
    }
    artifacts.insert_or_assign(artifact.id, std::make_shared<const Bytes>(std::move(*bytes)));
  }
  return artifacts;
}

// Compares, for each native artifact, the entrypoints that the manifest's exports name with those
// the capsule's metadata declares. Both directions count: exports {run} against a capsule
// declaring {run, stop} fails, and so does the reverse. Because these are sets, two exports that
// share one entrypoint count once.
Result<void> validate_native_capsules(const extension::PackageBundle& bundle) {
  const auto& manifest = bundle.manifest();
  for (const auto& artifact : manifest.artifacts) {
    if (artifact.engine != extension::EngineKind::Native) continue;
    const auto& bytes = *bundle.artifacts().at(artifact.id);
    auto metadata = extension::validate_native_capsule(as_text(bytes));
    if (!metadata) return extension_error(metadata.error());
    // Both sets hold views into the manifest and into `metadata`, so those must stay alive until
    // the comparison is done.
    std::set<std::string_view> exported;
    for (const auto& spec : manifest.exports) {
      if (spec.artifact == artifact.id) exported.insert(spec.entrypoint);
    }
    std::set<std::string_view> declared;
    for (const auto& [name, entrypoint] : metadata->entrypoints) declared.insert(name);
    if (exported != declared) {
      return std::unexpected(fmt::format(
          "native capsule entrypoints do not exactly match artifact `{}`", artifact.id));
    }
  }
  return {};
}

RegistryReleaseClaim canonical_claim(const extension::PackageManifest& manifest) {
  RegistryReleaseClaim claim{manifest.name, manifest.version, manifest.digest(), {}};
  for (const auto& artifact : manifest.artifacts) {
    claim.artifacts.push_back({artifact.id, artifact.engine, artifact.path, artifact.digest});
  }
  // Sorting by id makes the claim's list independent of the manifest's order: artifacts listed as
  // "b", "a" are claimed as "a", "b". The prepared artifacts and the descriptor's objects follow
  // this order too.
  std::ranges::stable_sort(claim.artifacts, {}, &RegistryArtifactClaim::id);
  return claim;
}

Result<RegistryRelease> sign_release(const extension::PackageManifest& manifest,
                                     std::string_view private_key_pem) {
  auto key = ed25519::PrivateKey::from_pem(private_key_pem);
  if (!key) {
    return std::unexpected(
        fmt::format("invalid Ed25519 PKCS#8 private key: {}", key.error().message));
  }
  const auto& public_key = key->public_key();
  RegistryRelease release;
  release.claim = canonical_claim(manifest);
  // The signature covers the framed claim only; the signer fields are filled in afterwards and are
  // not part of the signed input.
  const auto signature = key->sign(release_signature_input(release.claim));
  // The key id is the digest of the raw public key bytes, not of the PEM text stored beside it.
  release.signer = {std::string(kSignerAlgorithm), sha256_digest(ByteView(public_key.bytes())),
                    public_key.to_pem()};
  release.signature_base64 = base64_encode(ByteView(signature));
  return release;
}

// Needs the release, its serialized bytes, the manifest bytes and the artifacts to be filled in
// already, since it takes digests and sizes from them.
ns_packages::PublicationDescriptor publication_descriptor(const PreparedSubmission& prepared) {
  using Role = ns_packages::PublicationObjectRole;
  ns_packages::PublicationDescriptor descriptor;
  descriptor.protocol = std::string(ns_packages::kSubmissionProtocol);
  descriptor.coordinate =
      fmt::format("pkg:{}@{}", prepared.release.claim.package, prepared.release.claim.version);
  descriptor.publisher_key_id = prepared.release.signer.key_id;
  descriptor.release_digest = sha256_digest(prepared.release_bytes);
  // The two empty fields are where an artifact object carries its id and engine.
  descriptor.objects.push_back({Role::Release,
                                {},
                                {},
                                std::string(kReleaseFileName),
                                descriptor.release_digest,
                                prepared.release_bytes.size()});
  descriptor.objects.push_back({Role::Manifest,
                                {},
                                {},
                                std::string(kManifestFileName),
                                sha256_digest(ByteView(prepared.manifest_bytes)),
                                prepared.manifest_bytes.size()});
  for (const auto& artifact : prepared.artifacts) {
    descriptor.objects.push_back({Role::Artifact, artifact.id, publication_engine(artifact.engine),
                                  artifact.path, artifact.digest, artifact.size});
  }
  return descriptor;
}

}  // namespace

Bytes release_signature_input(const RegistryReleaseClaim& claim) {
  return framing::frame(kReleaseDomain, json::to_compact(claim));
}

// Copies the release and manifest bytes on each call, while artifacts share their existing
// buffers. `emplace` keeps the first entry for a digest, so two artifacts with identical contents
// yield one object although the descriptor lists both.
std::map<std::string, SharedBytes> PreparedSubmission::objects_by_digest() const {
  std::map<std::string, SharedBytes> objects;
  objects.emplace(descriptor.release_digest,
                  std::make_shared<const Bytes>(to_bytes(release_bytes)));
  objects.emplace(sha256_digest(ByteView(manifest_bytes)),
                  std::make_shared<const Bytes>(manifest_bytes));
  for (const auto& artifact : artifacts) objects.emplace(artifact.digest, artifact.bytes);
  return objects;
}

Result<PreparedSubmission> prepare_submission(std::string_view root,
                                              std::string_view private_key_pem) {
  PackageReader reader(root);
  PreparedSubmission prepared;
  auto manifest_bytes = reader.read(kManifestFileName, kManifestMaxBytes);
  if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
  prepared.manifest_bytes = std::move(*manifest_bytes);
  auto manifest = extension::PackageManifest::from_json(ByteView(prepared.manifest_bytes));
  if (!manifest) return extension_error(manifest.error());
  auto artifacts = read_artifacts(reader, *manifest);
  if (!artifacts) return std::unexpected(artifacts.error());

  auto checked = extension::PackageManifest::from_json(ByteView(prepared.manifest_bytes));
  if (!checked) return extension_error(checked.error());
  auto bundle = extension::PackageBundle::create(std::move(*checked), std::move(*artifacts));
  if (!bundle) return extension_error(bundle.error());
  if (auto status = validate_native_capsules(*bundle); !status) {
    return std::unexpected(status.error());
  }

  auto release = sign_release(bundle->manifest(), private_key_pem);
  if (!release) return std::unexpected(release.error());
  prepared.release = std::move(*release);
  // These exact bytes, final newline included, are what the release digest and size describe. The
  // signature is instead made over the claim's compact JSON, so this layout does not affect it.
  prepared.release_bytes = json::to_pretty(prepared.release) + "\n";
  for (const auto& claimed : prepared.release.claim.artifacts) {
    // Copying the shared pointer keeps the artifact's bytes alive after the local bundle is
    // destroyed.
    const auto& bytes = bundle->artifacts().at(claimed.id);
    prepared.artifacts.push_back(
        {claimed.id, claimed.path, claimed.digest, bytes, bytes->size(), claimed.engine});
  }
  prepared.descriptor = publication_descriptor(prepared);
  // Runs last because it judges the finished descriptor. Its own message tells a package that
  // passed the earlier checks from one that failed them, yet the result is still an error and the
  // signed release is dropped.
  if (auto status = prepared.descriptor.validate(); !status) {
    return std::unexpected(fmt::format(
        "package is valid for local registry publication but is not canonical for remote "
        "submission: {}",
        status.error().text()));
  }
  return prepared;
}

}  // namespace vexo::extension_registry
