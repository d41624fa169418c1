/*
 * Runs the application shell on a headless backend and checks IPC routing, managed state,
 * main-thread tasks, exit status, the failure dialog and window activation. The fixture builds an
 * App from the real context and lets its loop run on a second thread, while the test thread plays
 * callers and the user. Data that belongs to the loop is reached through on_main or
 * run_on_main_thread, or read after finish has joined the loop. A test calls start first, because
 * app_ and backend_ are empty until then.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "context/application_context.hpp"
#include "app/single_instance.hpp"
#include "shell/headless.hpp"
#include "app/shutdown.hpp"

namespace vexo::shell {
namespace {

using namespace std::chrono_literals;

WindowOptions labelled(std::string label) {
  WindowOptions options;
  options.label = std::move(label);
  return options;
}

// What the responder was handed. The json text is kept raw, so a plain error message still carries
// its own quotes when a test compares it.
struct ShellAnswer {
  bool resolved = false;
  std::string json;
};

// A headless application started from the real application context, its loop on a thread of
// its own that plays the main thread.
class HeadlessApp : public ::testing::Test {
 protected:
  // Returns once the backend reports a running loop, so a test can post tasks or calls straight
  // away. The raw backend pointer has to be taken before ownership moves into the builder.
  void start(App::Builder builder = {}) {
    auto context = context::build_on_context_thread({});
    ASSERT_TRUE(context) << context.error().text;
    auto backend = std::make_unique<HeadlessBackend>();
    backend_ = backend.get();
    builder.backend = std::move(backend);
    builder.context = std::move(*context).into_shell_context();
    app_.emplace(App::build(std::move(builder)));
    main_ = std::thread([this] {
      // Stored before run, so main_id_ is already set by the time start sees the loop running.
      main_id_ = std::this_thread::get_id();
      status_ = app_->run();
    });
    ASSERT_TRUE(backend_->wait_until([](auto& b) { return b.running(); }));
  }
  // Blocks until something ends the loop. The join also puts the loop thread's write of status_
  // before this read, which is why status_ needs no atomic. A second call finds nothing to join
  // and returns the same status, so TearDown can repeat it after a test.
  int finish() {
    if (main_.joinable()) main_.join();
    return status_;
  }
  // A loop that is still running must be told to exit, or the join in finish would wait for ever.
  // app_ is tested first because it is empty after a failed start or after a test has reset it,
  // and backend_ must not be touched then.
  void TearDown() override {
    if (app_ && backend_->running()) app_->exit(0);
    finish();
  }

  // Sends one command with an empty argument object and waits for the responder's answer. The
  // promise is shared with the responder, so it stays alive for as long as either side needs it.
  ShellAnswer call(std::string command, std::string webview,
              PageOrigin origin = PageOrigin::local_page()) {
    auto promise = std::make_shared<std::promise<ShellAnswer>>();
    auto answered = promise->get_future();
    IpcCall ipc{std::move(command),
                json::Value(json::Object{}),
                webview,
                webview,
                std::move(origin),
                std::make_shared<Responder>([promise](bool resolved, std::string json) {
                  promise->set_value({resolved, std::move(json)});
                }),
                {},
                nullptr};
    app_->handle_ipc(std::move(ipc));
    EXPECT_EQ(answered.wait_for(5s), std::future_status::ready);
    return answered.get();
  }

  // Borrowed: ownership goes into the builder in start.
  HeadlessBackend* backend_ = nullptr;
  std::optional<App> app_;
  std::thread main_;
  std::atomic<std::thread::id> main_id_;
  // Stays -1 until run returns, so a loop that never ran cannot pass for one that ended with 0.
  int status_ = -1;
};

TEST_F(HeadlessApp, IpcCallsPassTheAccessCheckBeforeAnyHandler) {
  std::atomic<std::size_t> invoked_entries = 0, dialog_entries = 0;
  App::Builder builder;
  builder.invoke_handler = [&](App&, IpcCall& call) {
    // Returning false means that this handler does not know the command; the shell then answers
    // that the command was not found.
    if (call.command != "system_logging") return false;
    invoked_entries = call.access.size();
    call.responder->resolve("null");
    return true;
  };
  builder.modules["dialog"] = [&](App&, std::string_view command, IpcCall& call) {
    if (command != "message") return false;
    dialog_entries = call.access.size();
    call.responder->resolve("true");
    return true;
  };
  start(std::move(builder));

  auto answer = call("system_logging", "workbench-2");
  EXPECT_TRUE(answer.resolved);
  EXPECT_EQ(invoked_entries.load(), 1u);
  answer = call("system_logging", "deck-audience-1");
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.json, "\"Command system_logging not allowed by ACL\"");
  // A misspelt command is refused by the access check too, so the caller gets the ACL text and not
  // the "not found" of a handler.
  answer = call("systemlogging", "main");
  EXPECT_EQ(answer.json, "\"Command systemlogging not allowed by ACL\"");
  // This call gets through the access check and fails in the handler, which returns false for the
  // name. That is why the text is "not found" and not the ACL refusal.
  answer = call("read_setup_models", "main", PageOrigin::remote_page("http://127.0.0.1:4000/"));
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.json, "\"Command read_setup_models not found\"");

  // The name splits into the module "dialog" and its command "message", which is all the module
  // handler sees.
  answer = call("plugin:dialog|message", "workbench-1");
  EXPECT_TRUE(answer.resolved);
  EXPECT_EQ(dialog_entries.load(), 3u);
  answer = call("plugin:dialog|open", "workbench-1");
  EXPECT_EQ(answer.json, "\"Command open not found\"");
  // The same command gives two answers: workbench-1 passes the access check and learns that no
  // such module is registered, while vexo-browser-1 is stopped before the module is looked up.
  answer = call("plugin:tray|new", "workbench-1");
  EXPECT_EQ(answer.json, "\"plugin tray not found\"");
  answer = call("plugin:tray|new", "vexo-browser-1");
  EXPECT_EQ(answer.json, "\"Command plugin:tray|new not allowed by ACL\"");
}

TEST_F(HeadlessApp, ManagedStateMainThreadAndExitStatus) {
  // Filled by the handler on the loop thread, so the test reads it through on_main or after finish
  // and needs no lock.
  std::vector<RunEvent::Kind> events;
  App::Builder builder;
  bool prevent_once = true;
  builder.run_event_handler = [&](App&, RunEvent& event) {
    events.push_back(event.kind);
    // Holds back just the first request that carries no status. The later exit(3) has one, so it
    // goes through.
    if (event.kind == RunEvent::Kind::ExitRequested && !event.exit_code && prevent_once) {
      prevent_once = false;
      event.prevent_exit = true;
    }
  };
  start(std::move(builder));

  // One value is kept per type: the second int is refused and 7 stays, and a type that was not
  // managed gives null.
  EXPECT_TRUE(app_->manage(std::make_shared<int>(7)));
  EXPECT_FALSE(app_->manage(std::make_shared<int>(8)));
  ASSERT_TRUE(app_->state<int>());
  EXPECT_EQ(*app_->state<int>(), 7);
  EXPECT_EQ(app_->state<double>(), nullptr);

  std::promise<std::thread::id> ran;
  ASSERT_TRUE(app_->run_on_main_thread([&] { ran.set_value(std::this_thread::get_id()); }));
  EXPECT_EQ(ran.get_future().get(), main_id_.load());

  app_->request_exit();  // prevented by the handler
  // Queued tasks run before a pending request, so wait until the loop has seen it: a status
  // given while it is still pending would replace it.
  for (bool seen = false; !seen;) ASSERT_TRUE(backend_->on_main([&] { seen = !events.empty(); }));
  EXPECT_TRUE(backend_->running());
  // The thread gets its own copy of the handle, which shows that an exit can be asked for away
  // from the main thread.
  std::thread([app = *app_] { app.exit(3); }).join();
  EXPECT_EQ(finish(), 3);
  // The first request is the one held back, the second comes from exit(3), and Exit follows when
  // the loop really ends.
  EXPECT_EQ(events, (std::vector{RunEvent::Kind::ExitRequested, RunEvent::Kind::ExitRequested,
                                 RunEvent::Kind::Exit}));
  EXPECT_FALSE(app_->run_on_main_thread([] {}));
}

TEST_F(HeadlessApp, FailureReportShowsTheDialogAndExitsWithOne) {
  start();
  std::atomic<int> stops = 0;
  std::vector<std::string> logged, reported;
  std::atomic<std::thread::id> completion_thread;
  // The hooks take the place of the real stop, log and report actions and note what the failure
  // path did with each.
  desktop::ExitPaths paths{[&] { ++stops; },
                           [&](const desktop::LogRecord& record) {
                             EXPECT_EQ(record.level, desktop::LogLevel::Error);
                             EXPECT_EQ(record.target, "vexo_desktop_lib");
                             logged.push_back(record.text);
                           },
                           [&](std::string_view message) { reported.emplace_back(message); }};
  ASSERT_TRUE(backend_->on_main(
      [&] { desktop::report_desktop_setup_failure(*app_, desktop::kNotRespondingText, paths); }));
  ASSERT_TRUE(backend_->wait_until([](auto& b) { return b.dialogs().size() == 1; }));
  auto dialog = backend_->dialogs().front().dialog;
  EXPECT_EQ(dialog.kind, MessageKind::Error);
  EXPECT_EQ(dialog.title, "Vexo failed to start");
  EXPECT_EQ(dialog.message,
            "Vexo could not finish starting.\n\n" + std::string(desktop::kNotRespondingText));
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(logged, std::vector<std::string>{"failed to start Vexo desktop: " +
                                             std::string(desktop::kNotRespondingText)});
  EXPECT_EQ(reported, std::vector<std::string>{"Vexo desktop setup failed: " +
                                               std::string(desktop::kNotRespondingText)});
  // Reporting the failure does not end the loop. It runs on while the dialog is open, and closing
  // the dialog brings the exit with status 1.
  EXPECT_TRUE(backend_->running());
  ASSERT_TRUE(backend_->close_dialog(0));
  EXPECT_EQ(finish(), 1);
}

// The failure dialog's completion holds an application handle; when the main thread lets go of
// its own first, the shell goes on the completion's thread.
TEST_F(HeadlessApp, DialogCompletionMayHoldTheLastApplicationHandle) {
  struct Holder {
    std::optional<App> app;
    std::promise<void> gone;
    // Drops the handle before setting gone, so a ready future means that the application's release
    // has finished. Left to member destruction, the release would come after the signal.
    ~Holder() {
      app.reset();
      gone.set_value();
    }
  };
  start();
  auto holder = std::make_shared<Holder>();
  holder->app = *app_;
  // Taken now because holder is moved into the completion below.
  auto gone = holder->gone.get_future();
  std::promise<void> released;
  auto main_released = released.get_future().share();
  app_->show_message({MessageKind::Error, "Vexo failed to start", "m"},
                     [holder = std::move(holder), main_released](DialogOutcome) {
                       // The exit comes before the wait, so finish can return while the completion
                       // still holds its handle.
                       holder->app->exit(1);
                       main_released.wait();
                     });
  ASSERT_TRUE(backend_->wait_until([](auto& b) { return b.dialogs().size() == 1; }));
  ASSERT_TRUE(backend_->close_dialog(0));
  EXPECT_EQ(finish(), 1);
  // The order makes the completion's handle the last one: the fixture gives up its own first, and
  // only then is the completion allowed to return and destroy the holder.
  app_.reset();
  released.set_value();
  EXPECT_EQ(gone.wait_for(5s), std::future_status::ready);
}

TEST_F(HeadlessApp, ActivationBringsTheRightWindowForwardOrOpensOne) {
  start();
  std::vector<std::string> opened;
  std::optional<std::string> last_focused;
  desktop::ActivationTargets targets{
      [&] { return last_focused; },
      [&]() -> std::expected<std::string, std::string> {
        // Counts from the windows opened so far, so the first is workbench-1 and the second
        // workbench-2.
        auto label = "workbench-" + std::to_string(opened.size() + 1);
        if (auto created = app_->create_window(labelled(label)); !created) {
          return std::unexpected(created.error());
        }
        opened.push_back(label);
        return label;
      }};
  auto activate = [&](bool new_window) {
    std::expected<void, std::string> result;
    // Activation runs on the loop thread. on_main has run the task when it returns, so capturing
    // the local result by reference works.
    EXPECT_TRUE(
        backend_->on_main([&] { result = desktop::activate_desktop(*app_, new_window, targets); }));
    return result;
  };

  // No window at all: "activate" opens one.
  ASSERT_TRUE(activate(false));
  EXPECT_EQ(opened.size(), 1u);
  // A minimised window, another application in front: the last focused one comes back.
  ASSERT_TRUE(backend_->user_minimize("workbench-1"));
  ASSERT_TRUE(backend_->user_leave());
  last_focused = "workbench-1";
  ASSERT_TRUE(activate(false));
  EXPECT_EQ(opened.size(), 1u);
  auto state = backend_->window_state("workbench-1");
  EXPECT_FALSE(state->minimized);
  EXPECT_TRUE(state->visible);
  EXPECT_TRUE(state->focused);
  // A focused presentation window is the one raised.
  ASSERT_TRUE(backend_->on_main([&] { (void)app_->create_window(labelled("deck-audience-1")); }));
  // last_focused still names workbench-1, so this shows that a window focused now goes before the
  // remembered one.
  ASSERT_TRUE(activate(false));
  EXPECT_TRUE(backend_->window_state("deck-audience-1")->focused);
  // "new" always opens a window; a failure to open is the activation's failure.
  ASSERT_TRUE(activate(true));
  EXPECT_EQ(opened.size(), 2u);
  // activate holds targets by reference, so replacing the function here changes what the next
  // activation calls.
  targets.open_window = []() -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("Finish the Vexo update before opening another window."));
  };
  auto refused = activate(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Finish the Vexo update before opening another window.");
}

}  // namespace
}  // namespace vexo::shell
