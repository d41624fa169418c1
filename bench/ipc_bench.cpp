// IPC round trips through the gtk shell's real bridge (under Xvfb when there is no display):
// the page awaits one call after the other, each through the script message channel, the
// access check, the handler and the answer. Beside it, from the same run, the references: a
// bare WebKitGTK page awaiting the same number of script-message round trips, each answered at
// once with the message's own reply (the least WebKitGTK does for a round trip), and the same
// answered by evaluating a reply script in the page (bench/bare_webkit.cpp). All three pages
// time their calls alike (ipc_page_script.hpp): the one-line bare page and the desktop's index
// page both stop scrolling and are painted before a warm-up and the timed calls.
//
// A round trip is a chain of six thread hops through two processes. Spread over several
// CPUs, the figure follows where the scheduler puts those threads and how fast each virtual
// CPU is at the moment more than what the bridge does (runs of the same program differed by
// half); so every process of a round runs on one CPU, the last the benchmark may use, and the
// figure is the work a round trip costs. Rounds take the three programs in turn, each round in
// another order; the medians of the round trips per second and of each round's ratios (ours /
// reference) are printed, each round's figures on standard error.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "context/application_context.hpp"
#include "context/configuration.hpp"
#include "ipc_page_script.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/xvfb_reexec.hpp"
#include "vexo/foundation/process.hpp"

namespace {

using namespace vexo;

constexpr int kRoundTrips = 2000;
constexpr int kRounds = 9;
constexpr std::string_view kCommand = "capture_vexo_view";

// One application whose page times its own awaited calls and reports the figure with a last
// call; the milliseconds it measured, or nothing.
std::optional<double> ours_ms() {
  auto context = context::build_application_context({});
  if (!context) return std::nullopt;
  double page_ms = -1;
  shell::App::Builder builder;
  builder.backend =
      shell::gtk::make_gtk_backend({.content_security_policy = context::content_security_policy()});
  builder.context = std::move(*context).into_shell_context();
  builder.invoke_handler = [&page_ms](shell::App& app, shell::IpcCall& call) {
    if (const auto* done = call.arguments.find("elapsedMs"); done && done->is_number()) {
      page_ms = done->as_f64();
      app.exit(0);
    }
    call.responder->resolve("null");
    return true;
  };
  guint deadline = 0;
  builder.setup = [&deadline](shell::App& app) -> shell::Status {
    // A page that never reports ends the run instead of hanging it.
    deadline = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, 60,
        +[](gpointer data) -> gboolean {
          static_cast<shell::App*>(data)->exit(1);
          return G_SOURCE_REMOVE;
        },
        new shell::App(app), +[](gpointer data) { delete static_cast<shell::App*>(data); });
    shell::WindowOptions options;
    options.label = "main";
    options.on_page_load = [app](std::string_view) {
      auto command = std::string(kCommand);
      (void)app.backend().evaluate_script(
          "main",
          "(async () => { const ipc = window.__VEXO_IPC__;" +
              bench::timed_calls("ipc.invoke", command, kRoundTrips) + " await ipc.invoke('" +
              command + "', {elapsedMs}); })(); null",
          nullptr);
    };
    return app.create_window(options);
  };
  auto app = shell::App::build(std::move(builder));
  (void)app.run();
  if (auto* source = g_main_context_find_source_by_id(nullptr, deadline)) {
    g_source_destroy(source);
  }
  return page_ms < 0 ? std::nullopt : std::optional(page_ms);
}

// The bare program's figure for `mode` ("ipc" or "ipc-evaluate"), read from its
// "elapsed_ms <ms>" line.
std::optional<double> bare_ms(const char* mode) {
  Command command(VEXO_BARE_WEBKIT);
  command.arg(mode).arg(std::to_string(kRoundTrips));
  command.stdout_mode = Stdio::Pipe;
  auto child = spawn(command);
  if (!child) return std::nullopt;
  std::string out;
  std::array<char, 256> buffer{};
  for (ssize_t n; (n = ::read(child->stdout_pipe.get(), buffer.data(), buffer.size())) > 0;) {
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  (void)child->wait();
  double ms = 0;
  if (std::sscanf(out.c_str(), "elapsed_ms %lf", &ms) != 1) return std::nullopt;
  return ms;
}

// Keeps this thread, and so every process it starts, on the last CPU it may use.
void run_on_one_cpu() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)::sched_setaffinity(0, sizeof one, &one);
    return;
  }
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  auto middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void BM_IpcRoundTripsAgainstBareWebKit(benchmark::State& state) {
  if (!gtk_init_check(nullptr, nullptr)) {
    state.SkipWithError("no display");
    return;
  }
  run_on_one_cpu();
  // Round trips per second of each program, and per round the ratios ours / reference.
  std::vector<double> ours, bare, evaluated, x_bare, x_evaluated;
  const std::array<std::function<std::optional<double>()>, 3> programs = {
      [] { return ours_ms(); }, [] { return bare_ms("ipc"); },
      [] { return bare_ms("ipc-evaluate"); }};
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      std::array<std::optional<double>, 3> ms;
      for (std::size_t turn = 0; turn < programs.size(); ++turn) {
        auto which = (turn + static_cast<std::size_t>(round)) % programs.size();
        ms[which] = programs[which]();
      }
      if (!ms[0] || !ms[1] || !ms[2]) {
        state.SkipWithError("a page did not report its round trips");
        return;
      }
      ours.push_back(kRoundTrips * 1000.0 / *ms[0]);
      bare.push_back(kRoundTrips * 1000.0 / *ms[1]);
      evaluated.push_back(kRoundTrips * 1000.0 / *ms[2]);
      x_bare.push_back(ours.back() / bare.back());
      x_evaluated.push_back(ours.back() / evaluated.back());
      std::fprintf(stderr, "round %d: ours %.0f/s, bare %.0f/s (%.3f), bare evaluating %.0f/s\n",
                   round + 1, ours.back(), bare.back(), x_bare.back(), evaluated.back());
    }
    state.SetIterationTime(kRoundTrips / median(ours));
  }
  state.counters["ours_per_s"] = median(ours);
  state.counters["bare_per_s"] = median(bare);
  state.counters["x_bare"] = median(x_bare);
  state.counters["bare_evaluate_per_s"] = median(evaluated);
  state.counters["x_bare_evaluate"] = median(x_evaluated);
}
BENCHMARK(BM_IpcRoundTripsAgainstBareWebKit)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  shell::gtk::rerun_under_xvfb(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
