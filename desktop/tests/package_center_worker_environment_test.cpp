/*
 * Checks the id given to a managed worker and the exact set of variables it is started with. The
 * main test prepares the process environment, a runtime setup and three credentials, then runs a
 * table of cases through managed_worker_environment and compares whole maps, so a leaked variable
 * fails as surely as a missing one. The cases share one app folder and run in order: the links
 * file written by the last one stays there, and the closing failure check depends on it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "package_center/worker.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::package_center {
namespace {

namespace fs = std::filesystem;
using Environment = std::map<std::string, std::string>;

// The id keeps the first 24 letters and digits of the digest and drops the colon: "sha256" gives
// 6, leaving room for 18 of the 64 f's.
TEST(PackageCenterWorkerEnvironment, WorkerIdsKeepTwentyFourLettersAndDigits) {
  EXPECT_EQ(managed_worker_id("sha256:" + std::string(64, 'f')),
            "desktop-sha256" + std::string(18, 'f'));
  EXPECT_EQ(managed_worker_id(std::nullopt), "desktop-workspace");
}

TEST(PackageCenterWorkerEnvironment, BuiltFromNothingInItsOrder) {
  test_support::TempDir app("worker-env");
  ::setenv("LANG", "C.UTF-8", 1);
  ::unsetenv("TMP");
  ::setenv("VEXO_TEST_TOKEN", "s3cret", 1);
  ::unsetenv("VEXO_TEST_UNSET_TOKEN");
  ::unsetenv("VEXO_RUNTIME_HOST_ID");
  ::setenv("VEXO_NODE", "node-1", 1);

  PackageCenterRuntimeSetup setup;
  setup.effectful = true;
  // PATH here must win over the process's own PATH.
  setup.shared_environment = {{"VEXO_BACKBONE_STATE_DIR", "/workspace/.vexo/backbone"},
                              {"VEXO_EXTENSION_SHARED", "s"},
                              {"PATH", "/replaced"}};
  setup.worker_environment = {{"VEXO_EXTENSION_WORKER", "w"}};
  // Three outcomes: a set variable is passed on, an unset one is left out without an error, and
  // scheme "none" passes nothing although LANG is set.
  std::vector<PackageCenterRuntimeCredential> credentials{
      {"network:a", true, "bearer", "VEXO_TEST_TOKEN", std::nullopt},
      {"network:b", true, "api_key", "VEXO_TEST_UNSET_TOKEN", "x-api-key"},
      {"network:c", true, "none", "LANG", std::nullopt},
  };
  const std::string backbone = (app.path() / "backbone").string();
  const std::string links = (app.path() / "runtime-links").string();
  struct Case {
    bool links;
    bool backbone;
    std::optional<std::string> worker_id;
    Environment expected_extra;
  };
  const Environment base{{"PATH", "/replaced"},
                         {"VEXO_EXTENSION_SHARED", "s"},
                         {"VEXO_EXTENSION_WORKER", "w"},
                         {"VEXO_TEST_TOKEN", "s3cret"}};
  // The second case replaces the setup's state directory with the app's own. The third takes its
  // host id from VEXO_NODE, as VEXO_RUNTIME_HOST_ID is unset.
  const std::vector<Case> cases{
      {false, false, std::nullopt, {{"VEXO_BACKBONE_STATE_DIR", "/workspace/.vexo/backbone"}}},
      {false,
       true,
       "desktop-x",
       {{"VEXO_BACKBONE_MODE", "disk"},
        {"VEXO_BACKBONE_STATE_DIR", backbone},
        {"VEXO_BACKBONE_JOBS_ENABLED", "1"},
        {"VEXO_EXTENSION_WORKER_ID", "desktop-x"}}},
      {true,
       false,
       std::nullopt,
       {{"VEXO_BACKBONE_STATE_DIR", "/workspace/.vexo/backbone"},
        {"VEXO_EXTENSION_RUNTIME_LINKS_DIR", links},
        {"VEXO_EXTENSION_RUNTIME_LINKS_HOST_ID", "node-1"}}},
  };
  for (const auto& c : cases) {
    if (c.links) {
      fs::create_directories(app.path() / "runtime-links");
      std::ofstream(app.path() / "runtime-links" / "runtime-links.json") << "{}";
    }
    auto environment =
        managed_worker_environment(app.path(), setup, credentials, c.backbone, c.worker_id);
    ASSERT_TRUE(environment.has_value()) << environment.error();
    Environment expected = base;
    // These two are passed through if the machine running the test has them.
    if (const char* home = std::getenv("HOME")) expected["HOME"] = home;
    if (const char* tmpdir = std::getenv("TMPDIR")) expected["TMPDIR"] = tmpdir;
    for (const auto& [name, value] : c.expected_extra) expected[name] = value;
    EXPECT_EQ(*environment, expected);
  }
  ::unsetenv("VEXO_NODE");
  // With neither host id variable set, the links file still in place makes the whole build fail.
  EXPECT_EQ(managed_worker_environment(app.path(), setup, credentials, true, std::nullopt).error(),
            "Runtime Links system identity is unavailable.");
}

}  // namespace
}  // namespace vexo::desktop::package_center
