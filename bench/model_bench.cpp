// Reading, validating and writing a large model manifest: 64 variants and about 3,900 unique
// files, built from the golden test manifest. Prints manifests per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "vexo/model_core/json.hpp"
#include "vexo/model_core/manifest.hpp"
#include "vexo/model_core/validate.hpp"
#include "vexo/test_support/build_paths.hpp"

namespace {

constexpr int kVariants = 64;
constexpr int kFilesPerVariant = 60;

// A file that cannot be opened yields an empty string here; large_manifest() reports it when
// deserializing fails.
std::string golden_bytes() {
  auto path = vexo::test_support::source_root() /
              "libraries/model_core/tests/data/golden-manifest.json";
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The golden manifest with its chunked variant copied to 64 variants, each with files of its own.
const std::string& large_manifest() {
  static const std::string bytes = [] {
    auto manifest = vexo::model::ModelManifest::deserialize(golden_bytes());
    if (!manifest) {
      std::cerr << "golden manifest: " << manifest.error().text() << "\n";
      std::exit(1);
    }
    // Copied before clear() destroys the original. The golden manifest must hold at least two
    // variants, the chunked one at index 1.
    auto chunked = manifest->variants[1];
    manifest->variants.clear();
    for (int v = 0; v < kVariants; ++v) {
      auto variant = chunked;
      variant.id = "variant-" + std::to_string(v);
      for (int f = 0; f < kFilesPerVariant; ++f) {
        // The variant number in the path keeps files apart across variants, as in
        // files/3/vocab-7.txt. The digest is taken from the path, so it differs per file without
        // any content existing. This adds 64 * 60 = 3,840 files to those the variants already
        // carry.
        auto path = "files/" + std::to_string(v) + "/vocab-" + std::to_string(f) + ".txt";
        variant.supporting_files.push_back({path, vexo::model::sha256_digest(path), 1024});
      }
      manifest->variants.push_back(std::move(variant));
    }
    // Checked once here, and the process ends on failure, so the benchmarks below dereference
    // their own results without a test.
    if (auto status = manifest->validate(); !status) {
      std::cerr << "large manifest: " << status.error().text() << "\n";
      std::exit(1);
    }
    return manifest->serialize();
  }();
  return bytes;
}

void count(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  // kIsRate divides the iteration count by the measured time, one manifest being handled per
  // iteration.
  state.counters["manifests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ModelManifestReadAndValidate(benchmark::State& state) {
  // Fetched before the loop, so building the manifest on the first call is not timed.
  const auto& bytes = large_manifest();
  for (auto _ : state) {
    auto manifest = vexo::model::ModelManifest::deserialize(bytes);
    auto status = manifest->validate();
    benchmark::DoNotOptimize(status);
  }
  count(state, bytes.size());
}
BENCHMARK(BM_ModelManifestReadAndValidate)->Unit(benchmark::kMillisecond);

void BM_ModelManifestCanonicalCheck(benchmark::State& state) {
  const auto& bytes = large_manifest();
  auto manifest = vexo::model::ModelManifest::deserialize(bytes);
  for (auto _ : state) {
    // The input was itself produced by serialize(), so this writes back the text it was read from;
    // the comparison is part of the timed work.
    auto written = manifest->serialize();
    benchmark::DoNotOptimize(written == bytes);
  }
  count(state, bytes.size());
}
BENCHMARK(BM_ModelManifestCanonicalCheck)->Unit(benchmark::kMillisecond);

void BM_ModelManifestFileSets(benchmark::State& state) {
  auto manifest = vexo::model::ModelManifest::deserialize(large_manifest());
  for (auto _ : state) benchmark::DoNotOptimize(manifest->all_files());
  // Sets the rate directly instead of calling count(), because no serialized bytes are processed
  // in this loop.
  state.counters["manifests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ModelManifestFileSets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
