// A window's web process that dies under it, as the kernel's out-of-memory killer or a crash of
// the web engine ends it: the backend reports it on standard error and loads the window's page
// again in a new web process, whose calls are answered; a page whose process dies again at once
// ends in the failure dialog instead; a process that the application ends itself stays ended.

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/tests/gtk_test_support.hpp"
#include "shell/gtk/tests/web_processes.hpp"

namespace vexo::shell::gtk {
namespace {

// The webview inside `widget`, or null.
WebKitWebView* view_inside(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it && !found; it = it->next) found = view_inside(GTK_WIDGET(it->data));
  g_list_free(children);
  return found;
}

// The webview of the window titled `title`, or null.
WebKitWebView* view_of_window(std::string_view title) {
  WebKitWebView* view = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it && !view; it = it->next) {
    const char* shown = gtk_window_get_title(GTK_WINDOW(it->data));
    if (shown && title == shown) view = view_inside(GTK_WIDGET(it->data));
  }
  g_list_free(windows);
  return view;
}

// The title and text of a shown message dialog, which is then answered with OK; nothing when
// none is shown.
std::optional<std::string> answer_message_dialog() {
  std::optional<std::string> text;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it && !text; it = it->next) {
    if (!GTK_IS_MESSAGE_DIALOG(it->data) || !gtk_widget_get_visible(GTK_WIDGET(it->data))) {
      continue;
    }
    gchar* title = nullptr;
    gchar* secondary = nullptr;
    g_object_get(it->data, "text", &title, "secondary-text", &secondary, nullptr);
    text = std::string(title ? title : "") + "\n" + (secondary ? secondary : "");
    g_free(title);
    g_free(secondary);
    gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_OK);
  }
  g_list_free(windows);
  return text;
}

// Asks `ready` on the main thread until it answers true, then calls `done`; the run's deadline
// ends a wait that never succeeds.
void wait_until(App app, std::function<bool()> ready, std::function<void()> done) {
  if (ready()) {
    done();
    return;
  }
  a_little_later(app, [app, ready, done] { wait_until(app, ready, done); });
}

// A call through the bridge whose outcome lands in window.__outcome.
constexpr std::string_view kCallScript =
    "window.__outcome = null;"
    "window.__VEXO_IPC__.invoke('capture_vexo_view', {n: 7}).then("
    "v => { window.__outcome = {resolved: v}; },"
    "e => { window.__outcome = {rejected: e}; }); null";

struct Outcomes {
  int main_loads = 0;                           // finished page loads of the window "main"
  std::size_t killed = 0;                       // web processes killed under it
  std::optional<std::string> dialog;            // the failure dialog's title and text
  std::map<std::string, std::string> outcomes;  // per window, its bridge call's outcome
  bool timed_out = false;
};

class GtkWebProcess : public testing::Test {
 protected:
  void SetUp() override {
    if (!display_available()) GTEST_SKIP() << "no display and no xvfb-run";
  }

  // The application with the real access table, whose admitted calls are answered with the
  // calling window's label and the call's arguments, and a window "main" on the test page whose
  // loads go to `on_main_load`. The web processes alive before it runs are noted first.
  App build(std::function<void(App&)> on_main_load) {
    before_ = web_processes();
    auto builder = gtk_app_builder();
    builder.invoke_handler = [](App&, IpcCall& call) {
      echo(call);
      return true;
    };
    builder.setup = [this, on_main_load](App& app) -> Status {
      WindowOptions options;
      options.label = "main";
      options.title = "main";
      options.url = page_.url();
      options.on_page_load = [app, this, on_main_load](std::string_view) mutable {
        ++run_.main_loads;
        on_main_load(app);
      };
      auto made = app.create_window(options);
      if (made && kill_as_first_page_starts_) {
        g_signal_connect(
            view_of_window("main"), "load-changed",
            G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, GtkWebProcess* self) {
              if (event != WEBKIT_LOAD_STARTED || self->run_.killed > 0) return;
              self->run_.killed = kill_new_web_processes(self->before_);
            }),
            this);
      }
      return made;
    };
    return App::build(std::move(builder));
  }

  // The window `label` makes a call through the bridge; its outcome is kept, and the run ends.
  void call_and_exit(App app, const std::string& label) {
    (void)app.backend().evaluate_script(label, std::string(kCallScript), nullptr);
    poll(app, label, "window.__outcome", [app, label, this](std::string outcome) mutable {
      run_.outcomes[label] = outcome;
      // A dialog still shown at the end (it closes with its window).
      if (!run_.dialog) run_.dialog = answer_message_dialog();
      app.exit(0);
    });
  }

  // A second window, "workbench-2", on the test page makes a call through the bridge, and the run
  // ends with its answer: by then a reload of "main" asked for when its process ended would
  // have come too.
  void probe_and_exit(App app) {
    WindowOptions options;
    options.label = "workbench-2";
    options.title = "workbench-2";
    options.url = page_.url();
    options.on_page_load = [app, this](std::string_view) { call_and_exit(app, "workbench-2"); };
    EXPECT_TRUE(app.create_window(options));
  }

  // The run, with what the backend reported about web processes on standard error.
  std::vector<std::string> run_and_read_reports(App app) {
    StderrCapture capture;
    EXPECT_EQ(run_with_deadline(app, &run_.timed_out), 0);
    return lines_after(capture.finish(), kWebProcessEndedReport);
  }

  TestPage page_;
  // The window's web process is killed as its first page starts to load, before it comes in.
  bool kill_as_first_page_starts_ = false;
  std::set<pid_t> before_;
  Outcomes run_;
};

std::string answer_of(std::string_view label) {
  return R"({"resolved":{"args":{"n":7},"label":")" + std::string(label) + R"("}})";
}

TEST_F(GtkWebProcess, AKilledWebProcessIsReplacedAndThePageLoadsAgain) {
  auto app = build([this](App& app) {
    if (run_.main_loads == 1) {
      run_.killed = kill_new_web_processes(before_);
    } else {
      call_and_exit(app, "main");
    }
  });
  auto reports = run_and_read_reports(app);
  ASSERT_FALSE(run_.timed_out);
  EXPECT_GE(run_.killed, 1u);
  EXPECT_EQ(run_.main_loads, 2);
  EXPECT_EQ(sorted(run_.outcomes["main"]), answer_of("main"));
  EXPECT_EQ(run_.dialog, std::nullopt);
  EXPECT_EQ(reports, std::vector<std::string>{"main (crashed); its page loads again"});
}

TEST_F(GtkWebProcess, AProcessKilledBeforeTheFirstPageCameInStillBringsItIn) {
  kill_as_first_page_starts_ = true;
  auto app = build([this](App& app) { call_and_exit(app, "main"); });
  auto reports = run_and_read_reports(app);
  ASSERT_FALSE(run_.timed_out);
  EXPECT_GE(run_.killed, 1u);
  EXPECT_EQ(run_.main_loads, 1);
  EXPECT_EQ(sorted(run_.outcomes["main"]), answer_of("main"));
  EXPECT_EQ(reports, std::vector<std::string>{"main (crashed); its page loads again"});
}

TEST_F(GtkWebProcess, AProcessThatDiesAgainRightAfterTheReloadEndsInTheFailureDialog) {
  bool killing = true;
  auto app = build([this, &killing](App& app) {
    // Every page of the window has its process killed as soon as it has loaded.
    if (killing) run_.killed += kill_new_web_processes(before_);
    if (run_.main_loads > 1) return;
    wait_until(
        app, [this] { return (run_.dialog = answer_message_dialog()).has_value(); },
        [app, this, &killing] {
          killing = false;
          probe_and_exit(app);
        });
  });
  auto reports = run_and_read_reports(app);
  ASSERT_FALSE(run_.timed_out);
  EXPECT_GE(run_.killed, 2u);
  EXPECT_EQ(run_.main_loads, 2);
  EXPECT_EQ(run_.dialog,
            "A Vexo window stopped\nThe page of the window `main` stopped: its web process "
            "crashed, again right after the page was loaded anew. It is not loaded again.");
  EXPECT_EQ(reports, (std::vector<std::string>{"main (crashed); its page loads again",
                                               "main (crashed) again at once; its page stays "
                                               "stopped"}));
  EXPECT_EQ(sorted(run_.outcomes["workbench-2"]), answer_of("workbench-2"));
}

TEST_F(GtkWebProcess, AProcessTheApplicationEndsItselfIsNotReplaced) {
  auto app = build([this](App& app) {
    webkit_web_view_terminate_web_process(view_of_window("main"));
    probe_and_exit(app);
  });
  auto reports = run_and_read_reports(app);
  ASSERT_FALSE(run_.timed_out);
  EXPECT_EQ(run_.main_loads, 1);
  EXPECT_EQ(run_.dialog, std::nullopt);
  EXPECT_EQ(reports, std::vector<std::string>{"main (terminated by the application)"});
  EXPECT_EQ(sorted(run_.outcomes["workbench-2"]), answer_of("workbench-2"));
}

}  // namespace
}  // namespace vexo::shell::gtk
