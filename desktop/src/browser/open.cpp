// Opening a surface or a pane: the checks before the lock, then under the lock one main-thread
// step that reconciles, claims, hides the window's other surfaces, reopens or evicts and
// creates, and finally the eviction event once the lock is released.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "support/app_paths.hpp"
#include "browser/surfaces.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/random.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop::browser_surfaces {
namespace {

// Opens a browser surface for a window, either as a plain surface with bounds or as a pane with a
// mount claim. The input is checked into a shared job, which then waits for the registry and runs
// as one main-thread step that reuses the live webview or creates one. That step may close another
// surface to make room and notes it in the job, which is reported after the lock is freed. The
// handlers given to a new webview later turn page loads, titles and focus signals into front-end
// events.
constexpr std::size_t kFocusTokenBytes = 32;
constexpr std::string_view kStoresDirectory = "browser-surfaces";

// Shared by the opening coroutine and its main-thread closure. They do not touch it at the same
// time, because the coroutine is suspended until the closure has finished.
struct OpenJob {
  shell::App app;
  std::string window;
  // Label of the webview that receives the state, focus and eviction events.
  std::string target;
  std::string label;
  std::string session_id;
  Url url;
  bool incognito = false;
  std::optional<DataStoreId> data_store;
  std::string data_directory;
  BrowserSurfaceBounds bounds;
  // Present for a pane and empty for a plain surface; this choice decides the claim, the first
  // rectangle and who shows the webview.
  std::optional<BrowserPaneClaim> claim;
  // Filled on the main thread; reported after the lock is released.
  std::optional<BrowserSurfaceEviction> eviction;
};

// The default empty prefix matches all labels, so the same helper serves window names and surface
// labels.
template <class Range>
std::set<std::string> label_set(const Range& labels, std::string_view prefix = {}) {
  std::set<std::string> out;
  for (const auto& label : labels) {
    if (std::string_view(label).starts_with(prefix)) out.insert(label);
  }
  return out;
}

std::string emit_state(shell::Backend& backend, std::string_view target,
                       const BrowserSurfaceState& state) {
  auto payload = json::to_compact(state);
  (void)backend.emit_to(target, kStateEvent, payload);
  return payload;
}

// An address that cannot be parsed counts as not reserved, so its load is still reported.
bool on_reserved_host(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed && parsed->host == kFocusNotificationHost;
}

// The handlers of a created surface. They keep the backend, which outlives its webviews, and
// never the application handle, which would keep the backend alive through its own webviews.
shell::ChildWebviewOptions surface_options(const OpenJob& job, const std::string& token) {
  auto* backend = &job.app.backend();
  shell::ChildWebviewOptions options;
  options.label = job.label;
  options.url = job.url.href();
  options.incognito = job.incognito;
  options.data_store = job.data_store;
  options.data_directory = job.data_directory;
  // The focus script and the two signal addresses below share one token, so the page's signals
  // match only the handler of its own surface.
  options.initialization_scripts = {std::string(page_automation_script()),
                                    browser_focus_script(token)};
  // A pane starts as a 1 by 1 view off screen, because its real place comes with the first present
  // request. A plain surface takes its rectangle at once.
  if (job.claim) {
    options.position = {kOffscreenPoints, kOffscreenPoints};
    options.size = {1, 1};
  } else {
    options.position = {job.bounds.x, job.bounds.y};
    options.size = {job.bounds.width, job.bounds.height};
  }
  // The two token addresses are signals and not pages: each is turned into a focus report and
  // cancelled, so the page stays where it is. They are compared before the general check, which
  // could otherwise judge them as ordinary addresses.
  options.on_navigation = [backend, target = job.target, label = job.label,
                           focus = focus_url(token),
                           address = address_url(token)](std::string_view url) {
    if (url == address) {
      emit_pane_action_on_main(*backend, target, label, "address");
      return false;
    }
    if (url == focus) {
      emit_pane_action_on_main(*backend, target, label, std::nullopt);
      return false;
    }
    // An address that fails to parse is refused along with those that are not admitted.
    auto parsed = parse_url(url);
    return parsed && is_admitted_navigation_url(*parsed);
  };
  // A popup request carries the opener's incognito flag and data store, so the popup handler knows
  // which storage its source uses.
  options.on_new_window =
      [source =
           PopupSource{backend, job.window, job.target, job.label, job.incognito, job.data_store}](
          const shell::NewWindowRequest& request, const shell::CreatePopup& create) {
        handle_popup_request(source, request, create);
      };
  // Loads on the reserved host are signals and are not reported as page state. For other pages a
  // start reports loading as true and a finish as false.
  options.on_load = [backend, target = job.target, session = job.session_id](std::string_view url,
                                                                             bool finished) {
    if (on_reserved_host(url)) return;
    emit_state(*backend, target, {session, std::string(url), std::nullopt, !finished});
  };
  options.on_title = [backend, target = job.target, label = job.label,
                      session = job.session_id](std::string_view title) {
    // The title callback brings no address, so it is read from the webview; if that fails an empty
    // one is sent. The title is shortened to kMaxStateTitleBytes without splitting a UTF-8
    // character.
    auto url = backend->webview_url(label);
    emit_state(*backend, target,
               {session, url.value_or(std::string()),
                std::string(utf8_prefix(title, kMaxStateTitleBytes)), false});
  };
  return options;
}

// Keeps the page the surface already shows: the requested address is not loaded, and the answer
// carries the webview's own address.
Outcome<BrowserSurfaceState> reopen(const OpenJob& job, BrowserSessionRegistry& registry) {
  auto& backend = job.app.backend();
  if (auto touched = registry.touch(job.label, job.session_id); !touched) {
    return std::unexpected(touched.error());
  }
  if (!job.claim) {
    if (auto placed = set_bounds(backend, job.label, job.bounds); !placed) {
      return std::unexpected(placed.error());
    }
    if (auto shown = backend.show_webview(job.label); !shown) {
      return std::unexpected(fmt::format("failed to show browser surface: {}", shown.error()));
    }
  } else if (registry.presentations.at(job.label).sequence == 0) {
    // Sequence 0 means no present request has been applied yet, so the pane must stay hidden. With
    // a higher sequence its visibility is left as the last request set it.
    if (auto hidden = backend.hide_webview(job.label); !hidden) {
      return std::unexpected(fmt::format("failed to hide browser pane: {}", hidden.error()));
    }
  }
  return state_for(backend, job.label, job.session_id, false);
}

// Closes the least recently used evictable surface of a full window.
Status make_room(OpenJob& job, BrowserSessionRegistry& registry) {
  auto& backend = job.app.backend();
  // Counts this window's child webviews with the surface prefix, so other child views do not use
  // up the limit.
  auto resident = label_set(backend.child_webview_labels(job.window), kSurfacePrefix);
  // At most one surface is closed for each open, which is enough to admit one more when the window
  // is exactly at the limit.
  if (resident.size() < kResidentSurfacesPerWindow) return {};
  // Without a candidate the open fails here, before any native view is created.
  auto evicted = registry.eviction_candidate(resident, job.label);
  if (!evicted) {
    return std::unexpected(
        fmt::format("all {} resident browser sessions are in use", kResidentSurfacesPerWindow));
  }
  if (!contains_label(backend.webview_labels(), *evicted)) {
    return std::unexpected(
        std::string("browser surface session inventory changed during admission"));
  }
  if (auto closed = backend.close_webview(*evicted); !closed) {
    return std::unexpected(
        fmt::format("failed to release least-recent browser session: {}", closed.error()));
  }
  // Done after the close has succeeded, so a failed eviction leaves the old session with its
  // popups.
  close_browser_popups_for_session(job.app, job.window, *evicted);
  auto record = registry.sessions.find(*evicted);
  if (record == registry.sessions.end()) {
    return std::unexpected(
        std::string("browser surface session inventory changed during reclamation"));
  }
  // The session id is copied out before the erase below destroys the record that holds it.
  job.eviction = BrowserSurfaceEviction{record->second.session_id, "residentLimit"};
  registry.sessions.erase(record);
  return {};
}

// Makes room, creates the native view and then records the session. A failed native creation
// therefore leaves no record of a surface that does not exist.
Outcome<BrowserSurfaceState> create(OpenJob& job, BrowserSessionRegistry& registry) {
  auto& backend = job.app.backend();
  if (auto room = make_room(job, registry); !room) return std::unexpected(room.error());
  // Each created surface gets its own random token; 32 bytes become 64 hex digits in the script
  // and the signal addresses.
  auto token = random_bytes(kFocusTokenBytes);
  if (!token) {
    return std::unexpected(
        fmt::format("failed to create browser focus token: {}", os_error_text(token.error())));
  }
  auto options = surface_options(job, hex_encode(ByteView(*token)));
  if (auto created = backend.create_child_webview(job.window, std::move(options)); !created) {
    return std::unexpected(
        fmt::format("failed to create native browser surface: {}", created.error()));
  }
  if (auto admitted = registry.admit(job.label, job.session_id, job.data_store); !admitted) {
    return std::unexpected(admitted.error());
  }
  if (job.claim) {
    // A new pane stays hidden until a present request places and shows it.
    if (auto hidden = backend.hide_webview(job.label); !hidden) {
      return std::unexpected(fmt::format("failed to hide new browser pane: {}", hidden.error()));
    }
  }
  return state_for(backend, job.label, job.session_id, true);
}

// Main, with the registry lock held by the opening task.
Outcome<BrowserSurfaceState> open_on_main(OpenJob& job, BrowserSessionRegistry& registry) {
  auto& backend = job.app.backend();
  // Both reconciliations come first, so the claim, the limit and the eviction choice are judged
  // against live windows and webviews rather than leftover records.
  registry.reconcile_presentation_owners(label_set(backend.window_labels()));
  registry.reconcile(label_set(backend.webview_labels(), kSurfacePrefix));
  // Checked before anything is claimed or hidden, so a session that comes back with a different
  // store changes no presentation.
  if (auto same = registry.validate_data_store(job.label, job.data_store); !same) {
    return std::unexpected(same.error());
  }
  auto admitted = job.claim ? registry.claim_presentation(job.window, job.label, *job.claim)
                            : registry.require_legacy_display(job.window);
  if (!admitted) return std::unexpected(admitted.error());
  // Hides the window's other plain surfaces so that they do not stay on screen beside this one.
  // Panes with a presentation are skipped, because their own requests control them.
  for (const auto& other : backend.child_webview_labels(job.window)) {
    if (!other.starts_with(kSurfacePrefix) || other == job.label ||
        registry.has_presentation(other)) {
      continue;
    }
    if (auto hidden = backend.hide_webview(other); !hidden) {
      return std::unexpected(
          fmt::format("failed to hide prior browser presentation: {}", hidden.error()));
    }
  }
  // Decided from the live webviews and not from the session record, so a record alone never leads
  // to a reopen.
  if (contains_label(backend.webview_labels(), job.label)) return reopen(job, registry);
  return create(job, registry);
}

}  // namespace

namespace {

// Where a persistent store keeps its files: "<app data>/browser-surfaces/<uuid>"; empty for an
// incognito surface or when the data directory cannot be located.
std::string store_directory(const std::optional<DataStoreId>& store) {
  if (!store) return {};
  auto data = app_data_directory();
  if (!data) return {};
  auto hex = hex_encode(ByteView(reinterpret_cast<const std::byte*>(store->data()), store->size()));
  // Splits the hex digits 8-4-4-4-12. A 16-byte id with each byte 0x11 gives
  // 11111111-1111-1111-1111-111111111111.
  auto uuid = fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                          hex.substr(16, 4), hex.substr(20));
  return (std::filesystem::path(*data) / kStoresDirectory / uuid).string();
}

// The checks that run before the lock: label, rectangle, store and address.
Outcome<std::shared_ptr<OpenJob>> checked_job(shell::App app, std::string window_label,
                                              std::string target, std::string_view url,
                                              std::string session_id, bool incognito,
                                              const BrowserSurfaceBounds& bounds,
                                              std::optional<BrowserPaneClaim> claim) {
  // The label check comes first, so a session this window may not use is refused before its store
  // or address is looked at.
  auto label = owned_session_label(window_label, session_id);
  if (!label) return std::unexpected(std::move(label.error()));
  if (auto valid = validate_bounds(bounds); !valid) return std::unexpected(valid.error());
  auto store = admitted_data_store(window_label, session_id, incognito);
  if (!store) return std::unexpected(std::move(store.error()));
  auto parsed = parsed_navigation_url(url);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The strings are moved only here, because the label and the store above are derived from the
  // window label and session id.
  return std::make_shared<OpenJob>(
      OpenJob{std::move(app), std::move(window_label), std::move(target), std::move(*label),
              std::move(session_id), std::move(*parsed), incognito, *store, store_directory(*store),
              bounds, std::move(claim), std::nullopt});
}

asio::awaitable<Outcome<BrowserSurfaceState>> run_open(const shell::IpcCall& call,
                                                       std::shared_ptr<OpenJob> job) {
  auto locking = lock_session_registry(call);
  auto locked = co_await std::move(locking);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  // The closure shares ownership of the job, and the registry pointer stays good because the lock
  // is released only after the answer is back.
  auto opening = commands::on_main_thread(
      job->app, [job, registry = &**locked] { return open_on_main(*job, *registry); });
  auto opened = co_await std::move(opening);
  locked->release();
  // Reported even when the open itself failed, since the evicted surface is already closed and the
  // front end must learn of it.
  if (job->eviction) {
    post_event(job->app, job->target, kEvictedEvent, json::to_compact(*job->eviction));
  }
  co_return opened;
}

}  // namespace

// Common path of both open commands; the optional claim is what makes the result a pane.
asio::awaitable<Outcome<BrowserSurfaceState>> open_browser_surface_inner(
    shell::App app, const shell::IpcCall& call, std::string window_label, std::string target,
    std::string url, std::string session_id, bool incognito, BrowserSurfaceBounds bounds,
    std::optional<BrowserPaneClaim> claim) {
  auto job = checked_job(std::move(app), std::move(window_label), std::move(target), url,
                         std::move(session_id), incognito, bounds, std::move(claim));
  if (!job) co_return std::unexpected(std::move(job.error()));
  auto opening = run_open(call, std::move(*job));
  co_return co_await std::move(opening);
}

// Passes no claim, so the surface follows the legacy display rule and is placed and shown at once.
asio::awaitable<commands::Outcome<BrowserSurfaceState>> open_browser_surface(
    const OpenBrowserSurfaceArgs& args, commands::Invocation& invocation) {
  const auto& request = args.request;
  auto opening =
      open_browser_surface_inner(invocation.app(), invocation.call(), invocation.window_label(),
                                 invocation.call().webview_label, request.url, request.session_id,
                                 request.incognito, request.bounds, std::nullopt);
  co_return co_await std::move(opening);
}

// The claim ties the pane to its mount and order, which later present and release requests must
// match. The opened pane stays out of sight until the first of them shows it.
asio::awaitable<commands::Outcome<BrowserSurfaceState>> open_browser_pane(
    const OpenBrowserPaneArgs& args, commands::Invocation& invocation) {
  const auto& request = args.request;
  auto opening = open_browser_surface_inner(
      invocation.app(), invocation.call(), invocation.window_label(),
      invocation.call().webview_label, request.url, request.session_id, request.incognito,
      request.bounds, BrowserPaneClaim{request.session_id, request.mount_id, request.mount_order});
  co_return co_await std::move(opening);
}

}  // namespace vexo::desktop::browser_surfaces
