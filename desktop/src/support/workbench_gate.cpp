/*
 * Turns the installed page check into success or a refusal text, and puts the lookup of the data
 * directory behind that answer.
 */
#include "support/workbench_gate.hpp"

#include "support/app_paths.hpp"

namespace vexo::desktop {

std::expected<void, std::string> require_workbench_page(const shell::App& app,
                                                        const shell::IpcCall& call,
                                                        std::string_view refusal_text) {
  auto gate = app.state<WorkbenchPageGate>();
  // A missing state, a null function and a refused call give the same text, and the order keeps a
  // null pointer from being called.
  if (!gate || !gate->admits || !gate->admits(app, call)) {
    return std::unexpected(std::string(refusal_text));
  }
  return {};
}

std::expected<std::filesystem::path, std::string> workbench_data_directory(
    const shell::App& app, const shell::IpcCall& call, const WorkbenchGateTexts& texts) {
  if (auto admitted = require_workbench_page(app, call, texts.refusal); !admitted) {
    return std::unexpected(std::move(admitted.error()));
  }
  auto directory = app_data_directory();
  if (!directory) return std::unexpected(std::string(texts.storage) + directory.error());
  return std::move(*directory);
}

}  // namespace vexo::desktop
