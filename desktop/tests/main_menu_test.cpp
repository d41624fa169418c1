#include "app/main_menu.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "context/application_context.hpp"
#include "headless_app.hpp"
#include "shell/headless.hpp"

namespace vexo::desktop {
namespace {

using shell::MenuItem;
using shell::PredefinedItem;

std::string describe(const MenuItem& item) {
  switch (item.kind) {
    case MenuItem::Kind::Separator:
      return "-";
    case MenuItem::Kind::Predefined:
      return "predefined " + std::to_string(static_cast<int>(item.predefined));
    case MenuItem::Kind::Custom:
      return item.id + "|" + item.caption + "|" + item.accelerator;
  }
  return {};
}

TEST(MainMenu, BarHasTheFiveSubmenusWithTheirItemsInOrder) {
  auto bar = build_main_menu();
  ASSERT_TRUE(bar);
  auto p = [](PredefinedItem role) {
    return "predefined " + std::to_string(static_cast<int>(role));
  };
  std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"Vexo",
       {p(PredefinedItem::About), "menu/check-for-updates|Check for Updates\u2026|", "-",
        p(PredefinedItem::Services), "-", p(PredefinedItem::Hide), p(PredefinedItem::HideOthers),
        p(PredefinedItem::ShowAll), "-", "quit-vexo|Quit Vexo|CmdOrCtrl+Q"}},
      {"File",
       {"new-window|New Window|CmdOrCtrl+Shift+N",
        "menu/open-folder|Open Document Folder...|CmdOrCtrl+O",
        "menu/save-document|Save Document|CmdOrCtrl+S", "-", p(PredefinedItem::CloseWindow)}},
      {"Edit",
       {"menu/code-aware-undo|Undo|CmdOrCtrl+Z", "menu/code-aware-redo|Redo|CmdOrCtrl+Shift+Z", "-",
        p(PredefinedItem::Cut), p(PredefinedItem::Copy), p(PredefinedItem::Paste),
        p(PredefinedItem::SelectAll)}},
      {"View", {p(PredefinedItem::FullScreen)}},
      {"Window", {p(PredefinedItem::Minimize), "menu/zoom-window|Zoom|"}},
  };
  ASSERT_EQ(bar->submenus.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& submenu = bar->submenus[i];
    EXPECT_EQ(submenu.title, expected[i].first);
    std::vector<std::string> items;
    for (const auto& item : submenu.items) {
      items.push_back(describe(item));
      EXPECT_TRUE(item.enabled);
    }
    EXPECT_EQ(items, expected[i].second) << submenu.title;
  }
  EXPECT_EQ(bar->submenus[0].items[0].about_name, "Vexo");
  EXPECT_FALSE(bar->submenus[0].items[0].about_version.empty());
}

TEST(EditHistory, ScriptIsTheSixLinesWithTheAction) {
  EXPECT_EQ(desktop_edit_history::history_script(false),
            "(() => {\n"
            "          if (!document.hasFocus() || !document.activeElement) return false;\n"
            "          return !document.activeElement.dispatchEvent(new "
            "CustomEvent('vexo:code-history', {\n"
            "            detail: 'undo', bubbles: true, cancelable: true\n"
            "          }));\n"
            "        })()");
  EXPECT_NE(desktop_edit_history::history_script(true).find("detail: 'redo'"), std::string::npos);
}

// The routing on the headless shell: the loop on a thread of its own plays the main thread.
class MenuRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = context::build_on_context_thread({});
    ASSERT_TRUE(context) << context.error().text;
    shell::App::Builder builder;
    builder.context = std::move(*context).into_shell_context();
    desktop_.emplace(std::move(builder));
    app_ = &desktop_->app();
    backend_ = &desktop_->backend();
    ASSERT_TRUE(desktop_->start());
  }
  void TearDown() override { desktop_.reset(); }
  void open(const std::string& label) {
    ASSERT_TRUE(backend_->on_main([&] {
      shell::WindowOptions options;
      options.label = label;
      ASSERT_TRUE(app_->create_window(options));
    }));
  }
  void choose(std::string_view id) {
    ASSERT_TRUE(backend_->on_main([&] { handle_menu_event(*app_, id); }));
  }
  std::vector<std::pair<std::string, std::string>> events(const std::string& label) {
    auto state = backend_->window_state(label);
    return state ? state->events : decltype(state->events){};
  }

  std::optional<testing::HeadlessApp> desktop_;
  shell::App* app_ = nullptr;
  shell::HeadlessBackend* backend_ = nullptr;
};

TEST_F(MenuRouting, FrontEndEventsGoToTheFocusedWindowOnly) {
  open("main");
  open("deck-audience-1");  // the newest window has focus, a presentation window too
  choose(kSaveDocumentId);
  choose(kOpenFolderId);
  choose(kCheckForUpdatesId);
  choose("predefined-copy");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"menu://save-document", "null"},
      {"menu://open-folder", "null"},
      {"menu://check-for-updates", "null"}};
  EXPECT_EQ(events("deck-audience-1"), expected);
  EXPECT_TRUE(events("main").empty());
}

TEST_F(MenuRouting, NothingHappensWithoutAFocusedWindow) {
  open("main");
  ASSERT_TRUE(backend_->user_leave());
  choose(kSaveDocumentId);
  choose(kUndoId);
  choose(kZoomWindowId);
  EXPECT_TRUE(events("main").empty());
  EXPECT_FALSE(backend_->window_state("main")->maximized);
}

TEST_F(MenuRouting, ZoomTogglesTheFocusedWindow) {
  open("main");
  choose(kZoomWindowId);
  EXPECT_TRUE(backend_->window_state("main")->maximized);
  choose(kZoomWindowId);
  EXPECT_FALSE(backend_->window_state("main")->maximized);
}

TEST_F(MenuRouting, RefusedNewWindowShowsTheErrorDialogEachTime) {
  choose(kNewWindowId);
  choose(kNewWindowId);
  ASSERT_TRUE(backend_->wait_until([](auto& b) { return b.dialogs().size() == 2; }));
  for (const auto& dialog : backend_->dialogs()) {
    EXPECT_EQ(dialog.dialog.kind, shell::MessageKind::Error);
    EXPECT_EQ(dialog.dialog.title, kNewWindowFailedTitle);
    EXPECT_FALSE(dialog.dialog.message.empty());
  }
  EXPECT_TRUE(backend_->running());
}

TEST_F(MenuRouting, QuitSendsOneCloseRequestPerWindow) {
  open("main");
  open("workbench-1");
  open("deck-audience-1");
  std::vector<std::string> requests;
  ASSERT_TRUE(backend_->on_main([&] {
    for (auto& window : app_->windows()) {
      auto label = window.label();
      window.on_event([&requests, label](shell::WindowEvent event) {
        if (event == shell::WindowEvent::CloseRequested) requests.push_back(label);
      });
    }
    handle_menu_event(*app_, kQuitId);
  }));
  EXPECT_EQ(requests, (std::vector<std::string>{"main", "workbench-1", "deck-audience-1"}));
}

}  // namespace
}  // namespace vexo::desktop
