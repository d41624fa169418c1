/*
 * Keeps the credential profiles of a workspace's network capabilities in one JSON file. Reading,
 * writing and reconciling all pass through validate_runtime_intent, so an intent that breaks its
 * rules is neither returned nor stored. reconcile_runtime_intent works in memory only: it moves
 * profiles between the active and the retired map and reports whether anything changed, leaving
 * the write to the caller. The variable map is derived from the active profiles alone.
 */
#include "package_center/runtime_intent.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "package_center/field_rules.hpp"
#include "package_center/installed_packages.hpp"
#include "package_center/text_result.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/system_error.hpp"

namespace vexo::desktop::package_center {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kIntentFile = "extensions.json";
constexpr std::string_view kDesktopVariablePrefix = "VEXO_";
// Compared byte for byte, so a header must be written in lower case: "X-Api-Key" is not admitted.
constexpr std::array<std::string_view, 4> kApiKeyHeaders = {
    "api-key", "x-api-key", "x-goog-api-key", "ocp-apim-subscription-key"};
constexpr std::string_view kSizeText =
    "extension runtime intent exceeds the Package Center size limit";
constexpr mode_t kIntentFileMode = 0644;

fs::path runtime_dir(const fs::path& workspace) {
  return workspace / ".vexo" / "runtime";
}

// The one form an unreviewed profile may have. reconcile_runtime_intent relies on a default
// profile having it, since it adds such profiles and then validates.
bool undecided(const PackageCenterRuntimeCredentialProfile& p) {
  return p.scheme == "none" && !p.variable && !p.header;
}

bool valid_variable(const std::optional<std::string>& variable) {
  return variable && valid_runtime_variable(*variable);
}

}  // namespace

// Names with the desktop's own prefix are refused, so "VEXO_TOKEN" cannot be used for a
// credential.
bool valid_runtime_variable(std::string_view name) {
  return name.size() <= kRuntimeVariableMaxBytes && package_center_identifier(name) &&
         !name.starts_with(kDesktopVariablePrefix);
}

bool admitted_runtime_api_key_header(std::string_view name) {
  return std::find(kApiKeyHeaders.begin(), kApiKeyHeaders.end(), name) != kApiKeyHeaders.end();
}

// Each scheme fixes which fields must be present: none takes neither, bearer a variable only,
// api_key a variable and an admitted header. A field too many is refused just like a missing one.
std::expected<void, std::string> validate_runtime_credential_profile(
    std::string_view capability, const PackageCenterRuntimeCredentialProfile& p) {
  if (auto ok = validate_package_center_network_capability(capability); !ok) return ok;
  // Comes before the scheme checks, so even a well-formed bearer profile is refused until it is
  // marked reviewed.
  if (!p.reviewed) {
    if (undecided(p)) return {};
    return failure("an unreviewed runtime capability must not carry authentication");
  }
  if (p.scheme == "none") {
    if (!p.variable && !p.header) return {};
    return failure("public runtime capabilities must not carry credential fields");
  }
  if (p.scheme == "bearer") {
    if (valid_variable(p.variable) && !p.header) return {};
    return failure("bearer runtime credentials require one valid variable and no custom header");
  }
  if (p.scheme == "api_key") {
    if (valid_variable(p.variable) && p.header && admitted_runtime_api_key_header(*p.header)) {
      return {};
    }
    return failure("api_key runtime credentials require one valid variable and admitted header");
  }
  return failure("runtime credential scheme must be `none`, `bearer`, or `api_key`");
}

std::expected<void, std::string> validate_runtime_intent(
    const PackageCenterRuntimeIntentFile& intent) {
  if (intent.schema_version != kRuntimeIntentSchemaVersion) {
    return failure(
        fmt::format("extension runtime intent schema {} is unsupported", intent.schema_version));
  }
  // Both sizes are bounded by memory, far below the point where their sum could overflow.
  if (intent.credentials.size() + intent.retired_credentials.size() >
      kRuntimeIntentMaxCapabilities) {
    return failure("extension runtime intent contains too many capabilities");
  }
  for (const auto& [capability, profile] : intent.credentials) {
    if (auto ok = validate_runtime_credential_profile(capability, profile); !ok) return ok;
  }
  for (const auto& [capability, profile] : intent.retired_credentials) {
    if (auto ok = validate_runtime_credential_profile(capability, profile); !ok) return ok;
    // A capability lives in one map only. Reconciling moves entries between the two and would
    // otherwise have to choose between two profiles for the same name.
    if (intent.credentials.contains(capability)) {
      return failure("runtime capability cannot be both active and retired");
    }
  }
  return {};
}

// A missing file is not an error and gives nullopt; a file that exists but cannot be read or
// decoded is one.
TextResult<std::optional<PackageCenterRuntimeIntentFile>> read_runtime_intent(
    const fs::path& workspace) {
  // The lstat below guards only the last part of the path, so both parent directories are checked
  // for links first, the outer one before the inner.
  if (auto ok = reject_symlinked_package_parent(workspace / ".vexo", kVexoDirLabel); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = reject_symlinked_package_parent(runtime_dir(workspace), kRuntimeIntentDirLabel);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const fs::path file = runtime_dir(workspace) / kIntentFile;
  struct stat status {};
  // lstat does not follow a link, so a linked file fails the regular-file test even if its target
  // is a regular file.
  if (::lstat(file.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return failure(fmt::format("inspect extension runtime intent: {}", os_error_text(errno)));
  }
  if (!S_ISREG(status.st_mode)) {
    return failure("extension runtime intent must be an unsymlinked regular file");
  }
  if (static_cast<std::uint64_t>(status.st_size) > kRuntimeIntentMaxBytes) {
    return failure(std::string(kSizeText));
  }
  // The limit is applied again because the file may grow between the lstat and the read; both
  // cases give the same text.
  auto bytes = files::read_bounded(file.native(), kRuntimeIntentMaxBytes);
  if (!bytes) {
    if (bytes.error().kind == files::ErrorKind::TooLarge) return failure(std::string(kSizeText));
    return failure(
        fmt::format("read extension runtime intent: {}", files::error_text(bytes.error())));
  }
  return decode_runtime_intent(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

TextResult<PackageCenterRuntimeIntentFile> decode_runtime_intent(std::string_view bytes) {
  auto intent = json::read_document<PackageCenterRuntimeIntentFile>(bytes);
  if (!intent) {
    return failure(fmt::format("decode extension runtime intent: {}", intent.error().text()));
  }
  if (auto ok = validate_runtime_intent(*intent); !ok)
    return std::unexpected(std::move(ok.error()));
  return std::move(*intent);
}

// Publishes by writing a temporary file in the same directory and renaming it, so a reader sees
// the old file or the new one and not a half-written one.
TextResult<void> write_runtime_intent(const fs::path& workspace,
                                      const PackageCenterRuntimeIntentFile& intent) {
  if (auto ok = validate_runtime_intent(intent); !ok) return ok;
  std::string text = json::to_pretty(intent) + "\n";
  // Checked with the final newline included and before the disk is touched, against the same limit
  // the reader applies.
  if (text.size() > kRuntimeIntentMaxBytes) return failure(std::string(kSizeText));
  const fs::path dir_path = runtime_dir(workspace);
  if (auto ok = ensure_workspace_directory(workspace, dir_path, kRuntimeIntentDirLabel); !ok) {
    return ok;
  }
  auto dir = files::open_directory(dir_path.native());
  if (!dir) {
    return failure(
        fmt::format("create extension runtime intent: {}", files::error_text(dir.error())));
  }
  // The foundation's temporary naming, so that a later write recognises a dead writer's file.
  auto temporary = files::create_temporary(*dir, kIntentFile, kIntentFileMode);
  if (!temporary) {
    return failure(
        fmt::format("create extension runtime intent: {}", files::error_text(temporary.error())));
  }
  // Removes the temporary file as far as possible and reports the first error, not one from the
  // removal.
  auto abandon = [&](std::string_view what, const files::Error& error) {
    (void)files::remove_entry(*dir, temporary->name);
    return failure(fmt::format("{} extension runtime intent: {}", what, files::error_text(error)));
  };
  if (auto ok = files::write_all(temporary->fd, as_bytes(text)); !ok) {
    return abandon("write", ok.error());
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on incomplete contents.
  if (auto ok = files::sync(temporary->fd); !ok) return abandon("persist", ok.error());
  if (auto ok = files::rename_entry(*dir, temporary->name, kIntentFile); !ok) {
    return abandon("publish", ok.error());
  }
  // Makes the rename itself durable. A failure here does not go through abandon: the temporary
  // name is gone and the new file is already in place.
  if (auto ok = files::sync(*dir); !ok) {
    return failure(
        fmt::format("sync extension runtime intent directory: {}", files::error_text(ok.error())));
  }
  return {};
}

// With active a and b, retired c, and network capabilities b and c, the result has b and c active
// and a retired. c gets back the profile it had, so a capability that returns needs no new review.
TextResult<ReconciledRuntimeIntent> reconcile_runtime_intent(
    const std::optional<PackageCenterRuntimeIntentFile>& given, std::string_view catalog_digest,
    const std::set<std::string>& network_capabilities) {
  if (network_capabilities.size() > kRuntimeIntentMaxCapabilities) {
    return failure("workspace contains too many network capabilities for runtime intent");
  }
  PackageCenterRuntimeIntentFile intent = given.value_or(PackageCenterRuntimeIntentFile{});
  if (auto ok = validate_runtime_intent(intent); !ok) return std::unexpected(std::move(ok.error()));
  // Taken before the digest is set, so a new digest alone counts as a change.
  const std::string before = json::to_compact(intent);
  intent.catalog_digest = std::string(catalog_digest);
  for (auto it = intent.credentials.begin(); it != intent.credentials.end();) {
    if (network_capabilities.contains(it->first)) {
      ++it;
      continue;
    }
    // The profile must be copied before the erase, which destroys the entry that the iterator
    // points to.
    intent.retired_credentials.insert_or_assign(it->first, it->second);
    it = intent.credentials.erase(it);
  }
  for (const auto& capability : network_capabilities) {
    if (intent.credentials.contains(capability)) continue;
    if (auto retired = intent.retired_credentials.extract(capability)) {
      intent.credentials.insert(std::move(retired));
    } else {
      intent.credentials.emplace(capability, PackageCenterRuntimeCredentialProfile{});
    }
  }
  // Needed again because retired profiles are kept and count too: the total can pass the limit
  // although the network capabilities alone were within it.
  if (auto ok = validate_runtime_intent(intent); !ok) return std::unexpected(std::move(ok.error()));
  const bool changed = json::to_compact(intent) != before;
  return ReconciledRuntimeIntent{std::move(intent), changed};
}

CredentialVariableMap runtime_credential_variable_map(
    const PackageCenterRuntimeIntentFile& intent) {
  CredentialVariableMap map;
  for (const auto& [capability, profile] : intent.credentials) {
    // Unreviewed and public capabilities get no entry. For the rest, validation guarantees a
    // variable, so the empty fallback below applies only to an intent that was not validated.
    if (!profile.reviewed || profile.scheme == "none") continue;
    map.emplace(capability, RuntimeCredentialVariable{profile.header, profile.scheme,
                                                      profile.variable.value_or("")});
  }
  return map;
}

}  // namespace vexo::desktop::package_center
