#pragma once

// An App on the headless shell for tests that drive it in process: the loop runs on a thread of
// its own, which plays the main thread, from start() until the App is exited and the thread
// joined on destruction. A desktop's state is managed between construction and start(), as
// setup does before the loop runs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/command_table.hpp"
#include "app/desktop_process.hpp"
#include "context/application_context.hpp"
#include "shell/headless.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::testing {

// The builder of the desktop application: its context, the command dispatcher and the run
// event handler. The backend is HeadlessApp's.
inline shell::App::Builder desktop_builder() {
  auto context = context::build_application_context({});
  EXPECT_TRUE(context.has_value());
  shell::App::Builder builder;
  if (context) builder.context = std::move(*context).into_shell_context();
  builder.invoke_handler = commands::dispatch;
  builder.run_event_handler = handle_run_event;
  return builder;
}

class HeadlessApp {
 public:
  explicit HeadlessApp(shell::App::Builder builder = desktop_builder()) {
    auto backend = std::make_unique<shell::HeadlessBackend>();
    backend_ = backend.get();
    builder.backend = std::move(backend);
    app_.emplace(shell::App::build(std::move(builder)));
  }
  ~HeadlessApp() {
    if (loop_.joinable()) {
      app_->exit(0);
      loop_.join();
    }
  }
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  // Runs the loop and waits until the backend reports it running.
  bool start() {
    loop_ = std::thread([this] { status_ = app_->run(); });
    const bool running = backend_->wait_until(
        [](const shell::HeadlessBackend& backend) { return backend.running(); });
    EXPECT_TRUE(running);
    return running;
  }
  // For an App that ends by itself: its exit status.
  int wait_for_exit() {
    if (loop_.joinable()) loop_.join();
    return status_;
  }

  // Opens the window "main" from the main thread, as the desktop's first window.
  void open_main_window() {
    backend_->on_main([this] {
      shell::WindowOptions options;
      options.label = "main";
      EXPECT_TRUE(app_->create_window(options));
    });
  }

  // What a page hears: the answer's JSON text, or the rejection's message.
  using Answer = std::expected<std::string, std::string>;

  // A call from the page of window "main"; its answer comes later. `caller` stands for a way in
  // whose caller can leave before the answer (the page server's); none for the window's own.
  std::future<Answer> call_from_main(std::string command, json::Value arguments,
                                     std::shared_ptr<shell::CallerPresence> caller = nullptr) {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    shell::IpcCall call;
    call.command = std::move(command);
    call.arguments = std::move(arguments);
    call.window_label = "main";
    call.webview_label = "main";
    call.origin = shell::PageOrigin::local_page();
    call.caller = std::move(caller);
    call.responder = std::make_shared<shell::Responder>([answer](bool ok, std::string text) {
      if (ok) return answer->set_value(std::move(text));
      auto value = json::parse(text);
      answer->set_value(std::unexpected(value && value->is_string() ? value->as_string() : text));
    });
    app_->handle_ipc(std::move(call));
    return future;
  }

  // The same call waited for; "(no answer)" when none comes within `limit`.
  Answer invoke(std::string command, json::Value arguments = json::Object{},
                std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto future = call_from_main(std::move(command), std::move(arguments));
    if (future.wait_for(limit) != std::future_status::ready) {
      return std::unexpected(std::string("(no answer)"));
    }
    return future.get();
  }

  shell::App& app() { return *app_; }
  shell::HeadlessBackend& backend() { return *backend_; }

 private:
  shell::HeadlessBackend* backend_ = nullptr;
  std::optional<shell::App> app_;
  std::thread loop_;
  int status_ = -1;
};

// Points XDG_DATA_HOME at `directory` while it lives, then restores what was there.
class DataHomeOverride {
 public:
  explicit DataHomeOverride(const std::filesystem::path& directory) {
    if (const char* saved = std::getenv("XDG_DATA_HOME")) saved_ = saved;
    ::setenv("XDG_DATA_HOME", directory.c_str(), 1);
  }
  ~DataHomeOverride() {
    if (saved_) {
      ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
  DataHomeOverride(const DataHomeOverride&) = delete;
  DataHomeOverride& operator=(const DataHomeOverride&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace vexo::desktop::testing
