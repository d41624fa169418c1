#pragma once

// The registry of workbench windows: slots (at most 32), labels, the last focused window,
// the update gate and each window's chrome state, all behind one lock.

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop_chrome.hpp"

namespace vexo::desktop {

inline constexpr std::size_t kMaxWorkbenchWindows = 32;
inline constexpr std::string_view kFirstWindowLabel = "main";
inline constexpr std::string_view kWorkbenchLabelPrefix = "workbench-";

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";
inline constexpr std::string_view kUpdateInProgressText =
    "Finish the Vexo update before opening another window.";
inline constexpr std::string_view kTooManyWindowsText =
    "Close a Vexo window before opening another (32 windows maximum).";
inline constexpr std::string_view kWindowClosedText = "The workbench window has closed.";
inline constexpr std::string_view kOtherWindowUpdatingText =
    "Another Vexo window is installing an update.";
inline constexpr std::string_view kCloseOtherWindowsText =
    "Close the other Vexo windows before installing an update. Their work has not been "
    "interrupted.";

// A document whose custody a window holds but that has not been resolved yet. The custody
// operations that fill it belong to the document subsystem.
struct PendingDocument {
  std::string path;
  std::string window_label;
};

struct RemovedWindow {
  std::vector<PendingDocument> pending;
  std::optional<std::vector<std::string>> receiving;
};

class DesktopWindows {
 public:
  struct Allocation {
    std::string label;
    SharedChromeState chrome;
  };

  std::expected<Allocation, std::string> allocate();
  std::vector<PendingDocument> remove(std::string_view label);
  RemovedWindow remove_with_receiving(std::string_view label);
  void focused(std::string_view label);
  std::optional<std::string> last_focused() const;
  std::expected<SharedChromeState, std::string> chrome(std::string_view label) const;
  std::expected<void, std::string> begin_update(std::string_view label);
  void end_update(std::string_view label);

  std::vector<std::string> labels() const;
  std::size_t window_count() const;

 private:
  struct Registry {
    std::optional<std::string> last_focused;
    std::optional<std::string> updating_window;
    std::map<std::string, SharedChromeState, std::less<>> windows;
    std::uint64_t sequence = 0;
  };

  // Runs one registry operation under the lock; an exception escaping it poisons the registry
  // for good, as the half-done operation may have left it inconsistent.
  template <class F>
  auto locked(F&& operation) const;

  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  mutable Registry registry_;
};

}  // namespace vexo::desktop
