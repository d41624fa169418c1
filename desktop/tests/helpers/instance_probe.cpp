// A desktop launch reduced to its single-instance part, for the two-process tests: it acquires
// the data directory and either reports the hand-off or runs as the owner on the headless
// shell, answering activations and stopping on SIGINT or SIGTERM.
//
//   vexo_desktop_instance_probe DATA_DIR [--new-window] [--window-ms N] [--refuse]
//
// Lines on standard output: "forwarded", "error: TEXT", "owner PORT", "activated new",
// "activated activate", "sidecars stopped", and the log records' texts.

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "app/single_instance.hpp"
#include "shell/headless.hpp"
#include "app/shutdown.hpp"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vexo;
  if (argc < 2) return 2;
  bool new_window = false, refuse = false;
  auto window = desktop::kHandOffWindow;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--new-window") new_window = true;
    if (arg == "--refuse") refuse = true;
    if (arg == "--window-ms" && i + 1 < argc)
      window = std::chrono::milliseconds(std::stoi(argv[++i]));
  }
  auto acquired = desktop::DesktopInstance::acquire(argv[1], new_window, window);
  if (!acquired) {
    say("error: " + acquired.error());
    return desktop::kExitAfterFailureDialog;
  }
  if (std::holds_alternative<desktop::DesktopInstance::Forwarded>(*acquired)) {
    say("forwarded");
    return desktop::kExitForwarded;
  }
  auto instance = std::make_shared<desktop::DesktopInstance>(
      std::move(std::get<desktop::DesktopInstance>(*acquired)));
  shell::App::Builder builder;
  builder.backend = std::make_unique<shell::HeadlessBackend>();
  builder.setup = [instance, refuse](shell::App& app) -> shell::Status {
    app.manage(instance);
    desktop::ExitPaths paths{[] { say("sidecars stopped"); },
                             [](const desktop::LogRecord& record) { say(record.text); }, nullptr};
    auto listening = instance->listen(
        app, [refuse](shell::App&, bool new_window) -> std::expected<void, std::string> {
          say(fmt::format("activated {}", new_window ? "new" : "activate"));
          if (refuse) return std::unexpected(std::string("refused"));
          return {};
        });
    if (!listening) return std::unexpected(listening.error());
    desktop::spawn_shutdown_listener(app, paths);
    say(fmt::format("owner {}", instance->port()));
    return {};
  };
  auto app = shell::App::build(std::move(builder));
  return app.run();
}
