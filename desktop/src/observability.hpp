#pragma once

// Crash-report configuration from the environment, and the readers the sidecar launch uses to
// hand the same release, environment and sample rate to its children.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vexo::desktop::observability {

inline constexpr std::string_view kReleaseVariable = "VEXO_RELEASE";
inline constexpr std::array<std::string_view, 3> kDsnVariables = {
    "VEXO_DESKTOP_SENTRY_NATIVE_DSN", "VEXO_DESKTOP_SENTRY_DSN", "SENTRY_DSN"};
inline constexpr std::array<std::string_view, 3> kEnvironmentVariables = {
    "VEXO_DESKTOP_SENTRY_ENVIRONMENT", "SENTRY_ENVIRONMENT", "NODE_ENV"};
inline constexpr std::array<std::string_view, 2> kSampleRateVariables = {
    "VEXO_DESKTOP_SENTRY_TRACES_SAMPLE_RATE", "SENTRY_TRACES_SAMPLE_RATE"};
inline constexpr std::string_view kDefaultEnvironment = "production";

// The first set, UTF-8, non-blank variable of the list, trimmed of Unicode white space.
std::optional<std::string> runtime_env_value(std::span<const std::string_view> names);

std::string package_version();
// "vexo-desktop@<version>+<12 hex digits of the source revision>", fixed at build time.
std::string builtin_release();
std::string sentry_release();
std::string sentry_environment();
float sentry_traces_sample_rate(std::string_view environment);

// A parsed data source name: scheme://public_key[:secret]@host[:port]/[path/]project_id
struct Dsn {
  std::string scheme;
  std::string public_key;
  std::string secret_key;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // without the project id, begins and ends with "/"
  std::string project_id;

  // Where events are posted.
  std::string envelope_url() const;
};

// The error text is the parse error alone; start-up prefixes "invalid value for DSN".
std::expected<Dsn, std::string> parse_dsn(std::string_view text);

struct CrashReportConfig {
  Dsn dsn;
  std::string release;
  std::string environment;
  float traces_sample_rate = 1.0f;
};

// No DSN configured: nullopt inside the expected (crash reporting off). An unparsable DSN is
// the one configuration error: "invalid value for DSN: {error}".
std::expected<std::optional<CrashReportConfig>, std::string> crash_report_config();

}  // namespace vexo::desktop::observability
