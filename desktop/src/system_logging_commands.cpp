/*
 * Maps the action text to one call on the logging object, after checking that the optional
 * arguments this action dereferences are present.
 */
#include "system_logging_commands.hpp"

namespace vexo::desktop {

std::expected<json::Value, std::string> system_logging(DesktopLogging& logging,
                                                       const SystemLoggingArgs& args) {
  if (args.action == "status") return logging.status();
  if (args.action == "save") {
    // The settings are tested before the revision, so a save lacking both reports only the
    // settings.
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

}  // namespace vexo::desktop
