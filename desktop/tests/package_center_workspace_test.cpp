// Workspace paths and the package catalog on real temporary directories: canonical paths,
// links where directories are expected, catalog reads with their refusals, and the digest.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package_center/workspace.hpp"
#include "sidecars_test_support.hpp"
#include "vexo/extension/error.hpp"

namespace vexo::desktop::package_center {
namespace {

namespace fs = std::filesystem;
using desktop::testing::TempDir;
using desktop::testing::write_file;

// Rebuilds the refusal text from the label alone, so a test checks both that a link was refused
// and which directory the code blamed for it.
std::string unsymlinked(std::string_view label) {
  return "Package Center " + std::string(label) + " must be an unsymlinked directory";
}

class WorkspaceTest : public ::testing::Test {
 protected:
  // The root is resolved once because the tests compare whole paths: if the temporary directory
  // were itself reached through a link, the canonical results would differ from an unresolved
  // root.
  WorkspaceTest() : root(fs::canonical(temp.path())) {}
  fs::path vexo() const { return root / ".vexo"; }
  fs::path catalog() const { return vexo() / "vexo-package-catalog.json"; }
  void write_catalog(const std::string& bytes) {
    fs::create_directories(vexo());
    write_file(catalog(), bytes);
  }

  // Must stay declared before root, since members are initialized in declaration order and root is
  // computed from temp.path().
  TempDir temp;
  fs::path root;
};

TEST_F(WorkspaceTest, CanonicalWorkspaceResolvesLinksAndRefusesOtherEntries) {
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "link");
  EXPECT_EQ(canonical_workspace((root / "link").string()), root / "real");
  write_file(root / "file", "x");
  EXPECT_EQ(canonical_workspace((root / "file").string()),
            std::unexpected(std::string("Package Center workspace must be a directory")));
  // Text is refused as invalid both for its length, here 4097 characters, and for being blank.
  // Neither gets the "open workspace" error that a well-formed but missing path gets below.
  for (const std::string& text : std::vector<std::string>{std::string(4097, 'a'), "   "}) {
    EXPECT_EQ(canonical_workspace(text),
              std::unexpected(std::string("Package Center workspace is invalid")));
  }
  auto missing = canonical_workspace((root / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open workspace " + (root / "missing").string() +
                                 ": No such file or directory (os error 2)");
}

TEST_F(WorkspaceTest, DirectoriesAreCreatedInsideTheWorkspaceOnly) {
  auto runtime = vexo() / "runtime";
  ASSERT_TRUE(ensure_workspace_directory(root, runtime, "runtime intent directory"));
  EXPECT_TRUE(fs::is_directory(runtime));
  // A parent that does not exist yet passes the link check, which lets a directory be created
  // there later.
  EXPECT_TRUE(reject_symlinked_package_parent(root / "absent", "x"));
  write_file(root / "plain", "x");
  EXPECT_TRUE(package_center::create_directory(root / "plain"));  // an existing entry of any kind

  TempDir outside;
  // The runtime directory is still empty, so a plain remove is enough to free its name for a link.
  // The link leads to a real directory, so following it would make the check pass.
  fs::remove(runtime);
  fs::create_directory_symlink(outside.path(), runtime);
  EXPECT_EQ(ensure_workspace_directory(root, runtime, "runtime intent directory"),
            std::unexpected(unsymlinked("runtime intent directory")));

  TempDir other;
  auto other_root = fs::canonical(other.path());
  // Here the link is one level up. The refusal carries the .vexo label, not the caller's
  // "candidate directory", so the parent is checked under its own name.
  fs::create_directory_symlink(outside.path(), other_root / ".vexo");
  EXPECT_EQ(ensure_workspace_directory(other_root, other_root / ".vexo" / "candidates",
                                       "candidate directory"),
            std::unexpected(unsymlinked(kVexoDirLabel)));
}

TEST_F(WorkspaceTest, ADirectoryOutsideTheWorkspaceIsRefusedWithItsCallersText) {
  TempDir other;
  const auto outside = fs::canonical(other.path()) / "packages";
  EXPECT_EQ(ensure_workspace_directory(root, outside, "candidate directory"),
            std::unexpected(
                std::string("Package Center candidate directory escapes the selected workspace")));
  // The acquisition's package directory says so without the shared prefix.
  EXPECT_EQ(
      ensure_workspace_directory(root, outside, kPackageDirLabel, kPackageDirEscapeText),
      std::unexpected(std::string("workspace package directory escapes the selected workspace")));
  // Both calls were refused, yet .vexo now exists: it is created before the requested path is
  // found to lie outside the workspace.
  EXPECT_TRUE(fs::is_directory(vexo()));
}

TEST_F(WorkspaceTest, MissingCatalogIsAbsentNotAnError) {
  // Each result has two layers: the outer one says the read did not fail, the inner one is empty
  // when there is no catalog. It is asked twice, without .vexo and then with an empty .vexo.
  auto absent = [&] {
    auto catalog = read_workspace_catalog_value(root);
    auto digest = workspace_catalog_digest(root);
    return catalog && !*catalog && digest && !*digest;
  };
  EXPECT_TRUE(absent());
  fs::create_directories(vexo());
  EXPECT_TRUE(absent());
}

TEST_F(WorkspaceTest, CatalogReadTable) {
  const std::string kind = "package catalog must be a regular, unsymlinked file";
  const std::string schema = "Package Center supports workspace catalog schema 2";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<std::string> error;  // nullopt: read
  };
  const std::vector<Case> cases = {
      {"schema 2", [&] { write_catalog(R"({"schemaVersion":2,"packages":[]})"); }, std::nullopt},
      {"schema 2.0", [&] { write_catalog(R"({"schemaVersion":2.0})"); }, schema},
      {"schema 3", [&] { write_catalog(R"({"schemaVersion":3})"); }, schema},
      {"schema as text", [&] { write_catalog(R"({"schemaVersion":"2"})"); }, schema},
      {"no schema", [&] { write_catalog(R"({"packages":[]})"); }, schema},
      {"an array", [&] { write_catalog("[2]"); }, schema},
      {"exactly 16 MiB",
       [&] {
         // The opening text is 26 bytes and the closing quote and brace are 2, so padding of
         // kCatalogMaxBytes - 26 - 2 makes the file exactly kCatalogMaxBytes long. The next case
         // subtracts 1 instead of 2 and ends one byte over.
         std::string doc = R"({"schemaVersion":2,"pad":")";
         doc += std::string(kCatalogMaxBytes - doc.size() - 2, 'p') + "\"}";
         write_catalog(doc);
       },
       std::nullopt},
      {"one byte more",
       [&] {
         std::string doc = R"({"schemaVersion":2,"pad":")";
         doc += std::string(kCatalogMaxBytes - doc.size() - 1, 'p') + "\"}";
         write_catalog(doc);
       },
       "package catalog exceeds the Package Center size limit"},
      {"a link to a regular file",
       [&] {
         fs::create_directories(vexo());
         // The target is a valid catalog, so the refusal can come only from the link.
         write_file(root / "elsewhere.json", R"({"schemaVersion":2})");
         fs::create_symlink(root / "elsewhere.json", catalog());
       },
       kind},
      {"a FIFO",
       [&] {
         fs::create_directories(vexo());
         // Opening a FIFO for reading can block until a writer appears, and no writer comes here,
         // so a reader that waited would hang the test.
         ASSERT_EQ(::mkfifo(catalog().c_str(), 0600), 0);
       },
       kind},
      {"a directory", [&] { fs::create_directories(catalog()); }, kind},
      {".vexo as a link",
       [&] {
         fs::create_directories(root / "real-vexo");
         write_file(root / "real-vexo" / "vexo-package-catalog.json", R"({"schemaVersion":2})");
         fs::create_directory_symlink(root / "real-vexo", vexo());
       },
       unsymlinked(kVexoDirLabel)},
  };
  for (const auto& [name, arrange, error] : cases) {
    // Removing .vexo when it is a link deletes the link and leaves its target, which is why
    // real-vexo is cleared separately.
    fs::remove_all(vexo());
    fs::remove_all(root / "real-vexo");
    arrange();
    auto read = read_workspace_catalog_value(root);
    if (error) {
      EXPECT_EQ(read, std::unexpected(*error)) << name;
    } else {
      ASSERT_TRUE(read) << name << ": " << read.error();
      EXPECT_TRUE(read->has_value()) << name;
    }
  }
  fs::remove_all(vexo());
  // Only the prefix with the path is pinned; the parser's own detail follows it and is printed on
  // failure.
  write_catalog("{\"schemaVersion\":2,");
  auto broken = read_workspace_catalog_value(root);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("decode package catalog " + catalog().string() + ": "))
      << broken.error();
}

TEST_F(WorkspaceTest, DigestCoversTheParsedContent) {
  write_catalog(R"({"schemaVersion":2,"packages":[{"b":1,"a":"\u00e9"}],"policyDigest":null})");
  auto first = workspace_catalog_digest(root);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((**first).starts_with("sha256:"));
  // The prefix "sha256:" takes 7 characters and the hexadecimal hash 64, which makes 71.
  EXPECT_EQ((**first).size(), 71u);
  write_catalog(
      "{ \"policyDigest\" : null,\n "
      "\"packages\":[{\"a\":\"\u00e9\",\"b\":1}],\"schemaVersion\":2}");
  EXPECT_EQ(workspace_catalog_digest(root), first);
  write_catalog(R"({"schemaVersion":2,"packages":[{"b":2,"a":"\u00e9"}],"policyDigest":null})");
  EXPECT_NE(workspace_catalog_digest(root), first);
  // The canonical text: keys in byte order at every level, UTF-8 as it is.
  auto value = json::parse(R"({"z":[{"y":1,"x":"\u00e9"}],"a":true})");
  ASSERT_TRUE(value);
  EXPECT_EQ(package_center_catalog_digest(*value),
            extension::sha256_digest(R"({"a":true,"z":[{"x":"é","y":1}]})"));
}

}  // namespace
}  // namespace vexo::desktop::package_center
