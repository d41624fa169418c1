// The shell's own modules in a real window: a page asks its window for its state, renames and
// drags it, builds a menu that becomes the window's menu bar and hears its item chosen, and
// asks a question that the user answers; a page-built menu's check item turns over when chosen,
// its icon item shows its picture, and changes to shown items reach the screen.

#include "shell/modules.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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
  // The callbacks below are plain C function pointers and cannot capture, so the result travels
  // through their data pointer.
  bool chosen = false;
  gtk_container_forall(
      GTK_CONTAINER(window),
      +[](GtkWidget* box, gpointer data) {
        // The search goes exactly two levels down, from window to box to menu bar; a bar nested
        // deeper is not found.
        if (!GTK_IS_BOX(box)) return;
        gtk_container_forall(
            GTK_CONTAINER(box),
            +[](GtkWidget* bar, gpointer data) {
              if (!GTK_IS_MENU_BAR(bar)) return;
              GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
              if (tops) {
                // The first top item is the page's "Page" and the first entry of its submenu is
                // "Hello", so this ends at the id "page-hello".
                auto* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(tops->data));
                GList* items = gtk_container_get_children(GTK_CONTAINER(submenu));
                if (items) {
                  gtk_menu_item_activate(GTK_MENU_ITEM(items->data));
                  *static_cast<bool*>(data) = true;
                }
                // The caller owns the list but not the widgets in it, so only the list's nodes are
                // freed. An empty list is null, which g_list_free accepts.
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
    // GTK lists hidden toplevels too, so visibility is what tells an open question from a dialog
    // that is merely still around.
    if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
      gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_OK);
      answered = true;
    }
  }
  g_list_free(windows);
  // As a timer callback this keeps firing until it has answered a dialog, then removes itself. The
  // page asks its question only after many other calls, so the first rounds usually find none.
  return answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

GtkWidget* window_titled(std::string_view title) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it; it = it->next) {
    const char* text = gtk_window_get_title(GTK_WINDOW(it->data));
    // An untitled window has a null title, which must not reach the comparison. Message dialogs
    // are left out so that one sharing the title is not taken for the application's window. With
    // several matches the last in the list wins.
    if (text && title == text && !GTK_IS_MESSAGE_DIALOG(it->data)) found = GTK_WIDGET(it->data);
  }
  g_list_free(windows);
  return found;
}

TEST(GtkModules, APageDrivesItsWindowMenuAndDialog) {
  if (!display_available()) GTEST_SKIP() << "no display and no xvfb-run";
  TestPage page;
  // The callbacks only record what they see here, and the expectations follow once the run is
  // over. A fatal assertion inside a callback would return from that callback alone and leave the
  // application running.
  std::map<std::string, std::string> results;
  bool timed_out = false;
  auto context = context::build_application_context({});
  ASSERT_TRUE(context) << context.error();
  App::Builder builder;
  builder.backend =
      make_gtk_backend({.content_security_policy = context::content_security_policy()});
  builder.context = std::move(*context).into_shell_context();
  // The script's "plugin:dialog|message" call needs this module. The other test opens no dialog
  // and goes without it.
  builder.modules["dialog"] = dialog_plugin();
  builder.setup = [&](App& app) -> Status {
    WindowOptions options;
    options.label = "main";
    options.title = "Vexo";
    options.url = page.url();
    // The script's own value is null, because its work goes on in an async function after the
    // evaluation returns. The outcome is therefore fetched by polling window.__outcome and not
    // through the evaluation's callback.
    options.on_page_load = [app, &results](std::string_view) mutable {
      (void)app.backend().evaluate_script("main", std::string(kPageScript), nullptr);
      // The script waits at its question, so without this timer window.__outcome would stay null
      // until the deadline ended the run with 3.
      g_timeout_add(50, answer_dialogs, nullptr);
      poll(app, "main", "window.__outcome", [app, &results](std::string outcome) mutable {
        results["outcome"] = outcome;
        // Looks at the title GTK holds, as a check apart from the title the page was told.
        results["native title"] = window_titled("Renamed") ? "Renamed" : "(none)";
        // The script sets the menu bar and starts listening before it asks its question, so once
        // the outcome is there the entry can be chosen and the page will hear it.
        results["chosen"] = choose_first_menu_entry(window_titled("Renamed")) ? "yes" : "no";
        // The choice reaches the page as an event some time after the activation; window.__chosen
        // stays null until then, which keeps this poll going.
        poll(app, "main", "window.__chosen", [app, &results](std::string chosen) mutable {
          results["event"] = chosen;
          app.exit(0);
        });
      });
    };
    return app.create_window(options);
  };
  EXPECT_EQ(run_with_deadline(App::build(std::move(builder)), &timed_out), 0);
  // An empty outcome printed here means the first poll never finished; a filled one means the wait
  // was for the menu event.
  ASSERT_FALSE(timed_out) << results["outcome"];
  auto outcome = json::parse(sorted(results["outcome"]));
  ASSERT_TRUE(outcome && outcome->is_object()) << results["outcome"];
  // Keeps an absent member apart from one that is JSON null: "(missing)" against "null", the
  // latter being what set_title and the other commands without a result give.
  auto member = [&](std::string_view key) {
    const auto* value = outcome->find(key);
    return value ? json::write_compact(*value) : std::string("(missing)");
  };
  // When a call fails, the script replaces its whole outcome with {failed: ...}, so this line
  // names the cause while the members below all read "(missing)".
  EXPECT_EQ(member("failed"), "(missing)");
  EXPECT_EQ(member("name"), R"("Vexo")");
  EXPECT_EQ(member("title"), R"("Vexo")");
  EXPECT_EQ(member("renamed"), "null");
  EXPECT_EQ(member("retitled"), R"("Renamed")");
  // Height stands before width because the outcome's keys were sorted. The test sets no size of
  // its own, so this is the size a window gets by default.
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
  // The listener receives the bare id and the script wraps it in an object, hence the "id" member.
  EXPECT_EQ(sorted(results["event"]), R"({"id":"page-hello"})");
}

// A menu bar with a check item, an icon item with a 2 by 2 picture and a plain item; the
// resource ids of the check and the plain item land in window.__built.
constexpr std::string_view kMenuScript = R"js(
window.__built = null;
window.__chosen = [];
(async () => {
  const ipc = window.__VEXO_IPC__;
  const call = (command, args) => ipc.invoke(command, args || {});
  const image = await call("plugin:image|new", {rgba: Array(16).fill(200), width: 2, height: 2});
  const [rid] = await call("plugin:menu|new", {kind: "Menu", options: {items: [
      {text: "View", items: [{id: "ruler", text: "Show Ruler", checked: false},
                             {id: "print", text: "Print", icon: image},
                             {id: "hello", text: "Hello"}]}]}});
  const [view] = await call("plugin:menu|items", {rid, kind: "Menu"});
  const items = await call("plugin:menu|items", {rid: view.rid, kind: "Submenu"});
  ipc.listen("menu://item", (id) => { window.__chosen.push(id); });
  await call("plugin:menu|set_as_window_menu", {rid, kind: "Menu"});
  window.__built = {kinds: items.map((item) => item.kind), ruler: items[0].rid,
                    hello: items[2].rid};
})().catch((error) => { window.__built = {failed: String(error)}; });
null
)js";

// Once the check item was chosen: its state as the menu module tells it, then the plain item
// renamed and disabled and the check item cleared by the page, and the choices heard.
constexpr std::string_view kAfterChoiceScript = R"js(
window.__after = null;
(async () => {
  const call = (command, args) => window.__VEXO_IPC__.invoke(command, args || {});
  const built = window.__built;
  const out = {};
  out.checked = await call("plugin:menu|is_checked", {rid: built.ruler, kind: "Check"});
  await call("plugin:menu|set_text", {rid: built.hello, kind: "MenuItem", text: "Goodbye"});
  await call("plugin:menu|set_enabled", {rid: built.hello, kind: "MenuItem", enabled: false});
  await call("plugin:menu|set_checked", {rid: built.ruler, kind: "Check", checked: false});
  out.cleared = await call("plugin:menu|is_checked", {rid: built.ruler, kind: "Check"});
  // A state the page sets is no choice of the user's.
  out.chosen = window.__chosen.slice();
  window.__after = out;
})().catch((error) => { window.__after = {failed: String(error)}; });
null
)js";

// The entry named `name` in the menus of `widget` and below.
GtkWidget* menu_entry_named(GtkWidget* widget, std::string_view name) {
  // This test must come before the container test: a menu item is a container too, but its
  // children are its caption and picture, while its submenu is reached only through the getter.
  if (GTK_IS_MENU_ITEM(widget)) {
    // Entries are found by widget name, which has to equal the item's id, such as "ruler". A
    // widget without a name of its own answers with its type's name, which matches no id used
    // here.
    if (name == gtk_widget_get_name(widget)) return widget;
    auto* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget));
    return submenu ? menu_entry_named(submenu, name) : nullptr;
  }
  // A null widget ends here as well, so a window that was not found gives a null entry and not a
  // crash. The web view is a container but holds the page, not menus.
  if (!GTK_IS_CONTAINER(widget) || WEBKIT_IS_WEB_VIEW(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it && !found; it = it->next) {
    found = menu_entry_named(GTK_WIDGET(it->data), name);
  }
  g_list_free(children);
  return found;
}

// Whether the icon entry shows a picture beside its caption.
bool shows_picture(GtkWidget* entry) {
  auto* box = gtk_bin_get_child(GTK_BIN(entry));
  // A plain entry has a label as its child, which is no container, and so counts as having no
  // picture.
  if (!box || !GTK_IS_CONTAINER(box)) return false;
  bool shown = false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  for (GList* it = children; it; it = it->next) {
    // An image widget alone is not enough: an empty one has another storage type. The script's
    // picture is 16 values, 2 by 2 pixels of 4 bytes each, and must have arrived as a pixbuf.
    if (GTK_IS_IMAGE(it->data) &&
        gtk_image_get_storage_type(GTK_IMAGE(it->data)) == GTK_IMAGE_PIXBUF) {
      shown = true;
    }
  }
  g_list_free(children);
  return shown;
}

bool check_active(GtkWidget* entry) {
  // A missing entry or one of another kind counts as unchecked, so a "no" proves something only
  // together with the "check entry" result.
  return entry && GTK_IS_CHECK_MENU_ITEM(entry) &&
         gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(entry));
}

TEST(GtkModules, PageBuiltCheckIconAndChangedItemsAreShownAsTheyAre) {
  if (!display_available()) GTEST_SKIP() << "no display and no xvfb-run";
  TestPage page;
  std::map<std::string, std::string> seen;
  auto context = context::build_application_context({});
  ASSERT_TRUE(context) << context.error();
  App::Builder builder;
  builder.backend =
      make_gtk_backend({.content_security_policy = context::content_security_policy()});
  builder.context = std::move(*context).into_shell_context();
  builder.setup = [&](App& app) -> Status {
    WindowOptions options;
    options.label = "main";
    options.title = "Menus";
    options.url = page.url();
    options.on_page_load = [app, &seen](std::string_view) mutable {
      (void)app.backend().evaluate_script("main", std::string(kMenuScript), nullptr);
      poll(app, "main", "window.__built", [app, &seen](std::string built) mutable {
        seen["built"] = built;
        auto* window = window_titled("Menus");
        auto* ruler = menu_entry_named(window, "ruler");
        auto* print = menu_entry_named(window, "print");
        seen["check entry"] = ruler && GTK_IS_CHECK_MENU_ITEM(ruler) ? "yes" : "no";
        seen["checked before"] = check_active(ruler) ? "yes" : "no";
        seen["picture"] = print && shows_picture(print) ? "yes" : "no";
        // Without the entry there is nothing to activate. Status 1 ends the run at once and
        // differs from the deadline's 3.
        if (!ruler) return app.exit(1);
        // As a click on the entry would.
        gtk_menu_item_activate(GTK_MENU_ITEM(ruler));
        // GTK turns a check item over during the activation itself, so the new state can be read
        // straight away; the page hears of it later.
        seen["checked shown"] = check_active(ruler) ? "yes" : "no";
        // The script starts the list as [], which is not null and would end the poll at once.
        // Mapping an empty list to null makes it wait for the first choice.
        poll(
            app, "main", "window.__chosen.length ? true : null", [app, &seen](std::string) mutable {
              (void)app.backend().evaluate_script("main", std::string(kAfterChoiceScript), nullptr);
              poll(app, "main", "window.__after", [app, &seen](std::string after) mutable {
                seen["after"] = after;
                // The entries are looked up again instead of being kept from the earlier callback,
                // so the checks hold whether a change updates a widget or replaces it.
                auto* window = window_titled("Menus");
                auto* hello = menu_entry_named(window, "hello");
                seen["renamed"] = hello ? gtk_menu_item_get_label(GTK_MENU_ITEM(hello)) : "(none)";
                // This reads the entry's own flag, so a disabled parent could not pass for a
                // disabled entry.
                seen["enabled"] = hello && gtk_widget_get_sensitive(hello) ? "yes" : "no";
                seen["checked after"] =
                    check_active(menu_entry_named(window, "ruler")) ? "yes" : "no";
                app.exit(0);
              });
            });
      });
    };
    return app.create_window(options);
  };
  auto app = App::build(std::move(builder));
  ASSERT_EQ(run_with_deadline(app), 0) << seen["built"] << seen["after"];
  auto built = json::parse(sorted(seen["built"]));
  ASSERT_TRUE(built && built->is_object()) << seen["built"];
  // A failed script leaves only a "failed" member, so this stops the test before the next line
  // dereferences a null pointer.
  ASSERT_TRUE(built->find("kinds")) << seen["built"];
  // The script names no kinds: "checked" makes a Check even when false, "icon" makes an Icon, and
  // an item with neither is a MenuItem.
  EXPECT_EQ(json::write_compact(*built->find("kinds")), R"(["Check","Icon","MenuItem"])");
  EXPECT_EQ(seen["check entry"], "yes");
  EXPECT_EQ(seen["checked before"], "no");
  EXPECT_EQ(seen["picture"], "yes");
  EXPECT_EQ(seen["checked shown"], "yes");
  // The choice turned the item over in the menu module, and the page heard it once.
  EXPECT_EQ(sorted(seen["after"]), R"({"checked":true,"chosen":["ruler"],"cleared":false})");
  EXPECT_EQ(seen["renamed"], "Goodbye");
  EXPECT_EQ(seen["enabled"], "no");
  // The page cleared the item through the menu module, and the widget on screen must have
  // followed.
  EXPECT_EQ(seen["checked after"], "no");
}

}  // namespace
}  // namespace vexo::shell::gtk
