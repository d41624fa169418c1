// The Package Center core's commands through the shell's access check and the dispatcher, the
// pickers answered from the headless backend's queue as a user would answer them.

#include "package_center/commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>

#include "commands/dispatch.hpp"
#include "context/application_context.hpp"
#include "headless_app.hpp"
#include "package_center/state.hpp"
#include "package_center_test_support.hpp"
#include "shell/headless.hpp"
#include "support/turns.hpp"
#include "support/workbench_gate.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using package_center::PackageCenterState;
using testing::TempDir;

// The answer of a call: the resolved value's compact JSON, or the rejection's text.
using Answer = std::expected<std::string, std::string>;

Answer rejected(std::string_view text) {
  return std::unexpected(std::string(text));
}
Answer resolved(const json::Value& value) {
  return json::write_compact(value);
}

// A headless application with the Package Center state managed and a "main" window.
class PackageCenterDesktop {
 public:
  PackageCenterDesktop()
      : state(
            PackageCenterState::new_with_app_data(package_center::VexoctlCommand{}, data.path())) {
    app_.app().manage(state);
    app_.start();
    app_.open_main_window();
  }

  Answer invoke(std::string command, std::string arguments = "{}",
                std::chrono::seconds limit = 30s) {
    return app_.invoke(std::move(command), json::parse(arguments).value(), limit);
  }
  // The call made; its answer comes later.
  std::future<Answer> start(std::string command, std::string arguments = "{}") {
    return app_.call_from_main(std::move(command), json::parse(arguments).value());
  }

  shell::HeadlessBackend& backend() { return app_.backend(); }
  shell::App& app() { return app_.app(); }

  TempDir data;
  std::shared_ptr<PackageCenterState> state;

 private:
  testing::HeadlessApp app_;
};

TEST(PackageCenterCommands, WorkspacePickerGrantsTheCanonicalFolder) {
  PackageCenterDesktop desktop;
  TempDir picked;
  auto real = fs::canonical(picked.path());
  fs::create_directory_symlink(real, real / "via-link");
  testing::write_file(real / "file", "x");
  auto& backend = desktop.backend();

  backend.queue_file_dialog_answer(std::nullopt);
  EXPECT_EQ(desktop.invoke("choose_package_center_workspace"), resolved(json::Value()));
  EXPECT_FALSE(desktop.state->require_approved_workspace(real));

  backend.queue_file_dialog_answer(std::vector<std::string>{(real / "via-link").string()});
  EXPECT_EQ(desktop.invoke("choose_package_center_workspace"),
            resolved(json::Value(real.string())));
  EXPECT_TRUE(desktop.state->require_approved_workspace(real));

  backend.queue_file_dialog_answer(std::vector<std::string>{(real / "file").string()});
  EXPECT_EQ(desktop.invoke("choose_package_center_workspace"),
            rejected("Package Center workspace must be a directory"));
  backend.queue_file_dialog_answer(std::vector<std::string>{real.string() + "/\xff"});
  EXPECT_EQ(desktop.invoke("choose_package_center_workspace"),
            rejected("Package Center workspace path is not valid UTF-8"));
  // A picker that answers a folder the rule refuses, as a native one may, is refused by the call.
  const auto tabbed = real / "a\tb";
  fs::create_directory(tabbed);
  backend.queue_file_dialog_answer(std::vector<std::string>{tabbed.string()});
  EXPECT_EQ(desktop.invoke("choose_package_center_workspace"),
            rejected("Package Center workspace is invalid"));
  EXPECT_FALSE(desktop.state->require_approved_workspace(tabbed));
  // Nor is a link to such a folder, or to one whose path is not UTF-8, which would be answered as
  // another path: a call could name neither.
  const auto latin1 = real / (std::string("a\xff") + "b");
  fs::create_directory(latin1);
  fs::create_directory_symlink(tabbed, real / "tab-link");
  fs::create_directory_symlink(latin1, real / "latin1-link");
  backend.queue_file_dialog_answer(std::vector<std::string>{(real / "tab-link").string()});
  EXPECT_EQ(desktop.invoke("choose_package_center_workspace"),
            rejected("Package Center workspace is invalid"));
  backend.queue_file_dialog_answer(std::vector<std::string>{(real / "latin1-link").string()});
  EXPECT_EQ(desktop.invoke("choose_package_center_workspace"),
            rejected("Package Center workspace path is not valid UTF-8"));
  EXPECT_FALSE(desktop.state->require_approved_workspace(tabbed));
  EXPECT_FALSE(desktop.state->require_approved_workspace(latin1));

  auto dialogs = backend.file_dialogs();
  ASSERT_EQ(dialogs.size(), 7u);
  EXPECT_EQ(dialogs[0].title, "Choose package workspace");
  EXPECT_EQ(dialogs[0].mode, shell::FileDialog::Mode::OpenFolder);
  EXPECT_EQ(dialogs[0].parent_window, "main");
  // The dialog carries the rule, for a picker where a person writes the path out to refuse such
  // a folder at once, saying why.
  ASSERT_TRUE(dialogs[0].refusal);
  EXPECT_EQ(dialogs[0].refusal(tabbed.string()),
            "the Package Center takes no workspace whose path holds a control character");
  EXPECT_EQ(dialogs[0].refusal((real / "file").string()),
            "Package Center workspace must be a directory");
  EXPECT_EQ(dialogs[0].refusal(real.string()), std::nullopt);
  EXPECT_EQ(dialogs[0].refusal((real / "via-link").string()), std::nullopt);
  EXPECT_EQ(dialogs[0].refusal((real / "tab-link").string()),
            "it names a folder whose path holds a control character, and the Package Center "
            "takes no such workspace");
  EXPECT_EQ(dialogs[0].refusal((real / "latin1-link").string()),
            "it names a folder whose path is not UTF-8, and the Package Center takes no such "
            "workspace");
}

TEST(PackageCenterCommands, LifecycleInputPickerGrantsRegularFilesOnly) {
  PackageCenterDesktop desktop;
  TempDir picked;
  auto real = fs::canonical(picked.path());
  testing::write_file(real / "policy.json", "{}");
  fs::create_symlink(real / "policy.json", real / "alias.json");
  auto& backend = desktop.backend();

  EXPECT_EQ(desktop.invoke("choose_package_center_lifecycle_input", R"({"kind":"Policy"})"),
            rejected("unsupported Package Center lifecycle input kind"));
  EXPECT_TRUE(backend.file_dialogs().empty());  // no dialog for an unknown kind

  backend.queue_file_dialog_answer(std::vector<std::string>{(real / "alias.json").string()});
  EXPECT_EQ(desktop.invoke("choose_package_center_lifecycle_input", R"({"kind":"policy"})"),
            rejected("Package Center package policy must be an unsymlinked regular file"));
  backend.queue_file_dialog_answer(std::vector<std::string>{real.string()});
  EXPECT_EQ(
      desktop.invoke("choose_package_center_lifecycle_input", R"({"kind":"workspaceAdvisories"})"),
      rejected("Package Center workspace advisory snapshot must be an unsymlinked regular file"));
  backend.queue_file_dialog_answer(std::nullopt);
  EXPECT_EQ(desktop.invoke("choose_package_center_lifecycle_input", R"({"kind":"policy"})"),
            resolved(json::Value()));
  EXPECT_FALSE(desktop.state->require_approved_input((real / "policy.json").string(), "x"));

  backend.queue_file_dialog_answer(std::vector<std::string>{(real / "policy.json").string()});
  EXPECT_EQ(
      desktop.invoke("choose_package_center_lifecycle_input", R"({"kind":"candidateAdvisories"})"),
      resolved(json::Value((real / "policy.json").string())));
  EXPECT_TRUE(desktop.state->require_approved_input((real / "alias.json").string(), "x"));
  auto dialogs = backend.file_dialogs();
  ASSERT_FALSE(dialogs.empty());
  EXPECT_EQ(dialogs.back().title, "");
  EXPECT_TRUE(dialogs.back().filters.empty());
  EXPECT_EQ(dialogs.back().mode, shell::FileDialog::Mode::OpenFile);
}

TEST(PackageCenterCommands, JobStatusAndCancellationAnswerSnapshots) {
  PackageCenterDesktop desktop;
  package_center::PackageCenterJobSnapshot initial;
  initial.id = "package-1-1";
  initial.message = "Queued acquisition.";
  auto [job, receiver] = package_center::new_job(initial);
  ASSERT_TRUE(desktop.state->insert_job(job));

  EXPECT_EQ(desktop.invoke("package_center_job_status", R"({"id":"package-1-1"})"),
            Answer(json::to_compact(initial)));
  auto cancelled = initial;
  cancelled.cancellation_requested = true;
  cancelled.message = std::string(package_center::kCancellationRequestedText);
  EXPECT_EQ(desktop.invoke("cancel_package_center_job", R"({"id":"package-1-1"})"),
            Answer(json::to_compact(cancelled)));
  EXPECT_TRUE(receiver.requested());
  EXPECT_EQ(desktop.invoke("package_center_job_status", R"({"id":"package-1-"})"),
            rejected("unknown Package Center job package-1-"));
  EXPECT_EQ(desktop.invoke("cancel_package_center_job", "{}"),
            rejected("invalid args `id` for command `cancel_package_center_job`: command "
                     "cancel_package_center_job missing required key id"));
}

TEST(PackageCenterCommands, WorkspaceViewAnswersTheGrantedWorkspace) {
  PackageCenterDesktop desktop;
  TempDir picked;
  auto real = fs::canonical(picked.path());
  const std::string arguments = json::write_compact(
      json::Value(json::Object{{"workspace", json::Value((real / ".").string())}}));
  EXPECT_EQ(desktop.invoke("read_package_center_workspace", arguments),
            rejected("choose this workspace through the Package Center folder picker first"));
  ASSERT_TRUE(desktop.state->approve_workspace(real));
  auto view = desktop.invoke("read_package_center_workspace", arguments);
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_EQ(json::parse(*view).value().find("workspace")->as_string(), real.string());
  EXPECT_EQ(desktop.invoke("read_package_center_workspace"),
            rejected("invalid args `workspace` for command `read_package_center_workspace`: "
                     "command read_package_center_workspace missing required key workspace"));
}

// Two granted workspaces, each with a synchronized catalog, so that every view and save of either
// reads, reconciles and writes its runtime intent; the desktop's data home in the same folder, and
// the window's page admitted by the workbench gate, so that the stores answer it.
class IntentWorkspaces {
 public:
  explicit IntentWorkspaces(PackageCenterDesktop& desktop)
      : held(workspace(desktop, "held")), other(workspace(desktop, "other")) {
    desktop.app().manage(std::make_shared<WorkbenchPageGate>(
        WorkbenchPageGate{[](const shell::App&, const shell::IpcCall&) { return true; }}));
  }

  static std::string view_of(const fs::path& workspace) {
    return json::write_compact(
        json::Value(json::Object{{"workspace", json::Value(workspace.string())}}));
  }
  static std::string save_of(const fs::path& workspace) {
    return fmt::format(R"({{"request":{{"workspace":{},"credentials":[]}}}})",
                       json::write_compact(json::Value(workspace.string())));
  }

  TempDir dir;
  testing::DataHomeOverride data_home{dir.path() / "data-home"};
  fs::path held;
  fs::path other;

 private:
  fs::path workspace(PackageCenterDesktop& desktop, std::string_view name) {
    const auto root = fs::canonical(dir.path()) / name;
    fs::create_directories(root / ".vexo" / "packages");
    EXPECT_EQ(package_center::testing::sync_workspace(dir.path() / "tool", root), "");
    EXPECT_TRUE(desktop.state->approve_workspace(root));
    return root;
  }
};

// The runtime intent turn of a workspace, held from here until it goes as a write on a slow disk
// holds it.
class HeldIntentTurn {
 public:
  HeldIntentTurn(PackageCenterState& state, const fs::path& workspace)
      : queue_(state.runtime_intent_queue(workspace)), turn_(queue_->lock().try_acquire()) {
    EXPECT_TRUE(turn_.owns_lock());
  }
  // Whether `calls` wait for the turn, within a generous limit.
  bool awaited_by(std::size_t calls) const {
    return package_center::testing::eventually([&] { return queue_->lock().waiting() == calls; },
                                               30s);
  }

 private:
  std::shared_ptr<TurnQueue> queue_;
  shell::AsyncLock::Guard turn_;
};

// An answer as a person reads it in a failure.
std::string shown(const Answer& answer) {
  return answer ? "resolved " + *answer : "rejected " + answer.error();
}

bool answered_now(std::future<Answer>& answer) {
  return answer.wait_for(0s) == std::future_status::ready;
}

// Views and saves that wait for one workspace's runtime intent, more of them than the blocking
// pool has threads, hold no thread that another command needs: the desktop preferences, a
// store's call and another workspace's view are answered while they wait, and each of them is
// answered as before once the turn is let go.
TEST(PackageCenterCommands, CallsWaitingForAWorkspaceIntentHoldNoThread) {
  PackageCenterDesktop desktop;
  IntentWorkspaces workspaces(desktop);
  const auto view = IntentWorkspaces::view_of(workspaces.held);
  // The first view writes the intent; from the second on, a view is answered alike.
  ASSERT_TRUE(desktop.invoke("read_package_center_workspace", view).has_value());
  const auto before = desktop.invoke("read_package_center_workspace", view);
  ASSERT_TRUE(before.has_value()) << before.error();
  std::vector<std::future<Answer>> waiting;
  {
    HeldIntentTurn turn(*desktop.state, workspaces.held);
    // Three times as many as the blocking pool has threads, and more saves than the runtime has
    // task threads.
    for (int i = 0; i < 12; ++i) {
      waiting.push_back(desktop.start("read_package_center_workspace", view));
      waiting.push_back(desktop.start("save_package_center_runtime_intent",
                                      IntentWorkspaces::save_of(workspaces.held)));
    }
    ASSERT_TRUE(turn.awaited_by(waiting.size()));
    EXPECT_EQ(shown(desktop.invoke("read_desktop_preferences")),
              shown(Answer(R"({"defaultLayers":[]})")));
    EXPECT_EQ(shown(desktop.invoke("list_conversations", R"({"scope":"s"})")), shown(Answer("[]")));
    auto other = desktop.invoke("read_package_center_workspace",
                                IntentWorkspaces::view_of(workspaces.other));
    ASSERT_TRUE(other.has_value()) << other.error();
    EXPECT_EQ(json::parse(*other).value().find("workspace")->as_string(),
              workspaces.other.string());
    EXPECT_TRUE(std::ranges::none_of(waiting, answered_now));
  }
  for (auto& answer : waiting) {
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(shown(answer.get()), shown(before));
  }
}

// A call beyond the bound of a workspace's intent queue is refused at once with the reason, before
// anything of it runs; the calls that wait are answered once the turn is let go, and a call made
// then is answered again.
TEST(PackageCenterCommands, ACallBeyondTheIntentQueueIsRefusedUnrun) {
  PackageCenterDesktop desktop;
  IntentWorkspaces workspaces(desktop);
  const auto view = IntentWorkspaces::view_of(workspaces.held);
  const auto save = IntentWorkspaces::save_of(workspaces.held);
  ASSERT_TRUE(desktop.invoke("read_package_center_workspace", view).has_value());
  const auto before = desktop.invoke("read_package_center_workspace", view);
  ASSERT_TRUE(before.has_value()) << before.error();
  const auto intent = workspaces.held / ".vexo" / "runtime" / "extensions.json";
  const auto written = fs::last_write_time(intent);
  std::vector<std::future<Answer>> waiting;
  {
    HeldIntentTurn turn(*desktop.state, workspaces.held);
    for (std::size_t i = 0; i < kTurnQueueAtMost; ++i) {
      waiting.push_back(desktop.start("read_package_center_workspace", view));
    }
    ASSERT_TRUE(turn.awaited_by(kTurnQueueAtMost));
    const std::string refusal =
        "too many calls are waiting for the runtime intent of this workspace; ask again later";
    for (const auto& [command, arguments] :
         {std::pair{"read_package_center_workspace", view},
          std::pair{"save_package_center_runtime_intent", save}}) {
      SCOPED_TRACE(command);
      EXPECT_EQ(shown(desktop.invoke(command, arguments, 30s)), shown(rejected(refusal)));
    }
    EXPECT_EQ(fs::last_write_time(intent), written);
    EXPECT_TRUE(std::ranges::none_of(waiting, answered_now));
  }
  for (auto& answer : waiting) {
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(shown(answer.get()), shown(before));
  }
  EXPECT_EQ(shown(desktop.invoke("save_package_center_runtime_intent", save)), shown(before));
}

// The relaunch preparation with the stand-in sidecars: refused while a job is active (the flag
// stays unset), waiting for a running gated operation, closed to new work afterwards, and the
// warnings of every preparation sorted and each once.
TEST(PackageCenterCommands, UpdateRelaunchPreparation) {
  PackageCenterDesktop desktop;
  auto sidecars = spawn_all(SidecarPaths::for_resource_dir(testing::stand_in_resource_dir(),
                                                           desktop.data.path() / "sidecars"));
  ASSERT_TRUE(sidecars.has_value()) << sidecars.error();
  desktop.app().manage(*sidecars);
  auto& state = *desktop.state;
  package_center::PackageCenterJobSnapshot initial;
  initial.id = "package-1-1";
  auto [job, receiver] = package_center::new_job(initial);
  ASSERT_TRUE(state.insert_job(job));
  EXPECT_EQ(desktop.invoke("prepare_for_update_relaunch"),
            rejected("Vexo cannot prepare an update while Package Center jobs are active: "
                     "package-1-1 (Acquisition, Queued). Wait for them to finish or cancel a "
                     "safely cancellable phase, then try again."));
  EXPECT_FALSE(state.relaunch_requested());
  package_center::update_job(*job, package_center::PackageCenterJobPhase::Completed, 100, "done");

  // A gated operation that got its guard first is awaited.
  auto guard =
      asio::co_spawn(desktop.app().runtime(), state.begin_process_operation(), asio::use_future)
          .get();
  ASSERT_TRUE(guard.has_value());
  state.add_relaunch_warning("b");
  state.add_relaunch_warning("a");
  state.add_relaunch_warning("b");
  auto preparing = desktop.start("prepare_for_update_relaunch");
  EXPECT_EQ(preparing.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(state.relaunch_requested());
  guard->release();
  ASSERT_EQ(preparing.wait_for(30s), std::future_status::ready);
  auto answer = json::parse(preparing.get().value()).value();
  EXPECT_TRUE(answer.find("servicesStopped")->as_bool());
  EXPECT_FALSE(answer.find("readyForInstall")->as_bool());
  auto warnings = answer.find("warnings")->as_array();
  EXPECT_TRUE(
      std::ranges::is_sorted(warnings, {}, [](const json::Value& v) { return v.as_string(); }));
  EXPECT_EQ(std::ranges::count(warnings, json::Value("b")), 1);

  // Closed to new work; a second preparation answers the same warnings again.
  auto [late, late_receiver] = package_center::new_job(initial);
  EXPECT_EQ(state.insert_job(late).error(), std::string(package_center::kRelaunchRefusalText));
  auto again = desktop.invoke("prepare_for_update_relaunch");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(json::parse(*again).value().find("warnings")->as_array(), warnings);
}

}  // namespace
}  // namespace vexo::desktop
