// Verifying an installed model release whose files total several GiB: the release against its
// manifest, then every embedded file streamed through SHA-256 from disk, beside `sha256sum`
// run on the same files in the same run. Digest-bound: the files are read once to warm the
// page cache, so both figures measure hashing rather than the disk. The files are real bytes,
// generated into a temporary directory and removed at exit. VEXO_MODEL_BENCH_FILES sets the
// number of 64 MiB files (default 32, 2 GiB).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/ed25519.hpp"
#include "vexo/foundation/random.hpp"
#include "vexo/model_core/manifest.hpp"
#include "vexo/model_core/release.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "vexo/test_support/build_paths.hpp"

namespace {

namespace fs = std::filesystem;
using vexo::model::ModelManifest;

constexpr std::size_t kFileBytes = 64 * 1024 * 1024;  // the largest embedded file
constexpr int kDefaultFiles = 32;
constexpr double kBytesPerMb = 1e6;

std::string golden_bytes() {
  auto path = vexo::test_support::source_root() / "libraries/model_core/tests/data/golden-manifest.json";
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "model release bench: " << what << "\n";
  std::exit(1);
}

// The golden manifest cut to its first variant, carrying the generated files as supporting
// files, its release signed, and everything written to a temporary model directory.
class LargeModel {
 public:
  LargeModel() {
    const char* count = std::getenv("VEXO_MODEL_BENCH_FILES");
    const int files = count ? std::atoi(count) : kDefaultFiles;
    auto manifest = ModelManifest::deserialize(golden_bytes());
    if (!manifest) fail("golden manifest: " + manifest.error().text());
    manifest->variants.resize(1);
    // The golden supporting files stay, with small bytes of their own.
    for (auto& file : manifest->variants[0].supporting_files) {
      const auto content = "bytes of " + file.path;
      write(file.path, content);
      file.digest = vexo::sha256_digest(std::string_view(content));
      file.size = content.size();
      total_bytes_ += content.size();
    }

    std::string block(kFileBytes, '\0');
    if (!vexo::fill_random(std::span(reinterpret_cast<std::byte*>(block.data()), block.size()))) {
      fail("entropy");
    }
    for (int i = 0; i < files; ++i) {
      const auto name = "weights/shard-" + std::to_string(1000 + i) + ".bin";
      block[0] = static_cast<char>(i);  // distinct files, distinct digests
      write(name, block);
      manifest->variants[0].supporting_files.push_back(
          {name, vexo::sha256_digest(std::string_view(block)), kFileBytes});
      total_bytes_ += kFileBytes;
    }
    if (auto status = manifest->validate(); !status) fail("manifest: " + status.error().text());
    manifest_bytes_ = manifest->serialize();
    auto key = vexo::ed25519::PrivateKey::generate();
    auto release = vexo::model::sign_model_release(manifest_bytes_, key->to_pem());
    if (!release) fail("signing: " + release.error().text());
    release_bytes_ = vexo::json::to_compact(*release);
  }

  const std::string& directory() const { return directory_; }
  const std::string& manifest_bytes() const { return manifest_bytes_; }
  const std::string& release_bytes() const { return release_bytes_; }
  std::uint64_t total_bytes() const { return total_bytes_; }

 private:
  void write(const std::string& path, std::string_view bytes) const {
    fs::create_directories((dir_.path() / path).parent_path());
    std::ofstream(dir_.path() / path, std::ios::binary) << bytes;
  }

  vexo::test_support::TempDir dir_{"vexo-model-release-bench"};
  std::string directory_ = dir_.string();
  std::string manifest_bytes_;
  std::string release_bytes_;
  std::uint64_t total_bytes_ = 0;
};

LargeModel& model() {
  static LargeModel large;
  return large;
}

bool verify_release_and_files() {
  auto verified =
      vexo::model::verify_model_release_manifest(model().release_bytes(), model().manifest_bytes());
  return verified && vexo::model::verify_model_files(verified->second, model().directory());
}

void BM_VerifyModelReleaseFiles(benchmark::State& state) {
  if (!verify_release_and_files()) state.SkipWithError("verification failed");  // warms the cache
  for (auto _ : state) {
    if (!verify_release_and_files()) state.SkipWithError("verification failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * model().total_bytes()));
}
BENCHMARK(BM_VerifyModelReleaseFiles)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

// The reference: `sha256sum` over the same files, timed from start to exit.
void BM_Sha256sumSameFiles(benchmark::State& state) {
  const auto command =
      "cd '" + model().directory() + "' && find . -type f -print0 | xargs -0 sha256sum >/dev/null";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * model().total_bytes()));
}
BENCHMARK(BM_Sha256sumSameFiles)->Iterations(2)->Unit(benchmark::kSecond)->UseManualTime();

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (auto found = run.counters.find("bytes_per_second"); found != run.counters.end()) {
        rates[run.benchmark_name()] = found->second.value;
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ours = reporter.rate("BM_VerifyModelReleaseFiles");
  const auto reference = reporter.rate("BM_Sha256sumSameFiles");
  if (ours && reference) {
    std::printf(
        "\nmodel release of %.2f GiB: verification %.0f MB/s, sha256sum %.0f MB/s, "
        "ratio %.2f\n",
        static_cast<double>(model().total_bytes()) / (1024.0 * 1024.0 * 1024.0),
        *ours / kBytesPerMb, *reference / kBytesPerMb, *ours / *reference);
  }
  benchmark::Shutdown();
  return 0;
}
