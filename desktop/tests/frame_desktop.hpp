#pragma once

// A desktop on the headless shell for the frame presentation and audience window tests: the
// command dispatcher, a window registry, the frame presentation state with short request
// limits, and, when asked, a stand-in runtime host on loopback whose requests are recorded.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatch.hpp"
#include "context/application_context.hpp"
#include "windows/window_registry.hpp"
#include "presentation/frame_leases.hpp"
#include "headless_app.hpp"
#include "app/desktop_process.hpp"
#include "shell/headless.hpp"
#include "sidecars/launch_rules.hpp"
#include "sidecars/supervisor.hpp"
#include "sidecars_test_support.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::frame_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Answer {
  bool resolved = false;
  std::string json;
  bool operator==(const Answer&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << (answer.resolved ? "resolved " : "rejected ") << answer.json;
}

inline Answer rejected(std::string_view text) {
  return {false, json::write_compact(json::Value(text))};
}

inline constexpr std::string_view kNodeUrl = "http://127.0.0.1:9";
inline constexpr std::string_view kRpcToken = "frame-test-token";

// The stand-in runtime host on a free loopback port; stopped with the object.
class StandInRuntimeHost {
 public:
  explicit StandInRuntimeHost(const fs::path& dir) : record_(dir / "runtime-record.txt") {
    fs::create_directories(dir / "frames");
    auto addresses = reserve_runtime_port();
    EXPECT_TRUE(addresses.has_value());
    address_ = addresses->loopback_addr;
    Command command((testing::stand_in_resource_dir() / "bin" / "vexo-runtime-host").string());
    command.args = {"http", "--addr", addresses->bind_addr};
    command.set_env("VEXO_RUNTIME_RPC_TOKEN", std::string(kRpcToken));
    command.set_env("VEXO_STAND_IN_RECORD", record_.string());
    command.set_env("VEXO_STAND_IN_FRAME_DIR", (dir / "frames").string());
    command.remove_env("VEXO_RUNTIME_HOST_FAULT");
    command.stdout_mode = Stdio::Null;
    auto child = spawn(command);
    EXPECT_TRUE(child.has_value());
    child_.emplace(std::move(*child));
    EXPECT_TRUE(wait_for_http_health(address_, *child_).has_value());
  }
  ~StandInRuntimeHost() {
    if (child_) (void)child_->terminate(1s);
  }
  const std::string& address() const { return address_; }
  // The child, for a desktop that watches it as its own sidecar.
  ChildSlot take_child() {
    ChildSlot taken = std::move(child_);
    child_.reset();
    return taken;
  }
  // The RPC lines recorded so far: "rpc <method> <model> <region>".
  std::vector<std::string> calls() const {
    std::vector<std::string> found;
    for (auto& line : testing::read_lines(record_)) {
      if (line.starts_with("rpc ")) found.push_back(line.substr(4));
    }
    return found;
  }

 private:
  fs::path record_;
  std::string address_;
  std::optional<Child> child_;
};

// Polls `done` until it holds or the generous limit passes; for conditions that no backend
// change announces (a stand-in's record, the held leases).
template <class F>
bool eventually(F&& done, std::chrono::seconds limit = 15s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class FrameDesktop {
 public:
  // `runtime_address` empty: no runtime host is known.
  explicit FrameDesktop(std::string runtime_address = {},
                        std::string node_url = std::string(kNodeUrl),
                        RuntimeHostLimits limits = {.connect_timeout = 2s,
                                                    .deadline = 3s,
                                                    .max_reply_bytes = 1024 * 1024},
                        ChildSlot runtime_host = std::nullopt) {
    windows_ = std::make_shared<DesktopWindows>();
    frames_ = std::make_shared<DesktopFramePresentationState>(limits);
    app().manage(windows_);
    app().manage(frames_);
    app().manage(std::make_shared<SidecarState>(
        nullptr, std::move(node_url), runtime_address,
        runtime_address.empty() ? std::string() : std::string(kRpcToken), std::move(runtime_host),
        std::nullopt, SidecarTimings{}));
    desktop_.start();
  }

  shell::App& app() { return desktop_.app(); }
  shell::HeadlessBackend& backend() { return desktop_.backend(); }
  DesktopWindows& windows() { return *windows_; }
  DesktopFramePresentationState& frames() { return *frames_; }
  const fs::path& dir() const { return temp_.path(); }

  // A new workbench window through its command; its label.
  std::string open_workbench() {
    auto answer = invoke("new_desktop_window", "{}", "main");
    EXPECT_TRUE(answer.resolved) << answer;
    return json::read_document<std::string>(answer.json).value_or("");
  }

  Answer invoke(std::string command, std::string arguments, std::string window,
                std::chrono::seconds limit = 15s) {
    auto answer = start(std::move(command), std::move(arguments), std::move(window));
    if (answer.wait_for(limit) != std::future_status::ready) return {false, "(no answer)"};
    return answer.get();
  }

  std::future<Answer> start(std::string command, std::string arguments, std::string window) {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    shell::IpcCall call;
    call.command = std::move(command);
    call.arguments = json::parse(arguments).value_or(json::Value());
    call.window_label = window;
    call.webview_label = std::move(window);
    call.origin = shell::PageOrigin::remote_page(std::string(kNodeUrl) + "/index.html");
    call.responder = std::make_shared<shell::Responder>([answer](bool ok, std::string json) {
      answer->set_value({ok, std::move(json)});
    });
    app().handle_ipc(std::move(call));
    return future;
  }

 private:
  test_support::TempDir temp_{"frames"};
  testing::DataHomeOverride data_home_{temp_.path()};
  std::shared_ptr<DesktopWindows> windows_;
  std::shared_ptr<DesktopFramePresentationState> frames_;
  testing::HeadlessApp desktop_;
};

}  // namespace vexo::desktop::frame_test
