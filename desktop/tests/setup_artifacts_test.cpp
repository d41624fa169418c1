// Registry artifact installation: coordinates and destinations, the picker's grants, the
// receipt rules of each kind, whole installations against the vexoctl stand-in, and the saved
// installation record across a restart and under SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "package_center/setup/artifacts.hpp"
#include "setup_artifact_fixture.hpp"

namespace vexo::desktop::artifact_testing {
namespace {

using package_center::PackageCenterJobOperation;

// Rows fall into three groups. A canonical coordinate answers its kind. One with a known kind but
// a badly formed name or version answers the canonical text: "01.2.0" fails for its leading zero,
// "Acme" for its capital, and "acme" alone for having no second name after a slash. An unknown
// kind, a missing kind or too great a length answers the exact-release text.
TEST(RegistryArtifactRules, CoordinateKinds) {
  struct Case {
    std::string coordinate;
    std::optional<std::string> kind;
    std::string_view error = {};
  };
  // The fixed parts take 20 bytes, so the name gets 281 and the whole coordinate is 301 bytes
  // long. Its spelling is otherwise canonical, which leaves the length as the only cause of the
  // refusal.
  const std::string long_name(301 - std::string_view("template:acme/@1.0.0").size(), 'a');
  const std::vector<Case> cases = {
      {std::string(kTemplateCoordinate), "template"},
      {std::string(kSolutionCoordinate), "domain-pack"},
      {"template:acme/letters@01.2.0", std::nullopt, artifacts::kCanonicalCoordinateText},
      {"template:Acme/letters@1.2.0", std::nullopt, artifacts::kCanonicalCoordinateText},
      {"domain-pack:acme@1.2.0", std::nullopt, artifacts::kCanonicalCoordinateText},
      {"model:acme/letters@1.2.0", std::nullopt, artifacts::kExactReleaseText},
      {"acme/letters@1.2.0", std::nullopt, artifacts::kExactReleaseText},
      {"template:acme/" + long_name + "@1.0.0", std::nullopt, artifacts::kExactReleaseText},
  };
  for (const auto& c : cases) {
    auto kind = artifacts::kind(c.coordinate);
    if (c.kind) {
      EXPECT_EQ(kind, *c.kind) << c.coordinate;
    } else {
      EXPECT_EQ(kind, std::unexpected(std::string(c.error))) << c.coordinate;
    }
  }
}

// Each path is refused for one reason, and the error text tells which check caught it.
// new_destination judges and normalizes but creates nothing, which is why the last two calls can
// both ask for the same "new" folder.
TEST(RegistryArtifactRules, NewDestinations) {
  TempDir dir;
  const auto root = dir.path();
  fs::create_directories(root / "real" / "existing");
  // The link leads to a proper directory, so the refusal of "linked/new" can only come from the
  // link itself.
  fs::create_symlink(root / "real", root / "linked");
  // A dangling link has no target, so a lookup that follows links would call the name free. The
  // table expects it to count as existing.
  fs::create_symlink(root / "nowhere", root / "real" / "dangling");
  testing::write_file(root / "file", "x");
  const std::string kParentText =
      "Package Center installation parent must be an unsymlinked directory";
  struct Case {
    std::string path;
    std::string_view error;
  };
  // A linked parent and a parent that is a file share one text, since both exist but are not plain
  // directories; an absent parent has its own. "real/.." has a good parent and fails on its last
  // part, which cannot name a new folder.
  const std::vector<Case> cases = {
      {"", artifacts::kAbsoluteText},
      {"relative/new", artifacts::kAbsoluteText},
      {"/", artifacts::kNoParentText},
      {(root / "real" / "existing").string(), artifacts::kExistsText},
      {(root / "real" / "dangling").string(), artifacts::kExistsText},
      {(root / "linked" / "new").string(), kParentText},
      {(root / "file" / "new").string(), kParentText},
      {(root / "missing" / "new").string(), artifacts::kParentUnavailableText},
      {(root / "real" / "..").string(), artifacts::kFolderNameText},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(artifacts::new_destination(c.path), std::unexpected(std::string(c.error))) << c.path;
  }
  // Expected paths start from the canonical folder because the temporary directory may itself lie
  // behind a symlink. An inner "." and a trailing slash both vanish: "real/./new" and "real/new/"
  // come out as "real/new".
  const auto real = fs::canonical(root / "real");
  EXPECT_EQ(artifacts::new_destination((root / "real" / "." / "new").string()), real / "new");
  EXPECT_EQ(artifacts::new_destination((root / "real" / "new/").string()), real / "new");
}

// One receipt per kind is correct in every member, and each fault then spoils it in one way. All
// faults answer the same mismatch text, so the row's name is what tells which rule let a bad
// receipt through.
TEST(RegistryArtifactRules, ReceiptRulesOfEachKind) {
  const auto destination = fs::path("/srv/projects/new");
  // A digest is "sha256:" and 64 lower-case hex digits, 71 bytes in all; a key id is "ed25519:"
  // and 43 characters, 51 bytes in all. Several faults below miss these forms by one character or
  // by case.
  const std::string digest = "sha256:" + std::string(64, 'a');
  const std::string key = "ed25519:" + std::string(43, 'K');
  // The kinds differ in two members: a solution counts "artifacts" and carries
  // manifestObjectDigest, while a template counts "files" and has no object digest. Both hold
  // "extra", so an unknown member must not spoil a receipt.
  const auto valid = [&](bool solution) {
    json::Value receipt = json::Object{};
    receipt.set("coordinate", std::string(solution ? kSolutionCoordinate : kTemplateCoordinate));
    receipt.set("destination", destination.string());
    receipt.set("releaseDigest", digest);
    receipt.set("manifestDigest", digest);
    receipt.set("publisherKeyId", key);
    receipt.set(solution ? "artifacts" : "files", 3);
    if (solution) receipt.set("manifestObjectDigest", digest);
    receipt.set("extra", "kept");
    return receipt;
  };
  struct Fault {
    std::string_view name;
    bool solution;
    std::function<void(json::Value&)> change;
  };
  // The returned function keeps the name as a view, so callers must pass text that outlives the
  // table, as string literals do. An object is a sequence of key and value pairs, hence the erase
  // by predicate.
  const auto drop = [](std::string_view key_name) {
    return [key_name](json::Value& r) {
      std::erase_if(r.as_object(), [&](const auto& m) { return m.first == key_name; });
    };
  };
  // A count must be a positive integer: 0, -1 and the text "3" all fail. The dotted key id keeps
  // the full 51 bytes, so only its last character is wrong, while the one of 50 bytes has good
  // characters and is one short.
  const std::vector<Fault> faults = {
      {"solution without manifestObjectDigest", true, drop("manifestObjectDigest")},
      {"solution counting files", true,
       [&](json::Value& r) {
         // Swaps the counter instead of adding one, so the receipt still holds a count of 3, but
         // under the name that belongs to a template.
         drop("artifacts")(r);
         r.set("files", 3);
       }},
      {"count 0", true, [](json::Value& r) { r.set("artifacts", 0); }},
      {"negative count", false, [](json::Value& r) { r.set("files", -1); }},
      {"count as text", false, [](json::Value& r) { r.set("files", "3"); }},
      {"upper-case digest", true,
       [&](json::Value& r) { r.set("releaseDigest", "sha256:" + std::string(64, 'A')); }},
      {"short digest", false,
       [&](json::Value& r) { r.set("manifestDigest", "sha256:" + std::string(63, 'a')); }},
      {"other destination", false, [](json::Value& r) { r.set("destination", "/srv/other"); }},
      {"other coordinate", false,
       [](json::Value& r) { r.set("coordinate", "template:acme/letters@1.2.1"); }},
      {"key id of 50", false,
       [](json::Value& r) { r.set("publisherKeyId", "ed25519:" + std::string(42, 'K')); }},
      {"key id with a dot", false,
       [](json::Value& r) { r.set("publisherKeyId", "ed25519:" + std::string(42, 'K') + "."); }},
      {"not an object", false, [](json::Value& r) { r = json::Array{}; }},
  };
  const auto request = [&](bool solution) {
    return request_for(solution ? kSolutionCoordinate : kTemplateCoordinate, destination);
  };
  // Takes parsed JSON, unlike validate_receipt at the end of the test, which starts from the raw
  // text.
  const auto identity = [](const artifacts::Request& request, const json::Value& receipt) {
    return artifacts::validate_receipt_identity(request.coordinate, request.destination, receipt);
  };
  EXPECT_TRUE(identity(request(false), valid(false)));
  EXPECT_TRUE(identity(request(true), valid(true)));
  // A template receipt has no manifestObjectDigest and passes, although the same gap in a solution
  // is the first fault of the table.
  auto without_object_digest = valid(false);
  EXPECT_TRUE(identity(request(false), without_object_digest));
  for (const auto& fault : faults) {
    // Built anew for every row, so that one row's fault cannot hide the next one's.
    auto receipt = valid(fault.solution);
    fault.change(receipt);
    EXPECT_EQ(identity(request(fault.solution), receipt),
              std::unexpected(std::string(artifacts::kReceiptMismatchText)))
        << fault.name;
  }
  // These are 71 bytes, the length of a real digest, but without the "sha256:" prefix: length
  // alone is not enough.
  EXPECT_FALSE(artifacts::valid_digest(json::Value(std::string(71, 'a'))));
  EXPECT_TRUE(artifacts::valid_digest(json::Value(digest)));
  // Text that is not JSON gets an error of its own, distinct from that of a receipt that parses
  // but does not match.
  EXPECT_EQ(artifacts::validate_receipt(request(false), destination, "{not json"),
            std::unexpected(std::string(artifacts::kUnreadableReceiptText)));
}

// A dialog closed without a choice resolves to null, and a good choice resolves to the canonical
// path and becomes a grant. Grants are what the start command later asks for, so the picker is
// where the cap is enforced.
TEST(RegistryArtifactPicker, GrantsNewFoldersUpToTheCap) {
  ArtifactDesktop desktop;
  auto& backend = desktop.backend();
  backend.queue_file_dialog_answer(std::nullopt);
  EXPECT_EQ(desktop.invoke("choose_code_registry_destination"), resolved(json::Value()));
  // The picked folder does not exist yet and fs::canonical fails on a missing path, so only the
  // parent is resolved and the name is appended.
  const auto canonical = fs::canonical(desktop.data.path() / "picked") / "first";
  EXPECT_EQ(desktop.pick(desktop.picked("first")), resolved(json::Value(canonical.string())));
  EXPECT_EQ(desktop.pick("relative"), rejected(artifacts::kAbsoluteText));
  auto dialogs = backend.file_dialogs();
  // All three calls opened a dialog, the refused one included: a path is judged after the user has
  // answered. The size is asserted because the checks below index the list.
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[0].title, artifacts::kPickerTitle);
  EXPECT_EQ(dialogs[0].default_path, artifacts::kSuggestedName);
  EXPECT_EQ(dialogs[0].mode, shell::FileDialog::Mode::Save);
  EXPECT_EQ(dialogs[0].parent_window, "main");

  // 255 more grants fill the set; a granted folder can be picked again, a new one cannot.
  auto& grants = desktop.state->registry_destination_grants();
  // The set already holds "first", so the loop watches the set's size and not its own counter.
  // Approving directly spares 255 dialogs.
  for (int i = 0; grants.size() < package_center::kMaxRegistryDestinations; ++i) {
    ASSERT_TRUE(grants.approve(fs::path("/granted") / std::to_string(i)));
  }
  // The set is full, but picking a folder it already holds adds nothing, so the cap does not
  // refuse it.
  EXPECT_EQ(desktop.pick(desktop.picked("first")), resolved(json::Value(canonical.string())));
  EXPECT_EQ(desktop.pick(desktop.picked("257th")),
            rejected(package_center::kTooManyRegistryDestinationsText));

  // The set is still full at this point, yet the answer is the relaunch text and not the cap's.
  desktop.state->set_relaunch_flag();
  EXPECT_EQ(desktop.invoke("choose_code_registry_destination"),
            rejected(package_center::kRelaunchRefusalText));
}

// No refusal may leave a trace, which the job count and the null latest answer show at the end.
// The first three requests share one folder without a grant, so the error text also reveals which
// check comes first.
TEST(RegistryArtifactInstall, StartRefusesWhatWasNotReviewedAndPicked) {
  ArtifactDesktop desktop;
  const auto start = [&](const artifacts::Request& request) {
    json::Value args = json::Object{};
    args.set("request", json::to_value(request));
    return desktop.invoke("start_code_registry_install", json::write_compact(args));
  };
  // The path is named but never goes through the picker, so it holds no grant.
  const auto never_picked = desktop.picked("typed");
  EXPECT_EQ(start(request_for(kTemplateCoordinate, never_picked)),
            rejected(artifacts::kNotGrantedText));
  // The folder has no grant here either, yet the registry text is expected: the registry is
  // compared before the grant is looked up. The coordinate of the next request is likewise refused
  // before its folder.
  auto other_registry = request_for(kTemplateCoordinate, never_picked);
  other_registry.registry.pinned_fingerprint = "ed25519:" + std::string(43, 'B');
  EXPECT_EQ(start(other_registry), rejected(package_center::setup::kRegistryChangedText));
  EXPECT_EQ(start(request_for("model:acme/a@1.0.0", never_picked)),
            rejected(artifacts::kExactReleaseText));
  // Unknown keys of the request are refused.
  auto unknown = desktop.invoke("start_code_registry_install",
                                R"({"request":{"coordinate":"x","destination":"/x","registry":)"
                                R"({"name":"a","origin":"b","pinnedFingerprint":"c"},"more":1}})");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with(
      "invalid args `request` for command `start_code_registry_install`: unknown field `more`"))
      << unknown.error();
  EXPECT_EQ(desktop.state->jobs().size(), 0u);
  EXPECT_EQ(desktop.invoke("latest_code_registry_install"), resolved(json::Value()));
}

// A job admitted before the flag goes up must look at the flag again once it is through the gate.
// The order of steps forces that case: hold the gate, start, wait for the queue, set the flag,
// release.
TEST(RegistryArtifactInstall, AJobQueuedBehindTheGateIsRefusedOnceARelaunchIsRequested) {
  ArtifactDesktop desktop;
  shell::AsyncRuntime runtime(1, 1);
  // The relaunch's side of the gate, held while the job is admitted and queued behind it.
  auto relaunch = package_center::testing::await(runtime, desktop.state->operation_gate().write());
  // The start succeeds although the gate is held, since it only queues the job. The job does the
  // waiting, not the caller.
  auto started = desktop.install(kTemplateCoordinate);
  ASSERT_TRUE(started) << started.error();
  // Without this wait the flag could go up before the job reaches the gate, and the case of a
  // queued job would no longer be covered.
  ASSERT_TRUE(package_center::testing::eventually(
      [&] { return desktop.state->operation_gate().waiting() == 1; }));
  // The flag must be set before the release. The other way round, the job could pass the gate and
  // run the tool.
  desktop.state->set_relaunch_flag();
  relaunch.release();

  auto job = desktop.settled(job_id_of(started));
  EXPECT_EQ(job.phase, PackageCenterJobPhase::Failed);
  EXPECT_EQ(job.error, std::string(package_center::kRelaunchRefusalText));
  EXPECT_TRUE(desktop.stand_in().records().empty());
  EXPECT_FALSE(fs::exists(desktop.picked()));
  runtime.stop();
}

TEST(RegistryArtifactInstall, SolutionInstallsAndIsSaved) {
  ArtifactDesktop desktop;
  auto started = desktop.install(kSolutionCoordinate);
  ASSERT_TRUE(started) << started.error();
  const auto id = job_id_of(started);
  EXPECT_TRUE(id.starts_with("artifact-")) << id;
  // Nine bytes of prefix, two parts of 20 bytes and one byte between them make an id of 50 bytes.
  EXPECT_EQ(id.size(), std::string_view("artifact-").size() + 20 + 1 + 20);
  // The queued state is read from the start command's own answer, because the live job may have
  // moved on by now.
  auto queued = json::parse(*started).value();
  EXPECT_EQ(queued.find("phase")->as_string(), "queued");
  EXPECT_EQ(queued.find("message")->as_string(), artifacts::kQueuedText);
  EXPECT_EQ(json::write_compact(*queued.find("setupResult")->find("workspace")), "null");

  auto job = desktop.settled(id);
  ASSERT_EQ(job.phase, PackageCenterJobPhase::Completed) << job.error.value_or("") << job.log;
  EXPECT_EQ(job.progress_percent, 100);
  EXPECT_EQ(job.message, artifacts::kCompletedText);
  // The folder can be resolved now that the installation has created it. The receipt, the working
  // directory and the tool's arguments are all compared with this resolved path.
  const auto destination = fs::canonical(desktop.picked());
  const json::Value* receipt = job.setup_result->find("receipt");
  ASSERT_NE(receipt, nullptr);
  EXPECT_EQ(receipt->find("destination")->as_string(), destination.string());
  std::vector<std::string> keys;
  for (const auto& [key, value] : job.setup_result->as_object()) keys.push_back(key);
  // The keys are compared as a list, so their order counts as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"coordinate", "receipt", "request", "workspace"}));

  // The tool ran once in the destination's parent with the reviewed arguments.
  auto runs = desktop.stand_in().records();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].find("cwd")->as_string(), destination.parent_path().string());
  EXPECT_TRUE(runs[0].find("progress")->is_null());
  std::vector<std::string> argv;
  for (const auto& arg : runs[0].find("argv")->as_array()) argv.push_back(arg.as_string());
  const auto registry = package_center::setup::default_registry();
  // Only the end of the argument list is compared, so what precedes "--json" does not matter.
  // Origin, pin and state path all come from one registry, and the state path depends on the kind
  // as well.
  const std::vector<std::string> tail = {
      "--json",
      "domain-pack",
      "install",
      std::string(kSolutionCoordinate),
      "--output",
      destination.string(),
      "--ns",
      registry.origin,
      "--ns-pin",
      registry.pinned_fingerprint,
      "--ns-state",
      package_center::setup::registry_state_path(desktop.app_data(), registry, "domain-pack")
          .string()};
  // The tail has 12 entries. With a shorter argv, end() minus 12 would point before the list, so
  // the size is asserted first.
  ASSERT_GE(argv.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(argv.end() - tail.size(), argv.end()), tail);

  // The saved record holds the end, and the latest command answers the job itself.
  auto saved = json::parse(
      testing::read_file(desktop.app_data() / "code-registry-installation" / "latest.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->find("phase")->as_string(), "completed");
  EXPECT_EQ(saved->find("id")->as_string(), id);
  // The state that ran the job still holds it, so the answer equals the live snapshot and has no
  // "reopened" member, unlike the answer after a restart.
  EXPECT_EQ(desktop.invoke("latest_code_registry_install"), json::to_compact(job));

  // A second installation into the same folder is refused before any job.
  EXPECT_EQ(desktop.install(kSolutionCoordinate), rejected(artifacts::kExistsText));
}

// The message tells two failures apart. The unverified text means the tool finished but its
// receipt or folder was not accepted; the failed text means the tool itself exited with an error,
// and the job's error then quotes its stderr line without the empty one after it.
TEST(RegistryArtifactInstall, ToolFaultsEndTheJob) {
  struct Case {
    std::string_view name;
    std::string_view coordinate;
    std::string step;
    PackageCenterJobPhase phase;
    std::string_view message;
    std::string error;
  };
  const std::string mismatch(artifacts::kReceiptMismatchText);
  const std::vector<Case> cases = {
      {"no object digest", kSolutionCoordinate, R"({"receiptRemove":["manifestObjectDigest"]})",
       PackageCenterJobPhase::Failed, artifacts::kUnverifiedText, mismatch},
      {"files for artifacts", kSolutionCoordinate,
       R"({"receiptRemove":["artifacts"],"receiptPatch":{"files":3}})",
       PackageCenterJobPhase::Failed, artifacts::kUnverifiedText, mismatch},
      {"count 0", kSolutionCoordinate, R"({"receiptPatch":{"artifacts":0}})",
       PackageCenterJobPhase::Failed, artifacts::kUnverifiedText, mismatch},
      {"upper-case digest", kSolutionCoordinate,
       R"({"receiptPatch":{"manifestDigest":"sha256:)" + std::string(64, 'F') + R"("}})",
       PackageCenterJobPhase::Failed, artifacts::kUnverifiedText, mismatch},
      {"other destination", kTemplateCoordinate, R"({"receiptPatch":{"destination":"/tmp"}})",
       PackageCenterJobPhase::Failed, artifacts::kUnverifiedText, mismatch},
      {"no folder", kTemplateCoordinate, R"({"installNoFolder":true})",
       PackageCenterJobPhase::Failed, artifacts::kUnverifiedText,
       std::string(artifacts::kNoDirectoryText)},
      {"failure exit", kTemplateCoordinate,
       R"({"stdout":"","stderr":["error: release signature mismatch",""],"exit":3})",
       PackageCenterJobPhase::Failed, artifacts::kFailedText,
       "Package operation failed: error: release signature mismatch"},
  };
  for (const auto& c : cases) {
    // The text before the colon is the tool's subcommand, so a solution gives "domain-pack" and
    // the configured step becomes "domain-pack install".
    const auto word = c.coordinate.substr(0, c.coordinate.find(':'));
    // Doubled braces are literal ones to fmt: the "no folder" row yields {"template
    // install":{"installNoFolder":true}}. Each row gets its own desktop, so no saved record or
    // folder reaches the next row.
    ArtifactDesktop desktop(fmt::format(R"({{"{} install":{}}})", word, c.step));
    auto started = desktop.install(c.coordinate);
    ASSERT_TRUE(started) << c.name << ": " << started.error();
    auto job = desktop.settled(job_id_of(started));
    EXPECT_EQ(job.phase, c.phase) << c.name;
    EXPECT_EQ(job.message, c.message) << c.name;
    EXPECT_EQ(job.error, c.error) << c.name;
    // The member is absent, not null: a receipt that was refused is not shown as a result.
    EXPECT_EQ(job.setup_result->find("receipt"), nullptr) << c.name;
    auto saved = json::parse(
        testing::read_file(desktop.app_data() / "code-registry-installation" / "latest.json"));
    ASSERT_TRUE(saved) << c.name;
    EXPECT_EQ(saved->find("phase")->as_string(), "failed") << c.name;
    EXPECT_EQ(saved->find("error")->as_string(), c.error) << c.name;
  }
}

TEST(RegistryArtifactInstall, CancellingStopsTheToolAndBlocksNothingAfter) {
  ArtifactDesktop desktop(R"({"template install":{"sleepMs":30000}})");
  auto started = desktop.install(kTemplateCoordinate);
  ASSERT_TRUE(started) << started.error();
  const auto id = job_id_of(started);
  ASSERT_TRUE(package_center::testing::eventually([&] {
    return desktop.state->jobs().status(id)->phase == PackageCenterJobPhase::Acquiring &&
           !desktop.stand_in().records().empty();
  }));
  // A second installation waits for this one.
  EXPECT_EQ(desktop.install(kTemplateCoordinate, "second"),
            rejected("An installation is already in progress. Wait for it to finish or cancel "
                     "it first."));
  ASSERT_TRUE(desktop.invoke("cancel_package_center_job", fmt::format(R"({{"id":"{}"}})", id)));
  auto job = desktop.settled(id);
  EXPECT_EQ(job.phase, PackageCenterJobPhase::Cancelled);
  EXPECT_EQ(job.message, artifacts::kStoppedText);
  // Cancelling is an outcome of its own, with a message but no error.
  EXPECT_FALSE(job.error);
}

// Writes a saved record as another process would have left it.
void write_saved(const fs::path& app_data, const json::Value& record) {
  // The folder and file name must match those the installation uses. A folder that already exists
  // is no error here.
  fs::create_directories(app_data / "code-registry-installation");
  testing::write_file(app_data / "code-registry-installation" / "latest.json",
                      json::write_compact(record));
}

// Two states share one data directory: the desktop's, which runs the job, and a second one that
// knows only the file. Each bad record is made from a good one by a single change, so the error
// text can be traced to that change.
TEST(RegistryArtifactRestart, LatestReopensTheSavedRecord) {
  ArtifactDesktop desktop(R"({"template install":{"sleepMs":30000}})");
  auto started = desktop.install(kTemplateCoordinate);
  ASSERT_TRUE(started) << started.error();
  const auto id = job_id_of(started);
  // Read straight after the start command answers and without any wait, so the record must be on
  // disk by then.
  auto in_flight = json::parse(
      testing::read_file(desktop.app_data() / "code-registry-installation" / "latest.json"));
  ASSERT_TRUE(in_flight);
  EXPECT_EQ(in_flight->find("phase")->as_string(), "inFlight");
  EXPECT_EQ(in_flight->find("schemaVersion")->as_u64(), 1u);

  // A new state over the same data directory: the process that ran it is gone.
  PackageCenterState restarted(package_center::VexoctlCommand{}, desktop.app_data());
  // The restarted state has no such job in memory and cannot know how it ended, so it reports an
  // unfinished record as cancelled with progress 0.
  auto reopened = artifacts::latest(restarted);
  ASSERT_TRUE(reopened && *reopened) << (reopened ? "none" : reopened.error());
  EXPECT_EQ((*reopened)->id, id);
  EXPECT_EQ((*reopened)->phase, PackageCenterJobPhase::Cancelled);
  EXPECT_EQ((*reopened)->progress_percent, 0);
  EXPECT_EQ((*reopened)->message, artifacts::kInFlightAfterRestartText);
  EXPECT_EQ((*reopened)->setup_result->find("reopened")->as_bool(), true);
  // Here the receipt is present and null, whereas a job that failed in its own process has no such
  // member.
  EXPECT_TRUE((*reopened)->setup_result->find("receipt")->is_null());
  ASSERT_TRUE(desktop.invoke("cancel_package_center_job", fmt::format(R"({{"id":"{}"}})", id)));
  // The job must have ended before the file is read again, or its last save could overwrite the
  // altered records below.
  desktop.settled(id);

  auto saved = json::parse(
      testing::read_file(desktop.app_data() / "code-registry-installation" / "latest.json"));
  auto changed = *saved;
  changed.set("schemaVersion", 2);
  write_saved(desktop.app_data(), changed);
  EXPECT_EQ(artifacts::latest(restarted),
            std::unexpected(std::string(artifacts::kUnsupportedSavedText)));
  changed = *saved;
  // An unknown member makes the record unreadable. This is stricter than the receipt rules, which
  // let extra members through.
  changed.set("unknown", 1);
  write_saved(desktop.app_data(), changed);
  EXPECT_EQ(artifacts::latest(restarted),
            std::unexpected(std::string(artifacts::kUnreadableSavedText)));
  changed = *saved;
  // A record that claims completion must carry a receipt, and this one ended without any.
  changed.set("phase", "completed");
  write_saved(desktop.app_data(), changed);
  EXPECT_EQ(artifacts::latest(restarted), std::unexpected(std::string(artifacts::kNoReceiptText)));
  changed = *saved;
  // find answers a pointer into the copy, so the nested request is changed in place.
  changed.find("request")->set("destination", "relative");
  write_saved(desktop.app_data(), changed);
  EXPECT_EQ(artifacts::latest(restarted),
            std::unexpected(std::string(artifacts::kSavedDestinationText)));

  // The same restarted state has just answered four errors and now accepts the good record, so
  // latest reads the file on every call.
  write_saved(desktop.app_data(), *saved);
  auto ended = artifacts::latest(restarted);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->message, "Saved observation: " + std::string(artifacts::kStoppedText));

  const auto record = desktop.app_data() / "code-registry-installation" / "latest.json";
  fs::remove(record);
  // The target does not exist, yet the answer differs from that for a missing file: a link in the
  // record's place is refused as a link. The old file goes first because create_symlink fails on
  // an existing name.
  fs::create_symlink(desktop.data.path() / "elsewhere.json", record);
  EXPECT_EQ(artifacts::latest(restarted), std::unexpected(std::string(artifacts::kNotBoundedText)));
  fs::remove(record);
  auto nothing = artifacts::latest(restarted);
  // No record is a success with an empty value, not an error.
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

// A child process saves without pause and is killed at some arbitrary moment; the parent must then
// still find one complete record. This holds only if save never exposes a half-written file under
// the final name.
TEST(RegistryArtifactRestart, SavedRecordReadsWholeAfterSigkill) {
  TempDir data;
  const auto destination = data.path() / "picked" / "project";
  PackageCenterJobSnapshot job;
  job.operation = PackageCenterJobOperation::RegistryArtifactInstallation;
  json::Value result = json::Object{};
  result.set("request", json::to_value(request_for(kTemplateCoordinate, destination)));
  job.setup_result = result;
  // The record exists before the first writer is killed.
  job.id = "artifact-first";
  ASSERT_TRUE(artifacts::save(data.path(), job));
  for (int round = 0; round < 6; ++round) {
    // A real process is needed, since SIGKILL leaves no chance to finish a write or clean up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Saves records of different lengths until it is killed.
      for (std::uint64_t n = 0;; ++n) {
        job.id = "artifact-" + std::to_string(n);
        // Lengths run from 0 to 4999 bytes and start over, so old and new content mixed in one
        // file would be unlikely to parse.
        job.message = std::string(n % 5000, 'm');
        if (!artifacts::save(data.path(), job)) ::_exit(1);
      }
    }
    // The delays are 20, 35, 50, 65, 80 and 95 ms, so the kills land at different points of the
    // writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + round * 15));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that stopped because save failed has exited normally and is caught here. Waiting for
    // it also ensures that nobody writes while the record is read.
    ASSERT_TRUE(WIFSIGNALED(status));
    PackageCenterState restarted(package_center::VexoctlCommand{}, data.path());
    auto reopened = artifacts::latest(restarted);
    ASSERT_TRUE(reopened && *reopened) << (reopened ? "none" : reopened.error());
    // Whichever record survived, its own message of m's gives way to the in-flight text.
    EXPECT_EQ((*reopened)->message, artifacts::kInFlightAfterRestartText);
  }
}

}  // namespace
}  // namespace vexo::desktop::artifact_testing
