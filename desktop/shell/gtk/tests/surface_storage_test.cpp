// Child webviews' stores under the display: incognito webviews see none of each other's cookies
// or local storage, while a persistent store keeps both when its webview is closed and another
// opens over the same store; a popup a page opens keeps its opener, the page's cookies and the
// position the page asked for.

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "context/application_context.hpp"
#include "context/configuration.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/tests/gtk_test_support.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::shell::gtk {
namespace {

// Stores a local item and waits for the cookie the server set with the page.
constexpr std::string_view kRemember =
    "(localStorage.setItem('k', 'v'), document.cookie.includes('k=v') ? true : null)";
// What a page sees of both, once it has loaded.
constexpr std::string_view kRecall =
    "document.readyState === 'complete' ? [localStorage.getItem('k'), document.cookie] : null";

class GtkSurfaceStorage : public testing::Test {
 protected:
  void SetUp() override {
    if (!display_available()) GTEST_SKIP() << "no display and no xvfb-run";
  }
};

// One page at "/" and "/popup" and, with a cookie, at "/set".
void cookie_pages(httplib::Server& server) {
  auto serve = [](bool cookie) {
    return [cookie](const httplib::Request&, httplib::Response& res) {
      if (cookie) res.set_header("Set-Cookie", "k=v; Path=/; Max-Age=3600");
      res.set_content("<!doctype html><html><body>page</body></html>", "text/html");
    };
  };
  server.Get("/", serve(false));
  server.Get("/set", serve(true));
  server.Get("/popup", serve(false));
}

// The gtk shell with the application's page rules and window "main" at `url`; `more` goes on
// from the setup. The run ends by the test's exit, or with 3 after a minute.
int run_main_window(const std::string& url, std::function<Status(App&)> more) {
  auto context = context::build_application_context({});
  if (!context) return 4;
  App::Builder builder;
  builder.backend =
      make_gtk_backend({.content_security_policy = context::content_security_policy()});
  builder.context = std::move(*context).into_shell_context();
  builder.setup = [url, more](App& app) -> Status {
    WindowOptions window;
    window.label = "main";
    window.url = url;
    window.width = 600;
    window.height = 400;
    if (auto made = app.create_window(window); !made) return made;
    return more(app);
  };
  return run_with_deadline(App::build(std::move(builder)));
}

TEST_F(GtkSurfaceStorage, IncognitoSharesNothingAndAPersistentStoreOutlivesItsWebview) {
  TestPage pages(cookie_pages);
  auto url = pages.url();
  test_support::TempDir stores{"surface-stores"};
  std::string incognito_seen;
  std::string persistent_seen;

  // A child webview of "main" at `address` that runs `then` once, at its first finished load.
  auto open = [](App app, std::string label, std::string address, std::optional<DataStoreId> store,
                 std::string directory, std::function<void()> then) -> Status {
    ChildWebviewOptions options;
    options.label = label;
    options.url = std::move(address);
    options.incognito = !store;
    options.data_store = store;
    options.data_directory = std::move(directory);
    options.position = {0, 0};
    options.size = {200, 100};
    options.on_navigation = [](std::string_view) { return true; };
    auto pending = std::make_shared<std::function<void()>>(std::move(then));
    options.on_load = [pending](std::string_view, bool finished) {
      if (!finished || !*pending) return;
      auto run = std::move(*pending);
      *pending = nullptr;
      run();
    };
    return app.backend().create_child_webview("main", std::move(options));
  };
  auto code = run_main_window(url, [&](App& app) -> Status {
    const DataStoreId store{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    auto directory = (stores.path() / "p").string();
    auto persistent = [&, app, store, directory] {
      (void)open(app, "vexo-browser-p", url + "set", store, directory, [&, app, store, directory] {
        poll(app, "vexo-browser-p", std::string(kRemember), [&, app, store, directory](auto) {
          (void)app.backend().close_webview("vexo-browser-p");
          (void)open(app, "vexo-browser-q", url, store, directory, [&, app] {
            poll(app, "vexo-browser-q", std::string(kRecall), [&, app](std::string seen) {
              persistent_seen = seen;
              app.exit(0);
            });
          });
        });
      });
    };
    return open(app, "vexo-browser-a", url + "set", std::nullopt, "", [&, app, persistent] {
      poll(app, "vexo-browser-a", std::string(kRemember), [&, app, persistent](auto) {
        (void)open(app, "vexo-browser-b", url, std::nullopt, "", [&, app, persistent] {
          poll(app, "vexo-browser-b", std::string(kRecall), [&, persistent](std::string seen) {
            incognito_seen = seen;
            persistent();
          });
        });
      });
    });
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(incognito_seen, R"([null,""])");
  EXPECT_EQ(persistent_seen, R"(["v","k=v"])");
}

TEST_F(GtkSurfaceStorage, APopupKeepsItsOpenerCookiesAndAskedPosition) {
  TestPage pages(cookie_pages);
  auto url = pages.url();
  std::string asked;
  std::string seen;
  std::optional<Position> placed;
  constexpr std::string_view kPopup = "vexo-web-popup-test";
  auto code = run_main_window(url, [&](App& app) -> Status {
    ChildWebviewOptions options;
    options.label = "vexo-browser-o";
    options.url = url + "set";
    options.incognito = true;
    options.position = {0, 0};
    options.size = {300, 200};
    options.on_navigation = [](std::string_view) { return true; };
    options.on_new_window = [&](const NewWindowRequest& request, const CreatePopup& create) {
      asked = request.url;
      PopupOptions popup;
      popup.label = std::string(kPopup);
      popup.title = "popup";
      popup.incognito = true;
      popup.on_navigation = [](std::string_view) { return true; };
      EXPECT_TRUE(create(std::move(popup)));
    };
    auto started = std::make_shared<bool>(false);
    options.on_load = [&, app, started](std::string_view, bool finished) {
      if (!finished || *started) return;
      *started = true;
      poll(app, "vexo-browser-o", std::string(kRemember), [&, app](auto) {
        (void)app.backend().evaluate_script(
            "vexo-browser-o",
            "(window.open('/popup', '_blank', 'left=70,top=80,width=300,height=200'), true)",
            [](auto) {});
        poll(app, std::string(kPopup),
             "location.pathname === '/popup' && document.readyState === 'complete' ? "
             "[window.opener !== null && window.opener.location.pathname === '/set', "
             "document.cookie] : null",
             [&, app](std::string value) {
               seen = value;
               if (auto info = app.backend().window_info(kPopup)) placed = info->inner_position;
               app.exit(0);
             });
      });
    };
    return app.backend().create_child_webview("main", std::move(options));
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(asked, url + "popup");
  EXPECT_EQ(seen, R"([true,"k=v"])");
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->x, 70);
  EXPECT_EQ(placed->y, 80);
}

}  // namespace
}  // namespace vexo::shell::gtk
