/*
 * Activates and deactivates an extension workspace, checks its runtime, and restores the stored
 * activation at start-up. Activation and deactivation each hold a turn of the activation queue for
 * all their steps, so the runtime host, the worker, the activation file and the in-memory
 * supervisor change together and in a fixed order. An activation updates the supervisor last, and
 * until then a failed later step can put the host back to what the supervisor still describes.
 * File and process work runs on the blocking pool, while the supervisor is touched only in short
 * callbacks.
 */
#include "package_center/activation_flow.hpp"

#include <fmt/format.h>

#include <utility>

#include "package_center/activation_file.hpp"
#include "package_center/runtime_links.hpp"
#include "package_center/state.hpp"
#include "package_center/workspace.hpp"
#include "shell/runtime.hpp"
#include "support/desktop_log.hpp"

namespace vexo::desktop::package_center {
namespace fs = std::filesystem;
namespace {

using Done = std::expected<void, std::string>;

constexpr std::string_view kNoPackagesText = "workspace has no synchronized extension packages";

// The workspace view and its current catalog digest, read on the blocking pool; the view's
// intent turn is taken as `turn` says.
struct ViewAndDigest {
  PackageCenterWorkspace view;
  // None when the workspace has no package catalog, which activation refuses.
  std::optional<std::string> digest;
};

asio::awaitable<TextResult<ViewAndDigest>> read_view_and_digest(PackageCenterState& state,
                                                                IntentTurn turn,
                                                                const fs::path& workspace) {
  // Taken before the turn is moved into the view's reading, because the digest step still needs
  // the pool.
  const auto pool = turn.pool();
  auto viewing = read_package_center_workspace_impl(state, std::move(turn), workspace);
  auto view = co_await std::move(viewing);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto digesting = shell::run_blocking(pool, [&] { return workspace_catalog_digest(workspace); });
  auto digest = co_await std::move(digesting);
  if (!digest) co_return std::unexpected(std::move(digest.error()));
  co_return ViewAndDigest{std::move(*view), std::move(*digest)};
}

// The map yields each name once and in sorted order, so equal environments give equal objects.
json::Value environment_value(const std::map<std::string, std::string>& environment) {
  json::Object members;
  for (const auto& [name, value] : environment) members.emplace_back(name, json::Value(value));
  return json::Value(std::move(members));
}

// The single argument object travels in a parameter array. The workspace path serves as the
// activation's id, so activating the same workspace again sends the same id, with the digest and
// environment of that attempt. Only success or failure of the call is kept; its result is dropped.
asio::awaitable<Done> call_activate(PackageCenterState& state, asio::any_io_executor pool,
                                    const PackageCenterRuntimeActivation& activation,
                                    const RuntimeHostLimits& limits) {
  json::Value argument = json::Object{};
  argument.set("activationId", path_text(activation.workspace));
  argument.set("catalogDigest", activation.catalog_digest);
  argument.set("environment", environment_value(activation.environment));
  auto calling = runtime_rpc(state, std::move(pool), "activateManagedExtensions",
                             json::Value(json::Array{std::move(argument)}), limits);
  auto called = co_await std::move(calling);
  if (!called) co_return std::unexpected(std::move(called.error()));
  co_return Done();
}

// Sends no id: the call itself does not say which activation is to end, so callers must first make
// sure that it is the intended one.
asio::awaitable<Done> call_deactivate(PackageCenterState& state, asio::any_io_executor pool,
                                      const RuntimeHostLimits& limits) {
  auto calling = runtime_rpc(state, std::move(pool), "deactivateManagedExtensions",
                             json::Value(json::Array{}), limits);
  auto called = co_await std::move(calling);
  if (!called) co_return std::unexpected(std::move(called.error()));
  co_return Done();
}

// The canonical workspace named by a command's text, granted, resolved on the blocking pool.
asio::awaitable<TextResult<fs::path>> approved_on_pool(PackageCenterState& state,
                                                       asio::any_io_executor pool,
                                                       const std::string& workspace) {
  // The text is captured by reference and must outlive the wait; the commands below own theirs as
  // a by-value coroutine parameter.
  auto resolving =
      shell::run_blocking(std::move(pool), [&] { return state.approved_workspace(workspace); });
  co_return co_await std::move(resolving);
}

// Stops a worker that the activation let go, on the blocking pool: stopping waits out its grace
// and reaps it.
asio::awaitable<void> stop_on_pool(asio::any_io_executor pool, std::optional<Child> worker) {
  if (!worker) co_return;
  // The worker lives in this coroutine's frame, which stays suspended until the pool is done, so
  // the reference remains valid.
  auto stopping = shell::run_blocking(std::move(pool), [&]() -> Done {
    stop_managed_worker(worker);
    return {};
  });
  co_await std::move(stopping);
}

// The first text of the report's "blockers", else the general advice.
std::string first_blocker(const json::Value& report) {
  // Only the first entry counts: ["a", "b"] gives "a", while a missing or empty list, or one that
  // starts with a number, gives the general advice.
  const auto* blockers = report.is_object() ? report.find("blockers") : nullptr;
  if (blockers && blockers->is_array() && !blockers->as_array().empty() &&
      blockers->as_array().front().is_string()) {
    return blockers->as_array().front().as_string();
  }
  return "review the readiness report";
}

// Puts the runtime host back after a failed step {e}; when that fails too, the combined
// message is remembered as this workspace's failure.
asio::awaitable<std::string> undo_runtime_activation(
    PackageCenterState& state, asio::any_io_executor pool,
    std::optional<PackageCenterRuntimeActivation> previous, const fs::path& workspace,
    const std::string& digest, std::string failure, const RuntimeHostLimits& limits) {
  // With a previous activation this sends it again, and without one it deactivates the host.
  auto restoring = restore_runtime_activation(state, std::move(pool), std::move(previous), limits);
  auto restored = co_await std::move(restoring);
  // Nothing is remembered in this case, since the host again matches the supervisor, which was not
  // changed. The caller reports the original failure.
  if (restored) co_return failure;
  auto message = fmt::format("{}; restoring the prior runtime activation also failed: {}", failure,
                             restored.error());
  record_activation_failure(state, workspace, digest, message);
  co_return message;
}

// Steps 2 to 14 of an activation, in the activation's turn held by the caller. Until the runtime
// host is called nothing has changed, so the view's intent turn and the check's turn are taken
// as `turn` says: a call's may be refused.
asio::awaitable<Done> activate_locked(PackageCenterState& state, IntentTurn turn,
                                      const fs::path& workspace, const ActivationLimits& limits) {
  // Tested with the turn already held, because a relaunch may have been requested while this
  // activation waited in the queue.
  if (state.relaunch_requested()) co_return std::unexpected(std::string(kRelaunchRefusalText));
  const auto pool = turn.pool();
  // The turn is passed as a copy; the runtime check below uses it once more.
  auto reading = read_view_and_digest(state, turn, workspace);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const auto& view = read->view;
  if (!view.runtime_setup_ready) {
    co_return std::unexpected(std::string("review every runtime capability before activation"));
  }
  if (!view.runtime_setup) co_return std::unexpected(std::string(kNoPackagesText));
  if (!read->digest) {
    co_return std::unexpected(std::string("workspace has no synchronized package catalog"));
  }
  // This one reading of the digest goes to the host, the activation file and the supervisor, so
  // all three name the same catalog even if the files change meanwhile.
  const std::string digest = *read->digest;
  const auto& setup = *view.runtime_setup;
  // The same workspace passes, which makes this a re-activation. The path is copied out so that
  // the refusal can be worded after the supervisor is released.
  auto elsewhere = state.with_activation_supervisor(
      [&](PackageCenterActivationSupervisor& supervisor) -> std::optional<fs::path> {
        if (supervisor.active && supervisor.active->workspace != workspace) {
          return supervisor.active->workspace;
        }
        return std::nullopt;
      });
  if (elsewhere) {
    co_return std::unexpected(fmt::format(
        "Desktop v1 already has an active extension workspace at {}; deactivate it first",
        path_text(*elsewhere)));
  }
  // A setup without effects needs neither this check nor a worker. The check comes before the host
  // is called, so a blocked one ends the activation with nothing to undo.
  if (setup.effectful) {
    auto checking =
        run_package_center_runtime_check(state, turn, workspace, view, true, limits.check);
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    // A check that ran but found the worker not ready is no error of the call, so it needs a test
    // of its own.
    if (!checked->ready) {
      co_return std::unexpected(
          fmt::format("isolated worker readiness is blocked: {}", first_blocker(checked->report)));
    }
  }
  // Copied, not moved, before the host is called: a rollback sends exactly these values again, and
  // the supervisor must go on holding them if the activation fails.
  auto previous =
      state.with_activation_supervisor([](PackageCenterActivationSupervisor& supervisor)
                                           -> std::optional<PackageCenterRuntimeActivation> {
        if (!supervisor.active) return std::nullopt;
        return PackageCenterRuntimeActivation{supervisor.active->workspace,
                                              supervisor.active->catalog_digest,
                                              supervisor.active->environment};
      });
  // Later sources win over earlier ones: a name set to 1 in the shared environment, 2 in the host
  // environment and 3 by the runtime links is sent as 3.
  PackageCenterRuntimeActivation next{workspace, digest, setup.shared_environment};
  for (const auto& [name, value] : setup.host_environment) next.environment[name] = value;
  auto linking =
      shell::run_blocking(pool, [&] { return runtime_links_environment(state.app_data_dir()); });
  auto links = co_await std::move(linking);
  if (!links) co_return std::unexpected(std::move(links.error()));
  for (auto& [name, value] : *links) next.environment[name] = std::move(value);

  // This is the first step that changes the runtime host; a failure in the steps after it has to
  // go through undo_runtime_activation.
  auto activating = call_activate(state, pool, next, limits.rpc);
  if (auto activated = co_await std::move(activating); !activated) co_return activated;

  // Owned here until the supervisor takes it over, so a failure in between must stop it
  // explicitly.
  std::optional<Child> worker;
  if (setup.effectful) {
    auto starting = shell::run_blocking(pool, [&] {
      return spawn_managed_extension_worker(state.runtime_host_executable(), state.app_data_dir(),
                                            workspace, view);
    });
    auto started = co_await std::move(starting);
    if (!started) {
      // Neither the file nor the supervisor has been changed yet, so putting the host back is
      // enough. A worker of the previous activation has not been stopped and stays with the
      // supervisor.
      auto undoing = undo_runtime_activation(state, pool, previous, workspace, digest,
                                             std::move(started.error()), limits.rpc);
      co_return std::unexpected(co_await std::move(undoing));
    }
    worker.emplace(std::move(*started));
  }
  // Written only after the host and the worker have started, so the next start-up is not told to
  // restore an activation that failed at one of those steps.
  auto writing = shell::run_blocking(pool, [&] {
    return write_desktop_activation_file(state.app_data_dir(), std::pair(workspace, digest));
  });
  if (auto written = co_await std::move(writing); !written) {
    auto undoing = undo_runtime_activation(state, pool, previous, workspace, digest,
                                           std::move(written.error()), limits.rpc);
    // The host is put back first, then the new worker is stopped. The supervisor never received
    // this worker, so nobody else would stop it.
    auto message = co_await std::move(undoing);
    auto stopping = stop_on_pool(pool, std::move(worker));
    co_await std::move(stopping);
    co_return std::unexpected(std::move(message));
  }
  // One callback swaps the activation, clears the remembered failure and takes the old worker out,
  // so a status call sees the state before or after but no mixture. The test for another workspace
  // was made in this same turn, so the old worker belongs to an earlier activation of this
  // workspace.
  auto replaced =
      state.with_activation_supervisor([&](PackageCenterActivationSupervisor& supervisor) {
        std::optional<Child> replaced;
        // std::exchange leaves the slot empty; a plain move would leave the optional engaged with
        // a moved-from Child.
        if (supervisor.active) replaced = std::exchange(supervisor.active->worker, std::nullopt);
        supervisor.active = PackageCenterManagedActivation{
            workspace, digest, std::move(worker), std::move(next.environment), setup.effectful};
        supervisor.failure.reset();
        return replaced;
      });
  // Stopped outside the callback, because waiting out the worker's grace there would hold up every
  // other user of the supervisor.
  auto stopping = stop_on_pool(pool, std::move(replaced));
  co_await std::move(stopping);
  co_return Done();
}

// There is one slot, so this replaces a failure remembered for any workspace. The supervisor's
// status reports it ahead of an active activation until an activation or a deactivation succeeds
// and clears it.
void remember_restore_failure(PackageCenterState& state, fs::path workspace, std::string digest,
                              std::string failure_state, std::string message) {
  state.with_activation_supervisor([&](PackageCenterActivationSupervisor& supervisor) {
    supervisor.failure = PackageCenterActivationFailure{
        std::move(workspace), std::move(digest), std::move(failure_state), std::move(message)};
  });
}

void warn(std::string text) {
  emit_log(LogRecord{LogLevel::Warning, kPackageCenterLogTarget, std::move(text)});
}

}  // namespace

asio::awaitable<Done> restore_runtime_activation(
    PackageCenterState& state, asio::any_io_executor pool,
    std::optional<PackageCenterRuntimeActivation> previous, RuntimeHostLimits limits) {
  // No previous activation means that the host had none before the failed attempt, so deactivating
  // is what restores it. The activation is passed on by reference and stays alive in this
  // coroutine's frame until the call has ended.
  if (previous) {
    auto activating = call_activate(state, std::move(pool), *previous, limits);
    co_return co_await std::move(activating);
  }
  auto deactivating = call_deactivate(state, std::move(pool), limits);
  co_return co_await std::move(deactivating);
}

asio::awaitable<Done> activate_package_center_workspace_impl(PackageCenterState& state,
                                                             IntentTurn turn, fs::path workspace,
                                                             ActivationLimits limits) {
  auto waiting = turn_on(turn, state.activation_queue());
  // This value holds the queue's turn until the coroutine returns, so it must stay a named local
  // for as long as activate_locked runs.
  auto activation = co_await std::move(waiting);
  if (!activation) co_return std::unexpected(std::move(activation.error()));
  auto activating = activate_locked(state, std::move(turn), workspace, limits);
  co_return co_await std::move(activating);
}

asio::awaitable<Done> reactivate_if_active(PackageCenterState& state, asio::any_io_executor pool,
                                           fs::path workspace, ActivationLimits limits) {
  auto waiting = task_turn(state.activation_queue());
  auto activation = co_await std::move(waiting);
  // Asked only once the turn is held, since an activation or deactivation ahead in the queue may
  // change the answer.
  bool active =
      state.with_activation_supervisor([&](PackageCenterActivationSupervisor& supervisor) {
        return supervisor.active && supervisor.active->workspace == workspace;
      });
  // Having nothing to re-activate is a success, so callers need not test for it first.
  if (!active) co_return Done();
  auto activating = activate_locked(state, IntentTurn::of_step(std::move(pool)), workspace, limits);
  co_return co_await std::move(activating);
}

asio::awaitable<std::expected<PackageCenterWorkspace, std::string>> activate_workspace_command(
    PackageCenterState& state, IntentTurn turn, std::string workspace, ActivationLimits limits) {
  auto approving = approved_on_pool(state, turn.pool(), workspace);
  auto canonical = co_await std::move(approving);
  if (!canonical) co_return std::unexpected(std::move(canonical.error()));
  // The turn is copied because reading the view afterwards needs it again. An error from that
  // later reading leaves the activation in place.
  auto activating = activate_package_center_workspace_impl(state, turn, *canonical, limits);
  if (auto activated = co_await std::move(activating); !activated) {
    co_return std::unexpected(std::move(activated.error()));
  }
  // The activation has run: the view that answers it waits for its turn as a step.
  auto reading = read_view_and_digest(state, turn.later(), *canonical);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // Computed from the digest just read, not the one activated: if the catalog changed in between,
  // the answer already says "stale".
  read->view.activation = state.activation_status(*canonical, read->digest);
  co_return std::move(read->view);
}

asio::awaitable<std::expected<PackageCenterWorkspace, std::string>> deactivate_workspace_command(
    PackageCenterState& state, IntentTurn turn, std::string workspace, RuntimeHostLimits limits) {
  const auto pool = turn.pool();
  auto approving = approved_on_pool(state, pool, workspace);
  auto canonical = co_await std::move(approving);
  if (!canonical) co_return std::unexpected(std::move(canonical.error()));
  {
    // The queue's turn is held to the end of this block only, so reading the view afterwards does
    // not keep other activations waiting.
    auto waiting = turn_on(turn, state.activation_queue());
    auto activation = co_await std::move(waiting);
    if (!activation) co_return std::unexpected(std::move(activation.error()));
    if (state.relaunch_requested()) co_return std::unexpected(std::string(kRelaunchRefusalText));
    // False also when nothing is active. The steps below then still run, which rewrites the record
    // as inactive and clears a remembered failure.
    bool other =
        state.with_activation_supervisor([&](PackageCenterActivationSupervisor& supervisor) {
          return supervisor.active && supervisor.active->workspace != *canonical;
        });
    if (other) co_return std::unexpected(std::string(kNotActiveWorkspaceText));
    // The record goes first: if it cannot be written, the host, the worker and the supervisor are
    // still untouched. Once it is written, a process that ends before the remaining steps does not
    // restore this workspace at its next start.
    auto writing = shell::run_blocking(
        pool, [&] { return write_desktop_activation_file(state.app_data_dir(), std::nullopt); });
    if (auto written = co_await std::move(writing); !written) {
      co_return std::unexpected(std::move(written.error()));
    }
    auto deactivating = call_deactivate(state, pool, limits);
    if (auto deactivated = co_await std::move(deactivating); !deactivated) {
      co_return std::unexpected(std::move(deactivated.error()));
    }
    // The worker must be taken out before the activation is reset, which would destroy it. It is
    // stopped after the callback, as in an activation.
    auto stopped =
        state.with_activation_supervisor([](PackageCenterActivationSupervisor& supervisor) {
          std::optional<Child> worker;
          if (supervisor.active) worker = std::exchange(supervisor.active->worker, std::nullopt);
          supervisor.active.reset();
          supervisor.failure.reset();
          return worker;
        });
    auto stopping = stop_on_pool(pool, std::move(stopped));
    co_await std::move(stopping);
  }
  // The deactivation has run: the view that answers it waits for its turn as a step.
  auto reading = read_package_center_workspace_impl(state, turn.later(), *canonical);
  auto view = co_await std::move(reading);
  if (!view) co_return std::unexpected(std::move(view.error()));
  view->activation = PackageCenterActivationStatus::inactive();
  co_return std::move(*view);
}

// Checks the workspace as it stands, active or not. This function takes no turn of the activation
// queue and leaves the supervisor alone. The turn is copied for the view and moved into the check,
// its last use.
asio::awaitable<std::expected<PackageCenterRuntimeCheckResult, std::string>> check_runtime_command(
    PackageCenterState& state, IntentTurn turn, std::string workspace,
    std::chrono::milliseconds limit) {
  auto approving = approved_on_pool(state, turn.pool(), workspace);
  auto canonical = co_await std::move(approving);
  if (!canonical) co_return std::unexpected(std::move(canonical.error()));
  auto reading = read_package_center_workspace_impl(state, turn, *canonical);
  auto view = co_await std::move(reading);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto checking = run_package_center_runtime_check(state, std::move(turn), *canonical,
                                                   std::move(*view), false, limit);
  co_return co_await std::move(checking);
}

namespace {

// The workspace the activation file names, and the catalog digest stored with it.
struct StoredActivation {
  fs::path workspace;
  // The digest as of the activation, not of the present catalog; the two are compared before a
  // restore begins.
  std::string digest;
};

// The workspace to restore, read on the blocking pool: none when nothing is to be restored or the
// restore ends here, its reason remembered as the activation failure or logged.
std::optional<StoredActivation> activation_to_restore(PackageCenterState& state) {
  auto record = read_desktop_activation_file(state.app_data_dir());
  if (!record) {
    warn(fmt::format("failed to read managed extension activation: {}", record.error()));
    return std::nullopt;
  }
  // A first run without a file and a record written by a deactivation both end here, without a log
  // entry or a remembered failure.
  if (!*record || !(*record)->active) return std::nullopt;
  // The decoder refuses an active record with a missing or empty field, so the fallbacks are not
  // reached.
  const std::string stored = (*record)->workspace.value_or("");
  const std::string stored_digest = (*record)->catalog_digest.value_or("");
  auto canonical = canonical_workspace(stored);
  if (!canonical) {
    // No canonical path exists in this case, so the failure is filed under the stored text. Status
    // finds it only for a workspace whose path equals that text.
    remember_restore_failure(
        state, stored, stored_digest, "failed",
        fmt::format("Could not restore the active extension workspace: {}", canonical.error()));
    return std::nullopt;
  }
  // A refused grant is only logged; the workspace's status shows no failure for it.
  if (auto granted = state.approve_workspace(*canonical); !granted) {
    warn(fmt::format("failed to restore Package Center workspace grant: {}", granted.error()));
    return std::nullopt;
  }
  auto digest = workspace_catalog_digest(*canonical);
  if (!digest) {
    remember_restore_failure(
        state, *canonical, stored_digest, "failed",
        fmt::format("Could not verify the active extension workspace: {}", digest.error()));
    return std::nullopt;
  }
  // Reading the digest can succeed and still yield none. That is a workspace without a catalog,
  // kept apart from a failed reading so that each gets its own message.
  if (!*digest) {
    remember_restore_failure(state, *canonical, stored_digest, "failed",
                             "Could not restore the active extension workspace because its "
                             "package catalog is missing.");
    return std::nullopt;
  }
  // A stored digest "a1" against a present "b2" ends the restore as "stale", not "failed": the
  // changed package set waits for the user to activate it. The failure keeps the stored digest,
  // which names the set that was active.
  if (**digest != stored_digest) {
    remember_restore_failure(state, *canonical, stored_digest, "stale",
                             "The package catalog changed while Vexo was closed; review and "
                             "reactivate the workspace.");
    return std::nullopt;
  }
  return StoredActivation{std::move(*canonical), stored_digest};
}

}  // namespace

// The shared pointer is held by value in the coroutine's frame, which keeps the state alive until
// the restore ends, even if its starter lets go of it.
asio::awaitable<void> restore_package_center_activation_task(
    std::shared_ptr<PackageCenterState> state, asio::any_io_executor pool,
    ActivationLimits limits) {
  auto reading = shell::run_blocking(pool, [&]() -> TextResult<std::optional<StoredActivation>> {
    return activation_to_restore(*state);
  });
  auto stored = co_await std::move(reading);
  if (!stored) {
    warn(fmt::format("failed to read managed extension activation: {}", stored.error()));
    co_return;
  }
  if (!*stored) co_return;
  // Refers into the result above, which stays in the frame, so both fields can still be read after
  // the activation.
  const StoredActivation& restoring = **stored;
  auto activating = activate_package_center_workspace_impl(*state, IntentTurn::of_step(pool),
                                                           restoring.workspace, limits);
  if (auto activated = co_await std::move(activating); !activated) {
    // Replaces a failure that a failed rollback may have recorded during the activation. Nothing
    // is lost, because the returned error already carries that combined message.
    remember_restore_failure(
        *state, restoring.workspace, restoring.digest, "failed",
        fmt::format("Could not restore the active extension workspace: {}", activated.error()));
  }
}

}  // namespace vexo::desktop::package_center
