// What the workspace view costs a user who opens a large workspace: `read_package_center_workspace`
// over 1,000 installed packages and 256 upgrade candidates, beside `installed_runtime_packages`
// alone on the same workspace, measured in the same run. The figure to watch is x_installed
// (view / installed check): what the candidates, markers, journal, catalog reads, intent
// reconciliation and runtime setup add to the package check every view needs anyway.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "package_center/installed_packages.hpp"
#include "package_center/state.hpp"
#include "package_center/workspace_candidates.hpp"
#include "package_center/workspace_view.hpp"
#include "shell/runtime.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = vexo::json;
namespace pc = vexo::desktop::package_center;

constexpr std::size_t kPackages = 1000;
// Taken from the product's own limit, so the candidate directory is as full as the constant
// allows. Plan i names slot s{i}, so this count must not exceed kPackages, or some plans would
// point at slots that were never created.
constexpr std::size_t kCandidates = pc::kCandidateEntryLimit;

// Throws on a failed write, so a half-built workspace is never measured.
void write_text(const fs::path& path, const std::string& text) {
  auto written = vexo::files::write_atomic(path.native(), vexo::as_bytes(text), 0644);
  if (!written) throw std::runtime_error(written.error().message);
}

// The manifest is parsed and written out again, so the slot holds the library's own compact form
// and a template the parser rejects stops the setup. Doubled braces are literal ones for fmt. The
// capability host is i % 32, so packages 0, 32 and 64 all ask for network:svc0.example, and the
// 1,000 packages share 32 hosts.
std::string slot_manifest(std::size_t i) {
  auto manifest = vexo::extension::PackageManifest::from_json(fmt::format(
      R"({{"schemaVersion":3,"abiMajor":1,"abiMinor":2,"name":"bench/s{}","version":"2.0.0",)"
      R"("artifacts":[{{"id":"core","engine":"wasm","path":"core.wasm","digest":)"
      R"("sha256:abababababababababababababababababababababababababababababababab"}}],)"
      R"("exports":[{{"name":"lookup","artifact":"core","entrypoint":"lookup",)"
      R"("invocation":"scalar","execution":"effectful","determinism":"exact",)"
      R"("capabilities":["network:svc{}.example"],"effectResult":{{"kind":"scalar",)"
      R"("scalar":"string"}},"signature":{{"parameters":[],"result":{{"kind":"handle",)"
      R"("handle_kind":"async_ticket"}}}}}}]}})",
      i, i % 32));
  if (!manifest) throw std::runtime_error(manifest.error().display());
  return manifest->to_compact_json();
}

// The entry directory must be spelled as the constructor spells it: candidate 7 is c007 in both
// places. The paths go into the JSON text unescaped, so the root must hold no quote or backslash.
// The fromCoordinate version, 2.0.0, is the one slot_manifest gives each package.
std::string candidate_plan(const fs::path& root, std::size_t i) {
  const fs::path entry = root / ".vexo" / "candidates" / fmt::format("c{:03}", i);
  return fmt::format(
      R"({{"schemaVersion":2,"ecosystem":"vexo","fromCoordinate":"vexo:s{0}@2.0.0",)"
      R"("toCoordinate":"vexo:s{0}@3.0.0","existingDirectory":"{1}","candidateDirectory":"{2}",)"
      R"("planPath":"{2}/vexo-package-upgrade-plan.json","previousPackageReference":"a",)"
      R"("candidatePackageReference":"b","previousManifestDigest":"c","candidateManifestDigest":)"
      R"("d","previousArtifactDigest":"e","candidateArtifactDigest":"f",)"
      R"("previousProjectionDigest":"g","candidateProjectionDigest":"h",)"
      R"("vexoContractChanged":false,"componentsAdded":[],"componentsRemoved":[],)"
      R"("conformance":{{"capsuleVerified":true,"projectionPreserved":true,)"
      R"("exportContractPreserved":true}},"policy":null}})",
      i, (root / ".vexo" / "packages" / fmt::format("s{}", i)).string(), entry.string());
}

struct Workspace {
  Workspace() {
    // Symbolic links in the temporary path are resolved once, here, so the plans, the approval and
    // the view all use the same spelling of the root.
    root = fs::canonical(dir.path());
    json::Array packages;
    for (std::size_t i = 0; i < kPackages; ++i) {
      const std::string slot = fmt::format("s{}", i);
      const fs::path slot_dir = root / ".vexo" / "packages" / slot;
      fs::create_directories(slot_dir);
      const std::string text = slot_manifest(i);
      write_text(slot_dir / "vexo-extension.json", text);
      json::Value entry = json::Object{};
      entry.set("path", ".vexo/packages/" + slot);
      entry.set("ecosystem", "vexo");
      entry.set("source", "bench");
      entry.set("packageReference", fmt::format("pkg:bench/s{}@2.0.0", i));
      // The digest comes from parsing the very text written to the slot, so the catalog entry and
      // the manifest on disk agree.
      entry.set("manifestDigest", vexo::extension::PackageManifest::from_json(text)->digest());
      entry.set("exports",
                json::Array{json::Value(json::Object{{"name", json::Value("lookup")},
                                                     {"execution", json::Value("effectful")}})});
      packages.push_back(std::move(entry));
    }
    json::Value document = json::Object{};
    document.set("schemaVersion", 2);
    document.set("packages", std::move(packages));
    write_text(root / ".vexo" / "vexo-package-catalog.json", json::write_compact(document));
    for (std::size_t i = 0; i < kCandidates; ++i) {
      const fs::path entry = root / ".vexo" / "candidates" / fmt::format("c{:03}", i);
      fs::create_directories(entry);
      write_text(entry / "vexo-package-upgrade-plan.json", candidate_plan(root, i));
    }
    // Read back from disk instead of reusing the document above, so installed_once works on the
    // catalog as the product's reader returns it. This has to follow the catalog write.
    catalog = pc::read_workspace_catalog_value(root).value().value();
    // The state's data directory lies inside the temporary root and goes away with it. The
    // approval is given once, before any view is read, and a refusal ends the setup.
    state = pc::PackageCenterState::new_with_app_data(pc::VexoctlCommand{}, root / "data");
    if (!state->approve_workspace(root)) throw std::runtime_error("grant");
  }
  // The view command's body on a runtime of its own, its intent turn taken as a step.
  pc::TextResult<pc::PackageCenterWorkspace> view() {
    // The coroutine runs on the runtime's threads while the calling thread blocks in get(), which
    // also rethrows an exception that leaves the coroutine. The time around this call therefore
    // includes the handover between threads.
    auto viewing = pc::read_package_center_workspace(
        *state, pc::IntentTurn::of_step(runtime.blocking()), root.string());
    return asio::co_spawn(runtime.executor(), std::move(viewing), asio::use_future).get();
  }

  // Members are destroyed in reverse order: the runtime first, then the state, and the directory
  // last, after everything that may still use its files. Keep this order when adding members.
  vexo::test_support::TempDir dir{"vexo-wsview-bench"};
  fs::path root;
  json::Value catalog;
  std::shared_ptr<pc::PackageCenterState> state;
  vexo::shell::AsyncRuntime runtime{2, 2};
};

// Built on the first call and shared from then on, so the costly setup happens once however often
// the library calls the benchmark function.
Workspace& workspace() {
  static Workspace w;
  return w;
}

// Times one package check in seconds. The workspace is fetched before the clock starts and the
// catalog is already parsed, so neither the setup nor the catalog read is counted. The packages
// are freed after the second clock reading.
double installed_once() {
  auto& w = workspace();
  auto start = std::chrono::steady_clock::now();
  auto packages = pc::installed_runtime_packages(w.root, w.catalog);
  if (!packages) throw std::runtime_error(packages.error());
  benchmark::DoNotOptimize(packages);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ReadPackageCenterWorkspace(benchmark::State& state) {
  // Fetched before the loop to keep building the workspace out of the timings.
  auto& w = workspace();
  double reference_seconds = 0;
  double own_seconds = 0;
  for (auto _ : state) {
    // Wall time is summed by hand because the work happens on other threads, which the library's
    // default CPU time, that of the calling thread, leaves out. The sum stops before the view is
    // checked and freed, whereas the library's own timer includes both.
    auto start = std::chrono::steady_clock::now();
    auto view = w.view();
    own_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A view that dropped entries would be cheaper to build and make the ratio look better, so
    // both counts must match exactly.
    if (!view || view->packages.size() != kPackages || view->candidates.size() != kCandidates) {
      state.SkipWithError(view ? "the view is incomplete" : view.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(view);
    state.PauseTiming();
    // The reference runs after each view, not in a block of its own, so a change in the machine's
    // load touches both sums. The pause keeps it out of the library's timer.
    reference_seconds += installed_once();
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  // Ten iterations with 1.5 s of views and 0.5 s of checks give view_ms 150, installed_ms 50 and
  // x_installed 3. The ratio needs no division by runs, since both sums cover the same iterations.
  state.counters["view_ms"] = own_seconds / runs * 1e3;
  state.counters["installed_ms"] = reference_seconds / runs * 1e3;
  state.counters["x_installed"] = own_seconds / reference_seconds;
}
BENCHMARK(BM_ReadPackageCenterWorkspace)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
