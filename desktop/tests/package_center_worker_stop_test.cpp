/*
 * Starts real shell children and stops them through stop_managed_worker_observable, then reads how
 * they ended from the recorded status. The scripts cover a worker that yields to SIGTERM, one that
 * ignores it along with its own child, and one that has already exited. Waits are polled with a
 * ten-second limit.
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
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::package_center {
namespace {

using namespace std::chrono_literals;

// The state letter follows the parenthesised command name, which may itself contain ')', hence the
// search from the end. In "12 (sh) S 1" the bracket is at 6 and the state at 8. Zombies (Z) count
// as ended, since a killed process keeps its entry until it is reaped.
bool is_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
         text[close + 2] != 'X';
}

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
  auto worker = start("trap '' TERM; sh -c \"trap '' TERM; exec sleep 30\" & echo $! > '" +
                      pid_file.string() + "'; wait");
  pid_t grandchild = 0;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (grandchild == 0 && std::chrono::steady_clock::now() < until) {
    // Until the shell has written the file, the read fails and leaves 0, so the loop goes on.
    std::ifstream(pid_file) >> grandchild;
    if (grandchild == 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(grandchild, 0);
  ASSERT_TRUE(stop_managed_worker_observable(worker).has_value());
  EXPECT_EQ(worker->status()->signal, SIGKILL);
  until = std::chrono::steady_clock::now() + 10s;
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
  // Waits for the exit first; a stop that came sooner could end the shell by signal and lose code
  // 3.
  while (is_alive(worker->pid()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(stop_managed_worker_observable(worker).has_value());
  ASSERT_TRUE(worker->status().has_value());
  EXPECT_EQ(worker->status()->code, 3);
  EXPECT_EQ(worker->status()->signal, 0);
}

}  // namespace
}  // namespace vexo::desktop::package_center
