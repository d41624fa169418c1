// A working copy of an installed registry artifact at its caps: 512 files of 16 MiB in all
// (one of them the selected model), each opened without following links, checked, read,
// digested and base64-encoded, with the model read and compared before the walk. Beside it, in
// the same run, the reference: the same files read and base64-encoded with the foundation alone.
// The ratio is what the checks and digests cost on top of reading and encoding.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "package_center/setup/artifact_copy.hpp"
#include "package_center/setup/artifacts.hpp"
#include "package_center/state.hpp"
#include "recording_reporter.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace artifacts = vexo::desktop::package_center::setup::artifacts;
namespace working_copy = vexo::desktop::package_center::setup::working_copy;
namespace json = vexo::json;
using vexo::bench::RecordingReporter;

constexpr std::size_t kFiles = working_copy::kFileLimit;
// With 512 files and 16 MiB in all this comes to 32768 bytes a file. The division must leave no
// remainder, or the files would add up to less than the kMaxBytes that both benchmarks report per
// iteration.
constexpr std::size_t kFileBytes = working_copy::kMaxBytes / kFiles;
constexpr std::string_view kModel = "models/main.vexo";
// The fixture saves its job under this id and BM_WorkingCopy asks for the same one.
constexpr std::string_view kId = "artifact-00000000000000000001-00000000000000000001";

// An installation whose saved record says it completed, as after a restart.
struct Fixture {
  Fixture() {
    const fs::path app = data.path() / "app";
    // Only the existing temporary directory can be resolved, since "project" is not made yet.
    // Resolving it first keeps links in the temporary path out of the recorded destination.
    root = fs::canonical(data.path()) / "project";
    for (std::size_t i = 0; i < kFiles; ++i) {
      // File 0 is the model and the rest spread over eight directories: file 9 is
      // src/part1/f9.txt.
      const std::string path =
          i == 0 ? std::string(kModel)
                 : "src/part" + std::to_string(i % 8) + "/f" + std::to_string(i) + ".txt";
      fs::create_directories((root / path).parent_path());
      // Each file repeats one letter, chosen by its index: 'a' for file 0, 'b' for file 27. The
      // unnamed stream closes at the end of the statement, so the bytes are written out before
      // anything reads them.
      std::ofstream(root / path, std::ios::binary) << std::string(kFileBytes, 'a' + i % 26);
      paths.push_back(path);
    }
    // Must describe the same bytes as file 0 above, whose letter is 'a' because 0 % 26 is 0. A
    // change to that content has to be made here too.
    model_digest = vexo::sha256_digest(std::string(kFileBytes, 'a'));
    const std::string coordinate = "template:acme/letters@1.2.0";
    const std::string digest = "sha256:" + std::string(64, 'a');
    json::Value receipt = json::Object{};
    receipt.set("coordinate", coordinate);
    receipt.set("destination", root.string());
    receipt.set("releaseDigest", digest);
    receipt.set("manifestDigest", digest);
    receipt.set("publisherKeyId", "ed25519:" + std::string(43, 'K'));
    receipt.set("files", kFiles);
    vexo::desktop::package_center::PackageCenterJobSnapshot job;
    job.id = std::string(kId);
    job.phase = vexo::desktop::package_center::PackageCenterJobPhase::Completed;
    json::Value result = json::Object{};
    result.set("receipt", std::move(receipt));
    result.set("request", json::to_value(artifacts::Request{
                              coordinate, root.string(),
                              vexo::desktop::package_center::setup::default_registry()}));
    job.setup_result = std::move(result);
    // The record has to be on disk before the state is built over the same directory.
    if (!artifacts::save(app, job)) std::abort();
    state = std::make_unique<vexo::desktop::package_center::PackageCenterState>(
        vexo::desktop::package_center::VexoctlCommand{}, app);
  }

  // Declared first, so it exists before the constructor's body uses it and outlives `state`, which
  // is destroyed before it.
  vexo::test_support::TempDir data{"vexo-artifacts-bench"};
  fs::path root;
  std::vector<std::string> paths;
  std::string model_digest;
  std::unique_ptr<vexo::desktop::package_center::PackageCenterState> state;
};

// Built at the first call and shared by both benchmarks, which fetch it ahead of their loops so
// that writing the files is not timed.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_WorkingCopy(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto copy = working_copy::prepare(*f.state, kId, kModel, f.model_digest);
    if (!copy) state.SkipWithError(copy.error().c_str());
    benchmark::DoNotOptimize(copy);
  }
  // Counts the files' own bytes, not the longer base64 text, so the rate compares directly with
  // the reference's.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * working_copy::kMaxBytes));
}
BENCHMARK(BM_WorkingCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadAndEncode(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // Holds the whole encoded set until the iteration ends, about 21 MiB for 16 MiB read.
    std::vector<std::string> encoded;
    encoded.reserve(f.paths.size());
    for (const auto& path : f.paths) {
      // The limit equals the exact size of each file.
      auto bytes = vexo::files::read_bounded((f.root / path).string(), kFileBytes);
      if (!bytes) state.SkipWithError(bytes.error().message.c_str());
      encoded.push_back(vexo::base64_encode(*bytes));
    }
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * working_copy::kMaxBytes));
}
BENCHMARK(BM_ReadAndEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return vexo::bench::run_with_summary(argc, argv, [](const RecordingReporter& reporter) {
    // The benchmark names follow the order of the column titles, measured operation first and
    // reference second. MB here means 1,000,000 bytes, so 16 MiB is about 16.8 MB.
    reporter.print_table({"working copy, 512 files of 16 MiB", 44, "prepare", "read+base64", 14,
                          "MB per second", 1000.0 * 1000.0},
                         "BM_WorkingCopy", "BM_ReadAndEncode");
  });
}
