// Popup windows of surfaces: allowed within their limits as top-level windows that share the
// surface's store and keep their opener; named so that a surface, a window and the process
// each find theirs. Nothing about them is kept in the registry.

#include <fmt/format.h>

#include <algorithm>

#include "browser/surfaces.hpp"
#include "support/desktop_log.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/random.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::desktop::browser_surfaces {
namespace {

// Sixteen random bytes become 32 hex characters at the end of a label, which keeps popups of one
// surface apart without a counter.
constexpr std::size_t kPopupSuffixBytes = 16;
constexpr std::string_view kFallbackHost = "Browser";

std::size_t count_prefixed(const std::vector<std::string>& labels, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::ranges::count_if(labels, [&](const auto& label) { return label.starts_with(prefix); }));
}

// A URL that does not parse and one without a host, such as about:blank, both give "Browser", so a
// title is never left without a name.
std::string host_or_fallback(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || parsed->host.empty()) return std::string(kFallbackHost);
  return parsed->host;
}

// The labels are listed inside the main-thread job, so windows are matched as they stand when it
// runs. The job owns its prefix because the caller may have returned, and a failed close does not
// stop the rest.
void close_prefixed(const shell::App& app, std::string prefix) {
  auto posted = app.run_on_main_thread([app, prefix = std::move(prefix)] {
    for (const auto& label : app.backend().window_labels()) {
      if (label.starts_with(prefix)) (void)app.backend().close(label);
    }
  });
  (void)posted;
}

}  // namespace

void handle_popup_request(const PopupSource& source, const shell::NewWindowRequest& request,
                          const shell::CreatePopup& create) {
  auto& backend = *source.backend;
  // The closing dash keeps surface "a" from matching the popups of "ab".
  // close_browser_popups_for_session builds the same string, so the two must change together.
  auto base = popup_owner_prefix(source.window) + source.label + "-";
  auto blocked = [&] {
    emit_pane_action_on_main(backend, source.target, source.label, "popupBlocked");
  };
  auto windows = backend.window_labels();
  if (!admitted_popup_url(request.url) || count_prefixed(windows, base) >= kPopupsPerSurface ||
      count_prefixed(windows, kPopupPrefix) >= kPopupsPerProcess) {
    return blocked();
  }
  auto suffix = random_bytes(kPopupSuffixBytes);
  if (!suffix) return;
  shell::PopupOptions options;
  options.label = base + hex_encode(ByteView(*suffix));
  options.title = host_or_fallback(request.url);
  options.width = kPopupWidthPoints;
  options.height = kPopupHeightPoints;
  options.position = request.position;
  options.incognito = source.incognito;
  options.data_store = source.data_store;
  // Later navigations of the popup meet the same rule as the address it was opened with.
  options.on_navigation = [](std::string_view url) { return admitted_popup_url(url); };
  // The callback outlives this call and `options` is moved away below, so it holds its own label
  // and backend handle.
  options.on_title = [backend = source.backend, label = options.label](std::string_view url,
                                                                       std::string_view title) {
    auto text =
        fmt::format("{} \u00b7 {}", host_or_fallback(url), utf8_prefix(title, kMaxPopupTitleBytes));
    (void)backend->set_title(label, text);
  };
  if (auto created = create(std::move(options)); !created) {
    emit_log(LogLevel::Warning, fmt::format("Browser popup could not open: {}", created.error()));
    blocked();
  }
}

void close_browser_popups_for_owner(const shell::App& app, std::string_view window_label) {
  // A process that never made the registry gets no main-thread job here, and asking does not
  // create it.
  if (!session_registry_created()) return;
  close_prefixed(app, popup_owner_prefix(window_label));
}

void close_browser_popups_for_session(const shell::App& app, std::string_view window_label,
                                      std::string_view label) {
  close_prefixed(app, popup_owner_prefix(window_label) + std::string(label) + "-");
}

}  // namespace vexo::desktop::browser_surfaces
