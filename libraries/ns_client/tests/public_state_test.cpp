/*
 * Checks on real files how PublicStateDirectory opens a directory and reads, replaces and locks
 * the entries in it. Each test has its own temporary root, arranges modes, links and owners there
 * with plain system calls, and compares the resulting error text, file mode or content. Cases that
 * need another owner run only as the superuser, so a run by an ordinary user covers fewer of them.
 */
#include "vexo/ns_client/public_state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "vexo/test_support/temp_dir.hpp"

namespace vexo::ns {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLabel = "public model state";
// The number needs no account behind it, since chown takes a plain id. It only has to differ from
// the superuser's.
constexpr uid_t kOtherUser = 4242;

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

void write_file(const fs::path& path, std::string_view content, mode_t mode = 0600) {
  // The umask affects the mode of a newly created file, so the exact one is set afterwards.
  std::ofstream(path) << content;
  ::chmod(path.c_str(), mode);
}

class StateDirectory : public ::testing::Test {
 protected:
  vexo::test_support::TempDir temp_{"vexo-state"};

  void SetUp() override { root_ = temp_.path(); }

  static bool is_root() { return ::geteuid() == 0; }

  // The opened directory is closed again on return, so successive calls do not share a handle.
  std::string error_of(const std::string& path) {
    auto dir = PublicStateDirectory::open(path, kLabel);
    return dir ? std::string("opened") : dir.error().text();
  }

  PublicStateDirectory open_state() {
    auto dir = PublicStateDirectory::open((root_ / "state").string(), kLabel);
    EXPECT_TRUE(dir) << dir.error().text();
    return std::move(*dir);
  }

  fs::path root_;
};

constexpr std::string_view kUnsafePath =
    "NS client I/O error: public model state directory could not be opened safely";
constexpr std::string_view kUnsafeMode =
    "NS client I/O error: public model state directory ownership or mode is unsafe";

TEST_F(StateDirectory, CreatesMissingComponentsOwnerOnly) {
  auto path = root_ / "a" / "b" / "state";
  // Three levels are missing and all get created. The final slash is accepted and adds no
  // component.
  ASSERT_EQ(error_of(path.string() + "/"), "opened");
  EXPECT_EQ(mode_of(path), 0700u);
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);

  // A directory that already exists with mode 0755 is narrowed to 0700, not refused.
  fs::create_directory(root_ / "wide");
  ::chmod((root_ / "wide").c_str(), 0755);
  EXPECT_EQ(error_of((root_ / "wide").string()), "opened");
  EXPECT_EQ(mode_of(root_ / "wide"), 0700u);
}

TEST_F(StateDirectory, RefusesUnsafePaths) {
  fs::create_directory(root_ / "x");
  // The first five name no directory below a starting point. The last two lead to directories that
  // do exist, so it is the .. component itself that is refused.
  const std::string refused[] = {
      "",
      ".",
      "./",
      "/",
      "//./",
      (root_ / "x" / ".." / "x").string(),
      (root_ / "..").string() + "/" + root_.filename().string(),
  };
  for (const auto& path : refused) EXPECT_EQ(error_of(path), kUnsafePath) << path;

  std::ofstream(root_ / "file") << "x";
  EXPECT_EQ(error_of((root_ / "file").string()), kUnsafePath);
}

TEST_F(StateDirectory, RefusesAnotherOwner) {
  if (!is_root()) GTEST_SKIP() << "changing owners needs the superuser";
  fs::create_directory(root_ / "theirs");
  ASSERT_EQ(::chown((root_ / "theirs").c_str(), kOtherUser, kOtherUser), 0);
  // The path opens, so the error concerns ownership, unlike the path error for links and plain
  // files.
  EXPECT_EQ(error_of((root_ / "theirs").string()), kUnsafeMode);
}

TEST_F(StateDirectory, LinksOnlyAsTrustedSystemAliases) {
  fs::create_directory(root_ / "target");
  fs::create_directory_symlink(root_ / "target", root_ / "link");
  if (is_root()) {
    // A link of the superuser in a directory nobody else may write is a system alias.
    ::chmod(root_.c_str(), 0755);
    EXPECT_EQ(error_of((root_ / "link").string()), "opened");
    // The link may also stand in the middle of a path, with the missing directory created behind
    // it.
    EXPECT_EQ(error_of((root_ / "link" / "below").string()), "opened");
    ::chmod(root_.c_str(), 0775);
    // Mode 0775 lets the group write to the parent, so its members could swap the link, and it is
    // no longer followed.
    EXPECT_EQ(error_of((root_ / "link").string()), kUnsafePath);
    ::chmod(root_.c_str(), 0755);
    // A link made by anyone else is never followed.
    ASSERT_EQ(::lchown((root_ / "link").c_str(), kOtherUser, kOtherUser), 0);
  }
  // Reached by both kinds of run: the link now belongs to another user, or to the ordinary user
  // who made it.
  EXPECT_EQ(error_of((root_ / "link").string()), kUnsafePath);
  EXPECT_EQ(error_of((root_ / "link" / "below").string()), kUnsafePath);
}

TEST_F(StateDirectory, AliasChainsEndAtEight) {
  if (!is_root()) GTEST_SKIP() << "trusted aliases belong to the superuser";
  ::chmod(root_.c_str(), 0755);
  fs::create_directory(root_ / "target");
  // Link targets are relative, so each name is looked up in the directory that holds the link.
  fs::path previous = "target";
  for (int i = 1; i <= 9; ++i) {
    const auto name = "alias" + std::to_string(i);
    fs::create_directory_symlink(previous, root_ / name);
    previous = name;
  }
  // alias1 points at the target and each later alias at the one before, so alias8 takes eight
  // links to resolve and alias9 takes nine.
  EXPECT_EQ(error_of((root_ / "alias8").string()), "opened");
  EXPECT_EQ(error_of((root_ / "alias9").string()), kUnsafePath);

  // The link leads to a real directory, but a .. inside a link's target is refused just as in a
  // path given directly.
  fs::create_directory_symlink("../" + root_.filename().string() + "/target", root_ / "dotdot");
  EXPECT_EQ(error_of((root_ / "dotdot").string()), kUnsafePath);
}

TEST_F(StateDirectory, ReadBounded) {
  auto dir = open_state();
  const auto state = root_ / "state";
  // Folds the three outcomes into one string: an error, a missing entry, which is not an error, or
  // the content.
  auto read = [&](std::string_view name, std::size_t bound = 16) {
    auto bytes = dir.read_bounded(name, bound, "public model serial state");
    if (!bytes) return bytes.error().text();
    return *bytes ? "read:" + **bytes : std::string("absent");
  };
  EXPECT_EQ(read("missing"), "absent");

  write_file(state / "good", "0123456789abcdef");
  EXPECT_EQ(read("good"), "read:0123456789abcdef");
  // The content is 16 bytes long, so a bound of 16 admits it and 15 does not.
  EXPECT_EQ(read("good", 15), "NS client I/O error: public model serial state exceeds its bound");

  // An empty file gets the same error as one that is too long, so a successful read has at least
  // one byte.
  write_file(state / "empty", "");
  EXPECT_EQ(read("empty"), "NS client I/O error: public model serial state exceeds its bound");

  write_file(state / "open", "x", 0644);
  EXPECT_EQ(read("open"),
            "NS client I/O error: public model serial state ownership or mode is unsafe");

  write_file(state / "linked", "x");
  // The second name raises the link count to two, and that alone makes the first name unreadable.
  fs::create_hard_link(state / "linked", state / "second");
  EXPECT_EQ(read("linked"),
            "NS client I/O error: public model serial state ownership or mode is unsafe");

  // The link is refused although it points at a file in the same directory that reads without
  // error.
  fs::create_symlink(state / "good", state / "symlink");
  EXPECT_EQ(read("symlink"), "NS client I/O error: open public model serial state safely");
  // A name must be a single component. The backslash is an ordinary character in POSIX file names
  // but is refused as well.
  EXPECT_EQ(read("a/b"), "NS client I/O error: open public model serial state safely");
  EXPECT_EQ(read("a\\b"), "NS client I/O error: open public model serial state safely");

  if (is_root()) {
    write_file(state / "theirs", "x");
    ASSERT_EQ(::chown((state / "theirs").c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_EQ(read("theirs"),
              "NS client I/O error: public model serial state ownership or mode is unsafe");
  }
}

TEST_F(StateDirectory, WriteAtomic) {
  auto dir = open_state();
  const auto state = root_ / "state";
  const std::string label = "public model serial state";
  ASSERT_TRUE(dir.write_atomic("entry", "12345678", 8, label));
  EXPECT_EQ(mode_of(state / "entry"), 0600u);
  EXPECT_EQ(*dir.read_bounded("entry", 8, label), "12345678");
  // The shorter content replaces the longer one completely, with nothing left of the old tail.
  ASSERT_TRUE(dir.write_atomic("entry", "abc", 8, label));
  EXPECT_EQ(*dir.read_bounded("entry", 8, label), "abc");

  // Nine bytes against a bound of eight, then none at all: the limits match those of reading, so
  // what is written can be read back under the same bound.
  EXPECT_EQ(dir.write_atomic("other", "123456789", 8, label).error().text(),
            "NS client I/O error: public model serial state exceeds its bound");
  EXPECT_EQ(dir.write_atomic("other", "", 8, label).error().text(),
            "NS client I/O error: public model serial state exceeds its bound");
  EXPECT_EQ(dir.write_atomic("a\\b", "x", 8, label).error().text(),
            "NS client I/O error: create public model serial state safely");

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(state)) names.push_back(entry.path().filename());
  // The refused writes left neither their entry nor a temporary file behind.
  EXPECT_EQ(names, std::vector<std::string>{"entry"});
}

TEST_F(StateDirectory, LockExclusive) {
  auto dir = open_state();
  const auto lock_path = root_ / "state" / ".lock";
  // Starts with a mode that is too wide. Locking narrows it to 0600, whereas reading such an entry
  // is an error.
  write_file(lock_path, "", 0644);
  {
    auto lock = dir.lock_exclusive(".lock", "public model serial state");
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_EQ(mode_of(lock_path), 0600u);
    // A flock lock belongs to the open file description, so a second open conflicts even within
    // one process. LOCK_NB makes the attempt fail at once where it would otherwise hang the test.
    const int other = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1);
    ::close(other);
  }
  const int other = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  // The lock object has gone out of scope, and that alone released the lock.
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);

  fs::create_hard_link(lock_path, root_ / "state" / "hard");
  EXPECT_EQ(dir.lock_exclusive(".lock", "public model serial state").error().text(),
            "NS client I/O error: public model serial state lock ownership or mode is unsafe");
  // The name exists but is a directory, which cannot serve as a lock file.
  fs::create_directory(root_ / "state" / "dir");
  EXPECT_EQ(dir.lock_exclusive("dir", "public model serial state").error().text(),
            "NS client I/O error: open public model serial state lock safely");
}

}  // namespace
}  // namespace vexo::ns
