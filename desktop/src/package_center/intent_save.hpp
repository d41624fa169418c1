#pragma once

// Saving the user's review of a workspace's network capabilities: the decisions replace the
// active ones of the workspace's runtime intent, the active extension workspace is activated
// again with them, and the refreshed workspace view is the answer.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "package_center/activation_flow.hpp"
#include "package_center/credential_review.hpp"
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

// Writes the reviewed decisions under the workspace's intent lock; retired decisions stay unless
// a capability is decided again. Nothing is written when a check before the write fails.
TextResult<void> save_runtime_intent_decisions(
    PackageCenterState& state, const std::filesystem::path& workspace,
    const std::vector<PackageCenterRuntimeCredential>& credentials);

// The command body: canonical and granted, the decisions saved, the active workspace
// re-activated, then the workspace view with its activation status.
asio::awaitable<TextResult<PackageCenterWorkspace>> save_package_center_runtime_intent_command(
    PackageCenterState& state, asio::any_io_executor pool,
    PackageCenterRuntimeIntentRequest request, ActivationLimits limits = {});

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
