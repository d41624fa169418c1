// Source projects of Code: the path guard, the bounded inventory, digest-guarded reads and
// saves, the grants, and the four commands on a headless desktop.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "authoring_desktop.hpp"
#include "package_center/authoring/source_project.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "vexo/test_support/files.hpp"

namespace vexo::desktop::package_center::authoring {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Replaces the whole file and makes missing folders on the way, so a test can name a nested path
// directly.
void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary that closes at the end of this statement, so the content has been
  // handed to the system before the caller's next step reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Turns success and failure into one string, so a table can hold the expected outcome of either
// kind in a single column.
template <class T>
std::string outcome(const TextResult<T>& result) {
  return result ? std::string("ok") : result.error();
}

// A library project: its manifest and a few files of each kind the rules tell apart.
fs::path write_project(const fs::path& dir) {
  write(dir / "vexo-extension.json", R"({"name":"acme/stats","version":"1.0.0"})");
  // The only file in docs. Later tests count the entries of that folder to find leftover drafts,
  // so adding another here would break them.
  write(dir / "docs/guide.md", "# guide\n");
  write(dir / "src/lib.rs", "fn main() {}\n");
  write(dir / "Makefile", "all:\n");
  write(dir / "README.MD", "readme\n");
  write(dir / ".env", "SECRET=1\n");
  write(dir / ".github/ci.yml", "on: push\n");
  write(dir / "node_modules/x.js", "x\n");
  write(dir / "target/out.rs", "x\n");
  write(dir / "notes.txt", "x\n");
  // On this platform a backslash is an ordinary character in a name: this is one file in the
  // project's top folder, not b.md inside a folder a.
  write(dir / "a\\b.md", "backslash\n");
  // A folder whose name ends like an editable file, so that a check of the name alone would let it
  // through.
  fs::create_directories(dir / "folder.md");
  // Both links lead to places inside the project, so refusing them is about the link and not about
  // where it ends.
  fs::create_directory_symlink(dir / "docs", dir / "linked");
  fs::create_symlink(dir / "docs/guide.md", dir / "link.md");
  return fs::canonical(dir);
}

TEST(SourcePathGuard, TableOfPaths) {
  TempDir temp("vexo-authoring-guard");
  const auto root = write_project(temp.path() / "project");
  const std::string missing = "Open source file: No such file or directory (os error 2)";
  struct Case {
    std::string path;
    std::string expected;  // "ok" for the guide
  };
  // The expected texts also fix the order of the checks. The path .. fails on its name before its
  // direction is considered, while ../guide.md has an editable name and is refused for leaving the
  // project. The long name has 4,094 letters plus .md, 4,097 bytes in all, and is refused with the
  // same text as a backslash, not with a system error.
  const std::vector<Case> cases = {
      {"docs/guide.md", "ok"},
      {"docs/./guide.md", "ok"},
      {"docs//guide.md", "ok"},
      {"./docs/guide.md", std::string(kOutsideProjectText)},
      {"docs/../guide.md", std::string(kOutsideProjectText)},
      {"/etc/guide.md", std::string(kOutsideProjectText)},
      {"..", std::string(kNotEditableText)},
      {"../guide.md", std::string(kOutsideProjectText)},
      {".env", std::string(kNotEditableText)},
      {"Makefile", std::string(kNotEditableText)},
      {"README.MD", std::string(kNotEditableText)},
      {"notes.txt", std::string(kNotEditableText)},
      {".github/ci.yml", std::string(kExcludedText)},
      {"node_modules/x.js", std::string(kExcludedText)},
      {"target/out.rs", std::string(kExcludedText)},
      {"linked/guide.md", std::string(kSymlinkText)},
      {"link.md", std::string(kSymlinkText)},
      {"a\\b.md", std::string(kChooseSourceFileText)},
      {"", std::string(kChooseSourceFileText)},
      {std::string(4094, 'a') + ".md", std::string(kChooseSourceFileText)},
      {"missing.md", missing},
      {"missing/guide.md", missing},
      {"folder.md", std::string(kNotRegularText)},
      {"docs/guide.md/x.md", "Not a directory (os error 20)"},
      {"docs/\xff.md", std::string(kNotUtf8PathText)},
  };
  for (const auto& c : cases) {
    auto path = source_path(root, c.path);
    EXPECT_EQ(outcome(path), c.expected) << c.path;
    if (path) {
      // All accepted spellings must come back as one tidy path: docs/./guide.md loses its dot. The
      // artifact guard differs here, as it keeps the spelling it was given.
      EXPECT_EQ(*path, root / "docs/guide.md") << c.path;
    }
  }
}

TEST(SourcePathGuard, EditableAndExcludedNames) {
  // Only the last suffix decides, and folders before the name do not matter: dir/x.tar.md passes
  // because of its .md.
  for (std::string_view name :
       {"a.c",   "a.h",    "x.gs",   "x.rs",   "x.go",   "x.jl",   "x.py",   "x.ts",        "x.js",
        "x.md",  "x.yml",  "x.lua",  "x.cpp",  "x.hpp",  "x.zig",  "x.tsx",  "x.jsx",       "x.css",
        "x.wit", "x.vexo", "x.yaml", "x.luau", "x.json", "x.toml", "x.html", "dir/x.tar.md"}) {
    EXPECT_TRUE(editable(name)) << name;
  }
  // Suffixes are compared with their case, so x.RS fails although x.rs passes. A leading dot
  // starts a hidden name and not a suffix, which is why .md alone has none.
  for (std::string_view name : {"x.RS", "x.gz", "x.txt", "Makefile", ".env", ".md", "x.", "x"}) {
    EXPECT_FALSE(editable(name)) << name;
  }
  for (std::string_view name :
       {".git", "dist", "build", "target", "vendor", "__pycache__", "node_modules"}) {
    EXPECT_TRUE(excluded(name)) << name;
  }
  // Folder names are compared with their case too: build is excluded, Build is not.
  EXPECT_FALSE(excluded("Build"));
  EXPECT_FALSE(excluded("src"));
}

TEST(SourceInventory, ListsEditableFilesSortedAndSkipsTheRest) {
  TempDir temp("vexo-authoring-inventory");
  const auto root = write_project(temp.path() / "project");
  auto project = inventory(root);
  ASSERT_TRUE(project) << project.error();
  EXPECT_EQ(project->root, root.string());
  EXPECT_EQ(project->kind, publication::ArtifactKind::Library);
  EXPECT_EQ(project->manifest, "vexo-extension.json");
  // Links, hidden and generated folders, other types, and a name holding a backslash (which
  // the page would read as a folder) are left out.
  EXPECT_EQ(project->files,
            (std::vector<std::string>{"docs/guide.md", "src/lib.rs", "vexo-extension.json"}));
  // No development job has been started for this root, so there is none to show.
  EXPECT_EQ(project->job, std::nullopt);
}

TEST(SourceInventory, ManifestMustBeReadable) {
  TempDir temp("vexo-authoring-manifest");
  const auto root = fs::canonical(temp.path());
  EXPECT_EQ(outcome(inventory(root)), publication::kNoSingleManifestText);
  // Nothing but spaces, one byte over the limit. The size is what must be reported, not that the
  // text is no JSON.
  write(root / "vexo-extension.json", std::string(kSourceFileMaxBytes + 1, ' '));
  EXPECT_EQ(outcome(inventory(root)), kFileTooLargeText);
  // The byte 0xFF cannot occur in UTF-8 text.
  write(root / "vexo-extension.json", "\xff");
  EXPECT_EQ(outcome(inventory(root)), kNotUtf8FileText);
  // The old manifest has to go first, because a link cannot be created over an existing name.
  fs::remove(root / "vexo-extension.json");
  write(root / "real.json", "{}");
  // The target is a small, readable file in the same folder, so the link itself is the one thing
  // left to refuse.
  fs::create_symlink(root / "real.json", root / "vexo-extension.json");
  EXPECT_EQ(outcome(inventory(root)), kSymlinkText);
}

TEST(SourceInventory, BoundsAtTheirLimitAndOneBeyond) {
  {
    // Hidden entries count: the manifest and 4,095 hidden files make 4,096 entries.
    TempDir temp("vexo-authoring-entries");
    const auto root = fs::canonical(temp.path());
    write(root / "vexo-extension.json", "{}");
    // Hidden files are counted as entries but not listed. This reaches the entry limit while the
    // inventory holds a single file, far from the limit on listed files.
    for (int i = 0; i < 4095; ++i) write(root / fmt::format(".h{}", i), "");
    EXPECT_EQ(outcome(inventory(root)), "ok");
    write(root / ".one-more", "");
    EXPECT_EQ(outcome(inventory(root)), kTooManyEntriesText);
  }
  {
    // The manifest is one of the 512 listed files.
    TempDir temp("vexo-authoring-files");
    const auto root = fs::canonical(temp.path());
    write(root / "vexo-extension.json", "{}");
    // 511 files and the manifest make 512. The folder s adds one more entry, which stays well
    // below the entry limit.
    for (int i = 0; i < 511; ++i) write(root / fmt::format("s/f{}.md", i), "");
    auto project = inventory(root);
    ASSERT_TRUE(project) << project.error();
    EXPECT_EQ(project->files.size(), 512u);
    write(root / "s/one-more.md", "");
    EXPECT_EQ(outcome(inventory(root)), kTooManyFilesText);
  }
  {
    TempDir temp("vexo-authoring-depth");
    const auto root = fs::canonical(temp.path());
    write(root / "vexo-extension.json", "{}");
    fs::path deep = root;
    // Builds d1/d2 and so on down to d8, eight folders below the root, which is the deepest level
    // still accepted.
    for (int i = 1; i <= 8; ++i) deep /= fmt::format("d{}", i);
    write(deep / "deep.md", "");
    auto project = inventory(root);
    ASSERT_TRUE(project) << project.error();
    // The list is sorted, so the path starting with d1 comes before the manifest.
    EXPECT_EQ(project->files.front(), "d1/d2/d3/d4/d5/d6/d7/d8/deep.md");
    // An empty ninth folder is enough for the refusal; no file has to lie in it.
    fs::create_directory(deep / "d9");
    EXPECT_EQ(outcome(inventory(root)), kTooDeepText);
  }
}

TEST(SourceFiles, OneMebibyteIsReadAndSavedOneByteMoreIsNot) {
  TempDir temp("vexo-authoring-size");
  const auto root = write_project(temp.path() / "project");
  // Exactly as long as the limit allows, in plain letters so that bytes and characters are the
  // same number.
  const std::string exact(kSourceFileMaxBytes, 'a');
  write(root / "big.md", exact);
  ::chmod((root / "big.md").c_str(), 0640);
  auto read = read_file(root, "big.md");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->digest, sha256_digest(exact));

  // The same text saved again rewrites the file, keeps its mode and answers the same digest.
  auto saved = save_file(root, {root.string(), "big.md", exact, read->digest});
  ASSERT_TRUE(saved) << saved.error();
  // Compares path, text and digest together, so a save answers just what a read of the same file
  // would.
  EXPECT_EQ(*saved, *read);
  struct stat status {};
  ASSERT_EQ(::stat((root / "big.md").c_str(), &status), 0);
  // The mask drops the file type bits and keeps the permissions. A save that replaces the file by
  // a new one must carry the mode over, or 0640 would turn into whatever a new file gets.
  EXPECT_EQ(status.st_mode & 07777, 0640u);

  // The digest still matches the file on disk, so the extra byte is the sole reason for the
  // refusal.
  EXPECT_EQ(outcome(save_file(root, {root.string(), "big.md", exact + "a", read->digest})),
            kFileTooLargeText);
  // The file can also outgrow the limit outside the editor, so reading applies the same bound.
  write(root / "big.md", exact + "a");
  EXPECT_EQ(outcome(read_file(root, "big.md")), kFileTooLargeText);
  // The first byte announces a two-byte character, but the second is an ordinary bracket and
  // cannot continue it.
  write(root / "bad.md", "\xc3\x28");
  EXPECT_EQ(outcome(read_file(root, "bad.md")), kNotUtf8FileText);
}

TEST(SourceFiles, SavesNeverCreateFilesOrOverwriteAChangedOne) {
  TempDir temp("vexo-authoring-save");
  const auto root = write_project(temp.path() / "project");
  auto read = read_file(root, "docs/guide.md");
  ASSERT_TRUE(read);
  // A digest taken from another existing file does not help: the target must be there before a
  // save will touch it.
  EXPECT_EQ(outcome(save_file(root, {root.string(), "docs/new.md", "x", read->digest})),
            "Open source file: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(root / "docs/new.md"));

  // Two saves loaded from the same disk version: the second finds the first's text on disk.
  EXPECT_EQ(outcome(save_file(root, {root.string(), "docs/guide.md", "first", read->digest})),
            "ok");
  // This save still carries the digest of the text loaded at the start, while the disk now holds
  // the first save's text. Without the comparison the first edit would be lost silently.
  EXPECT_EQ(outcome(save_file(root, {root.string(), "docs/guide.md", "second", read->digest})),
            kChangedBeforeText);
  EXPECT_EQ(test_support::read_file(root / "docs/guide.md"), "first");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "docs"), fs::directory_iterator()), 1);
}

TEST(SourceFiles, AChangeWhileTheDraftIsWrittenIsNeverOverwritten) {
  TempDir temp("vexo-authoring-race");
  const auto root = write_project(temp.path() / "project");
  const auto target = root / "docs/guide.md";
  const std::string original = "original\n";
  write(target, original);
  const auto digest = sha256_digest(original);

  // Another program replaces the file as soon as a save starts writing its draft beside it (the
  // draft's creation in the folder is what it watches for), so that the change falls between the
  // save's two checks however fast or slow the disk is. Every save either wins, having seen the
  // original both times, or refuses with one of the two messages and leaves the other text there.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Non-blocking, so a read with no event waiting returns at once and cannot keep the other thread
  // from noticing the stop flag.
  ASSERT_GE(watch, 0);
  // The watch is in place before the thread and the first save start, so no draft goes unseen. It
  // reports creations only: rewriting the existing target or renaming a file over it does not
  // trigger it.
  ASSERT_GE(::inotify_add_watch(watch, (root / "docs").c_str(), IN_CREATE), 0);
  std::atomic<bool> stop{false};
  // The thread must be joined before the test returns, since destroying a running std::thread ends
  // the program. An ASSERT between here and the join would return early, so the loop below uses
  // EXPECT.
  std::thread other([&] {
    // Aligned for the event records the kernel writes into it. Their content is not looked at;
    // that something arrived is enough.
    alignas(inotify_event) char events[4096];
    pollfd ready{watch, POLLIN, 0};
    while (!stop) {
      // Wakes up at least every 20 milliseconds when nothing happens, so that the stop flag is
      // seen soon.
      if (::poll(&ready, 1, 20) <= 0) continue;
      // Replaced whole, as an editor saves: a reader sees the one text or the other, never the
      // file cut short between them. The new text is written outside the folder watched.
      if (::read(watch, events, sizeof events) > 0) {
        write(root / "theirs.tmp", "theirs\n");
        fs::rename(root / "theirs.tmp", target);
      }
    }
  });
  bool saw_change_during = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!saw_change_during && std::chrono::steady_clock::now() < deadline) {
    // Each round starts from the original text, because the one before may have left either side's
    // version behind.
    write(target, original);
    auto saved = save_file(root, {root.string(), "docs/guide.md", "mine\n", digest});
    // The save finished before the other program got in, so another round is needed to hit the
    // gap.
    if (saved) continue;
    if (saved.error() == kChangedDuringText) {
      saw_change_during = true;
      EXPECT_EQ(test_support::read_file(target), "theirs\n");
    } else {
      // A late replacement from an earlier round can land after the original was put back but
      // before the save's first check. That is a proper refusal, just not the one this loop waits
      // for.
      EXPECT_EQ(saved.error(), kChangedBeforeText);
    }
  }
  // The thread is stopped and joined before the descriptor is closed, so it never polls a closed
  // one.
  stop = true;
  other.join();
  ::close(watch);
  EXPECT_TRUE(saw_change_during);
  // Whether saves won or were refused, their drafts must be gone and the guide must be the single
  // file left.
  for (const auto& entry : fs::directory_iterator(root / "docs")) {
    EXPECT_EQ(entry.path().filename(), "guide.md");
  }
}

TEST(SourceGrants, TheTwoHundredFiftySeventhRootIsRefused) {
  TempDir temp("vexo-authoring-grants");
  auto state = PackageCenterState::new_with_app_data({}, temp.path() / "data");
  // Grants 0 to 255 fill all 256 places. The roots need not exist, since granting does not look at
  // the disk.
  for (std::size_t i = 0; i < kMaxSourceProjectGrants; ++i) {
    ASSERT_EQ(outcome(grant_project(*state, fmt::format("/project/{}", i))), "ok");
  }
  EXPECT_EQ(outcome(grant_project(*state, "/project/256")), kTooManyProjectsText);
  // A root that already holds a grant takes no new place, so it is accepted even when the table is
  // full.
  EXPECT_EQ(outcome(grant_project(*state, "/project/17")), "ok");

  const auto root = fs::canonical(temp.path());
  // The folder exists, but existing is not enough: without a grant it is refused.
  EXPECT_EQ(outcome(granted_root(*state, root.string())), kNotGrantedText);
}

TEST(SourceCommands, OpenReadAndSaveThroughTheEditor) {
  desktop::testing::AuthoringDesktop desktop;
  const auto root = write_project(desktop.temp.path() / "project");
  // Stands for a dialog closed without a choice, which answers null and is not an error.
  desktop.backend().queue_file_dialog_answer(std::nullopt);
  EXPECT_EQ(desktop.invoke("choose_code_source_project"), "null");

  json::Value args = json::Object{};
  args.set("root", root.string());
  // Asked before the folder has been chosen, so a known path alone opens nothing.
  EXPECT_EQ(desktop.invoke("read_code_source_project", args),
            std::unexpected(std::string(kNotGrantedAnywhereText)));

  // Chosen through docs/.. on purpose. The grant is held for the resolved folder, which is why the
  // request with the canonical root works right after.
  auto chosen = desktop.choose(desktop.temp.path() / "project/docs/..");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, json::to_compact(*inventory(root)));
  EXPECT_EQ(desktop.invoke("read_code_source_project", args), *chosen);

  // The same arguments now carry the root and a path, which is what reading a single file takes.
  args.set("path", "docs/guide.md");
  auto read = desktop.invoke("read_code_source_file", args);
  ASSERT_TRUE(read) << read.error();
  const SourceFile loaded = *json::read_document<SourceFile>(*read);
  EXPECT_EQ(loaded.text, "# guide\n");

  // The save sends back the digest it got with the loaded text, which ties it to that version of
  // the file.
  json::Value request =
      json::to_value(SaveSourceFile{root.string(), "docs/guide.md", "new\n", loaded.digest});
  json::Value save = json::Object{};
  save.set("request", request);
  EXPECT_EQ(desktop.invoke("save_code_source_file", save),
            json::to_compact(SourceFile{"docs/guide.md", "new\n", sha256_digest("new\n")}));
  EXPECT_EQ(test_support::read_file(root / "docs/guide.md"), "new\n");

  // An unknown key refuses the argument before anything is written.
  request.set("force", true);
  save.set("request", request);
  auto refused = desktop.invoke("save_code_source_file", save);
  ASSERT_FALSE(refused);
  // The message has to name the unknown key, so that the caller can tell what was refused.
  EXPECT_NE(refused.error().find("force"), std::string::npos) << refused.error();
}

TEST(SourceCommands, APublicationRootBecomesASourceProject) {
  desktop::testing::AuthoringDesktop desktop;
  const auto root = write_project(desktop.temp.path() / "project");
  // The root is approved for publication only; no source grant exists yet.
  ASSERT_TRUE(desktop.state->publication_source_grants().approve(root));
  json::Value project = json::Object{};
  project.set("root", root.string());
  json::Value file = project;
  file.set("path", "src/lib.rs");
  // Reading a file does not look at the publication approval, so the order of calls matters: the
  // project has to be opened first.
  EXPECT_EQ(desktop.invoke("read_code_source_file", file),
            std::unexpected(std::string(kNotGrantedText)));
  // Opening the project accepts the publication approval and turns it into a source grant. The
  // same file read that was refused above then succeeds.
  ASSERT_TRUE(desktop.invoke("read_code_source_project", project));
  EXPECT_TRUE(desktop.invoke("read_code_source_file", file));
}

}  // namespace
}  // namespace vexo::desktop::package_center::authoring
