/*
 * Answers the application data directory to a workbench page, and a refusal text to other callers.
 */
#include "document_recovery.hpp"

#include <fmt/format.h>

#include "context/configuration.hpp"
#include "desktop_preferences.hpp"

namespace vexo::desktop {

std::expected<std::filesystem::path, std::string> recovery_directory(const shell::App& app,
                                                                     const shell::IpcCall& call) {
  // The caller is checked before the lookup, so a foreign page gets the same refusal whether or
  // not the directory can be found.
  if (!is_workbench_page_call(app, call)) {
    return std::unexpected(std::string(kRecoveryNotOwnerText));
  }
  auto directory = context::app_data_directory();
  if (!directory) {
    return std::unexpected(
        fmt::format("Local recovery could not locate its storage: {}", directory.error()));
  }
  return std::filesystem::path(*directory);
}

}  // namespace vexo::desktop
