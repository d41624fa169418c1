#pragma once

// Per-window chrome state: where the page's title strip may start a native window drag.

#include <memory>
#include <shared_mutex>
#include <vector>

namespace vexo::desktop {

struct TitlebarDragExclusionRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const TitlebarDragExclusionRect&) const = default;
};

inline constexpr double kDefaultStripHeight = 40.0;

struct TitlebarDragConfig {
  std::vector<TitlebarDragExclusionRect> drag_rects;
  std::vector<TitlebarDragExclusionRect> exclusion_rects;
  double strip_height = kDefaultStripHeight;
  bool configured = false;
  bool operator==(const TitlebarDragConfig&) const = default;
};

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

 private:
  mutable std::shared_mutex mutex_;
  TitlebarDragConfig config_;
};

using SharedChromeState = std::shared_ptr<DesktopChromeState>;

}  // namespace vexo::desktop
