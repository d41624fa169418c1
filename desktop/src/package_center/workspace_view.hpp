#pragma once

// The view of a granted extension workspace that the front end shows: its catalog's bindings,
// the installed packages, the runtime setup and credential decisions, the activation status,
// and the lifecycle state (candidates, rollback slots, recovery). Computed afresh on every
// call; its one side effect is rewriting the runtime intent when it no longer matches the
// catalog.
//
// The workspace's files are read on the blocking pool. Of the view, only the intent's read,
// reconciliation and write take the workspace's intent turn: the rest reads files that no turn
// guards (the catalog, the manifests, the lifecycle folders), and many views of one workspace read
// them side by side.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package_center/activation.hpp"
#include "package_center/credential_review.hpp"
#include "package_center/installed_packages.hpp"
#include "package_center/intent_turn.hpp"
#include "package_center/lifecycle_records.hpp"
#include "package_center/runtime_setup.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center {

class PackageCenterState;

inline constexpr std::string_view kIntentReconciledNotice =
    "Runtime handoff was reconciled with the current package catalog.";

struct PackageCenterWorkspace {
  std::string workspace;
  bool catalog_present = false;
  bool policy_bound = false;
  bool advisory_bound = false;
  bool recovery_required = false;
  std::optional<PackageCenterRuntimeSetup> runtime_setup;
  bool runtime_setup_ready = true;
  std::vector<PackageCenterRuntimeCredential> runtime_credentials;
  std::string runtime_intent_path;
  PackageCenterActivationStatus activation = PackageCenterActivationStatus::inactive();
  std::vector<PackageCenterInstalledPackage> packages;
  std::vector<PackageCenterUpgradePlan> candidates;
  std::vector<std::string> rollback_slots;
  std::vector<std::string> lifecycle_notices;
};

// The view of a canonical workspace with an inactive activation, or the first failure. The
// runtime intent is read, reconciled and written in the workspace's intent turn, taken as
// `turn` says, so that a review saved meanwhile is not overwritten.
asio::awaitable<TextResult<PackageCenterWorkspace>> read_package_center_workspace_impl(
    PackageCenterState& state, IntentTurn turn, std::filesystem::path workspace);

// The command's body: the workspace text made canonical and required to be granted, the view,
// and its activation status against the catalog digest read again.
asio::awaitable<TextResult<PackageCenterWorkspace>> read_package_center_workspace(
    PackageCenterState& state, IntentTurn turn, std::string workspace);

}  // namespace vexo::desktop::package_center

namespace vexo::json {

template <>
struct Record<desktop::package_center::PackageCenterWorkspace> {
  using W = desktop::package_center::PackageCenterWorkspace;
  static constexpr std::string_view expectation = "struct PackageCenterWorkspace";
  static constexpr bool positional = false;
  static constexpr auto fields = json::fields(
      required("workspace", &W::workspace), required("catalogPresent", &W::catalog_present),
      required("policyBound", &W::policy_bound), required("advisoryBound", &W::advisory_bound),
      required("recoveryRequired", &W::recovery_required),
      optional("runtimeSetup", &W::runtime_setup),
      required("runtimeSetupReady", &W::runtime_setup_ready),
      required("runtimeCredentials", &W::runtime_credentials),
      required("runtimeIntentPath", &W::runtime_intent_path),
      required("activation", &W::activation), required("packages", &W::packages),
      required("candidates", &W::candidates), required("rollbackSlots", &W::rollback_slots),
      required("lifecycleNotices", &W::lifecycle_notices));
};

}  // namespace vexo::json
