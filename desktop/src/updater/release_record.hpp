#pragma once

// The release record the update endpoint serves, and the release it offers this installation:
// a semantic version newer than the running one, a short date, an HTTPS artifact address for
// this platform and the minisign signature that artifact must carry. Reading it needs no
// network and no settings beyond the running version and the platform, so that it can be
// checked alone (and fuzzed: fuzz/release_record_fuzz.cpp).

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "updater/minisign.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/semver.hpp"
#include "vexo/foundation/url.hpp"

namespace vexo::desktop::updater {

inline constexpr std::size_t kMaxReleaseRecordBytes = 64 * 1024;
// A release date is a short text (RFC 3339 in practice); notes are shown to the user.
inline constexpr std::size_t kMaxReleaseDateBytes = 64;
#if defined(__aarch64__)
inline constexpr std::string_view kPlatform = "linux-aarch64";
#else
inline constexpr std::string_view kPlatform = "linux-x86_64";
#endif

struct ReleaseArtifact {
  std::string url;
  std::string signature;  // base64 of the minisign signature text

  bool operator==(const ReleaseArtifact&) const = default;
};
struct ReleaseRecord {
  std::string version;
  std::string notes;
  std::string date;
  std::map<std::string, ReleaseArtifact> platforms;  // by platform, "linux-x86_64"

  bool operator==(const ReleaseRecord&) const = default;
};

// A newer release, its artifact for this platform and the signature it must carry.
struct Release {
  SemanticVersion version;
  std::string notes;
  std::string date;
  std::string url;
  MinisignSignature signature;
};

// An absolute HTTPS URL with a host.
std::optional<Url> https_url(std::string_view text);

// The release `record` offers when its version is newer than `current_version`; none when it
// is not. A newer release must have a date of at most kMaxReleaseDateBytes, an artifact for
// `platform` at an HTTPS address and a signature that reads as a minisign signature.
std::expected<std::optional<Release>, std::string> release_from(
    const ReleaseRecord& record, const SemanticVersion& current_version, std::string_view platform);

// The same from the endpoint's answer body, which must be one release record.
std::expected<std::optional<Release>, std::string> read_release(
    std::string_view body, const SemanticVersion& current_version, std::string_view platform);

}  // namespace vexo::desktop::updater

template <>
struct vexo::json::Record<vexo::desktop::updater::ReleaseArtifact> {
  using T = vexo::desktop::updater::ReleaseArtifact;
  static constexpr std::string_view expectation = "struct ReleaseArtifact";
  static constexpr auto fields =
      json::fields(json::required("url", &T::url), json::required("signature", &T::signature));
};

template <>
struct vexo::json::Record<vexo::desktop::updater::ReleaseRecord> {
  using T = vexo::desktop::updater::ReleaseRecord;
  static constexpr std::string_view expectation = "struct ReleaseRecord";
  static constexpr auto fields =
      json::fields(json::required("version", &T::version), json::defaulted("notes", &T::notes),
                   json::required("date", &T::date), json::required("platforms", &T::platforms));
};
