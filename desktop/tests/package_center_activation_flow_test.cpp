// Activation, deactivation, the start-up restore and the readiness check against the real
// stand-ins: the runtime host on loopback (its managed-extension methods recorded, faults read
// from a file) and its "extension-worker" started in a real workspace whose catalog the
// package tool stand-in wrote.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "headless_app.hpp"
#include "held_turn.hpp"
#include "package_center/activation_file.hpp"
#include "package_center/activation_flow.hpp"
#include "package_center/runtime_control.hpp"
#include "package_center/runtime_intent.hpp"
#include "package_center/state.hpp"
#include "package_center/workspace.hpp"
#include "package_center_query_fixture.hpp"
#include "package_center_test_support.hpp"
#include "sidecars/launch_rules.hpp"
#include "sidecars/supervisor.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::package_center {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Both ends share this one value: the host gets it in VEXO_RUNTIME_RPC_TOKEN, the state through
// attach_runtime_control.
constexpr std::string_view kToken = "activation-test-token";
// Long enough for a 17 MiB answer on a loaded machine.
constexpr std::chrono::milliseconds kGenerousTimeout{30'000};

// The stand-in runtime host on a free loopback port, stopped with the object.
class RuntimeHost {
 public:
  // Leaves a host that already answers, or throws: a constructor has no result to return and
  // cannot use the ASSERT macros. The empty fault file is written before the spawn, so the host
  // never looks for a file that is not there yet.
  explicit RuntimeHost(const fs::path& dir)
      : record_(dir / "runtime-record.txt"), faults_(dir / "rpc-faults.txt") {
    desktop::testing::write_file(faults_, "");
    auto addresses = reserve_runtime_port();
    if (!addresses) throw std::runtime_error(addresses.error());
    address_ = addresses->loopback_addr;
    Command command(
        (desktop::testing::stand_in_resource_dir() / "bin" / "vexo-runtime-host").string());
    command.args = {"http", "--addr", addresses->bind_addr};
    command.set_env("VEXO_RUNTIME_RPC_TOKEN", std::string(kToken));
    command.set_env("VEXO_STAND_IN_RECORD", record_.string());
    command.set_env("VEXO_STAND_IN_RPC_FAULTS", faults_.string());
    // Faults are meant to come from the fault file alone; a value set in the environment of the
    // test run must not reach the child.
    command.remove_env("VEXO_RUNTIME_HOST_FAULT");
    command.stdout_mode = Stdio::Null;
    auto child = spawn(command);
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
    // Without this wait the first call of a test could reach the port before the host listens on
    // it.
    if (auto healthy = wait_for_http_health(address_, *child_); !healthy) {
      throw std::runtime_error(healthy.error());
    }
  }
  ~RuntimeHost() { (void)child_->terminate(1s); }

  const std::string& address() const { return address_; }
  // Lines "<method> <n|*> <fault>"; read again on every call.
  void faults(std::string_view lines) { desktop::testing::write_file(faults_, std::string(lines)); }
  // The managed-extension calls so far: "<method> <body>".
  std::vector<std::string> calls() const {
    // The record is read afresh and grows over the host's whole life, so tests compare sizes
    // before and after a step. Example: the line `rpc deactivateManagedExtensions {"args":[]}`
    // passes both conditions and loses its first four characters, giving
    // `deactivateManagedExtensions {"args":[]}`. Other lines, such as those of other methods, are
    // left out.
    std::vector<std::string> found;
    for (auto& line : desktop::testing::read_lines(record_)) {
      if (line.starts_with("rpc ") && line.find("Managed") != std::string::npos) {
        found.push_back(line.substr(4));
      }
    }
    return found;
  }

 private:
  fs::path record_;
  fs::path faults_;
  std::string address_;
  std::optional<Child> child_;
};

class Activation : public ::testing::Test {
 public:
  void SetUp() override {
    workspace = make_workspace("ws");
    ASSERT_TRUE(state.attach_runtime_control(host.address(), kToken));
  }
  // The worker is stopped here, while the state, the host and the temporary folder still exist;
  // the members are destroyed only after this.
  void TearDown() override { state.shutdown_activation_worker(); }

  // A granted workspace with one extension (by default the fixture's, which is effectful) whose
  // capabilities are all reviewed.
  fs::path make_workspace(std::string_view name,
                          const std::string& manifest = testing::fixture_manifest()) {
    // Later checks compare this path as text with error messages, the activation file and the
    // worker's own directory. Resolving symbolic links of the temporary folder first keeps these
    // texts equal.
    auto root = fs::canonical(dir.path()) / name;
    fs::create_directories(root / ".vexo" / "packages" / "stats");
    desktop::testing::write_file(root / ".vexo" / "packages" / "stats" / "vexo-extension.json",
                                 manifest);
    // The catalog has to be written before the workspace is read below, and digest() relies on it
    // too.
    testing::synchronize(tool.command, root);
    EXPECT_TRUE(state.approve_workspace(root).has_value());
    EXPECT_TRUE(testing::await(runtime, read_package_center_workspace_impl(
                                            state, IntentTurn::of_step(runtime.blocking()), root))
                    .has_value());
    // Both layers are unwrapped, so an intent must exist by now; that is why the workspace is read
    // through the Package Center first. The loop changes only this copy, and the write after it
    // puts the reviews into effect.
    auto intent = read_runtime_intent(root).value().value();
    for (auto& [capability, profile] : intent.credentials) profile.reviewed = true;
    EXPECT_TRUE(write_runtime_intent(root, intent).has_value());
    return root;
  }

  // Works only for a workspace whose catalog has been written, because the result and the optional
  // inside it are both unwrapped. It is computed anew on each call and so follows the catalog on
  // disk.
  std::string digest(const fs::path& root) { return workspace_catalog_digest(root)->value(); }

  // The file stays in force until it is overwritten, so a test with several behaviours writes each
  // one just before the call it is meant for.
  void behave(std::string_view behaviour, const fs::path& root) {
    desktop::testing::write_file(root / "stand-in-worker.json", std::string(behaviour));
  }

  // Runs the command to its end on the fixture's runtime. It passes the member `limits`, so a test
  // can shorten a time-out before calling it.
  std::expected<PackageCenterWorkspace, std::string> activate(const fs::path& root) {
    return testing::await(runtime,
                          activate_workspace_command(state, IntentTurn::of_step(runtime.blocking()),
                                                     root.string(), limits));
  }
  std::expected<PackageCenterWorkspace, std::string> deactivate(const fs::path& root) {
    return testing::await(
        runtime, deactivate_workspace_command(state, IntentTurn::of_step(runtime.blocking()),
                                              root.string(), limits.rpc));
  }

  // "none" stands for a missing file, which differs from a file that says `"active": false`. A
  // directory at this path also counts as existing, so a test that puts one there has to remove it
  // before asking.
  std::string activation_file() {
    auto path = dir.path() / "data" / kActivationRecordPath;
    return fs::exists(path) ? desktop::testing::read_file(path) : std::string("none");
  }
  // Gives the state alone, such as "inactive", or state and message joined as "failed: ...". The
  // digest is taken from the folder, so `root` must still exist.
  std::string status(const fs::path& root) {
    auto status = state.activation_status(root, digest(root));
    return status.state + (status.message ? ": " + *status.message : std::string());
  }
  // Empty both when no workspace is active and when the active one has no worker. The supervisor
  // is looked at only inside the callback, and just the number is carried out of it.
  std::optional<pid_t> worker_pid() {
    return state.with_activation_supervisor(
        [](PackageCenterActivationSupervisor& supervisor) -> std::optional<pid_t> {
          if (!supervisor.active || !supervisor.active->worker) return std::nullopt;
          return supervisor.active->worker->pid();
        });
  }
  // Builds only the start of the recorded call and is meant for StartsWith: the text ends at the
  // environment, whose content is not compared. For root `/t/ws` and digest `sha256:0` it gives
  // `activateManagedExtensions
  // {"args":[{"activationId":"/t/ws","catalogDigest":"sha256:0","environment":`. The activation's
  // id is thus the workspace path itself.
  std::string activate_call(const fs::path& root, const std::string& catalog_digest) {
    return fmt::format(R"(activateManagedExtensions {{"args":[{{"activationId":"{}",)"
                       R"("catalogDigest":"{}","environment":)",
                       root.string(), catalog_digest);
  }

  // The order of these members matters. `dir` comes first because the tool, the host and the state
  // keep their files under it, and it is destroyed last. `state` needs `command`, and `runtime` is
  // destroyed before the state its tasks work on.
  vexo::test_support::TempDir dir{"vexo-activation-flow"};
  testing::StandIn tool{make_dir(dir.path() / "tool"), testing::scenario("{}")};
  RuntimeHost host{dir.path()};
  VexoctlCommand command = [] {
    auto made = VexoctlCommand::for_resource_root(desktop::testing::stand_in_resource_dir());
    made.working_directory = desktop::testing::stand_in_resource_dir();
    return made;
  }();
  PackageCenterState state{command, dir.path() / "data"};
  shell::AsyncRuntime runtime{2, 2};
  // Not const, because a test shortens the RPC deadline; each test has its own fixture, so the
  // change ends with that test. The reply limit is 16 * 1024 * 1024 = 16777216 bytes.
  ActivationLimits limits{
      {.connect_timeout = 10s, .deadline = 5s, .max_reply_bytes = 16 * 1024 * 1024}, 10s};
  fs::path workspace;

 private:
  static fs::path make_dir(fs::path path) {
    fs::create_directories(path);
    return path;
  }
};

TEST_F(Activation, AnEffectfulWorkspaceRunsItsWorkerAndIsRemembered) {
  auto view = activate(workspace);
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_EQ(view->activation.state, "active");
  EXPECT_TRUE(view->activation.worker_running);
  ASSERT_EQ(host.calls().size(), 1u);
  EXPECT_THAT(host.calls()[0], ::testing::StartsWith(activate_call(workspace, digest(workspace))));
  EXPECT_EQ(activation_file(), fmt::format("{{\n  \"schemaVersion\": 1,\n  \"active\": true,\n"
                                           "  \"workspace\": \"{}\",\n  \"catalogDigest\": "
                                           "\"{}\"\n}}\n",
                                           workspace.string(), digest(workspace)));
  // The worker runs in the workspace with an environment built from nothing.
  ASSERT_TRUE(
      testing::eventually([&] { return fs::exists(workspace / "stand-in-worker-record.json"); }));
  auto record = json::parse(desktop::testing::read_file(workspace / "stand-in-worker-record.json"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->find("directory")->as_string(), workspace.string());
  // The process that wrote the record is the very one the supervisor holds, so stopping the
  // supervisor's child stops the worker and not some wrapper around it.
  EXPECT_EQ(record->find("pid")->as_u64(), static_cast<std::uint64_t>(*worker_pid()));
  EXPECT_EQ(record->find("environment")->find("LANG"), nullptr);
  EXPECT_EQ(record->find("environment")->find("VEXO_BACKBONE_STATE_DIR")->as_string(),
            (dir.path() / "data" / "backbone").string());

  // Activating another workspace is refused without a call.
  auto other = make_workspace("other");
  EXPECT_EQ(activate(other).error(),
            fmt::format("Desktop v1 already has an active extension workspace at {}; deactivate "
                        "it first",
                        workspace.string()));
  EXPECT_EQ(host.calls().size(), 1u);

  // Activating it again replaces the worker after the new one started.
  pid_t first = *worker_pid();
  ASSERT_TRUE(activate(workspace).has_value());
  // The old worker is still running when the new one starts, so its process id cannot have been
  // given out again and the two numbers must differ.
  EXPECT_NE(*worker_pid(), first);
  EXPECT_FALSE(desktop::testing::is_alive(first));
}

// Every failure after the runtime host accepted the activation puts the runtime host back;
// memory and file keep the previous activation.
TEST_F(Activation, AFailureHalfWayRestoresTheRuntimeHost) {
  // One failure placed after the host's acceptance, together with what must be seen afterwards.
  // `status` and `message` are compared as prefixes, since the full texts go on with paths or
  // details.
  struct Case {
    std::string name;
    bool replace;  // an activation of the same workspace is in effect first
    std::string faults;
    bool block_file;
    std::string message;         // a prefix of it
    std::string restoring_call;  // the method of the last call
    std::string status;
  };
  // The rows fail at different depths. In the first the host accepts the call but the worker
  // cannot start; in the others the worker start is passed and the file write fails. The third
  // also refuses the call that should undo the activation, so both errors are joined in one
  // message and the state is "failed", not "inactive".
  const std::vector<Case> cases = {
      {"worker start fails", false, "activateManagedExtensions 1 move-workspace\n", false,
       "start managed extension worker with ", "deactivateManagedExtensions", "inactive"},
      {"file write fails", false, "", true,
       "desktop extension activation must be an unsymlinked regular file",
       "deactivateManagedExtensions", "inactive"},
      {"restoring fails too", false, "deactivateManagedExtensions * error\n", true,
       "desktop extension activation must be an unsymlinked regular file; restoring the prior "
       "runtime activation also failed: native runtime deactivateManagedExtensions 409 "
       "Conflict: refused by the stand-in",
       "deactivateManagedExtensions", "failed"},
      {"file write fails on a replacement", true, "", true,
       "desktop extension activation must be an unsymlinked regular file",
       "activateManagedExtensions", "active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's index gives each case its own workspace, `ws-0` to `ws-3`, so no status or worker
    // of an earlier row can be mistaken for this one's.
    auto root = make_workspace("ws-" + std::to_string(&c - cases.data()));
    std::string file_before = "none";
    std::optional<pid_t> worker_before;
    if (c.replace) {
      ASSERT_TRUE(activate(root).has_value());
      file_before = activation_file();
      worker_before = worker_pid();
    }
    host.faults(c.faults);
    auto record_path = dir.path() / "data" / kActivationRecordPath;
    if (c.block_file) {
      // A directory in the file's place makes the write fail. The file has to go first, since
      // create_directories cannot make a directory where a regular file stands; removing a file
      // that does not exist is no error.
      fs::remove(record_path);
      fs::create_directories(record_path);
    }
    auto before = host.calls().size();
    auto failed = activate(root);
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error(), ::testing::StartsWith(c.message));
    auto calls = host.calls();
    // Exactly two calls: the activation that was accepted and the one that undoes it. A fresh
    // activation is undone by a deactivation, a replacement by activating the previous one again.
    ASSERT_EQ(calls.size(), before + 2);
    EXPECT_THAT(calls.back(), ::testing::StartsWith(c.restoring_call));
    if (c.replace) {
      EXPECT_THAT(calls.back(), ::testing::StartsWith(activate_call(root, digest(root))));
    }
    // The directory has to go before activation_file() is asked, which would otherwise try to read
    // it as a file.
    if (c.block_file) fs::remove(record_path);
    // On a replacement the old worker must still be the active one, with the same process id; on a
    // fresh activation both sides are empty.
    EXPECT_EQ(worker_pid(), worker_before);
    if (!c.replace) {
      EXPECT_EQ(activation_file(), "none");
    }
    // The first row's fault can take the workspace away, and status() needs the folder for its
    // digest.
    if (fs::exists(root)) {
      EXPECT_THAT(status(root), ::testing::StartsWith(c.status));
    }
    if (c.status == "failed") {
      EXPECT_THAT(status(root), HasSubstr("also failed"));
    }
    // Cleared before the deactivation, which would otherwise meet the same fault. The deactivation
    // itself is needed because an active workspace makes the activation of another one fail.
    host.faults("");
    if (c.replace) {
      ASSERT_TRUE(deactivate(root).has_value());
    }
  }
}

TEST_F(Activation, ARefusedActivationCallChangesNothing) {
  host.faults("activateManagedExtensions * error\n");
  EXPECT_EQ(activate(workspace).error(),
            "native runtime activateManagedExtensions 409 Conflict: refused by the stand-in");
  // One call and not two: the host never accepted the activation, so there is nothing to put back.
  EXPECT_EQ(host.calls().size(), 1u);
  EXPECT_EQ(worker_pid(), std::nullopt);
  EXPECT_EQ(activation_file(), "none");
  // A hung runtime host ends in the call's time-out, not in a hung activation.
  host.faults("activateManagedExtensions * silence\n");
  // The silent host accepts the connection and then sends nothing, so it is the deadline and not
  // the connect time-out that ends the call. Shortening it from 5 s keeps the test quick.
  limits.rpc.deadline = 500ms;
  EXPECT_THAT(activate(workspace).error(),
              ::testing::StartsWith("native runtime activateManagedExtensions request failed: "));
  // The timed-out activation leaves no caller waiting for the turn.
  EXPECT_EQ(state.activation_queue()->lock().waiting(), 0u);
}

TEST_F(Activation, TheReadinessReportDecidesBeforeAnyCall) {
  // Only text entries of the blockers are shown. `["no sandbox here",3]` yields the one text;
  // `[3]` below yields none, and the general advice takes its place.
  behave(R"({"ready":false,"blockers":["no sandbox here",3]})", workspace);
  EXPECT_EQ(activate(workspace).error(), "isolated worker readiness is blocked: no sandbox here");
  behave(R"({"ready":false,"blockers":[3]})", workspace);
  EXPECT_EQ(activate(workspace).error(),
            "isolated worker readiness is blocked: review the readiness report");
  EXPECT_TRUE(host.calls().empty());
}

TEST_F(Activation, DeactivationStopsTheWorkerAndWritesTheInactiveFile) {
  // Nothing active: accepted all the same.
  ASSERT_TRUE(deactivate(workspace).has_value());
  // The call goes out even though nothing is active, with an empty argument list, so a host that
  // still holds an activation would drop it.
  EXPECT_EQ(host.calls(), std::vector<std::string>{R"(deactivateManagedExtensions {"args":[]})"});
  ASSERT_TRUE(activate(workspace).has_value());
  pid_t worker = *worker_pid();
  auto other = make_workspace("other");
  // Naming another workspace is refused and leaves the active one alone; the deactivation after it
  // still finds its worker and stops it.
  EXPECT_EQ(deactivate(other).error(), std::string(kNotActiveWorkspaceText));
  auto view = deactivate(workspace);
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_EQ(view->activation, PackageCenterActivationStatus::inactive());
  EXPECT_FALSE(desktop::testing::is_alive(worker));
  // The file is rewritten, not removed, and no longer names a workspace or a digest.
  EXPECT_EQ(activation_file(), "{\n  \"schemaVersion\": 1,\n  \"active\": false\n}\n");
  EXPECT_EQ(status(workspace), "inactive");
}

TEST_F(Activation, AFailedDeactivationCallLeavesTheFileInactiveAndTheMemoryActive) {
  ASSERT_TRUE(activate(workspace).has_value());
  host.faults("deactivateManagedExtensions * html\n");
  EXPECT_THAT(deactivate(workspace).error(),
              ::testing::StartsWith("native runtime deactivateManagedExtensions response was not "
                                    "JSON: "));
  // The file is written before the host is called, so it already says inactive when the call
  // fails, while the active entry and its worker are dropped only after a successful call. A start
  // after this failure therefore restores nothing.
  EXPECT_EQ(activation_file(), "{\n  \"schemaVersion\": 1,\n  \"active\": false\n}\n");
  EXPECT_TRUE(worker_pid().has_value());
}

TEST_F(Activation, TheStartUpRestore) {
  struct Case {
    std::string name;
    // Gets the fixture when the row runs, not when the table is built. It returns void because
    // ASSERT macros need that; a failure in it ends only the preparation.
    std::function<void(Activation&)> prepare;
    std::string status;  // of `workspace` afterwards, with its message
    std::size_t calls;
  };
  // The digest decides before the host does: `sha256:0` does not match the catalog, so the row
  // ends as stale with no call, while the rows with the right digest make one call each. All rows
  // share one `state`; the restored row comes last because it leaves a workspace active, which the
  // deactivation after the loop takes back.
  const std::vector<Case> cases = {
      {"no file", [](Activation&) {}, "inactive", 0},
      {"the catalog changed",
       [](Activation& t) {
         ASSERT_TRUE(write_desktop_activation_file(
             t.dir.path() / "data", std::pair(t.workspace, std::string("sha256:0"))));
       },
       "stale: The package catalog changed while Vexo was closed; review and reactivate the "
       "workspace.",
       0},
      {"the activation fails",
       [](Activation& t) {
         ASSERT_TRUE(write_desktop_activation_file(t.dir.path() / "data",
                                                   std::pair(t.workspace, t.digest(t.workspace))));
         t.host.faults("activateManagedExtensions * not-text\n");
       },
       "failed: Could not restore the active extension workspace: native runtime "
       "activateManagedExtensions 500 Internal Server Error: runtime request failed",
       1},
      {"restored",
       [](Activation& t) {
         ASSERT_TRUE(write_desktop_activation_file(t.dir.path() / "data",
                                                   std::pair(t.workspace, t.digest(t.workspace))));
       },
       "active", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / "data" / "package-center");
    host.faults("");
    auto before = host.calls().size();
    c.prepare(*this);
    // The task wants shared ownership, but the state is a member of the fixture, so the deleter
    // does nothing. This holds because await returns only when the task has ended, well before the
    // fixture goes.
    auto shared = std::shared_ptr<PackageCenterState>(&state, [](PackageCenterState*) {});
    testing::await(runtime,
                   restore_package_center_activation_task(shared, runtime.blocking(), limits));
    EXPECT_EQ(status(workspace), c.status);
    EXPECT_EQ(host.calls().size() - before, c.calls);
  }
  // A folder that is gone: remembered under the stored text.
  ASSERT_TRUE(deactivate(workspace).has_value());
  // Never created, so it cannot be resolved or given a digest. That rules out status(), and the
  // remembered failure is read from the supervisor instead.
  auto gone = dir.path() / "gone";
  ASSERT_TRUE(
      write_desktop_activation_file(dir.path() / "data", std::pair(gone, std::string("sha256:1"))));
  auto shared = std::shared_ptr<PackageCenterState>(&state, [](PackageCenterState*) {});
  testing::await(runtime,
                 restore_package_center_activation_task(shared, runtime.blocking(), limits));
  auto remembered = state.with_activation_supervisor(
      [](PackageCenterActivationSupervisor& supervisor) { return supervisor.failure; });
  ASSERT_TRUE(remembered.has_value());
  EXPECT_EQ(remembered->workspace, gone);
  EXPECT_EQ(remembered->state, "failed");
  EXPECT_THAT(remembered->message,
              ::testing::StartsWith("Could not restore the active extension workspace: "));
}

// After a deactivation the file says that nothing is active: the next start restores nothing,
// asks the runtime host nothing and remembers no failure.
TEST_F(Activation, AStartAfterADeactivationRestoresNothingAndReportsNoFailure) {
  ASSERT_TRUE(activate(workspace).has_value());
  ASSERT_TRUE(deactivate(workspace).has_value());
  ASSERT_EQ(activation_file(), "{\n  \"schemaVersion\": 1,\n  \"active\": false\n}\n");
  const auto before = host.calls().size();
  // The desktop's next run, over the same data.
  auto next = std::make_shared<PackageCenterState>(command, dir.path() / "data");
  // The new state is given a working connection, so the absence of calls below is the restore's
  // own decision and not the lack of a host.
  ASSERT_TRUE(next->attach_runtime_control(host.address(), kToken));
  testing::await(runtime, restore_package_center_activation_task(next, runtime.blocking(), limits));
  EXPECT_EQ(host.calls().size(), before);
  EXPECT_EQ(next->activation_status(workspace, digest(workspace)).state, "inactive");
  auto remembered = next->with_activation_supervisor(
      [](PackageCenterActivationSupervisor& supervisor) { return supervisor.failure; });
  // The streamed text is evaluated only when the expectation fails, that is, when `remembered`
  // does hold a value.
  EXPECT_FALSE(remembered.has_value()) << remembered->state << ": " << remembered->message;
  EXPECT_FALSE(next->with_activation_supervisor(
      [](PackageCenterActivationSupervisor& supervisor) { return supervisor.active.has_value(); }));
}

// Asking for a reactivation while nothing is active succeeds and does nothing. Once the workspace
// is active it is a full activation: one call from activate() and one from again() make two.
TEST_F(Activation, ReactivationAsksAgainUnderTheLock) {
  auto again = [&] {
    return testing::await(runtime,
                          reactivate_if_active(state, runtime.blocking(), workspace, limits));
  };
  ASSERT_TRUE(again().has_value());
  EXPECT_TRUE(host.calls().empty());
  ASSERT_TRUE(activate(workspace).has_value());
  ASSERT_TRUE(again().has_value());
  EXPECT_EQ(host.calls().size(), 2u);
}

// A manifest whose one export is pure: nothing of its package runs in a worker.
constexpr std::string_view kPureManifest =
    R"({"schemaVersion":3,"abiMajor":1,"abiMinor":2,"name":"acme/mean","version":"1.0.0",)"
    R"("artifacts":[{"id":"main","engine":"wasm","path":"main.wasm","digest":)"
    R"("sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}],)"
    R"("exports":[{"name":"mean","artifact":"main","entrypoint":"mean","invocation":"scalar",)"
    R"("execution":"pure","determinism":"exact","signature":{"parameters":[{"name":"x",)"
    R"("value":{"kind":"scalar","scalar":"number"}}],)"
    R"("result":{"kind":"scalar","scalar":"number"}}}]})";

// The check runs the workspace's effectful worker: a workspace that has none is refused, and
// nothing is run.
TEST_F(Activation, AWorkspaceWithoutAnEffectfulWorkerIsNotChecked) {
  const auto pure = make_workspace("pure", std::string(kPureManifest));
  auto checked =
      testing::await(runtime, check_runtime_command(state, IntentTurn::of_step(runtime.blocking()),
                                                    pure.string(), kGenerousTimeout));
  ASSERT_FALSE(checked.has_value()) << json::to_compact(*checked);
  EXPECT_EQ(checked.error(), "workspace has no effectful extension worker to check");
  EXPECT_FALSE(fs::exists(pure / "stand-in-check-record.json"));
}

// The check's reports and faults, each from the stand-in's behaviour file.
TEST_F(Activation, ReadinessCheckReports) {
  struct Case {
    std::string behaviour;
    std::string outcome;  // the result as JSON, or the failure's start
  };
  // Readiness comes from the report and not from the exit code: code 3 with `true` is ready, while
  // the text "yes" with code 0 is not, though the report is passed on unchanged. Output that
  // cannot be decoded is a failure, with the trimmed error output in brackets after it. The
  // hanging row must stay last, because the record it leaves is examined after the loop.
  const std::vector<Case> cases = {
      {R"({"exitCode":3})", R"({"ready":true,"exitCode":3,"report":{"ready":true}})"},
      {R"({"ready":"yes"})", R"({"ready":false,"exitCode":0,"report":{"ready":"yes"}})"},
      {R"({"notJson":true,"stderr":"  no runtime  "})", "decode runtime readiness report: "},
      {R"({"flood":300000})", "decode runtime readiness report: the report exceeds 262144 bytes"},
      {R"({"hang":true,"grandchild":true,"ignoreSigterm":true})",
       "runtime readiness check timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    behave(c.behaviour, workspace);
    // Only the hanging check waits out a short limit.
    const bool hangs = c.behaviour.find("hang") != std::string::npos;
    auto checked = testing::await(
        runtime,
        check_runtime_command(state, IntentTurn::of_step(runtime.blocking()), workspace.string(),
                              hangs ? std::chrono::milliseconds(2s) : kGenerousTimeout));
    // A result must match in full, a failure only at its start. The wrong kind of answer fails
    // too, since a report never equals a failure text and the other way round.
    if (checked) {
      EXPECT_EQ(json::to_compact(*checked), c.outcome);
    } else {
      EXPECT_THAT(checked.error(), ::testing::StartsWith(c.outcome));
      if (c.behaviour.find("stderr") != std::string::npos) {
        EXPECT_THAT(checked.error(), ::testing::EndsWith(" (no runtime)"));
      }
    }
  }
  // The hung check and its grandchild are gone.
  auto record = json::parse(desktop::testing::read_file(workspace / "stand-in-check-record.json"));
  ASSERT_TRUE(record.has_value());
  // The check's own process must be gone when the command returns. The grandchild is polled for,
  // because it is not a direct child and its end may show a little later.
  EXPECT_FALSE(desktop::testing::is_alive(static_cast<int>(record->find("pid")->as_u64())));
  EXPECT_TRUE(testing::eventually([&] {
    return !desktop::testing::is_alive(static_cast<int>(record->find("grandchild")->as_u64()));
  }));
  // The command's check keeps the workspace's own backbone variables.
  const auto* state_dir = record->find("environment")->find("VEXO_BACKBONE_STATE_DIR");
  // The worker of an activation gets the desktop's `data/backbone` here; a check must not. The
  // variable may be missing or hold another value, so both are accepted.
  EXPECT_TRUE(state_dir == nullptr ||
              state_dir->as_string() != (dir.path() / "data" / "backbone").string());
  EXPECT_EQ(record->find("environment")->find("VEXO_EXTENSION_WORKER_ID"), nullptr);
}

TEST_F(Activation, RefusalsOnceARelaunchIsPrepared) {
  // The flag is set with no activation in effect, and all three commands give the same refusal
  // without reaching the host. The check can keep its default time-out, as it ends before anything
  // is run.
  state.set_relaunch_flag();
  EXPECT_EQ(activate(workspace).error(), std::string(kRelaunchRefusalText));
  EXPECT_EQ(deactivate(workspace).error(), std::string(kRelaunchRefusalText));
  EXPECT_EQ(
      testing::await(runtime, check_runtime_command(state, IntentTurn::of_step(runtime.blocking()),
                                                    workspace.string()))
          .error(),
      std::string(kRelaunchRefusalText));
  EXPECT_TRUE(host.calls().empty());
}

// The runtime RPC's failure forms against the stand-in.
TEST_F(Activation, RuntimeRpcFailureForms) {
  // The expected texts are prefixes. An answer with an error status names that status, a body that
  // cannot be parsed is reported as not JSON, and an answer over the size limit or none at all
  // counts as a failed request.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"error", "native runtime deactivateManagedExtensions 409 Conflict: refused by the stand-in"},
      {"not-text",
       "native runtime deactivateManagedExtensions 500 Internal Server Error: runtime request "
       "failed"},
      {"html", "native runtime deactivateManagedExtensions response was not JSON: "},
      {"not-json", "native runtime deactivateManagedExtensions response was not JSON: "},
      {"huge",
       "native runtime deactivateManagedExtensions request failed: the response exceeds 16777216 "
       "bytes"},
      {"silence", "native runtime deactivateManagedExtensions request failed: "},
  };
  // The RPC function is called directly, without the state or a command around it, so the texts
  // are its own. The host reads its faults on every call, which lets one host serve all rows.
  RuntimeControl control{host.address(), std::string(kToken)};
  for (const auto& [fault, message] : cases) {
    SCOPED_TRACE(fault);
    host.faults("deactivateManagedExtensions * " + fault + "\n");
    // Only the silent host waits out a short time-out; the others answer at once.
    auto timeout = fault == "silence" ? std::chrono::milliseconds(1s) : kGenerousTimeout;
    auto reply = runtime_rpc_blocking(
        control, "deactivateManagedExtensions", json::Value(json::Array{}),
        {.connect_timeout = 10s, .deadline = timeout, .max_reply_bytes = 16 * 1024 * 1024});
    ASSERT_FALSE(reply.has_value());
    EXPECT_THAT(reply.error(), ::testing::StartsWith(message));
  }
}

// The fixture's Package Center managed by a headless desktop, whose commands come from the main
// window's page.
class ActivationCalls : public Activation {
 public:
  using Answer = desktop::testing::HeadlessApp::Answer;

  void SetUp() override {
    Activation::SetUp();
    // The application gets a pointer that does not own the state. `desktop` belongs to the derived
    // class and is therefore destroyed before the fixture's `state`. The state is handed over
    // before the start, so it is there for the first command.
    desktop.app().manage(std::shared_ptr<PackageCenterState>(&state, [](PackageCenterState*) {}));
    ASSERT_TRUE(desktop.start());
    desktop.open_main_window();
  }

  // The command's call on `root`, through a way in that `caller` stands for.
  std::future<Answer> start(std::string command, const fs::path& root,
                            std::shared_ptr<shell::CallerPresence> caller = nullptr) {
    return desktop.call_from_main(
        std::move(command), json::Value(json::Object{{"workspace", json::Value(root.string())}}),
        std::move(caller));
  }
  // A call that hangs comes back after 30 s as the rejection "(no answer)", so the test fails with
  // a text.
  Answer invoke(std::string command, const fs::path& root) {
    auto answer = start(std::move(command), root);
    if (answer.wait_for(30s) != std::future_status::ready) {
      return std::unexpected(std::string("(no answer)"));
    }
    return answer.get();
  }

  // What the runtime shows of the calls that ran: the runtime host's calls, the activation file
  // and the last readiness check's record.
  std::string runtime_trace() {
    // Puts the visible traces into one text, so that two equal texts mean no call reached the
    // host, the activation file is unchanged and no new check of `workspace` left its record.
    const auto check = workspace / "stand-in-check-record.json";
    return fmt::format("{} host calls; activation file {}; check record {}", host.calls().size(),
                       activation_file(),
                       fs::exists(check) ? desktop::testing::read_file(check) : "none");
  }

  desktop::testing::HeadlessApp desktop;
};

// The leading word keeps a result and a failure with the same text apart, and a mismatch is
// printed in readable form.
std::string shown(const ActivationCalls::Answer& answer) {
  return answer ? "resolved " + *answer : "rejected " + answer.error();
}

// Calls that wait for the activation's turn, the runtime check's or (for the views of a check
// and of an activation, before either changes anything) the workspace's intent turn, as many as
// the queue holds, hold no place of their way in (each tells it that it waits) and no thread (the
// other calls are answered meanwhile), and one beyond the bound is refused with the reason before
// anything of it runs. Once the turn is free each waiting call is answered as before.
TEST_F(ActivationCalls, CallsWaitingForTheRuntimeTurnsAreBoundedAndHoldNothing) {
  const auto other = make_workspace("other");
  struct Row {
    std::string queue_name;
    std::shared_ptr<TurnQueue> queue;
    std::string waiting;                                     // the command of the calls that wait
    std::vector<std::string> refused;                        // commands refused beyond the bound
    std::vector<std::pair<std::string, fs::path>> answered;  // calls answered while they wait
    std::string refusal;
  };
  // Each `answered` list names calls that do not need the held turn, each `refused` list calls
  // that do. Holding the check's turn blocks an activation but not a deactivation, for instance.
  // The intent's turn belongs to one workspace, so there the same check is refused for `workspace`
  // and answered for `other`.
  const std::vector<Row> rows = {
      {"the activation's",
       state.activation_queue(),
       "deactivate_package_center_workspace",
       {"activate_package_center_workspace", "deactivate_package_center_workspace"},
       {{"read_package_center_workspace", workspace}, {"check_package_center_runtime", workspace}},
       "too many calls are waiting for the workspace activation; ask again later"},
      // An activation waits for the check's turn too before it changes anything.
      {"the runtime check's",
       state.runtime_check_queue(),
       "check_package_center_runtime",
       {"check_package_center_runtime", "activate_package_center_workspace"},
       {{"read_package_center_workspace", workspace},
        {"deactivate_package_center_workspace", workspace}},
       "too many calls are waiting for the runtime check; ask again later"},
      {"the runtime intent's",
       state.runtime_intent_queue(workspace),
       "check_package_center_runtime",
       {"check_package_center_runtime", "activate_package_center_workspace"},
       {{"read_package_center_workspace", other}, {"check_package_center_runtime", other}},
       "too many calls are waiting for the runtime intent of this workspace; ask again later"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.queue_name);
    // The first call may reconcile the intent; from the second on, a call is answered alike.
    ASSERT_TRUE(invoke(row.waiting, workspace).has_value());
    // This second answer is the yardstick for the waiting calls, which must give the same one
    // after the turn is released.
    const auto before = invoke(row.waiting, workspace);
    ASSERT_TRUE(before.has_value()) << before.error();
    desktop::testing::TurnCallers callers;
    std::vector<std::future<Answer>> waiting;
    {
      // The turn is held until this block ends, and leaving the block lets the waiting calls run.
      // `callers` and `waiting` are declared outside it because they are still needed then.
      desktop::testing::HeldTurn turn(row.queue);
      // More than the runtime has task threads and the blocking pool threads together.
      for (std::size_t i = 0; i < kTurnQueueAtMost; ++i) {
        waiting.push_back(start(row.waiting, workspace, callers.next()));
      }
      // The queue must be full before the refusals are tried; otherwise a call meant to be refused
      // could still find a place.
      ASSERT_TRUE(turn.awaited_by(kTurnQueueAtMost));
      EXPECT_TRUE(callers.told(kTurnQueueAtMost));
      for (const auto& [command, root] : row.answered) {
        auto answer = invoke(command, root);
        EXPECT_TRUE(answer.has_value()) << command << ": " << shown(answer);
      }
      // Taken after the answered calls, which may leave traces of their own, so any difference
      // below can only come from the refused ones.
      const auto trace = runtime_trace();
      for (const auto& command : row.refused) {
        SCOPED_TRACE(command);
        auto caller = callers.next();
        auto answer = start(command, workspace, caller);
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(shown(answer.get()), shown(std::unexpected(row.refusal)));
        EXPECT_TRUE(caller->refused_unrun());
      }
      EXPECT_EQ(runtime_trace(), trace);
      // The count has not grown: a refused call is never told that it waits.
      EXPECT_EQ(callers.told_now(), kTurnQueueAtMost);
      EXPECT_TRUE(std::ranges::none_of(waiting, desktop::testing::is_answered<Answer>));
    }
    for (auto& answer : waiting) {
      ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
      EXPECT_EQ(shown(answer.get()), shown(before));
    }
  }
}

// At exit only the authoring area's active jobs are signalled, and awaited until final.
TEST(AuthoringShutdown, SignalsOnlyAuthoringJobsAndWaitsForThem) {
  vexo::test_support::TempDir dir{"vexo-authoring-shutdown"};
  PackageCenterState state{VexoctlCommand{}, dir.path()};
  PackageCenterJobSnapshot acquisition;
  acquisition.id = "package-1-1";
  auto [acquiring, acquiring_receiver] = new_job(acquisition);
  ASSERT_TRUE(state.insert_job(acquiring));
  // With only the acquisition job active this returns at once, although that job never becomes
  // final. Had it been waited for, the test would hang here.
  EXPECT_TRUE(state.shutdown_source_development().has_value());
  EXPECT_FALSE(acquiring_receiver.requested());

  PackageCenterJobSnapshot development;
  development.id = "source-1-2";
  // The operation is what sets this job apart from the first, which keeps the default one.
  development.operation = PackageCenterJobOperation::SourceDevelopment;
  development.phase = PackageCenterJobPhase::Developing;
  auto [developing, receiver] = new_job(development);
  ASSERT_TRUE(state.insert_job(developing));
  // Plays the job's task: it waits for the stop request and then makes the job final, which is
  // what the shutdown waits for. Both halves are needed, since without the request this loop would
  // not end and without cancel_job the shutdown would have no final job to see. The handle is
  // captured as a copy; the rest is used by reference and is alive until the join.
  std::thread task([&, job = developing] {
    while (!receiver.requested()) std::this_thread::sleep_for(5ms);
    cancel_job(*job);
  });
  EXPECT_TRUE(state.shutdown_source_development().has_value());
  task.join();
  EXPECT_FALSE(acquiring_receiver.requested());
}

}  // namespace
}  // namespace vexo::desktop::package_center
