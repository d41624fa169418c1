// Setup installation jobs through the dispatcher against the package tool stand-in: the checks
// that register nothing, the tool's arguments and environment, and each outcome with the
// interrupted-install marker it leaves.

#include <gtest/gtest.h>

#include "package_center/setup/capabilities.hpp"
#include "package_center/setup/install_jobs.hpp"
#include "package_center/setup/marker.hpp"
#include "package_center/setup/registry.hpp"
#include "setup_test_support.hpp"
#include "vexo/model_core/validate.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;
namespace setup = package_center::setup;
using namespace std::chrono_literals;
using package_center::PackageCenterJobPhase;
using package_center::PackageCenterJobSnapshot;
using package_center::testing::scenario;
using package_center::testing::StandIn;
using testing::TempDir;

constexpr std::string_view kInstallModel = "model:acme/tiny-llm@1.2.0";

// The command takes a single argument named `request`, hence the outer object. Without a workspace
// the member is left out altogether rather than set to null.
json::Value request(std::string_view coordinate,
                    std::optional<std::string> workspace = std::nullopt) {
  json::Value inner = json::Object{};
  inner.set("coordinate", json::Value(coordinate));
  if (workspace) inner.set("workspace", json::Value(*workspace));
  json::Value outer = json::Object{};
  outer.set("request", std::move(inner));
  return outer;
}

// A Setup desktop whose package tool is the stand-in playing `steps`, with the stand-in AI core.
class SetupInstall {
 public:
  explicit SetupInstall(std::string_view steps)
      : stand_in(tool_dir.path(), scenario(steps)), desktop(stand_in.command) {
    // These are set after the desktop is built, because the node state path lies inside its data
    // directory.
    env.set(std::string(setup::kAiCoreVariable),
            (testing::stand_in_resource_dir() / "bin" / "vexo-ai-core").string());
    env.unset("VEXO_AI_CORE_FAULT");
    env.set("VEXO_NODE_STATE", (desktop.data.path() / "node").string());
  }

  // Starts an installation and waits for its job to reach a final phase.
  std::expected<PackageCenterJobSnapshot, std::string> install(const json::Value& arguments) {
    // A refusal comes back as the command's own error text. Otherwise the answer is the snapshot
    // taken at registration, kept in `started` so that a test can compare it with the final one.
    auto answer = desktop.invoke("start_setup_install", arguments);
    if (!answer) return std::unexpected(answer.error());
    auto registered = json::read_document<PackageCenterJobSnapshot>(*answer);
    if (!registered) return std::unexpected(registered.error().text());
    started = *registered;
    return finished(registered->id);
  }
  // Polls the job table until the phase is final. The result of the wait is not checked here: if
  // it gives up, the last snapshot seen is returned and the caller's check of the phase fails.
  PackageCenterJobSnapshot finished(const std::string& id) {
    PackageCenterJobSnapshot last;
    package_center::testing::eventually([&] {
      last = desktop.state->jobs().status(id).value();
      return package_center::is_final(last.phase);
    });
    return last;
  }
  bool marker_present() const { return fs::exists(desktop.data.path() / setup::kMarkerFile); }

  TempDir tool_dir{"vexo-setup-install-tool"};
  testing::EnvGuard env;
  StandIn stand_in;
  setup_testing::SetupDesktop desktop;
  PackageCenterJobSnapshot started;
};

TEST(SetupInstallChecks, ARefusedRequestRegistersNothing) {
  // The scenario has no steps, since none of these requests should get as far as running the tool.
  SetupInstall setup_install(R"({})");
  TempDir workspace{"vexo-setup-install-workspace"};
  const std::string inexact(setup::kInexactExtensionText);
  struct Case {
    std::string name;
    json::Value arguments;
    std::string text;
  };
  // The length case counts bytes of the whole coordinate: 10 for `vexo:acme/`, 285 letters and 6
  // for `@1.0.0` make 301. The refused model's text is taken from the parser itself, so the test
  // follows its wording. In the last case the folder exists but was not approved, which is enough
  // to refuse it.
  const std::vector<Case> cases = {
      {"no version", request("vexo:acme/tools"), inexact},
      {"bare prefix", request("vexo:"), inexact},
      {"301 bytes", request("vexo:acme/" + std::string(285, 'a') + "@1.0.0"), inexact},
      {"a space", request("vexo:acme/a b@1.0.0"), inexact},
      {"another scheme", request("npm:acme@1"), inexact},
      {"model the parser refuses", request("model:Acme/tiny@1.0.0"),
       model::ModelCoordinate::parse("model:Acme/tiny@1.0.0").error().text()},
      {"extension without a folder", request("vexo:acme/tools@1.0.0"),
       std::string(setup::kNoExtensionFolderText)},
      {"extension folder not granted", request("vexo:acme/tools@1.0.0", workspace.path().string()),
       "choose this workspace through the Package Center folder picker first"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setup_install.desktop.invoke("start_setup_install", c.arguments).error(), c.text)
        << c.name;
  }
  // The coordinate is valid here, so the request gets as far as the check for the AI core, whose
  // path now names nothing. The new value counts although the desktop already exists.
  setup_install.env.set(std::string(setup::kAiCoreVariable), "/nowhere/vexo-ai-core");
  EXPECT_EQ(setup_install.desktop.invoke("start_setup_install", request(kInstallModel)).error(),
            setup::kMissingAiRuntimeText);
  // The cases share one desktop, so a job or marker left by any of the refusals above would show
  // up here.
  EXPECT_EQ(setup_install.desktop.state->jobs().size(), 0U);
  EXPECT_FALSE(setup_install.marker_present());
  // 300 bytes exactly is still a release coordinate.
  EXPECT_TRUE(setup::classify_setup_coordinate("vexo:acme/" + std::string(284, 'a') + "@1.0.0"));
}

TEST(SetupInstallJobs, AModelInstallRunsTheToolWithCheckedArgumentsAndStoresItsReceipt) {
  // The script is keyed by the tool's subcommand. Its `stdout` is the text that becomes the
  // receipt, and `progress` lists the records the tool reports while it runs.
  SetupInstall setup_install(
      R"({"model install":{"stdout":"{\"installed\":\"tiny\"}","progress":[)"
      R"({"protocol":"vexo-model-install-progress/1","phase":"verifying","completedBytes":4,)"
      R"("totalBytes":4}]}})");
  // A model needs no folder: this one was not approved, yet the request is accepted. It stays in
  // the job's result but is not among the tool's arguments checked below.
  auto job = setup_install.install(request(kInstallModel, "/ignored/for/models"));
  ASSERT_TRUE(job) << job.error();
  const auto& registered = setup_install.started;
  EXPECT_TRUE(registered.id.starts_with("setup-")) << registered.id;
  EXPECT_EQ(registered.phase, PackageCenterJobPhase::Queued);
  EXPECT_EQ(registered.message, std::string("Preparing ") + std::string(kInstallModel) + "\u2026");
  const auto registry = json::to_compact(setup::default_registry());
  // No registry was saved, so the default one is recorded. The receipt is absent because this
  // snapshot dates from registration.
  EXPECT_EQ(json::to_compact(*registered.setup_result),
            R"({"coordinate":"model:acme/tiny-llm@1.2.0","registry":)" + registry +
                R"(,"workspace":"/ignored/for/models"})");

  EXPECT_EQ(job->phase, PackageCenterJobPhase::Completed) << job->error.value_or("");
  EXPECT_EQ(job->progress_percent, 100);
  EXPECT_EQ(job->message, setup::kModelInstalledText);
  // The receipt is the tool's output parsed as JSON, not kept as a string. The exact match also
  // shows that no `download` record remains after success, although the tool reported progress.
  EXPECT_EQ(json::to_compact(*job->setup_result),
            R"({"coordinate":"model:acme/tiny-llm@1.2.0","receipt":{"installed":"tiny"},)"
            R"("registry":)" +
                registry + R"(,"workspace":"/ignored/for/models"})");
  EXPECT_FALSE(setup_install.marker_present());

  const auto records = setup_install.stand_in.records();
  ASSERT_EQ(records.size(), 1U);
  const auto& argv = records[0].find("argv")->as_array();
  std::vector<std::string> args;
  // The comparison starts at index 3 of the recorded command line, where `--json` stands.
  for (std::size_t i = 3; i < argv.size(); ++i) args.push_back(argv[i].as_string());
  // The count must be asserted before `args[11]` is used below, or a shorter command line would be
  // read past its end.
  ASSERT_EQ(args.size(), 14U);
  const auto app_data = setup_install.desktop.data.path();
  const auto selected = setup::default_registry();
  // The capability file's path is not known in advance, so that entry is compared with itself; its
  // name and the removal of its directory are checked separately afterwards.
  const std::vector<std::string> expected = {
      "--json",         "model",
      "install",        std::string(kInstallModel),
      "--ns",           selected.origin,
      "--ns-pin",       selected.pinned_fingerprint,
      "--ns-state",     setup::registry_state_path(app_data, selected, "models").string(),
      "--capabilities", args[11],
      "--node-state",   (app_data / "node").string()};
  EXPECT_EQ(args, expected);
  // The capability file lived in a private directory of its own, gone with the job.
  EXPECT_EQ(fs::path(args[11]).filename(), setup::kCapabilityFileName);
  EXPECT_FALSE(fs::exists(fs::path(args[11]).parent_path()));
  EXPECT_EQ(records[0].find("cwd")->as_string(), setup_install.tool_dir.path().string());
  EXPECT_EQ(records[0].find("progress")->as_string(), "1");
}

TEST(SetupInstallJobs, AnInstalledModelIsListedAfterwards) {
  const auto golden = setup_testing::golden_manifest_path();
  SetupInstall setup_install(R"({"model install":{"stdout":"{}","placeModel":)" +
                             testing::read_file(golden) + "}}");
  auto job = setup_install.install(request(kInstallModel));
  ASSERT_TRUE(job) << job.error();
  ASSERT_EQ(job->phase, PackageCenterJobPhase::Completed) << job->error.value_or("");
  // The receipt was an empty object, so the runtime and size listed here cannot have come from it.
  auto listed = json::parse(setup_install.desktop.invoke("read_setup_models").value()).value();
  EXPECT_FALSE(listed.find("capabilities")->is_null());
  const auto& installed = listed.find("installed")->as_array();
  ASSERT_EQ(installed.size(), 1U);
  EXPECT_EQ(installed[0].find("coordinate")->as_string(), kInstallModel);
  EXPECT_EQ(installed[0].find("runtime")->as_string(), "llm-metal");
  EXPECT_EQ(installed[0].find("sizeBytes")->as_u64(), 4600U);
}

TEST(SetupInstallJobs, AnExtensionInstallRunsInItsGrantedWorkspace) {
  SetupInstall setup_install(R"({"package install":{"stdout":"{}"}})");
  TempDir workspace{"vexo-setup-install-workspace"};
  // Approval is given for the canonical path, while the request names the folder as the temporary
  // directory spells it. The tool must receive the canonical form both as its argument and as its
  // working directory, even where the two spellings differ.
  const auto canonical = fs::canonical(workspace.path());
  ASSERT_TRUE(setup_install.desktop.state->approve_workspace(canonical));
  auto job = setup_install.install(request("vexo:acme/tools@1.0.0", workspace.path().string()));
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->phase, PackageCenterJobPhase::Completed);
  EXPECT_EQ(job->message, setup::kExtensionInstalledText);
  const auto records = setup_install.stand_in.records();
  ASSERT_EQ(records.size(), 1U);
  const auto& argv = records[0].find("argv")->as_array();
  // An extension takes 12 arguments after the first three entries, against 14 for a model: the
  // state path is followed by the workspace pair alone, without the capability and node state
  // pairs.
  ASSERT_EQ(argv.size(), 3U + 12U);
  EXPECT_EQ(argv[4].as_string(), "package");
  EXPECT_EQ(argv[12].as_string(), setup::registry_state_path(setup_install.desktop.data.path(),
                                                             setup::default_registry(), "packages")
                                      .string());
  EXPECT_EQ(argv[13].as_string(), "--workspace");
  EXPECT_EQ(argv[14].as_string(), canonical.string());
  EXPECT_EQ(records[0].find("cwd")->as_string(), canonical.string());
}

TEST(SetupInstallJobs, FailuresAndUnreadableReceiptsKeepTheMarker) {
  // The quotes keep their backslashes inside the raw string because the record is placed in a JSON
  // string of the script; parsing the script turns it back into a plain progress line.
  const std::string record =
      R"({\"protocol\":\"vexo-model-install-progress/1\",\"phase\":\"downloading\",)"
      R"(\"completedBytes\":1,\"totalBytes\":9})";
  struct Case {
    std::string name;
    std::string step;
    std::string error;
  };
  // In the first case the record is the last line, yet the error is the plain line before it. With
  // records alone, the runner's general text is shown. The third case sets no exit code: there the
  // output that is not JSON fails the job.
  const std::vector<Case> cases = {
      {"the tool's last plain line",
       R"({"stderr":["resolving","signature rejected",")" + record + R"("],"exit":3})",
       "signature rejected"},
      {"only progress records", R"({"stderr":[")" + record + R"("],"exit":3})",
       "Package operation failed: vexoctl package operation failed"},
      {"plain text where the receipt belongs", R"({"stdout":"installed!"})",
       std::string(setup::kUnreadableReceiptText)},
  };
  for (const auto& c : cases) {
    // A new desktop for each case keeps one case's marker from satisfying the next one's check.
    SetupInstall setup_install(R"({"model install":)" + c.step + "}");
    auto job = setup_install.install(request(kInstallModel));
    ASSERT_TRUE(job) << c.name << ": " << job.error();
    EXPECT_EQ(job->phase, PackageCenterJobPhase::Failed) << c.name;
    EXPECT_EQ(job->error.value_or(""), c.error) << c.name;
    // The registration-time result stays (with the last progress record); no receipt.
    EXPECT_EQ(job->setup_result->find("receipt"), nullptr) << c.name;
    EXPECT_EQ(*job->setup_result->find("coordinate"), json::Value(kInstallModel)) << c.name;
    EXPECT_TRUE(setup_install.marker_present()) << c.name;
  }
}

TEST(SetupInstallJobs, CancellingStopsTheDownloadAndKeepsTheMarker) {
  // The minute's sleep keeps the tool from finishing before the cancellation arrives. `install`
  // would wait for a final phase, so the command is invoked directly and `finished` is called only
  // after cancelling.
  SetupInstall setup_install(R"({"model install":{"sleepMs":60000,"stdout":"{}"}})");
  auto answer = setup_install.desktop.invoke("start_setup_install", request(kInstallModel));
  ASSERT_TRUE(answer) << answer.error();
  const auto id = json::read_document<PackageCenterJobSnapshot>(*answer)->id;
  // The tool is running once it has recorded its arguments.
  ASSERT_TRUE(package_center::testing::eventually(
      [&] { return !setup_install.stand_in.records().empty(); }));
  json::Value cancel = json::Object{};
  cancel.set("id", json::Value(id));
  ASSERT_TRUE(setup_install.desktop.invoke("cancel_package_center_job", cancel));
  auto job = setup_install.finished(id);
  EXPECT_EQ(job.phase, PackageCenterJobPhase::Cancelled);
  EXPECT_EQ(job.message, setup::kDownloadStoppedText);
  EXPECT_TRUE(setup_install.marker_present());
}

}  // namespace
}  // namespace vexo::desktop
