#include "vexo/foundation/configured_directory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "vexo/test_support/temp_dir.hpp"

namespace vexo::files {
namespace {

namespace fs = std::filesystem;

std::string configured_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A home moved to another disk and linked, a data folder that is itself a link, and a path with
// "." and a trailing "/" all reach the same directory, named without links; below it, links are
// refused as before, whether walked from the descriptor or along the resolved path.
TEST(ConfiguredDirectory, IsReachedThroughItsLinksAndRefusesThoseInside) {
  const vexo::test_support::TempDir temp{"vexo-configured"};
  const auto root = fs::canonical(temp.path());
  fs::create_directories(root / "disk/data/store");
  std::ofstream(root / "disk/data/store/file") << "abc";
  fs::create_directory_symlink(root / "disk", root / "home");
  fs::create_directory_symlink("disk/data", root / "data-link");
  fs::create_directory_symlink("store", root / "disk/data/store-link");
  const auto real = root / "disk" / "data";

  for (const auto& configured :
       {root / "home" / "data", root / "data-link", root / "home" / "." / "data" / ""}) {
    auto opened = open_configured_directory(configured.string());
    ASSERT_TRUE(opened) << configured << ": " << opened.error().message;
    EXPECT_EQ(opened->path, real.string()) << configured;
    EXPECT_EQ(configured_text(*read_bounded(opened->fd, "store/file", 3)), "abc");
    EXPECT_EQ(configured_text(*read_bounded(opened->path + "/store/file", 3)), "abc");
    EXPECT_EQ(read_bounded(opened->fd, "store-link/file", 3).error().kind, ErrorKind::SymbolicLink);
    // The configured path itself still has its links: the walks that refuse them refuse it.
    EXPECT_EQ(read_bounded(configured.string() + "/store/file", 3).error().kind,
              ErrorKind::SymbolicLink);
  }

  const std::pair<std::string, ErrorKind> refused[] = {
      {(root / "missing").string(), ErrorKind::NotFound},
      {(root / "disk/data/store/file").string(), ErrorKind::NotDirectory},
      {"", ErrorKind::InvalidName},
      {std::string("/tmp\0x", 6), ErrorKind::InvalidName},
  };
  for (const auto& [path, kind] : refused) {
    auto opened = open_configured_directory(path);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error().kind, kind) << path << ": " << opened.error().message;
  }
}

}  // namespace
}  // namespace vexo::files
