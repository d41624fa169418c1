/*
 * Keeps the registry of workbench windows, with each operation running as a lambda inside
 * locked(), which supplies the mutex and the poison flag. Allocation adds a window, removal drops
 * it and repairs the focus and update entries that named it, and the update gate keeps new windows
 * out while one window installs an update. Once poisoned, the registry refuses or ignores changes,
 * and lookups return errors or empty results.
 */
#include "desktop_windows.hpp"

#include <fmt/format.h>

namespace vexo::desktop {

// The mutex is not recursive, so an operation must not call another public method of this class.
template <class F>
auto DesktopWindows::locked(F&& operation) const {
  std::lock_guard lock(mutex_);
  struct PoisonOnUnwind {
    bool& poisoned;
    int exceptions = std::uncaught_exceptions();
    ~PoisonOnUnwind() {
      // Comparing counts, rather than testing for any exception, keeps a call made during
      // unrelated unwinding from poisoning: 1 on entry and 1 on exit is a normal return, 2 on exit
      // is a failure. The guard is destroyed before the lock, so the flag is written under the
      // mutex.
      if (std::uncaught_exceptions() > exceptions) poisoned = true;
    }
  } guard{poisoned_};
  return operation(registry_, poisoned_);
}

std::expected<DesktopWindows::Allocation, std::string> DesktopWindows::allocate() {
  return locked([](Registry& registry, bool poisoned) -> std::expected<Allocation, std::string> {
    if (poisoned) return std::unexpected(std::string(kPoisonedLockText));
    if (registry.updating_window) return std::unexpected(std::string(kUpdateInProgressText));
    if (registry.windows.size() >= kMaxWorkbenchWindows) {
      return std::unexpected(std::string(kTooManyWindowsText));
    }
    // Gives "main", then "workbench-1", "workbench-2" and so on. The sequence never goes back, so
    // a closed window's label is not reused, not even "main".
    std::string label = registry.sequence == 0
                            ? std::string(kFirstWindowLabel)
                            : fmt::format("{}{}", kWorkbenchLabelPrefix, registry.sequence);
    auto chrome = std::make_shared<DesktopChromeState>();
    registry.windows.emplace(label, chrome);
    ++registry.sequence;
    registry.last_focused = label;
    return Allocation{std::move(label), std::move(chrome)};
  });
}

RemovedWindow DesktopWindows::remove_with_receiving(std::string_view label) {
  return locked([label](Registry& registry, bool poisoned) {
    RemovedWindow removed;
    if (poisoned) return removed;
    auto it = registry.windows.find(label);
    if (it != registry.windows.end()) registry.windows.erase(it);
    // Without this, closing the updating window would leave allocate refusing new windows.
    if (registry.updating_window == label) registry.updating_window.reset();
    // With "workbench-10" and "workbench-2" left, the fallback is "workbench-10", since '1' sorts
    // before '2'.
    if (registry.last_focused == label) {
      // The map orders labels by their bytes, a prefix first: the smallest remaining label.
      registry.last_focused = registry.windows.empty()
                                  ? std::nullopt
                                  : std::optional<std::string>(registry.windows.begin()->first);
    }
    return removed;
  });
}

std::vector<PendingDocument> DesktopWindows::remove(std::string_view label) {
  return remove_with_receiving(label).pending;
}

void DesktopWindows::focused(std::string_view label) {
  locked([label](Registry& registry, bool poisoned) {
    // Ignoring unknown labels keeps a late focus report from naming a removed window.
    if (!poisoned && registry.windows.contains(label)) registry.last_focused = std::string(label);
  });
}

std::optional<std::string> DesktopWindows::last_focused() const {
  return locked([](Registry& registry, bool poisoned) {
    return poisoned ? std::nullopt : registry.last_focused;
  });
}

std::expected<SharedChromeState, std::string> DesktopWindows::chrome(std::string_view label) const {
  return locked(
      [label](Registry& registry, bool poisoned) -> std::expected<SharedChromeState, std::string> {
        if (poisoned) return std::unexpected(std::string(kPoisonedLockText));
        auto it = registry.windows.find(label);
        if (it == registry.windows.end()) return std::unexpected(std::string(kWindowClosedText));
        return it->second;
      });
}

// Succeeds only for the sole registered window; repeating it for the same label is harmless. From
// then on allocate refuses, until end_update or removal of that window.
std::expected<void, std::string> DesktopWindows::begin_update(std::string_view label) {
  return locked([label](Registry& registry, bool poisoned) -> std::expected<void, std::string> {
    if (poisoned) return std::unexpected(std::string(kPoisonedLockText));
    if (registry.windows.size() != 1 || !registry.windows.contains(label)) {
      return std::unexpected(std::string(kCloseOtherWindowsText));
    }
    if (registry.updating_window && *registry.updating_window != label) {
      return std::unexpected(std::string(kOtherWindowUpdatingText));
    }
    registry.updating_window = std::string(label);
    return {};
  });
}

void DesktopWindows::end_update(std::string_view label) {
  locked([label](Registry& registry, bool poisoned) {
    if (!poisoned && registry.updating_window == label) registry.updating_window.reset();
  });
}

std::vector<std::string> DesktopWindows::labels() const {
  return locked([](Registry& registry, bool poisoned) {
    std::vector<std::string> out;
    if (poisoned) return out;
    for (const auto& [label, chrome] : registry.windows) out.push_back(label);
    return out;
  });
}

// Reports the count even when poisoned, whereas labels() then returns an empty list.
std::size_t DesktopWindows::window_count() const {
  return locked([](Registry& registry, bool) { return registry.windows.size(); });
}

}  // namespace vexo::desktop
