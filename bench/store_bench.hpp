#pragma once

// How the benchmarks of the desktop's stores measure an operation beside its reference: as the
// desktop runs it. The desktop makes its allocator's settings at start-up (app/allocator.hpp says
// why: one arena, the main heap, for every thread, and fixed thresholds) and runs a store's
// operations on its blocking pool, whose threads last as long as the process. So these programs
// make the same settings before anything else, and each operation and its reference run on a
// thread of their own, beside the fixture that the caller holds on the same heap, once unmeasured
// (the run that first takes the memory from the system) and then once per iteration.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <expected>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/allocator.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/test_support/processes.hpp"

namespace vexo::bench {

// What a measured step gives: nothing, or why the benchmark ends.
using StepOutcome = std::expected<void, std::string>;

namespace detail {

inline long thread_minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// The process's resident memory, 0 where the system does not say.
inline long long resident_bytes() {
  return test_support::resident_bytes().value_or(0);
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace detail

// The reference of a put: the foundation's atomic write of the journal's bytes.
inline StepOutcome write_reference(const std::string& path, std::string_view bytes) {
  auto written = files::write_atomic(path, as_bytes(bytes), 0600);
  if (!written) return std::unexpected(std::move(written.error().message));
  return {};
}

// `own` and `reference` one after the other, once unmeasured and then once per iteration, on a
// thread of their own; printed per iteration: own_ms, reference_ms, their ratio, and the page
// faults of `own`; and once, the process's resident memory after the runs, their thread ended
// (what the allocator kept of them, beside the fixture). A failed step ends the benchmark with
// its text.
template <class Own, class Reference>
void measure_beside(benchmark::State& state, Own&& own, Reference&& reference) {
  std::thread([&] {
    if (auto first = own(); !first) return state.SkipWithError(first.error().c_str());
    if (auto first = reference(); !first) return state.SkipWithError(first.error().c_str());
    double own_seconds = 0;
    double reference_seconds = 0;
    long faults = 0;
    for (auto _ : state) {
      const long faults_before = detail::thread_minor_faults();
      auto start = std::chrono::steady_clock::now();
      auto done = own();
      own_seconds += detail::seconds_since(start);
      faults += detail::thread_minor_faults() - faults_before;
      if (!done) return state.SkipWithError(done.error().c_str());
      start = std::chrono::steady_clock::now();
      done = reference();
      reference_seconds += detail::seconds_since(start);
      if (!done) return state.SkipWithError(done.error().c_str());
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["own_ms"] = own_seconds * 1000 / runs;
    state.counters["reference_ms"] = reference_seconds * 1000 / runs;
    state.counters["ratio"] = reference_seconds > 0 ? own_seconds / reference_seconds : 0;
    state.counters["faults"] = static_cast<double>(faults) / runs;
  }).join();
  state.counters["resident_mib"] = static_cast<double>(detail::resident_bytes()) / (1 << 20);
}

// The benchmarks' main, behind the desktop's allocator settings.
inline int run_as_the_desktop(int argc, char** argv) {
  desktop::configure_allocator();
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("resident_mib at start",
                              std::to_string(detail::resident_bytes() / (1 << 20)));
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace vexo::bench
