// What a quick call waits for while other calls write on a slow disk: writers that each put
// conversations one after another, whose every fsync takes 300 ms (as on a slow or network
// disk; this program stands in its own fsync), and beside them the calls of other stores and
// families that have nothing to wait for: a read of the desktop preferences and a listing of the
// saved code publications, through the shell's access check and the dispatcher as a window's
// calls. Each benchmark runs with 0, 8 or 24 writers; the reference, from the same run, is the
// same calls with no writer at all. Printed per call: own_ms (beside the writers), reference_ms
// and their ratio (1 is as quick as with none).
//
// The same over the headless console's page server, as a browser or a script calls it: 64
// writers of the conversations, or 200 spread over the three local stores, each over its own
// connection (HTTP/1.0 and 1.1 in turn), staying for its answer and asking again after a
// refusal's Retry-After. Beside them each quick call is sampled again and again, each sample on a
// connection of its own: the calls of a store the writers leave alone (for the 200, a command of
// no store), a synchronous command and the page. Printed per call: its slowest sample beside the
// writers (max_ms) and with none (reference_ms), and the samples not answered 200 (not_served);
// of the writes, those answered done (written), refused (refused) and answered done but not
// stored (lost, which must be 0).
//
//   bench/store_writers_bench [--benchmark_filter=/24]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table.hpp"
#include "app/desktop_process.hpp"
#include "app/headless_console.hpp"
#include "context/application_context.hpp"
#include "package_center/state.hpp"
#include "shell/headless.hpp"
#include "sidecars/supervisor.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/test_support/loopback_peer.hpp"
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

// The desktop's dispatcher on `backend`, with a workbench window "main" and its data directory in
// a temporary folder, as the desktop runs its stores; its loop runs on a thread of its own while
// it lives.
class Desktop {
 public:
  explicit Desktop(
      std::unique_ptr<shell::Backend> backend = std::make_unique<shell::HeadlessBackend>()) {
    ::setenv("XDG_DATA_HOME", temp_.path().c_str(), 1);
    auto context = context::build_application_context({});
    shell::App::Builder builder;
    if (context) builder.context = std::move(*context).into_shell_context();
    builder.invoke_handler = desktop::commands::dispatch;
    builder.run_event_handler = desktop::handle_run_event;
    builder.backend = std::move(backend);
    auto running = std::make_shared<std::promise<void>>();
    auto started = running->get_future();
    builder.setup = [running](shell::App&) -> shell::Status {
      running->set_value();
      return {};
    };
    app_.emplace(shell::App::build(std::move(builder)));
    app_->manage(std::make_shared<desktop::DesktopWindows>());
    app_->manage(desktop::package_center::PackageCenterState::new_with_app_data(
        {}, temp_.path() / "com.vexo.desktop"));
    desktop::install_workbench_page_gate(*app_);
    app_->manage(std::make_shared<desktop::SidecarState>(nullptr, std::string(kNodeUrl), "", "",
                                                         std::nullopt, std::nullopt,
                                                         desktop::SidecarTimings{}));
    loop_ = std::thread([this] { (void)app_->run(); });
    ready_ = started.wait_for(60s) == std::future_status::ready &&
             call("new_desktop_window", "{}").value_or(false);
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

// --- Over the page server -------------------------------------------------------------------

// The desktop on the headless console backend, its stores and its window "main" as the desktop
// runs them, called over loopback sockets.
class PageDesktop {
 public:
  PageDesktop()
      : desktop_(std::make_unique<desktop::HeadlessConsoleBackend>(
            [this](std::string_view line) { reported(line); }, desktop::ConsoleAnswers{})) {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, 60s, [this] { return port_ > 0; });
  }

  bool ready() {
    std::scoped_lock lock(mutex_);
    return desktop_.ready() && port_ > 0;
  }

  struct Answer {
    int status = 0;
    std::string body;
    // Seconds to wait before asking again, for a refusal.
    int retry_after = 0;
  };
  // One request on a connection of its own, answered within `limit` or not at all (status 0).
  Answer exchange(std::string_view method, std::string_view target, std::string_view body,
                  std::string_view version, std::chrono::milliseconds limit = 120s) const {
    auto peer = test_support::connect_to(port_);
    if (!peer) return {};
    const auto sent = fmt::format(
        "{} {} {}\r\nHost: 127.0.0.1:{}\r\n{}Content-Length: {}\r\n\r\n{}", method, target, version,
        port_, body.empty() ? "" : "Content-Type: application/json\r\n", body.size(), body);
    if (test_support::push(peer.get(), sent) != sent.size()) return {};
    const auto answer = test_support::receive(peer.get(), limit).bytes;
    Answer got{test_support::status_of(answer),
               answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4))};
    if (answer.contains("\r\nRetry-After: 1\r\n")) got.retry_after = 1;
    return got;
  }
  Answer call(std::string_view command, std::string_view args,
              std::string_view version = "HTTP/1.1") const {
    return exchange("POST", page_ + "__vexo/invoke",
                    fmt::format(R"({{"command":"{}","args":{}}})", command, args), version);
  }
  Answer page() const { return exchange("GET", page_, "", "HTTP/1.1"); }

 private:
  void reported(std::string_view line) {
    constexpr std::string_view kBrowser = "(in a browser: http://127.0.0.1:";
    const auto at = line.find(kBrowser);
    if (!line.starts_with("window opened: main ") || at == std::string_view::npos) return;
    const auto rest = std::string(line.substr(at + kBrowser.size()));
    std::scoped_lock lock(mutex_);
    page_ = rest.substr(rest.find('/'));
    page_.pop_back();
    port_ = std::stoi(rest);
    opened_.notify_all();
  }

  // What the console reports, which the desktop's construction already does.
  std::mutex mutex_;
  std::condition_variable opened_;
  int port_ = 0;
  std::string page_;
  Desktop desktop_;
};

// A write to one of the three local stores, as the page's calls make them.
struct StoreWrite {
  std::string command;
  // The arguments of the `n`th write of writer `i`.
  std::string (*arguments)(int i, int n);
};
const std::vector<StoreWrite> kStoreWrites = {
    {"put_conversation",
     [](int i, int n) {
       return fmt::format(R"({{"record":{{"id":"w{}-{}","scope":"s","title":"T","updatedAt":3,)"
                          R"("json":"{{}}"}},"expectedRevision":0}})",
                          i, n);
     }},
    {"patch_desktop_preferences",
     [](int, int n) {
       return fmt::format(R"({{"patch":{{"kind":"motionMode","value":"{}"}}}})",
                          n % 2 == 0 ? "cinematic" : "quick");
     }},
    {"put_document_recovery",
     [](int i, int n) {
       return fmt::format(R"({{"record":{{"id":"w{}-{}","key":"w{}","json":"{{}}",)"
                          R"("updatedAt":{}}}}})",
                          i, n, i, n + 1);
     }},
};

// `count` writers over the page server, writer `i` writing to store `i % stores`, each staying
// for its answer and asking again after a refusal's Retry-After, until they stop.
class PageWriters {
 public:
  PageWriters(const PageDesktop& desktop, int count, int stores) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, &desktop, i, stores] {
        const auto& write = kStoreWrites[static_cast<std::size_t>(i % stores)];
        const auto version = i % 2 == 0 ? "HTTP/1.1" : "HTTP/1.0";
        for (int n = 0; !stop_.load();) {
          const auto answer = desktop.call(write.command, write.arguments(i, n), version);
          if (answer.status == 200 && answer.body.starts_with(R"({"resolved":true)")) {
            ++written_;
            if (i % stores == 0) ++conversations_;
            ++n;
          } else {
            ++refused_;
            std::this_thread::sleep_for(std::chrono::seconds(std::max(answer.retry_after, 1)));
          }
        }
      });
    }
  }
  ~PageWriters() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  int written() const { return written_; }
  int refused() const { return refused_; }
  // The conversations answered as stored.
  int conversations() const { return conversations_; }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<int> written_ = 0;
  std::atomic<int> refused_ = 0;
  std::atomic<int> conversations_ = 0;
  std::vector<std::thread> threads_;
};

// One quick call the page makes: its name in the figures, and how it is made.
struct QuickCall {
  std::string name;
  std::function<PageDesktop::Answer(const PageDesktop&)> make;
};

// The slowest of `samples` of each call, in milliseconds, with the samples not answered 200.
struct Slowest {
  std::map<std::string, double> max_ms;
  int not_served = 0;
};
Slowest sample(const PageDesktop& desktop, const std::vector<QuickCall>& calls, int samples) {
  Slowest slowest;
  for (int i = 0; i < samples; ++i) {
    for (const auto& call : calls) {
      const auto start = std::chrono::steady_clock::now();
      const auto answer = call.make(desktop);
      const auto took =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
      if (answer.status != 200) ++slowest.not_served;
      auto& max = slowest.max_ms[call.name];
      max = std::max(max, took.count());
    }
    std::this_thread::sleep_for(250ms);
  }
  return slowest;
}

void quick_calls_over_pages(benchmark::State& state, const std::vector<QuickCall>& calls) {
  const int writers_count = static_cast<int>(state.range(0));
  const int stores = static_cast<int>(state.range(1));
  PageDesktop desktop;
  if (!desktop.ready()) return state.SkipWithError("the desktop did not open its window");
  g_fsync_delay_ms = kSlowFsyncMs;
  // Each store's first use makes its directory; the calls are timed in use.
  for (const auto& write : kStoreWrites) (void)desktop.call(write.command, write.arguments(-1, 0));
  const auto reference = sample(desktop, calls, 4);
  Slowest beside;
  int written = 0;
  int refused = 0;
  int conversations = 0;
  {
    PageWriters writers(desktop, writers_count, stores);
    // Long enough for every writer to have its write under way.
    std::this_thread::sleep_for(2s);
    for (auto _ : state) {
      auto slowest = sample(desktop, calls, 4);
      double iteration_ms = 0;
      for (const auto& [name, ms] : slowest.max_ms) {
        beside.max_ms[name] = std::max(beside.max_ms[name], ms);
        iteration_ms = std::max(iteration_ms, ms);
      }
      beside.not_served += slowest.not_served;
      state.SetIterationTime(iteration_ms / 1000);
    }
    writers.stop();
    written = writers.written();
    refused = writers.refused();
    conversations = writers.conversations();
  }
  g_fsync_delay_ms = 0;
  for (const auto& [name, ms] : beside.max_ms) {
    state.counters[name + "_max_ms"] = ms;
    state.counters[name + "_reference_ms"] = reference.max_ms.at(name);
  }
  state.counters["not_served"] = beside.not_served;
  state.counters["written"] = written;
  state.counters["refused"] = refused;
  // The conversations answered stored, and the one each store's first use wrote, are all there.
  const auto listed = desktop.call("list_conversations", R"({"scope":"s"})");
  const auto summaries = json::parse(listed.body);
  const json::Value* value = summaries ? summaries->find("value") : nullptr;
  const auto stored = value && value->is_array() ? static_cast<int>(value->as_array().size()) : -1;
  state.counters["lost"] = conversations + 1 - stored;
}

void BM_QuickCallsOverPagesBesideSlowWriters(benchmark::State& state) {
  // With one store written, a call of another store; with all three, a command of none.
  const bool all_stores = state.range(1) == 3;
  std::vector<QuickCall> calls = {
      {"page", [](const PageDesktop& desktop) { return desktop.page(); }},
      {"sync",
       [](const PageDesktop& desktop) { return desktop.call("latest_code_registry_job", "{}"); }},
      {"publications",
       [](const PageDesktop& desktop) { return desktop.call("list_code_publications", "{}"); }},
  };
  if (!all_stores) {
    calls.push_back({"preferences", [](const PageDesktop& desktop) {
                       return desktop.call("read_desktop_preferences", "{}", "HTTP/1.0");
                     }});
    calls.push_back({"recovery", [](const PageDesktop& desktop) {
                       return desktop.call("read_document_recovery", R"({"key":"doc"})");
                     }});
  }
  quick_calls_over_pages(state, calls);
}

BENCHMARK(BM_QuickCallsOverPagesBesideSlowWriters)
    ->Args({0, 1})
    ->Args({64, 1})
    ->Args({200, 3})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
