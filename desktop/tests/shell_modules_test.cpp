// The shell's own modules and the dialog and process plug-ins, driven through the real access
// check and dispatcher on the headless backend, from the pages of real (headless) windows.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "context/application_context.hpp"
#include "context/permissions.hpp"
#include "shell/headless.hpp"
#include "shell/modules.hpp"
#include "shell/plugins.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::shell {
namespace {

using namespace std::chrono_literals;

// One settled reply to a shell command: whether it resolved, and the JSON text it carried. The
// text is compared verbatim, so key order and number form count: `600.0` does not equal `600`.
// "(no answer)" and "(prefix)" are markers used in place of a reply; neither is valid JSON, so
// neither can be mistaken for a written JSON value.
struct ModuleAnswer {
  bool resolved = false;
  std::string json;
  friend bool operator==(const ModuleAnswer&, const ModuleAnswer&) = default;
};

// Lets GoogleTest show both sides of a failed comparison, and lets a test stream an answer into
// its own message.
std::ostream& operator<<(std::ostream& out, const ModuleAnswer& answer) {
  return out << (answer.resolved ? "resolved " : "rejected ") << answer.json;
}

// Takes JSON that is already written, so a string result brings its own quotes: `ok(R"("Vexo")")`,
// but `ok("null")` for null.
ModuleAnswer ok(std::string json) {
  return {true, std::move(json)};
}
// Takes plain text, unlike `ok`, and writes it as a JSON string. Quotes inside it are escaped, so
// a message such as `string "a"` can be given as a reader sees it.
ModuleAnswer refused(std::string_view text) {
  return {false, json::write_compact(json::Value(text))};
}

// A 1x1 PNG.
constexpr std::string_view kPixelPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJg"
    "gg==";

// The shell as the program assembles it (its modules, the dialog and process plug-ins) on the
// headless backend, with three workbench windows open.
class ShellModules : public ::testing::Test {
 public:
  // A failed ASSERT here skips the test body but not `TearDown`, which therefore has to cope with
  // an application that was not built or a thread that was not started.
  void SetUp() override {
    // The value is copied into a string because the `setenv` below may invalidate the pointer from
    // `getenv`. An unset variable leaves `data_home_` empty, which `TearDown` tells apart from a
    // variable set to an empty string.
    if (const char* before = std::getenv("XDG_DATA_HOME")) data_home_ = before;
    ::setenv("XDG_DATA_HOME", "/tmp/vexo-xdg-data", 1);
    auto context = context::build_on_context_thread({});
    ASSERT_TRUE(context) << context.error().text;
    auto backend = std::make_unique<HeadlessBackend>();
    // Taken before the pointer is moved into the builder; afterwards `backend` is null. The tests
    // use this non-owning pointer to act as the user and to look at the windows.
    backend_ = backend.get();
    shell::App::Builder builder;
    builder.backend = std::move(backend);
    builder.context = std::move(*context).into_shell_context();
    // The map key is the name between `plugin:` and `|` in a command key, so `plugin:dialog|open`
    // is looked up under "dialog".
    builder.modules["dialog"] = dialog_plugin();
    // Both restart steps are replaced by recorders, so a restart leaves the test process alone.
    // The text returned by `replace_process` counts as the reason it failed, and comes back to the
    // page as the refusal.
    builder.modules["process"] = process_plugin(
        {"vexo-desktop", "--new-window"},
        RestartSteps{.shut_down = [this](shell::App&) { shut_down_ = true; },
                     .replace_process =
                         [this](const std::string& program, const std::vector<std::string>& args) {
                           replaced_ = {program, args};
                           return std::string("not replaced in a test");
                         }});
    // The application must be in place before the thread starts, because the thread's first act is
    // to call `run` on it.
    app_.emplace(shell::App::build(std::move(builder)));
    // `status_` is a plain int written by this thread, so a test may read it only after joining
    // `main_`.
    main_ = std::thread([this] { status_ = app_->run(); });
    // The loop has to be running before the windows below are handed to it as work for the main
    // thread.
    ASSERT_TRUE(backend_->wait_until([](auto& b) { return b.running(); }));
    for (auto label : {"main", "workbench-1", "workbench-2"}) {
      shell::WindowOptions options;
      options.label = label;
      options.title = "Vexo";
      // The inner ASSERT returns from the lambda only, so the loop would go on to the next label;
      // the recorded failure still keeps the test body from running.
      ASSERT_TRUE(backend_->on_main([&] { ASSERT_TRUE(app_->create_window(options)); }));
    }
  }
  // The order matters: ask the loop to stop, join its thread, and only then touch the environment,
  // which code on that thread could still be reading. A joinable `std::thread` would also end the
  // process when destroyed.
  void TearDown() override {
    // Skipped when the loop has already ended, as it has after the restart test, which also joins
    // the thread itself.
    if (app_ && backend_->running()) app_->exit(0);
    if (main_.joinable()) main_.join();
    if (data_home_) {
      ::setenv("XDG_DATA_HOME", data_home_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

  // Sends one command as a page would and blocks until it is answered. Call it from the test's
  // thread: on the main thread it would hold up the turn that some answers need. Without a
  // `webview` the caller is "main", and that is also the window a command acts on when its
  // arguments have no label.
  ModuleAnswer call(std::string key, std::string_view arguments = "{}",
                    std::string webview = "main",
                    std::shared_ptr<shell::CallerPresence> caller = nullptr) {
    // Shared with the responder, because a reply may arrive after the 30 second wait has given up
    // and this function has returned. The late reply then still has a promise to set.
    auto promise = std::make_shared<std::promise<ModuleAnswer>>();
    auto answered = promise->get_future();
    auto parsed = json::parse(arguments);
    // A typing mistake in a test's arguments is reported here, and the call goes on with a default
    // JSON value rather than dereferencing a failed parse.
    EXPECT_TRUE(parsed) << arguments;
    // The label is given twice because each window here holds one webview of the same name, as the
    // `get_all_webviews` case shows.
    shell::IpcCall ipc{
        std::move(key),
        parsed ? *parsed : json::Value(),
        webview,
        webview,
        shell::PageOrigin::local_page(),
        std::make_shared<shell::Responder>([promise](bool resolved, std::string json) {
          promise->set_value({resolved, std::move(json)});
        }),
        {},
        std::move(caller)};
    app_->handle_ipc(std::move(ipc));
    // Generous: a loaded machine runs the main thread's turn late.
    if (answered.wait_for(30s) != std::future_status::ready) return {false, "(no answer)"};
    return answered.get();
  }

  // Calls `key` while a second thread closes the dialog it opens with `outcome`.
  ModuleAnswer answer_dialog(std::string key, std::string_view arguments,
                             shell::DialogOutcome outcome) {
    // The count of dialogs so far is also the index of the next one, since closed dialogs stay in
    // the list. On a second use `before` is 1: the closer waits for a size above 1 and closes
    // dialog 1. It must be read before the command is sent.
    auto before = backend_->dialogs().size();
    // A second thread is needed because `call` does not return until the dialog is closed. The
    // lambda holds references to locals, which is sound because `closer.get()` below waits for it
    // before they go.
    auto closer = std::async(std::launch::async, [&] {
      EXPECT_TRUE(backend_->wait_until([&](auto& b) { return b.dialogs().size() > before; }, 30s));
      return backend_->close_dialog(before, outcome);
    });
    auto answer = call(std::move(key), arguments);
    EXPECT_TRUE(closer.get());
    return answer;
  }

  // The events delivered to one window so far, as pairs of name and JSON payload. An unknown label
  // also gives an empty list, so an empty result does not prove that the window exists.
  std::vector<std::pair<std::string, std::string>> events(std::string_view label) {
    // An empty turn on the main thread serves as a barrier: deliveries queued there earlier are
    // done before the state is read.
    EXPECT_TRUE(backend_->on_main([] {}));
    return backend_->window_state(label).value_or(shell::HeadlessWindow{}).events;
  }

  HeadlessBackend* backend_ = nullptr;
  std::optional<std::string> data_home_;
  // Optional so that `SetUp` can build it late, from a builder that needs the context and the
  // backend first.
  std::optional<shell::App> app_;
  std::thread main_;
  // Stays -1 until `run` returns, which sets it apart from the exit codes 0 and 1 used here.
  int status_ = -1;
  // Atomic because the shut-down step may run on a thread other than the one that checks it.
  std::atomic<bool> shut_down_ = false;
  // Program and argument list that the restart asked for; empty as long as no replacement was
  // attempted.
  std::optional<std::pair<std::string, std::vector<std::string>>> replaced_;
};

// Arguments that let a command get past reading them; `{}` for the rest.
std::string_view arguments_for(std::string_view key) {
  // Closing and destroying name workbench-2 because without a label they would act on "main", the
  // window that all the other keys are called from. Whichever comes second may find the window
  // gone; that refusal still passes, as it shows the command was reached.
  static const std::map<std::string_view, std::string_view> kArguments = {
      {"plugin:dialog|message", R"({"message":"m"})"},
      {"plugin:window|close", R"({"label":"workbench-2"})"},
      {"plugin:window|destroy", R"({"label":"workbench-2"})"},
  };
  auto found = kArguments.find(key);
  return found == kArguments.end() ? "{}" : found->second;
}

// Walks the table of admitted commands and checks that each key has a module and a command behind
// it. Most are called with `{}`, so a refusal over arguments is fine; what fails is silence or a
// "not found" for the plugin or the command.
TEST_F(ShellModules, EveryAdmittedShellKeyReachesAModule) {
  auto table = context::resolve_allowed_commands(context::build_manifest_map());
  ASSERT_TRUE(table);
  // Counted so that the test cannot pass by skipping keys or by looping over an empty table. A
  // change to the admitted commands has to change the expected number too.
  std::size_t reached = 0;
  for (const auto& [key, entries] : *table) {
    std::string_view name = key;
    // The updater's keys are its own tests' business; restart ends the process.
    if (!name.starts_with("plugin:") || name.starts_with("plugin:updater|") ||
        name == "plugin:process|restart") {
      continue;
    }
    // For `plugin:window|close` the bar is at index 13, so the module is the 13 - 7 = 6 characters
    // after the prefix, "window", and the command is what follows the bar, "close".
    auto module = name.substr(7, name.find('|') - 7);
    auto command = name.substr(name.find('|') + 1);
    // A message dialog stays open until someone closes it, so a plain `call` would run into its
    // timeout. The file dialog needs no such help: with nothing queued, the headless backend
    // answers it with null.
    auto answer = name == "plugin:dialog|message"
                      ? answer_dialog(key, arguments_for(key), shell::DialogOutcome::Ok)
                      : call(key, arguments_for(key));
    // Tray keys are admitted but no tray module is assembled, so the exact refusal is expected and
    // the key is left out of the count.
    if (module == "tray") {
      EXPECT_EQ(answer, refused("plugin tray not found")) << key;
      continue;
    }
    ++reached;
    EXPECT_NE(answer.json, "(no answer)") << key;
    EXPECT_NE(answer, refused(fmt::format("plugin {} not found", module))) << key;
    EXPECT_NE(answer, refused(fmt::format("Command {} not found", command))) << key;
  }
  // 94 keys less the updater's three and restart.
  EXPECT_EQ(reached, 90u);
}

// One row of the table below: a key, its arguments as JSON text and the answer expected. An
// expected text of "(prefix)" makes `run_cases` check just the start of the refusal.
struct Case {
  std::string key;
  std::string arguments;
  ModuleAnswer expected;
};

void run_cases(ShellModules& test, const std::vector<Case>& cases);

// The rows share one application and run in order, so some depend on earlier ones: the title is
// "Renamed" only after `set_title`, maximizing is toggled on and then off, and `get_all_webviews`
// lists two because workbench-2 was destroyed just before. Insert or move rows with that in mind.
TEST_F(ShellModules, KeysToAnswers) {
  // Some expected values are derived. Joining "a", "/b" and "../c" gives a/b/../c, hence "a/c": a
  // later absolute part does not start over. The point x = 5000 lies beyond the 1920 wide monitor,
  // so the answer is null. The work area is 1080 - 32 = 1048 high. An image of 100000 by 100000
  // with no bytes is refused for its size, not its byte count, so the pixel limit is tested first.
  const std::vector<Case> cases = {
      {"plugin:app|name", "{}", ok(R"("Vexo")")},
      {"plugin:app|version", "{}", ok(R"("0.73.1")")},
      {"plugin:app|identifier", "{}", ok(R"("com.vexo.desktop")")},
      {"plugin:app|bundle_type", "{}", ok("null")},
      {"plugin:app|supports_multiple_windows", "{}", ok("true")},
      {"plugin:path|join", R"({"paths":["a","/b","../c"]})", ok(R"("a/c")")},
      {"plugin:path|normalize", R"({"path":"/x/./y/../z/"})", ok(R"("/x/z")")},
      {"plugin:path|normalize", R"({"path":""})", ok(R"(".")")},
      {"plugin:path|resolve", R"({"paths":["/a","b","../c"]})", ok(R"("/a/c")")},
      {"plugin:path|dirname", R"({"path":"/x/y.txt"})", ok(R"("/x")")},
      {"plugin:path|extname", R"({"path":"/x/y.tar.gz"})", ok(R"("gz")")},
      {"plugin:path|extname", R"({"path":"/x/y"})", refused("the path has no extension")},
      {"plugin:path|basename", R"({"path":"/x/y.txt","ext":".txt"})", ok(R"("y")")},
      {"plugin:path|is_absolute", R"({"path":"rel/x"})", ok("false")},
      {"plugin:path|resolve_directory", R"({"directory":"appData","path":"logs/a"})",
       ok(R"("/tmp/vexo-xdg-data/com.vexo.desktop/logs/a")")},
      {"plugin:path|resolve_directory", R"({"directory":"appData","path":"a/../../x"})",
       refused("the path must not leave the base directory")},
      {"plugin:path|resolve_directory", R"({"directory":"appData","path":"/etc"})",
       refused("the path must be relative to the base directory")},
      {"plugin:path|resolve_directory", R"({"directory":"nowhere"})",
       refused("unknown base directory `nowhere`")},
      {"plugin:path|join", R"({"paths":"a"})",
       refused("invalid args for command `join`: invalid type: string \"a\", expected a "
               "sequence")},
      {"plugin:window|title", "{}", ok(R"("Vexo")")},
      {"plugin:window|set_title", R"({"value":"Renamed"})", ok("null")},
      {"plugin:window|title", "{}", ok(R"("Renamed")")},
      {"plugin:window|title", R"({"label":"nowhere"})", refused("window `nowhere` not found")},
      {"plugin:window|is_maximized", "{}", ok("false")},
      {"plugin:window|toggle_maximize", "{}", ok("null")},
      {"plugin:window|is_maximized", "{}", ok("true")},
      {"plugin:window|internal_toggle_maximize", "{}", ok("null")},
      {"plugin:window|is_maximized", "{}", ok("false")},
      {"plugin:window|set_fullscreen", R"({"value":true})", ok("null")},
      {"plugin:window|is_fullscreen", "{}", ok("true")},
      {"plugin:window|minimize", R"({"label":"workbench-1"})", ok("null")},
      {"plugin:window|is_minimized", R"({"label":"workbench-1"})", ok("true")},
      {"plugin:window|inner_size", "{}", ok(R"({"height":600.0,"width":800.0})")},
      {"plugin:window|scale_factor", "{}", ok("1.0")},
      {"plugin:window|theme", "{}", ok(R"("light")")},
      {"plugin:window|primary_monitor", "{}",
       ok(R"({"name":"headless","position":{"x":0.0,"y":0.0},"scaleFactor":1.0,)"
          R"("size":{"height":1080.0,"width":1920.0},"workArea":{"position":{"x":0.0,"y":32.0},)"
          R"("size":{"height":1048.0,"width":1920.0}}})")},
      {"plugin:window|monitor_from_point", R"({"x":5000,"y":5})", ok("null")},
      {"plugin:window|get_all_windows", "{}", ok(R"(["main","workbench-1","workbench-2"])")},
      {"plugin:window|activity_name", "{}", ok("null")},
      {"plugin:window|scene_identifier", "{}", ok("null")},
      {"plugin:window|set_title_bar_style", R"({"value":"overlay"})", ok("null")},
      {"plugin:window|start_dragging", "{}", ok("null")},
      {"plugin:window|destroy", R"({"label":"workbench-2"})", ok("null")},
      {"plugin:webview|get_all_webviews", "{}",
       ok(R"([{"label":"main","windowLabel":"main"},)"
          R"({"label":"workbench-1","windowLabel":"workbench-1"}])")},
      {"plugin:webview|internal_toggle_devtools", "{}", ok("null")},
      {"plugin:webview|webview_size", "{}", ok(R"({"height":600.0,"width":800.0})")},
      {"plugin:resources|close", R"({"rid":999})", refused("resource id 999 is invalid")},
      {"plugin:image|new", R"({"rgba":[1,2,3],"width":1,"height":1})",
       refused("the RGBA bytes (3) do not match a 1x1 image (4 bytes)")},
      {"plugin:image|new", R"({"rgba":[],"width":100000,"height":100000})",
       refused("the image is larger than 16777216 pixels")},
      {"plugin:image|from_bytes", R"({"bytes":[1,2,3]})", {false, "(prefix)"}},
      {"plugin:event|emit_to", R"({"target":7,"event":"x"})",
       refused("invalid args for command `emit_to`: an event target is a label or an object "
               "with a label")},
      {"plugin:menu|new", R"({"kind":"Desk"})", refused("unknown menu kind `Desk`")},
      {"plugin:menu|new", R"({"kind":"Predefined","options":{"item":"Teleport"}})",
       refused("unknown predefined item `Teleport`")},
      {"plugin:dialog|open", "{}", ok("null")},
      {"plugin:tray|new", "{}", refused("plugin tray not found")},
  };
  run_cases(*this, cases);
  // Effects that no answer shows: one `start_dragging` made one drag, one toggle left the
  // developer tools open, and the destroyed window has no state any more.
  auto main = backend_->window_state("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->drags, 1u);
  EXPECT_TRUE(main->devtools_open);
  EXPECT_FALSE(backend_->window_state("workbench-2"));
}

// Uses EXPECT throughout, so one wrong answer does not hide the rows after it; the key and
// arguments in the message tell which row failed.
void run_cases(ShellModules& test, const std::vector<Case>& cases) {
  for (const auto& item : cases) {
    auto answer = test.call(item.key, item.arguments);
    if (item.expected.json == "(prefix)") {
      // Only the start of a decoder's own message is ours.
      EXPECT_FALSE(answer.resolved) << item.key;
      EXPECT_TRUE(answer.json.starts_with("\"the bytes are not an image: ")) << answer;
      continue;
    }
    EXPECT_EQ(answer, item.expected) << item.key << " " << item.arguments;
  }
}

// Follows an image through its resource id: made from raw pixels, decoded from bytes, and read
// from a file. The eight bytes of the first one are 2 x 1 pixels of four bytes each.
TEST_F(ShellModules, ImagesFromPixelsAndFromPng) {
  auto made = call("plugin:image|new", R"({"rgba":[1,2,3,4,5,6,7,8],"width":2,"height":1})");
  ASSERT_TRUE(made.resolved) << made;
  // The answer is the bare id as JSON text, so it can be spliced into the next arguments without
  // parsing it.
  auto rid = made.json;
  EXPECT_EQ(call("plugin:image|size", "{\"rid\":" + rid + "}"), ok(R"({"height":1,"width":2})"));
  EXPECT_EQ(call("plugin:image|rgba", "{\"rid\":" + rid + "}"), ok("[1,2,3,4,5,6,7,8]"));
  EXPECT_EQ(call("plugin:resources|close", "{\"rid\":" + rid + "}"), ok("null"));
  // Once closed, the id must be refused rather than still lead to the old pixels.
  EXPECT_EQ(call("plugin:image|size", "{\"rid\":" + rid + "}"),
            refused("resource id " + rid + " is invalid"));

  auto png = base64_decode(kPixelPng);
  ASSERT_TRUE(png);
  json::Array bytes;
  // JSON has no byte type, so the PNG travels as an array of numbers.
  for (auto byte : *png) bytes.emplace_back(static_cast<std::uint64_t>(byte));
  auto decoded =
      call("plugin:image|from_bytes",
           json::write_compact(json::Value(json::Object{{"bytes", json::Value(bytes)}})));
  ASSERT_TRUE(decoded.resolved) << decoded;
  EXPECT_EQ(call("plugin:image|size", "{\"rid\":" + decoded.json + "}"),
            ok(R"({"height":1,"width":1})"));

  test_support::TempDir dir;
  auto file = (dir.path() / "pixel.png").string();
  // The stream is a temporary, closed and thereby flushed at the end of this statement, so the
  // file is complete before the command reads it.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  auto read = call("plugin:image|from_path",
                   json::write_compact(json::Value(json::Object{{"path", json::Value(file)}})));
  ASSERT_TRUE(read.resolved) << read;
  // Reading from the path and decoding from bytes must give the same pixels, whatever they are.
  EXPECT_EQ(call("plugin:image|rgba", "{\"rid\":" + read.json + "}"),
            call("plugin:image|rgba", "{\"rid\":" + decoded.json + "}"));
  auto missing = call("plugin:image|from_path", R"({"path":"/nowhere/pixel.png"})");
  EXPECT_FALSE(missing.resolved);
  // Only the start is compared, because the reason after the colon is not fixed here. The leading
  // quote is there because the refusal is a JSON string.
  EXPECT_TRUE(missing.json.starts_with("\"cannot read the image `/nowhere/pixel.png`: "))
      << missing;
}

// Listening belongs to the page that asked, not to its window: "main" hears events from any page
// until it navigates or stops listening. The window's event list is not cleared by navigation, so
// an unchanged count means that nothing more was delivered.
TEST_F(ShellModules, EventsReachListeningPagesUntilTheyNavigate) {
  auto id = call("plugin:event|listen", R"({"event":"deck/advance","handler":7})");
  ASSERT_TRUE(id.resolved) << id;
  EXPECT_EQ(
      call("plugin:event|emit", R"({"event":"deck/advance","payload":{"slide":2}})", "workbench-1"),
      ok("null"));
  // workbench-1 does not listen: emit_to it delivers nothing.
  EXPECT_EQ(call("plugin:event|emit_to", R"({"target":"workbench-1","event":"deck/advance"})"),
            ok("null"));
  // The target may be an object as well as a plain label. No payload is given, and the listener
  // receives it as null.
  EXPECT_EQ(call("plugin:event|emit_to",
                 R"({"target":{"kind":"Webview","label":"main"},"event":"deck/advance"})"),
            ok("null"));
  using Events = std::vector<std::pair<std::string, std::string>>;
  // Exactly two deliveries, in order: the broadcast from workbench-1 and the one aimed at "main".
  // The one aimed at workbench-1 must not show up here.
  EXPECT_EQ(events("main"), (Events{{"deck/advance", R"({"slide":2})"}, {"deck/advance", "null"}}));
  EXPECT_TRUE(events("workbench-1").empty());

  EXPECT_EQ(call("plugin:event|emit", R"({"event":"bad name"})"),
            refused("Event name must include only alphanumeric characters, `-`, `/`, `:` and "
                    "`_`, and at most 256 of them"));

  // Navigation drops the old page's listener. The emit after it still resolves, since having no
  // listener is not an error.
  ASSERT_TRUE(backend_->user_navigate("main"));
  EXPECT_EQ(call("plugin:event|emit", R"({"event":"deck/advance"})"), ok("null"));
  EXPECT_EQ(events("main").size(), 2u);

  // The new page listens anew, then gives back the id it received. Had `unlisten` not worked, the
  // last emit would make the count 3.
  auto again = call("plugin:event|listen", R"({"event":"deck/advance"})");
  ASSERT_TRUE(again.resolved);
  EXPECT_EQ(
      call("plugin:event|unlisten", "{\"event\":\"deck/advance\",\"eventId\":" + again.json + "}"),
      ok("null"));
  EXPECT_EQ(call("plugin:event|emit", R"({"event":"deck/advance"})"), ok("null"));
  EXPECT_EQ(events("main").size(), 2u);
}

// A menu is built from a page's description, changed through its resource ids, shown on a window,
// chosen from, and released with the page.
TEST_F(ShellModules, PageBuiltMenuShownAndItsItemEventSent) {
  auto made = call("plugin:menu|new", R"({"kind":"Menu","options":{"items":[
      {"text":"File","items":[{"id":"hello","text":"Hello","accelerator":"CmdOrCtrl+H"},
                              {"item":"Separator"},{"item":"Copy"}]}]}})");
  ASSERT_TRUE(made.resolved) << made;
  auto pair = json::parse(made.json);
  ASSERT_TRUE(pair && pair->is_array());
  // `new` answers with an array whose first element is the menu's resource id.
  auto rid = json::write_compact(pair->as_array()[0]);
  // Left without its closing brace on purpose: each use adds its own fields and then the brace.
  auto menu = "{\"rid\":" + rid + ",\"kind\":\"Menu\"";

  auto items = json::parse(call("plugin:menu|items", menu + "}").json);
  ASSERT_TRUE(items && items->is_array());
  ASSERT_EQ(items->as_array().size(), 1u);
  // The entry was given no kind; having `items` of its own made it a submenu.
  EXPECT_EQ(items->as_array()[0].find("kind")->as_string(), "Submenu");
  auto submenu = json::write_compact(*items->as_array()[0].find("rid"));

  // A menu cannot hold itself, directly or through a submenu.
  EXPECT_EQ(
      call("plugin:menu|append", "{\"rid\":" + submenu + ",\"kind\":\"Submenu\",\"items\":[[" +
                                     submenu + ",\"Submenu\"]]}"),
      refused("a menu cannot hold itself"));
  EXPECT_EQ(call("plugin:menu|append", menu + ",\"items\":[[" + rid + ",\"Menu\"]]}"),
            refused("a menu cannot be an item of another menu"));
  // An item can be appended by describing it, where the refused calls above pass an existing one
  // as a pair of id and kind.
  EXPECT_EQ(call("plugin:menu|append", "{\"rid\":" + submenu +
                                           ",\"kind\":\"Submenu\",\"items\":[{\"id\":\"bye\","
                                           "\"text\":\"Bye\"}]}"),
            ok("null"));
  EXPECT_EQ(call("plugin:menu|set_text",
                 "{\"rid\":" + submenu + ",\"kind\":\"Submenu\",\"text\":\"Greetings\"}"),
            ok("null"));

  EXPECT_EQ(call("plugin:menu|set_as_window_menu", menu + "}"), ok("null"));
  // A copy of the menu as shown at this moment; later changes do not appear in it, so the checks
  // below see the state before anything is removed.
  auto shown = backend_->window_state("main")->menu;
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->submenus.size(), 1u);
  EXPECT_EQ(shown->submenus[0].title, "Greetings");
  // Hello, the separator and Copy from the first description, then the appended Bye.
  ASSERT_EQ(shown->submenus[0].items.size(), 4u);
  EXPECT_EQ(shown->submenus[0].items[0].id, "hello");
  EXPECT_EQ(shown->submenus[0].items[0].accelerator, "CmdOrCtrl+H");
  EXPECT_EQ(shown->submenus[0].items[1].kind, shell::MenuItem::Kind::Separator);
  EXPECT_EQ(shown->submenus[0].items[2].predefined, shell::PredefinedItem::Copy);
  EXPECT_EQ(shown->submenus[0].items[3].id, "bye");

  // The choice reaches the page as an event whose payload is the item's id as a JSON string.
  ASSERT_TRUE(backend_->user_choose_menu_item("main", "bye"));
  using Events = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(events("main"), (Events{{std::string(shell::kMenuItemEvent), "\"bye\""}}));

  EXPECT_EQ(call("plugin:menu|popup", "{\"rid\":" + submenu + ",\"kind\":\"Submenu\"}"),
            ok("null"));
  EXPECT_EQ(backend_->window_state("main")->popups.size(), 1u);
  EXPECT_EQ(
      call("plugin:menu|remove_at", "{\"rid\":" + submenu + ",\"kind\":\"Submenu\",\"position\":0}")
          .resolved,
      true);
  // Position 0 was Hello, so looking it up now finds nothing. The answer is null and not a
  // refusal, because the submenu itself still exists.
  EXPECT_EQ(
      call("plugin:menu|get", "{\"rid\":" + submenu + ",\"kind\":\"Submenu\",\"id\":\"hello\"}"),
      ok("null"));
  // Ten submenus are wrapped around one leaf, which is past the limit of 8 whether or not the
  // outer menu counts as a level.
  std::string nested = R"({"id":"leaf","text":"Leaf"})";
  for (int level = 0; level < 10; ++level) nested = R"({"text":"Level","items":[)" + nested + "]}";
  EXPECT_EQ(call("plugin:menu|new", R"({"kind":"Menu","options":{"items":[)" + nested + "]}}"),
            refused("a menu is at most 8 levels deep"));
  // The page goes, and its menus with it.
  ASSERT_TRUE(backend_->user_navigate("main"));
  EXPECT_EQ(call("plugin:menu|items", menu + "}"), refused("resource id " + rid + " is invalid"));
}

// Check and icon items have state of their own, which must stay the same in the module and on the
// menu already on screen, whichever side changes it.
TEST_F(ShellModules, PageBuiltCheckAndIconItemsFollowTheirResources) {
  auto image = call("plugin:image|new", R"({"rgba":[1,2,3,4],"width":1,"height":1})");
  ASSERT_TRUE(image.resolved) << image;
  auto made =
      call("plugin:menu|new", R"({"kind":"Menu","options":{"items":[{"text":"View","items":[)"
                              R"({"id":"ruler","text":"Ruler","checked":true},)"
                              R"({"id":"print","text":"Print","icon":)" +
                                  image.json + "}]}]}}");
  ASSERT_TRUE(made.resolved) << made;
  auto rid = json::write_compact(json::parse(made.json)->as_array()[0]);
  auto view =
      json::parse(call("plugin:menu|items", "{\"rid\":" + rid + ",\"kind\":\"Menu\"}").json);
  ASSERT_TRUE(view && view->is_array() && view->as_array().size() == 1);
  auto submenu = json::write_compact(*view->as_array()[0].find("rid"));
  auto items =
      json::parse(call("plugin:menu|items", "{\"rid\":" + submenu + ",\"kind\":\"Submenu\"}").json);
  ASSERT_TRUE(items && items->is_array() && items->as_array().size() == 2);
  // The items come in the order they were described, and their kinds follow from their fields:
  // `checked` makes a Check, `icon` an Icon. Both strings are left open for further fields.
  auto ruler =
      "{\"rid\":" + json::write_compact(*items->as_array()[0].find("rid")) + ",\"kind\":\"Check\"";
  auto print =
      "{\"rid\":" + json::write_compact(*items->as_array()[1].find("rid")) + ",\"kind\":\"Icon\"";
  EXPECT_EQ(call("plugin:menu|set_as_window_menu", "{\"rid\":" + rid + ",\"kind\":\"Menu\"}"),
            ok("null"));
  // Reads the window state afresh on each use, so every check sees the menu as it is then and not
  // a copy from before the change.
  auto shown = [&] { return backend_->window_state("main")->menu->submenus.at(0).items; };
  ASSERT_EQ(shown().size(), 2u);
  EXPECT_EQ(shown()[0].checked, std::optional(true));
  ASSERT_TRUE(shown()[1].icon);
  EXPECT_EQ(shown()[1].icon->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));

  // Choosing the check item turns it over, in the module and on the shown menu.
  ASSERT_TRUE(backend_->user_choose_menu_item("main", "ruler"));
  EXPECT_EQ(call("plugin:menu|is_checked", ruler + "}"), ok("false"));
  EXPECT_EQ(shown()[0].checked, std::optional(false));
  using Events = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(events("main"), (Events{{std::string(kMenuItemEvent), "\"ruler\""}}));

  // Changes after the menu is shown reach it.
  EXPECT_EQ(call("plugin:menu|set_checked", ruler + ",\"checked\":true}"), ok("null"));
  EXPECT_EQ(call("plugin:menu|set_text", ruler + ",\"text\":\"Rulers\"}"), ok("null"));
  EXPECT_EQ(call("plugin:menu|set_enabled", print + ",\"enabled\":false}"), ok("null"));
  // A null icon leaves the field present but holding an image of width 0, which is why both are
  // checked below.
  EXPECT_EQ(call("plugin:menu|set_icon", print + ",\"icon\":null}"), ok("null"));
  EXPECT_EQ(shown()[0].checked, std::optional(true));
  EXPECT_EQ(shown()[0].caption, "Rulers");
  EXPECT_FALSE(shown()[1].enabled);
  ASSERT_TRUE(shown()[1].icon);
  EXPECT_EQ(shown()[1].icon->width, 0u);
  // Still the one event from the user's choice: setting the check mark by command does not count
  // as choosing the item.
  EXPECT_EQ(events("main").size(), 1u);
}

// With OkCancel buttons the choice comes back as true or false. Bad arguments are refused before
// any dialog opens, which is why the last two calls need no one to close it.
TEST_F(ShellModules, MessageDialogAnswersWithTheChoice) {
  auto asked = R"({"message":"Install the update?","title":"Update","kind":"warning",)"
               R"("buttons":"OkCancel"})";
  EXPECT_EQ(answer_dialog("plugin:dialog|message", asked, shell::DialogOutcome::Ok), ok("true"));
  EXPECT_EQ(answer_dialog("plugin:dialog|message", asked, shell::DialogOutcome::Cancel),
            ok("false"));
  auto dialog = backend_->dialogs().front().dialog;
  EXPECT_EQ(dialog.kind, shell::MessageKind::Warning);
  EXPECT_EQ(dialog.title, "Update");
  EXPECT_EQ(dialog.message, "Install the update?");
  EXPECT_EQ(dialog.buttons, shell::MessageButtons::OkCancel);
  // The arguments name no parent; it comes from the window that made the call.
  EXPECT_EQ(dialog.parent, "main");
  EXPECT_EQ(call("plugin:dialog|message", R"({"message":"m","kind":"loud"})"),
            refused("invalid args for command `message`: unknown kind `loud`"));
  EXPECT_EQ(call("plugin:dialog|message", R"({})"),
            refused("invalid args for command `message`: missing field `message`"));
}

TEST_F(ShellModules, OpenDialogBelongsToTheCallingWindowAndAnswersItsChoice) {
  // The answer has to be queued before the call, since the headless dialog takes it from the queue
  // as soon as it opens.
  backend_->queue_file_dialog_answer(std::vector<std::string>{"/home/user/report.vexo"});
  EXPECT_EQ(call("plugin:dialog|open", R"({"options":{"title":"Open a report"}})", "workbench-2"),
            ok(R"("/home/user/report.vexo")"));
  backend_->queue_file_dialog_answer(std::vector<std::string>{"/srv/a", "/srv/b"});
  // With `multiple` the answer is an array; the single choice above is a bare string.
  EXPECT_EQ(call("plugin:dialog|open", R"({"options":{"multiple":true}})"),
            ok(R"(["/srv/a","/srv/b"])"));
  auto shown = backend_->file_dialogs();
  // Guards the indexing from the end below, where `size() - 2` would wrap around on a shorter
  // list.
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[shown.size() - 2].parent_window, "workbench-2");
  EXPECT_EQ(shown[shown.size() - 2].title, "Open a report");
  EXPECT_EQ(shown.back().parent_window, "main");
  EXPECT_EQ(shown.back().mode, shell::FileDialog::Mode::OpenFiles);

  // It may wait for a person: a caller whose way in admits it gets its dialog, which carries the
  // caller; one its way in refuses is answered so at once, and no dialog opens for it.
  for (const bool admitted : {true, false}) {
    SCOPED_TRACE(admitted);
    auto caller = std::make_shared<shell::CallerPresence>([admitted] { return admitted; });
    const auto before = backend_->file_dialogs().size();
    // Queued for the admitted caller only: the refused one opens no dialog, so nothing would take
    // the answer.
    if (admitted) backend_->queue_file_dialog_answer(std::vector<std::string>{"/srv/c"});
    EXPECT_EQ(call("plugin:dialog|open", "{}", "main", caller),
              admitted ? ok(R"("/srv/c")")
                       : refused("too many calls are waiting for an answer; ask again later"));
    shown = backend_->file_dialogs();
    // Counts both ways: one more dialog for the admitted caller, none for the refused one, even
    // though both calls were answered.
    ASSERT_EQ(shown.size(), before + (admitted ? 1 : 0));
    if (admitted) {
      // Compares pointers, so the dialog must carry this very caller object and not an equal one.
      EXPECT_EQ(shown.back().caller, caller);
    }
  }
}

// Restart runs the two recorders from `SetUp`. As the replacement reports a failure, the page gets
// that text as a refusal and the loop ends on its own.
TEST_F(ShellModules, RestartShutsDownThenReplacesTheProcess) {
  EXPECT_EQ(call("plugin:process|restart"), refused("not replaced in a test"));
  EXPECT_TRUE(shut_down_);
  ASSERT_TRUE(replaced_);
  // The program is the path of the running executable, while the argument list is the one given to
  // the plug-in, its first entry being the program's name.
  EXPECT_EQ(replaced_->first, current_executable());
  EXPECT_EQ(replaced_->second, (std::vector<std::string>{"vexo-desktop", "--new-window"}));
  // A process that could not be replaced has stopped its work: it ends.
  main_.join();
  // Safe to read because the thread has been joined. 1 marks the failed restart; `TearDown` would
  // have asked for 0.
  EXPECT_EQ(status_, 1);
}

}  // namespace
}  // namespace vexo::shell
