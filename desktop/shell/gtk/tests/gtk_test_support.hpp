#pragma once

// What the gtk tests share: the application on the gtk backend, a loopback page server and
// polling a page's state.

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "context/application_context.hpp"
#include "context/configuration.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/shell.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/test_support/serving.hpp"

namespace vexo::shell::gtk {

// A JSON text from a page with its objects' members in byte order of their keys: the order in
// which an evaluated script's object reaches the shell is WebKit's, and not the page's.
inline std::string sorted(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::string(text);
  json::sort_keys(*value);
  return json::write_compact(*value);
}

inline bool display_available() {
  static const bool available = gtk_init_check(nullptr, nullptr);
  return available;
}

// An application on the gtk backend with the application's own context: its access table and
// its content-security policy.
inline App::Builder gtk_app_builder() {
  auto context = context::build_application_context({});
  EXPECT_TRUE(context) << (context ? "" : context.error());
  App::Builder builder;
  builder.backend =
      make_gtk_backend({.content_security_policy = context::content_security_policy()});
  builder.context = std::move(*context).into_shell_context();
  return builder;
}

// Answers a call with the calling window's label and the call's arguments.
inline void echo(IpcCall& call) {
  json::Object echo;
  echo.emplace_back("label", json::Value(call.window_label));
  echo.emplace_back("args", call.arguments);
  call.responder->resolve(json::write_compact(json::Value(std::move(echo))));
}

// The page that TestPage serves at "/" unless a test gives it routes of its own.
inline constexpr std::string_view kTestPageHtml =
    "<!doctype html><html><body><p id=x>test page</p></body></html>";

// A loopback page server: one page at "/", or the routes a test gives it.
class TestPage {
 public:
  explicit TestPage(const std::function<void(httplib::Server&)>& routes = {}) {
    if (routes) {
      routes(server_);
    } else {
      server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(kTestPageHtml), "text/html");
      });
    }
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = test_support::serve_in_background(server_);
  }
  ~TestPage() { test_support::stop_serving(server_, thread_, port_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Runs `step` on the main thread some 20 milliseconds from now, as a task posted to the
// application's loop: once its run has ended, the step never runs.
inline void a_little_later(App app, std::function<void()> step) {
  g_timeout_add(
      20,
      +[](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> post(static_cast<std::function<void()>*>(data));
        (*post)();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>([app, step] { (void)app.run_on_main_thread(step); }));
}

// Evaluates `expression` in the window's page until it yields something other than null, then
// hands the JSON text to `done`; the fixture's deadline ends a wait that never succeeds.
inline void poll(App app, std::string label, std::string expression,
                 std::function<void(std::string)> done) {
  auto again = [app, label, expression, done] {
    a_little_later(app, [app, label, expression, done] { poll(app, label, expression, done); });
  };
  auto status = app.backend().evaluate_script(
      label, expression, [again, done](std::expected<std::string, std::string> value) {
        if (value && *value != "null") {
          done(*value);
        } else {
          again();
        }
      });
  if (!status) again();
}

// How long one application run of a test may last. The tests wait for their pages' events; the
// deadline only ends a run whose event never comes, and is generous because a loaded machine
// runs WebKit several times slower.
inline constexpr std::chrono::seconds kRunDeadline{180};

// Runs the application until it exits, or ends it with 3 when the deadline has passed first
// (and then sets `*timed_out`). The deadline goes with the run: the tests share one process and
// one main context, and a deadline left behind would fire in a later test's run and write to a
// test that has returned.
inline int run_with_deadline(App app, bool* timed_out = nullptr) {
  struct Deadline {
    App app;
    bool* timed_out;
  };
  guint source = 0;
  (void)app.run_on_main_thread([app, timed_out, &source] {
    source = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(kRunDeadline.count()),
        +[](gpointer data) -> gboolean {
          auto* deadline = static_cast<Deadline*>(data);
          if (deadline->timed_out) *deadline->timed_out = true;
          deadline->app.exit(3);
          return G_SOURCE_REMOVE;
        },
        new Deadline{app, timed_out}, +[](gpointer data) { delete static_cast<Deadline*>(data); });
  });
  int status = app.run();
  if (auto* left = source ? g_main_context_find_source_by_id(nullptr, source) : nullptr) {
    g_source_destroy(left);
  }
  return status;
}

}  // namespace vexo::shell::gtk
