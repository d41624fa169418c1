// The Package Center state: locating the package tool and the runtime host, the picker grants
// and their capacity, granted input files under other spellings, and the operation gate.

#include <gtest/gtest.h>

#include "package_center/state.hpp"
#include "package_center_test_support.hpp"

namespace vexo::desktop::package_center {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::testing::EnvGuard;
using desktop::testing::TempDir;
using desktop::testing::write_file;

// One folder serves both as the command's working directory and as the app data root, so runtime
// host files that a test creates under it are found.
std::shared_ptr<PackageCenterState> state_for(const fs::path& root) {
  return PackageCenterState::new_with_app_data(VexoctlCommand{"vexoctl", {}, root}, root);
}

// Walks up the order of precedence: source workspace, then packaged tool, then VEXOCTL_BIN. Each
// stage leaves the weaker candidates in place, so the result shows which one wins and not merely
// which one exists.
TEST(PackageCenterTool, DeveloperFallbackRunsTheSourceWorkspaceThroughNode) {
  TempDir root;
  EnvGuard env;
  // The variable outranks the files, so a value set on the developer's machine would defeat the
  // first expectations.
  env.unset("VEXOCTL_BIN");
  fs::create_directories(root.path() / "zeph");
  // An empty manifest is enough: its presence marks the source workspace, not its contents.
  write_file(root.path() / kDeveloperBuildManifest, "");
  auto command = VexoctlCommand::for_resource_root(root.path());
  EXPECT_EQ(command.program, "node");
  EXPECT_EQ(command.args,
            (std::vector<std::string>{(root.path() / kDeveloperLauncher).string(), "vexo-cli",
                                      "run", "-p", "vexo-cli", "--bin", "vexoctl", "--"}));
  // The packaged tool wins over the source workspace; a directory in its place does not count.
  fs::create_directories(root.path() / "bin" / "vexoctl");
  EXPECT_EQ(VexoctlCommand::for_resource_root(root.path()).program, "node");
  // The folder has to go before the link can take its name. The link leads to a regular file and
  // therefore counts, and the result is the link's own path, not its target's.
  fs::remove(root.path() / "bin" / "vexoctl");
  write_file(root.path() / "bin" / "real-tool", "");
  fs::create_symlink(root.path() / "bin" / "real-tool", root.path() / "bin" / "vexoctl");
  EXPECT_EQ(VexoctlCommand::for_resource_root(root.path()).program,
            root.path() / "bin" / "vexoctl");
  // The variable's value is taken as it stands, without checking that the file exists.
  env.set("VEXOCTL_BIN", "/does/not/exist");
  EXPECT_EQ(VexoctlCommand::for_resource_root(root.path()).program, "/does/not/exist");
}

// With no candidate on disk the result is the bare program name. The release build is then found
// past a folder of the right name, and the debug build, added last, takes over from it, so debug
// is looked at before release.
TEST(PackageCenterTool, RuntimeHostIsTheFirstRegularCandidate) {
  TempDir root;
  EXPECT_EQ(state_for(root.path())->runtime_host_executable(), "vexo-runtime-host");
  fs::create_directories(root.path() / "bin" / "vexo-runtime-host");  // a folder is skipped
  fs::create_directories(root.path() / "zeph/target/release");
  write_file(root.path() / "zeph/target/release/vexo-runtime-host", "");
  EXPECT_EQ(state_for(root.path())->runtime_host_executable(),
            root.path() / "zeph/target/release/vexo-runtime-host");
  fs::create_directories(root.path() / "zeph/target/debug");
  write_file(root.path() / "zeph/target/debug/vexo-runtime-host", "");
  EXPECT_EQ(state_for(root.path())->runtime_host_executable(),
            root.path() / "zeph/target/debug/vexo-runtime-host");
}

// A full set refuses a new path but still accepts one it already holds, since that adds nothing.
// The literals /w/255 and /i/511 need capacities of at least 256 and 512; lowering either constant
// breaks these expectations.
TEST(PackageCenterGrants, SetsStopAtTheirCapacityButRegrantingSucceeds) {
  TempDir root;
  auto state = state_for(root.path());
  for (std::size_t i = 0; i < kMaxApprovedWorkspaces; ++i) {
    ASSERT_TRUE(state->approve_workspace(fs::path("/w") / std::to_string(i)));
  }
  EXPECT_TRUE(state->approve_workspace("/w/0"));
  EXPECT_EQ(state->approve_workspace("/w/new"),
            std::unexpected(std::string("Package Center has too many approved workspaces; restart "
                                        "Vexo desktop to clear the picker grants")));
  EXPECT_TRUE(state->require_approved_workspace("/w/255"));
  EXPECT_EQ(state->require_approved_workspace("/w/new"),
            std::unexpected(std::string(
                "choose this workspace through the Package Center folder picker first")));
  // Inputs are counted apart from workspaces: this loop starts with the workspace set already full
  // and must still succeed throughout.
  for (std::size_t i = 0; i < kMaxApprovedInputs; ++i) {
    ASSERT_TRUE(state->approve_input(fs::path("/i") / std::to_string(i)));
  }
  EXPECT_TRUE(state->approve_input("/i/511"));
  EXPECT_EQ(state->approve_input("/i/new"),
            std::unexpected(std::string("Package Center has too many approved input files; "
                                        "restart Vexo desktop to clear the picker grants")));
}

TEST(PackageCenterGrants, InputsAreMatchedByTheirRealPath) {
  TempDir temp;
  // The temporary folder may itself lie behind a symlink. Results come back as real paths, so the
  // expected ones have to start from the real root.
  auto root = fs::canonical(temp.path());
  auto state = state_for(root);
  write_file(root / "policy.json", "{}");
  ASSERT_TRUE(state->approve_input(root / "policy.json"));
  fs::create_symlink(root / "policy.json", root / "alias.json");
  fs::create_directories(root / "sub");
  const std::string what = "package policy";
  using Found = std::expected<std::optional<fs::path>, std::string>;
  // An absent input is not an error; it stays absent, so optional files need no grant.
  EXPECT_EQ(state->require_approved_input(std::nullopt, what), Found(std::nullopt));
  // Both spellings resolve to the granted file. The folder "sub" has to exist for the path through
  // ".." to be resolved.
  for (const auto& spelling : {root / "alias.json", root / "sub" / ".." / "policy.json"}) {
    EXPECT_EQ(state->require_approved_input(spelling.string(), what), Found(root / "policy.json"))
        << spelling;
  }
  // This file exists and is regular, so the missing grant is the one reason left to refuse it.
  write_file(root / "other.json", "{}");
  EXPECT_EQ(state->require_approved_input((root / "other.json").string(), what),
            std::unexpected(std::string(
                "choose the package policy through the Package Center file picker first")));
  // Empty, blank, multi-line and overlong text share one message, distinct from the one for a file
  // that cannot be opened.
  for (const std::string& text :
       std::vector<std::string>{"", " ", "a\nb", std::string(4097, 'a')}) {
    EXPECT_EQ(state->require_approved_input(text, what),
              std::unexpected(std::string("Package Center package policy is invalid")));
  }
  auto missing = state->require_approved_input((root / "gone.json").string(), what);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("open Package Center package policy: "))
      << missing.error();
  // A granted file replaced by a folder.
  fs::remove(root / "policy.json");
  // The path is still granted, so this refusal comes from the kind of file found now: a grant does
  // not vouch for what later stands at the path.
  fs::create_directories(root / "policy.json");
  EXPECT_EQ(state->require_approved_input((root / "policy.json").string(), what),
            std::unexpected(
                std::string("Package Center package policy must be an unsymlinked regular file")));
}

// A reader holds the gate, a writer queues, and then a second reader arrives. It has to wait
// behind the writer even though a reader holds the gate, or a steady flow of readers could starve
// the writer.
TEST(PackageCenterGate, AWaitingWriterHoldsBackNewReaders) {
  shell::AsyncRuntime runtime(2, 2);
  TempDir root;
  auto state = state_for(root.path());
  auto first = testing::await(runtime, state->begin_process_operation());
  ASSERT_TRUE(first && first->owns_lock());

  // Atomic because the coroutines set these on the runtime's threads while the test thread reads
  // them.
  std::atomic<bool> writer_in = false;
  std::atomic<bool> reader_in = false;
  auto writer = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<void> {
        auto guard = co_await state->operation_gate().write();
        writer_in = true;
        // Set while the write guard is held, so the next reader to be admitted is bound to see it.
        state->set_relaunch_flag();
      },
      asio::use_future);
  // The writer must be queued before the second reader starts; otherwise that reader could simply
  // get in first.
  ASSERT_TRUE(testing::eventually([&] { return state->operation_gate().waiting() == 1; }));
  auto late_reader = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<std::expected<OperationGate::Guard, std::string>> {
        auto guard = co_await state->begin_process_operation();
        reader_in = true;
        co_return guard;
      },
      asio::use_future);
  // Waiting until both are queued gives the two checks below their meaning; before that the flags
  // could be false just because nothing had run yet.
  ASSERT_TRUE(testing::eventually([&] { return state->operation_gate().waiting() == 2; }));
  EXPECT_FALSE(writer_in);
  EXPECT_FALSE(reader_in);

  // Frees the one hold on the gate, which lets the writer in and, after it, the reader. The timed
  // waits turn a stuck gate into a test failure.
  first->release();
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(writer_in);
  ASSERT_EQ(late_reader.wait_for(10s), std::future_status::ready);
  // The reader came in after the writer, which set the relaunch flag.
  EXPECT_EQ(late_reader.get(), std::unexpected(std::string(kRelaunchRefusalText)));
  runtime.stop();
}

}  // namespace
}  // namespace vexo::desktop::package_center
