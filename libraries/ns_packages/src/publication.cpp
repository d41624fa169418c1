#include "vexo/ns_packages/publication.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <map>
#include <set>
#include <tuple>

#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/framing.hpp"
#include "vexo/ns_templates/publication.hpp"
#include "vexo/ns_templates/rules.hpp"

namespace vexo::ns_packages {
namespace {

constexpr framing::DomainTag kRequestDomain = "vexo:registry-submission-descriptor:v1";
constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::size_t kDigestBytes = 71;

using ns_templates::quoted;

Status validate_size(std::string_view label, std::uint64_t size, std::uint64_t maximum) {
  if (size >= 1 && size <= maximum) return {};
  return invalid(fmt::format("{} size must be between 1 and {} bytes", label, maximum));
}

bool is_safe_object_path(std::string_view path) {
  if (path.empty() || path.size() > kObjectPathMaxBytes) return false;
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127 || c == '\\') return false;
  }
  std::size_t start = 0;
  while (true) {
    const auto end = path.find('/', start);
    const auto segment = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment.empty() || segment.size() > kObjectSegmentMaxBytes || segment == "." ||
        segment == "..") {
      return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool is_artifact_id(std::string_view id) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (id.empty() || id.size() > kArtifactIdMaxBytes) return false;
  if (!letter(id[0]) && id[0] != '_') return false;
  for (char c : id.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
  }
  return true;
}

Status validate_coordinate_part(std::string_view label, std::string_view part) {
  auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool ok = !part.empty() && part.size() <= kCoordinatePartMaxBytes && lower_alnum(part[0]);
  for (std::size_t i = 1; ok && i < part.size(); ++i) {
    const char c = part[i];
    ok = lower_alnum(c) || c == '.' || c == '_' || c == '-';
  }
  if (ok) return {};
  return invalid(
      fmt::format("coordinate {} must be 1..=128 canonical lowercase ASCII characters", label));
}

Status validate_version_component(std::string_view label, std::string_view piece) {
  bool canonical = !piece.empty() && (piece.size() == 1 || piece[0] != '0');
  for (char c : piece) canonical = canonical && c >= '0' && c <= '9';
  if (!canonical) {
    return invalid(fmt::format("coordinate {} version must be canonical unsigned decimal", label));
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) {
    return invalid(fmt::format("coordinate {} version is too large", label));
  }
  return {};
}

Status validate_control_object(const PublicationObject& object, std::string_view fixed_path,
                               std::string_view what) {
  if (object.artifact_id || object.engine) {
    return invalid("release and manifest objects cannot contain artifactId or engine");
  }
  if (object.path != fixed_path) {
    return invalid(fmt::format("{} object path must be {}", what, quoted(fixed_path)));
  }
  return validate_size(fmt::format("{} object", what), object.size, kControlObjectMaxBytes);
}

Status validate_artifact_object(const PublicationObject& object) {
  if (!object.artifact_id) return invalid("artifact object requires artifactId");
  if (!is_artifact_id(*object.artifact_id)) {
    return invalid(fmt::format("artifactId {} is not a bounded extension identifier",
                               quoted(*object.artifact_id)));
  }
  if (!object.engine) return invalid("artifact object requires engine");
  if (object.path == kManifestObjectPath || object.path == kReleaseObjectPath) {
    return invalid(fmt::format("artifact object cannot use reserved path {}", quoted(object.path)));
  }
  return validate_size("artifact object", object.size, kArtifactObjectMaxBytes);
}

auto order_key(const PublicationObject& object) {
  return std::tuple(object.role,
                    object.artifact_id ? std::string_view(*object.artifact_id) : std::string_view{},
                    std::string_view(object.path));
}

}  // namespace

Status validate_sha256(std::string_view digest) {
  if (!digest.starts_with(kDigestPrefix)) {
    return invalid(fmt::format("digest {} must start with sha256:", quoted(digest)));
  }
  bool ok = digest.size() == kDigestBytes;
  for (char c : digest.substr(kDigestPrefix.size())) {
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  if (ok) return {};
  return invalid(
      fmt::format("digest {} must contain 64 lowercase hexadecimal characters", quoted(digest)));
}

std::string sha256_digest(ByteView bytes) {
  return vexo::sha256_digest(bytes);
}

Status validate_canonical_package_coordinate(std::string_view coordinate) {
  constexpr std::string_view kPrefix = "pkg:";
  if (!coordinate.starts_with(kPrefix)) return invalid("coordinate must begin with pkg:");
  const auto rest = coordinate.substr(kPrefix.size());
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) return invalid("coordinate must contain @version");
  const auto name_part = rest.substr(0, at);
  const auto slash = name_part.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == name_part.size() ||
      name_part.find('/', slash + 1) != std::string_view::npos) {
    return invalid("coordinate must be pkg:publisher/name@version");
  }
  if (auto s = validate_coordinate_part("publisher", name_part.substr(0, slash)); !s) return s;
  if (auto s = validate_coordinate_part("package", name_part.substr(slash + 1)); !s) return s;
  auto version = rest.substr(at + 1);
  constexpr std::array<std::string_view, 3> kLabels = {"major", "minor", "patch"};
  for (std::size_t i = 0; i < kLabels.size(); ++i) {
    const auto dot = version.find('.');
    const auto piece = version.substr(0, dot);
    if (i + 1 < kLabels.size() && dot == std::string_view::npos) {
      // A missing component is an empty one.
      if (auto s = validate_version_component(kLabels[i], piece); !s) return s;
      return validate_version_component(kLabels[i + 1], {});
    }
    if (auto s = validate_version_component(kLabels[i], piece); !s) return s;
    if (dot == std::string_view::npos) return {};
    if (i + 1 == kLabels.size()) {
      return invalid("coordinate version must have exactly three components");
    }
    version = version.substr(dot + 1);
  }
  return {};
}

Status PublicationObject::validate() const {
  if (!is_safe_object_path(path)) {
    return invalid(fmt::format("publication path {} is not a safe normalized path", quoted(path)));
  }
  if (auto status = validate_sha256(digest); !status) return status;
  switch (role) {
    case PublicationObjectRole::Release:
      return validate_control_object(*this, kReleaseObjectPath, "release");
    case PublicationObjectRole::Manifest:
      return validate_control_object(*this, kManifestObjectPath, "manifest");
    case PublicationObjectRole::Artifact:
      return validate_artifact_object(*this);
  }
  return {};
}

Status PublicationDescriptor::validate() const {
  if (protocol != kSubmissionProtocol) {
    return invalid(fmt::format("unsupported registry submission protocol {}", quoted(protocol)));
  }
  if (auto status = validate_canonical_package_coordinate(coordinate); !status) return status;
  if (!ns_templates::is_bounded_opaque_token(publisher_key_id)) {
    return invalid("publisherKeyId is not a bounded opaque token");
  }
  if (auto status = validate_sha256(release_digest); !status) return status;
  if (objects.size() < 3 || objects.size() > kPublicationMaxArtifacts + 2) {
    return invalid(fmt::format(
        "publication descriptor must contain one release, one manifest, and 1..={} artifacts",
        kPublicationMaxArtifacts));
  }
  std::set<std::string_view> paths;
  std::set<std::string_view> artifact_ids;
  std::map<std::string_view, std::uint64_t> sizes;
  std::array<std::size_t, 3> counts{};
  std::uint64_t artifact_bytes = 0;
  const PublicationObject* previous = nullptr;
  for (const auto& object : objects) {
    if (auto status = object.validate(); !status) return status;
    if (previous && !(order_key(*previous) < order_key(object))) {
      return invalid("publication objects are not in canonical order");
    }
    previous = &object;
    if (!paths.insert(object.path).second) {
      return invalid(fmt::format("duplicate publication object path {}", quoted(object.path)));
    }
    const auto [entry, added] = sizes.emplace(object.digest, object.size);
    if (!added && entry->second != object.size) {
      return invalid(
          fmt::format("content digest {} is declared with conflicting sizes", object.digest));
    }
    switch (object.role) {
      case PublicationObjectRole::Release:
        if (object.digest != release_digest) {
          return invalid("releaseDigest does not match the release object");
        }
        break;
      case PublicationObjectRole::Manifest:
        break;
      case PublicationObjectRole::Artifact:
        if (!artifact_ids.insert(*object.artifact_id).second) {
          return invalid(
              fmt::format("duplicate publication artifactId {}", quoted(*object.artifact_id)));
        }
        artifact_bytes += object.size;
        break;
    }
    ++counts[static_cast<std::size_t>(object.role)];
  }
  if (counts[0] != 1 || counts[1] != 1 || counts[2] < 1) {
    return invalid(
        "publication descriptor requires exactly one release, one manifest, and at least one "
        "artifact");
  }
  if (artifact_bytes > kArtifactsTotalMaxBytes) {
    return invalid(fmt::format("publication artifacts exceed {} bytes", kArtifactsTotalMaxBytes));
  }
  if (json::to_compact(*this).size() > kDescriptorMaxBytes) {
    return invalid(fmt::format("publication descriptor exceeds {} bytes", kDescriptorMaxBytes));
  }
  return {};
}

PackageResult<std::string> PublicationDescriptor::request_digest() const {
  if (auto status = validate(); !status) return std::unexpected(status.error());
  return framing::frame_digest(kRequestDomain, as_bytes(json::to_compact(*this)));
}

}  // namespace vexo::ns_packages
