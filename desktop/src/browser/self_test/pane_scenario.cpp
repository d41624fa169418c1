// The pane scenario: two browser panes under presentation claims beside legacy surfaces, driven
// from the owner window, with what the native views really show checked after every move:
// hidden or not, where they sit, which page has focus and where its focus notification goes.
// `pane_state` and `native_focus_diagnostic` are the two native reads the join scenario shares.

#include <fmt/format.h>

#include "browser/self_test/scenarios.hpp"
#include "browser/surfaces.hpp"
#include "support/one_shot.hpp"

namespace vexo::desktop::browser_surface_qa {
namespace {

using browser_surfaces::BrowserPaneClaim;
using browser_surfaces::BrowserSurfaceBounds;
using json::Value;

// The three rectangles never overlap: the left one spans x from 32 to 512, the right one starts at
// 528 and ends at 1008, and the unrelated one starts at 1040. Checks that compare whole states can
// therefore tell the panes apart by x alone.
constexpr BrowserSurfaceBounds kLeftBounds{32, 64, 480, 640};
constexpr BrowserSurfaceBounds kRightBounds{528, 64, 480, 640};
constexpr BrowserSurfaceBounds kUnrelatedBounds{1040, 64, 200, 640};
// Limits the native placement and application-active reads, and also the wait for the focus
// notification.
constexpr std::chrono::seconds kNativeWait{5};
constexpr std::uint64_t kLoadWaitMs = 10'000;

// The listener is registered for the capture phase and overwrites one page global on each focus
// event, so only the latest event is kept. `native_focus_diagnostic` reads that global back, and
// it has to be installed before focus moves.
constexpr std::string_view kFocusProbe =
    "(() => {window.addEventListener('focus', event => "
    "{window.__vexoQaTrustedFocus={trusted:event.isTrusted,documentFocused:document.hasFocus()};},"
    "true);return {ok:true,value:true};})()";

// Uses the same four keys that `pane_state` puts under "bounds", so expected and measured bounds
// can be compared as whole objects.
Value bounds_value(const BrowserSurfaceBounds& bounds) {
  return object({{"x", Value(bounds.x)},
                 {"y", Value(bounds.y)},
                 {"width", Value(bounds.width)},
                 {"height", Value(bounds.height)}});
}

// The expected counterpart of what `pane_state` returns. A key added to one has to be added to the
// other, or the two-pane comparison in `admission` stops matching.
Value pane_state_value(bool hidden, bool focused, const BrowserSurfaceBounds& bounds) {
  return object(
      {{"hidden", Value(hidden)}, {"focused", Value(focused)}, {"bounds", bounds_value(bounds)}});
}

// One pass through the pane checks.
class PaneRun {
 public:
  // Only the app is kept by value. The config and the recorder are held by reference, so both must
  // outlive the whole run.
  PaneRun(shell::App app, const BrowserSurfaceQaConfig& config, BrowserSurfaceQaRecorder& recorder)
      : app_(std::move(app)), config_(config), recorder_(recorder) {}

  // The four phases build on each other and stop at the first failure: `focus` needs the panes
  // that `admission` presented, `leases` replaces the left claim, and `overlay_and_release` works
  // with that replacement.
  asio::awaitable<Status> run() {
    auto start = fixture_url(config_.origin, "/start");
    if (!start) co_return std::unexpected(start.error());
    auto popup = fixture_url(config_.origin, "/popup");
    if (!popup) co_return std::unexpected(popup.error());
    start_ = *start;
    popup_ = *popup;
    // Each claim is a session id, a mount id and a mount order. The reopened claim names the same
    // session as the left one but has mount order 3 instead of 1, so the two compete for one page.
    left_ = {fmt::format("{}-left", kSessionId), "left-1", 1};
    right_ = {fmt::format("{}-right", kSessionId), "right-2", 2};
    reopened_ = {left_.session_id, "left-3", 3};
    prior_ = fmt::format("{}-prior-legacy", kSessionId);
    unrelated_ = fmt::format("{}-legacy", kSessionId);
    auto admitting = admission();
    if (auto admitted = co_await std::move(admitting); !admitted) co_return admitted;
    auto focusing = focus();
    if (auto focused = co_await std::move(focusing); !focused) co_return focused;
    auto leasing = leases();
    if (auto leased = co_await std::move(leasing); !leased) co_return leased;
    auto ending = overlay_and_release();
    co_return co_await std::move(ending);
  }

 private:
  // Builds a request that carries the owner label as both window and webview, so every command in
  // this scenario arrives as if the owner window had asked for it.
  commands::Invocation invocation() {
    shell::IpcCall request;
    request.window_label = std::string(kOwnerLabel);
    request.webview_label = std::string(kOwnerLabel);
    return commands::Invocation(app_, std::move(request));
  }

  // Takes a session id but no mount, which is what sets a legacy surface apart from a claimed
  // pane. It always asks for the start page.
  asio::awaitable<Outcome<browser_surfaces::BrowserSurfaceState>> open_legacy(
      std::string session_id, BrowserSurfaceBounds bounds) {
    auto asked = invocation();
    auto opening = browser_surfaces::open_browser_surface_inner(
        app_, asked.call(), std::string(kOwnerLabel), std::string(kOwnerLabel), start_,
        std::move(session_id), true, bounds, std::nullopt);
    co_return co_await std::move(opening);
  }

  // Opening only admits the claim; the page is expected to stay hidden until `present_pane` shows
  // it. The start page is always requested, even for a session that already has a page.
  asio::awaitable<Outcome<browser_surfaces::BrowserSurfaceState>> open_pane(
      const BrowserPaneClaim& claim, BrowserSurfaceBounds bounds) {
    auto asked = invocation();
    browser_surfaces::OpenBrowserPaneArgs args{
        {start_, bounds, true, claim.session_id, claim.mount_id, claim.mount_order}};
    auto opening = browser_surfaces::open_browser_pane(args, asked);
    co_return co_await std::move(opening);
  }

  // The scenario counts `sequence` upwards separately for each claim. Left, right and reopened
  // each present with 1, 2 and 3 and then release with 4, so a new step in between means
  // renumbering the later ones.
  asio::awaitable<Status> present_pane(const BrowserPaneClaim& claim, std::uint64_t sequence,
                                       bool visible, BrowserSurfaceBounds bounds) {
    auto asked = invocation();
    browser_surfaces::PresentBrowserPaneArgs args{
        {claim.session_id, claim.mount_id, claim.mount_order, sequence, visible, bounds, false}};
    auto presenting = browser_surfaces::present_browser_pane(args, asked);
    co_return co_await std::move(presenting);
  }

  // A release takes its number from the same count as the claim's presents, so it has to come
  // after the last of them.
  asio::awaitable<Status> release_pane(const BrowserPaneClaim& claim, std::uint64_t sequence) {
    auto asked = invocation();
    browser_surfaces::ReleaseBrowserPaneArgs args{
        {claim.session_id, claim.mount_id, claim.mount_order, sequence}};
    auto releasing = browser_surfaces::release_browser_pane(args, asked);
    co_return co_await std::move(releasing);
  }

  // Closing names only the session, not a claim, so it applies to the page whichever mount held
  // it.
  asio::awaitable<Status> close(std::string session_id) {
    auto asked = invocation();
    browser_surfaces::BrowserSessionArgs args{std::move(session_id)};
    auto closing = browser_surfaces::close_browser_surface(args, asked);
    co_return co_await std::move(closing);
  }

  // Asks for both the address and a complete ready state, so a page still showing its previous
  // address does not satisfy the wait after a navigation.
  asio::awaitable<Outcome<Value>> load_wait(std::string session_id, std::string url) {
    auto calling = call(app_, std::move(session_id), "waitForLoad",
                        object({{"url", Value(std::move(url))},
                                {"readyState", Value("complete")},
                                {"timeoutMs", Value(kLoadWaitMs)}}));
    co_return co_await std::move(calling);
  }

  asio::awaitable<Outcome<Value>> state_of(std::string session_id) {
    auto reading = pane_state(app_, std::string(kOwnerLabel), std::move(session_id));
    co_return co_await std::move(reading);
  }

  // The "hidden" of the left and the right pane, in that order.
  asio::awaitable<Outcome<std::pair<Value, Value>>> both_hidden() {
    // The two reads run one after the other and are not a single snapshot, so call this only once
    // the moves being checked have been awaited.
    VEXO_QA_AWAIT(left, state_of(left_.session_id));
    VEXO_QA_AWAIT(right, state_of(right_.session_id));
    co_return std::pair{member_of(*left, "hidden"), member_of(*right, "hidden")};
  }

  // Records the focus state under a phase name without judging it. The recorded entries give
  // context for the checks around them.
  asio::awaitable<Status> diagnose(std::string phase, std::string page) {
    auto reading = native_focus_diagnostic(app_, std::string(kOwnerLabel), std::move(page));
    auto diagnostic = co_await std::move(reading);
    if (!diagnostic) co_return std::unexpected(std::move(diagnostic.error()));
    recorder_.add_focus_diagnostic(
        object({{"phase", Value(std::move(phase))}, {"state", std::move(*diagnostic)}}));
    co_return Status{};
  }

  // Steps 2 to 8: the prior legacy surface, then both panes admitted and presented.
  asio::awaitable<Status> admission() {
    // Focus starts on the owner window, since the checks below expect both panes to report that
    // they are unfocused.
    VEXO_QA_AWAIT(owner_focused, commands::on_main_thread(app_, [app = app_]() -> Status {
                    return app.backend().set_focus(kOwnerLabel);
                  }));
    // The legacy surface takes the rectangle the left pane will use, and it must be seen visible
    // first. Otherwise finding it hidden later would prove nothing about pane admission.
    VEXO_QA_AWAIT(prior, open_legacy(prior_, kLeftBounds));
    VEXO_QA_AWAIT(prior_loaded, load_wait(prior_, start_));
    VEXO_QA_AWAIT(prior_before, state_of(prior_));
    VEXO_QA_EQUAL("legacy fixture starts visible before pane admission",
                  member_of(*prior_before, "hidden"), Value(false));
    // The loop goes over pointers to the members, not copies, because the next line picks the
    // bounds by comparing addresses.
    for (const auto* pane : {&left_, &right_}) {
      const auto& bounds = pane == &left_ ? kLeftBounds : kRightBounds;
      VEXO_QA_AWAIT(opened, open_pane(*pane, bounds));
      VEXO_QA_AWAIT(loaded, load_wait(pane->session_id, start_));
      VEXO_QA_AWAIT(leased, state_of(pane->session_id));
      // This has to run before the present below, as it is the only point where an opened but not
      // yet presented pane is observed.
      VEXO_QA_EQUAL(fmt::format("{} leased open is hidden and unfocused", pane->mount_id),
                    object({{"hidden", member_of(*leased, "hidden")},
                            {"focused", member_of(*leased, "focused")}}),
                    object({{"hidden", Value(true)}, {"focused", Value(false)}}));
      VEXO_QA_AWAIT(presented, present_pane(*pane, 1, true, bounds));
    }
    VEXO_QA_AWAIT(prior_after, state_of(prior_));
    VEXO_QA_EQUAL("pane admission hides a prior legacy child", member_of(*prior_after, "hidden"),
                  Value(true));
    VEXO_QA_AWAIT(left, state_of(left_.session_id));
    VEXO_QA_AWAIT(right, state_of(right_.session_id));
    // Compares complete states, so a wrong coordinate, a hidden page or an unexpected focus in
    // either pane is enough to fail it.
    VEXO_QA_EQUAL("two native pages are simultaneously visible with independent bounds",
                  object({{"left", *left}, {"right", *right}}),
                  object({{"left", pane_state_value(false, false, kLeftBounds)},
                          {"right", pane_state_value(false, false, kRightBounds)}}));
    co_return Status{};
  }

  // Moves focus through the native backend on the main thread rather than by a script in the page.
  // Success here only means the request went through; `focus` then checks the notification and the
  // page's own report.
  asio::awaitable<Status> focus_right() {
    VEXO_QA_AWAIT(target, session_webview(app_, std::string(kOwnerLabel), right_.session_id));
    VEXO_QA_AWAIT(focused, commands::on_main_thread(app_, [app = app_, label = *target]() {
                    return app.backend().focus_webview(label);
                  }));
    co_return Status{};
  }

  // Steps 9 to 18: focus moves into the right page natively and stays there.
  asio::awaitable<Status> focus() {
    VEXO_QA_AWAIT(page, session_webview(app_, std::string(kOwnerLabel), right_.session_id));
    // The probe goes in before the first diagnostic and before focus moves, because a focus event
    // that fires earlier would leave no trace in the page.
    VEXO_QA_AWAIT(probed, browser_surfaces::evaluate_json(app_, *page, std::string(kFocusProbe)));
    auto before = diagnose("before child focus", *page);
    if (auto diagnosed = co_await std::move(before); !diagnosed) co_return diagnosed;

    // Shared ownership lets the listener's callback and the wait below use the same slot,
    // whichever of them finishes last.
    auto heard = std::make_shared<OneShot<Value>>();
    // Listening starts before focus is requested, so a notification sent at once is not missed.
    // Payloads that do not parse or that name another session are skipped and cannot end the wait.
    auto listener = browser_surfaces::listen_pane_focus(
        [heard, session = right_.session_id](std::string_view payload) {
          auto parsed = json::parse(payload);
          if (!parsed) return;
          const auto* id = parsed->find("sessionId");
          if (id && id->is_string() && id->as_string() == session) heard->send(std::move(*parsed));
        });
    auto focusing = focus_right();
    auto focused = co_await std::move(focusing);
    // The listener is removed on this early exit as well as after the wait, so it does not stay
    // registered once the phase ends.
    if (!focused) {
      browser_surfaces::unlisten_pane_focus(listener);
      co_return focused;
    }
    // The limit pairs five seconds with a null value, which can never equal the object expected
    // below.
    auto waiting = receive_one<Value>(heard, WaitLimit<Value>{kNativeWait, Value()});
    auto notified = co_await std::move(waiting);
    browser_surfaces::unlisten_pane_focus(listener);

    // Taken before the notification is compared, so the state after the focus request is already
    // recorded when that check runs.
    auto after = diagnose("after child focus", *page);
    if (auto diagnosed = co_await std::move(after); !diagnosed) co_return diagnosed;
    // The whole payload is compared, so the right session paired with an outdated mount id does
    // not pass.
    VEXO_QA_EQUAL(
        "native child focus reaches exactly its current pane", std::move(notified),
        object({{"sessionId", Value(right_.session_id)}, {"mountId", Value(right_.mount_id)}}));
    VEXO_QA_AWAIT(right, state_of(right_.session_id));
    VEXO_QA_EQUAL("the focused native page reports focus", member_of(*right, "focused"),
                  Value(true));
    VEXO_QA_AWAIT(address, call(app_, right_.session_id, "address",
                                object({{"plane", Value("page")}, {"field", Value("url")}})));
    VEXO_QA_EQUAL("focus notification preserves the page address", *address, Value(start_));
    VEXO_QA_AWAIT(relaid, present_pane(left_, 2, true, kLeftBounds));
    VEXO_QA_AWAIT(still, state_of(right_.session_id));
    VEXO_QA_EQUAL("resizing another page does not steal native focus", member_of(*still, "focused"),
                  Value(true));
    co_return Status{};
  }

  // Steps 19 to 28: storage isolation, hiding, release and reopening, stale moves and legacy
  // commands against leased pages.
  asio::awaitable<Status> leases() {
    // Both panes have the same start page loaded and so share an origin. If the right pane reads
    // null for the key, the separation comes from the sessions and not from the address.
    VEXO_QA_AWAIT(stored, call(app_, left_.session_id, "storageSet",
                               object({{"area", Value("local")},
                                       {"key", Value("pane-test")},
                                       {"value", Value("left")}})));
    VEXO_QA_AWAIT(other, call(app_, right_.session_id, "address",
                              object({{"plane", Value("storage")},
                                      {"area", Value("local")},
                                      {"key", Value("pane-test")}})));
    VEXO_QA_EQUAL("authored automation remains isolated between native page sessions", *other,
                  Value());
    // Navigation names only the session and is expected to work on a leased page, unlike the
    // placement and hide commands refused further down.
    auto asked = invocation();
    browser_surfaces::NavigateBrowserSurfaceArgs navigation{left_.session_id, popup_};
    auto navigating = browser_surfaces::navigate_browser_surface(navigation, asked);
    if (auto navigated = co_await std::move(navigating); !navigated) {
      co_return std::unexpected(std::move(navigated.error()));
    }
    VEXO_QA_AWAIT(popup_loaded, load_wait(left_.session_id, popup_));
    VEXO_QA_AWAIT(hidden_left, present_pane(left_, 3, false, kLeftBounds));
    VEXO_QA_AWAIT(one_hidden, both_hidden());
    VEXO_QA_EQUAL("hiding one native page retains the other",
                  object({{"left", one_hidden->first}, {"right", one_hidden->second}}),
                  object({{"left", Value(true)}, {"right", Value(false)}}));
    VEXO_QA_AWAIT(released, release_pane(left_, 4));
    // `open_pane` asks for the start page, yet the popup address is expected back. That shows the
    // existing page was kept and not loaded afresh.
    VEXO_QA_AWAIT(reopened, open_pane(reopened_, kLeftBounds));
    VEXO_QA_EQUAL("reopening a leased page retains its navigation", Value(reopened->url),
                  Value(popup_));
    // The count restarts at 1 although the left claim had reached 4 on this session, because
    // sequences belong to the claim and not to the page.
    VEXO_QA_AWAIT(restored, present_pane(reopened_, 1, true, kLeftBounds));
    // 99 is far above the left claim's last sequence, 4, so an old sequence number cannot explain
    // the refusal. What is outdated is the mount: order 1 against the current 3.
    auto stale_presenting = present_pane(left_, 99, false, kLeftBounds);
    auto stale_present = co_await std::move(stale_presenting);
    VEXO_QA_EQUAL("stale presenter cannot hide the restored native page",
                  Value(!stale_present.has_value()), Value(true));
    // Unlike the stale present, a stale release is expected to report success and simply change
    // nothing, so the check looks at both the result and the page's visibility.
    auto stale_releasing = release_pane(left_, 100);
    auto stale_release = co_await std::move(stale_releasing);
    VEXO_QA_AWAIT(after_stale, state_of(left_.session_id));
    VEXO_QA_EQUAL("stale release cannot hide the restored native page",
                  object({{"released", Value(stale_release.has_value())},
                          {"hidden", member_of(*after_stale, "hidden")}}),
                  object({{"released", Value(true)}, {"hidden", Value(false)}}));
    // These three results are kept and negated instead of being passed on as errors, because here
    // failure is the expected answer. The right pane's bounds are used, so a command that did get
    // through would also move the page.
    auto legacy_opening = open_legacy(left_.session_id, kRightBounds);
    auto legacy_open = co_await std::move(legacy_opening);
    auto legacy_asked = invocation();
    browser_surfaces::SetBrowserSurfaceBoundsArgs placement{left_.session_id, kRightBounds};
    auto placing = browser_surfaces::set_browser_surface_bounds(placement, legacy_asked);
    auto placed = co_await std::move(placing);
    browser_surfaces::BrowserSessionArgs hide{left_.session_id};
    auto hiding = browser_surfaces::hide_browser_surface(hide, legacy_asked);
    auto hidden = co_await std::move(hiding);
    VEXO_QA_EQUAL("legacy commands cannot take over a leased native page",
                  Value(json::Array{Value(!legacy_open), Value(!placed), Value(!hidden)}),
                  Value(json::Array{Value(true), Value(true), Value(true)}));
    // Its rectangle touches neither pane, so the refusal is expected because panes are leased and
    // not because of where the surface would sit. The same session opens successfully once they
    // are released.
    auto unrelated_opening = open_legacy(unrelated_, kUnrelatedBounds);
    auto unrelated = co_await std::move(unrelated_opening);
    VEXO_QA_EQUAL("an unrelated legacy page cannot overpaint leased panes", Value(!unrelated),
                  Value(true));
    VEXO_QA_AWAIT(still_shown, both_hidden());
    VEXO_QA_EQUAL("refused legacy display leaves both leased pages visible",
                  Value(json::Array{still_shown->first, still_shown->second}),
                  Value(json::Array{Value(false), Value(false)}));
    co_return Status{};
  }

  // Steps 29 to 33: the overlay hides both pages and its dismissal restores them; once both
  // panes are released and closed, legacy presentation works again.
  asio::awaitable<Status> overlay_and_release() {
    // No overlay is opened here; its effect is reproduced by presenting both panes as not visible.
    // The left page is addressed through the reopened claim, since the original one is stale by
    // now.
    VEXO_QA_AWAIT(left_hidden, present_pane(reopened_, 2, false, kLeftBounds));
    VEXO_QA_AWAIT(right_hidden, present_pane(right_, 2, false, kRightBounds));
    VEXO_QA_AWAIT(covered, both_hidden());
    VEXO_QA_EQUAL("global overlay hides both native pages",
                  Value(json::Array{covered->first, covered->second}),
                  Value(json::Array{Value(true), Value(true)}));
    VEXO_QA_AWAIT(left_shown, present_pane(reopened_, 3, true, kLeftBounds));
    VEXO_QA_AWAIT(right_shown, present_pane(right_, 3, true, kRightBounds));
    VEXO_QA_AWAIT(uncovered, both_hidden());
    VEXO_QA_EQUAL("overlay dismissal restores both pages",
                  Value(json::Array{uncovered->first, uncovered->second}),
                  Value(json::Array{Value(false), Value(false)}));
    // Each claim is released before its session is closed. The original left claim needs no turn
    // of its own because it shares the reopened claim's session.
    for (const auto* claim : {&reopened_, &right_}) {
      VEXO_QA_AWAIT(released, release_pane(*claim, 4));
      VEXO_QA_AWAIT(closed, close(claim->session_id));
    }
    // Reuses the session that was refused in `leases`, so the only thing that differs in its
    // favour is that no pane holds a lease any more.
    VEXO_QA_AWAIT(legacy, open_legacy(unrelated_, kLeftBounds));
    VEXO_QA_EQUAL("legacy presentation works again after every pane releases",
                  Value(legacy->session_id), Value(unrelated_));
    VEXO_QA_AWAIT(legacy_closed, close(legacy->session_id));
    // The prior surface was only hidden when the panes were admitted, so it still has to be closed
    // here.
    VEXO_QA_AWAIT(prior_closed, close(prior_));
    co_return Status{};
  }

  shell::App app_;
  const BrowserSurfaceQaConfig& config_;
  BrowserSurfaceQaRecorder& recorder_;
  std::string start_;
  std::string popup_;
  BrowserPaneClaim left_;
  BrowserPaneClaim right_;
  BrowserPaneClaim reopened_;
  std::string prior_;
  std::string unrelated_;
};

}  // namespace

// Looks the session up on the main thread and returns the webview label that the native reads and
// script evaluations need.
asio::awaitable<Outcome<std::string>> session_webview(shell::App app, std::string owner,
                                                      std::string session_id) {
  auto looking = commands::on_main_thread(app, [app, owner, session_id]() -> Outcome<std::string> {
    return browser_surfaces::get_session(app.backend(), owner, session_id);
  });
  co_return co_await std::move(looking);
}

// Combines two sources: hidden and bounds come from the native view, while focus is what the page
// itself reports. They are read one after the other, so a move in between could mix old and new
// values.
asio::awaitable<Outcome<Value>> pane_state(shell::App app, std::string owner,
                                           std::string session_id) {
  auto looking = session_webview(app, std::move(owner), std::move(session_id));
  auto label = co_await std::move(looking);
  if (!label) co_return std::unexpected(std::move(label.error()));
  using Placement = shell::Backend::WebviewPlacement;
  auto reading = from_main_thread<Outcome<Placement>>(
      app,
      text_answers<Placement>(kNativeWait, "native Browser visibility inspection timed out",
                              "native Browser visibility inspection closed"),
      [app, label = *label](const auto& sender) mutable {
        sender->send(app.backend().webview_placement(label));
      });
  auto placement = co_await std::move(reading);
  if (!placement) co_return std::unexpected(std::move(placement.error()));
  auto evaluating =
      browser_surfaces::evaluate_json(app, *label, "({ok:true,value:document.hasFocus()})");
  auto focused = co_await std::move(evaluating);
  if (!focused) co_return std::unexpected(std::move(focused.error()));
  co_return object({{"hidden", Value(placement->hidden)},
                    {"focused", std::move(*focused)},
                    {"bounds", object({{"x", Value(placement->position.x)},
                                       {"y", Value(placement->position.y)},
                                       {"width", Value(placement->size.width)},
                                       {"height", Value(placement->size.height)}})}});
}

// Takes a webview label, not a session id as `pane_state` does. It reports focus at three levels,
// application, owner window and page, so a failed focus check can be traced to the level that
// lacked it.
asio::awaitable<Outcome<Value>> native_focus_diagnostic(shell::App app, std::string owner,
                                                        std::string page) {
  auto reading = from_main_thread<Outcome<bool>>(
      app,
      text_answers<bool>(kNativeWait, "QA application focus inspection timed out",
                         "QA application focus inspection closed"),
      [app](const auto& sender) mutable { sender->send(app.backend().application_active()); });
  auto active = co_await std::move(reading);
  if (!active) co_return std::unexpected(std::move(active.error()));
  // The trusted-focus entry is null until the probe has been installed in this page and a focus
  // event has fired since.
  auto evaluating =
      browser_surfaces::evaluate_json(app, std::move(page),
                                      "({ok:true,value:{documentFocused:document.hasFocus(),"
                                      "trustedFocus:window.__vexoQaTrustedFocus??null}})");
  auto child = co_await std::move(evaluating);
  if (!child) co_return std::unexpected(std::move(child.error()));
  auto asking = commands::on_main_thread(
      app, [app, owner]() -> Outcome<bool> { return app.backend().is_focused(owner); });
  auto owner_focused = co_await std::move(asking);
  if (!owner_focused) co_return std::unexpected(std::move(owner_focused.error()));
  co_return object({{"applicationActive", Value(*active)},
                    {"ownerWindowFocused", Value(*owner_focused)},
                    {"child", std::move(*child)}});
}

// The run object lives in this coroutine's frame, so it has to be awaited here to the end; its
// member coroutines keep using it while they are suspended.
asio::awaitable<Status> run_browser_pane_qa(shell::App app, const BrowserSurfaceQaConfig& config,
                                            BrowserSurfaceQaRecorder& recorder) {
  PaneRun run(std::move(app), config, recorder);
  auto running = run.run();
  co_return co_await std::move(running);
}

}  // namespace vexo::desktop::browser_surface_qa
