// What the user waits for when the desktop starts and when the page calls it:
// - the vexo-desktop executable on the headless backend, from process start until its first
//   workbench window is open (the stand-in sidecars started and ready), on a fresh data
//   directory each time;
// - the same executable on the gtk backend (under Xvfb when there is no display), from process
//   start until window "main" has loaded its first page, beside its reference from the same
//   run: a bare WebKitGTK window loading a one-line page (bench/bare_webkit.cpp) plus the
//   stand-in sidecars' own readiness time (spawn_all until both are ready). Rounds take the
//   three in turn, each round in another order; the medians and the ratio are printed;
// - IPC round trips through the shell's access check and the dispatcher: a synchronous command
//   answered on the calling thread, and an asynchronous one answered from its task; each beside
//   its floor on the same application (the shell's own answer to a command that is not built,
//   a bare post to the runtime and its answer), with the ratio.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table.hpp"
#include "app/desktop_process.hpp"
#include "context/application_context.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/xvfb_reexec.hpp"
#include "shell/headless.hpp"
#include "sidecars/supervisor.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/test_support/build_paths.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "windows/window_registry.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Scratch = vexo::test_support::TempDir;

using Millis = std::chrono::duration<double, std::milli>;

// Starts `command` with its standard error piped and reads that until `marker`; the time from
// the start, or nothing when the stream ends or the limit passes first. The child is stopped.
std::optional<Millis> time_until_line(vexo::Command command, std::string_view marker,
                                      std::chrono::seconds limit) {
  command.stderr_mode = vexo::Stdio::Pipe;
  auto started = std::chrono::steady_clock::now();
  auto child = vexo::spawn(command);
  if (!child) return std::nullopt;
  auto deadline = started + limit;
  std::string seen;
  std::optional<Millis> elapsed;
  while (!elapsed && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{child->stderr_pipe.get(), POLLIN, 0};
    if (::poll(&ready, 1, 100) < 0) break;
    if (!(ready.revents & (POLLIN | POLLHUP))) continue;
    char buffer[4096];
    auto n = ::read(ready.fd, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
    if (seen.contains(marker)) elapsed = std::chrono::steady_clock::now() - started;
  }
  (void)child->terminate(10s);
  return elapsed;
}

vexo::Command desktop_command(const Scratch& scratch) {
  vexo::Command command(vexo::test_support::desktop_executable().string());
  command.set_env("XDG_DATA_HOME", (scratch.path() / "data").string())
      .remove_env("VEXO_SHELL_BACKEND")
      .remove_env("SENTRY_DSN")
      .remove_env("VEXO_DESKTOP_SENTRY_DSN");
  return command;
}

void BM_StartToFirstWindow(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch("vexo-startup-bench");
    auto command = desktop_command(scratch);
    state.ResumeTiming();
    auto opened = time_until_line(command, "[headless] window opened: main ", 60s);
    if (!opened) {
      state.SkipWithError("vexo-desktop ended before its first window opened");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*opened).count());
  }
}
BENCHMARK(BM_StartToFirstWindow)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

#ifdef VEXO_BARE_WEBKIT
double median(std::vector<double> values) {
  std::ranges::sort(values);
  auto middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The stand-in sidecars from the desktop's resource directory, from spawn_all until both are
// ready; they are stopped afterwards.
std::optional<Millis> sidecars_ready_time() {
  Scratch scratch("vexo-startup-bench-sidecars");
  auto resources = vexo::test_support::desktop_executable().parent_path() / "resources";
  auto paths = vexo::desktop::SidecarPaths::for_resource_dir(resources, scratch.path() / "data");
  auto started = std::chrono::steady_clock::now();
  auto sidecars = vexo::desktop::spawn_all(paths);
  Millis elapsed = std::chrono::steady_clock::now() - started;
  if (!sidecars) return std::nullopt;
  (*sidecars)->shutdown();
  return elapsed;
}

// Rounds of three runs: the reference window, the sidecars alone, the desktop, each round in
// another order (a run can find the machine still busy with the end of the one before it).
// Start-up is a handful of processes coming up side by side, so a single run varies by a tenth
// either way: the medians of fifteen rounds are the figures.
void BM_GtkStartToFirstPageLoad(benchmark::State& state) {
  if (!vexo::shell::gtk::has_display()) {
    state.SkipWithError("no display");
    return;
  }
  constexpr int kRounds = 15;
  std::vector<double> bare, sidecars, desktop;
  auto reference_window = [] {
    return time_until_line(vexo::Command(VEXO_BARE_WEBKIT).arg("load"), "[bare] page loaded", 60s);
  };
  auto desktop_window = [] {
    Scratch scratch("vexo-startup-bench-gtk");
    auto command = desktop_command(scratch);
    command.set_env("VEXO_SHELL_BACKEND", "gtk")
        .set_env(std::string(vexo::shell::gtk::kTraceVariable), "1");
    return time_until_line(command, std::string(vexo::shell::gtk::kPageLoadedTrace) + "main ", 60s);
  };
  const std::array<std::function<std::optional<Millis>()>, 3> runs = {
      reference_window, sidecars_ready_time, desktop_window};
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      std::array<std::optional<Millis>, 3> times;
      for (std::size_t turn = 0; turn < runs.size(); ++turn) {
        auto which = (turn + static_cast<std::size_t>(round)) % runs.size();
        times[which] = runs[which]();
      }
      if (!times[0] || !times[1] || !times[2]) {
        state.SkipWithError("a run did not reach its page or its readiness");
        return;
      }
      bare.push_back(times[0]->count());
      sidecars.push_back(times[1]->count());
      desktop.push_back(times[2]->count());
    }
    state.SetIterationTime(median(desktop) / 1000);
  }
  auto reference = median(bare) + median(sidecars);
  state.counters["desktop_ms"] = median(desktop);
  state.counters["bare_ms"] = median(bare);
  state.counters["sidecars_ms"] = median(sidecars);
  state.counters["x_bare_plus_sidecars"] = median(desktop) / reference;
}
BENCHMARK(BM_GtkStartToFirstPageLoad)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();
#endif  // the gtk shell and its reference are built

// A desktop application whose headless loop runs on a thread of its own, as in the tests; calls
// go straight through the shell's entry from the benchmark's thread. The loop's end stops the
// runtime while this handle is still held, so no task is left holding the last one.
struct Dispatching {
  Dispatching() {
    auto context = vexo::context::build_application_context({});
    auto backend = std::make_unique<vexo::shell::HeadlessBackend>();
    auto* headless = backend.get();
    vexo::shell::App::Builder builder;
    builder.backend = std::move(backend);
    builder.context = std::move(*context).into_shell_context();
    builder.invoke_handler = vexo::desktop::commands::dispatch;
    app.emplace(vexo::shell::App::build(std::move(builder)));
    app->manage(std::make_shared<vexo::desktop::DesktopWindows>());
    loop = std::thread([this] { app->run(); });
    headless->wait_until([](const auto& b) { return b.running(); });
  }
  ~Dispatching() {
    app->exit(0);
    loop.join();
  }
  std::optional<vexo::shell::App> app;
  std::thread loop;
};

// One call from the calling page, answered through `deliver`; returns once the answer is in.
template <class Deliver>
void round_trip(const std::string& command, const vexo::json::Value& arguments, Deliver&& deliver) {
  std::promise<bool> answered;
  auto done = answered.get_future();
  vexo::shell::IpcCall call;
  call.command = command;
  call.arguments = arguments;
  call.window_label = "main";
  call.webview_label = "main";
  call.origin = vexo::shell::PageOrigin::remote_page("http://127.0.0.1:4100/index.html");
  call.responder = std::make_shared<vexo::shell::Responder>(
      [&answered](bool, std::string) { answered.set_value(true); });
  deliver(std::move(call));
  benchmark::DoNotOptimize(done.get());
}

// The dispatcher's round trips, then the same number of round trips of the reference on the
// same application: its floor_ns and the ratio x_floor (round trip / floor) are printed.
template <class Floor>
void round_trips(benchmark::State& state, std::string command, vexo::json::Value arguments,
                 Floor&& floor) {
  Dispatching desktop;
  auto& app = *desktop.app;
  auto through_shell = [&app](vexo::shell::IpcCall call) { app.handle_ipc(std::move(call)); };
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) round_trip(command, arguments, through_shell);
  std::chrono::duration<double, std::nano> measured = std::chrono::steady_clock::now() - started;
  auto reference = std::chrono::steady_clock::now();
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) floor(app);
  std::chrono::duration<double, std::nano> floor_time =
      std::chrono::steady_clock::now() - reference;
  state.SetItemsProcessed(state.iterations());
  state.counters["floor_ns"] = floor_time.count() / static_cast<double>(state.iterations());
  state.counters["x_floor"] = measured.count() / floor_time.count();
}

// Synchronous: the update gate is lifted on the calling thread. Floor: a listed command that is
// not built, through the same access check, to the shell's "not found" answer.
void BM_IpcSyncRoundTrip(benchmark::State& state) {
  round_trips(state, "end_desktop_update", vexo::json::Object{}, [](vexo::shell::App& app) {
    round_trip("package_center_job_status", vexo::json::Object{},
               [&app](vexo::shell::IpcCall call) { app.handle_ipc(std::move(call)); });
  });
}
BENCHMARK(BM_IpcSyncRoundTrip)->UseRealTime();

// Asynchronous: the call moves into a task whose argument reader answers it. Floor: a bare post
// to the same runtime whose handler answers.
void BM_IpcAsyncRoundTrip(benchmark::State& state) {
  round_trips(state, "system_logging", vexo::json::Object{}, [](vexo::shell::App& app) {
    round_trip("system_logging", vexo::json::Object{}, [&app](vexo::shell::IpcCall call) {
      asio::post(app.runtime(), [responder = call.responder] { responder->resolve("null"); });
    });
  });
}
BENCHMARK(BM_IpcAsyncRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  vexo::shell::gtk::rerun_under_xvfb(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
