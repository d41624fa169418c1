#pragma once

// The application's configuration and package description, fixed when the program is built.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/access.hpp"
#include "vexo/foundation/semver.hpp"

namespace vexo::context {

inline constexpr std::string_view kProductName = "Vexo";
inline constexpr std::string_view kVersionText = "0.73.1";
inline constexpr std::string_view kIdentifier = "com.vexo.desktop";
inline constexpr std::string_view kDevelopmentUrl = "http://localhost:5173/";
inline constexpr std::string_view kFrontendDist = "../dist/frontend";

// Hosts of the policy's HTTPS sources and of the update endpoint: settings of this build.
inline constexpr std::string_view kCrashReportIngestSource = "https://*.ingest.vexo-telemetry.net";
inline constexpr std::string_view kMapTileSource = "https://tile.openstreetmap.org";
inline constexpr std::string_view kSecondMapTileSource = "https://*.basemaps.cartocdn.com";
inline constexpr std::string_view kThirdMapTileSource = "https://*.tile.opentopomap.org";
inline constexpr std::string_view kMapImagerySource = "https://server.arcgisonline.com";
inline constexpr std::string_view kUpdateEndpoint = "https://releases.vexo.dev/desktop/latest.json";
// The public half of the release-signing key (base64 of its minisign text form).
inline constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDQ0NDkxRjg3MzdBQzI0NDcKUldTWnpRTVNsNU1u"
    "NzJCaUErL0FtbFNXbXAzRVFlS0ExU082RG1HckcrMmdRT1hiQkVtV3AwbVIK";

struct BuildConfig {
  std::string development_url;
  shell::UrlParts development_url_parts;
  std::string frontend_dist;
  std::vector<std::string> additional_watch_folders;
};

enum class IpcPattern { Plain };

struct AppSection {
  std::vector<std::string> windows;  // none: every window is made by the program
  bool tray_icon = false;
  bool global_script_object = false;
  bool macos_private_api = false;
  bool gtk_application_id = false;
  std::string content_security_policy;
  std::optional<std::string> development_content_security_policy;
  bool freeze_prototype = false;
  bool disable_csp_modification = false;
  bool asset_protocol = false;
  std::vector<std::string> asset_protocol_paths;
  IpcPattern pattern = IpcPattern::Plain;
  std::vector<std::string> capabilities;
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::string macos_minimum_system_version = "10.13";
  std::string ios_minimum_system_version = "15.0";
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  BuildConfig build;
  AppSection app;
  BundleConfig bundle;
  // Plug-in name to its settings as compact JSON (members in key order).
  std::map<std::string, std::string> plugins;
};

struct PackageDescription {
  std::string name;
  vexo::SemanticVersion version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

std::string content_security_policy();
std::expected<AppConfig, std::string> build_app_config();
std::expected<PackageDescription, std::string> build_package_description(const AppConfig& config);

// The application data directory: $XDG_DATA_HOME/<identifier>, else
// ~/.local/share/<identifier>.
std::expected<std::string, std::string> app_data_directory();

// The application cache directory: $XDG_CACHE_HOME/<identifier>, else ~/.cache/<identifier>.
std::expected<std::string, std::string> app_cache_directory();

}  // namespace vexo::context
