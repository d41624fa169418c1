// A registry submission of many objects over loopback: 2,048 objects of 128 KiB each
// (256 MiB) are preflighted, created, uploaded one by one to the stand-in registry and
// completed. Beside it, in the same run, the reference: hashing the same bytes twice with the
// foundation's SHA-256 (the client hashes every object once in preflight and once for its
// upload), which is the floor of any verified submission. VEXO_REGISTRY_BENCH_OBJECTS and
// VEXO_REGISTRY_BENCH_KIB change the shape.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "memory_object_source.hpp"
#include "registry.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/registry_client/client.hpp"

namespace {

namespace rc = vexo::registry_client;
using Role = vexo::model::ModelPublicationObjectRole;

// Rates are in decimal megabytes, so the default 256 MiB of artifacts count as about 268.4 MB.
constexpr double kBytesPerMb = 1e6;
constexpr std::string_view kToken = "bench-token";

// The fallback applies only when the variable is unset. strtoul stops at the first character that
// is not a digit, so "64k" reads as 64.
std::size_t setting(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  return text ? std::strtoul(text, nullptr, 10) : fallback;
}

using vexo::bench::MemorySource;

// Derives the digest and the size from the same bytes, so a descriptor entry cannot disagree with
// its content. Any role other than Release and Manifest gets the artifact media type.
vexo::model::ModelPublicationObject object(Role role, std::string path, const std::string& bytes) {
  const auto media = role == Role::Release    ? vexo::model::kReleaseMediaType
                     : role == Role::Manifest ? vexo::model::kManifestMediaType
                                              : vexo::model::kArtifactMediaType;
  return {role, std::move(path), vexo::sha256_digest(bytes), bytes.size(), std::string(media)};
}

// Builds the descriptor and its objects in memory before the loop, then times one submission and
// two hashing passes over the same objects. The library's own time includes both, so the rates
// come from separate clocks.
void BM_RegistrySubmission(benchmark::State& state) {
  const auto count = setting("VEXO_REGISTRY_BENCH_OBJECTS", 2048);
  const auto size = setting("VEXO_REGISTRY_BENCH_KIB", 128) * 1024;
  MemorySource source;
  vexo::model::ModelPublicationDescriptor d;
  d.protocol = std::string(vexo::model::kPublicationProtocol);
  d.coordinate = "model:acme/bench@1.0.0";
  d.publisher_key_id = vexo::sha256_digest("key");
  const std::string release = "release", manifest = "manifest";
  // The release must stay first, because release_digest is taken from objects[0] below.
  d.objects = {object(Role::Release, "vexo-model-release.json", release),
               object(Role::Manifest, "vexo-model.json", manifest)};
  source.objects[vexo::sha256_digest(release)] = release;
  source.objects[vexo::sha256_digest(manifest)] = manifest;
  d.release_digest = d.objects[0].digest;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::string bytes(size, static_cast<char>('a' + i % 26));
    // Starting at 100000 keeps the labels six digits wide for up to 900,000 objects. Written over
    // the start of the content, they make every digest distinct; the fill letter alone would leave
    // 26 entries in the source map.
    const auto label = std::to_string(100000 + i);
    bytes.replace(0, label.size(), label);
    d.objects.push_back(object(Role::Artifact, "w/" + label + ".bin", bytes));
    // The bytes are moved only after object() has hashed and measured them, so this line must
    // follow the push_back.
    source.objects[d.objects.back().digest] = std::move(bytes);
    // Counts artifact bytes only; the release and the manifest add just 15 bytes.
    total += size;
  }
  double seconds = 0, reference_seconds = 0;
  for (auto _ : state) {
    vexo::stand_in::StandInRegistry server{std::string(kToken)};
    rc::RegistryClient<rc::RegistryHttpTransport> client(
        *rc::RegistryEndpoint::parse(server.endpoint()), rc::RegistryHttpTransport());
    const auto token = *rc::PublisherToken::make(kToken);
    // The server, the client and the token exist by now, so the clock covers the submission alone.
    const auto start = std::chrono::steady_clock::now();
    auto outcome = client.submit_model_from_source(d, source, token);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!outcome) {
      state.SkipWithError(outcome.error().message.c_str());
      return;
    }
    const auto reference_start = std::chrono::steady_clock::now();
    // One pass stands for the preflight hash and one for the upload hash of each object.
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [digest, bytes] : source.objects) {
        benchmark::DoNotOptimize(vexo::sha256_digest(bytes));
      }
    }
    reference_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - reference_start).count();
  }
  // The two extra objects are the release and the manifest.
  const auto objects = static_cast<double>(count + 2);
  state.counters["objects_per_s"] = objects / seconds;
  state.counters["MB_per_s"] = static_cast<double>(total) / kBytesPerMb / seconds;
  // The total is counted once although it is hashed twice, which makes this rate comparable with
  // MB_per_s. If 268.4 MB take 0.8 s to submit and 0.4 s to hash twice, the rates are 335.5 and
  // 671 MB/s and the printed ratio is 2.
  state.counters["reference_MB_per_s"] =
      static_cast<double>(total) / kBytesPerMb / reference_seconds;
  std::cout << "registry submission: " << count + 2 << " objects, "
            << static_cast<double>(total) / kBytesPerMb << " MB in " << seconds
            << " s: " << objects / seconds << " objects/s, "
            << static_cast<double>(total) / kBytesPerMb / seconds
            << " MB/s; reference (two SHA-256 passes): "
            << static_cast<double>(total) / kBytesPerMb / reference_seconds << " MB/s; ratio "
            << seconds / reference_seconds << "\n";
}
// One iteration matches the loop, which assigns its two times instead of adding them up; with
// more, the figures would describe only the last one.
BENCHMARK(BM_RegistrySubmission)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
