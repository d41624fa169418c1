#include "app/desktop_process.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <system_error>
#include <variant>
#include <vector>

#include "app/allocator.hpp"
#include "app/command_table.hpp"
#include "app/crash_reporting.hpp"
#include "app/headless_console.hpp"
#include "app/main_menu.hpp"
#include "app/shutdown.hpp"
#include "app/single_instance.hpp"
#include "app/workbench_window.hpp"
#include "browser/self_test/run.hpp"
#include "context/application_context.hpp"
#include "context/configuration.hpp"
#include "package_center/state.hpp"
#include "presentation/frame_leases.hpp"
#include "presentation/local_sources.hpp"
#include "shell/plugins.hpp"
#include "support/app_paths.hpp"
#include "support/desktop_log.hpp"
#include "updater/plugin.hpp"
#include "vexo/frontend/assets.hpp"
#include "windows/titlebar.hpp"
#include "windows/window_registry.hpp"
#include "windows/workbench_gate.hpp"

namespace vexo::desktop {
namespace fs = std::filesystem;
namespace {

// A stop signal during start-up ends the sidecar launch's waits through this source.
std::stop_source& startup_stop() {
  static std::stop_source source;
  return source;
}

ExitPaths exit_paths() {
  return ExitPaths{
      // A launch still waiting for its sidecars gives up and stops what it started; the
      // sidecars of a finished launch are stopped here.
      .stop_sidecars =
          [] {
            startup_stop().request_stop();
            if (auto sidecars = installed_sidecars()) sidecars->shutdown();
          },
      .log = [](const LogRecord& record) { emit_log(record); },
      .crash_report_error =
          [](std::string_view message) {
            observability::capture_message(message, observability::Level::Error);
          },
  };
}

std::expected<fs::path, std::string> resolve_resource_dir(const fs::path& root) {
  auto manifest = root / kResourceManifest;
  std::error_code error;
  if (!fs::is_regular_file(manifest, error)) {
    return std::unexpected(
        fmt::format("failed to resolve bundled resources: resource `{}` not found in {}",
                    kResourceManifest, root.string()));
  }
  if (!manifest.has_parent_path()) {
    return std::unexpected(std::string("bundled package.json has no parent directory"));
  }
  return manifest.parent_path();
}

// Steps 4 to 17 for a process that owns its data directory.
std::expected<void, std::string> set_up_owner(shell::App& app, const SetupInputs& inputs,
                                              const fs::path& data_dir) {
  app.manage(std::make_shared<DesktopWindows>());
  install_workbench_page_gate(app);
  app.manage(std::make_shared<DesktopFramePresentationState>());

  auto resource_dir = resolve_resource_dir(inputs.resource_root);
  if (!resource_dir) return std::unexpected(resource_dir.error());
  auto paths = SidecarPaths::for_resource_dir(*resource_dir, data_dir);
  app.manage(local_source_services_for(*resource_dir));

  auto package_center = package_center::PackageCenterState::new_with_app_data(
      package_center::VexoctlCommand::for_resource_root(*resource_dir), data_dir);
  app.manage(package_center);

  // The launch's waits keep the loop served: the web process that the first window will use
  // comes up meanwhile.
  auto launch = inputs.launch;
  launch.pause = app.backend().serving_pause();
  auto sidecars = spawn_all(paths, launch);
  if (!sidecars)
    return std::unexpected(fmt::format("failed to start Vexo sidecars: {}", sidecars.error()));
  if (!install_sidecars(*sidecars)) {
    (*sidecars)->shutdown();
    return std::unexpected(std::string("SIDECARS slot already populated"));
  }
  auto runtime_stopped = [watched = std::weak_ptr<SidecarState>(*sidecars)] {
    auto state = watched.lock();
    return state ? state->stopped(Sidecar::RuntimeHost) : std::nullopt;
  };
  if (auto attached = package_center->attach_runtime_control(
          (*sidecars)->zeph_addr(), (*sidecars)->runtime_rpc_token(), runtime_stopped);
      !attached) {
    return std::unexpected(attached.error());
  }
  package_center::restore_package_center_activation(app, package_center);
  app.manage(*sidecars);

  auto window = create_desktop_window(app);
  if (!window) return std::unexpected(window.error());

  auto instance = app.state<DesktopInstance>();
  auto listening = instance->listen(
      app, [](shell::App& owner, bool new_window) { return activate_desktop(owner, new_window); });
  if (!listening) return std::unexpected(listening.error());
  emit_log(LogLevel::Info, fmt::format("Vexo sidecars ready: runtime host at {}, node facade at {}",
                                       (*sidecars)->zeph_addr(), (*sidecars)->node_api_url()));
  return {};
}

// The front end as the context builder takes it: views of the embedded tables.
context::EmbeddedAssetSet embedded_assets() {
  static const auto tables = [] {
    struct Tables {
      std::vector<context::AssetEntry> assets;
      std::vector<context::PageHashes> pages;
    } out;
    const auto& set = frontend::embedded_asset_set();
    for (const auto& asset : set.assets) {
      out.assets.push_back(
          {asset.path, std::string_view(reinterpret_cast<const char*>(asset.compressed.data()),
                                        asset.compressed.size())});
    }
    for (const auto& page : set.page_hashes) out.pages.push_back({page.page, page.hashes});
    return out;
  }();
  return {tables.assets, frontend::embedded_asset_set().global_csp_hashes, tables.pages};
}

// Packaged resources sit beside the executable, in "resources".
fs::path executable_resource_root() {
  std::error_code error;
  auto executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return fs::path("resources");
  return executable.parent_path() / "resources";
}

// The backends this program has, in byte order: the headless one and those linked in.
std::vector<std::string> backend_names() {
  std::vector<std::string> names{std::string(kHeadlessBackend)};
  for (const auto& entry : shell::backend_factories()) names.push_back(entry.first);
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// A launch that handed its request over shows no window of its own: this line is all its user
// sees of it, whichever backend it runs on.
void report_handed_over(const fs::path& data_dir, bool new_window) {
  auto line = fmt::format(
      "Vexo is already running for the data directory {}: the request {} was handed to it.\n",
      data_dir.string(), new_window ? "for a new window" : "to bring its window forward");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool new_window_requested(std::span<const std::string> args) {
  for (const auto& arg : args) {
    if (arg == kNewWindowFlag) return true;
  }
  return false;
}

std::expected<void, std::string> setup_desktop_app(shell::App& app, const SetupInputs& inputs) {
  // A configured self-test replaces every other step.
  auto self_test = browser_surface_qa::setup_if_configured(app);
  if (!self_test) return std::unexpected(std::move(self_test.error()));
  if (*self_test) return {};
  // Resolved once: everything after this reaches the data directory by the same link-free path.
  auto data_dir = app_data_directory();
  if (!data_dir) return std::unexpected(data_dir.error());
  bool new_window = new_window_requested(inputs.args);
  auto acquired = DesktopInstance::acquire(*data_dir, new_window);
  if (!acquired) return std::unexpected(acquired.error());
  if (std::holds_alternative<DesktopInstance::Forwarded>(*acquired)) {
    report_handed_over(*data_dir, new_window);
    app.exit(kExitForwarded);
    return {};
  }
  app.manage(std::make_shared<DesktopInstance>(std::get<DesktopInstance>(std::move(*acquired))));
  return set_up_owner(app, inputs, *data_dir);
}

void report_desktop_setup_failure(shell::App& app, std::string_view error) {
  report_desktop_setup_failure(app, error, exit_paths());
}

void run_shutdown_sequence(shell::App& app) {
  if (auto package_center = app.state<package_center::PackageCenterState>()) {
    if (auto stopped = package_center->shutdown_source_development(); !stopped) {
      emit_log(LogLevel::Warning, stopped.error());
    }
    package_center->shutdown_activation_worker();
  }
  if (auto sidecars = installed_sidecars()) sidecars->shutdown();
}

void handle_run_event(shell::App& app, shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEvent::Kind::ExitRequested: {
      auto windows = app.windows();
      if (!event.exit_code && !windows.empty()) {
        event.prevent_exit = true;
        for (auto& window : windows) (void)window.close();
        return;
      }
      run_shutdown_sequence(app);
      return;
    }
    case shell::RunEvent::Kind::Exit:
      run_shutdown_sequence(app);
      return;
    case shell::RunEvent::Kind::Reopen:
      (void)activate_desktop(app, false);
      return;
  }
}

std::expected<void, std::string> activate_desktop(shell::App& app, bool new_window) {
  auto windows = app.state<DesktopWindows>();
  ActivationTargets targets{
      .last_focused = [windows]() -> std::optional<std::string> {
        return windows ? windows->last_focused() : std::nullopt;
      },
      .open_window = [&app] { return create_desktop_window(app); },
  };
  return activate_desktop(app, new_window, targets);
}

CrashReportValues node_facade_crash_report() {
  static constexpr std::array<std::string_view, 3> kNodeDsnVariables = {
      "VEXO_DESKTOP_SENTRY_BACKEND_DSN", "SENTRY_DSN", "VEXO_DESKTOP_SENTRY_DSN"};
  CrashReportValues values;
  values.environment = observability::sentry_environment();
  values.release = observability::sentry_release();
  values.traces_sample_rate = observability::sentry_traces_sample_rate(values.environment);
  values.dsn = observability::runtime_env_value(kNodeDsnVariables);
  return values;
}

std::expected<shell::App, std::string> build_desktop_app(std::unique_ptr<shell::Backend> backend,
                                                         SetupInputs inputs) {
  auto context = context::application_context_or_exit(embedded_assets());
  shell::App::Builder builder;
  // The plug-ins, in this order; the shell brings its own eight modules.
  builder.modules["dialog"] = shell::dialog_plugin();
  builder.modules["process"] = shell::process_plugin(
      inputs.args, shell::RestartSteps{.shut_down = run_shutdown_sequence,
                                       .replace_process = shell::exec_in_place});
  builder.modules.emplace(updater::kUpdaterModule, updater::updater_plugin_or_exit());
  builder.backend = std::move(backend);
  builder.context = std::move(context).into_shell_context();
  builder.invoke_handler = [](shell::App& app, shell::IpcCall& call) {
    return commands::dispatch(app, call);
  };
  builder.run_event_handler = handle_run_event;
  builder.setup = [inputs = std::move(inputs)](shell::App& app) -> shell::Status {
    if (auto done = setup_desktop_app(app, inputs); !done) {
      // A stop signal cut the start short: the listener has asked for the exit already, and
      // the failure is the stop's doing, not something to show.
      if (inputs.launch.stop.stop_requested()) {
        emit_log(LogLevel::Info, fmt::format("start-up stopped: {}", done.error()));
        return {};
      }
      report_desktop_setup_failure(app, done.error());
      return {};
    }
    install_titlebar_dragging(app);
    return {};
  };
  auto app = shell::App::build(std::move(builder));
  // The menu and its handler belong to the assembled shell: they are in place before the loop
  // starts and so before setup runs, whatever setup then does.
  if (auto menu = install_main_menu(app); !menu) return std::unexpected(menu.error());
  return app;
}

std::expected<std::unique_ptr<shell::Backend>, std::string> backend_from_environment() {
  const char* chosen = std::getenv(std::string(kBackendVariable).c_str());
  std::string_view name = chosen && *chosen ? chosen : kHeadlessBackend;
  if (name == kHeadlessBackend) return std::make_unique<HeadlessConsoleBackend>();
  // Platform backends linked into this program register themselves by name.
  shell::BackendOptions options{.content_security_policy = context::content_security_policy()};
  // The webviews' site data and cache live in the application's own folders, in a folder of
  // their own beside the stores.
  auto data = app_data_directory();
  auto cache = context::app_cache_directory();
  if (data && cache) {
    options.web_data_directory = (*data / kWebDataFolder).string();
    options.web_cache_directory = (resolved_directory(*cache) / kWebDataFolder).string();
  }
  if (auto backend = shell::make_registered_backend(name, options)) return backend;
  return std::unexpected(
      fmt::format("{} names the shell backend `{}`, which this build does not have (it has: {})",
                  kBackendVariable, name, fmt::join(backend_names(), ", ")));
}

int run(int argc, char** argv) {
  configure_allocator();
  install_log_sink(log_sink_from_environment());
  auto crash_reporting = observability::init_desktop_sentry();
  if (!crash_reporting) {
    std::fprintf(stderr, "%s\n", crash_reporting.error().c_str());
    return kExitStartupStopped;
  }
  auto backend = backend_from_environment();
  if (!backend) {
    std::fprintf(stderr, "error while building shell application: %s\n", backend.error().c_str());
    return kExitStartupStopped;
  }
  SetupInputs inputs{.args = std::vector<std::string>(argv, argv + argc),
                     .resource_root = executable_resource_root(),
                     .launch = {.timings = {},
                                .crash_report = node_facade_crash_report(),
                                .stop = startup_stop().get_token(),
                                .pause = nullptr}};
  auto app = build_desktop_app(std::move(*backend), std::move(inputs));
  if (!app) {
    std::fprintf(stderr, "error while building shell application: %s\n", app.error().c_str());
    return kExitStartupStopped;
  }
  // Taken from the start, so that a signal at any point of start-up ends in the orderly exit
  // rather than the default signal death with the sidecars left behind.
  spawn_shutdown_listener(*app, exit_paths());
  return app->run();
}

namespace background_process {

Command command(const fs::path& path) {
  Command command(path.string());
  command.stdin_mode = Stdio::Null;
  return command;
}

}  // namespace background_process

}  // namespace vexo::desktop
