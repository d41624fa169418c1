#include "sidecars/log_commands.hpp"

#include "support/workbench_gate.hpp"

namespace vexo::desktop {

std::expected<json::Value, std::string> system_logging(DesktopLogging& logging,
                                                       const SystemLoggingArgs& args) {
  if (args.action == "status") return logging.status();
  if (args.action == "save") {
    if (!args.config) return std::unexpected(std::string("Missing logging settings"));
    if (!args.revision) return std::unexpected(std::string("Missing settings revision"));
    return logging.save(*args.config, *args.revision);
  }
  if (args.action == "tail") {
    if (!args.name) return std::unexpected(std::string("Missing log filename"));
    return logging.tail(*args.name);
  }
  return std::unexpected(std::string("Unknown logging operation"));
}

asio::awaitable<commands::Outcome<json::Value>> system_logging_command(
    const SystemLoggingArgs& args, SidecarState& sidecars, commands::Invocation& invocation) {
  // The desktop preferences' gate; the directory is not used.
  if (auto gate =
          workbench_data_directory(invocation.app(), invocation.call(), kPreferencesGateTexts);
      !gate) {
    co_return std::unexpected(gate.error());
  }
  auto action = shell::run_blocking(
      invocation.app().blocking(),
      [logging = sidecars.logging(), args] { return system_logging(*logging, args); });
  co_return co_await std::move(action);
}

}  // namespace vexo::desktop
