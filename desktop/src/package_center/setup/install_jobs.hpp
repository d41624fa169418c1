#pragma once

// Setup's installation jobs: a catalog model into the node state directory or an extension
// release into a granted workspace, each one run of the package tool as a Package Center job
// of operation setupInstallation. The command checks and registers; the job task runs the tool
// under a share of the operation gate and turns its outcome into the job's last phase.

#include <asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "package_center/jobs.hpp"
#include "package_center/runner.hpp"
#include "package_center/setup/install_receipt.hpp"
#include "package_center/setup/registry.hpp"
#include "package_center/state.hpp"
#include "shell/shell.hpp"
#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center::setup {

inline constexpr std::string_view kInexactExtensionText =
    "Choose an exact extension release from the catalog.";
inline constexpr std::string_view kNoExtensionFolderText =
    "Choose a folder for your extensions first.";
inline constexpr std::string_view kDownloadStoppedText =
    "Download stopped. Resume when you\u2019re ready.";
inline constexpr std::string_view kModelInstalledText = "Installed. Ready for Vexo AI functions.";
inline constexpr std::string_view kExtensionInstalledText =
    "Installed in your workspace. Open workspace extensions to activate and use it.";
inline constexpr std::size_t kExtensionCoordinateMaxBytes = 300;
inline constexpr std::string_view kCapabilityFileName = "capabilities.json";

struct SetupInstallRequest {
  std::string coordinate;
  std::optional<std::string> workspace;
  std::optional<SetupRegistry> expected_registry;
};

enum class SetupInstallKind { Model, Extension };

// "model:" and what the model coordinate parser accepts (its text otherwise), or "vexo:" with
// an "@", at most 300 bytes and no white space.
std::expected<SetupInstallKind, std::string> classify_setup_coordinate(std::string_view coordinate);

// The capability record for one model installation, in a file created exclusively inside a
// private temporary directory of its own; both go when this owner does.
class CapabilityFile {
 public:
  static std::expected<CapabilityFile, std::string> write(std::string_view content);
  CapabilityFile(CapabilityFile&& other) noexcept
      : directory_(std::exchange(other.directory_, {})) {}
  CapabilityFile& operator=(CapabilityFile&&) = delete;
  ~CapabilityFile();
  std::filesystem::path path() const { return directory_ / kCapabilityFileName; }

 private:
  explicit CapabilityFile(std::filesystem::path directory) : directory_(std::move(directory)) {}
  std::filesystem::path directory_;
};

// The tool's arguments after its base ones. `target` is the node state directory for a model
// (with `capabilities`) and the canonical workspace for an extension.
std::vector<std::string> setup_install_arguments(
    SetupInstallKind kind, std::string_view coordinate, const SetupRegistry& registry,
    const std::filesystem::path& registry_state,
    const std::optional<std::filesystem::path>& capabilities, const std::filesystem::path& target);

// The error of a failed installation run, never a progress record (install_failure_text).
std::string setup_install_failure(const ProcessFailure& failure);

// Checks the request, registers the job, writes the interrupted-install marker and starts the
// job task on the application's runtime; answers the job as registered. The arguments are
// borrowed: await the command at once.
asio::awaitable<std::expected<PackageCenterJobSnapshot, std::string>> start_setup_install(
    shell::App& app, const std::shared_ptr<PackageCenterState>& state,
    const SetupInstallRequest& request, const Clock& clock);

}  // namespace vexo::desktop::package_center::setup

namespace vexo::json {

template <>
struct Record<desktop::package_center::setup::SetupInstallRequest> {
  using R = desktop::package_center::setup::SetupInstallRequest;
  static constexpr std::string_view expectation = "struct SetupInstallRequest";
  static constexpr auto fields =
      json::fields(required("coordinate", &R::coordinate), optional("workspace", &R::workspace),
                   optional("expectedRegistry", &R::expected_registry));
};

}  // namespace vexo::json
