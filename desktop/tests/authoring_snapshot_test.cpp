// Development workspace snapshots of library projects on the vexoctl stand-in: staging, the
// artifact path guard, the limits, reuse with only a check run, and the faults that must leave
// no workspace behind.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "authoring_workspace.hpp"
#include "held_turn.hpp"
#include "package_center/authoring/snapshot.hpp"
#include "package_center/workspace.hpp"
#include "publication_fixtures.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/system_error.hpp"

namespace vexo::desktop::package_center::authoring {
namespace {

namespace fs = std::filesystem;
using publication_testing::write_file;
using namespace authoring::testing;
using namespace std::chrono_literals;

TEST(Snapshot, StagesVerifiesPreservesAndApprovesThenReusesWithOnlyACheck) {
  WorkspaceDesktop desktop;
  // The list repeats one path, spells another with a doubled slash and names an empty file. The
  // staged tree checked below must then hold s.luau, t.luau under its plain path and a file of
  // zero bytes.
  const auto manifest =
      manifest_with({"lib/s.luau", "lib/s.luau", "lib//t.luau", "lib/empty.luau"});
  const auto root = desktop.open_library(manifest);
  write_file(root / "lib/t.luau", "t");
  write_file(root / "lib/empty.luau", "");
  const auto digest = digest_of(manifest);
  auto first = desktop.prepare(root, digest);
  ASSERT_TRUE(first) << first.error();
  auto answer = json::read_document<SourceWorkspace>(*first);
  ASSERT_TRUE(answer);
  // The folder is named by the manifest's digest without its algorithm prefix, so the same
  // manifest text leads to the same folder. That is how the second call below finds the first
  // one's workspace.
  const auto workspace = desktop.parent_of(root) / digest.substr(kSha256Prefix.size());
  EXPECT_EQ(*answer, (SourceWorkspace{workspace.string(), "pkg:acme/stats@1.0.0", digest, false,
                                      std::nullopt}));
  // A missing base leaves its key out of the answer altogether; a key holding null would fail
  // here.
  EXPECT_EQ(first->find("\"base\""), std::string::npos);
  const auto source = workspace / ".vexo/packages/source";
  EXPECT_EQ(read_text(source / "vexo-extension.json"), manifest);
  EXPECT_EQ(read_text(source / "lib/s.luau"), publication_testing::kScript);
  EXPECT_EQ(read_text(source / "lib/t.luau"), "t");
  EXPECT_TRUE(fs::is_regular_file(source / "lib/empty.luau"));
  EXPECT_EQ(fs::file_size(source / "lib/empty.luau"), 0u);
  EXPECT_TRUE(desktop.state->require_approved_workspace(workspace));
  // Staging takes place beside the final folder, so a leftover would show up in this count.
  EXPECT_EQ(entries_starting(desktop.parent_of(root), kStagingPrefix), 0u);
  auto runs = desktop.tool_runs();
  // A fresh workspace costs two tool runs in a fixed order: the sync that writes it, then a check
  // of what was written.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].find("--check"), std::string::npos);
  EXPECT_NE(runs[1].find("--check"), std::string::npos);

  auto second = desktop.prepare(root, digest);
  ASSERT_TRUE(second) << second.error();
  // The expected second answer is the first with one flag turned, so path, package and digest must
  // all stay the same.
  answer->reused = true;
  EXPECT_EQ(json::read_document<SourceWorkspace>(*second), *answer);
  runs = desktop.tool_runs();
  // Two runs from the first call and one from the second: reuse skips the writing sync but not the
  // check.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_NE(runs[2].find(fmt::format(R"("sync","{}","--check"])", workspace.string())),
            std::string::npos)
      << runs[2];

  // A preserved workspace that lost its catalog fails every call for its digest.
  fs::remove(workspace / ".vexo" / kCatalogFile);
  // Two rounds, because a call that repaired or removed the broken workspace on its way out would
  // let the next one succeed.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(desktop.prepare(root, digest), std::unexpected(std::string(kCatalogMissingText)));
  }
}

TEST(Snapshot, ArtifactCountIsLimitedBeforeAnythingIsCreated) {
  WorkspaceDesktop desktop;
  std::vector<std::string> paths;
  // Numbers 0 to 256 make 257 paths, one more than the limit.
  for (int i = 0; i < 257; ++i) paths.push_back(fmt::format("lib/{:03}.luau", i));
  // All 257 files exist on disk, so a missing file cannot be what stops the first call.
  for (const auto& path : paths) write_file(desktop.temp.path() / "lib" / path, "x");
  // Dropping the last path leaves 000 to 255, which is exactly 256.
  const std::vector<std::string> allowed(paths.begin(), paths.end() - 1);
  const auto root = desktop.open_library(manifest_with(paths));
  EXPECT_EQ(desktop.prepare(root, digest_of(manifest_with(paths))),
            std::unexpected(std::string(kTooManyArtifactsText)));
  EXPECT_EQ(entries_starting(desktop.parent_of(root), ""), 0u);

  // The manifest is replaced in place, so the next call has to pass the digest of the new text.
  // The old digest would no longer match the file.
  write_file(root / "vexo-extension.json", manifest_with(allowed));
  auto accepted = desktop.prepare(root, digest_of(manifest_with(allowed)));
  ASSERT_TRUE(accepted) << accepted.error();
  // File 255 is the last of the 256 allowed, so finding it shows that the copy did not stop short
  // at the limit.
  EXPECT_TRUE(fs::exists(fs::path(json::read_document<SourceWorkspace>(*accepted)->workspace) /
                         ".vexo/packages/source/lib/255.luau"));
}

// The tool runs in the staging directory, four levels below the test's folder.
constexpr std::string_view kManifestFromStaging = "../../../../lib/vexo-extension.json";

TEST(Snapshot, ChangedManifestsAreRefusedAndLeaveNoWorkspace) {
  const auto manifest = manifest_with({"lib/s.luau"});
  // Repeating a path is allowed, so this is still a usable manifest, but its bytes and therefore
  // its digest differ from the reviewed one.
  const auto edited = manifest_with({"lib/s.luau", "lib/s.luau"});
  WorkspaceDesktop desktop(
      fmt::format(R"({{"package workspace sync":{{"writeFiles":{{"{}":{}}}}}}})",
                  kManifestFromStaging, json::write_compact(json::Value(edited))));
  const auto root = desktop.open_library(manifest);
  // This call must be refused before the tool runs. A sync here would already swap the manifest,
  // and the next call's digest would then fail for the wrong reason.
  EXPECT_EQ(desktop.prepare(root, sha256_digest("reviewed")),
            std::unexpected(std::string(kSourcePackageChangedText)));
  // This digest matches the file when the call starts. The sync then changes the file, so the
  // refusal depends on the manifest being looked at again after the tool has run.
  EXPECT_EQ(desktop.prepare(root, digest_of(manifest)),
            std::unexpected(std::string(kManifestChangedWhileStagingText)));
  // The edited text shows that the sync really ran, and that the refusal did not put the old
  // manifest back over someone else's change.
  EXPECT_EQ(read_text(root / "vexo-extension.json"), edited);
  EXPECT_EQ(entries_starting(desktop.parent_of(root), ""), 0u);
}

TEST(Snapshot, ASecondPackageLeftInTheSnapshotFailsVerification) {
  const auto other = manifest_with({"lib/s.luau"}, "acme/other");
  WorkspaceDesktop desktop(fmt::format(R"({{"package workspace sync":{{"writeFiles":{{)"
                                       R"(".vexo/packages/extra/vexo-extension.json":{}}}}}}})",
                                       json::write_compact(json::Value(other))));
  const auto manifest = manifest_with({"lib/s.luau"});
  const auto root = desktop.open_library(manifest);
  EXPECT_EQ(desktop.prepare(root, digest_of(manifest)),
            std::unexpected(std::string(kPreservedMismatchText)));
  EXPECT_EQ(entries_starting(desktop.parent_of(root), ""), 0u);
}

TEST(Snapshot, ToolFailuresPassTheRunnerTextAndLeaveNoStaging) {
  WorkspaceDesktop desktop(R"({"package workspace sync":{"stderr":["bad package"],"exit":1}})");
  const auto manifest = manifest_with({"lib/s.luau"});
  const auto root = desktop.open_library(manifest);
  auto failed = desktop.prepare(root, digest_of(manifest));
  ASSERT_FALSE(failed);
  // The message must name the action that failed as well as carry what the tool wrote to its error
  // stream, so that a user sees both.
  EXPECT_NE(failed.error().find(kSyncWorkspaceAction), std::string::npos) << failed.error();
  EXPECT_NE(failed.error().find("bad package"), std::string::npos) << failed.error();
  EXPECT_EQ(entries_starting(desktop.parent_of(root), ""), 0u);
}

TEST(Snapshot, ALinkAtTheWorkspaceIsRefused) {
  WorkspaceDesktop desktop;
  const auto manifest = manifest_with({"lib/s.luau"});
  const auto root = desktop.open_library(manifest);
  const auto digest = digest_of(manifest);
  // The parent folder is made ahead of time through the same function whose path the workspace
  // hangs from, so the link sits exactly where the preparation will look.
  auto parent = snapshot_parent(desktop.temp.path() / "data", root);
  ASSERT_TRUE(parent) << parent.error();
  fs::create_directory(desktop.temp.path() / "planted");
  // The link leads to a real, empty directory. A check that followed links would accept it as a
  // directory, so the refusal has to come from looking at the link itself.
  fs::create_directory_symlink(desktop.temp.path() / "planted",
                               *parent / digest.substr(kSha256Prefix.size()));
  EXPECT_EQ(desktop.prepare(root, digest),
            std::unexpected(std::string(
                "Package Center development snapshot must be an unsymlinked directory")));
}

// Preparations that wait for the development workspace preparation's turn, as many as its queue
// holds, hold no place of their way in (each tells it that it waits) and no thread (the other
// calls of Code are answered meanwhile, the tool's among them), and one beyond the bound is refused
// with the reason before the tool runs for it. Once the turn is free each waiting preparation is
// answered as before: the workspace reused.
TEST(Snapshot, PreparationsWaitingForTheirTurnAreBoundedAndHoldNothing) {
  WorkspaceDesktop desktop;
  const auto manifest = manifest_with({"lib/s.luau"});
  const auto root = desktop.open_library(manifest);
  const auto digest = digest_of(manifest);
  // The first call creates the workspace. The one after it already reuses it, and its answer is
  // what each waiting call must return later.
  ASSERT_TRUE(desktop.prepare(root, digest));
  const auto before = desktop.prepare(root, digest);
  ASSERT_TRUE(before) << before.error();
  json::Value prepare = json::Object{};
  prepare.set("request",
              json::to_value(PrepareSourceWorkspace{root.string(), digest, std::nullopt}));
  json::Value read = json::Object{};
  read.set("root", root.string());
  json::Value inspect = read;
  inspect.set("operation", "validate");
  desktop::testing::TurnCallers callers;
  // Declared outside the block below, because these answers arrive only after the held turn has
  // been let go at the block's end.
  std::vector<std::future<Answer>> waiting;
  {
    // Holds the queue's turn for the whole block, so a preparation started in it can wait but not
    // run.
    desktop::testing::HeldTurn turn(desktop.state->development_queue());
    // More than the runtime has task threads and the blocking pool threads together.
    for (std::size_t i = 0; i < kTurnQueueAtMost; ++i) {
      waiting.push_back(desktop.start("prepare_code_source_workspace", prepare, callers.next()));
    }
    // The queue must be known to be full before the extra call starts. Otherwise that call could
    // still find a free place and wait instead of being refused.
    ASSERT_TRUE(turn.awaited_by(kTurnQueueAtMost));
    EXPECT_TRUE(callers.told(kTurnQueueAtMost));
    auto project = desktop.invoke("read_code_source_project", read);
    EXPECT_TRUE(project) << project.error();
    auto report = desktop.invoke("inspect_code_source_project", inspect);
    EXPECT_TRUE(report) << report.error();
    // Taken after the two calls above, so that the later comparison covers the refused call alone
    // and not the tool run of the inspection.
    const auto runs = desktop.tool_runs();
    auto caller = callers.next();
    // Started and waited for with a limit, not invoked directly: a call that was queued by mistake
    // then fails the test instead of blocking it while the turn is held here.
    auto refused = desktop.start("prepare_code_source_workspace", prepare, caller);
    ASSERT_EQ(refused.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(refused.get(),
              std::unexpected(std::string("too many calls are waiting for the development "
                                          "workspace preparation; ask again later")));
    EXPECT_TRUE(caller->refused_unrun());
    EXPECT_EQ(desktop.tool_runs(), runs);
    // The count has not moved, so the refused caller was never told that it waits.
    EXPECT_EQ(callers.told_now(), kTurnQueueAtMost);
    // Still inside the block: with the turn held, not one waiting call may have an answer yet.
    EXPECT_TRUE(std::ranges::none_of(waiting, desktop::testing::is_answered<Answer>));
  }
  for (auto& answer : waiting) {
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(answer.get(), before);
  }
}

// --- The artifact path guard and the byte budget, without the tool ------------------------------

TEST(ArtifactSource, PathsStayInsideTheProjectWithoutLinks) {
  test_support::TempDir temp("vexo-artifacts");
  // The root is resolved first, because accepted results are compared with paths built on it and
  // the temporary folder may itself be reached through a link.
  const auto root = fs::canonical(temp.path());
  write_file(root / "lib/s.luau", "s");
  // This folder lies inside the project despite its name. The link cases are therefore refused for
  // being links, not because their target leaves the project.
  write_file(root / "outside/secret", "secret");
  fs::create_directory_symlink(root / "outside", root / "linked");
  fs::create_symlink(root / "outside/secret", root / "lib/link.luau");
  // Opening a pipe for reading can block until a writer appears, so the guard has to turn it away
  // by its type.
  ASSERT_EQ(::mkfifo((root / "lib/fifo").c_str(), 0600), 0);
  struct Case {
    std::string_view path;
    std::string_view expected;  // empty: accepted
  };
  // These strings must outlive the table, since its cases hold only views of them.
  const std::string missing = os_error_text(ENOENT);
  const std::string not_directory = os_error_text(ENOTDIR);
  // A dot, a doubled slash or a trailing slash is accepted after the first name, but a leading dot
  // is not: lib/./s.luau passes and ./lib/s.luau is refused. Going up is refused even when the
  // path comes back, as in lib/../lib/s.luau. The last two rows pass on the system's own error
  // texts.
  for (const auto& c : std::initializer_list<Case>{
           {"lib/s.luau", ""},
           {"lib/./s.luau", ""},
           {"lib//s.luau", ""},
           {"lib/s.luau/", ""},
           {"", kArtifactRelativeText},
           {"lib\\s.luau", kArtifactRelativeText},
           {"/etc/passwd", kArtifactInsideText},
           {"../s.luau", kArtifactInsideText},
           {"./lib/s.luau", kArtifactInsideText},
           {"lib/../lib/s.luau", kArtifactInsideText},
           {"linked/secret", kArtifactSymlinkText},
           {"lib/link.luau", kArtifactSymlinkText},
           {"lib", kArtifactRegularText},
           {"lib/fifo", kArtifactRegularText},
           {"lib/none.luau", missing},
           {"lib/s.luau/x", not_directory},
       }) {
    auto found = artifact_source(root, c.path);
    if (c.expected.empty()) {
      ASSERT_TRUE(found) << c.path << ": " << found.error();
      // Paths compare name by name without being tidied, so for lib/./s.luau the result must still
      // contain the dot. The guard returns the path as it was spelled, under the root.
      EXPECT_EQ(*found, root / c.path);
    } else {
      EXPECT_EQ(found, std::unexpected(std::string(c.expected))) << c.path;
    }
  }
}

TEST(StageSnapshot, TwoGibibytesOfArtifactsAreTheLimit) {
  test_support::TempDir temp("vexo-stage");
  const auto root = fs::canonical(temp.path()) / "project";
  const auto parent = fs::canonical(temp.path());
  fs::create_directories(root / "big");
  const auto sparse = [&](std::string_view name, std::uint64_t size) {
    const auto path = root / "big" / name;
    // An empty file is created and then grown to its size, which takes hardly any disk space where
    // the file system supports holes.
    std::ofstream(path).close();
    fs::resize_file(path, size);
  };
  // Two files of this size add up to the limit exactly.
  constexpr std::uint64_t kHalf = kSnapshotMaxBytes / 2;
  sparse("a.bin", kHalf);
  sparse("b.bin", kHalf);
  // The first file is named twice but may count once: three halves would be over the budget and
  // the stage would fail.
  const auto text = manifest_with({"big/a.bin", "big/b.bin", "big/a.bin"});
  {
    // The staged result owns its folder, and leaving this block removes it. The count after the
    // block relies on that.
    auto staged = stage_snapshot(root, parent, text);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(fs::file_size(staged->path() / ".vexo/packages/source/big/b.bin"), kHalf);
    EXPECT_EQ(read_text(staged->path() / ".vexo/packages/source/vexo-extension.json"), text);
  }
  EXPECT_EQ(entries_starting(parent, kStagingPrefix), 0u);
  // One half plus one half plus one byte is a single byte over the limit.
  sparse("b.bin", kHalf + 1);
  EXPECT_EQ(stage_snapshot(root, parent, text).error(), kArtifactsTooLargeText);
  // A refused stage must also clear away whatever it had already created.
  EXPECT_EQ(entries_starting(parent, kStagingPrefix), 0u);
}

}  // namespace
}  // namespace vexo::desktop::package_center::authoring
