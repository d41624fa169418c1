// What an activation costs beyond its runtime calls: activating and deactivating an effectful
// workspace (view, readiness check, "activateManagedExtensions", worker start, activation file;
// then the inactive file, "deactivateManagedExtensions" and the worker stop) against the
// stand-in runtime host and its extension worker, beside one bare runtime RPC round trip to the
// same stand-in. Prints both rates and their ratio.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "package_center/activation_flow.hpp"
#include "package_center/runtime_control.hpp"
#include "package_center/runtime_intent.hpp"
#include "package_center/state.hpp"
#include "package_center/workspace_view.hpp"
#include "recording_reporter.hpp"
#include "shell/runtime.hpp"
#include "sidecars/launch_rules.hpp"
#include "sidecars/supervisor.hpp"
#include "vexo/extension/manifest.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/test_support/build_paths.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace pc = vexo::desktop::package_center;
using namespace std::chrono_literals;

// The same token goes to the host through VEXO_RUNTIME_RPC_TOKEN and into `control_`, so both ends
// of every RPC agree on it.
constexpr const char* kToken = "activation-bench-token";

const fs::path kResources = vexo::test_support::stand_in_resource_dir();

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// later step can read it.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Takes the command by value so that discarding its output leaves the caller's copy alone. Start,
// wait and exit status are checked in that order, and the first that fails throws, which ends the
// set-up.
void run(vexo::Command command) {
  command.stdout_mode = vexo::Stdio::Null;
  auto child = vexo::spawn(command);
  if (!child || !child->wait() || !child->status()->success()) {
    throw std::runtime_error("cannot run " + command.program);
  }
}

// The stand-in runtime host, a workspace with one effectful extension whose capabilities are
// reviewed, and a Package Center state over both.
class Bench {
 public:
  Bench() {
    // One reservation yields two addresses: the host binds `bind_addr`, while the health check and
    // the RPCs go to `loopback_addr`.
    auto addresses = vexo::desktop::reserve_runtime_port();
    if (!addresses) throw std::runtime_error(addresses.error());
    vexo::Command command((kResources / "bin" / "vexo-runtime-host").string());
    command.args = {"http", "--addr", addresses->bind_addr};
    command.set_env("VEXO_RUNTIME_RPC_TOKEN", kToken);
    // The child would otherwise inherit this variable from the shell that started the benchmark.
    command.remove_env("VEXO_STAND_IN_RECORD");
    command.stdout_mode = vexo::Stdio::Null;
    auto child = vexo::spawn(command);
    if (!child) throw std::runtime_error(child.error());
    host_.emplace(std::move(*child));
    // Later steps talk to the host over HTTP, so the set-up waits here until it answers.
    if (!vexo::desktop::wait_for_http_health(addresses->loopback_addr, *host_)) {
      throw std::runtime_error("the runtime host stand-in is not healthy");
    }
    control_ = pc::RuntimeControl{addresses->loopback_addr, kToken};
    (void)state_.attach_runtime_control(control_.address, control_.token);

    // canonical() needs an existing path, so it resolves the temporary folder and "ws" is appended
    // after; the folder itself first appears with the manifest written below.
    workspace_ = fs::canonical(dir_.path()) / "ws";
    auto manifest = vexo::extension::PackageManifest::from_json(
        R"({"schemaVersion":3,"abiMajor":1,"abiMinor":2,"name":"acme/net","version":"1.0.0",)"
        R"("artifacts":[{"id":"main","engine":"wasm","path":"main.wasm","digest":)"
        R"("sha256:1111111111111111111111111111111111111111111111111111111111111111"}],)"
        R"("exports":[{"name":"get","artifact":"main","entrypoint":"get","invocation":"scalar",)"
        R"("execution":"effectful","determinism":"exact","capabilities":["network:a.example"],)"
        R"("effectResult":{"kind":"scalar","scalar":"string"},"signature":{"parameters":[],)"
        R"("result":{"kind":"handle","handle_kind":"async_ticket"}}}]})");
    if (!manifest) throw std::runtime_error("bench manifest");
    write(workspace_ / ".vexo" / "packages" / "net" / "vexo-extension.json",
          manifest->to_compact_json());
    write(dir_.path() / "scenario.json", "{}");
    vexo::Command sync((kResources / "bin" / "vexoctl").string());
    sync.args = {"--scenario",  (dir_.path() / "scenario.json").string(),
                 "--json",      "package",
                 "workspace",   "sync",
                 "--workspace", workspace_.string()};
    // Runs to its end before the workspace is approved and viewed, so both see the synced state.
    run(sync);
    (void)state_.approve_workspace(workspace_);
    (void)await(pc::read_package_center_workspace_impl(
        state_, pc::IntentTurn::of_step(runtime_.blocking()), workspace_));
    // The first value() unwraps the outcome of the read, the second the intent within it.
    auto intent = pc::read_runtime_intent(workspace_).value().value();
    for (auto& [capability, profile] : intent.credentials) profile.reviewed = true;
    (void)pc::write_runtime_intent(workspace_, intent);
  }
  // Runs at process exit, because the instance is a function-local static. The activation worker
  // stops while the host is still up; only then is the host ended.
  ~Bench() {
    state_.shutdown_activation_worker();
    if (host_) (void)host_->terminate(1s);
  }

  // Runs the coroutine on `runtime_` and blocks the calling thread until it finishes. An exception
  // that leaves the coroutine is rethrown by get().
  template <class T>
  T await(asio::awaitable<T> task) {
    auto future = asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future);
    return future.get();
  }

  // Deactivation runs before either result is looked at, so a failed activation is still followed
  // by it. When both fail, the activation's error is the one thrown.
  void activate_and_deactivate() {
    auto activated = await(pc::activate_workspace_command(
        state_, pc::IntentTurn::of_step(runtime_.blocking()), workspace_.string()));
    auto deactivated = await(pc::deactivate_workspace_command(
        state_, pc::IntentTurn::of_step(runtime_.blocking()), workspace_.string()));
    if (!activated || !deactivated) {
      throw std::runtime_error(!activated ? activated.error() : deactivated.error());
    }
  }

  // Goes straight to the host with `control_`, past `state_` and `runtime_`, and sends an empty
  // list, so the figure holds little but the call itself.
  void round_trip() {
    auto reply =
        pc::runtime_rpc_blocking(control_, "deactivateManagedExtensions",
                                 vexo::json::Value(vexo::json::Array{}), pc::kRuntimeRpcLimits);
    if (!reply) throw std::runtime_error(reply.error());
  }

 private:
  // Declared before `state_`, whose initializer reads dir_.path(). Members are destroyed in
  // reverse, so the folder outlasts the runtime, the state and the host handle.
  vexo::test_support::TempDir dir_{"vexo-activation-bench"};
  std::optional<vexo::Child> host_;
  pc::RuntimeControl control_;
  pc::PackageCenterState state_{pc::VexoctlCommand{kResources / "bin" / "vexoctl", {}, kResources},
                                dir_.path() / "data"};
  vexo::shell::AsyncRuntime runtime_{2, 2};
  fs::path workspace_;
};

// Built on the first call and shared by both benchmarks, so they measure against the same host
// process.
Bench& bench() {
  static Bench instance;
  return instance;
}

// Rounds are counted as bytes so that the shared reporter keeps their rate.
void BM_ActivateAndDeactivate(benchmark::State& state) {
  for (auto _ : state) bench().activate_and_deactivate();
  // 100 rounds in 2 s are reported as 50 bytes per second, which main() prints as 50 rounds per
  // second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()));
}
// Wall time, because the work happens on other threads and in other processes, which this thread's
// CPU time would miss.
BENCHMARK(BM_ActivateAndDeactivate)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_RuntimeRpcRoundTrip(benchmark::State& state) {
  for (auto _ : state) bench().round_trip();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RuntimeRpcRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize() has removed the flags it knows, so whatever is left is a mistake.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vexo::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto activations = reporter.rate("BM_ActivateAndDeactivate");
  auto calls = reporter.rate("BM_RuntimeRpcRoundTrip");
  // A filter on the command line can leave out either benchmark; the summary needs both rates.
  if (activations && calls) {
    std::printf("\nactivate + deactivate  %10.1f per second\n", *activations);
    std::printf("runtime RPC round trip %10.1f per second\n", *calls);
    // 50 rounds per second over 2,000 calls per second prints 0.0250: one round takes as long as
    // 40 round trips.
    std::printf("ratio (activation rounds per RPC round trip) %.4f\n", *activations / *calls);
  }
  benchmark::Shutdown();
  return 0;
}
