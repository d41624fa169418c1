#pragma once

// Display frame presentation: a workbench window presents the rendered output of a model's
// render region from a frame file that the runtime host renders into. The runtime host hands
// out a lease naming the file; the desktop maps it read-only and holds the mapping per window,
// model and region for as long as the window presents it.
//
// A runtime lease belongs to a model and region, not to a window: several windows may read the
// same region, and the runtime host is asked to stop it only when the last reader lets go.
//
// Lock order: operation_lock (held across a whole start, stop or window release, runtime
// requests included) before the registry mutex, the sidecar state mutex and the leases mutex,
// each taken and released on its own. The leases mutex is never held across a wait.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/dispatch.hpp"
#include "windows/window_registry.hpp"
#include "shell/runtime.hpp"
#include "shell/shell.hpp"
#include "sidecars/runtime_host_client.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/render_core/frame_lease.hpp"
#include "vexo/zop/render.hpp"

namespace vexo::desktop {

inline constexpr std::string_view kStartDisplayFrameLease = "startDisplayFrameLease";
inline constexpr std::string_view kStopDisplayFrameLease = "stopDisplayFrameLease";
inline constexpr std::string_view kFrameLeaseStatePoisonedText =
    "desktop frame lease state is poisoned";
inline constexpr std::string_view kFrameCommandsLogTarget = "vexo_desktop_lib::commands";
// A model id is a short name; a start with a longer one is refused before the runtime host is
// asked, so that no page can hand it an arbitrarily large request.
inline constexpr std::size_t kMaxFrameModelIdBytes = 1024;
inline constexpr std::string_view kFrameModelIdTooLongText =
    "desktop frame presentation model id exceeds 1024 bytes";

// The runtime host's answer to "startDisplayFrameLease".
struct RuntimeDisplayFrameLease {
  std::string model_id;
  std::uint32_t render_region_id = 0;
  std::string path;
  std::uint64_t byte_length = 0;
  std::uint64_t generation = 0;
  zop::RenderOutputShape output;
};

// What the page learns of a started presentation; the file path stays here.
struct DesktopFramePresentationInfo {
  std::string model_id;
  std::uint32_t render_region_id = 0;
  std::uint64_t byte_length = 0;
  std::uint64_t generation = 0;
  zop::RenderOutputShape output;
};

// The arguments of both frame commands.
struct FramePresentationArgs {
  std::string model_id;
  std::uint32_t render_region_id = 0;
};

// Bounds of one runtime request. The operation lock is held while a request waits, so every
// other start, stop and release of the process waits with it: the deadline bounds that.
inline constexpr RuntimeHostLimits kFrameRpcLimits{.connect_timeout = std::chrono::seconds{5},
                                                   .deadline = std::chrono::seconds{30},
                                                   .max_reply_bytes = 1024 * 1024};

using FrameLeaseKey = std::pair<std::string, std::uint32_t>;  // (model id, region id)

class DesktopFramePresentationState {
 public:
  explicit DesktopFramePresentationState(RuntimeHostLimits limits = kFrameRpcLimits)
      : limits_(limits) {}

  // Maps the lease's file, checks it against the lease and holds it under the window and the
  // lease's own ids, replacing (and unmapping) an earlier lease of the same key.
  std::expected<DesktopFramePresentationInfo, std::string> install(std::string_view window,
                                                                   RuntimeDisplayFrameLease lease);
  std::expected<bool, std::string> remove(std::string_view window, std::string_view model_id,
                                          std::uint32_t region_id);
  std::expected<bool, std::string> has_reader(std::string_view window, std::string_view model_id,
                                              std::uint32_t region_id) const;
  // Whether a window with another label holds the model and region.
  std::expected<bool, std::string> has_other_readers(std::string_view window,
                                                     std::string_view model_id,
                                                     std::uint32_t region_id) const;
  // Empty when the state is poisoned.
  std::vector<FrameLeaseKey> owned_leases(std::string_view window) const;

  shell::AsyncLock& operation_lock() { return operation_lock_; }
  const RuntimeHostLimits& limits() const { return limits_; }

 private:
  friend struct FramePresentationTestAccess;
  // One held lease: the mapping alone (dropping it unmaps the file).
  struct DesktopFrameLease {
    render::FrameLeaseReader reader;
  };
  using Regions = std::map<std::uint32_t, DesktopFrameLease>;
  using Models = std::map<std::string, Regions, std::less<>>;
  using Windows = std::map<std::string, Models, std::less<>>;

  // Runs `work` under the leases mutex; a failure escaping it poisons the state for good.
  template <class F>
  auto locked(F&& work) const -> std::expected<decltype(work(std::declval<Windows&>())), bool>;

  RuntimeHostLimits limits_;
  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  mutable Windows leases_;
  shell::AsyncLock operation_lock_;
};

// "404 Not Found": the code and, when known, its reason phrase.
std::string status_line_text(std::uint16_t status);

// The "result" of the runtime host's reply to `method`, or the failure that the reply's status
// and body tell: a body that is not JSON, a refusal with its /error/message, a missing result.
commands::Outcome<json::Value> runtime_rpc_result(std::string_view method, std::uint16_t status,
                                                  std::string_view body);

// POST /internal/runtime/rpc/{method} to the runtime host with {"args": params} and the RPC
// token, on the blocking pool; the reply's "result" as JSON, or the failure's text.
asio::awaitable<commands::Outcome<json::Value>> desktop_runtime_rpc_value(shell::App app,
                                                                          std::string method,
                                                                          json::Value params);

// The same, with the result decoded into T.
template <class T>
asio::awaitable<commands::Outcome<T>> desktop_runtime_rpc(shell::App app, std::string method,
                                                          json::Value params) {
  auto request = desktop_runtime_rpc_value(app, method, std::move(params));
  auto result = co_await std::move(request);
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto decoded = json::from_value<T>(*result);
  if (!decoded) {
    co_return std::unexpected("native runtime " + method +
                              " returned invalid result: " + decoded.error().message);
  }
  co_return std::move(*decoded);
}

// Stops the window's lease of the model and region: false when it holds none; the runtime host
// is asked to stop only when no other window reads the region. A refused stop leaves the lease
// held.
asio::awaitable<commands::Outcome<bool>> release_frame_presentation(
    shell::App app, DesktopFramePresentationState& state, std::string window, std::string model_id,
    std::uint32_t region_id);

// Drops every lease of a destroyed window, stopping what no other window reads; a stop that
// fails is logged and the lease dropped anyway.
asio::awaitable<void> release_window_frames(shell::App app, std::string window);
// Starts release_window_frames as a task on the runtime.
void spawn_release_window_frames(shell::App app, std::string window);

asio::awaitable<commands::Outcome<DesktopFramePresentationInfo>> start_desktop_frame_presentation(
    const FramePresentationArgs& args, DesktopFramePresentationState& state,
    DesktopWindows& windows, commands::Invocation& invocation);
asio::awaitable<commands::Outcome<bool>> stop_desktop_frame_presentation(
    const FramePresentationArgs& args, DesktopFramePresentationState& state,
    commands::Invocation& invocation);

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Record<desktop::RuntimeDisplayFrameLease> {
  using R = desktop::RuntimeDisplayFrameLease;
  static constexpr std::string_view expectation = "struct RuntimeDisplayFrameLease";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields = json::fields(
      required("modelId", &R::model_id), required("renderRegionId", &R::render_region_id),
      required("path", &R::path), required("byteLength", &R::byte_length),
      required("generation", &R::generation), required("output", &R::output));
};

template <>
struct Record<desktop::DesktopFramePresentationInfo> {
  using R = desktop::DesktopFramePresentationInfo;
  static constexpr std::string_view expectation = "struct DesktopFramePresentationInfo";
  static constexpr auto fields = json::fields(
      required("modelId", &R::model_id), required("renderRegionId", &R::render_region_id),
      required("byteLength", &R::byte_length), required("generation", &R::generation),
      required("output", &R::output));
};

template <>
struct Record<desktop::FramePresentationArgs> {
  using R = desktop::FramePresentationArgs;
  static constexpr std::string_view expectation = "struct FramePresentationArgs";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields = json::fields(required("modelId", &R::model_id),
                                              required("renderRegionId", &R::render_region_id));
};

}  // namespace vexo::json

namespace vexo::desktop {

inline constexpr auto kFrameCommands = commands::family_table<context::CommandFamily::Windows>(
    commands::body<start_desktop_frame_presentation>("start_desktop_frame_presentation", "state",
                                                     "windows"),
    commands::body<stop_desktop_frame_presentation>("stop_desktop_frame_presentation", "state"));

}  // namespace vexo::desktop
