// The model publication descriptor and the publisher key record.
#include "vexo/model_core/publication.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <tuple>

#include "vexo/foundation/ed25519.hpp"
#include "vexo/foundation/framing.hpp"
#include "vexo/model_core/validate.hpp"

namespace vexo::model {
namespace {

constexpr framing::DomainTag kDescriptorDomain = "vexo:model:publication-descriptor:v1";
// 67,108,864 bytes is 64 MiB per artifact, while release and manifest objects get 2 MiB. The 64
// GiB total equals 1,024 artifacts of full size.
constexpr std::uint64_t kArtifactObjectMaxBytes = 67'108'864;
constexpr std::uint64_t kDocumentObjectMaxBytes = 2'097'152;
constexpr std::uint64_t kPublicationMaxBytes = 68'719'476'736;
// The least is one release and one manifest, so a publication without artifacts passes. The most
// leaves room for 4,096 artifacts beside those two.
constexpr std::size_t kMinObjects = 2;
constexpr std::size_t kMaxObjects = 4'098;
constexpr std::size_t kMediaTypeMaxBytes = 256;
constexpr std::size_t kPublisherKeyPemMaxBytes = 16'384;

using Role = ModelPublicationObjectRole;

// Folds only A to Z, without the locale, so results are the same on any machine and non-ASCII
// bytes stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Status fixed_path(std::string_view path, std::string_view expected, std::string_view what) {
  if (path == expected) return {};
  return invalid(fmt::format("model {} object path must be \"{}\"", what, expected));
}

// A role or kind given as its index in declared order, as the publication store may hold it.
template <class E>
void name_enum_index(json::Value* value) {
  // A missing member, or one that is not an unsigned number, is left alone for the typed reader to
  // judge.
  if (value == nullptr || !value->is_u64()) return;
  constexpr auto& values = json::Enum<E>::values;
  // Index 0 becomes the first declared name, and so on. An index past the end is not rewritten, so
  // the number itself reaches the typed reader. Reordering the enum's table would change the
  // meaning of stored numbers.
  if (value->as_u64() < values.size()) *value = json::Value(values[value->as_u64()].second);
}

}  // namespace

Status ModelPublicationObject::validate() const {
  if (auto status = validate_digest(digest); !status) return status;
  if (auto status = validate_text("model publication mediaType", media_type, kMediaTypeMaxBytes);
      !status) {
    return status;
  }
  const auto limit = role == Role::Artifact ? kArtifactObjectMaxBytes : kDocumentObjectMaxBytes;
  if (size == 0 || size > limit) {
    return invalid(fmt::format("model publication object must be 1..={} bytes", limit));
  }
  // Artifacts may choose a relative path, while the manifest and release must sit under their
  // fixed file names.
  switch (role) {
    case Role::Artifact:
      return validate_relative_path(path);
    case Role::Manifest:
      return fixed_path(path, kManifestFileName, "manifest");
    case Role::Release:
      return fixed_path(path, kReleaseFileName, "release");
  }
  return {};
}

Status ModelPublicationDescriptor::validate() const {
  if (protocol != kPublicationProtocol) return invalid("unsupported model publication protocol");
  if (auto parsed = ModelCoordinate::parse(coordinate); !parsed) {
    return std::unexpected(parsed.error());
  }
  if (auto status = validate_digest(publisher_key_id); !status) return status;
  if (auto status = validate_digest(release_digest); !status) return status;
  if (objects.size() < kMinObjects || objects.size() > kMaxObjects) {
    return invalid("model publication must contain release and manifest objects");
  }
  // These are views into the objects' own strings, so objects must not change while the set is in
  // use. The folded set owns its strings because the lowered copies are temporary.
  std::set<std::string_view> paths;
  // The fixed names stand in the folded set from the start: an artifact that differs from one
  // of them only in case would land on it on a case-insensitive file system.
  std::set<std::string> folded = {ascii_lower(kReleaseFileName), ascii_lower(kManifestFileName)};
  std::map<std::string_view, std::uint64_t> sizes;
  std::size_t releases = 0;
  std::size_t manifests = 0;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const auto& object = objects[i];
    if (auto status = object.validate(); !status) return status;
    if (i > 0) {
      const auto& previous = objects[i - 1];
      // Order is by role, in the enum's order, and then by path. The strict comparison rejects a
      // repeated pair, but the same path under two roles would still pass, which is why the paths
      // set is needed too.
      if (!(std::tie(previous.role, previous.path) < std::tie(object.role, object.path))) {
        return invalid("model publication objects are not in canonical order");
      }
    }
    if (!paths.insert(object.path).second) {
      return invalid("model publication repeats an object path");
    }
    // Only artifacts are folded in: the release and manifest names are there already and would
    // collide with themselves. "Model.bin" and "model.bin" are refused as a pair.
    if (object.role == Role::Artifact && !folded.insert(ascii_lower(object.path)).second) {
      return invalid("model artifact paths collide under ASCII case folding");
    }
    // Two paths may share a digest if their sizes agree. The map keeps one entry per digest, so
    // identical content counts once in the total: two paths to the same 10 bytes add 10, not 20.
    if (auto [at, inserted] = sizes.emplace(object.digest, object.size);
        !inserted && at->second != object.size) {
      return invalid("one publication digest has conflicting sizes");
    }
    if (object.role == Role::Release) {
      if (object.digest != release_digest) {
        return invalid("releaseDigest does not match the model release object");
      }
      ++releases;
    } else if (object.role == Role::Manifest) {
      ++manifests;
    }
  }
  if (releases != 1 || manifests != 1)
    return invalid("model publication object roles are incomplete");
  std::uint64_t total = 0;
  for (const auto& [digest, size] : sizes) {
    // A wrapped sum could look small and slip under the limit below, so overflow is caught at the
    // addition.
    if (__builtin_add_overflow(total, size, &total))
      return invalid("model publication size overflow");
  }
  if (total > kPublicationMaxBytes) return invalid("model publication graph exceeds 64 GiB");
  if (json::to_compact(*this).size() > kPublicationDescriptorMaxBytes) {
    return invalid("model publication descriptor exceeds 2 MiB");
  }
  return {};
}

// Hashes the compact JSON under its own domain tag, so equal descriptors give equal digests. An
// invalid descriptor gets its validation error and no digest.
ModelResult<std::string> ModelPublicationDescriptor::request_digest() const {
  if (auto status = validate(); !status) return std::unexpected(status.error());
  return framing::frame_digest(kDescriptorDomain, as_bytes(json::to_compact(*this)));
}

json::Result<ModelPublicationDescriptor> ModelPublicationDescriptor::from_value(
    const json::Value& value) {
  // The input is const, so the numbers are replaced in a copy. Both spellings then go through the
  // same typed reader.
  json::Value named = value;
  name_enum_index<ModelPublicationKind>(named.find("kind"));
  if (auto* list = named.find("objects"); list != nullptr && list->is_array()) {
    for (auto& object : list->as_array()) name_enum_index<Role>(object.find("role"));
  }
  return json::from_value<ModelPublicationDescriptor>(named);
}

// Accepts either of two writings: the typed compact form, or the compact form of the generic value
// tree. Bytes that match neither, for example with added spaces, are not canonical.
bool has_canonical_model_publication_descriptor_encoding(
    const ModelPublicationDescriptor& descriptor, std::string_view bytes) {
  if (json::to_compact(descriptor) == bytes) return true;
  return json::write_compact(json::to_value(descriptor)) == bytes;
}

Status ModelPublisherKey::validate() const {
  if (auto status = validate_canonical_identifier("model publisher", publisher); !status) {
    return status;
  }
  if (auto status = validate_digest(key_id); !status) return status;
  if (alg != "ed25519" || public_key_pem.size() > kPublisherKeyPemMaxBytes) {
    return invalid("model publisher key is not bounded lowercase ed25519");
  }
  auto key = ed25519::PublicKey::from_pem(public_key_pem);
  if (!key) return invalid("model publisher key PEM is invalid");
  // Writing the key back as PEM must reproduce the input, so a key has one accepted text. The id
  // is the SHA-256 of the raw key bytes and not of the PEM text.
  if (key->to_pem() != public_key_pem || vexo::sha256_digest(ByteView(key->bytes())) != key_id) {
    return invalid("model publisher key is not canonical or its keyId is wrong");
  }
  return {};
}

}  // namespace vexo::model
