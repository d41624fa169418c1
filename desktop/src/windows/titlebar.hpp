#pragma once

// Per-window chrome state: where the page's title strip may start a native window drag. The
// page reports its drag and exclusion rectangles; every primary-button press in the window is
// decided by the hit test over a copy of that report.

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop {

struct TitlebarDragExclusionRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const TitlebarDragExclusionRect&) const = default;
};

inline constexpr double kDefaultStripHeight = 40.0;
inline constexpr double kMinStripHeight = 24.0;
inline constexpr double kMaxStripHeight = 64.0;
inline constexpr std::size_t kMaxDragRects = 128;
// Presses left of this never drag: the window's own buttons sit there.
inline constexpr double kMinDragX = 100.0;
// The default band, before the page reports anything.
inline constexpr double kNarrowBandStart = 260.0;
inline constexpr double kWideBandStart = 420.0;
inline constexpr double kWideWindowWidth = 760.0;
inline constexpr double kBandEndInset = 220.0;
inline constexpr double kMinBandWidth = 80.0;

struct TitlebarDragConfig {
  std::vector<TitlebarDragExclusionRect> drag_rects;
  std::vector<TitlebarDragExclusionRect> exclusion_rects;
  double strip_height = kDefaultStripHeight;
  bool configured = false;
  bool operator==(const TitlebarDragConfig&) const = default;
};

// The command argument "payload" as the page sends it.
struct TitlebarDragExclusionPayload {
  double strip_height = 0;
  std::vector<TitlebarDragExclusionRect> drag_rects;
  std::vector<TitlebarDragExclusionRect> rects;
};

json::Result<TitlebarDragExclusionPayload> read_titlebar_drag_payload(std::string_view text);

// The stored report of a payload: the strip height clamped, unusable rectangles dropped and
// each list cut to its first 128 kept rectangles.
TitlebarDragConfig titlebar_drag_config(TitlebarDragExclusionPayload payload);

// Whether a press at (x, y), in page points from the top-left corner, starts a window drag in
// a page `width` points wide.
bool macos_titlebar_drag_hit_test(const TitlebarDragConfig& config, double x, double y,
                                  double width);

// Shared by the window registry and the window's drag handling.
class DesktopChromeState {
 public:
  TitlebarDragConfig config() const {
    std::shared_lock lock(mutex_);
    return config_;
  }
  void set_config(TitlebarDragConfig config) {
    std::unique_lock lock(mutex_);
    config_ = std::move(config);
  }
  void set_desktop_titlebar_drag_regions(TitlebarDragExclusionPayload payload) {
    set_config(titlebar_drag_config(std::move(payload)));
  }
  TitlebarDragConfig desktop_titlebar_drag_config() const { return config(); }

 private:
  mutable std::shared_mutex mutex_;
  TitlebarDragConfig config_;
};

using SharedChromeState = std::shared_ptr<DesktopChromeState>;

class DesktopWindows;

// The shell's drag decision for every window: the hit test over the window's chrome state in
// the registry; windows outside the registry never drag.
shell::DragTest titlebar_drag_test(std::weak_ptr<DesktopWindows> windows);

// Hands the shell the drag decision over the managed window registry (main thread). On a
// platform without native titlebar dragging the shell ignores it.
void install_titlebar_dragging(shell::App& app);

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Record<desktop::TitlebarDragExclusionRect> {
  static constexpr std::string_view expectation = "struct TitlebarDragExclusionRect";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      json::fields(required("x", &desktop::TitlebarDragExclusionRect::x),
                   required("y", &desktop::TitlebarDragExclusionRect::y),
                   required("width", &desktop::TitlebarDragExclusionRect::width),
                   required("height", &desktop::TitlebarDragExclusionRect::height));
};

template <>
struct Record<desktop::TitlebarDragExclusionPayload> {
  static constexpr std::string_view expectation = "struct TitlebarDragExclusionPayload";
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      json::fields(required("stripHeight", &desktop::TitlebarDragExclusionPayload::strip_height),
                   defaulted("dragRects", &desktop::TitlebarDragExclusionPayload::drag_rects),
                   defaulted("rects", &desktop::TitlebarDragExclusionPayload::rects));
};

}  // namespace vexo::json
