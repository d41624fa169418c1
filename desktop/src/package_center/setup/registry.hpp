#pragma once

// The registries the user trusts for Setup: the record and its rules, the built-in default, the
// selected registry ("setup/registry.json") with the history of saved ones
// ("setup/registry-history.json"), saving a registry once its address has proven its pinned
// name-service key, the per-registry state directory of the package tool, and the settings
// reply that the Setup screen reads when it opens.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package_center/jobs.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center {
class PackageCenterState;
}

namespace vexo::desktop::package_center::setup {

struct SetupRegistry {
  std::string name;
  std::string origin;
  std::string pinned_fingerprint;

  bool operator==(const SetupRegistry&) const = default;
  // Same origin and pinned fingerprint, names aside.
  bool same_registry(const SetupRegistry& other) const {
    return origin == other.origin && pinned_fingerprint == other.pinned_fingerprint;
  }
};

inline constexpr std::string_view kRegistryFile = "setup/registry.json";
inline constexpr std::string_view kRegistryHistoryFile = "setup/registry-history.json";
inline constexpr std::size_t kRegistryFileMaxBytes = 8192;
inline constexpr std::size_t kRegistryHistoryMaxBytes = 65536;
inline constexpr std::size_t kRegistryHistoryMaxEntries = 12;
inline constexpr std::size_t kRegistryNameMaxBytes = 80;
inline constexpr std::size_t kRegistryOriginMaxBytes = 2048;
inline constexpr std::size_t kDescriptorBoundBytes = 262144;
inline constexpr std::chrono::milliseconds kPinConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kPinRequestTimeout{12'000};

// The default registry. No public registry exists for this build, so its address and the
// fingerprint of its name-service key are values chosen here, in the forms a real one has.
inline constexpr std::string_view kDefaultRegistryName = "Vexo Registry";
inline constexpr std::string_view kDefaultRegistryDocument =
    R"({"protocol":"vexo-public-model-registry/1","origin":"https://registry.vexo.dev",)"
    R"("pinnedFingerprint":"ed25519:VexoPublicRegistryNameServiceKeyPlaceholder"})";

inline constexpr std::string_view kInvalidAddressText = "Enter a valid HTTPS registry address.";
inline constexpr std::string_view kAddressRulesText =
    "Use an HTTPS registry address without a path, password, or query.";
inline constexpr std::string_view kFingerprintText =
    "Enter the verification code supplied by your registry administrator (ed25519:\u2026).";
inline constexpr std::string_view kUnreachableText =
    "Couldn't reach this registry. Check the address and try again.";
inline constexpr std::string_view kNotIdentityText =
    "This address didn't return a Vexo registry identity.";
inline constexpr std::string_view kPinMismatchText =
    "The verification code doesn't match this registry. Check it with your administrator.";
inline constexpr std::string_view kNotRegularSettingsText =
    "Saved registry settings are not a regular settings file.";
inline constexpr std::string_view kUnreadableSettingsText =
    "Saved registry settings are unreadable.";
inline constexpr std::string_view kRegistryChangedText =
    "Registry settings changed. Reopen the release from the selected Registry before continuing.";

// The origin without its trailing "/"s.
std::string_view origin_without_trailing_slashes(std::string_view origin);

// The first failure of the rules in their order: name, address, address form, fingerprint.
std::expected<void, std::string> validate_registry(const SetupRegistry& registry);
// The built-in registry, its values read from the built-in document on every call.
SetupRegistry default_registry();
// The selected registry: the default while "setup/registry.json" does not exist.
std::expected<SetupRegistry, std::string> read_registry(const std::filesystem::path& app_data);
// The history, newest first; every problem gives an empty list, invalid entries are dropped.
std::vector<SetupRegistry> read_saved_registries(const std::filesystem::path& app_data);
// Origins compared without trailing "/", fingerprints exactly, names not at all.
std::expected<void, std::string> ensure_selected_registry(const SetupRegistry& selected,
                                                          const SetupRegistry& expected);
// <app data>/setup/registries/<hex SHA-256 of origin without trailing "/", LF, fingerprint>/
// <kind>. Not created here.
std::filesystem::path registry_state_path(const std::filesystem::path& app_data,
                                          const SetupRegistry& registry, std::string_view kind);

// How the pin check reaches the registry: the trust store (none: the system's) and the time
// limits, which tests shorten.
struct PinCheckOptions {
  std::optional<std::string> ca_file;
  std::chrono::milliseconds connect_timeout = kPinConnectTimeout;
  std::chrono::milliseconds request_timeout = kPinRequestTimeout;
};

// Fetches "<origin>/.well-known/vexo-ns" and proves that its descriptor is signed by the key
// the fingerprint names. Blocks.
std::expected<void, std::string> check_registry_pin(const SetupRegistry& registry,
                                                    const PinCheckOptions& options);
// Writes the selected registry and the history with the registry moved to its front: both
// temporaries written and flushed first, then the history renamed, then the registry.
std::expected<void, std::string> write_saved_registry(const std::filesystem::path& app_data,
                                                      const SetupRegistry& registry);
// Validation, the pin check on `pool`, then the files.
asio::awaitable<std::expected<SetupRegistry, std::string>> save_setup_registry(
    asio::any_io_executor pool, std::filesystem::path app_data, SetupRegistry registry,
    PinCheckOptions options);

// Of two setup job ids "{prefix}-{milliseconds}-{number}", whether `a` comes after `b`: by
// milliseconds, then number, as numbers; ids of another form come before those of this form
// and among themselves in byte order.
bool job_id_after(std::string_view a, std::string_view b);

struct SetupSettings {
  SetupRegistry default_registry;
  std::optional<PackageCenterJobSnapshot> job;
  SetupRegistry registry;
  std::vector<SetupRegistry> saved_registries;
};

// The selected registry, the newest setup job for it (else the interrupted download, if any),
// the default registry and the history. Blocks (files, installed-model discovery).
std::expected<SetupSettings, std::string> read_setup_settings(const PackageCenterState& state);

}  // namespace vexo::desktop::package_center::setup

namespace vexo::json {

template <>
struct Record<desktop::package_center::setup::SetupRegistry> {
  using R = desktop::package_center::setup::SetupRegistry;
  static constexpr std::string_view expectation = "struct SetupRegistry";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("name", &R::name), required("origin", &R::origin),
                   required("pinnedFingerprint", &R::pinned_fingerprint));
};

template <>
struct Record<desktop::package_center::setup::SetupSettings> {
  using R = desktop::package_center::setup::SetupSettings;
  static constexpr std::string_view expectation = "struct SetupSettings";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(required("defaultRegistry", &R::default_registry),
                                              optional("job", &R::job).write_null_when_absent(),
                                              required("registry", &R::registry),
                                              required("savedRegistries", &R::saved_registries));
};

}  // namespace vexo::json
