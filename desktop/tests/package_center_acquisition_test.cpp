// Acquisition jobs end to end with the vexoctl stand-in: a completed and an unsynchronized
// acquisition, each failure or cancellation removing the slot, the restoring synchronization
// and its failure, a failed runtime hand-off, and a second acquisition of a slot in use.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "package_center/acquisition.hpp"
#include "package_center/runtime_intent.hpp"
#include "package_center/state.hpp"
#include "package_center_lifecycle_plan.hpp"
#include "package_center_query_fixture.hpp"
#include "package_center_test_support.hpp"
#include "shell/runtime.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::package_center {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kReference = "pkg:acme/left-pad@1.0.0";
// Relative to the workspace; FailuresRemoveTheSlot splices it into a writeFiles member of its
// scenarios.
const std::string kSlotManifest = ".vexo/packages/left-pad/vexo-extension.json";

// Each test calls start_tool first, since it fills workspace_, tool_ and state_, which the other
// helpers use. Members are destroyed in reverse order of declaration, so runtime_ goes first,
// while the state, the tool and the temporary directory that its tasks may use still exist.
class Acquisition : public ::testing::Test {
 protected:
  // A granted workspace holding one synchronized package; the stand-in adds the fixture
  // manifest under the name acme/left-pad unless the scenario's manifest says otherwise.
  void start_tool(std::string_view commands, std::optional<json::Value> manifest = {}) {
    // Tests with several scenarios call start_tool repeatedly on the same dir_, after deleting the
    // workspace and the tool folder, so both are built anew here.
    workspace_ = testing::stats_workspace(dir_.path());
    fs::create_directories(dir_.path() / "tool");
    json::Value scenario = testing::scenario(commands);
    scenario.set("manifest",
                 manifest ? *manifest : *json::parse(testing::fixture_manifest("acme/left-pad")));
    tool_.emplace(dir_.path() / "tool", std::move(scenario));
    // This gives the workspace a catalog before the acquisition, which tests compare with the
    // later one. The run is not among those the tests count: their first record is the
    // acquisition's own package add.
    testing::synchronize(tool_->command, workspace_);
    state_ = PackageCenterState::new_with_app_data(tool_->command, dir_.path() / "data");
    // Approval belongs to the state object created just above, so it is repeated for each
    // scenario. ASSERT macros return from the enclosing function without a value, which is why
    // start_tool returns void.
    ASSERT_TRUE(state_->approve_workspace(workspace_));
  }

  // A request that passes the command checks and names one export through the top-level fields.
  // Tests change single members of the copy they get.
  PackageCenterAcquisitionRequest request() const {
    PackageCenterAcquisitionRequest r;
    r.workspace = workspace_.string();
    r.ecosystem = "npm";
    r.coordinate = "npm:left-pad@1.3.0";
    r.slot = "left-pad";
    r.upstream_export = "leftPad";
    r.result_type = "string";
    return r;
  }

  // Yields either the queued job's first snapshot or the text of an immediate refusal; the
  // acquisition itself then runs on runtime_, so callers follow it through finish or
  // wait_for_phase.
  TextResult<PackageCenterJobSnapshot> start(const PackageCenterAcquisitionRequest& r) {
    return start_package_center_acquisition(state_, runtime_.executor(), runtime_.blocking(),
                                            clock_, r);
  }

  // The job once it is final.
  PackageCenterJobSnapshot finish(const std::string& id) {
    // EXPECT is used because an ASSERT cannot return from a function with a result. The wait ends
    // on any final phase, so the caller still has to check whether the job completed, failed or
    // was cancelled.
    EXPECT_TRUE(
        testing::eventually([&] { return is_final(state_->jobs().status(id)->phase); }, 30s));
    return *state_->jobs().status(id);
  }

  void wait_for_phase(const std::string& id, PackageCenterJobPhase phase) {
    EXPECT_TRUE(
        testing::eventually([&] { return state_->jobs().status(id)->phase == phase; }, 30s));
  }

  // The command words and options of each run, from "--json" on.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : tool_->records()) {
      std::vector<std::string> argv;
      bool seen = false;
      for (const auto& arg : line.find("argv")->as_array()) {
        // Once seen turns true it stays true, so everything before --json, such as the program
        // path, is dropped. A recorded line of tool, --json, package, add becomes --json, package,
        // add. A run without --json gives an empty entry, which keeps the indexes in step with
        // records().
        seen = seen || arg.as_string() == "--json";
        if (seen) argv.push_back(arg.as_string());
      }
      out.push_back(std::move(argv));
    }
    return out;
  }

  // The raw text is returned, so comparing two calls detects any change in the file, including one
  // of formatting.
  std::string catalog() const {
    return desktop::testing::read_file(workspace_ / ".vexo" / "vexo-package-catalog.json");
  }
  fs::path slot() const { return workspace_ / ".vexo" / "packages" / "left-pad"; }

  test_support::TempDir dir_{"vexo-acquisition"};
  fs::path workspace_;
  std::optional<testing::StandIn> tool_;
  std::shared_ptr<PackageCenterState> state_;
  // The clock stands still, which makes job ids predictable: the first job of a state is
  // package-1700000000000-1.
  ManualClock clock_{1'700'000'000'000};
  shell::AsyncRuntime runtime_{2, 4};
};

TEST_F(Acquisition, CompletesSynchronizedWithItsRuntimeHandoff) {
  start_tool(R"({"package verify": {}})");
  // Taken before the start, because the job may rewrite the catalog at any moment afterwards.
  const std::string before = catalog();
  auto started = start(request());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->id, "package-1700000000000-1");
  // The returned snapshot is a copy from the moment of queuing, so this holds even if the job is
  // already running.
  EXPECT_EQ(started->phase, PackageCenterJobPhase::Queued);
  EXPECT_EQ(started->message, "Queued acquisition of npm:left-pad@1.3.0.");
  auto done = finish(started->id);
  ASSERT_EQ(done.phase, PackageCenterJobPhase::Completed) << done.error.value_or("") << done.log;
  EXPECT_EQ(done.progress_percent, 100);
  EXPECT_EQ(done.message, kAcquisitionCompletedText);
  ASSERT_TRUE(done.result);
  auto result = json::from_value<PackageCenterAcquisitionResult>(*done.result);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->coordinate, "npm:left-pad@1.3.0");
  EXPECT_EQ(result->package_reference, kReference);
  EXPECT_EQ(result->package_path, slot().string());
  // The alias replaces the slot's hyphen with an underscore: left-pad becomes left_pad.
  EXPECT_EQ(result->use_statement, "USE \"pkg:acme/left-pad@1.0.0\" AS left_pad");
  EXPECT_TRUE(result->workspace_synchronized);
  EXPECT_NE(catalog(), before);
  EXPECT_NE(catalog().find("left-pad"), std::string::npos);

  const auto all = runs();
  // The order matters: the package is added into the slot, verified there, and only then does the
  // synchronization take it into the catalog. Add and verify get the slot's path, while sync gets
  // the workspace.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (std::vector<std::string>{"--json", "package", "add", "npm:left-pad@1.3.0",
                                              "--output", slot().string(), "--export", "leftPad",
                                              "--result", "string"}));
  EXPECT_EQ(all[1], (std::vector<std::string>{"--json", "package", "verify", slot().string()}));
  EXPECT_EQ(all[2], (std::vector<std::string>{"--json", "package", "workspace", "sync",
                                              workspace_.string()}));
  // The fixture's one network host was reviewed by the acquisition and needs no credential.
  auto intent = read_runtime_intent(workspace_);
  // Two layers are checked: the read succeeded, and there was an intent to read. The second would
  // be empty had the hand-off not been written.
  ASSERT_TRUE(intent && *intent);
  auto decision = (*intent)->credentials.find("network:api.example.com");
  ASSERT_NE(decision, (*intent)->credentials.end());
  EXPECT_EQ(decision->second, (PackageCenterRuntimeCredentialProfile{true, "none", {}, {}}));
}

TEST_F(Acquisition, UnsynchronizedStopsAfterVerification) {
  start_tool(R"({"package verify": {}})");
  const std::string before = catalog();
  auto r = request();
  // Without synchronization the job ends after add and verify: the catalog keeps its text, no
  // runtime intent is written and the tool records two runs instead of three.
  r.synchronize_workspace = false;
  // A filled exports list reaches the tool as a file passed with --projections, whereas the
  // request of the completed test passed its one export as --export and --result.
  r.exports = {PackageCenterProjectionRequest{}};
  r.exports[0].upstream_export = "leftPad";
  r.exports[0].result_type = "string";
  auto started = start(r);
  ASSERT_TRUE(started) << started.error();
  auto done = finish(started->id);
  ASSERT_EQ(done.phase, PackageCenterJobPhase::Completed) << done.error.value_or("");
  auto result = json::from_value<PackageCenterAcquisitionResult>(*done.result);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->workspace_synchronized);
  EXPECT_EQ(catalog(), before);
  // value() throws if reading failed, so this line tells a missing intent from an unreadable one.
  EXPECT_FALSE(read_runtime_intent(workspace_).value().has_value());
  auto records = tool_->records();
  ASSERT_EQ(records.size(), 2u);
  // The projection set file as the tool read it, deleted once the job ended.
  const json::Value* projections = records[0].find("projections");
  // The record carries the file's content as a string, so it can still be parsed here although the
  // file itself may be gone by now.
  ASSERT_TRUE(projections && projections->is_string());
  auto document = json::parse(projections->as_string());
  ASSERT_TRUE(document);
  EXPECT_EQ(document->find("exports")->as_array().size(), 1u);
  const auto add = runs()[0];
  // The path is the argument after the option, hence file + 1 below; the assertion keeps the end
  // iterator from being dereferenced.
  auto file = std::find(add.begin(), add.end(), "--projections");
  ASSERT_NE(file, add.end());
  // Polled, because the job can show its final phase before its task has finished cleaning up.
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(*(file + 1)); }));
}

TEST_F(Acquisition, FailuresRemoveTheSlot) {
  struct Case {
    std::string name;
    std::string commands;
    std::string error;  // a prefix of the job's error
  };
  const std::string write_slot = R"("writeFiles": {")" + kSlotManifest + R"(": "{}"})";
  // The receipts are escaped twice, once for the scenario and once for the receipt's own JSON. In
  // the quote case a\\\"b in the scenario is printed as a\"b, which decodes to a"b. In the
  // backslash case eight backslashes become four on stdout and two in the package name.
  const std::vector<Case> cases = {
      {"add failed", R"({"package add": {"stderr": ["resolver: no such release"], "exit": 1}})",
       "Package operation failed: resolver: no such release"},
      {"add receipt not JSON", R"({"package add": {"stdout": "done", )" + write_slot + "}}",
       "decode vexoctl package result: "},
      {"add receipt with a numeric package",
       R"({"package add": {"stdout": "{\"package\": 5}", )" + write_slot + "}}",
       std::string(kPackageIdentityText)},
      {"add receipt with a quote in the package",
       R"({"package add": {"stdout": "{\"package\": \"a\\\"b\"}", )" + write_slot + "}}",
       std::string(kPackageIdentityText)},
      {"add receipt with a backslash in the package",
       R"({"package add": {"stdout": "{\"package\": \"a\\\\\\\\b\"}", )" + write_slot + "}}",
       std::string(kPackageIdentityText)},
      {"add receipt with a control character",
       R"({"package add": {"stdout": "{\"package\": \"a\\u0007b\"}", )" + write_slot + "}}",
       std::string(kPackageIdentityText)},
      {"verify failed", R"({"package verify": {"stderr": ["capsule digest mismatch"], "exit": 1}})",
       "Package operation failed: capsule digest mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_tool(c.commands);
    auto started = start(request());
    ASSERT_TRUE(started) << started.error();
    auto done = finish(started->id);
    EXPECT_EQ(done.phase, PackageCenterJobPhase::Failed);
    EXPECT_TRUE(done.error.value_or("").starts_with(c.error)) << done.error.value_or("");
    // symlink_status does not follow links, so even a dangling link left at the slot would count
    // as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(slot())));
    fs::remove_all(dir_.path() / "tool");
    fs::remove_all(workspace_);
  }
}

TEST_F(Acquisition, CancellingRemovesTheSlot) {
  // Cancellation is tried in the two phases that run a tool before the synchronization, so neither
  // may touch the catalog.
  for (auto [words, phase] : {std::pair{"package add", PackageCenterJobPhase::Acquiring},
                              std::pair{"package verify", PackageCenterJobPhase::Verifying}}) {
    SCOPED_TRACE(words);
    // The sleeping command keeps the job in the wanted phase. For the first pair that is add, so
    // verify is not reached; for the second, add returns normally and verify sleeps.
    start_tool(phase == PackageCenterJobPhase::Acquiring
                   ? R"({"package add": {"sleepMs": 30000}, "package verify": {}})"
                   : R"({"package verify": {"sleepMs": 30000}})");
    const std::string before = catalog();
    auto started = start(request());
    ASSERT_TRUE(started);
    // The phase alone is not enough, since it may be set before the tool process is up. The record
    // count that follows is 1 while add runs and 2 while verify runs.
    wait_for_phase(started->id, phase);
    // The run has begun once the stand-in recorded it.
    ASSERT_TRUE(testing::eventually([&] {
      return tool_->records().size() == (phase == PackageCenterJobPhase::Acquiring ? 1u : 2u);
    }));
    ASSERT_TRUE(state_->jobs().cancel(started->id));
    auto done = finish(started->id);
    EXPECT_EQ(done.phase, PackageCenterJobPhase::Cancelled);
    EXPECT_FALSE(fs::exists(fs::symlink_status(slot())));
    EXPECT_EQ(catalog(), before);
    fs::remove_all(dir_.path() / "tool");
    fs::remove_all(workspace_);
  }
}

TEST_F(Acquisition, FailedSynchronizationRestoresTheCatalog) {
  // A manifest the synchronization refuses: the first run fails on the new slot, the restoring
  // run succeeds once the slot is gone.
  start_tool(R"({"package verify": {}})", *json::parse(R"({"name": "acme/left-pad"})"));
  const std::string before = catalog();
  auto started = start(request());
  ASSERT_TRUE(started);
  auto done = finish(started->id);
  EXPECT_EQ(done.phase, PackageCenterJobPhase::Failed);
  // The job reports the first synchronization's failure alone, because the restoring run succeeded
  // and has nothing to add.
  EXPECT_EQ(done.error,
            "Package operation failed: vexoctl stand-in: slot left-pad: invalid manifest");
  EXPECT_FALSE(fs::exists(slot()));
  // The text equals the earlier catalog, which shows that the restoring run rebuilt it without the
  // removed slot.
  EXPECT_EQ(catalog(), before);
  // The four runs are add, verify, the refused synchronization and the restoring one.
  EXPECT_EQ(runs().size(), 4u);
}

TEST_F(Acquisition, FailedRestoringIsReported) {
  start_tool(R"({"package verify": {}})", *json::parse(R"({"name": "acme/left-pad"})"));
  // A slot that no synchronization accepts makes the restoring run fail as well.
  fs::create_directories(workspace_ / ".vexo" / "packages" / "broken");
  // The broken slot has to be added after start_tool, whose own synchronization must still
  // succeed.
  desktop::testing::write_file(workspace_ / ".vexo" / "packages" / "broken" / "vexo-extension.json",
                               "{}");
  auto started = start(request());
  ASSERT_TRUE(started);
  auto done = finish(started->id);
  // Both synchronizations stop at the slot named broken, so the same text appears twice in the
  // error, even though left-pad's manifest was also unacceptable in the first run.
  const std::string failure =
      "Package operation failed: vexoctl stand-in: slot broken: invalid manifest";
  EXPECT_EQ(done.error,
            failure + ". Restoring the prior workspace catalog also failed: " + failure);
  // The slot is removed although the catalog could not be restored.
  EXPECT_FALSE(fs::exists(slot()));
}

TEST_F(Acquisition, FailedHandoffKeepsThePackage) {
  // A synchronization that succeeds without writing a catalog.
  start_tool(R"({"package verify": {}, "package workspace sync": {"stdout": "{}"}})");
  // A catalog was present from the setup. It has to go, or the hand-off would find that one and
  // the scripted synchronization's omission would stay hidden.
  fs::remove(workspace_ / ".vexo" / "vexo-package-catalog.json");
  auto started = start(request());
  ASSERT_TRUE(started);
  auto done = finish(started->id);
  EXPECT_EQ(done.error,
            "package was acquired, verified, and synchronized, but its runtime handoff could not "
            "be persisted: synchronized acquisition omitted the workspace catalog");
  // Unlike the failures before it, this one comes after a successful synchronization, so the
  // package stays in place and just the runtime intent is missing.
  EXPECT_TRUE(fs::exists(slot() / "vexo-extension.json"));
  EXPECT_FALSE(read_runtime_intent(workspace_).value().has_value());
}

TEST_F(Acquisition, OneSlotIsAcquiredOnceAtATime) {
  start_tool(R"({"package add": {"sleepMs": 30000}})");
  // The sleeping add keeps this job alive, and with it the claim on the slot, during the refused
  // starts below.
  auto first = start(request());
  ASSERT_TRUE(first);
  auto second = start(request());
  // The refusal comes from the start call itself, not from a job that fails later.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "package slot left-pad is already being acquired");
  // Once the first job's tool has written the slot's folder, a second start is still told that
  // the slot is being acquired, not that it exists.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(slot() / "vexo-extension.json"); }));
  auto third = start(request());
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "package slot left-pad is already being acquired");
  ASSERT_TRUE(testing::eventually([&] { return tool_->records().size() == 1u; }));
  ASSERT_TRUE(state_->jobs().cancel(first->id));
  EXPECT_EQ(finish(first->id).phase, PackageCenterJobPhase::Cancelled);
  // Once the first job's task has ended, its slot is free again.
  std::optional<PackageCenterJobSnapshot> again;
  // The start is retried because the final phase can become visible slightly before the claim on
  // the slot is released. Refused attempts leave again empty, and the first accepted one ends the
  // polling and is kept so that it can be cancelled.
  EXPECT_TRUE(testing::eventually([&] {
    auto started = start(request());
    if (started) again = std::move(*started);
    return started.has_value();
  }));
  // Not left to sleep out its tool's 30 s.
  if (again && state_->jobs().cancel(again->id)) finish(again->id);
}

TEST_F(Acquisition, CommandChecks) {
  // No command needs scripting, because each request is refused before the tool would run.
  start_tool("{}");
  struct Case {
    std::function<void(PackageCenterAcquisitionRequest&)> edit;
    std::string error;
  };
  // The first case names the approved workspace's parent, so approval does not extend upwards. The
  // cargo case also carries a bad URL, and its expected text shows that the ecosystem is judged
  // before the URL; the npm case with the same URL gets the URL's text.
  const std::vector<Case> cases = {
      {[&](auto& r) { r.workspace = dir_.path().string(); },
       "choose this workspace through the Package Center folder picker first"},
      {[](auto& r) {
         r.ecosystem = "cargo";
         r.coordinate = "cargo:serde@1.0.0";
         r.registry_url = "ftp://x";
       },
       "custom Package Center registries are supported for npm, PyPI, and NuGet"},
      {[](auto& r) { r.registry_url = "ftp://x"; },
       "registry URL must use HTTPS and cannot contain credentials, query, or fragment"},
  };
  for (const auto& c : cases) {
    auto r = request();
    c.edit(r);
    auto started = start(r);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().find(c.error), std::string::npos) << started.error();
  }
  // The refusals left no job behind, so the checks come before a job is registered.
  EXPECT_EQ(state_->jobs().size(), 0u);
}

}  // namespace
}  // namespace vexo::desktop::package_center
