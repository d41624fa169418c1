// Browser surfaces end to end on the headless shell: the commands through the access check and
// the dispatcher, the webviews they leave behind, the pages' navigations, titles and window
// opens through the surfaces' handlers, the events the front end hears, and the turns the
// commands take on the session registry.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "app/desktop_process.hpp"
#include "browser_surfaces_desktop.hpp"
#include "commands/dispatch.hpp"
#include "context/application_context.hpp"
#include "custody_fixture.hpp"
#include "shell/headless.hpp"
#include "sidecars/supervisor.hpp"
#include "support/turns.hpp"
#include "turn_watch.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "windows/window_registry.hpp"

namespace vexo::desktop::browser_surfaces {
namespace {

using namespace std::chrono_literals;

// Follows one session from its first open through load, title and reopen, then tries a persistent
// one and the refused requests. Reading events drains them, so each event expectation covers just
// what happened since the previous read.
TEST(BrowserSurfaceFlows, OpenReopenAndTheirChecks) {
  SurfaceDesktop desktop;
  // The address comes back normalised: scheme and host in lower case and a slash for the empty
  // path.
  EXPECT_EQ(desktop.invoke("open_browser_surface", open_request("s1", "HTTPS://Example.com")),
            (Answer{true, R"({"sessionId":"s1","url":"https://example.com/","loading":true})"}));
  auto surface = desktop.surface("s1");
  ASSERT_TRUE(surface);
  EXPECT_EQ(surface->window, "main");
  EXPECT_TRUE(surface->visible);
  EXPECT_EQ(surface->position.x, 10);
  EXPECT_EQ(surface->size.height, 200);
  EXPECT_TRUE(surface->options.incognito);
  // Two scripts are injected: the automation script first, and at index 1 the focus script that
  // NavigationFilterAndFocusReports reads.
  ASSERT_EQ(surface->options.initialization_scripts.size(), 2u);
  EXPECT_EQ(surface->options.initialization_scripts[0], page_automation_script());
  EXPECT_EQ(desktop.events("browser-surface://state"),
            std::vector<std::string>{
                R"({"sessionId":"s1","url":"https://example.com/","loading":true})"});
  ASSERT_TRUE(desktop.backend().page_finishes_load(desktop.label("s1")));
  ASSERT_TRUE(desktop.backend().page_sets_title(desktop.label("s1"), "Example"));
  // One event per step: the finished load flips loading to false, and the title event repeats that
  // state with the title key added.
  EXPECT_EQ(
      desktop.events("browser-surface://state"),
      (std::vector<std::string>{
          R"({"sessionId":"s1","url":"https://example.com/","loading":false})",
          R"({"sessionId":"s1","url":"https://example.com/","title":"Example","loading":false})"}));

  // Reopening keeps the page (the other address is checked, not loaded) and moves the surface.
  EXPECT_EQ(desktop.invoke("open_browser_surface",
                           R"({"request":["s1","https://other.example/",[1,2,3,4],true]})"),
            (Answer{true, R"({"sessionId":"s1","url":"https://example.com/","loading":false})"}));
  // The array form gives its fields by position: session, address, bounds, incognito. Bounds are
  // x, y, width, height, so [1,2,3,4] makes the surface 3 wide.
  EXPECT_EQ(desktop.surface("s1")->size.width, 3);
  // The session was opened incognito. A different setting is refused rather than applied to the
  // existing webview, so the session has to be closed first.
  EXPECT_EQ(desktop.invoke("open_browser_surface", open_request("s1", "https://a/", false)),
            rejected("close this Browser surface before changing its incognito setting"));

  // A persistent surface gets the store of its window and session.
  ASSERT_TRUE(
      desktop.invoke("open_browser_surface", open_request("s2", "https://a/", false)).resolved);
  EXPECT_EQ(desktop.surface("s2")->options.data_store, *admitted_data_store("main", "s2", false));
  EXPECT_FALSE(desktop.surface("s1")->visible) << "the other surfaces of the window are hidden";

  // Refusals before the lock change nothing.
  struct Case {
    std::string request;
    std::string refusal;
  };
  // Each request breaks one rule: an empty session id, a width of half a point, a scheme other
  // than http or https, and an address with a user and password.
  const Case cases[] = {
      {open_request(""), "browser surface session id is empty or too long"},
      {open_request("s3", "https://a/", true, bounds(0, 0, 0.5, 1)),
       "browser surface bounds are invalid"},
      {open_request("s3", "file:///etc/passwd"),
       "browser surfaces support only http and https URLs"},
      {open_request("s3", "https://u:p@a/"), "browser URLs must not contain credentials"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop.invoke("open_browser_surface", c.request), rejected(c.refusal));
  }
  EXPECT_FALSE(desktop.surface("s3"));
  // The two are s1 and s2; a refused open must not leave a child webview behind.
  EXPECT_EQ(desktop.backend().child_webview_labels("main").size(), 2u);
}

// Fills "main" to its limit of eight surfaces and checks which one makes room for the ninth, and
// that its popup goes with it.
TEST(BrowserSurfaceFlows, EvictionAtTheResidentLimit) {
  SurfaceDesktop desktop;
  auto other = desktop.new_window();
  // Opened first, so this would be the oldest surface of all if the limit were counted over the
  // whole process instead of per window.
  ASSERT_TRUE(desktop.invoke("open_browser_surface", open_request("x"), other).resolved);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(
        desktop.invoke("open_browser_surface", open_request(fmt::format("s{}", i))).resolved);
  }
  // s0 is refreshed, so s1 is the least recently used.
  ASSERT_TRUE(
      desktop.invoke("set_browser_surface_bounds", R"({"sessionId":"s0","bounds":[0,0,5,5]})")
          .resolved);
  // Gives the coming victim a popup, to show that eviction also closes what the surface had
  // opened.
  auto popup = desktop.backend().page_opens_window(desktop.label("s1"), {"about:blank", {}, {}});
  ASSERT_TRUE(popup);
  (void)desktop.events("browser-surface://evicted");
  ASSERT_TRUE(desktop.invoke("open_browser_surface", open_request("s8")).resolved);
  // s0 was touched by the bounds command after s7 was opened, so the order of use begins with s1,
  // and s8 pushes out exactly that one.
  EXPECT_EQ(desktop.events("browser-surface://evicted"),
            std::vector<std::string>{R"({"sessionId":"s1","reason":"residentLimit"})"});
  EXPECT_FALSE(desktop.surface("s1"));
  EXPECT_TRUE(desktop.surface("s0"));
  // Nine were opened in this window and one was evicted.
  EXPECT_EQ(desktop.backend().child_webview_labels("main").size(), 8u);
  // The popup window may close after the open has been answered, so its end is waited for instead
  // of checked once.
  EXPECT_TRUE(desktop.backend().wait_until(
      [&](const auto& backend) { return !backend.window_state(*popup); }));
  EXPECT_TRUE(desktop.surface("x", other)) << "another window's surfaces do not count";
  // An evicted session is answered like one that was never opened.
  EXPECT_EQ(desktop.invoke("hide_browser_surface", session_args("s1")),
            rejected("browser surface session is not open"));
}

// Opening a pane is enough to keep its place: none of the eight has had a present command, yet the
// ninth is refused instead of pushing one out.
TEST(BrowserSurfaceFlows, PresentedPanesAreNeverEvicted) {
  SurfaceDesktop desktop;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(
        desktop.invoke("open_browser_pane", pane_request(fmt::format("p{}", i), "m", 1)).resolved);
  }
  // The refusal has to come without side effects, so the count stays at eight and no eviction is
  // announced.
  EXPECT_EQ(desktop.invoke("open_browser_pane", pane_request("p8", "m", 1)),
            rejected("all 8 resident browser sessions are in use"));
  EXPECT_EQ(desktop.backend().child_webview_labels("main").size(), 8u);
  EXPECT_TRUE(desktop.events("browser-surface://evicted").empty());
}

// Panes and plain surfaces share a window here. While a pane holds the window, the surface
// commands that would display another page are refused, and the pane's mount order and sequence
// numbers decide which of its own calls still count.
TEST(BrowserSurfaceFlows, PanesPresentReleaseAndTheLegacyGuards) {
  SurfaceDesktop desktop;
  ASSERT_TRUE(desktop.invoke("open_browser_surface", open_request("legacy")).resolved);
  EXPECT_EQ(desktop.invoke("open_browser_pane", pane_request("p", "m", 2)),
            (Answer{true, R"({"sessionId":"p","url":"https://example.com/","loading":true})"}));
  // Opening the pane already hides the plain surface, before anything is presented.
  EXPECT_FALSE(desktop.surface("legacy")->visible);
  auto pane = desktop.surface("p");
  // A new pane exists but stays hidden and parked off screen until its first present supplies
  // bounds.
  EXPECT_FALSE(pane->visible);
  EXPECT_EQ(pane->position.x, kOffscreenPoints);
  // The request is given by position here, and the check covers the refusal alone, not its text.
  EXPECT_EQ(
      desktop.invoke("open_browser_pane", R"({"request":["https://a/",[0,0,1,1],true,"p","m",2]})")
          .resolved,
      false);

  const std::string guard =
      "browser pane presentations own this window; use a pane presentation to display another "
      "page";
  // Having been open before the pane came does not help: both showing and moving the plain surface
  // are blocked.
  EXPECT_EQ(desktop.invoke("open_browser_surface", open_request("legacy")), rejected(guard));
  EXPECT_EQ(
      desktop.invoke("set_browser_surface_bounds", R"({"sessionId":"legacy","bounds":[0,0,5,5]})"),
      rejected(guard));
  // The guard holds the other way too: a pane's session cannot be hidden or closed by the surface
  // commands while its presentation stands.
  EXPECT_EQ(desktop.invoke("hide_browser_surface", session_args("p")),
            rejected("browser surface is owned by a pane presentation"));
  EXPECT_EQ(desktop.invoke("close_browser_surface", session_args("p")),
            rejected("browser surface is owned by a pane presentation"));

  // Shape checks, then the fit: the window is 1280 points wide.
  struct Case {
    std::string request;
    Answer answer;
  };
  // The rows run in order against one pane of mount "m" at order 2. The refusals before the
  // accepted row leave sequence 1 unspent, which is why that row can still use it; the last row
  // repeats sequence 1 and is stale. Mount "n" is stale because its order 1 is below 2, and "q"
  // was never opened.
  const Case cases[] = {
      {present_request("p", "m", 2, 1, true), rejected("visible browser pane requires bounds")},
      {present_request("p", "m", 2, 1, false, R"(,"focus":true)"),
       rejected("a hidden browser pane cannot receive focus")},
      {present_request("p", "m", 2, 1, true, R"(,"bounds":[0,0,100001,1])"),
       rejected("browser surface bounds are invalid")},
      {present_request("p", "m", 2, 0, true, R"(,"bounds":[0,0,1,1])"),
       rejected("browser pane sequence is invalid")},
      {present_request("p", "n", 1, 1, true, R"(,"bounds":[0,0,1,1])"),
       rejected("browser pane presentation is stale")},
      {present_request("q", "m", 2, 1, true, R"(,"bounds":[0,0,1,1])"),
       rejected("browser pane presentation is not open")},
      {present_request("p", "m", 2, 1, true, R"(,"bounds":[1000,10,500,100],"focus":true)"), kNull},
      {present_request("p", "m", 2, 1, true, R"(,"bounds":[0,0,1,1])"),
       rejected("browser pane presentation is stale")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop.invoke("present_browser_pane", c.request), c.answer) << c.request;
  }
  pane = desktop.surface("p");
  EXPECT_TRUE(pane->visible);
  EXPECT_TRUE(pane->focused);
  // The pane starts at x 1000 in a page area 1280 wide, so of the 500 points asked for 280 remain.
  EXPECT_EQ(pane->size.width, 280) << "clamped to the page area";
  // Seven of the eight rows were refused or asked for no focus, so a single report is expected,
  // from the accepted row.
  EXPECT_EQ(desktop.events("browser-surface://focus"),
            std::vector<std::string>{R"({"sessionId":"p","mountId":"m"})"});

  // A pane that would leave less than a point is hidden, and its focus is not given.
  EXPECT_EQ(desktop.invoke("present_browser_pane",
                           present_request("p", "m", 2, 2, true,
                                           R"(,"bounds":[1279.5,0,100,100],"focus":true)")),
            kNull);
  // From x 1279.5 half a point is left. The call still answers null and its sequence 2 counts as
  // spent, which the releases below rely on.
  EXPECT_FALSE(desktop.surface("p")->visible);
  EXPECT_TRUE(desktop.events("browser-surface://focus").empty());

  // Releases: stale ones are ignored, the current one hides and frees the window.
  EXPECT_EQ(desktop.invoke("release_browser_pane", release_request("p", "m", 1, 9)), kNull);
  // Sequence 2 was used by the last present, so this one is ignored too. The next expectation
  // proves it, as the pane still holds the window.
  EXPECT_EQ(desktop.invoke("release_browser_pane", release_request("p", "m", 2, 2)), kNull);
  EXPECT_EQ(
      desktop.invoke("set_browser_surface_bounds", R"({"sessionId":"legacy","bounds":[0,0,5,5]})"),
      rejected(guard));
  // The first release that is newer than the last accepted call, so it takes effect.
  EXPECT_EQ(desktop.invoke("release_browser_pane", release_request("p", "m", 2, 3)), kNull);
  // A higher sequence does not revive a released presentation; the pane would have to be opened
  // again.
  EXPECT_EQ(desktop.invoke("present_browser_pane", present_request("p", "m", 2, 4, false)),
            rejected("browser pane presentation is stale"));
  // With the pane released, the same request that was refused twice above goes through and shows
  // the surface.
  EXPECT_EQ(
      desktop.invoke("set_browser_surface_bounds", R"({"sessionId":"legacy","bounds":[0,0,5,5]})"),
      kNull);
  EXPECT_TRUE(desktop.surface("legacy")->visible);
  // Closing the pane's session was refused while it was presented and works now that it is
  // released.
  EXPECT_EQ(desktop.invoke("close_browser_surface", session_args("p")), kNull);
  EXPECT_FALSE(desktop.surface("p"));

  // A reopen with a higher mount order hides a visible pane until its next present.
  ASSERT_TRUE(desktop.invoke("open_browser_pane", pane_request("r", "a", 1)).resolved);
  ASSERT_EQ(desktop.invoke("present_browser_pane",
                           present_request("r", "a", 1, 1, true, R"(,"bounds":[0,0,50,50])")),
            kNull);
  EXPECT_TRUE(desktop.surface("r")->visible);
  // The new mount takes the session over. The answer for an existing surface says loading false,
  // although this test never simulated a finished load.
  EXPECT_EQ(desktop.invoke("open_browser_pane", pane_request("r", "b", 2)),
            (Answer{true, R"({"sessionId":"r","url":"https://example.com/","loading":false})"}));
  EXPECT_FALSE(desktop.surface("r")->visible);
  // Once "b" holds the session at order 2, a late open from the older mount "a" at order 1 cannot
  // take it back.
  EXPECT_EQ(desktop.invoke("open_browser_pane", pane_request("r", "a", 1)),
            rejected("browser pane presentation is stale"));
}

// A pane fits while a point of it is left in its window's page area (1280 by 800 points): one
// left exactly a point of height or of width is placed and shown, and less than that is hidden.
TEST(BrowserSurfaceFlows, APaneLeftAPointOfItsWindowIsPlacedAndShown) {
  SurfaceDesktop desktop;
  ASSERT_TRUE(desktop.invoke("open_browser_pane", pane_request("p", "m", 1)).resolved);
  struct Case {
    std::string bounds;
    bool visible;
    shell::Size size;  // as placed, when visible
  };
  // The placed size is what the window leaves: 800 minus 799 is a height of 1, and 1280 minus 1279
  // is a width of 1. At 799.5 or 1279.5 half a point is left, so the pane is hidden.
  const Case cases[] = {
      // Less than a point of height left, then a point.
      {"[0,799.5,100,100]", false, {}},
      {"[0,799,100,100]", true, {100, 1}},
      // Less than a point of width left, then a point.
      {"[1279.5,0,100,100]", false, {}},
      {"[1279,0,100,100]", true, {1, 100}},
      // A point of each: the corner.
      {"[1279,799,100,100]", true, {1, 1}},
  };
  // Incremented before use, so the first present carries 1, since 0 is invalid, and each later one
  // is newer than the last.
  std::uint64_t sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bounds);
    // A pane that does not fit is still answered with null; hiding it is a normal outcome and not
    // an error.
    EXPECT_EQ(desktop.invoke("present_browser_pane",
                             present_request("p", "m", 1, ++sequence, true,
                                             fmt::format(R"(,"bounds":{})", c.bounds))),
              kNull);
    const auto pane = desktop.surface("p");
    ASSERT_TRUE(pane);
    EXPECT_EQ(pane->visible, c.visible);
    // A hidden pane's size is not checked, because the case makes no promise about it.
    if (!c.visible) continue;
    EXPECT_EQ(pane->size.width, c.size.width);
    EXPECT_EQ(pane->size.height, c.size.height);
  }
}

// Takes one plain surface through its commands, including the calls that must fail: a reserved
// address, a session held by automation, a foreign window and a shell that refuses to close.
TEST(BrowserSurfaceFlows, NavigateHideBoundsAndClose) {
  SurfaceDesktop desktop;
  auto other = desktop.new_window();
  ASSERT_TRUE(desktop.invoke("open_browser_surface", open_request("s")).resolved);
  // Dot segments are resolved along with the host's case: /a/../b becomes /b.
  EXPECT_EQ(desktop.invoke("navigate_browser_surface",
                           R"({"sessionId":"s","url":"https://Example.com/a/../b"})"),
            (Answer{true, R"({"sessionId":"s","url":"https://example.com/b","loading":true})"}));
  // Checks the webview itself, since the answer alone would not show that the page was told to
  // move.
  EXPECT_EQ(desktop.surface("s")->url, "https://example.com/b");
  // This host is the one the injected focus script navigates to as a signal, so it cannot be
  // opened as a page.
  EXPECT_EQ(desktop.invoke("navigate_browser_surface",
                           R"({"sessionId":"s","url":"https://vexo-surface-focus.invalid/"})"),
            rejected("browser URL uses a reserved native notification address"));

  {
    // An exclusive automation call holds the session.
    auto locked = try_lock_session_registry();
    ASSERT_TRUE(locked);
    // The lease is taken directly on the registry and the lock is given back at the end of the
    // block. With the lock still held, the navigate below would wait for its turn instead of
    // meeting the lease.
    ASSERT_TRUE((*locked)->acquire_lease(desktop.label("s"), "s", true));
  }
  EXPECT_EQ(desktop.invoke("navigate_browser_surface", R"({"sessionId":"s","url":"https://a/"})"),
            rejected("another browser automation operation is already running for this session"));
  {
    // The lease is named by label, exclusive flag and the session's generation, which is read from
    // the registry under this same lock.
    auto locked = try_lock_session_registry();
    (*locked)->release_lease(
        {desktop.label("s"), true, (*locked)->sessions.at(desktop.label("s")).generation});
  }

  EXPECT_EQ(desktop.invoke("set_browser_surface_bounds", R"({"sessionId":"s","bounds":[0,0,0,1]})"),
            rejected("browser surface bounds are invalid"));
  EXPECT_EQ(desktop.invoke("hide_browser_surface", session_args("s")), kNull);
  EXPECT_FALSE(desktop.surface("s")->visible);
  // Setting bounds does more than move the surface: it also shows one that was hidden.
  EXPECT_EQ(
      desktop.invoke("set_browser_surface_bounds", R"({"sessionId":"s","bounds":[7,8,9,10]})"),
      kNull);
  EXPECT_TRUE(desktop.surface("s")->visible);
  EXPECT_EQ(desktop.surface("s")->position.y, 8);

  // Another window never reaches this window's session.
  for (const auto& command : {"hide_browser_surface", "close_browser_surface"}) {
    // The refusal reads the same as for an unknown session, because the lookup goes by the calling
    // window as well as the session id.
    EXPECT_EQ(desktop.invoke(command, session_args("s"), other),
              rejected("browser surface session is not open"));
  }
  EXPECT_EQ(
      desktop.invoke("navigate_browser_surface", R"({"sessionId":"s","url":"https://a/"})", other),
      rejected("browser surface session is not open"));

  // Makes the backend's close fail until the second call for the same operation lifts it.
  desktop.backend().fail_webview_operation("close", "refused");
  EXPECT_EQ(desktop.invoke("close_browser_surface", session_args("s")),
            rejected("failed to close browser surface: refused"));
  desktop.backend().fail_webview_operation("close", "");
  // The failed close kept the session registered, so a retry can succeed; the call after it finds
  // nothing left to close.
  EXPECT_EQ(desktop.invoke("close_browser_surface", session_args("s")), kNull);
  EXPECT_EQ(desktop.invoke("close_browser_surface", session_args("s")),
            rejected("browser surface session is not open"));
}

// Page navigations are decided by the surface's own handler: ordinary web addresses pass, while
// the reserved addresses are cancelled and turned into focus events for the front end.
TEST(BrowserSurfaceFlows, NavigationFilterAndFocusReports) {
  SurfaceDesktop desktop;
  ASSERT_TRUE(desktop.invoke("open_browser_pane", pane_request("p", "m", 1)).resolved);
  auto label = desktop.label("p");
  auto& backend = desktop.backend();
  EXPECT_EQ(backend.page_navigates(label, "file:///etc/passwd"), false);
  // A user name without a password already counts as credentials.
  EXPECT_EQ(backend.page_navigates(label, "https://user@example.com/"), false);
  EXPECT_EQ(backend.page_navigates(label, "https://example.org/next"), true);

  // The focus script's addresses, from the script the surface was given.
  auto script = desktop.surface("p")->options.initialization_scripts[1];
  auto start = script.find("https://vexo-surface-focus.invalid/");
  ASSERT_NE(start, std::string::npos);
  // Cuts the address out of the script up to its closing quote, so the test uses what the surface
  // was really given instead of assuming its path.
  auto focus = script.substr(start, script.find('"', start) - start);
  auto address = focus + "/address";

  // A hidden pane reports nothing.
  EXPECT_EQ(backend.page_navigates(label, focus), false);
  EXPECT_TRUE(desktop.events("browser-surface://focus").empty());
  ASSERT_EQ(desktop.invoke("present_browser_pane",
                           present_request("p", "m", 1, 1, true, R"(,"bounds":[0,0,50,50])")),
            kNull);
  // All three are cancelled, but two are reported: the plain address gives an event without an
  // action, and /address adds one. The unknown path on the reserved host is dropped.
  EXPECT_EQ(backend.page_navigates(label, focus), false);
  EXPECT_EQ(backend.page_navigates(label, address), false);
  EXPECT_EQ(backend.page_navigates(label, "https://vexo-surface-focus.invalid/other"), false);
  EXPECT_EQ(desktop.events("browser-surface://focus"),
            (std::vector<std::string>{R"({"sessionId":"p","mountId":"m"})",
                                      R"({"sessionId":"p","mountId":"m","action":"address"})"}));
  {
    // While a command holds the lock the report is dropped, not delayed.
    auto locked = try_lock_session_registry();
    ASSERT_TRUE(locked);
    EXPECT_EQ(backend.page_navigates(label, focus), false);
  }
  // Read after the lock is free again, so a report that had merely been postponed would show up
  // here.
  EXPECT_TRUE(desktop.events("browser-surface://focus").empty());
}

// Follows popups from the page that opens them: which addresses are let through, what a popup
// takes over from its surface, the limits per surface and per process, and who closes them.
TEST(BrowserSurfaceFlows, PopupsAndTheirLimits) {
  SurfaceDesktop desktop;
  auto& backend = desktop.backend();
  ASSERT_TRUE(
      desktop.invoke("open_browser_surface", open_request("q", "https://a/", false)).resolved);
  ASSERT_TRUE(desktop.invoke("open_browser_pane", pane_request("p", "m", 1)).resolved);
  ASSERT_EQ(desktop.invoke("present_browser_pane",
                           present_request("p", "m", 1, 1, true, R"(,"bounds":[0,0,50,50])")),
            kNull);
  auto pane = desktop.label("p");
  auto persistent = desktop.label("q");

  EXPECT_FALSE(backend.page_opens_window(pane, {"file:///etc/passwd", {}, {}}));
  EXPECT_FALSE(backend.page_opens_window(pane, {"https://u:p@a/", {}, {}}));
  // Both popups were refused, yet each attempt counts as activity in the visible pane and reports
  // its focus. The present before them asked for no focus and adds nothing.
  EXPECT_EQ(desktop.events("browser-surface://focus").size(), 2u);

  auto first = backend.page_opens_window(
      pane, {"https://example.com/x", shell::Position{30, 40}, shell::Size{300, 200}});
  ASSERT_TRUE(first);
  // The label carries the owning window and surface, so a popup can be traced to its owner by
  // prefix, as the scan near the end of this test does.
  EXPECT_TRUE(first->starts_with(popup_owner_prefix("main") + pane + "-"));
  auto popup = backend.window_state(*first);
  // The page asked for 300 by 200 and gets 900 by 700, while the position it asked for is kept.
  EXPECT_EQ(popup->options.width, 900);
  EXPECT_EQ(popup->options.height, 700);
  EXPECT_EQ(popup->options.title, "example.com");
  EXPECT_EQ(popup->popup_options->position->x, 30);
  EXPECT_TRUE(popup->popup_options->incognito);
  // A popup has its own navigation filter: local files are refused, and about:blank is allowed.
  EXPECT_FALSE(popup->popup_options->on_navigation("file:///tmp/x"));
  EXPECT_TRUE(popup->popup_options->on_navigation("about:blank"));

  // The title: host, a middle dot, and at most 256 bytes cut before a split character.
  ASSERT_TRUE(backend.popup_sets_title(*first, std::string(255, 'a') + "\xc3\xa9"));
  EXPECT_EQ(backend.window_state(*first)->options.title,
            "example.com \xc2\xb7 " + std::string(255, 'a'));

  // With the first popup these make four, the most one surface may have, so the fifth is refused.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(backend.page_opens_window(pane, {"about:blank", {}, {}}));
  EXPECT_FALSE(backend.page_opens_window(pane, {"about:blank", {}, {}}));
  // The limit is counted per surface, so the other surface can still open one, and its popup uses
  // the same data store as the surface.
  auto stored = backend.page_opens_window(persistent, {"about:blank", {}, {}});
  ASSERT_TRUE(stored);
  EXPECT_EQ(backend.window_state(*stored)->popup_options->data_store,
            *admitted_data_store("main", "q", false));

  // Closing a surface closes its popups only.
  ASSERT_EQ(desktop.invoke("release_browser_pane", release_request("p", "m", 1, 2)), kNull);
  ASSERT_EQ(desktop.invoke("close_browser_surface", session_args("p")), kNull);
  EXPECT_TRUE(backend.wait_until([&](const auto& b) { return !b.window_state(*first); }));
  EXPECT_TRUE(backend.window_state(*stored));

  // Sixteen in the process block every surface.
  auto other = desktop.new_window();
  std::vector<std::string> sessions;
  for (int i = 0; i < 4; ++i) {
    auto session = fmt::format("o{}", i);
    ASSERT_TRUE(desktop.invoke("open_browser_surface", open_request(session), other).resolved);
    // Three surfaces open four popups and the last opens three, which makes 15. With the one still
    // open from "q" the process holds 16.
    for (int j = 0; j < (i < 3 ? 4 : 3); ++j) {
      ASSERT_TRUE(
          backend.page_opens_window(desktop.label(session, other), {"about:blank", {}, {}}));
    }
  }
  // This surface has a single popup of its own, so the refusal can only come from the limit on the
  // whole process.
  EXPECT_FALSE(backend.page_opens_window(persistent, {"about:blank", {}, {}}));

  // Destroying a window closes its popups and no other window's.
  ASSERT_TRUE(backend.on_main([&] { (void)backend.close(other); }));
  EXPECT_TRUE(backend.wait_until([&](const auto& b) {
    for (const auto& label : b.window_labels()) {
      if (label.starts_with(popup_owner_prefix(other))) return false;
    }
    return true;
  }));
  EXPECT_TRUE(backend.window_state(*stored));
}

// Pins the order inside the destroy handler: popups are closed first and the window's slot is
// given up afterwards, so the slot is still taken while popups remain.
TEST(BrowserSurfaceFlows, ADestroyedWindowClosesItsPopupsBeforeItGivesUpItsSlot) {
  SurfaceDesktop desktop;
  auto other = desktop.new_window();
  ASSERT_TRUE(desktop.invoke("open_browser_surface", open_request("s"), other).resolved);
  auto& backend = desktop.backend();
  auto popup = backend.page_opens_window(desktop.label("s", other), {"about:blank", {}, {}});
  ASSERT_TRUE(popup);
  auto windows = desktop.app().state<DesktopWindows>();
  ASSERT_TRUE(windows);
  // With the registry held, the destroy handler stops where it gives up the window's slot: what
  // it asked before then is all that reaches the main thread meanwhile.
  std::thread destroying;
  DesktopWindowsTestAccess::while_locked(*windows, [&] {
    // Closing runs on its own thread because the handler blocks on the held registry; on this
    // thread it would wait for a lock that cannot be released.
    destroying = std::thread([&] { (void)backend.close(other); });
    // The popup has to disappear while the registry is still held, which shows that closing it
    // does not depend on the slot being freed.
    EXPECT_TRUE(backend.wait_until([&](const auto& b) { return !b.window_state(*popup); }, 15s));
    // The popup's own clean-up ends on the main thread before the handler goes on.
    EXPECT_TRUE(backend.on_main([] {}));
  });
  // Joined after the registry is released. Inside the block the join would wait for a handler that
  // is itself waiting for the registry.
  destroying.join();
  EXPECT_EQ(windows->labels(), std::vector<std::string>{"main"});
}

TEST(BrowserSurfaceFlows, TitleCutBeforeASplitCharacter) {
  SurfaceDesktop desktop;
  ASSERT_TRUE(desktop.invoke("open_browser_surface", open_request("s")).resolved);
  (void)desktop.events("browser-surface://state");
  // Builds the expected event with the title JSON-encoded. Loading is false in it although no
  // finished load was simulated.
  auto state = [](std::string_view title) {
    return fmt::format(
        R"({{"sessionId":"s","url":"https://example.com/","title":{},"loading":false}})",
        json::write_compact(json::Value(title)));
  };
  // Exactly the limit for a reported title, far above the 256 bytes of a popup's window title. At
  // 65536 it passes whole, one byte more is cut back to the same text, and 65535 letters plus a
  // two-byte character lose that whole character.
  const std::string whole(65536, 'a');
  ASSERT_TRUE(desktop.backend().page_sets_title(desktop.label("s"), whole));
  ASSERT_TRUE(desktop.backend().page_sets_title(desktop.label("s"), whole + "b"));
  ASSERT_TRUE(
      desktop.backend().page_sets_title(desktop.label("s"), std::string(65535, 'a') + "\xc3\xa9"));
  EXPECT_EQ(desktop.events("browser-surface://state"),
            (std::vector<std::string>{state(whole), state(whole), state(std::string(65535, 'a'))}));
}

// Makes one backend operation at a time fail and checks that its error text arrives with the
// command's own prefix, and that the session can be used again afterwards.
TEST(BrowserSurfaceFlows, ShellFailuresReachTheCaller) {
  SurfaceDesktop desktop;
  ASSERT_TRUE(desktop.invoke("open_browser_surface", open_request("s")).resolved);
  // Panes own the other window; the surface commands without panes act on "main".
  auto panes = desktop.new_window();
  ASSERT_TRUE(desktop.invoke("open_browser_pane", pane_request("p", "m", 1), panes).resolved);
  struct Case {
    std::string operation;
    std::string command;
    std::string arguments;
    std::string refusal;
    // Picks the window: pane rows go to the second one, since a window held by a pane would refuse
    // the surface commands before reaching the shell.
    bool pane = false;
  };
  // The pane rows carry rising sequences 1, 2 and 3, so none of them is turned away as stale
  // before it gets to the failing operation.
  const Case cases[] = {
      {"create", "open_browser_surface", open_request("n"),
       "failed to create native browser surface: refused"},
      {"show", "open_browser_surface", open_request("s"),
       "failed to show browser surface: refused"},
      {"show", "set_browser_surface_bounds", R"({"sessionId":"s","bounds":[1,2,3,4]})",
       "failed to show browser surface: refused"},
      {"position", "set_browser_surface_bounds", R"({"sessionId":"s","bounds":[1,2,3,4]})",
       "failed to position browser surface: refused"},
      {"size", "set_browser_surface_bounds", R"({"sessionId":"s","bounds":[1,2,3,4]})",
       "failed to size browser surface: refused"},
      {"hide", "hide_browser_surface", session_args("s"),
       "failed to hide browser surface: refused"},
      {"navigate", "navigate_browser_surface", R"({"sessionId":"s","url":"https://a/"})",
       "browser navigation failed: refused"},
      {"show", "present_browser_pane",
       present_request("p", "m", 1, 1, true, R"(,"bounds":[0,0,50,50])"),
       "failed to present browser pane: refused", true},
      {"focus", "present_browser_pane",
       present_request("p", "m", 1, 2, true, R"(,"bounds":[0,0,50,50],"focus":true)"),
       "failed to focus browser pane: refused", true},
      {"hide", "release_browser_pane", release_request("p", "m", 1, 3),
       "failed to release browser pane: refused", true},
  };
  for (const auto& c : cases) {
    // Armed for one row and lifted after it, so an operation that several commands share does not
    // fail in the wrong row.
    desktop.backend().fail_webview_operation(c.operation, "refused");
    EXPECT_EQ(desktop.invoke(c.command, c.arguments, c.pane ? panes : "main"), rejected(c.refusal))
        << c.operation;
    desktop.backend().fail_webview_operation(c.operation, "");
  }
  // A failed creation must not leave a half-made surface behind.
  EXPECT_FALSE(desktop.surface("n"));
  EXPECT_EQ(desktop.invoke("navigate_browser_surface", R"({"sessionId":"s","url":"https://a/"})"),
            (Answer{true, R"({"sessionId":"s","url":"https://a/","loading":true})"}))
      << "a failed navigation leaves no lease behind";
  // Uses a sequence above that of the failed release, and shows that the failure did not end the
  // presentation.
  EXPECT_EQ(desktop.invoke("release_browser_pane", release_request("p", "m", 1, 4), panes), kNull);
}

// Calls that come from a web page inside a surface or a popup are refused whatever the command:
// one of the surface's own, one that opens windows, or a plugin's.
TEST(BrowserSurfaceFlows, OutsidePagesReachNoCommand) {
  SurfaceDesktop desktop;
  ASSERT_TRUE(desktop.invoke("open_browser_surface", open_request("s")).resolved);
  auto surface = desktop.label("s");
  // A label in the form popups get; no such window is opened, as the label is all the call
  // carries.
  auto popup = popup_owner_prefix("main") + surface + "-00";
  // In the first pair the window is the legitimate "main" and the webview is the page's, so
  // judging by the window label alone would let the call through.
  for (const auto& [window, webview] :
       {std::pair<std::string, std::string>{"main", surface}, {popup, popup}}) {
    for (const auto& command :
         {"hide_browser_surface", "new_desktop_window", "plugin:window|title"}) {
      auto answer = desktop.invoke(command, session_args("s"), window, webview);
      EXPECT_FALSE(answer.resolved) << command << " " << answer;
    }
  }
  // The hide command was among the refused calls, so a surface that is still visible shows that
  // none of them took effect.
  EXPECT_TRUE(desktop.surface("s")->visible);
}

// The browser surface commands take their turns on the session registry: a call that waits for
// its turn tells its way in (which gives back the call's place meanwhile) and has done nothing;
// one beyond the turns' bound is refused before anything of it runs; and once the turn is free
// each waiting call is answered as it would have been at once.
namespace registry_turns_test {

using testing::TurnWatch;

const std::string kRefusal = "too many calls are waiting for the browser sessions; ask again later";
// Arguments for a command outside the browser family, which must keep working while the session
// registry is held.
const std::string kDragRegions = R"({"payload":{"stripHeight":52,"rects":[]}})";

// What each command meets, in each run: a surface "s" of "main", and a pane "p" of a second
// window (a window whose panes are presented takes no legacy surface commands).
constexpr std::string_view kPaneWindow = "workbench-1";

// A failed assertion here returns from this helper and not from the test that called it. The first
// extra window of a fresh desktop has to get the label that the rows below name.
void open_surface_and_pane(SurfaceDesktop& desktop) {
  ASSERT_TRUE(desktop.invoke("open_browser_surface", open_request("s")).resolved);
  ASSERT_EQ(desktop.new_window(), kPaneWindow);
  ASSERT_TRUE(
      desktop.invoke("open_browser_pane", pane_request("p", "m", 1), std::string(kPaneWindow))
          .resolved);
}

struct Row {
  std::string command;
  std::string arguments;
  std::string window = "main";
};

// Every command that holds the registry for its work, with arguments that pass the checks made
// before its turn.
std::vector<Row> rows() {
  // Sessions "t" and "q" are new, so their opens create something surfaces_of can see. The last
  // row names a session that was not opened; it still fits, since every answer is compared with
  // at_once and not with a success.
  return {
      {"open_browser_surface", open_request("t")},
      {"open_browser_pane", pane_request("q", "n", 2), std::string(kPaneWindow)},
      {"present_browser_pane", present_request("p", "m", 1, 1, true, R"(,"bounds":[0,0,10,10])"),
       std::string(kPaneWindow)},
      {"release_browser_pane", release_request("p", "m", 1, 1), std::string(kPaneWindow)},
      {"navigate_browser_surface", R"({"sessionId":"s","url":"https://a/"})"},
      {"hide_browser_surface", session_args("s")},
      {"set_browser_surface_bounds", R"({"sessionId":"s","bounds":[7,8,9,10]})"},
      {"close_browser_surface", session_args("s")},
      {"call_browser_surface", R"({"sessionId":"zz","method":"count","args":{"selector":"a"}})"},
  };
}

// What the commands of the rows change: the surfaces of "main" as the shell holds them.
std::string surfaces_of(SurfaceDesktop& desktop) {
  std::string out;
  // Covers the sessions the setup opens and those the rows would add, which read as none until
  // their command has run.
  for (const auto& [session, window] :
       std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"s", "main"}, {"t", "main"}, {"p", kPaneWindow}, {"q", kPaneWindow}}) {
    auto surface = desktop.surface(session, window);
    out += surface ? fmt::format("{} {} {} {},{} {}x{}; ", session, surface->url, surface->visible,
                                 surface->position.x, surface->position.y, surface->size.width,
                                 surface->size.height)
                   : fmt::format("{} none; ", session);
  }
  return out;
}

// A limit of zero only asks whether the answer is there already.
bool answered_within(std::future<Answer>& answer, std::chrono::seconds limit) {
  return answer.wait_for(limit) == std::future_status::ready;
}

// Polls every 5 ms and gives up after 30 seconds. The condition is tested before the deadline, so
// one that already holds succeeds without sleeping.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The reference answer, taken with the registry free. Its desktop is gone on return, which is why
// a caller must have this value before building its own desktop.
Answer at_once(const Row& row) {
  SurfaceDesktop desktop;
  open_surface_and_pane(desktop);
  return desktop.invoke(row.command, row.arguments, row.window);
}

// Runs each command twice on fresh desktops, once unhindered and once behind a held registry,
// because the commands change the state they work on.
TEST(BrowserRegistryTurns, EachCommandWaitsForItsTurnWithoutItsPlaceAndIsAnsweredAsAtOnce) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.command);
    const auto expected = at_once(row);
    SurfaceDesktop desktop;
    open_surface_and_pane(desktop);
    const auto before = surfaces_of(desktop);
    TurnWatch watch;
    std::future<Answer> answer;
    {
      // The test itself takes the turn; leaving the block gives it back and lets the command run.
      auto held = try_lock_session_registry();
      ASSERT_TRUE(held);
      // Started without waiting, since invoke would sit here until its timeout while this thread
      // holds the registry.
      answer = desktop.start(row.command, row.arguments, row.window, std::nullopt, watch.presence);
      // Being told shows that the call has reached the queue. Without this wait, the checks for no
      // answer and no change could pass merely because the call had not arrived.
      ASSERT_TRUE(eventually([&] { return watch.told(); }));
      EXPECT_FALSE(answered_within(answer, 0s));
      EXPECT_EQ(surfaces_of(desktop), before);
    }
    ASSERT_TRUE(answered_within(answer, 30s));
    EXPECT_EQ(answer.get(), expected);
    // A call that waited and then ran must not be marked as refused, or its way in could take it
    // for one that never started.
    EXPECT_FALSE(watch.presence->refused_unrun());
  }
}

// Fills the queue with harmless calls and sends one more that would do visible damage, a close, so
// that its refusal can be told apart from a late run.
TEST(BrowserRegistryTurns, OneBeyondTheBoundIsRefusedUnrun) {
  const auto expected = at_once({"hide_browser_surface", session_args("s")});
  ASSERT_EQ(expected, kNull);
  SurfaceDesktop desktop;
  open_surface_and_pane(desktop);
  // One watch per waiting call, as many as the queue takes, so the next call is the first beyond
  // the bound.
  std::vector<TurnWatch> watches(kTurnQueueAtMost);
  std::vector<std::future<Answer>> waiting;
  {
    auto held = try_lock_session_registry();
    ASSERT_TRUE(held);
    for (auto& watch : watches) {
      waiting.push_back(desktop.start("hide_browser_surface", session_args("s"), "main",
                                      std::nullopt, watch.presence));
    }
    // Every place must be taken before the extra call is sent; otherwise it could slip into the
    // queue and wait instead of being refused.
    for (const auto& watch : watches) ASSERT_TRUE(eventually([&] { return watch.told(); }));

    // A call of another family is answered meanwhile.
    EXPECT_EQ(desktop.invoke("set_desktop_titlebar_drag_regions", kDragRegions), kNull);
    // One more is refused at once, and the surface stays as it was.
    TurnWatch refused;
    auto beyond = desktop.start("close_browser_surface", session_args("s"), "main", std::nullopt,
                                refused.presence);
    ASSERT_TRUE(answered_within(beyond, 30s));
    EXPECT_EQ(beyond.get(), rejected(kRefusal));
    // The way in learns that nothing ran, and was not told of a wait, because the call never got a
    // place in the queue.
    EXPECT_TRUE(refused.presence->refused_unrun());
    EXPECT_FALSE(refused.told());
    EXPECT_TRUE(desktop.surface("s")->visible);
    // The refusal must not disturb the calls already waiting, so the first of them still has no
    // answer while the registry is held.
    EXPECT_FALSE(answered_within(waiting.front(), 0s));
  }
  for (auto& answer : waiting) {
    ASSERT_TRUE(answered_within(answer, 30s));
    // Hiding a surface that is already hidden answers null as well, so all the queued calls share
    // one expected answer whatever order they run in.
    EXPECT_EQ(answer.get(), expected);
  }
  EXPECT_FALSE(desktop.surface("s")->visible);
  // The surface was not closed: the refused call never ran.
  EXPECT_EQ(desktop.invoke("hide_browser_surface", session_args("s")), kNull);
}

}  // namespace registry_turns_test

}  // namespace
}  // namespace vexo::desktop::browser_surfaces
