// Real windows under the display (Xvfb when there is no desktop session): pages load, call
// commands through the bridge, and are refused by the access table where it says so.

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/tests/gtk_test_support.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::shell::gtk {
namespace {

namespace fs = std::filesystem;

// An application command that the access table admits for workbench windows.
constexpr std::string_view kCommand = "capture_vexo_view";

struct Outcomes {
  std::vector<std::string> admitted_calls;  // "label command"
  std::map<std::string, std::string> results;
  std::vector<std::string> menu_events;
  std::vector<std::shared_ptr<Responder>> held;  // calls asked to wait
  std::function<void()> on_held;
  int page_loads = 0;
  bool timed_out = false;
};

class GtkWindows : public testing::Test {
 protected:
  void SetUp() override {
    if (!display_available()) GTEST_SKIP() << "no display and no xvfb-run";
  }

  // Builds the application with the real access table and a handler that echoes admitted calls.
  App build(Outcomes& run, std::function<Status(App&)> setup) {
    auto builder = gtk_app_builder();
    builder.invoke_handler = [&run](App&, IpcCall& call) {
      run.admitted_calls.push_back(call.window_label + " " + call.command);
      if (const auto* reason = call.arguments.find("reject")) {
        call.responder->reject(json::write_compact(*reason));
        return true;
      }
      // A call whose command lets its answer go unsent.
      if (call.arguments.find("drop")) return true;
      if (call.arguments.find("hold")) {
        run.held.push_back(call.responder);
        if (run.on_held) run.on_held();
        return true;
      }
      echo(call);
      return true;
    };
    builder.setup = std::move(setup);
    return App::build(std::move(builder));
  }

  // One window "main" on `url`: once its page has loaded, `script` runs and `expression` is
  // polled until it is not null; its JSON lands in run.results[key] and the loop ends.
  App on_page(Outcomes& run, std::string url, std::string script, std::string expression,
              std::string key) {
    return build(run, [&run, url, script, expression, key](App& app) -> Status {
      WindowOptions options;
      options.label = "main";
      options.url = url;
      options.on_page_load = [app, &run, script, expression, key](std::string_view) mutable {
        (void)app.backend().evaluate_script("main", script, nullptr);
        poll(app, "main", expression, [app, &run, key](std::string outcome) mutable {
          run.results[key] = outcome;
          app.exit(0);
        });
      };
      return app.create_window(options);
    });
  }
};

std::string call_script(std::string_view command) {
  return "window.__outcome = null;"
         "window.__VEXO_IPC__.invoke('" +
         std::string(command) +
         "', {n: 7}).then("
         "v => { window.__outcome = {resolved: v}; },"
         "e => { window.__outcome = {rejected: e}; }); null";
}

TEST_F(GtkWindows, PagesCallThroughTheBridgeAndTheAccessTableDecides) {
  TestPage page;
  fs::path dir = fs::temp_directory_path() / ("vexo-gtk-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "page.html") << "<!doctype html><p>local file</p>";
  Outcomes run;
  const std::map<std::string, std::string> windows = {
      {"main", page.url()},
      {"stranger", page.url()},
      {"workbench-9", "file://" + (dir / "page.html").string()},
  };
  auto app = build(run, [&](App& app) -> Status {
    for (const auto& [label, url] : windows) {
      WindowOptions options;
      options.label = label;
      options.url = url;
      options.initialization_scripts = {"window.__VEXO_WINDOW_ID__ = \"" + label + "\";"};
      options.on_page_load = [app, label, &run](std::string_view) {
        (void)app.backend().evaluate_script(label, call_script(kCommand), nullptr);
        poll(app, label, "window.__outcome", [app, label, &run](std::string outcome) mutable {
          run.results[label] = outcome;
          if (run.results.size() == 3) app.exit(0);
        });
      };
      if (auto made = app.create_window(options); !made) return made;
    }
    return {};
  });
  EXPECT_EQ(run_with_deadline(app, &run.timed_out), 0);
  fs::remove_all(dir);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(sorted(run.results["main"]), R"({"resolved":{"args":{"n":7},"label":"main"}})");
  auto refused = json::write_compact(json::Value(not_allowed_text(kCommand)));
  EXPECT_EQ(run.results["stranger"], R"({"rejected":)" + refused + "}");
  EXPECT_EQ(run.results["workbench-9"], R"({"rejected":)" + refused + "}");
  EXPECT_EQ(run.admitted_calls, std::vector<std::string>{"main " + std::string(kCommand)});
}

TEST_F(GtkWindows, AssetPageSeesItsGlobalsAndMenuEventsReachIt) {
  Outcomes run;
  auto app = build(run, [&run](App& app) -> Status {
    MenuItem save;
    save.id = "menu/save-document";
    save.caption = "Save Document";
    save.accelerator = "CmdOrCtrl+S";
    MenuBar menu;
    menu.submenus.push_back({"File", true, {save}});
    (void)app.backend().set_menu(menu, [&run](App& app, std::string_view id) {
      run.menu_events.emplace_back(id);
      (void)app.emit_to("main", "menu://save-document", "null");
    });
    WindowOptions options;
    options.label = "main";
    options.initialization_scripts = {"window.__VEXO_WINDOW_ID__ = \"main\";",
                                      "window.__VEXO_SHELL_OS__ = \"linux\";"};
    options.on_page_load = [app, &run](std::string_view url) mutable {
      run.results["url"] = std::string(url);
      // The page's own script fills the window id from the global.
      poll(app, "main",
           "(() => { const t = document.getElementById('window-id').textContent;"
           " return t === 'main' ? {id: t, os: window.__VEXO_SHELL_OS__,"
           " frozen: Object.isFrozen(window.__VEXO_IPC__)} : null; })()",
           [app, &run](std::string globals) mutable {
             run.results["globals"] = globals;
             (void)app.backend().evaluate_script(
                 "main",
                 "window.__menu = null; window.__VEXO_IPC__.listen('menu://save-document',"
                 " p => { window.__menu = {payload: p}; }); null",
                 nullptr);
             // The user chooses File > Save Document.
             for (GList* it = gtk_window_list_toplevels(); it; it = it->next) {
               gtk_container_forall(
                   GTK_CONTAINER(it->data),
                   +[](GtkWidget* widget, gpointer) {
                     if (!GTK_IS_BOX(widget)) return;
                     gtk_container_forall(
                         GTK_CONTAINER(widget),
                         +[](GtkWidget* bar, gpointer) {
                           if (!GTK_IS_MENU_BAR(bar)) return;
                           GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
                           auto* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(tops->data));
                           GList* items = gtk_container_get_children(GTK_CONTAINER(submenu));
                           gtk_menu_item_activate(GTK_MENU_ITEM(items->data));
                           g_list_free(items);
                           g_list_free(tops);
                         },
                         nullptr);
                   },
                   nullptr);
             }
             poll(app, "main", "window.__menu", [app, &run](std::string menu) mutable {
               run.results["menu"] = menu;
               app.exit(0);
             });
           });
    };
    return app.create_window(options);
  });
  EXPECT_EQ(run_with_deadline(app, &run.timed_out), 0);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.results["url"], "vexo://localhost/index.html");
  EXPECT_EQ(sorted(run.results["globals"]), R"({"frozen":true,"id":"main","os":"linux"})");
  EXPECT_EQ(run.menu_events, std::vector<std::string>{"menu/save-document"});
  EXPECT_EQ(run.results["menu"], R"({"payload":null})");
}

// The command form's hint under the arguments box, as a person types names into the field: a
// command's hint, and for a name that no command of the desktop has, that it has none, which
// gives way to the command's hint again once the name is one.
TEST_F(GtkWindows, TheCommandFormsHintSaysWhenNoCommandHasTheNameTyped) {
  Outcomes run;
  auto app = build(run, [&run](App& app) -> Status {
    WindowOptions options;
    options.label = "main";
    options.on_page_load = [app, &run](std::string_view) mutable {
      poll(app, "main",
           "(() => { if (!document.querySelector('#command-names option')) return null;"
           " const command = document.getElementById('command');"
           " const typed = (name) => { command.value = name;"
           " command.dispatchEvent(new Event('input'));"
           " return document.getElementById('args-hint').textContent; };"
           " const known = 'list_package_center_ecosystems';"
           " return [known, 'nope_nope', known, ' nope nope ', ''].map(typed); })()",
           [app, &run](std::string hints) mutable {
             run.results["hints"] = hints;
             app.exit(0);
           });
    };
    return app.create_window(options);
  });
  EXPECT_EQ(run_with_deadline(app, &run.timed_out), 0);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.results["hints"],
            R"(["Takes no arguments.","No command of this desktop is named \"nope_nope\".",)"
            R"("Takes no arguments.","No command of this desktop is named \"nope nope\".",""])");
}

// The command form's arguments box as a person uses the form, one step after the other: choosing
// a command fills the box with its skeleton; what the person then writes there is kept while the
// field names that same command (typed again, or again after a name no command has), and gives
// way to a skeleton only once another command is chosen.
TEST_F(GtkWindows, TheCommandFormFillsTheArgumentsBoxOnlyWhenAnotherCommandIsChosen) {
  enum class Into { Field, Box };
  struct Step {
    Into into;  // where the person types `text`
    std::string_view text;
    std::string_view box;  // what the box holds afterwards
  };
  constexpr std::string_view kJobStatus = "{\n  \"id\": \"\"\n}";
  constexpr std::string_view kWorkspace = "{\n  \"workspace\": \"\"\n}";
  constexpr std::string_view kWritten = R"({"id": "job-7"})";
  const std::vector<Step> steps = {
      {Into::Field, "package_center_job_status", kJobStatus},
      {Into::Box, kWritten, kWritten},
      {Into::Field, "package_center_job_status", kWritten},
      {Into::Field, " package_center_job_status ", kWritten},
      {Into::Field, "package_center_job_statu", kWritten},
      {Into::Field, "package_center_job_status", kWritten},
      {Into::Field, "read_package_center_workspace", kWorkspace},
      {Into::Field, "package_center_job_status", kJobStatus},
  };
  json::Array typed;
  for (const auto& step : steps) {
    typed.emplace_back(json::Array{json::Value(step.into == Into::Field), json::Value(step.text)});
  }
  const std::string script =
      "(() => { if (!document.querySelector('#command-names option')) return null;"
      " const command = document.getElementById('command');"
      " const args = document.getElementById('args');"
      " return " +
      json::write_compact(json::Value(std::move(typed))) +
      ".map(([field, text]) => { if (!field) { args.value = text; return args.value; }"
      " command.value = text; command.dispatchEvent(new Event('input'));"
      " return args.value; }); })()";
  Outcomes run;
  auto app = build(run, [&run, script](App& app) -> Status {
    WindowOptions options;
    options.label = "main";
    options.on_page_load = [app, &run, script](std::string_view) mutable {
      poll(app, "main", script, [app, &run](std::string boxes) mutable {
        run.results["boxes"] = boxes;
        app.exit(0);
      });
    };
    return app.create_window(options);
  });
  EXPECT_EQ(run_with_deadline(app, &run.timed_out), 0);
  ASSERT_FALSE(run.timed_out);
  auto boxes = json::read_document<std::vector<std::string>>(run.results["boxes"]);
  ASSERT_TRUE(boxes) << run.results["boxes"];
  ASSERT_EQ(boxes->size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ((*boxes)[i], steps[i].box)
        << "after step " << i + 1 << ", \"" << steps[i].text << "\" typed into the "
        << (steps[i].into == Into::Field ? "command field" : "arguments box");
  }
}

TEST_F(GtkWindows, ForgedAndFloodingCallsNeverReachACommandNorStallTheLoop) {
  TestPage page;
  Outcomes run;
  constexpr int kCalls = 2000;
  // A message without the window's token, one that is not JSON, then a flood.
  auto app = on_page(
      run, page.url(),
      "const h = window.webkit.messageHandlers.vexoIpc;"
      "h.postMessage(JSON.stringify({token: 'guess', id: 1, cmd: 'capture_vexo_view', args: "
      "{}}));"
      "h.postMessage('{not json'); h.postMessage(42);"
      "window.__settled = 0; window.__large = null;"
      "window.__VEXO_IPC__.invoke('capture_vexo_view', {s: 'a'.repeat(6000000)})"
      ".catch(e => { window.__large = e; });"
      "for (let i = 0; i < " +
          std::to_string(kCalls) +
          "; ++i) window.__VEXO_IPC__.invoke('capture_vexo_view', {i})"
          ".finally(() => { window.__settled++; });"
          "null",
      "window.__settled === " + std::to_string(kCalls) +
          " ? [window.__settled, window.__large] : null",
      "settled");
  EXPECT_EQ(run_with_deadline(app, &run.timed_out), 0);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.results["settled"], "[" + std::to_string(kCalls) + R"(,"IPC message too large"])");
  EXPECT_LE(run.admitted_calls.size(), static_cast<std::size_t>(kCalls));
  for (const auto& call : run.admitted_calls) EXPECT_EQ(call, "main capture_vexo_view");
}

// A rejection reaches the page as the value it was given, and a call that its command lets go
// unanswered stays pending while later calls are answered.
TEST_F(GtkWindows, RejectionsKeepTheirValueAndUnansweredCallsStayPending) {
  TestPage page;
  Outcomes run;
  auto app =
      on_page(run, page.url(),
              "window.__done = null; (async () => { const ipc = window.__VEXO_IPC__;"
              " let dropped = 'pending';"
              " ipc.invoke('capture_vexo_view', {drop: 1}).then(() => { dropped = 'resolved'; },"
              " () => { dropped = 'rejected'; });"
              " const reasons = [];"
              " for (const reason of [{code: 7, text: 'no'}, 'plain', [1, 'two'], null]) {"
              "   try { await ipc.invoke('capture_vexo_view', {reject: reason}); "
              "reasons.push('resolved'); }"
              "   catch (error) { reasons.push(error); } }"
              " const answered = await ipc.invoke('capture_vexo_view', {n: 1});"
              " window.__done = {reasons, answered: answered.args, dropped}; })(); null",
              "window.__done", "done");
  EXPECT_EQ(run_with_deadline(app, &run.timed_out), 0);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(
      sorted(run.results["done"]),
      R"({"answered":{"n":1},"dropped":"pending","reasons":[{"code":7,"text":"no"},"plain",[1,"two"],null]})");
}

// Answers that arrive from another thread after the page reloaded, or after its window closed,
// go nowhere; the loop goes on and ends with the last window.
TEST_F(GtkWindows, AnswersAfterReloadOrCloseAreDropped) {
  TestPage page;
  Outcomes run;
  auto answer_from_thread = [](std::shared_ptr<Responder> responder) {
    std::thread([responder] { responder->resolve("true"); }).join();
  };
  auto app = build(run, [&](App& app) -> Status {
    run.on_held = [app, &run]() mutable {
      if (run.held.size() != 2) return;
      (void)app.run_on_main_thread([app] {
        (void)app.backend().evaluate_script("main", "location.reload(); null", nullptr);
      });
    };
    WindowOptions options;
    options.label = "main";
    options.url = page.url();
    options.on_page_load = [app, &run, answer_from_thread](std::string_view) mutable {
      if (++run.page_loads == 1) {
        (void)app.backend().evaluate_script(
            "main",
            "window.__VEXO_IPC__.invoke('capture_vexo_view', {hold: 1});"
            "window.__VEXO_IPC__.invoke('capture_vexo_view', {hold: 2}); null",
            nullptr);
        return;
      }
      answer_from_thread(run.held[0]);
      auto window = app.window("main");
      window->on_event([&run, answer_from_thread](WindowEvent event) {
        if (event == WindowEvent::Destroyed) answer_from_thread(run.held[1]);
      });
      (void)window->close();
    };
    return app.create_window(options);
  });
  EXPECT_EQ(run_with_deadline(app, &run.timed_out), 0);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.page_loads, 2);
  EXPECT_EQ(run.held.size(), 2u);
}

// The menu bar of the window titled `title`, or null.
GtkWidget* menu_bar_of(std::string_view title) {
  GtkWidget* bar = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it && !bar; it = it->next) {
    const char* shown = gtk_window_get_title(GTK_WINDOW(it->data));
    if (!shown || title != shown) continue;
    GList* parts = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(it->data))));
    for (GList* part = parts; part && !bar; part = part->next) {
      if (GTK_IS_MENU_BAR(part->data)) bar = GTK_WIDGET(part->data);
    }
    g_list_free(parts);
  }
  g_list_free(windows);
  return bar;
}

// The items of a menu bar: per submenu its title, then its items' names (a custom item's id,
// a predefined item's caption), separators left out.
std::vector<std::vector<std::string>> items_of(GtkWidget* bar) {
  std::vector<std::vector<std::string>> menus;
  if (!bar) return menus;
  GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* top = tops; top; top = top->next) {
    menus.push_back({gtk_menu_item_get_label(GTK_MENU_ITEM(top->data))});
    auto* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top->data));
    GList* items = gtk_container_get_children(GTK_CONTAINER(submenu));
    for (GList* item = items; item; item = item->next) {
      if (!GTK_IS_SEPARATOR_MENU_ITEM(item->data))
        menus.back().emplace_back(gtk_widget_get_name(GTK_WIDGET(item->data)));
    }
    g_list_free(items);
  }
  g_list_free(tops);
  return menus;
}

// The menu is installed when the application is assembled, before the loop runs: every window
// opened later carries it, and its items reach the handler given then.
TEST_F(GtkWindows, AMenuInstalledBeforeTheLoopIsOnEveryWindow) {
  Outcomes run;
  std::map<std::string, std::vector<std::vector<std::string>>> menus;
  auto app = build(run, [&](App& app) -> Status {
    for (std::string label : {"main", "workbench-2"}) {
      WindowOptions options;
      options.label = label;
      options.title = label;
      if (auto made = app.create_window(options); !made) return made;
      menus[label] = items_of(menu_bar_of(label));
    }
    // The user chooses File > New Window in the second window.
    if (auto* bar = menu_bar_of("workbench-2")) {
      GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
      GList* items = gtk_container_get_children(
          GTK_CONTAINER(gtk_menu_item_get_submenu(GTK_MENU_ITEM(tops->data))));
      gtk_menu_item_activate(GTK_MENU_ITEM(items->data));
      g_list_free(items);
      g_list_free(tops);
    }
    app.exit(0);
    return {};
  });
  MenuItem new_window;
  new_window.id = "new-window";
  new_window.caption = "New Window";
  new_window.accelerator = "CmdOrCtrl+Shift+N";
  MenuItem separator;
  separator.kind = MenuItem::Kind::Separator;
  MenuItem close;
  close.kind = MenuItem::Kind::Predefined;
  close.predefined = PredefinedItem::CloseWindow;
  MenuItem hide = close;
  hide.predefined = PredefinedItem::Hide;  // no GTK counterpart: left out
  MenuBar menu;
  menu.submenus = {{"File", true, {new_window, separator, close}}, {"Window", true, {hide}}};
  ASSERT_TRUE(app.backend().set_menu(
      menu, [&run](App&, std::string_view id) { run.menu_events.emplace_back(id); }));
  EXPECT_EQ(run_with_deadline(app, &run.timed_out), 0);
  ASSERT_FALSE(run.timed_out);
  const std::vector<std::vector<std::string>> expected = {{"File", "new-window", "Close Window"},
                                                          {"Window"}};
  EXPECT_EQ(menus["main"], expected);
  EXPECT_EQ(menus["workbench-2"], expected);
  EXPECT_EQ(run.menu_events, std::vector<std::string>{"new-window"});
}

// The failure dialog's completion holds an application handle; when the main thread lets go of
// its own first, the shell goes on the completion's thread.
TEST_F(GtkWindows, DialogCompletionMayHoldTheLastApplicationHandle) {
  struct Holder {
    std::optional<App> app;
    std::promise<void> gone;
    ~Holder() {
      app.reset();
      gone.set_value();
    }
  };
  auto holder = std::make_shared<Holder>();
  auto gone = holder->gone.get_future();
  std::promise<void> released;
  auto main_released = released.get_future().share();
  Outcomes run;
  std::optional<App> app = build(run, [holder, main_released](App& app) mutable -> Status {
    holder->app = app;
    app.show_message({MessageKind::Error, "Vexo failed to start", "m"},
                     [holder = std::exchange(holder, nullptr), main_released](DialogOutcome) {
                       holder->app->exit(1);
                       main_released.wait();
                     });
    // The dialog opens from a task posted before this one.
    return app.run_on_main_thread([] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* it = windows; it; it = it->next) {
        if (GTK_IS_MESSAGE_DIALOG(it->data))
          gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_OK);
      }
      g_list_free(windows);
    });
  });
  holder.reset();
  EXPECT_EQ(run_with_deadline(*app, &run.timed_out), 1);
  ASSERT_FALSE(run.timed_out);
  app.reset();
  released.set_value();
  EXPECT_EQ(gone.wait_for(kRunDeadline), std::future_status::ready);
}

// Setup waits for the sidecars through a serving pause: the loop's own events go on meanwhile,
// and what was posted to the main thread runs only once the pause is over.
TEST_F(GtkWindows, ASetupPauseServesTheLoopAndHoldsPostedTasks) {
  using namespace std::chrono_literals;
  Outcomes run;
  std::vector<std::string> order;
  std::stop_source stop;
  std::vector<std::thread> threads;
  std::optional<App> app = build(run, [&](App& app) -> Status {
    auto pause = app.backend().serving_pause();
    (void)app.run_on_main_thread([&] { order.push_back("posted"); });
    g_timeout_add(
        10,
        +[](gpointer into) -> gboolean {
          static_cast<std::vector<std::string>*>(into)->push_back("loop event");
          return G_SOURCE_REMOVE;
        },
        &order);
    threads.emplace_back([pause] {
      std::this_thread::sleep_for(100ms);
      pause->wake();
    });
    auto started = SteadyClock::now();
    pause->until(started + 30s, {});
    order.push_back(SteadyClock::now() - started < 20s ? "woken" : "deadline");
    threads.emplace_back([&stop] {
      std::this_thread::sleep_for(50ms);
      stop.request_stop();
    });
    started = SteadyClock::now();
    pause->until(started + 30s, stop.get_token());
    order.push_back(SteadyClock::now() - started < 20s ? "stopped" : "deadline");
    pause->until(SteadyClock::now() + 20ms, {});
    order.push_back("timed out");
    return app.run_on_main_thread([app] { app.exit(0); });
  });
  EXPECT_EQ(run_with_deadline(*app, &run.timed_out), 0);
  for (auto& thread : threads) thread.join();
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(order,
            (std::vector<std::string>{"loop event", "woken", "stopped", "timed out", "posted"}));
}

}  // namespace
}  // namespace vexo::shell::gtk
