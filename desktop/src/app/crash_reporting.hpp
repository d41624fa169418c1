#pragma once

// Crash-report configuration from the environment, and the readers the sidecar launch uses to
// hand the same release, environment and sample rate to its children.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// --- The crash-report client -------------------------------------------------------------------

enum class Level { Error, Warning, Info };

// The tags set on every event, in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kFixedTags = {{
    {"vexo.surface", "shell"},
    {"vexo.build", "desktop"},
    {"vexo.app", "desktop"},
}};
inline constexpr std::string_view kVersionTag = "vexo.version";

inline constexpr std::chrono::milliseconds kSendTimeout{10'000};
inline constexpr std::chrono::milliseconds kFlushLimit{5'000};
inline constexpr std::size_t kMaxQueuedEvents = 32;

// One event as posted: the envelope's bytes and where they go.
struct Envelope {
  std::string url;
  std::string auth_header;
  std::string body;
};

// The envelope of one message event: the envelope header, the item header and the event with
// the release, environment, tags and the reporting thread's stack.
Envelope message_envelope(const CrashReportConfig& config, std::string_view message, Level level);

// The installed client. Events are posted in the background, one at a time; the guard's end
// waits at most `flush_limit` for the queue to drain and then leaves a send still in flight to
// its own time-out, so an endpoint that does not answer never holds the exit.
class CrashReporter {
 public:
  explicit CrashReporter(CrashReportConfig config,
                         std::chrono::milliseconds flush_limit = kFlushLimit);
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  void capture_message(std::string_view message, Level level);

 private:
  // Shared with the sending thread, which may outlive the client by one send.
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Envelope> envelopes;
    bool sending = false;
    bool stopping = false;
  };
  static void send_loop(const std::shared_ptr<Queue>& queue);

  CrashReportConfig config_;
  std::chrono::milliseconds flush_limit_;
  std::shared_ptr<Queue> queue_;
  std::thread worker_;
};

// The process's client, bound while the guard lives: exit paths report through it without
// holding it. Does nothing when crash reporting is off.
class CrashReportGuard {
 public:
  CrashReportGuard() = default;
  explicit CrashReportGuard(std::shared_ptr<CrashReporter> reporter);
  ~CrashReportGuard();
  CrashReportGuard(CrashReportGuard&&) noexcept = default;
  CrashReportGuard& operator=(CrashReportGuard&&) = delete;

 private:
  std::shared_ptr<CrashReporter> reporter_;
};

// The configuration from the environment, the client installed when a DSN is set. An invalid
// DSN is the error ("invalid value for DSN: ...").
std::expected<CrashReportGuard, std::string> init_desktop_sentry();

// Sends a message through the bound client, if any.
void capture_message(std::string_view message, Level level);

}  // namespace vexo::desktop::observability
