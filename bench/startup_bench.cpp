// What the user waits for when the desktop starts and when the page calls it:
// - the vexo-desktop executable on the headless backend, from process start until its first
//   workbench window is open (the stand-in sidecars started and ready), on a fresh data
//   directory each time;
// - IPC round trips through the shell's access check and the dispatcher: a synchronous command
//   answered on the calling thread, and an asynchronous one answered from its task; each beside
//   its floor on the same application (the shell's own answer to a command that is not built,
//   a bare post to the runtime and its answer), with the ratio.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "commands.hpp"
#include "context/application_context.hpp"
#include "desktop_windows.hpp"
#include "lib.hpp"
#include "shell/headless.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Scratch = vexo::test_support::TempDir;

// Reads standard error until the first window's line; false at the end of the stream.
bool wait_for_first_window(int fd) {
  constexpr std::string_view kOpened = "[headless] window opened: main ";
  std::string seen;
  char buffer[4096];
  for (;;) {
    auto n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
    if (seen.contains(kOpened)) return true;
  }
}

void BM_StartToFirstWindow(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch("vexo-startup-bench");
    vexo::Command command(VEXO_DESKTOP_EXECUTABLE);
    command.set_env("XDG_DATA_HOME", (scratch.path() / "data").string())
        .remove_env("VEXO_SHELL_BACKEND")
        .remove_env("SENTRY_DSN");
    command.stderr_mode = vexo::Stdio::Pipe;
    state.ResumeTiming();

    auto child = vexo::spawn(command);
    if (!child) {
      state.SkipWithError(child.error().c_str());
      return;
    }
    bool opened = wait_for_first_window(child->stderr_pipe.get());

    state.PauseTiming();
    (void)child->signal(SIGTERM);
    (void)child->wait();
    if (!opened) {
      state.SkipWithError("vexo-desktop ended before its first window opened");
      return;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToFirstWindow)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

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

BENCHMARK_MAIN();
