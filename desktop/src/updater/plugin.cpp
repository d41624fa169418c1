/*
 * Serves the page's updater commands: check looks for a release, download fetches it and install
 * puts it in place. Each step runs on the blocking pool and leaves its result in the service for
 * the next one, so the order is check, download, install. A busy flag admits one step at a time,
 * and a mutex guards the state they share. The functions at the end build the service from the
 * shipped configuration, or stop the program when that fails.
 */
#include "updater/plugin.hpp"

#include <fmt/format.h>

#include <asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "context/configuration.hpp"
#include "windows/window_registry.hpp"
#include "support/exit_status.hpp"

namespace vexo::desktop::updater {
namespace fs = std::filesystem;
namespace {

struct ReleaseInfo {
  std::string current_version;
  std::string date;
  std::string notes;
  std::string version;
};

struct ProgressInfo {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};

}  // namespace
}  // namespace vexo::desktop::updater

template <>
struct vexo::json::Record<vexo::desktop::updater::ReleaseInfo> {
  using T = vexo::desktop::updater::ReleaseInfo;
  static constexpr std::string_view expectation = "struct ReleaseInfo";
  static constexpr auto fields = json::fields(
      json::required("currentVersion", &T::current_version), json::required("date", &T::date),
      json::required("notes", &T::notes), json::required("version", &T::version));
};

template <>
struct vexo::json::Record<vexo::desktop::updater::ProgressInfo> {
  using T = vexo::desktop::updater::ProgressInfo;
  static constexpr std::string_view expectation = "struct ProgressInfo";
  // An absent total is written as null instead of being left out, so the page finds both keys:
  // {"downloaded":4096,"total":null}.
  static constexpr auto fields =
      json::fields(json::required("downloaded", &T::downloaded),
                   json::optional("total", &T::total).write_null_when_absent());
};

namespace vexo::desktop::updater {
namespace {

// One update at a time: what was checked, what was downloaded, and whether a download or an
// install is running.
class UpdaterService : public std::enable_shared_from_this<UpdaterService> {
 public:
  explicit UpdaterService(Updater updater) : updater_(std::move(updater)) {}

  // True means the call has been taken, even when it is refused as busy; false leaves an unknown
  // command unanswered for the caller.
  bool handle(shell::App& app, std::string_view command, shell::IpcCall& call) {
    if (command == "check") {
      start(app, call, &UpdaterService::check);
    } else if (command == "download") {
      start(app, call, &UpdaterService::download);
    } else if (command == "install") {
      start(app, call, &UpdaterService::install);
    } else {
      return false;
    }
    return true;
  }

 private:
  using Step = std::expected<std::string, std::string> (UpdaterService::*)(shell::App&,
                                                                           const shell::IpcCall&);

  // Runs one command on the blocking pool, with the service marked busy meanwhile.
  void start(shell::App& app, shell::IpcCall& call, Step step) {
    {
      // The flag is tested and set under one lock, so of two calls arriving together one runs and
      // the other is refused.
      std::lock_guard lock(mutex_);
      if (busy_) {
        call.responder->reject_text(kUpdaterBusyText);
        return;
      }
      busy_ = true;
    }
    // The work outlives this function, so it holds copies of app and call and a shared pointer
    // that keeps the service alive.
    asio::post(app.blocking(), [self = shared_from_this(), app, call, step]() mutable {
      auto answer = ((*self).*step)(app, call);
      {
        // The flag is cleared before the answer goes out; otherwise a page that sends its next
        // command on receiving the answer could be refused as busy.
        std::lock_guard lock(self->mutex_);
        self->busy_ = false;
      }
      if (answer) {
        call.responder->resolve(std::move(*answer));
      } else {
        call.responder->reject_text(answer.error());
      }
    });
  }

  std::expected<std::string, std::string> check(shell::App&, const shell::IpcCall&) {
    // This runs without the mutex, so that a second call in start is refused at once instead of
    // waiting for the check to end.
    auto found = updater_.check();
    std::lock_guard lock(mutex_);
    // Earlier results go even when this check failed: a download belongs to the release it was
    // made for and must not be installed after a new check.
    artifact_.reset();
    release_.reset();
    if (!found) return std::unexpected(found.error());
    // Answers are JSON text, so this is the null value, telling the page that no release was
    // found.
    if (!*found) return std::string("null");
    release_ = std::move(**found);
    return json::to_compact(ReleaseInfo{updater_.settings().current_version.to_string(),
                                        release_->date, release_->notes,
                                        release_->version.to_string()});
  }

  std::expected<std::string, std::string> download(shell::App& app, const shell::IpcCall& call) {
    std::optional<Release> release;
    {
      std::lock_guard lock(mutex_);
      // The release is copied and stays for another try, while the old artifact goes at once:
      // after a failed download, install finds nothing.
      release = release_;
      artifact_.reset();
    }
    if (!release) return std::unexpected(std::string(kNothingCheckedText));
    auto label = call.window_label;
    // The inner lambda can run after this function has returned, so it copies app and label, which
    // the outer one only borrows.
    auto artifact = updater_.download(*release, [&app, &label](const DownloadProgress& progress) {
      // Events reach the page from the main thread.
      auto payload = json::to_compact(ProgressInfo{progress.downloaded, progress.total});
      (void)app.run_on_main_thread([app, label, payload = std::move(payload)]() mutable {
        (void)app.emit_to(label, kDownloadProgressEvent, std::move(payload));
      });
    });
    if (!artifact) return std::unexpected(artifact.error());
    std::lock_guard lock(mutex_);
    artifact_ = std::move(*artifact);
    return std::string("null");
  }

  std::expected<std::string, std::string> install(shell::App& app, const shell::IpcCall& call) {
    std::optional<DownloadedArtifact> artifact;
    {
      std::lock_guard lock(mutex_);
      // Taking the artifact out means that every failure below has to put it back through restore.
      // After a success, a second install finds nothing downloaded.
      artifact.swap(artifact_);
    }
    if (!artifact) return std::unexpected(std::string(kNothingDownloadedText));
    // Without the window registry the gate holds an error, so the code past the gate test can use
    // `windows` without a null check.
    auto windows = app.state<DesktopWindows>();
    auto gate = windows ? windows->begin_update(call.window_label)
                        : std::unexpected(std::string(kWindowClosedText));
    if (!gate) {
      restore(std::move(*artifact));
      return std::unexpected(gate.error());
    }
    if (auto installed = updater_.install(*artifact); !installed) {
      // Only a failed install ends the update begun on the windows; after a success it stays
      // begun.
      windows->end_update(call.window_label);
      restore(std::move(*artifact));
      return std::unexpected(installed.error());
    }
    return std::string("null");
  }

  // A download that could not be installed stays available for another try.
  void restore(DownloadedArtifact artifact) {
    std::lock_guard lock(mutex_);
    if (!artifact_) artifact_ = std::move(artifact);
  }

  Updater updater_;
  // Guards busy_, release_ and artifact_. The steps use updater_ outside it and rely on busy_ to
  // keep them apart.
  std::mutex mutex_;
  bool busy_ = false;
  std::optional<Release> release_;
  std::optional<DownloadedArtifact> artifact_;
};

fs::path running_executable() {
  std::error_code error;
  // The link gives the real file even when the program was started through a symbolic link, so its
  // parent is the directory that holds the program.
  auto executable = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : executable;
}

}  // namespace

std::expected<shell::ModuleHandler, std::string> updater_plugin(UpdaterSettings settings) {
  auto updater = Updater::create(std::move(settings));
  if (!updater) return std::unexpected(updater.error());
  // This runs before the service exists, so it cannot remove a staging directory that one of the
  // service's installs is using. The path comes from the updater because `settings` has been moved
  // from.
  remove_update_leftovers(updater->settings().installation_dir);
  // start calls shared_from_this, which needs a shared_ptr as owner; the returned handler holds
  // one.
  auto service = std::make_shared<UpdaterService>(std::move(*updater));
  return [service](shell::App& app, std::string_view command, shell::IpcCall& call) {
    return service->handle(app, command, call);
  };
}

std::expected<UpdaterSettings, std::string> shipped_updater_settings() {
  auto config = context::build_app_config();
  if (!config) return std::unexpected(config.error());
  auto entry = config->plugins.find(std::string(kUpdaterModule));
  if (entry == config->plugins.end()) {
    return std::unexpected(std::string("the configuration has no updater settings"));
  }
  auto version = SemanticVersion::parse(context::kVersionText);
  if (!version) return std::unexpected(std::string("the program's version is not semantic"));
  auto executable = running_executable();
  if (executable.empty()) return std::unexpected(std::string("the executable cannot be found"));
  // An executable at /opt/app/desktop gives the installation directory /opt/app and the executable
  // name desktop.
  return settings_from_configuration(entry->second, std::move(*version), executable.parent_path(),
                                     executable.filename().string());
}

shell::ModuleHandler updater_plugin_or_exit() {
  auto settings = shipped_updater_settings();
  auto plugin =
      settings
          ? updater_plugin(std::move(*settings))
          : std::expected<shell::ModuleHandler, std::string>(std::unexpected(settings.error()));
  // A failure in the settings or in the plugin arrives here as one error and ends the program.
  if (plugin) return std::move(*plugin);
  std::fputs(fmt::format("{}: {}\n", kInvalidPluginText, plugin.error()).c_str(), stderr);
  std::exit(kExitStartupStopped);
}

}  // namespace vexo::desktop::updater
