// What a copy of a document costs in window custody while the registry is nearly full: one
// cycle opens a document in a fresh window, retains an issuance, completes its challenge, pins
// it to a preparation, releases it into a prepared continuation, renews that continuation and
// pins the resumption, then closes the window. Every cap stands one or two below its limit
// (32 windows, 31 unresolved, admitted, active and Receiving entries, 6 live captures, 124 copy
// units, 126 continuations), so each count and scan runs over its largest maps. The reference,
// measured in the same run, is a bare `chrome` lookup under the same registry lock: cycles per
// second are printed with chrome_ns and the ratio x_chrome (cycle / lookup).
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "windows/window_registry.hpp"

namespace {

using vexo::desktop::DesktopWindows;
namespace json = vexo::json;

json::Value owner(std::string_view document_id) {
  return json::Value(json::Object{{"documentId", json::Value(document_id)},
                                  {"incarnation", "0f8e3c2a-5b7d-4e91-a3c6-2d4f6b8a9c01"}});
}

template <class T>
void must(const std::expected<T, std::string>& result, std::string_view step) {
  if (!result) throw std::runtime_error(std::string(step) + ": " + result.error());
}

json::Value release_receipt(std::string_view challenge, const json::Value& document_owner,
                            std::string_view operation, std::string_view root) {
  return json::Value(json::Object{{"released", true},
                                  {"prepared", true},
                                  {"challengeId", json::Value(challenge)},
                                  {"documentOwner", document_owner},
                                  {"operationId", json::Value(operation)},
                                  {"receivingRoot", json::Value(root)}});
}

constexpr int kBackgroundWindows = 30;  // besides "main" and the cycle's own window
constexpr int kNearCap = 31;
constexpr int kReleasedCaptures = 56;  // 112 copy units
constexpr int kLiveCaptures = 6;       // 12 more
constexpr int kContinuations = 126;

// "main" holds the copy load on "/d/load"; the other windows hold the rest.
void fill(DesktopWindows& windows) {
  must(windows.allocate(), "allocate");
  std::vector<std::string> labels;
  for (int i = 0; i < kBackgroundWindows; ++i) labels.push_back(windows.allocate()->label);
  auto in = [&](int i) -> const std::string& { return labels[i % labels.size()]; };
  auto path = [](std::string_view kind, int i) {
    return "/load/" + std::string(kind) + "/" + std::to_string(i);
  };

  auto stamp = json::Value(json::Object{
      {"workingRevision", 1}, {"archivedRevision", 1}, {"archiveSha256", std::string(64, 'a')}});
  for (int i = 0; i < kNearCap; ++i) {
    auto admitted = path("admitted", i);
    must(windows.claim_document(in(i), admitted), "claim");
    must(windows.retain_pending_document(in(i), admitted, "doc"), "pending");
    must(windows.accept_lifecycle_document(*windows.pending_document(admitted), "op"), "admit");
  }
  for (int i = 0; i < kNearCap; ++i) {
    must(windows.claim_document(in(i), path("pending", i)), "claim");
    must(windows.retain_pending_document(in(i), path("pending", i), "doc"), "pending");
    must(windows.claim_document(in(i), path("receiving", i)), "claim");
    must(windows.retain_receiving_open(in(i), path("receiving", i), "doc-r", owner("doc-r")),
         "receiving");
    must(windows.claim_document(in(i), path("active", i)), "claim");
    auto identity =
        json::Value(json::Object{{"documentId", "doc"},
                                 {"modelId", "model"},
                                 {"operationId", json::Value("op-" + std::to_string(i))},
                                 {"expectedFileId", "file"},
                                 {"expectedRevision", "1"}});
    must(windows.claim_active_operation(in(i), path("active", i), identity, stamp), "active");
  }

  const std::string root = "/d/load";
  must(windows.claim_document("main", root), "claim");
  (void)windows.finish_document_open("main", root);
  auto load_owner = owner("doc-load");
  auto capture = [&](const std::string& id) {
    must(windows.retain_document_copy_issuance("main", "issue-" + id, root, load_owner, false,
                                               "/copies/" + id),
         "retain");
    must(windows.complete_document_copy_issuance("main", "issue-" + id, "challenge-" + id),
         "complete");
  };
  for (int i = 0; i < kReleasedCaptures; ++i) {
    auto id = "released-" + std::to_string(i);
    capture(id);
    auto receipt = json::Value(json::Object{{"released", true},
                                            {"prepared", false},
                                            {"challengeId", json::Value("challenge-" + id)},
                                            {"documentOwner", load_owner}});
    must(windows.complete_document_copy_release("main", "challenge-" + id, receipt), "release");
  }
  for (int i = 0; i < kLiveCaptures; ++i) capture("live-" + std::to_string(i));
  for (int i = 0; i < kContinuations; ++i) {
    must(windows.pin_document_copy_resumption("main", "load-op-" + std::to_string(i), root,
                                              load_owner, false, "/recv/load"),
         "resumption");
  }
}

void BM_CopyCustodyCycle(benchmark::State& state) {
  DesktopWindows windows;
  try {
    fill(windows);
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
    return;
  }
  const std::filesystem::path root = "/d/copied";
  const auto document_owner = owner("doc-copied");
  const auto receipt = release_receipt("challenge", document_owner, "op", "/recv/copied");
  auto cycle = [&] {
    auto label = windows.allocate();
    must(label, "allocate");
    const auto& window = label->label;
    must(windows.claim_document(window, root), "claim");
    (void)windows.finish_document_open(window, root);
    must(windows.retain_document_copy_issuance(window, "issue", root, document_owner, false,
                                               "/copies/copied"),
         "retain");
    must(windows.complete_document_copy_issuance(window, "issue", "challenge"), "complete");
    must(windows.pin_document_copy_receiving(window, "challenge", "op", "/recv/copied"), "pin");
    must(windows.complete_document_copy_release(window, "challenge", receipt), "release");
    must(windows.renew_document_copy_resumption(window, "op", root, document_owner, false),
         "renew");
    must(windows.pin_document_copy_resumption(window, "op", root, document_owner, false,
                                              "/recv/copied"),
         "resume");
    benchmark::DoNotOptimize(windows.remove_with_receiving(window));
  };
  try {
    auto started = std::chrono::steady_clock::now();
    for (auto _ : state) cycle();
    std::chrono::duration<double, std::nano> measured = std::chrono::steady_clock::now() - started;
    auto reference = std::chrono::steady_clock::now();
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
      benchmark::DoNotOptimize(windows.chrome("main"));
    }
    std::chrono::duration<double, std::nano> lookup = std::chrono::steady_clock::now() - reference;
    state.SetItemsProcessed(state.iterations());
    state.counters["cycles/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["chrome_ns"] = lookup.count() / static_cast<double>(state.iterations());
    state.counters["x_chrome"] = measured.count() / lookup.count();
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
  }
}
BENCHMARK(BM_CopyCustodyCycle);

}  // namespace

BENCHMARK_MAIN();
