// Snapshots of a window's webview: WebKitGTK renders the visible region into a cairo surface,
// which is scaled down to the width asked for and written as PNG by cairo's stream writer.

#include <cairo.h>

#include <cmath>
#include <memory>

#include "shell/gtk/gtk_internal.hpp"

namespace vexo::shell::gtk {
namespace {

using Surface = std::shared_ptr<cairo_surface_t>;

// Takes over one cairo reference, dropped when the last copy of the pointer goes, so the caller
// must not destroy the surface itself.
Surface own(cairo_surface_t* surface) {
  return Surface(surface, cairo_surface_destroy);
}

// Carries the request across the asynchronous snapshot call; snapshot_finished takes ownership of
// it and frees it on every path.
struct PendingSnapshot {
  SnapshotDone done;
  double width_points = 0;
  double scale = 1;
};

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

std::optional<std::string> encode_png(const Surface& surface) {
  std::string png;
  // A failed write can leave part of the file in `png`, so the string is dropped.
  if (cairo_surface_write_to_png_stream(surface.get(), append_png, &png) != CAIRO_STATUS_SUCCESS) {
    return std::nullopt;
  }
  return png;
}

// The picture at `width` pixels (never enlarged), its height in proportion.
Surface scaled(const Surface& source, int width) {
  const int source_width = cairo_image_surface_get_width(source.get());
  const int source_height = cairo_image_surface_get_height(source.get());
  // Returning the source shares it without copying pixels. Past this line source_width is above
  // zero, so the division holds.
  if (width <= 0 || width >= source_width) return source;
  const double factor = static_cast<double>(width) / source_width;
  // 1600 by 1000 at width 400 gives factor 0.25 and height 250. 2000 by 3 at width 100 would round
  // 0.15 to 0, hence the floor of 1.
  const int height = std::max(1, static_cast<int>(std::lround(source_height * factor)));
  auto target = own(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  if (cairo_surface_status(target.get()) != CAIRO_STATUS_SUCCESS) return target;
  cairo_t* painter = cairo_create(target.get());
  // The scale must come before the source: cairo ties a pattern to the transformation in force
  // when it is set.
  cairo_scale(painter, factor, factor);
  cairo_set_source_surface(painter, source.get(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(painter), CAIRO_FILTER_GOOD);
  cairo_paint(painter);
  cairo_destroy(painter);
  cairo_surface_flush(target.get());
  return target;
}

ViewPicture picture_of(const Surface& source, const PendingSnapshot& pending) {
  ViewPicture picture;
  // The size getters work only on image surfaces; anything else, or a surface in error, becomes a
  // picture marked as not decoded.
  if (cairo_surface_status(source.get()) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_get_type(source.get()) != CAIRO_SURFACE_TYPE_IMAGE) {
    picture.decoded = false;
    return picture;
  }
  // 320 points at scale 2 ask for 640 pixels. A narrower source is not enlarged, so the sizes
  // below are read from the result.
  auto surface =
      scaled(source, static_cast<int>(std::lround(pending.width_points * pending.scale)));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    picture.decoded = false;
    return picture;
  }
  picture.pixel_width = cairo_image_surface_get_width(surface.get());
  picture.pixel_height = cairo_image_surface_get_height(surface.get());
  // Encoding waits until this is called; the captured pointer keeps the pixels alive until then.
  picture.encode_png = [surface] { return encode_png(surface); };
  return picture;
}

void snapshot_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingSnapshot> pending(static_cast<PendingSnapshot*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error) {
    std::string text = error->message;
    g_error_free(error);
    if (surface) cairo_surface_destroy(surface);
    return pending->done(std::unexpected(std::move(text)));
  }
  // Neither error nor surface: the caller gets an empty optional, distinct from a failure.
  if (!surface) return pending->done(std::optional<ViewPicture>());
  pending->done(std::optional<ViewPicture>(picture_of(own(surface), *pending)));
}

}  // namespace

Status GtkBackend::snapshot_view(std::string_view label, SnapshotWidth width, SnapshotDone done) {
  auto* slot = find(label);
  if (!slot) return std::unexpected(no_window(label));
  auto* widget = GTK_WIDGET(slot->view);
  GtkAllocation allocation{};
  gtk_widget_get_allocation(widget, &allocation);
  const bool shown = gtk_widget_get_realized(widget) && gtk_widget_get_mapped(widget);
  // A view that is not both realized and mapped is reported as 0 by 0, and `width` decides what
  // that means.
  ViewGeometry geometry{shown ? static_cast<double>(allocation.width) : 0.0,
                        shown ? static_cast<double>(allocation.height) : 0.0,
                        static_cast<double>(gtk_widget_get_scale_factor(widget))};
  auto points = width(geometry);
  // No width means no snapshot: the call succeeds and `done` is never run.
  if (!points) return {};
  // The pointer is released into WebKit's callback data, and snapshot_finished wraps it again.
  auto pending = std::make_unique<PendingSnapshot>(
      PendingSnapshot{std::move(done), *points, std::max(1.0, geometry.scale)});
  webkit_web_view_get_snapshot(slot->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, snapshot_finished,
                               pending.release());
  return {};
}

}  // namespace vexo::shell::gtk
