// Reading, validating, canonical writing and digesting of a large valid extension manifest:
// 400 exports whose parameters are deep value types (nested objects, arrays, frames and dense
// blocks), a quarter of them effectful with capabilities. Reading and validating
// (`PackageManifest::from_json`) prints nlohmann/json's parse of the same bytes beside it as
// the reference, with the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "vexo/extension/json_forms.hpp"

namespace {

using vexo::extension::PackageManifest;

constexpr int kExports = 400;

// Builds from the inside out: the dense block is the core, and each level wraps the text so far,
// even levels in a nullable array and odd ones in an object. Depth 24 gives 12 arrays and 12
// objects, with an object outermost.
std::string deep_value_type(int depth) {
  std::string text = R"({"kind":"dense","element":"number","shape":[3,null,4]})";
  for (int level = 0; level < depth; ++level) {
    text = level % 2 == 0 ? R"({"kind":"array","element":)" + text + R"(,"nullable":true})"
                          : R"({"kind":"object","schema":{"b":)" + text +
                                R"(,"a":{"kind":"scalar","scalar":"string","type_tag":"t"}}})";
  }
  return text;
}

// Assembles the text by hand, so reading is measured on input that did not come from the library's
// own writer.
std::string large_manifest_text() {
  const std::string frame =
      R"({"kind":"frame","schema":{"columns":[{"name":"price","value":{"kind":"scalar","scalar":"number"}},{"name":"when","value":{"kind":"scalar","scalar":"date_time"},"optional":true}]}})";
  const std::string deep = deep_value_type(24);
  std::string text =
      R"({"schemaVersion":3,"abiMajor":1,"abiMinor":2,"name":"acme/bench","version":"1.0.0",)"
      R"("artifacts":[{"id":"main","engine":"wasm","path":"main.wasm","digest":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}],"exports":[)";
  for (int i = 0; i < kExports; ++i) {
    if (i > 0) text += ",";
    const auto name = "export_" + std::to_string(i);
    // True for i = 3, 7, up to 399, which is 100 of the 400 exports.
    const bool effectful = i % 4 == 3;
    // Every export holds the deep type twice: once as parameter x, and once as the result of a
    // pure export or the effectResult of an effectful one, whose plain result is a ticket handle.
    text += R"({"name":")" + name + R"(","artifact":"main","entrypoint":")" + name +
            R"(","invocation":"batch_map","determinism":"exact",)" +
            (effectful ? R"("execution":"effectful","effectResult":)" + deep +
                             R"(,"capabilities":["net:https/*.example.org","fs:read"],)"
                       : R"("execution":"pure",)") +
            R"("signature":{"parameters":[{"name":"x","value":)" + deep +
            R"(},{"name":"table","value":)" + frame + R"(,"optional":true}],"result":)" +
            (effectful ? R"({"kind":"handle","handle_kind":"async_ticket"})" : deep) +
            R"(},"budget":{"fuel":1,"timeoutMs":2,"maxMemoryBytes":3,"maxOutputBytes":4}})";
  }
  text += R"(],"metadata":{"k":"v"}})";
  return text;
}

const std::string& manifest_text() {
  static const std::string text = large_manifest_text();
  return text;
}

// Read once and kept, so the validating, writing and digesting benchmarks work on a ready record
// and do not time the parse again.
const PackageManifest& manifest() {
  static const PackageManifest read = *PackageManifest::from_json(manifest_text());
  return read;
}

// Call after the timed loop, when the iteration count is final. Bytes are those of the input text
// in every benchmark, also for writing and digesting, so all the rates share one base.
void report(benchmark::State& state) {
  state.counters["manifests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(manifest_text().size()));
}

void BM_ReadManifest(benchmark::State& state) {
  for (auto _ : state) {
    auto read = vexo::extension::read_manifest_document(manifest_text());
    if (!read) state.SkipWithError(read.error().display().c_str());
    benchmark::DoNotOptimize(read);
  }
  report(state);
}
BENCHMARK(BM_ReadManifest)->Unit(benchmark::kMillisecond);

void BM_FromJson(benchmark::State& state) {
  // The loop is also timed by hand, because the ratio has to be computed inside this benchmark,
  // before the library reports its own figures.
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto read = PackageManifest::from_json(manifest_text());
    if (!read) state.SkipWithError(read.error().display().c_str());
    benchmark::DoNotOptimize(read);
  }
  const std::chrono::duration<double, std::nano> measured =
      std::chrono::steady_clock::now() - started;
  const auto reference_start = std::chrono::steady_clock::now();
  // Runs after the state loop has ended, so the library's reported time leaves it out. It repeats
  // the parse as many times as the loop ran, which lets the two totals be divided directly.
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
    benchmark::DoNotOptimize(nlohmann::json::parse(manifest_text()));
  }
  const std::chrono::duration<double, std::nano> reference =
      std::chrono::steady_clock::now() - reference_start;
  report(state);
  // Nanoseconds to milliseconds per parse: 2e9 ns over 500 iterations gives 4.
  state.counters["nlohmann_ms"] = reference.count() / 1e6 / static_cast<double>(state.iterations());
  // Above 1 means that reading with validation takes longer than the plain parse; 2.5 is two and a
  // half times as long.
  state.counters["x_nlohmann"] = measured.count() / reference.count();
}
BENCHMARK(BM_FromJson)->Unit(benchmark::kMillisecond);

// The rules alone, on the record that was read.
void BM_ValidateManifest(benchmark::State& state) {
  for (auto _ : state) {
    auto valid = manifest().validate();
    if (!valid) state.SkipWithError(valid.error().display().c_str());
    benchmark::DoNotOptimize(valid);
  }
  report(state);
}
BENCHMARK(BM_ValidateManifest)->Unit(benchmark::kMillisecond);

void BM_WriteManifest(benchmark::State& state) {
  // The result goes to DoNotOptimize so that the compiler cannot drop the call as unused.
  for (auto _ : state) benchmark::DoNotOptimize(manifest().to_compact_json());
  report(state);
}
BENCHMARK(BM_WriteManifest)->Unit(benchmark::kMillisecond);

void BM_DigestManifest(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(manifest().digest());
  report(state);
}
BENCHMARK(BM_DigestManifest)->Unit(benchmark::kMillisecond);

}  // namespace

// The stock main with the stock reporter is enough here, since the ratio is already a counter in
// the table.
BENCHMARK_MAIN();
