// What preparing a development workspace costs on disk:
// - staging a snapshot of 256 artifacts (1 GiB, 4 MiB each) beside `cp` of the same files
//   followed by `sync`: the staging walks each artifact link-free, copies it in the kernel and
//   flushes it before the next one, so x_cp_sync near 1 means the flushes, not the walk, set the
//   pace;
// - copy_tree of a base package of 10,000 small files beside `cp -a` of the same tree: x_cp_a is
//   the price of the budgeted, link-free walk and of one fsync per copied file.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_files.hpp"
#include "package_center/authoring/composition.hpp"
#include "package_center/authoring/snapshot.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace authoring = vexo::desktop::package_center::authoring;
namespace composition = authoring::composition;

constexpr std::size_t kArtifacts = 256;
constexpr std::size_t kArtifactBytes = 4 * 1024 * 1024;
constexpr std::size_t kBaseFiles = 10'000;
constexpr std::size_t kBaseFolders = 100;

using vexo::bench::run_seconds;
using vexo::bench::seconds_since;
using vexo::bench::write_file;

// A library project declaring 256 artifacts of 4 MiB.
struct SnapshotProject {
  SnapshotProject() {
    root = fs::canonical(dir.path()) / "project";
    parent = fs::canonical(dir.path()) / "parent";
    fs::create_directories(parent);
    std::string artifacts;
    for (std::size_t i = 0; i < kArtifacts; ++i) {
      std::string content(kArtifactBytes, static_cast<char>('a' + i % 26));
      content.replace(0, 16, fmt::format("{:016}", i));
      const auto path = fmt::format("lib/{:03}.luau", i);
      write_file(root / path, content);
      artifacts +=
          fmt::format(R"({}{{"id":"a{}","engine":"luau","languageProfile":"vexo-luau-script-v1",)"
                      R"("path":"{}","digest":"{}"}})",
                      i == 0 ? "" : ",", i, path, vexo::sha256_digest(content));
    }
    constexpr std::string_view kNumber = R"({"kind":"scalar","scalar":"number"})";
    manifest = fmt::format(
        R"({{"schemaVersion":3,"abiMajor":1,"abiMinor":2,"name":"acme/large","version":"1.0.0",)"
        R"("artifacts":[{}],"exports":[{{"name":"tidy","artifact":"a0","entrypoint":"tidy",)"
        R"("invocation":"scalar","execution":"pure","determinism":"exact","signature":)"
        R"({{"parameters":[{{"name":"x","value":{}}}],"result":{}}}}}]}})",
        artifacts, kNumber, kNumber);
  }
  vexo::test_support::TempDir dir{"vexo-workspace-bench-snapshot"};
  fs::path root;
  fs::path parent;
  std::string manifest;
};

void BM_StageSnapshotAgainstCpAndSync(benchmark::State& state) {
  SnapshotProject p;
  double own = 0;
  double reference = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    {
      auto staged = authoring::stage_snapshot(p.root, p.parent, p.manifest);
      own += seconds_since(start);
      if (!staged) return state.SkipWithError(staged.error().c_str());
      state.PauseTiming();
    }
    const auto copy = p.parent / "cp";
    reference += run_seconds("/bin/cp", {"-r", (p.root / "lib").string(), copy.string()});
    reference += run_seconds("/bin/sync", {});
    fs::remove_all(copy);
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  const double megabytes = static_cast<double>(kArtifacts * kArtifactBytes) / 1e6;
  state.counters["stage_MBps"] = megabytes * runs / own;
  state.counters["cp_sync_MBps"] = megabytes * runs / reference;
  state.counters["x_cp_sync"] = own / reference;
}
BENCHMARK(BM_StageSnapshotAgainstCpAndSync)->Unit(benchmark::kMillisecond)->Iterations(2);

// A base package of 10,000 files of 1 KiB in 100 folders.
struct BaseTree {
  BaseTree() {
    top = fs::canonical(dir.path());
    const std::string content(1024, 'b');
    for (std::size_t i = 0; i < kBaseFiles; ++i) {
      write_file(
          top / "package" / fmt::format("d{:03}", i % kBaseFolders) / fmt::format("f{:05}.txt", i),
          content);
    }
  }
  vexo::test_support::TempDir dir{"vexo-workspace-bench-base"};
  fs::path top;
};

void BM_CopyTreeAgainstCpA(benchmark::State& state) {
  BaseTree b;
  double own = 0;
  double reference = 0;
  for (auto _ : state) {
    composition::Budget budget;
    auto start = std::chrono::steady_clock::now();
    auto copied = composition::copy_tree(b.top / "package", b.top / "copy", budget);
    own += seconds_since(start);
    if (!copied) return state.SkipWithError(copied.error().c_str());
    state.PauseTiming();
    reference += run_seconds("/bin/cp",
                             {"-a", (b.top / "package").string(), (b.top / "reference").string()});
    fs::remove_all(b.top / "copy");
    fs::remove_all(b.top / "reference");
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["copy_tree_ms"] = own / runs * 1e3;
  state.counters["cp_a_ms"] = reference / runs * 1e3;
  state.counters["x_cp_a"] = own / reference;
}
BENCHMARK(BM_CopyTreeAgainstCpA)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
