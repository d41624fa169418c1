// Loading a large Solution folder (thousands of artifacts, tens of MiB) through load_directory,
// beside `sha256sum` over the same files as the floor: reading and hashing every byte once.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "vexo/domain_pack_core/load.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kArtifactCount = 4000;
constexpr std::size_t kMinArtifactBytes = 1024;
constexpr std::size_t kMaxArtifactBytes = 20 * 1024;

struct SyntheticSolution {
  vexo::test_support::TempDir dir{"vexo-domain-pack-bench"};
  std::string root = dir.string();
  std::string file_list;  // NUL-separated artifact paths, for xargs
  std::int64_t artifact_bytes = 0;

  SyntheticSolution() {
    file_list = root + ".list";
    std::mt19937_64 random(42);
    std::uniform_int_distribution<std::size_t> size(kMinArtifactBytes, kMaxArtifactBytes);
    std::string modules;
    std::ofstream list(file_list, std::ios::binary);
    for (int i = 0; i < kArtifactCount; ++i) {
      auto relative = fmt::format("modules/group-{:02}/module-{:05}.wasm", i % 50, i);
      std::string content(size(random), '\0');
      for (auto& c : content) c = static_cast<char>(random());
      fs::create_directories((fs::path(root) / relative).parent_path());
      std::ofstream(fs::path(root) / relative, std::ios::binary) << content;
      artifact_bytes += static_cast<std::int64_t>(content.size());
      modules += fmt::format(R"({}{{"path":"{}","sha256":"{}"}})", i == 0 ? "" : ",", relative,
                             vexo::sha256_hex(content));
      list << root << '/' << relative << '\0';
    }
    std::ofstream(fs::path(root) / "vexo-domain-pack.json", std::ios::binary) << fmt::format(
        R"({{"schemaVersion":1,"kind":"vexo.domain-pack.v1","id":"bench","version":"1.0.0",)"
        R"("purpose":{{"id":"bench","label":"Bench","description":""}},"modules":[{}]}})",
        modules);
  }
  ~SyntheticSolution() { fs::remove(file_list); }
};

const SyntheticSolution& solution() {
  static const SyntheticSolution instance;
  return instance;
}

void BM_LoadDirectory(benchmark::State& state) {
  const auto& s = solution();
  for (auto _ : state) {
    auto loaded = vexo::domain_pack::load_directory(s.root);
    if (!loaded) {
      state.SkipWithError(loaded.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(loaded->files.size());
  }
  state.SetBytesProcessed(state.iterations() * s.artifact_bytes);
  state.counters["artifacts"] = kArtifactCount;
}
BENCHMARK(BM_LoadDirectory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sumFloor(benchmark::State& state) {
  const auto& s = solution();
  auto command = fmt::format("xargs -0 -a '{}' sha256sum > /dev/null", s.file_list);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sha256sum failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * s.artifact_bytes);
}
BENCHMARK(BM_Sha256sumFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
