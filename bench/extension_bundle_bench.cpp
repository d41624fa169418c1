// Bundle checking of a large WebAssembly core module (digest, wabt validation and the guest
// section pass) in bytes per second, beside the SHA-256 of the same bytes in process and the
// system's sha256sum over them as a file: the digest is the floor that checking cannot beat.
// Two shapes: code-heavy (millions of small function bodies, where validation dominates) and
// data-heavy (one large data segment, hundreds of MiB, where the digest dominates). After the
// runs a table prints MB/s per shape and the ratio of checking to the in-process digest.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "../libraries/extension_core/tests/wasm_fixture.hpp"
#include "recording_reporter.hpp"
#include "vexo/extension/bundle.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace {

using namespace vexo::extension;
using namespace vexo::extension::testing;

constexpr std::string_view kManifest =
    R"({"schemaVersion":3,"abiMajor":1,"abiMinor":2,"name":"acme/bench","version":"1.0.0",)"
    R"("artifacts":[{"id":"main","engine":"wasm","languageProfile":"vexo-rust-wasm32-core-v1",)"
    R"("path":"main.wasm","digest":"@DIGEST@"}],)"
    R"("exports":[{"name":"run","artifact":"main","entrypoint":"run","invocation":"scalar",)"
    R"("execution":"pure","determinism":"exact","signature":{"parameters":[{"name":"x","value":)"
    R"({"kind":"scalar","scalar":"number"}}],"result":{"kind":"scalar","scalar":"number"}}}]})";

// Code-heavy: `functions` bodies of a short arithmetic chain each. Data-heavy: one passive data
// segment of `data_bytes`.
std::string large_module(std::size_t functions, std::size_t data_bytes) {
  CoreModule m = guest_module({"run"});
  const std::string body = std::string("\x00\x20\x00\x20\x01\x6a\x20\x02\x6a\x41\x07\x6c\x0b", 13);
  for (std::size_t i = 0; i < functions; ++i) m.functions.push_back(1);
  // The code section is written here, with the chain bodies.
  std::vector<std::string> code(m.functions.size());
  for (std::size_t i = 0; i < code.size(); ++i) {
    code[i] = i == 0 ? std::string("\x04\x00\x41\x00\x0b", 5) : leb(body.size()) + body;
  }
  std::string rebuilt(std::string("\0asm\x01\0\0\0", 8));
  rebuilt +=
      section(1, vec({"\x60" + leb(2) + std::string(2, kI32) + leb(1) + std::string(1, kI32),
                      "\x60" + leb(3) + std::string(3, kI32) + leb(1) + std::string(1, kI32)}));
  std::vector<std::string> types;
  for (auto t : m.functions) types.push_back(leb(t));
  rebuilt += section(3, vec(types));
  rebuilt += section(5, vec({std::string("\x00\x01", 2)}));
  rebuilt += section(7, vec({wasm_name("memory") + "\x02" + leb(0),
                             wasm_name("vexo_alloc") + std::string(1, '\0') + leb(0),
                             wasm_name("run") + std::string(1, '\0') + leb(1)}));
  if (data_bytes > 0) rebuilt += section(12, leb(1));
  rebuilt += section(10, vec(code));
  if (data_bytes > 0) {
    rebuilt += section(
        11, leb(1) + std::string("\x01", 1) + leb(data_bytes) + std::string(data_bytes, 'd'));
  }
  return rebuilt;
}

struct Package {
  PackageManifest manifest;
  std::map<std::string, SharedBytes> artifacts;
};

Package package(const std::string& module) {
  std::string text(kManifest);
  text.replace(text.find("@DIGEST@"), 8, sha256_digest(module));
  auto manifest = PackageManifest::from_json(text);
  if (!manifest) throw std::runtime_error(manifest.error().display());
  return {*manifest, {{"main", std::make_shared<const vexo::Bytes>(vexo::to_bytes(module))}}};
}

// Each shape is built on first use only, so that a filtered run builds one.
const std::string& module_for(int shape) {
  if (shape == 0) {
    static const std::string code_heavy = large_module(1'000'000, 0);
    return code_heavy;
  }
  static const std::string data_heavy = large_module(1, 256u << 20);
  return data_heavy;
}

void BM_BundleCheck(benchmark::State& state) {
  const auto& module = module_for(static_cast<int>(state.range(0)));
  const Package p = package(module);
  for (auto _ : state) {
    auto bundle = PackageBundle::create(p.manifest, p.artifacts);
    if (!bundle) state.SkipWithError(bundle.error().display().c_str());
    benchmark::DoNotOptimize(bundle);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * module.size()));
  state.SetLabel(fmt::format("{} MiB", module.size() >> 20));
}
BENCHMARK(BM_BundleCheck)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Sha256SameBytes(benchmark::State& state) {
  const auto& module = module_for(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(sha256_digest(module));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * module.size()));
}
BENCHMARK(BM_Sha256SameBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Sha256sumProcess(benchmark::State& state) {
  const auto& module = module_for(static_cast<int>(state.range(0)));
  vexo::test_support::TempDir dir("vexo-bundle-bench");
  const auto path = dir.path() / "main.wasm";
  std::ofstream(path, std::ios::binary) << module;
  const std::string command = fmt::format("sha256sum '{}' > /dev/null", path.string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * module.size()));
}
BENCHMARK(BM_Sha256sumProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string megabytes(std::optional<double> bytes_per_second) {
  return bytes_per_second ? fmt::format("{:.1f}", *bytes_per_second / 1e6) : "n/a";
}

}  // namespace

int main(int argc, char** argv) {
  return vexo::bench::run_with_summary(
      argc, argv, [](const vexo::bench::RecordingReporter& reporter) {
        std::printf("\n%-12s %14s %14s %14s %10s\n", "shape", "check MB/s", "sha256 MB/s",
                    "sha256sum MB/s", "check/sha");
        for (const auto& [arg, shape] :
             {std::pair{"0", "code-heavy"}, std::pair{"1", "data-heavy"}}) {
          const auto check = reporter.rate(fmt::format("BM_BundleCheck/{}", arg));
          const auto sha = reporter.rate(fmt::format("BM_Sha256SameBytes/{}", arg));
          const auto sum = reporter.rate(fmt::format("BM_Sha256sumProcess/{}", arg));
          const std::string ratio = check && sha ? fmt::format("{:.3f}", *check / *sha) : "n/a";
          std::printf("%-12s %14s %14s %14s %10s\n", shape, megabytes(check).c_str(),
                      megabytes(sha).c_str(), megabytes(sum).c_str(), ratio.c_str());
        }
      });
}
