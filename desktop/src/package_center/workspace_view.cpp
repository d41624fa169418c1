#include "package_center/workspace_view.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "package_center/runtime_intent.hpp"
#include "package_center/state.hpp"
#include "package_center/workspace_candidates.hpp"
#include "shell/runtime.hpp"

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

// What the view reads before the intent's turn: the view so far, and for a workspace with a
// catalog its installed packages, the catalog's digest and the network capabilities they ask.
struct ViewReading {
  PackageCenterWorkspace view;
  std::optional<std::vector<InstalledRuntimePackage>> packages;
  std::string digest;
  std::set<std::string> capabilities;
};

TextResult<ViewReading> read_before_intent(const fs::path& workspace) {
  ViewReading reading;
  auto& view = reading.view;
  if (auto read = read_lifecycle_state(workspace, view); !read) {
    return std::unexpected(std::move(read.error()));
  }
  view.runtime_intent_path = path_text(workspace / ".vexo" / "runtime" / "extensions.json");
  view.workspace = path_text(workspace);
  auto catalog = read_workspace_catalog_value(workspace);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  if (!*catalog) return reading;

  auto packages = installed_runtime_packages(workspace, **catalog);
  if (!packages) return std::unexpected(std::move(packages.error()));
  auto digest = package_center_catalog_digest(**catalog);
  if (!digest) return std::unexpected(std::move(digest.error()));
  reading.capabilities = workspace_network_capabilities(*packages);
  reading.packages = std::move(*packages);
  reading.digest = std::move(*digest);
  view.catalog_present = true;
  view.policy_bound = bound(**catalog, "policyDigest");
  view.advisory_bound = bound(**catalog, "advisoryDigest");
  return reading;
}

// Reads, reconciles and, when it changed, writes the intent, in the workspace's intent turn; a
// failed write is a notice and the view goes on with the reconciled intent.
TextResult<PackageCenterRuntimeIntentFile> reconciled_intent(const fs::path& workspace,
                                                             ViewReading& reading) {
  auto intent = read_runtime_intent(workspace);
  if (!intent) return std::unexpected(std::move(intent.error()));
  auto reconciled = reconcile_runtime_intent(*intent, reading.digest, reading.capabilities);
  if (!reconciled) return std::unexpected(std::move(reconciled.error()));
  if (reconciled->changed) {
    auto& notices = reading.view.lifecycle_notices;
    if (auto written = write_runtime_intent(workspace, reconciled->intent)) {
      notices.emplace_back(kIntentReconciledNotice);
    } else {
      notices.push_back(fmt::format(
          "Runtime handoff was reconstructed but could not be persisted: {}", written.error()));
    }
  }
  return std::move(reconciled->intent);
}

// The view from what was read and the reconciled intent; no file is read.
TextResult<PackageCenterWorkspace> finished_view(const fs::path& workspace, ViewReading reading,
                                                 const PackageCenterRuntimeIntentFile& intent) {
  auto& view = reading.view;
  auto& packages = *reading.packages;
  view.runtime_credentials = public_runtime_credentials(intent);
  view.runtime_setup_ready = std::ranges::all_of(
      view.runtime_credentials, [](const auto& credential) { return credential.reviewed; });
  if (!packages.empty()) {
    auto setup =
        workspace_runtime_setup(workspace, packages, runtime_credential_variable_map(intent));
    if (!setup) return std::unexpected(std::move(setup.error()));
    view.runtime_setup = std::move(*setup);
  }
  view.packages.reserve(packages.size());
  for (auto& package : packages) view.packages.push_back(std::move(package.installed));
  return std::move(view);
}

// The view of a canonical workspace from what was read of it before the intent's turn, the
// intent reconciled in its turn.
asio::awaitable<TextResult<PackageCenterWorkspace>> view_in_turn(PackageCenterState& state,
                                                                 IntentTurn turn,
                                                                 fs::path workspace,
                                                                 ViewReading reading) {
  // Without a catalog the view reads no intent and waits for no turn.
  if (!reading.packages) co_return std::move(reading.view);
  auto reconciling = in_intent_turn(std::move(turn), state.runtime_intent_queue(workspace),
                                    [&] { return reconciled_intent(workspace, reading); });
  auto intent = co_await std::move(reconciling);
  if (!intent) co_return std::unexpected(std::move(intent.error()));
  co_return finished_view(workspace, std::move(reading), *intent);
}

}  // namespace

asio::awaitable<TextResult<PackageCenterWorkspace>> read_package_center_workspace_impl(
    PackageCenterState& state, IntentTurn turn, fs::path workspace) {
  auto reading =
      shell::run_blocking(turn.pool(), [&workspace] { return read_before_intent(workspace); });
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto viewing = view_in_turn(state, std::move(turn), workspace, std::move(*read));
  co_return co_await std::move(viewing);
}

asio::awaitable<TextResult<PackageCenterWorkspace>> read_package_center_workspace(
    PackageCenterState& state, IntentTurn turn, std::string workspace) {
  const auto pool = turn.pool();
  fs::path canonical;
  // The grant is checked with the first reads, on the pool: it resolves the workspace on disk.
  auto reading = shell::run_blocking(pool, [&]() -> TextResult<ViewReading> {
    auto approved = state.approved_workspace(workspace);
    if (!approved) return std::unexpected(std::move(approved.error()));
    canonical = std::move(*approved);
    return read_before_intent(canonical);
  });
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto viewing = view_in_turn(state, std::move(turn), canonical, std::move(*read));
  auto view = co_await std::move(viewing);
  if (!view) co_return view;
  auto digesting = shell::run_blocking(pool, [&] { return workspace_catalog_digest(canonical); });
  auto digest = co_await std::move(digesting);
  if (!digest) co_return std::unexpected(std::move(digest.error()));
  view->activation = state.activation_status(canonical, *digest);
  co_return view;
}

}  // namespace vexo::desktop::package_center
