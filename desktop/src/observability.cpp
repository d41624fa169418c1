#include "observability.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "vexo/foundation/text.hpp"

#ifndef VEXO_VERSION
#define VEXO_VERSION "0.0.0"
#endif
#ifndef VEXO_SOURCE_REVISION
#define VEXO_SOURCE_REVISION ""
#endif

namespace vexo::desktop::observability {

std::optional<std::string> runtime_env_value(std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !is_valid_utf8(value)) continue;
    std::string_view trimmed = trim_unicode_whitespace(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::string package_version() {
  return VEXO_VERSION;
}

std::string builtin_release() {
  std::string_view revision = VEXO_SOURCE_REVISION;
  if (revision.empty()) return fmt::format("vexo-desktop@{}", VEXO_VERSION);
  return fmt::format("vexo-desktop@{}+{}", VEXO_VERSION, revision.substr(0, 12));
}

std::string sentry_release() {
  if (auto value = runtime_env_value(std::span(&kReleaseVariable, 1))) return *value;
  std::string builtin(trim_unicode_whitespace(builtin_release()));
  return builtin.empty() ? fmt::format("vexo-desktop@{}", VEXO_VERSION) : builtin;
}

std::string sentry_environment() {
  return runtime_env_value(kEnvironmentVariables).value_or(std::string(kDefaultEnvironment));
}

float sentry_traces_sample_rate(std::string_view environment) {
  if (auto value = runtime_env_value(kSampleRateVariables)) {
    float rate = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), rate);
    if (ec == std::errc() && end == value->data() + value->size() && rate >= 0.0f && rate <= 1.0f) {
      return rate;
    }
  }
  return environment == kDefaultEnvironment ? 0.1f : 1.0f;
}

std::string Dsn::envelope_url() const {
  std::string authority = port ? fmt::format("{}:{}", host, *port) : host;
  return fmt::format("{}://{}{}api/{}/envelope/", scheme, authority, path, project_id);
}

std::expected<Dsn, std::string> parse_dsn(std::string_view text) {
  Dsn dsn;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected("missing scheme");
  dsn.scheme = text.substr(0, scheme_end);
  if (dsn.scheme != "http" && dsn.scheme != "https") {
    return std::unexpected(fmt::format("unsupported scheme `{}`", dsn.scheme));
  }
  std::string_view rest = text.substr(scheme_end + 3);
  auto at = rest.find('@');
  if (at == std::string_view::npos || at == 0) return std::unexpected("missing public key");
  std::string_view credentials = rest.substr(0, at);
  auto colon = credentials.find(':');
  dsn.public_key = credentials.substr(0, colon);
  if (colon != std::string_view::npos) dsn.secret_key = credentials.substr(colon + 1);
  if (dsn.public_key.empty()) return std::unexpected("missing public key");
  rest.remove_prefix(at + 1);

  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::unexpected("missing project id");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);
  auto port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    std::string_view port_text = authority.substr(port_colon + 1);
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0) {
      return std::unexpected("invalid port");
    }
    dsn.port = port;
    authority = authority.substr(0, port_colon);
  }
  if (authority.empty()) return std::unexpected("missing host");
  dsn.host = authority;

  auto last = path.rfind('/');
  dsn.path = path.substr(0, last + 1);
  dsn.project_id = path.substr(last + 1);
  if (dsn.project_id.empty()) return std::unexpected("missing project id");
  for (char c : dsn.project_id) {
    if (c < '0' || c > '9') return std::unexpected("invalid project id");
  }
  return dsn;
}

std::expected<std::optional<CrashReportConfig>, std::string> crash_report_config() {
  auto dsn_text = runtime_env_value(kDsnVariables);
  if (!dsn_text) return std::optional<CrashReportConfig>();
  CrashReportConfig config;
  config.release = sentry_release();
  config.environment = sentry_environment();
  config.traces_sample_rate = sentry_traces_sample_rate(config.environment);
  auto dsn = parse_dsn(*dsn_text);
  if (!dsn) return std::unexpected(fmt::format("invalid value for DSN: {}", dsn.error()));
  config.dsn = std::move(*dsn);
  return config;
}

}  // namespace vexo::desktop::observability
