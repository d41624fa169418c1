#pragma once

// A headless desktop whose Package Center runs the vexoctl stand-in with a scenario, driven
// through IPC calls the way Code's page makes them.

#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "headless_app.hpp"
#include "package_center/state.hpp"
#include "package_center_test_support.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::testing {

class AuthoringDesktop {
 public:
  using Answer = std::expected<std::string, std::string>;

  explicit AuthoringDesktop(std::string_view commands = "{}")
      : tool(temp.path() / "tool", (std::filesystem::create_directories(temp.path() / "tool"),
                                    package_center::testing::scenario(commands))),
        state(package_center::PackageCenterState::new_with_app_data(tool.command,
                                                                    temp.path() / "data")) {
    app_.app().manage(state);
    app_.start();
    app_.open_main_window();
  }

  // The answer's JSON text, or the rejection's message.
  Answer invoke(std::string command, const json::Value& arguments = json::Object{}) {
    return app_.invoke(std::move(command), arguments);
  }

  // The call made, through a way in that `caller` stands for; its answer comes later.
  std::future<Answer> start(std::string command, const json::Value& arguments,
                            std::shared_ptr<shell::CallerPresence> caller = nullptr) {
    return app_.call_from_main(std::move(command), arguments, std::move(caller));
  }

  // Opens `root` through Code's folder picker.
  Answer choose(const std::filesystem::path& root) {
    app_.backend().queue_file_dialog_answer(std::vector<std::string>{root.string()});
    return invoke("choose_code_source_project");
  }

  shell::HeadlessBackend& backend() { return app_.backend(); }

  test_support::TempDir temp{"vexo-authoring"};
  package_center::testing::StandIn tool;
  std::shared_ptr<package_center::PackageCenterState> state;

 private:
  HeadlessApp app_;
};

}  // namespace vexo::desktop::testing
