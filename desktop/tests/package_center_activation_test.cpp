// The activation status from the supervisor's active activation and remembered failure, with
// real child processes as the managed worker.

#include <gtest/gtest.h>

#include <csignal>

#include "package_center/activation.hpp"
#include "package_center/state.hpp"
#include "package_center_test_support.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::package_center {
namespace {

namespace fs = std::filesystem;

// Runs the script through `/bin/sh -c` as a real child process. A failed spawn is thrown, so the
// test ends there instead of going on without a worker.
Child start_worker(std::string_view script) {
  Command command("/bin/sh");
  command.arg("-c");
  command.arg(std::string(script));
  auto child = spawn(command);
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

class ActivationStatus : public ::testing::Test {
 public:
  // Overwrites `supervisor.active` as a whole, so a second call in one test drops the earlier
  // activation together with its worker handle. The digest is fixed at `sha256:a`, which is what
  // later status queries match or miss.
  void activate(const fs::path& workspace, bool effectful, std::optional<Child> worker = {}) {
    state->with_activation_supervisor([&](PackageCenterActivationSupervisor& supervisor) {
      PackageCenterManagedActivation active;
      active.workspace = workspace;
      active.catalog_digest = "sha256:a";
      active.worker = std::move(worker);
      active.effectful = effectful;
      supervisor.active = std::move(active);
    });
  }
  // Dereferences both optionals unchecked, so call it only after `activate` was given a worker.
  // The handle still gives the pid once the process has ended.
  std::uint32_t worker_pid() {
    return state->with_activation_supervisor([](PackageCenterActivationSupervisor& supervisor) {
      return static_cast<std::uint32_t>(supervisor.active->worker->pid());
    });
  }
  // Waits for the worker to end without recording its exit in the handle.
  void await_worker_end() {
    const auto pid = static_cast<pid_t>(worker_pid());
    ASSERT_TRUE(testing::eventually([&] {
      // With `WNOHANG`, `waitid` also returns 0 when the child is still running. The zeroed
      // `si_pid` tells the two cases apart: it equals the pid only once the child has ended.
      siginfo_t info{};
      // `WNOWAIT` leaves the ended child waitable. Without it this poll would reap the child, and
      // the handle could no longer collect the exit status that the tests expect in the message.
      return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }));
  }
  // The default digest equals the one `activate` stores, so a plain `status_json(a)` asks with a
  // matching catalog.
  std::string status_json(const fs::path& workspace,
                          std::optional<std::string> digest = std::string("sha256:a")) {
    return json::to_compact(state->activation_status(workspace, digest));
  }

  // Declared before `state`, so the directory exists when the state is built on its path and is
  // removed only after the fixture's reference to the state is gone.
  vexo::test_support::TempDir dir{"vexo-activation"};
  std::shared_ptr<PackageCenterState> state =
      PackageCenterState::new_with_app_data(VexoctlCommand{}, dir.path());
  const fs::path a = "/work/a";
  const fs::path b = "/work/b";
};

TEST_F(ActivationStatus, StatusFollowsTheActiveActivation) {
  EXPECT_EQ(status_json(a), R"({"state":"inactive","effectful":false,"workerRunning":false})");
  activate(a, false);
  EXPECT_EQ(status_json(a),
            R"({"state":"active","activeWorkspace":"/work/a","catalogDigest":"sha256:a",)"
            R"("effectful":false,"workerRunning":false})");
  // For a blocked workspace, `activeWorkspace` and `catalogDigest` describe the activation that
  // blocks it: the query is for B, the answer names A.
  EXPECT_EQ(status_json(b),
            R"({"state":"blocked","activeWorkspace":"/work/a","catalogDigest":"sha256:a",)"
            R"("effectful":false,"workerRunning":false,"message":"Desktop v1 activates one )"
            R"(extension workspace at a time; deactivate the current workspace first."})");
  EXPECT_EQ(state->activation_status(a, std::string("sha256:b")).message,
            std::optional<std::string>(std::string(kActivationStaleText)));
  // A catalog that is gone never makes the activation stale.
  EXPECT_EQ(state->activation_status(a, std::nullopt).state, "active");
  // Paths are compared as paths.
  EXPECT_EQ(state->activation_status("/work//a", std::nullopt).state, "active");
}

TEST_F(ActivationStatus, EffectfulActivationsReportTheirWorker) {
  activate(a, true);
  auto no_worker = state->activation_status(a, std::nullopt);
  EXPECT_EQ(no_worker.state, "failed");
  EXPECT_EQ(no_worker.message, std::optional<std::string>(std::string(kWorkerNotRunningText)));
  EXPECT_FALSE(no_worker.worker_pid.has_value());

  // `exec` replaces the shell with `sleep`, so the recorded pid is that of the sleeping process
  // itself and the signal below leaves no `sleep` behind.
  activate(a, true, start_worker("exec sleep 30"));
  const auto pid = worker_pid();
  auto running = state->activation_status(a, std::string("sha256:a"));
  EXPECT_EQ(running.state, "active");
  EXPECT_TRUE(running.worker_running);
  EXPECT_EQ(running.worker_pid, std::optional<std::uint32_t>(pid));
  EXPECT_FALSE(running.message.has_value());

  // Killed by a signal: not running, with the general text.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  // `kill` only sends the signal. Asking for the status before the process has ended could still
  // find it running.
  await_worker_end();
  auto killed = state->activation_status(a, std::string("sha256:a"));
  EXPECT_EQ(killed.state, "failed");
  EXPECT_FALSE(killed.worker_running);
  EXPECT_EQ(killed.worker_pid, std::optional<std::uint32_t>(pid));
  EXPECT_EQ(killed.message, std::optional<std::string>(std::string(kWorkerNotRunningText)));
}

TEST_F(ActivationStatus, AnExitedWorkerKeepsItsStatusAndACatalogChangeWins) {
  activate(a, true, start_worker("exit 3"));
  await_worker_end();
  // The pid differs on each run, so it is spliced into the expected text.
  const std::string failed =
      R"({"state":"failed","activeWorkspace":"/work/a","catalogDigest":"sha256:a",)"
      R"("effectful":true,"workerRunning":false,"workerPid":)" +
      std::to_string(worker_pid()) +
      R"(,"message":"The isolated extension worker exited with status 3."})";
  EXPECT_EQ(status_json(a), failed);
  // The exit was recorded in the handle: asked again, the same answer.
  EXPECT_EQ(status_json(a), failed);
  // The worker has failed and the digest differs too (`sha256:new` against `sha256:a`); the answer
  // is `stale`, not `failed`.
  EXPECT_EQ(state->activation_status(a, std::string("sha256:new")).state, "stale");
  // A workspace that is not effectful reports no worker at all.
  activate(a, false);
  EXPECT_EQ(status_json(a).find("workerPid"), std::string::npos);
}

TEST_F(ActivationStatus, TheRememberedFailureShowsForItsWorkspaceOnly) {
  record_activation_failure(*state, a, "sha256:f", "restore failed");
  EXPECT_EQ(status_json(b), R"({"state":"inactive","effectful":false,"workerRunning":false})");
  // With nothing active, the workspace and digest come from the failure record. The query passes
  // `sha256:a` against the recorded `sha256:f`, yet the state is `failed` rather than `stale`.
  EXPECT_EQ(status_json(a),
            R"({"state":"failed","activeWorkspace":"/work/a","catalogDigest":"sha256:f",)"
            R"("effectful":false,"workerRunning":false,"message":"restore failed"})");
  // A failure for the active workspace shows although the activation stays in effect.
  activate(b, false);
  record_activation_failure(*state, b, "sha256:g", "re-activation failed");
  EXPECT_EQ(state->activation_status(b, std::nullopt).state, "failed");
  EXPECT_EQ(state->activation_status(b, std::nullopt).message,
            std::optional<std::string>("re-activation failed"));
  // The new failure replaced the old one: A is now blocked by the active B.
  EXPECT_EQ(state->activation_status(a, std::nullopt).state, "blocked");
  // Recording a failure leaves `supervisor.active` set, which is why A is reported as blocked
  // above.
  EXPECT_TRUE(state->with_activation_supervisor(
      [](PackageCenterActivationSupervisor& supervisor) { return supervisor.active.has_value(); }));
}

}  // namespace
}  // namespace vexo::desktop::package_center
