// The shell's own modules in a real window: a page asks its window for its state, renames and
// drags it, builds a menu that becomes the window's menu bar and hears its item chosen, and
// asks a question that the user answers.

#include "shell/modules.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <map>

#include "context/application_context.hpp"
#include "context/configuration.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/tests/gtk_test_support.hpp"
#include "shell/plugins.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::shell::gtk {
namespace {

// The page's part, run once the page has loaded; its outcome lands in window.__outcome.
constexpr std::string_view kPageScript = R"js(
window.__outcome = null;
window.__chosen = null;
(async () => {
  const ipc = window.__VEXO_IPC__;
  const call = (command, args) => ipc.invoke(command, args || {});
  const out = {};
  out.name = await call("plugin:app|name");
  out.title = await call("plugin:window|title");
  out.renamed = await call("plugin:window|set_title", {value: "Renamed"});
  out.retitled = await call("plugin:window|title");
  out.size = await call("plugin:window|inner_size");
  out.scale = await call("plugin:window|scale_factor");
  out.monitors = (await call("plugin:window|available_monitors")).length;
  out.visible = await call("plugin:window|is_visible");
  out.decorated = await call("plugin:window|is_decorated");
  out.fullscreen = await call("plugin:window|set_fullscreen", {value: false});
  out.dragging = await call("plugin:window|start_dragging");
  const [rid] = await call("plugin:menu|new", {kind: "Menu", options: {items: [
      {text: "Page", items: [{id: "page-hello", text: "Hello"}]}]}});
  out.menu = await call("plugin:menu|set_as_window_menu", {rid, kind: "Menu"});
  ipc.listen("menu://item", (id) => { window.__chosen = {id}; });
  out.answer = await call("plugin:dialog|message",
                          {message: "Proceed?", title: "Question", buttons: "OkCancel"});
  window.__outcome = out;
})().catch((error) => { window.__outcome = {failed: String(error)}; });
null
)js";

// The window's first menu bar item's first entry, activated as a click would.
bool choose_first_menu_entry(GtkWidget* window) {
  bool chosen = false;
  gtk_container_forall(
      GTK_CONTAINER(window),
      +[](GtkWidget* box, gpointer data) {
        if (!GTK_IS_BOX(box)) return;
        gtk_container_forall(
            GTK_CONTAINER(box),
            +[](GtkWidget* bar, gpointer data) {
              if (!GTK_IS_MENU_BAR(bar)) return;
              GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
              if (tops) {
                auto* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(tops->data));
                GList* items = gtk_container_get_children(GTK_CONTAINER(submenu));
                if (items) {
                  gtk_menu_item_activate(GTK_MENU_ITEM(items->data));
                  *static_cast<bool*>(data) = true;
                }
                g_list_free(items);
              }
              g_list_free(tops);
            },
            data);
      },
      &chosen);
  return chosen;
}

// Answers OK to every open message dialog; true when there was one.
gboolean answer_dialogs(gpointer) {
  bool answered = false;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it; it = it->next) {
    if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
      gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_OK);
      answered = true;
    }
  }
  g_list_free(windows);
  return answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

GtkWidget* window_titled(std::string_view title) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it; it = it->next) {
    const char* text = gtk_window_get_title(GTK_WINDOW(it->data));
    if (text && title == text && !GTK_IS_MESSAGE_DIALOG(it->data)) found = GTK_WIDGET(it->data);
  }
  g_list_free(windows);
  return found;
}

TEST(GtkModules, APageDrivesItsWindowMenuAndDialog) {
  if (!display_available()) GTEST_SKIP() << "no display and no xvfb-run";
  TestPage page;
  std::map<std::string, std::string> results;
  bool timed_out = false;
  auto context = context::build_application_context({});
  ASSERT_TRUE(context) << context.error();
  App::Builder builder;
  builder.backend =
      make_gtk_backend({.content_security_policy = context::content_security_policy()});
  builder.context = std::move(*context).into_shell_context();
  builder.modules["dialog"] = dialog_plugin();
  builder.setup = [&](App& app) -> Status {
    WindowOptions options;
    options.label = "main";
    options.title = "Vexo";
    options.url = page.url();
    options.on_page_load = [app, &results](std::string_view) mutable {
      (void)app.backend().evaluate_script("main", std::string(kPageScript), nullptr);
      g_timeout_add(50, answer_dialogs, nullptr);
      poll(app, "main", "window.__outcome", [app, &results](std::string outcome) mutable {
        results["outcome"] = outcome;
        results["native title"] = window_titled("Renamed") ? "Renamed" : "(none)";
        results["chosen"] = choose_first_menu_entry(window_titled("Renamed")) ? "yes" : "no";
        poll(app, "main", "window.__chosen", [app, &results](std::string chosen) mutable {
          results["event"] = chosen;
          app.exit(0);
        });
      });
    };
    return app.create_window(options);
  };
  EXPECT_EQ(run_with_deadline(App::build(std::move(builder)), &timed_out), 0);
  ASSERT_FALSE(timed_out) << results["outcome"];
  auto outcome = json::parse(sorted(results["outcome"]));
  ASSERT_TRUE(outcome && outcome->is_object()) << results["outcome"];
  auto member = [&](std::string_view key) {
    const auto* value = outcome->find(key);
    return value ? json::write_compact(*value) : std::string("(missing)");
  };
  EXPECT_EQ(member("failed"), "(missing)");
  EXPECT_EQ(member("name"), R"("Vexo")");
  EXPECT_EQ(member("title"), R"("Vexo")");
  EXPECT_EQ(member("renamed"), "null");
  EXPECT_EQ(member("retitled"), R"("Renamed")");
  EXPECT_EQ(member("size"), R"({"height":600,"width":800})");
  EXPECT_EQ(member("scale"), "1");
  EXPECT_EQ(member("monitors"), "1");
  EXPECT_EQ(member("visible"), "true");
  EXPECT_EQ(member("decorated"), "true");
  EXPECT_EQ(member("fullscreen"), "null");
  EXPECT_EQ(member("dragging"), "null");
  EXPECT_EQ(member("menu"), "null");
  EXPECT_EQ(member("answer"), "true");
  EXPECT_EQ(results["native title"], "Renamed");
  EXPECT_EQ(results["chosen"], "yes");
  EXPECT_EQ(sorted(results["event"]), R"({"id":"page-hello"})");
}

}  // namespace
}  // namespace vexo::shell::gtk
