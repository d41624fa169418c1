// A real window's snapshot under the display (Xvfb when there is no desktop session): the view
// reports its geometry, the picture comes at the width asked for, and it encodes as PNG.

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>

#include "context/application_context.hpp"
#include "context/configuration.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/tests/gtk_test_support.hpp"

namespace vexo::shell::gtk {
namespace {

// Runs the shell with one window and, once its page has loaded, asks the backend for a picture at
// half the view's width. Control passes from the load handler to the width callback and then to
// the completion callback, which ends the loop. Each step leaves what it saw in this struct, so
// the assertions after the run can tell from an unset field which step left nothing.
struct Snapshot {
  std::optional<ViewGeometry> geometry;
  std::optional<SnapshotResult> result;
  std::optional<std::string> png;
  bool timed_out = false;
};

TEST(GtkSnapshot, AVisibleViewIsCapturedAtTheWidthAskedFor) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display and no xvfb-run";
  auto context = context::build_application_context({});
  ASSERT_TRUE(context) << context.error();
  Snapshot run;
  App::Builder builder;
  builder.backend =
      make_gtk_backend({.content_security_policy = context::content_security_policy()});
  builder.context = std::move(*context).into_shell_context();
  builder.setup = [&run](App& app) -> Status {
    WindowOptions options;
    options.label = "main";
    options.width = 640;
    options.height = 480;
    options.on_page_load = [app, &run](std::string_view) mutable {
      auto started = app.backend().snapshot_view(
          "main",
          [&run](const ViewGeometry& geometry) -> std::optional<double> {
            run.geometry = geometry;
            return geometry.width / 2;
          },
          [app, &run](SnapshotResult result) mutable {
            // Encoding comes before the move below, which hands the picture on to `run.result`.
            if (result && *result && (*result)->encode_png) run.png = (*result)->encode_png();
            run.result = std::move(result);
            app.exit(0);
          });
      if (!started) {
        run.result = std::unexpected(started.error());
        app.exit(1);
      }
    };
    return app.create_window(options);
  };
  EXPECT_EQ(run_with_deadline(App::build(std::move(builder)), &run.timed_out), 0);
  ASSERT_FALSE(run.timed_out);
  ASSERT_TRUE(run.geometry);
  EXPECT_GT(run.geometry->width, 0);
  EXPECT_GT(run.geometry->height, 0);
  EXPECT_GE(run.geometry->scale, 1);
  // Three layers are opened in turn: that an outcome was recorded, that it is not an error, and
  // that it holds a picture.
  ASSERT_TRUE(run.result);
  ASSERT_TRUE(*run.result) << run.result->error();
  ASSERT_TRUE(**run.result);
  const auto& picture = ***run.result;
  EXPECT_TRUE(picture.decoded);
  // The width asked for is in the view's own units, so the scale multiplies it: a view 640 wide at
  // scale 2 is asked for at 320 and must come 640 pixels wide.
  EXPECT_EQ(picture.pixel_width, std::lround(run.geometry->width / 2 * run.geometry->scale));
  EXPECT_EQ(picture.pixel_height, std::lround(run.geometry->height / 2 * run.geometry->scale));
  ASSERT_TRUE(run.png);
  EXPECT_TRUE(run.png->starts_with("\x89PNG\r\n\x1a\n"));
}

}  // namespace
}  // namespace vexo::shell::gtk
