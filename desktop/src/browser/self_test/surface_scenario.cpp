// The surface scenario: the fixture's health, then one browser surface driven from the owner
// window through loading, addresses, element actions, redaction, snapshots, history, frames,
// popups, the per-window resident limit and storage isolation after eviction.

#include <fmt/format.h>

#include "browser/self_test/scenarios.hpp"
#include "browser/surfaces.hpp"
#include "shell/runtime.hpp"
#include "vexo/foundation/http.hpp"

namespace vexo::desktop::browser_surface_qa {
namespace {

using json::Value;

// Follows nested keys one level at a time and copies out the value found at the end. A key missing
// at any level gives a default Value instead of an error, so a check on an incomplete answer fails
// as an ordinary mismatch. With the keys storage, local and kLocalKey it makes three lookups, each
// inside the previous result.
Value at_path(const Value& value, std::initializer_list<std::string_view> keys) {
  const Value* current = &value;
  for (auto key : keys) {
    current = current->find(key);
    if (!current) return Value();
  }
  return *current;
}

// One pass through the surface checks.
class SurfaceRun {
 public:
  // The configuration and recorder are held by reference, so both must outlive the run; only the
  // app handle is kept by value.
  SurfaceRun(shell::App app, const BrowserSurfaceQaConfig& config,
             BrowserSurfaceQaRecorder& recorder)
      : app_(std::move(app)), config_(config), recorder_(recorder) {}

  // Both addresses are built before the first surface opens, so a refused origin ends the run with
  // nothing opened. They differ only in the fragment, which is what the history check relies on.
  asio::awaitable<Status> run() {
    auto start = fixture_url(config_.origin, "/start");
    if (!start) co_return std::unexpected(start.error());
    auto state = fixture_url(config_.origin, "/start#state-1");
    if (!state) co_return std::unexpected(state.error());
    start_url_ = *start;
    state_url_ = *state;
    auto checking = checks();
    co_return co_await std::move(checking);
  }

 private:
  // The body starts only when the result is awaited, and the method and session are views until
  // then. A caller that stores the awaitable first must keep their text alive; string literals and
  // constants do.
  asio::awaitable<Outcome<Value>> step(std::string_view method, Value args,
                                       std::string_view session = kSessionId) {
    auto calling = call(app_, std::string(session), std::string(method), std::move(args));
    co_return co_await std::move(calling);
  }

  // Opens a surface on the start page and keeps only success or failure; the returned surface
  // state is dropped.
  asio::awaitable<Status> open(std::string session) {
    // The QA window's own call: it takes its turn on the registry as a call without a caller.
    shell::IpcCall own;
    own.command = "open_browser_surface";
    own.window_label = own.webview_label = std::string(kOwnerLabel);
    // The call is passed by reference and stays in this coroutine's frame until the open finishes.
    // The flag true asks for an incognito surface, and the empty claim makes it a plain surface,
    // not a pane.
    auto opening = browser_surfaces::open_browser_surface_inner(
        app_, own, std::string(kOwnerLabel), std::string(kOwnerLabel), start_url_,
        std::move(session), true, browser_surfaces::BrowserSurfaceBounds{32, 64, 960, 640},
        std::nullopt);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return Status{};
  }

  // Goes through the command body, which is why it needs an invocation. The arguments and
  // invocation are taken by reference and so are locals that outlive the await. The result is
  // discarded, so closing a session that is already gone cannot fail the run.
  asio::awaitable<void> close(std::string session) {
    shell::IpcCall request;
    request.window_label = std::string(kOwnerLabel);
    request.webview_label = std::string(kOwnerLabel);
    commands::Invocation invocation(app_, std::move(request));
    browser_surfaces::BrowserSessionArgs args{std::move(session)};
    auto closing = browser_surfaces::close_browser_surface(args, invocation);
    (void)co_await std::move(closing);
  }

  // Waits for the start page in particular; the history check adds the address being left to the
  // same arguments.
  Value load_args(std::uint64_t timeout_ms) {
    return object({{"url", Value(start_url_)},
                   {"readyState", Value("complete")},
                   {"timeoutMs", Value(timeout_ms)}});
  }

  // The common base of the element actions; fill and selectOption add their own value or values to
  // it.
  static Value action(std::string_view selector) {
    return object({{"selector", Value(selector)}, {"timeoutMs", Value(5000)}});
  }
  static Value dom(std::string_view selector) {
    return object({{"plane", Value("dom")}, {"selector", Value(selector)}});
  }
  static Value storage(std::string_view area, std::string_view key) {
    return object({{"plane", Value("storage")}, {"area", Value(area)}, {"key", Value(key)}});
  }

// Runs one call; its failure ends the run.
#define VEXO_QA_STEP(result, method, args) VEXO_QA_AWAIT(result, step(method, args))

  // The order matters: each step builds on the page state left by the ones before. The name filled
  // in here comes back in the form result, both storage areas, the snapshot and finally the
  // popup's cookie.
  asio::awaitable<Status> checks() {
    auto opening = open(std::string(kSessionId));
    if (auto opened = co_await std::move(opening); !opened) co_return opened;
    VEXO_QA_STEP(loaded, "waitForLoad", load_args(10'000));
    VEXO_QA_STEP(title, "address", object({{"plane", Value("page")}, {"field", Value("title")}}));
    VEXO_QA_EQUAL("page title address", *title, Value("Vexo Browser Surface Fixture"));
    VEXO_QA_STEP(heading, "address", dom("[data-testid='heading']"));
    VEXO_QA_EQUAL("CSS-addressed heading", member_of(*heading, "text"),
                  Value("Browser surface fixture"));
    VEXO_QA_STEP(secret, "address", dom("#secret-input"));
    // Points into the answer above, and is null when there is no attributes member, which counts
    // as the value attribute being absent.
    const auto* attributes = secret->find("attributes");
    // Compares whether the members exist, not what they hold, so this check hands over two
    // booleans and no password text.
    VEXO_QA_EQUAL(
        "password DOM address is redacted",
        object(
            {{"valuePresent", Value(secret->find("value") != nullptr)},
             {"valueAttributePresent", Value(attributes && attributes->find("value") != nullptr)}}),
        object({{"valuePresent", Value(false)}, {"valueAttributePresent", Value(false)}}));
    VEXO_QA_STEP(mutated, "click", action("#mutate-button"));
    // Waits until the element is visible before reading it, so the read does not race the page's
    // change.
    VEXO_QA_STEP(marker_shown, "waitForSelector",
                 object({{"selector", Value("#dynamic-marker")},
                         {"state", Value("visible")},
                         {"timeoutMs", Value(5000)}}));
    VEXO_QA_STEP(marker, "address", dom("#dynamic-marker"));
    VEXO_QA_EQUAL("DOM mutation", member_of(*marker, "text"), Value("dynamic content"));
    auto fill_args = action("#name-input");
    fill_args.set("value", Value("Grace"));
    VEXO_QA_STEP(filled, "fill", fill_args);
    VEXO_QA_STEP(checked, "check", action("#enabled-input"));
    auto select_args = action("#mode-select");
    select_args.set("values", Value(json::Array{Value("beta")}));
    VEXO_QA_STEP(selected, "selectOption", select_args);
    VEXO_QA_STEP(submitted, "click", action("#submit-button"));
    VEXO_QA_STEP(result, "address", dom("#result"));
    // The text is compared as a whole, including member order and spacing: Grace comes from fill,
    // true from check and beta from selectOption.
    VEXO_QA_EQUAL("form automation", member_of(*result, "text"),
                  Value(R"({"name":"Grace","enabled":true,"mode":"beta"})"));
    VEXO_QA_STEP(stored, "click", action("#store-button"));
    VEXO_QA_STEP(local, "address", storage("local", kLocalKey));
    VEXO_QA_STEP(session, "address", storage("session", kSessionKey));
    VEXO_QA_EQUAL("local storage address", *local, Value("local:Grace"));
    VEXO_QA_EQUAL("session storage address", *session, Value("session:Grace"));
    VEXO_QA_STEP(snapshot, "snapshot", object({{"includeStorage", Value(true)}}));
    // Reads the same two entries as the address calls above, this time out of the snapshot, so
    // both ways of reading must agree.
    VEXO_QA_EQUAL("snapshot storage",
                  object({{"local", at_path(*snapshot, {"storage", "local", kLocalKey})},
                          {"session", at_path(*snapshot, {"storage", "session", kSessionKey})}}),
                  object({{"local", Value("local:Grace")}, {"session", Value("session:Grace")}}));
    auto html = at_path(*snapshot, {"page", "html"});
    // The type is tested first because only a string can be searched. The comparison uses the
    // resulting boolean, not the page's HTML.
    VEXO_QA_EQUAL(
        "snapshot HTML redacts password value",
        Value(html.is_string() && html.as_string().find("sample-passkey") != std::string::npos),
        Value(false));
    auto history = co_await surface_history();
    if (!history) co_return history;
    auto resident = co_await resident_limit();
    co_return resident;
  }

  // Expects the start page with its form already filled and stored, and ends with the window's
  // popups told to close, before the resident check opens more surfaces.
  asio::awaitable<Status> surface_history() {
    VEXO_QA_STEP(pushed, "click", action("#history-button"));
    VEXO_QA_STEP(url, "address", object({{"plane", Value("page")}, {"field", Value("url")}}));
    VEXO_QA_EQUAL("history push", *url, Value(state_url_));
    VEXO_QA_STEP(back, "back", object({}));
    auto back_args = load_args(5000);
    // The two addresses share one document, so its ready state alone cannot show that going back
    // took effect. The wait therefore also names the address being left.
    back_args.set("afterUrl", Value(state_url_));
    VEXO_QA_STEP(returned, "waitForLoad", back_args);
    VEXO_QA_STEP(frame, "address", dom("#fixture-frame"));
    VEXO_QA_EQUAL("frame boundary is addressable", member_of(*frame, "tag"), Value("iframe"));
    VEXO_QA_STEP(popup, "click", action("#popup-link"));
    // The marker is looked up in the parent's session, so finding it shows that the popup reached
    // its opener. It only has to be in the document, not visible.
    VEXO_QA_STEP(confirmed_shown, "waitForSelector",
                 object({{"selector", Value("#popup-opener-confirmed")},
                         {"state", Value("attached")},
                         {"timeoutMs", Value(10'000)}}));
    VEXO_QA_STEP(confirmed, "address", dom("#popup-opener-confirmed"));
    VEXO_QA_EQUAL("popup retains its opener without replacing the parent page",
                  member_of(*confirmed, "text"), Value("Popup opened with opener"));
    VEXO_QA_EQUAL("popup shares isolated parent cookies",
                  at_path(*confirmed, {"attributes", "data-cookie"}),
                  Value("vexo_browser_fixture=Grace"));
    // The parent must still be on the start address, which shows that the link opened a popup and
    // did not navigate this surface.
    VEXO_QA_STEP(page, "pageState", object({}));
    VEXO_QA_EQUAL("popup preserves parent URL", member_of(*page, "url"), Value(start_url_));
    browser_surfaces::close_browser_popups_for_owner(app_, kOwnerLabel);
    co_return Status{};
  }

  // Opens further sessions without touching the first one again, which leaves it the least
  // recently used. Counting only this run's surfaces against the limit of 8 per window, seven fit
  // beside the first and the eighth needs its place.
  asio::awaitable<Status> resident_limit() {
    std::vector<std::string> residents;
    for (std::size_t i = 1; i <= kResidentSurfaces; ++i) {
      auto session = fmt::format("{}-resident-{}", kSessionId, i);
      auto opening = open(session);
      if (auto opened = co_await std::move(opening); !opened) co_return opened;
      residents.push_back(std::move(session));
    }
    // Awaited by hand and not through the step macro, because here a failure is the expected
    // answer and must not end the run.
    auto asking = step("pageState", object({}));
    auto evicted = co_await std::move(asking);
    // The error may be read only when there is no value, hence the order of the test. The exact
    // text is required, so a timeout or other failure does not pass as an eviction.
    VEXO_QA_EQUAL("resident limit evicts the least-recent session",
                  Value(!evicted && evicted.error() == "browser surface session is not open"),
                  Value(true));
    // The window is full again, so this open may push out one of the residents. The closing loop
    // below can still name it, since close ignores the outcome.
    auto reopening = open(std::string(kSessionId));
    if (auto reopened = co_await std::move(reopening); !reopened) co_return reopened;
    VEXO_QA_STEP(loaded, "waitForLoad", load_args(10'000));
    VEXO_QA_STEP(local, "address", storage("local", kLocalKey));
    // The same key held local:Grace before the eviction; a default Value now means the new surface
    // did not inherit it.
    VEXO_QA_EQUAL("evicted session reopens with isolated storage", *local, Value());
    auto closing = close(std::string(kSessionId));
    co_await std::move(closing);
    for (auto& session : residents) {
      auto closing_resident = close(std::move(session));
      co_await std::move(closing_resident);
    }
    co_return Status{};
  }

#undef VEXO_QA_STEP

  shell::App app_;
  const BrowserSurfaceQaConfig& config_;
  BrowserSurfaceQaRecorder& recorder_;
  // Both addresses are empty until run sets them, so opening a surface or building load arguments
  // has to come after that.
  std::string start_url_;
  std::string state_url_;
};

}  // namespace

// Passes only if the request completes, the status is a success, the body parses as JSON and the
// parsed object equals the expected one. Each earlier failure gets its own message, so a fixture
// that is down can be told from one that answers wrongly.
asio::awaitable<Status> check_fixture_health(shell::App app, const BrowserSurfaceQaConfig& config,
                                             BrowserSurfaceQaRecorder& recorder) {
  auto health = fixture_url(config.origin, "/healthz");
  if (!health) co_return std::unexpected(std::move(health.error()));
  // The request blocks its thread, so it runs on the blocking pool while this coroutine is
  // suspended. The address is captured by value, so the work does not depend on this frame for it.
  auto fetching = shell::run_blocking(app.blocking(), [url = *health]() -> Outcome<http::Response> {
    http::Options options;
    options.connect_timeout = kHealthTimeout;
    options.timeout = kHealthTimeout;
    options.max_body_bytes = kMaxHealthBodyBytes;
    auto answer = http::perform(http::Request{"GET", url, {}, std::nullopt}, options);
    if (!answer) return refuse(std::move(answer.error().message));
    // An answer can arrive and still have an unusable body: one that broke off or one above the
    // cap. Both become errors here, so the parser below sees only complete bodies.
    if (answer->body_failure) return refuse(std::move(answer->body_failure->message));
    if (answer->body_over_cap) {
      return refuse(fmt::format("the body exceeds {} bytes", kMaxHealthBodyBytes));
    }
    return std::move(*answer);
  });
  auto answer = co_await std::move(fetching);
  if (!answer) {
    co_return refuse(
        fmt::format("Browser surface QA fixture health request failed: {}", answer.error()));
  }
  // Accepts 200 to 299. A 204 gets past this test but then fails as invalid, because an empty body
  // is not JSON.
  if (answer->status < 200 || answer->status > 299) {
    co_return refuse(fmt::format("Browser surface QA fixture health returned {}",
                                 http::status_text(answer->status)));
  }
  auto body = json::parse(answer->body);
  if (!body) {
    co_return refuse(
        fmt::format("Browser surface QA fixture health was invalid: {}", body.error().text()));
  }
  co_return recorder.equal("fixture health", std::move(*body),
                           object({{"ok", Value(true)}, {"fixture", Value("browser-surface")}}));
}

// Health comes first, so an unreachable fixture is reported as such and not as a failed page
// check. The front-end join mode replaces the remaining checks; otherwise the pane checks must
// succeed before the surface run starts.
asio::awaitable<Status> run_browser_surface_qa(shell::App app, const BrowserSurfaceQaConfig& config,
                                               BrowserSurfaceQaRecorder& recorder) {
  auto checking = check_fixture_health(app, config, recorder);
  if (auto healthy = co_await std::move(checking); !healthy) co_return healthy;
  if (config.frontend_join) {
    auto joining = run_frontend_join_qa(app, config, recorder);
    co_return co_await std::move(joining);
  }
  auto panes = run_browser_pane_qa(app, config, recorder);
  if (auto done = co_await std::move(panes); !done) co_return done;
  // The run's coroutines use this object through its members, so it stays in this frame until they
  // finish.
  SurfaceRun run(app, config, recorder);
  auto running = run.run();
  co_return co_await std::move(running);
}

}  // namespace vexo::desktop::browser_surface_qa
