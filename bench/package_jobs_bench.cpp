// What the desktop adds around the package tool in two package jobs, queued to completed: an
// acquisition (plan, slot reservation, add, verify and synchronization runs, the runtime
// hand-off) and an upgrade candidate (the command's checks, one run, the plan decoded), each
// beside the stand-in's own runs of the same commands spawned and read to their end by the
// process layer alone. The figures to watch are x_stand_in (job / stand-in runs).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "package_center/acquisition.hpp"
#include "package_center/lifecycle_commands.hpp"
#include "package_center/state.hpp"
#include "shell/runtime.hpp"
#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "vexo/test_support/build_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace pc = vexo::desktop::package_center;
using Clock = std::chrono::steady_clock;

// The text serves twice: as the manifest file of the `base` package on disk and as the scenario's
// `manifest` value. Its one export, `pad`, is the name the acquisition request passes as
// `upstream_export`, so the two must change together.
constexpr std::string_view kManifest =
    R"({"schemaVersion":3,"abiMajor":1,"abiMinor":2,"name":"acme/pad","version":"1.0.0",)"
    R"("artifacts":[{"id":"main","engine":"wasm","path":"main.wasm","digest":)"
    R"("sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}],)"
    R"("exports":[{"name":"pad","artifact":"main","entrypoint":"pad","invocation":"scalar",)"
    R"("execution":"pure","determinism":"exact","documentation":"Pads.",)"
    R"("signature":{"parameters":[{"name":"x","value":{"kind":"scalar","scalar":"number"}}],)"
    R"("result":{"kind":"scalar","scalar":"number"}}}]})";

// Creates the parent directories first, so callers can name a deep path that does not exist yet. A
// failed write throws, which ends the set-up rather than letting a benchmark run on a partial
// workspace.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  auto written = vexo::files::write_atomic(path.native(), vexo::as_bytes(text), 0644);
  if (!written) throw std::runtime_error(written.error().message);
}

// The stand-in's one run, its output read to its end.
void run_bare(const pc::VexoctlCommand& tool, const std::vector<std::string>& args,
              const fs::path& cwd) {
  vexo::Command command(tool.program.string());
  command.args = tool.args;
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.working_directory = cwd.string();
  // Only stdout is piped. With stderr discarded there is no second pipe that could fill up unread
  // and block the child.
  command.stdout_mode = vexo::Stdio::Pipe;
  command.stderr_mode = vexo::Stdio::Null;
  auto child = vexo::spawn(command);
  if (!child) throw std::runtime_error(child.error());
  std::array<char, 8192> buffer{};
  // The bytes are dropped, but they must be drained before the wait: a child blocked on a full
  // pipe would never exit. The loop ends at end of file (0) or on a read error (negative).
  while (::read(child->stdout_pipe.get(), buffer.data(), buffer.size()) > 0) {
  }
  if (!child->wait()) throw std::runtime_error("wait failed");
}

// The fixture both benchmarks share: a temporary workspace holding one package, a scenario file
// for the tool, and the state and runtime that the jobs run on.
struct Bench {
  Bench() {
    root = fs::canonical(dir.path());
    workspace = root / "ws";
    // This package fills the slot `base`, which the upgrade benchmark names in its request.
    write(workspace / ".vexo" / "packages" / "base" / "vexo-extension.json", kManifest);
    // In the format string a doubled brace stands for a literal one, and `{0}` is filled three
    // times with the same path, the workspace's `.vexo` directory. The closing `}}}}` therefore
    // comes out as `}}`, ending `conformance` and then the whole object.
    const std::string plan = fmt::format(
        R"({{"schemaVersion":2,"ecosystem":"npm","fromCoordinate":"npm:pad@1.0.0",)"
        R"("toCoordinate":"npm:pad@2.0.0","existingDirectory":"{0}","candidateDirectory":"{0}",)"
        R"("planPath":"{0}","previousPackageReference":"","candidatePackageReference":"",)"
        R"("previousManifestDigest":"","candidateManifestDigest":"","previousArtifactDigest":"",)"
        R"("candidateArtifactDigest":"","previousProjectionDigest":"",)"
        R"("candidateProjectionDigest":"","vexoContractChanged":false,"componentsAdded":[],)"
        R"("componentsRemoved":[],"conformance":{{"capsuleVerified":true,)"
        R"("projectionPreserved":true,"exportContractPreserved":true}}}})",
        (workspace / ".vexo").string());
    vexo::json::Value scenario = vexo::json::Object{};
    scenario.set("manifest", vexo::json::parse(kManifest).value());
    vexo::json::Value commands = vexo::json::Object{};
    commands.set("package verify", vexo::json::Object{});
    vexo::json::Value upgrade = vexo::json::Object{};
    // The plan is stored as a string, not as nested JSON, so writing the scenario escapes its
    // quotes.
    upgrade.set("stdout", plan);
    commands.set("package upgrade", std::move(upgrade));
    scenario.set("commands", std::move(commands));
    write(root / "scenario.json", vexo::json::write_compact(scenario));
    tool.program = vexo::test_support::stand_in_resource_dir() / "bin" / "vexoctl";
    tool.args = {"--scenario", (root / "scenario.json").string()};
    tool.working_directory = root;
    run_bare(tool, {"--json", "package", "workspace", "sync", workspace.string()}, workspace);
    state = std::make_shared<pc::PackageCenterState>(tool, root / "data");
    // A refusal throws out of the constructor, so no job is ever started against an unapproved
    // workspace.
    if (!state->approve_workspace(workspace)) throw std::runtime_error("approve");
  }

  // Waits for the job to end; false unless it completed.
  bool completed(const std::string& id) const {
    for (;;) {
      // An id without a status ends the wait at once with false; otherwise an unknown job would be
      // polled forever.
      auto snapshot = state->jobs().status(id);
      if (!snapshot) return false;
      if (pc::is_final(snapshot->phase))
        return snapshot->phase == pc::PackageCenterJobPhase::Completed;
      // The polling interval is part of the measured job time: a job that ends just after a look
      // is noticed about 0.2 ms later.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // Member order matters. The directory is initialized before the constructor body asks for its
  // path, and as the first member it is destroyed last, after the state and the runtime that work
  // inside it.
  vexo::test_support::TempDir dir{"vexo-package-jobs-bench"};
  fs::path root;
  fs::path workspace;
  pc::VexoctlCommand tool;
  std::shared_ptr<pc::PackageCenterState> state;
  vexo::SystemClock clock;
  vexo::shell::AsyncRuntime runtime{2, 4};
};

// Built on the first call and kept until the program ends. Both benchmarks call it before their
// timing loops, so the set-up is not measured.
Bench& bench() {
  static Bench b;
  return b;
}

void report(benchmark::State& state, double own, double reference) {
  const double runs = static_cast<double>(state.iterations());
  state.counters["job_ms"] = own / runs * 1e3;
  state.counters["stand_in_ms"] = reference / runs * 1e3;
  state.counters["x_stand_in"] = own / reference;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_AcquisitionJob(benchmark::State& state) {
  auto& b = bench();
  double own = 0;
  double reference = 0;
  // Gives each iteration a slot of its own (`pad-0`, `pad-1`). It starts again at 0 whenever the
  // library calls this function anew to find its iteration count.
  std::size_t n = 0;
  for (auto _ : state) {
    pc::PackageCenterAcquisitionRequest request;
    request.workspace = b.workspace.string();
    request.ecosystem = "npm";
    request.coordinate = "npm:pad@1.0.0";
    request.slot = fmt::format("pad-{}", n++);
    request.upstream_export = "pad";
    request.result_type = "string";
    auto start = Clock::now();
    auto started = pc::start_package_center_acquisition(b.state, b.runtime.executor(),
                                                        b.runtime.blocking(), b.clock, request);
    if (!started || !b.completed(started->id)) state.SkipWithError("acquisition failed");
    own += seconds_since(start);
    // The reference runs are kept out of the library's own time, which then covers the job alone;
    // `own` and `reference` are measured separately with `Clock`.
    state.PauseTiming();
    const fs::path slot = b.workspace / ".vexo" / "packages" / request.slot;
    const fs::path bare = b.workspace / ".vexo" / "packages" / (request.slot + "-bare");
    start = Clock::now();
    run_bare(b.tool, {"--json", "package", "add", request.coordinate, "--output", bare.string()},
             b.workspace);
    run_bare(b.tool, {"--json", "package", "verify", bare.string()}, b.workspace);
    // Removed before the synchronization run, so that the bare copy is not in the packages
    // directory when that run starts.
    fs::remove_all(bare);
    run_bare(b.tool, {"--json", "package", "workspace", "sync", b.workspace.string()}, b.workspace);
    reference += seconds_since(start);
    // Keeps the packages directory from growing with each iteration and frees the slot name for
    // the next call of this function, which counts from 0 again.
    fs::remove_all(slot);
    state.ResumeTiming();
  }
  report(state, own, reference);
}
// Real time is needed because the work happens in other threads and processes while this thread
// mostly sleeps in `completed`.
BENCHMARK(BM_AcquisitionJob)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_UpgradeCandidateJob(benchmark::State& state) {
  auto& b = bench();
  double own = 0;
  double reference = 0;
  pc::PackageCenterUpgradeCandidateRequest request;
  request.workspace = b.workspace.string();
  request.slot = "base";
  request.to_coordinate = "npm:pad@2.0.0";
  // The job's request names the slot, while the command line takes the path of its directory; both
  // mean the `base` package.
  const std::string slot = (b.workspace / ".vexo" / "packages" / "base").string();
  for (auto _ : state) {
    auto start = Clock::now();
    auto started = pc::start_package_center_upgrade_candidate(
        b.state, b.runtime.executor(), b.runtime.blocking(), b.clock, request);
    if (!started || !b.completed(started->id)) state.SkipWithError("candidate failed");
    own += seconds_since(start);
    state.PauseTiming();
    start = Clock::now();
    run_bare(b.tool,
             {"--json", "--timeout-ms", "12000", "package", "upgrade", slot, "--to",
              request.to_coordinate, "--output", (b.root / "bare-candidate").string()},
             b.workspace);
    reference += seconds_since(start);
    state.ResumeTiming();
  }
  report(state, own, reference);
}
BENCHMARK(BM_UpgradeCandidateJob)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
