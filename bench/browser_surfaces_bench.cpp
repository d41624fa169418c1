// Browser surfaces with real webviews (under Xvfb when there is no display): a child webview
// opened through the shell until its page has loaded, against a bare WebKitWebView of our own
// with an ephemeral context loading the same loopback page, alternating, one after the other
// in the same main loop. Figures: both medians and their ratio. Then "address" automation calls
// per second against the shell's own evaluation of a constant in the same surface. Then presents
// per second: a pane shown and hidden in turn through the dispatcher on the headless shell. Last,
// the time of one whole self-test run, the surface run and the front-end join run: the real
// executable on the gtk shell against the fixture stand-in, from its start to its exit.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "browser/surfaces.hpp"
#include "app/command_table.hpp"
#include "context/application_context.hpp"
#include "context/configuration.hpp"
#include "windows/window_registry.hpp"
#include "app/desktop_process.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/xvfb_reexec.hpp"
#include "shell/headless.hpp"
#include "sidecars/supervisor.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/test_support/browser_fixture.hpp"
#include "vexo/test_support/serving.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "vexo/test_support/build_paths.hpp"

namespace {

using namespace vexo;
using Clock = std::chrono::steady_clock;

// Each round loads one bare view and then one surface, so both medians rest on ten samples.
constexpr int kRounds = 10;

// Sorts its own copy. With an even count it takes the upper of the two middle values: for ten
// samples, index 5, the sixth smallest. No samples give 0, which the ratio's guard then catches.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  return values[values.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// An application on the gtk backend with the desktop's own context.
std::expected<shell::App::Builder, std::string> gtk_builder() {
  auto context = context::build_application_context({});
  if (!context) return std::unexpected(context.error());
  shell::App::Builder builder;
  builder.backend =
      shell::gtk::make_gtk_backend({.content_security_policy = context::content_security_policy()});
  // Consumes the context, so nothing may read `context` after this.
  builder.context = std::move(*context).into_shell_context();
  return builder;
}

// One loopback page for the webviews to load, served until the object goes.
class PageServer {
 public:
  PageServer() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><html><head><title>bench</title></head><body><p>bench page</p></body>"
          "</html>",
          "text/html");
    });
    // The port is bound before the serving thread starts, since the system picks it and `url_`
    // needs the number.
    int port = server_.bind_to_any_port("127.0.0.1");
    serving_ = test_support::serve_in_background(server_);
    url_ = "http://127.0.0.1:" + std::to_string(port) + "/";
  }
  ~PageServer() {
    // stop() makes the serving loop return; without it the join would wait forever, and a thread
    // destroyed unjoined ends the process.
    server_.stop();
    serving_.join();
  }
  const std::string& url() const { return url_; }

 private:
  httplib::Server server_;
  std::thread serving_;
  std::string url_;
};

// A bare view in a window of its own; `done` runs when its page has finished loading.
void load_bare(const std::string& url, std::function<void(double)> done) {
  // Lives on the heap because load_bare returns long before the page has loaded; the signal
  // handler below frees it.
  struct Bare {
    GtkWidget* window;
    Clock::time_point started;
    std::function<void(double)> done;
  };
  // Braced initializers run left to right, so the clock starts after the window exists but before
  // the context and the view do: creating those two is part of the bare figure.
  auto* bare = new Bare{gtk_window_new(GTK_WINDOW_TOPLEVEL), Clock::now(), std::move(done)};
  auto* context = webkit_web_context_new_ephemeral();
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  // The view holds its own reference to the context, so this one can go.
  g_object_unref(context);
  gtk_window_set_default_size(GTK_WINDOW(bare->window), 300, 200);
  gtk_container_add(GTK_CONTAINER(bare->window), GTK_WIDGET(view));
  gtk_widget_show_all(bare->window);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, Bare* bare) {
                     // The signal also fires when a load starts and when it commits; only the
                     // finish counts.
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     auto elapsed = ms_since(bare->started);
                     // The time is already taken, so the teardown is not measured. The callback is
                     // moved out first because `bare` is deleted before it runs, and it starts the
                     // surface half of the round.
                     auto done = std::move(bare->done);
                     gtk_widget_destroy(bare->window);
                     delete bare;
                     done(elapsed);
                   }),
                   bare);
  // Loading starts only after the handler is connected, so the finish cannot be missed.
  webkit_web_view_load_uri(view, url.c_str());
}

// Shared by the callbacks of all rounds and by the benchmark, which reads the samples after the
// main loop has ended.
struct Rounds {
  shell::App app;
  std::string url;
  std::vector<double> bare;
  std::vector<double> surface;
  int round = 0;
};

// Runs on the main loop and never waits: each half of a round starts from the load callback of the
// half before it. After the tenth round it ends the loop with code 0, which the benchmark takes as
// success.
void next_round(std::shared_ptr<Rounds> rounds) {
  if (rounds->round == kRounds) {
    rounds->app.exit(0);
    return;
  }
  load_bare(rounds->url, [rounds](double bare_ms) {
    rounds->bare.push_back(bare_ms);
    shell::ChildWebviewOptions options;
    // A new label for each round, "vexo-browser-bench-0" to "vexo-browser-bench-9".
    options.label = "vexo-browser-bench-" + std::to_string(rounds->round);
    options.url = rounds->url;
    // Incognito and 300 by 200, to match the bare view's ephemeral context and window size.
    options.incognito = true;
    options.position = {0, 0};
    options.size = {300, 200};
    options.on_navigation = [](std::string_view) { return true; };
    // Started just before the webview is created, so creation is measured here as it is for the
    // bare view. The label is copied because `options` is moved away below.
    auto started = Clock::now();
    auto label = options.label;
    options.on_load = [rounds, started, label](std::string_view, bool finished) {
      // Called for the start of a load as well; only the finish is a sample.
      if (!finished) return;
      rounds->surface.push_back(ms_since(started));
      ++rounds->round;
      // Closed and the next round begun outside WebKit's signal.
      (void)rounds->app.run_on_main_thread([rounds, label] {
        (void)rounds->app.backend().close_webview(label);
        // Comes after the close, so one round's surface is not left open while the next round is
        // timed.
        next_round(rounds);
      });
    };
    // Without a webview no load callback would ever come and the loop would run on, so the run
    // ends here with a code that the benchmark reports as an error.
    if (auto made = rounds->app.backend().create_child_webview("main", std::move(options)); !made) {
      rounds->app.exit(2);
    }
  });
}

void BM_SurfaceOpenUntilLoadedAgainstABareWebView(benchmark::State& state) {
  if (!gtk_init_check(nullptr, nullptr)) {
    state.SkipWithError("no display");
    return;
  }
  PageServer server;
  const auto& url = server.url();

  double bare_ms = 0;
  double surface_ms = 0;
  for (auto _ : state) {
    auto made = gtk_builder();
    if (!made) {
      state.SkipWithError(made.error().c_str());
      break;
    }
    auto& builder = *made;
    std::shared_ptr<Rounds> rounds;
    builder.setup = [&](shell::App& app) -> shell::Status {
      shell::WindowOptions window;
      window.label = "main";
      // The window itself loads nothing from the page server; only the views under test do.
      window.url = "about:blank";
      window.width = 800;
      window.height = 600;
      if (auto made = app.create_window(window); !made) return made;
      // Assigned through the reference capture, so the benchmark still holds the samples once the
      // loop has returned.
      rounds = std::make_shared<Rounds>(Rounds{app, url, {}, {}, 0});
      next_round(rounds);
      return {};
    };
    auto app = shell::App::build(std::move(builder));
    auto code = app.run();
    // `rounds` stays null when the set-up stopped before its first round.
    if (code != 0 || !rounds) {
      state.SkipWithError("the rounds did not complete");
      break;
    }
    bare_ms = median(rounds->bare);
    surface_ms = median(rounds->surface);
    // Manual time is in seconds: a median of 120 ms is set as 0.12.
    state.SetIterationTime(surface_ms / 1000);
  }
  state.counters["bare_ms"] = bare_ms;
  state.counters["surface_ms"] = surface_ms;
  state.counters["ratio"] = bare_ms > 0 ? surface_ms / bare_ms : 0;
}
// One iteration is enough, as it already holds all ten rounds.
BENCHMARK(BM_SurfaceOpenUntilLoadedAgainstABareWebView)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// "address" calls through the automation body against the shell's bare evaluation of a constant
// in the same surface, one block after the other, both waited for from one driving thread.
void BM_AddressCallsAgainstTheShellsEvaluate(benchmark::State& state) {
  if (!gtk_init_check(nullptr, nullptr)) {
    state.SkipWithError("no display");
    return;
  }
  PageServer server;
  const auto& url = server.url();
  // Set before the application is built, so its data goes to a temporary folder and not to the
  // user's own.
  test_support::TempDir data{"browser-calls-bench"};
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);

  constexpr int kCalls = 200;
  double calls_per_second = 0;
  double evaluations_per_second = 0;
  // The driving thread writes this and both rates; they are read only after it is joined, so no
  // lock is needed.
  std::string failure;
  for (auto _ : state) {
    auto made = gtk_builder();
    if (!made) {
      state.SkipWithError(made.error().c_str());
      break;
    }
    auto& builder = *made;
    std::thread driver;
    builder.setup = [&](shell::App& app) -> shell::Status {
      shell::WindowOptions window;
      window.label = "main";
      window.url = "about:blank";
      if (auto made = app.create_window(window); !made) return made;
      // The calls block on futures, so they need a thread of their own: the main loop must stay
      // free to answer them. The application and the URL are copied; the results are references to
      // locals that outlive the join.
      driver = std::thread([app, url, &calls_per_second, &evaluations_per_second, &failure] {
        namespace bs = desktop::browser_surfaces;
        // Starts the coroutine on the application's runtime and blocks this thread until its
        // result is there.
        auto run = [&](auto awaitable) {
          return asio::co_spawn(app.runtime(), std::move(awaitable), asio::use_future).get();
        };
        // The page's own calls, each taking its turn on the registry as a call without a caller.
        shell::IpcCall own;
        own.command = "call_browser_surface";
        auto opened = run(bs::open_browser_surface_inner(app, own, "main", "main", url, "bench",
                                                         true, {0, 0, 300, 200}, std::nullopt));
        // The parsed arguments are dereferenced unchecked, so `args` has to be valid JSON.
        auto call = [&](std::string method, std::string args) {
          return run(bs::run_browser_call(
              app, own,
              bs::BrowserCall{"main", "main", "bench", std::move(method), *json::parse(args)}));
        };
        // Waits up to ten seconds for the page, so that its loading does not fall into the first
        // timed call.
        auto loaded = call("waitForLoad", R"({"timeoutMs":10000})");
        if (!opened || !loaded) {
          failure = opened ? loaded.error() : opened.error();
          app.exit(2);
          return;
        }
        // The shell addresses a webview by its label, while the automation calls go by the session
        // id, "bench".
        auto label = *bs::owned_session_label("main", "bench");
        auto started = Clock::now();
        for (int i = 0; i < kCalls; ++i) {
          // A failed call does not stop the loop, but it marks the whole run as failed, so its
          // rate is not taken as a result.
          if (!call("address", R"({"plane":"page","field":"title"})")) failure = "address failed";
        }
        // 200 calls in 500 ms make 400 per second. The calls run one at a time, so this is the
        // inverse of the mean latency.
        calls_per_second = kCalls / (ms_since(started) / 1000);
        started = Clock::now();
        for (int i = 0; i < kCalls; ++i) {
          // The posted closure and its callback refer to this promise on the stack; the wait below
          // keeps it alive until the answer arrives, and keeps the evaluations one at a time too.
          std::promise<void> answered;
          (void)app.run_on_main_thread([&] {
            (void)app.backend().evaluate_script(label, "1", [&](auto) { answered.set_value(); });
          });
          answered.get_future().wait();
        }
        evaluations_per_second = kCalls / (ms_since(started) / 1000);
        app.exit(0);
      });
      return {};
    };
    auto app = shell::App::build(std::move(builder));
    auto code = app.run();
    // The thread exists only if the set-up got as far as starting it, and joining an empty one
    // would throw. It must be joined before it leaves scope.
    if (driver.joinable()) driver.join();
    if (code != 0 || !failure.empty()) {
      state.SkipWithError(failure.empty() ? "the calls did not complete" : failure.c_str());
      break;
    }
    // Gives back the seconds that the address calls took: 200 calls at 400 per second are 0.5 s.
    state.SetIterationTime(kCalls / calls_per_second);
  }
  state.counters["address_calls_per_second"] = calls_per_second;
  state.counters["shell_evaluations_per_second"] = evaluations_per_second;
  state.counters["ratio"] =
      evaluations_per_second > 0 ? calls_per_second / evaluations_per_second : 0;
}
BENCHMARK(BM_AddressCallsAgainstTheShellsEvaluate)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A desktop on the headless shell with window "main" from the window registry.
class HeadlessDesktop {
 public:
  HeadlessDesktop() {
    // The registry is the process's; each run starts from an empty one.
    if (auto locked = desktop::browser_surfaces::try_lock_session_registry()) {
      **locked = desktop::browser_surfaces::BrowserSessionRegistry{};
    }
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    auto backend = std::make_unique<shell::HeadlessBackend>();
    // Taken before the builder receives ownership; the pointer serves only to wait for the loop to
    // start.
    backend_ = backend.get();
    auto context = context::build_application_context({});
    if (!context) throw std::runtime_error(context.error());
    shell::App::Builder builder;
    builder.backend = std::move(backend);
    builder.context = std::move(*context).into_shell_context();
    builder.invoke_handler = desktop::commands::dispatch;
    builder.run_event_handler = desktop::handle_run_event;
    app_.emplace(shell::App::build(std::move(builder)));
    // Both states are in place before the loop starts, hence before any command can ask for them.
    app_->manage(std::make_shared<desktop::DesktopWindows>());
    app_->manage(std::make_shared<desktop::SidecarState>(nullptr, std::string(kNode), "", "",
                                                         std::nullopt, std::nullopt,
                                                         desktop::SidecarTimings{}));
    // run() blocks until exit(), so it gets its own thread; the wait below holds the first command
    // back until the loop is running.
    loop_ = std::thread([this] { app_->run(); });
    (void)backend_->wait_until([](const auto& backend) { return backend.running(); });
    // A value from invoke() is a refusal, so a true condition means failure.
    if (invoke("new_desktop_window", "{}")) throw std::runtime_error("no window");
  }
  ~HeadlessDesktop() {
    // Ends run() on the other thread, so the join can return; only then are the application and
    // its data folder destroyed.
    app_->exit(0);
    loop_.join();
  }

  // The refusal's JSON text, or nothing when the command resolved.
  std::optional<std::string> invoke(std::string command, std::string arguments) {
    // Shared with the responder, so the promise lives as long as anything can still answer it.
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = answer->get_future();
    shell::IpcCall call;
    call.command = std::move(command);
    // Text that does not parse becomes a null value, and the command itself has to judge it.
    call.arguments = json::parse(arguments).value_or(json::Value());
    call.webview_label = "main";
    call.window_label = "main";
    // The call poses as a page under the same address that the sidecar state was given.
    call.origin = shell::PageOrigin::remote_page(std::string(kNode) + "/index.html");
    call.responder = std::make_shared<shell::Responder>([answer](bool ok, std::string json) {
      answer->set_value(ok ? std::nullopt : std::optional(std::move(json)));
    });
    app_->handle_ipc(std::move(call));
    // Blocks until the command answers, so it must not be called from the loop's own thread.
    return future.get();
  }

 private:
  static constexpr std::string_view kNode = "http://127.0.0.1:4815";
  test_support::TempDir data_{"browser-surfaces-bench"};
  shell::HeadlessBackend* backend_ = nullptr;
  std::optional<shell::App> app_;
  std::thread loop_;
};

void BM_PresentsThroughTheDispatcher(benchmark::State& state) {
  HeadlessDesktop desktop;
  if (desktop.invoke(
          "open_browser_pane",
          R"({"request":{"sessionId":"p","mountId":"m","mountOrder":1,"url":"https://example.com/","incognito":true,"bounds":{"x":0,"y":0,"width":10,"height":10}}})")) {
    state.SkipWithError("the pane did not open");
    return;
  }
  // Grows by one with each present. Odd numbers show the pane and even ones hide it, and the width
  // differs from the one before: 1 gives visible at 41, 2 hidden at 42, 7 visible at 40.
  std::uint64_t sequence = 0;
  for (auto _ : state) {
    ++sequence;
    auto request = fmt::format(
        R"({{"request":{{"sessionId":"p","mountId":"m","mountOrder":1,"sequence":{},"visible":{},"bounds":[0,0,{},50]}}}})",
        sequence, sequence % 2 == 1, 40 + sequence % 7);
    if (auto refused = desktop.invoke("present_browser_pane", request)) {
      state.SkipWithError(refused->c_str());
      return;
    }
  }
  state.counters["presents_per_second"] =
      benchmark::Counter(static_cast<double>(sequence), benchmark::Counter::kIsRate);
}
// Wall time, since this thread mostly sleeps while the loop's thread does the work; the rate
// counter is divided by the same clock.
BENCHMARK(BM_PresentsThroughTheDispatcher)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_WholeSelfTestRun(benchmark::State& state) {
  test_support::BrowserFixture fixture(vexo::test_support::browser_fixture().string());
  if (fixture.origin().empty()) {
    state.SkipWithError("the fixture stand-in did not start");
    return;
  }
  test_support::TempDir dir("bench-self-test");
  // 0: the surface run; 1: the front-end join run.
  const bool frontend_join = state.range(0) != 0;
  int run = 0;
  for (auto _ : state) {
    // A new name for each run, so evidence from an earlier run is never in the way. The data and
    // cache folders, in contrast, are shared by the runs of one variant.
    auto evidence = dir.path() / fmt::format("evidence-{}.json", ++run);
    auto config = dir.path() / "config.json";
    // The file is closed at the end of this statement, before the program that reads it starts.
    // The front-end join variant adds a third member, "frontendJoin":true, after the path.
    std::ofstream(config) << fmt::format(R"({{"origin":"{}","evidencePath":"{}"{}}})",
                                         fixture.origin(), evidence.string(),
                                         frontend_join ? R"(,"frontendJoin":true)" : "");
    Command command(vexo::test_support::desktop_executable().string());
    command.set_env("VEXO_BROWSER_SURFACE_QA_CONFIG", config.string())
        .set_env("VEXO_SHELL_BACKEND", "gtk")
        .set_env("XDG_DATA_HOME", (dir.path() / "data").string())
        .set_env("XDG_CACHE_HOME", (dir.path() / "cache").string());
    command.stderr_mode = Stdio::Null;
    // Taken before the spawn, so starting the process is part of the figure.
    auto start = Clock::now();
    auto desktop = spawn(command);
    // Also taken when the program could not be started, hence the check before terminate(). A run
    // still going after four minutes is ended, with five seconds allowed for it.
    if (!desktop || !desktop->wait_for(std::chrono::minutes(4))) {
      if (desktop) (void)desktop->terminate(std::chrono::seconds(5));
      state.SkipWithError("the self-test run did not end");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!desktop->status()->success()) {
      state.SkipWithError(("the self-test run failed: " + desktop->status()->text()).c_str());
      return;
    }
  }
}
// Each of the two variants runs three times, timed by the manual clock, because the work is done
// in a child process.
BENCHMARK(BM_WholeSelfTestRun)
    ->ArgName("frontendJoin")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Comes first, before Initialize() strips its flags from argv, so that a second start under Xvfb
  // gets the full command line.
  vexo::shell::gtk::rerun_under_xvfb(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
