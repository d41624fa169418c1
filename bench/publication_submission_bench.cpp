// A registry submission of a stored publication through the controlled attempt: a template of
// 1,000 files of 4 KiB (1,002 objects, the most a template holds) kept in the publication
// store, submitted to the stand-in registry over loopback by execute_controlled (open the stored
// publication, lock, durable "inFlight" record, every object opened and re-checked from disk,
// final record). Beside it, in the same run, the registry client submitting the same descriptor
// from objects held in memory: x_memory is what the attempt's durability and the stored-object
// checks add. VEXO_SUBMISSION_BENCH_FILES changes the number of files (at most 1,024).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "bench_files.hpp"
#include "memory_object_source.hpp"
#include "package_center/publication/store.hpp"
#include "package_center/publication/store_source.hpp"
#include "package_center/publication/submission.hpp"
#include "registry.hpp"
#include "vexo/foundation/ed25519.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/ns_templates/manifest.hpp"
#include "vexo/ns_templates/registry.hpp"
#include "vexo/ns_templates/rules.hpp"
#include "vexo/registry_client/client.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace rc = vexo::registry_client;
namespace publication = vexo::desktop::package_center::publication;
namespace store = publication::store;
namespace submission = publication::submission;

constexpr std::string_view kToken = "bench-token";

using vexo::bench::seconds_since;
using vexo::bench::write_file;

// Prepares one publication in two forms: kept in the store for execute_controlled, and as objects
// in memory for the plain client. Both come from the same descriptor and the same stored bytes, so
// the two submissions differ in how they run and not in what they send.
struct Stored {
  Stored() {
    const char* files_text = std::getenv("VEXO_SUBMISSION_BENCH_FILES");
    // Without the variable the template has 1,000 files, which with the release and the manifest
    // makes 1,002 objects.
    const std::size_t files = files_text ? std::strtoul(files_text, nullptr, 10) : 1000;
    const fs::path root = fs::canonical(dir.path()) / "project";
    vexo::ns_templates::TemplateManifest manifest;
    manifest.protocol = std::string(vexo::ns_templates::kManifestProtocolV1);
    manifest.coordinate = "template:acme/many@1.0.0";
    for (std::size_t i = 0; i < files; ++i) {
      std::string content(4096, static_cast<char>('a' + i % 26));
      // The index makes each content unique. The memory source is keyed by digest, so without it
      // the files would shrink to 26 entries there, one for each fill letter.
      content.replace(0, 16, fmt::format("{:016}", i));
      const auto path = fmt::format("files/{:05}.bin", i);
      manifest.files.push_back({path, vexo::sha256_digest(content), content.size()});
      write_file(root / path, content);
    }
    write_file(root / vexo::ns_templates::kManifestFileName, manifest.to_json() + "\n");
    const fs::path key = fs::canonical(dir.path()) / "keys" / "signing.pem";
    const std::string pem = vexo::ed25519::PrivateKey::generate()->to_pem();
    write_file(key, pem);
    auto source = publication::inspect_source(root);
    if (!source) throw std::runtime_error(source.error());
    auto prepared = vexo::ns_templates::prepare_template_submission(root.string(), pem);
    if (!prepared) throw std::runtime_error(prepared.error().text());
    // Kept for the in-memory client, which submits this descriptor directly instead of opening the
    // store.
    descriptor = prepared->descriptor;
    store::Record record{1, {prepared->descriptor}, {}};
    publication::PublicationPreparation receipt{false,
                                                true,
                                                "template",
                                                true,
                                                descriptor.coordinate,
                                                descriptor.release_digest,
                                                descriptor.request_digest().value(),
                                                record.objects().size(),
                                                0,
                                                0,
                                                std::nullopt,
                                                "prepared",
                                                std::nullopt};
    // Completes the receipt before preserve_controlled receives it; its byte total was still zero
    // above.
    for (const auto& [digest, size] : record.objects()) receipt.object_bytes += size;
    data = fs::canonical(dir.path()) / "data";
    // Storing happens once during setup, so its cost is in neither of the two measured times.
    auto kept = store::preserve_controlled(
        data, {source->root, source->manifest_digest, key.string(), std::nullopt}, receipt,
        nullptr);
    if (!kept) throw std::runtime_error(kept.error());
    request_digest = kept->request_digest;
    auto saved = store::SavedPublication::open(data, request_digest);
    // The objects are read back from the store and not from the project, because the record also
    // lists the release and the manifest. The in-memory side thus gets every object that the
    // controlled side opens.
    for (const auto& [digest, size] : saved->record().objects()) {
      // Object files are named by their digest without its first seven characters, as the
      // publication's directory is.
      std::ifstream in(saved->directory() / digest.substr(7), std::ios::binary);
      // istreambuf_iterator copies the raw bytes without skipping whitespace, so the content still
      // matches its digest.
      memory.objects[digest] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  // Declared first, so it exists before the constructor body needs its path and is destroyed after
  // the other members.
  vexo::test_support::TempDir dir{"vexo-submission-bench"};
  fs::path data;
  std::string request_digest;
  vexo::ns_templates::TemplatePublicationDescriptor descriptor;
  vexo::bench::MemorySource memory;
};

// Each iteration submits twice, first through the controlled attempt and then through the client
// with objects in memory. Timing is never paused, so the library's own time covers both
// submissions and both servers; the comparison is in the counters.
void BM_ControlledAgainstMemory(benchmark::State& state) {
  // Static, so the template is built and stored once even if the library calls this function
  // again.
  static Stored stored;
  const auto token = *rc::PublisherToken::make(kToken);
  double own = 0;
  double memory = 0;
  for (auto _ : state) {
    {
      // Each side gets a new registry, so neither finds objects the other has uploaded. The
      // enclosing block ends this server before the second one starts.
      vexo::stand_in::StandInRegistry server{std::string(kToken)};
      auto endpoint = *rc::RegistryEndpoint::parse(server.endpoint());
      rc::RegistryHttpTransport http;
      // Removes the attempt records of the previous iteration, so each controlled submission
      // begins as a first attempt. The kept publication is still needed and stays.
      fs::remove_all(stored.data / submission::kAttemptsDirName);
      // The clock starts once the server is up and the old attempts are gone, so only
      // execute_controlled is counted.
      const auto start = std::chrono::steady_clock::now();
      auto record =
          submission::execute_controlled(stored.data, stored.request_digest, endpoint, http, token,
                                         submission::Operation::Submit, nullptr);
      own += seconds_since(start);
      // A returned record is not enough: only the Observed phase counts as a complete submission,
      // since a time for an attempt that stopped earlier would look too good.
      if (!record || record->phase != submission::Phase::Observed) {
        state.SkipWithError("the controlled submission did not complete");
        return;
      }
    }
    vexo::stand_in::StandInRegistry server{std::string(kToken)};
    rc::RegistryClient<rc::RegistryHttpTransport> client(
        *rc::RegistryEndpoint::parse(server.endpoint()), rc::RegistryHttpTransport());
    // As on the controlled side, the server and the client are ready before the clock starts.
    const auto start = std::chrono::steady_clock::now();
    auto outcome = client.submit_template_from_source(stored.descriptor, stored.memory, token);
    memory += seconds_since(start);
    if (!outcome) {
      state.SkipWithError(outcome.error().message.c_str());
      return;
    }
  }
  const double runs = static_cast<double>(state.iterations());
  // Taken from the memory source, so it follows VEXO_SUBMISSION_BENCH_FILES: 1,002 by default, 102
  // for 100 files.
  state.counters["objects"] = static_cast<double>(stored.memory.objects.size());
  state.counters["controlled_ms"] = own / runs * 1e3;
  state.counters["memory_ms"] = memory / runs * 1e3;
  // Above 1 the controlled attempt is slower: 4.5 s against 3 s over three runs gives 1500 ms,
  // 1000 ms and a ratio of 1.5.
  state.counters["x_memory"] = own / memory;
}
BENCHMARK(BM_ControlledAgainstMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
