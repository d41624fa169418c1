/*
 * Turns JSON argument strings into IPC calls on an in-process application and turns each responder
 * callback into an Answer that tests can compare. The constructor starts the application loop on
 * its own thread and opens the first window, so a test body can invoke commands straight away and
 * then read webview state or drained events from the same headless backend. The session registry
 * and XDG_DATA_HOME belong to the process, so one desktop has to be destroyed before the next is
 * built.
 */
#pragma once

// A desktop on the headless shell for the browser surface tests: the commands through the access
// check and the dispatcher, their answers, and the events the front end hears.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <map>
#include <thread>

#include "browser/surfaces.hpp"
#include "app/command_table.hpp"
#include "context/application_context.hpp"
#include "windows/window_registry.hpp"
#include "app/desktop_process.hpp"
#include "shell/headless.hpp"
#include "sidecars/supervisor.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "vexo/test_support/outcome.hpp"

namespace vexo::desktop::browser_surfaces {

using namespace std::chrono_literals;

struct Answer {
  bool resolved = false;
  std::string json;
  bool operator==(const Answer&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << (answer.resolved ? "resolved " : "rejected ") << answer.json;
}

// The text is encoded as a JSON string, so rejected("a") holds the three characters "a" with its
// quotes, the form in which the responder delivers an error.
inline Answer rejected(std::string_view text) {
  return {false, json::write_compact(json::Value(text))};
}

using test_support::error_of;

// What a command answers when it succeeds with no result: the JSON text null, not an empty string.
inline const Answer kNull{true, "null"};

inline std::string bounds(double x, double y, double width, double height) {
  return fmt::format(R"({{"x":{},"y":{},"width":{},"height":{}}})", x, y, width, height);
}

inline std::string open_request(std::string_view session,
                                std::string_view url = "https://example.com/",
                                bool incognito = true,
                                std::string rect = bounds(10, 20, 300, 200)) {
  // Session and address pass through the JSON writer, so quotes or backslashes in them stay valid
  // JSON. The doubled braces are literal braces to fmt.
  return fmt::format(R"({{"request":{{"sessionId":{},"url":{},"incognito":{},"bounds":{}}}}})",
                     json::write_compact(json::Value(session)),
                     json::write_compact(json::Value(url)), incognito, rect);
}

inline std::string pane_request(std::string_view session, std::string_view mount,
                                std::uint64_t order, std::string rect = bounds(0, 0, 10, 10)) {
  // Session and mount are pasted between quotes unescaped here and in the helpers below, so they
  // have to be plain identifiers.
  return fmt::format(
      R"({{"request":{{"sessionId":"{}","mountId":"{}","mountOrder":{},"url":"https://example.com/","incognito":true,"bounds":{}}}}})",
      session, mount, order, rect);
}

inline std::string present_request(std::string_view session, std::string_view mount,
                                   std::uint64_t order, std::uint64_t sequence, bool visible,
                                   std::string extra = "") {
  // The extra text lands directly after the visible value, so it must start with its own comma, as
  // in ,"focus":true.
  return fmt::format(
      R"({{"request":{{"sessionId":"{}","mountId":"{}","mountOrder":{},"sequence":{},"visible":{}{}}}}})",
      session, mount, order, sequence, visible, extra);
}

inline std::string release_request(std::string_view session, std::string_view mount,
                                   std::uint64_t order, std::uint64_t sequence) {
  return fmt::format(
      R"({{"request":{{"sessionId":"{}","mountId":"{}","mountOrder":{},"sequence":{}}}}})", session,
      mount, order, sequence);
}

inline std::string session_args(std::string_view session) {
  return fmt::format(R"({{"sessionId":"{}"}})", session);
}

// A desktop on the headless shell whose workbench windows come from the window registry, with
// a node facade address that nothing listens on.
class SurfaceDesktop {
 public:
  SurfaceDesktop() {
    // The registry is the process's; each desktop of these tests starts from an empty one.
    if (auto locked = try_lock_session_registry()) **locked = BrowserSessionRegistry{};
    // The old value is copied before the override, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* saved = std::getenv("XDG_DATA_HOME")) saved_data_home_ = saved;
    ::setenv("XDG_DATA_HOME", temp_.string().c_str(), 1);
    auto backend = std::make_unique<shell::HeadlessBackend>();
    // Taken before the backend is moved into the builder; the pointer is then the tests' way to
    // drive pages and read state.
    backend_ = backend.get();
    auto context = context::build_application_context({});
    EXPECT_TRUE(context.has_value());
    shell::App::Builder builder;
    builder.backend = std::move(backend);
    builder.context = std::move(*context).into_shell_context();
    builder.invoke_handler = commands::dispatch;
    builder.run_event_handler = handle_run_event;
    app_.emplace(shell::App::build(std::move(builder)));
    app_->manage(std::make_shared<DesktopWindows>());
    app_->manage(std::make_shared<SidecarState>(nullptr, std::string(kNode), "", "", std::nullopt,
                                                std::nullopt, SidecarTimings{}));
    loop_ = std::thread([this] { app_->run(); });
    // The first command is sent after the loop reports that it runs, since its answer depends on
    // that loop.
    EXPECT_TRUE(backend_->wait_until([](const auto& backend) { return backend.running(); }));
    // The first window must be labelled "main", because that is the default window of the helpers
    // below.
    EXPECT_EQ(invoke("new_desktop_window", "{}"), (Answer{true, "\"main\""}));
  }
  ~SurfaceDesktop() {
    // The loop thread uses app_ and the environment, so it is told to exit and joined before the
    // variable is restored and the members are destroyed.
    app_->exit(0);
    if (loop_.joinable()) loop_.join();
    if (saved_data_home_) {
      ::setenv("XDG_DATA_HOME", saved_data_home_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

  shell::App& app() { return *app_; }
  shell::HeadlessBackend& backend() { return *backend_; }

  std::string new_window() {
    auto answer = invoke("new_desktop_window", "{}");
    EXPECT_TRUE(answer.resolved) << answer;
    return std::string(json::parse(answer.json)->as_string());
  }

  Answer invoke(std::string command, std::string arguments, std::string window = "main",
                std::optional<std::string> webview = std::nullopt) {
    auto future =
        start(std::move(command), std::move(arguments), std::move(window), std::move(webview));
    // On a timeout the text is not valid JSON, so it cannot equal anything rejected() builds and
    // the comparison shows what happened.
    if (future.wait_for(15s) != std::future_status::ready) return {false, "(no answer)"};
    return future.get();
  }

  // Delivers the call without waiting for its answer; `caller` stands for a way in whose caller
  // can leave before the answer.
  std::future<Answer> start(std::string command, std::string arguments, std::string window = "main",
                            std::optional<std::string> webview = std::nullopt,
                            std::shared_ptr<shell::CallerPresence> caller = nullptr) {
    // Shared with the responder, which may run after this function has returned. A promise takes
    // one value, so a second answer to the same call would throw.
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    shell::IpcCall call;
    call.command = std::move(command);
    call.arguments = json::parse(arguments).value_or(json::Value());
    // Read before window is moved from on the next line. Without an explicit webview the call
    // comes from the window's own page.
    call.webview_label = webview.value_or(window);
    call.window_label = std::move(window);
    call.origin = shell::PageOrigin::remote_page(std::string(kNode) + "/index.html");
    call.caller = std::move(caller);
    call.responder = std::make_shared<shell::Responder>([answer](bool ok, std::string json) {
      answer->set_value({ok, std::move(json)});
    });
    app_->handle_ipc(std::move(call));
    return future;
  }

  std::string label(std::string_view session, std::string_view window = "main") {
    // Dereferenced unchecked, so the session has to be one for which a label can be made.
    return *owned_session_label(window, session);
  }

  // Returns a snapshot; call it again after a command to see the new state.
  std::optional<shell::HeadlessWebview> surface(std::string_view session,
                                                std::string_view window = "main") {
    return backend_->webview_state(label(session, window));
  }

  // The events of `name` that `window` heard, in order; the list is drained.
  std::vector<std::string> events(std::string_view name, std::string_view window = "main") {
    // Events from tasks reach the main thread after their answer: let it run first.
    backend_->on_main([] {});
    std::vector<std::string> out;
    auto state = backend_->window_state(window);
    if (!state) return out;
    for (auto& [event, payload] : state->events) {
      if (event == name) out.push_back(payload);
    }
    std::size_t& seen = seen_[std::string(window) + "|" + std::string(name)];
    // Drops what earlier calls already returned. With three events heard and two seen, two are
    // erased, one is returned and the count becomes three.
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(seen, out.size())));
    seen += out.size();
    return out;
  }

  static constexpr std::string_view kNode = "http://127.0.0.1:4815";

 private:
  // Declared first and so destroyed last, after the application that was pointed at this
  // directory.
  test_support::TempDir temp_{"browser-surfaces"};
  std::optional<std::string> saved_data_home_;
  // Not owned: the backend was handed to the application, so this is good for as long as app_
  // lives.
  shell::HeadlessBackend* backend_ = nullptr;
  std::optional<shell::App> app_;
  std::thread loop_;
  // How many events were already returned, keyed by window and event name, so draining one name
  // leaves the others alone.
  std::map<std::string, std::size_t> seen_;
};

}  // namespace vexo::desktop::browser_surfaces
