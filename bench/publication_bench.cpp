// What keeping and reading a publication costs, on a template of 1,000 files of 256 KiB
// (1,002 objects, 250 MiB with the release and the manifest):
// - preserve_controlled (rebuild, stage, write with flushes, read back, commit) beside its
//   in-process rebuild alone, measured in the same run: x_rebuild is the price of keeping the
//   exact objects on top of signing them;
// - read_code_publication's check (record, then every object re-hashed) in MB/s beside
//   `sha256sum` over the same object files: x_sha256sum is the verification's own overhead.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench_files.hpp"
#include "package_center/publication/store.hpp"
#include "vexo/foundation/ed25519.hpp"
#include "vexo/ns_templates/manifest.hpp"
#include "vexo/ns_templates/registry.hpp"
#include "vexo/ns_templates/rules.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace publication = vexo::desktop::package_center::publication;
namespace store = publication::store;

// At 256 KiB each, 1,000 files come to 262,144,000 bytes, or 250 MiB, which leaves 6 MiB under the
// cap. At 1,024 files the content alone would fill it, so change the two constants together.
constexpr std::size_t kFiles = 1000;  // the template graph holds at most 256 MiB
constexpr std::size_t kFileBytes = 256 * 1024;

using vexo::bench::run_seconds;
using vexo::bench::seconds_since;
using vexo::bench::write_file;

// Both benchmarks work on this one project. It builds the template, signs it once to learn its
// digests, and keeps the request and the receipt that preserve_controlled takes. Setup failures
// throw, so no benchmark runs on a half-built project.
struct Project {
  Project() {
    // canonical needs an existing path, so it resolves the temporary directory first and the new
    // name is appended afterwards.
    root = fs::canonical(dir.path()) / "project";
    vexo::ns_templates::TemplateManifest manifest;
    manifest.protocol = std::string(vexo::ns_templates::kManifestProtocolV1);
    manifest.coordinate = "template:acme/large@1.0.0";
    for (std::size_t i = 0; i < kFiles; ++i) {
      std::string content(kFileBytes, static_cast<char>('a' + i % 26));
      // The fill letter repeats every 26 files, so files 1 and 27 would both be all 'b' and share
      // a digest. The 16-digit index keeps every file's content, and so its object, distinct. It
      // overwrites exactly 16 characters, so the size stays at kFileBytes.
      content.replace(0, 16, fmt::format("{:016}", i));
      const auto path = fmt::format("files/{:05}.bin", i);
      manifest.files.push_back({path, vexo::sha256_digest(content), content.size()});
      write_file(root / path, content);
    }
    // Written after the loop because the manifest lists the digest and size of each file.
    write_file(root / vexo::ns_templates::kManifestFileName, manifest.to_json() + "\n");
    key = fs::canonical(dir.path()) / "keys" / "signing.pem";
    pem = vexo::ed25519::PrivateKey::generate()->to_pem();
    // The same key is kept in two forms: the request names this file, while the direct rebuild
    // takes the PEM text.
    write_file(key, pem);
    auto source = publication::inspect_source(root);
    if (!source) throw std::runtime_error(source.error());
    request = {source->root, source->manifest_digest, key.string(), std::nullopt};
    // The receipt the package tool would print: from the same rebuild.
    auto prepared = vexo::ns_templates::prepare_template_submission(root.string(), pem);
    if (!prepared) throw std::runtime_error(prepared.error().text());
    // This record is never stored. It only yields the digests and sizes of the objects for the
    // receipt.
    store::Record record{1, {prepared->descriptor}, {}};
    const auto objects = record.objects();
    receipt = {false,
               true,
               "template",
               true,
               prepared->descriptor.coordinate,
               prepared->descriptor.release_digest,
               prepared->descriptor.request_digest().value(),
               objects.size(),
               0,
               0,
               std::nullopt,
               "prepared",
               std::nullopt};
    // The receipt was filled with a byte total of zero, which is summed here.
    // BM_ReadAgainstSha256sum later uses it as the number of bytes read per run.
    for (const auto& [digest, size] : objects) receipt.object_bytes += size;
    data = fs::canonical(dir.path()) / "data";
  }
  vexo::test_support::TempDir dir{"vexo-publication-bench"};
  fs::path root;
  fs::path key;
  fs::path data;
  std::string pem;
  publication::PreparePublication request;
  publication::PublicationPreparation receipt;
};

// Built on the first call and then shared, so the 250 MiB of files are written once and outside
// the measured loops.
Project& project() {
  static Project p;
  return p;
}

// Each iteration times the rebuild alone and then the full preserve with two clocks of its own.
// The counters come from these clocks, not from the library's time.
void BM_PreserveAgainstRebuild(benchmark::State& state) {
  auto& p = project();
  double own = 0;
  double rebuild = 0;
  for (auto _ : state) {
    // Keeps the clean-up and the reference rebuild out of the time the library reports, which then
    // covers preserve_controlled.
    state.PauseTiming();
    // Every run starts without a data directory, so a publication kept by the previous run cannot
    // spare this one any writing.
    fs::remove_all(p.data);
    auto start = std::chrono::steady_clock::now();
    auto prepared = vexo::ns_templates::prepare_template_submission(p.root.string(), p.pem);
    benchmark::DoNotOptimize(prepared);
    rebuild += seconds_since(start);
    state.ResumeTiming();
    start = std::chrono::steady_clock::now();
    auto kept = store::preserve_controlled(p.data, p.request, p.receipt, nullptr);
    own += seconds_since(start);
    if (!kept) state.SkipWithError(kept.error().c_str());
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["preserve_ms"] = own / runs * 1e3;
  state.counters["rebuild_ms"] = rebuild / runs * 1e3;
  // A ratio of totals, so the number of runs cancels out: 6 s of preserving against 4 s of
  // rebuilding gives 1.5.
  state.counters["x_rebuild"] = own / rebuild;
}
BENCHMARK(BM_PreserveAgainstRebuild)->Unit(benchmark::kMillisecond)->Iterations(3);

double sha256sum_seconds(const fs::path& directory) {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    // The record is left out so that sha256sum hashes only the object files, the bytes that
    // object_bytes counts.
    if (entry.path().filename() != store::kRecordFileName) files.push_back(entry.path());
  }
  return run_seconds("/usr/bin/sha256sum", files);
}

void BM_ReadAgainstSha256sum(benchmark::State& state) {
  auto& p = project();
  // The publication left by BM_PreserveAgainstRebuild is reused if it is there; when a filter runs
  // this benchmark alone, it is made here, before timing. The directory name is the request digest
  // without its first seven characters, the length of "sha256:".
  if (!fs::exists(p.data / store::kStoreDirName / p.receipt.request_digest.substr(7))) {
    fs::remove_all(p.data);
    if (!store::preserve_controlled(p.data, p.request, p.receipt, nullptr)) {
      return state.SkipWithError("the publication was not kept");
    }
  }
  const auto directory = p.data / store::kStoreDirName / p.receipt.request_digest.substr(7);
  double own = 0;
  double reference = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto read = store::read_saved_controlled(p.data, p.receipt.request_digest, nullptr);
    own += seconds_since(start);
    if (!read) state.SkipWithError(read.error().c_str());
    // The reference runs in the same iteration, so both sides see similar machine conditions, but
    // its time stays out of the library's figure.
    state.PauseTiming();
    reference += sha256sum_seconds(directory);
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  const double megabytes = static_cast<double>(p.receipt.object_bytes) / 1e6;
  // The bytes of one run times the runs, over the summed seconds: about 262 MB read 5 times in 2.5
  // s gives 524 MB/s.
  state.counters["read_MBps"] = megabytes * runs / own;
  state.counters["sha256sum_MBps"] = megabytes * runs / reference;
  state.counters["x_sha256sum"] = own / reference;
}
BENCHMARK(BM_ReadAgainstSha256sum)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
