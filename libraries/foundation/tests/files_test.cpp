/*
 * Exercises the file functions against real directories: bounded reads and hashes, atomic writes,
 * publication, locks, directory creation, stale temporaries, tree reading and bounded copies. The
 * fixtures open a temporary directory and hand its descriptor to the functions under test, while
 * the standard library prepares and inspects the same entries by path, so results are judged by a
 * second route. Refusals are compared by error kind, and where it matters also by system error
 * number, path component or step. Several tests change process-wide state such as the umask or
 * fork a child, and put the mask back or reap the child themselves.
 */
#include "vexo/foundation/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vexo/test_support/child_outcome.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::files {
namespace {

namespace fs = std::filesystem;

// The same directory is reachable in two ways: root_path_ for the standard library and root_ as
// the descriptor given to the functions under test. root_ is declared last, so it is closed before
// temp_ is destroyed.
class FilesTest : public ::testing::Test {
 protected:
  vexo::test_support::TempDir temp_{"vexo-files"};

  void SetUp() override {
    root_path_ = temp_.path();
    auto opened = open_directory(root_path_.string());
    // A failed assertion in SetUp keeps the test body from running, so the tests may use root_
    // without checking it.
    ASSERT_TRUE(opened) << opened.error().message;
    root_ = std::move(*opened);
  }

  // Creates missing parent folders and truncates an existing file. The stream is a temporary, so
  // it is flushed and closed at the end of the statement and the content is on the file before the
  // next call looks at it.
  void put(const std::string& relative, std::string_view content) {
    fs::create_directories((root_path_ / relative).parent_path());
    std::ofstream(root_path_ / relative, std::ios::binary) << content;
  }
  // A file that cannot be opened yields an empty string, just like an empty file; tests that must
  // tell the two apart check existence separately.
  std::string get(const std::string& relative) {
    std::ifstream in(root_path_ / relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // symlink_status describes the entry itself, so a link is not followed. The mask keeps the
  // permission, set-id and sticky bits and drops the file type.
  mode_t mode_of(const std::string& relative) {
    return static_cast<mode_t>(fs::symlink_status(root_path_ / relative).permissions() &
                               fs::perms::mask);
  }
  // Counts files, folders and links one level deep; the iterator leaves out "." and "..". A
  // leftover temporary therefore shows up as one entry too many.
  std::size_t entries_in(const std::string& relative) {
    std::size_t count = 0;
    for ([[maybe_unused]] auto& entry : fs::directory_iterator(root_path_ / relative)) ++count;
    return count;
  }

  fs::path root_path_;
  Fd root_;
};

std::string text(const Bytes& bytes) {
  return std::string(as_text(bytes));
}

TEST_F(FilesTest, ReadsUpToTheBoundAndRefusesOneByteMore) {
  put("a/b/c.txt", "12345");
  auto exact = read_bounded(root_, "a/b/c.txt", 5);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(text(*exact), "12345");
  EXPECT_EQ(read_bounded(root_, "a/b/c.txt", 4).error().kind, ErrorKind::TooLarge);
  // Empty and "." components in the middle of a path are dropped, so this names the same file as
  // "a/b/c.txt".
  EXPECT_EQ(text(*read_bounded(root_, "./a//b/./c.txt", 5)), "12345");
  // A bound of 0 is a real bound and not "no limit": an empty file just fits it.
  put("empty", "");
  EXPECT_TRUE(read_bounded(root_, "empty", 0)->empty());
}

TEST_F(FilesTest, BoundDoesNotTrustTheReportedSize) {
  // Files under /proc report a size of 0 but have content.
  auto status = read_bounded("/proc/" + std::to_string(::getpid()) + "/status", 8);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, ErrorKind::TooLarge);
}

TEST_F(FilesTest, Sha256FileStreamsWithABound) {
  // The extra 7 bytes make the size odd, so the last chunk is a partial one for any even chunk
  // size.
  const std::string content(3 * 1024 * 1024 + 7, 'z');
  put("big", content);
  auto file = open_regular(root_, "big");
  ASSERT_TRUE(file);
  auto digest = sha256_file(*file, content.size());
  ASSERT_TRUE(digest) << digest.error().message;
  EXPECT_EQ(digest->sha256, sha256(content));
  EXPECT_EQ(digest->size, content.size());
  // A new open starts at offset 0, whatever the first pass did to its own descriptor.
  auto again = open_regular(root_, "big");
  EXPECT_EQ(sha256_file(*again, content.size() - 1).error().kind, ErrorKind::TooLarge);
}

// Through a caller's buffer smaller than the file, the bound is met over several chunks.
TEST_F(FilesTest, Sha256FileThroughABufferHoldsItsBoundAcrossChunks) {
  put("digits", "0123456789");
  // With 4 bytes of buffer the ten digits take at least three reads, for example 4, 4 and 2. No
  // single read passes the bound of 9, so only a running total can refuse the file.
  std::array<std::byte, 4> buffer{};
  auto file = open_regular(root_, "digits");
  ASSERT_TRUE(file);
  auto refused = sha256_file(*file, 9, buffer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::TooLarge);
  auto again = open_regular(root_, "digits");
  ASSERT_TRUE(again);
  auto digest = sha256_file(*again, 10, buffer);
  ASSERT_TRUE(digest) << digest.error().message;
  EXPECT_EQ(digest->size, 10u);
  EXPECT_EQ(sha256_digest_of(digest->sha256),
            "sha256:84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882");
}

TEST_F(FilesTest, ReadRefusesLinksAndSpecialFiles) {
  put("dir/file", "x");
  fs::create_symlink("file", root_path_ / "dir/link");
  fs::create_directory_symlink("dir", root_path_ / "dirlink");
  // A link without a target must be reported as a link; following it would give NotFound instead.
  fs::create_symlink("missing", root_path_ / "dangling");
  // Nobody writes to this fifo, so a plain blocking open for reading would wait for ever. The read
  // has to come back with NotRegular.
  ASSERT_EQ(::mkfifo((root_path_ / "fifo").c_str(), 0600), 0);

  // Links are refused as the last component and also on the way to it. "dir/../dir/file" stays
  // below the root yet is an invalid name: ".." is refused as such, without working out where it
  // leads.
  const std::pair<std::string_view, ErrorKind> cases[] = {
      {"dir/link", ErrorKind::SymbolicLink},
      {"dirlink/file", ErrorKind::SymbolicLink},
      {"dangling", ErrorKind::SymbolicLink},
      {"fifo", ErrorKind::NotRegular},
      {"dir", ErrorKind::NotRegular},
      {"dir/missing", ErrorKind::NotFound},
      {"nodir/file", ErrorKind::NotFound},
      {"dir/file/x", ErrorKind::NotDirectory},
      {"dir/../dir/file", ErrorKind::InvalidName},
      {"", ErrorKind::InvalidName},
      {"dir/", ErrorKind::InvalidName},
  };
  for (auto [path, kind] : cases) {
    auto result = read_bounded(root_, path, 100);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().kind, kind) << path << ": " << result.error().message;
  }
}

TEST_F(FilesTest, AbsoluteAndRelativePathForms) {
  put("sub/file", "abc");
  EXPECT_EQ(text(*read_bounded((root_path_ / "sub/file").string(), 3)), "abc");
  auto link = root_path_ / "link";
  fs::create_directory_symlink(root_path_ / "sub", link);
  // The link is a middle component of an absolute path here; its target holds a readable file, so
  // only the link itself can cause the refusal.
  EXPECT_EQ(read_bounded((link / "file").string(), 3).error().kind, ErrorKind::SymbolicLink);
}

TEST(FilesAliases, SystemAliasesAreFollowedOnlyWhenAsked) {
  // /proc/self is a superuser-owned link in a superuser-owned, read-only directory.
  EXPECT_EQ(open_directory("/proc/self").error().kind, ErrorKind::SymbolicLink);
  // The alias is resolved once, at opening. The descriptor then refers to the directory behind it,
  // and the read of "comm" needs no further permission to follow links.
  auto followed = open_directory("/proc/self", Links::TrustSystemAliases);
  ASSERT_TRUE(followed) << followed.error().message;
  auto through = read_bounded(*followed, "comm", 4096);
  ASSERT_TRUE(through) << through.error().message;
  EXPECT_FALSE(through->empty());
}

TEST_F(FilesTest, WriteAtomicReplacesWithExactModeAndLeavesNoTemporary) {
  // Under this mask a plain creation with 0644 would end as 0600, so the expected 0644 shows that
  // the mode is set exactly. The old mask is restored before the first assertion, so a failure
  // cannot leave it to later tests.
  const auto old_mask = ::umask(077);
  auto first = write_atomic(root_, "state.json", as_bytes("one"), 0644);
  ::umask(old_mask);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(get("state.json"), "one");
  EXPECT_EQ(mode_of("state.json"), 0644u);

  // The second write narrows the mode: the new file takes the mode of this call and does not
  // inherit that of the file it replaces.
  ASSERT_TRUE(write_atomic(root_, "state.json", as_bytes("two"), 0600));
  EXPECT_EQ(get("state.json"), "two");
  EXPECT_EQ(mode_of("state.json"), 0600u);
  // Only state.json itself is left in the root after two writes.
  EXPECT_EQ(entries_in("."), 1u);

  auto absolute = write_atomic((root_path_ / "abs.txt").string(), as_bytes("abs"), 0600);
  ASSERT_TRUE(absolute) << absolute.error().message;
  EXPECT_EQ(get("abs.txt"), "abs");
}

TEST_F(FilesTest, WriteAtomicReplacesALinkItselfNotItsTarget) {
  put("target", "keep");
  fs::create_symlink("target", root_path_ / "entry");
  // Replacing works on the directory entry. Writing through the link would have changed "target"
  // and left "entry" a link.
  ASSERT_TRUE(write_atomic(root_, "entry", as_bytes("new"), 0600));
  EXPECT_EQ(get("target"), "keep");
  EXPECT_FALSE(fs::is_symlink(root_path_ / "entry"));
  EXPECT_EQ(get("entry"), "new");
}

TEST_F(FilesTest, WriteAtomicRefusesLinkedDirectories) {
  fs::create_directory(root_path_ / "real");
  fs::create_directory_symlink("real", root_path_ / "alias");
  // Here the link is the parent folder and not the final name, which is why it is refused while a
  // linked final entry is simply replaced.
  auto result = write_atomic(root_, "alias/file", as_bytes("x"), 0600);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::SymbolicLink);
  // No temporary was created behind the link either, so the refusal came before anything was
  // written there.
  EXPECT_EQ(entries_in("real"), 0u);
}

TEST_F(FilesTest, FailedRenameRemovesTheTemporary) {
  // A file cannot be renamed over a directory, so the write fails at its last step, when the
  // temporary already exists.
  fs::create_directory(root_path_ / "occupied");
  put("occupied/x", "");
  auto result = write_atomic(root_, "occupied", as_bytes("x"), 0600);
  ASSERT_FALSE(result);
  // The one entry is the folder "occupied"; a second would be the abandoned temporary.
  EXPECT_EQ(entries_in("."), 1u);
}

TEST_F(FilesTest, PublishNoReplaceRefusesAnExistingName) {
  ASSERT_TRUE(publish_no_replace(root_, "release", as_bytes("first"), 0444));
  EXPECT_EQ(mode_of("release"), 0444u);
  auto second = publish_no_replace(root_, "release", as_bytes("second"), 0444);
  // The refusal keeps the first content and also removes the temporary of the second attempt,
  // hence the single entry counted below.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(get("release"), "first");
  EXPECT_EQ(entries_in("."), 1u);
}

TEST_F(FilesTest, ExchangeSwapsAFileAndADirectoryAndNeedsBothToExist) {
  put("current/marker", "tree");
  put("staged", "file");
  // Both names exist before and after the call; only what they refer to is swapped. A plain rename
  // could not put a file in the place of a folder that has content.
  ASSERT_TRUE(exchange_entries(root_, "staged", "current"));
  EXPECT_EQ(get("current"), "file");
  EXPECT_EQ(get("staged/marker"), "tree");

  auto missing = exchange_entries(root_, "absent", "current");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(missing.error().error_number, ENOENT);
  EXPECT_EQ(get("current"), "file");
  // Both arguments must be plain entry names of the given directory; here the second would leave
  // it.
  EXPECT_EQ(exchange_entries(root_, "staged", "../current").error().kind, ErrorKind::InvalidName);
}

TEST(TemporaryName, EveryGeneratedNameHasTheOnePatternAndNothingElseDoes) {
  auto generated = temporary_name("state.json");
  ASSERT_TRUE(generated) << generated.error().message;
  // The pattern is a dot, the target's name, a dot, sixteen lower-case hex digits and ".tmp".
  EXPECT_TRUE(is_temporary_name(*generated, "state.json")) << *generated;
  // The target's name must match in full. For "state" the rest would start with "json." where the
  // digits belong, and "json" does not follow the leading dot.
  EXPECT_FALSE(is_temporary_name(*generated, "state"));
  EXPECT_FALSE(is_temporary_name(*generated, "json"));

  // Each text breaks one part of the pattern: the leading dot, the name, the separator, the count,
  // case or alphabet of the digits, or the suffix.
  for (std::string_view other : {
           "state.json",
           ".state.json.0123456789abcdef",
           ".state.json.0123456789ABCDEF.tmp",  // upper case is never generated
           ".state.json.0123456789abcde.tmp",   // one digit short
           ".state.json.0123456789abcdef0.tmp",
           ".state.json.0123456789abcdeg.tmp",
           ".state.json.0123456789abcdef.tmp.bak",
           "state.json.0123456789abcdef.tmp",
           ".state.json-0123456789abcdef.tmp",
           "..state.json.0123456789abcdef.tmp",
           ".other.json.0123456789abcdef.tmp",
       }) {
    EXPECT_FALSE(is_temporary_name(other, "state.json")) << other;
  }
}

// Adds aged entries and a sorted listing to the base fixture. The two names differ only in their
// digits; whether one counts as old depends on its modification time, not on its name.
class StaleTemporariesTest : public FilesTest {
 protected:
  static constexpr std::string_view kOld = ".state.json.00000000000000a1.tmp";
  static constexpr std::string_view kYoung = ".state.json.00000000000000b2.tmp";

  // The order matters: writing sets the modification time to now, so ageing has to come last.
  void put_old(const std::string& relative, std::string_view content = "left over") {
    put(relative, content);
    age(relative);
  }
  // Moves the modification time of the entry itself (not a link's target) two minutes back.
  void age(const std::string& relative) {
    // Two minutes lies beyond the 60 seconds passed explicitly below and is also old enough for
    // the default clean-up of a write.
    const auto past = std::chrono::system_clock::now() - std::chrono::minutes(2);
    const auto since_epoch = past.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const timespec when{seconds.count(), 0};
    // The first element is the access time, the second the modification time.
    const timespec times[2] = {when, when};
    // A failed assertion here ends only this helper; the calling test is marked as failed but goes
    // on.
    ASSERT_EQ(::utimensat(root_.get(), relative.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& entry : fs::directory_iterator(root_path_)) {
      out.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted and expected lists must be in byte
    // order: a leading dot before letters, "A1" before "a1".
    std::ranges::sort(out);
    return out;
  }
};

TEST_F(StaleTemporariesTest, RemovesOnlyRegularTemporariesOfTheName) {
  put_old(std::string(kOld));
  put(std::string(kYoung), "young");
  // Same pattern but not regular files, and other names, all aged: never removed.
  fs::create_symlink("state.json", root_path_ / ".state.json.00000000000000c3.tmp");
  // The link's target does not exist yet at this point. Ageing works because the call acts on the
  // link itself.
  age(".state.json.00000000000000c3.tmp");
  fs::create_directory(root_path_ / ".state.json.00000000000000d4.tmp");
  age(".state.json.00000000000000d4.tmp");
  ASSERT_EQ(::mkfifo((root_path_ / ".state.json.00000000000000e5.tmp").c_str(), 0600), 0);
  age(".state.json.00000000000000e5.tmp");
  for (const char* other : {"state.json", ".other.json.00000000000000a1.tmp",
                            ".state.json.00000000000000A1.tmp", ".state.json.00000000000000a1"}) {
    put_old(other);
  }
  // Written in the order names() returns, so the lists can be compared directly.
  const std::vector<std::string> kept_always = {".other.json.00000000000000a1.tmp",
                                                ".state.json.00000000000000A1.tmp",
                                                ".state.json.00000000000000a1",
                                                ".state.json.00000000000000c3.tmp",
                                                ".state.json.00000000000000d4.tmp",
                                                ".state.json.00000000000000e5.tmp",
                                                "state.json"};

  // With a limit of 60 seconds the 120-second-old temporary goes and the one just written stays.
  // The result counts the files removed.
  auto old_only = remove_stale_temporaries(root_, "state.json", std::chrono::seconds(60));
  ASSERT_TRUE(old_only) << old_only.error().message;
  EXPECT_EQ(*old_only, 1u);
  auto with_young = kept_always;
  // Appending puts the name at the end, where it does not belong, so the list is sorted again
  // before the comparison.
  with_young.push_back(std::string(kYoung));
  std::ranges::sort(with_young);
  EXPECT_EQ(names(), with_young);

  // Without an age limit the young temporary is removed as well. Entries of another type or name
  // remain, so lifting the limit widens only the age test.
  auto all = remove_stale_temporaries(root_, "state.json", std::nullopt);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(*all, 1u);
  EXPECT_EQ(names(), kept_always);
  // Finding nothing to remove is a success with a count of 0.
  EXPECT_EQ(*remove_stale_temporaries(root_, "state.json", std::nullopt), 0u);
  EXPECT_EQ(remove_stale_temporaries(root_, "../x", std::nullopt).error().kind,
            ErrorKind::InvalidName);
}

TEST_F(StaleTemporariesTest, WritesRemoveOldTemporariesAndUnderALockAllOfThem) {
  put_old(std::string(kOld));
  put(std::string(kYoung), "young");
  // By default a write clears old temporaries of its own target and leaves young ones, which may
  // belong to another writer.
  ASSERT_TRUE(write_atomic(root_, "state.json", as_bytes("one"), 0600));
  EXPECT_EQ(names(), (std::vector<std::string>{std::string(kYoung), "state.json"}));
  // The path form takes the same option. RemoveAll drops the age test and suits a caller whose
  // lock rules out another live writer.
  ASSERT_TRUE(write_atomic((root_path_ / "state.json").string(), as_bytes("two"), 0600,
                           StaleTemporaries::RemoveAll));
  EXPECT_EQ(names(), (std::vector<std::string>{"state.json"}));
  EXPECT_EQ(get("state.json"), "two");

  // Publishing follows the same two rules for its own name; the earlier state.json is unaffected.
  put_old(".release.00000000000000a1.tmp");
  put(".release.00000000000000b2.tmp", "young");
  ASSERT_TRUE(publish_no_replace(root_, "release", as_bytes("first"), 0444));
  EXPECT_TRUE(fs::exists(root_path_ / ".release.00000000000000b2.tmp"));
  EXPECT_FALSE(fs::exists(root_path_ / ".release.00000000000000a1.tmp"));
  // Even a publication that finds its name taken clears what the lock says is dead.
  EXPECT_EQ(
      publish_no_replace(root_, "release", as_bytes("second"), 0444, StaleTemporaries::RemoveAll)
          .error()
          .kind,
      ErrorKind::AlreadyExists);
  EXPECT_EQ(names(), (std::vector<std::string>{"release", "state.json"}));
}

TEST_F(StaleTemporariesTest, AWriterKilledBeforeItsRenameLeavesNothingAfterTheNextWrite) {
  // The pipe tells the parent when the temporary has been written. Without it the kill could
  // arrive before there was anything to leave behind.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  // The child ends through _exit or the signal, so it does not run the fixture's destructors or
  // report test results a second time.
  if (writer == 0) {
    ::close(ready[0]);
    auto temporary = create_temporary(root_, "state.json", 0600);
    if (!temporary || !write_all(temporary->fd, as_bytes("half"))) ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    ::pause();  // killed here, between writing and renaming
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its own write end, so a child that fails early gives end of file, a read
  // of 0, and the assertion fails instead of waiting for ever.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // SIGKILL cannot be caught, so no clean-up code runs in the writer, as in a real crash.
  ASSERT_EQ(::kill(writer, SIGKILL), 0);
  int status = 0;
  // Waiting reaps the child and makes sure it is gone before the directory is listed.
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status));

  const auto left = names();
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(is_temporary_name(left.front(), "state.json")) << left.front();
  // Without a lock the fresh temporary might be a live writer's: it stays until it is old.
  ASSERT_TRUE(write_atomic(root_, "state.json", as_bytes("one"), 0600));
  EXPECT_EQ(names(), (std::vector<std::string>{left.front(), "state.json"}));
  // Ageing the file by hand stands in for time passing; the next write then removes it without
  // being told to clear everything.
  age(left.front());
  ASSERT_TRUE(write_atomic(root_, "state.json", as_bytes("two"), 0600));
  EXPECT_EQ(names(), (std::vector<std::string>{"state.json"}));
}

TEST_F(FilesTest, CreateDirectoriesSetsTheModeAndRefusesLinks) {
  // The mask would reduce 0770 to 0750; the expected 0770 shows that the requested mode is applied
  // regardless.
  const auto old_mask = ::umask(022);
  auto made = create_directories(root_, "x/y/z", 0770);
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(mode_of("x/y/z"), 0770u);
  EXPECT_TRUE(create_directories(root_, "x/y/z", 0700));  // existing: accepted as it is
  EXPECT_EQ(mode_of("x/y/z"), 0770u);

  fs::create_directory_symlink("x", root_path_ / "link");
  // "x/y" exists behind the link, so following it would have succeeded. The link is refused even
  // as the first component.
  EXPECT_EQ(create_directories(root_, "link/y", 0700).error().kind, ErrorKind::SymbolicLink);
  put("file", "");
  EXPECT_EQ(create_directories(root_, "file/sub", 0700).error().kind, ErrorKind::NotDirectory);
}

TEST_F(FilesTest, TryLockSeesAHeldLockUntilItIsReleased) {
  // The root is still empty here, so taking the lock also creates its file. Nothing holds it yet,
  // and the blocking form returns at once.
  auto held = lock(root_, "lock", LockMode::Exclusive, LockWait::Block);
  ASSERT_TRUE(held) << held.error().message;
  // flock conflicts between separate open file descriptions, also within one process.
  auto busy = lock(root_, "lock", LockMode::Shared, LockWait::Try);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, ErrorKind::Busy);
  // The lock ends with the release and not with the file, which stays in place for the next
  // holder.
  held->release();
  auto shared = lock(root_, "lock", LockMode::Shared, LockWait::Try);
  ASSERT_TRUE(shared);
  // Several shared holders may coexist. The exclusive attempt that follows is refused because
  // "shared" is still held.
  EXPECT_TRUE(lock(root_, "lock", LockMode::Shared, LockWait::Try));
  EXPECT_EQ(lock(root_, "lock", LockMode::Exclusive, LockWait::Try).error().kind, ErrorKind::Busy);
}

TEST_F(FilesTest, LockRefusesALinkedLockFile) {
  put("real", "");
  fs::create_symlink("real", root_path_ / "lock");
  // The link's target is an ordinary file that could be locked, so the refusal is due to the link
  // alone.
  EXPECT_EQ(lock(root_, "lock", LockMode::Exclusive, LockWait::Try).error().kind,
            ErrorKind::SymbolicLink);
}

TEST(EntryName, RefusesNamesThatLeaveTheDirectory) {
  // The explicit length 3 keeps the NUL inside the last name; such a name would be cut short when
  // handed to the system as a C string.
  for (std::string_view bad :
       {std::string_view(), std::string_view("."), std::string_view(".."), std::string_view("a/b"),
        std::string_view("/"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_entry_name(bad)) << bad;
  }
  // Only "." and ".." are special; "..." is an ordinary name, and a backslash does not separate
  // components on POSIX systems.
  for (std::string_view good : {"a", ".hidden", "...", "a\\b"}) EXPECT_TRUE(is_entry_name(good));
}

TEST_F(FilesTest, AFailedCallIsToldByTheSystemAndARefusalByItsOwnMessage) {
  auto missing = open_regular((root_path_ / "missing").string());
  ASSERT_FALSE(missing);
  // A failed system call is described by its error number, and error_text appends that number;
  // ENOENT is 2 on Linux.
  EXPECT_EQ(error_description(missing.error()), "No such file or directory");
  EXPECT_EQ(error_text(missing.error()), "No such file or directory (os error 2)");
  auto refused = open_entry(root_, "../escape", O_RDONLY);
  ASSERT_FALSE(refused);
  // An error number of 0 marks a refusal made without a failed system call, so the error's own
  // message is used and no number is appended.
  ASSERT_EQ(refused.error().error_number, 0);
  EXPECT_EQ(error_description(refused.error()), "unsafe file name");
  EXPECT_EQ(error_text(refused.error()), "unsafe file name");
}

// --- TreeReader ------------------------------------------------------------------------------

std::expected<FileContent, TreeReadError> tree_read(TreeReader& reader, std::string_view path,
                                                    std::uint64_t bound = 1024) {
  // The expectation records a malformed path but does not stop the function, so callers must pass
  // paths that path_components accepts.
  auto parts = path_components(path);
  EXPECT_TRUE(parts);
  return reader.read(*parts, bound);
}

TEST_F(FilesTest, TreeReaderReadsAndHashesFilesAcrossFoldersInAnyOrder) {
  put("a/b/one", "first");
  put("a/c/two", "second");
  put("a/b/three", std::string(600 * 1024, 'x'));  // several hash chunks
  put("top", "");
  auto dir = open_directory(root_path_.string());
  ASSERT_TRUE(dir);
  // The reader takes over the descriptor; the directory is not to be used through "dir"
  // afterwards.
  TreeReader reader(std::move(*dir));
  // The order leaves a/b, returns to it, goes up to the root and returns again, so whatever the
  // reader keeps about its current folder has to be replaced correctly each time.
  for (std::string_view path : {"a/b/one", "a/c/two", "a/b/three", "top", "a/b/one"}) {
    auto content = tree_read(reader, path, 1024 * 1024);
    ASSERT_TRUE(content) << path << ": " << content.error().error.message;
    EXPECT_EQ(text(content->bytes), get(std::string(path))) << path;
    EXPECT_EQ(content->sha256, sha256(content->bytes)) << path;
  }
}

// hash walks and checks as read does, and gives the size and digest of the same bytes.
TEST_F(FilesTest, TreeReaderHashesWhatItWouldReadWithoutKeepingIt) {
  put("a/b/one", "first");
  put("a/b/three", std::string(600 * 1024, 'x'));  // several hash chunks
  put("top", "");
  put("dir/big", "123456");
  fs::create_symlink("one", root_path_ / "a/b/link");
  auto dir = open_directory(root_path_.string());
  ASSERT_TRUE(dir);
  TreeReader reader(std::move(*dir));
  const auto hash = [&](std::string_view path, std::uint64_t bound) {
    auto parts = path_components(path);
    EXPECT_TRUE(parts);
    return reader.hash(*parts, bound);
  };
  for (std::string_view path : {"a/b/one", "a/b/three", "top"}) {
    auto digest = hash(path, 1024 * 1024);
    ASSERT_TRUE(digest) << path << ": " << digest.error().error.message;
    auto content = tree_read(reader, path, 1024 * 1024);
    ASSERT_TRUE(content) << path;
    EXPECT_EQ(digest->size, content->bytes.size()) << path;
    EXPECT_EQ(digest->sha256, content->sha256) << path;
  }
  // A bound of 5 equals the length of "first". The fixed digest ties the result to a known value
  // and not merely to the reader's other method.
  EXPECT_EQ(sha256_digest_of(hash("a/b/one", 5)->sha256),
            "sha256:a7937b64b8caa58f03721bb6bacf5c78cb235febe0e70b1b84cd99541461a08e");
  auto link = hash("a/b/link", 5);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().error.kind, ErrorKind::SymbolicLink);
  // Components count from 0: "a" is 0, "b" is 1 and "link" is 2.
  EXPECT_EQ(link.error().component, 2u);
  auto big = hash("dir/big", 5);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().error.kind, ErrorKind::TooLarge);
  // The size is already refused while the entry is inspected, so the error names that step.
  EXPECT_EQ(big.error().step, TreeReadError::Step::Inspect);
}

// A read that fills the whole chunk is not the end of the file: sizes at and around multiples of
// the reader's 256 KiB chunk are read and hashed whole, through both paths.
TEST_F(FilesTest, TreeReaderReadsOnPastEveryFullChunk) {
  // Must match the reader's own chunk size; with another value the sizes below would miss the
  // boundaries they aim at.
  constexpr std::size_t kChunk = 256 * 1024;
  const std::size_t sizes[] = {1, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk, 2 * kChunk + 7};
  for (std::size_t size : sizes) {
    std::string bytes(size, '\0');
    // The pattern repeats every 23 bytes, which does not divide the chunk: the first chunk starts
    // with 'a', the second with 'n' and the third with 'd'. A chunk that is lost, repeated or out
    // of order therefore changes the digest.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
    put("f" + std::to_string(size), bytes);
  }
  auto dir = open_directory(root_path_.string());
  ASSERT_TRUE(dir);
  TreeReader reader(std::move(*dir));
  for (std::size_t size : sizes) {
    const std::string name = "f" + std::to_string(size);
    // The expected digest comes from the bytes as the standard library reads them, independently
    // of the reader.
    const auto expected = sha256(as_bytes(get(name)));
    auto parts = path_components(name);
    ASSERT_TRUE(parts);
    auto digest = reader.hash(*parts, 4 * kChunk);
    ASSERT_TRUE(digest) << name;
    EXPECT_EQ(digest->size, size) << name;
    EXPECT_EQ(digest->sha256, expected) << name;
    auto content = tree_read(reader, name, 4 * kChunk);
    ASSERT_TRUE(content) << name;
    EXPECT_EQ(content->bytes.size(), size) << name;
    EXPECT_EQ(content->sha256, expected) << name;
    // read_bytes returns the content without a digest and has to meet the same chunk boundaries.
    auto bytes = reader.read_bytes(*parts, 4 * kChunk);
    ASSERT_TRUE(bytes) << name;
    EXPECT_EQ(*bytes, content->bytes) << name;
  }
}

TEST_F(FilesTest, TreeReaderRefusesWhatIsNotABoundedRegularFileBelowTheRoot) {
  put("dir/file", "12345");
  put("dir/big", "123456");
  fs::create_symlink("dir", root_path_ / "folder-link");
  fs::create_symlink("file", root_path_ / "dir/file-link");
  ASSERT_EQ(::mkfifo((root_path_ / "dir/fifo").c_str(), 0600), 0);
  using Step = TreeReadError::Step;
  // "component" is the index of the path part that caused the refusal, which need not be the last
  // one.
  struct Case {
    std::string_view path;
    ErrorKind kind;
    std::size_t component;
    Step step;
  };
  // In "dir/file/below" the failure is charged to component 1, the file used as a folder, and not
  // to the name below it. A linked or missing first folder gives 0.
  const Case cases[] = {
      {"folder-link/file", ErrorKind::SymbolicLink, 0, Step::Inspect},
      {"dir/file-link", ErrorKind::SymbolicLink, 1, Step::Inspect},
      {"dir/fifo", ErrorKind::NotRegular, 1, Step::Inspect},
      {"dir/big", ErrorKind::TooLarge, 1, Step::Inspect},
      {"dir/file/below", ErrorKind::NotDirectory, 1, Step::Inspect},
      {"dir/missing", ErrorKind::NotFound, 1, Step::Inspect},
      {"missing/file", ErrorKind::NotFound, 0, Step::Inspect},
  };
  auto dir = open_directory(root_path_.string());
  ASSERT_TRUE(dir);
  TreeReader reader(std::move(*dir));
  // One reader serves all the cases, so any state left behind by a refusal would be met by the
  // next path.
  for (const auto& c : cases) {
    // The bound of 5 just admits "dir/file" with its 5 bytes and refuses "dir/big" with 6.
    auto content = tree_read(reader, c.path, 5);
    ASSERT_FALSE(content) << c.path;
    EXPECT_EQ(content.error().error.kind, c.kind) << c.path;
    EXPECT_EQ(content.error().component, c.component) << c.path;
    EXPECT_EQ(content.error().step, c.step) << c.path;
  }
  // A refusal leaves the reader usable.
  auto content = tree_read(reader, "dir/file", 5);
  ASSERT_TRUE(content);
  EXPECT_EQ(text(content->bytes), "12345");
}

// From a folder's second file on, its entries are inspected through one listing of the folder:
// what a path gives, and why one is refused, stays what the entry's own status says, also for
// entries that changed after the listing was taken.
TEST_F(FilesTest, TreeReaderInspectsThroughAListingAsEntryByEntry) {
  put("dir/a", "first");
  put("dir/b", "second");
  put("dir/big", "123456");
  put("dir/gone", "soon gone");
  put("dir/swapped", "soon a link");
  put("dir/z", "last");
  put("other/file", "other");
  fs::create_symlink("a", root_path_ / "dir/link");
  fs::create_directory(root_path_ / "dir/sub");
  ASSERT_EQ(::mkfifo((root_path_ / "dir/fifo").c_str(), 0600), 0);
  auto dir = open_directory(root_path_.string());
  ASSERT_TRUE(dir);
  TreeReader reader(std::move(*dir));
  const auto hash = [&](std::string_view path, std::uint64_t bound = 5) {
    auto parts = path_components(path);
    EXPECT_TRUE(parts);
    return reader.hash(*parts, bound);
  };
  // The first file of a folder alone does not bring about the listing, so two are read before
  // anything is changed; otherwise the changes would already be part of it.
  ASSERT_TRUE(tree_read(reader, "dir/a"));
  ASSERT_TRUE(tree_read(reader, "dir/b", 10));  // the second file: the folder is listed
  // Changed after the listing: a file removed, one replaced by a link, one added.
  fs::remove(root_path_ / "dir/gone");
  fs::remove(root_path_ / "dir/swapped");
  // The link leads to a regular file of 5 bytes, which fits the bound. Trusting the listed type
  // and following the link would thus succeed, and the refusal proves a fresh look at the entry.
  fs::create_symlink("a", root_path_ / "dir/swapped");
  put("dir/new", "new");

  using Step = TreeReadError::Step;
  struct Case {
    std::string_view path;
    ErrorKind kind;
    Step step;
  };
  // Covers entries whose type the listing shows, one whose size it cannot show, one that was never
  // there, and the two that changed since.
  const Case cases[] = {
      {"dir/link", ErrorKind::SymbolicLink, Step::Inspect},
      {"dir/fifo", ErrorKind::NotRegular, Step::Inspect},
      {"dir/sub", ErrorKind::NotRegular, Step::Inspect},
      {"dir/big", ErrorKind::TooLarge, Step::Inspect},
      {"dir/missing", ErrorKind::NotFound, Step::Inspect},
      {"dir/gone", ErrorKind::NotFound, Step::Inspect},
      {"dir/swapped", ErrorKind::SymbolicLink, Step::Inspect},
  };
  const auto bytes = [&](std::string_view path) {
    auto parts = path_components(path);
    EXPECT_TRUE(parts);
    return reader.read_bytes(*parts, 5);
  };
  for (const auto& c : cases) {
    // Reading, hashing and reading without a digest: the same refusal each way.
    std::vector<TreeReadError> failures;
    // Only failures are collected, so a count of 3 means that none of the three ways accepted the
    // path. The checks below then compare each error with the same expectation.
    if (auto content = tree_read(reader, c.path, 5); !content) failures.push_back(content.error());
    if (auto digest = hash(c.path); !digest) failures.push_back(digest.error());
    if (auto read = bytes(c.path); !read) failures.push_back(read.error());
    ASSERT_EQ(failures.size(), 3u) << c.path;
    for (const auto& error : failures) {
      EXPECT_EQ(error.error.kind, c.kind) << c.path;
      EXPECT_EQ(error.component, 1u) << c.path;
      EXPECT_EQ(error.step, c.step) << c.path;
    }
  }
  // "dir/new" is absent from the listing and must still be found. "other/file" leaves the folder,
  // and "dir/a" returns to it after another one has been visited.
  for (std::string_view path : {"dir/new", "dir/z", "other/file", "dir/a"}) {
    auto content = tree_read(reader, path);
    ASSERT_TRUE(content) << path << ": " << content.error().error.message;
    EXPECT_EQ(text(content->bytes), get(std::string(path))) << path;
    auto digest = hash(path);
    ASSERT_TRUE(digest) << path;
    EXPECT_EQ(digest->sha256, sha256(content->bytes)) << path;
    auto read = bytes(path);
    ASSERT_TRUE(read) << path;
    EXPECT_EQ(*read, content->bytes) << path;
  }
  EXPECT_EQ(sha256_digest_of(hash("dir/z")->sha256),
            "sha256:3547cb112ac4489af2310c0626cdba6f3097a2ad5a3b42ddd3b59c76c7a079a3");
}

// A folder with more entries than one call to the system lists into the reader's buffer: the
// entries of every later call are inspected as those of the first, links and all.
TEST_F(FilesTest, TreeReaderInspectsAFolderListedInManyCalls) {
  // 40-character names take 64 bytes each in a listing: 5,000 of them pass the reader's 256 KiB
  // more than once. Every 250th is a link to the first file.
  constexpr int kEntries = 5000;
  // Pads with zeros to 40 characters: 7 becomes 39 zeros and a 7. Equal lengths give every entry
  // the same record size in a listing.
  const auto name = [](int i) {
    auto out = std::to_string(i);
    return std::string(40 - out.size(), '0') + out;
  };
  put("dir/" + name(0), "x");
  for (int i = 1; i < kEntries; ++i) {
    // Entries 250, 500 and so on up to 4750 are links, 19 in all, spread over the indices so that
    // they are not gathered in one stretch of names.
    if (i % 250 == 0) {
      fs::create_symlink(name(0), root_path_ / "dir" / name(i));
    } else {
      // The folder exists since the first put, so the stream is opened directly. The content is
      // the last digit of the index: entry 4321 holds "1", which exposes a mix-up between most
      // neighbours.
      std::ofstream(root_path_ / "dir" / name(i), std::ios::binary) << i % 10;
    }
  }
  auto dir = open_directory(root_path_.string());
  ASSERT_TRUE(dir);
  TreeReader reader(std::move(*dir));
  for (int i = 0; i < kEntries; ++i) {
    const std::string path = "dir/" + name(i);
    auto content = tree_read(reader, path);
    // Entry 0 is also a multiple of 250 but is the regular file the links point to, so it must be
    // readable.
    if (i % 250 == 0 && i != 0) {
      ASSERT_FALSE(content) << path;
      EXPECT_EQ(content.error().error.kind, ErrorKind::SymbolicLink) << path;
      EXPECT_EQ(content.error().step, TreeReadError::Step::Inspect) << path;
    } else {
      ASSERT_TRUE(content) << path << ": " << content.error().error.message;
      EXPECT_EQ(text(content->bytes), i == 0 ? "x" : std::to_string(i % 10)) << path;
    }
  }
}

TEST_F(FilesTest, ReadAndHashRefusesAFileThatGrewPastItsBound) {
  put("grown", "0123456789");
  auto file = open_regular(root_, "grown");
  ASSERT_TRUE(file);
  // The status said 4 bytes when it was taken; the file holds more by the time it is read.
  auto refused = read_and_hash(*file, 4, 8);
  // The file has 10 bytes, more than the announced 4 and the bound of 8. The bound is checked
  // against what is really read.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::TooLarge);
  auto again = open_regular(root_, "grown");
  ASSERT_TRUE(again);
  // The middle argument is only the expected size. Ten bytes pass the announced 4 but just meet
  // the bound of 10, so the whole content is returned.
  auto whole = read_and_hash(*again, 4, 10);
  ASSERT_TRUE(whole);
  EXPECT_EQ(text(whole->bytes), "0123456789");
  EXPECT_EQ(whole->sha256, sha256(whole->bytes));
  // And one that shrank: the status said more than the file now holds.
  auto shrunk_file = open_regular(root_, "grown");
  ASSERT_TRUE(shrunk_file);
  auto shrunk = read_and_hash(*shrunk_file, 100, 200);
  // Announcing 100 bytes must not leave padding: the result is cut to the 10 bytes that were read.
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(text(shrunk->bytes), "0123456789");

  // Grown past every chunk of the read: the content grows with it, whole and in order.
  std::string large(700 * 1024, '\0');
  // The values run 0, 2, 4, 7, 9, 11, 14 and repeat after 768 bytes. That is no divisor of 256
  // KiB, so chunks of that size begin at different points of the pattern and a wrong order shows.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 / 3);
  put("grown-large", large);
  auto large_file = open_regular(root_, "grown-large");
  ASSERT_TRUE(large_file);
  // The bound is exactly the file's size, so the last byte is still allowed although only 4 were
  // announced.
  auto grown = read_and_hash(*large_file, 4, large.size());
  ASSERT_TRUE(grown);
  EXPECT_EQ(text(grown->bytes), large);
  EXPECT_EQ(grown->sha256, sha256(grown->bytes));
}

TEST_F(FilesTest, BoundedListingStopsAtItsLimit) {
  for (int i = 0; i < 5; ++i) put("many/" + std::to_string(i), "x");
  auto dir = open_directory(root_, "many");
  ASSERT_TRUE(dir);
  // The listing without a limit gives the plain names and serves as the reference order for the
  // limited ones.
  auto all = entry_names(*dir);
  ASSERT_TRUE(all);
  for (std::size_t limit : {0u, 4u, 5u, 6u}) {
    // The same descriptor is listed again and again, so every call has to start from the beginning
    // of the folder and not where the last one stopped.
    auto listed = entry_names(*dir, limit);
    ASSERT_TRUE(listed) << limit;
    EXPECT_EQ(listed->names.size(), std::min<std::size_t>(limit, 5)) << limit;
    // "more" tells a cut listing from a complete one: at limit 5 all five names fit and it is
    // false, while at limit 0 no name is returned and it is true.
    EXPECT_EQ(listed->more, limit < 5) << limit;
    // The same order as the whole listing, without "." and "..".
    EXPECT_TRUE(std::equal(listed->names.begin(), listed->names.end(), all->begin())) << limit;
  }
}

TEST_F(FilesTest, CreateNewDirectoryRefusesEveryExistingEntry) {
  // 0777 without the bits of 027 gives 0750. Unlike create_directories above, this function leaves
  // the mask in force.
  const auto old_mask = ::umask(027);
  auto made = create_new_directory(root_, "fresh", 0777);
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(mode_of("fresh"), 0750u);  // the mask applies

  put("file", "");
  // A dangling link still occupies its name. Creating a directory does not follow it, so the
  // result is AlreadyExists and not NotFound.
  fs::create_symlink("missing", root_path_ / "dangling");
  for (const auto* name : {"fresh", "file", "dangling"}) {
    auto again = create_new_directory(root_, name, 0777);
    ASSERT_FALSE(again) << name;
    EXPECT_EQ(again.error().kind, ErrorKind::AlreadyExists) << name;
    EXPECT_EQ(again.error().error_number, EEXIST) << name;
  }
  EXPECT_EQ(create_new_directory(root_, "..", 0777).error().kind, ErrorKind::InvalidName);
}

}  // namespace
}  // namespace vexo::files

namespace vexo::files {
namespace {

// Hands out descriptors opened by name in its own directory, so each copy test chooses the access
// flags for source and target itself.
class CopyBoundedTest : public ::testing::Test {
 protected:
  vexo::test_support::TempDir temp_{"vexo-copy"};

  // The directory is opened for each call and closed on return; the descriptor of the entry stays
  // valid without it. The mode 0644 takes effect only when the flags create the file.
  Fd open_at(const std::string& name, int flags) {
    auto dir = open_directory(temp_.path().string());
    EXPECT_TRUE(dir);
    auto fd = open_entry(*dir, name, flags, 0644);
    EXPECT_TRUE(fd) << fd.error().message;
    return std::move(*fd);
  }
};

TEST_F(CopyBoundedTest, CopiesUpToTheBoundAndOneByteMore) {
  constexpr std::size_t kLong = 3 * 1024 * 1024 + 7;
  struct Case {
    std::size_t source;  // bytes in the source
    std::uint64_t bound;
    std::uint64_t copied;
  };
  // The copy stops after the source's length or the bound plus one, whichever is less: bound 10
  // gives 11 bytes and bound 0 gives 1. A result above the bound thus tells the caller that the
  // source was too long.
  for (const Case c :
       {Case{kLong, kLong, kLong}, Case{kLong, kLong + 100, kLong}, Case{kLong, kLong - 1, kLong},
        Case{kLong, 10, 11}, Case{kLong, 0, 1}, Case{0, 10, 0}, Case{0, 0, 0}}) {
    const std::string content(c.source, 'v');
    std::ofstream(temp_.path() / "from", std::ios::binary | std::ios::trunc) << content;
    // The target is opened with O_EXCL, so the copy of the previous round must be gone. In the
    // first round there is nothing to remove, which is not an error.
    std::filesystem::remove(temp_.path() / "to");
    auto from = open_at("from", O_RDONLY);
    auto to = open_at("to", O_WRONLY | O_CREAT | O_EXCL);
    auto copied = copy_bounded(from, to, c.bound);
    ASSERT_TRUE(copied) << c.source << " " << c.bound << ": " << copied.error().message;
    EXPECT_EQ(*copied, c.copied) << c.source << " " << c.bound;
    std::ifstream in(temp_.path() / "to", std::ios::binary);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(out, content.substr(0, c.copied)) << c.source << " " << c.bound;
  }
}

TEST_F(CopyBoundedTest, HolesStayHolesAndCountAsBytes) {
  // 2 GiB, large enough that a copy written out in full would stand out clearly in the block
  // count.
  constexpr std::uint64_t kSize = std::uint64_t{1} << 31;
  {
    auto from = open_at("sparse", O_WRONLY | O_CREAT | O_EXCL);
    // Three bytes at 1 MiB are the only data. Extending the size afterwards leaves a hole on both
    // sides, so the copy has to enter and leave data.
    ASSERT_EQ(::pwrite(from.get(), "mid", 3, 1 << 20), 3);
    ASSERT_EQ(::ftruncate(from.get(), static_cast<off_t>(kSize)), 0);
  }
  auto from = open_at("sparse", O_RDONLY);
  // Opened for reading too, because the copied bytes are read back through this descriptor.
  auto to = open_at("copy", O_RDWR | O_CREAT | O_EXCL);
  auto copied = copy_bounded(from, to, kSize);
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(*copied, kSize);
  struct stat status {};
  ASSERT_EQ(::fstat(to.get(), &status), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), kSize);
  // st_blocks counts units of 512 bytes. The copy must occupy less than 256 MiB of its 2 GiB,
  // which leaves room for whatever block size the file system uses around the data.
  EXPECT_LT(static_cast<std::uint64_t>(status.st_blocks) * 512, kSize / 8);
  char mid[3] = {};
  ASSERT_EQ(::pread(to.get(), mid, 3, 1 << 20), 3);
  EXPECT_EQ(std::string_view(mid, 3), "mid");

  auto short_to = open_at("short", O_WRONLY | O_CREAT | O_EXCL);
  // The second copy has to start at byte 0 again, wherever the first one left the offset of the
  // shared descriptor.
  ASSERT_EQ(::lseek(from.get(), 0, SEEK_SET), 0);
  auto bounded = copy_bounded(from, short_to, kSize - 1);
  ASSERT_TRUE(bounded);
  // The one byte past the bound lies in the final hole and still counts, so an overlong source is
  // noticed even where it holds no data.
  EXPECT_EQ(*bounded, kSize);
}

// The kernel cannot copy onto a device, so the bytes go through the buffer, and /dev/full
// refuses every write the way a full disk does. The copy runs in a child that an alarm ends,
// so that a copy retrying its write for ever fails this test instead of hanging it.
TEST_F(CopyBoundedTest, AWriteOntoAFullDiskEndsTheCopyWithItsError) {
  constexpr unsigned kCopyLimitSeconds = 30;
  Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  // A system without this device cannot make the write fail in this way, so the test is skipped
  // and not failed.
  if (!full) GTEST_SKIP() << "no /dev/full here";
  std::ofstream(temp_.path() / "from", std::ios::binary) << std::string(4096, 'v');
  auto from = open_at("from", O_RDONLY);
  // The child cannot hand its error object to the parent, so the lambda turns number and message
  // into text, which comes back beside the exit status.
  auto outcome = test_support::outcome_in_child([&] {
    ::alarm(kCopyLimitSeconds);
    // The bound of 1 MiB is far above the 4096 bytes of the source, so it cannot be what ends the
    // copy.
    auto copied = copy_bounded(from, full, 1 << 20);
    return copied ? "copied " + std::to_string(*copied)
                  : std::to_string(copied.error().error_number) + " " + copied.error().message;
  });
  ASSERT_TRUE(outcome);
  // Checked before the general exit status, so that a copy that never ended gets its own message.
  if (WIFSIGNALED(outcome->status) && WTERMSIG(outcome->status) == SIGALRM) {
    FAIL() << "the copy was still writing after " << kCopyLimitSeconds << " s";
  }
  ASSERT_TRUE(WIFEXITED(outcome->status) && WEXITSTATUS(outcome->status) == 0) << outcome->status;
  // The error must carry both the system's number for a full disk and the name of the call that
  // failed.
  EXPECT_EQ(outcome->text, std::to_string(ENOSPC) + " write: No space left on device");
}

}  // namespace
}  // namespace vexo::files
