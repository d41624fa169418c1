#include "presentation/frame_leases.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "support/desktop_log.hpp"
#include "sidecars/supervisor.hpp"

namespace vexo::desktop {
namespace {

constexpr std::string_view kNotInitialisedText = "native runtime sidecar is not initialised";
constexpr std::string_view kOtherLeaseText = "the lease names another model or region";

json::Value lease_params(std::string_view model_id, std::uint32_t region_id) {
  return json::Value(json::Array{json::Value(model_id), json::Value(std::uint64_t{region_id})});
}

}  // namespace

// --- The held leases ----------------------------------------------------------------------------

template <class F>
auto DesktopFramePresentationState::locked(F&& work) const
    -> std::expected<decltype(work(std::declval<Windows&>())), bool> {
  std::scoped_lock lock(mutex_);
  if (poisoned_) return std::unexpected(true);
  struct Poison {
    bool& poisoned;
    int exceptions = std::uncaught_exceptions();
    ~Poison() {
      if (std::uncaught_exceptions() > exceptions) poisoned = true;
    }
  } guard{poisoned_};
  if constexpr (std::is_void_v<decltype(work(leases_))>) {
    work(leases_);
    return {};
  } else {
    return work(leases_);
  }
}

std::expected<DesktopFramePresentationInfo, std::string> DesktopFramePresentationState::install(
    std::string_view window, RuntimeDisplayFrameLease lease) {
  auto reader = render::FrameLeaseReader::open(lease.path);
  if (!reader) {
    return std::unexpected("failed to open desktop frame lease: " + reader.error().text());
  }
  if (reader->capacity() != lease.byte_length || reader->generation() != lease.generation) {
    return std::unexpected(
        std::string("desktop frame lease metadata did not match its mapped header"));
  }
  // A replaced lease is unmapped after the mutex is let go.
  std::optional<DesktopFrameLease> replaced;
  auto held = locked([&](Windows& leases) {
    auto& regions = leases[std::string(window)][lease.model_id];
    auto [at, inserted] =
        regions.try_emplace(lease.render_region_id, DesktopFrameLease{std::move(*reader)});
    if (!inserted) {
      replaced.emplace(std::move(at->second));
      at->second = DesktopFrameLease{std::move(*reader)};
    }
  });
  if (!held) return std::unexpected(std::string(kFrameLeaseStatePoisonedText));
  return DesktopFramePresentationInfo{std::move(lease.model_id), lease.render_region_id,
                                      lease.byte_length, lease.generation, std::move(lease.output)};
}

std::expected<bool, std::string> DesktopFramePresentationState::remove(std::string_view window,
                                                                       std::string_view model_id,
                                                                       std::uint32_t region_id) {
  std::optional<DesktopFrameLease> removed;
  auto done = locked([&](Windows& leases) {
    auto models = leases.find(window);
    if (models == leases.end()) return false;
    auto regions = models->second.find(model_id);
    if (regions == models->second.end()) return false;
    auto entry = regions->second.find(region_id);
    if (entry == regions->second.end()) return false;
    removed.emplace(std::move(entry->second));
    regions->second.erase(entry);
    if (regions->second.empty()) models->second.erase(regions);
    if (models->second.empty()) leases.erase(models);
    return true;
  });
  if (!done) return std::unexpected(std::string(kPoisonedLockText));
  return *done;
}

std::expected<bool, std::string> DesktopFramePresentationState::has_reader(
    std::string_view window, std::string_view model_id, std::uint32_t region_id) const {
  auto found = locked([&](Windows& leases) {
    auto models = leases.find(window);
    if (models == leases.end()) return false;
    auto regions = models->second.find(model_id);
    return regions != models->second.end() && regions->second.contains(region_id);
  });
  if (!found) return std::unexpected(std::string(kPoisonedLockText));
  return *found;
}

std::expected<bool, std::string> DesktopFramePresentationState::has_other_readers(
    std::string_view window, std::string_view model_id, std::uint32_t region_id) const {
  auto found = locked([&](Windows& leases) {
    for (const auto& [label, models] : leases) {
      if (label == window) continue;
      auto regions = models.find(model_id);
      if (regions != models.end() && regions->second.contains(region_id)) return true;
    }
    return false;
  });
  if (!found) return std::unexpected(std::string(kPoisonedLockText));
  return *found;
}

std::vector<FrameLeaseKey> DesktopFramePresentationState::owned_leases(
    std::string_view window) const {
  auto owned = locked([&](Windows& leases) {
    std::vector<FrameLeaseKey> pairs;
    auto models = leases.find(window);
    if (models == leases.end()) return pairs;
    for (const auto& [model_id, regions] : models->second) {
      for (const auto& entry : regions) pairs.emplace_back(model_id, entry.first);
    }
    return pairs;
  });
  return owned.value_or(std::vector<FrameLeaseKey>{});
}

// --- Runtime requests ---------------------------------------------------------------------------

asio::awaitable<commands::Outcome<json::Value>> desktop_runtime_rpc_value(shell::App app,
                                                                          std::string method,
                                                                          json::Value params) {
  auto sidecars = app.state<SidecarState>();
  auto frames = app.state<DesktopFramePresentationState>();
  std::string address = sidecars ? sidecars->zeph_addr() : std::string();
  std::string token = sidecars ? sidecars->runtime_rpc_token() : std::string();
  if (address.empty() || token.empty()) co_return std::unexpected(std::string(kNotInitialisedText));
  if (auto stopped = sidecars->stopped(Sidecar::RuntimeHost)) {
    co_return std::unexpected(std::move(*stopped));
  }
  RuntimeHostLimits limits = frames ? frames->limits() : kFrameRpcLimits;
  auto exchange = shell::run_blocking(
      app.blocking(), [method, address, token, limits, params = std::move(params)]() mutable {
        return runtime_rpc_exchange(address, token, method, std::move(params), limits);
      });
  auto response = co_await std::move(exchange);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return runtime_rpc_result(method, response->status, response->body);
}

// --- Starting and stopping ----------------------------------------------------------------------

asio::awaitable<commands::Outcome<DesktopFramePresentationInfo>> start_desktop_frame_presentation(
    const FramePresentationArgs& args, DesktopFramePresentationState& state,
    DesktopWindows& windows, commands::Invocation& invocation) {
  if (args.model_id.size() > kMaxFrameModelIdBytes) {
    co_return std::unexpected(std::string(kFrameModelIdTooLongText));
  }
  auto app = invocation.app();
  const auto& window = invocation.window_label();
  auto waiting = state.operation_lock().acquire();
  auto guard = co_await std::move(waiting);
  if (auto chrome = windows.chrome(window); !chrome) co_return std::unexpected(chrome.error());

  auto starting = desktop_runtime_rpc<RuntimeDisplayFrameLease>(
      app, std::string(kStartDisplayFrameLease),
      lease_params(args.model_id, args.render_region_id));
  auto lease = co_await std::move(starting);
  if (!lease) co_return std::unexpected(std::move(lease.error()));

  commands::Outcome<DesktopFramePresentationInfo> outcome;
  if (lease->model_id != args.model_id || lease->render_region_id != args.render_region_id) {
    // Held under ids that no stop would name, the lease would leak its mapping.
    outcome = std::unexpected(fmt::format("native runtime {} returned invalid result: {}",
                                          kStartDisplayFrameLease, kOtherLeaseText));
  } else if (auto chrome = windows.chrome(window); !chrome) {
    outcome = std::unexpected(chrome.error());
  } else {
    auto installing = shell::run_blocking(app.blocking(), [&state, window = std::string(window),
                                                           lease = std::move(*lease)]() mutable {
      return state.install(window, std::move(lease));
    });
    outcome = co_await std::move(installing);
  }
  if (outcome) co_return outcome;

  // Roll back: stop the runtime's lease unless some window still reads the region.
  auto reader = state.has_reader(window, args.model_id, args.render_region_id);
  if (!reader) co_return std::unexpected(std::move(reader.error()));
  if (*reader) co_return outcome;
  auto others = state.has_other_readers(window, args.model_id, args.render_region_id);
  if (!others) co_return std::unexpected(std::move(others.error()));
  if (*others) co_return outcome;
  auto stopping = desktop_runtime_rpc_value(app, std::string(kStopDisplayFrameLease),
                                            lease_params(args.model_id, args.render_region_id));
  (void)co_await std::move(stopping);
  co_return outcome;
}

asio::awaitable<commands::Outcome<bool>> release_frame_presentation(
    shell::App app, DesktopFramePresentationState& state, std::string window, std::string model_id,
    std::uint32_t region_id) {
  auto waiting = state.operation_lock().acquire();
  auto guard = co_await std::move(waiting);
  auto reader = state.has_reader(window, model_id, region_id);
  if (!reader) co_return std::unexpected(std::move(reader.error()));
  if (!*reader) co_return false;
  auto others = state.has_other_readers(window, model_id, region_id);
  if (!others) co_return std::unexpected(std::move(others.error()));
  if (!*others) {
    auto stopping = desktop_runtime_rpc_value(app, std::string(kStopDisplayFrameLease),
                                              lease_params(model_id, region_id));
    auto stopped = co_await std::move(stopping);
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  }
  co_return state.remove(window, model_id, region_id);
}

asio::awaitable<commands::Outcome<bool>> stop_desktop_frame_presentation(
    const FramePresentationArgs& args, DesktopFramePresentationState& state,
    commands::Invocation& invocation) {
  auto releasing = release_frame_presentation(invocation.app(), state, invocation.window_label(),
                                              args.model_id, args.render_region_id);
  co_return co_await std::move(releasing);
}

asio::awaitable<void> release_window_frames(shell::App app, std::string window) {
  auto state = app.state<DesktopFramePresentationState>();
  if (!state) co_return;
  std::vector<FrameLeaseKey> owned;
  {
    auto waiting = state->operation_lock().acquire();
    auto guard = co_await std::move(waiting);
    owned = state->owned_leases(window);
  }
  for (auto& [model_id, region_id] : owned) {
    auto releasing = release_frame_presentation(app, *state, window, model_id, region_id);
    auto released = co_await std::move(releasing);
    if (released) continue;
    (void)state->remove(window, model_id, region_id);
    emit_log(LogRecord{LogLevel::Warning, kFrameCommandsLogTarget,
                       fmt::format("could not stop frame presentation for closed window {}: {}",
                                   window, released.error())});
  }
}

void spawn_release_window_frames(shell::App app, std::string window) {
  auto executor = app.runtime();
  asio::co_spawn(executor, release_window_frames(std::move(app), std::move(window)),
                 asio::detached);
}

}  // namespace vexo::desktop
