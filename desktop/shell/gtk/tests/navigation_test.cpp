// A window with a navigation filter under a real WebKit view: its page loads, and a link away
// from it, a script's navigation and a new window are all refused.

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>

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
  // The run ends once the page has made its tries and the filter has been asked about both
  // navigations away; both happen on the main thread, in either order.
  auto seen_through = [&asked, &pathname, home] {
    auto was_asked = [&](const std::string& url) {
      return std::ranges::find(asked, url) != asked.end();
    };
    return !pathname.empty() && was_asked(home + "away") && was_asked(home + "elsewhere");
  };
  builder.setup = [&](App& app) -> Status {
    WindowOptions options;
    options.label = "deck-audience-main-test";
    options.url = home;
    options.navigation_filter = [app, &asked, home, seen_through](std::string_view url) {
      asked.emplace_back(url);
      if (seen_through()) app.exit(0);
      return url == home;
    };
    options.on_page_load = [app, &pathname, seen_through](std::string_view) {
      poll(app, "deck-audience-main-test", "window.__tried",
           [app, &pathname, seen_through](std::string seen) {
             pathname = seen;
             if (seen_through()) app.exit(0);
           });
    };
    return app.create_window(options);
  };
  EXPECT_EQ(run_with_deadline(App::build(std::move(builder)), &timed_out), 0);
  test_support::stop_serving(server, serving, port);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(pathname, "\"/\"");
  EXPECT_EQ(asked.front(), home);
  EXPECT_NE(std::ranges::find(asked, home + "away"), asked.end());
  EXPECT_NE(std::ranges::find(asked, home + "elsewhere"), asked.end());
}

}  // namespace
}  // namespace vexo::shell::gtk
