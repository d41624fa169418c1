#include "package_center/setup/marker.hpp"

#include "support/app_paths.hpp"
#include "package_center/setup/setup_files.hpp"
#include "vexo/model_core/installed.hpp"
#include "vexo/model_core/validate.hpp"

namespace vexo::desktop::package_center::setup {

namespace {

constexpr std::string_view kMarkerFileName = "last-install.json";
constexpr std::string_view kModelPrefix = "model:";

}  // namespace

std::expected<void, std::string> write_install_marker(const std::filesystem::path& app_data,
                                                      const json::Value& setup_result) {
  auto directory = open_setup_directory(app_data);
  if (!directory) return std::unexpected(std::move(directory.error()));
  auto pending = PendingFile::write(*directory, kMarkerFileName, json::write_compact(setup_result));
  if (!pending) return std::unexpected(std::move(pending.error()));
  return pending->persist();
}

void delete_install_marker(const std::filesystem::path& app_data) {
  std::error_code ignored;
  std::filesystem::remove(app_data / kMarkerFile, ignored);
}

std::optional<PackageCenterJobSnapshot> read_interrupted_install(
    const std::filesystem::path& app_data, const SetupRegistry& selected) {
  auto bytes = read_setup_file(app_data / kMarkerFile, kMarkerMaxBytes);
  if (!bytes) return std::nullopt;
  auto marker = json::parse(*bytes);
  if (!marker) return std::nullopt;
  const json::Value* registry = marker->find("registry");
  if (!registry) return std::nullopt;
  auto named = json::from_value<SetupRegistry>(*registry);
  if (!named || *named != selected) return std::nullopt;
  const json::Value* coordinate = marker->find("coordinate");
  if (!coordinate || !coordinate->is_string()) return std::nullopt;
  const std::string& text = coordinate->as_string();
  if (!text.starts_with(kModelPrefix) || !model::ModelCoordinate::parse(text)) return std::nullopt;
  auto installed = model::discover_installed_models(node_state_path(app_data));
  if (!installed) return std::nullopt;
  for (const auto& model : *installed) {
    if (model.coordinate == text) return std::nullopt;
  }
  PackageCenterJobSnapshot snapshot;
  snapshot.id = std::string(kInterruptedJobId);
  snapshot.operation = PackageCenterJobOperation::SetupInstallation;
  snapshot.phase = PackageCenterJobPhase::Cancelled;
  snapshot.progress_percent = 0;
  snapshot.message = std::string(kInterruptedMessage);
  snapshot.setup_result = std::move(*marker);
  return snapshot;
}

}  // namespace vexo::desktop::package_center::setup
