// What a quick call waits for while other calls write on a slow disk: writers that each put
// conversations one after another, whose every fsync takes 300 ms (as on a slow or network
// disk; this program stands in its own fsync), and beside them the calls of other stores and
// families that have nothing to wait for: a read of the desktop preferences and a listing of the
// saved code publications, through the shell's access check and the dispatcher as a window's
// calls. Each benchmark runs with 0, 8 or 24 writers; the reference, from the same run, is the
// same calls with no writer at all. Printed per call: own_ms (beside the writers), reference_ms
// and their ratio (1 is as quick as with none).
//
//   bench/store_writers_bench [--benchmark_filter=/24]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table.hpp"
#include "app/desktop_process.hpp"
#include "context/application_context.hpp"
#include "package_center/state.hpp"
#include "shell/headless.hpp"
#include "sidecars/supervisor.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "windows/window_registry.hpp"
#include "windows/workbench_gate.hpp"

namespace {

using namespace vexo;
using namespace std::chrono_literals;

std::atomic<int> g_fsync_delay_ms = 0;

}  // namespace

// The slow disk: every fsync of this process waits first. The stores flush through the
// foundation's one call of fsync, which this definition stands in for.
extern "C" int fsync(int fd) {
  if (const int delay = g_fsync_delay_ms.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

constexpr int kSlowFsyncMs = 300;
constexpr std::string_view kNodeUrl = "http://127.0.0.1:4815";

// The desktop's dispatcher on the headless shell, with a workbench window "main" and its data
// directory in a temporary folder, as the desktop runs its stores.
class Desktop {
 public:
  Desktop() {
    ::setenv("XDG_DATA_HOME", temp_.path().c_str(), 1);
    auto context = context::build_application_context({});
    shell::App::Builder builder;
    if (context) builder.context = std::move(*context).into_shell_context();
    builder.invoke_handler = desktop::commands::dispatch;
    builder.run_event_handler = desktop::handle_run_event;
    auto backend = std::make_unique<shell::HeadlessBackend>();
    backend_ = backend.get();
    builder.backend = std::move(backend);
    app_.emplace(shell::App::build(std::move(builder)));
    app_->manage(std::make_shared<desktop::DesktopWindows>());
    app_->manage(desktop::package_center::PackageCenterState::new_with_app_data(
        {}, temp_.path() / "com.vexo.desktop"));
    desktop::install_workbench_page_gate(*app_);
    app_->manage(std::make_shared<desktop::SidecarState>(nullptr, std::string(kNodeUrl), "", "",
                                                         std::nullopt, std::nullopt,
                                                         desktop::SidecarTimings{}));
    loop_ = std::thread([this] { (void)app_->run(); });
    (void)backend_->wait_until(
        [](const shell::HeadlessBackend& backend) { return backend.running(); });
    ready_ = call("new_desktop_window", "{}").value_or(false);
  }
  ~Desktop() {
    app_->exit(0);
    loop_.join();
  }

  bool ready() const { return ready_; }

  // A call of the workbench page in "main": whether it resolved, or nothing within `limit`.
  std::optional<bool> call(std::string command, std::string_view arguments,
                           std::chrono::seconds limit = 120s) {
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    shell::IpcCall call;
    call.command = std::move(command);
    call.arguments = json::parse(arguments).value_or(json::Value());
    call.window_label = "main";
    call.webview_label = "main";
    call.origin = shell::PageOrigin::remote_page(std::string(kNodeUrl) + "/index.html");
    call.responder = std::make_shared<shell::Responder>(
        [answer](bool resolved, std::string) { answer->set_value(resolved); });
    app_->handle_ipc(std::move(call));
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

 private:
  test_support::TempDir temp_{"store-writers-bench"};
  shell::HeadlessBackend* backend_ = nullptr;
  std::optional<shell::App> app_;
  std::thread loop_;
  bool ready_ = false;
};

// `count` writers, each putting conversations one after another until they stop.
class Writers {
 public:
  Writers(Desktop& desktop, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, &desktop, i] {
        for (int n = 0; !stop_.load(); ++n) {
          (void)desktop.call("put_conversation",
                             fmt::format(R"({{"record":{{"id":"w{}-{}","scope":"s","title":"T",)"
                                         R"("updatedAt":3,"json":"{{}}"}},"expectedRevision":0}})",
                                         i, n));
        }
      });
    }
  }
  ~Writers() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_ = false;
  std::vector<std::thread> threads_;
};

// The milliseconds `command` took, or nothing when it failed or never answered.
std::optional<double> timed(Desktop& desktop, const std::string& command, std::string_view args) {
  const auto start = std::chrono::steady_clock::now();
  auto resolved = desktop.call(command, args);
  if (!resolved || !*resolved) return std::nullopt;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void quick_call_beside_writers(benchmark::State& state, const std::string& command,
                               std::string_view args) {
  Desktop desktop;
  if (!desktop.ready()) return state.SkipWithError("the desktop did not open its window");
  g_fsync_delay_ms = kSlowFsyncMs;
  // Each store's first use makes its directory; the calls are timed in use.
  if (!timed(desktop, command, args)) return state.SkipWithError("the call failed");
  double reference_ms = 0;
  double own_ms = 0;
  constexpr int kReferenceCalls = 5;
  for (int i = 0; i < kReferenceCalls; ++i) {
    auto took = timed(desktop, command, args);
    if (!took) return state.SkipWithError("the reference call failed");
    reference_ms += *took / kReferenceCalls;
  }
  {
    Writers writers(desktop, static_cast<int>(state.range(0)));
    // Long enough for every writer to have its write under way.
    std::this_thread::sleep_for(2s);
    for (auto _ : state) {
      auto took = timed(desktop, command, args);
      if (!took) {
        state.SkipWithError("the call failed beside the writers");
        break;
      }
      own_ms += *took;
      state.SetIterationTime(*took / 1000);
    }
  }
  g_fsync_delay_ms = 0;
  own_ms /= static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["own_ms"] = own_ms;
  state.counters["reference_ms"] = reference_ms;
  state.counters["ratio"] = reference_ms > 0 ? own_ms / reference_ms : 0;
}

void BM_PreferencesBesideSlowWriters(benchmark::State& state) {
  quick_call_beside_writers(state, "read_desktop_preferences", "{}");
}
void BM_PublicationsBesideSlowWriters(benchmark::State& state) {
  quick_call_beside_writers(state, "list_code_publications", "{}");
}

BENCHMARK(BM_PreferencesBesideSlowWriters)
    ->Arg(0)
    ->Arg(8)
    ->Arg(24)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublicationsBesideSlowWriters)
    ->Arg(0)
    ->Arg(8)
    ->Arg(24)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
