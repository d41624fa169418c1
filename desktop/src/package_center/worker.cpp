#include "package_center/worker.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "package_center/runtime_links.hpp"
#include "package_center/state.hpp"
#include "package_center/workspace.hpp"
#include "shell/runtime.hpp"
#include "support/desktop_log.hpp"
#include "vexo/foundation/text.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop::package_center {

namespace {

constexpr std::size_t kWorkerIdMaxCharacters = 24;

void pass_through(std::map<std::string, std::string>& environment, const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) environment[name] = value;
}

}  // namespace

std::string managed_worker_id(const std::optional<std::string>& catalog_digest) {
  std::string id = "desktop-";
  std::size_t kept = 0;
  for (char c : catalog_digest.value_or("workspace")) {
    if (kept == kWorkerIdMaxCharacters) break;
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) continue;
    id += c;
    ++kept;
  }
  return id;
}

std::expected<std::map<std::string, std::string>, std::string> managed_worker_environment(
    const std::filesystem::path& app_data_dir, const PackageCenterRuntimeSetup& setup,
    const std::vector<PackageCenterRuntimeCredential>& credentials, bool backbone,
    const std::optional<std::string>& worker_id) {
  std::map<std::string, std::string> environment;
  for (auto name : kPassedThroughVariables) pass_through(environment, std::string(name));
  for (const auto& [name, value] : setup.shared_environment) environment[name] = value;
  for (const auto& [name, value] : setup.worker_environment) environment[name] = value;
  auto links = runtime_links_environment(app_data_dir);
  if (!links) return std::unexpected(std::move(links.error()));
  for (auto& [name, value] : *links) environment[name] = std::move(value);
  if (backbone) {
    environment["VEXO_BACKBONE_MODE"] = "disk";
    environment["VEXO_BACKBONE_STATE_DIR"] = (app_data_dir / "backbone").string();
    environment["VEXO_BACKBONE_JOBS_ENABLED"] = "1";
  }
  if (worker_id) environment["VEXO_EXTENSION_WORKER_ID"] = *worker_id;
  for (const auto& credential : credentials) {
    if (credential.scheme == "none" || !credential.variable) continue;
    pass_through(environment, *credential.variable);
  }
  return environment;
}

namespace {

Command worker_command(const std::filesystem::path& program, const std::filesystem::path& workspace,
                       std::map<std::string, std::string> environment) {
  Command command(program.string());
  command.arg("extension-worker");
  command.working_directory = workspace.string();
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = Stdio::Null;
  command.stderr_mode = Stdio::Null;
  command.clear_env = true;
  for (auto& [name, value] : environment) command.set_env(name, std::move(value));
  return command;
}

}  // namespace

std::expected<Child, std::string> spawn_managed_extension_worker(
    const std::filesystem::path& program, const std::filesystem::path& app_data_dir,
    const std::filesystem::path& workspace, const PackageCenterWorkspace& view) {
  if (!view.runtime_setup) return std::unexpected(std::string("workspace has no runtime setup"));
  auto digest = workspace_catalog_digest(workspace);
  if (!digest) return std::unexpected(std::move(digest.error()));
  auto environment =
      managed_worker_environment(app_data_dir, *view.runtime_setup, view.runtime_credentials, true,
                                 managed_worker_id(*digest));
  if (!environment) return std::unexpected(std::move(environment.error()));
  auto child = spawn(worker_command(program, workspace, std::move(*environment)));
  if (!child) {
    return std::unexpected(
        fmt::format("start managed extension worker with {}: {}", program.string(), child.error()));
  }
  return std::move(*child);
}

std::expected<void, std::string> stop_managed_worker_observable(std::optional<Child>& worker) {
  if (!worker || worker->exited()) return {};
  std::vector<std::string> notes;
  auto first = worker->try_wait();
  if (first && *first) return {};
  if (!first) notes.push_back(fmt::format("inspect managed extension worker: {}", first.error()));
  if (auto sent = worker->signal(SIGTERM); !sent) {
    notes.push_back(fmt::format("signal managed extension worker process group: {}", sent.error()));
  }
  // sleep_for resumes after an interrupting signal for the rest of the time.
  std::this_thread::sleep_for(kWorkerStopGrace);
  auto again = worker->try_wait();
  if (!again || !*again) {
    // The whole group: a member that ignores SIGTERM must not outlive the worker.
    if (auto sent = worker->signal(SIGKILL); !sent) {
      notes.push_back(fmt::format("force-stop managed extension worker: {}", sent.error()));
    }
  }
  worker->stdin_pipe.reset();
  if (!worker->exited()) {
    if (auto reaped = worker->wait(); !reaped) {
      notes.push_back(fmt::format("reap managed extension worker: {}", reaped.error()));
    }
  }
  if (notes.empty()) return {};
  std::string joined = notes.front();
  for (std::size_t i = 1; i < notes.size(); ++i) joined += "; " + notes[i];
  return std::unexpected(std::move(joined));
}

void stop_managed_worker(std::optional<Child>& worker) {
  if (auto stopped = stop_managed_worker_observable(worker); !stopped) {
    emit_log(
        LogRecord{LogLevel::Warning, kPackageCenterLogTarget,
                  fmt::format("failed to stop managed extension worker: {}", stopped.error())});
  }
}

std::expected<PackageCenterRuntimeCheckResult, std::string> run_runtime_check_blocking(
    const std::filesystem::path& program, const std::filesystem::path& app_data_dir,
    const std::filesystem::path& workspace, const PackageCenterWorkspace& view, bool backbone,
    std::chrono::milliseconds limit) {
  if (!view.runtime_setup_ready) {
    return std::unexpected(
        std::string("review every new runtime capability before checking worker readiness"));
  }
  if (!view.runtime_setup) {
    return std::unexpected(std::string("workspace has no synchronized extension packages"));
  }
  if (!view.runtime_setup->effectful) {
    return std::unexpected(std::string("workspace has no effectful extension worker to check"));
  }
  auto environment = managed_worker_environment(app_data_dir, *view.runtime_setup,
                                                view.runtime_credentials, backbone, std::nullopt);
  if (!environment) return std::unexpected(std::move(environment.error()));
  auto command = worker_command(program, workspace, std::move(*environment));
  command.arg("--check");
  // A desktop killed meanwhile takes its check along.
  command.parent_death_signal = SIGKILL;
  auto run = run_captured(std::move(command), limit, kRuntimeCheckCaptureMaxBytes);
  if (!run) {
    return std::unexpected(
        fmt::format("start runtime readiness check with {}: {}", program.string(), run.error()));
  }
  if (!run->status) return std::unexpected(std::string("runtime readiness check timed out"));
  std::expected<json::Value, std::string> report =
      std::unexpected(fmt::format("the report exceeds {} bytes", kRuntimeCheckCaptureMaxBytes));
  if (!run->stdout_over_cap) {
    auto parsed = json::parse(run->stdout_bytes);
    if (parsed) {
      report = std::move(*parsed);
    } else {
      report = std::unexpected(parsed.error().text());
    }
  }
  if (!report) {
    auto detail = lossy_utf8(run->stderr_bytes);
    auto trimmed = trim_unicode_whitespace(detail);
    return std::unexpected(
        fmt::format("decode runtime readiness report: {}{}", report.error(),
                    trimmed.empty() ? std::string() : fmt::format(" ({})", trimmed)));
  }
  const auto* ready = report->is_object() ? report->find("ready") : nullptr;
  PackageCenterRuntimeCheckResult result;
  result.ready = ready && ready->is_bool() && ready->as_bool();
  result.exit_code = run->status->signal != 0 ? -1 : run->status->code;
  result.report = std::move(*report);
  return result;
}

asio::awaitable<std::expected<PackageCenterRuntimeCheckResult, std::string>>
run_package_center_runtime_check(PackageCenterState& state, IntentTurn turn,
                                 std::filesystem::path workspace, PackageCenterWorkspace view,
                                 bool backbone, std::chrono::milliseconds limit) {
  const auto pool = turn.pool();
  auto waiting = turn_on(std::move(turn), state.runtime_check_queue());
  auto check = co_await std::move(waiting);
  if (!check) co_return std::unexpected(std::move(check.error()));
  if (state.relaunch_requested()) co_return std::unexpected(std::string(kRelaunchRefusalText));
  auto checking = shell::run_blocking(pool, [&] {
    return run_runtime_check_blocking(state.runtime_host_executable(), state.app_data_dir(),
                                      workspace, view, backbone, limit);
  });
  co_return co_await std::move(checking);
}

}  // namespace vexo::desktop::package_center
