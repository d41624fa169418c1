/*
 * Turns a request to install a model or an extension into a background job that runs vexoctl. The
 * request is checked first, and for a model the probed capabilities are written to a temporary
 * file. Then the job is inserted, the install marker written and the task spawned, in that order,
 * and the caller gets the starting snapshot. The task waits for its turn, runs the tool, decodes
 * the receipt from its output and sets the final phase. The capability file has one owner at a
 * time, which passes from the command to the task.
 */
#include "package_center/setup/install_jobs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "package_center/install_progress.hpp"
#include "package_center/setup/capabilities.hpp"
#include "package_center/setup/install_receipt.hpp"
#include "package_center/setup/marker.hpp"
#include "package_center/workspace.hpp"
#include "support/app_paths.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/text.hpp"
#include "vexo/model_core/validate.hpp"

namespace vexo::desktop::package_center::setup {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kModelPrefix = "model:";
constexpr std::string_view kExtensionPrefix = "vexo:";

// ASCII blanks and the no-break space count anywhere in the text. Other Unicode white space is
// found at either end, by checking whether trimming shortens the text.
bool has_white_space(std::string_view text) {
  return text.find_first_of(" \t\n\v\f\r") != std::string_view::npos ||
         trim_unicode_whitespace(text).size() != text.size() ||
         text.find("\u00a0") != std::string_view::npos;
}

// Uses the overload that reports through an error code, so an unusable temporary directory setting
// leads to /tmp instead of an exception.
std::filesystem::path temporary_root() {
  std::error_code error;
  auto root = fs::temp_directory_path(error);
  return error ? fs::path("/tmp") : root;
}

// The setup result at registration: coordinate, registry, workspace (null when absent).
json::Value registered_result(const SetupInstallRequest& request, const SetupRegistry& registry) {
  json::Value result = json::Object{};
  result.set("coordinate", json::Value(request.coordinate));
  result.set("registry", json::to_value(registry));
  result.set("workspace", request.workspace ? json::Value(*request.workspace) : json::Value());
  return result;
}

// Everything the task needs, owned or shared. The task is detached and outlives the command that
// spawned it, so it must hold no reference to that command's locals or arguments.
struct InstallRun {
  std::shared_ptr<PackageCenterState> state;
  asio::any_io_executor pool;
  std::shared_ptr<JobEntry> job;
  CancelReceiver cancellation;
  std::vector<std::string> args;
  fs::path working_directory;
  // Filled for a model, empty for an extension. `args` names this file only by its path, so the
  // owner has to live until the tool has ended.
  std::optional<CapabilityFile> capabilities;
  SetupInstallKind kind = SetupInstallKind::Model;
  // The result as it stood at registration; `complete` copies it and adds the receipt.
  json::Value registered;
};

// Publishes a successful end. The result is built before the job's lock is taken, and the result,
// phase, percentage and message then change together, so a reader can't see a completed job
// without its receipt.
void complete(const InstallRun& run, json::Value receipt) {
  json::Value result = run.registered;
  result.set("receipt", std::move(receipt));
  // "receipt" was added last; sorting puts it between "coordinate" and "registry".
  json::sort_keys(result);
  const auto& app_data = run.state->app_data_dir();
  run.job->with_snapshot([&](PackageCenterJobSnapshot& snapshot) {
    snapshot.setup_result = std::move(result);
    // Under the job's lock, so that no status read sees the job completed with the marker left.
    delete_install_marker(app_data);
    snapshot.phase = PackageCenterJobPhase::Completed;
    snapshot.progress_percent = 100;
    snapshot.message = std::string(run.kind == SetupInstallKind::Model ? kModelInstalledText
                                                                       : kExtensionInstalledText);
  });
}

// Runs one installation to its final phase. Nobody awaits this coroutine, so each outcome it
// handles is recorded in the job: failed, cancelled or completed.
asio::awaitable<void> install_task(InstallRun run) {
  // The guard lives until the coroutine ends, so the process operation covers the tool's run, the
  // decoding of the receipt and the final update.
  auto beginning = run.state->begin_process_operation();
  auto guard = co_await std::move(beginning);
  if (!guard) {
    run.capabilities.reset();
    fail_job(*run.job, std::move(guard.error()));
    co_return;
  }
  // The lookup isn't checked, because registered_result always sets "coordinate" to a string.
  const auto coordinate = run.registered.find("coordinate")->as_string();
  update_job(*run.job, PackageCenterJobPhase::Acquiring, 0,
             fmt::format("Downloading and verifying {}\u2026", coordinate));
  auto running = run_vexoctl_observed(run.pool, run.state->vexoctl(), run.args,
                                      run.working_directory, run.cancellation, run.job);
  auto outcome = co_await std::move(running);
  // The tool has ended: its capability file goes now, before any final phase is shown, so that
  // no status read sees a finished job whose temporary is still on disk.
  run.capabilities.reset();
  if (!outcome) {
    // A stop by the user is told apart from a failure here, so it ends as a cancelled job with its
    // own text and not as an error.
    if (outcome.error().kind == ProcessFailure::Kind::Cancelled) {
      cancel_job(*run.job, std::string(kDownloadStoppedText));
    } else {
      fail_job(*run.job, setup_install_failure(outcome.error()));
    }
    co_return;
  }
  // A normal exit of the tool is not enough: without a readable receipt the job fails.
  auto receipt = decode_install_receipt(outcome->stdout_text);
  if (!receipt) {
    fail_job(*run.job, std::move(receipt.error()));
    co_return;
  }
  complete(run, std::move(*receipt));
}

}  // namespace

std::expected<SetupInstallKind, std::string> classify_setup_coordinate(
    std::string_view coordinate) {
  if (coordinate.size() >= kModelPrefix.size() && coordinate.starts_with(kModelPrefix)) {
    auto parsed = model::ModelCoordinate::parse(coordinate);
    if (!parsed) return std::unexpected(parsed.error().text());
    return SetupInstallKind::Model;
  }
  if (!coordinate.starts_with(kExtensionPrefix) || coordinate.find('@') == std::string_view::npos ||
      coordinate.size() > kExtensionCoordinateMaxBytes || has_white_space(coordinate)) {
    return std::unexpected(std::string(kInexactExtensionText));
  }
  return SetupInstallKind::Extension;
}

// Puts the content in a file inside a new private directory and returns the owner of both. The
// file is closed on return; the directory stays until the owner is destroyed.
std::expected<CapabilityFile, std::string> CapabilityFile::write(std::string_view content) {
  std::string pattern = (temporary_root() / ".tmpXXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and it
  // creates the directory for the current user alone.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(os_error_text(errno));
  // Ownership starts before the file is opened, so each error return below also removes the
  // directory.
  CapabilityFile owner{fs::path(pattern)};
  const auto path = owner.path();
  // O_EXCL and O_NOFOLLOW make the call fail if something already has that name, links included;
  // 0600 keeps the content from other users.
  files::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(os_error_text(errno));
  if (auto written = files::write_all(file, as_bytes(content)); !written) {
    return std::unexpected(files_error_text(written.error()));
  }
  return owner;
}

CapabilityFile::~CapabilityFile() {
  // An empty path means there is nothing to remove.
  if (directory_.empty()) return;
  // Removal errors are dropped: a destructor is noexcept by default, so an exception from here
  // would end the program.
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

// Builds the tool's argument list, one element per value, so spaces in a path don't split it. A
// model gives "--json model install <coordinate>", the registry options, then "--capabilities" and
// "--node-state"; an extension gives "package" in place of "model" and ends with "--workspace".
// `target` is therefore the node state for one kind and the workspace for the other.
std::vector<std::string> setup_install_arguments(SetupInstallKind kind, std::string_view coordinate,
                                                 const SetupRegistry& registry,
                                                 const fs::path& registry_state,
                                                 const std::optional<fs::path>& capabilities,
                                                 const fs::path& target) {
  const bool model = kind == SetupInstallKind::Model;
  std::vector<std::string> args = {"--json",     model ? "model" : "package",
                                   "install",    std::string(coordinate),
                                   "--ns",       registry.origin,
                                   "--ns-pin",   registry.pinned_fingerprint,
                                   "--ns-state", path_text(registry_state)};
  if (model) {
    // Without a capability file the option would get an empty path; start_setup_install creates
    // one for each model before it gets here.
    args.insert(args.end(), {"--capabilities", path_text(capabilities.value_or(fs::path())),
                             "--node-state", path_text(target)});
  } else {
    args.insert(args.end(), {"--workspace", path_text(target)});
  }
  return args;
}

// Combines the tool's error output with a fallback text from the runner and leaves the final
// wording to install_failure_text.
std::string setup_install_failure(const ProcessFailure& failure) {
  const auto& stderr_text = failure.output.stderr_text;
  // The runner's own text quotes the last line, which may be a progress record: then only its
  // general form is shown.
  const std::string runner =
      failure_detail(stderr_text)
          ? fmt::format("Package operation failed: {}", kDefaultFailureDetail)
          : failure.message;
  return install_failure_text(stderr_text, runner);
}

namespace {

// What the checks before the probe establish.
struct CheckedRequest {
  SetupRegistry registry;
  SetupInstallKind kind = SetupInstallKind::Model;
  // For a model this and the next member stay empty until start_setup_install fills them, after
  // the probe.
  fs::path target;             // the workspace of an extension
  fs::path working_directory;  // likewise
};

// Runs the checks that need no tool, in order: the selected registry, the registry the caller
// expected, the coordinate, then the workspace. The first failure ends it, and nothing has been
// created by then.
std::expected<CheckedRequest, std::string> check_request(const PackageCenterState& state,
                                                         const SetupInstallRequest& request) {
  auto registry = read_registry(state.app_data_dir());
  if (!registry) return std::unexpected(std::move(registry.error()));
  // Guards against a selection that changed after the caller last saw it; a request that names no
  // registry skips this.
  if (request.expected_registry) {
    if (auto same = ensure_selected_registry(*registry, *request.expected_registry); !same) {
      return std::unexpected(std::move(same.error()));
    }
  }
  auto kind = classify_setup_coordinate(request.coordinate);
  if (!kind) return std::unexpected(std::move(kind.error()));
  CheckedRequest checked{std::move(*registry), *kind, {}, {}};
  // A model returns before the workspace checks, so a missing workspace is no error for it.
  if (*kind == SetupInstallKind::Model) return checked;
  if (!request.workspace) return std::unexpected(std::string(kNoExtensionFolderText));
  auto workspace = state.approved_workspace(*request.workspace);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  // The approved path is used from here on, not the text of the request.
  checked.target = *workspace;
  checked.working_directory = *workspace;
  return checked;
}

// Registration, the marker and the job task. A plain function, so that the command's coroutine
// stays small: g++ 12 reports its frame's allocation and release as mismatched otherwise.
std::expected<PackageCenterJobSnapshot, std::string> register_install(
    shell::App& app, const std::shared_ptr<PackageCenterState>& state,
    const SetupInstallRequest& request, CheckedRequest checked,
    std::optional<CapabilityFile> capability_file, const Clock& clock) {
  const auto& app_data = state->app_data_dir();
  const bool model = checked.kind == SetupInstallKind::Model;
  const auto registry_state =
      registry_state_path(app_data, checked.registry, model ? "models" : "packages");
  // Built while `checked` and `capability_file` are still whole; both are moved from when the task
  // is spawned.
  auto args = setup_install_arguments(
      checked.kind, request.coordinate, checked.registry, registry_state,
      capability_file ? std::optional<fs::path>(capability_file->path()) : std::nullopt,
      checked.target);
  auto registered = registered_result(request, checked.registry);

  PackageCenterJobSnapshot initial;
  initial.id = state->next_job_id("setup", clock);
  initial.operation = PackageCenterJobOperation::SetupInstallation;
  initial.message = fmt::format("Preparing {}\u2026", request.coordinate);
  initial.setup_result = registered;
  auto [job, cancellation] = new_job(initial);
  // Inserted before the marker is written, so a refused job leaves no marker behind. On this
  // return and the next one, the capability file goes with its owner.
  if (auto inserted = state->insert_job(job); !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  if (auto marked = write_install_marker(app_data, registered); !marked) {
    // The job is already in the state but no task will run it, so it must be failed here or it
    // would stay unfinished. The error is copied for the job and then moved to the caller.
    fail_job(*job, marked.error());
    return std::unexpected(std::move(marked.error()));
  }
  // From here the task owns the capability file and a share of the state and the job. The
  // initializers follow the order of InstallRun's members, so a member added in the middle shifts
  // them.
  asio::co_spawn(
      app.runtime(),
      install_task(InstallRun{state, app.blocking(), job, std::move(cancellation), std::move(args),
                              std::move(checked.working_directory), std::move(capability_file),
                              checked.kind, std::move(registered)}),
      asio::detached);
  // The snapshot as registered; the job itself may already have moved on.
  return initial;
}

}  // namespace

// The parameters are references used after a suspension, so the caller must keep them alive until
// this coroutine ends, as the command does by awaiting it.
asio::awaitable<std::expected<PackageCenterJobSnapshot, std::string>> start_setup_install(
    shell::App& app, const std::shared_ptr<PackageCenterState>& state,
    const SetupInstallRequest& request, const Clock& clock) {
  auto checked = check_request(*state, request);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  std::optional<CapabilityFile> capability_file;
  if (checked->kind == SetupInstallKind::Model) {
    // Only a model needs the probe. If it fails, the request ends before a job or marker exists.
    auto probing = capabilities(app.blocking(), *state);
    auto probe = co_await std::move(probing);
    if (!probe) co_return std::unexpected(std::move(probe.error()));
    auto file = CapabilityFile::write(json::to_compact(*probe));
    if (!file) co_return std::unexpected(std::move(file.error()));
    capability_file.emplace(std::move(*file));
    // Completes what check_request left open for a model: it installs into the node state and runs
    // from the tool's own working directory, where an extension uses its workspace for both.
    checked->target = node_state_path(state->app_data_dir());
    checked->working_directory = state->vexoctl().working_directory;
  }
  co_return register_install(app, state, request, std::move(*checked), std::move(capability_file),
                             clock);
}

}  // namespace vexo::desktop::package_center::setup
