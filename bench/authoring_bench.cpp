// What Code's template sync and project inventory cost:
// - a template sync of 256 MiB in 64 files (each file stale, so the manifest is rewritten) in
//   MB/s of template bytes beside `sha256sum` over the same files: the sync reads every file
//   twice by design (the measurement, then the check just before the rewrite), so x_sha256sum
//   near 2 means the hashing itself runs at the floor;
// - an inventory at its caps (4,096 entries, 512 listed files, 8 levels) beside a plain
//   recursive directory walk of the same tree: x_walk is the price of the link-free walk and
//   the name rules.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_files.hpp"
#include "package_center/authoring/source_project.hpp"
#include "package_center/authoring/template.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/ns_templates/manifest.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace authoring = vexo::desktop::package_center::authoring;
namespace templates = authoring::template_project;

constexpr std::size_t kTemplateFiles = 64;
constexpr std::size_t kTemplateFileBytes = 4 * 1024 * 1024;

using vexo::bench::run_seconds;
using vexo::bench::seconds_since;
using vexo::bench::write_file;

struct TemplateProject {
  TemplateProject() {
    root = fs::canonical(dir.path());
    manifest.protocol = std::string(vexo::ns_templates::kManifestProtocolV1);
    manifest.coordinate = "template:acme/large@1.0.0";
    for (std::size_t i = 0; i < kTemplateFiles; ++i) {
      std::string content(kTemplateFileBytes, static_cast<char>('a' + i % 26));
      content.replace(0, 16, fmt::format("{:016}", i));
      const auto path = fmt::format("files/{:03}.bin", i);
      // A stale declaration: every sync finds every file changed and rewrites the manifest.
      manifest.files.push_back({path, vexo::sha256_digest(path), content.size()});
      write_file(root / path, content);
    }
  }
  // The stale manifest written again; its digest.
  std::string reset() {
    const auto text = templates::manifest_text(manifest);
    write_file(root / templates::kTemplateManifestFile, text);
    return vexo::sha256_digest(text);
  }
  vexo::test_support::TempDir dir{"vexo-authoring-bench-template"};
  fs::path root;
  vexo::ns_templates::TemplateManifest manifest;
};

double sha256sum_seconds(const fs::path& directory) {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(directory)) files.push_back(entry.path());
  return run_seconds("/usr/bin/sha256sum", files);
}

void BM_TemplateSyncAgainstSha256sum(benchmark::State& state) {
  TemplateProject p;
  double own = 0;
  double reference = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto digest = p.reset();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto report = templates::inspect(p.root, digest, templates::TemplateOperation::Sync);
    own += seconds_since(start);
    if (!report) return state.SkipWithError(report.error().c_str());
    if (report->changed.size() != kTemplateFiles) return state.SkipWithError("nothing changed");
    state.PauseTiming();
    reference += sha256sum_seconds(p.root / "files");
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  const double megabytes = static_cast<double>(kTemplateFiles * kTemplateFileBytes) / 1e6;
  state.counters["sync_MBps"] = megabytes * runs / own;
  state.counters["sha256sum_MBps"] = megabytes * runs / reference;
  state.counters["x_sha256sum"] = own / reference;
}
BENCHMARK(BM_TemplateSyncAgainstSha256sum)->Unit(benchmark::kMillisecond)->Iterations(3);

// 511 sources spread over a chain of eight folders, the manifest, and hidden files up to the
// 4,096-entry cap.
struct InventoryProject {
  InventoryProject() {
    root = fs::canonical(dir.path());
    write_file(root / "vexo-extension.json", "{}");
    std::size_t entries = 1;
    fs::path folder = root;
    for (std::size_t level = 1; level <= authoring::kInventoryMaxDepth; ++level) {
      folder /= fmt::format("d{}", level);
      fs::create_directories(folder);
      ++entries;
    }
    for (std::size_t i = 0; i + 1 < authoring::kInventoryMaxFiles; ++i, ++entries) {
      fs::path at = root;
      for (std::size_t level = 1; level <= i % 9; ++level) at /= fmt::format("d{}", level);
      write_file(at / fmt::format("f{:03}.md", i), "x");
    }
    for (std::size_t i = 0; entries < authoring::kInventoryMaxEntries; ++i, ++entries) {
      write_file(root / fmt::format(".hidden{:04}", i), "");
    }
  }
  vexo::test_support::TempDir dir{"vexo-authoring-bench-inventory"};
  fs::path root;
};

void BM_InventoryAgainstWalk(benchmark::State& state) {
  InventoryProject p;
  double own = 0;
  double reference = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto project = authoring::inventory(p.root);
    own += seconds_since(start);
    if (!project) return state.SkipWithError(project.error().c_str());
    if (project->files.size() != authoring::kInventoryMaxFiles) {
      return state.SkipWithError("the project is not at its caps");
    }
    start = std::chrono::steady_clock::now();
    std::size_t walked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(p.root)) {
      walked += entry.is_regular_file() ? 1 : 0;
    }
    reference += seconds_since(start);
    benchmark::DoNotOptimize(walked);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["inventory_ms"] = own / runs * 1e3;
  state.counters["walk_ms"] = reference / runs * 1e3;
  state.counters["x_walk"] = own / reference;
}
BENCHMARK(BM_InventoryAgainstWalk)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
