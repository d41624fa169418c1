#include "package_center/state.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "support/desktop_log.hpp"
#include "package_center/activation_flow.hpp"
#include "package_center/field_rules.hpp"
#include "package_center/worker.hpp"
#include "package_center/workspace.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/text.hpp"

namespace vexo::desktop::package_center {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTooManyWorkspacesText =
    "Package Center has too many approved workspaces; restart Vexo desktop to clear the picker "
    "grants";
constexpr std::string_view kTooManyInputsText =
    "Package Center has too many approved input files; restart Vexo desktop to clear the picker "
    "grants";

// A file whose metadata cannot be read counts as absent; links are followed.
bool names_regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

fs::path locate_runtime_host(const fs::path& root) {
  for (const char* folder : {"bin", "zeph/target/debug", "zeph/target/release"}) {
    if (auto candidate = root / folder / "vexo-runtime-host"; names_regular_file(candidate)) {
      return candidate;
    }
  }
  return "vexo-runtime-host";
}

}  // namespace

VexoctlCommand VexoctlCommand::for_resource_root(const fs::path& resource_root) {
  VexoctlCommand command{.program = "vexoctl", .args = {}, .working_directory = resource_root};
  if (const char* bin = std::getenv("VEXOCTL_BIN"); bin && *bin) {
    command.program = bin;
  } else if (auto packaged = resource_root / "bin" / "vexoctl"; names_regular_file(packaged)) {
    command.program = packaged;
  } else if (names_regular_file(resource_root / kDeveloperBuildManifest)) {
    command.program = "node";
    command.args = {path_text(resource_root / kDeveloperLauncher),
                    "vexo-cli",
                    "run",
                    "-p",
                    "vexo-cli",
                    "--bin",
                    "vexoctl",
                    "--"};
  }
  return command;
}

std::expected<void, std::string> GrantSet::approve(const fs::path& path) {
  std::scoped_lock lock(mutex_);
  if (!paths_.contains(path) && paths_.size() >= capacity_) {
    return std::unexpected(std::string(full_text_));
  }
  paths_.insert(path);
  return {};
}

bool GrantSet::contains(const fs::path& path) const {
  std::scoped_lock lock(mutex_);
  return paths_.contains(path);
}

std::size_t GrantSet::size() const {
  std::scoped_lock lock(mutex_);
  return paths_.size();
}

PackageCenterState::PackageCenterState(VexoctlCommand command, fs::path app_data_dir)
    : command_(std::move(command)),
      runtime_host_(locate_runtime_host(command_.working_directory)),
      app_data_dir_(std::move(app_data_dir)),
      approved_workspaces_(kMaxApprovedWorkspaces, kTooManyWorkspacesText),
      approved_inputs_(kMaxApprovedInputs, kTooManyInputsText) {}

std::shared_ptr<PackageCenterState> PackageCenterState::new_with_app_data(VexoctlCommand command,
                                                                          fs::path app_data_dir) {
  return std::make_shared<PackageCenterState>(std::move(command), std::move(app_data_dir));
}

std::expected<void, std::string> PackageCenterState::attach_runtime_control(
    std::string_view address, std::string_view token,
    std::function<std::optional<std::string>()> stopped) {
  if (is_blank(address) || is_blank(token)) {
    return std::unexpected(std::string(kRuntimeControlText));
  }
  std::scoped_lock lock(runtime_mutex_);
  runtime_control_ = RuntimeControl{std::string(address), std::string(token), std::move(stopped)};
  return {};
}

std::optional<RuntimeControl> PackageCenterState::runtime_control() const {
  std::scoped_lock lock(runtime_mutex_);
  return runtime_control_;
}

std::expected<void, std::string> PackageCenterState::approve_workspace(const fs::path& path) {
  return approved_workspaces_.approve(path);
}

std::expected<void, std::string> PackageCenterState::approve_input(const fs::path& path) {
  return approved_inputs_.approve(path);
}

std::expected<void, std::string> PackageCenterState::require_approved_workspace(
    const fs::path& workspace) const {
  if (approved_workspaces_.contains(workspace)) return {};
  return std::unexpected(
      std::string("choose this workspace through the Package Center folder picker first"));
}

std::expected<fs::path, std::string> PackageCenterState::approved_workspace(
    std::string_view text) const {
  return granted_directory(
      text, [this](const fs::path& path) { return require_approved_workspace(path); });
}

std::expected<std::optional<fs::path>, std::string> PackageCenterState::require_approved_input(
    const std::optional<std::string>& path, std::string_view what) const {
  if (!path) return std::optional<fs::path>();
  if (!validate_field(*path, what, kInputPathMaxBytes, false)) {
    return std::unexpected(fmt::format("Package Center {} is invalid", what));
  }
  char resolved[PATH_MAX];
  if (::realpath(path->c_str(), resolved) == nullptr) {
    return std::unexpected(fmt::format("open Package Center {}: {}", what, os_error_text(errno)));
  }
  struct stat status {};
  if (::lstat(resolved, &status) != 0) {
    return std::unexpected(
        fmt::format("inspect Package Center {}: {}", what, os_error_text(errno)));
  }
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(
        fmt::format("Package Center {} must be an unsymlinked regular file", what));
  }
  fs::path real(resolved);
  if (!approved_inputs_.contains(real)) {
    return std::unexpected(
        fmt::format("choose the {} through the Package Center file picker first", what));
  }
  return std::optional<fs::path>(std::move(real));
}

asio::awaitable<std::expected<OperationGate::Guard, std::string>>
PackageCenterState::begin_process_operation() {
  auto reading = gate_.read();
  auto guard = co_await std::move(reading);
  if (relaunch_requested()) {
    guard.release();
    co_return std::unexpected(std::string(kRelaunchRefusalText));
  }
  co_return std::move(guard);
}

std::expected<void, std::string> PackageCenterState::insert_job(std::shared_ptr<JobEntry> job) {
  std::scoped_lock removal(model_removal_mutex_);
  if (model_removals_ > 0) {
    const bool installation = job->with_snapshot([](const PackageCenterJobSnapshot& snapshot) {
      return snapshot.operation == PackageCenterJobOperation::SetupInstallation;
    });
    if (installation) return std::unexpected(std::string(kInstallationDuringRemovalText));
  }
  return jobs_.insert(std::move(job), relaunch_);
}

std::expected<void, std::string> PackageCenterState::begin_model_removal() {
  std::scoped_lock removal(model_removal_mutex_);
  const bool active = jobs_.with_jobs([](const auto& jobs) {
    return std::ranges::any_of(jobs, [](const auto& entry) {
      return entry.second->with_snapshot(
          [](const PackageCenterJobSnapshot& snapshot) { return !is_final(snapshot.phase); });
    });
  });
  if (active) return std::unexpected(std::string(kActivePackageOperationText));
  ++model_removals_;
  return {};
}

void PackageCenterState::end_model_removal() {
  std::scoped_lock removal(model_removal_mutex_);
  --model_removals_;
}

std::string PackageCenterState::next_job_id(std::string_view prefix, const Clock& clock) {
  auto number = job_sequence_.fetch_add(1);
  return job_id(prefix, clock.now_ms(), number);
}

std::shared_ptr<TurnQueue> PackageCenterState::runtime_intent_queue(
    const std::filesystem::path& workspace) {
  return intent_queues_.of(workspace.string(), kRuntimeIntentTurnName);
}

void PackageCenterState::add_relaunch_warning(std::string warning) {
  std::scoped_lock lock(warnings_mutex_);
  if (std::ranges::find(relaunch_warnings_, warning) != relaunch_warnings_.end()) return;
  relaunch_warnings_.push_back(std::move(warning));
}

std::vector<std::string> PackageCenterState::relaunch_warnings() const {
  std::scoped_lock lock(warnings_mutex_);
  return relaunch_warnings_;
}

PackageCenterActivationStatus PackageCenterState::activation_status(
    const std::filesystem::path& workspace, const std::optional<std::string>& current_digest) {
  return with_activation_supervisor([&](PackageCenterActivationSupervisor& supervisor) {
    return supervisor.status(workspace, current_digest);
  });
}

void record_activation_failure(PackageCenterState& state, const std::filesystem::path& workspace,
                               std::string catalog_digest, std::string message) {
  state.with_activation_supervisor([&](PackageCenterActivationSupervisor& supervisor) {
    supervisor.failure = PackageCenterActivationFailure{workspace, std::move(catalog_digest),
                                                        "failed", std::move(message)};
  });
}

std::expected<void, std::string> PackageCenterState::shutdown_activation_worker_observable() {
  return with_activation_supervisor(
      [](PackageCenterActivationSupervisor& supervisor) -> std::expected<void, std::string> {
        if (!supervisor.active) return {};
        auto stopped = stop_managed_worker_observable(supervisor.active->worker);
        supervisor.active->worker.reset();
        return stopped;
      });
}

void PackageCenterState::shutdown_activation_worker() {
  if (auto stopped = shutdown_activation_worker_observable(); !stopped) {
    emit_log(
        LogRecord{LogLevel::Warning, kPackageCenterLogTarget,
                  fmt::format("failed to stop the managed Package Center activation worker: {}",
                              stopped.error())});
  }
}

std::expected<void, std::string> PackageCenterState::shutdown_source_development() {
  using Operation = PackageCenterJobOperation;
  auto authoring = jobs_.with_jobs([](const auto& jobs) {
    std::vector<std::shared_ptr<JobEntry>> found;
    for (const auto& [id, job] : jobs) {
      bool active = job->with_snapshot([](const PackageCenterJobSnapshot& snapshot) {
        switch (snapshot.operation) {
          case Operation::RegistryArtifactInstallation:
          case Operation::SourceDevelopment:
          case Operation::SourceScaffolding:
          case Operation::PublicationPreparation:
          case Operation::RegistrySubmission:
          case Operation::PublisherEnrollment:
            return !is_final(snapshot.phase);
          default:
            return false;
        }
      });
      if (active) found.push_back(job);
    }
    return found;
  });
  for (const auto& job : authoring) job->cancellation.send(true);
  auto all_final = [&] {
    return std::ranges::all_of(authoring, [](const auto& job) {
      return job->with_snapshot([](const auto& snapshot) { return is_final(snapshot.phase); });
    });
  };
  const auto deadline = SteadyClock::now() + kAuthoringShutdownLimit;
  while (!all_final()) {
    if (SteadyClock::now() >= deadline) {
      return std::unexpected(std::string(kAuthoringShutdownText));
    }
    std::this_thread::sleep_for(kAuthoringShutdownPoll);
  }
  return {};
}

void restore_package_center_activation(shell::App& app, std::shared_ptr<PackageCenterState> state) {
  auto restoring = restore_package_center_activation_task(std::move(state), app.blocking());
  asio::co_spawn(app.runtime(), std::move(restoring), asio::detached);
}

void PackageCenterState::set_setup_ca_file(std::optional<std::string> file) {
  std::lock_guard lock(setup_mutex_);
  setup_ca_file_ = std::move(file);
}

std::optional<std::string> PackageCenterState::setup_ca_file() const {
  std::lock_guard lock(setup_mutex_);
  return setup_ca_file_;
}

void PackageCenterState::set_setup_link_opener(std::filesystem::path opener) {
  std::lock_guard lock(setup_mutex_);
  setup_link_opener_ = std::move(opener);
}

std::filesystem::path PackageCenterState::setup_link_opener() const {
  std::lock_guard lock(setup_mutex_);
  return setup_link_opener_.value_or(std::filesystem::path(kSetupLinkOpener));
}

bool PackageCenterState::reserve_package_directory(const std::filesystem::path& directory) {
  std::scoped_lock lock(acquiring_mutex_);
  return acquiring_directories_.insert(directory).second;
}

void PackageCenterState::release_package_directory(const std::filesystem::path& directory) {
  std::scoped_lock lock(acquiring_mutex_);
  acquiring_directories_.erase(directory);
}

}  // namespace vexo::desktop::package_center
