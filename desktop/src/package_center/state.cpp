#include "package_center/state.hpp"

#include <fmt/format.h>

#include <asio/post.hpp>
#include <cstdlib>
#include <system_error>

#include "desktop_log.hpp"
#include "vexo/foundation/text.hpp"

namespace vexo::desktop::package_center {
namespace fs = std::filesystem;
namespace {

// A file whose metadata cannot be read counts as absent; links are followed.
bool names_regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

VexoctlCommand VexoctlCommand::for_resource_root(const fs::path& resource_root) {
  VexoctlCommand command{.program = "vexoctl", .args = {}, .working_directory = resource_root};
  if (const char* bin = std::getenv("VEXOCTL_BIN"); bin && *bin) {
    command.program = bin;
  } else if (auto packaged = resource_root / "bin" / "vexoctl"; names_regular_file(packaged)) {
    command.program = packaged;
  }
  return command;
}

PackageCenterState::PackageCenterState(VexoctlCommand command, fs::path app_data_dir)
    : command_(std::move(command)), app_data_dir_(std::move(app_data_dir)) {}

std::shared_ptr<PackageCenterState> PackageCenterState::new_with_app_data(VexoctlCommand command,
                                                                          fs::path app_data_dir) {
  return std::make_shared<PackageCenterState>(std::move(command), std::move(app_data_dir));
}

std::expected<void, std::string> PackageCenterState::attach_runtime_control(
    std::string_view address, std::string_view token) {
  if (is_blank(address) || is_blank(token)) {
    return std::unexpected(std::string(kRuntimeControlText));
  }
  std::scoped_lock lock(runtime_mutex_);
  runtime_control_ = RuntimeControl{std::string(address), std::string(token)};
  return {};
}

std::optional<RuntimeControl> PackageCenterState::runtime_control() const {
  std::scoped_lock lock(runtime_mutex_);
  return runtime_control_;
}

void PackageCenterState::shutdown_activation_worker() {}

std::expected<void, std::string> PackageCenterState::shutdown_source_development() {
  return {};
}

void restore_package_center_activation(shell::App& app, std::shared_ptr<PackageCenterState> state) {
  asio::post(app.runtime(), [state = std::move(state)] {
    std::error_code error;
    auto record = state->app_data_dir() / kActivationRecordPath;
    if (!fs::exists(record, error)) return;
    emit_log(LogLevel::Warning,
             fmt::format("Could not restore the active extension workspace: {}",
                         "extension workspace activation is not part of this build"));
  });
}

}  // namespace vexo::desktop::package_center
