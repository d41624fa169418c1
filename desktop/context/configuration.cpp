#include "context/configuration.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace vexo::context {
namespace {

std::expected<std::uint64_t, std::string> parse_number(std::string_view text,
                                                       std::string_view whole) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() ||
      (text.size() > 1 && text.front() == '0')) {
    return std::unexpected(fmt::format("invalid version number `{}` in `{}`", text, whole));
  }
  return value;
}

bool is_identifier_list(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t start = 0; start <= text.size();) {
    auto end = std::min(text.find('.', start), text.size());
    auto part = text.substr(start, end - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  auto core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    version.build = core.substr(plus + 1);
    core = core.substr(0, plus);
    if (!is_identifier_list(version.build)) {
      return std::unexpected(fmt::format("invalid build metadata in `{}`", text));
    }
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    version.pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (!is_identifier_list(version.pre)) {
      return std::unexpected(fmt::format("invalid pre-release in `{}`", text));
    }
  }
  auto first = core.find('.');
  auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (second == std::string_view::npos) {
    return std::unexpected(fmt::format("`{}` is not MAJOR.MINOR.PATCH", text));
  }
  auto major = parse_number(core.substr(0, first), text);
  auto minor = parse_number(core.substr(first + 1, second - first - 1), text);
  auto patch = parse_number(core.substr(second + 1), text);
  if (!major) return std::unexpected(major.error());
  if (!minor) return std::unexpected(minor.error());
  if (!patch) return std::unexpected(patch.error());
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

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
  config.plugins.emplace(
      "updater",
      fmt::format(R"({{"endpoints":["{}"],"pubkey":"{}","windows":{{"installMode":"passive"}}}})",
                  kUpdateEndpoint, kUpdaterPublicKey));
  return config;
}

std::expected<PackageDescription, std::string> build_package_description(const AppConfig& config) {
  auto version = parse_semantic_version(kVersionText);
  if (!version) return std::unexpected(version.error());
  // A copy of its own, not a view of the configuration's name.
  return PackageDescription{std::string(config.product_name), std::move(*version), "",
                            "Vexo desktop shell", "vexo-desktop"};
}

std::expected<std::string, std::string> app_data_directory() {
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home && data_home[0] == '/') {
    return fmt::format("{}/{}", data_home, kIdentifier);
  }
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    return std::unexpected(std::string("unknown path: no home directory for application data"));
  }
  return fmt::format("{}/.local/share/{}", home, kIdentifier);
}

}  // namespace vexo::context
