// The recovery journal at its largest: a put into a journal of 32 drafts whose texts together
// come near their cap, beside the foundation's atomic write of the same bytes (the floor: a put
// reads, checks and rewrites the whole journal). Printed with the reference and their ratio.
// And Print Studio's merge of 512 captured pages, each stretched over its own media box, beside
// libqpdf's plain concatenation of the same pages in memory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "document_recovery.hpp"
#include "print_studio.hpp"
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

// The pages in order, as a PDF in memory, copied without any transformation.
std::size_t concatenate(const std::vector<std::string>& pages) {
  std::vector<std::unique_ptr<QPDF>> sources;
  QPDF joined;
  joined.emptyPDF();
  QPDFPageDocumentHelper out(joined);
  for (const auto& page : pages) {
    auto& source = *sources.emplace_back(std::make_unique<QPDF>());
    source.processMemoryFile("page", page.data(), page.size());
    out.addPage(QPDFPageDocumentHelper(source).getAllPages().front(), false);
  }
  QPDFWriter writer(joined);
  writer.setOutputMemory();
  writer.write();
  return writer.getBufferSharedPointer()->getSize();
}

void BM_MergeTheLargestPrintPacket(benchmark::State& state) {
  using vexo::desktop::ExportPrintPdfPageRect;
  constexpr std::size_t kPages = vexo::desktop::kMaxPrintPages;
  std::vector<std::string> pages;
  std::vector<ExportPrintPdfPageRect> rects;
  for (std::size_t i = 0; i < kPages; ++i) {
    pages.push_back(vexo::test_support::text_page(612, 792, "Page " + std::to_string(i + 1)));
    rects.push_back({0, 1056.0 * static_cast<double>(i), 816, 1056});
  }
  double own = 0;
  double reference = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto merged = vexo::desktop::merge_pdf_pages(pages, rects);
    own += seconds_since(start);
    if (!merged) {
      state.SkipWithError(merged.error().c_str());
      break;
    }
    start = Clock::now();
    benchmark::DoNotOptimize(concatenate(pages));
    reference += seconds_since(start);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["pages_per_s"] = own > 0 ? kPages * runs / own : 0;
  state.counters["reference_pages_per_s"] = reference > 0 ? kPages * runs / reference : 0;
  state.counters["ratio"] = reference > 0 ? own / reference : 0;
}
BENCHMARK(BM_MergeTheLargestPrintPacket)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
