#pragma once

// A running headless application for the document command tests: the window registry with its
// workbench windows ("main", then "workbench-1" and on), a headless window for each, and the
// sidecar state pointing the document requests at a scripted peer. Calls go through the
// dispatcher; folder pickers are answered from the headless backend's queue.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "app/command_table.hpp"
#include "custody_fixture.hpp"
#include "shell/headless.hpp"
#include "sidecars/supervisor.hpp"
#include "windows/workbench_gate.hpp"

namespace vexo::desktop::document_test {

using namespace std::chrono_literals;

inline constexpr std::string_view kToken = "tok-secret";

struct Answer {
  bool resolved = false;
  std::string json;
};

inline std::string text_answer(std::string_view text) {
  return json::write_compact(json::Value(text));
}

// Polls `done` until it holds or a generous deadline passes.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// `value` with the member at `path` (object keys, or array indices as decimal text) replaced by
// `member`, or removed when `member` is absent.
inline json::Value spoiled(json::Value value, const std::vector<std::string>& path,
                           std::optional<json::Value> member) {
  json::Value* at = &value;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    at = at->is_array() ? &at->as_array()[std::stoul(path[i])] : at->find(path[i]);
  }
  auto& object = at->as_object();
  std::erase_if(object, [&](const auto& entry) { return entry.first == path.back(); });
  if (member) object.emplace_back(path.back(), std::move(*member));
  return value;
}

class DocumentApp {
 public:
  // `address` is the runtime host's; `node_url` the page's, for windows built as the desktop
  // builds them.
  explicit DocumentApp(std::string address, int window_count = 2,
                       std::string node_url = "http://127.0.0.1:9/")
      : DocumentApp(std::make_shared<SidecarState>(nullptr, std::move(node_url), std::move(address),
                                                   std::string(kToken), std::nullopt, std::nullopt,
                                                   SidecarTimings{}),
                    window_count) {}
  DocumentApp(std::shared_ptr<SidecarState> sidecars, int window_count)
      : windows(custody_test::registry_with(window_count)) {
    auto backend = std::make_unique<shell::HeadlessBackend>();
    backend_ = backend.get();
    shell::App::Builder builder;
    builder.backend = std::move(backend);
    app.emplace(shell::App::build(std::move(builder)));
    app->manage(windows);
    install_workbench_page_gate(*app);
    app->manage(std::move(sidecars));
    loop_ = std::thread([this] { app->run(); });
    EXPECT_TRUE(backend_->wait_until([](const auto& backend) { return backend.running(); }));
    backend_->on_main([this] {
      for (const auto& label : windows->labels()) {
        shell::WindowOptions options;
        options.label = label;
        EXPECT_TRUE(app->create_window(options));
      }
    });
  }
  ~DocumentApp() {
    app->exit(0);
    loop_.join();
  }
  DocumentApp(const DocumentApp&) = delete;
  DocumentApp& operator=(const DocumentApp&) = delete;

  Answer call(std::string command, std::string_view arguments = "{}", std::string window = "main") {
    auto future = start(std::move(command), arguments, std::move(window));
    if (future.wait_for(30s) != std::future_status::ready) return {false, "(no answer)"};
    return future.get();
  }

  // Dispatches without waiting for the answer: from a peer's hook, while a command runs.
  // `caller` stands for a way in whose caller can leave before the answer.
  std::future<Answer> start(std::string command, std::string_view arguments = "{}",
                            std::string window = "main",
                            std::shared_ptr<shell::CallerPresence> caller = nullptr) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::IpcCall call;
    call.command = std::move(command);
    call.arguments = custody_test::parse(arguments);
    call.window_label = call.webview_label = std::move(window);
    call.caller = std::move(caller);
    call.responder = std::make_shared<shell::Responder>([promise](bool ok, std::string json) {
      promise->set_value({ok, std::move(json)});
    });
    EXPECT_TRUE(commands::dispatch(*app, call));
    return future;
  }

  shell::HeadlessBackend& backend() { return *backend_; }

  std::shared_ptr<DesktopWindows> windows;
  std::optional<shell::App> app;

 private:
  shell::HeadlessBackend* backend_ = nullptr;
  std::thread loop_;
};

}  // namespace vexo::desktop::document_test
