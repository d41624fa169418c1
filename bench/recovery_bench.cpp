// The recovery journal at its largest: a put into a journal of 32 drafts whose texts together
// come near their cap, beside the foundation's atomic write of the same bytes (the floor: a put
// reads, checks and rewrites the whole journal). Printed with the reference, their ratio and the
// page faults of the put, both run as the desktop runs them (store_bench.hpp says how). The
// journal is written once as the store writes it, so that the puts alone can be counted (one
// command):
//   valgrind --tool=callgrind --toggle-collect='vexo::desktop::RecoveryStore::put*'
//     bench/recovery_bench --benchmark_filter=Put
// (eleven puts: the unmeasured first and the ten measured).
// And Print Studio's cut of a captured layout of 512 pages into one PDF page per rectangle,
// beside libqpdf's plain rewrite of the same layout in memory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "documents/print/pdf_join.hpp"
#include "documents/recovery_journal.hpp"
#include "store_bench.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/test_support/pdf_pages.hpp"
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
  // What storing each draft once would leave.
  std::vector<RecoveryRecord> drafts;
  for (std::size_t i = 0; i < kDrafts; ++i) drafts.push_back(draft(i, 1));
  const std::string bytes = vexo::desktop::write_recovery_journal(drafts);
  const auto journal = dir.path() / "document-recovery" / vexo::desktop::kRecoveryJournalName;
  if (!store.read("document") ||
      !vexo::files::write_atomic(journal.string(), vexo::as_bytes(bytes), 0600)) {
    state.SkipWithError("cannot fill the journal");
    return;
  }
  const auto scratch = (dir.path() / "reference.json").string();
  std::uint64_t updated_at = 2;
  vexo::bench::measure_beside(
      state,
      [&]() -> vexo::bench::StepOutcome { return store.put(draft(kDrafts / 2, updated_at++)); },
      [&] { return vexo::bench::write_reference(scratch, bytes); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PutIntoAFullJournal)->Unit(benchmark::kMillisecond)->Iterations(10);

// The layout read and written again, as a PDF in memory, without any transformation.
std::size_t rewrite(const std::string& layout) {
  QPDF source;
  source.processMemoryFile("layout", layout.data(), layout.size());
  QPDFWriter writer(source);
  writer.setOutputMemory();
  writer.write();
  return writer.getBufferSharedPointer()->getSize();
}

void BM_CutTheLargestPrintPacket(benchmark::State& state) {
  using vexo::desktop::ExportPrintPdfPageRect;
  constexpr std::size_t kPages = vexo::desktop::kMaxPrintPages;
  constexpr double kPagePoints = 792;
  std::vector<std::string> labels;
  std::vector<ExportPrintPdfPageRect> rects;
  for (std::size_t i = 0; i < kPages; ++i) {
    labels.push_back("Page " + std::to_string(i + 1));
    rects.push_back({0, 1056.0 * static_cast<double>(i), 816, 1056});
  }
  // One label near the top of every page of the layout.
  std::string layout;
  {
    std::vector<vexo::test_support::PlacedText> texts;
    for (std::size_t i = 0; i < kPages; ++i) {
      texts.push_back({10, kPagePoints * static_cast<double>(i) + 30, labels[i]});
    }
    layout = vexo::test_support::placed_text_page(612, kPagePoints * kPages, texts);
  }
  double own = 0;
  double reference = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto cut = vexo::desktop::cut_pdf_pages(layout, 816, rects);
    own += seconds_since(start);
    if (!cut) {
      state.SkipWithError(cut.error().c_str());
      break;
    }
    start = Clock::now();
    benchmark::DoNotOptimize(rewrite(layout));
    reference += seconds_since(start);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["pages_per_s"] = own > 0 ? kPages * runs / own : 0;
  state.counters["reference_ms"] = reference * 1000 / runs;
  state.counters["ratio"] = reference > 0 ? own / reference : 0;
}
BENCHMARK(BM_CutTheLargestPrintPacket)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  return vexo::bench::run_as_the_desktop(argc, argv);
}
