// IPC round trips through the gtk shell's real bridge (under Xvfb when there is no display):
// the page awaits one call after the other, each through the script message channel, the
// access check, the handler and the answer script. Beside it, from the same run, the
// reference: a bare WebKitGTK page awaiting the same number of script-message round trips,
// each answered at once (bench/bare_webkit.cpp). Rounds alternate the two; the medians of the
// round trips per second and their ratio (ours / bare) are printed.

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "context/application_context.hpp"
#include "context/configuration.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/xvfb_reexec.hpp"
#include "vexo/foundation/process.hpp"

namespace {

using namespace vexo;

constexpr int kRoundTrips = 2000;
constexpr int kRounds = 5;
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
      (void)app.backend().evaluate_script(
          "main",
          "(async () => { const ipc = window.__VEXO_IPC__; const t0 = performance.now();"
          " for (let i = 0; i < " +
              std::to_string(kRoundTrips) + "; ++i) await ipc.invoke('" + std::string(kCommand) +
              "', {i});"
              " await ipc.invoke('" +
              std::string(kCommand) + "', {elapsedMs: performance.now() - t0}); })(); null",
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

// The bare program's figure, read from its "elapsed_ms <ms>" line.
std::optional<double> bare_ms() {
  Command command(VEXO_BARE_WEBKIT);
  command.arg("ipc").arg(std::to_string(kRoundTrips));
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
  std::vector<double> ours, bare;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto reference = bare_ms();
      auto measured = ours_ms();
      if (!reference || !measured) {
        state.SkipWithError("a page did not report its round trips");
        return;
      }
      bare.push_back(kRoundTrips * 1000.0 / *reference);
      ours.push_back(kRoundTrips * 1000.0 / *measured);
    }
    state.SetIterationTime(kRoundTrips / median(ours));
  }
  state.counters["ours_per_s"] = median(ours);
  state.counters["bare_per_s"] = median(bare);
  state.counters["x_bare"] = median(ours) / median(bare);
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
