// The workspace view over real workspaces: slots with manifests written by the extension model,
// catalogs written by the package tool stand-in's synchronization, candidate plans written by
// the tests, markers and journals as plain entries; then the view with its runtime intent.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "package_center/installed_packages.hpp"
#include "package_center/runtime_intent.hpp"
#include "package_center/state.hpp"
#include "package_center/workspace_candidates.hpp"
#include "package_center/workspace_view.hpp"
#include "package_center_test_support.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::package_center {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One effectful export that asks for `capability`.
std::string manifest_text(std::string_view name, std::string_view capability) {
  // The doubled braces are fmt's escape for literal ones; the two single pairs take the name and
  // the capability. Parsing and writing the manifest back through the model gives the slot the
  // model's own compact form, and a fixture the model rejects throws at once instead of failing
  // later in an unrelated check.
  auto manifest = extension::PackageManifest::from_json(fmt::format(
      R"({{"schemaVersion":3,"abiMajor":1,"abiMinor":2,"name":"{}","version":"1.0.0",)"
      R"("artifacts":[{{"id":"main","engine":"wasm","path":"main.wasm","digest":)"
      R"("sha256:1111111111111111111111111111111111111111111111111111111111111111"}}],)"
      R"("exports":[{{"name":"get","artifact":"main","entrypoint":"get","invocation":"scalar",)"
      R"("execution":"effectful","determinism":"exact","capabilities":["{}"],)"
      R"("effectResult":{{"kind":"scalar","scalar":"string"}},"signature":{{"parameters":[],)"
      R"("result":{{"kind":"handle","handle_kind":"async_ticket"}}}}}}]}})",
      name, capability));
  if (!manifest) throw std::runtime_error("fixture manifest: " + manifest.error().display());
  return manifest->to_compact_json();
}

// Each test builds a workspace in steps: write_slot places package manifests, sync then records
// them in a catalog, and write_plan adds candidates. The readers are called directly or together
// through view(). The order of write_slot and sync matters, because a slot changed after sync no
// longer matches the catalog.
class WorkspaceView : public ::testing::Test {
 public:
  void SetUp() override {
    // Only the temporary directory can be resolved here, because fs::canonical needs an existing
    // path and "ws" is created on the next line.
    workspace = fs::canonical(dir.path()) / "ws";
    fs::create_directories(vexo() / "packages");
    // Without this grant view() would stop at the folder picker refusal and never reach the
    // entries a test has set up.
    ASSERT_TRUE(state->approve_workspace(workspace));
  }

  fs::path vexo() const { return workspace / ".vexo"; }
  fs::path candidates() const { return vexo() / "candidates"; }
  fs::path markers() const { return vexo() / "package-upgrades"; }

  // Slots share a capability unless one is passed. Calling this again for the same slot replaces
  // its manifest, which tests use to make a synchronized catalog out of date.
  void write_slot(std::string_view slot, std::string_view capability = "network:api.example.com") {
    fs::create_directories(vexo() / "packages" / slot);
    desktop::testing::write_file(vexo() / "packages" / slot / "vexo-extension.json",
                                 manifest_text(fmt::format("acme/{}", slot), capability));
  }

  // The tool lives beside the workspace, not in it. A failed assertion here ends only this helper,
  // and the calling test goes on with its next line.
  void sync() { ASSERT_EQ(testing::sync_workspace(dir.path() / "tool", workspace), ""); }

  // A plan in `.vexo/candidates/<name>` that binds itself and `slot` of this workspace; `edit`
  // changes it before it is written.
  void write_plan(std::string_view name, std::string_view slot, std::string_view to,
                  const std::function<void(json::Value&)>& edit = {}) {
    // Creates the candidate's directory but not the slot's, so a plan can name a slot that does
    // not exist.
    const fs::path entry = candidates() / name;
    fs::create_directories(entry);
    json::Value plan = json::Object{};
    // These keys must be present as text, but an empty string is accepted: an unedited plan is
    // read back with an empty ecosystem.
    for (const char* key :
         {"ecosystem", "fromCoordinate", "previousPackageReference", "candidatePackageReference",
          "previousManifestDigest", "candidateManifestDigest", "previousArtifactDigest",
          "candidateArtifactDigest", "previousProjectionDigest", "candidateProjectionDigest"}) {
      plan.set(key, "");
    }
    plan.set("schemaVersion", 2);
    plan.set("toCoordinate", std::string(to));
    // These three paths bind the plan: the slot it upgrades, the directory it sits in and its own
    // file. The tests below break them one at a time or all together.
    plan.set("existingDirectory", (vexo() / "packages" / slot).string());
    plan.set("candidateDirectory", entry.string());
    plan.set("planPath", (entry / kUpgradePlanFile).string());
    plan.set("vexoContractChanged", false);
    plan.set("componentsAdded", json::Array{});
    plan.set("componentsRemoved", json::Array{});
    plan.set("conformance", json::parse(R"({"capsuleVerified":true,"projectionPreserved":true,)"
                                        R"("exportContractPreserved":true})")
                                .value());
    // Runs after all the defaults are set, so an edit can replace any of them or add a key the
    // plan format does not know.
    if (edit) edit(plan);
    desktop::testing::write_file(entry / kUpgradePlanFile, json::write_compact(plan));
  }

  std::vector<std::string> candidate_targets() {
    auto read = read_workspace_candidates(workspace);
    EXPECT_TRUE(read.has_value()) << read.error();
    std::vector<std::string> targets;
    if (read) {
      for (const auto& plan : read->plans) {
        targets.push_back(fs::path(plan.existing_directory).filename().string() + " " +
                          plan.to_coordinate);
      }
    }
    return targets;
  }

  // The view command's body, its intent turn taken as a step.
  asio::awaitable<TextResult<PackageCenterWorkspace>> viewing() {
    return read_package_center_workspace(*state, IntentTurn::of_step(runtime.blocking()),
                                         workspace.string());
  }
  TextResult<PackageCenterWorkspace> view() { return testing::await(runtime, viewing()); }

  vexo::test_support::TempDir dir{"vexo-wsview"};
  // Needs dir to be constructed first for its data path, so the order of these members matters.
  std::shared_ptr<PackageCenterState> state =
      PackageCenterState::new_with_app_data(VexoctlCommand{}, dir.path() / "data");
  fs::path workspace;
  shell::AsyncRuntime runtime{2, 2};
};

// --- Candidates -----------------------------------------------------------------------------

TEST_F(WorkspaceView, NothingOfTheLifecycleIsANormalState) {
  // The fixture has made only an empty packages directory. Missing candidates, markers and journal
  // therefore read as empty or false, without an error or a notice.
  auto read = read_workspace_candidates(workspace);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(read->plans.empty());
  EXPECT_TRUE(read->notices.empty());
  auto markers = scan_active_upgrade_markers(workspace);
  ASSERT_TRUE(markers.has_value()) << markers.error();
  EXPECT_TRUE(markers->slots.empty());
  EXPECT_TRUE(markers->notices.empty());
  EXPECT_EQ(package_recovery_required(workspace), TextResult<bool>(false));
}

TEST_F(WorkspaceView, CandidatesAreAcceptedOnlyWhenTheirPlanBindsThem) {
  write_slot("geo");
  write_slot("stats");
  // The plans are written out of order on purpose. The result is grouped by slot, then ordered by
  // target text, then by directory name: c7 comes before c3 because 1.0.0 sorts before 9.0.0.
  write_plan("c5", "stats", "pypi:stats@2.0.0");
  write_plan("c4", "stats", "pypi:stats@1.5.0");
  write_plan("c3", "geo", "pypi:geo@9.0.0");
  // The same slot and target as c5: kept after it, in name order.
  write_plan("c6", "stats", "pypi:stats@2.0.0",
             [](json::Value& plan) { plan.set("ecosystem", "x"); });
  // Paths spelled differently still resolve to this workspace.
  write_plan("c7", "geo", "pypi:geo@1.0.0", [&](json::Value& plan) {
    plan.set("existingDirectory", (vexo() / "packages" / "." / "geo").string());
  });
  desktop::testing::write_file(candidates() / "a-file", "x");
  // The link leads to c5, a valid candidate, so it is the link itself that is refused, and c5 is
  // not listed twice through it.
  fs::create_directory_symlink(candidates() / "c5", candidates() / "b-link");
  fs::create_directory(candidates() / "d-no-plan");
  write_plan("e-damaged", "geo", "x", [](json::Value& plan) { plan.set("later", 1); });
  write_plan("f-schema", "geo", "x", [](json::Value& plan) { plan.set("schemaVersion", 3); });
  // This plan agrees with itself, but under another root. Matching paths are not enough; they must
  // lead to the workspace being read.
  write_plan("g-foreign", "geo", "x", [](json::Value& plan) {
    plan.set("existingDirectory", "/elsewhere/.vexo/packages/geo");
    plan.set("candidateDirectory", "/elsewhere/.vexo/candidates/g-foreign");
    plan.set("planPath", "/elsewhere/.vexo/candidates/g-foreign/vexo-package-upgrade-plan.json");
  });
  // Both this plan and the next one point at c3, which exists in this workspace. Each plan must
  // name its own directory and its own file, so a plan copied from a sibling is not accepted.
  write_plan("h-sibling", "geo", "x", [&](json::Value& plan) {
    plan.set("candidateDirectory", (candidates() / "c3").string());
  });
  write_plan("i-other-plan", "geo", "x", [&](json::Value& plan) {
    plan.set("planPath", (candidates() / "c3" / kUpgradePlanFile).string());
  });
  write_plan("j-not-a-slot", "geo", "x", [&](json::Value& plan) {
    // The directory exists inside .vexo but is not under packages, so it does not count as a slot.
    plan.set("existingDirectory", (candidates() / "c3").string());
  });
  write_plan("k-missing-slot", "gone", "x");
  fs::create_directories(candidates() / "l-linked-plan");
  // The linked plan would decode, but the link is refused before its paths are compared: the
  // notice speaks of the file, not of foreign paths.
  fs::create_symlink(candidates() / "c3" / kUpgradePlanFile,
                     candidates() / "l-linked-plan" / kUpgradePlanFile);

  auto read = read_workspace_candidates(workspace);
  ASSERT_TRUE(read.has_value()) << read.error();
  // Five plans survive beside eleven refused entries. A bad entry costs a notice, not the read.
  EXPECT_THAT(candidate_targets(),
              ElementsAre("geo pypi:geo@1.0.0", "geo pypi:geo@9.0.0", "stats pypi:stats@1.5.0",
                          "stats pypi:stats@2.0.0", "stats pypi:stats@2.0.0"));
  // Index 3 is c5 and index 4 is c6. They have the same slot and target, so the ecosystem value is
  // what tells them apart.
  EXPECT_EQ(read->plans[3].ecosystem, "");
  EXPECT_EQ(read->plans[4].ecosystem, "x");
  const std::string foreign = "its signed plan paths do not belong to this workspace.";
  // Notices come in the order of the entry names, whatever the reason for each refusal.
  EXPECT_THAT(
      read->notices,
      ElementsAre(
          "Ignored candidate a-file: candidates must be unsymlinked directories.",
          "Ignored candidate b-link: candidates must be unsymlinked directories.",
          "Ignored candidate d-no-plan: read upgrade plan metadata: " + os_error_text(ENOENT) + ".",
          HasSubstr("Ignored candidate e-damaged: decode upgrade plan: unknown field "
                    "`later`"),
          "Ignored candidate f-schema: unsupported upgrade plan schema 3.",
          "Ignored candidate g-foreign: " + foreign, "Ignored candidate h-sibling: " + foreign,
          "Ignored candidate i-other-plan: " + foreign,
          "Ignored candidate j-not-a-slot: " + foreign,
          "Ignored candidate k-missing-slot: " + foreign,
          "Ignored candidate l-linked-plan: upgrade plan must be a regular, unsymlinked "
          "file."));
}

TEST_F(WorkspaceView, AtMostTwoHundredFiftySixCandidateEntries) {
  fs::create_directories(candidates());
  // Plain files are refused as candidates yet still count toward the limit. The three-digit
  // padding keeps name order equal to number order, so n000 is the first notice.
  for (std::size_t i = 0; i < kCandidateEntryLimit; ++i) {
    desktop::testing::write_file(candidates() / fmt::format("n{:03}", i), "");
  }
  auto read = read_workspace_candidates(workspace);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->notices.size(), kCandidateEntryLimit);
  EXPECT_EQ(read->notices.front(),
            "Ignored candidate n000: candidates must be unsymlinked directories.");
  // The names so far run from n000 to n255, which is the full 256. This entry is the 257th and
  // turns the whole read into an error instead of one more notice.
  fs::create_directory(candidates() / "n256");
  EXPECT_EQ(read_workspace_candidates(workspace).error(),
            "Package Center supports at most 256 upgrade candidates");
}

TEST_F(WorkspaceView, LinkedLifecycleFoldersFailTheWholeRead) {
  fs::create_directories(dir.path() / "elsewhere");
  // The link's target is an existing directory, so the failure comes from the link and not from a
  // missing folder. A bad entry inside the folder is only noticed, but a bad folder fails the
  // read.
  fs::create_directory_symlink(dir.path() / "elsewhere", candidates());
  EXPECT_EQ(read_workspace_candidates(workspace).error(),
            "Package Center candidate directory must be an unsymlinked directory");
  // With both folders linked, the view reports the candidate directory, which shows that
  // candidates are read before markers.
  fs::create_directory_symlink(dir.path() / "elsewhere", markers());
  EXPECT_EQ(scan_active_upgrade_markers(workspace).error(),
            "Package Center active upgrade directory must be an unsymlinked directory");
  // The view fails with the first.
  EXPECT_EQ(view().error(), "Package Center candidate directory must be an unsymlinked directory");
}

// --- Markers and the journal ----------------------------------------------------------------

TEST_F(WorkspaceView, MarkersAreRegularSlotNamedJsonFiles) {
  struct Case {
    std::string name;
    enum { File, Directory, Link } kind;
    std::vector<std::string> slots;
    bool noticed;
  };
  // Just the first row is a marker. The name must be a lowercase slot followed by exactly ".json";
  // a bare ".json" leaves no slot, and a leading hyphen is refused. The link and directory rows
  // reuse the accepted name, so only their kind can be the reason.
  const std::vector<Case> cases = {
      {"tool.json", Case::File, {"tool"}, false},
      {"Tool.json", Case::File, {}, true},
      {"tool.JSON", Case::File, {}, true},
      {"tool", Case::File, {}, true},
      {".json", Case::File, {}, true},
      {"tool.json", Case::Link, {}, true},
      {"tool.json", Case::Directory, {}, true},
      {"-tool.json", Case::File, {}, true},
  };
  for (const auto& c : cases) {
    // Each row starts with an empty directory, because "tool.json" appears as a file, a link and a
    // directory.
    fs::remove_all(markers());
    fs::create_directories(markers());
    const fs::path entry = markers() / c.name;
    if (c.kind == Case::File) desktop::testing::write_file(entry, "{}");
    if (c.kind == Case::Directory) fs::create_directory(entry);
    if (c.kind == Case::Link) {
      desktop::testing::write_file(dir.path() / "target.json", "{}");
      fs::create_symlink(dir.path() / "target.json", entry);
    }
    auto scan = scan_active_upgrade_markers(workspace);
    ASSERT_TRUE(scan.has_value()) << c.name << ": " << scan.error();
    EXPECT_EQ(scan->slots, c.slots) << c.name;
    if (c.noticed) {
      EXPECT_THAT(scan->notices, ElementsAre(fmt::format(
                                     "Ignored invalid active upgrade marker {}.", entry.string())))
          << c.name;
    } else {
      EXPECT_TRUE(scan->notices.empty()) << c.name;
    }
  }
  // Many markers: sorted, and a name that is not UTF-8 noticed without its bytes.
  fs::remove_all(markers());
  fs::create_directories(markers());
  // The byte 0xff cannot occur in UTF-8, and the escape ends at the dot because a dot is not a
  // hexadecimal digit. The files are empty, so the three accepted markers also show that a
  // marker's content does not matter.
  for (const char* name : {"zeta.json", "alpha.json", "m.json", "\xff.json"}) {
    desktop::testing::write_file(markers() / name, "");
  }
  auto scan = scan_active_upgrade_markers(workspace);
  ASSERT_TRUE(scan.has_value()) << scan.error();
  EXPECT_THAT(scan->slots, ElementsAre("alpha", "m", "zeta"));
  EXPECT_THAT(scan->notices,
              ElementsAre("Ignored an active upgrade marker with a non-UTF-8 name."));
}

TEST_F(WorkspaceView, TheJournalMustBeARegularFile) {
  const fs::path journal = vexo() / kTransactionJournalFile;
  // The journal's presence alone asks for recovery; content that cannot be parsed still gives
  // true.
  desktop::testing::write_file(journal, "not even JSON");
  EXPECT_EQ(package_recovery_required(workspace), TextResult<bool>(true));
  fs::remove(journal);
  desktop::testing::write_file(dir.path() / "journal.json", "{}");
  // A link is an error, not "no recovery needed", so an entry of the wrong kind cannot hide a
  // pending recovery. The view passes the same text on.
  fs::create_symlink(dir.path() / "journal.json", journal);
  const std::string refused = "Package Center recovery journal must be a regular, unsymlinked file";
  EXPECT_EQ(package_recovery_required(workspace).error(), refused);
  EXPECT_EQ(view().error(), refused);
  fs::remove(journal);
  fs::create_directory(journal);
  EXPECT_EQ(package_recovery_required(workspace).error(), refused);
}

// --- The view -------------------------------------------------------------------------------

TEST_F(WorkspaceView, WithoutACatalogTheViewIsCompleteAndWritesNothing) {
  auto read = view();
  ASSERT_TRUE(read.has_value()) << read.error();
  // Compares the whole JSON text, which pins field names and order as well as values. With nothing
  // to review the setup counts as ready, and the intent path is reported although no such file
  // exists.
  EXPECT_EQ(
      json::to_compact(*read),
      fmt::format(R"({{"workspace":"{0}","catalogPresent":false,"policyBound":false,)"
                  R"("advisoryBound":false,"recoveryRequired":false,"runtimeSetupReady":true,)"
                  R"("runtimeCredentials":[],"runtimeIntentPath":"{0}/.vexo/runtime/)"
                  R"(extensions.json","activation":{{"state":"inactive","effectful":false,)"
                  R"("workerRunning":false}},"packages":[],"candidates":[],)"
                  R"("rollbackSlots":[],"lifecycleNotices":[]}})",
                  workspace.string()));
  EXPECT_FALSE(fs::exists(vexo() / "runtime"));
}

TEST_F(WorkspaceView, AnEmptyCatalogReconcilesTheIntentOnce) {
  // With no slots written this produces a catalog without packages, which is a different state
  // from having no catalog.
  sync();
  auto first = view();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(first->catalog_present);
  EXPECT_FALSE(first->runtime_setup.has_value());
  // The closing quote in the pattern matters: without it the text would also match
  // "runtimeSetupReady", which is present.
  EXPECT_THAT(json::to_compact(*first), ::testing::Not(HasSubstr("runtimeSetup\"")));
  EXPECT_THAT(first->lifecycle_notices, ElementsAre(std::string(kIntentReconciledNotice)));
  auto intent = read_runtime_intent(workspace);
  ASSERT_TRUE(intent.has_value() && intent->has_value());
  // The intent records the digest of the catalog it was made for. The catalog does not change
  // before the second view, so that view has nothing to reconcile and adds no notice.
  EXPECT_EQ((*intent)->catalog_digest, workspace_catalog_digest(workspace).value().value());
  auto second = view();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(second->lifecycle_notices.empty());
}

TEST_F(WorkspaceView, CatalogBindingsFollowItsDigests) {
  sync();
  const fs::path catalog_path = vexo() / std::string(kCatalogFile);
  auto catalog = json::parse(desktop::testing::read_file(catalog_path)).value();
  // The key is present but holds no digest, and that leaves the policy unbound. The advisory value
  // beside it is far too short for a real digest and still counts as bound, so the flag does not
  // depend on the digest's form.
  catalog.set("policyDigest", json::Value());
  catalog.set("advisoryDigest", "sha256:a");
  desktop::testing::write_file(catalog_path, json::write_compact(catalog));
  auto read = view();
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_FALSE(read->policy_bound);
  EXPECT_TRUE(read->advisory_bound);
  catalog.set("policyDigest", "sha256:p");
  desktop::testing::write_file(catalog_path, json::write_compact(catalog));
  EXPECT_TRUE(view().value().policy_bound);
}

TEST_F(WorkspaceView, AnUngrantedWorkspaceIsRefusedBeforeItIsRead) {
  // A second state with its own data folder has no grant for this workspace; the fixture's state
  // does. The linked candidates folder would give a different error, so the picker text shows that
  // the grant is checked first.
  auto other = PackageCenterState::new_with_app_data(VexoctlCommand{}, dir.path() / "data2");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", candidates());  // would fail the view
  auto refused = testing::await(
      runtime, read_package_center_workspace(*other, IntentTurn::of_step(runtime.blocking()),
                                             workspace.string()));
  EXPECT_EQ(refused.error(),
            "choose this workspace through the Package Center folder picker first");
}

TEST_F(WorkspaceView, PackagesCredentialsAndLifecycleStateMeetInTheView) {
  // The slots ask for different capabilities, so two credentials are expected. They are listed by
  // capability, not by package: "network:api.example.com" from stats comes before
  // "network:geo.example.com" from geo.
  write_slot("geo", "network:geo.example.com");
  write_slot("stats");
  sync();
  write_plan("c1", "stats", "pypi:stats@2.0.0");
  desktop::testing::write_file(candidates() / "stray", "");
  fs::create_directories(markers());
  desktop::testing::write_file(markers() / "stats.json", "");
  // This differs from the marker above only in case, so the test needs a file system that keeps
  // both names apart.
  desktop::testing::write_file(markers() / "Stats.json", "");
  desktop::testing::write_file(vexo() / kTransactionJournalFile, "");

  auto read = view();
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(read->catalog_present);
  EXPECT_TRUE(read->recovery_required);
  ASSERT_EQ(read->packages.size(), 2u);
  EXPECT_EQ(read->packages[0].slot, "geo");
  ASSERT_TRUE(read->runtime_setup.has_value());
  EXPECT_TRUE(read->runtime_setup->effectful);
  // Capabilities without a decision yet are listed unreviewed, so the setup is not ready.
  EXPECT_FALSE(read->runtime_setup_ready);
  ASSERT_EQ(read->runtime_credentials.size(), 2u);
  EXPECT_EQ(read->runtime_credentials[0].capability, "network:api.example.com");
  EXPECT_FALSE(read->runtime_credentials[0].reviewed);
  ASSERT_EQ(read->candidates.size(), 1u);
  EXPECT_EQ(read->candidates[0].to_coordinate, "pypi:stats@2.0.0");
  EXPECT_THAT(read->rollback_slots, ElementsAre("stats"));
  // The order is fixed: candidate notices, then marker notices, then the one about the intent.
  EXPECT_THAT(read->lifecycle_notices,
              ElementsAre("Ignored candidate stray: candidates must be unsymlinked directories.",
                          fmt::format("Ignored invalid active upgrade marker {}.",
                                      (markers() / "Stats.json").string()),
                          std::string(kIntentReconciledNotice)));

  // A review saved later is kept by the next view; once all are reviewed the setup is ready.
  auto intent = read_runtime_intent(workspace).value().value();
  // The first view wrote this intent with each capability unreviewed. Only the flags change, so
  // the intent still matches the catalog and the next view keeps it.
  for (auto& [capability, profile] : intent.credentials) profile.reviewed = true;
  ASSERT_TRUE(write_runtime_intent(workspace, intent));
  auto again = view();
  ASSERT_TRUE(again.has_value()) << again.error();
  // The journal is still in place, so a setup can be ready while recovery is required.
  EXPECT_TRUE(again->runtime_setup_ready);
  // The notices about the stray candidate and the bad marker return with each view, so the check
  // is for this one notice and not for an empty list.
  EXPECT_THAT(again->lifecycle_notices,
              ::testing::Not(::testing::Contains(std::string(kIntentReconciledNotice))));
}

TEST_F(WorkspaceView, OneBadPackageFailsTheWholeView) {
  write_slot("geo");
  write_slot("stats");
  sync();
  // The manifest no longer matches the digest the catalog holds for it.
  write_slot("stats", "network:changed.example.com");
  auto catalog = read_workspace_catalog_value(workspace).value().value();
  // Taking the expected text from the package reader itself shows that the view hands its error on
  // unchanged. The missing intent file below shows that packages are checked before anything is
  // written.
  const std::string expected = installed_runtime_packages(workspace, catalog).error();
  EXPECT_EQ(view().error(), expected);
  EXPECT_FALSE(fs::exists(vexo() / "runtime" / "extensions.json"));
}

TEST_F(WorkspaceView, TheIntentIsReconciledInTheWorkspaceIntentTurn) {
  write_slot("stats");
  sync();
  // This is the same per-workspace queue the view waits on, so holding its lock keeps the view
  // from reconciling.
  const auto queue = state->runtime_intent_queue(workspace);
  auto held = queue->lock().try_acquire();
  ASSERT_TRUE(held.owns_lock());
  auto pending = asio::co_spawn(runtime.executor(), viewing(), asio::use_future);
  // While the turn is held the view waits for it, and cannot have written the intent.
  ASSERT_TRUE(testing::eventually([&] { return queue->lock().waiting() == 1; }));
  EXPECT_FALSE(fs::exists(vexo() / "runtime" / "extensions.json"));
  held.release();
  // The wait is bounded, so a view that never gets its turn fails the test instead of blocking it
  // in get().
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto read = pending.get();
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(fs::exists(vexo() / "runtime" / "extensions.json"));
}

TEST_F(WorkspaceView, TheViewCarriesTheActivationStatusOfTheCurrentCatalog) {
  write_slot("stats");
  sync();
  const std::string digest = workspace_catalog_digest(workspace).value().value();
  // Sets up a running activation by hand, with just the workspace and the catalog digest it was
  // started for. The view reports "active" while that digest equals the current one.
  state->with_activation_supervisor([&](PackageCenterActivationSupervisor& supervisor) {
    supervisor.active.emplace();
    supervisor.active->workspace = workspace;
    supervisor.active->catalog_digest = digest;
  });
  auto read = view();
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->activation.state, "active");
  // The implementation alone leaves the activation inactive for its callers to set.
  EXPECT_EQ(testing::await(runtime, read_package_center_workspace_impl(
                                        *state, IntentTurn::of_step(runtime.blocking()), workspace))
                .value()
                .activation,
            PackageCenterActivationStatus::inactive());
  // Another slot and a new sync change the catalog's digest, while the supervisor keeps the old
  // one. The activation is then reported as "stale", not as inactive.
  write_slot("more");
  sync();
  EXPECT_EQ(view().value().activation.state, "stale");
}

}  // namespace
}  // namespace vexo::desktop::package_center
