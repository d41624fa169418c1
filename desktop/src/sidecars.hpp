#pragma once

// The two sidecars of the desktop process: the runtime host (an HTTP service on a loopback port
// that the desktop reserves) and the node facade (which announces the address it listens on).
// They are started once at start-up with their identity, secrets and directories, watched until
// ready, captured into the operational logs and stopped in a fixed order at exit.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system_logging.hpp"
#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/process.hpp"

namespace vexo::desktop {

using Millis = std::chrono::milliseconds;

struct SidecarPaths {
  std::filesystem::path resource_dir;
  std::filesystem::path runtime_host_bin;
  std::filesystem::path node_bin;
  std::filesystem::path node_entry;
  std::filesystem::path app_data_dir;

  static SidecarPaths for_resource_dir(const std::filesystem::path& resource_dir,
                                       const std::filesystem::path& app_data_dir);
};

// Bounds of one raw loopback exchange with the runtime host. Shutdown runs these requests, so
// none of them may hang it: the connect, each read and write, and the whole exchange are timed,
// and the reply is capped.
struct LoopbackLimits {
  Millis connect_timeout = std::chrono::seconds{1};
  Millis io_timeout = std::chrono::seconds{1};
  Millis deadline = std::chrono::seconds{5};
  std::size_t max_reply_bytes = 8 << 20;
};

// The waits of the launch and of the stop. The defaults are the desktop's; tests shorten them.
struct SidecarTimings {
  Millis ready_limit = std::chrono::seconds{20};     // health check, listening line
  Millis terminate_grace = std::chrono::seconds{5};  // between SIGTERM and SIGKILL
  Millis runtime_exit_limit =
      std::chrono::seconds{20};           // after the runtime host acknowledged its shutdown
  Millis close_retry_pause = Millis{25};  // between attempts to close one document
  LoopbackLimits http;
};

// Crash-report values that the node facade receives.
struct CrashReportValues {
  std::string environment = "production";
  std::string release = "vexo-desktop@" VEXO_VERSION;
  float traces_sample_rate = 0;
  std::optional<std::string> dsn;
};

struct SidecarLaunch {
  SidecarTimings timings;
  CrashReportValues crash_report;
};

// The last lines a child printed, for the text of a failed launch.
class BootLogTail {
 public:
  static constexpr std::size_t kMaxEntries = 24;
  void push(std::string_view label, std::string_view line);
  std::vector<std::string> entries() const;

  // The capture threads that feed this tail announce their start and end, so that a launch
  // whose child has exited can wait for its last lines before it builds its error.
  void stream_started();
  void stream_ended();
  void wait_for_streams(Millis limit);

 private:
  mutable std::mutex mutex_;
  std::condition_variable streams_changed_;
  std::deque<std::string> entries_;
  int open_streams_ = 0;
};

// Empty for an empty tail, else "\nrecent sidecar output:\n" and the entries, one a line.
std::string format_boot_log_tail(const BootLogTail& tail);

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
};

// One authenticated request to the runtime host over a fresh loopback connection.
std::expected<HttpReply, std::string> runtime_http_request(
    std::string_view address, std::string_view token, std::string_view method,
    std::string_view path, std::string_view body, const LoopbackLimits& limits = {});

// Polls GET /healthz until an "HTTP/1.1 200" reply, the child's exit or the limit.
std::expected<void, std::string> wait_for_http_health(std::string_view address, Child& process,
                                                      Millis limit = std::chrono::seconds{20});

using ChildSlot = std::optional<Child>;

// Stops one child (SIGTERM to its group, the grace period, SIGKILL, reaping) and empties the
// slot. The text joins the problems met, if any.
std::optional<std::string> terminate_observable(ChildSlot& slot,
                                                Millis grace = std::chrono::seconds{5});
void terminate(ChildSlot& slot, Millis grace = std::chrono::seconds{5});
bool wait_for_child_exit(Child& child, Millis limit);

class SidecarState {
 public:
  SidecarState(std::shared_ptr<DesktopLogging> logging, std::string node_api_url,
               std::string zeph_addr, std::string runtime_rpc_token, Child runtime_host,
               Child node_facade, SidecarTimings timings);

  std::string node_api_url() const;
  std::string zeph_addr() const;
  std::string runtime_rpc_token() const;
  const std::shared_ptr<DesktopLogging>& logging() const { return logging_; }

  // The ordered stop, once: node facade, open documents, runtime host. Never fails.
  void shutdown();
  // With include_all, every warning recorded so far; else only those first met by this call.
  std::vector<std::string> shutdown_owned_processes(bool include_all);

 private:
  std::optional<std::string> close_open_documents();
  std::optional<std::string> stop_runtime_host();

  std::shared_ptr<DesktopLogging> logging_;
  mutable std::mutex inner_;
  std::string node_api_url_;
  std::string zeph_addr_;
  std::string runtime_rpc_token_;
  std::vector<std::string> reported_warnings_;
  ChildSlot runtime_host_;
  ChildSlot node_facade_;
  SidecarTimings timings_;
};

// The whole launch: switches, logging, identity, token and key, the key file, the runtime
// host, then the node facade. No child is left running when it fails.
std::expected<std::shared_ptr<SidecarState>, std::string> spawn_all(
    const SidecarPaths& paths, const SidecarLaunch& launch = {});

// The process-wide slot through which exit paths reach the sidecars; set once.
bool install_sidecars(std::shared_ptr<SidecarState> state);
std::shared_ptr<SidecarState> installed_sidecars();

// Launch rules, exposed for the runtime-links environment and for tests.
std::optional<std::string> normalize_node_id(std::string_view text);
std::optional<std::string> nonempty_env_value(std::string_view text);
std::string lowercase_hex(ByteView bytes);
std::optional<std::filesystem::path> brax_sidecar_path(
    const std::filesystem::path& runtime_host_bin, std::string_view name);
std::expected<void, std::string> ensure_desktop_backbone_key_file(
    const std::filesystem::path& app_data_dir);
void configure_agent_key_store(Command& command, const std::filesystem::path& app_data_dir);
// The identity from the environment or the identity file, else a new one written there.
std::expected<std::string, std::string> resolve_node_identity(
    const std::filesystem::path& app_data_dir);
std::expected<std::string, std::string> resolve_runtime_rpc_token();
// The principal signing key from the environment or new, checked against the token.
std::expected<std::string, std::string> resolve_principal_signing_key(std::string_view token);
// The address a node facade announced is used as every window's page address.
bool is_loopback_address_with_port(std::string_view address);

namespace commercial_recovery_launch {
std::expected<std::optional<std::filesystem::path>, std::string>
commercial_recovery_launch_selection(const std::optional<std::string>& value);
void configure_commercial_recovery_zeph_launch(Command& command,
                                               const std::optional<std::filesystem::path>& path);
}  // namespace commercial_recovery_launch

}  // namespace vexo::desktop
