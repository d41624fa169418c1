/*
 * Runs OwnerDir against real directories under a temporary root, covering opening, bounded reads,
 * atomic writes and locks. Most tests open "state" through the fixture, plant files, links or
 * modes there by path, and then act on entry names through the open handle. Errors are mostly
 * compared by step, which pins down the check that refused and not just that something failed.
 * Cases about foreign ownership need the superuser and are skipped or left out for other users.
 */
#include "vexo/foundation/owner_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "vexo/test_support/temp_dir.hpp"

namespace vexo {
namespace {

namespace fs = std::filesystem;

// An unprivileged user id that owns nothing here.
constexpr uid_t kOtherUser = 65534;

// Relative names passed to the helpers resolve under base_, which SetUp takes from temp_ before
// the test body runs. GoogleTest builds a new fixture object for each test, so entries planted by
// one test are not seen by the next.
class OwnerDirTest : public ::testing::Test {
 protected:
  vexo::test_support::TempDir temp_{"vexo-owner"};

  void SetUp() override { base_ = temp_.path(); }

  std::string path(const std::string& relative) const { return (base_ / relative).string(); }
  // Uses lstat, so a symbolic link reports its own mode and not its target's. The zeroed status
  // makes a missing entry yield 0, which fails the comparisons with 0600 or 0700. The mask 07777
  // keeps the setuid, setgid and sticky bits, so equality with 0700 also requires those to be
  // clear.
  mode_t mode_of(const std::string& relative) const {
    struct stat status {};
    ::lstat(path(relative).c_str(), &status);
    return status.st_mode & 07777;
  }
  void put(const std::string& relative, std::string_view content, mode_t mode = 0600) {
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // file before the mode changes. The explicit chmod makes the final mode independent of the
    // process umask.
    std::ofstream(path(relative), std::ios::binary) << content;
    ASSERT_EQ(::chmod(path(relative).c_str(), mode), 0);
  }
  // Directory iteration includes names that start with a dot but not "." and "..", so a leftover
  // temporary file would raise the count.
  std::size_t entries_in(const std::string& relative) const {
    std::size_t count = 0;
    for ([[maybe_unused]] auto& entry : fs::directory_iterator(base_ / relative)) ++count;
    return count;
  }
  // Creates "state" when it is missing, so it must run before put writes anything below that
  // directory. The check is EXPECT because a fatal assertion cannot be used in a function that
  // returns a value.
  OwnerDir open_state() {
    auto dir = OwnerDir::open(path("state"));
    EXPECT_TRUE(dir);
    return std::move(*dir);
  }
  static bool privileged() { return ::geteuid() == 0; }

  fs::path base_;
};

// Copies the bytes into a string that outlives the read result. Callers pass a doubly dereferenced
// temporary: the first star unwraps the result, the second the optional that is empty for a
// missing entry.
std::string owned_text(const Bytes& bytes) {
  return std::string(as_text(bytes));
}

TEST_F(OwnerDirTest, OpenCreatesMissingComponentsPrivately) {
  // None of the three levels exists yet. Checking the first and the last shows that intermediate
  // directories get the private mode too, not just the final one.
  auto dir = OwnerDir::open(path("a/b/state"));
  ASSERT_TRUE(dir) << dir.error().cause.message;
  EXPECT_EQ(mode_of("a"), 0700u);
  EXPECT_EQ(mode_of("a/b/state"), 0700u);
  // An existing directory of the user with a wider mode is narrowed and accepted.
  fs::create_directory(base_ / "wide");
  ::chmod(path("wide").c_str(), 0755);
  ASSERT_TRUE(OwnerDir::open(path("wide")));
  EXPECT_EQ(mode_of("wide"), 0700u);
}

TEST_F(OwnerDirTest, OpenRefusesUnsafePaths) {
  fs::create_directory(base_ / "real");
  fs::create_directory_symlink("real", base_ / "link");
  if (privileged()) {
    // The superuser's own links are trusted aliases; make this one another user's.
    ASSERT_EQ(::lchown(path("link").c_str(), kOtherUser, kOtherUser), 0);
  }
  // The list covers a link as the last component and in the middle, parent steps that would
  // resolve to existing directories, paths that name no component at all, and a backslash.
  for (const std::string& bad :
       {path("link"), path("link/state"), path("real/../real"), path("real/.."), std::string(),
        std::string("."), std::string("/"), std::string("./."), path("back\\slash")}) {
    auto dir = OwnerDir::open(bad);
    ASSERT_FALSE(dir) << bad;
    EXPECT_EQ(dir.error().step, OwnerDirStep::OpenDirectory) << bad;
  }
  // Had "link/state" been followed, opening it would have created this directory behind the link.
  EXPECT_FALSE(fs::exists(base_ / "real/state"));
}

TEST_F(OwnerDirTest, OpenRefusesAnotherUsersDirectory) {
  if (!privileged()) GTEST_SKIP() << "needs to hand a directory to another user";
  fs::create_directory(base_ / "theirs");
  ASSERT_EQ(::chown(path("theirs").c_str(), kOtherUser, kOtherUser), 0);
  // The superuser could open this directory whatever its mode, so the refusal has to come from
  // comparing the owner, not from a permission error.
  auto dir = OwnerDir::open(path("theirs"));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().step, OwnerDirStep::DirectoryUnsafe);
}

TEST_F(OwnerDirTest, TrustedSystemAliasChainsOfUpToEightAreFollowed) {
  if (!privileged()) GTEST_SKIP() << "trusted aliases are owned by the superuser";
  fs::create_directory(base_ / "real");
  // The length is part of each name, so chains of different lengths can share one directory. For
  // length 2 this makes alias2_0 -> alias2_1 -> real and returns the path alias2_0/state. A link
  // may be created before its target exists, so building from the front works.
  auto chain = [&](int length) {
    // alias<length>_0 -> alias<length>_1 -> ... -> real
    const auto name = [&](int i) {
      return "alias" + std::to_string(length) + "_" + std::to_string(i);
    };
    for (int i = 0; i < length; ++i) {
      fs::create_directory_symlink(i + 1 < length ? name(i + 1) : "real", base_ / name(i));
    }
    return path(name(0) + "/state");
  };
  const auto single = chain(1);
  EXPECT_TRUE(OwnerDir::open(single));
  EXPECT_TRUE(fs::is_directory(base_ / "real/state"));
  // By now real/state exists, so the calls with eight and nine links differ just in the number of
  // hops: eight is the last accepted count.
  EXPECT_TRUE(OwnerDir::open(chain(8)));
  auto nine = OwnerDir::open(chain(9));
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().step, OwnerDirStep::OpenDirectory);

  // The same link in a directory that others may write is not trusted.
  ::chmod(base_.c_str(), 0770);
  // This path opened successfully above, and nothing but the mode of the directory holding the
  // link has changed since.
  EXPECT_FALSE(OwnerDir::open(single));
  ::chmod(base_.c_str(), 0700);
}

TEST_F(OwnerDirTest, ReadBoundedChecksOwnershipModeLinksAndSize) {
  auto dir = open_state();
  // A missing entry is a success holding an empty optional, not an error, so callers can tell
  // absence from refusal.
  EXPECT_EQ(*dir.read_bounded("missing", 10), std::nullopt);

  put("state/good", "12345");
  // The bound is inclusive: five bytes pass with a bound of 5 and fail with 4.
  EXPECT_EQ(owned_text(**dir.read_bounded("good", 5)), "12345");
  EXPECT_EQ(dir.read_bounded("good", 4).error().step, OwnerDirStep::ExceedsBound);

  put("state/empty", "");
  put("state/wide", "x", 0644);
  put("state/linked", "x");
  // The second name raises the link count of the file to two, which is what makes "linked"
  // unacceptable despite its 0600 mode.
  fs::create_hard_link(base_ / "state/linked", base_ / "state/second");
  fs::create_symlink("good", base_ / "state/symlink");
  fs::create_directory(base_ / "state/subdir");
  // An empty file reports ExceedsBound, so that step covers a length of zero as well as one that
  // is too large. "symlink" points at the readable "good", hence its refusal is about the link
  // itself.
  const std::pair<std::string_view, OwnerDirStep> cases[] = {
      {"empty", OwnerDirStep::ExceedsBound}, {"wide", OwnerDirStep::EntryUnsafe},
      {"linked", OwnerDirStep::EntryUnsafe}, {"symlink", OwnerDirStep::OpenEntry},
      {"subdir", OwnerDirStep::EntryUnsafe}, {"..", OwnerDirStep::OpenEntry},
      {"a\\b", OwnerDirStep::OpenEntry},
  };
  for (auto [name, step] : cases) {
    auto result = dir.read_bounded(name, 100);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().step, step) << name << ": " << result.error().cause.message;
  }
  if (privileged()) {
    put("state/theirs", "x");
    ASSERT_EQ(::chown(path("state/theirs").c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_EQ(dir.read_bounded("theirs", 100).error().step, OwnerDirStep::EntryUnsafe);
  }
}

TEST_F(OwnerDirTest, WriteAtomicTakesExactlyTheBoundAndLeavesNoTemporary) {
  // The umask belongs to the whole process, so it is put back as soon as the directory is open.
  // The 0600 check further down therefore runs with the original mask in force during the write.
  const auto old_mask = ::umask(0077);
  auto dir = open_state();
  ::umask(old_mask);
  const std::string content(64, 'a');
  ASSERT_TRUE(dir.write_atomic("serial.json", as_bytes(content), 64));
  EXPECT_EQ(mode_of("state/serial.json"), 0600u);
  EXPECT_EQ(owned_text(**dir.read_bounded("serial.json", 64)), content);

  const std::string longer(65, 'b');
  // One byte over the bound and empty content are both refused, and the read that follows shows
  // the earlier 64 bytes are still in place.
  EXPECT_EQ(dir.write_atomic("serial.json", as_bytes(longer), 64).error().step,
            OwnerDirStep::ExceedsBound);
  EXPECT_EQ(dir.write_atomic("other.json", as_bytes(""), 64).error().step,
            OwnerDirStep::ExceedsBound);
  EXPECT_EQ(owned_text(**dir.read_bounded("serial.json", 64)), content);

  ASSERT_TRUE(dir.write_atomic("serial.json", as_bytes("new"), 64));
  EXPECT_EQ(owned_text(**dir.read_bounded("serial.json", 64)), "new");
  // A count of one shows that no temporary stayed behind and that the refused write did not create
  // other.json.
  EXPECT_EQ(entries_in("state"), 1u);
}

TEST_F(OwnerDirTest, WriteAtomicClearsTemporariesOfDeadWriters) {
  auto dir = open_state();
  // The three names follow one pattern: a dot, the entry name, sixteen hexadecimal digits and
  // ".tmp". They differ in age and file type, which decides what gets removed.
  const std::string old_temporary = "state/.serial.json.00000000000000a1.tmp";
  const std::string young_temporary = "state/.serial.json.00000000000000b2.tmp";
  const std::string linked_temporary = "state/.serial.json.00000000000000c3.tmp";
  put(old_temporary, "left over");
  // Backdating by two minutes puts this file past the age at which a default write clears it,
  // while the one written just now stays below it.
  fs::last_write_time(path(old_temporary),
                      fs::file_time_type::clock::now() - std::chrono::minutes(2));
  put(young_temporary, "maybe live");
  fs::create_symlink(base_ / "outside", base_ / linked_temporary);
  put("outside", "keep");

  ASSERT_TRUE(dir.write_atomic("serial.json", as_bytes("one"), 64));
  EXPECT_FALSE(fs::exists(path(old_temporary)));
  EXPECT_TRUE(fs::exists(path(young_temporary)));
  // The lock on the entry rules out a live writer: every regular temporary goes.
  ASSERT_TRUE(
      dir.write_atomic("serial.json", as_bytes("two"), 64, files::StaleTemporaries::RemoveAll));
  EXPECT_FALSE(fs::exists(path(young_temporary)));
  EXPECT_TRUE(fs::is_symlink(base_ / linked_temporary));
  // What remains is serial.json and the symbolic link, which survives even RemoveAll because it is
  // not a regular file.
  EXPECT_EQ(entries_in("state"), 2u);
  EXPECT_EQ(owned_text(**dir.read_bounded("serial.json", 64)), "two");
}

TEST_F(OwnerDirTest, WriteAtomicReplacesALinkWithoutTouchingItsTarget) {
  auto dir = open_state();
  put("outside", "keep");
  fs::create_symlink(base_ / "outside", base_ / "state/serial.json");
  // Opening the existing name for writing would follow the link and overwrite "outside"; the entry
  // itself has to be replaced. The bounded read also confirms this, since it refuses symbolic
  // links.
  ASSERT_TRUE(dir.write_atomic("serial.json", as_bytes("mine"), 64));
  EXPECT_EQ(owned_text(**dir.read_bounded("serial.json", 64)), "mine");
  std::ifstream outside(path("outside"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), "keep");
}

TEST_F(OwnerDirTest, LockIsExclusiveAndItsFileSafe) {
  auto dir = open_state();
  auto held = dir.lock_exclusive(".serial.lock");
  ASSERT_TRUE(held) << held.error().cause.message;
  EXPECT_EQ(mode_of("state/.serial.lock"), 0600u);
  // Both attempts come from this process, so the lock has to conflict between two handles of one
  // process and not merely between processes.
  auto busy = dir.lock_exclusive(".serial.lock", files::LockWait::Try);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().step, OwnerDirStep::Lock);
  EXPECT_EQ(busy.error().cause.kind, files::ErrorKind::Busy);
  held->release();
  EXPECT_TRUE(dir.lock_exclusive(".serial.lock", files::LockWait::Try));

  fs::create_symlink(base_ / "elsewhere", base_ / "state/linked.lock");
  // The link dangles, so creating the lock file through it would make "elsewhere" appear.
  EXPECT_EQ(dir.lock_exclusive("linked.lock").error().step, OwnerDirStep::OpenLock);
  EXPECT_FALSE(fs::exists(base_ / "elsewhere"));
  fs::create_hard_link(base_ / "state/.serial.lock", base_ / "state/twice.lock");
  // The hard link gives the lock file a second name. It can be opened, so the refusal comes at the
  // later LockUnsafe step and not at OpenLock.
  EXPECT_EQ(dir.lock_exclusive("twice.lock").error().step, OwnerDirStep::LockUnsafe);
}

TEST_F(OwnerDirTest, EntriesStayInTheOpenedDirectory) {
  auto dir = open_state();
  ASSERT_TRUE(dir.write_atomic("file", as_bytes("one"), 16));
  // Swapping the path for another directory does not redirect the open descriptor.
  fs::rename(base_ / "state", base_ / "moved");
  fs::create_directory(base_ / "state");
  // The handle still refers to the directory now called "moved", so the new, empty "state" must
  // stay without a file.
  ASSERT_TRUE(dir.write_atomic("file", as_bytes("two"), 16));
  EXPECT_FALSE(fs::exists(base_ / "state/file"));
  std::ifstream moved(path("moved/file"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "two");
}

}  // namespace
}  // namespace vexo
