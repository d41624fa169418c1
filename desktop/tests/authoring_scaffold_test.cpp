// New source projects in Code: the request rules per kind, the destination rule, the creation
// job on the vexoctl stand-in (Library, Solution) and in process (Template), its failures,
// cancellation and grants, and the newest creation for the page to recover.

#include <gtest/gtest.h>

#include "authoring_desktop.hpp"
#include "package_center/authoring/development.hpp"
#include "package_center/authoring/scaffold.hpp"
#include "package_center/authoring/template.hpp"
#include "package_center/authoring/template_creation.hpp"
#include "publication_fixtures.hpp"

namespace vexo::desktop::package_center::authoring {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::testing::AuthoringDesktop;

// A request that passes validation, so a test can spoil one field and know which rule answered.
// The values are positional: kind, label, name, version, language, compiler.
ScaffoldRequest library(std::string name = "acme/forecast") {
  return {ScaffoldKind::Library, std::nullopt, std::move(name), "0.1.0",
          "typescript",          std::nullopt};
}
// A Solution carries its id in the name field, and its language stays empty because validation
// ignores it for this kind.
ScaffoldRequest solution(std::string id = "revenue-planning") {
  return {ScaffoldKind::Solution, "Revenue planning", std::move(id), "1.0.0", "", std::nullopt};
}
ScaffoldRequest template_request() {
  return {ScaffoldKind::Template, "Forecast", "acme/forecast", "1.2.3", "", std::nullopt};
}

// The receipt that a completion output of this value reads to.
ScaffoldReceipt receipt_of(const json::Value& value) {
  // value() throws when the text does not decode, so this suits values that are readable as
  // receipts, even if they match no request.
  return decode_scaffold_receipt(json::write_compact(value)).value();
}

// Builds the text of the general field check: "project version" gives "Package Center project
// version is invalid".
std::string field_text(std::string_view label) {
  return fmt::format("Package Center {} is invalid", label);
}

// The input omits kind, label and compiler. Written back, kind is spelled out and the other two
// appear as null, so a reader of the output finds the same keys for every request.
TEST(ScaffoldRequestRecord, KindDefaultsToLibraryAndAllSixKeysAreWritten) {
  auto read = json::read_document<ScaffoldRequest>(
      R"({"name":"acme/forecast","version":"0.1.0","language":"c"})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->kind, ScaffoldKind::Library);
  EXPECT_EQ(json::to_compact(*read),
            R"({"kind":"library","label":null,"name":"acme/forecast","version":"0.1.0",)"
            R"("language":"c","compiler":null})");
  // One fault per text: a kind in the wrong case, an unknown key, a repeated key, a missing
  // language, and a number where the version must be a string.
  for (std::string_view text : {
           R"({"kind":"Library","name":"a/b","version":"0.1.0","language":"c"})",
           R"({"name":"a/b","version":"0.1.0","language":"c","extra":1})",
           R"({"name":"a/b","name":"a/c","version":"0.1.0","language":"c"})",
           R"({"name":"a/b","version":"0.1.0"})",
           R"({"name":"a/b","version":1,"language":"c"})",
       }) {
    EXPECT_FALSE(json::read_document<ScaffoldRequest>(text)) << text;
  }
}

struct RequestCase {
  ScaffoldRequest request;
  std::string_view failure;  // empty: valid
};

void expect_cases(const std::vector<RequestCase>& cases) {
  // The request is printed as JSON with a failure, because the cases have no names of their own.
  for (const auto& [request, expected] : cases) {
    auto valid = validate(request);
    const auto shown = json::to_compact(request);
    if (expected.empty()) {
      // gtest evaluates the streamed part when the expectation fails, so error() is not called on
      // a valid result.
      EXPECT_TRUE(valid) << shown << ": " << valid.error();
    } else {
      EXPECT_EQ(valid, std::unexpected(std::string(expected))) << shown;
    }
  }
}

TEST(ScaffoldRules, LibraryNamesVersionsLanguagesAndCompilers) {
  // Applies the change to a fresh valid request, so no case inherits an edit from the one before
  // it.
  auto with = [](auto change) {
    auto request = library();
    change(request);
    return request;
  };
  // One character over the limit for a part of the name; the case with 100 characters passes. The
  // version cases show an order too: an empty or 101-character version gets the general field
  // text, while a malformed one such as "0.1" gets the version text, so the field check runs
  // first.
  const std::string long_part(101, 'a');
  expect_cases({
      {library(), ""},
      {library("_acme/_forecast"), ""},
      {library("ACME/Forecast-2"), ""},
      {library(std::string(100, 'a') + "/b"), ""},
      {library("acme"), kLibraryNameText},
      {library("acme/fore/cast"), kLibraryNameText},
      {library("acme/"), kLibraryNameText},
      {library("1acme/forecast"), kLibraryNameText},
      {library("ac.me/forecast"), kLibraryNameText},
      {library(long_part + "/b"), kLibraryNameText},
      {with([](auto& r) { r.version = "01.002.0"; }), ""},
      {with([](auto& r) { r.version = "0.1"; }), kVersionText},
      {with([](auto& r) { r.version = "0.1.0.0"; }), kVersionText},
      {with([](auto& r) { r.version = "0..1"; }), kVersionText},
      {with([](auto& r) { r.version = "0.1.0-beta"; }), kVersionText},
      {with([](auto& r) { r.version = "v0.1.0"; }), kVersionText},
      {with([](auto& r) { r.version = ""; }), field_text("project version")},
      {with([](auto& r) { r.version = std::string(101, '1'); }), field_text("project version")},
      {with([](auto& r) { r.language = "c"; }), ""},
      {with([](auto& r) { r.language = "TypeScript"; }), kLanguageText},
      {with([](auto& r) { r.compiler = "/usr/bin/tsc"; }), ""},
      {with([](auto& r) { r.compiler = " "; }), field_text("compiler program")},
      {with([](auto& r) { r.compiler = "tsc\n"; }), field_text("compiler program")},
      {with([](auto& r) { r.compiler = std::string(4097, 'c'); }), field_text("compiler program")},
      {with([](auto& r) {
         // luau-compile would pass as a program name; it is the pairing with luau that is refused,
         // with a text of its own.
         r.language = "luau";
         r.compiler = "luau-compile";
       }),
       kLuauCompilerText},
      // A Library's label is neither checked nor passed on.
      {with([](auto& r) { r.label = std::string(300, '\n'); }), ""},
  });
}

// An id may be a single lowercase letter and may hold doubled hyphens inside, but it must start
// with a letter and not end in a hyphen. The limit is 80 characters, tried from both sides.
// Language is ignored for this kind, while a compiler is refused.
TEST(ScaffoldRules, SolutionIdsAndLabels) {
  auto with = [](auto change) {
    auto request = solution();
    change(request);
    return request;
  };
  expect_cases({
      {solution(), ""},
      {solution("r"), ""},
      {solution("revenue--planning"), ""},
      {solution(std::string(80, 'r')), ""},
      {solution(std::string(81, 'r')), kSolutionIdText},
      {solution("-revenue"), kSolutionIdText},
      {solution("revenue-"), kSolutionIdText},
      {solution("Revenue"), kSolutionIdText},
      {solution("9revenue"), kSolutionIdText},
      {with([](auto& r) { r.language = "not a language"; }), ""},
      {with([](auto& r) { r.label = std::nullopt; }), field_text("Solution label")},
      {with([](auto& r) { r.label = "  "; }), field_text("Solution label")},
      {with([](auto& r) { r.label = std::string(201, 'l'); }), field_text("Solution label")},
      {with([](auto& r) { r.compiler = "cc"; }), kSolutionCompilerText},
      {with([](auto& r) { r.version = "1.0"; }), kVersionText},
      {with([](auto& r) { r.version = "01.0.0"; }), ""},
  });
}

TEST(ScaffoldRules, TemplateCoordinatesAndLabels) {
  auto with = [](auto change) {
    auto request = template_request();
    change(request);
    return request;
  };
  // Shared by the publisher and name cases, which differ in one word. The pattern is not a
  // compile-time constant, so it has to go through fmt::runtime.
  const std::string bad_part =
      "invalid template data: template {} must be 1..=128 canonical lowercase ASCII characters";
  // The name and version are judged together as a coordinate, so a name without a slash fails on
  // the coordinate's form rather than on a part. A compiler is refused with the same text as a
  // label with outer spaces.
  expect_cases({
      {template_request(), ""},
      {with([](auto& r) { r.name = "Acme/forecast"; }),
       fmt::format(fmt::runtime(bad_part), "publisher")},
      {with([](auto& r) { r.name = "acme/fore cast"; }),
       fmt::format(fmt::runtime(bad_part), "name")},
      {with([](auto& r) { r.name = "forecast"; }),
       "invalid template data: template coordinate must be template:publisher/name@version"},
      {with([](auto& r) { r.label = std::nullopt; }), field_text("Template label")},
      {with([](auto& r) { r.label = std::string(201, 'l'); }), field_text("Template label")},
      {with([](auto& r) { r.label = " Forecast"; }), template_project::kTrimmedLabelText},
      {with([](auto& r) { r.compiler = "cc"; }), template_project::kTrimmedLabelText},
      {with([](auto& r) { r.language = "anything"; }), ""},
  });
  // Leading zeros pass for the other kinds but not in a template coordinate.
  auto zero = with([](auto& r) { r.version = "1.02.3"; });
  // "01.0.0" is fine for a Solution, yet "1.02.3" fails here. Just the prefix is compared, which
  // leaves the wording of the version error open.
  auto refused = validate(zero);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("invalid template data: ")) << refused.error();
}

TEST(ScaffoldDestination, OnlyANewNameBelowAnExistingUnlinkedParent) {
  test_support::TempDir temp{"vexo-scaffold"};
  // Expected paths are built from the canonical root, so links in the temp folder's own path play
  // no part in the cases.
  const auto root = fs::canonical(temp.path());
  fs::create_directories(root / "parent/existing");
  publication_testing::write_file(root / "parent/file", "x");
  fs::create_directory_symlink(root / "parent", root / "linked");
  // The target is not created. A check that follows links would report that nothing exists at this
  // path, so the refusal below requires looking at the link itself.
  fs::create_symlink(root / "nowhere", root / "parent/dangling");

  EXPECT_EQ(new_destination((root / "parent/new").string()), root / "parent/new");
  // Doubled slashes, a "." step and a trailing slash are removed, so one folder has one spelling
  // when it is later stored and compared as a grant.
  EXPECT_EQ(new_destination((root / "parent//./new/").string()), root / "parent/new");
  // Parent problems have separate texts: a link or a plain file as parent gets the
  // unsymlinked-directory text, a missing parent the existing-parent one. The root "/" has no
  // parent to create in, and "parent/.." ends in no usable folder name.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", std::string(kAbsoluteDestinationText)},
      {"relative/new", std::string(kAbsoluteDestinationText)},
      {"/", std::string(kDestinationParentText)},
      {(root / "linked/new").string(),
       "Package Center project parent must be an unsymlinked "
       "directory"},
      {(root / "parent/file/new").string(),
       "Package Center project parent must be an "
       "unsymlinked directory"},
      {(root / "missing/new").string(), std::string(kExistingParentText)},
      {(root / "parent/..").string(), std::string(kFolderNameText)},
      {(root / "parent/existing").string(), std::string(kDestinationExistsText)},
      {(root / "parent/file").string(), std::string(kDestinationExistsText)},
      {(root / "parent/dangling").string(), std::string(kDestinationExistsText)},
  };
  for (const auto& [path, expected] : refused) {
    EXPECT_EQ(new_destination(path), std::unexpected(expected)) << path;
  }
}

TEST(ScaffoldArguments, EachKindsFlagsInOrder) {
  const fs::path destination = "/projects/new";
  auto with_compiler = library();
  // A value with a leading hyphen and a space has to stay one token directly after its flag;
  // splitting or quoting it would change what the tool receives.
  with_compiler.compiler = "-O2 compiler";
  // Set to show that a Library's label adds no flag to the expected list below.
  with_compiler.label = "ignored";
  EXPECT_EQ(arguments(destination, with_compiler),
            (std::vector<std::string>{"--json", "extension", "new", "/projects/new", "--name",
                                      "acme/forecast", "--version", "0.1.0", "--language",
                                      "typescript", "--compiler", "-O2 compiler"}));
  // The name field goes out as --id here, and neither language nor compiler is passed.
  EXPECT_EQ(arguments(destination, solution()),
            (std::vector<std::string>{"--json", "domain-pack", "init", "/projects/new", "--id",
                                      "revenue-planning", "--label", "Revenue planning",
                                      "--version", "1.0.0"}));
  // The part after the slash is used, or the whole name where there is no slash, as in a Solution
  // id.
  EXPECT_EQ(default_project_name("acme/forecast"), "forecast");
  EXPECT_EQ(default_project_name("revenue-planning"), "revenue-planning");
}

// --- The creation job --------------------------------------------------------------------------

AuthoringDesktop::Answer create(AuthoringDesktop& desktop, const ScaffoldRequest& request,
                                std::optional<fs::path> destination) {
  // The panel's answer must be queued before the command is invoked, because the command opens the
  // panel while it runs. No destination stands for a dismissed panel. The returned answer is the
  // queued snapshot, a refusal or "null"; the job itself goes on afterwards.
  desktop.backend().queue_file_dialog_answer(
      destination ? std::optional(std::vector<std::string>{destination->string()}) : std::nullopt);
  json::Value args = json::Object{};
  args.set("request", json::to_value(request));
  return desktop.invoke("create_code_source_project", args);
}

// Looks up the newest creation whatever its destination, so it suits a desktop with one creation
// under way. After 30 s without a final phase the expectation fails and the last snapshot seen is
// returned.
PackageCenterJobSnapshot finished(AuthoringDesktop& desktop) {
  PackageCenterJobSnapshot snapshot;
  EXPECT_TRUE(package_center::testing::eventually(
      [&] {
        auto latest = latest_source_creation(*desktop.state);
        if (!latest) return false;
        snapshot = *latest;
        return is_final(snapshot.phase);
      },
      30s));
  return snapshot;
}

bool granted(AuthoringDesktop& desktop, const fs::path& root) {
  auto& grants = desktop.state->source_project_grants();
  // Jobs add grants while the test runs, so the set is read under its mutex.
  std::scoped_lock lock(grants.mutex);
  return grants.roots.contains(root);
}

TEST(ScaffoldJob, EachKindIsCreatedCheckedAndGranted) {
  auto labelled = solution();
  // The hyphen makes the label look like a flag, which it must not be taken for.
  labelled.label = "-draft label";  // reaches the tool as the token after --label
  auto compiled = library();
  // The Library counterpart of the label above: a compiler value that could pass for a flag.
  compiled.compiler = "-tsc";
  for (const auto& request : {compiled, labelled, template_request()}) {
    // A new desktop for each request, so the dialog and tool record counts below start from zero.
    AuthoringDesktop desktop;
    const auto destination = fs::canonical(desktop.temp.path()) / "new-project";
    auto started = create(desktop, request, destination);
    ASSERT_TRUE(started) << started.error();
    auto queued = json::read_document<PackageCenterJobSnapshot>(*started);
    ASSERT_TRUE(queued) << *started;
    EXPECT_TRUE(queued->id.starts_with("source-new-")) << queued->id;
    EXPECT_EQ(queued->id.size(), std::string_view("source-new-").size() + 41) << queued->id;
    EXPECT_EQ(queued->phase, PackageCenterJobPhase::Queued);
    EXPECT_EQ(queued->message, kScaffoldQueuedText);
    // The context already holds the destination and the complete request while the job is queued,
    // so a page can recover what is being created before any file exists.
    auto context = json::from_value<SourceDevelopmentContext>(*queued->source_project);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->root, destination.string());
    EXPECT_EQ(context->scaffold, json::to_value(request));

    auto done = finished(desktop);
    EXPECT_EQ(done.phase, PackageCenterJobPhase::Completed) << done.error.value_or("");
    EXPECT_EQ(done.message, kProjectCreatedText);
    EXPECT_EQ(done.progress_percent, 100);
    // Completion grants the new folder by itself; the test does not choose it afterwards.
    EXPECT_TRUE(granted(desktop, destination));

    auto dialogs = desktop.backend().file_dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].mode, shell::FileDialog::Mode::Save);
    EXPECT_EQ(dialogs[0].title, kScaffoldPanelTitle);
    // The panel is offered a bare folder name, such as "forecast" for acme/forecast, not a path.
    EXPECT_EQ(dialogs[0].default_path, default_project_name(request.name));
    EXPECT_EQ(dialogs[0].parent_window, "main");

    auto records = desktop.tool.records();
    // A Template is written in process, so a tool record here would mean the wrong route was
    // taken.
    if (request.kind == ScaffoldKind::Template) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    // The tool runs in the parent, since the destination does not exist until the tool has made
    // it.
    EXPECT_EQ(records[0].find("cwd")->as_string(), destination.parent_path().string());
    const auto argv = json::write_compact(*records[0].find("argv"));
    const auto expected = json::write_compact(json::to_value(arguments(destination, request)));
    // The outer brackets are cut off, so ["--json","extension"] becomes "--json","extension" and
    // can be found inside a longer argv. The match still requires the arguments to be adjacent and
    // in order.
    EXPECT_NE(argv.find(expected.substr(1, expected.size() - 2)), std::string::npos) << argv;
  }
}

TEST(ScaffoldJob, ADismissedPanelStartsNothingAndRefusalsComeBeforeThePanel) {
  AuthoringDesktop desktop;
  // A dismissal is a successful answer holding JSON null, not an error, and the next line shows
  // that no job was recorded for it.
  EXPECT_EQ(create(desktop, library(), std::nullopt), "null");
  EXPECT_EQ(desktop.invoke("latest_code_source_creation"), "null");

  json::Value invalid = json::Object{};
  // Invoked directly rather than through create: the refusal comes before the panel, so an answer
  // queued for it would be left over for a later call.
  invalid.set("request", json::to_value(library("acme")));
  EXPECT_EQ(desktop.invoke("create_code_source_project", invalid),
            std::unexpected(std::string(kLibraryNameText)));
  // The panel's answer is checked by the same destination rules as any other path.
  EXPECT_EQ(create(desktop, library(), "relative"),
            std::unexpected(std::string(kAbsoluteDestinationText)));
  // One panel, two paths: the command accepts a single destination and does not pick the first.
  desktop.backend().queue_file_dialog_answer(std::vector<std::string>{"/a", "/b"});
  json::Value args = json::Object{};
  args.set("request", json::to_value(library()));
  EXPECT_EQ(desktop.invoke("create_code_source_project", args),
            std::unexpected(std::string(kLocalDestinationText)));
  // The three are the dismissed panel, the relative path and the pair of paths.
  EXPECT_EQ(desktop.backend().file_dialogs().size(), 3u);  // none for the invalid name

  {
    // Fills the grants up to the limit. The inner scope releases the mutex before create is
    // called, since the command has to look at the same grants to refuse.
    auto& grants = desktop.state->source_project_grants();
    std::scoped_lock lock(grants.mutex);
    for (int i = 0; i < 256; ++i) grants.roots.insert(fmt::format("/granted/{}", i));
  }
  EXPECT_EQ(create(desktop, library(), desktop.temp.path() / "full"),
            std::unexpected(std::string(kTooManyProjectsText)));
  EXPECT_EQ(desktop.invoke("latest_code_source_creation"), "null");

  // Set last, because the flag turns away even the valid request still held in args.
  desktop.state->set_relaunch_flag();
  EXPECT_EQ(desktop.invoke("create_code_source_project", args),
            std::unexpected(std::string(kRelaunchRefusalText)));
  // The fourth panel belongs to the attempt with full grants, so that refusal comes after the user
  // has picked a folder, whereas the relaunch refusal comes before.
  EXPECT_EQ(desktop.backend().file_dialogs().size(), 4u);  // none once the flag is set
  EXPECT_TRUE(desktop.tool.records().empty());
}

// These creations are accepted at first and fail as jobs. An exit without error is not enough: the
// receipt has to be readable and agree with the request, and the folder has to hold the project.
TEST(ScaffoldJob, WhatTheToolLeftIsHeldToTheRequest) {
  struct Case {
    ScaffoldRequest request;
    std::string_view step;
    std::string error;
  };
  // Appended to the failed-exit case alone, where the tool may have stopped with part of the
  // project written.
  const std::string remains = fmt::format(" {}", kFilesMayRemainText);
  // With noFolder the receipt is left as it is but nothing is on disk, so the job ends with the
  // text for a folder without a manifest. This shows that the receipt's word is not taken for the
  // files.
  const std::vector<Case> cases = {
      {library(), R"({"stdout":""})", std::string(kNoCompletionReceiptText)},
      {solution(), R"({"stdout":"not json"})", std::string(kNoCompletionReceiptText)},
      {library(), R"({"receiptPatch":{"ok":false}})", std::string(kLibraryMismatchText)},
      {library(), R"({"receiptPatch":{"name":"acme/other"}})", std::string(kLibraryMismatchText)},
      {library(), R"({"receiptPatch":{"manifestDigest":"sha256:00"}})",
       std::string(kLibraryMismatchText)},
      {library(), R"({"receiptPatch":{"language":"c"}})", std::string(kLibraryMismatchText)},
      {solution(), R"({"receiptPatch":{"ok":false}})", std::string(kSolutionMismatchText)},
      {solution(), R"({"receiptPatch":{"id":"other"}})", std::string(kSolutionMismatchText)},
      {solution(), R"({"receiptPatch":{"path":"/elsewhere"}})", std::string(kSolutionMismatchText)},
      {library(), R"({"noFolder":true})",
       "Choose a directory containing exactly one Vexo Library, Template, Solution, or Model "
       "manifest."},
      {solution(), R"({"exit":1,"stderr":["error: template engine offline"]})",
       "Package operation failed: error: template engine offline" + remains},
  };
  for (const auto& [request, step, error] : cases) {
    // The script is looked up by command words, so the key has to follow the kind; a wrong key
    // would leave the run unspoiled and the job would complete. Templates have no case here
    // because they do not run the tool.
    const auto words = request.kind == ScaffoldKind::Library ? "extension new" : "domain-pack init";
    AuthoringDesktop desktop(fmt::format(R"({{"{}":{}}})", words, step));
    const auto destination = fs::canonical(desktop.temp.path()) / "new-project";
    ASSERT_TRUE(create(desktop, request, destination)) << step;
    auto done = finished(desktop);
    EXPECT_EQ(done.phase, PackageCenterJobPhase::Failed) << step;
    EXPECT_EQ(done.error, error) << step;
    // The grant has to wait for the checks. Granting when the job starts would leave a failed
    // project open to the page.
    EXPECT_FALSE(granted(desktop, destination)) << step;
  }
}

TEST(ScaffoldJob, ASlowRunIsCancelledAndASecondCreationWaitsForIt) {
  // The long sleep keeps the first creation active while the second is tried and the cancellation
  // is sent.
  AuthoringDesktop desktop(R"({"extension new":{"sleepMs":30000}})");
  const auto root = fs::canonical(desktop.temp.path());
  auto started = create(desktop, library(), root / "first");
  ASSERT_TRUE(started) << started.error();
  // Another kind and another folder are refused as well: the limit is one creation at a time, not
  // one per destination.
  EXPECT_EQ(create(desktop, solution(), root / "second"),
            std::unexpected(std::string(
                "A source project is already being created. Recover its session before starting "
                "another.")));
  json::Value cancel = json::Object{};
  cancel.set("id", json::read_document<PackageCenterJobSnapshot>(*started)->id);
  // A tool record shows that the process has started, so the cancellation stops a running tool and
  // not a job that is still queued.
  ASSERT_TRUE(
      package_center::testing::eventually([&] { return !desktop.tool.records().empty(); }, 30s));
  ASSERT_TRUE(desktop.invoke("cancel_package_center_job", cancel));
  auto done = finished(desktop);
  EXPECT_EQ(done.phase, PackageCenterJobPhase::Cancelled);
  EXPECT_EQ(done.message, kCreationStoppedText);
  EXPECT_FALSE(granted(desktop, root / "first"));
}

TEST(ScaffoldJob, GrantsFilledDuringTheRunFailTheJobAfterTheFolderIsMade) {
  // The pause leaves time to fill the grants after the start has been accepted and before the job
  // asks for its own. With a much shorter one the job could finish first and complete.
  AuthoringDesktop desktop(R"({"extension new":{"sleepMs":500}})");
  const auto destination = fs::canonical(desktop.temp.path()) / "new-project";
  ASSERT_TRUE(create(desktop, library(), destination));
  {
    auto& grants = desktop.state->source_project_grants();
    std::scoped_lock lock(grants.mutex);
    for (int i = 0; i < 256; ++i) grants.roots.insert(fmt::format("/granted/{}", i));
  }
  auto done = finished(desktop);
  // Room for a grant is checked twice, at the start and again when the project is ready. Without
  // the second check the set would grow past its limit of 256.
  EXPECT_EQ(done.phase, PackageCenterJobPhase::Failed);
  EXPECT_EQ(done.error, std::string(kGrantsFullText));
  // The created folder is left in place although the job failed, so it can still be chosen once
  // there is room.
  EXPECT_TRUE(fs::exists(destination / "vexo-extension.json"));
  EXPECT_FALSE(granted(desktop, destination));
}

TEST(ScaffoldJob, TheNewestCreationIsFoundPastNewerJobsOfOtherOperations) {
  AuthoringDesktop desktop;
  const auto destination = fs::canonical(desktop.temp.path()) / "new-project";
  ASSERT_TRUE(create(desktop, template_request(), destination));
  auto created = finished(desktop);
  PackageCenterJobSnapshot other;
  other.id = "source-solution-9-9";  // sorts after every creation id
  // Both jobs are final and this one has the higher id, so a lookup that took the newest job
  // without filtering by operation would return it.
  other.operation = PackageCenterJobOperation::SourceDevelopment;
  other.phase = PackageCenterJobPhase::Completed;
  ASSERT_TRUE(desktop.state->insert_job(new_job(other).first));
  auto latest = desktop.invoke("latest_code_source_creation");
  ASSERT_TRUE(latest) << latest.error();
  EXPECT_EQ(json::read_document<PackageCenterJobSnapshot>(*latest), created);
}

// --- Template creation in process --------------------------------------------------------------

class TemplateCreation : public ::testing::Test {
 protected:
  test_support::TempDir temp_{"vexo-template-creation"};
  // Uses temp_, so it must be declared after it: members are initialised in declaration order. The
  // folder itself is not made here, because creation refuses one that exists.
  fs::path destination_ = fs::canonical(temp_.path()) / "forecast";

  static std::string read(const fs::path& path) {
    // Binary mode makes the sizes compared below exact byte counts. A file that cannot be opened
    // reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(TemplateCreation, WritesTheStarterProjectThatPassesItsOwnCheck) {
  const auto request = template_request();
  auto outcome = template_project::create(destination_, request, [] { return false; });
  ASSERT_TRUE(outcome) << outcome.error().message;
  const auto readme = read(destination_ / "README.md");
  EXPECT_TRUE(readme.starts_with("# Forecast\n\n"));
  // The label adds its length once to a fixed text: "Forecast" has 8 characters, so 371 bytes. The
  // size of main.vexo does not depend on the request. An edit to the starter texts has to change
  // these numbers too.
  EXPECT_EQ(readme.size(), 363u + request.label->size());
  EXPECT_EQ(read(destination_ / "main.vexo").size(), 61u);
  auto manifest =
      ns_templates::TemplateManifest::from_json(read(destination_ / "vexo-template.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->coordinate, "template:acme/forecast@1.2.3");
  ASSERT_TRUE(manifest->metadata);
  EXPECT_EQ(manifest->metadata->summary, "A reusable Forecast model.");

  auto receipt = json::parse(outcome->stdout_text);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->find("path")->as_string(), destination_.string());
  EXPECT_TRUE(template_project::verify_created(destination_, request, receipt_of(*receipt)));
  // verify_completion takes the raw output, as it would from the tool, while verify_created takes
  // the decoded receipt. Creation in process therefore has to report in a form that both accept.
  EXPECT_TRUE(verify_completion(destination_, request, outcome->stdout_text));

  // What the check holds it to: the receipt, the label and the measured files.
  for (const auto& [key, value] : std::vector<std::pair<std::string, json::Value>>{
           {"ok", json::Value(false)},
           {"path", json::Value("/elsewhere")},
           {"manifestDigest", json::Value("sha256:00")},
           {"coordinate", json::Value("template:acme/forecast@1.2.4")}}) {
    // A fresh copy for each key, so one wrong value on its own must be enough for the refusal.
    auto changed = *receipt;
    changed.set(key, value);
    EXPECT_EQ(template_project::verify_created(destination_, request, receipt_of(changed)),
              std::unexpected(std::string(template_project::kTemplateMismatchText)))
        << key;
  }
  // Valid JSON that is no object still decodes to a receipt. It is refused as a mismatch, with the
  // same text as a wrong value.
  EXPECT_EQ(template_project::verify_created(destination_, request,
                                             receipt_of(json::Array{json::Value(1)})),
            std::unexpected(std::string(template_project::kTemplateMismatchText)));
  auto relabelled = request;
  // The receipt and files are untouched; the request alone differs, so the label must be compared
  // with what was written.
  relabelled.label = "Other";
  EXPECT_EQ(template_project::verify_created(destination_, relabelled, receipt_of(*receipt)),
            std::unexpected(std::string(template_project::kTemplateMismatchText)));
  // The temporary stream is closed at the end of this statement, so the added line is on disk
  // before the check. The receipt is still the true one from creation, which means the files are
  // measured again. This comes last because it spoils the project for any later check.
  std::ofstream(destination_ / "main.vexo", std::ios::app) << "Extra = 1\n";
  EXPECT_EQ(template_project::verify_created(destination_, request, receipt_of(*receipt)),
            std::unexpected(std::string(template_project::kTemplateMismatchText)));
}

TEST_F(TemplateCreation, CancellationBetweenFilesLeavesNoManifest) {
  int checks = 0;
  // The checks: before the folder, before each of the three files, after the last.
  auto outcome =
      template_project::create(destination_, template_request(), [&] { return ++checks == 4; });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ProcessFailure::Kind::Cancelled);
  EXPECT_TRUE(fs::exists(destination_ / "README.md"));
  EXPECT_TRUE(fs::exists(destination_ / "main.vexo"));
  EXPECT_FALSE(fs::exists(destination_ / "vexo-template.json"));

  // Cleared first, since the leftover folder would otherwise exist already and the last
  // expectation could not hold. Stopping at the first check must leave not even an empty folder.
  fs::remove_all(destination_);
  outcome = template_project::create(destination_, template_request(), [] { return true; });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ProcessFailure::Kind::Cancelled);
  EXPECT_FALSE(fs::exists(destination_));
}

TEST_F(TemplateCreation, AFolderMadeAfterThePanelIsNeverTouched) {
  // Plays a folder that appears between the destination check and the job. Creation must treat an
  // existing folder as a failure; accepting it and going on would overwrite the README.md in it.
  fs::create_directory(destination_);
  publication_testing::write_file(destination_ / "README.md", "mine");
  auto outcome = template_project::create(destination_, template_request(), [] { return false; });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ProcessFailure::Kind::Failed);
  EXPECT_EQ(outcome.error().message, "File exists (os error 17)");
  EXPECT_EQ(read(destination_ / "README.md"), "mine");
  EXPECT_FALSE(fs::exists(destination_ / "vexo-template.json"));
}

}  // namespace
}  // namespace vexo::desktop::package_center::authoring
