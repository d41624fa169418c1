// What a native_document_owner round trip costs beside the bare request it makes: the call
// enters the dispatcher, waits for the exchange lock, checks the window's custody, POSTs
// "runtime/document" to a loopback peer from the blocking pool and checks the reply. The
// reference, measured in the same run against the same peer, is a raw POST of the same body
// through the foundation's HTTP client. Calls per second are printed with raw_us and the ratio
// x_raw (command / raw POST).
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "commands.hpp"
#include "desktop_windows.hpp"
#include "document_commands.hpp"
#include "shell/headless.hpp"
#include "sidecars.hpp"
#include "vexo/foundation/http.hpp"
#include "vexo/test_support/document_peer.hpp"

namespace {

namespace json = vexo::json;
namespace desktop = vexo::desktop;
namespace shell = vexo::shell;

constexpr std::string_view kOwnerReply =
    R"({"document":{"documentId":"d1","rootPath":"/w/doc"},)"
    R"("documentOwner":{"documentId":"d1","incarnation":"i-1"},"ownerKind":"ordinary"})";

struct Setup {
  vexo::test_support::DocumentPeer peer;
  std::shared_ptr<desktop::DesktopWindows> windows = std::make_shared<desktop::DesktopWindows>();
  std::optional<shell::App> app;

  Setup() {
    peer.reply("runtime/document", 200, std::string(kOwnerReply), true);
    if (!windows->allocate()) throw std::runtime_error("window refused");
    if (!windows->claim_document("main", "/w/doc")) throw std::runtime_error("claim refused");
    (void)windows->finish_document_open("main", "/w/doc");
    shell::App::Builder builder;
    builder.backend = std::make_unique<shell::HeadlessBackend>();
    app.emplace(shell::App::build(std::move(builder)));
    app->manage(windows);
    app->manage(std::make_shared<desktop::SidecarState>(
        nullptr, "", peer.address(), "tok", std::nullopt, std::nullopt, desktop::SidecarTimings{}));
  }

  void owner_call() {
    std::promise<bool> answered;
    auto future = answered.get_future();
    shell::IpcCall call;
    call.command = "native_document_owner";
    call.arguments = json::Object{{"documentId", "d1"}};
    call.window_label = call.webview_label = "main";
    call.responder = std::make_shared<shell::Responder>(
        [&answered](bool ok, std::string) { answered.set_value(ok); });
    if (!desktop::commands::dispatch(*app, call) || !future.get()) {
      throw std::runtime_error("owner call failed");
    }
  }

  void raw_post() {
    vexo::http::Request request;
    request.method = "POST";
    request.url = "http://" + peer.address() + "/desktop/v1/runtime/document";
    request.headers = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}};
    request.body = R"({"documentId":"d1"})";
    auto response = vexo::http::perform(request, {});
    if (!response || response->status != 200) throw std::runtime_error("raw POST failed");
  }
};

void BM_OwnerRoundTrip(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) setup.owner_call();
  // The reference, in the same run.
  constexpr int kRawRounds = 200;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRawRounds; ++i) setup.raw_post();
  const double raw_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
      kRawRounds;
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["raw_us"] = raw_us;
  state.counters["x_raw"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * raw_us / 1e6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OwnerRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
