#pragma once

// The runtime intent of a workspace, `.vexo/runtime/extensions.json`: for each network
// capability its installed packages request, the user's decision (reviewed or not, and which
// environment variable holds the credential, never the credential). Decisions for capabilities
// no longer requested are kept apart as retired, so that they come back unchanged.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "package_center/runtime_setup.hpp"
#include "package_center/workspace.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center {

inline constexpr std::uint32_t kRuntimeIntentSchemaVersion = 1;
inline constexpr std::size_t kRuntimeIntentMaxBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kRuntimeIntentMaxCapabilities = 4096;
inline constexpr std::size_t kRuntimeVariableMaxBytes = 128;
inline constexpr std::string_view kRuntimeIntentDirLabel = "runtime intent directory";

struct PackageCenterRuntimeCredentialProfile {
  bool reviewed = false;
  std::string scheme = "none";
  std::optional<std::string> variable;
  std::optional<std::string> header;

  friend bool operator==(const PackageCenterRuntimeCredentialProfile&,
                         const PackageCenterRuntimeCredentialProfile&) = default;
};

using RuntimeCredentialProfiles = std::map<std::string, PackageCenterRuntimeCredentialProfile>;

struct PackageCenterRuntimeIntentFile {
  std::uint32_t schema_version = kRuntimeIntentSchemaVersion;
  std::string catalog_digest;
  RuntimeCredentialProfiles credentials;
  RuntimeCredentialProfiles retired_credentials;

  friend bool operator==(const PackageCenterRuntimeIntentFile&,
                         const PackageCenterRuntimeIntentFile&) = default;
};

struct ReconciledRuntimeIntent {
  PackageCenterRuntimeIntentFile intent;
  bool changed = false;
};

// At most 128 bytes, an ASCII identifier, and not one of the desktop's own `VEXO_` names.
bool valid_runtime_variable(std::string_view name);
// Exactly one of the four lower-case API-key headers.
bool admitted_runtime_api_key_header(std::string_view name);

std::expected<void, std::string> validate_runtime_credential_profile(
    std::string_view capability, const PackageCenterRuntimeCredentialProfile& profile);
std::expected<void, std::string> validate_runtime_intent(
    const PackageCenterRuntimeIntentFile& intent);

// The workspace's intent, nullopt when it has none yet. `.vexo` and `.vexo/runtime` must be
// real directories, so a linked folder cannot make the reader leave the workspace.
TextResult<std::optional<PackageCenterRuntimeIntentFile>> read_runtime_intent(
    const std::filesystem::path& workspace);

// The intent that the file's bytes hold, after its schema and every rule.
TextResult<PackageCenterRuntimeIntentFile> decode_runtime_intent(std::string_view bytes);

// Validates, then replaces the file atomically: a temporary sibling, flushed, renamed over the
// file, and the folder flushed. A failure before the rename leaves the previous file and no
// temporary.
TextResult<void> write_runtime_intent(const std::filesystem::path& workspace,
                                      const PackageCenterRuntimeIntentFile& intent);

// Brings the decisions in line with the capabilities requested now: vanished ones retire,
// returning ones come back unchanged, new ones start undecided. Writes nothing.
TextResult<ReconciledRuntimeIntent> reconcile_runtime_intent(
    const std::optional<PackageCenterRuntimeIntentFile>& intent, std::string_view catalog_digest,
    const std::set<std::string>& network_capabilities);

// The reviewed decisions that carry a credential, for the managed extension worker.
CredentialVariableMap runtime_credential_variable_map(const PackageCenterRuntimeIntentFile& intent);

}  // namespace vexo::desktop::package_center

namespace vexo::json {

template <>
struct Record<desktop::package_center::PackageCenterRuntimeCredentialProfile> {
  using P = desktop::package_center::PackageCenterRuntimeCredentialProfile;
  static constexpr std::string_view expectation = "struct PackageCenterRuntimeCredentialProfile";
  static constexpr auto fields =
      json::fields(required("reviewed", &P::reviewed), required("scheme", &P::scheme),
                   optional("variable", &P::variable), optional("header", &P::header));
};

template <>
struct Record<desktop::package_center::PackageCenterRuntimeIntentFile> {
  using I = desktop::package_center::PackageCenterRuntimeIntentFile;
  static constexpr std::string_view expectation = "struct PackageCenterRuntimeIntentFile";
  static constexpr auto fields = json::fields(
      required("schemaVersion", &I::schema_version), required("catalogDigest", &I::catalog_digest),
      required("credentials", &I::credentials),
      defaulted("retiredCredentials", &I::retired_credentials).omit_if_empty());
};

}  // namespace vexo::json
