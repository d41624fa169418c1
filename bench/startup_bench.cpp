// What the user waits for when the desktop starts and when the page calls it:
// - the vexo-desktop executable on the headless backend, from process start until its first
//   workbench window is open (the stand-in sidecars started and ready), on a fresh data
//   directory each time;
// - IPC round trips through the shell's access check and the dispatcher: a synchronous command
//   answered on the calling thread, and an asynchronous one answered from its task.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>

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

// A desktop application without a running loop: calls go straight through the shell's entry.
struct Dispatching {
  Dispatching() {
    auto context = vexo::context::build_application_context({});
    vexo::shell::App::Builder builder;
    builder.backend = std::make_unique<vexo::shell::HeadlessBackend>();
    builder.context = std::move(*context).into_shell_context();
    builder.invoke_handler = vexo::desktop::commands::dispatch;
    app.emplace(vexo::shell::App::build(std::move(builder)));
    app->manage(std::make_shared<vexo::desktop::DesktopWindows>());
  }
  std::optional<vexo::shell::App> app;
};

void round_trips(benchmark::State& state, std::string command, vexo::json::Value arguments) {
  Dispatching desktop;
  for (auto _ : state) {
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
    desktop.app->handle_ipc(std::move(call));
    benchmark::DoNotOptimize(done.get());
  }
  state.SetItemsProcessed(state.iterations());
}

// Synchronous: the update gate is lifted on the calling thread.
void BM_IpcSyncRoundTrip(benchmark::State& state) {
  round_trips(state, "end_desktop_update", vexo::json::Object{});
}
BENCHMARK(BM_IpcSyncRoundTrip)->UseRealTime();

// Asynchronous: the call moves into a task whose argument reader answers it.
void BM_IpcAsyncRoundTrip(benchmark::State& state) {
  round_trips(state, "system_logging", vexo::json::Object{});
}
BENCHMARK(BM_IpcAsyncRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
