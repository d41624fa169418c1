// The recovery journal at its largest: a put into a journal of 32 drafts whose texts together
// come near their cap, beside the foundation's atomic write of the same bytes (the floor: a put
// reads, checks and rewrites the whole journal). Printed with the reference and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "document_recovery.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vexo::desktop::RecoveryRecord;
using vexo::desktop::RecoveryStore;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDrafts = vexo::desktop::kRecoveryMaxRecords;
constexpr std::size_t kDraftBytes = 16'000'000 / kDrafts;

RecoveryRecord draft(std::size_t i, std::uint64_t updated_at) {
  return {"draft-" + std::to_string(i), "document", std::string(kDraftBytes, 'j'), updated_at};
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_PutIntoAFullJournal(benchmark::State& state) {
  vexo::test_support::TempDir dir{"vexo-recovery-bench"};
  const RecoveryStore store(dir.path() / "document-recovery");
  for (std::size_t i = 0; i < kDrafts; ++i) {
    if (!store.put(draft(i, 1))) {
      state.SkipWithError("cannot fill the journal");
      return;
    }
  }
  std::ifstream in(dir.path() / "document-recovery" / "drafts-v1.json", std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  const auto scratch = (dir.path() / "reference.json").string();
  double own = 0;
  double reference = 0;
  std::uint64_t updated_at = 2;
  for (auto _ : state) {
    auto start = Clock::now();
    auto saved = store.put(draft(kDrafts / 2, updated_at++));
    own += seconds_since(start);
    if (!saved) {
      state.SkipWithError(saved.error().c_str());
      break;
    }
    start = Clock::now();
    auto written = vexo::files::write_atomic(scratch, vexo::as_bytes(bytes), 0600);
    reference += seconds_since(start);
    if (!written) {
      state.SkipWithError(written.error().message.c_str());
      break;
    }
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["own_ms"] = own * 1000 / runs;
  state.counters["reference_ms"] = reference * 1000 / runs;
  state.counters["ratio"] = reference > 0 ? own / reference : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PutIntoAFullJournal)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
