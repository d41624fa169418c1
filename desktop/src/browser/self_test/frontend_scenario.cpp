// The front-end join scenario. Every wait is a fixed number of attempts with a pause after each
// unsuccessful one, never a clock: the front end reacts to the page events the run causes, and
// the native panes follow through the pane commands the front end sends.

#include "browser/self_test/frontend_scenario.hpp"

#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>

#include "browser/self_test/scenarios.hpp"
#include "browser/surfaces.hpp"
#include "commands/dispatch.hpp"

namespace vexo::desktop::browser_surface_qa::frontend {
namespace {

using json::Value;

// joined_call retries only on this exact text, so a change of its length stops the build here and
// draws attention to the scenario.
static_assert(browser_surfaces::kExclusiveAutomationText.size() == 72);
constexpr double kMissingNative = -1000;
constexpr double kMissingFrontend = -2000;
// Boolean() matters because wait_ui accepts a JSON true and nothing that is merely truthy.
constexpr std::string_view kHookReady = "Boolean(window.vexoBrowserNativeJoinQa)";
constexpr std::string_view kViews = "window.vexoBrowserNativeJoinQa.inspect().views";
constexpr std::string_view kReferenceDraft =
    "window.vexoBrowserNativeJoinQa.inspect().views.find(view=>view.pane==='reference').draft";
constexpr std::string_view kAdmissionDiagnostic =
    "({fixture:window.vexoBrowserNativeJoinQa.inspect(),browserErrors:[...document."
    "querySelectorAll('.browser-surface__error')].map(node=>node.textContent)})";
// Leaves a listener in the child page that notes whether its latest focus event was trusted and
// whether the document had focus. It returns the ok/value envelope itself because it goes straight
// to evaluate_json, not through ui.
constexpr std::string_view kFocusProbe =
    "(() => {window.addEventListener('focus',event=>{window.__vexoQaTrustedFocus={trusted:event."
    "isTrusted,documentFocused:document.hasFocus()};},true);return {ok:true,value:true};})()";
// requestSubmit runs validation and fires the submit event, so the front end's own handler does
// the navigating. A plain submit() would bypass both.
constexpr std::string_view kSubmitAddress =
    "(() => {document.querySelector('[data-workspace-pane-id=reference] "
    ".browser-surface__location').requestSubmit();return true;})()";
constexpr std::string_view kToolbarIdle =
    "!document.querySelector('[data-workspace-pane-id=reference] "
    ".browser-surface__toolbar').hasAttribute('aria-busy')";
// A synthetic key event has to bubble to reach a handler registered on an ancestor, as React's
// delegated ones are.
constexpr std::string_view kDividerHome =
    "(() => {document.querySelector('.workspace-panes__divider').dispatchEvent(new "
    "KeyboardEvent('keydown',{key:'Home',bubbles:true}));return true;})()";
// getAttribute yields a string, so the share is compared with '30' and not with the number.
constexpr std::string_view kDividerShare =
    "document.querySelector('.workspace-panes__divider').getAttribute('aria-valuenow')";
constexpr std::array<std::string_view, 2> kThemes{"light", "dark"};
constexpr std::array<int, 2> kWidths{1280, 390};

// A JSON string doubles as a JavaScript literal, so quotes inside selectors and addresses are
// escaped.
std::string quoted(std::string_view text) {
  return json::write_compact(Value(text));
}

Value page_url_args() {
  return object({{"plane", Value("page")}, {"field", Value("url")}});
}

// Without a URL the key is left out entirely, so the arguments carry only the ready state and the
// time limit.
Value load_args(std::optional<std::string> url) {
  json::Object args;
  if (url) args.emplace_back("url", Value(std::move(*url)));
  args.emplace_back("readyState", Value("complete"));
  args.emplace_back("timeoutMs", Value(kLoadWaitMs));
  return Value(std::move(args));
}

// A bounds coordinate as a number; `missing` where it is absent or not a number.
double coordinate(const Value& entry, std::string_view key, double missing) {
  const auto* bounds = entry.is_object() ? entry.find("bounds") : nullptr;
  const auto* value = bounds && bounds->is_object() ? bounds->find(key) : nullptr;
  return value && value->is_number() ? value->as_f64() : missing;
}

// One pass through the join steps.
class JoinRun {
 public:
  // The configuration and the recorder are kept by reference and must outlive the run, while the
  // app and the webview label are held by value.
  JoinRun(shell::App app, std::string webview, const BrowserSurfaceQaConfig& config,
          BrowserSurfaceQaRecorder& recorder)
      : app_(std::move(app)),
        webview_(std::move(webview)),
        config_(config),
        recorder_(recorder),
        primary_(kJoinPanes[0].session_id),
        reference_(kJoinPanes[1].session_id) {}

  // The order is fixed by what the steps leave behind: focus sets the reference child's label,
  // navigation sets the final and draft URLs, and close_and_reopen compares against both. The
  // first failing step ends the run with its error.
  asio::awaitable<Status> run() {
    VEXO_QA_AWAIT(ready, wait(std::string(kHookReady)));
    auto admitting = admission();
    if (auto admitted = co_await std::move(admitting); !admitted) co_return admitted;
    auto focusing = focus();
    if (auto focused = co_await std::move(focusing); !focused) co_return focused;
    auto navigating = navigation();
    if (auto navigated = co_await std::move(navigating); !navigated) co_return navigated;
    for (auto theme : kThemes) {
      // Runs light/1280, light/390, dark/1280 and dark/390. The window keeps the last pair, so
      // closing and reopening is tested dark and narrow.
      for (auto width : kWidths) {
        auto laying = theme_and_width(theme, width);
        if (auto laid = co_await std::move(laying); !laid) co_return laid;
      }
    }
    auto reopening = close_and_reopen();
    co_return co_await std::move(reopening);
  }

 private:
  // Arguments are taken by value here and in the helpers below, because a coroutine body can run
  // after the caller's temporaries are gone.
  asio::awaitable<Outcome<Value>> evaluate(std::string expression) {
    auto evaluating = ui(app_, webview_, std::move(expression));
    co_return co_await std::move(evaluating);
  }
  asio::awaitable<Status> wait(std::string expression) {
    auto waiting = wait_ui(app_, webview_, std::move(expression));
    co_return co_await std::move(waiting);
  }
  asio::awaitable<Status> press(std::string selector) {
    auto clicking = click(app_, webview_, std::move(selector));
    co_return co_await std::move(clicking);
  }
  asio::awaitable<Outcome<Value>> joined(std::string session_id, std::string method, Value args) {
    auto calling = joined_call(app_, std::move(session_id), std::move(method), std::move(args));
    co_return co_await std::move(calling);
  }
  asio::awaitable<Outcome<Value>> state_of(std::string session_id) {
    auto reading = pane_state(app_, webview_, std::move(session_id));
    co_return co_await std::move(reading);
  }
  asio::awaitable<Outcome<Value>> hidden_of(std::string session_id) {
    VEXO_QA_AWAIT(state, state_of(std::move(session_id)));
    co_return member_of(*state, "hidden");
  }
  // Reads the panes of `sessions` until all are hidden, at most kHideAttempts times; it does
  // not fail when they stay visible: the assertion that follows records what they show.
  asio::awaitable<Status> until_hidden(std::vector<std::string> sessions) {
    for (std::size_t attempt = 0; attempt < kHideAttempts; ++attempt) {
      // Every attempt starts afresh and reads all the panes, so the loop ends only when one single
      // pass saw each of them hidden.
      bool all = true;
      for (const auto& session : sessions) {
        VEXO_QA_AWAIT(hidden, hidden_of(session));
        // Only a JSON true counts. A missing or odd "hidden" member keeps the loop going.
        all = all && same_json(*hidden, Value(true));
      }
      if (all) break;
      auto pausing = shell::sleep_for(kPollInterval);
      co_await std::move(pausing);
    }
    co_return Status{};
  }
  asio::awaitable<Status> diagnose(std::string phase) {
    // Uses the reference child's label, which stays empty until focus() has looked it up, so a
    // call from an earlier step would have no child to ask about.
    VEXO_QA_AWAIT(state, native_focus_diagnostic(app_, webview_, reference_child_));
    recorder_.add_focus_diagnostic(
        object({{"phase", Value(std::move(phase))}, {"state", std::move(*state)}}));
    co_return Status{};
  }
  asio::awaitable<Status> on_main(std::function<Status(shell::App&)> act) {
    // The job holds its own copy of the app and owns `act`, so neither depends on the caller's
    // objects. It is mutable because `act` wants a non-const App.
    auto acting = commands::on_main_thread(
        app_, [app = app_, act = std::move(act)]() mutable -> Status { return act(app); });
    co_return co_await std::move(acting);
  }
  // Up to `attempts` layout reads, stopping at the first that agrees.
  asio::awaitable<Outcome<std::optional<Layout>>> matching_layout(std::size_t attempts) {
    // An empty result means that the two sides never agreed, and an error means that a read
    // failed. Callers treat them differently: the first layout check refuses, the one after the
    // overlay leaves it to an assertion.
    for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
      VEXO_QA_AWAIT(sample, layout(app_, webview_));
      if (layout_matches(sample->views, sample->native)) co_return std::move(*sample);
      auto pausing = shell::sleep_for(kPollInterval);
      co_await std::move(pausing);
    }
    co_return std::optional<Layout>();
  }

  // Steps 1 to 3: both sessions admitted by the front end, on the start page.
  asio::awaitable<Status> admission() {
    auto start = fixture_url(config_.origin, "/start");
    if (!start) co_return std::unexpected(std::move(start.error()));
    json::Array admitted;
    json::Array expected;
    for (const auto& pane : kJoinPanes) {
      std::string session(pane.session_id);
      bool found = false;
      // Each pane gets the full number of attempts. The second one is not looked for until the
      // first has been found, loaded and read.
      for (std::size_t attempt = 0; attempt < kAdmissionAttempts && !found; ++attempt) {
        auto looking = session_webview(app_, webview_, session);
        found = (co_await std::move(looking)).has_value();
        if (!found) {
          auto pausing = shell::sleep_for(kPollInterval);
          co_await std::move(pausing);
        }
      }
      if (!found) {
        // The refusal carries the fixture's state and the error texts visible on the page, since a
        // session that never appeared leaves nothing native to inspect.
        VEXO_QA_AWAIT(diagnostic, evaluate(std::string(kAdmissionDiagnostic)));
        co_return refuse(fmt::format("Actual frontend did not admit native session {}: {}", session,
                                     json::write_compact(*diagnostic)));
      }
      // The address is read only after the load has completed. No URL is passed, so a wrong page
      // shows up in the comparison below and not as a failed wait.
      VEXO_QA_AWAIT(loaded, joined(session, "waitForLoad", load_args(std::nullopt)));
      VEXO_QA_AWAIT(url, joined(session, "address", page_url_args()));
      admitted.push_back(object({{"sessionId", Value(session)}, {"url", std::move(*url)}}));
      expected.push_back(object({{"sessionId", Value(session)}, {"url", Value(*start)}}));
    }
    // Both lists are filled in pane order, so one comparison covers the sessions and their start
    // URLs together.
    VEXO_QA_EQUAL("actual frontend admitted both native Browser sessions",
                  Value(std::move(admitted)), Value(std::move(expected)));
    co_return Status{};
  }

  // Steps 4 to 8: focus goes from the front end into the reference child and the front end
  // follows it.
  asio::awaitable<Status> focus() {
    VEXO_QA_AWAIT(owner_focused, on_main([label = webview_](shell::App& app) {
                    return app.backend().set_focus(label);
                  }));
    // Puts the front end's focus on the primary pane first, so that reaching the reference pane
    // later is a real change and not the state it started in.
    VEXO_QA_AWAIT(selected, press("[data-workspace-pane-id=primary] .workspace-panes__select"));
    VEXO_QA_AWAIT(primary_focused,
                  wait("window.vexoBrowserNativeJoinQa.inspect().focusedPaneId==='primary'"));
    VEXO_QA_AWAIT(child, session_webview(app_, webview_, reference_));
    reference_child_ = *child;
    // The listener has to be in the page before the child is focused, or the event it should note
    // would already have passed.
    VEXO_QA_AWAIT(
        probed, browser_surfaces::evaluate_json(app_, reference_child_, std::string(kFocusProbe)));
    VEXO_QA_AWAIT(before, diagnose("frontend before child focus"));
    VEXO_QA_AWAIT(child_focused, on_main([label = reference_child_](shell::App& app) {
                    return app.backend().focus_webview(label);
                  }));
    // The result is kept and not returned at once, so the state after the focus change is recorded
    // even when the front end did not follow.
    auto waiting = wait("window.vexoBrowserNativeJoinQa.inspect().focusedPaneId==='reference'");
    auto followed = co_await std::move(waiting);
    VEXO_QA_AWAIT(state, native_focus_diagnostic(app_, webview_, reference_child_));
    // Taken out before `state` is moved into the diagnostic below.
    auto trusted = member_of(member_of(*state, "child"), "trustedFocus");
    recorder_.add_focus_diagnostic(
        object({{"phase", Value("frontend after child focus")}, {"state", std::move(*state)}}));
    if (!followed) co_return followed;
    // Both flags must be true: a scripted focus event would show trusted as false, and an
    // unfocused document would fail the second.
    VEXO_QA_EQUAL("trusted native child focus changes actual React pane owner", std::move(trusted),
                  object({{"trusted", Value(true)}, {"documentFocused", Value(true)}}));
    co_return Status{};
  }

  // Steps 9 to 14: the address form navigates the child, its storage is written, a draft is
  // left unsent and the divider moves by keyboard.
  asio::awaitable<Status> navigation() {
    // The query makes this address differ from the start page and is compared again after the pane
    // is reopened.
    auto final_url = fixture_url(config_.origin, "/final?via=frontend-join");
    if (!final_url) co_return std::unexpected(std::move(final_url.error()));
    final_ = std::move(*final_url);
    VEXO_QA_AWAIT(submitted, set_address(app_, webview_, final_, true));
    // The toolbar must drop its busy mark before the native side is asked, and the load is then
    // awaited for this particular URL.
    VEXO_QA_AWAIT(idle, wait(std::string(kToolbarIdle)));
    VEXO_QA_AWAIT(loaded, joined(reference_, "waitForLoad", load_args(final_)));
    VEXO_QA_AWAIT(address, joined(reference_, "address", page_url_args()));
    VEXO_QA_EQUAL("actual address form navigates real native child", std::move(*address),
                  Value(final_));
    // Written now and read back in close_and_reopen, to show that the page's storage outlives the
    // closed pane.
    VEXO_QA_AWAIT(stored, joined(reference_, "storageSet",
                                 object({{"area", Value("local")},
                                         {"key", Value("frontend-join")},
                                         {"value", Value("retained")}})));
    auto draft_url = fixture_url(config_.origin, "/start?unsent=local-draft");
    if (!draft_url) co_return std::unexpected(std::move(draft_url.error()));
    draft_ = std::move(*draft_url);
    // Typed but not submitted, so from here on the field shows the draft while the page stays on
    // the final URL. The reopening step checks the two separately.
    VEXO_QA_AWAIT(drafted, set_address(app_, webview_, draft_, false));
    VEXO_QA_AWAIT(keyed, evaluate(std::string(kDividerHome)));
    // The wait covers the front end's update after the key event; the value is then read again so
    // that the assertion records what was shown.
    VEXO_QA_AWAIT(moved, wait(fmt::format("{}==='30'", kDividerShare)));
    VEXO_QA_AWAIT(share, evaluate(std::string(kDividerShare)));
    VEXO_QA_EQUAL("actual workspace keyboard resize updates pane share", std::move(*share),
                  Value("30"));
    co_return Status{};
  }

  // Steps 15a to 15h for one theme and width.
  asio::awaitable<Status> theme_and_width(std::string_view theme, int width) {
    auto pair = fmt::format("{}/{}", theme, width);
    VEXO_QA_AWAIT(themed, press(fmt::format("[data-qa={}]", theme)));
    VEXO_QA_AWAIT(sized, on_main([label = webview_, width](shell::App& app) {
                    return app.backend().set_inner_size(
                        label, shell::Size{static_cast<double>(width), kWindowHeightPoints});
                  }));
    // The page must report the new width before layouts are compared. Otherwise the old front-end
    // layout and the old native bounds could still agree and pass.
    VEXO_QA_AWAIT(wide, wait(fmt::format("innerWidth==={}", width)));
    VEXO_QA_AWAIT(agreed, matching_layout(kLayoutAttempts));
    if (!*agreed) {
      co_return refuse(
          fmt::format("Native bounds/visibility did not match actual React layout at {}", pair));
    }
    // A mismatch has already ended the step above, so reaching this line is itself the result and
    // the equal pair just records it.
    VEXO_QA_EQUAL(fmt::format("{} actual React/native bounds and visible panes agree", pair),
                  Value(true), Value(true));
    // Moves the views and bounds out of the sample, so nothing after this may read them.
    recorder_.add_focus_diagnostic(
        object({{"phase", Value(fmt::format("frontend layout {}", pair))},
                {"state", object({{"frontend", std::move((*agreed)->views)},
                                  {"native", std::move((*agreed)->native)}})}}));
    VEXO_QA_AWAIT(covered, press("[data-qa=overlay]"));
    // Gives the panes time to hide without judging the outcome. The two fresh reads that follow
    // are what the assertion compares, so a failure shows which pane stayed visible.
    VEXO_QA_AWAIT(both_hidden, until_hidden({primary_, reference_}));
    VEXO_QA_AWAIT(primary, hidden_of(primary_));
    VEXO_QA_AWAIT(reference, hidden_of(reference_));
    VEXO_QA_EQUAL(fmt::format("{} real frontend overlay hides both native children", pair),
                  Value(json::Array{std::move(*primary), std::move(*reference)}),
                  Value(json::Array{Value(true), Value(true)}));
    VEXO_QA_AWAIT(dismissed, press("[data-qa=dismiss-overlay]"));
    // Compares the complete layout again, so the panes must come back with the right bounds and
    // not merely become visible.
    VEXO_QA_AWAIT(restored, matching_layout(kHideAttempts));
    VEXO_QA_EQUAL(fmt::format("{} overlay dismissal restores actual selected panes", pair),
                  Value(restored->has_value()), Value(true));
    co_return Status{};
  }

  // Steps 16 to 22: closing the reference pane hides its child, reopening brings back its
  // draft, page and storage, and the page collected no errors.
  asio::awaitable<Status> close_and_reopen() {
    // The click goes to the first close button the selector matches; the checks below then expect
    // the reference child to be the hidden one.
    VEXO_QA_AWAIT(closed, press(".workspace-panes__tabs .workspace-panes__close"));
    VEXO_QA_AWAIT(one_open,
                  wait("window.vexoBrowserNativeJoinQa.inspect().openPaneIds.length===1"));
    // Closing should hide the child and not end it, which is why its state can still be asked for
    // and its page and storage are expected back later.
    VEXO_QA_AWAIT(reference_hidden, until_hidden({reference_}));
    VEXO_QA_AWAIT(hidden, hidden_of(reference_));
    VEXO_QA_EQUAL("actual close retains but hides native reference child", std::move(*hidden),
                  Value(true));
    VEXO_QA_AWAIT(reopened, press("[data-qa=reopen]"));
    VEXO_QA_AWAIT(two_open,
                  wait("window.vexoBrowserNativeJoinQa.inspect().openPaneIds.length===2"));
    // The field is filled some time after the pane reappears, so the draft is awaited first and
    // then read for the record.
    VEXO_QA_AWAIT(draft_back, wait(draft_expression(draft_)));
    VEXO_QA_AWAIT(draft, evaluate(std::string(kReferenceDraft)));
    VEXO_QA_EQUAL("actual reopen keeps unsubmitted address draft", std::move(*draft),
                  Value(draft_));
    // Expects the submitted URL, not the draft: restoring the text of the field must not have
    // navigated the page.
    VEXO_QA_AWAIT(address, joined(reference_, "address", page_url_args()));
    VEXO_QA_EQUAL("actual reopen preserves accepted native page", std::move(*address),
                  Value(final_));
    // The same method that reads the page URL reads storage when given the storage plane with an
    // area and a key.
    VEXO_QA_AWAIT(stored, joined(reference_, "address",
                                 object({{"plane", Value("storage")},
                                         {"area", Value("local")},
                                         {"key", Value("frontend-join")}})));
    VEXO_QA_EQUAL("actual reopen preserves native page storage", std::move(*stored),
                  Value("retained"));
    // Comes last, so errors collected during any earlier step fail the run here.
    VEXO_QA_AWAIT(errors, evaluate("window.vexoBrowserNativeJoinQa.inspect().errors"));
    VEXO_QA_EQUAL("actual React fixture has no page errors", std::move(*errors),
                  Value(json::Array{}));
    co_return Status{};
  }

  // The app and the webview label are copied into every helper call, so they stay valid here for
  // the whole run.
  shell::App app_;
  std::string webview_;
  const BrowserSurfaceQaConfig& config_;
  BrowserSurfaceQaRecorder& recorder_;
  std::string primary_;
  std::string reference_;
  // Empty until focus() has run.
  std::string reference_child_;
  // This and the draft are empty until navigation() has run, and close_and_reopen depends on both.
  std::string final_;
  std::string draft_;
};

}  // namespace

// Wraps an expression in the envelope evaluate_json is given, so "1+1" becomes
// ({ok:true,value:(1+1)}). The inner parentheses keep an expression with a comma in one piece.
// Only expressions fit; statements need a function around them.
std::string ui_script(std::string_view expression) {
  return fmt::format("({{ok:true,value:({})}})", expression);
}

// A missing node throws, so a wrong selector fails at the click and not as a puzzling timeout in a
// later wait.
std::string click_script(std::string_view selector) {
  return fmt::format(
      "(() => {{const node=document.querySelector({});if(!node)throw Error('Missing QA "
      "action');node.click();return true;}})()",
      quoted(selector));
}

// Calls the prototype's value setter because React puts its own setter on the input to track the
// value. Assigning through that one would make the following input event look like no change, and
// React would ignore it.
std::string address_script(std::string_view address) {
  return fmt::format(
      "(() => {{const input=document.querySelector('[data-workspace-pane-id=reference] "
      ".browser-surface__location input');if(!input)throw Error('Missing actual address "
      "input');Object.getOwnPropertyDescriptor(HTMLInputElement.prototype,'value').set.call(input,"
      "{});input.dispatchEvent(new Event('input',{{bubbles:true}}));return true;}})()",
      quoted(address));
}

// True once the front end's own state holds the address, which says more than the text of the
// input element does.
std::string draft_expression(std::string_view address) {
  return fmt::format("{}==={}", kReferenceDraft, quoted(address));
}

// A pane counts as visible only when "hidden" is present and false, so an unreadable state is
// taken as not visible. Missing bounds become null and fail the number test in `coordinate`.
Value native_layout_entry(std::string_view pane, const Value& state) {
  const auto* hidden = state.is_object() ? state.find("hidden") : nullptr;
  bool visible = hidden && hidden->is_bool() && !hidden->as_bool();
  const auto* bounds = state.is_object() ? state.find("bounds") : nullptr;
  return object(
      {{"pane", Value(pane)}, {"visible", Value(visible)}, {"bounds", bounds ? *bounds : Value()}});
}

// Judges from the native side: each native entry needs a view of the same pane, while views
// without a native entry are not looked at. An empty native list therefore agrees with anything,
// and a value that is no array agrees with nothing.
bool layout_matches(const Value& views, const Value& native) {
  if (!native.is_array()) return false;
  if (native.as_array().empty()) return true;
  if (!views.is_array() || views.as_array().empty()) return false;
  for (const auto& entry : native.as_array()) {
    auto pane = member_of(entry, "pane");
    const Value* view = nullptr;
    for (const auto& candidate : views.as_array()) {
      if (same_json(member_of(candidate, "pane"), pane)) {
        view = &candidate;
        break;
      }
    }
    if (!view) return false;
    auto visible = member_of(entry, "visible");
    if (!same_json(member_of(*view, "visible"), visible)) return false;
    // Hidden panes are compared by visibility alone, since their bounds do not show on screen and
    // may be out of date.
    if (!(visible.is_bool() && visible.as_bool())) continue;
    for (auto key : {"x", "y", "width", "height"}) {
      // A native x of 10 against a missing front-end x gives 2010, so a gap on one side shows as a
      // large difference.
      double difference = std::abs(coordinate(entry, key, kMissingNative) -
                                   coordinate(*view, key, kMissingFrontend));
      // Written as a negated "at most" so that a NaN difference, for which every comparison is
      // false, is refused as well.
      if (!(difference <= kBoundsTolerance)) return false;
    }
  }
  return true;
}

asio::awaitable<Outcome<Value>> ui(shell::App app, std::string webview, std::string expression) {
  auto evaluating =
      browser_surfaces::evaluate_json(std::move(app), std::move(webview), ui_script(expression));
  co_return co_await std::move(evaluating);
}

// Polls until the expression is exactly true. Values that are false or no boolean lead to a pause
// and another attempt, and running out of attempts names the expression that never held.
asio::awaitable<Status> wait_ui(shell::App app, std::string webview, std::string expression) {
  for (std::size_t attempt = 0; attempt < kWaitAttempts; ++attempt) {
    VEXO_QA_AWAIT(value, ui(app, webview, expression));
    if (value->is_bool() && value->as_bool()) co_return Status{};
    auto pausing = shell::sleep_for(kPollInterval);
    co_await std::move(pausing);
  }
  co_return refuse(fmt::format("Frontend Browser QA did not reach: {}", expression));
}

asio::awaitable<Status> click(shell::App app, std::string webview, std::string selector) {
  VEXO_QA_AWAIT(clicked, ui(std::move(app), std::move(webview), click_script(selector)));
  co_return Status{};
}

asio::awaitable<Status> set_address(shell::App app, std::string webview, std::string address,
                                    bool submit) {
  VEXO_QA_AWAIT(typed, ui(app, webview, address_script(address)));
  // The front end must have taken the text into its state before the form is sent, or the submit
  // could still carry the previous address.
  VEXO_QA_AWAIT(taken, wait_ui(app, webview, draft_expression(address)));
  if (submit) {
    VEXO_QA_AWAIT(submitted, ui(app, webview, std::string(kSubmitAddress)));
  }
  co_return Status{};
}

// Repeats the call only while the surface is held by another exclusive automation. Success and
// every other error are returned at once, so real failures are not hidden behind retries. Method
// and arguments are copied for each attempt because they may be needed again.
asio::awaitable<Outcome<Value>> joined_call(shell::App app, std::string session_id,
                                            std::string method, Value args) {
  for (std::size_t attempt = 0; attempt < kCallAttempts; ++attempt) {
    auto calling = call(app, session_id, method, args);
    auto answer = co_await std::move(calling);
    if (answer || answer.error() != browser_surfaces::kExclusiveAutomationText) co_return answer;
    auto pausing = shell::sleep_for(kPollInterval);
    co_await std::move(pausing);
  }
  co_return refuse(fmt::format("QA observer admission timed out for {}/{}", session_id, method));
}

// The views are read first and each native pane after that, so a sample taken during a resize can
// mix two moments. For that reason matching_layout takes repeated samples before it gives up.
asio::awaitable<Outcome<Layout>> layout(shell::App app, std::string webview) {
  VEXO_QA_AWAIT(views, ui(app, webview, std::string(kViews)));
  json::Array native;
  for (const auto& pane : kJoinPanes) {
    VEXO_QA_AWAIT(state, pane_state(app, webview, std::string(pane.session_id)));
    // Entries carry the pane's name and not its session id, because the front end's views are
    // keyed by that name.
    native.push_back(native_layout_entry(pane.name, *state));
  }
  co_return Layout{std::move(*views), Value(std::move(native))};
}

asio::awaitable<Status> run(shell::App app, std::string webview,
                            const BrowserSurfaceQaConfig& config,
                            BrowserSurfaceQaRecorder& recorder) {
  // The run lives in this coroutine's frame until the await below ends, which keeps its members
  // valid for all the steps.
  JoinRun join(std::move(app), std::move(webview), config, recorder);
  auto running = join.run();
  co_return co_await std::move(running);
}

}  // namespace vexo::desktop::browser_surface_qa::frontend

namespace vexo::desktop::browser_surface_qa {

asio::awaitable<Status> run_frontend_join_qa(shell::App app, const BrowserSurfaceQaConfig& config,
                                             BrowserSurfaceQaRecorder& recorder) {
  // The front end under test is the webview with the owner's label; the panes' own webviews are
  // looked up from there by session.
  auto running = frontend::run(std::move(app), std::string(kOwnerLabel), config, recorder);
  co_return co_await std::move(running);
}

}  // namespace vexo::desktop::browser_surface_qa
