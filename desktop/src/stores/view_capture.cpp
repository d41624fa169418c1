/*
 * Captures one view as a PNG by passing work between a waiting task and the main thread. The task
 * posts a closure, the backend asks for a width through one callback and hands over the picture
 * through another, and a shared one-shot sender carries the first answer back. Later answers are
 * dropped, so the error paths may send without checking whether something was sent before.
 */
#include "stores/view_capture.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "support/one_shot.hpp"
#include "vexo/foundation/encoding.hpp"

namespace vexo::desktop {
namespace {

using CaptureResult = std::expected<VexoViewCapture, std::string>;

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Main thread: starts the snapshot, or sends why it cannot.
void start_snapshot(shell::App& app, const std::string& label,
                    const std::shared_ptr<OneShotSender<CaptureResult>>& sender,
                    const CaptureLimits& limits) {
  // Set by reference from the geometry callback and read straight after snapshot_view returns, so
  // that callback has to run during the call. The completion may run later and therefore holds its
  // own copies of the sender and limits.
  bool invisible = false;
  auto started = app.backend().snapshot_view(
      label,
      [&](const shell::ViewGeometry& geometry) {
        auto width = snapshot_width(geometry, limits);
        invisible = !width;
        return width;
      },
      [sender, limits](shell::SnapshotResult result) {
        sender->send(finish_capture(std::move(result), limits));
      });
  if (!started) {
    sender->send(std::unexpected("Could not capture the Vexo view: " + started.error()));
  } else if (invisible) {
    sender->send(failure(kNoVisibleViewText));
  }
}

}  // namespace

// The longer side is measured in pixels, but the result is in points. A 2560 by 1440 view at scale
// 2 is 5120 pixels long, so the factor is 1920 / 5120 = 0.375 and the width 960 points, which is
// 1920 pixels again. An 800-point view at scale 1 keeps its width, because the factor is capped at
// 1.
std::optional<double> snapshot_width(const shell::ViewGeometry& geometry,
                                     const CaptureLimits& limits) {
  const double scale = std::isnan(geometry.scale) ? 1.0 : std::max(1.0, geometry.scale);
  const double longer = std::max(geometry.width, geometry.height);
  // Written as negated comparisons so that a NaN side is refused as well as zero and negative
  // ones.
  if (!(geometry.width > 0) || !(geometry.height > 0) || !std::isfinite(longer)) {
    return std::nullopt;
  }
  return geometry.width * std::min(1.0, limits.longest_side_pixels / (longer * scale));
}

std::expected<VexoViewCapture, std::string> finish_capture(shell::SnapshotResult result,
                                                           const CaptureLimits& limits) {
  if (!result) return std::unexpected("Vexo view capture failed: " + result.error());
  if (!*result) return failure("Vexo view capture returned no image.");
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast below would turn into
  // a huge time.
  if (since_epoch.count() < 0) return failure("The system clock is unavailable.");
  const auto captured_at_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  auto& picture = **result;
  if (!picture.decoded) return failure("Could not decode the Vexo view.");
  std::int64_t pixels = 0;
  // Checked before encoding, so an oversized picture costs no PNG work. Both sides are at least 1
  // when they are multiplied, so the product is positive and the cast keeps its value. A 1920 by
  // 1920 picture has 3,686,400 pixels and passes the default limit.
  if (picture.pixel_width < 1 || picture.pixel_height < 1 ||
      __builtin_mul_overflow(picture.pixel_width, picture.pixel_height, &pixels) ||
      static_cast<std::uint64_t>(pixels) > limits.max_pixels) {
    return failure("This Vexo view is too large to capture. Make the window smaller.");
  }
  auto png = picture.encode_png ? picture.encode_png() : std::nullopt;
  if (!png) return failure("Could not encode the Vexo view as PNG.");
  // The bound applies to the PNG bytes; the base64 text returned is about a third longer.
  if (png->empty() || png->size() > limits.max_png_bytes) {
    return failure("This Vexo view exceeds 4 MiB. Make the window smaller.");
  }
  return VexoViewCapture{base64_encode(*png), captured_at_ms};
}

asio::awaitable<std::expected<VexoViewCapture, std::string>> capture_view(shell::App app,
                                                                          std::string label,
                                                                          CaptureLimits limits) {
  HandOffAnswers<CaptureResult> answers{
      failure("Vexo view capture did not finish."),
      [](std::string reason) -> CaptureResult {
        return std::unexpected("Could not capture the Vexo view: " + reason);
      },
      WaitLimit<CaptureResult>{limits.timeout, failure("Vexo view capture timed out. Try again.")}};
  // The time limit starts once the closure is posted, so it also covers the wait for the main
  // thread to reach it.
  auto capturing = from_main_thread<CaptureResult>(
      app, std::move(answers), [app, label = std::move(label), limits](const auto& sender) mutable {
        start_snapshot(app, label, sender, limits);
      });
  co_return co_await std::move(capturing);
}

asio::awaitable<commands::Outcome<VexoViewCapture>> capture_vexo_view(
    const commands::NoArguments&, commands::Invocation& invocation) {
  auto capture = capture_view(invocation.app(), invocation.window_label());
  co_return co_await std::move(capture);
}

}  // namespace vexo::desktop
