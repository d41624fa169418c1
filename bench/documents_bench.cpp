// What a native_document_owner round trip costs beside the bare request it makes: the call
// enters the dispatcher, waits for the exchange lock, checks the window's custody, POSTs
// "runtime/document" to a loopback peer from the blocking pool and checks the reply. The
// reference, measured in the same run against the same peer, is a raw POST of the same body
// through the foundation's HTTP client. Calls per second are printed with raw_us and the ratio
// x_raw (command / raw POST).
//
// BM_WholeCopy runs a whole document copy through the dispatcher (issue with its folder dialog,
// prepare with its dialog, execute, release) against the same peer, whose replies echo each
// request. Copies per second are printed with raw_us, the requests one copy makes, and x_raw:
// one copy against as many raw POSTs. Copy custody is capped, so a fresh application takes over
// every kCopiesPerApp copies, outside the timing.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/command_table.hpp"
#include "windows/window_registry.hpp"
#include "documents/runtime_documents.hpp"
#include "documents/copy_commands.hpp"
#include "shell/headless.hpp"
#include "sidecars/supervisor.hpp"
#include "vexo/foundation/http.hpp"
#include "vexo/test_support/document_peer.hpp"
#include "vexo/test_support/temp_dir.hpp"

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

// Microseconds per raw POST of the owner read, against the setup's peer.
double raw_post_us(Setup& setup) {
  constexpr int kRawRounds = 200;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRawRounds; ++i) setup.raw_post();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
             .count() /
         kRawRounds;
}

void BM_OwnerRoundTrip(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) setup.owner_call();
  // The reference, in the same run.
  const double raw_us = raw_post_us(setup);
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["raw_us"] = raw_us;
  state.counters["x_raw"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * raw_us / 1e6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OwnerRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::string uuid(std::uint64_t n, char version_digit) {
  return fmt::format("{:08x}-0000-{}000-8000-{:012x}", n >> 32 & 0xffffffff, version_digit,
                     n & 0xffffffffffff);
}

// The members of a request body's JSON object named by `keys`, with `extra` added.
std::string echoed(const std::string& body, std::initializer_list<std::string_view> keys,
                   json::Object extra) {
  auto request = json::parse(body);
  if (!request) throw std::runtime_error("request not JSON");
  for (auto key : keys) extra.emplace_back(std::string(key), *request->find(key));
  return json::write_compact(json::Value(std::move(extra)));
}

struct CopySetup : Setup {
  vexo::test_support::TempDir folder{"vexo-copy-bench"};
  shell::HeadlessBackend* backend = nullptr;
  std::uint64_t next = 1;

  std::thread loop;

  CopySetup() {
    backend = dynamic_cast<shell::HeadlessBackend*>(&app->backend());
    if (!backend) throw std::runtime_error("not the headless backend");
    // Folder dialogs open on the main thread.
    loop = std::thread([this] { app->run(); });
    if (!backend->wait_until([](const auto& headless) { return headless.running(); })) {
      throw std::runtime_error("the application did not start");
    }
    using Reply = vexo::test_support::DocumentPeer::Reply;
    peer.build("runtime/copyChallenge", [this](const std::string& body) {
      return Reply{200, echoed(body, {"copiedRoot", "documentOwner", "issuanceId"},
                               {{"challengeId", uuid(next, 'c')}, {"prepared", false}})};
    });
    peer.build("runtime/prepareDocumentCopy", [](const std::string& body) {
      return Reply{200,
                   echoed(body, {"challengeId", "documentOwner", "operationId", "receivingRoot"},
                          {{"prepared", true}})};
    });
    peer.build("runtime/resumeDocumentCopy", [](const std::string& body) {
      return Reply{
          200, echoed(body, {"documentOwner", "operationId", "receivingRoot"}, {{"ready", true}})};
    });
    peer.build("runtime/releaseCopyChallenge", [this](const std::string& body) {
      return Reply{200, echoed(body, {"challengeId", "documentOwner"},
                               {{"operationId", uuid(next, 'a')},
                                {"prepared", true},
                                {"receivingRoot", receiving_root(next)},
                                {"released", true}})};
    });
  }

  ~CopySetup() {
    app->exit(0);
    loop.join();
  }
  CopySetup(const CopySetup&) = delete;
  CopySetup& operator=(const CopySetup&) = delete;

  std::string receiving_root(std::uint64_t n) const {
    return (std::filesystem::canonical(folder.path()) / ("VexoCopy-" + uuid(n, 'a'))).string();
  }

  json::Value call(std::string command, json::Object arguments) {
    std::promise<std::pair<bool, std::string>> answered;
    auto future = answered.get_future();
    shell::IpcCall call;
    call.command = std::move(command);
    call.arguments = json::Value(std::move(arguments));
    call.window_label = call.webview_label = "main";
    call.responder = std::make_shared<shell::Responder>([&answered](bool ok, std::string json) {
      answered.set_value({ok, std::move(json)});
    });
    if (!desktop::commands::dispatch(*app, call)) throw std::runtime_error("not dispatched");
    auto [ok, answer] = future.get();
    if (!ok) throw std::runtime_error("a copy command refused: " + answer);
    return *json::parse(answer);
  }

  void copy() {
    const auto owner = json::Object{{"documentId", "d1"}, {"incarnation", "i-1"}};
    const auto challenge = uuid(next, 'c');
    const auto operation = uuid(next, 'a');
    backend->queue_file_dialog_answer(std::vector<std::string>{folder.path().string()});
    call("issue_native_document_copy_challenge",
         {{"documentOwner", owner}, {"issuanceId", uuid(next, 'b')}});
    backend->queue_file_dialog_answer(std::vector<std::string>{folder.path().string()});
    call("prepare_native_document_copy", {{"challengeId", challenge}, {"operationId", operation}});
    call("execute_native_document_copy", {{"challengeId", challenge}, {"operationId", operation}});
    call("release_native_document_copy_challenge", {{"challengeId", challenge}});
    ++next;
  }
};

void BM_WholeCopy(benchmark::State& state) {
  // Each copy keeps its issuance record (two metadata reservations of 126) and a continuation.
  constexpr std::uint64_t kCopiesPerApp = 50;
  auto setup = std::make_unique<CopySetup>();
  std::uint64_t copies = 0;
  std::size_t requests = 0;
  for (auto _ : state) {
    if (setup->next > kCopiesPerApp) {
      state.PauseTiming();
      requests = setup->peer.requests().size() / (setup->next - 1);
      setup = std::make_unique<CopySetup>();
      state.ResumeTiming();
    }
    setup->copy();
    ++copies;
  }
  if (requests == 0) requests = setup->peer.requests().size() / (setup->next - 1);
  const double raw_us = raw_post_us(*setup);
  state.counters["copies_per_s"] =
      benchmark::Counter(static_cast<double>(copies), benchmark::Counter::kIsRate);
  state.counters["raw_us"] = raw_us;
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["x_raw"] =
      benchmark::Counter(static_cast<double>(copies) * static_cast<double>(requests) * raw_us / 1e6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WholeCopy)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
