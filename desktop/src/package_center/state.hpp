#pragma once

// The one Package Center state of the process, as far as start-up and exit use it: how the
// package tool is started, the application data directory, the runtime host's address and RPC
// token once the sidecars run, and the calls that stop its background work at exit. The job
// registry, the picker grants and the activation worker join it with their subsystems.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace vexo::desktop::package_center {

// How the package tool `vexoctl` is started.
struct VexoctlCommand {
  std::filesystem::path program;
  std::vector<std::string> args;  // placed before every run's own arguments
  std::filesystem::path working_directory;

  // VEXOCTL_BIN, else <root>/bin/vexoctl, else "vexoctl" on the search path. Never fails.
  static VexoctlCommand for_resource_root(const std::filesystem::path& resource_root);
};

inline constexpr std::string_view kRuntimeControlText =
    "Package Center runtime control requires an address and token";
inline constexpr std::string_view kAuthoringShutdownText =
    "Authoring operation shutdown did not finish within five seconds.";
inline constexpr std::string_view kActivationRecordPath =
    "package-center/extension-activation.json";

struct RuntimeControl {
  std::string address;
  std::string token;
};

class PackageCenterState {
 public:
  PackageCenterState(VexoctlCommand command, std::filesystem::path app_data_dir);
  static std::shared_ptr<PackageCenterState> new_with_app_data(VexoctlCommand command,
                                                               std::filesystem::path app_data_dir);

  const VexoctlCommand& vexoctl() const { return command_; }
  const std::filesystem::path& app_data_dir() const { return app_data_dir_; }

  // Stores the runtime host's address and RPC token when both are non-blank.
  std::expected<void, std::string> attach_runtime_control(std::string_view address,
                                                          std::string_view token);
  std::optional<RuntimeControl> runtime_control() const;

  // Stops the managed extension worker when one runs; nothing runs one yet.
  void shutdown_activation_worker();
  // Stops every source development session and waits up to five seconds; none run yet.
  std::expected<void, std::string> shutdown_source_development();

 private:
  VexoctlCommand command_;
  std::filesystem::path app_data_dir_;
  mutable std::mutex runtime_mutex_;
  std::optional<RuntimeControl> runtime_control_;
};

// The start-up restore of the previously activated extension workspace, as a detached task on
// the application's runtime. Its outcome never reaches setup; failures are only logged.
void restore_package_center_activation(shell::App& app, std::shared_ptr<PackageCenterState> state);

}  // namespace vexo::desktop::package_center
