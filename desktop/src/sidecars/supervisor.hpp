#pragma once

// The two sidecars of the desktop process: the runtime host (an HTTP service on a loopback port
// that the desktop reserves) and the node facade (which announces the address it listens on).
// They are started once at start-up with their identity, secrets and directories, watched until
// ready, captured into the operational logs and stopped in a fixed order at exit.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sidecars/launch_rules.hpp"
#include "sidecars/log_files.hpp"
#include "sidecars/output_capture.hpp"
#include "sidecars/runtime_host_client.hpp"
#include "vexo/foundation/process.hpp"

namespace vexo::desktop {

// The waits of the launch and of the stop. The defaults are the desktop's; tests shorten them.
struct SidecarTimings {
  Millis ready_limit = std::chrono::seconds{20};     // health check, listening line
  Millis terminate_grace = std::chrono::seconds{5};  // between SIGTERM and SIGKILL
  Millis runtime_exit_limit =
      std::chrono::seconds{20};           // after the runtime host acknowledged its shutdown
  Millis close_retry_pause = Millis{25};  // between attempts to close one document
  RuntimeHostLimits http = kShutdownRequestLimits;
};

struct SidecarLaunch {
  SidecarTimings timings;
  CrashReportValues crash_report;
  // A stop asked for during the launch ends its waits at once: the children started so far
  // are stopped and the launch fails with kLaunchStopped.
  std::stop_token stop;
  // How the launch's waits pass their time on the calling thread; null: they block it.
  std::shared_ptr<Pause> pause;
};

// Polls GET /healthz until an "HTTP/1.1 200" reply, the child's exit, the limit or a stop
// request. The waits between polls pass through `pause` (null: the thread blocks).
std::expected<void, std::string> wait_for_http_health(std::string_view address, Child& process,
                                                      Millis limit = std::chrono::seconds{20},
                                                      const std::stop_token& stop = {},
                                                      Pause* pause = nullptr);

using ChildSlot = std::optional<Child>;

// Stops one child (SIGTERM to its group, the grace period, SIGKILL, reaping) and empties the
// slot. The text joins the problems met, if any.
std::optional<std::string> terminate_observable(ChildSlot& slot,
                                                Millis grace = std::chrono::seconds{5});
void terminate(ChildSlot& slot, Millis grace = std::chrono::seconds{5});
bool wait_for_child_exit(Child& child, Millis limit);

enum class Sidecar { RuntimeHost, NodeFacade };

class SidecarState {
 public:
  // Watches the children it is given from the start: one that exits while the desktop runs is
  // reaped at once, its status logged, and it counts as stopped from then on.
  SidecarState(std::shared_ptr<DesktopLogging> logging, std::string node_api_url,
               std::string zeph_addr, std::string runtime_rpc_token, ChildSlot runtime_host,
               ChildSlot node_facade, SidecarTimings timings);
  ~SidecarState();
  SidecarState(const SidecarState&) = delete;
  SidecarState& operator=(const SidecarState&) = delete;

  std::string node_api_url() const;
  std::string zeph_addr() const;
  std::string runtime_rpc_token() const;
  const std::shared_ptr<DesktopLogging>& logging() const { return logging_; }

  // The answer of every command that needs the sidecar, once it stopped while the desktop ran
  // (a stop of the desktop's own does not count); nullopt while it runs.
  std::optional<std::string> stopped(Sidecar which) const;

  // The ordered stop, once: node facade, open documents, runtime host. Never fails.
  void shutdown();
  // With include_all, every warning recorded so far; else only those first met by this call.
  std::vector<std::string> shutdown_owned_processes(bool include_all);

 private:
  std::optional<std::string> close_open_documents();
  std::optional<std::string> stop_runtime_host();
  void watch_exits(std::array<bool, 2> watched, std::array<UniqueFd, 2> exits);
  // Collects the exit of a watched child; true when there is nothing more to watch for it.
  bool collect_exit(Sidecar which);

  std::shared_ptr<DesktopLogging> logging_;
  mutable std::mutex inner_;
  std::string node_api_url_;
  std::string zeph_addr_;
  std::string runtime_rpc_token_;
  std::vector<std::string> reported_warnings_;
  ChildSlot runtime_host_;
  ChildSlot node_facade_;
  std::array<std::optional<std::string>, 2> stopped_;  // by Sidecar, the text of stopped()
  SidecarTimings timings_;
  UniqueFd wake_;  // ends the watch
  std::thread watcher_;
};

// The whole launch: switches, logging, identity, token and key, the key file, the runtime
// host, then the node facade. No child is left running when it fails. When it is stopped, a
// runtime host that was ready gets the ordered stop (its shutdown request) rather than signals.
std::expected<std::shared_ptr<SidecarState>, std::string> spawn_all(
    const SidecarPaths& paths, const SidecarLaunch& launch = {});

// The process-wide slot through which exit paths reach the sidecars; set once.
bool install_sidecars(std::shared_ptr<SidecarState> state);
std::shared_ptr<SidecarState> installed_sidecars();

}  // namespace vexo::desktop
