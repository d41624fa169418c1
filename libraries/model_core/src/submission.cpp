// The author side of a model publication: preparing a signed submission from a source
// directory and verifying one from its descriptor and object bytes alone.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "bounded_read.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/model_core/publication.hpp"
#include "vexo/model_core/validate.hpp"

namespace vexo::model {
namespace {

// 2 MiB for the manifest and 64 MiB for each embedded artifact; prepare_model_submission passes
// them to the readers as the maximum.
constexpr std::size_t kManifestMaxBytes = 2'097'152;
constexpr std::size_t kArtifactMaxBytes = 67'108'864;
constexpr std::string_view kManifestLabel = "model manifest";
constexpr std::string_view kArtifactLabel = "declared model artifact";

using Role = ModelPublicationObjectRole;

// Io marks a file that could not be reached or read, InvalidRelease one that was reached but has
// the wrong kind or size or changed during the read. The entries are matched by position, so
// swapping two errors would still compile but report the wrong failure.
detail::BoundedReadFailures submission_failures(std::string_view label) {
  return {
      ModelError(ModelError::Io, fmt::format("{} is unavailable", label)),
      std::nullopt,
      ModelError(ModelError::InvalidRelease,
                 fmt::format("{} must be a bounded non-empty regular file", label)),
      ModelError(ModelError::Io, fmt::format("could not read {}", label)),
      ModelError(ModelError::Io, fmt::format("could not read {}", label)),
      ModelError(ModelError::InvalidRelease, fmt::format("{} changed while it was read", label)),
      /*exact_size=*/true};
}

SharedBytes copy_bytes(std::string_view text) {
  return share_bytes(to_bytes(text));
}

ModelResult<files::Fd> open_source(std::string_view source) {
  const auto io = [] {
    return std::unexpected(ModelError(ModelError::Io, "model source directory is unavailable"));
  };
  // Trailing slashes go first because lstat on "link/" follows the link, which would hide it from
  // the directory test below. The size test keeps a lone "/" intact.
  std::string path(source);
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return io();
  if (!S_ISDIR(status.st_mode)) return invalid("model source must be a real directory");
  auto dir = files::open_directory(path, files::Links::TrustSystemAliases);
  if (!dir) return io();
  return std::move(*dir);
}

ModelPublicationObject object_of(Role role, std::string path, std::string digest,
                                 std::uint64_t size, std::string_view media_type) {
  return {role, std::move(path), std::move(digest), size, std::string(media_type)};
}

}  // namespace

ModelResult<Bytes> read_bounded_regular(std::string_view path, std::size_t maximum,
                                        std::string_view label) {
  return detail::read_path_bounded(path, maximum, submission_failures(label));
}

// Keys are content digests, so two artifacts with identical bytes share one entry, and
// verify_model_submission counts distinct digests to match. The manifest must already be filled
// in, since artifact digests are looked up there by path; at() throws if an artifact's path is not
// declared.
ModelObjectBytes PreparedModelSubmission::objects_by_digest() const {
  ModelObjectBytes objects;
  objects.emplace(sha256_digest(release_file), copy_bytes(release_file));
  objects.emplace(sha256_digest(manifest_file), copy_bytes(manifest_file));
  const auto declared = manifest.all_files();
  for (const auto& [path, bytes] : artifacts) {
    objects.emplace(declared.at(path).digest, bytes);
  }
  return objects;
}

// Reads and checks the source, signs the manifest text, builds the descriptor, then runs the
// result through verify_model_submission before returning it. A failure at any step returns an
// error and no partial submission.
ModelResult<PreparedModelSubmission> prepare_model_submission(std::string_view source_directory,
                                                              std::string_view private_key_pem) {
  auto source = open_source(source_directory);
  if (!source) return std::unexpected(source.error());
  auto manifest_bytes = detail::read_entry_bounded(*source, kManifestFileName, kManifestMaxBytes,
                                                   submission_failures(kManifestLabel));
  if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
  PreparedModelSubmission prepared;
  prepared.manifest_file = std::string(as_text(*manifest_bytes));
  auto manifest = ModelManifest::deserialize(prepared.manifest_file);
  if (!manifest) return invalid("model manifest is invalid JSON");
  if (auto status = manifest->validate(); !status) return std::unexpected(status.error());
  // Signing and hashing use the exact text, so the file must equal its own serialization byte for
  // byte; a difference of one space is enough to be refused.
  if (manifest->serialize() != prepared.manifest_file) {
    return invalid("model manifest JSON is not canonical");
  }
  const auto embedded = manifest->embedded_files();
  for (const auto& [path, file] : embedded) {
    auto bytes = detail::read_relative_bounded(*source, path, kArtifactMaxBytes,
                                               submission_failures(kArtifactLabel));
    if (!bytes) return std::unexpected(bytes.error());
    // The size is compared first, so a file of the wrong length is refused without being hashed.
    if (bytes->size() != file.size || vexo::sha256_digest(ByteView(*bytes)) != file.digest) {
      return invalid(fmt::format("model artifact \"{}\" does not match its manifest", path));
    }
    prepared.artifacts.emplace(path, share_bytes(std::move(*bytes)));
  }

  auto release = sign_model_release(prepared.manifest_file, private_key_pem);
  if (!release) return std::unexpected(release.error());
  prepared.release_file = json::to_compact(*release);
  if (prepared.release_file.size() > kReleaseDocumentMaxBytes) {
    return invalid("model release exceeds its byte limit");
  }
  auto& descriptor = prepared.descriptor;
  descriptor.protocol = std::string(kPublicationProtocol);
  descriptor.coordinate = manifest->coordinate;
  descriptor.publisher_key_id = release->signer.key_id;
  descriptor.release_digest = sha256_digest(prepared.release_file);
  descriptor.objects.push_back(object_of(Role::Release, std::string(kReleaseFileName),
                                         descriptor.release_digest, prepared.release_file.size(),
                                         kReleaseMediaType));
  descriptor.objects.push_back(object_of(Role::Manifest, std::string(kManifestFileName),
                                         sha256_digest(prepared.manifest_file),
                                         prepared.manifest_file.size(), kManifestMediaType));
  // Artifacts are appended in the order of embedded_files, which the verifier walks in step with
  // the descriptor; another order would be refused as a graph mismatch.
  for (const auto& [path, file] : embedded) {
    descriptor.objects.push_back(
        object_of(Role::Artifact, path, file.digest, file.size, kArtifactMediaType));
  }
  if (auto status = descriptor.validate(); !status) return std::unexpected(status.error());
  // The moves come after the coordinate and key id were taken for the descriptor, and before
  // objects_by_digest, which reads prepared.manifest.
  prepared.manifest = std::move(*manifest);
  prepared.release = std::move(*release);

  // Self-check with the key from the release just signed: it shows that the parts agree with each
  // other, not that a reader trusts this key. Only success or failure is used; the verified copy
  // is dropped.
  auto verified = verify_model_submission(descriptor, prepared.objects_by_digest(),
                                          prepared.release.signer.public_key_pem);
  if (!verified) return std::unexpected(verified.error());
  return prepared;
}

ModelResult<PreparedModelSubmission> verify_model_submission(
    const ModelPublicationDescriptor& descriptor, const ModelObjectBytes& objects,
    std::string_view trusted_public_key_pem) {
  if (auto status = descriptor.validate(); !status) return std::unexpected(status.error());
  std::set<std::string_view> digests;
  for (const auto& object : descriptor.objects) digests.insert(object.digest);
  // Equal counts plus every supplied key being wanted means the two sets are the same. Three
  // objects of which two share a digest need exactly two entries. This also guarantees that the
  // objects.at calls below find their key.
  const bool covered = digests.size() == objects.size() &&
                       std::all_of(objects.begin(), objects.end(), [&](const auto& entry) {
                         return digests.contains(entry.first);
                       });
  if (!covered) return invalid("model object bytes do not exactly cover the descriptor");

  std::set<std::string_view> hashed;
  const ModelPublicationObject* release_object = nullptr;
  const ModelPublicationObject* manifest_object = nullptr;
  for (const auto& object : descriptor.objects) {
    const Bytes& bytes = *objects.at(object.digest);
    // Every object has its size compared, but bytes shared by several objects are hashed only
    // once, since insert reports true just the first time a digest is seen.
    if (bytes.size() != object.size || (hashed.insert(object.digest).second &&
                                        vexo::sha256_digest(ByteView(bytes)) != object.digest)) {
      return invalid("model publication object size or digest does not match its bytes");
    }
    // Both pointers are read right after the loop, so the descriptor must contain a Release and a
    // Manifest object.
    if (object.role == Role::Release) release_object = &object;
    if (object.role == Role::Manifest) manifest_object = &object;
  }
  const auto release_text = as_text(*objects.at(release_object->digest));
  const auto manifest_text = as_text(*objects.at(manifest_object->digest));

  auto manifest = ModelManifest::deserialize(manifest_text);
  if (!manifest) return invalid("model manifest is invalid JSON");
  if (auto status = manifest->validate(); !status) return std::unexpected(status.error());
  const auto embedded = manifest->embedded_files();
  auto artifact = embedded.begin();
  bool graph_matches = manifest->coordinate == descriptor.coordinate;
  ModelGraph graph;
  for (const auto& object : descriptor.objects) {
    if (object.role != Role::Artifact) continue;
    // The end test comes first so that a descriptor with more artifacts than the manifest never
    // reads past the last one. With fewer, the loop finishes early and the artifact !=
    // embedded.end() test below refuses it.
    if (artifact == embedded.end() ||
        ModelFile{object.path, object.digest, object.size} != artifact->second) {
      graph_matches = false;
      break;
    }
    ++artifact;
    graph.emplace(object.path, objects.at(object.digest));
  }
  if (!graph_matches || artifact != embedded.end()) {
    return invalid("model descriptor artifact graph does not match its manifest");
  }

  auto verified = verify_model_material(release_text, manifest_text, graph, trusted_public_key_pem);
  if (!verified) return std::unexpected(verified.error());
  // The descriptor's key id and release digest are only its own claims until compared here;
  // release_object->digest was already matched to the actual bytes above.
  if (descriptor.publisher_key_id != verified->release.signer.key_id ||
      descriptor.release_digest != release_object->digest) {
    return invalid("model descriptor is not cross-bound to its signed release");
  }
  // Fields are filled by position, and the release text and manifest text are both strings, so
  // their order matters.
  return PreparedModelSubmission{std::move(verified->manifest), descriptor,
                                 std::move(verified->release),  std::string(release_text),
                                 std::string(manifest_text),    std::move(graph)};
}

}  // namespace vexo::model
