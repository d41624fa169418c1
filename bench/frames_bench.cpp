// What presenting a display frame costs. FrameLeaseReader::open maps the whole file and reads
// 24 bytes, so its cost should not grow with the frame capacity: it is measured for capacities
// from 1 KiB to 4 GiB (sparse files, never written) beside the reference of a bare open, fstat
// and close of the same file, and printed as the ratio x_open_fstat. Then whole start and stop
// round trips through the dispatcher against the stand-in runtime host on loopback, as round
// trips per second, beside a bare loopback health request to the same host (x_health).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/command_table.hpp"
#include "windows/window_registry.hpp"
#include "presentation/frame_leases.hpp"
#include "shell/headless.hpp"
#include "sidecars/launch_rules.hpp"
#include "sidecars/supervisor.hpp"
#include "vexo/foundation/http.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/render_core/frame_lease.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "vexo/test_support/build_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vexo;
using namespace std::chrono_literals;

// A sparse lease file of `capacity` bytes per frame.
std::string lease_file(const test_support::TempDir& dir, std::uint32_t capacity) {
  auto path = (dir.path() / ("lease-" + std::to_string(capacity))).string();
  auto header = render::encode_header(capacity, 1);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(header.data()), header.size());
  if (::truncate(path.c_str(), static_cast<off_t>(render::frame_lease_file_bytes(capacity))) != 0) {
    throw std::runtime_error("cannot size the lease file");
  }
  return path;
}

template <class F>
double seconds_per_call(int calls, F&& call) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

void BM_FrameLeaseOpen(benchmark::State& state) {
  test_support::TempDir dir("frames-bench");
  auto capacity = static_cast<std::uint32_t>(state.range(0));
  auto path = lease_file(dir, capacity);
  for (auto _ : state) {
    auto reader = render::FrameLeaseReader::open(path);
    if (!reader) throw std::runtime_error(reader.error().text());
    benchmark::DoNotOptimize(reader->generation());
  }
  double reference = seconds_per_call(20000, [&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    ::fstat(fd, &status);
    ::close(fd);
    benchmark::DoNotOptimize(status.st_size);
  });
  double own = seconds_per_call(20000, [&] {
    auto reader = render::FrameLeaseReader::open(path);
    benchmark::DoNotOptimize(reader);
  });
  state.counters["open_fstat_ns"] = reference * 1e9;
  state.counters["x_open_fstat"] = own / reference;
}
BENCHMARK(BM_FrameLeaseOpen)
    ->Arg(1 << 10)
    ->Arg(1 << 20)
    ->Arg(1 << 30)
    ->Arg(4294967295)
    ->Unit(benchmark::kMicrosecond);

// The stand-in runtime host and a headless desktop with one workbench window that talks to it.
class Presenter {
 public:
  Presenter() {
    fs::create_directories(dir_.path() / "frames");
    auto addresses = desktop::reserve_runtime_port();
    if (!addresses) throw std::runtime_error(addresses.error());
    address_ = addresses->loopback_addr;
    Command command((vexo::test_support::stand_in_resource_dir() / "bin" / "vexo-runtime-host").string());
    command.args = {"http", "--addr", addresses->bind_addr};
    command.set_env("VEXO_RUNTIME_RPC_TOKEN", "bench-token");
    command.set_env("VEXO_STAND_IN_FRAME_DIR", (dir_.path() / "frames").string());
    command.stdout_mode = Stdio::Null;
    auto child = spawn(command);
    if (!child) throw std::runtime_error(child.error());
    host_.emplace(std::move(*child));
    if (auto ready = desktop::wait_for_http_health(address_, *host_); !ready) {
      throw std::runtime_error(ready.error());
    }
    auto backend = std::make_unique<shell::HeadlessBackend>();
    backend_ = backend.get();
    shell::App::Builder builder;
    builder.backend = std::move(backend);
    app_.emplace(shell::App::build(std::move(builder)));
    auto windows = std::make_shared<desktop::DesktopWindows>();
    (void)windows->allocate();
    app_->manage(windows);
    app_->manage(std::make_shared<desktop::DesktopFramePresentationState>());
    app_->manage(std::make_shared<desktop::SidecarState>(nullptr, "", address_, "bench-token",
                                                         std::nullopt, std::nullopt,
                                                         desktop::SidecarTimings{}));
    loop_ = std::thread([this] { app_->run(); });
    backend_->wait_until([](const auto& backend) { return backend.running(); });
  }
  ~Presenter() {
    app_->exit(0);
    loop_.join();
    (void)host_->terminate(1s);
  }

  // One command through the dispatcher; its answer or a throw.
  std::string call(const std::string& command) {
    auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = answer->get_future();
    shell::IpcCall ipc;
    ipc.command = command;
    ipc.arguments = *json::parse(R"({"modelId":"bench","renderRegionId":1})");
    ipc.window_label = "main";
    ipc.responder = std::make_shared<shell::Responder>([answer](bool ok, std::string json) {
      answer->set_value({ok, std::move(json)});
    });
    desktop::commands::dispatch(*app_, ipc);
    auto [ok, json] = future.get();
    if (!ok) throw std::runtime_error(command + ": " + json);
    return json;
  }

  void health() {
    http::Request request;
    request.url = "http://" + address_ + "/healthz";
    if (!http::perform(request, {})) throw std::runtime_error("health request failed");
  }

 private:
  test_support::TempDir dir_{"frames-bench-host"};
  std::string address_;
  std::optional<Child> host_;
  shell::HeadlessBackend* backend_ = nullptr;
  std::optional<shell::App> app_;
  std::thread loop_;
};

void BM_StartStopRoundTrip(benchmark::State& state) {
  Presenter presenter;
  for (auto _ : state) {
    presenter.call("start_desktop_frame_presentation");
    presenter.call("stop_desktop_frame_presentation");
  }
  double own = seconds_per_call(50, [&] {
    presenter.call("start_desktop_frame_presentation");
    presenter.call("stop_desktop_frame_presentation");
  });
  double reference = seconds_per_call(50, [&] { presenter.health(); });
  state.counters["round_trips_per_s"] = 1 / own;
  state.counters["health_us"] = reference * 1e6;
  state.counters["x_health"] = own / reference;
}
BENCHMARK(BM_StartStopRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
