#include "package_center/intent_save.hpp"

#include <utility>

#include "package_center/installed_packages.hpp"
#include "package_center/runtime_intent.hpp"
#include "package_center/state.hpp"
#include "package_center/workspace.hpp"

namespace vexo::desktop::package_center {
namespace fs = std::filesystem;

TextResult<void> reconcile_workspace_runtime_intent(PackageCenterState& state,
                                                    const fs::path& workspace) {
  auto catalog = read_workspace_catalog_value(workspace);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  if (!*catalog) return {};
  auto packages = installed_runtime_packages(workspace, **catalog);
  if (!packages) return std::unexpected(std::move(packages.error()));
  auto digest = package_center_catalog_digest(**catalog);
  if (!digest) return std::unexpected(std::move(digest.error()));
  const auto capabilities = workspace_network_capabilities(*packages);
  // Held from the read to the write, so that a concurrent writer's decisions are not lost.
  auto lock = state.lock_runtime_intent(workspace);
  auto intent = read_runtime_intent(workspace);
  if (!intent) return std::unexpected(std::move(intent.error()));
  auto reconciled = reconcile_runtime_intent(*intent, *digest, capabilities);
  if (!reconciled) return std::unexpected(std::move(reconciled.error()));
  if (!reconciled->changed) return {};
  return write_runtime_intent(workspace, reconciled->intent);
}

TextResult<void> save_runtime_intent_decisions(
    PackageCenterState& state, const fs::path& workspace,
    const std::vector<PackageCenterRuntimeCredential>& credentials) {
  auto catalog = read_workspace_catalog_value(workspace);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  if (!*catalog) return std::unexpected(std::string(kIntentNeedsCatalogText));
  auto installed = installed_runtime_packages(workspace, **catalog);
  if (!installed) return std::unexpected(std::move(installed.error()));
  auto decisions =
      runtime_credentials_from_request(credentials, workspace_network_capabilities(*installed));
  if (!decisions) return std::unexpected(std::move(decisions.error()));
  auto lock = state.lock_runtime_intent(workspace);
  auto intent = read_runtime_intent(workspace);
  if (!intent) return std::unexpected(std::move(intent.error()));
  RuntimeCredentialProfiles retired;
  if (*intent) retired = std::move((*intent)->retired_credentials);
  for (const auto& [capability, profile] : *decisions) retired.erase(capability);
  auto digest = package_center_catalog_digest(**catalog);
  if (!digest) return std::unexpected(std::move(digest.error()));
  PackageCenterRuntimeIntentFile saved{kRuntimeIntentSchemaVersion, std::move(*digest),
                                       std::move(*decisions), std::move(retired)};
  return write_runtime_intent(workspace, saved);
}

asio::awaitable<TextResult<PackageCenterWorkspace>> save_package_center_runtime_intent_command(
    PackageCenterState& state, asio::any_io_executor pool,
    PackageCenterRuntimeIntentRequest request, ActivationLimits limits) {
  auto workspace = state.approved_workspace(request.workspace);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  if (auto saved = save_runtime_intent_decisions(state, *workspace, request.credentials); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }
  auto activating = reactivate_if_active(state, pool, *workspace, limits);
  auto activated = co_await std::move(activating);
  if (!activated) co_return std::unexpected(std::move(activated.error()));
  auto view = read_package_center_workspace_impl(state, *workspace);
  if (!view) co_return view;
  auto digest = workspace_catalog_digest(*workspace);
  if (!digest) co_return std::unexpected(std::move(digest.error()));
  view->activation = state.activation_status(*workspace, *digest);
  co_return view;
}

}  // namespace vexo::desktop::package_center
