#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "package_center/runtime_links.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::package_center {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

void set_variable(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(PackageCenterRuntimeLinks, TheHostIdentityComesFromTheFirstSourceThatGivesOne) {
  struct Case {
    bool marker;
    std::optional<std::string> host_id;
    std::optional<std::string> node;
    std::optional<std::string> file;
    std::optional<std::string> identity;  // none: empty environment or the failure below
    bool fails;
  };
  const std::vector<Case> cases{
      {false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
      {false, "host", std::nullopt, std::nullopt, std::nullopt, false},
      {true, " Host A/1 ", "node", "file", "Host-A-1", false},
      {true, "///", "node 2", "file", "node-2", false},
      {true, "///", std::nullopt, "  from file\n", "from-file", false},
      {true, std::nullopt, "\xff", "file", "file", false},
      {true, std::nullopt, std::nullopt, "\xff", std::nullopt, true},
      {true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    test_support::TempDir app("runtime-links");
    if (c.marker) put(app.path() / "runtime-links" / "runtime-links.json", "{}");
    if (c.file) put(app.path() / "desktop-node-id", *c.file);
    set_variable("VEXO_RUNTIME_HOST_ID", c.host_id);
    set_variable("VEXO_NODE", c.node);
    auto environment = runtime_links_environment(app.path());
    SCOPED_TRACE(c.host_id.value_or("-") + " " + c.node.value_or("-") + " " + c.file.value_or("-"));
    if (c.fails) {
      ASSERT_FALSE(environment.has_value());
      EXPECT_EQ(environment.error(), "Runtime Links system identity is unavailable.");
    } else if (!c.identity) {
      ASSERT_TRUE(environment.has_value()) << environment.error();
      EXPECT_TRUE(environment->empty());
    } else {
      ASSERT_TRUE(environment.has_value()) << environment.error();
      EXPECT_EQ(*environment,
                (std::map<std::string, std::string>{
                    {"VEXO_EXTENSION_RUNTIME_LINKS_DIR", (app.path() / "runtime-links").string()},
                    {"VEXO_EXTENSION_RUNTIME_LINKS_HOST_ID", *c.identity}}));
    }
  }
  ::unsetenv("VEXO_RUNTIME_HOST_ID");
  ::unsetenv("VEXO_NODE");
}

}  // namespace
}  // namespace vexo::desktop::package_center
