#pragma once

// The updater: `check` reads the release record at the configured endpoint, `download` fetches
// the artifact of a newer release to a private file and checks its signature with the
// configured key, `install` unpacks that verified file beside the installation directory and
// swaps it in. Every step is bounded and blocking; the plug-in runs them on the blocking pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "updater/install.hpp"
#include "updater/minisign.hpp"
#include "updater/release_record.hpp"
#include "vexo/foundation/semver.hpp"

namespace vexo::desktop::updater {

inline constexpr std::string_view kEndpointPath = "/desktop/latest.json";
inline constexpr std::size_t kPublicKeySettingLength = 152;
inline constexpr std::uint64_t kMaxArtifactBytes = 1ULL << 30;

struct UpdaterSettings {
  std::string endpoint;  // an HTTPS URL
  std::string pubkey;    // base64 of the minisign public key text
  SemanticVersion current_version;
  std::filesystem::path installation_dir;
  std::string executable_name;  // must be in every update, as an executable file
  std::string platform = std::string(kPlatform);
  std::uint64_t max_artifact_bytes = kMaxArtifactBytes;
  UnpackLimits unpack_limits;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds record_timeout{30'000};
  std::chrono::milliseconds download_timeout{30 * 60'000};
  // Certificate authorities trusted for the endpoint and the artifacts in place of the
  // system's. Only tests set it, to reach a release server on loopback; the configuration has
  // no such member and nothing a page sends reaches it.
  std::optional<std::string> ca_file;
};

// The configuration's "updater" entry (compact JSON), checked as the program ships it: one
// HTTPS endpoint with the path "/desktop/latest.json", no port and no query, and a public key
// of 152 base64 characters holding a minisign key. The rest of the settings are filled in
// from the arguments.
std::expected<UpdaterSettings, std::string> settings_from_configuration(
    std::string_view plugin_json, SemanticVersion current_version,
    std::filesystem::path installation_dir, std::string executable_name);

// The verified artifact in a directory only this user can enter; both go when it does.
class DownloadedArtifact {
 public:
  explicit DownloadedArtifact(std::filesystem::path directory);
  ~DownloadedArtifact();
  DownloadedArtifact(DownloadedArtifact&& other) noexcept;
  DownloadedArtifact& operator=(DownloadedArtifact&& other) noexcept;
  DownloadedArtifact(const DownloadedArtifact&) = delete;
  DownloadedArtifact& operator=(const DownloadedArtifact&) = delete;

  std::filesystem::path file() const { return directory_ / "artifact"; }

 private:
  std::filesystem::path directory_;
};

struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;  // from the answer's Content-Length, when it has one
};
using ProgressCallback = std::function<void(const DownloadProgress&)>;

class Updater {
 public:
  // Refuses settings whose endpoint is not HTTPS or whose key is not a minisign key.
  static std::expected<Updater, std::string> create(UpdaterSettings settings);

  // The release the endpoint offers when it is newer than the running version; none when it
  // is not, or when the endpoint answers 204 (No Content).
  std::expected<std::optional<Release>, std::string> check() const;
  // The artifact, verified; nothing is kept when anything fails.
  std::expected<DownloadedArtifact, std::string> download(const Release& release,
                                                          const ProgressCallback& progress) const;
  // Unpacks and swaps in a verified artifact; the previous installation is kept beside.
  std::expected<void, std::string> install(const DownloadedArtifact& artifact) const;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  Updater(UpdaterSettings settings, MinisignPublicKey key)
      : settings_(std::move(settings)), key_(std::move(key)) {}
  UpdaterSettings settings_;
  MinisignPublicKey key_;
};

}  // namespace vexo::desktop::updater
