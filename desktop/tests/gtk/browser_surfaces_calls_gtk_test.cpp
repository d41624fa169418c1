// The automation calls on the gtk shell: one real child webview over the fixture stand-in's
// pages, driven through the command body the front end reaches. Each call of a table runs in
// order on the same page, so the table reads as a session: every method with its arguments and
// what it answers, the waits at "timeoutMs" 0 and at their expiry, the native history, and one
// exclusive call at a time beside the readers. And a surface whose web process dies under it:
// the end is reported, calls meanwhile are refused with what became of the page, and the page
// loads again, once; when its new process dies again at once, or the application ended it, the
// page stays stopped until the front end reloads it.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <set>

#include "../browser_surfaces_desktop.hpp"
#include "browser/surfaces.hpp"
#include "commands/dispatch.hpp"
#include "context/application_context.hpp"
#include "context/configuration.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/tests/gtk_test_support.hpp"
#include "shell/gtk/tests/web_processes.hpp"
#include "vexo/test_support/browser_fixture.hpp"
#include "vexo/test_support/build_paths.hpp"

namespace vexo::desktop::browser_surfaces {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;

constexpr std::string_view kSession = "gtk-calls";

std::string with_origin(std::string_view text, const std::string& origin) {
  std::string out(text);
  constexpr std::string_view kMark = "{origin}";
  for (auto at = out.find(kMark); at != std::string::npos; at = out.find(kMark, at)) {
    out.replace(at, kMark.size(), origin);
    at += origin.size();
  }
  return out;
}

// One call of a table. `pick` names the members of the answer that are compared, as
// dot-separated paths ("page.title", "0.tag"); several, comma-separated, are compared as an object
// keyed by path; empty compares the whole answer. A rejection is compared by its text.
struct Step {
  std::string_view method;
  std::string_view args;  // JSON text; empty sends no arguments at all
  std::string_view pick;
  bool resolved = true;
  std::string_view expected;  // JSON text of the picked value, or the error text
};

json::Value at_path(const json::Value& value, std::string_view path) {
  const json::Value* current = &value;
  while (current && !path.empty()) {
    auto dot = path.find('.');
    auto key = path.substr(0, dot);
    if (current->is_array()) {
      std::size_t index = std::stoul(std::string(key));
      const auto& items = current->as_array();
      current = index < items.size() ? &items[index] : nullptr;
    } else {
      current = current->find(key);
    }
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return current ? *current : json::Value();
}

json::Value picked(const json::Value& value, std::string_view pick) {
  if (pick.empty()) return value;
  if (pick.find(',') == std::string_view::npos) return at_path(value, pick);
  json::Value out{json::Object{}};
  while (!pick.empty()) {
    auto comma = pick.find(',');
    auto path = pick.substr(0, comma);
    out.set(std::string(path), at_path(value, path));
    pick = comma == std::string_view::npos ? std::string_view() : pick.substr(comma + 1);
  }
  return out;
}

awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto waiting = timer.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
}

// One call through the command body, as the owner window's page makes it.
awaitable<Outcome<json::Value>> call(shell::App app, std::string method,
                                     json::Value args = json::Value(json::Object{})) {
  shell::IpcCall request;
  request.command = "call_browser_surface";
  request.window_label = "main";
  request.webview_label = "main";
  commands::Invocation invocation(app, std::move(request));
  CallBrowserSurfaceArgs call_args{std::string(kSession), std::move(method), std::move(args)};
  auto calling = call_browser_surface(call_args, invocation);
  co_return co_await std::move(calling);
}

// Objects are compared with their members in byte order of their keys: the order in which an
// evaluated script's object reaches the shell is WebKit's.
Answer resolved(json::Value value) {
  json::sort_keys(value);
  return {true, json::write_compact(value)};
}

Answer answer_of(const Outcome<json::Value>& outcome, std::string_view pick) {
  if (!outcome) return rejected(outcome.error());
  return resolved(picked(*outcome, pick));
}

// What a step expected and what it got, with the step named for the failure message.
struct Observed {
  std::string step;
  Answer expected;
  Answer got;
};

awaitable<std::vector<Observed>> run_steps(shell::App app, std::span<const Step> steps,
                                           std::string origin) {
  std::vector<Observed> out;
  for (const auto& step : steps) {
    json::Value args;
    if (!step.args.empty()) {
      auto parsed = json::parse(with_origin(step.args, origin));
      EXPECT_TRUE(parsed) << step.args;
      if (parsed) args = std::move(*parsed);
    }
    auto calling = call(app, std::string(step.method), std::move(args));
    auto outcome = co_await std::move(calling);
    auto expected = with_origin(step.expected, origin);
    out.push_back({fmt::format("{} {}", step.method, step.args),
                   step.resolved ? resolved(*json::parse(expected)) : rejected(expected),
                   answer_of(outcome, step.pick)});
  }
  co_return out;
}

// A gtk desktop whose window "main" holds one browser surface on the fixture's start page, with
// `drive` run as a task of its runtime once the page has loaded; the application ends when the
// task does, or after a minute.
class GtkSurfaceCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!shell::gtk::display_available()) GTEST_SKIP() << "no display and no xvfb-run";
    ASSERT_FALSE(fixture_.origin().empty());
    // The registry is the process's; each test starts from an empty one.
    if (auto locked = try_lock_session_registry()) **locked = BrowserSessionRegistry{};
  }

  template <class Drive>
  void run(Drive drive) {
    surface_opened_ = false;
    auto context = context::build_application_context({});
    ASSERT_TRUE(context);
    shell::App::Builder builder;
    builder.backend = shell::gtk::make_gtk_backend(
        {.content_security_policy = context::content_security_policy()});
    builder.context = std::move(*context).into_shell_context();
    std::string start = origin() + "/start";
    builder.setup = [this, start, owner = origin() + "/final",
                     drive](shell::App& app) -> shell::Status {
      shell::WindowOptions window;
      window.label = "main";
      window.url = owner;
      window.width = 1024;
      window.height = 768;
      // The surface opens once the window's page has come in, so that the web processes
      // started after that are the surface's.
      window.on_page_load = [this, app, start, drive](std::string_view) {
        if (std::exchange(surface_opened_, true)) return;
        before_surface_ = shell::gtk::web_processes();
        asio::co_spawn(app.runtime(), open_and_drive(app, start, drive), asio::detached);
      };
      return app.create_window(window);
    };
    EXPECT_EQ(shell::gtk::run_with_deadline(shell::App::build(std::move(builder))), 0)
        << "the calls did not end within the run's deadline";
  }

  template <class Drive>
  static awaitable<void> open_and_drive(shell::App app, std::string start, Drive drive) {
    shell::IpcCall own;
    own.command = "open_browser_surface";
    auto opening =
        open_browser_surface_inner(app, own, "main", "main", start, std::string(kSession), true,
                                   BrowserSurfaceBounds{0, 0, 800, 600}, std::nullopt);
    auto opened = co_await std::move(opening);
    EXPECT_TRUE(opened) << error_of(opened);
    if (opened) {
      auto loading = call(app, "waitForLoad",
                          json::Value(json::Object{{"url", json::Value(start)},
                                                   {"timeoutMs", json::Value(10'000)}}));
      auto loaded = co_await std::move(loading);
      EXPECT_TRUE(loaded) << error_of(loaded);
      if (loaded) {
        auto driving = drive(app);
        co_await std::move(driving);
      }
    }
    app.exit(0);
  }

  // The run, with what the backend reported about web processes on standard error.
  template <class Drive>
  std::vector<std::string> run_and_read_reports(Drive drive) {
    shell::gtk::StderrCapture capture;
    run(drive);
    return shell::gtk::lines_after(capture.finish(), shell::gtk::kWebProcessEndedReport);
  }

  // Runs the steps in order and compares each answer once the application has ended.
  void run_table(std::span<const Step> steps) {
    std::vector<Observed> observed;
    run([&observed, steps, origin = origin()](shell::App app) -> awaitable<void> {
      auto running = run_steps(app, steps, origin);
      observed = co_await std::move(running);
    });
    ASSERT_EQ(observed.size(), steps.size());
    for (const auto& step : observed) EXPECT_EQ(step.got, step.expected) << step.step;
  }

  // Without the trailing slash: the tables write "{origin}/start".
  std::string origin() const {
    const auto& origin = fixture_.origin();
    return origin.substr(0, origin.size() - 1);
  }

  // The web processes alive when the surface was opened (main thread).
  std::set<pid_t> before_surface_;

 private:
  bool surface_opened_ = false;
  test_support::BrowserFixture fixture_{test_support::browser_fixture().string()};
};

constexpr Step kEveryMethod[] = {
    // Reads of the page as loaded; absent arguments are the empty object.
    {"pageState", "", "url,title,readyState,canGoBack,canGoForward", true,
     R"({"url":"{origin}/start","title":"Vexo Browser Surface Fixture","readyState":"complete",)"
     R"("canGoBack":false,"canGoForward":false})"},
    {"address", R"({"plane":"page","field":"title"})", "", true,
     R"("Vexo Browser Surface Fixture")"},
    {"address", R"({"plane":"page","field":"url"})", "", true, R"("{origin}/start")"},
    {"address", R"({"plane":"page","field":"readyState"})", "", true, R"("complete")"},
    {"address", R"({"plane":"dom","selector":"[data-testid='heading']"})", "tag,text", true,
     R"({"tag":"h1","text":"Browser surface fixture"})"},
    {"address", R"({"plane":"dom","selector":"option","all":true})", "0.text,1.text", true,
     R"({"0.text":"alpha","1.text":"beta"})"},
    {"address", R"({"plane":"dom","selector":"#secret-input"})", "value,attributes.value", true,
     R"({"value":null,"attributes.value":null})"},
    {"address", R"({"plane":"computed","selector":"#dynamic-marker","properties":["display"]})", "",
     true, R"({"display":"none"})"},
    {"address", R"({"plane":"storage","area":"local","key":"gtk-key"})", "", true, "null"},
    {"count", R"({"selector":"option"})", "", true, "2"},
    {"isVisible", R"({"selector":"#dynamic-marker"})", "", true, "false"},
    {"queryState", R"({"selector":"#dynamic-marker"})", "attached,visible,element.tag", true,
     R"({"attached":true,"visible":false,"element.tag":"p"})"},
    {"revision", R"({"includeStorage":true})", "tracksStorage", true, "true"},
    // Element actions wait for their target, act once and answer what the page did.
    {"click", R"({"selector":"#mutate-button"})", "", true, "true"},
    {"waitForSelector", R"({"selector":"#dynamic-marker","state":"visible"})", "text", true,
     R"("dynamic content")"},
    {"isVisible", R"({"selector":"#dynamic-marker"})", "", true, "true"},
    {"focus", R"({"selector":"#name-input"})", "", true, "true"},
    {"fill", R"({"selector":"#name-input","value":"Grace"})", "", true, "true"},
    {"press", R"({"key":"a","selector":"#name-input"})", "", true, "true"},
    {"press", R"({"key":"Tab"})", "", true, "true"},
    {"hover", R"({"selector":"#submit-button"})", "", true, "true"},
    {"scrollIntoView", R"({"selector":"#popup-link"})", "", true, "true"},
    {"check", R"({"selector":"#enabled-input"})", "", true, "true"},
    {"uncheck", R"({"selector":"#enabled-input"})", "", true, "true"},
    {"check", R"({"selector":"#enabled-input"})", "", true, "true"},
    {"selectOption", R"({"selector":"#mode-select","values":["beta"]})", "", true, R"(["beta"])"},
    {"selectOption", R"({"selector":"#mode-select","values":["gamma"]})", "", false,
     "select option value was not found: gamma"},
    {"click", R"({"selector":"#submit-button"})", "", true, "true"},
    {"address", R"({"plane":"dom","selector":"#result"})", "text", true,
     R"("{\"name\":\"Grace\",\"enabled\":true,\"mode\":\"beta\"}")"},
    // Storage, read back through the address and the snapshot.
    {"storageSet", R"({"area":"local","key":"gtk-key","value":"kept"})", "", true, "null"},
    {"storageSet", R"({"area":"session","key":"gtk-key","value":""})", "", true, "null"},
    {"address", R"({"plane":"storage","area":"local","key":"gtk-key"})", "", true, R"("kept")"},
    {"snapshot", R"({"includeStorage":true})",
     "schemaVersion,page.title,storage.local.gtk-key,storage.session.gtk-key", true,
     R"({"schemaVersion":1,"page.title":"Vexo Browser Surface Fixture",)"
     R"("storage.local.gtk-key":"kept","storage.session.gtk-key":""})"},
    {"snapshot", "", "storage", true, R"({"local":{},"session":{}})"},
    {"storageRemove", R"({"area":"local","key":"gtk-key"})", "", true, "null"},
    {"address", R"({"plane":"storage","area":"local","key":"gtk-key"})", "", true, "null"},
    // History, as the native view reports it beside the page's state.
    {"click", R"({"selector":"#history-button"})", "", true, "true"},
    {"pageState", "{}", "url,canGoBack,canGoForward", true,
     R"({"url":"{origin}/start#state-1","canGoBack":true,"canGoForward":false})"},
    {"back", "{}", "", true, "null"},
    {"waitForLoad", R"({"afterUrl":"{origin}/start#state-1"})", "url,canGoBack", true,
     R"({"url":"{origin}/start","canGoBack":null})"},
    {"pageState", "{}", "canGoBack,canGoForward", true,
     R"({"canGoBack":false,"canGoForward":true})"},
    {"forward", "{}", "", true, "null"},
    {"waitForLoad", R"({"url":"{origin}/start#state-1","readyState":"interactive"})", "url", true,
     R"("{origin}/start#state-1")"},
    {"pageState", "{}", "canGoBack,canGoForward", true,
     R"({"canGoBack":true,"canGoForward":false})"},
    // Refusals on the real page.
    {"nope", "{}", "", false, "browser automation method is not supported"},
    {"click", R"({"selector":"#mutate-button","timeoutMs":30001})", "", false,
     "browser automation timeout must not exceed 30000 ms"},
};

TEST_F(GtkSurfaceCalls, EveryMethodAnswersOnTheFixturePage) {
  run_table(kEveryMethod);
}

constexpr Step kWaits[] = {
    // At 0 each wait queries once: met at once, or refused with its time-out text.
    {"waitForSelector", R"({"selector":"#mutate-button","timeoutMs":0})", "tag", true,
     R"("button")"},
    {"waitForSelector", R"({"selector":"#dynamic-marker","state":"hidden","timeoutMs":0})", "tag",
     true, R"("p")"},
    {"waitForSelector", R"({"selector":"#missing","state":"detached","timeoutMs":0})", "", true,
     "null"},
    {"waitForSelector", R"({"selector":"#missing","timeoutMs":0})", "", false,
     "timed out after 0 ms waiting for selector '#missing' to become visible"},
    {"click", R"({"selector":"#dynamic-marker","timeoutMs":0})", "", false,
     "timed out after 0 ms waiting for selector '#dynamic-marker' to become visible and enabled "
     "for click"},
    {"fill", R"({"selector":"h1","value":"x","timeoutMs":0})", "", false,
     "timed out after 0 ms waiting for selector 'h1' to become visible, enabled, and editable for "
     "fill"},
    {"waitForLoad", R"({"readyState":"interactive","timeoutMs":0})", "readyState", true,
     R"("complete")"},
    {"waitForLoad", R"({"url":"{origin}/final","timeoutMs":0})", "", false,
     "timed out after 0 ms waiting for page at '{origin}/final' to become complete"},
    {"waitForLoad", R"({"afterUrl":"{origin}/start","timeoutMs":0})", "", false,
     "timed out after 0 ms waiting for page to become complete after navigation"},
    // At expiry: polled until the time-out, then refused the same way.
    {"waitForSelector", R"({"selector":"#missing","state":"attached","timeoutMs":300})", "", false,
     "timed out after 300 ms waiting for selector '#missing' to become attached"},
    {"hover", R"({"selector":"#missing","timeoutMs":300})", "", false,
     "timed out after 300 ms waiting for selector '#missing' to become visible for hover"},
    {"waitForLoad", R"({"afterUrl":"{origin}/start","timeoutMs":300})", "", false,
     "timed out after 300 ms waiting for page to become complete after navigation"},
    // A wait that is met on its way: the marker shows after the click.
    {"click", R"({"selector":"#mutate-button","timeoutMs":0})", "", true, "true"},
    {"waitForSelector", R"({"selector":"#dynamic-marker","timeoutMs":300})", "text", true,
     R"("dynamic content")"},
};

TEST_F(GtkSurfaceCalls, WaitsQueryOnceAtZeroAndEndAtTheirTimeout) {
  run_table(kWaits);
}

// A reload of the same address is a navigation by its new time origin, though not by its URL.
// The origin is a wall-clock time in whole milliseconds, and the wall clock may step back: the
// new page's origin differs from the old one, which need not make it later.
TEST_F(GtkSurfaceCalls, AReloadIsSeenThroughTheTimeOrigin) {
  std::vector<Answer> answers;
  run([&answers, start = origin() + "/start"](shell::App app) -> awaitable<void> {
    auto asking = call(app, "pageState");
    auto before = co_await std::move(asking);
    EXPECT_TRUE(before) << error_of(before);
    auto origin = before ? at_path(*before, "timeOrigin") : json::Value();
    if (!origin.is_number()) co_return;
    auto reloading = call(app, "reload");
    auto reloaded = co_await std::move(reloading);
    answers.push_back(answer_of(reloaded, ""));
    auto waiting = call(
        app, "waitForLoad",
        json::Value(json::Object{{"afterTimeOrigin", origin}, {"timeoutMs", json::Value(10'000)}}));
    auto after = co_await std::move(waiting);
    answers.push_back(answer_of(after, "url"));
    auto later = after ? at_path(*after, "timeOrigin") : json::Value();
    answers.push_back({true, json::write_compact(json::Value(later.is_number() &&
                                                             later.as_f64() != origin.as_f64()))});
    auto unchanged = call(
        app, "waitForLoad",
        json::Value(json::Object{{"afterUrl", json::Value(start)}, {"timeoutMs", json::Value(0)}}));
    auto same_url = co_await std::move(unchanged);
    answers.push_back(answer_of(same_url, ""));
  });
  EXPECT_EQ(answers, (std::vector<Answer>{
                         kNull,
                         {true, json::write_compact(json::Value(origin() + "/start"))},
                         {true, "true"},
                         rejected("timed out after 0 ms waiting for page to become complete "
                                  "after navigation"),
                     }));
}

// While one click waits for its target, a second click is refused at once and a snapshot is
// answered; once the first has ended, clicks run again.
TEST_F(GtkSurfaceCalls, ASecondClickIsRefusedBesideASnapshot) {
  std::vector<Answer> answers;
  run([&answers](shell::App app) -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto waiting_click = call(app, "click",
                              json::Value(json::Object{{"selector", json::Value("#dynamic-marker")},
                                                       {"timeoutMs", json::Value(1500)}}));
    auto beside = [](shell::App app) -> awaitable<std::pair<Answer, Answer>> {
      auto pausing = pause(300ms);
      co_await std::move(pausing);
      auto clicking = call(app, "click",
                           json::Value(json::Object{{"selector", json::Value("#mutate-button")}}));
      auto second = co_await std::move(clicking);
      auto snapping = call(app, "snapshot");
      auto snapshot = co_await std::move(snapping);
      co_return std::pair{answer_of(second, ""), answer_of(snapshot, "page.title")};
    };
    auto together = std::move(waiting_click) && beside(app);
    auto [first, others] = co_await std::move(together);
    answers.push_back(answer_of(first, ""));
    answers.push_back(others.first);
    answers.push_back(others.second);
    auto again =
        call(app, "click", json::Value(json::Object{{"selector", json::Value("#mutate-button")}}));
    auto third = co_await std::move(again);
    answers.push_back(answer_of(third, ""));
  });
  EXPECT_EQ(answers,
            (std::vector<Answer>{
                rejected("timed out after 1500 ms waiting for selector '#dynamic-marker' to "
                         "become visible and enabled for click"),
                rejected("another browser automation operation is already running for this "
                         "session"),
                {true, R"("Vexo Browser Surface Fixture")"},
                {true, "true"},
            }));
}

// --- A surface whose web process dies ---------------------------------------------------------

std::string surface_label() {
  auto label = owned_session_label("main", std::string(kSession));
  EXPECT_TRUE(label) << error_of(label);
  return label ? *label : std::string();
}

// The webview placed in a window's page area inside `widget`, or null.
WebKitWebView* placed_view_inside(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) {
    return GTK_IS_FIXED(gtk_widget_get_parent(widget)) ? WEBKIT_WEB_VIEW(widget) : nullptr;
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it && !found; it = it->next) {
    found = placed_view_inside(GTK_WIDGET(it->data));
  }
  g_list_free(children);
  return found;
}

// The surface's webview, the one child webview of the run (main thread).
WebKitWebView* surface_view() {
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it && !found; it = it->next) {
    found = placed_view_inside(GTK_WIDGET(it->data));
  }
  g_list_free(windows);
  return found;
}

json::Value title_args() {
  return json::Value(json::Object{{"plane", json::Value("page")}, {"field", json::Value("title")}});
}

// Waits until the page is another than the one of `origin` (a time origin), as far as the
// longest wait goes.
awaitable<Outcome<json::Value>> wait_for_new_page(shell::App app, const json::Value& origin) {
  auto waiting = call(
      app, "waitForLoad",
      json::Value(json::Object{{"afterTimeOrigin", origin}, {"timeoutMs", json::Value(30'000)}}));
  co_return co_await std::move(waiting);
}

// What the shell answers scripts of the surface's page around the end of its process: one that
// runs when the process is killed, and one asked from inside WebKit's report of the end, after
// the backend has heard it (its refusal, or "accepted").
struct EndProbe {
  shell::App app;
  std::string label;
  std::optional<std::expected<std::string, std::string>> in_flight;  // main thread
  std::vector<std::string> answers;                                  // main thread
};

void probe_at_the_end(WebKitWebView*, WebKitWebProcessTerminationReason, EndProbe* probe) {
  auto started = probe->app.backend().evaluate_script(probe->label, "1", nullptr);
  probe->answers.push_back(started ? std::string("accepted") : started.error());
}

// Killed under the surface, the page's process is reported and the page loads again in a new
// one; meanwhile the shell refuses scripts with what became of the page, and so it answers one
// that was running when the process died. The page that comes in answers calls as before.
TEST_F(GtkSurfaceCalls, ASurfaceWhoseWebProcessIsKilledLoadsItsPageAgain) {
  const auto label = surface_label();
  std::size_t killed = 0;
  std::vector<Answer> answers;
  std::optional<EndProbe> probe;
  auto reports = run_and_read_reports([&](shell::App app) -> awaitable<void> {
    auto asking = call(app, "pageState");
    auto before = co_await std::move(asking);
    auto origin = before ? at_path(*before, "timeOrigin") : json::Value();
    EXPECT_TRUE(origin.is_number()) << error_of(before);
    if (!origin.is_number()) co_return;
    auto killing = commands::on_main_thread(app, [&, app]() -> shell::Status {
      probe.emplace(EndProbe{app, label, {}, {}});
      g_signal_connect(surface_view(), "web-process-terminated", G_CALLBACK(probe_at_the_end),
                       &*probe);
      auto running = app.backend().evaluate_script(
          label, "for (;;) {}",
          [&probe](std::expected<std::string, std::string> answer) { probe->in_flight = answer; });
      if (!running) return running;
      killed = shell::gtk::kill_new_web_processes(before_surface_);
      return {};
    });
    auto killed_it = co_await std::move(killing);
    EXPECT_TRUE(killed_it) << error_of(killed_it);
    auto waiting = wait_for_new_page(app, origin);
    answers.push_back(answer_of(co_await std::move(waiting), "url"));
    auto reading = call(app, "address", title_args());
    answers.push_back(answer_of(co_await std::move(reading), ""));
  });
  EXPECT_EQ(killed, 1u);
  EXPECT_EQ(reports, std::vector<std::string>{label + " (crashed); its page loads again"});
  ASSERT_TRUE(probe);
  const auto refusal =
      "the web process of `" + label + "` ended (crashed); its page is loading again";
  EXPECT_EQ(probe->in_flight, std::unexpected(refusal));
  EXPECT_EQ(probe->answers, std::vector<std::string>{refusal});
  EXPECT_EQ(answers, (std::vector<Answer>{
                         {true, json::write_compact(json::Value(origin() + "/start"))},
                         {true, R"("Vexo Browser Surface Fixture")"},
                     }));
}

// Kills the surface's new web processes each time a page of the surface has loaded, while
// `killing` holds.
struct KillAtEachLoad {
  std::atomic<bool> killing;
  const std::set<pid_t>* before;
};

void kill_at_each_load(WebKitWebView*, WebKitLoadEvent event, KillAtEachLoad* kills) {
  if (event == WEBKIT_LOAD_FINISHED && kills->killing) {
    (void)shell::gtk::kill_new_web_processes(*kills->before);
  }
}

// A page whose new process dies again right after it loaded anew, and one whose process the
// application ended, stay stopped: calls are refused with what became of the page, and the
// front end's reload brings it back.
TEST_F(GtkSurfaceCalls, ASurfaceWhosePageStaysStoppedComesBackWhenReloaded) {
  enum class Ending { KilledTwice, EndedByTheApplication };
  struct Case {
    std::string_view name;
    Ending ending;
    std::vector<std::string_view> reports;  // after the label
    std::string_view refusal;               // after "the web process of `{label}` ended "
  };
  const Case cases[] = {
      {"its new process dies again at once",
       Ending::KilledTwice,
       {" (crashed); its page loads again", " (crashed) again at once; its page stays stopped"},
       "(crashed) again at once; its page stays stopped until it is loaded anew"},
      {"the application ends its process",
       Ending::EndedByTheApplication,
       {" (terminated by the application)"},
       "(terminated by the application); its page stays stopped until it is loaded anew"},
  };
  const auto label = surface_label();
  for (const auto& [name, ending, expected_reports, refusal] : cases) {
    SCOPED_TRACE(name);
    if (auto locked = try_lock_session_registry()) **locked = BrowserSessionRegistry{};
    KillAtEachLoad kills{ending == Ending::KilledTwice, &before_surface_};
    std::vector<Answer> answers;
    auto reports = run_and_read_reports([&](shell::App app) -> awaitable<void> {
      auto asking = call(app, "pageState");
      auto before = co_await std::move(asking);
      auto origin = before ? at_path(*before, "timeOrigin") : json::Value();
      EXPECT_TRUE(origin.is_number()) << error_of(before);
      if (!origin.is_number()) co_return;
      auto ending_it = commands::on_main_thread(app, [&]() -> shell::Status {
        auto* view = surface_view();
        if (ending == Ending::EndedByTheApplication) {
          webkit_web_view_terminate_web_process(view);
          return {};
        }
        g_signal_connect(view, "load-changed", G_CALLBACK(kill_at_each_load), &kills);
        (void)shell::gtk::kill_new_web_processes(before_surface_);
        return {};
      });
      (void)co_await std::move(ending_it);
      // Until the page stays stopped, within a minute.
      Outcome<json::Value> read;
      for (auto until = std::chrono::steady_clock::now() + 60s;
           std::chrono::steady_clock::now() < until;) {
        auto reading = call(app, "address", title_args());
        read = co_await std::move(reading);
        if (!read && read.error().find("stays stopped") != std::string::npos) break;
        auto pausing = pause(50ms);
        co_await std::move(pausing);
      }
      answers.push_back(answer_of(read, ""));
      kills.killing = false;
      auto reloading = call(app, "reload");
      answers.push_back(answer_of(co_await std::move(reloading), ""));
      auto waiting = wait_for_new_page(app, origin);
      answers.push_back(answer_of(co_await std::move(waiting), "url"));
      auto reading = call(app, "address", title_args());
      answers.push_back(answer_of(co_await std::move(reading), ""));
    });
    std::vector<std::string> expected;
    for (auto report : expected_reports) expected.push_back(label + std::string(report));
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(answers, (std::vector<Answer>{
                           rejected("failed to start browser automation: the web process of `" +
                                    label + "` ended " + std::string(refusal)),
                           kNull,
                           {true, json::write_compact(json::Value(origin() + "/start"))},
                           {true, R"("Vexo Browser Surface Fixture")"},
                       }));
  }
}

}  // namespace
}  // namespace vexo::desktop::browser_surfaces
