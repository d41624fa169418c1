// What checking a full workspace costs: `installed_runtime_packages` over 4096 slots, each a
// real directory with its manifest, against the bare cost of reading every manifest and hashing
// it with the foundation's SHA-256, measured in the same run. The figure to watch is x_read_hash
// (check / read and hash): the reader's own work (catalog walk, link-free inspection, manifest
// validation, canonical digest) beside the I/O and digest every check needs anyway.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "package_center/installed_packages.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = vexo::json;
namespace pc = vexo::desktop::package_center;

// Tied to the catalog's own limit, so the benchmark follows if that limit changes.
constexpr std::size_t kSlots = pc::kCatalogPackageLimit;

// Gives each slot its own package name, while the capability hosts repeat after 64: slot 65
// becomes acme/p65 with network:h1.example. Doubled braces are fmt's escape for literal ones. The
// text passes through the manifest parser and comes back in compact form, so a template the parser
// rejects throws here, before anything is measured.
std::string manifest_text(std::size_t i) {
  auto manifest = vexo::extension::PackageManifest::from_json(fmt::format(
      R"({{"schemaVersion":3,"abiMajor":1,"abiMinor":2,"name":"acme/p{}","version":"1.0.0",)"
      R"("artifacts":[{{"id":"main","engine":"wasm","path":"main.wasm","digest":)"
      R"("sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}}],)"
      R"("exports":[{{"name":"mean","artifact":"main","entrypoint":"mean","invocation":"scalar",)"
      R"("execution":"effectful","determinism":"exact","capabilities":["network:h{}.example"],)"
      R"("effectResult":{{"kind":"scalar","scalar":"number"}},)"
      R"("signature":{{"parameters":[{{"name":"x","value":{{"kind":"scalar","scalar":"number"}}}}],)"
      R"("result":{{"kind":"handle","handle_kind":"async_ticket"}}}}}}]}})",
      i, i % 64));
  if (!manifest) throw std::runtime_error(manifest.error().display());
  return manifest->to_compact_json();
}

// Lays out the slots on disk and builds the matching catalog in one pass, so entry i always
// describes directory p<i>. `dir` is declared first because the constructor body derives every
// path from it.
struct Workspace {
  Workspace() {
    // Resolves symbolic links in the temporary directory's own path, so none remain above the
    // slots.
    root = fs::canonical(dir.path());
    json::Array packages;
    for (std::size_t i = 0; i < kSlots; ++i) {
      const std::string slot = fmt::format("p{}", i);
      const fs::path slot_dir = root / ".vexo" / "packages" / slot;
      fs::create_directories(slot_dir);
      const std::string text = manifest_text(i);
      auto written = vexo::files::write_atomic((slot_dir / "vexo-extension.json").native(),
                                               vexo::as_bytes(text), 0644);
      if (!written) throw std::runtime_error(written.error().message);
      manifests.push_back(slot_dir / "vexo-extension.json");
      // The digest in the catalog is taken from the same text that was just written to the slot,
      // which keeps the two in agreement.
      auto manifest = vexo::extension::PackageManifest::from_json(text);
      json::Value entry = json::Object{};
      // Relative to `root`: slot p7 is listed as .vexo/packages/p7, the directory created above.
      entry.set("path", ".vexo/packages/" + slot);
      entry.set("ecosystem", "vexo");
      entry.set("source", "bench");
      entry.set("packageReference", fmt::format("pkg:acme/p{}@1.0.0", i));
      entry.set("manifestDigest", manifest->digest());
      entry.set("exports",
                json::Array{json::Value(json::Object{{"name", json::Value("mean")},
                                                     {"execution", json::Value("effectful")}})});
      packages.push_back(std::move(entry));
    }
    catalog = json::Object{};
    catalog.set("packages", std::move(packages));
  }
  vexo::test_support::TempDir dir{"vexo-installed-bench"};
  fs::path root;
  std::vector<fs::path> manifests;
  json::Value catalog;
};

// Created on first use and reused, since the library may call the benchmark function several times
// while it settles on an iteration count.
Workspace& workspace() {
  static Workspace w;
  return w;
}

// The reference pass: reads each manifest under the installed-manifest size bound, hashes it and
// returns the elapsed seconds for all slots. A failed read throws rather than shortening the pass.
double read_and_hash_once() {
  auto start = std::chrono::steady_clock::now();
  for (const auto& path : workspace().manifests) {
    auto bytes = vexo::files::read_bounded(path.native(), pc::kInstalledManifestMaxBytes);
    if (!bytes) throw std::runtime_error(bytes.error().message);
    benchmark::DoNotOptimize(vexo::sha256(vexo::ByteView(*bytes)));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_InstalledRuntimePackages(benchmark::State& state) {
  // Fetched before the loop so that creating thousands of directories is not timed.
  auto& w = workspace();
  double reference_seconds = 0;
  double own_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto packages = pc::installed_runtime_packages(w.root, w.catalog);
    own_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A check that fails or returns fewer packages has done less work, and its time would look too
    // good.
    if (!packages || packages->size() != kSlots) state.SkipWithError("the workspace did not check");
    benchmark::DoNotOptimize(packages);
    // The reference runs after every check, so both sums cover the same number of passes, but it
    // is kept out of the library's reported time. Both use their own clock readings for the
    // counters.
    state.PauseTiming();
    reference_seconds += read_and_hash_once();
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["check_ms"] = own_seconds / runs * 1e3;
  state.counters["read_hash_ms"] = reference_seconds / runs * 1e3;
  // The sums need no division by the runs here, since both hold equally many: 0.6 s against 0.2 s
  // gives 3.
  state.counters["x_read_hash"] = own_seconds / reference_seconds;
}
// The minimum applies to the timed part, so the paused reference passes make the real run longer
// than two seconds.
BENCHMARK(BM_InstalledRuntimePackages)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
