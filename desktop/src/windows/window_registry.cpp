/*
 * Keeps the set of open workbench windows, the last focused label and the update gate, each
 * operation running under the registry lock. allocate enters a window, and focused, chrome and
 * begin_update then accept only labels found in the map. Once the registry is poisoned, these
 * operations refuse, do nothing or answer empty, but window_count still reports the size.
 */
#include "windows/window_registry.hpp"

#include <fmt/format.h>

namespace vexo::desktop {

std::expected<DesktopWindows::Allocation, std::string> DesktopWindows::allocate() {
  return locked([](Registry& registry, bool poisoned) -> std::expected<Allocation, std::string> {
    if (poisoned) return std::unexpected(std::string(kPoisonedLockText));
    if (registry.updating_window) return std::unexpected(std::string(kUpdateInProgressText));
    if (registry.windows.size() >= kMaxWorkbenchWindows) {
      return std::unexpected(std::string(kTooManyWindowsText));
    }
    // Labels run main, workbench-1, workbench-2. They follow the sequence and not the window
    // count, so a closed window does not make the next label clash with an open one.
    std::string label = registry.sequence == 0
                            ? std::string(kFirstWindowLabel)
                            : fmt::format("{}{}", kWorkbenchLabelPrefix, registry.sequence);
    auto chrome = std::make_shared<DesktopChromeState>();
    registry.windows.emplace(label, chrome);
    ++registry.sequence;
    // A new window counts as last focused before any focus event arrives.
    registry.last_focused = label;
    return Allocation{std::move(label), std::move(chrome)};
  });
}

// Returns only the unresolved documents; a caller that must also close Receiving leases needs
// remove_with_receiving.
std::vector<PendingDocument> DesktopWindows::remove(std::string_view label) {
  return remove_with_receiving(label).pending;
}

void DesktopWindows::focused(std::string_view label) {
  locked([label](Registry& registry, bool poisoned) {
    // A focus event for an unregistered label is ignored.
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
        // The shared pointer keeps the chrome state alive for the caller even if the window is
        // removed meanwhile.
        return it->second;
      });
}

std::expected<void, std::string> DesktopWindows::begin_update(std::string_view label) {
  return locked([label](Registry& registry, bool poisoned) -> std::expected<void, std::string> {
    if (poisoned) return std::unexpected(std::string(kPoisonedLockText));
    // The caller must be the only window. allocate refuses while the gate is held, so no second
    // one can join.
    if (registry.windows.size() != 1 || !registry.windows.contains(label)) {
      return std::unexpected(std::string(kCloseOtherWindowsText));
    }
    // The holder may take the gate again without an error.
    if (registry.updating_window && *registry.updating_window != label) {
      return std::unexpected(std::string(kOtherWindowUpdatingText));
    }
    registry.updating_window = std::string(label);
    return {};
  });
}

void DesktopWindows::end_update(std::string_view label) {
  locked([label](Registry& registry, bool poisoned) {
    // Only the holder's label lifts the gate; an empty gate equals no label.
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

std::size_t DesktopWindows::window_count() const {
  return locked([](Registry& registry, bool) { return registry.windows.size(); });
}

std::optional<shell::Window> focused_desktop_window(const shell::App& app) {
  for (auto& window : app.windows()) {
    // A window whose focus cannot be read counts as unfocused, and the search goes on.
    if (window.is_focused().value_or(false)) return window;
  }
  return std::nullopt;
}

shell::Status toggle_window_maximize(const shell::Window& window) {
  auto maximized = window.is_maximized();
  // If the current state cannot be read, the window is left as it is.
  if (!maximized) return std::unexpected(maximized.error());
  return window.set_maximized(!*maximized);
}

}  // namespace vexo::desktop
