// What the user waits for at start-up and at exit: from spawn_all until the runtime host is
// healthy and the node facade has announced its address, and from shutdown until both
// children are reaped. Runs the stand-in sidecars from the build's resource directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "sidecars.hpp"

namespace {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "vexo-sidecars-bench-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  vexo::desktop::SidecarPaths paths() const {
    return vexo::desktop::SidecarPaths::for_resource_dir(VEXO_STAND_IN_RESOURCE_DIR,
                                                         root_ / "data");
  }

 private:
  fs::path root_;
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
