// A real window's snapshot under the display (Xvfb when there is no desktop session): the view
// reports its geometry, the picture comes at the width asked for, and it encodes as PNG.

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cmath>

#include "context/application_context.hpp"
#include "context/configuration.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace vexo::shell::gtk {
namespace {

constexpr auto kDeadline = std::chrono::seconds(60);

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
  auto app = App::build(std::move(builder));
  (void)app.run_on_main_thread([app, &run] {
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kDeadline.count(),
        +[](gpointer data) -> gboolean {
          auto* pair = static_cast<std::pair<App, Snapshot*>*>(data);
          pair->second->timed_out = true;
          pair->first.exit(3);
          return G_SOURCE_REMOVE;
        },
        new std::pair<App, Snapshot*>(app, &run),
        +[](gpointer data) { delete static_cast<std::pair<App, Snapshot*>*>(data); });
  });
  EXPECT_EQ(app.run(), 0);
  ASSERT_FALSE(run.timed_out);
  ASSERT_TRUE(run.geometry);
  EXPECT_GT(run.geometry->width, 0);
  EXPECT_GT(run.geometry->height, 0);
  EXPECT_GE(run.geometry->scale, 1);
  ASSERT_TRUE(run.result);
  ASSERT_TRUE(*run.result) << run.result->error();
  ASSERT_TRUE(**run.result);
  const auto& picture = ***run.result;
  EXPECT_TRUE(picture.decoded);
  EXPECT_EQ(picture.pixel_width, std::lround(run.geometry->width / 2 * run.geometry->scale));
  EXPECT_EQ(picture.pixel_height, std::lround(run.geometry->height / 2 * run.geometry->scale));
  ASSERT_TRUE(run.png);
  EXPECT_TRUE(run.png->starts_with("\x89PNG\r\n\x1a\n"));
}

}  // namespace
}  // namespace vexo::shell::gtk
