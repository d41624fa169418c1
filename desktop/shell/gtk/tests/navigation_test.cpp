// A window with a navigation filter under a real WebKit view: its page loads, and a link away
// from it, a script's navigation and a new window are all refused.

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "context/application_context.hpp"
#include "context/configuration.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/tests/gtk_test_support.hpp"
#include "vexo/test_support/serving.hpp"

namespace vexo::shell::gtk {
namespace {

constexpr auto kDeadline = std::chrono::seconds(60);

// The page links away, then tries a script navigation and a new window.
constexpr std::string_view kPage =
    "<!doctype html><a id=away href='/away'>away</a><script>"
    "window.__tried = null;"
    "window.addEventListener('load', () => {"
    "  document.getElementById('away').click();"
    "  setTimeout(() => { location.href = '/elsewhere'; }, 50);"
    "  setTimeout(() => { window.open('/popup'); window.__tried = location.pathname; }, 100);"
    "});</script>";

TEST(GtkNavigation, AFilteredWindowStaysOnItsPage) {
  if (!display_available()) GTEST_SKIP() << "no display and no xvfb-run";
  auto context = context::build_application_context({});
  ASSERT_TRUE(context);
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kPage), "text/html");
  });
  for (const char* path : {"/away", "/elsewhere", "/popup"}) {
    server.Get(path, [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><p>left</p>", "text/html");
    });
  }
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving = test_support::serve_in_background(server);
  const std::string home = "http://127.0.0.1:" + std::to_string(port) + "/";

  std::vector<std::string> asked;
  std::string pathname;
  bool timed_out = false;
  App::Builder builder;
  builder.backend =
      make_gtk_backend({.content_security_policy = context::content_security_policy()});
  builder.context = std::move(*context).into_shell_context();
  builder.setup = [&](App& app) -> Status {
    (void)g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kDeadline.count(),
        +[](gpointer data) -> gboolean {
          auto* pair = static_cast<std::pair<App, bool*>*>(data);
          *pair->second = true;
          pair->first.exit(3);
          return G_SOURCE_REMOVE;
        },
        new std::pair<App, bool*>(app, &timed_out),
        +[](gpointer data) { delete static_cast<std::pair<App, bool*>*>(data); });
    WindowOptions options;
    options.label = "deck-audience-main-test";
    options.url = home;
    options.navigation_filter = [&asked, home](std::string_view url) {
      asked.emplace_back(url);
      return url == home;
    };
    options.on_page_load = [app, &pathname](std::string_view) {
      poll(app, "deck-audience-main-test", "window.__tried", [app, &pathname](std::string seen) {
        pathname = seen;
        // Late navigations would have started by now; give them a moment to be refused.
        (void)app.run_on_main_thread([app] {
          g_timeout_add_full(
              G_PRIORITY_DEFAULT, 300,
              +[](gpointer data) -> gboolean {
                static_cast<App*>(data)->exit(0);
                return G_SOURCE_REMOVE;
              },
              new App(app), +[](gpointer data) { delete static_cast<App*>(data); });
        });
      });
    };
    return app.create_window(options);
  };
  auto app = App::build(std::move(builder));
  EXPECT_EQ(app.run(), 0);
  server.stop();
  serving.join();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(pathname, "\"/\"");
  EXPECT_EQ(asked.front(), home);
  EXPECT_NE(std::ranges::find(asked, home + "away"), asked.end());
  EXPECT_NE(std::ranges::find(asked, home + "elsewhere"), asked.end());
}

}  // namespace
}  // namespace vexo::shell::gtk
