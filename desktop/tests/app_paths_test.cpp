// The application data directory as the user placed it: reached through links on the way to it
// and at it, resolved once to the directory itself, while the files the desktop keeps inside it
// still refuse links.

#include "support/app_paths.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "context/configuration.hpp"
#include "sidecars/launch_rules.hpp"
#include "sidecars_test_support.hpp"
#include "vexo/foundation/files.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A home or data folder moved to another disk and linked, or the data directory itself a link:
// each is taken as configured, and the node identity and the Backbone key file land where the
// links lead.
TEST(AppDataDirectory, IsReachedThroughTheLinksTheUserPlaced) {
  struct Case {
    std::string_view name;
    std::optional<fs::path> home;       // below the test's folder
    std::optional<fs::path> data_home;  // below the test's folder; unset when absent
    fs::path real;                      // where the data directory really is
  };
  const fs::path identifier(context::kIdentifier);
  const Case cases[] = {
      {"a linked home", "home", std::nullopt, fs::path("disk/user/.local/share") / identifier},
      {"a linked data folder", std::nullopt, "data-disk/share",
       fs::path("disk/share") / identifier},
      {"a linked data directory", std::nullopt, "data", "disk/vexo"},
  };
  for (const auto& [name, home, data_home, real] : cases) {
    TempDir dir;
    const auto root = fs::canonical(dir.path());
    fs::create_directories(root / "disk" / "user");
    fs::create_directories(root / "disk" / "share");
    fs::create_directories(root / "disk" / "vexo");
    fs::create_directories(root / "data");
    fs::create_directory_symlink(root / "disk" / "user", root / "home");
    fs::create_directory_symlink(root / "disk", root / "data-disk");
    fs::create_directory_symlink(root / "disk" / "vexo", root / "data" / identifier);
    EnvGuard env;
    env.unset("VEXO_RUNTIME_HOST_ID").unset("VEXO_NODE");
    env.set("HOME", (root / home.value_or("disk/user")).string());
    if (data_home) {
      env.set("XDG_DATA_HOME", (root / *data_home).string());
    } else {
      env.unset("XDG_DATA_HOME");
    }

    auto data = app_data_directory();
    ASSERT_TRUE(data) << name << ": " << data.error();
    EXPECT_EQ(*data, root / real) << name;
    // The data directory of a linked home does not exist before the first start.
    fs::create_directories(*data);
    EXPECT_EQ(app_data_directory(), root / real) << name;
    auto identity = resolve_node_identity(*data);
    ASSERT_TRUE(identity) << name << ": " << identity.error();
    EXPECT_EQ(read_file(root / real / "desktop-node-id"), *identity + "\n") << name;
    ASSERT_TRUE(ensure_desktop_backbone_key_file(*data)) << name;
    EXPECT_EQ(read_file(root / real / "backbone-keys.json"), "{}\n") << name;
  }
}

// Inside the directory nothing changes: the desktop's own files are still not followed through
// links, with the texts they always had.
TEST(AppDataDirectory, FilesInsideStillRefuseLinks) {
  TempDir dir;
  const auto root = fs::canonical(dir.path());
  fs::create_directories(root / "disk" / "vexo");
  fs::create_directories(root / "data");
  fs::create_directory_symlink(root / "disk" / "vexo",
                               root / "data" / std::string(context::kIdentifier));
  EnvGuard env;
  env.unset("VEXO_RUNTIME_HOST_ID").unset("VEXO_NODE");
  env.set("XDG_DATA_HOME", (root / "data").string());
  const auto data = app_data_directory();
  ASSERT_TRUE(data) << data.error();
  ASSERT_EQ(*data, root / "disk" / "vexo");

  write_file(root / "identity", "node-7\n");
  fs::create_symlink(root / "identity", *data / "desktop-node-id");
  EXPECT_EQ(resolve_node_identity(*data).error(), "failed to read Desktop Build node identity " +
                                                      (*data / "desktop-node-id").string() + ": " +
                                                      files::system_error("openat", ELOOP).message);
  fs::create_symlink(root / "identity", *data / "backbone-keys.json");
  EXPECT_EQ(ensure_desktop_backbone_key_file(*data).error(),
            "Desktop Backbone key file is not a regular file");
}

// A configured directory that does not exist yet keeps its missing part below the resolved
// ancestors; one that cannot be reached keeps the path as configured.
TEST(AppDataDirectory, MissingPartsAreKeptAsWritten) {
  TempDir dir;
  const auto root = fs::canonical(dir.path());
  fs::create_directories(root / "disk");
  fs::create_directory_symlink(root / "disk", root / "link");
  EXPECT_EQ(resolved_directory(root / "link" / "a" / "b"), root / "disk" / "a" / "b");
  write_file(root / "disk" / "file", "x");
  EXPECT_EQ(resolved_directory(root / "link" / "file"), root / "disk" / "file");
  EXPECT_EQ(resolved_directory(root / "missing"), root / "missing");
}

}  // namespace
}  // namespace vexo::desktop
