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
    app_.backend().on_main([this] {
      shell::WindowOptions options;
      options.label = "main";
      EXPECT_TRUE(app_.app().create_window(options));
    });
  }

  // The answer's JSON text, or the rejection's message.
  Answer invoke(std::string command, const json::Value& arguments = json::Object{}) {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    shell::IpcCall call;
    call.command = std::move(command);
    call.arguments = arguments;
    call.window_label = "main";
    call.webview_label = "main";
    call.origin = shell::PageOrigin::local_page();
    call.responder = std::make_shared<shell::Responder>([answer](bool ok, std::string text) {
      if (ok) return answer->set_value(std::move(text));
      auto value = json::parse(text);
      answer->set_value(std::unexpected(value && value->is_string() ? value->as_string() : text));
    });
    app_.app().handle_ipc(std::move(call));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      return std::unexpected("(no answer)");
    }
    return future.get();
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
