#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "package_center/activation_file.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::package_center {
namespace {

namespace fs = std::filesystem;

const std::string kDigest = "sha256:" + std::string(64, 'a');

fs::path record_path(const fs::path& app) {
  return app / "package-center" / "extension-activation.json";
}

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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
  EXPECT_EQ(read_desktop_activation_file(app.path()), std::nullopt);

  ASSERT_TRUE(write_desktop_activation_file(app.path(), std::nullopt).has_value());
  EXPECT_EQ(contents(record_path(app.path())),
            "{\n  \"schemaVersion\": 1,\n  \"active\": false\n}\n");
  struct stat status {};
  ASSERT_EQ(::stat(record_path(app.path()).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  ASSERT_TRUE(write_desktop_activation_file(app.path(), std::pair{fs::path("/w/one"), kDigest})
                  .has_value());
  EXPECT_EQ(contents(record_path(app.path())),
            "{\n  \"schemaVersion\": 1,\n  \"active\": true,\n  \"workspace\": \"/w/one\",\n"
            "  \"catalogDigest\": \"" +
                kDigest + "\"\n}\n");
  auto read = read_desktop_activation_file(app.path());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, (PackageCenterDesktopActivationFile{1, true, "/w/one", kDigest}));
  EXPECT_TRUE(temporaries(app.path() / "package-center").empty());
}

TEST(PackageCenterActivationFile, HostileFilesAreRefusedWithTheirTexts) {
  const std::string decode = "decode desktop extension activation: ";
  struct Case {
    std::string body;
    std::string expected;  // the whole text, or its start when it ends in ": "
  };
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
  body += std::string(16 * 1024 - body.size(), ' ');
  put(record_path(app.path()), body);
  auto read = read_desktop_activation_file(app.path());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_FALSE((*read)->active);
}

TEST(PackageCenterActivationFile, LinksAreRefusedOnReadingAndWriting) {
  const std::string file_text = "desktop extension activation must be an unsymlinked regular file";
  test_support::TempDir app("activation-file");
  put(app.path() / "real.json", R"({"schemaVersion":1,"active":false})");
  fs::create_directories(app.path() / "package-center");
  fs::create_symlink(app.path() / "real.json", record_path(app.path()));
  EXPECT_EQ(read_desktop_activation_file(app.path()).error(), file_text);
  EXPECT_EQ(write_desktop_activation_file(app.path(), std::nullopt).error(), file_text);
  EXPECT_TRUE(temporaries(app.path() / "package-center").empty());

  test_support::TempDir linked("activation-file");
  fs::create_directories(linked.path() / "elsewhere");
  fs::create_directory_symlink(linked.path() / "elsewhere", linked.path() / "package-center");
  EXPECT_EQ(write_desktop_activation_file(linked.path(), std::nullopt).error(),
            "desktop extension activation directory must be unsymlinked");
  EXPECT_TRUE(fs::is_empty(linked.path() / "elsewhere"));
}

}  // namespace
}  // namespace vexo::desktop::package_center
