// The Package Center core's commands through the shell's access check and the dispatcher, the
// pickers answered from the headless backend's queue as a user would answer them.

#include "package_center/commands.hpp"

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

  Answer invoke(std::string command, std::string arguments = "{}") {
    return app_.invoke(std::move(command), json::parse(arguments).value());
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

  auto dialogs = backend.file_dialogs();
  ASSERT_EQ(dialogs.size(), 5u);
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
