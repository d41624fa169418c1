#include "package_center/workspace_view.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "package_center/runtime_intent.hpp"
#include "package_center/state.hpp"
#include "package_center/workspace_candidates.hpp"

namespace vexo::desktop::package_center {
namespace fs = std::filesystem;
namespace {

bool bound(const json::Value& catalog, std::string_view key) {
  const json::Value* digest = catalog.find(key);
  return digest != nullptr && !digest->is_null();
}

template <class T>
void append(std::vector<T>& to, std::vector<T>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Candidates, markers and the journal, whose notices open the view's.
TextResult<void> read_lifecycle_state(const fs::path& workspace, PackageCenterWorkspace& view) {
  auto candidates = read_workspace_candidates(workspace);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  auto markers = scan_active_upgrade_markers(workspace);
  if (!markers) return std::unexpected(std::move(markers.error()));
  auto recovery = package_recovery_required(workspace);
  if (!recovery) return std::unexpected(std::move(recovery.error()));
  view.candidates = std::move(candidates->plans);
  view.rollback_slots = std::move(markers->slots);
  view.recovery_required = *recovery;
  append(view.lifecycle_notices, std::move(candidates->notices));
  append(view.lifecycle_notices, std::move(markers->notices));
  return {};
}

// Reads, reconciles and, when it changed, writes the intent, all under the workspace's intent
// lock; a failed write is a notice and the view goes on with the reconciled intent.
TextResult<PackageCenterRuntimeIntentFile> reconciled_intent(
    PackageCenterState& state, const fs::path& workspace, const std::string& digest,
    const std::set<std::string>& capabilities, std::vector<std::string>& notices) {
  auto lock = state.lock_runtime_intent(workspace);
  auto intent = read_runtime_intent(workspace);
  if (!intent) return std::unexpected(std::move(intent.error()));
  auto reconciled = reconcile_runtime_intent(*intent, digest, capabilities);
  if (!reconciled) return std::unexpected(std::move(reconciled.error()));
  if (reconciled->changed) {
    if (auto written = write_runtime_intent(workspace, reconciled->intent)) {
      notices.emplace_back(kIntentReconciledNotice);
    } else {
      notices.push_back(fmt::format(
          "Runtime handoff was reconstructed but could not be persisted: {}", written.error()));
    }
  }
  return std::move(reconciled->intent);
}

}  // namespace

TextResult<PackageCenterWorkspace> read_package_center_workspace_impl(PackageCenterState& state,
                                                                      const fs::path& workspace) {
  PackageCenterWorkspace view;
  if (auto read = read_lifecycle_state(workspace, view); !read) {
    return std::unexpected(std::move(read.error()));
  }
  view.runtime_intent_path = path_text(workspace / ".vexo" / "runtime" / "extensions.json");
  view.workspace = path_text(workspace);
  auto catalog = read_workspace_catalog_value(workspace);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  if (!*catalog) return view;

  auto packages = installed_runtime_packages(workspace, **catalog);
  if (!packages) return std::unexpected(std::move(packages.error()));
  auto digest = package_center_catalog_digest(**catalog);
  if (!digest) return std::unexpected(std::move(digest.error()));
  const auto capabilities = workspace_network_capabilities(*packages);
  auto intent = reconciled_intent(state, workspace, *digest, capabilities, view.lifecycle_notices);
  if (!intent) return std::unexpected(std::move(intent.error()));
  view.runtime_credentials = public_runtime_credentials(*intent);
  view.runtime_setup_ready = std::ranges::all_of(
      view.runtime_credentials, [](const auto& credential) { return credential.reviewed; });
  if (!packages->empty()) {
    auto setup =
        workspace_runtime_setup(workspace, *packages, runtime_credential_variable_map(*intent));
    if (!setup) return std::unexpected(std::move(setup.error()));
    view.runtime_setup = std::move(*setup);
  }
  view.packages.reserve(packages->size());
  for (auto& package : *packages) view.packages.push_back(std::move(package.installed));
  view.catalog_present = true;
  view.policy_bound = bound(**catalog, "policyDigest");
  view.advisory_bound = bound(**catalog, "advisoryDigest");
  return view;
}

TextResult<PackageCenterWorkspace> read_package_center_workspace(PackageCenterState& state,
                                                                 std::string_view workspace) {
  auto canonical = state.approved_workspace(workspace);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  auto view = read_package_center_workspace_impl(state, *canonical);
  if (!view) return view;
  auto digest = workspace_catalog_digest(*canonical);
  if (!digest) return std::unexpected(std::move(digest.error()));
  view->activation = state.activation_status(*canonical, *digest);
  return view;
}

}  // namespace vexo::desktop::package_center
