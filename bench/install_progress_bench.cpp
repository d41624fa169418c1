// Setup's progress reader: 100,000 download records of the installer's standard error, fed in
// the runner's 8192-byte chunks into a live setup job (parsed, rated, stored in the job's
// result under its lock). Beside it, in the same run, the reference: splitting the same bytes
// into lines. The ratio is what reading and applying the records costs on top of finding them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "package_center/install_progress.hpp"
#include "package_center/runner.hpp"
#include "recording_reporter.hpp"

namespace {

namespace pc = vexo::desktop::package_center;
namespace json = vexo::json;
using vexo::bench::RecordingReporter;

// The record count also serves as the expected line count in BM_SplitLines and as the divisor for
// the average line length in main.
constexpr int kLines = 100'000;
// Equals kLines steps of 40,000 bytes, so the completed count climbs to 99,999 * 40,000 =
// 3,999,960,000 and stays just below the total.
constexpr std::uint64_t kTotalBytes = 4'000'000'000;

// Built once, on the first call, and shared by both benchmarks and main, so the two rates refer to
// identical bytes. Each benchmark calls it before its timed loop, which keeps the building out of
// the figures.
const std::string& progress_bytes() {
  static const std::string bytes = [] {
    std::string out;
    for (int i = 0; i < kLines; ++i) {
      out += R"({"protocol":"vexo-model-install-progress/1","phase":"downloading",)"
             R"("completedBytes":)" +
             std::to_string(static_cast<std::uint64_t>(i) * 40'000) + R"(,"totalBytes":)" +
             std::to_string(kTotalBytes) + "}\n";
    }
    return out;
  }();
  return bytes;
}

void BM_DrainInstallProgress(benchmark::State& state) {
  const auto& bytes = progress_bytes();
  pc::PackageCenterJobSnapshot initial;
  initial.id = "setup-1-1";
  initial.operation = pc::PackageCenterJobOperation::SetupInstallation;
  // Starts as an empty object, so a "download" entry found after the loop can only come from an
  // applied record.
  initial.setup_result = json::Value(json::Object{});
  auto [job, receiver] = pc::new_job(initial);
  const pc::RateClock clock = [] { return vexo::SteadyClock::now(); };
  for (auto _ : state) {
    // One stream spans all chunks of a pass, because a chunk edge can cut a record in two and its
    // halves then arrive in separate calls. The job, by contrast, is kept across passes.
    pc::InstallProgressStream stream;
    for (std::size_t at = 0; at < bytes.size(); at += pc::kReadChunkBytes) {
      pc::drain_install_progress(*job, std::string_view(bytes).substr(at, pc::kReadChunkBytes),
                                 stream, clock);
    }
  }
  if (!job->copy().setup_result->find("download")) state.SkipWithError("no record applied");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DrainInstallProgress)->Unit(benchmark::kMillisecond);

void BM_SplitLines(benchmark::State& state) {
  const auto& bytes = progress_bytes();
  for (auto _ : state) {
    std::size_t lines = 0;
    std::string_view rest = bytes;
    // Every record ends in a newline, so the last pass leaves `rest` empty and memchr over zero
    // bytes ends the loop.
    while (const void* feed = std::memchr(rest.data(), '\n', rest.size())) {
      const auto length = static_cast<std::size_t>(static_cast<const char*>(feed) - rest.data());
      std::string_view line = rest.substr(0, length);
      benchmark::DoNotOptimize(line);
      ++lines;
      rest.remove_prefix(length + 1);
    }
    if (lines != kLines) state.SkipWithError("wrong line count");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SplitLines)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto drain = reporter.rate("BM_DrainInstallProgress");
  const auto split = reporter.rate("BM_SplitLines");
  // A benchmark filter can leave out either run; the table is then dropped, as the ratio needs
  // both rates.
  if (drain && split && *drain > 0) {
    // An average, since completedBytes grows from one digit to ten over the records.
    const double line_bytes = static_cast<double>(progress_bytes().size()) / kLines;
    std::printf("\n%-40s %14s %14s %8s\n", "100,000 install progress lines", "drain", "split",
                "ratio");
    // Byte rates divided by bytes per line give lines per second. The ratio is split over drain:
    // 8.0 means eight lines are split in the time one is drained.
    std::printf("%-40s %14.0f %14.0f %8.1f\n", "lines per second", *drain / line_bytes,
                *split / line_bytes, *split / *drain);
  }
  benchmark::Shutdown();
  return 0;
}
