/*
 * Builds the application's AppConfig and PackageDescription from the compile-time texts of the
 * header, and derives the per-user data and cache directories from the environment. Each builder
 * returns an error text in place of a value when the development URL or the version does not
 * parse. build_app_config comes first, since build_package_description copies the product name out
 * of its result. The directory functions need neither result and read the environment on each
 * call.
 */
#include "context/configuration.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace vexo::context {

// The five placeholders all stand in connect-src, so the crash-report and map hosts widen only
// what the page may connect to; img-src already admits images from https: hosts in general.
std::string content_security_policy() {
  return fmt::format(
      "default-src 'self' 'unsafe-inline' 'unsafe-eval' data: blob:; "
      "script-src 'self' 'unsafe-inline' 'unsafe-eval' blob:; "
      "style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob: https:; "
      "connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:* http://localhost:* ws://localhost:* "
      "{} {} {} {} {}; "
      "worker-src blob: 'self'",
      kCrashReportIngestSource, kMapTileSource, kSecondMapTileSource, kThirdMapTileSource,
      kMapImagerySource);
}

std::expected<AppConfig, std::string> build_app_config() {
  AppConfig config;
  config.product_name = kProductName;
  config.version = kVersionText;
  config.identifier = kIdentifier;
  config.build.development_url = kDevelopmentUrl;
  auto parsed = shell::UrlParts::split(kDevelopmentUrl);
  if (!parsed) return std::unexpected(fmt::format("invalid development URL `{}`", kDevelopmentUrl));
  config.build.development_url_parts = std::move(*parsed);
  config.build.frontend_dist = kFrontendDist;
  config.app.content_security_policy = content_security_policy();
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  // Doubled braces leave fmt as single ones, which gives the JSON object its own. The two texts go
  // in unescaped, so a quote or backslash in either constant would break the JSON.
  config.plugins.emplace(
      "updater",
      fmt::format(R"({{"endpoints":["{}"],"pubkey":"{}","windows":{{"installMode":"passive"}}}})",
                  kUpdateEndpoint, kUpdaterPublicKey));
  return config;
}

std::expected<PackageDescription, std::string> build_package_description(const AppConfig& config) {
  auto version = SemanticVersion::parse(kVersionText);
  if (!version) return std::unexpected(fmt::format("`{}` is not a semantic version", kVersionText));
  // A copy of its own, not a view of the configuration's name.
  return PackageDescription{std::string(config.product_name), std::move(*version), "",
                            "Vexo desktop shell", "vexo-desktop"};
}

namespace {

// <$variable>/<identifier> when the variable holds an absolute path, else
// <home>/<below_home>/<identifier>, as XDG has it.
std::expected<std::string, std::string> xdg_directory(const char* variable,
                                                      std::string_view below_home,
                                                      std::string_view what) {
  // An unset, empty or relative value falls through to HOME; an empty text has its terminator at
  // base[0], which is no slash. With XDG_CACHE_HOME=/tmp/c the cache directory is
  // /tmp/c/com.vexo.desktop.
  if (const char* base = std::getenv(variable); base && base[0] == '/') {
    return fmt::format("{}/{}", base, kIdentifier);
  }
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    return std::unexpected(fmt::format("unknown path: no home directory for {}", what));
  }
  return fmt::format("{}/{}/{}", home, below_home, kIdentifier);
}

}  // namespace

std::expected<std::string, std::string> app_data_directory() {
  return xdg_directory("XDG_DATA_HOME", ".local/share", "application data");
}

std::expected<std::string, std::string> app_cache_directory() {
  return xdg_directory("XDG_CACHE_HOME", ".cache", "the application cache");
}

}  // namespace vexo::context
