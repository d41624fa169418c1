// The publication preparation job and the publication commands through the shell's access
// check and the dispatcher: pickers answered from the headless dialog queue, the start checks,
// and jobs that run the package tool stand-in for each kind and for each way it can go wrong.

#include <gtest/gtest.h>

#include <future>

#include "commands/dispatch.hpp"
#include "context/application_context.hpp"
#include "headless_app.hpp"
#include "package_center/publication/job.hpp"
#include "package_center/publication/store.hpp"
#include "publication_fixtures.hpp"
#include "shell/headless.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;
namespace publication = package_center::publication;
using namespace std::chrono_literals;
using package_center::PackageCenterState;
using publication::ArtifactKind;
using publication_testing::write_file;
using test_support::TempDir;

using Answer = std::expected<std::string, std::string>;

// A headless application whose Package Center runs the stand-in with `scenario`.
class PublicationDesktop {
 public:
  // The comma expression makes the tool folder while the arguments of `tool` are evaluated, so the
  // folder exists before the StandIn constructor runs. `state` is initialised after it because it
  // takes `tool.command`.
  explicit PublicationDesktop(std::string_view commands = "{}")
      : tool(temp.path() / "tool", (fs::create_directories(temp.path() / "tool"),
                                    package_center::testing::scenario(commands))),
        state(PackageCenterState::new_with_app_data(tool.command, temp.path() / "data")) {
    // The application shares this very state object with the tests, so a job started through
    // `invoke` can be watched through `state`. It is handed over before the application starts and
    // opens its window.
    app_.app().manage(state);
    app_.start();
    app_.open_main_window();
  }

  // A success holds the command's answer as JSON text, so a missing value reads as the string
  // "null". A refusal holds the plain error text.
  Answer invoke(std::string command, const json::Value& arguments = json::Object{}) {
    return app_.invoke(std::move(command), arguments);
  }

  // Grants the project and key of `p` as the two pickers do.
  void grant(const fs::path& root, const fs::path& key) {
    // Each answer is queued before the command that opens its dialog, since a headless dialog has
    // nobody to wait for. The project goes first and the key second.
    backend().queue_file_dialog_answer(std::vector<std::string>{root.string()});
    EXPECT_TRUE(invoke("choose_code_publication_source"));
    backend().queue_file_dialog_answer(std::vector<std::string>{key.string()});
    EXPECT_TRUE(invoke("choose_code_publication_key"));
  }

  // Starts a job for the project of `kind` written under `name`; its snapshot or the refusal.
  Answer start(const publication::PreparePublication& request) {
    // The command expects its argument under the name `request`, so the publication request is
    // nested one level down rather than sent as the whole argument object.
    json::Value args = json::Object{};
    args.set("request", json::to_value(request));
    return invoke("start_code_publication", args);
  }

  // The finished snapshot of the newest publication job.
  package_center::PackageCenterJobSnapshot finished() {
    // The snapshot outlives the polling lambda, which overwrites it on each look. If 30 seconds
    // pass without a final phase, the expectation fails but the last snapshot seen is still
    // returned, so callers check the phase themselves.
    package_center::PackageCenterJobSnapshot snapshot;
    EXPECT_TRUE(package_center::testing::eventually(
        [&] {
          // No job yet counts as not finished, and polling goes on. Because the newest job is read
          // each time, a second start makes this wait for the second job and not return the first
          // one's result.
          auto latest = publication::latest_code_publication_job(*state);
          if (!latest) return false;
          snapshot = *latest;
          return package_center::is_final(snapshot.phase);
        },
        30s));
    return snapshot;
  }

  shell::HeadlessBackend& backend() { return app_.backend(); }

  // Declaration order matters here: the folder comes first, then the tool in it, the state that
  // uses the tool's command, and the application last. Destruction runs the other way, so the
  // application is gone before the folder is removed.
  TempDir temp{"vexo-pub-job"};
  package_center::testing::StandIn tool;
  std::shared_ptr<PackageCenterState> state;

 private:
  testing::HeadlessApp app_;
};

struct Project {
  fs::path root;
  fs::path key;
  publication::PreparePublication request;
};

// Writes a project of `kind` with its key outside the project root, and builds the request a start
// would send for it. Nothing is granted here; tests do that through the pickers or the grant
// lists.
Project write_project(const fs::path& dir, ArtifactKind kind) {
  // The folder names are chosen so that the text of the root is a prefix of the key's path:
  // ".../site" and ".../site-keys/signing.pem". A containment check on bare text would wrongly
  // place the key inside the project.
  Project p{dir / "site", dir / "site-keys" / "signing.pem", {}};
  publication_testing::write_project(kind, p.root);
  write_file(p.key, publication_testing::key_pem());
  // Resolving comes after writing because `fs::canonical` throws for a path that does not exist.
  // The grants and the request then use the same resolved spelling.
  p.root = fs::canonical(p.root);
  p.key = fs::canonical(p.key);
  auto source = publication::inspect_source(p.root);
  // The digest is that of the manifest as it stands now, so a later edit of the manifest makes
  // this request stale.
  p.request = {p.root.string(), source->manifest_digest, p.key.string(),
               publication_testing::publisher_for(kind)};
  return p;
}

TEST(PublicationCommands, PickersGrantWhatTheUserChose) {
  PublicationDesktop desktop;
  auto p = write_project(desktop.temp.path(), ArtifactKind::Library);
  auto& backend = desktop.backend();
  // An empty answer stands for a dismissed dialog. It yields null and not an error, and it grants
  // nothing, as the refused read below shows.
  backend.queue_file_dialog_answer(std::nullopt);
  EXPECT_EQ(desktop.invoke("choose_code_publication_source"), "null");
  backend.queue_file_dialog_answer(std::nullopt);
  EXPECT_EQ(desktop.invoke("choose_code_publication_key"), "null");

  json::Value root = json::Object{};
  root.set("root", p.root.string());
  // The same root is refused here and accepted after the picker has returned it, so the grant
  // alone makes the difference.
  EXPECT_EQ(desktop.invoke("read_code_publication_source", root),
            std::unexpected(std::string(publication::kReadUngrantedText)));

  backend.queue_file_dialog_answer(std::vector<std::string>{p.root.string()});
  auto chosen = desktop.invoke("choose_code_publication_source");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, json::to_compact(*publication::inspect_source(p.root)));
  EXPECT_EQ(desktop.invoke("read_code_publication_source", root), *chosen);

  // The byte 0xff never occurs in UTF-8, so this path cannot be carried as JSON text and the
  // picker command refuses it.
  backend.queue_file_dialog_answer(std::vector<std::string>{p.root.string() + "/\xff"});
  EXPECT_EQ(desktop.invoke("choose_code_publication_source"),
            std::unexpected(std::string(publication::kArtifactPathText)));
  // A chosen link is refused before it is resolved.
  fs::create_symlink(p.key, desktop.temp.path() / "alias.pem");
  backend.queue_file_dialog_answer(
      std::vector<std::string>{(desktop.temp.path() / "alias.pem").string()});
  EXPECT_EQ(desktop.invoke("choose_code_publication_key"),
            std::unexpected(std::string(publication::kKeyFileText)));
  backend.queue_file_dialog_answer(std::vector<std::string>{p.key.string()});
  // The answer is only the key's path as a JSON string; the key's contents do not go back to the
  // caller.
  EXPECT_EQ(desktop.invoke("choose_code_publication_key"), json::to_compact(p.key.string()));

  auto dialogs = backend.file_dialogs();
  // Six dialogs: two dismissed, the project, the malformed path, the link and the key. Reading a
  // source opens none. The assertion stops the test before the indexing below could run past the
  // end.
  ASSERT_EQ(dialogs.size(), 6u);
  EXPECT_EQ(dialogs[0].title, publication::kSourcePickerTitle);
  EXPECT_EQ(dialogs[0].mode, shell::FileDialog::Mode::OpenFolder);
  EXPECT_EQ(dialogs[1].title, publication::kKeyPickerTitle);
  EXPECT_EQ(dialogs[1].mode, shell::FileDialog::Mode::OpenFile);
  EXPECT_EQ(dialogs[1].parent_window, "main");
}

// Calls the planning step directly, without an application or a tool command, since planning
// refuses or accepts a request before anything is run. Grants are added one at a time to show
// which check answers first.
TEST(PublicationJob, StartChecksInOrder) {
  TempDir temp("vexo-pub-start");
  PackageCenterState state({}, temp.path() / "data");
  auto library = write_project(temp.path() / "lib", ArtifactKind::Library);
  auto solution = write_project(temp.path() / "sol", ArtifactKind::Solution);
  // This key lies within the library root. It is approved further down, so its refusal comes from
  // its location and not from a missing grant.
  const auto inner_key = library.root / "keys" / "inner.pem";
  write_file(inner_key, publication_testing::key_pem());
  auto plan = [&](const publication::PreparePublication& request) {
    auto planned = publication::plan_preparation(state, request);
    return planned ? std::string("ok") : planned.error();
  };
  // Neither the project nor the key is granted yet, and the project's refusal is the one reported.
  // Once the project is approved, the key's refusal shows.
  EXPECT_EQ(plan(library.request), publication::kArtifactNotGrantedText);
  ASSERT_TRUE(state.publication_source_grants().approve(library.root));
  ASSERT_TRUE(state.publication_source_grants().approve(solution.root));
  EXPECT_EQ(plan(library.request), publication::kKeyNotGrantedText);
  ASSERT_TRUE(state.publication_key_grants().approve(library.key));
  ASSERT_TRUE(state.publication_key_grants().approve(solution.key));
  ASSERT_TRUE(state.publication_key_grants().approve(fs::canonical(inner_key)));
  EXPECT_EQ(plan(library.request), "ok");  // the key in "site-keys" beside "site"

  // `project` is a reference to one of the two projects above, which outlive the table. `change`
  // spoils one field of an otherwise acceptable request, so the expected text belongs to that
  // field.
  struct Case {
    std::string name;
    const Project& project;
    std::function<void(publication::PreparePublication&)> change;
    std::string_view expected;
  };
  // The link leads to an approved key but is itself never approved. It is refused for being a
  // link, not for lacking a grant.
  fs::create_symlink(library.key, temp.path() / "alias.pem");
  // Flipping the lowest bit of the digest's last character always changes it and keeps the length:
  // '0' becomes '1', 'f' becomes 'g'. The last two rows pin the namespace limit, with 128 bytes
  // accepted and 129 refused.
  const std::vector<Case> cases = {
      {"key inside", library, [&](auto& r) { r.private_key = inner_key.string(); },
       publication::kKeyInsideText},
      {"key link", library, [&](auto& r) { r.private_key = (temp.path() / "alias.pem").string(); },
       publication::kKeyFileText},
      {"stale digest", library, [](auto& r) { r.expected_manifest_digest.back() ^= 1; },
       publication::kManifestChangedText},
      {"library publisher", library, [](auto& r) { r.publisher = ""; },
       publication::kPublisherNotAcceptedText},
      {"no namespace", solution, [](auto& r) { r.publisher.reset(); },
       publication::kPublisherMissingText},
      {"blank namespace", solution, [](auto& r) { r.publisher = "   "; },
       "Package Center publisher namespace is invalid"},
      {"129 bytes", solution, [](auto& r) { r.publisher = std::string(129, 'a'); },
       "Package Center publisher namespace is invalid"},
      {"128 bytes", solution, [](auto& r) { r.publisher = std::string(128, 'a'); }, "ok"},
  };
  for (const auto& c : cases) {
    // Each row changes its own copy, so no change carries over to the next row or to the argument
    // checks after the loop.
    auto request = c.project.request;
    c.change(request);
    EXPECT_EQ(plan(request), c.expected) << c.name;
  }
  auto args = publication::plan_preparation(state, solution.request)->args;
  EXPECT_EQ(args, publication_testing::publish_args(solution.root, solution.key, "acme"));
  // Six arguments are the base command; a publisher would add "--publisher" and its value, making
  // eight as for the Solution above.
  EXPECT_EQ(publication::plan_preparation(state, library.request)->args.size(), 6u);
}

// One application prepares all four kinds in turn, so the history and the tool's records add up
// across the loop and are counted at the end.
TEST(PublicationJob, EveryKindOnTheToolStandIn) {
  PublicationDesktop desktop;
  EXPECT_EQ(desktop.invoke("latest_code_publication_job"), "null");
  for (auto kind : publication_testing::kAllKinds) {
    // Each project gets a folder named after its kind's JSON text, which keeps the four roots and
    // keys apart.
    auto p = write_project(desktop.temp.path() / json::to_value(kind).as_string(), kind);
    desktop.grant(p.root, p.key);
    auto started = desktop.start(p.request);
    ASSERT_TRUE(started) << started.error();
    auto queued = json::read_document<package_center::PackageCenterJobSnapshot>(*started);
    ASSERT_TRUE(queued);
    // The start command answers with the queued snapshot and does not wait for the tool; the
    // result has to be fetched by polling.
    EXPECT_EQ(queued->phase, package_center::PackageCenterJobPhase::Queued);
    EXPECT_TRUE(queued->id.starts_with("publication-"));
    EXPECT_EQ(queued->id.size(), std::string("publication-").size() + 41);

    auto done = desktop.finished();
    ASSERT_EQ(done.phase, package_center::PackageCenterJobPhase::Completed)
        << done.error.value_or("");
    EXPECT_EQ(done.progress_percent, 100);
    EXPECT_EQ(done.message, publication::kCompletedText);
    auto context = json::from_value<publication::PublicationJobContext>(*done.publication);
    ASSERT_TRUE(context);
    ASSERT_TRUE(context->receipt);
    EXPECT_TRUE(context->receipt->saved);

    json::Value digest = json::Object{};
    digest.set("requestDigest", context->receipt->request_digest);
    // Reading by request digest must give back the same JSON as the receipt in the finished job,
    // so the saved record and the job's context agree.
    EXPECT_EQ(desktop.invoke("read_code_publication", digest), json::to_compact(*context->receipt));
  }
  auto page = desktop.invoke("list_code_publications");
  ASSERT_TRUE(page);
  EXPECT_EQ(json::read_document<publication::store::PublicationHistoryPage>(*page)->items.size(),
            4u);
  auto runs = desktop.tool.records();
  ASSERT_EQ(runs.size(), 4u);
  // `kAllKinds` puts the Solution third, hence index 2. Its eight publish arguments, six plus the
  // publisher pair, follow three other entries in the recorded argv.
  EXPECT_EQ(runs[2].find("argv")->as_array().size(), 3u + 8u);  // the Solution's publisher
}

// Each way the tool's dry run or the project can disagree with the rebuild fails the job, and
// the store keeps nothing.
TEST(PublicationJob, InconsistentRunsFailTheJob) {
  struct Case {
    std::string name;
    std::string step;
    std::string expected;  // the job's error, or its prefix for decode failures
  };
  // This digest has the right form, so it gets past the check that stops the upper-case one and is
  // refused only when compared with the rebuilt descriptor.
  const std::string kOther = "sha256:" + std::string(64, '0');
  const std::vector<Case> cases = {
      {"a library with a kind", R"({"receiptPatch":{"kind":"library"}})",
       std::string(publication::kInconsistentReceiptText)},
      {"Prepared", R"({"receiptPatch":{"state":"Prepared"}})",
       std::string(publication::kInconsistentReceiptText)},
      {"upper-case digest",
       R"({"receiptPatch":{"releaseDigest":"sha256:)" + std::string(64, 'A') + R"("}})",
       std::string(publication::kInconsistentReceiptText)},
      {"a submission id", R"({"receiptPatch":{"submissionId":"s-1"}})",
       std::string(publication::kInconsistentReceiptText)},
      {"uploaded", R"({"receiptPatch":{"uploadedObjects":1}})",
       std::string(publication::kInconsistentReceiptText)},
      {"another count", R"({"receiptPatch":{"objectCount":99}})",
       std::string(publication::store::kDescriptorMismatchText)},
      {"another request digest", R"({"receiptPatch":{"requestDigest":")" + kOther + R"("}})",
       std::string(publication::store::kDescriptorMismatchText)},
      {"an extra key", R"({"receiptPatch":{"extra":true}})",
       "Could not decode publication preparation: unknown field `extra`"},
      {"text after the JSON", R"({"appendStdout":" done"})",
       "Could not decode publication preparation: trailing characters"},
      {"the manifest edited during the run", "EDIT",
       std::string(publication::store::kArtifactChangedText)},
  };
  // A new folder and a new application for each row keep jobs, grants and saved records from
  // leaking into the next one.
  for (const auto& c : cases) {
    TempDir dir("vexo-pub-case");
    // The path is worked out before the project exists, because the scenario must be ready when
    // the application is built. It has to match the "site" folder that `write_project` creates.
    const auto manifest = dir.path() / "site" / "vexo-extension.json";
    auto step = c.step;
    if (step == "EDIT") {
      // One more byte in the manifest once the dry run has answered.
      json::Value files = json::Object{};
      // The added newline leaves the manifest valid JSON with the same meaning but different
      // bytes, so only a comparison of bytes or digests can notice the edit.
      files.set(manifest.string(), publication_testing::library_manifest() + "\n");
      json::Value edit = json::Object{};
      edit.set("writeFiles", std::move(files));
      json::Value after = json::Object{};
      after.set("afterReceipt", std::move(edit));
      step = json::write_compact(after);
    }
    PublicationDesktop desktop(R"({"publish":)" + step + "}");
    auto p = write_project(dir.path(), ArtifactKind::Library);
    desktop.grant(p.root, p.key);
    ASSERT_TRUE(desktop.start(p.request)) << c.name;
    auto done = desktop.finished();
    EXPECT_EQ(done.phase, package_center::PackageCenterJobPhase::Failed) << c.name;
    EXPECT_EQ(done.message, "Package operation failed.") << c.name;
    EXPECT_TRUE(done.error && done.error->starts_with(c.expected))
        << c.name << ": " << done.error.value_or("");
    // The store is read straight from the data folder. The page must be readable and empty, so an
    // unreadable store does not pass for an empty one.
    auto page = publication::store::list_saved(desktop.state->app_data_dir(), std::nullopt);
    EXPECT_TRUE(page && page->items.empty()) << c.name;
  }
}

TEST(PublicationJob, CancelledWhileTheToolRunsAndOneAtATime) {
  PublicationDesktop desktop(R"({"publish":{"sleepMs":20000}})");
  auto p = write_project(desktop.temp.path(), ArtifactKind::Template);
  desktop.grant(p.root, p.key);
  auto started = desktop.start(p.request);
  ASSERT_TRUE(started);
  // The second start is refused even though its request is identical and fully granted; one
  // unfinished preparation is enough to block it.
  EXPECT_EQ(desktop.start(p.request),
            std::unexpected(std::string("A publication preparation is already running. Recover "
                                        "its session to inspect or stop it.")));
  auto id = json::read_document<package_center::PackageCenterJobSnapshot>(*started)->id;
  ASSERT_TRUE(package_center::testing::eventually([&] { return !desktop.tool.records().empty(); }));
  json::Value args = json::Object{};
  args.set("id", id);
  EXPECT_TRUE(desktop.invoke("cancel_package_center_job", args));
  auto done = desktop.finished();
  EXPECT_EQ(done.phase, package_center::PackageCenterJobPhase::Cancelled);
  EXPECT_EQ(done.message, "Package operation cancelled.");
  // Cancelling is an outcome of its own and leaves no error text, unlike a failed job.
  EXPECT_EQ(done.error, std::nullopt);
  // Finished: another start is accepted (and stopped the same way).
  started = desktop.start(p.request);
  ASSERT_TRUE(started);
  args.set("id", json::read_document<package_center::PackageCenterJobSnapshot>(*started)->id);
  // Records accumulate across runs, so the second launch is recognised by a count of two; a check
  // for any record would pass at once on the first run's.
  ASSERT_TRUE(
      package_center::testing::eventually([&] { return desktop.tool.records().size() == 2; }));
  EXPECT_TRUE(desktop.invoke("cancel_package_center_job", args));
  EXPECT_EQ(desktop.finished().phase, package_center::PackageCenterJobPhase::Cancelled);
}

}  // namespace
}  // namespace vexo::desktop
