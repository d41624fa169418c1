// What the user waits for with real windows (under Xvfb when there is no display):
// - the vexo-desktop executable on the gtk backend, from process start until window "main"
//   has finished loading the node facade's page, on a fresh data directory each time;
// - IPC round trips through the real bridge: the page awaits one call after the other, each
//   through the script message channel, the access check, the handler and the answer script.

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "context/application_context.hpp"
#include "context/configuration.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/xvfb_reexec.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vexo;

constexpr int kRoundTrips = 2000;
// The invoke handler below never looks at this name; it tells the calls apart by their arguments
// alone.
constexpr std::string_view kCommand = "capture_vexo_view";

// VEXO_BUILD_DIR wins when it is set. Otherwise the path comes from the running binary:
// /b/dev/bench/gtk_bench gives /b/dev/vexo-desktop. If the link can't be read, the bare name is
// returned.
fs::path desktop_executable() {
  const char* build = std::getenv("VEXO_BUILD_DIR");
  if (build) return fs::path(build) / "vexo-desktop";
  // readlink writes no terminating zero, so the buffer starts zeroed and its last byte is held
  // back.
  char self[4096] = {};
  auto length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // The benchmark sits in build/<preset>/bench, the executable in build/<preset>.
  return length > 0 ? fs::path(self).parent_path().parent_path() / "vexo-desktop" : "vexo-desktop";
}

// Returns true once the child's trace names window "main". A failed poll, the end of the stream or
// the passing of the limit gives false.
bool wait_for_page_load(int fd, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string pending;
  // The space after the label belongs to the match: without it a window labelled "main2" would
  // count as "main".
  std::string wanted = std::string(shell::gtk::kPageLoadedTrace) + "main ";
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    // Waking at least once a second lets the loop check the deadline while the child is silent, so
    // the limit is overrun by about a second at most.
    if (::poll(&ready, 1, 1000) < 0) return false;
    if (!(ready.revents & (POLLIN | POLLHUP))) continue;
    char buffer[4096];
    auto got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    // A trace line may be split between two reads, so the search runs over everything received so
    // far, not just the latest piece.
    pending.append(buffer, static_cast<std::size_t>(got));
    if (pending.find(wanted) != std::string::npos) return true;
  }
  return false;
}

void BM_ProcessStartToFirstPageLoad(benchmark::State& state) {
  if (!gtk_init_check(nullptr, nullptr)) {
    state.SkipWithError("no display");
    return;
  }
  auto executable = desktop_executable();
  for (auto _ : state) {
    auto home = fs::temp_directory_path() / ("vexo-gtk-bench-" + std::to_string(::getpid()));
    fs::create_directories(home);
    Command command(executable.string());
    // The backend prints its page-loaded line only when the trace variable is present, and
    // wait_for_page_load depends on that line.
    command.set_env("VEXO_SHELL_BACKEND", "gtk")
        .set_env(std::string(shell::gtk::kTraceVariable), "1")
        .set_env("XDG_DATA_HOME", (home / "data").string())
        .remove_env("SENTRY_DSN")
        .remove_env("VEXO_DESKTOP_SENTRY_DSN");
    command.stderr_mode = Stdio::Pipe;
    // Taken before spawn, so creating the process is part of the figure.
    auto started = std::chrono::steady_clock::now();
    auto child = spawn(command);
    if (!child) {
      state.SkipWithError(child.error().c_str());
      return;
    }
    bool loaded = wait_for_page_load(child->stderr_pipe.get(), 60s);
    // Read before terminate, which may take up to ten seconds and must not be counted.
    auto elapsed = std::chrono::steady_clock::now() - started;
    (void)child->terminate(10s);
    // The directory name holds only the process id and so repeats in each iteration; this removal
    // is what makes the next start a fresh one. It comes before the check of loaded so that a
    // failed run leaves nothing behind either.
    fs::remove_all(home);
    if (!loaded) {
      state.SkipWithError("window main did not load its page");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}
BENCHMARK(BM_ProcessStartToFirstPageLoad)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// One application per iteration; the page times its own awaited calls and reports the figure
// with a last call.
void BM_IpcRoundTripsThroughTheBridge(benchmark::State& state) {
  if (!gtk_init_check(nullptr, nullptr)) {
    state.SkipWithError("no display");
    return;
  }
  auto context = context::build_application_context({});
  if (!context) {
    state.SkipWithError(context.error().c_str());
    return;
  }
  for (auto _ : state) {
    // A negative value means that no report came; the check after the run relies on it.
    double page_ms = -1;
    shell::App::Builder builder;
    builder.backend = shell::gtk::make_gtk_backend(
        {.content_security_policy = context::content_security_policy()});
    auto fresh = context::build_application_context({});
    builder.context = std::move(*fresh).into_shell_context();
    builder.invoke_handler = [&page_ms](shell::App& app, shell::IpcCall& call) {
      // The timed calls carry {i}; only the closing one carries elapsedMs, which ends the run. It
      // is still resolved like the others.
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
      // The page computes the elapsed time while building the last call's arguments, so that call
      // is outside the figure and exactly kRoundTrips are timed. The closing null keeps the async
      // function's promise from being the script's result.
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
    // The timer is gone if it has already fired, so it is looked up before being destroyed.
    // Destroying it also deletes the App copy it holds.
    if (auto* source = g_main_context_find_source_by_id(nullptr, deadline)) {
      g_source_destroy(source);
    }
    if (page_ms < 0) {
      state.SkipWithError("the page did not report");
      return;
    }
    // Manual time is given in seconds: 500 ms becomes 0.5, which for 2000 calls is a rate of 4000
    // per second.
    state.SetIterationTime(page_ms / 1000.0);
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
  state.counters["round_trips_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kRoundTrips), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IpcRoundTripsThroughTheBridge)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Runs before Initialize, which strips the flags it knows from argv, so a rerun can still be
  // given the full command line.
  shell::gtk::rerun_under_xvfb(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
