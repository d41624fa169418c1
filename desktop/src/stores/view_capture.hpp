#pragma once

// The view capture: a PNG picture of the page that the calling window shows. The command's task
// hands the snapshot to the main thread and waits for its one result without holding a thread;
// the platform takes the snapshot at a width that keeps its longer side within 1,920 pixels,
// and its completion converts and checks the picture and sends the result. A result that comes
// after the time limit is dropped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatch.hpp"
#include "shell/shell.hpp"

namespace vexo::desktop {

struct VexoViewCapture {
  std::string data_base64;  // the PNG file
  std::uint64_t captured_at_ms = 0;
};

struct CaptureLimits {
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  double longest_side_pixels = 1920;
  std::uint64_t max_pixels = 4'000'000;
  std::size_t max_png_bytes = 4'194'304;
};

inline constexpr std::string_view kNoVisibleViewText =
    "Open a visible Vexo view before capturing it.";

// The width in points at which to snapshot the view: its width times
// min(1, longest side / (longer side × scale)), the scale raised to at least 1 (a scale that is
// not a number counts as 1). Nullopt when the view has no visible area.
std::optional<double> snapshot_width(const shell::ViewGeometry& geometry,
                                     const CaptureLimits& limits = {});

// The completion's steps: the platform's answer checked, converted to PNG and bounded.
std::expected<VexoViewCapture, std::string> finish_capture(shell::SnapshotResult result,
                                                           const CaptureLimits& limits = {});

// A capture of the webview of window `label`.
asio::awaitable<std::expected<VexoViewCapture, std::string>> capture_view(
    shell::App app, std::string label, CaptureLimits limits = {});

// The command "capture_vexo_view": the calling window's own view, no owner gate.
asio::awaitable<commands::Outcome<VexoViewCapture>> capture_vexo_view(
    const commands::NoArguments&, commands::Invocation& invocation);

}  // namespace vexo::desktop

namespace vexo::json {

template <>
struct Record<desktop::VexoViewCapture> {
  static constexpr std::string_view expectation = "struct VexoViewCapture";
  static constexpr auto fields =
      json::fields(required("dataBase64", &desktop::VexoViewCapture::data_base64),
                   required("capturedAtMs", &desktop::VexoViewCapture::captured_at_ms));
};

}  // namespace vexo::json

namespace vexo::desktop {

inline constexpr auto kCaptureCommands =
    commands::family_table<context::CommandFamily::LocalStores>(
        commands::body<capture_vexo_view>("capture_vexo_view"));

}  // namespace vexo::desktop
