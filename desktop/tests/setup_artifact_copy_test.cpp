// Working copies of an installed registry artifact: the whole project in memory with the
// previewed model, its bounds at N and N+1, the portability rules, and the entries that fail
// the whole copy (links, FIFOs, a model that changed after it was previewed).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "package_center/setup/artifact_copy.hpp"
#include "setup_artifact_fixture.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/encoding.hpp"

namespace vexo::desktop::artifact_testing {
namespace {

namespace copy = package_center::setup::working_copy;
namespace source = package_center::setup::source;

constexpr std::string_view kArtifactModel = "models/main.vexo";
const std::string kModelText = "{\"model\":\"main\"}\n";

// A completed template installation and the copy of its model as previewed.
struct CopyTest : ::testing::Test {
  void SetUp() override { installed = complete_install(desktop, kTemplateCoordinate); }
  package_center::TextResult<copy::WorkingCopy> prepare(std::string_view path = kArtifactModel) {
    return copy::prepare(*desktop.state, installed.id, path, sha256_digest(kModelText));
  }
  std::string failure(std::string_view path = kArtifactModel) {
    auto prepared = prepare(path);
    return prepared ? std::string("(prepared)") : prepared.error();
  }
  ArtifactDesktop desktop;
  Installed installed;
};

TEST_F(CopyTest, CopiesTheProjectWithoutLeftOutEntries) {
  put(installed.root / "src" / "__pycache__" / "m.pyc", "cache");
  put(installed.root / "logo.png", std::string("\x89PNG\0\x01", 6));
  json::Value args = json::Object{};
  args.set("id", installed.id);
  args.set("path", std::string(kArtifactModel));
  args.set("expectedDigest", sha256_digest(kModelText));
  auto answer = desktop.invoke("prepare_code_registry_working_copy", json::write_compact(args));
  ASSERT_TRUE(answer) << answer.error();
  auto copied = json::read_document<copy::WorkingCopy>(*answer);
  ASSERT_TRUE(copied) << *answer;
  std::vector<std::string> paths;
  std::uint64_t total = 0;
  for (const auto& file : copied->files) {
    paths.push_back(file.path);
    auto bytes = base64_decode(file.base64);
    ASSERT_TRUE(bytes) << file.path;
    EXPECT_EQ(sha256_digest(*bytes), file.digest) << file.path;
    EXPECT_EQ(bytes->size(), file.size) << file.path;
    EXPECT_EQ(as_text(*bytes), testing::read_file(installed.root / file.path)) << file.path;
    total += file.size;
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{"README.md", "logo.png", "models/main.vexo", "src/main.ts"}));
  EXPECT_EQ(copied->omitted,
            (std::vector<std::string>{".vexo", "node_modules", "src/__pycache__"}));
  EXPECT_EQ(copied->total_bytes, total);
  EXPECT_EQ(copied->source.content, kModelText);
  EXPECT_EQ(copied->source.path, kArtifactModel);
  EXPECT_EQ(copied->coordinate, kTemplateCoordinate);
}

TEST_F(CopyTest, TheSelectedModelMustBeTheOnePreviewed) {
  put(installed.root / ".git" / "hidden.vexo", "{}");
  put(installed.root / "node_modules" / "pkg" / "m.vexo", "{}");
  for (std::string_view path : {"README.md", "models/main.VEXO", "models/.vexo", "models"}) {
    EXPECT_EQ(failure(path), copy::kNotModelText) << path;
  }
  EXPECT_EQ(copy::prepare(*desktop.state, installed.id, kArtifactModel, sha256_digest("older")),
            std::unexpected(std::string(copy::kChangedOnDiskText)));
  EXPECT_EQ(copy::prepare(*desktop.state, installed.id, ".git/hidden.vexo", sha256_digest("{}")),
            std::unexpected(std::string(copy::kModelOmittedText)));
  EXPECT_EQ(
      copy::prepare(*desktop.state, installed.id, "node_modules/pkg/m.vexo", sha256_digest("{}")),
      std::unexpected(std::string(copy::kModelOmittedText)));
  EXPECT_EQ(failure("models//main.vexo"), copy::kModelOmittedText);
  EXPECT_EQ(failure("models/gone.vexo"), source::kFileGoneText);
  // Changed after it was previewed.
  testing::write_file(installed.root / kArtifactModel, "{\"model\":\"edited\"}\n");
  EXPECT_EQ(failure(), copy::kChangedOnDiskText);
}

TEST_F(CopyTest, PortabilityTable) {
  struct Case {
    std::vector<std::string> names;  // created in this order; the last one is refused
    std::string refused;
  };
  const std::vector<Case> cases = {
      {{"Notes.md", "notes.MD"}, ""},
      {{"\xc3\x84rger.md", "\xc3\xa4rger.md"}, ""},  // Ä / ä
      {{"\xce\xa3igma.md", "\xcf\x83igma.md"}, ""},  // Σ / σ
      {{"aux.txt"}, "aux.txt"},
      {{"Com3"}, "Com3"},
      {{"lpt9.md"}, "lpt9.md"},
      {{"com1.txt"}, "com1.txt"},
      {{"LPT1"}, "LPT1"},
      {{"CON"}, "CON"},
      {{"ends-with-dot."}, "ends-with-dot."},
      {{"ends-with-space "}, "ends-with-space "},
      {{"a:b.md"}, "a:b.md"},
      {{"what?.md"}, "what?.md"},
      {{"tab\there.md"}, "tab\there.md"},
  };
  for (const auto& c : cases) {
    const auto dir = installed.root / "case";
    for (const auto& name : c.names) put(dir / name, "x");
    auto prepared = prepare();
    ASSERT_FALSE(prepared) << c.names.back();
    const std::string refused = c.refused.empty() ? c.names.back() : c.refused;
    // Entries come in directory order: either of a case pair may be the second.
    const bool pair = c.names.size() == 2;
    if (pair) {
      EXPECT_TRUE(prepared.error() ==
                      "Project path cannot be copied portably: case/" + c.names[0] ||
                  prepared.error() == "Project path cannot be copied portably: case/" + c.names[1])
          << prepared.error();
    } else {
      EXPECT_EQ(prepared.error(), "Project path cannot be copied portably: case/" + refused);
    }
    fs::remove_all(dir);
  }
  for (std::string_view fine : {"CONSOLE.md", "com0.md", "com10.md", "aux-notes.md", "a.b.c"}) {
    put(installed.root / "ok" / fine, "x");
  }
  EXPECT_TRUE(prepare()) << failure();
  EXPECT_FALSE(copy::portable_name("\xc2\x85next-line"));
  // Full case mapping: the dotted capital I becomes two code points.
  EXPECT_EQ(copy::lower_case("\xc3\x84\xc4\xb0"), "\xc3\xa4i\xcc\x87");
}

TEST_F(CopyTest, LinksAndSpecialEntriesFailTheWholeCopy) {
  TempDir outside;
  put(outside.path() / "x.md", "x");
  fs::create_symlink(outside.path() / "x.md", installed.root / "src" / "linked.md");
  EXPECT_EQ(failure(), "Linked project entries cannot be copied: src/linked.md");
  fs::remove(installed.root / "src" / "linked.md");
  ASSERT_EQ(::mkfifo((installed.root / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(failure(), "Unsupported project entry: pipe");
  fs::remove(installed.root / "pipe");
  put(installed.root / "caf\xe9.md", "x");
  EXPECT_EQ(failure(), copy::kNonUtf8NameText);
  fs::remove(installed.root / "caf\xe9.md");
  // A walked folder swapped for a link is not followed.
  fs::rename(installed.root / "src", installed.root / "moved");
  fs::create_symlink(installed.root / "moved", installed.root / "src");
  EXPECT_EQ(failure(), "Linked project entries cannot be copied: src");
  // A link inside a left-out folder is never looked at.
  fs::remove(installed.root / "src");
  fs::create_symlink(outside.path(), installed.root / "node_modules" / "linked");
  EXPECT_TRUE(prepare()) << failure();
}

TEST_F(CopyTest, BoundsAtTheirLimitAndOneBeyond) {
  // The files the copy takes from the installed project, and their bytes.
  std::size_t project_files = 0;
  std::uint64_t project_bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(installed.root)) {
    const auto relative = fs::relative(entry.path(), installed.root).string();
    if (entry.is_regular_file() && !relative.starts_with(".") &&
        !relative.starts_with("node_modules")) {
      ++project_files;
      project_bytes += entry.file_size();
    }
  }
  for (std::size_t i = project_files; i < copy::kFileLimit; ++i) {
    put(installed.root / "f" / fmt::format("{:03}.txt", i), "");
  }
  EXPECT_TRUE(prepare()) << failure();
  put(installed.root / "f" / "513th.txt", "");
  EXPECT_EQ(failure(), copy::kFileLimitText);
  fs::remove_all(installed.root / "f");

  // Bytes: exactly 16 MiB in all, then one byte more.
  put(installed.root / "big.txt", std::string(copy::kMaxBytes - project_bytes, 'x'));
  auto exact = prepare();
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->total_bytes, copy::kMaxBytes);
  put(installed.root / "one.txt", "x");
  EXPECT_EQ(failure(), copy::kSizeLimitText);
  fs::remove(installed.root / "big.txt");
  fs::remove(installed.root / "one.txt");

  // Depth: folders nested 8 deep, then 9.
  fs::path deep = installed.root;
  for (int level = 1; level <= 8; ++level) deep /= fmt::format("d{}", level);
  fs::create_directories(deep);
  EXPECT_TRUE(prepare()) << failure();
  fs::create_directories(deep / "d9");
  EXPECT_EQ(failure(), copy::kDepthLimitText);
  fs::remove_all(installed.root / "d1");

  // Entries: those the walk reads now (a left-out folder counts, nothing below it); empty
  // folders fill the rest up to 4096, then one more.
  std::size_t entries = 0;
  for (auto it = fs::recursive_directory_iterator(installed.root); it != fs::end(it); ++it) {
    ++entries;
    const auto name = it->path().filename().string();
    if (name.starts_with(".") || name == "node_modules") it.disable_recursion_pending();
  }
  for (std::size_t i = entries; i < copy::kEntryLimit; ++i) {
    fs::create_directory(installed.root / fmt::format("e{:04}", i));
  }
  EXPECT_TRUE(prepare()) << failure();
  fs::create_directory(installed.root / "one-more");
  EXPECT_EQ(failure(), copy::kEntryLimitText);
}

}  // namespace
}  // namespace vexo::desktop::artifact_testing
