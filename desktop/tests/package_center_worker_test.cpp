/*
 * Runs real processes to check both ends of a managed worker's life. The stop tests send shell
 * children through stop_managed_worker_observable and read the recorded exit code or signal. The
 * start test has spawn_managed_extension_worker launch a script that writes down its arguments,
 * folder and environment, which the test then reads back.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "package_center/worker.hpp"
#include "vexo/test_support/processes.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::package_center {
namespace {

using namespace std::chrono_literals;

using test_support::is_alive;

// Returns an optional because the stop function takes one. EXPECT is used since gtest's ASSERT
// macros cannot be used in a function that returns a value.
std::optional<Child> start(const std::string& script) {
  Command command("/bin/sh");
  command.arg("-c").arg(script);
  command.stdout_mode = Stdio::Null;
  command.stderr_mode = Stdio::Null;
  auto child = spawn(command);
  EXPECT_TRUE(child.has_value());
  if (!child) return std::nullopt;
  return std::move(*child);
}

TEST(PackageCenterWorkerStop, AWorkerThatHonoursSigtermEndsByIt) {
  // With exec the sleep replaces the shell, so the signal reaches it directly.
  auto worker = start("exec sleep 30");
  ASSERT_TRUE(stop_managed_worker_observable(worker).has_value());
  ASSERT_TRUE(worker->status().has_value());
  EXPECT_EQ(worker->status()->signal, SIGTERM);
  // A second stop of an observed worker signals nothing.
  EXPECT_TRUE(stop_managed_worker_observable(worker).has_value());
}

TEST(PackageCenterWorkerStop, IgnoringSigtermLeavesNoGroupMemberBehind) {
  test_support::TempDir dir("worker-stop");
  auto pid_file = dir.path() / "grandchild";
  // An ignored signal stays ignored across exec, so neither the shell nor the sleep yields to
  // SIGTERM. `$!` is the inner shell's pid, which the sleep keeps.
  auto worker = start("trap '' TERM; sh -c \"trap '' TERM; exec sleep 30\" & echo $! > '" +
                      pid_file.string() + "'; wait");
  pid_t grandchild = 0;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (grandchild == 0 && std::chrono::steady_clock::now() < until) {
    std::ifstream(pid_file) >> grandchild;
    if (grandchild == 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(grandchild, 0);
  ASSERT_TRUE(stop_managed_worker_observable(worker).has_value());
  EXPECT_EQ(worker->status()->signal, SIGKILL);
  until = std::chrono::steady_clock::now() + 10s;
  // The grandchild is not this process's child and cannot be waited for, so it is polled.
  while (is_alive(grandchild) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(is_alive(grandchild));
}

TEST(PackageCenterWorkerStop, AnExitedOrAbsentWorkerIsOnlyObserved) {
  std::optional<Child> none;
  EXPECT_TRUE(stop_managed_worker_observable(none).has_value());
  auto worker = start("exit 3");
  auto until = std::chrono::steady_clock::now() + 10s;
  while (is_alive(worker->pid()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(stop_managed_worker_observable(worker).has_value());
  ASSERT_TRUE(worker->status().has_value());
  EXPECT_EQ(worker->status()->code, 3);
  EXPECT_EQ(worker->status()->signal, 0);
}

TEST(PackageCenterWorkerStop, AStartedWorkerSeesOnlyItsEnvironmentInTheWorkspace) {
  test_support::TempDir dir("worker-start");
  // The script's `pwd` is compared with this path, so symlinks are resolved first.
  const auto workspace = std::filesystem::canonical(dir.path());
  const auto program = workspace / "host";
  const auto seen = workspace / "seen";
  {
    // The block closes the stream before the launch: Linux refuses to execute a file that is still
    // open for writing.
    std::ofstream script(program);
    // The report is written under another name and then renamed, so once `seen` exists it is
    // complete. The final exec keeps the worker running until it is stopped.
    script << "#!/bin/sh\n{ echo \"$@\"; pwd; env | sort; } > '" << seen.string() << ".part'\nmv '"
           << seen.string() << ".part' '" << seen.string() << "'\nexec sleep 30\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ::setenv("LANG", "C.UTF-8", 1);
  PackageCenterWorkspace view;
  EXPECT_EQ(spawn_managed_extension_worker(program, workspace, workspace, view).error(),
            "workspace has no runtime setup");
  // A setup with nothing filled in is enough to start.
  view.runtime_setup.emplace();
  auto started = spawn_managed_extension_worker(program, workspace, workspace, view);
  ASSERT_TRUE(started.has_value()) << started.error();
  std::optional<Child> worker(std::move(*started));
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(seen) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  std::ifstream in(seen);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // "extension-worker" is the sole argument and the workspace is the working folder. If the wait
  // ran out, the text is empty and this fails.
  EXPECT_TRUE(text.starts_with("extension-worker\n" + workspace.string() + "\n")) << text;
  EXPECT_NE(text.find("VEXO_EXTENSION_WORKER_ID=desktop-workspace\n"), std::string::npos);
  EXPECT_NE(text.find("VEXO_BACKBONE_MODE=disk\n"), std::string::npos);
  // LANG is set in the test process, so its absence shows that the worker does not inherit that
  // environment.
  EXPECT_EQ(text.find("LANG="), std::string::npos) << text;
  EXPECT_TRUE(stop_managed_worker_observable(worker).has_value());

  // A program that cannot be started is named in the error; the cause after it is left open.
  auto missing = spawn_managed_extension_worker(workspace / "absent", workspace, workspace, view);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("start managed extension worker with " +
                                          (workspace / "absent").string() + ": "))
      << missing.error();
}

}  // namespace
}  // namespace vexo::desktop::package_center
