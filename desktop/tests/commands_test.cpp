// The dispatcher, the update gate, workbench windows and activation inside one process: the
// headless shell runs its loop on a thread of its own, the stand-in sidecars run for the
// whole suite, and calls enter through the shell's access check as a page's calls do.

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include "app/command_table.hpp"
#include "app/desktop_process.hpp"
#include "app/workbench_window.hpp"
#include "context/application_context.hpp"
#include "headless_app.hpp"
#include "shell/headless.hpp"
#include "sidecars/supervisor.hpp"
#include "sidecars_test_support.hpp"
#include "windows/window_registry.hpp"
#include "windows/workbench_gate.hpp"

namespace vexo::desktop {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// How a call ended and the JSON text it ended with. Answers are compared as text, so spacing and
// the order of keys count.
struct CommandAnswer {
  bool resolved = false;
  std::string json;
  bool operator==(const CommandAnswer&) const = default;
};

// Lets GoogleTest print an answer in its failure messages instead of a dump of bytes.
std::ostream& operator<<(std::ostream& out, const CommandAnswer& answer) {
  return out << (answer.resolved ? "resolved " : "rejected ") << answer.json;
}

// An error reaches the page as a JSON string, so the expected text gets its quotes and escapes
// here. That is also why a raw answer starts with a quote character.
CommandAnswer rejected(std::string_view text) {
  return {false, json::write_compact(json::Value(text))};
}
CommandAnswer resolved(const json::Value& value) {
  return {true, json::write_compact(value)};
}

// A desktop application as setup leaves it, without the process-wide parts (instance lock,
// signal listener, sidecar slot): the registry and the suite's sidecars are managed.
class Desktop {
 public:
  // The registry, the page gate and the sidecars are all in place before start() sets the loop
  // going, so no command can run without them.
  explicit Desktop(std::shared_ptr<SidecarState> sidecars)
      : windows(std::make_shared<DesktopWindows>()), sidecars_(std::move(sidecars)) {
    desktop_.app().manage(windows);
    install_workbench_page_gate(desktop_.app());
    desktop_.app().manage(sidecars_);
    desktop_.start();
  }

  shell::App& app() { return desktop_.app(); }
  shell::HeadlessBackend& backend() { return desktop_.backend(); }
  std::string page_url() const { return sidecars_->node_api_url() + "/index.html"; }

  // A call from the main webview of `window` showing the node facade's page.
  shell::IpcCall call(std::string command, std::string arguments, std::string window = "main",
                      std::optional<std::string> page = std::nullopt) {
    // The responder shares ownership of the promise, so an answer still has a place to go after
    // this method has returned, or after the test has stopped waiting.
    auto answer = std::make_shared<std::promise<CommandAnswer>>();
    futures_.push_back(answer->get_future());
    shell::IpcCall call;
    call.command = std::move(command);
    auto parsed = json::parse(arguments);
    // Arguments that don't parse fail the test here, and the call goes on with a null value so
    // that the rest can still run.
    EXPECT_TRUE(parsed.has_value()) << arguments;
    call.arguments = parsed.value_or(json::Value());
    // The label is copied here and moved on the next line. In the other order the window label
    // would be empty.
    call.window_label = window;
    call.webview_label = std::move(window);
    // Without a page of its own the call claims to come from the node facade, the origin that the
    // owner check accepts.
    call.origin = shell::PageOrigin::remote_page(page.value_or(page_url()));
    call.responder = std::make_shared<shell::Responder>([answer](bool ok, std::string json) {
      answer->set_value({ok, std::move(json)});
    });
    return call;
  }
  // The answer of the last call made.
  std::optional<CommandAnswer> answer(std::chrono::milliseconds limit = 10s) {
    auto& future = futures_.back();
    // Running out of time leaves the future intact, so the same call can be asked again later.
    // Reading the answer uses it up, so each one can be taken once. A limit of 0ms asks whether
    // the answer is already there.
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
  CommandAnswer invoke(std::string command, std::string arguments = "{}",
                       std::string window = "main",
                       std::optional<std::string> page = std::nullopt) {
    // This is the path with the access check in front. Tests that call commands::dispatch
    // themselves skip that check.
    app().handle_ipc(
        call(std::move(command), std::move(arguments), std::move(window), std::move(page)));
    // The text for a missing answer has no JSON quotes, so it can't equal anything that rejected()
    // builds, and a lost answer can't pass for an expected refusal.
    return answer().value_or(CommandAnswer{false, "(no answer)"});
  }
  int wait_for_exit() { return desktop_.wait_for_exit(); }

  std::shared_ptr<DesktopWindows> windows;

 private:
  // Members go in reverse order: the application is destroyed before this reference and the window
  // registry are let go.
  std::shared_ptr<SidecarState> sidecars_;
  testing::HeadlessApp desktop_;
  std::vector<std::future<CommandAnswer>> futures_;
};

// Starting the sidecars is the costly part, so the suite does it once. Each test builds its own
// Desktop around them, and windows, labels and the update gate start afresh.
class DispatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = std::make_unique<TempDir>();
    auto paths = SidecarPaths::for_resource_dir(testing::stand_in_resource_dir(), data_->path());
    auto spawned = spawn_all(paths);
    // A failure here leaves the shared pointer null, which is why the teardown tests it before the
    // shutdown.
    ASSERT_TRUE(spawned.has_value()) << spawned.error();
    sidecars_ = *spawned;
  }
  static void TearDownTestSuite() {
    // The sidecars are stopped before the data directory they were given is let go.
    if (sidecars_) sidecars_->shutdown();
    sidecars_.reset();
    data_.reset();
  }

  static inline std::unique_ptr<TempDir> data_;
  static inline std::shared_ptr<SidecarState> sidecars_;
};

TEST_F(DispatchTest, TableHoldsTheBuiltCommandsWithTheirKinds) {
  using enum context::Dispatch;
  using Row = std::tuple<std::string_view, context::Dispatch, commands::Placement>;
  std::vector<Row> built;
  // Each body must be a listed command of the same dispatch kind. The lookup is an ASSERT because
  // its result is dereferenced on the next line.
  for (const auto& entry : commands::command_bodies()) {
    auto listed = context::find_app_command(entry.name);
    ASSERT_TRUE(listed) << entry.name;
    EXPECT_EQ(entry.dispatch, listed->dispatch) << entry.name;
    built.emplace_back(entry.name, entry.dispatch, entry.placement);
  }
  // Every body built so far is memory-only or hands its blocking work over itself.
  constexpr auto kHere = commands::Placement::DeliveringThread;
  // The local media sources wait on the profiler and the permission prompt: on the pool.
  constexpr auto kPool = commands::Placement::BlockingPool;
  // The whole table is compared as one vector, so order counts as well as content: a new command
  // needs its row at its alphabetical place. The rows marked kPool are all synchronous; an
  // asynchronous command starts on the delivering thread and must not block there.
  EXPECT_EQ(built, (std::vector<Row>{
                       {"activate_package_center_workspace", Async, kHere},
                       {"admit_current_commercial_document", Async, kHere},
                       {"begin_desktop_update", Sync, kHere},
                       {"call_browser_surface", Async, kHere},
                       {"cancel_package_center_job", Sync, kHere},
                       {"capture_vexo_view", Async, kHere},
                       {"check_package_center_runtime", Async, kHere},
                       {"check_package_center_updates", Async, kHere},
                       {"choose_code_publication_key", Async, kHere},
                       {"choose_code_publication_source", Async, kHere},
                       {"choose_code_registry_credential", Async, kHere},
                       {"choose_code_registry_destination", Async, kHere},
                       {"choose_code_source_project", Async, kHere},
                       {"choose_package_center_lifecycle_input", Async, kHere},
                       {"choose_package_center_workspace", Async, kHere},
                       {"claim_commercial_recovered_active_document", Async, kHere},
                       {"claim_resolved_active_document", Async, kHere},
                       {"close_browser_surface", Async, kHere},
                       {"close_deck_audience", Sync, kHere},
                       {"confirm_commercial_recovered_document", Async, kHere},
                       {"confirm_resolved_document", Async, kHere},
                       {"connected_native_document_update", Async, kHere},
                       {"create_code_source_project", Async, kHere},
                       {"create_native_document_model", Async, kHere},
                       {"deactivate_package_center_workspace", Async, kHere},
                       {"end_desktop_update", Sync, kHere},
                       {"execute_native_document_copy", Async, kHere},
                       {"explain_package_center_extension", Async, kHere},
                       {"explore_package_center_callables", Async, kHere},
                       {"export_print_studio_pdf", Async, kHere},
                       {"hide_browser_surface", Async, kHere},
                       {"inspect_code_registry_source", Async, kHere},
                       {"inspect_code_source_project", Async, kHere},
                       {"inspect_code_template_project", Async, kHere},
                       {"inspect_code_workspace_base", Sync, kPool},
                       {"issue_native_document_copy_challenge", Async, kHere},
                       {"latest_code_publication_job", Sync, kHere},
                       {"latest_code_publisher_enrollment_job", Sync, kHere},
                       {"latest_code_registry_install", Sync, kHere},
                       {"latest_code_registry_job", Sync, kHere},
                       {"latest_code_source_creation", Sync, kHere},
                       {"list_code_publications", Async, kHere},
                       {"list_code_publisher_enrollments", Async, kHere},
                       {"list_conversations", Async, kHere},
                       {"list_local_source_devices", Sync, kPool},
                       {"list_package_center_ecosystems", Async, kHere},
                       {"native_document_owner", Async, kHere},
                       {"navigate_browser_surface", Async, kHere},
                       {"new_desktop_window", Async, kHere},
                       {"open_browser_pane", Async, kHere},
                       {"open_browser_surface", Async, kHere},
                       {"open_deck_audience", Async, kHere},
                       {"open_document_dialog", Async, kHere},
                       {"open_setup_publisher_link", Async, kHere},
                       {"package_center_job_status", Sync, kHere},
                       {"patch_desktop_preferences", Async, kHere},
                       {"preflight_package_center", Async, kHere},
                       {"prepare_code_publisher_enrollment", Async, kHere},
                       {"prepare_code_registry_working_copy", Async, kHere},
                       {"prepare_code_source_workspace", Async, kHere},
                       {"prepare_for_update_relaunch", Async, kHere},
                       {"prepare_native_document_copy", Async, kHere},
                       {"present_browser_pane", Async, kHere},
                       {"preview_setup_model", Async, kHere},
                       {"print_print_studio", Sync, kHere},
                       {"put_conversation", Async, kHere},
                       {"put_document_recovery", Async, kHere},
                       {"read_code_publication", Async, kHere},
                       {"read_code_publication_source", Sync, kPool},
                       {"read_code_publisher_enrollment", Async, kHere},
                       {"read_code_registry_source", Async, kHere},
                       {"read_code_registry_submission", Async, kHere},
                       {"read_code_source_file", Sync, kPool},
                       {"read_code_source_project", Sync, kPool},
                       {"read_commercial_current_document", Async, kHere},
                       {"read_commercial_recovered_document_model", Async, kHere},
                       {"read_conversation", Async, kHere},
                       {"read_desktop_preferences", Async, kHere},
                       {"read_document_recovery", Async, kHere},
                       {"read_native_document_draft", Async, kHere},
                       {"read_package_center_workspace", Async, kHere},
                       {"read_resolved_document_model", Async, kHere},
                       {"read_setup_models", Async, kHere},
                       {"read_setup_settings", Async, kHere},
                       {"release_browser_pane", Async, kHere},
                       {"release_native_document_copy_challenge", Async, kHere},
                       {"remove_conversation", Async, kHere},
                       {"remove_document_recovery", Async, kHere},
                       {"remove_setup_model", Async, kHere},
                       {"request_local_source_permission", Sync, kPool},
                       {"resume_native_document_copy", Async, kHere},
                       {"save_code_source_file", Sync, kPool},
                       {"save_document_export", Async, kHere},
                       {"save_native_document_draft", Async, kHere},
                       {"save_open_document", Async, kHere},
                       {"save_package_center_runtime_intent", Async, kHere},
                       {"save_receiving_document", Async, kHere},
                       {"save_setup_registry", Async, kHere},
                       {"search_package_center", Async, kHere},
                       {"search_setup_catalog", Async, kHere},
                       {"set_browser_surface_bounds", Async, kHere},
                       {"set_desktop_titlebar_drag_regions", Sync, kHere},
                       {"set_macos_titlebar_drag_exclusions", Sync, kHere},
                       {"start_code_publication", Sync, kPool},
                       {"start_code_publisher_enrollment", Async, kHere},
                       {"start_code_registry_install", Async, kHere},
                       {"start_code_registry_operation", Async, kHere},
                       {"start_code_source_development", Sync, kPool},
                       {"start_desktop_frame_presentation", Async, kHere},
                       {"start_package_center_acquisition", Sync, kPool},
                       {"start_package_center_promotion", Sync, kPool},
                       {"start_package_center_prune", Sync, kPool},
                       {"start_package_center_recovery", Sync, kPool},
                       {"start_package_center_rollback", Sync, kPool},
                       {"start_package_center_upgrade_candidate", Sync, kPool},
                       {"start_setup_install", Async, kHere},
                       {"stop_desktop_frame_presentation", Async, kHere},
                       {"system_logging", Async, kHere},
                       {"system_runtime_links", Async, kHere},
                       {"use_code_publisher_enrollment_credential", Async, kHere},
                   }));
}

TEST_F(DispatchTest, NamesOutsideTheTableAreLeftUnansweredForTheShell) {
  Desktop desktop(sidecars_);
  // Near misses of real names: a plural, a capital letter, a trailing space, a cut ending, nothing
  // at all, and a plugin's name. The lookup has to be exact.
  for (std::string name : {"prepare_code_source_workspaces", "New_desktop_window",
                           "new_desktop_window ", "system_loggin", "", "plugin:event|listen"}) {
    auto call = desktop.call(name, "{}");
    // A false result means that the call is still the caller's to answer. The next line checks
    // that the responder was left alone, since an answer from both sides would fulfil one promise
    // twice.
    EXPECT_FALSE(commands::dispatch(desktop.app(), call)) << name;
    EXPECT_FALSE(desktop.answer(0ms)) << name;
  }
  // The page hears the access check's answer for a name outside the list: it never reaches
  // the dispatcher.
  EXPECT_EQ(desktop.invoke("system_loggin", "{}"),
            rejected("Command system_loggin not allowed by ACL"));
  // Every listed command has its body.
  EXPECT_EQ(commands::command_bodies().size(), context::kAppCommandCount);
}

TEST_F(DispatchTest, SynchronousCommandsAnswerBeforeDispatchReturnsAsynchronousOnesAfter) {
  Desktop desktop(sidecars_);
  ASSERT_EQ(desktop.invoke("new_desktop_window"), resolved("main"));

  // These calls go straight to the dispatcher and are then asked for with a limit of 0ms, so they
  // pass only if the answer was there when dispatch returned.
  auto gate = desktop.call("begin_desktop_update", "{}");
  ASSERT_TRUE(commands::dispatch(desktop.app(), gate));
  EXPECT_EQ(desktop.answer(0ms), resolved(nullptr));
  // The gate has to be lifted again, or the window command below would be refused for that reason.
  auto end = desktop.call("end_desktop_update", "{}");
  ASSERT_TRUE(commands::dispatch(desktop.app(), end));
  EXPECT_EQ(desktop.answer(0ms), resolved(nullptr));

  // The main thread is held busy: the window command has started but cannot have answered.
  std::latch release(1);
  // Creating a window needs the main thread, which this task holds until the latch opens. That
  // makes the order certain and not a matter of timing.
  ASSERT_TRUE(desktop.app().run_on_main_thread([&] { release.wait(); }));
  auto open = desktop.call("new_desktop_window", "{}");
  ASSERT_TRUE(commands::dispatch(desktop.app(), open));
  // The wait times out and leaves the future usable, so the same call can be read after the latch
  // has opened.
  EXPECT_FALSE(desktop.answer(50ms));
  release.count_down();
  EXPECT_EQ(desktop.answer(), resolved("workbench-1"));
}

TEST_F(DispatchTest, UpdateGateAdmitsOnlyTheOneWorkbenchWindow) {
  Desktop desktop(sidecars_);
  ASSERT_EQ(desktop.invoke("new_desktop_window"), resolved("main"));
  EXPECT_EQ(desktop.invoke("begin_desktop_update"), resolved(nullptr));
  // Taking the gate twice from the same window succeeds and needs only one end_desktop_update
  // later: the gate is a flag with a holder, not a count.
  EXPECT_EQ(desktop.invoke("begin_desktop_update"), resolved(nullptr));
  EXPECT_EQ(desktop.invoke("new_desktop_window"), rejected(kUpdateInProgressText));
  // Only the holder lifts the gate; a caller that is not registered never takes it.
  EXPECT_EQ(desktop.invoke("end_desktop_update", "{}", "workbench-7"), resolved(nullptr));
  // The stranger's call above was answered with success, so that answer doesn't prove the gate was
  // lifted. This refusal shows that it is still set.
  EXPECT_EQ(desktop.invoke("new_desktop_window"), rejected(kUpdateInProgressText));
  EXPECT_EQ(desktop.invoke("end_desktop_update"), resolved(nullptr));
  EXPECT_EQ(desktop.invoke("new_desktop_window"), resolved("workbench-1"));

  // With two windows open neither of them can take the gate, whichever one asks.
  EXPECT_EQ(desktop.invoke("begin_desktop_update"), rejected(kCloseOtherWindowsText));
  EXPECT_EQ(desktop.invoke("begin_desktop_update", "{}", "workbench-1"),
            rejected(kCloseOtherWindowsText));
  // The refused attempts left nothing behind; a gate set halfway would block this window.
  EXPECT_EQ(desktop.invoke("new_desktop_window"), resolved("workbench-2"));
}

TEST_F(DispatchTest, BothTitlebarCommandsStoreTheSameReport) {
  Desktop desktop(sidecars_);
  ASSERT_EQ(desktop.invoke("new_desktop_window"), resolved("main"));
  ASSERT_EQ(desktop.invoke("new_desktop_window"), resolved("workbench-1"));
  const std::string payload =
      R"({"payload":{"stripHeight":52,"rects":[{"x":10,"y":0,"width":80,"height":30}]}})";
  // The two names are called from different windows with the same payload. The registry keeps one
  // report per window, so equal contents show that both names store it the same way.
  EXPECT_EQ(desktop.invoke("set_desktop_titlebar_drag_regions", payload), resolved(nullptr));
  EXPECT_EQ(desktop.invoke("set_macos_titlebar_drag_exclusions", payload, "workbench-1"),
            resolved(nullptr));
  // The first dereference opens the lookup, and the arrow then goes through the pointer it holds.
  auto main_config = (*desktop.windows->chrome("main"))->config();
  EXPECT_TRUE(main_config.configured);
  EXPECT_EQ(main_config.strip_height, 52.0);
  EXPECT_EQ(main_config, (*desktop.windows->chrome("workbench-1"))->config());
}

TEST_F(DispatchTest, TheThirtyThirdWindowIsRefused) {
  Desktop desktop(sidecars_);
  // The 32 windows are "main" and "workbench-1" to "workbench-31".
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(desktop.invoke("new_desktop_window").resolved) << i;
  }
  EXPECT_EQ(desktop.invoke("new_desktop_window"), rejected(kTooManyWindowsText));
  // The refused request left no half-made window behind.
  EXPECT_EQ(desktop.backend().window_labels().size(), 32u);
  // Closing one frees its slot; labels are never reused.
  ASSERT_TRUE(
      desktop.backend().on_main([&] { (void)desktop.app().window("workbench-5")->close(); }));
  // The next label is "workbench-32": the freed number 5 isn't handed out again, and the refused
  // request didn't use up a number.
  EXPECT_EQ(desktop.invoke("new_desktop_window"), resolved("workbench-32"));
}

TEST_F(DispatchTest, WorkbenchWindowShowsTheNodeFacadeWithItsGlobals) {
  Desktop desktop(sidecars_);
  ASSERT_EQ(desktop.invoke("new_desktop_window"), resolved("main"));
  auto window = desktop.backend().window_state("main");
  // The state is an optional, and the reference taken from it below needs it to hold a value.
  ASSERT_TRUE(window);
  const auto& options = window->options;
  auto base = sidecars_->node_api_url();
  EXPECT_EQ(options.url, base);
  EXPECT_EQ(options.title, "Vexo");
  EXPECT_EQ(options.width, 1280);
  EXPECT_EQ(options.height, 800);
  EXPECT_EQ(options.title_bar_style, shell::TitleBarStyle::Overlay);
  EXPECT_TRUE(options.hidden_title);
  EXPECT_EQ(options.traffic_light_position, std::make_pair(22.0, 22.0));
  EXPECT_FALSE(options.file_drop);
  // There is exactly one script, so the index below is valid and no other script sets page
  // globals.
  ASSERT_EQ(options.initialization_scripts.size(), 1u);
  // The whole text is compared, line breaks included. The page finds its platform, system, API
  // address and window id here before its own scripts run.
  EXPECT_EQ(options.initialization_scripts[0],
            "window.__VEXO_SHELL_PLATFORM__ = \"desktop\";\n"
            "window.__VEXO_SHELL_OS__ = \"" +
                std::string(kShellOs) +
                "\";\n"
                "window.__VEXO_API_BASE_URL__ = \"" +
                base +
                "\";\n"
                "window.__VEXO_WINDOW_ID__ = \"main\";");
  // Values enter the script as escaped string literals. The quote in the address becomes \" and
  // the label a\b becomes a\\b, so neither can end its literal early.
  EXPECT_EQ(desktop_initialization_script("macos", "http://127.0.0.1:1/\"x", "a\\b"),
            "window.__VEXO_SHELL_PLATFORM__ = \"desktop\";\n"
            "window.__VEXO_SHELL_OS__ = \"macos\";\n"
            "window.__VEXO_API_BASE_URL__ = \"http://127.0.0.1:1/\\\"x\";\n"
            "window.__VEXO_WINDOW_ID__ = \"a\\\\b\";");
}

TEST_F(DispatchTest, ArgumentErrorsAndTheOwnerGateAnswerBeforeTheBodyRuns) {
  Desktop desktop(sidecars_);
  ASSERT_EQ(desktop.invoke("new_desktop_window"), resolved("main"));
  // Keys the command doesn't declare, such as "name" here, are ignored, and a null config counts
  // as absent.
  auto status = desktop.invoke("system_logging", R"({"action":"status","name":"x","config":null})");
  EXPECT_TRUE(status.resolved) << status;

  struct Case {
    std::string arguments;
    std::string text;
  };
  const std::string prefix = "invalid args `action` for command `system_logging`: ";
  // Rows that start with the prefix fail while the arguments are read. The others are read without
  // complaint and are refused by the command itself. Operation names are matched by case, so
  // "Status" is unknown, and a null config gets the same text as a missing one.
  for (const auto& [arguments, text] : {
           Case{"{}", prefix + "command system_logging missing required key action"},
           Case{R"({"action":null})", prefix + "invalid type: unit value, expected a string"},
           Case{"[1]", prefix + "the arguments of a command must be a JSON object"},
           Case{R"({"action":"save"})", "Missing logging settings"},
           Case{R"({"action":"save","config":null,"revision":null})", "Missing logging settings"},
           Case{R"({"action":"tail"})", "Missing log filename"},
           Case{R"({"action":"Status"})", "Unknown logging operation"},
           Case{R"({"action":""})", "Unknown logging operation"},
       }) {
    EXPECT_EQ(desktop.invoke("system_logging", arguments), rejected(text)) << arguments;
  }
  // Only the frame of the message is checked here, because the field it names differs from row to
  // row.
  for (std::string arguments : {R"({"action":5})", R"({"action":"save","revision":7})",
                                R"({"action":"save","config":{"bogus":1}})"}) {
    auto answer = desktop.invoke("system_logging", arguments);
    EXPECT_FALSE(answer.resolved) << arguments;
    EXPECT_TRUE(answer.json.starts_with("\"invalid args `")) << answer;
    EXPECT_TRUE(answer.json.contains("` for command `system_logging`: ")) << answer;
  }
  // Another origin, an unregistered window or a webview of its own is refused.
  EXPECT_EQ(desktop.invoke("system_logging", R"({"action":"status"})", "main",
                           "http://127.0.0.1:1/index.html"),
            rejected("Desktop preferences are available only to Vexo's registered desktop "
                     "workbenches."));
  EXPECT_EQ(desktop.invoke("system_logging", R"({"action":"status"})", "workbench-3"),
            rejected("Desktop preferences are available only to Vexo's registered desktop "
                     "workbenches."));
  auto pane = desktop.call("system_logging", R"({"action":"status"})");
  // The window label stays "main", so the call is refused for its webview alone.
  pane.webview_label = "main-pane";
  desktop.app().handle_ipc(std::move(pane));
  EXPECT_FALSE(desktop.answer()->resolved);
}

TEST_F(DispatchTest, FocusAndDestructionKeepTheRegistryCurrent) {
  Desktop desktop(sidecars_);
  ASSERT_EQ(desktop.invoke("new_desktop_window"), resolved("main"));
  ASSERT_EQ(desktop.invoke("new_desktop_window"), resolved("workbench-1"));
  ASSERT_EQ(desktop.invoke("new_desktop_window"), resolved("workbench-2"));
  // A new window takes the focus, so the last one opened leads until the user picks another.
  EXPECT_EQ(desktop.windows->last_focused(), "workbench-2");
  ASSERT_TRUE(desktop.backend().user_focus("workbench-1"));
  EXPECT_EQ(desktop.windows->last_focused(), "workbench-1");
  ASSERT_TRUE(
      desktop.backend().on_main([&] { (void)desktop.app().window("workbench-1")->close(); }));
  // The closed window is gone from the registry as soon as the main thread has handled the close.
  EXPECT_EQ(desktop.windows->labels(), (std::vector<std::string>{"main", "workbench-2"}));
  // The fallback is "main", although "workbench-2" had the focus more recently: the registry does
  // not step back through earlier focus.
  EXPECT_EQ(desktop.windows->last_focused(), "main");
}

TEST_F(DispatchTest, ActivationRaisesTheLastFocusedWindowOrOpensANewOne) {
  Desktop desktop(sidecars_);
  ASSERT_EQ(desktop.invoke("new_desktop_window"), resolved("main"));
  // Minimized and left, the window is as far back as it can be, so activation has to restore, show
  // and focus it.
  ASSERT_TRUE(desktop.backend().user_minimize("main"));
  ASSERT_TRUE(desktop.backend().user_leave());
  // A default value of this type means success, so a lambda that never ran would look like a good
  // outcome. The ASSERT around each on_main call rules that out.
  std::expected<void, std::string> outcome;
  ASSERT_TRUE(desktop.backend().on_main([&] { outcome = activate_desktop(desktop.app(), false); }));
  EXPECT_TRUE(outcome);
  auto main = desktop.backend().window_state("main");
  EXPECT_TRUE(main->focused && !main->minimized && main->visible);
  // Activation without the "new" flag reuses the window it finds.
  EXPECT_EQ(desktop.backend().window_labels().size(), 1u);

  // With the flag set a second window opens, although one is there to be raised.
  ASSERT_TRUE(desktop.backend().on_main([&] { outcome = activate_desktop(desktop.app(), true); }));
  EXPECT_TRUE(outcome);
  EXPECT_TRUE(desktop.backend().window_state("workbench-1"));

  // The window opened above stands in the way of the gate, so it has to be closed before the gate
  // can be taken.
  ASSERT_EQ(desktop.invoke("begin_desktop_update", "{}", "main"), rejected(kCloseOtherWindowsText));
  ASSERT_TRUE(
      desktop.backend().on_main([&] { (void)desktop.app().window("workbench-1")->close(); }));
  ASSERT_EQ(desktop.invoke("begin_desktop_update"), resolved(nullptr));
  // "new" goes through window creation and is refused while the gate is set.
  ASSERT_TRUE(desktop.backend().on_main([&] { outcome = activate_desktop(desktop.app(), true); }));
  // The refusal comes back through activation unchanged, with the same text that the window
  // command gives.
  EXPECT_EQ(outcome, std::unexpected(std::string(kUpdateInProgressText)));
}

TEST_F(DispatchTest, ReopenBringsTheMostRecentlyFocusedWindowForward) {
  Desktop desktop(sidecars_);
  ASSERT_EQ(desktop.invoke("new_desktop_window"), resolved("main"));
  ASSERT_EQ(desktop.invoke("new_desktop_window"), resolved("workbench-1"));
  // The focus goes back to the older window, so the test can tell "most recently focused" from
  // "most recently opened".
  ASSERT_TRUE(desktop.backend().user_focus("main"));
  ASSERT_TRUE(desktop.backend().user_minimize("main"));
  ASSERT_TRUE(desktop.backend().user_leave());
  // The event is handed to the application on the main thread, where the shell's own events are
  // handled too.
  ASSERT_TRUE(desktop.backend().on_main([&] {
    shell::RunEvent reopen{shell::RunEvent::Kind::Reopen, std::nullopt};
    desktop.app().dispatch_run_event(reopen);
  }));
  auto main = desktop.backend().window_state("main");
  EXPECT_TRUE(main->focused && !main->minimized);
  // The other window stays in the background, and the count below shows that reopening created
  // none.
  EXPECT_FALSE(desktop.backend().window_state("workbench-1")->focused);
  EXPECT_EQ(desktop.backend().window_labels().size(), 2u);
}

TEST_F(DispatchTest, ExitRequestClosesEveryWindowBeforeTheLoopEnds) {
  Desktop desktop(sidecars_);
  // The labels follow the order of opening: "main" first, then the numbers from 1.
  for (auto label : {"main", "workbench-1", "workbench-2"}) {
    ASSERT_EQ(desktop.invoke("new_desktop_window"), resolved(label));
  }
  desktop.app().request_exit();
  // Waiting for the loop to end comes first, so the two counts below are read after the last
  // window has been closed.
  EXPECT_EQ(desktop.wait_for_exit(), 0);
  EXPECT_TRUE(desktop.backend().window_labels().empty());
  // The registry is checked apart from the backend: it empties only if each window's destruction
  // was reported to it.
  EXPECT_EQ(desktop.windows->window_count(), 0u);
}

// --- Argument records and bodies outside the application's table --------------------------

struct ProbeRect {
  // Both members are required by the record below, so a rectangle with one of them missing is an
  // error and is not filled up with 0.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One field of each kind the argument reader knows.
struct ProbeArgs {
  // The only required field. The 3 given to `count` is deliberately not 0, so a default that was
  // kept can be told from a value that was zeroed.
  std::string name;
  std::uint32_t count = 3;
  std::optional<std::string> label;
  std::optional<std::string> strict;
  std::optional<ProbeRect> rect;
  json::Value extra;
};

// The arguments of a synchronous body that touches a file, as later subsystems' commands will.
struct ReadFileArgs {
  std::string path;
};

}  // namespace
}  // namespace vexo::desktop

namespace vexo::json {
// A specialization has to stand in the namespace of its template, so the test's own namespaces are
// closed here and opened again afterwards.
template <>
struct Record<desktop::ProbeRect> {
  static constexpr std::string_view expectation = "struct ProbeRect";
  static constexpr auto fields = json::fields(required("width", &desktop::ProbeRect::width),
                                              required("height", &desktop::ProbeRect::height));
};
template <>
struct Record<desktop::ProbeArgs> {
  static constexpr std::string_view expectation = "struct ProbeArgs";
  // The order of this list is the order of reading, so it decides which of several failures is
  // reported. The key "extraValue" differs from its member `extra`, which shows that the key comes
  // from here and not from the member's name.
  static constexpr auto fields = json::fields(
      required("name", &desktop::ProbeArgs::name), defaulted("count", &desktop::ProbeArgs::count),
      optional("label", &desktop::ProbeArgs::label),
      optional("strict", &desktop::ProbeArgs::strict).null_refused(),
      optional("rect", &desktop::ProbeArgs::rect),
      optional("extraValue", &desktop::ProbeArgs::extra));
};
// One required path, so empty arguments fail before the body that uses this record is reached.
template <>
struct Record<desktop::ReadFileArgs> {
  static constexpr std::string_view expectation = "struct ReadFileArgs";
  static constexpr auto fields = json::fields(required("path", &desktop::ReadFileArgs::path));
};
}  // namespace vexo::json

namespace vexo::desktop {
namespace {

// An application that is built but not run: synchronous bodies answer on the calling thread.
struct Unrun {
  // One pool thread by default. With a single thread a test can learn its id beforehand and
  // compare it with the thread that ran a body.
  explicit Unrun(unsigned blocking_threads = 1) {
    shell::App::Builder builder;
    builder.backend = std::make_unique<shell::HeadlessBackend>();
    builder.blocking_threads = blocking_threads;
    app.emplace(shell::App::build(std::move(builder)));
  }
  shell::IpcCall call(std::string_view command, std::string_view arguments,
                      std::shared_ptr<std::promise<CommandAnswer>> answer = nullptr) {
    auto parsed = json::parse(arguments);
    EXPECT_TRUE(parsed) << arguments;
    shell::IpcCall call;
    call.command = std::string(command);
    call.arguments = parsed.value_or(json::Value());
    call.window_label = call.webview_label = "main";
    // The promise may be left out: the responder then drops the answer. Tests that only read
    // arguments use it that way.
    call.responder = std::make_shared<shell::Responder>([answer](bool ok, std::string json) {
      if (answer) answer->set_value({ok, std::move(json)});
    });
    return call;
  }
  // Wraps a call for tests that use the argument reader directly, without a dispatch row or a
  // body.
  commands::Invocation invocation(std::string_view command, std::string_view arguments) {
    return commands::Invocation(*app, call(command, arguments));
  }
  std::optional<shell::App> app;
};

TEST(ArgumentReader, ReadsEachFieldKindWithTheDispatchersTexts) {
  Unrun unrun;
  // Expected texts are put together as p, the field, on and the detail, so each row states just
  // the field that is blamed and the reason.
  const std::string p = "invalid args `";
  const std::string on = "` for command `probe`: ";
  struct Case {
    std::string arguments;
    std::string failure;  // empty: read
  };
  for (const auto& [arguments, failure] : {
           Case{"[1]", p + "name" + on + "the arguments of a command must be a JSON object"},
           Case{"null", p + "name" + on + "the arguments of a command must be a JSON object"},
           // Required: missing, null (the member's reader refuses it), the wrong type.
           Case{"{}", p + "name" + on + "command probe missing required key name"},
           Case{R"({"name":null})",
                p + "name" + on + "invalid type: unit value, expected a string"},
           Case{R"({"name":5})", p + "name" + on + "invalid type: integer `5`, expected a string"},
           // Declared order decides which failure answers, not the order of the keys.
           Case{R"({"count":"x","name":5})",
                p + "name" + on + "invalid type: integer `5`, expected a string"},
           // Defaulted: a wrong value fails, null keeps the default.
           Case{R"({"name":"a","count":-1})",
                p + "count" + on + "invalid value: integer `-1`, expected u32"},
           Case{R"({"name":"a","count":null})", ""},
           // Optional: null is absent, a wrong type fails.
           Case{R"({"name":"a","label":null,"rect":null,"extraValue":null})", ""},
           Case{R"({"name":"a","label":7})",
                p + "label" + on + "invalid type: integer `7`, expected a string"},
           // Optional whose record refuses null.
           Case{R"({"name":"a","strict":null})",
                p + "strict" + on + "invalid type: unit value, expected a string"},
           // A record argument is read by its own record's rules.
           Case{R"({"name":"a","rect":{"width":1}})", p + "rect" + on + "missing field `height`"},
           Case{R"({"name":"a","rect":{"width":1,"height":2,"depth":3}})",
                p + "rect" + on + "unknown field `depth`, expected `width` or `height`"},
           // Keys the record does not declare are ignored.
           Case{R"({"name":"a","unknownKey":[1,2]})", ""},
       }) {
    auto read = commands::read_arguments<ProbeArgs>(unrun.invocation("probe", arguments));
    // An empty failure stands for a successful read. The error is streamed only when the check
    // fails, so it isn't touched on a good result.
    if (failure.empty()) {
      EXPECT_TRUE(read) << arguments << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << arguments;
      EXPECT_EQ(read.error(), failure) << arguments;
    }
  }
  // Every kind is filled except `strict`. The rectangle comes as the array [4,5], read in declared
  // order as width 4 and height 5.
  auto read = commands::read_arguments<ProbeArgs>(unrun.invocation(
      "probe", R"({"name":"n","count":9,"label":"l","rect":[4,5],"extraValue":{"b":1,"a":2}})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->name, "n");
  EXPECT_EQ(read->count, 9u);
  EXPECT_EQ(read->label, "l");
  EXPECT_FALSE(read->strict);
  EXPECT_EQ(read->rect->height, 5u);
  // The object was sent as b, then a, and is written back with its keys sorted.
  EXPECT_EQ(json::write_compact(read->extra), R"({"a":2,"b":1})");
  // An empty string is present and so satisfies a required field. Everything else is missing, and
  // `count` keeps its 3.
  auto defaults = commands::read_arguments<ProbeArgs>(unrun.invocation("probe", R"({"name":""})"));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->count, 3u);
  EXPECT_FALSE(defaults->label || defaults->rect);
  // A command without arguments takes anything.
  EXPECT_TRUE(commands::read_arguments<commands::NoArguments>(unrun.invocation("probe", "[1]")));
}

// Holds the body below until a test lets it go. A test that lets the body run must assign this
// first, because waiting on a shared_future without a state is undefined behaviour.
std::shared_future<void> release_file_body;
std::atomic<std::thread::id> file_body_thread;

// Notes its thread before it waits, then reads just the first line of the file. A missing file and
// an empty one give the same error, since getline fails for both.
commands::Outcome<std::string> read_file_body(const ReadFileArgs& args, commands::Invocation&) {
  file_body_thread = std::this_thread::get_id();
  release_file_body.wait();
  std::ifstream in(args.path);
  std::string first;
  if (!std::getline(in, first)) return std::unexpected("cannot read " + args.path);
  return first;
}

// The row borrows a listed command's name with a body of its own. The body stays synchronous in
// kind, and only the place where it runs moves to the pool.
constexpr auto kReadFileBody = commands::dispatch_row(
    commands::body<read_file_body>("read_code_source_file").on_blocking_pool());

TEST(BlockingBody, ASynchronousBodyOnThePoolAnswersFromThereWhileTheCallerGoesOn) {
  static_assert(kReadFileBody.dispatch == context::Dispatch::Sync);
  // A single pool thread, so the id found by the probe task below has to be the id of the thread
  // that later runs the body.
  Unrun unrun(1);
  TempDir dir;
  auto file = dir.path() / "notes.txt";
  std::ofstream(file) << "first line\nsecond\n";
  std::promise<std::thread::id> pool;
  asio::post(unrun.app->blocking(), [&] { pool.set_value(std::this_thread::get_id()); });
  // Waiting for the probe also leaves the pool idle, so nothing is queued ahead of the body.
  auto pool_thread = pool.get_future().get();

  std::promise<void> release;
  // The body can't finish before release.set_value(). If it ran on the calling thread instead, the
  // invoke below would never return.
  release_file_body = release.get_future().share();
  auto answer = std::make_shared<std::promise<CommandAnswer>>();
  auto answered = answer->get_future();
  auto ipc =
      unrun.call("read_code_source_file",
                 json::write_compact(json::Value(json::Object{{"path", file.string()}})), answer);
  commands::invoke(kReadFileBody, *unrun.app, ipc);
  // The caller is free again while the body still waits on the pool.
  EXPECT_NE(answered.wait_for(20ms), std::future_status::ready);
  release.set_value();
  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answered.get(), resolved("first line"));
  // The answer has arrived, so the body has already stored its thread id.
  EXPECT_EQ(file_body_thread.load(), pool_thread);

  // Inputs are still read on the delivering thread: an argument failure answers at once.
  auto refused = std::make_shared<std::promise<CommandAnswer>>();
  auto refusal = refused->get_future();
  ipc = unrun.call("read_code_source_file", "{}", refused);
  commands::invoke(kReadFileBody, *unrun.app, ipc);
  // A wait of 0s shows that the refusal was there when invoke returned. This call never reaches
  // the body, so the release future isn't needed again.
  ASSERT_EQ(refusal.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(refusal.get(),
            rejected("invalid args `path` for command `read_code_source_file`: command "
                     "read_code_source_file missing required key path"));
}

// A body that takes its caller, as one that opens a file dialog does: it records what it ran
// with, and the presence it was given.
std::atomic<int> asking_body_runs = 0;
// Keeps the presence that the body received, so the test can compare it with the one it put on the
// call.
std::shared_ptr<const shell::CallerPresence> asking_body_caller;

// The third parameter is what sets this body apart: a row built from a body that takes its caller
// is marked as waiting for a person, and the row of read_file_body is not.
commands::Outcome<std::string> asking_body(const ReadFileArgs& args, commands::Invocation&,
                                           const commands::DialogCaller& caller) {
  ++asking_body_runs;
  asking_body_caller = caller.presence();
  return args.path;
}

constexpr auto kAskingBody =
    commands::dispatch_row(commands::body<asking_body>("read_code_source_file"));
constexpr auto kQuietBody = kReadFileBody;

TEST(DialogCaller, ACallThatMayWaitForAPersonIsAdmittedBeforeItsBodyRunsOrRefusedUnrun) {
  // The mark is part of the constant row, so it is settled when the program is compiled and nobody
  // has to set it by hand.
  static_assert(kAskingBody.waits_for_person);
  static_assert(!kQuietBody.waits_for_person);
  Unrun unrun;
  struct Case {
    std::string_view name;
    // The admission of the call's way in; nullopt for a window's own call, which has no caller.
    std::optional<bool> admits;
    bool runs;
  };
  for (const auto& [name, admits, runs] : {
           Case{"a window's own call", std::nullopt, true},
           Case{"a call its way in admits", true, true},
           Case{"a call its way in refuses", false, false},
       }) {
    SCOPED_TRACE(name);
    // The body reports through globals, so they are cleared for every row; a count left over from
    // the row before would hide a body that didn't run.
    asking_body_runs = 0;
    asking_body_caller = nullptr;
    int asked = 0;
    auto answer = std::make_shared<std::promise<CommandAnswer>>();
    auto answered = answer->get_future();
    auto ipc = unrun.call("read_code_source_file", R"({"path":"/picked"})", answer);
    if (admits) {
      // The callback is the admission itself: it counts how often it is asked and gives the row's
      // verdict. It captures a copy of the verdict and a reference to `asked`, which outlives the
      // call within this pass of the loop.
      ipc.caller = std::make_shared<shell::CallerPresence>([&asked, admits = *admits] {
        ++asked;
        return admits;
      });
    }
    // A second reference to the presence, kept so that its state can be read after the call. It is
    // null for a window's own call.
    auto presence = ipc.caller;
    commands::invoke(kAskingBody, *unrun.app, ipc);
    // The row isn't on the pool, so the answer, or the refusal, is there when invoke returns.
    ASSERT_EQ(answered.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(answered.get(), runs ? resolved("/picked")
                                   : rejected("too many calls are waiting for an answer; ask again "
                                              "later"));
    // A refused call must leave the body unrun; a dialog that had opened already couldn't be taken
    // back by a later refusal.
    EXPECT_EQ(asking_body_runs.load(), runs ? 1 : 0);
    // This tests whether the optional holds a value, not the verdict inside it: the refused call
    // was asked once as well.
    EXPECT_EQ(asked, admits ? 1 : 0);
    if (presence) {
      EXPECT_EQ(presence->wait(), runs ? shell::CallerPresence::Wait::Admitted
                                       : shell::CallerPresence::Wait::Refused);
    }
    // The body's dialog carries the caller it was given.
    if (runs) {
      // For a window's own call both sides are null, so the body gets an empty presence and not
      // one made up for it.
      EXPECT_EQ(asking_body_caller, presence);
    }
  }

  // A body that does not take its caller runs without asking its way in.
  int asked = 0;
  auto answer = std::make_shared<std::promise<CommandAnswer>>();
  auto answered = answer->get_future();
  TempDir dir;
  auto file = dir.path() / "notes.txt";
  std::ofstream(file) << "first line\n";
  std::promise<void> release;
  release_file_body = release.get_future().share();
  // Released before the call is made, so the body passes its wait at once.
  release.set_value();
  auto ipc =
      unrun.call("read_code_source_file",
                 json::write_compact(json::Value(json::Object{{"path", file.string()}})), answer);
  // This admission would refuse if it were asked. The resolved answer below therefore shows that
  // the verdict was never sought.
  ipc.caller = std::make_shared<shell::CallerPresence>([&asked] {
    ++asked;
    return false;
  });
  auto presence = ipc.caller;
  commands::invoke(kQuietBody, *unrun.app, ipc);
  // This body runs on the pool, so the test waits for its answer instead of expecting it at once.
  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answered.get(), resolved("first line"));
  EXPECT_EQ(asked, 0);
  // NotAsked is a state of its own, so the holder of the presence can tell a call that needed no
  // admission from one that was admitted or refused.
  EXPECT_EQ(presence->wait(), shell::CallerPresence::Wait::NotAsked);
}

}  // namespace
}  // namespace vexo::desktop
