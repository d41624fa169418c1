/*
 * Saves a user's credential decisions into a workspace's runtime intent, and brings that intent
 * back in line with a changed catalog. Both paths first read the catalog and the installed
 * packages on the blocking pool, then take the workspace's intent turn for the read and write of
 * the intent itself. The save goes on to re-activate the workspace if it is active and answers
 * with a fresh view. Its order matters: the turn begins only after the checks pass, and the
 * activation only after the write has succeeded.
 */
#include "package_center/intent_save.hpp"

#include <optional>
#include <set>
#include <utility>

#include "package_center/installed_packages.hpp"
#include "package_center/runtime_intent.hpp"
#include "package_center/state.hpp"
#include "package_center/workspace.hpp"
#include "shell/runtime.hpp"

namespace vexo::desktop::package_center {
namespace fs = std::filesystem;

namespace {

// What the intent is reconciled with: the catalog's digest and the network capabilities that the
// installed packages ask.
struct IntentTarget {
  std::string digest;
  std::set<std::string> capabilities;
};

// None for a workspace without a catalog.
TextResult<std::optional<IntentTarget>> intent_target(const fs::path& workspace) {
  // The read has three outcomes: an error, no catalog, or a catalog value. Only the last goes on
  // to the packages and the digest.
  auto catalog = read_workspace_catalog_value(workspace);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  if (!*catalog) return std::nullopt;
  auto packages = installed_runtime_packages(workspace, **catalog);
  if (!packages) return std::unexpected(std::move(packages.error()));
  auto digest = package_center_catalog_digest(**catalog);
  if (!digest) return std::unexpected(std::move(digest.error()));
  // Digest and capabilities come from the same catalog value, so they describe one state even if
  // the file changes meanwhile.
  return IntentTarget{std::move(*digest), workspace_network_capabilities(*packages)};
}

// In the workspace's intent turn.
TextResult<void> reconcile_intent(const fs::path& workspace, const IntentTarget& target) {
  // The intent is read inside the turn, so the reconciliation starts from what the previous holder
  // of the turn wrote.
  auto intent = read_runtime_intent(workspace);
  if (!intent) return std::unexpected(std::move(intent.error()));
  auto reconciled = reconcile_runtime_intent(*intent, target.digest, target.capabilities);
  if (!reconciled) return std::unexpected(std::move(reconciled.error()));
  if (!reconciled->changed) return {};
  return write_runtime_intent(workspace, reconciled->intent);
}

// The reviewed decisions, checked against the workspace's catalog before the intent's turn. The
// digest's failure is told after the intent's, as it was found.
struct DecisionsToSave {
  RuntimeCredentialProfiles decisions;
  // Held as a result, not unwrapped, so that write_decisions can report a failed intent read
  // first.
  TextResult<std::string> digest;
};

TextResult<DecisionsToSave> decisions_to_save(
    const fs::path& workspace, const std::vector<PackageCenterRuntimeCredential>& credentials) {
  auto catalog = read_workspace_catalog_value(workspace);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  // Here a missing catalog is an error, while intent_target treats it as nothing to do.
  if (!*catalog) return std::unexpected(std::string(kIntentNeedsCatalogText));
  auto installed = installed_runtime_packages(workspace, **catalog);
  if (!installed) return std::unexpected(std::move(installed.error()));
  // The request is judged against the capabilities that the installed packages ask for now, not
  // against those of the stored intent.
  auto decisions =
      runtime_credentials_from_request(credentials, workspace_network_capabilities(*installed));
  if (!decisions) return std::unexpected(std::move(decisions.error()));
  return DecisionsToSave{std::move(*decisions), package_center_catalog_digest(**catalog)};
}

// In the workspace's intent turn: retired decisions stay unless a capability is decided again.
TextResult<void> write_decisions(const fs::path& workspace, DecisionsToSave& to_save) {
  auto intent = read_runtime_intent(workspace);
  if (!intent) return std::unexpected(std::move(intent.error()));
  RuntimeCredentialProfiles retired;
  // Without a stored intent there is nothing retired, and the map stays empty.
  if (*intent) retired = std::move((*intent)->retired_credentials);
  // A capability is either active or retired, not both: with a and b retired and decisions for b
  // and c, the saved file has b and c active and only a retired.
  for (const auto& [capability, profile] : to_save.decisions) retired.erase(capability);
  if (!to_save.digest) return std::unexpected(std::move(to_save.digest.error()));
  // Digest and decisions are moved out of `to_save`, so it can be written only once.
  PackageCenterRuntimeIntentFile saved{kRuntimeIntentSchemaVersion, std::move(*to_save.digest),
                                       std::move(to_save.decisions), std::move(retired)};
  return write_runtime_intent(workspace, saved);
}

}  // namespace

asio::awaitable<TextResult<void>> reconcile_workspace_runtime_intent(PackageCenterState& state,
                                                                     asio::any_io_executor pool,
                                                                     fs::path workspace) {
  // The lambda may refer to `workspace` because the parameter lives in the coroutine's frame until
  // the await is over.
  auto reading = shell::run_blocking(pool, [&workspace] { return intent_target(workspace); });
  auto target = co_await std::move(reading);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Without a catalog the job's step succeeds and no turn is taken.
  if (!*target) co_return TextResult<void>();
  auto reconciling =
      in_intent_turn(IntentTurn::of_step(std::move(pool)), state.runtime_intent_queue(workspace),
                     [&] { return reconcile_intent(workspace, **target); });
  co_return co_await std::move(reconciling);
}

asio::awaitable<TextResult<PackageCenterWorkspace>> save_package_center_runtime_intent_command(
    PackageCenterState& state, IntentTurn turn, PackageCenterRuntimeIntentRequest request,
    ActivationLimits limits) {
  const auto pool = turn.pool();
  // Filled by the lambda below on the pool, and read here only once that await has succeeded.
  fs::path workspace;
  // The grant is checked with the first reads, on the pool: it resolves the workspace on disk.
  auto checking = shell::run_blocking(pool, [&]() -> TextResult<DecisionsToSave> {
    auto approved = state.approved_workspace(request.workspace);
    if (!approved) return std::unexpected(std::move(approved.error()));
    workspace = std::move(*approved);
    return decisions_to_save(workspace, request.credentials);
  });
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // `turn` is passed as a copy, which leaves it usable for later() below.
  auto saving = in_intent_turn(turn, state.runtime_intent_queue(workspace),
                               [&] { return write_decisions(workspace, *checked); });
  if (auto saved = co_await std::move(saving); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  // From here on a failure is returned to the caller, but the saved intent stays written.
  auto activating = reactivate_if_active(state, pool, workspace, limits);
  auto activated = co_await std::move(activating);
  if (!activated) co_return std::unexpected(std::move(activated.error()));
  // The decisions are saved: the view that answers them waits for its turn as a step.
  auto viewing = read_package_center_workspace_impl(state, turn.later(), workspace);
  auto view = co_await std::move(viewing);
  if (!view) co_return view;
  // The digest is read from disk again, since the status is looked up by workspace and digest
  // together.
  auto digesting = shell::run_blocking(pool, [&] { return workspace_catalog_digest(workspace); });
  auto digest = co_await std::move(digesting);
  if (!digest) co_return std::unexpected(std::move(digest.error()));
  view->activation = state.activation_status(workspace, *digest);
  co_return view;
}

}  // namespace vexo::desktop::package_center
