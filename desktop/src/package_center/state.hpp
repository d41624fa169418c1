#pragma once

// The one Package Center state of the process: how the package tool and the runtime host are
// started, the application data directory, the runtime host's address and RPC token once the
// sidecars run, the picker grants, the operation gate with the relaunch flag, and the job
// registry. Setup, authoring and publication add their members with their subsystems.
//
// Locks, in their one order: the job registry's mutex before one job's own; the activation
// turn, then the runtime check turn, then the write side of the operation gate; the activation
// turn before a workspace's runtime intent turn; the read side of the operation gate before the
// development workspace preparation's turn. Plain mutexes are held only for short work and never
// across a wait.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "package_center/activation.hpp"
#include "package_center/jobs.hpp"
#include "package_center/operation_gate.hpp"
#include "package_center/publication_grants.hpp"
#include "shell/runtime.hpp"
#include "shell/shell.hpp"
#include "support/turns.hpp"
#include "vexo/foundation/clock.hpp"

namespace vexo::desktop::package_center {

// How the package tool `vexoctl` is started.
struct VexoctlCommand {
  std::filesystem::path program;
  std::vector<std::string> args;  // placed before every run's own arguments
  std::filesystem::path working_directory;

  // VEXOCTL_BIN, else <root>/bin/vexoctl, else the developer fallback through node when the
  // root holds the tool's source workspace, else "vexoctl" on the search path. Never fails.
  static VexoctlCommand for_resource_root(const std::filesystem::path& resource_root);
};

// The developer fallback: the tool's source workspace is recognised by this file below the
// resource root, and run through this launcher script.
inline constexpr std::string_view kDeveloperBuildManifest = "zeph/vexo-workspace.toml";
inline constexpr std::string_view kDeveloperLauncher = "scripts/split-build.mjs";

inline constexpr std::string_view kRuntimeControlText =
    "Package Center runtime control requires an address and token";
inline constexpr std::string_view kAuthoringShutdownText =
    "Authoring operation shutdown did not finish within five seconds.";
inline constexpr std::chrono::seconds kAuthoringShutdownLimit{5};
inline constexpr std::chrono::milliseconds kAuthoringShutdownPoll{25};
inline constexpr std::string_view kActivationRecordPath =
    "package-center/extension-activation.json";

inline constexpr std::size_t kMaxApprovedWorkspaces = 256;
inline constexpr std::size_t kMaxApprovedInputs = 512;
inline constexpr std::size_t kInputPathMaxBytes = 4096;
// The installation destinations of registry artifacts that the save dialog granted.
inline constexpr std::size_t kMaxRegistryDestinations = 256;
inline constexpr std::string_view kTooManyRegistryDestinationsText =
    "Restart Vexo before selecting more installation destinations.";
// The opener of Setup's publisher links (xdg-utils); its one argument is the link.
inline constexpr std::string_view kSetupLinkOpener = "/usr/bin/xdg-open";

// A workspace's runtime intent, as the refusals of its turns name it.
inline constexpr std::string_view kRuntimeIntentTurnName = "the runtime intent of this workspace";
// The process's other turns, as their refusals name them.
inline constexpr std::string_view kActivationTurnName = "the workspace activation";
inline constexpr std::string_view kRuntimeCheckTurnName = "the runtime check";
inline constexpr std::string_view kDevelopmentTurnName = "the development workspace preparation";

inline constexpr std::string_view kActivePackageOperationText =
    "Finish or cancel the active package operation first.";
inline constexpr std::string_view kInstallationDuringRemovalText =
    "An installation is already in progress. Wait for it to finish or cancel it first.";

struct RuntimeControl {
  std::string address;
  std::string token;
  // Why the runtime host cannot be called any more (it stopped while the desktop ran), asked
  // before every call; none when nothing watches it.
  std::function<std::optional<std::string>()> stopped = nullptr;
};

// A set of granted paths, compared component by component as stored. Grants only grow.
class GrantSet {
 public:
  GrantSet(std::size_t capacity, std::string_view full_text)
      : capacity_(capacity), full_text_(full_text) {}
  // Inserts the path unless the set is full and the path new.
  std::expected<void, std::string> approve(const std::filesystem::path& path);
  bool contains(const std::filesystem::path& path) const;
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  const std::string_view full_text_;
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> paths_;
};

class PackageCenterState {
 public:
  PackageCenterState(VexoctlCommand command, std::filesystem::path app_data_dir);
  static std::shared_ptr<PackageCenterState> new_with_app_data(VexoctlCommand command,
                                                               std::filesystem::path app_data_dir);

  const VexoctlCommand& vexoctl() const { return command_; }
  const std::filesystem::path& app_data_dir() const { return app_data_dir_; }
  // <root>/bin, <root>/zeph/target/debug or <root>/zeph/target/release/vexo-runtime-host, the
  // first that is a regular file, else the bare name.
  const std::filesystem::path& runtime_host_executable() const { return runtime_host_; }

  // Stores the runtime host's address and RPC token when both are non-blank.
  std::expected<void, std::string> attach_runtime_control(
      std::string_view address, std::string_view token,
      std::function<std::optional<std::string>()> stopped = {});
  std::optional<RuntimeControl> runtime_control() const;

  // --- Picker grants ---------------------------------------------------------------------------
  std::expected<void, std::string> approve_workspace(const std::filesystem::path& path);
  std::expected<void, std::string> approve_input(const std::filesystem::path& path);
  // `workspace` is canonical (canonical_workspace).
  std::expected<void, std::string> require_approved_workspace(
      const std::filesystem::path& workspace) const;
  // The canonical workspace named by a command's text, granted: the grant decides first, so an
  // ungranted text is refused alike whatever is at it (granted_directory).
  std::expected<std::filesystem::path, std::string> approved_workspace(std::string_view text) const;
  // The real path of a granted input file named by any spelling, nullopt for no text; `what`
  // names the file in messages ("package policy", ...).
  std::expected<std::optional<std::filesystem::path>, std::string> require_approved_input(
      const std::optional<std::string>& path, std::string_view what) const;

  // The artifact folders and signing key files granted for publication, each behind its own
  // mutex; never held together.
  GrantSet& publication_source_grants() { return publication_source_grants_; }
  GrantSet& publication_key_grants() { return publication_key_grants_; }
  // The publisher credential grants of the process, behind their own mutex.
  PublisherCredentials& registry_credentials() { return registry_credentials_; }
  // The new folders granted for registry artifact installations.
  GrantSet& registry_destination_grants() { return registry_destination_grants_; }

  // The source project roots opened in Code. Its mutex also serializes every save of a source
  // file and every template check or sync, so it is taken before any job's mutex.
  struct SourceProjectGrants {
    std::mutex mutex;
    std::set<std::filesystem::path> roots;
  };
  SourceProjectGrants& source_project_grants() { return source_project_grants_; }

  // --- The operation gate and the relaunch flag -------------------------------------------------
  // A read guard of the gate, refused once the relaunch flag is set.
  asio::awaitable<std::expected<OperationGate::Guard, std::string>> begin_process_operation();
  OperationGate& operation_gate() { return gate_; }
  bool relaunch_requested() const { return relaunch_.load(std::memory_order_acquire); }
  // One way: set once by the relaunch preparation, never cleared.
  void set_relaunch_flag() { relaunch_.store(true, std::memory_order_release); }

  // --- Jobs
  // ----------------------------------------------------------------------------------------
  // Refuses a setup installation while a model removal is marked (see begin_model_removal).
  std::expected<void, std::string> insert_job(std::shared_ptr<JobEntry> job);
  JobRegistry& jobs() { return jobs_; }
  const JobRegistry& jobs() const { return jobs_; }
  // "{prefix}-{milliseconds}-{number}" with the next number of the job sequence.
  std::string next_job_id(std::string_view prefix, const Clock& clock);
  // Takes the next number of the job sequence.
  std::uint64_t take_job_number() { return job_sequence_.fetch_add(1); }

  // The turns of the workspace runtime, in this order: an activation or a deactivation from
  // start to end, and one readiness check. A command's call waits for its turn as a call
  // (call_turn: bounded by the queue, refused beyond it, its way in's place given back while it
  // waits), work that is no call of its own (the relaunch preparation, the start-up restore, a
  // job's or a save's reactivation) as a task (task_turn); either waits holding no thread.
  const std::shared_ptr<TurnQueue>& activation_queue() const { return activation_queue_; }
  const std::shared_ptr<TurnQueue>& runtime_check_queue() const { return runtime_check_queue_; }

  // The turns on the runtime intent of one canonical workspace: reading, reconciling and writing
  // its intent file is one turn (in_intent_turn), so that two writers cannot lose each other's
  // update, and one that waits for its turn is a suspended task, holding no thread. A leaf: the
  // work of a turn waits for nothing else. Kept while anyone holds or awaits a turn of it.
  std::shared_ptr<TurnQueue> runtime_intent_queue(const std::filesystem::path& workspace);

  // --- The activation supervisor ----------------------------------------------------------------
  // The activation status of a canonical workspace whose catalog digest is now
  // `current_digest` (none without a catalog). Takes only the supervisor mutex; never fails.
  PackageCenterActivationStatus activation_status(const std::filesystem::path& workspace,
                                                  const std::optional<std::string>& current_digest);
  // Runs `use` on the supervisor under its mutex; keep the work short and never wait in it.
  template <class F>
  decltype(auto) with_activation_supervisor(F&& use) {
    std::lock_guard lock(supervisor_mutex_);
    return std::forward<F>(use)(supervisor_);
  }

  // --- Setup's outside world ---------------------------------------------------------------------
  // The certificate authorities Setup's HTTPS requests trust in place of the system store; none
  // (the system store) unless a test puts its own there.
  void set_setup_ca_file(std::optional<std::string> file);
  std::optional<std::string> setup_ca_file() const;
  // The program that opens publisher links: xdg-open unless a test names another.
  void set_setup_link_opener(std::filesystem::path opener);
  std::filesystem::path setup_link_opener() const;

  // --- Setup's model removal -------------------------------------------------------------------
  // Marks a model removal once no job of any operation is active, else the active-operation
  // text. The check and the mark happen together with respect to insert_job, so an installation
  // cannot register between them and write into the directory being removed; it is refused
  // until end_model_removal. The removal mutex comes before the job registry's.
  std::expected<void, std::string> begin_model_removal();
  void end_model_removal();

  void add_relaunch_warning(std::string warning);
  std::vector<std::string> relaunch_warnings() const;

  // Stops the worker of the active activation and drops its handle; the activation itself stays.
  std::expected<void, std::string> shutdown_activation_worker_observable();
  // The same with a failure only logged.
  void shutdown_activation_worker();
  // Signals every active job of the authoring area (setup's artifact installation, code
  // authoring, publication) and waits up to five seconds for all to reach a final phase.
  std::expected<void, std::string> shutdown_source_development();

  // --- Acquisitions ---------------------------------------------------------------------------
  // Reserves a package slot directory for one acquisition, from its plan to its job's end, so
  // that no other acquisition writes into it or removes it; false when one already holds it.
  bool reserve_package_directory(const std::filesystem::path& directory);
  void release_package_directory(const std::filesystem::path& directory);

  // The turns of the development workspace preparations: one holds its turn from start to end,
  // so that one is prepared at a time in the process; a call waits for it as a call (call_turn).
  // Taken after the read side of the operation gate.
  const std::shared_ptr<TurnQueue>& development_queue() const { return development_queue_; }

 private:
  VexoctlCommand command_;
  std::filesystem::path runtime_host_;
  std::filesystem::path app_data_dir_;
  mutable std::mutex runtime_mutex_;
  std::optional<RuntimeControl> runtime_control_;
  GrantSet approved_workspaces_;
  GrantSet approved_inputs_;
  OperationGate gate_;
  std::atomic<bool> relaunch_{false};
  std::atomic<std::uint64_t> job_sequence_{1};
  JobRegistry jobs_;
  const std::shared_ptr<TurnQueue> activation_queue_ =
      std::make_shared<TurnQueue>(std::string(kActivationTurnName));
  const std::shared_ptr<TurnQueue> runtime_check_queue_ =
      std::make_shared<TurnQueue>(std::string(kRuntimeCheckTurnName));
  TurnQueues intent_queues_;
  std::mutex supervisor_mutex_;
  PackageCenterActivationSupervisor supervisor_;
  mutable std::mutex warnings_mutex_;
  std::vector<std::string> relaunch_warnings_;
  mutable std::mutex setup_mutex_;
  std::optional<std::string> setup_ca_file_;
  std::optional<std::filesystem::path> setup_link_opener_;
  GrantSet publication_source_grants_{kMaxPublicationGrants, kTooManyGrantsText};
  GrantSet publication_key_grants_{kMaxPublicationGrants, kTooManyGrantsText};
  std::mutex acquiring_mutex_;
  std::set<std::filesystem::path> acquiring_directories_;
  PublisherCredentials registry_credentials_;
  std::mutex model_removal_mutex_;
  std::size_t model_removals_ = 0;
  GrantSet registry_destination_grants_{kMaxRegistryDestinations, kTooManyRegistryDestinationsText};
  SourceProjectGrants source_project_grants_;
  const std::shared_ptr<TurnQueue> development_queue_ =
      std::make_shared<TurnQueue>(std::string(kDevelopmentTurnName));
};

// Replaces the remembered activation failure, whatever workspace it was for, by a "failed" one
// for `workspace`; the active activation stays as it is.
void record_activation_failure(PackageCenterState& state, const std::filesystem::path& workspace,
                               std::string catalog_digest, std::string message);

// The start-up restore of the previously activated extension workspace, as a detached task on
// the application's runtime. Its outcome never reaches setup; failures are only logged.
void restore_package_center_activation(shell::App& app, std::shared_ptr<PackageCenterState> state);

}  // namespace vexo::desktop::package_center
