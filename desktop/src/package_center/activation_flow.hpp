#pragma once

// Activating and deactivating the one extension workspace of the desktop: the runtime host
// loads the workspace's managed extensions, an effectful setup gets its isolated worker, and
// the activation file remembers the workspace for the next start. Every step runs in the
// activation's turn (PackageCenterState::activation_queue), which a command's call waits for as
// a call and other work as a task; a failure after the runtime host accepted the activation puts
// the runtime host back to what it had before. The files, the worker's start and stop and the
// runtime host's calls wait on the blocking pool.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "package_center/intent_turn.hpp"
#include "package_center/runtime_control.hpp"
#include "package_center/worker.hpp"
#include "package_center/workspace_view.hpp"

namespace vexo::desktop::package_center {

class PackageCenterState;

inline constexpr std::string_view kNotActiveWorkspaceText =
    "this workspace is not the active extension workspace";

// What the runtime host had loaded before an activation, to put it back.
struct PackageCenterRuntimeActivation {
  std::filesystem::path workspace;
  std::string catalog_digest;
  std::map<std::string, std::string> environment;
};

// The bounds of the outside calls of one activation; the defaults outside tests.
struct ActivationLimits {
  RuntimeHostLimits rpc = kRuntimeRpcLimits;
  std::chrono::milliseconds check = kRuntimeCheckLimit;
};

// Activates a canonical, granted workspace (again, when it is the active one), waiting for the
// activation's turn first, and in it for the view's and the check's, each taken as `turn` says;
// writes the activation file when it succeeds.
asio::awaitable<std::expected<void, std::string>> activate_package_center_workspace_impl(
    PackageCenterState& state, IntentTurn turn, std::filesystem::path workspace,
    ActivationLimits limits = {});

// Activates the workspace again only when it is still the active one once the activation's turn
// has come: a deactivation that came in between is not undone. Nothing when it is not active.
// Its turns are a step's: it follows work already done (a saved review, a job).
asio::awaitable<std::expected<void, std::string>> reactivate_if_active(
    PackageCenterState& state, asio::any_io_executor pool, std::filesystem::path workspace,
    ActivationLimits limits = {});

// Loads the snapshot into the runtime host again, or deactivates it when there was none.
asio::awaitable<std::expected<void, std::string>> restore_runtime_activation(
    PackageCenterState& state, asio::any_io_executor pool,
    std::optional<PackageCenterRuntimeActivation> previous,
    RuntimeHostLimits limits = kRuntimeRpcLimits);

// The two commands' bodies: the workspace text made canonical and required to be granted, the
// step, then the workspace view with its activation status. `turn` is the command's call
// (IntentTurn::of_call): it waits for the activation's turn as a call, and so do the view and
// the check that an activation takes before it changes anything; the view that answers the step
// once it has run waits as a step, since the answer must say what the step did.
asio::awaitable<std::expected<PackageCenterWorkspace, std::string>> activate_workspace_command(
    PackageCenterState& state, IntentTurn turn, std::string workspace,
    ActivationLimits limits = {});
asio::awaitable<std::expected<PackageCenterWorkspace, std::string>> deactivate_workspace_command(
    PackageCenterState& state, IntentTurn turn, std::string workspace,
    RuntimeHostLimits limits = kRuntimeRpcLimits);

// The readiness check command's body: canonical, granted, its view, then the check without the
// backbone variables; the view's turn and the check's are the call's (`turn`).
asio::awaitable<std::expected<PackageCenterRuntimeCheckResult, std::string>> check_runtime_command(
    PackageCenterState& state, IntentTurn turn, std::string workspace,
    std::chrono::milliseconds limit = kRuntimeCheckLimit);

// The start-up restore of the workspace the activation file names, its reads on `pool` and its
// turns a task's; outcomes are remembered as the activation failure or logged, never returned.
asio::awaitable<void> restore_package_center_activation_task(
    std::shared_ptr<PackageCenterState> state, asio::any_io_executor pool,
    ActivationLimits limits = {});

}  // namespace vexo::desktop::package_center
