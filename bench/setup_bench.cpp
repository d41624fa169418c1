// The Setup catalog search of a full page: 100 entries padded to exactly 2 MiB, fetched from the
// stand-in registry over loopback TLS, read within the cap, parsed and checked. Beside it, in
// the same run, the reference: a plain GET of the same bytes over the same TLS connection setup,
// without parsing or checking. The ratio is what the page rules cost on top of the transfer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "package_center/setup/catalog.hpp"
#include "recording_reporter.hpp"
#include "registry.hpp"
#include "vexo/foundation/http.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "vexo/test_support/test_certificates.hpp"

namespace {

namespace setup = vexo::desktop::package_center::setup;
namespace json = vexo::json;
using vexo::bench::RecordingReporter;

// One registry for the whole run, with the full page as its only page.
struct Fixture {
  Fixture()
      : server("unused",
               vexo::stand_in::TlsFiles{certificates.certificate_file(), certificates.key_file()}) {
    json::Array entries;
    for (int i = 0; i < 100; ++i) {
      json::Value entry = json::Object{};
      entry.set("kind", "model");
      for (const char* key :
           {"id", "publisher", "slug", "displayName", "latestVersion", "reviewStatus"}) {
        entry.set(key, std::string(key) + "-" + std::to_string(i));
      }
      entry.set("summary", std::string(8000, 's'));
      entries.push_back(std::move(entry));
    }
    json::Value page = json::Object{};
    page.set("entries", std::move(entries));
    page.set("source", "bench");
    body = json::write_compact(page);
    body.append(setup::kCatalogMaxBytes - body.size(), ' ');
    server.set_search_pages({body});
    const setup::SetupRegistry registry{"Bench", server.endpoint(),
                                        server.name_service_fingerprint()};
    if (!setup::write_saved_registry(data.path(), registry)) std::abort();
    options.ca_file = certificates.ca_file();
  }

  vexo::test_support::TestCertificates certificates;
  vexo::stand_in::StandInRegistry server;
  vexo::test_support::TempDir data{"vexo-setup-bench"};
  setup::CatalogOptions options;
  std::string body;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_CatalogSearch(benchmark::State& state) {
  auto& f = fixture();
  const setup::CatalogSearch search{"model", "tiny", std::nullopt, std::nullopt};
  for (auto _ : state) {
    auto page = setup::fetch_setup_catalog(f.data.path(), search, f.options);
    if (!page) state.SkipWithError(page.error().c_str());
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.body.size()));
}
BENCHMARK(BM_CatalogSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainGet(benchmark::State& state) {
  auto& f = fixture();
  vexo::http::Request request;
  request.url = f.server.endpoint() + "/api/search?kind=model&q=tiny";
  vexo::http::Options options;
  options.ca_file = f.options.ca_file;
  options.max_body_bytes = setup::kCatalogMaxBytes;
  for (auto _ : state) {
    auto answer = vexo::http::perform(request, options);
    if (!answer || answer->body.size() != f.body.size()) state.SkipWithError("plain GET failed");
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.body.size()));
}
BENCHMARK(BM_PlainGet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return vexo::bench::run_with_summary(argc, argv, [](const RecordingReporter& reporter) {
    reporter.print_table({"2 MiB catalog page over loopback TLS", 40, "search", "plain GET", 12,
                          "MiB per second", 1024.0 * 1024.0},
                         "BM_CatalogSearch", "BM_PlainGet");
  });
}
