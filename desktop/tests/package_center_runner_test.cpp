// The package tool runner against the vexoctl stand-in: bounded captures, the failure detail,
// cancellation and time limits that reach SIGTERM-proof descendants, pipes held by a process
// that left the group, install progress on a manual clock, the live job log, queries and the
// stand-in's own workspace commands.

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "package_center/runner.hpp"
#include "package_center/workspace.hpp"
#include "package_center_test_support.hpp"
#include "vexo/extension/manifest.hpp"

namespace vexo::desktop::package_center {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::testing::TempDir;
using testing::scenario;
using testing::StandIn;
using Kind = ProcessFailure::Kind;

constexpr std::string_view kManifest =
    R"({"schemaVersion":1,"abiMajor":1,"abiMinor":0,"name":"acme/stats","version":"1.2.0"})";

// Starts from the default limits, so a test states only what it changes. `change` runs before the
// return, but a clock stored in the limits is called later, and whatever it captures by reference
// must outlive the run.
RunLimits limits_with(std::function<void(RunLimits&)> change) {
  RunLimits limits;
  change(limits);
  return limits;
}

// Blocks until the run is over, so a test that cancels a running child has to send from a second
// thread.
RunOutcome run(const StandIn& tool, std::vector<std::string> args,
               const std::shared_ptr<JobEntry>& job = nullptr, RunLimits limits = {},
               const CancelReceiver& cancellation = CancelReceiver()) {
  return run_vexoctl_blocking(tool.command, args, tool.command.working_directory, cancellation, job,
                              limits);
}

// Keeps the job and drops the receiver that new_job returns with it. Runs made with such a job
// take cancellation only from the receiver passed to run().
std::shared_ptr<JobEntry> job_of(PackageCenterJobOperation operation) {
  PackageCenterJobSnapshot initial;
  initial.id = "job";
  initial.operation = operation;
  return new_job(initial).first;
}

// The grandchild a step recorded, once it is there.
pid_t recorded_grandchild(const StandIn& tool) {
  pid_t found = 0;
  testing::eventually([&] {
    for (const auto& line : tool.records()) {
      // A record need not have this member. If several do, the last one wins.
      if (const json::Value* pid = line.find("grandchild"))
        found = static_cast<pid_t>(pid->as_u64());
    }
    return found != 0;
  });
  // Still 0 when no grandchild was recorded in time, so a caller has to check it before using it
  // as a process id.
  return found;
}

class RunnerTest : public ::testing::Test {
 protected:
  TempDir dir;
};

// Both streams go far past 262144 bytes, and the run still has to succeed. The runner therefore
// keeps reading after its capture is full; otherwise the child would block on a full pipe. "tail"
// is dropped here, while the flooded job run further down keeps the end of its stream.
TEST_F(RunnerTest, FloodsAreCapturedToTheirFirst256KiB) {
  StandIn tool(dir.path(), scenario(R"({"search":{"floodStdout":1048576,"floodStderr":400000,
                                       "stdout":"tail"}})"));
  auto outcome = run(tool, {"--json", "search"});
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->stdout_text, std::string(kCaptureMaxBytes, 'x'));
  EXPECT_EQ(outcome->stderr_text, std::string(kCaptureMaxBytes, 'x'));
}

TEST_F(RunnerTest, FailureDetailIsTheLastNonBlankStandardErrorLine) {
  struct Case {
    std::string step;
    std::string message;
  };
  // White space decides only whether a line is blank; the chosen line keeps its own, as the padded
  // row shows. With no standard error at all a fixed sentence stands in. Death by signal 9 is
  // reported like an exit code, and the "\r" before the line's "\n" goes with the ending.
  for (const auto& [step, message] : std::vector<Case>{
           {R"({"stderr":["a warning","","error: bad input",""],"exit":3})",
            "Package operation failed: error: bad input"},
           {R"({"exit":1})", "Package operation failed: vexoctl package operation failed"},
           {R"({"stderr":["  padded\t ","   "],"exit":4})",
            "Package operation failed:   padded\t "},
           {R"({"stderr":["first","dying\r"],"signal":9})", "Package operation failed: dying"},
       }) {
    StandIn tool(dir.path(), scenario(R"({"verify":)" + step + "}"));
    auto outcome = run(tool, {"--json", "verify"});
    ASSERT_FALSE(outcome) << step;
    EXPECT_EQ(outcome.error().kind, Kind::Failed);
    EXPECT_EQ(outcome.error().message, message) << step;
  }
  // The last line is a single blank and is skipped; "y" then loses its "\r\n".
  auto detail = failure_detail("x\r\ny\r\n \r\n");
  EXPECT_EQ(detail, "y");
}

TEST(StderrWalk, GivesEachLineWithItsOwnEndingFromTheLastUp) {
  auto lines_of = [](std::string_view text) {
    std::vector<std::string> seen;
    // Returning nothing tells the walk to go on, so this callback sees each line and the walk
    // itself ends with nothing picked.
    auto picked = last_stderr_line(text, [&](std::string_view line) {
      seen.emplace_back(line);
      return std::optional<std::string_view>();
    });
    EXPECT_FALSE(picked);
    return seen;
  };
  using Lines = std::vector<std::string>;
  // Split after each "\n", the text is "a\r\n", "b\n", "\n" and "c", handed out in reverse. The
  // empty line counts as a line, the unfinished "c" too, but empty text has none.
  EXPECT_EQ(lines_of("a\r\nb\n\nc"), (Lines{"c", "\n", "b\n", "a\r\n"}));
  EXPECT_EQ(lines_of("\n"), (Lines{"\n"}));
  EXPECT_EQ(lines_of(""), Lines{});
  // The first line picked ends the walk.
  auto second = last_stderr_line("one\ntwo\nthree\n", [](std::string_view line) {
    // The walk returns what the callback gives, not the line itself, so a caller can trim or
    // replace the text while picking.
    return line == "two\n" ? std::optional<std::string_view>("picked") : std::nullopt;
  });
  EXPECT_EQ(second, "picked");
  // Each caller keeps its own ending rule: a "\r" that ends the text stays in a query's detail
  // and goes from an installation's error.
  EXPECT_EQ(failure_detail("first\nlast\r"), "last\r");
  EXPECT_EQ(install_failure_text("first\nlast\r", "runner text"), "last");
}

TEST_F(RunnerTest, TheChildGetsExactlyTheArgumentsAndNothingElse) {
  StandIn tool(dir.path(), scenario(R"({"package add":{"stdout":"{}"}})"));
  desktop::testing::write_file(dir.path() / "projections.json", R"({"exports":[]})");
  desktop::testing::EnvGuard env;
  // The progress variable is cleared first, because a value in the test's own environment would be
  // inherited by the child and spoil the check for null below.
  env.set("VEXO_TEST_TOKEN", "secret").unset(std::string(kProgressVariable));
  std::vector<std::string> args = {"--json",
                                   "package",
                                   "add",
                                   "--credential-env",
                                   "VEXO_TEST_TOKEN",
                                   "--projections",
                                   (dir.path() / "projections.json").string()};
  ASSERT_TRUE(run(tool, args));
  auto records = tool.records();
  ASSERT_EQ(records.size(), 1u);
  // The expected order is the program, then the command's own arguments (the scenario option and
  // its file), then the caller's.
  json::Array argv{tool.command.program.string(), "--scenario", tool.command.args[1]};
  for (const auto& arg : args) argv.emplace_back(arg);
  EXPECT_EQ(*records[0].find("argv"), json::Value(argv));
  EXPECT_EQ(*records[0].find("cwd"), json::Value(dir.path().string()));
  EXPECT_EQ(*records[0].find("progress"), json::Value());
  // The child gets the name of the variable as an argument and the variable itself by inheritance.
  // Only whether it is set is compared, so the token's value stays out of the check.
  EXPECT_EQ(*records[0].find("credentialEnvSet"), json::Value(true));
  EXPECT_EQ(*records[0].find("projections"), json::Value(R"({"exports":[]})"));
}

TEST_F(RunnerTest, StartFailuresAndCancellationBeforeTheStart) {
  StandIn tool(dir.path(), scenario(R"({"search":{}})"));
  auto [sender, receiver] = cancel_channel();
  // Sent before run() is called, so the runner must look at the receiver before it starts
  // anything, not just while it waits.
  sender.send(true);
  auto cancelled = run(tool, {"--json", "search"}, nullptr, {}, receiver);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, Kind::Cancelled);
  EXPECT_TRUE(tool.records().empty());  // nothing was started

  // A program that does not exist fails at the start. The message has the path and the system's
  // error 2, and the captured output is empty, not left out.
  VexoctlCommand missing{dir.path() / "no-such-tool", {}, dir.path()};
  auto failed =
      run_vexoctl_blocking(missing, {"--json"}, dir.path(), CancelReceiver(), nullptr, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "start " + (dir.path() / "no-such-tool").string() +
                                        ": No such file or directory (os error 2)");
  EXPECT_EQ(failed.error().output, ProcessOutput{});
}

// The tool and its grandchild both ignore SIGTERM and the tool sleeps for 30 seconds, so a polite
// request ends neither. The runner has to go on to a signal that cannot be ignored and send it to
// the whole group, or the grandchild would live on.
TEST_F(RunnerTest, CancellationStopsTheWholeGroupEvenWhenItIgnoresSigterm) {
  StandIn tool(dir.path(), scenario(R"({"package verify":{"ignoreSigterm":true,
      "grandchild":"ignoreSigterm","stderr":["working"],"sleepMs":30000}})"));
  auto [sender, receiver] = cancel_channel();
  auto started = std::chrono::steady_clock::now();
  std::thread canceller([&, &sender = sender] {
    // Waits until the grandchild is on record. A cancellation sent earlier could end the tool
    // before there was a descendant to test.
    recorded_grandchild(tool);
    sender.send(true);
  });
  auto outcome = run(tool, {"--json", "package", "verify"}, nullptr, {}, receiver);
  canceller.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, Kind::Cancelled) << outcome.error().message;
  // 20 seconds is below the 30 the tool sleeps, so a run that merely waited for its end would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  auto grandchild = recorded_grandchild(tool);
  ASSERT_GT(grandchild, 0);
  // Polled, because a killed process can stay visible for a moment until it is reaped.
  EXPECT_TRUE(testing::eventually([&] { return !desktop::testing::is_alive(grandchild); }));
}

// The 500 ms limit runs out long before the 30 s sleep. The caller sees only the timeout sentence,
// built from the label "search packages", but the group must be gone just as after a cancellation.
TEST_F(RunnerTest, AQueryPastItsLimitEndsItsWholeGroup) {
  StandIn tool(dir.path(), scenario(R"({"search":{"ignoreSigterm":true,
      "grandchild":"ignoreSigterm","sleepMs":30000}})"));
  auto pool = std::make_unique<shell::AsyncRuntime>(1, 2);
  auto answer = testing::await(
      *pool, run_vexoctl_json<json::Value>(pool->blocking(), tool.command, {"--json", "search"},
                                           dir.path(), "search packages",
                                           limits_with([](auto& l) { l.time_limit = 500ms; })));
  EXPECT_EQ(answer, std::unexpected(
                        std::string("Package Center timed out while trying to search packages")));
  auto grandchild = recorded_grandchild(tool);
  EXPECT_TRUE(testing::eventually([&] { return !desktop::testing::is_alive(grandchild); }));
}

// The grandchild leaves the process group but still holds the output pipes, so a signal to the
// group misses it and the readers see no end of file. After the tool exits, reader_grace bounds
// the wait, and what was read until then is still returned as a success.
TEST_F(RunnerTest, ADescendantOutsideTheGroupCannotHoldTheRunOpen) {
  StandIn tool(dir.path(), scenario(R"({"verify":{"grandchild":"leaveGroup","stdout":"{}"}})"));
  auto started = std::chrono::steady_clock::now();
  auto outcome = run(tool, {"--json", "verify"}, nullptr,
                     limits_with([](auto& l) { l.reader_grace = 300ms; }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->stdout_text, "{}\n");
  auto grandchild = recorded_grandchild(tool);
  // Must stop the test when no grandchild was found: kill() with process id 0 would signal the
  // test's own process group.
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);
}

// Follows progress records from the child's standard error into the job: the message names the
// phase, and the setup result gains a "download" member with bytes, speed and time left.
TEST_F(RunnerTest, InstallProgressMovesTheJobOnAManualClock) {
  StandIn tool(dir.path(), scenario(R"({"model install":{"progress":[
      {"protocol":"vexo-model-install-progress/1","phase":"downloading","completedBytes":0,"totalBytes":4000},
      "not json at all",
      {"protocol":"vexo-model-install-progress/1","phase":"downloading","completedBytes":2000,"totalBytes":4000}
    ],"stderr":["{\"protocol\":\"vexo-model-install-progress/1\",\"phase\":\"installing\",\"completedBytes\":1,\"totalBytes\":1"],
    "stdout":"{}"}})"));
  auto job = job_of(PackageCenterJobOperation::SetupInstallation);
  // The download figures are looked up inside this object afterwards, so it is set before the run
  // starts.
  job->with_snapshot([](auto& snapshot) { snapshot.setup_result = json::Value(json::Object{}); });
  // Every reading of the clock moves it one second on.
  SteadyClock::time_point instant{};
  // `instant` is captured by reference and read while the child runs. That works because run()
  // does not return before the run is over.
  auto outcome = run(tool, {"--json", "model", "install"}, job, limits_with([&](auto& l) {
                       l.rate_clock = [&] { return instant += std::chrono::seconds(1); };
                     }));
  ASSERT_TRUE(outcome) << outcome.error().message;
  auto snapshot = job->copy();
  // The installing record lacks its closing brace, so it never decodes.
  EXPECT_EQ(snapshot.message, "Downloading model\u2026");
  // The two good records are one clock reading apart: 2000 bytes in 1 s is 2000 per second, and
  // the 2000 bytes left need 1 more second. Had the broken line between them also moved the clock,
  // the speed would be 1000.
  const json::Value* download = snapshot.setup_result->find("download");
  ASSERT_NE(download, nullptr);
  EXPECT_EQ(*download->find("completedBytes"), json::Value(2000));
  EXPECT_EQ(*download->find("bytesPerSecond"), json::Value(2000.0));
  EXPECT_EQ(*download->find("remainingSeconds"), json::Value(1.0));
  // The variable is set for this installation, while the "package add" run above and the "dev" run
  // below leave it null.
  EXPECT_EQ(*tool.records()[0].find("progress"), json::Value("1"));
  // A line that is no progress record is ignored for the job but stays in the captured standard
  // error.
  EXPECT_NE(outcome->stderr_text.find("not json at all"), std::string::npos);
}

TEST_F(RunnerTest, OverlongProgressLinesAreCutAndIgnored) {
  // Valid JSON of more than 9000 bytes on one line. Cutting it must not take the following line
  // along, or the "verifying" record would be lost and the message would not change.
  const std::string overlong =
      R"({"protocol":"vexo-model-install-progress/1","pad":")" + std::string(9000, 'p') + R"("})";
  // Built as values and not as a raw literal, so that the quotation marks inside the progress
  // lines are escaped by the JSON writer.
  json::Value steps = json::Object{};
  json::Value step = json::Object{};
  step.set(
      "progress",
      json::Array{
          overlong,
          R"({"protocol":"vexo-model-install-progress/1","phase":"verifying","completedBytes":1,"totalBytes":1})"});
  steps.set("model install", step);
  json::Value doc = json::Object{};
  doc.set("commands", steps);
  StandIn tool(dir.path(), doc);
  auto job = job_of(PackageCenterJobOperation::SetupInstallation);
  ASSERT_TRUE(run(tool, {"--json", "model", "install"}, job));
  EXPECT_EQ(job->copy().message, "Verifying signed model\u2026");
}

TEST_F(RunnerTest, LiveLogKeepsCharactersWholeAcrossChunksAndItsLast256KiB) {
  // "é" split over two writes, then a byte that is not UTF-8, on both streams.
  StandIn tool(dir.path(), scenario(R"({"dev":{"chunks":[
      {"stream":"stdout","hex":"61c3","pauseMs":100},{"stream":"stdout","hex":"a962"},
      {"stream":"stderr","hex":"ff0a"}],"sleepMs":100}})"));
  auto job = job_of(PackageCenterJobOperation::SourceDevelopment);
  auto outcome = run(tool, {"--json", "dev"}, job);
  ASSERT_TRUE(outcome) << outcome.error().message;
  // The bytes C3 and A9 arrive in separate writes, 100 ms apart, and must join to one "é", so an
  // unfinished character has to wait for the next chunk. FF can never become valid and turns into
  // U+FFFD. Both streams end up in this one log.
  EXPECT_EQ(job->copy().log, "a\u00e9b\uFFFD\n");
  EXPECT_TRUE(tool.records()[0].find("progress")->is_null());

  // 300000 bytes is more than the 262144 kept, so the beginning has to go. "END" and its line
  // break take 4 bytes, which leaves room for kCaptureMaxBytes - 4 of the flood in the capture.
  StandIn flood(dir.path(), scenario(R"({"dev":{"floodStdout":300000,"stdout":"END"}})"));
  auto flooded = job_of(PackageCenterJobOperation::PublicationPreparation);
  auto flood_outcome = run(flood, {"--json", "dev"}, flooded);
  ASSERT_TRUE(flood_outcome);
  // The run's own capture is the stream's last 256 KiB.
  EXPECT_EQ(flood_outcome->stdout_text, std::string(kCaptureMaxBytes - 4, 'x') + "END\n");
  auto log = flooded->copy().log;
  // Only an upper bound and the ending are checked, so the log may be shorter than the capture.
  EXPECT_LE(log.size(), kCaptureMaxBytes);
  EXPECT_TRUE(log.ends_with("xEND\n"));
}

TEST_F(RunnerTest, QueriesDecodeExactlyOneDocument) {
  auto pool = std::make_unique<shell::AsyncRuntime>(1, 2);
  auto query = [&](std::string step) {
    StandIn tool(dir.path(), scenario(R"({"search":)" + step + "}"));
    return testing::await(
        *pool, run_vexoctl_json<json::Value>(pool->blocking(), tool.command, {"--json", "search"},
                                             dir.path(), "search packages"));
  };
  EXPECT_EQ(query(R"({"stdout":"  {\"hits\":[]}  \n"})"), json::parse(R"({"hits":[]})").value());
  // "{}" alone would decode, but text after it makes the whole answer an error, not a result with
  // the rest ignored. Only the beginning is compared, as the parser's own words follow.
  auto trailing = query(R"({"stdout":"{}\nmore text"})");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(
      trailing.error().starts_with("Package Center could not decode search packages result: "))
      << trailing.error();
  // With a line on standard error the query puts that line straight after its own sentence,
  // without "Package operation failed: " in between.
  EXPECT_EQ(query(R"({"stderr":["registry unreachable"],"exit":2})"),
            std::unexpected(
                std::string("Package Center could not search packages: registry unreachable")));
  // With nothing on standard error the runner's whole message is used instead, so its prefix shows
  // up inside the query's sentence.
  EXPECT_EQ(query(R"({"exit":2})"),
            std::unexpected(std::string("Package Center could not search packages: Package "
                                        "operation failed: vexoctl package operation failed")));
}

TEST_F(RunnerTest, AJobRunWaitsOnThePoolAndIsCancelledFromAnotherThread) {
  StandIn tool(dir.path(), scenario(R"({"package verify":{"sleepMs":30000}})"));
  shell::AsyncRuntime runtime(1, 2);
  PackageCenterJobSnapshot initial;
  initial.id = "package-1-1";
  // The job and the receiver come from one new_job call, so a send through job->cancellation
  // reaches the run that holds this receiver.
  auto [job, receiver] = new_job(initial);
  std::thread canceller([&] {
    // A first record proves that the child has started, so this tests stopping a running process
    // and not refusing to start one.
    testing::eventually([&] { return !tool.records().empty(); });
    job->cancellation.send(true);
  });
  auto outcome = testing::await(
      runtime, run_vexoctl_observed(runtime.blocking(), tool.command,
                                    {"--json", "package", "verify"}, dir.path(), receiver, job));
  canceller.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, Kind::Cancelled);
  runtime.stop();
}

// The steps build on each other: add fills the slot, sync lists it in the catalog, and upgrade
// finds it as the existing directory. Changing their order breaks the later checks.
TEST_F(RunnerTest, StandInFillsSlotsSynchronizesTheCatalogAndPlansUpgrades) {
  auto manifest = json::parse(kManifest).value();
  json::Value doc = json::Object{};
  doc.set("manifest", manifest);
  doc.set("commands", json::Object{});
  StandIn tool(dir.path(), doc);
  // Resolves symbolic links first, because the slot's path is later compared as text with the one
  // in the upgrade plan, and two spellings of one directory would differ.
  auto workspace = fs::canonical(dir.path());
  auto slot = workspace / ".vexo" / "packages" / "stats";
  auto added = run(tool, {"--json", "package", "add", "--output", slot.string()});
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->stdout_text, "{\"package\":\"pkg:acme/stats@1.2.0\"}\n");

  auto synced = run(tool, {"--json", "package", "workspace", "sync"});
  ASSERT_TRUE(synced) << synced.error().message;
  auto catalog = read_workspace_catalog_value(workspace);
  // Two questions in one: whether the catalog could be read, and whether there is one. The message
  // tells the two failures apart.
  ASSERT_TRUE(catalog && *catalog) << (catalog ? "absent" : catalog.error());
  const auto& packages = (*catalog)->find("packages")->as_array();
  ASSERT_EQ(packages.size(), 1u);
  auto read = extension::read_manifest_document(kManifest);
  ASSERT_TRUE(read);
  // Digesting the same manifest text directly shows that the catalog holds the digest the
  // extension reader computes.
  EXPECT_EQ(*packages[0].find("manifestDigest"), json::Value(read->digest()));
  EXPECT_TRUE(fs::is_regular_file(workspace / ".vexo" / "vexo-extension.lock"));
  auto receipt = json::parse(synced->stdout_text).value();
  EXPECT_EQ(*receipt.find("packages"), json::Value(1));

  auto candidate = workspace / ".vexo" / "candidates" / "stats-2.0.0";
  auto planned =
      run(tool, {"--json", "package", "upgrade", "stats", "--output", candidate.string()});
  ASSERT_TRUE(planned) << planned.error().message;
  auto plan = json::parse(planned->stdout_text).value();
  EXPECT_EQ(*plan.find("existingDirectory"), json::Value(slot.string()));
  EXPECT_TRUE(fs::is_regular_file(candidate / "vexo-package-upgrade-plan.json"));
}

// An option without a value, or with an empty one, leaves out its name as well, so no bare
// "--registry" can take the next argument as its value. Two blanks are not empty and pass through
// untrimmed.
TEST(RunnerArguments, OptionsAreAppendedOnlyWithAValue) {
  std::vector<std::string> args;
  push_option(args, "--registry", std::nullopt);
  push_option(args, "--registry", "");
  push_option(args, "--baseline", "  ");
  push_path_option(args, "--output", std::nullopt);
  push_path_option(args, "--output", fs::path("/w/.vexo/packages/a"));
  EXPECT_EQ(args,
            (std::vector<std::string>{"--baseline", "  ", "--output", "/w/.vexo/packages/a"}));
}

}  // namespace
}  // namespace vexo::desktop::package_center
