// Child webviews under the display (Xvfb when there is no desktop session): two of them at their
// rectangles in a window's page area load a page of the test's server, report their loads,
// and carry the page automation interface, driven through the shell's evaluation.

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include <fstream>
#include <sstream>

#include "context/application_context.hpp"
#include "context/configuration.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/tests/gtk_test_support.hpp"
#include "vexo/test_support/serving.hpp"
#include "vexo/test_support/build_paths.hpp"

namespace vexo::shell::gtk {
namespace {

// Serves one form page to a window and to two child webviews inside it, then checks from within
// the pages what the embedded script offers. The webviews' load handlers append to one shared
// list, and its fourth entry starts a chain of two polls: the size of the second webview, then the
// probe in the first, whose answer ends the run. The callbacks write to locals of the test body,
// which the assertions read only after the loop has ended. The form's values matter, since the
// expected probe answer is built on them.
constexpr std::string_view kForm = R"(<!doctype html><html><head><title>Form</title></head><body>
<select id="one"><option value="a">A</option><option value="b">B</option></select>
<input id="pw" type="password" value="secret"><input id="box" type="checkbox" checked>
<p class="x y">text</p></body></html>)";

// The automation interface exactly as the desktop embeds it.
std::string automation_script() {
  // A file that cannot be opened gives an empty string here, not an error; the page then lacks the
  // interface and the probe has nothing to call.
  std::ifstream file(vexo::test_support::source_root() /
                    "desktop/resources/browser_surface_automation.js");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// One expression over the interface; its answer is compared as sorted JSON.
constexpr std::string_view kProbe = R"JS((() => {
  const s = globalThis.__VEXO_BROWSER_SURFACE__;
  try { globalThis.__VEXO_BROWSER_SURFACE__ = 1; } catch (e) {}
  try { delete globalThis.__VEXO_BROWSER_SURFACE__; } catch (e) {}
  let single = null;
  try { s.call("selectOption", {selector: "#one", values: ["a", "b"]}); } catch (e) { single = e.message; }
  let missing = null;
  try { s.call("selectOption", {selector: "#one", values: ["z"]}); } catch (e) { missing = e.message; }
  const pw = s.call("address", {plane: "dom", selector: "#pw"});
  const before = s.call("revision", {}).value;
  return {
    kept: globalThis.__VEXO_BROWSER_SURFACE__ === s && Object.isFrozen(s),
    selected: s.call("selectOption", {selector: "#one", values: ["b", "b"]}),
    single, missing,
    pwValue: "value" in pw || "value" in pw.attributes,
    html: s.call("address", {plane: "page", field: "html"}).includes("secret"),
    checked: s.call("address", {plane: "page", field: "html"}).includes("checked"),
    classes: s.call("address", {plane: "dom", selector: "p"}).classes,
    count: s.call("count", {selector: "option"}),
    before,
    unsupported: (() => { try { s.call("nope", {}); } catch (e) { return e.message; } })(),
    size: [innerWidth, innerHeight]
  };
})())JS";

class GtkSurfaces : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so neither the server nor a window is
    // made without a display.
    if (!display_available()) GTEST_SKIP() << "no display and no xvfb-run";
  }
};

TEST_F(GtkSurfaces, TwoChildWebviewsAtTheirBoundsLoadAndCarryTheAutomationInterface) {
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kForm), "text/html");
  });
  // The system picks a free port, which must be known before the page's address can be put
  // together.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving = test_support::serve_in_background(server);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

  auto context = context::build_application_context({});
  ASSERT_TRUE(context);
  App::Builder builder;
  builder.backend =
      make_gtk_backend({.content_security_policy = context::content_security_policy()});
  builder.context = std::move(*context).into_shell_context();
  std::vector<std::string> loads;  // "label finished url", main thread
  std::string probe;
  std::string size_b;
  auto script = automation_script();
  builder.setup = [&](App& app) -> Status {
    WindowOptions window;
    window.label = "main";
    window.url = url;
    window.width = 800;
    window.height = 600;
    // The children are created inside the window labelled "main", so it has to exist first.
    if (auto made = app.create_window(window); !made) return made;
    auto child = [&](std::string label, Position at, Size size) {
      ChildWebviewOptions options;
      options.label = label;
      options.url = url;
      options.incognito = true;
      options.initialization_scripts = {script};
      options.position = at;
      options.size = size;
      options.on_navigation = [](std::string_view) { return true; };
      // This handler runs after setup has returned, so it keeps its own copies of `app` and
      // `label`; what it holds by reference belongs to the test body, which outlives the run.
      options.on_load = [&loads, &size_b, &probe, app, label](std::string_view loaded,
                                                              bool finished) mutable {
        loads.push_back(label + (finished ? " finished " : " started ") + std::string(loaded));
        // Two webviews with a start and a finish each make four entries. After "a started, b
        // started, a finished" the list holds three and nothing happens; "b finished" makes it
        // four and starts the polls. Whichever webview comes last, the fourth entry is a finish.
        if (!finished || loads.size() < 4) return;
        // A finished load does not prove that the webview has its final size yet, so the
        // expression stays null, and is asked again, until the width is the 200 given below.
        poll(app, "vexo-browser-b", "innerWidth === 200 ? [innerWidth, innerHeight] : null",
             [&size_b, &probe, app](std::string value) {
               size_b = value;
               poll(app, "vexo-browser-a", std::string(kProbe), [&probe, app](std::string value) {
                 probe = value;
                 app.exit(0);
               });
             });
      };
      return app.backend().create_child_webview("main", std::move(options));
    };
    // The rectangles do not overlap: the first spans 10 to 310 across, and the second starts at
    // 320.
    if (auto made = child("vexo-browser-a", {10, 20}, {300, 200}); !made) return made;
    return child("vexo-browser-b", {320, 20}, {200, 150});
  };
  EXPECT_EQ(run_with_deadline(App::build(std::move(builder))), 0);
  test_support::stop_serving(server, serving, port);

  // The two webviews load independently, so their entries may interleave in different ways;
  // sorting gives one order to compare, and a repeated load would still show as an extra entry.
  std::sort(loads.begin(), loads.end());
  EXPECT_EQ(loads, (std::vector<std::string>{
                       "vexo-browser-a finished " + url, "vexo-browser-a started " + url,
                       "vexo-browser-b finished " + url, "vexo-browser-b started " + url}));
  EXPECT_EQ(size_b, "[200,150]");
  // Sorting both sides makes the order of the keys irrelevant. Asking for "b" twice selects it
  // once, while two different values are refused on a single select. The page's html keeps the
  // `checked` attribute but not the password's value. The revision is read after the two refused
  // selections and before the successful one, and is still 0.
  EXPECT_EQ(sorted(probe),
            sorted(R"({"kept":true,"selected":["b"],)"
                   R"("single":"a single-select control accepts exactly one option value",)"
                   R"("missing":"select option value was not found: z","pwValue":false,)"
                   R"("html":false,"checked":true,"classes":["x","y"],"count":2,"before":0,)"
                   R"("unsupported":"browser automation method is not supported",)"
                   R"("size":[300,200]})"));
}

}  // namespace
}  // namespace vexo::shell::gtk
