/*
 * Checks how the desktop's extension activation record is written and read back, on real files in
 * temporary app directories. Records come either from the writer under test or, for malformed
 * content, from raw bytes planted at the path where the reader looks. The tests then compare the
 * outcome or error text, the exact bytes on disk and the directory's leftovers. The write tests
 * share one expectation: a write replaces the whole record or leaves the previous one untouched,
 * and in both cases no temporary file remains.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "package_center/activation_file.hpp"
#include "vexo/test_support/descriptor_exhaustion.hpp"
#include "vexo/test_support/file_size_limit.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::package_center {
namespace {

namespace fs = std::filesystem;

// The algorithm name followed by 64 hexadecimal digits, the length of a SHA-256 digest.
const std::string kActivationDigest = "sha256:" + std::string(64, 'a');

// Has to match the location the code under test uses, because planted files are found through it.
fs::path record_path(const fs::path& app) {
  return app / "package-center" / "extension-activation.json";
}

// Bypasses the writer, so any content can be planted. The stream is a temporary that closes at the
// end of the statement, which means the text is in the file before the caller reads it.
void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Reads without newline translation. A file that cannot be opened gives an empty string, which no
// comparison in these tests expects.
std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The leading dot tells temporaries from the record itself, which is named
// extension-activation.json. The iterator throws when the directory is missing, so callers make
// sure that package-center exists first.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".extension-activation"))
      found.push_back(entry.path().filename().string());
  }
  return found;
}

TEST(PackageCenterActivationFile, WritesBothFormsAndReadsThemBack) {
  test_support::TempDir app("activation-file");
  // A missing record is an ordinary state: the read succeeds with an empty optional instead of an
  // error.
  EXPECT_EQ(read_desktop_activation_file(app.path()), std::nullopt);

  // Passing no workspace writes the inactive form, which leaves out workspace and catalogDigest
  // altogether. The writer also creates package-center, as the app directory starts empty.
  ASSERT_TRUE(write_desktop_activation_file(app.path(), std::nullopt).has_value());
  EXPECT_EQ(contents(record_path(app.path())),
            "{\n  \"schemaVersion\": 1,\n  \"active\": false\n}\n");
  struct stat status {};
  ASSERT_EQ(::stat(record_path(app.path()).c_str(), &status), 0);
  // The mask strips the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // This second write goes over the existing record, so it covers replacement as well as the
  // active form.
  ASSERT_TRUE(write_desktop_activation_file(app.path(), std::pair{fs::path("/w/one"), kActivationDigest})
                  .has_value());
  EXPECT_EQ(contents(record_path(app.path())),
            "{\n  \"schemaVersion\": 1,\n  \"active\": true,\n  \"workspace\": \"/w/one\",\n"
            "  \"catalogDigest\": \"" +
                kActivationDigest + "\"\n}\n");
  auto read = read_desktop_activation_file(app.path());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, (PackageCenterDesktopActivationFile{1, true, "/w/one", kActivationDigest}));
  EXPECT_TRUE(temporaries(app.path() / "package-center").empty());
}

TEST(PackageCenterActivationFile, HostileFilesAreRefusedWithTheirTexts) {
  const std::string decode = "decode desktop extension activation: ";
  struct Case {
    std::string body;
    std::string expected;  // the whole text, or its start when it ends in ": "
  };
  // An empty catalogDigest is treated like an absent one. The last body is 16385 spaces, one byte
  // over the limit, and is refused for its size before its content is decoded.
  const std::vector<Case> cases{
      {R"({"schemaVersion":2,"active":false})",
       "desktop extension activation schema 2 is unsupported"},
      {R"({"schemaVersion":1,"active":true,"workspace":"/w"})",
       "active desktop extension activation omitted workspace identity"},
      {R"({"schemaVersion":1,"active":true,"workspace":"/w","catalogDigest":""})",
       "active desktop extension activation omitted workspace identity"},
      {R"({"schemaVersion":1})", decode},
      {R"({"schemaVersion":1,"active":false,"extra":1})", decode},
      {R"({"schemaVersion":1,"active":false,"active":false})", decode},
      {R"({"schemaVersion":1,"active":false} [])", decode},
      {std::string(16 * 1024 + 1, ' '), "desktop extension activation exceeds its size limit"},
  };
  for (const auto& c : cases) {
    test_support::TempDir app("activation-file");
    put(record_path(app.path()), c.body);
    auto read = read_desktop_activation_file(app.path());
    // Cut to 80 characters so that a failure in the oversized case does not print 16 KiB of
    // spaces.
    SCOPED_TRACE(c.body.substr(0, 80));
    ASSERT_FALSE(read.has_value());
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(read.error().starts_with(c.expected)) << read.error();
    } else {
      EXPECT_EQ(read.error(), c.expected);
    }
  }
}

TEST(PackageCenterActivationFile, DecodingFailuresNameTheMember) {
  test_support::TempDir app("activation-file");
  put(record_path(app.path()), R"({"schemaVersion":1})");
  EXPECT_NE(read_desktop_activation_file(app.path()).error().find("active"), std::string::npos);
  put(record_path(app.path()), R"({"schemaVersion":1,"active":false,"surplus":1})");
  EXPECT_NE(read_desktop_activation_file(app.path()).error().find("surplus"), std::string::npos);
}

TEST(PackageCenterActivationFile, AFileOfExactlyTheLimitIsRead) {
  test_support::TempDir app("activation-file");
  std::string body = R"({"schemaVersion":1,"active":false})";
  // The object is 34 bytes, so 16350 spaces bring it to exactly 16384. JSON permits trailing
  // whitespace, so the padding changes the size without changing the meaning.
  body += std::string(16 * 1024 - body.size(), ' ');
  put(record_path(app.path()), body);
  auto read = read_desktop_activation_file(app.path());
  ASSERT_TRUE(read.has_value()) << read.error();
  // The first dereference opens the result, the arrow opens the optional record inside it.
  EXPECT_FALSE((*read)->active);
}

TEST(PackageCenterActivationFile, LinksAreRefusedOnReadingAndWriting) {
  const std::string file_text = "desktop extension activation must be an unsymlinked regular file";
  test_support::TempDir app("activation-file");
  // The link's target is a valid record, so the refusals below can come only from the link.
  put(app.path() / "real.json", R"({"schemaVersion":1,"active":false})");
  fs::create_directories(app.path() / "package-center");
  fs::create_symlink(app.path() / "real.json", record_path(app.path()));
  EXPECT_EQ(read_desktop_activation_file(app.path()).error(), file_text);
  // Writing is refused as well, although a rename could simply have replaced the link.
  EXPECT_EQ(write_desktop_activation_file(app.path(), std::nullopt).error(), file_text);
  EXPECT_TRUE(temporaries(app.path() / "package-center").empty());

  test_support::TempDir linked("activation-file");
  fs::create_directories(linked.path() / "elsewhere");
  fs::create_directory_symlink(linked.path() / "elsewhere", linked.path() / "package-center");
  EXPECT_EQ(write_desktop_activation_file(linked.path(), std::nullopt).error(),
            "desktop extension activation directory must be unsymlinked");
  // The target directory stays empty, so nothing was written through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(linked.path() / "elsewhere"));
}

// Sets or clears the immutable attribute; false where the file system or the process's
// privileges do not allow it.
bool set_immutable(const fs::path& file, bool immutable) {
  // Opened read-only because an immutable file cannot be opened for writing, and this function
  // must also be able to clear the attribute again.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // The flags just read are changed in one bit and written back, so the file's other attributes
    // survive.
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// Creating the temporary, writing and flushing it, and renaming it over the record each fail
// with their own text; the record in place stays and no temporary is left.
TEST(PackageCenterActivationFile, EachWriteStepFailsWithItsOwnText) {
  // The exact text of the inactive record, which each case writes first and must still find after
  // the failed write.
  const std::string previous = "{\n  \"schemaVersion\": 1,\n  \"active\": false\n}\n";
  const std::pair<fs::path, std::string> pair{fs::path("/w/one"), kActivationDigest};
  // The fault receives the write as a callback so that it surrounds that one call and is lifted
  // before the checks open files themselves.
  struct Case {
    std::string name;
    std::string prefix;
    // Runs `write` inside the fault; false when the fault cannot be made here.
    std::function<bool(const fs::path& app, const std::function<void()>& write)> fault;
  };
  const std::vector<Case> cases = {
      {"no descriptor for the temporary", "create desktop extension activation: ",
       [](const fs::path&, const std::function<void()>& write) {
         // One slot: the directory takes it, and the temporary finds none.
         test_support::DescriptorExhaustion exhaustion(1);
         // Returning before write() reports that the fault could not be made, so the case is
         // skipped rather than judged.
         if (!exhaustion.holds()) return false;
         write();
         return true;
       }},
      {"the temporary cannot grow", "persist desktop extension activation: ",
       [](const fs::path&, const std::function<void()>& write) {
         // Eight bytes are less than any form of the record, so the write breaks off partway
         // through the temporary.
         test_support::FileSizeLimit limit(8);
         write();
         return true;
       }},
      {"the record cannot be replaced", "publish desktop extension activation: ",
       [](const fs::path& app, const std::function<void()>& write) {
         // An immutable file cannot be replaced by a rename, so the temporary is complete by the
         // time the failure occurs.
         if (!set_immutable(record_path(app), true)) return false;
         write();
         // The attribute has to be cleared again, or the temporary directory could not be deleted.
         return set_immutable(record_path(app), false);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir app("activation-file");
    ASSERT_TRUE(write_desktop_activation_file(app.path(), std::nullopt).has_value());
    // A default-constructed expected holds success, so the assertion below would also fail if the
    // callback had not run.
    std::expected<void, std::string> written;
    if (!c.fault(app.path(), [&] { written = write_desktop_activation_file(app.path(), pair); })) {
      // Missing privileges or file system support are logged and the case is passed over, so the
      // test does not fail on such machines.
      GTEST_LOG_(INFO) << "this machine cannot make the fault: " << c.name;
      continue;
    }
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().starts_with(c.prefix)) << written.error();
    // Something must follow the prefix, so an error without the underlying cause is not accepted.
    EXPECT_GT(written.error().size(), c.prefix.size()) << "the cause follows";
    EXPECT_EQ(contents(record_path(app.path())), previous);
    EXPECT_TRUE(temporaries(app.path() / "package-center").empty());
  }
}

}  // namespace
}  // namespace vexo::desktop::package_center
