// The commands that act on an open surface: present and release of panes, navigation, hiding,
// placing and closing. Each holds the registry lock across its webview work, which it hands to
// the main thread in one step.

#include <fmt/format.h>

#include <cmath>

#include "browser/surfaces.hpp"

namespace vexo::desktop::browser_surfaces {
namespace {

// Runs `work(backend, registry)` on the main thread in the call's turn on the registry; the turn
// is given up before the answer comes back.
template <class R, class F>
asio::awaitable<Outcome<R>> under_lock(shell::App app, const shell::IpcCall& call, F work) {
  auto locking = lock_session_registry(call);
  auto locked = co_await std::move(locking);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  // The lock guard stays in this coroutine while it is suspended, which keeps the raw registry
  // pointer valid and the registry exclusive until the work has run.
  auto running = commands::on_main_thread(
      app, [app, registry = &**locked, work = std::move(work)]() -> Outcome<R> {
        return work(app.backend(), *registry);
      });
  auto outcome = co_await std::move(running);
  locked->release();
  co_return outcome;
}

// Accepts sequences from 1 to kMaxPaneSequence. Zero is refused, so no request can store the 0
// that reopen reads as a pane not yet presented.
Status identity_and_sequence(const BrowserPaneClaim& claim, std::uint64_t sequence) {
  if (!valid_mount(claim)) {
    return std::unexpected(std::string("browser pane presentation identity is invalid"));
  }
  if (sequence < 1 || sequence > kMaxPaneSequence) {
    return std::unexpected(std::string("browser pane sequence is invalid"));
  }
  return {};
}

// Where a visible pane fits in its window: the rectangle clamped to the page area.
struct Fit {
  // Stays false when a request brings no bounds, so such a pane is neither placed nor shown.
  bool fits = false;
  BrowserSurfaceBounds clamped;
};

// Window size arrives in physical pixels and bounds are logical, so the size is divided by the
// scale first. An inner size of 1600 by 1200 at scale 2 is 800 by 600; a pane at x 500 with width
// 400 is cut to 300. The origin is kept as given.
Outcome<Fit> fit_in_window(shell::Backend& backend, std::string_view window,
                           const BrowserSurfaceBounds& bounds) {
  auto info = backend.window_info(window);
  if (!info)
    return std::unexpected(fmt::format("failed to read browser window scale: {}", info.error()));
  double scale = info->scale_factor;
  double width = info->inner_size.width / scale;
  double height = info->inner_size.height / scale;
  Fit fit;
  fit.clamped = bounds;
  fit.clamped.width = std::min(bounds.width, width - bounds.x);
  fit.clamped.height = std::min(bounds.height, height - bounds.y);
  // A pane that starts past the right or bottom edge gets a negative size and does not fit, nor
  // does one with less than one logical unit left. The finite checks cover a scale of zero, where
  // the division gives infinity or NaN.
  fit.fits = std::isfinite(width) && std::isfinite(height) && fit.clamped.width >= 1 &&
             fit.clamped.height >= 1;
  return fit;
}

// Tells the command whether focus was really given, since a request for focus can be dropped when
// the pane does not fit.
struct PresentOutcome {
  bool focused = false;
};

// Applies a request only if it comes from the mount that holds the presentation and is newer than
// the last one applied. It then places, shows or hides, and focuses the webview in that order.
Outcome<PresentOutcome> present_on_main(shell::Backend& backend, BrowserSessionRegistry& registry,
                                        const std::string& window, const std::string& label,
                                        const PresentBrowserPaneRequest& request) {
  // The fit is read first: a window that cannot tell its size consumes no sequence.
  Fit fit;
  if (request.bounds) {
    auto fitted = fit_in_window(backend, window, *request.bounds);
    if (!fitted) return std::unexpected(fitted.error());
    fit = *fitted;
  }
  BrowserPaneClaim claim{request.session_id, request.mount_id, request.mount_order};
  if (auto valid = identity_and_sequence(claim, request.sequence); !valid) {
    return std::unexpected(valid.error());
  }
  auto found = registry.presentations.find(label);
  if (found == registry.presentations.end()) {
    return std::unexpected(std::string("browser pane presentation is not open"));
  }
  auto& present = found->second;
  // Owner, session, mount and order must all match, and the sequence must rise. With 4 stored, 5
  // is accepted while 4 and 3 are stale, so a late or repeated message cannot undo a newer state.
  // A released presentation refuses every further sequence.
  bool current = present.owner == window && present.claim.session_id == claim.session_id &&
                 present.claim.mount_id == claim.mount_id &&
                 present.claim.mount_order == claim.mount_order && !present.released &&
                 present.sequence < request.sequence;
  if (!current) return std::unexpected(std::string("browser pane presentation is stale"));
  // Stored before the webview work, so a request that fails below has still used up its number and
  // a retry needs a higher one.
  present.sequence = request.sequence;
  // A pane that asks to be visible but does not fit is hidden without an error, and its focus
  // request is dropped with it.
  bool visible = request.visible && fit.fits;
  bool focus = request.focus.value_or(false) && visible;
  // A presentation record can exist without a live webview, so the webview is checked separately.
  auto webview = get_session(backend, window, request.session_id);
  if (!webview) return std::unexpected(webview.error());
  // Placed before it is shown, so the pane does not appear at its old rectangle. A hidden pane
  // with bounds that fit is moved too.
  if (fit.fits) {
    if (auto placed = set_bounds(backend, label, fit.clamped); !placed) {
      return std::unexpected(placed.error());
    }
  }
  auto shown = visible ? backend.show_webview(label) : backend.hide_webview(label);
  if (!shown)
    return std::unexpected(fmt::format("failed to present browser pane: {}", shown.error()));
  // Updated after the backend has succeeded; a failed show or hide leaves the old value. Focus
  // reports read this flag and stay silent for a hidden pane.
  present.visible = visible;
  if (focus) {
    if (auto focused = backend.focus_webview(label); !focused) {
      return std::unexpected(fmt::format("failed to focus browser pane: {}", focused.error()));
    }
  }
  return PresentOutcome{focus};
}

// Gives true when the release was recorded and false when it is out of date. An out-of-date
// release leaves the presentation and the webview as they are.
Outcome<bool> release_on_main(shell::Backend& backend, BrowserSessionRegistry& registry,
                              const std::string& window, const std::string& label,
                              const ReleaseBrowserPaneRequest& request) {
  // Runs before the look-up below, so the release is judged against presentations already
  // reconciled with the windows that exist now.
  std::set<std::string> windows;
  for (auto& name : backend.window_labels()) windows.insert(name);
  registry.reconcile_presentation_owners(windows);
  BrowserPaneClaim claim{request.session_id, request.mount_id, request.mount_order};
  if (auto valid = identity_and_sequence(claim, request.sequence); !valid) {
    return std::unexpected(valid.error());
  }
  if (auto found = registry.presentations.find(label); found != registry.presentations.end()) {
    const auto& present = found->second;
    // A newer mount has taken over: with order 7 stored, a release for order 6 changes nothing.
    if (present.claim.mount_order > claim.mount_order) return false;
    // For the same order, the release must come from the very mount that holds the record, with a
    // higher sequence and no earlier release. A lower stored order skips this check and goes on to
    // the claim.
    if (present.claim.mount_order == claim.mount_order) {
      bool current = present.owner == window && present.claim.mount_id == claim.mount_id &&
                     present.claim.session_id == claim.session_id &&
                     request.sequence > present.sequence && !present.released;
      if (!current) return false;
    }
  }
  // Reached for a current release, and also when there is no record or just an older mount's.
  // Claiming first lets a release be recorded even if this mount never presented.
  if (auto claimed = registry.claim_presentation(window, label, claim); !claimed) {
    return std::unexpected(claimed.error());
  }
  // Relies on the successful claim having left a record under this label; at() would throw
  // otherwise.
  auto& present = registry.presentations.at(label);
  present.sequence = request.sequence;
  // From here present_on_main answers this mount's requests as stale, so a delayed one cannot show
  // the pane again.
  present.released = true;
  present.visible = false;
  // The webview may already be gone, in which case recording the release is enough.
  if (contains_label(backend.webview_labels(), label)) {
    if (auto hidden = backend.hide_webview(label); !hidden) {
      return std::unexpected(fmt::format("failed to release browser pane: {}", hidden.error()));
    }
  }
  return true;
}

// The label, the identity in the registry, the legacy rule and the webview: the common start of
// hide, bounds and close.
Outcome<std::string> legacy_surface(shell::Backend& backend, BrowserSessionRegistry& registry,
                                    const std::string& window, const std::string& label,
                                    std::string_view session_id, bool window_rule) {
  if (auto valid = registry.validate_identity(label, session_id); !valid) {
    return std::unexpected(valid.error());
  }
  // Bounds uses the window-wide rule, while hide and close use the rule for the single label.
  auto legacy = window_rule ? registry.require_legacy_display(window)
                            : registry.require_legacy_presentation(label);
  if (!legacy) return std::unexpected(legacy.error());
  // Touches the record on the bounds path alone; hiding or closing a surface does not count as
  // use.
  if (window_rule) {
    if (auto touched = registry.touch(label, session_id); !touched) {
      return std::unexpected(touched.error());
    }
  }
  // Checked last, so identity and rule errors are reported ahead of a missing webview.
  return get_session(backend, window, session_id);
}

}  // namespace

// Refuses contradictory requests before queueing for the registry, then leaves the staleness
// checks and webview work to present_on_main.
asio::awaitable<commands::Outcome<void>> present_browser_pane(const PresentBrowserPaneArgs& args,
                                                              commands::Invocation& invocation) {
  const auto& request = args.request;
  auto label = owned_session_label(invocation.window_label(), request.session_id);
  if (!label) co_return std::unexpected(std::move(label.error()));
  bool focus = request.focus.value_or(false);
  // Bounds are validated whenever they are given, even for a hidden pane, and may be left out only
  // when the pane is to be hidden.
  if (request.bounds) {
    if (auto valid = validate_bounds(*request.bounds); !valid) {
      co_return std::unexpected(valid.error());
    }
  } else if (request.visible) {
    co_return std::unexpected(std::string("visible browser pane requires bounds"));
  }
  if (focus && !request.visible) {
    co_return std::unexpected(std::string("a hidden browser pane cannot receive focus"));
  }
  auto app = invocation.app();
  // The closure owns copies of the window, label and request, because it runs on the main thread
  // rather than in this coroutine.
  auto presenting = under_lock<PresentOutcome>(
      app, invocation.call(),
      [window = invocation.window_label(), label = *label, request](
          shell::Backend& backend, BrowserSessionRegistry& registry) {
        return present_on_main(backend, registry, window, label, request);
      });
  auto presented = co_await std::move(presenting);
  if (!presented) co_return std::unexpected(std::move(presented.error()));
  // Sent after under_lock has released the registry. The focus report only tries that lock, so
  // sending it from inside the locked work would find it taken and be lost.
  if (presented->focused) {
    emit_pane_action(app, invocation.call().webview_label, *label, std::nullopt);
  }
  co_return commands::Outcome<void>{};
}

// An out-of-date release counts as success for the caller, since the false from release_on_main is
// not passed on.
asio::awaitable<commands::Outcome<void>> release_browser_pane(const ReleaseBrowserPaneArgs& args,
                                                              commands::Invocation& invocation) {
  auto label = owned_session_label(invocation.window_label(), args.request.session_id);
  if (!label) co_return std::unexpected(std::move(label.error()));
  auto releasing =
      under_lock<bool>(invocation.app(), invocation.call(),
                       [window = invocation.window_label(), label = *label, request = args.request](
                           shell::Backend& backend, BrowserSessionRegistry& registry) {
                         return release_on_main(backend, registry, window, label, request);
                       });
  auto released = co_await std::move(releasing);
  if (!released) co_return std::unexpected(std::move(released.error()));
  co_return commands::Outcome<void>{};
}

// Holds an exclusive session lease instead of the registry lock, so other registry commands can
// proceed. The lease lives in this coroutine until it returns and so covers the main-thread
// navigation.
asio::awaitable<commands::Outcome<BrowserSurfaceState>> navigate_browser_surface(
    const NavigateBrowserSurfaceArgs& args, commands::Invocation& invocation) {
  auto app = invocation.app();
  auto leasing =
      get_leased_session(app, invocation.call(), invocation.window_label(), args.session_id, true);
  auto leased = co_await std::move(leasing);
  if (!leased) co_return std::unexpected(std::move(leased.error()));
  // Parsed after the lease, so a session that is not open is reported before a bad address.
  auto url = parsed_navigation_url(args.url);
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto href = url->href();
  // Copies the address, because the original is still needed for the answer.
  auto navigating = commands::on_main_thread(app, [app, label = leased->label, href] {
    return app.backend().navigate_webview(label, href);
  });
  auto navigated = co_await std::move(navigating);
  if (!navigated) {
    co_return std::unexpected(fmt::format("browser navigation failed: {}", navigated.error()));
  }
  // Built from the requested address with loading set to true, not read back from the webview.
  // Later changes reach the front end through the surface's load and title handlers.
  co_return BrowserSurfaceState{args.session_id, std::move(href), std::nullopt, true};
}

// Hides the webview and leaves its session record in place, so the surface can be opened again
// without being created anew.
asio::awaitable<commands::Outcome<void>> hide_browser_surface(const BrowserSessionArgs& args,
                                                              commands::Invocation& invocation) {
  auto label = owned_session_label(invocation.window_label(), args.session_id);
  if (!label) co_return std::unexpected(std::move(label.error()));
  auto hiding = under_lock<std::monostate>(
      invocation.app(), invocation.call(),
      [window = invocation.window_label(), label = *label, session = args.session_id](
          shell::Backend& backend, BrowserSessionRegistry& registry) -> Outcome<std::monostate> {
        auto webview = legacy_surface(backend, registry, window, label, session, false);
        if (!webview) return std::unexpected(webview.error());
        if (auto hidden = backend.hide_webview(*webview); !hidden) {
          return std::unexpected(fmt::format("failed to hide browser surface: {}", hidden.error()));
        }
        return std::monostate{};
      });
  auto hidden = co_await std::move(hiding);
  if (!hidden) co_return std::unexpected(std::move(hidden.error()));
  co_return commands::Outcome<void>{};
}

// Placing also shows: a surface hidden earlier becomes visible with this call, after its new
// rectangle is set.
asio::awaitable<commands::Outcome<void>> set_browser_surface_bounds(
    const SetBrowserSurfaceBoundsArgs& args, commands::Invocation& invocation) {
  auto label = owned_session_label(invocation.window_label(), args.session_id);
  if (!label) co_return std::unexpected(std::move(label.error()));
  auto placing = under_lock<std::monostate>(
      invocation.app(), invocation.call(),
      [window = invocation.window_label(), label = *label, session = args.session_id,
       bounds = args.bounds](shell::Backend& backend,
                             BrowserSessionRegistry& registry) -> Outcome<std::monostate> {
        auto webview = legacy_surface(backend, registry, window, label, session, true);
        if (!webview) return std::unexpected(webview.error());
        if (auto placed = set_bounds(backend, *webview, bounds); !placed) {
          return std::unexpected(placed.error());
        }
        if (auto shown = backend.show_webview(*webview); !shown) {
          return std::unexpected(fmt::format("failed to show browser surface: {}", shown.error()));
        }
        return std::monostate{};
      });
  auto placed = co_await std::move(placing);
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  co_return commands::Outcome<void>{};
}

// Closes the webview first and cleans up after it. If closing fails, the popups and the session
// record stay, so the call can be repeated.
asio::awaitable<commands::Outcome<void>> close_browser_surface(const BrowserSessionArgs& args,
                                                               commands::Invocation& invocation) {
  auto label = owned_session_label(invocation.window_label(), args.session_id);
  if (!label) co_return std::unexpected(std::move(label.error()));
  auto app = invocation.app();
  auto closing = under_lock<std::monostate>(
      app, invocation.call(),
      [app, window = invocation.window_label(), label = *label, session = args.session_id](
          shell::Backend& backend, BrowserSessionRegistry& registry) -> Outcome<std::monostate> {
        auto webview = legacy_surface(backend, registry, window, label, session, false);
        if (!webview) return std::unexpected(webview.error());
        if (auto closed = backend.close_webview(*webview); !closed) {
          return std::unexpected(
              fmt::format("failed to close browser surface: {}", closed.error()));
        }
        // Popups opened from this session go with it, and its record is erased in the same
        // main-thread step, before another command can take the registry.
        close_browser_popups_for_session(app, window, label);
        registry.sessions.erase(label);
        return std::monostate{};
      });
  auto closed = co_await std::move(closing);
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  co_return commands::Outcome<void>{};
}

}  // namespace vexo::desktop::browser_surfaces
