#pragma once

// A console reporter that also keeps each run's byte rate and counters, so that a benchmark's
// main can print a summary table of its figures beside their references after the runs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vexo::bench {

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      for (const auto& [name, counter] : run.counters) {
        counters_[run.benchmark_name()][name] = counter.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The bytes per second of the first run whose name starts with `prefix`; with repetitions,
  // their median.
  std::optional<double> rate(const std::string& prefix) const {
    return counter(prefix, "bytes_per_second");
  }

  // The counter `name` of the first run whose name starts with `prefix`; with repetitions, their
  // median.
  std::optional<double> counter(const std::string& prefix, const std::string& name) const {
    const auto value = [&](const auto& counters) -> std::optional<double> {
      auto found = counters.find(name);
      if (found == counters.end()) return std::nullopt;
      return found->second;
    };
    for (const auto& [run, counters] : counters_) {
      if (run.starts_with(prefix) && run.ends_with("_median")) return value(counters);
    }
    for (const auto& [run, counters] : counters_) {
      if (run.starts_with(prefix) && !run.ends_with("_cv")) return value(counters);
    }
    return std::nullopt;
  }

  // One line of the summary: our rate, the reference's and ours / reference (above 1 is
  // faster), for the first runs named by the two prefixes; nothing when either did not run.
  void print_ratio(const char* label, const std::string& ours, const std::string& reference) const {
    const auto o = rate(ours);
    const auto r = rate(reference);
    if (!o || !r || *r <= 0) return;
    std::printf("%s: ours %.0f MB/s, reference %.0f MB/s, ratio %.2fx\n", label, *o / 1e6, *r / 1e6,
                *o / *r);
  }

  // A table of one benchmark beside its reference: a header row, then both rates in `unit` and
  // reference / ours (above 1 is slower).
  struct Table {
    const char* title;
    int title_width;
    const char* ours;
    const char* reference;
    int reference_width;
    const char* unit;
    double unit_bytes;
  };
  // Prints `table` for the first runs named by the two prefixes; nothing when either did not
  // run.
  void print_table(const Table& table, const std::string& ours,
                   const std::string& reference) const {
    const auto o = rate(ours);
    const auto r = rate(reference);
    if (!o || !r || *o <= 0) return;
    std::printf("\n%-*s %12s %*s %8s\n", table.title_width, table.title, table.ours,
                table.reference_width, table.reference, "ratio");
    std::printf("%-*s %12.1f %*.1f %8.2f\n", table.title_width, table.unit, *o / table.unit_bytes,
                table.reference_width, *r / table.unit_bytes, *r / *o);
  }

 private:
  std::map<std::string, std::map<std::string, double>> counters_;
};

// A benchmark program's main: runs the benchmarks the command line selects with a
// RecordingReporter, then `summary(reporter)` to print the figures beside their references.
template <class Summary>
int run_with_summary(int argc, char** argv, Summary&& summary) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  summary(reporter);
  return 0;
}

}  // namespace vexo::bench
