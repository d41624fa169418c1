#pragma once

// Saving the user's review of a workspace's network capabilities: the decisions replace the
// active ones of the workspace's runtime intent, the active extension workspace is activated
// again with them, and the refreshed workspace view is the answer. Beside it, the reconciliation
// of a workspace's intent with its catalog that a lifecycle job makes once the catalog changed.
// Both read the workspace's files on the blocking pool and write its intent in the workspace's
// intent turn.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "package_center/activation_flow.hpp"
#include "package_center/credential_review.hpp"
#include "package_center/intent_turn.hpp"
#include "package_center/workspace_view.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center {

class PackageCenterState;

inline constexpr std::string_view kIntentNeedsCatalogText =
    "runtime intent requires a synchronized workspace catalog";

struct PackageCenterRuntimeIntentRequest {
  std::string workspace;
  std::vector<PackageCenterRuntimeCredential> credentials;

  friend bool operator==(const PackageCenterRuntimeIntentRequest&,
                         const PackageCenterRuntimeIntentRequest&) = default;
};

// The command body: canonical and granted, the decisions saved, the active workspace
// re-activated, then the workspace view with its activation status. The decisions are checked
// against the catalog first and then written in the workspace's intent turn, taken as `turn`
// says; retired decisions stay unless a capability is decided again. Nothing is written when a
// check before the write fails.
asio::awaitable<TextResult<PackageCenterWorkspace>> save_package_center_runtime_intent_command(
    PackageCenterState& state, IntentTurn turn, PackageCenterRuntimeIntentRequest request,
    ActivationLimits limits = {});

// Reads, reconciles and writes when changed, in the workspace's intent turn taken as a step of a
// job, so that no other writer's update is lost. A workspace without a catalog is left alone.
asio::awaitable<TextResult<void>> reconcile_workspace_runtime_intent(
    PackageCenterState& state, asio::any_io_executor pool, std::filesystem::path workspace);

}  // namespace vexo::desktop::package_center

namespace vexo::json {

template <>
struct Record<desktop::package_center::PackageCenterRuntimeIntentRequest> {
  using R = desktop::package_center::PackageCenterRuntimeIntentRequest;
  static constexpr std::string_view expectation = "struct PackageCenterRuntimeIntentRequest";
  static constexpr auto fields =
      json::fields(required("workspace", &R::workspace), required("credentials", &R::credentials));
};

}  // namespace vexo::json
