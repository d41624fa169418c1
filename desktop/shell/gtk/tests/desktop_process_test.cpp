// The desktop executable on the gtk backend: with the stand-in sidecars it opens window "main"
// on the node facade's page, which a screenshot of the display shows, keeps its web data and
// cache in the application's own folders, and a SIGTERM ends it.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/gtk/gtk_backend.hpp"
#include "vexo/foundation/process.hpp"

namespace vexo::shell::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path build_dir() {
  const char* build = std::getenv("VEXO_BUILD_DIR");
  return build ? fs::path(build) : fs::path(".");
}

std::string run_for_output(Command command);

// The program's path as the shell finds it; empty when it is not installed.
std::string find_program(const std::string& name) {
  auto out = run_for_output(Command("/bin/sh").arg("-c").arg("command -v " + name));
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Reads standard error until a line starts with `prefix`; the line, or empty at the deadline.
std::string wait_for_line(int fd, std::string_view prefix, std::chrono::seconds limit,
                          std::string& seen) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string pending;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    auto got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    seen.append(buffer, static_cast<std::size_t>(got));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      auto line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.starts_with(prefix)) return line;
    }
  }
  return {};
}

std::string run_for_output(Command command) {
  command.stdout_mode = Stdio::Pipe;
  auto child = spawn(command);
  if (!child) return {};
  std::string out;
  char buffer[4096];
  for (ssize_t got; (got = ::read(child->stdout_pipe.get(), buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(got));
  }
  (void)child->wait();
  return out;
}

TEST(GtkDesktopProcess, OpensTheWorkbenchWindowOnTheNodeFacadePage) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display and no xvfb-run";
  auto executable = build_dir() / "vexo-desktop";
  if (!fs::exists(executable)) GTEST_SKIP() << "no desktop executable in this build";
  auto home = fs::temp_directory_path() / ("vexo-gtk-process-" + std::to_string(::getpid()));
  fs::create_directories(home);

  Command command(executable.string());
  command.set_env("VEXO_SHELL_BACKEND", "gtk")
      .set_env(std::string(kTraceVariable), "1")
      .set_env("XDG_DATA_HOME", (home / "data").string())
      .set_env("XDG_CACHE_HOME", (home / "cache").string())
      .set_env("VEXO_STAND_IN_RECORD", (home / "record").string())
      .remove_env("SENTRY_DSN")
      .remove_env("VEXO_DESKTOP_SENTRY_DSN")
      .remove_env("VEXO_DESKTOP_SENTRY_NATIVE_DSN");
  command.stderr_mode = Stdio::Pipe;
  auto child = spawn(command);
  ASSERT_TRUE(child) << child.error();
  std::string seen;
  auto loaded = wait_for_line(child->stderr_pipe.get(), kPageLoadedTrace, 90s, seen);
  EXPECT_TRUE(loaded.starts_with(std::string(kPageLoadedTrace) + "main http://127.0.0.1:")) << seen;

  auto import = find_program("import");
  auto identify = find_program("identify");
  if (!loaded.empty() && !import.empty() && !identify.empty()) {
    auto shot = home / "screen.png";
    auto taken = spawn(Command(import).arg("-window").arg("root").arg(shot.string()));
    ASSERT_TRUE(taken);
    ASSERT_TRUE(taken->wait()->success());
    // A blank display has one colour; the page's text and the menu bar bring many.
    auto colours = run_for_output(Command(identify).arg("-format").arg("%k").arg(shot.string()));
    EXPECT_GT(std::atoi(colours.c_str()), 16) << colours;
  }

  ASSERT_TRUE(child->signal(SIGTERM));
  ASSERT_TRUE(child->wait_for(30s));
  EXPECT_TRUE(child->status()->success()) << child->status()->text() << "\n" << seen;

  // WebKit's folders are in the application's, not beside them under the program's name.
  const auto data = home / "data" / "com.vexo.desktop" / "webkit";
  const auto cache = home / "cache" / "com.vexo.desktop" / "webkit";
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(fs::is_directory(cache / "WebKitCache"));
  for (const auto& made : {data, cache}) {
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
  }
  for (const auto& beside : {home / "data" / "vexo-desktop", home / "cache" / "vexo-desktop"}) {
    EXPECT_FALSE(fs::exists(beside)) << beside;
  }
  fs::remove_all(home);
}

}  // namespace
}  // namespace vexo::shell::gtk
