#include "package_center/setup/capabilities.hpp"

#include <cstdlib>
#include <system_error>

#include "package_center/state.hpp"

namespace vexo::desktop::package_center::setup {

std::expected<std::filesystem::path, std::string> locate_ai_core(
    const std::filesystem::path& runtime_host, const std::filesystem::path& resource_dir) {
  std::filesystem::path candidate;
  if (const char* command = std::getenv(std::string(kAiCoreVariable).c_str())) {
    candidate = command;
  } else {
    // A bare host name has an empty directory part: the core is then looked up relative to the
    // working directory. Only a path without any parent falls back to the resources.
    const bool parentless = runtime_host.empty() || runtime_host == runtime_host.root_path();
    candidate = (parentless ? resource_dir : runtime_host.parent_path()) / kAiCoreName;
  }
  std::error_code error;
  if (candidate.empty() || !std::filesystem::is_regular_file(candidate, error)) {
    return std::unexpected(std::string(kMissingAiRuntimeText));
  }
  return candidate;
}

asio::awaitable<std::expected<model::NodeModelCapabilities, std::string>> capabilities(
    asio::any_io_executor pool, const PackageCenterState& state, std::chrono::milliseconds limit) {
  const auto& resources = state.vexoctl().working_directory;
  auto core = locate_ai_core(state.runtime_host_executable(), resources);
  if (!core) co_return std::unexpected(std::move(core.error()));
  VexoctlCommand command{*core, {}, resources};
  RunLimits limits;
  limits.time_limit = limit;
  auto probing = run_vexoctl_json<model::NodeModelCapabilities>(
      std::move(pool), std::move(command), {std::string(kCapabilitiesArgument)}, resources,
      std::string(kCapabilitiesPhrase), limits);
  auto report = co_await std::move(probing);
  if (!report) co_return std::unexpected(std::move(report.error()));
  if (auto valid = report->validate(); !valid) co_return std::unexpected(valid.error().text());
  co_return std::move(*report);
}

}  // namespace vexo::desktop::package_center::setup
