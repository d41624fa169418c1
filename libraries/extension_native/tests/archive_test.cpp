#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "vexo/extension_native/capsule.hpp"
#include "zip_fixture.hpp"

namespace vexo::extension {
namespace {

using testing::ZipEntry;

constexpr mode_t kExecutable = 0100755;
constexpr std::string_view kRustMetadata =
    R"({"schemaVersion":1,"runtime":"rust","targetAbi":"t","platform":"p","runner":"run",)"
    R"("entrypoints":{"go":["m","f"]}})";

std::string rust_metadata_with_aliases(std::string_view aliases) {
  std::string text(kRustMetadata);
  text.insert(text.size() - 1, std::string(",\"fileAliases\":") + std::string(aliases));
  return text;
}

ZipEntry metadata_entry(std::string_view text = kRustMetadata) {
  return {"vexo-native.json", std::string(text), 0100644};
}

// Every call must leave the temporary directory as it found it, so the tests point the system's
// temporary directory at an empty one of their own and check it afterwards.
class CapsuleArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ =
        std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", tmp_.string().c_str(), 1);
  }
  void TearDown() override {
    if (previous_) {
      ::setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Empty when the archive is accepted, else the message; fails the test if anything is left.
  std::string message(std::string_view archive) {
    auto result = validate_native_capsule(archive);
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << "left behind";
    if (result) return "";
    EXPECT_EQ(result.error().code, ExtensionErrorCode::ArtifactInvalid);
    return result.error().message;
  }

  test_support::TempDir tmp_{"vexo-capsule-test"};
  std::optional<std::string> previous_;
};

TEST_F(CapsuleArchive, ReturnsTheMetadataOfAValidCapsule) {
  const std::vector<ZipEntry> entries = {metadata_entry(), {"run", "#!/bin/sh\n", kExecutable}};
  auto result = validate_native_capsule(testing::make_zip(entries));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->runner, "run");
  EXPECT_EQ(result->entrypoints.size(), 1U);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

TEST_F(CapsuleArchive, EntriesAliasesAndRuntimeFiles) {
  using Patch = std::function<void(std::string&)>;
  struct Case {
    std::string_view what;
    std::vector<ZipEntry> entries;
    std::string_view message;
    Patch patch = nullptr;
  };
  const std::string big(256 * 1024, 'z');
  const std::vector<Case> cases = {
      {"python needs no runner",
       {metadata_entry(R"({"schemaVersion":1,"runtime":"python","pythonAbi":"c","platform":"p",)"
                       R"("entrypoints":{"go":["m","f"]}})")},
       ""},
      {"deflated entries and directories",
       {{"lib/", "", 040755}, metadata_entry(), {"run", big, 0100700, true}},
       ""},
      {"zip-slip parent",
       {metadata_entry(), {"../x", "x"}},
       "native capsule path escapes its root"},
      {"zip-slip absolute",
       {metadata_entry(), {"/x", "x"}},
       "native capsule path escapes its root"},
      {"backslash", {metadata_entry(), {"a\\b", "x"}}, "native capsule path is invalid"},
      {"control character",
       {metadata_entry(), {"a?b", "x"}},
       "native capsule path is invalid",
       [](std::string& zip) {
         // libzip writes no such name, so the written one is changed in both headers and
         // marked as UTF-8 (libzip refuses most control bytes itself, but passes line feeds).
         for (auto at = zip.find("a?b"); at != std::string::npos; at = zip.find("a?b", at)) {
           zip[at + 1] = '\n';
         }
         zip[testing::central_header(zip, 1) + 9] |= 0x08;
         zip[zip.find("PK\x03\x04", 1) + 7] |= 0x08;
       }},
      {"escape sequence in a code page 437 name",
       {metadata_entry(), {"a?[2Jb", "x"}},
       "native capsule path is invalid",
       [](std::string& zip) {
         // Unmarked names are read as code page 437, where the ESC byte reads as an arrow: the
         // stored bytes must be checked, not only that text.
         for (auto at = zip.find("a?[2Jb"); at != std::string::npos; at = zip.find("a?[2Jb", at)) {
           zip[at + 1] = '\x1b';
         }
         zip[testing::central_header(zip, 1) + 9] &= ~0x08;
         zip[zip.find("PK\x03\x04", 1) + 7] &= ~0x08;
       }},
      {"C1 control in a UTF-8 name",
       {metadata_entry(), {"a??b", "x"}},
       "native capsule path is invalid",
       [](std::string& zip) {
         for (auto at = zip.find("a??b"); at != std::string::npos; at = zip.find("a??b", at)) {
           zip[at + 1] = '\xc2';
           zip[at + 2] = '\x9b';
         }
         zip[testing::central_header(zip, 1) + 9] |= 0x08;
         zip[zip.find("PK\x03\x04", 1) + 7] |= 0x08;
       }},
      {"symbolic link",
       {{"link", "/etc/passwd", 0120777}, metadata_entry()},
       "native capsule cannot contain symlinks"},
      {"path rule before link rule",
       {{"../link", "/etc", 0120777}, metadata_entry()},
       "native capsule path escapes its root"},
      {"no metadata",
       {{"run", "x", kExecutable}},
       "read vexo-native.json: No such file or directory (os error 2)"},
      {"runner without execute bit",
       {metadata_entry(), {"run", "x", 0100644}},
       "native runner is not executable"},
      {"runner without recorded mode",
       {metadata_entry(), {"run", "x"}},
       "native runner is not executable"},
      {"runner is a directory",
       {metadata_entry(), {"run/", "", 040755}},
       "native runner is not a regular file"},
      {"runner missing",
       {metadata_entry()},
       "read native runner: No such file or directory (os error 2)"},
      {"runner reached through an alias",
       {metadata_entry(rust_metadata_with_aliases(R"({"run":"bin/real"})")),
        {"bin/real", "x", kExecutable}},
       ""},
      {"alias to a directory",
       {metadata_entry(rust_metadata_with_aliases(R"({"x":"dir/"})")),
        {"dir/", "", 040755},
        {"run", "x", kExecutable}},
       "native capsule file-alias target must be a regular file"},
      {"alias to nothing",
       {metadata_entry(rust_metadata_with_aliases(R"({"x":"nothing"})")),
        {"run", "x", kExecutable}},
       "native capsule file-alias target is missing: No such file or directory (os error 2)"},
      {"alias over an entry",
       {metadata_entry(rust_metadata_with_aliases(R"({"x":"run"})")),
        {"run", "x", kExecutable},
        {"x", "y"}},
       "native capsule file alias collides with an archive entry"},
      {"file and directory of one name",
       {metadata_entry(), {"run", "x", kExecutable}, {"run/", "", 040755}},
       "create capsule directory: File exists (os error 17)"},
      {"encrypted entry",
       {metadata_entry(), {"run", "x", kExecutable, false, true}},
       "read capsule entry: No password provided"},
      {"damaged data",
       {metadata_entry(), {"run", "intact-bytes", kExecutable}},
       "extract capsule file: CRC error",
       [](std::string& zip) { zip[zip.find("intact-bytes")] = 'I'; }},
      {"entry yields more than declared",
       {metadata_entry(), {"run", big, kExecutable, true}},
       "extract capsule file: entry yields more than its declared size",
       [](std::string& zip) { testing::declare_size(zip, 1, 1024); }},
      {"MS-DOS read-only entry is not executable",
       {metadata_entry(), {"run", "x", kExecutable}},
       "native runner is not executable",
       [](std::string& zip) { testing::make_dos_entry(zip, 1, 0x01); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string zip = testing::make_zip(c.entries);
    if (c.patch) c.patch(zip);
    EXPECT_EQ(message(zip), c.message) << c.what;
  }
}

TEST_F(CapsuleArchive, ExpandedSizeLimitCountsDeclaredSizes) {
  const std::vector<ZipEntry> entries = {metadata_entry(), {"run", "x", kExecutable, true}};
  const auto metadata_size = static_cast<std::uint32_t>(kRustMetadata.size());
  std::string zip = testing::make_zip(entries);
  // Declared sizes may exceed what an entry yields; the sum of exactly 2 GiB is accepted.
  testing::declare_size(zip, 1,
                        static_cast<std::uint32_t>(kCapsuleMaxExpandedBytes - metadata_size));
  EXPECT_EQ(message(zip), "");
  testing::declare_size(zip, 1,
                        static_cast<std::uint32_t>(kCapsuleMaxExpandedBytes - metadata_size + 1));
  EXPECT_EQ(message(zip), "native capsule exceeds its expanded size limit");
}

TEST_F(CapsuleArchive, EntryCountLimits) {
  std::string empty("PK\x05\x06", 4);
  empty.resize(22, '\0');
  EXPECT_EQ(message(empty), "native capsule has an invalid entry count");

  const std::vector<ZipEntry> entries = {metadata_entry(), {"run", "x", kExecutable}};
  std::string zip = testing::make_zip(entries);
  EXPECT_EQ(message(zip), "");
  // The count is read from the (ZIP64) end record before the central directory is loaded, so
  // an archive that claims more entries than allowed is refused without reading them.
  testing::declare_zip64_entry_count(zip, kCapsuleMaxEntries + 1);
  EXPECT_EQ(message(zip), "native capsule has an invalid entry count");
}

TEST_F(CapsuleArchive, CompressedSizeLimitComesFirst) {
  // Untouched anonymous pages cost nothing; only the end of the mapping is ever read.
  const std::size_t length = kCapsuleMaxArchiveBytes + 1;
  void* pages =
      ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  const std::string_view bytes(static_cast<const char*>(pages), length);
  EXPECT_EQ(message(bytes.substr(0, length - 1)), "open native capsule: Not a zip archive");
  EXPECT_EQ(message(bytes), "native capsule exceeds its compressed size limit");
  ::munmap(pages, length);
}

TEST_F(CapsuleArchive, OpenFailuresAreReported) {
  // One too short to hold an end record, and one long enough that the search for the record
  // runs back to its first byte.
  for (const std::string& bytes : {std::string("not a zip"), std::string(100, '\0')}) {
    EXPECT_EQ(message(bytes), "open native capsule: Not a zip archive") << bytes.size();
  }
}

}  // namespace
}  // namespace vexo::extension
