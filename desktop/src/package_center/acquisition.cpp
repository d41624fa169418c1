#include "package_center/acquisition.hpp"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "package_center/field_rules.hpp"
#include "package_center/installed_packages.hpp"
#include "package_center/intent_turn.hpp"
#include "package_center/projection.hpp"
#include "package_center/runner.hpp"
#include "package_center/runtime_intent.hpp"
#include "package_center/state.hpp"
#include "package_center/text_result.hpp"
#include "shell/runtime.hpp"
#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/system_error.hpp"

namespace vexo::desktop::package_center {
namespace fs = std::filesystem;
namespace {

bool lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool has_text(const std::optional<std::string>& value) {
  return value && !value->empty();
}

// Step 3: a governed or advisory-bound workspace names its reviewed files.
TextResult<void> check_governance(const PackageCenterAcquisitionRequest& request,
                                  const fs::path& workspace) {
  if (!request.synchronize_workspace) return {};
  auto catalog = read_workspace_catalog_value(workspace);
  if (!catalog) return failure(std::move(catalog.error()));
  if (!*catalog || !(*catalog)->is_object()) return {};
  auto bound = [&](std::string_view key) {
    const json::Value* digest = (*catalog)->find(key);
    return digest != nullptr && !digest->is_null();
  };
  if (bound("policyDigest") && !request.policy_path) {
    return failure(
        "this governed workspace requires its reviewed package policy before acquisition "
        "synchronization");
  }
  if (bound("advisoryDigest") && !request.advisories_path) {
    return failure(
        "this advisory-bound workspace requires its reviewed advisory snapshot before "
        "acquisition synchronization");
  }
  return {};
}

std::vector<PackageCenterProjectionRequest> projection_list(
    const PackageCenterAcquisitionRequest& request) {
  if (!request.exports.empty()) return request.exports;
  PackageCenterProjectionRequest single;
  single.module = request.module;
  single.library = request.library;
  single.upstream_export = request.upstream_export;
  single.call_style = request.call_style;
  single.vexo_export = request.vexo_export;
  single.parameters = request.parameters;
  single.result_type = request.result_type;
  single.execution = "pure";
  single.result_adapter = "direct";
  return {std::move(single)};
}

TextResult<void> check_worker_credentials(
    const std::vector<PackageCenterWorkerCredentialRequest>& credentials,
    const std::vector<PackageCenterProjectionRequest>& projections) {
  if (credentials.size() > kMaxWorkerCredentials) {
    return failure("Package Center accepts at most 16 worker credential profiles");
  }
  std::set<std::string, std::less<>> requested;
  for (const auto& projection : projections) {
    requested.insert(projection.capabilities.begin(), projection.capabilities.end());
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& credential : credentials) {
    if (auto ok = validate_package_center_network_capability(credential.capability); !ok) {
      return ok;
    }
    if (!requested.contains(credential.capability)) {
      return failure(
          fmt::format("worker credential capability `{}` is not requested by a selected "
                      "action",
                      credential.capability));
    }
    if (!seen.insert(credential.capability).second) {
      return failure(
          fmt::format("worker credential capability `{}` is repeated", credential.capability));
    }
    if (!valid_runtime_variable(credential.variable)) {
      return failure(fmt::format(
          "worker credential variable `{}` is not a valid non-Vexo environment-variable name",
          credential.variable));
    }
    if (credential.scheme == "bearer") {
      if (credential.header) return failure("bearer worker credentials must not specify a header");
    } else if (credential.scheme == "api_key") {
      if (!credential.header || !admitted_runtime_api_key_header(*credential.header)) {
        return failure("api_key worker credentials require an admitted API-key header");
      }
    } else {
      return failure("worker credential scheme must be `bearer` or `api_key`");
    }
  }
  return {};
}

TextResult<void> check_ecosystem(const PackageCenterAcquisitionRequest& request,
                                 const std::vector<PackageCenterProjectionRequest>& projections) {
  auto all_have = [&](auto member) {
    for (const auto& projection : projections) {
      if (!has_text(projection.*member)) return false;
    }
    return true;
  };
  const std::string& ecosystem = request.ecosystem;
  if (ecosystem == "nuget" && !all_have(&PackageCenterProjectionRequest::module)) {
    return failure("NuGet acquisition requires a fully-qualified type in Module");
  }
  if (ecosystem == "maven" && !all_have(&PackageCenterProjectionRequest::module)) {
    return failure("Maven acquisition requires a fully-qualified JVM class in Module");
  }
  if (ecosystem != "vcpkg") {
    if (request.allow_build_scripts)
      return failure("build-script authority is available only for vcpkg");
    return {};
  }
  if (!all_have(&PackageCenterProjectionRequest::module) ||
      !all_have(&PackageCenterProjectionRequest::library)) {
    return failure("vcpkg acquisition requires both Header and pkg-config library");
  }
  if (!request.baseline || request.baseline->size() != 40 || !lower_hex(*request.baseline)) {
    return failure("vcpkg acquisition requires a lowercase 40-hex baseline");
  }
  if (!request.allow_build_scripts) {
    return failure("vcpkg acquisition requires explicit port-build authority");
  }
  return {};
}

// Step 12: any entry at the slot path, a dangling link included, is a slot in use; the test
// never follows a link, so `--output` can never be led through one.
TextResult<void> check_slot_free(const fs::path& slot_directory, std::string_view slot) {
  struct stat status {};
  if (::lstat(slot_directory.c_str(), &status) == 0 || errno != ENOENT) {
    return failure(fmt::format("package slot {} already exists", slot));
  }
  return {};
}

TextResult<ProjectionSetFile> write_projection_set(
    const std::vector<PackageCenterProjectionRequest>& projections) {
  json::Array rendered;
  for (const auto& projection : projections) {
    auto value = package_center_projection_value(projection);
    if (!value) return failure(std::move(value.error()));
    rendered.push_back(std::move(*value));
  }
  json::Value document = json::Object{};
  document.set("exports", json::Value(std::move(rendered)));
  document.set("schemaVersion", json::Value(1));

  std::error_code error;
  fs::path directory = fs::temp_directory_path(error);
  if (error) return failure(fmt::format("create package projection set: {}", error.message()));
  std::string name_template =
      (directory / (std::string(kProjectionFilePrefix) + "XXXXXX.json")).string();
  const int fd = ::mkstemps(name_template.data(), 5);
  if (fd < 0) {
    return failure(fmt::format("create package projection set: {}", os_error_text(errno)));
  }
  files::Fd file(fd);
  ProjectionSetFile owned{fs::path(name_template)};
  if (auto written = files::write_all(file, as_bytes(json::write_pretty(document))); !written) {
    return failure(
        fmt::format("write package projection set: {}", files_error_text(written.error())));
  }
  if (auto synced = files::sync(file); !synced) {
    return failure(
        fmt::format("persist package projection set: {}", files_error_text(synced.error())));
  }
  return owned;
}

std::vector<std::string> add_arguments(const PackageCenterAcquisitionRequest& request,
                                       const fs::path& slot_directory,
                                       const std::optional<ProjectionSetFile>& projection_file) {
  const bool single = !projection_file.has_value();
  std::vector<std::string> args = {"--json",           "package",  "add",
                                   request.coordinate, "--output", path_text(slot_directory)};
  if (single) {
    args.insert(args.end(), {"--export", request.upstream_export, "--result", request.result_type});
  } else {
    args.insert(args.end(), {"--projections", path_text(projection_file->path())});
  }
  push_option(args, "--name", request.package_name);
  if (single) {
    push_option(args, "--module", request.module);
    push_option(args, "--library", request.library);
    push_option(args, "--as", request.vexo_export);
  }
  push_option(args, "--baseline", request.baseline);
  push_option(args, "--registry", request.registry_url);
  push_option(args, "--credential-env", request.registry_credential_env);
  push_option(args, "--registry-user", request.registry_username);
  if (single) {
    for (const auto& parameter : request.parameters) {
      args.insert(args.end(), {"--parameter", parameter});
    }
  }
  if (request.ecosystem == "vcpkg") args.emplace_back("--allow-build-scripts");
  return args;
}

}  // namespace

ProjectionSetFile::ProjectionSetFile(ProjectionSetFile&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

ProjectionSetFile& ProjectionSetFile::operator=(ProjectionSetFile&& other) noexcept {
  if (this != &other) {
    ProjectionSetFile discarded(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

ProjectionSetFile::~ProjectionSetFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::string import_alias(std::string_view slot) {
  std::string alias;
  for (char c : slot) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    alias.push_back(keep ? c : '_');
  }
  if (!alias.empty() && alias.front() >= '0' && alias.front() <= '9') alias.insert(0, "package_");
  return alias;
}

TextResult<AcquisitionPlan> build_acquisition_plan(const PackageCenterAcquisitionRequest& request) {
  auto workspace = canonical_workspace(request.workspace);
  if (!workspace) return failure(std::move(workspace.error()));
  if (request.advisories_path && !request.policy_path) {
    return failure("a workspace advisory snapshot requires its reviewed package policy");
  }
  if (auto ok = check_governance(request, *workspace); !ok) return failure(std::move(ok.error()));
  if (auto ok = validate_ecosystem_coordinate(request.ecosystem, request.coordinate); !ok) {
    return failure(std::move(ok.error()));
  }
  if (request.ecosystem == "gem") {
    return failure(
        "RubyGems acquisition remains disabled while the private CRuby relocation and sandbox "
        "vertical is being certified; search and exact-release preflight remain available");
  }
  if (auto ok = validate_slot(request.slot); !ok) return failure(std::move(ok.error()));
  if (request.exports.size() > kMaxProjectedExports) {
    return failure("Package Center accepts 1..=64 projected exports per package");
  }
  const auto projections = projection_list(request);
  if (auto ok = validate_projected_exports(request.ecosystem, projections); !ok) {
    return failure(std::move(ok.error()));
  }
  if (auto ok = check_worker_credentials(request.worker_credentials, projections); !ok) {
    return failure(std::move(ok.error()));
  }
  if (request.package_name) {
    if (auto ok =
            validate_field(*request.package_name, "Vexo package name", kPackageNameMaxBytes, false);
        !ok) {
      return failure(std::move(ok.error()));
    }
  }
  if (request.baseline) {
    if (auto ok = validate_field(*request.baseline, "baseline", kBaselineMaxBytes, false); !ok) {
      return failure(std::move(ok.error()));
    }
  }
  if (auto ok = check_ecosystem(request, projections); !ok) return failure(std::move(ok.error()));
  const fs::path slot_directory = *workspace / ".vexo" / "packages" / request.slot;
  if (auto ok = check_slot_free(slot_directory, request.slot); !ok) {
    return failure(std::move(ok.error()));
  }
  std::optional<ProjectionSetFile> projection_file;
  if (!request.exports.empty()) {
    auto written = write_projection_set(projections);
    if (!written) return failure(std::move(written.error()));
    projection_file.emplace(std::move(*written));
  }
  auto setup =
      package_center_runtime_setup(request.ecosystem, projections, request.worker_credentials,
                                   *workspace, slot_directory, request.synchronize_workspace);
  if (!setup) return failure(std::move(setup.error()));
  AcquisitionPlan plan;
  plan.arguments = add_arguments(request, slot_directory, projection_file);
  plan.workspace = *workspace;
  plan.package_directory = slot_directory;
  plan.coordinate = request.coordinate;
  plan.import_alias = import_alias(request.slot);
  plan.runtime_setup = std::move(*setup);
  plan.worker_credentials = request.worker_credentials;
  plan.policy_path = request.policy_path;
  plan.advisories_path = request.advisories_path;
  plan.projection_file = std::move(projection_file);
  plan.synchronize_workspace = request.synchronize_workspace;
  return plan;
}

// --- The acquisition job ------------------------------------------------------------------------

namespace {

constexpr std::uint8_t kAcquiringPercent = 10;
constexpr std::uint8_t kVerifyingPercent = 72;
constexpr std::uint8_t kSynchronizingPercent = 88;
constexpr std::string_view kVerifyingText =
    "Verifying locks, capsule, and supply chain offline\u2026";
constexpr std::string_view kSynchronizingText =
    "Synchronizing the deterministic workspace catalog\u2026";
constexpr std::string_view kWorkspaceMovedText =
    "Package Center workspace changed while the acquisition was being planned";

// A package directory held by one acquisition from before its plan to its job's end.
class SlotReservation {
 public:
  SlotReservation(std::shared_ptr<PackageCenterState> state, fs::path directory)
      : state_(std::move(state)), directory_(std::move(directory)) {}
  SlotReservation(SlotReservation&& other) noexcept = default;
  SlotReservation& operator=(SlotReservation&&) = delete;
  ~SlotReservation() {
    if (state_) state_->release_package_directory(directory_);
  }

 private:
  std::shared_ptr<PackageCenterState> state_;
  fs::path directory_;
};

std::vector<std::string> verification_tail(std::vector<std::string> args,
                                           const AcquisitionPlan& plan) {
  auto as_path = [](const std::optional<std::string>& text) -> std::optional<fs::path> {
    if (!text) return std::nullopt;
    return fs::path(*text);
  };
  push_path_option(args, "--policy", as_path(plan.policy_path));
  push_path_option(args, "--advisories", as_path(plan.advisories_path));
  return args;
}

// One run of the job: its output, or none when the job ended with it (cancelled or failed, the
// slot removed).
asio::awaitable<std::optional<ProcessOutput>> run_step(
    const VexoctlCommand& command, asio::any_io_executor pool, const AcquisitionPlan& plan,
    std::vector<std::string> args, const JobEntry& job, const CancelReceiver& cancellation) {
  auto running = run_vexoctl(pool, command, std::move(args), plan.workspace, cancellation);
  auto outcome = co_await std::move(running);
  if (outcome) {
    append_log(job, outcome->stdout_text, outcome->stderr_text);
    co_return std::move(*outcome);
  }
  if (outcome.error().kind == ProcessFailure::Kind::Cancelled) {
    auto cleaning = cleanup_acquired_output_on(pool, job, plan.package_directory);
    co_await std::move(cleaning);
    cancel_job(job);
    co_return std::nullopt;
  }
  append_log(job, outcome.error().output.stdout_text, outcome.error().output.stderr_text);
  auto cleaning = cleanup_acquired_output_on(pool, job, plan.package_directory);
  co_await std::move(cleaning);
  fail_job(job, std::move(outcome.error().message));
  co_return std::nullopt;
}

// A failed synchronization: the slot is gone, so one more synchronization that nothing can
// cancel gives the workspace its catalog without the package again.
asio::awaitable<void> restore_catalog(const VexoctlCommand& command, asio::any_io_executor pool,
                                      const AcquisitionPlan& plan, std::vector<std::string> args,
                                      const JobEntry& job, ProcessFailure failure) {
  append_log(job, failure.output.stdout_text, failure.output.stderr_text);
  auto cleaning = cleanup_acquired_output_on(pool, job, plan.package_directory);
  co_await std::move(cleaning);
  const CancelReceiver never;
  auto restoring = run_vexoctl(pool, command, std::move(args), plan.workspace, never);
  auto restored = co_await std::move(restoring);
  if (restored) {
    append_log(job, restored->stdout_text, restored->stderr_text);
    fail_job(job, std::move(failure.message));
  } else if (restored.error().kind == ProcessFailure::Kind::Cancelled) {
    fail_job(job, fmt::format("{}. Restoring the prior workspace catalog was unexpectedly "
                              "cancelled",
                              failure.message));
  } else {
    append_log(job, restored.error().output.stdout_text, restored.error().output.stderr_text);
    fail_job(job, fmt::format("{}. Restoring the prior workspace catalog also failed: {}",
                              failure.message, restored.error().message));
  }
}

asio::awaitable<void> reactivate(std::shared_ptr<PackageCenterState> state,
                                 asio::any_io_executor pool, const fs::path& workspace,
                                 const JobEntry& job, ActivationLimits limits) {
  auto activating = reactivate_if_active(*state, pool, workspace, limits);
  auto activated = co_await std::move(activating);
  if (activated) co_return;
  const std::string line =
      fmt::format("Package acquisition completed, but managed extension reactivation failed: {}",
                  activated.error());
  append_log(job, line, {});
  auto digesting = shell::run_blocking(pool, [&] { return workspace_catalog_digest(workspace); });
  auto digest = co_await std::move(digesting);
  record_activation_failure(
      *state, workspace, digest && *digest ? **digest : std::string(),
      fmt::format("Package acquisition completed, but managed reactivation failed: {}",
                  activated.error()));
}

asio::awaitable<void> run_acquisition(VexoctlCommand command,
                                      std::shared_ptr<PackageCenterState> state,
                                      std::shared_ptr<JobEntry> job, AcquisitionPlan plan,
                                      CancelReceiver cancellation, SlotReservation reservation,
                                      asio::any_io_executor pool, ActivationLimits limits) {
  (void)reservation;
  auto preparing =
      shell::run_blocking(pool, [&] { return prepare_package_directory(plan.workspace); });
  if (auto prepared = co_await std::move(preparing); !prepared) {
    fail_job(*job, fmt::format("prepare workspace package directory: {}", prepared.error()));
    co_return;
  }
  update_job(*job, PackageCenterJobPhase::Acquiring, kAcquiringPercent,
             fmt::format("Resolving and building {}\u2026", plan.coordinate));
  auto adding = run_step(command, pool, plan, plan.arguments, *job, cancellation);
  auto added = co_await std::move(adding);
  if (!added) co_return;
  auto reference = decode_package_reference(added->stdout_text);
  if (!reference) {
    auto cleaning = cleanup_acquired_output_on(pool, *job, plan.package_directory);
    co_await std::move(cleaning);
    fail_job(*job, std::move(reference.error()));
    co_return;
  }

  update_job(*job, PackageCenterJobPhase::Verifying, kVerifyingPercent,
             std::string(kVerifyingText));
  auto verifying = run_step(
      command, pool, plan,
      verification_tail({"--json", "package", "verify", path_text(plan.package_directory)}, plan),
      *job, cancellation);
  if (!co_await std::move(verifying)) co_return;

  PackageCenterRuntimeSetup setup = plan.runtime_setup;
  if (plan.synchronize_workspace) {
    update_job(*job, PackageCenterJobPhase::Synchronizing, kSynchronizingPercent,
               std::string(kSynchronizingText));
    const auto sync_args = verification_tail(
        {"--json", "package", "workspace", "sync", path_text(plan.workspace)}, plan);
    auto syncing = run_vexoctl(pool, command, sync_args, plan.workspace, cancellation);
    auto synced = co_await std::move(syncing);
    if (!synced && synced.error().kind == ProcessFailure::Kind::Cancelled) {
      auto cleaning = cleanup_acquired_output_on(pool, *job, plan.package_directory);
      co_await std::move(cleaning);
      cancel_job(*job);
      co_return;
    }
    if (!synced) {
      auto restoring =
          restore_catalog(command, pool, plan, sync_args, *job, std::move(synced.error()));
      co_await std::move(restoring);
      co_return;
    }
    append_log(*job, synced->stdout_text, synced->stderr_text);
    auto persisting = persist_acquisition_runtime_intent(
        *state, pool, plan.workspace, plan.package_directory, plan.worker_credentials);
    auto persisted = co_await std::move(persisting);
    if (!persisted) {
      fail_job(*job, fmt::format("package was acquired, verified, and synchronized, but its "
                                 "runtime handoff could not be persisted: {}",
                                 persisted.error()));
      co_return;
    }
    setup = std::move(*persisted);
    auto reactivating = reactivate(state, pool, plan.workspace, *job, limits);
    co_await std::move(reactivating);
  }

  PackageCenterAcquisitionResult result{
      plan.coordinate,
      *reference,
      path_text(plan.package_directory),
      fmt::format("USE \"{}\" AS {}", *reference, plan.import_alias),
      plan.synchronize_workspace,
      std::move(setup),
  };
  job->with_snapshot([&](PackageCenterJobSnapshot& snapshot) {
    snapshot.phase = PackageCenterJobPhase::Completed;
    snapshot.progress_percent = 100;
    snapshot.message = std::string(kAcquisitionCompletedText);
    // In the record's own member order, as the front end reads it.
    snapshot.result = json::parse(json::to_compact(result)).value();
  });
}

}  // namespace

TextResult<void> prepare_package_directory(const fs::path& workspace) {
  return ensure_workspace_directory(workspace, workspace / ".vexo" / "packages", kPackageDirLabel,
                                    kPackageDirEscapeText);
}

namespace {

// What the acquired package adds to the intent, read before the intent's turn: the installed
// packages, the catalog's digest (its failure told after the intent's, as it was found), and the
// network capabilities the acquired package asks.
struct AcquiredIntent {
  std::vector<InstalledRuntimePackage> installed;
  TextResult<std::string> digest;
  std::set<std::string> capabilities;
};

TextResult<AcquiredIntent> acquired_intent(const fs::path& workspace,
                                           const fs::path& package_directory) {
  auto catalog = read_workspace_catalog_value(workspace);
  if (!catalog) return failure(std::move(catalog.error()));
  if (!*catalog) return failure("synchronized acquisition omitted the workspace catalog");
  auto installed = installed_runtime_packages(workspace, **catalog);
  if (!installed) return failure(std::move(installed.error()));
  auto directory = resolve_real_path(package_directory);
  if (!directory) {
    return failure(fmt::format("open acquired package for runtime handoff: {}",
                               os_error_text(directory.error())));
  }
  const InstalledRuntimePackage* acquired = nullptr;
  for (const auto& package : *installed) {
    if (package.directory == *directory) acquired = &package;
  }
  if (acquired == nullptr) return failure("workspace catalog omitted the acquired package slot");
  std::set<std::string> capabilities;
  for (const auto& capability : acquired->installed.capabilities) {
    if (capability.starts_with("network:")) capabilities.insert(capability);
  }
  return AcquiredIntent{std::move(*installed), package_center_catalog_digest(**catalog),
                        std::move(capabilities)};
}

// In the workspace's intent turn: the reconciled intent with the acquired package's decisions,
// written.
TextResult<PackageCenterRuntimeIntentFile> write_acquired_intent(
    const fs::path& workspace, AcquiredIntent& acquired,
    const std::vector<PackageCenterWorkerCredentialRequest>& worker_credentials) {
  auto intent = read_runtime_intent(workspace);
  if (!intent) return failure(std::move(intent.error()));
  std::set<std::string, std::less<>> known;
  if (*intent) {
    for (const auto& [capability, profile] : (*intent)->credentials) known.insert(capability);
    for (const auto& [capability, profile] : (*intent)->retired_credentials) {
      known.insert(capability);
    }
  }
  if (!acquired.digest) return failure(std::move(acquired.digest.error()));
  auto reconciled = reconcile_runtime_intent(*intent, *acquired.digest,
                                             workspace_network_capabilities(acquired.installed));
  if (!reconciled) return failure(std::move(reconciled.error()));
  RuntimeCredentialProfiles requested;
  for (const auto& credential : worker_credentials) {
    PackageCenterRuntimeCredentialProfile profile{true, credential.scheme, credential.variable,
                                                  credential.header};
    if (auto ok = validate_runtime_credential_profile(credential.capability, profile); !ok) {
      return failure(std::move(ok.error()));
    }
    requested.emplace(credential.capability, std::move(profile));
  }
  auto& decisions = reconciled->intent.credentials;
  for (const auto& capability : acquired.capabilities) {
    if (auto found = requested.find(capability); found != requested.end()) {
      decisions[capability] = found->second;
    } else if (!known.contains(capability)) {
      decisions[capability] = PackageCenterRuntimeCredentialProfile{true, "none", {}, {}};
    }
  }
  if (auto written = write_runtime_intent(workspace, reconciled->intent); !written) {
    return failure(std::move(written.error()));
  }
  return std::move(reconciled->intent);
}

}  // namespace

asio::awaitable<TextResult<PackageCenterRuntimeSetup>> persist_acquisition_runtime_intent(
    PackageCenterState& state, asio::any_io_executor pool, fs::path workspace,
    fs::path package_directory,
    std::vector<PackageCenterWorkerCredentialRequest> worker_credentials) {
  auto reading =
      shell::run_blocking(pool, [&] { return acquired_intent(workspace, package_directory); });
  auto acquired = co_await std::move(reading);
  if (!acquired) co_return std::unexpected(std::move(acquired.error()));
  auto writing = in_intent_turn(
      IntentTurn::of_step(std::move(pool)), state.runtime_intent_queue(workspace),
      [&] { return write_acquired_intent(workspace, *acquired, worker_credentials); });
  auto intent = co_await std::move(writing);
  if (!intent) co_return std::unexpected(std::move(intent.error()));
  co_return workspace_runtime_setup(workspace, acquired->installed,
                                    runtime_credential_variable_map(*intent));
}

TextResult<PackageCenterJobSnapshot> start_package_center_acquisition(
    std::shared_ptr<PackageCenterState> state, asio::any_io_executor runtime,
    asio::any_io_executor pool, const Clock& clock, PackageCenterAcquisitionRequest request,
    ActivationLimits limits) {
  auto workspace = state->approved_workspace(request.workspace);
  if (!workspace) return failure(std::move(workspace.error()));
  auto policy = state->require_approved_input(request.policy_path, "package policy");
  if (!policy) return failure(std::move(policy.error()));
  if (*policy) request.policy_path = path_text(**policy);
  auto advisories =
      state->require_approved_input(request.advisories_path, "workspace advisory snapshot");
  if (!advisories) return failure(std::move(advisories.error()));
  if (*advisories) request.advisories_path = path_text(**advisories);
  if (request.registry_url && request.ecosystem != "npm" && request.ecosystem != "pypi" &&
      request.ecosystem != "nuget") {
    return failure("custom Package Center registries are supported for npm, PyPI, and NuGet");
  }
  if (auto ok = validate_registry_request(request.registry_url, request.registry_credential_env,
                                          request.registry_username);
      !ok) {
    return failure(std::move(ok.error()));
  }
  // The slot is held from here to the job's end, and taken before the plan tests its folder: a
  // running job's tool may already have made that folder, and a second start for the slot is
  // told that it is being acquired, whatever the first has written. With the slot held, the
  // plan's folder test also sees an acquisition that finished meanwhile.
  const fs::path slot_directory = *workspace / ".vexo" / "packages" / request.slot;
  if (!state->reserve_package_directory(slot_directory)) {
    return failure(fmt::format("package slot {} is already being acquired", request.slot));
  }
  SlotReservation reservation(state, slot_directory);
  auto plan = build_acquisition_plan(request);
  if (!plan) return failure(std::move(plan.error()));
  if (plan->package_directory != slot_directory) {
    // The workspace's path resolved elsewhere between the grant and the plan (a link in it was
    // replaced): the reservation would not hold the folder the tool writes.
    return failure(kWorkspaceMovedText);
  }
  PackageCenterJobSnapshot snapshot;
  snapshot.id = state->next_job_id("package", clock);
  snapshot.operation = PackageCenterJobOperation::Acquisition;
  snapshot.phase = PackageCenterJobPhase::Queued;
  snapshot.message = fmt::format("Queued acquisition of {}.", plan->coordinate);
  return start_job(*state, runtime, std::move(snapshot), [&](auto job, auto cancellation) {
    return run_acquisition(state->vexoctl(), state, std::move(job), std::move(*plan),
                           std::move(cancellation), std::move(reservation), std::move(pool),
                           limits);
  });
}

}  // namespace vexo::desktop::package_center
