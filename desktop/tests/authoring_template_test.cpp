// Template projects in Code: measuring declared files against the manifest, its bounds and
// link refusals, and the sync that rewrites the manifest only over the version reviewed.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "authoring_desktop.hpp"
#include "package_center/authoring/template.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "vexo/test_support/files.hpp"

namespace vexo::desktop::package_center::authoring::template_project {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using namespace std::chrono_literals;

// Being 64-bit, it makes products such as 64 * kMiB 64-bit too, matching the sizes and budgets
// they are compared with.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Truncates and refills the same file instead of replacing it, so a watch on the path keeps seeing
// it. The temporary stream closes at the end of the statement, so the content is in the file when
// this returns.
void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}


// Reduces a result to one string, so that a success and each refusal text compare in the same way
// and can steer the retry loops of the race tests. A success loses its value: "ok" says only that
// there was no error.
template <class T>
std::string outcome(const TextResult<T>& result) {
  return result ? std::string("ok") : result.error();
}

// Zero-padded to two digits, so index 1 gives files/01.md and the names sort in index order up to
// 99.
std::string file_name(std::size_t i) {
  return fmt::format("files/{:02}.md", i);
}

// A template of `count` small files, protocol /2 with metadata unless `v1`; the canonical root.
fs::path write_template(const fs::path& dir, std::size_t count = 3, bool v1 = false) {
  ns_templates::TemplateManifest manifest;
  manifest.protocol =
      std::string(v1 ? ns_templates::kManifestProtocolV1 : ns_templates::kManifestProtocolV2);
  manifest.coordinate = "template:acme/starter@1.2.3";
  // A /1 manifest is left without metadata, which the edit test relies on when it checks that a
  // sync adds none.
  if (!v1) {
    manifest.metadata = ns_templates::TemplateMetadata{
        "Starter", "A starter", "A starter template.", {"start"}, "general", std::nullopt, "blue"};
  }
  for (std::size_t i = 0; i < count; ++i) {
    // For a one-digit index this is 9 bytes with its line feed, the 9u that the edit test adds up.
    const std::string content = fmt::format("# file {}\n", i);
    // Digest and size come from the very string written below, so a fresh template has no changed
    // files.
    manifest.files.push_back({file_name(i), sha256_digest(content), content.size()});
    write(dir / file_name(i), content);
  }
  // Written through manifest_text, the same form a sync writes, so a later text comparison shows a
  // real change and no mere difference in layout.
  write(dir / kTemplateManifestFile, manifest_text(manifest));
  EXPECT_TRUE(manifest.validate()) << manifest.validate().error().text();
  // The canonical root has no symlinks of its own, so a link met below it is one that a test put
  // there.
  return fs::canonical(dir);
}

// Hashes the manifest as it is on disk at the time of the call. A test that wants an outdated
// review must therefore take the digest before the edit.
std::string manifest_digest(const fs::path& root) {
  return sha256_digest(test_support::read_file(root / kTemplateManifestFile));
}

// Runs both operations over an untouched template: the reports agree, and even Sync leaves the
// manifest with the same bytes.
TEST(TemplateCheck, MatchingFilesChangeNothing) {
  TempDir temp("vexo-template-clean");
  const auto root = write_template(temp.path() / "t");
  const auto before = test_support::read_file(root / kTemplateManifestFile);
  for (auto operation : {TemplateOperation::Check, TemplateOperation::Sync}) {
    auto report = inspect(root, manifest_digest(root), operation);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->coordinate, "template:acme/starter@1.2.3");
    EXPECT_EQ(report->files, 3u);
    EXPECT_TRUE(report->changed.empty());
    EXPECT_EQ(report->manifest,
              (SourceFile{std::string(kTemplateManifestFile), before, sha256_digest(before)}));
  }
  EXPECT_EQ(test_support::read_file(root / kTemplateManifestFile), before);
  // The digest of some other text stands for a review of a different version. It is refused
  // although the files themselves match.
  EXPECT_EQ(outcome(inspect(root, sha256_digest("other"), TemplateOperation::Check)),
            kManifestChangedText);
}

// Goes through the whole cycle for both protocols: edit a file, list it with Check, rewrite the
// manifest with Sync, and check again to find nothing left.
TEST(TemplateCheck, AnEditedFileIsListedThenRewritten) {
  for (bool v1 : {false, true}) {
    TempDir temp("vexo-template-edit");
    const auto root = write_template(temp.path() / "t", 3, v1);
    const auto before = test_support::read_file(root / kTemplateManifestFile);
    // The new content is 18 bytes where the manifest declares 9, so both size and digest differ
    // from the declaration.
    write(root / file_name(1), "edited and longer\n");

    auto checked = inspect(root, manifest_digest(root), TemplateOperation::Check);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->changed, std::vector<std::string>{file_name(1)});
    // Measured sizes, not declared ones.
    EXPECT_EQ(checked->bytes, 9u + 18u + 9u);
    // Check reports the difference but must leave the manifest alone; the same digest is still
    // accepted by the Sync that follows.
    EXPECT_EQ(test_support::read_file(root / kTemplateManifestFile), before);

    auto synced = inspect(root, manifest_digest(root), TemplateOperation::Sync);
    ASSERT_TRUE(synced) << synced.error();
    // The list names what differed before the rewrite, so a Sync that has just repaired the
    // manifest still reports the file.
    EXPECT_EQ(synced->changed, checked->changed);
    const auto after = test_support::read_file(root / kTemplateManifestFile);
    EXPECT_EQ(synced->manifest.text, after);
    EXPECT_EQ(synced->manifest.digest, sha256_digest(after));
    // Parsing the written text back shows that the new size and digest landed in the entry of the
    // edited file, index 1.
    auto rewritten = ns_templates::TemplateManifest::from_json(after);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->files[1].size, 18u);
    EXPECT_EQ(rewritten->files[1].digest, sha256_digest("edited and longer\n"));
    // Protocol /1 gains no metadata; the text is the pretty form with one final line feed.
    EXPECT_EQ(after.find("\"metadata\"") == std::string::npos, v1) << after;
    // Formatting the parsed manifest again gives the same bytes, so the written form is stable and
    // a later sync does not alter the layout.
    EXPECT_EQ(after, manifest_text(*rewritten));
    EXPECT_TRUE(after.ends_with("]\n}\n")) << after;
    EXPECT_NE(after.find("\n  \"files\": [\n    {\n      \"path\": \"files/00.md\",\n"),
              std::string::npos)
        << after;

    // The digest is computed anew because the sync changed the manifest; the one used above now
    // belongs to an old version and would be refused.
    auto again = inspect(root, manifest_digest(root), TemplateOperation::Check);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->changed.empty());
  }
}

// Calls file_identity directly and rebuilds the tree step by step, so each block depends on the
// state that the one before it leaves.
TEST(TemplateCheck, LinksDirectoriesAndEmptyFilesAreRefused) {
  TempDir temp("vexo-template-kinds");
  const auto root = write_template(temp.path() / "t");
  const auto path = file_name(0);
  const auto budget = ns_templates::kTemplateUniqueMaxBytes;
  // Holds the same text as file 0, so the refusal of a link to it comes from the link and not from
  // a difference in content.
  write(temp.path() / "outside.md", "# file 0\n");

  fs::remove(root / path);
  fs::create_symlink(temp.path() / "outside.md", root / path);
  EXPECT_EQ(outcome(file_identity(root, path, budget)),
            "Template file paths cannot contain symlinks: " + path);
  // Now the last component is a regular file and a parent directory is the link, which shows that
  // the whole path below the root is examined.
  fs::rename(root / "files", temp.path() / "real-files");
  fs::create_directory_symlink(temp.path() / "real-files", root / "files");
  EXPECT_EQ(outcome(file_identity(root, file_name(1), budget)),
            "Template file paths cannot contain symlinks: " + file_name(1));
  // Removing the link leaves its target alone. The next line then creates a real files directory
  // with a directory named 00.md in it, so the path exists but is no regular file.
  fs::remove(root / "files");
  fs::create_directories(root / path);
  EXPECT_EQ(outcome(file_identity(root, path, budget)),
            "Template content must be a regular file: " + path);
  fs::remove(root / path);
  write(root / path, "");
  EXPECT_EQ(outcome(file_identity(root, path, budget)),
            "Template file is empty, non-regular or exceeds its byte budget: " + path);
  // The rebuilt files directory holds just file 0, so file 1 is missing. The text is then the path
  // with the system's own error.
  EXPECT_EQ(outcome(file_identity(root, file_name(1), budget)),
            file_name(1) + ": No such file or directory (os error 2)");
  // The path leads from the root to outside.md, which does exist, so the refusal cannot come from
  // a missing file. Its wording is left open.
  EXPECT_NE(outcome(file_identity(root, "../outside.md", budget)), "ok");
}

// Checks the limit for one file at its exact edge, then the budget shared by the whole template.
TEST(TemplateCheck, SixtyFourMebibytesAndTheTotalBudget) {
  TempDir temp("vexo-template-size");
  const auto root = write_template(temp.path() / "t", 5);
  const auto path = file_name(0);
  // Growing a file with resize_file fills it with zeros, which most Linux file systems keep as a
  // hole, so the large sizes here cost little disk space.
  fs::resize_file(root / path, 64 * kMiB);
  auto exact = file_identity(root, path, ns_templates::kTemplateUniqueMaxBytes);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size, 64 * kMiB);
  // The budget is inclusive: 64 MiB passes under a budget of 64 MiB and is refused under one that
  // is a byte smaller.
  EXPECT_EQ(outcome(file_identity(root, path, 64 * kMiB - 1)),
            "Template file is empty, non-regular or exceeds its byte budget: " + path);
  fs::resize_file(root / path, 64 * kMiB + 1);
  EXPECT_EQ(outcome(file_identity(root, path, ns_templates::kTemplateUniqueMaxBytes)),
            "Template file is empty, non-regular or exceeds its byte budget: " + path);

  // Five files grown to 60 MiB: only 16 MiB of the 256 MiB remain for the fifth.
  for (std::size_t i = 0; i < 5; ++i) fs::resize_file(root / file_name(i), 60 * kMiB);
  // The first four files use 240 MiB, so the fifth is the one named. The manifest still declares 9
  // bytes for each file, so the budget must count measured sizes.
  EXPECT_EQ(outcome(inspect(root, manifest_digest(root), TemplateOperation::Check)),
            "Template file is empty, non-regular or exceeds its byte budget: " + file_name(4));
}

// Edits the manifest while a sync is measuring and expects the sync to give way to the edit.
TEST(TemplateCheck, AManifestEditedDuringASyncKeepsTheEdit) {
  TempDir temp("vexo-template-race");
  const auto root = write_template(temp.path() / "t", 3);
  // Large files keep the measurement busy long enough for the edit to land inside it.
  for (std::size_t i = 0; i < 3; ++i) fs::resize_file(root / file_name(i), 48 * kMiB);
  const auto reviewed = test_support::read_file(root / kTemplateManifestFile);
  // Trailing white space leaves the JSON meaning the same but changes the digest, so the
  // comparison has to be on bytes.
  const auto edited = reviewed + " \n";
  std::string result;
  for (int attempt = 0; attempt < 5 && result != kChangedBeforeText; ++attempt) {
    // Puts the reviewed text back, because an earlier attempt may have left the edit or a
    // synchronized manifest behind.
    write(root / kTemplateManifestFile, reviewed);
    std::thread editor([&] {
      // An edit that lands before the manifest is first read, or after it is rewritten, gives
      // another result, and the loop tries again.
      std::this_thread::sleep_for(20ms);
      write(root / kTemplateManifestFile, edited);
    });
    result = outcome(inspect(root, sha256_digest(reviewed), TemplateOperation::Sync));
    // Joined in each attempt, so the edit is complete before the next one restores the file or the
    // last lines read it.
    editor.join();
  }
  EXPECT_EQ(result, kChangedBeforeText);
  EXPECT_EQ(test_support::read_file(root / kTemplateManifestFile), edited);
}

// Runs `action` once, from a thread of its own, on the first inotify event of `mask` on
// `path`: a change that lands inside the window that an inspection guards.
class OnFirstEvent {
 public:
  // The watch is in place before the constructor returns, so an event caused by the caller's next
  // statement is queued even if the thread has not started to poll.
  OnFirstEvent(const fs::path& path, std::uint32_t mask, std::function<void()> action)
      : inotify_(::inotify_init1(IN_CLOEXEC)), stop_(::eventfd(0, EFD_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(inotify_, path.c_str(), mask), 0) << path;
    thread_ = std::thread([this, action = std::move(action)] {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      // A signal can interrupt poll without an event, and the wait then starts over.
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      // The event decides, even if the stop descriptor is ready too. With the stop alone the
      // action is skipped. The thread ends after this line, so the action runs at most once.
      if ((fds[0].revents & POLLIN) != 0) action();
    });
  }
  // Wakes a thread that saw no event and waits for an action already running. The descriptors are
  // closed after the join, since the thread polls them until then.
  ~OnFirstEvent() {
    const std::uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(inotify_);
    ::close(stop_);
  }
  // The thread holds this object's address and the object owns two descriptors, so a copy would
  // close them twice.
  OnFirstEvent(const OnFirstEvent&) = delete;
  OnFirstEvent& operator=(const OnFirstEvent&) = delete;

 private:
  int inotify_;
  int stop_;
  // Started in the constructor's body, after both descriptors that it polls have been set.
  std::thread thread_;
};

// Each change below lands while a 32 MiB file is still being hashed, long before the step that
// catches it. A watcher that the machine stalls for that whole time loses the race; that run
// is repeated on a fresh project.
constexpr int kRaceAttempts = 10;

// Two files, the second 32 MiB and no longer what the manifest declares.
fs::path race_template(const fs::path& dir) {
  // File 0 keeps its declared content, so its reading ends early, and file 1 supplies both the
  // long hashing time and a difference for Sync to write.
  const auto root = write_template(dir, 2);
  fs::resize_file(root / file_name(1), 32 * kMiB);
  return root;
}

// Changes a file that was already measured; the sync must notice before it writes a manifest with
// the old digest.
TEST(TemplateCheck, AFileChangedBeforeTheRewriteStopsTheSync) {
  const auto expected =
      "Template file changed during synchronization: " + file_name(0) + ". Run again.";
  std::string result;
  for (int attempt = 0; attempt < kRaceAttempts && result != expected; ++attempt) {
    TempDir temp("vexo-template-sync-race");
    const auto root = race_template(temp.path() / "t");
    const auto reviewed = test_support::read_file(root / kTemplateManifestFile);
    {
      // This event comes when a file opened for reading is closed, here when the inspection is
      // done with file 0. The edit itself opens for writing, so its close is a different event.
      OnFirstEvent edit(root / file_name(0), IN_CLOSE_NOWRITE,
                        [&] { write(root / file_name(0), "# file 0, edited\n"); });
      result = outcome(inspect(root, sha256_digest(reviewed), TemplateOperation::Sync));
    }
    // Checked just for the attempt that won the race, since a sync that missed the edit may have
    // rewritten the manifest.
    if (result == expected) {
      EXPECT_EQ(test_support::read_file(root / kTemplateManifestFile), reviewed);
    }
  }
  EXPECT_EQ(result, expected);
}

// Check writes nothing, yet it must not report on a manifest that was replaced while it measured
// the files.
TEST(TemplateCheck, AManifestEditedDuringACheckIsCaught) {
  std::string result;
  for (int attempt = 0; attempt < kRaceAttempts && result != kManifestChangedDuringText;
       ++attempt) {
    TempDir temp("vexo-template-check-race");
    const auto root = race_template(temp.path() / "t");
    const auto reviewed = test_support::read_file(root / kTemplateManifestFile);
    {
      // The watch is on a file and the edit goes to the manifest: the files are known from the
      // manifest, so once file 0 closes the manifest has been read.
      OnFirstEvent edit(root / file_name(0), IN_CLOSE_NOWRITE,
                        [&] { write(root / kTemplateManifestFile, reviewed + " \n"); });
      result = outcome(inspect(root, sha256_digest(reviewed), TemplateOperation::Check));
    }
  }
  EXPECT_EQ(result, kManifestChangedDuringText);
}

// Shows that the budget also holds for the bytes read, not just for the size found at opening.
TEST(TemplateCheck, AFileThatGrowsWhileItIsReadIsRefused) {
  const auto expected = "Template file grew beyond its byte budget: " + file_name(0);
  std::string result;
  for (int attempt = 0; attempt < kRaceAttempts && result != expected; ++attempt) {
    TempDir temp("vexo-template-growth");
    const auto root = write_template(temp.path() / "t", 1);
    fs::resize_file(root / file_name(0), 32 * kMiB);
    {
      // Exactly its budget when it is opened, one byte more once its first bytes are read.
      OnFirstEvent grow(root / file_name(0), IN_ACCESS, [&] {
        // Appending keeps the 32 MiB in place and adds one byte, which is all it takes to pass the
        // budget given below.
        std::ofstream(root / file_name(0), std::ios::binary | std::ios::app) << 'x';
      });
      result = outcome(file_identity(root, file_name(0), 32 * kMiB));
    }
  }
  EXPECT_EQ(result, expected);
}

// Takes one command through its refusals: a project not yet chosen, a project without a template
// manifest, and a pending relaunch.
TEST(TemplateCheck, TheCommandNeedsAGrantedTemplateProject) {
  desktop::testing::AuthoringDesktop desktop;
  const auto root = write_template(desktop.temp.path() / "t");
  json::Value args = json::Object{};
  args.set("request", json::to_value(TemplateRequest{root.string(), manifest_digest(root),
                                                     TemplateOperation::Sync}));
  EXPECT_EQ(desktop.invoke("inspect_code_template_project", args),
            std::unexpected(std::string(kNotGrantedText)));
  ASSERT_TRUE(desktop.choose(root));
  auto report = desktop.invoke("inspect_code_template_project", args);
  ASSERT_TRUE(report) << report.error();
  // The files match their manifest, so a second sync changes nothing and its report can serve as
  // the expected answer.
  EXPECT_EQ(*report,
            json::to_compact(*inspect(root, manifest_digest(root), TemplateOperation::Sync)));

  // A library project is no template.
  const auto library = desktop.temp.path() / "lib";
  write(library / "vexo-extension.json", "{}");
  ASSERT_TRUE(desktop.choose(library));
  // The digest is the right one for the library's manifest, so the refusal is about the kind of
  // project and not about an outdated review.
  args.set("request",
           json::to_value(TemplateRequest{fs::canonical(library).string(), sha256_digest("{}"),
                                          TemplateOperation::Check}));
  EXPECT_EQ(desktop.invoke("inspect_code_template_project", args),
            std::unexpected(std::string(kNotTemplateText)));

  // The same arguments were just refused as no template. A different text now shows that the
  // pending relaunch is tested before the project.
  desktop.state->set_relaunch_flag();
  EXPECT_EQ(desktop.invoke("inspect_code_template_project", args),
            std::unexpected(std::string(kRelaunchRefusalText)));
}

}  // namespace
}  // namespace vexo::desktop::package_center::authoring::template_project
