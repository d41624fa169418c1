// The test programs that start WebKit or the desktop, as a person runs them from their own
// account: afterwards that person's home and temporary folder hold what they held before.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "vexo/foundation/process.hpp"
#include "vexo/test_support/build_paths.hpp"
#include "vexo/test_support/private_home.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::private_home_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every path below `root`, relative to it.
std::vector<std::string> contents(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    found.push_back(fs::relative(entry.path(), root).string());
  }
  std::ranges::sort(found);
  return found;
}

TEST(TestPrograms, LeaveTheHomeAndTemporaryFolderAsTheyFoundThemOnTheGtkShell) {
  const auto gtk_tests = test_support::build_root() / "desktop" / "vexo_shell_gtk_tests";
  if (!fs::exists(gtk_tests)) GTEST_SKIP() << "the gtk backend is not built";
  struct Run {
    fs::path program;
    std::string filter;
  };
  // WebKit's own data and cache, a child webview's store in a temporary folder, and the real
  // desktop on the gtk shell with its sidecars.
  const Run runs[] = {
      {gtk_tests, "GtkSurfaceStorage.*"},
      {fs::read_symlink("/proc/self/exe"), "QaConfig.TheSurfaceRunPassesOnTheGtkShell"},
  };
  for (const auto& [program, filter] : runs) {
    SCOPED_TRACE(filter);
    test_support::TempDir person("vexo-person");
    fs::create_directories(person.path() / "home");
    fs::create_directories(person.path() / "tmp");
    Command command(program.string());
    command.args = {"--gtest_filter=" + filter};
    // A new account's session: a home and a temporary folder, no XDG folders named, no display.
    command.set_env("HOME", (person.path() / "home").string());
    command.set_env("TMPDIR", (person.path() / "tmp").string());
    for (const char* unset :
         {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "DISPLAY",
          "WAYLAND_DISPLAY", "VEXO_GTK_UNDER_XVFB", test_support::kPrivateHomeVariable}) {
      command.remove_env(unset);
    }
    command.stdout_mode = Stdio::Null;
    auto child = spawn(command);
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->text();
    EXPECT_EQ(contents(person.path()), (std::vector<std::string>{"home", "tmp"}));
  }
}

}  // namespace
}  // namespace vexo::desktop::private_home_test
