/*
 * Validates the descriptor that lists every object of a publication and derives the digest that
 * identifies the request. Each object is first checked alone, then against its neighbours and the
 * running sets of paths and digests, and the counts and byte totals are settled after the loop.
 * The request digest is taken only from a descriptor that has passed all of this.
 */
#include "vexo/ns_templates/publication.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

#include "vexo/foundation/framing.hpp"
#include "vexo/ns_templates/manifest.hpp"
#include "vexo/ns_templates/rules.hpp"

namespace vexo::ns_templates {
namespace {

constexpr framing::DomainTag kRequestDomain = "vexo:template:publication-descriptor:v1";
constexpr std::size_t kOpaqueTokenMaxBytes = 256;
// The two extra places are for the release object and the manifest object.
constexpr std::size_t kPublicationMaxObjects = kManifestMaxFiles + 2;

std::string_view role_name(TemplatePublicationObjectRole role) {
  switch (role) {
    case TemplatePublicationObjectRole::Release:
      return "Release";
    case TemplatePublicationObjectRole::Manifest:
      return "Manifest";
    case TemplatePublicationObjectRole::File:
      return "File";
  }
  return "";
}

// Control objects have one fixed path each, and validate_template_path refuses those names for
// files, so a file cannot take the place of either.
Status expect_path(std::string_view path, std::string_view expected, std::string_view what) {
  if (path == expected) return {};
  return invalid(fmt::format("template {} object path must be {}", what, quoted(expected)));
}

}  // namespace

// Allows ASCII letters, digits and - . : _ ~ only; a slash, a space or any non-ASCII byte fails.
bool is_bounded_opaque_token(std::string_view text) {
  if (text.empty() || text.size() > kOpaqueTokenMaxBytes) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

Status TemplatePublicationObject::validate() const {
  if (auto status = check_canonical_digest(digest); !status) return status;
  // The size limit follows the role: template files have their own, release and manifest share the
  // one for control objects.
  const auto limit =
      role == TemplatePublicationObjectRole::File ? kTemplateFileMaxBytes : kControlObjectMaxBytes;
  if (size < 1 || size > limit) {
    return invalid(
        fmt::format("template publication {} object must be 1..={} bytes", role_name(role), limit));
  }
  switch (role) {
    case TemplatePublicationObjectRole::File:
      return validate_template_path(path);
    case TemplatePublicationObjectRole::Manifest:
      return expect_path(path, kManifestFileName, "manifest");
    case TemplatePublicationObjectRole::Release:
      return expect_path(path, kReleaseFileName, "release");
  }
  return {};
}

Status TemplatePublicationDescriptor::validate() const {
  if (protocol != kPublicationProtocol) {
    return invalid(fmt::format("unsupported template publication protocol {}", quoted(protocol)));
  }
  if (auto parsed = TemplateCoordinate::parse(coordinate); !parsed) {
    return std::unexpected(parsed.error());
  }
  if (!is_bounded_opaque_token(publisher_key_id)) {
    return invalid("publisherKeyId is not a bounded opaque token");
  }
  if (auto status = check_canonical_digest(release_digest); !status) return status;
  // Three is the least that can hold a release, a manifest and one file. The upper bound keeps an
  // oversized list out of the loop; which roles are present is settled after it.
  if (objects.size() < 3 || objects.size() > kPublicationMaxObjects) {
    return invalid(
        fmt::format("template publication must contain one release, one manifest, and 1..={} files",
                    kManifestMaxFiles));
  }
  std::set<std::string_view> paths;
  std::set<std::string> folded;
  std::map<std::string_view, std::uint64_t> sizes;
  // Indexed by the numeric value of the role, so Release, Manifest and File must stay 0, 1 and 2.
  // The order check below relies on the same numbering.
  std::array<std::size_t, 3> counts{};
  const TemplatePublicationObject* previous = nullptr;
  for (const auto& object : objects) {
    if (auto status = object.validate(); !status) return status;
    // Roles must ascend, and paths must ascend strictly within a role. Release, Manifest, File
    // "a", File "b" passes; File "b" before File "a" fails, and so does a second Release, whose
    // path equals the first. One set of objects thus has one accepted order and one request
    // digest.
    if (previous && (previous->role == object.role ? !(previous->path < object.path)
                                                   : !(previous->role < object.role))) {
      return invalid("template publication objects are not in canonical order");
    }
    previous = &object;
    if (!paths.insert(object.path).second) {
      return invalid("template publication contains a duplicate object path");
    }
    // Only files need folding here, since validate_template_path already refuses the control names
    // in any letter case.
    if (object.role == TemplatePublicationObjectRole::File &&
        !folded.insert(ascii_lower(object.path)).second) {
      return invalid("template publication file paths collide under ASCII case folding");
    }
    auto [entry, added] = sizes.emplace(object.digest, object.size);
    if (!added && entry->second != object.size) {
      return invalid("template publication digest has conflicting sizes");
    }
    ++counts[static_cast<std::size_t>(object.role)];
    // Binds the digest in the descriptor's header to the object that is actually listed.
    if (object.role == TemplatePublicationObjectRole::Release && object.digest != release_digest) {
      return invalid("releaseDigest does not match template release object");
    }
  }
  if (counts[0] != 1 || counts[1] != 1 || counts[2] < 1) {
    return invalid(
        "template publication requires exactly one release, one manifest, and at least one file");
  }
  std::uint64_t total = 0;
  // Each distinct digest counts once, with the release and the manifest included in the sum.
  for (const auto& [digest, size] : sizes) {
    if (__builtin_add_overflow(total, size, &total)) {
      return invalid("template graph byte count overflowed");
    }
  }
  if (total > kTemplateUniqueMaxBytes) {
    return invalid(
        fmt::format("template publication unique graph exceeds {} bytes", kTemplateUniqueMaxBytes));
  }
  // Measured on the compact JSON, the same text that request_digest hashes.
  if (json::to_compact(*this).size() > kPublicationDescriptorMaxBytes) {
    return invalid(fmt::format("template publication descriptor exceeds {} bytes",
                               kPublicationDescriptorMaxBytes));
  }
  return {};
}

// The domain tag is framed together with the JSON, so this digest differs from a plain SHA-256 of
// the same text. Renaming or reordering the JSON fields changes it.
TemplateResult<std::string> TemplatePublicationDescriptor::request_digest() const {
  if (auto status = validate(); !status) return std::unexpected(status.error());
  return framing::frame_digest(kRequestDomain, as_bytes(json::to_compact(*this)));
}

}  // namespace vexo::ns_templates
