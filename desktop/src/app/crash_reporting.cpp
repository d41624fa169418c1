#include "app/crash_reporting.hpp"

#include <execinfo.h>
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/http.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/random.hpp"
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

// --- The crash-report client -------------------------------------------------------------------

namespace {

constexpr int kMaxStackFrames = 64;
// The service's answer is not read; a small cap keeps a misbehaving endpoint harmless.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
  }
  return "error";
}

std::string new_event_id() {
  auto bytes = random_bytes(16);
  // Without entropy the event still goes out; the service assigns ids to events without one.
  return bytes ? hex_encode(*bytes) : std::string(32, '0');
}

// The reporting thread's stack, outermost frame first, as bare instruction addresses.
json::Value current_stack() {
  void* addresses[kMaxStackFrames];
  int count = ::backtrace(addresses, kMaxStackFrames);
  json::Array frames;
  for (int i = count - 1; i >= 0; --i) {
    frames.push_back(
        json::Object{{"instruction_addr",
                      fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(addresses[i]))}});
  }
  return json::Object{{"frames", std::move(frames)}};
}

json::Value event_tags() {
  json::Object tags;
  for (auto [name, value] : kFixedTags) tags.emplace_back(std::string(name), value);
  tags.emplace_back(std::string(kVersionTag), package_version());
  return tags;
}

std::mutex bound_mutex;
std::shared_ptr<CrashReporter> bound;

}  // namespace

Envelope message_envelope(const CrashReportConfig& config, std::string_view message, Level level) {
  auto event_id = new_event_id();
  auto now = std::chrono::system_clock::now().time_since_epoch();
  json::Value thread = json::Object{{"id", static_cast<std::uint64_t>(::gettid())},
                                    {"current", true},
                                    {"stacktrace", current_stack()}};
  json::Value event = json::Object{
      {"event_id", event_id},
      {"timestamp", std::chrono::duration<double>(now).count()},
      {"platform", "native"},
      {"level", level_name(level)},
      {"release", config.release},
      {"environment", config.environment},
      {"message", json::Object{{"formatted", std::string(message)}}},
      {"tags", event_tags()},
      {"threads", json::Object{{"values", json::Array{std::move(thread)}}}},
  };
  auto payload = json::write_compact(event);
  auto header = json::write_compact(json::Object{{"event_id", event_id}});
  auto item = json::write_compact(
      json::Object{{"type", "event"}, {"length", static_cast<std::uint64_t>(payload.size())}});

  Envelope envelope;
  envelope.url = config.dsn.envelope_url();
  envelope.auth_header =
      fmt::format("Sentry sentry_version=7, sentry_client=vexo-desktop/{}, sentry_key={}",
                  package_version(), config.dsn.public_key);
  if (!config.dsn.secret_key.empty()) {
    envelope.auth_header += fmt::format(", sentry_secret={}", config.dsn.secret_key);
  }
  envelope.body = fmt::format("{}\n{}\n{}\n", header, item, payload);
  return envelope;
}

CrashReporter::CrashReporter(CrashReportConfig config, std::chrono::milliseconds flush_limit)
    : config_(std::move(config)),
      flush_limit_(flush_limit),
      queue_(std::make_shared<Queue>()),
      worker_([queue = queue_] { send_loop(queue); }) {}

CrashReporter::~CrashReporter() {
  bool finished = false;
  {
    std::unique_lock lock(queue_->mutex);
    queue_->wake.wait_for(lock, flush_limit_,
                          [this] { return queue_->envelopes.empty() && !queue_->sending; });
    queue_->stopping = true;
    queue_->envelopes.clear();
    finished = !queue_->sending;
  }
  queue_->wake.notify_all();
  if (finished) {
    worker_.join();
  } else {
    // The send in flight ends by its own time-out; the thread holds what it needs.
    worker_.detach();
  }
}

void CrashReporter::capture_message(std::string_view message, Level level) {
  auto envelope = message_envelope(config_, message, level);
  {
    std::scoped_lock lock(queue_->mutex);
    if (queue_->stopping || queue_->envelopes.size() >= kMaxQueuedEvents) return;
    queue_->envelopes.push_back(std::move(envelope));
  }
  queue_->wake.notify_all();
}

void CrashReporter::send_loop(const std::shared_ptr<Queue>& queue) {
  std::unique_lock lock(queue->mutex);
  for (;;) {
    queue->wake.wait(lock, [&] { return queue->stopping || !queue->envelopes.empty(); });
    if (queue->stopping) return;
    auto envelope = std::move(queue->envelopes.front());
    queue->envelopes.pop_front();
    queue->sending = true;
    lock.unlock();
    http::Request request{"POST",
                          envelope.url,
                          {{"Content-Type", "application/x-sentry-envelope"},
                           {"X-Sentry-Auth", envelope.auth_header}},
                          std::move(envelope.body)};
    http::Options options;
    options.connect_timeout = kSendTimeout;
    options.timeout = kSendTimeout;
    options.max_body_bytes = kMaxAnswerBytes;
    // A report that cannot be delivered is dropped: there is nowhere left to report it.
    (void)http::perform(request, options);
    lock.lock();
    queue->sending = false;
    queue->wake.notify_all();
  }
}

CrashReportGuard::CrashReportGuard(std::shared_ptr<CrashReporter> reporter)
    : reporter_(std::move(reporter)) {
  std::scoped_lock lock(bound_mutex);
  bound = reporter_;
}

CrashReportGuard::~CrashReportGuard() {
  if (!reporter_) return;
  {
    std::scoped_lock lock(bound_mutex);
    if (bound == reporter_) bound.reset();
  }
  // The last reference: the client drains its queue here.
  reporter_.reset();
}

std::expected<CrashReportGuard, std::string> init_desktop_sentry() {
  auto config = crash_report_config();
  if (!config) return std::unexpected(config.error());
  if (!*config) return CrashReportGuard();
  return CrashReportGuard(std::make_shared<CrashReporter>(std::move(**config)));
}

void capture_message(std::string_view message, Level level) {
  std::shared_ptr<CrashReporter> reporter;
  {
    std::scoped_lock lock(bound_mutex);
    reporter = bound;
  }
  if (reporter) reporter->capture_message(message, level);
}

}  // namespace vexo::desktop::observability
