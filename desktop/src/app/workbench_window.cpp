/*
 * Builds a workbench window and ties its life to a slot in the window registry.
 * create_desktop_window checks that the node facade is running, reserves a label, builds the
 * native window under it and then attaches two event handlers; a failed build gives the slot back.
 * The label is the shared key by which the page's globals, the handlers and the registry refer to
 * the window. After that the handlers do the work, telling the page about full screen and the
 * registry about focus, and releasing what the window held once it is destroyed.
 */
#include "app/workbench_window.hpp"

#include <fmt/format.h>

#include "browser/surfaces.hpp"
#include "documents/print/print_commands.hpp"
#include "documents/runtime_documents.hpp"
#include "presentation/frame_leases.hpp"
#include "sidecars/supervisor.hpp"
#include "support/desktop_log.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/url.hpp"
#include "windows/window_registry.hpp"

namespace vexo::desktop {
namespace {

// JSON encoding adds the quotes and escapes the text, so a quote or backslash inside it cannot end
// the JavaScript literal early.
std::string js_string(std::string_view text) {
  return json::write_compact(json::Value(text));
}

// Tells the page when its window enters or leaves full screen, once per change.
void attach_fullscreen_handler(const shell::Window& window, shell::App app) {
  auto label = window.label();
  // The lambda is mutable because it carries the last reported state from one event to the next,
  // starting from false.
  window.on_event([app, label, fullscreen = false](shell::WindowEvent event) mutable {
    if (event != shell::WindowEvent::Resized) return;
    auto current = app.window(label);
    // A window that is gone, or that cannot answer, counts as not in full screen.
    bool now = current && current->is_fullscreen().value_or(false);
    // The exchange stores the new state and yields the old one. Going from false to true sends
    // "true"; further resizes while still in full screen send nothing.
    if (std::exchange(fullscreen, now) == now) return;
    if (auto sent = app.emit_to(label, kFullscreenChangedEvent, now ? "true" : "false"); !sent) {
      emit_log(LogLevel::Debug, fmt::format("failed to emit fullscreen change: {}", sent.error()));
    }
  });
}

// Records focus in the registry and frees the window's slot once it is destroyed.
void attach_focus_and_destroy_handler(const shell::Window& window, const shell::App& app,
                                      std::shared_ptr<DesktopWindows> windows) {
  auto label = window.label();
  // The shared pointer keeps the registry alive for as long as this handler exists, and the label
  // stays usable after the window itself is gone.
  window.on_event([windows, app, label](shell::WindowEvent event) {
    if (event == shell::WindowEvent::Focused) {
      windows->focused(label);
    } else if (event == shell::WindowEvent::Destroyed) {
      // The popups close first, while the window still holds its slot.
      browser_surfaces::close_browser_popups_for_owner(app, label);
      // The unresolved documents and Receiving leases handed back keep their custody until
      // the runtime host confirms their close.
      spawn_window_document_cleanup(app, windows->remove_with_receiving(label));
      spawn_release_window_frames(app, label);
    }
  });
}

std::expected<void, std::string> build_window(shell::App& app, const std::string& label,
                                              const std::string& base_url) {
  // Parsing only rejects a bad address before any native window exists; the page is loaded from
  // the original text.
  if (auto parsed = parse_url(base_url); !parsed) {
    return std::unexpected(fmt::format("node sidecar URL is invalid: {}", parsed.error()));
  }
  auto options = desktop_window_config(label, base_url);
  options.initialization_scripts.push_back(
      desktop_initialization_script(kShellOs, base_url, label));
  options.on_page_load = pdf_smoke_export_hook(app, label);
  return app.create_window(options);
}

}  // namespace

std::string desktop_initialization_script(std::string_view os, std::string_view api_base_url,
                                          std::string_view label) {
  return fmt::format(
      "window.__VEXO_SHELL_PLATFORM__ = {};\n"
      "window.__VEXO_SHELL_OS__ = {};\n"
      "window.__VEXO_API_BASE_URL__ = {};\n"
      "window.__VEXO_WINDOW_ID__ = {};",
      js_string(kShellPlatform), js_string(os), js_string(api_base_url), js_string(label));
}

shell::WindowOptions desktop_window_config(std::string label, std::string page_address) {
  shell::WindowOptions options;
  options.label = std::move(label);
  options.url = std::move(page_address);
  options.title = kWindowTitle;
  options.width = kWindowWidth;
  options.height = kWindowHeight;
  options.resizable = true;
  options.decorations = true;
  options.title_bar_style = shell::TitleBarStyle::Overlay;
  options.hidden_title = true;
  options.traffic_light_position = kTrafficLightPosition;
  options.file_drop = false;
  return options;
}

std::expected<std::string, std::string> create_desktop_window(shell::App& app) {
  auto windows = app.state<DesktopWindows>();
  auto sidecars = app.state<SidecarState>();
  if (!windows || !sidecars) {
    return std::unexpected(std::string("the window registry and the sidecars are not ready"));
  }
  // The node facade serves the window's pages.
  if (auto stopped = sidecars->stopped(Sidecar::NodeFacade)) return std::unexpected(*stopped);
  // The slot is reserved after the readiness checks, so the refusals above have nothing to undo.
  // Each failure below must remove it again.
  auto allocation = windows->allocate();
  if (!allocation) return std::unexpected(allocation.error());
  const auto& label = allocation->label;
  // A failed build can leave a native window behind. Its destroy handler is not attached yet, so
  // both the window and the slot are given up by hand here.
  if (auto built = build_window(app, label, sidecars->node_api_url()); !built) {
    if (auto half_built = app.window(label)) (void)half_built->destroy();
    (void)windows->remove_with_receiving(label);
    return std::unexpected(built.error());
  }
  auto window = app.window(label);
  if (!window) {
    (void)windows->remove_with_receiving(label);
    return std::unexpected(fmt::format("window `{}` was not created", label));
  }
  attach_fullscreen_handler(*window, app);
  // From here on the slot is freed by the destroy handler, which takes over this function's hold
  // on the registry.
  attach_focus_and_destroy_handler(*window, app, std::move(windows));
  return label;
}

}  // namespace vexo::desktop
