// What a package operation costs beyond the tool itself: one run of the vexoctl stand-in through
// the Package Center's runner beside spawning and reaping the same program with the process
// layer alone, and 256 MiB of standard output drained through the runner's bounded capture
// beside a plain pipe read loop. Prints both pairs and their ratios.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>

#include "package_center/runner.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "vexo/test_support/build_paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace pc = vexo::desktop::package_center;

constexpr std::uint64_t kFloodBytes = 256ull * 1024 * 1024;

// The stand-in with a scenario of two commands: an empty receipt, and a 256 MiB flood.
class StandIn {
 public:
  StandIn() {
    auto scenario = dir_.path() / "scenario.json";
    std::FILE* file = std::fopen(scenario.c_str(), "w");
    std::fprintf(file, R"({"commands":{"search":{"stdout":"{}"},"flood":{"floodStdout":%llu}}})",
                 static_cast<unsigned long long>(kFloodBytes));
    std::fclose(file);
    command_.program = vexo::test_support::stand_in_resource_dir() / "bin" / "vexoctl";
    command_.args = {"--scenario", scenario.string()};
    command_.working_directory = dir_.path();
  }
  const pc::VexoctlCommand& command() const { return command_; }
  // The same child as the process layer starts it, stdout and stderr as pipes.
  vexo::Command process_command(std::string word) const {
    vexo::Command command(command_.program.string());
    command.args = command_.args;
    command.args.insert(command.args.end(), {"--json", std::move(word)});
    command.working_directory = command_.working_directory.string();
    command.stdout_mode = vexo::Stdio::Pipe;
    command.stderr_mode = vexo::Stdio::Pipe;
    return command;
  }

 private:
  vexo::test_support::TempDir dir_{"vexo-package-center-bench"};
  pc::VexoctlCommand command_;
};

const StandIn& stand_in() {
  static const StandIn instance;
  return instance;
}

void run_through_runner(benchmark::State& state, const std::string& word) {
  const pc::CancelReceiver never;
  for (auto _ : state) {
    auto outcome =
        pc::run_vexoctl_blocking(stand_in().command(), {"--json", word},
                                 stand_in().command().working_directory, never, nullptr, {});
    if (!outcome) state.SkipWithError(outcome.error().message.c_str());
    benchmark::DoNotOptimize(outcome);
  }
}

// Reads both pipes to their ends (stdout in 8 KiB reads, as the runner does) and reaps.
void run_bare(benchmark::State& state, const std::string& word) {
  const auto command = stand_in().process_command(word);
  std::array<char, pc::kReadChunkBytes> buffer{};
  for (auto _ : state) {
    auto child = vexo::spawn(command);
    if (!child) {
      state.SkipWithError(child.error().c_str());
      break;
    }
    std::uint64_t total = 0;
    for (ssize_t got; (got = ::read(child->stdout_pipe.get(), buffer.data(), buffer.size())) > 0;) {
      total += static_cast<std::uint64_t>(got);
    }
    while (::read(child->stderr_pipe.get(), buffer.data(), buffer.size()) > 0) {
    }
    benchmark::DoNotOptimize(total);
    if (!child->wait()) state.SkipWithError("wait failed");
  }
}

void BM_RunVexoctl(benchmark::State& state) {
  run_through_runner(state, "search");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RunVexoctl)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

void BM_SpawnAndReap(benchmark::State& state) {
  run_bare(state, "search");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SpawnAndReap)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

void BM_Capture256MiB(benchmark::State& state) {
  run_through_runner(state, "flood");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFloodBytes));
}
BENCHMARK(BM_Capture256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PipeReadLoop256MiB(benchmark::State& state) {
  run_bare(state, "flood");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFloodBytes));
}
BENCHMARK(BM_PipeReadLoop256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Keeps the rates of the runs for the comparison.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      for (const char* counter : {"items_per_second", "bytes_per_second"}) {
        if (auto found = run.counters.find(counter); found != run.counters.end()) {
          rates[run.benchmark_name()] = found->second.value;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::optional<double> rate(const std::string& prefix) const {
    for (const auto& [name, value] : rates) {
      if (name.starts_with(prefix)) return value;
    }
    return std::nullopt;
  }
  std::map<std::string, double> rates;
};

void print_pair(const char* what, std::optional<double> ours, std::optional<double> reference,
                double scale, const char* unit) {
  if (!ours || !reference) {
    std::printf("%-30s n/a\n", what);
    return;
  }
  std::printf("%-30s %12.1f %12.1f  %-16s ratio %.2f\n", what, *ours / scale, *reference / scale,
              unit, *ours / *reference);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-30s %12s %12s\n", "", "runner", "process only");
  print_pair("vexoctl runs", reporter.rate("BM_RunVexoctl"), reporter.rate("BM_SpawnAndReap"), 1.0,
             "per second");
  print_pair("256 MiB of standard output", reporter.rate("BM_Capture256MiB"),
             reporter.rate("BM_PipeReadLoop256MiB"), 1024.0 * 1024.0, "MiB per second");
  benchmark::Shutdown();
  return 0;
}
