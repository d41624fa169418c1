// What the user waits for at start-up and at exit: from spawn_all until the runtime host is
// healthy and the node facade has announced its address, and from shutdown until both
// children are reaped. Runs the stand-in sidecars from the build's resource directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "sidecars/supervisor.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "vexo/test_support/build_paths.hpp"

namespace {

namespace fs = std::filesystem;

// A data directory of its own for each launch.
class Scratch {
 public:
  vexo::desktop::SidecarPaths paths() const {
    return vexo::desktop::SidecarPaths::for_resource_dir(vexo::test_support::stand_in_resource_dir(),
                                                         dir_.path() / "data");
  }

 private:
  vexo::test_support::TempDir dir_{"vexo-sidecars-bench"};
};

std::shared_ptr<vexo::desktop::SidecarState> start(const Scratch& scratch,
                                                   benchmark::State& state) {
  auto started = vexo::desktop::spawn_all(scratch.paths());
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return nullptr;
  }
  return *started;
}

void BM_SpawnAllUntilReady(benchmark::State& state) {
  Scratch scratch;
  for (auto _ : state) {
    auto sidecars = start(scratch, state);
    if (!sidecars) break;
    state.PauseTiming();
    sidecars->shutdown();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SpawnAllUntilReady)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ShutdownUntilReaped(benchmark::State& state) {
  Scratch scratch;
  for (auto _ : state) {
    state.PauseTiming();
    auto sidecars = start(scratch, state);
    if (!sidecars) break;
    state.ResumeTiming();
    sidecars->shutdown();
  }
}
BENCHMARK(BM_ShutdownUntilReaped)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
