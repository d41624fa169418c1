// What explaining one installed extension costs the desktop: `explain_package_center_extension`
// in a granted workspace of 1,000 installed packages (the catalog walked and every package
// verified on each call, the stand-in run under the query frame, its receipt decoded and held
// to the installed manifest) beside the stand-in's own run for the same receipt, spawned and
// read to its end by the process layer alone, in the same run. The figure to watch is
// x_stand_in (explain / stand-in): what the desktop adds around the tool.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "package_center/explanation.hpp"
#include "package_center/query_frame.hpp"
#include "shell/runtime.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "vexo/test_support/build_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace pc = vexo::desktop::package_center;

// The benchmark asks for p500, so this has to stay above 500.
constexpr std::size_t kSlots = 1000;

// Sends the text through PackageManifest and back, so a slot holds the form the library itself
// writes, and a mistake in the template stops the setup. Doubled braces are fmt's escape for
// literal ones; the single pair takes i, giving acme/p7 for 7. The export name "mean" is the one
// the benchmark requests.
std::string manifest_text(std::size_t i) {
  auto manifest = vexo::extension::PackageManifest::from_json(fmt::format(
      R"({{"schemaVersion":3,"abiMajor":1,"abiMinor":2,"name":"acme/p{}","version":"1.0.0",)"
      R"("artifacts":[{{"id":"main","engine":"wasm","path":"main.wasm","digest":)"
      R"("sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}}],)"
      R"("exports":[{{"name":"mean","artifact":"main","entrypoint":"mean","invocation":"scalar",)"
      R"("execution":"pure","determinism":"exact","documentation":"The mean.",)"
      R"("signature":{{"parameters":[{{"name":"x","value":{{"kind":"scalar","scalar":"number"}}}}],)"
      R"("result":{{"kind":"scalar","scalar":"number"}}}}}}]}})",
      i));
  if (!manifest) throw std::runtime_error(manifest.error().display());
  return manifest->to_compact_json();
}

vexo::Command tool_command(const pc::VexoctlCommand& tool, const std::vector<std::string>& args) {
  vexo::Command command(tool.program.string());
  command.args = tool.args;
  // The tool's own arguments, which name the scenario, come before those of the call.
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.stdout_mode = vexo::Stdio::Pipe;
  // With stderr discarded, run_bare() has a single pipe to drain, and the child cannot block on a
  // second one that nobody reads.
  command.stderr_mode = vexo::Stdio::Null;
  return command;
}

// The stand-in's output of one run, read to its end.
std::string run_bare(const vexo::Command& command) {
  auto child = vexo::spawn(command);
  if (!child) throw std::runtime_error(child.error());
  std::string out;
  std::array<char, pc::kReadChunkBytes> buffer{};
  // Drains the pipe before waiting: a child with more output than the pipe holds blocks until
  // someone reads, so waiting first could hang both sides.
  for (ssize_t got; (got = ::read(child->stdout_pipe.get(), buffer.data(), buffer.size())) > 0;) {
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (!child->wait()) throw std::runtime_error("wait failed");
  return out;
}

// The constructor builds the workspace in order of need: package manifests, scenario file, tool, a
// sync run, then the state and its approval. Members are destroyed in reverse, so the runtime goes
// first, then the state, and the temporary directory outlasts both.
struct Workspace {
  Workspace() {
    // Resolves symbolic links in the temporary path, so every path derived from root is in its
    // final form. It throws for a path that does not exist, so dir has to be constructed first.
    root = fs::canonical(dir.path());
    workspace = root / "ws";
    for (std::size_t i = 0; i < kSlots; ++i) {
      const fs::path slot_dir = workspace / ".vexo" / "packages" / fmt::format("p{}", i);
      fs::create_directories(slot_dir);
      const std::string text = manifest_text(i);
      auto written = vexo::files::write_atomic((slot_dir / "vexo-extension.json").native(),
                                               vexo::as_bytes(text), 0644);
      if (!written) throw std::runtime_error(written.error().message);
    }
    const fs::path scenario = root / "scenario.json";
    auto written =
        vexo::files::write_atomic(scenario.native(), vexo::as_bytes(std::string("{}")), 0644);
    if (!written) throw std::runtime_error(written.error().message);
    tool.program = vexo::test_support::stand_in_resource_dir() / "bin" / "vexoctl";
    tool.args = {"--scenario", scenario.string()};
    tool.working_directory = root;
    // Run for its effect, with the output dropped. It comes after the last manifest is written and
    // needs the scenario file, which every tool command names.
    run_bare(tool_command(
        tool, {"--json", "package", "workspace", "sync", "--workspace", workspace.string()}));
    state = std::make_unique<pc::PackageCenterState>(tool, root / "data");
    if (!state->approve_workspace(workspace)) throw std::runtime_error("approve");
  }
  vexo::test_support::TempDir dir{"vexo-discovery-bench"};
  fs::path root;
  fs::path workspace;
  pc::VexoctlCommand tool;
  // A pointer because the state is constructed from tool and root, which get their values only in
  // the constructor's body.
  std::unique_ptr<pc::PackageCenterState> state;
  vexo::shell::AsyncRuntime runtime{2, 2};
};

// The library may call a benchmark function several times while it settles on an iteration count;
// the static keeps the 1,000 packages from being written again each time.
Workspace& workspace() {
  static Workspace w;
  return w;
}

// The command's whole road: checks, the verified workspace, the run, the decode, the check.
asio::awaitable<std::expected<pc::PackageCenterExtensionExplanation, std::string>> explain(
    Workspace& w, const pc::PackageCenterExtensionExplainRequest& request) {
  // plan lives in the coroutine's frame, so the check below can still read its manifest after the
  // query has been moved out and the coroutine has been suspended. w and request are references,
  // so the caller must keep both alive until the answer arrives.
  auto plan = pc::plan_explain(*w.state, request);
  if (!plan) co_return std::unexpected(plan.error());
  auto running = pc::run_query<pc::PackageCenterExtensionExplanation>(
      *w.state, w.runtime.blocking(), pc::QueryKind::Explain, std::move(plan->query), {},
      [&](pc::PackageCenterExtensionExplanation& explanation) {
        return pc::validate_package_center_extension_explanation(explanation, plan->manifest,
                                                                 request.export_name);
      });
  co_return co_await std::move(running);
}

void BM_ExplainInstalledExtension(benchmark::State& state) {
  auto& w = workspace();
  const pc::PackageCenterExtensionExplainRequest request{w.workspace.string(), "p500", "mean"};
  const auto bare = tool_command(
      w.tool, {"--json", "extension", "explain",
               (w.workspace / ".vexo" / "packages" / "p500").string(), "--export", "mean"});
  double own_seconds = 0;
  double reference_seconds = 0;
  for (auto _ : state) {
    // Both sides are timed by hand within one iteration, so a slow spell of the machine tends to
    // affect both. The first reading spans the hand-over to the runtime and the wait for its
    // answer, and stops before the result is checked.
    auto start = std::chrono::steady_clock::now();
    auto future = asio::co_spawn(w.runtime.executor(), explain(w, request), asio::use_future);
    auto answer = future.get();
    own_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
    // Keeps the reference run out of the benchmark's own time, which is meant to cover the
    // explanation alone.
    state.PauseTiming();
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run_bare(bare));
    reference_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  // With 40 iterations, 1.2 s of explaining and 0.8 s of bare runs, the counters are 30 ms, 20 ms
  // and a ratio of 1.5.
  state.counters["explain_ms"] = own_seconds / runs * 1e3;
  state.counters["stand_in_ms"] = reference_seconds / runs * 1e3;
  state.counters["x_stand_in"] = own_seconds / reference_seconds;
}
// Wall time is needed because the work happens on the runtime's threads and in a child process,
// which the CPU time of the benchmark's own thread does not include.
BENCHMARK(BM_ExplainInstalledExtension)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
