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
#include "shell/shell.hpp"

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

// --- Workbench windows ----------------------------------------------------------------------
// A workbench window is a native window whose one webview shows the node facade's page. All of
// these run on the main thread.

inline constexpr std::string_view kWindowTitle = "Vexo";
inline constexpr double kWindowWidth = 1280;
inline constexpr double kWindowHeight = 800;
inline constexpr std::pair<double, double> kTrafficLightPosition = {22, 22};
inline constexpr std::string_view kFullscreenChangedEvent = "window://fullscreen-changed";
inline constexpr std::string_view kShellPlatform = "desktop";
// What the page learns about the operating system it runs on.
#ifdef __APPLE__
inline constexpr std::string_view kShellOs = "macos";
#else
inline constexpr std::string_view kShellOs = "linux";
#endif

// The four lines the webview runs before the page's own scripts: the platform, the operating
// system, the node facade's base address and the window's label, as JavaScript globals.
std::string desktop_initialization_script(std::string_view os, std::string_view api_base_url,
                                          std::string_view label);
shell::WindowOptions desktop_window_config(std::string label, std::string page_address);

// Reserves a registry slot and builds the window; the label, or the failure's text. Needs the
// managed DesktopWindows and SidecarState.
std::expected<std::string, std::string> create_desktop_window(shell::App& app);
// The first window of any kind that reports keyboard focus.
std::optional<shell::Window> focused_desktop_window(const shell::App& app);
shell::Status toggle_window_maximize(const shell::Window& window);

}  // namespace vexo::desktop
