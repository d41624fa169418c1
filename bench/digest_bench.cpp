// SHA-256 throughput of the digest helpers over a 64 MiB buffer.
#include <benchmark/benchmark.h>

#include "vexo/foundation/digest.hpp"

static void BM_Sha256Digest(benchmark::State& state) {
  std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(vexo::sha256_digest(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256Digest)->Arg(4096)->Arg(64 << 20);

BENCHMARK_MAIN();
