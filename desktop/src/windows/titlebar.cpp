/*
 * Decides whether a press in a window starts a native drag. A page's report is cleaned into a
 * config once, and each press is then tested against a copy of it fetched through the registry.
 * Until a report arrives, a default band computed from the window width applies.
 */
#include "windows/titlebar.hpp"

#include <algorithm>
#include <cmath>

#include "windows/window_registry.hpp"

namespace vexo::desktop {
namespace {

bool usable(const TitlebarDragExclusionRect& rect) {
  return std::isfinite(rect.x) && std::isfinite(rect.y) && std::isfinite(rect.width) &&
         rect.width > 0 && std::isfinite(rect.height) && rect.height > 0;
}

// Unusable rectangles go first, so they do not take up places under the limit.
std::vector<TitlebarDragExclusionRect> kept(std::vector<TitlebarDragExclusionRect> rects) {
  std::erase_if(rects, [](const auto& rect) { return !usable(rect); });
  if (rects.size() > kMaxDragRects) rects.resize(kMaxDragRects);
  return rects;
}

// All four edges count as inside: x 10 with width 5 covers 10 through 15.
bool inside(const TitlebarDragExclusionRect& rect, double x, double y) {
  return x >= rect.x && x <= rect.x + rect.width && y >= rect.y && y <= rect.y + rect.height;
}

bool in_strip(const TitlebarDragConfig& config, double y) {
  return y >= 0 && y <= config.strip_height;
}

}  // namespace

json::Result<TitlebarDragExclusionPayload> read_titlebar_drag_payload(std::string_view text) {
  return json::read_document<TitlebarDragExclusionPayload>(text);
}

TitlebarDragConfig titlebar_drag_config(TitlebarDragExclusionPayload payload) {
  // Clamping cannot bound NaN, so any non-finite height takes the default: 10 becomes 24, 100
  // becomes 64, infinity becomes 40.
  double height = std::isfinite(payload.strip_height)
                      ? std::clamp(payload.strip_height, kMinStripHeight, kMaxStripHeight)
                      : kDefaultStripHeight;
  return {kept(std::move(payload.drag_rects)), kept(std::move(payload.rects)), height, true};
}

bool macos_titlebar_drag_hit_test(const TitlebarDragConfig& config, double x, double y,
                                  double width) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || width <= 0 ||
      x < kMinDragX) {
    return false;
  }
  if (!config.configured) {
    // At width 700 the band runs from 260 to 480; at 760 it runs from 420 to 540. At 500 it would
    // be only 20 wide, below the minimum, so nothing drags.
    double start = width < kWideWindowWidth ? kNarrowBandStart : kWideBandStart;
    double end = width - kBandEndInset;
    return in_strip(config, y) && x >= start && x <= end && end - start >= kMinBandWidth;
  }
  // The strip height matters only when no drag rectangles were kept; otherwise they alone mark the
  // draggable area.
  bool draggable =
      config.drag_rects.empty()
          ? in_strip(config, y)
          : std::ranges::any_of(config.drag_rects, [&](const auto& r) { return inside(r, x, y); });
  // Exclusions win over drag rectangles and strip alike.
  return draggable && std::ranges::none_of(config.exclusion_rects,
                                           [&](const auto& r) { return inside(r, x, y); });
}

shell::DragTest titlebar_drag_test(std::weak_ptr<DesktopWindows> windows) {
  // The weak pointer keeps the shell's callback from extending the registry's life; once it is
  // gone, no press drags.
  return [windows = std::move(windows)](std::string_view label, double x, double y, double width,
                                        double) {
    auto registry = windows.lock();
    if (!registry) return false;
    auto chrome = registry->chrome(label);
    if (!chrome) return false;
    return macos_titlebar_drag_hit_test((*chrome)->config(), x, y, width);
  };
}

void install_titlebar_dragging(shell::App& app) {
  app.backend().set_drag_test(titlebar_drag_test(app.state<DesktopWindows>()));
}

}  // namespace vexo::desktop
