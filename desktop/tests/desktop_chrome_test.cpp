/*
 * Checks how a press in the title bar is judged to drag the window or not. A page's payload is
 * read strictly, turned into a TitlebarDragConfig with limits applied, and then asked about one
 * point at a time by the hit test. A window that has reported nothing uses a default band that
 * depends on its width. The later tests add the registry, which keeps one config per window label,
 * and the command through which a page stores its report there.
 */
#include "windows/titlebar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/command_table.hpp"
#include "windows/window_registry.hpp"
#include "shell/headless.hpp"

namespace vexo::desktop {
namespace {

// Runs both steps, reading and configuring. An unreadable payload is recorded as a failure and
// replaced by an empty one, because a function that returns a value cannot use the ASSERT macros.
TitlebarDragConfig configured(std::string_view payload) {
  auto read = read_titlebar_drag_payload(payload);
  EXPECT_TRUE(read) << (read ? "" : read.error().text());
  return titlebar_drag_config(read ? *read : TitlebarDragExclusionPayload{});
}

TEST(TitlebarHitTest, DefaultBandFollowsTheWindowWidth) {
  TitlebarDragConfig initial;
  struct Case {
    double width, x, y;
    bool drags;
  };
  // The band is 40 high and ends 220 short of the right side, edges included: at width 700 it runs
  // from x 260 to 480. Below width 560 there is no band, although 559 would still leave room from
  // 260 to 339. From width 760 on, the left edge moves from 260 to 420, so at 760 the band is 420
  // to 540.
  for (auto [width, x, y, drags] : std::initializer_list<Case>{
           {700, 260, 0, true},
           {700, 480, 40, true},
           {700, 259, 10, false},
           {700, 481, 10, false},
           {700, 300, 41, false},
           {700, 300, -1, false},
           {560, 260, 10, true},
           {560, 340, 10, true},
           {560, 341, 10, false},
           {559, 260, 10, false},
           {559, 300, 10, false},
           {759, 260, 10, true},
           {759, 539, 10, true},
           {760, 419, 10, false},
           {760, 420, 10, true},
           {760, 540, 10, true},
           {760, 541, 10, false},
       }) {
    EXPECT_EQ(macos_titlebar_drag_hit_test(initial, x, y, width), drags)
        << "width " << width << " x " << x << " y " << y;
  }
}

TEST(TitlebarHitTest, NonFiniteInputsAndTheButtonAreaNeverDrag) {
  auto nan = std::numeric_limits<double>::quiet_NaN();
  auto inf = std::numeric_limits<double>::infinity();
  // The drag rectangle starts at x 0, so the refusal at 99 comes from the button area, which ends
  // where x reaches 100.
  auto config = configured(R"({"stripHeight": 40, "dragRects": [[0, 0, 500, 40]]})");
  EXPECT_FALSE(macos_titlebar_drag_hit_test(config, 99, 10, 800));
  EXPECT_TRUE(macos_titlebar_drag_hit_test(config, 100, 10, 800));
  EXPECT_FALSE(macos_titlebar_drag_hit_test(config, nan, 10, 800));
  EXPECT_FALSE(macos_titlebar_drag_hit_test(config, 200, inf, 800));
  // The point lies inside the drag rectangle, yet a width of zero or NaN still refuses the drag.
  EXPECT_FALSE(macos_titlebar_drag_hit_test(config, 200, 10, 0));
  EXPECT_FALSE(macos_titlebar_drag_hit_test(config, 200, 10, nan));
}

TEST(TitlebarHitTest, ConfiguredStripWithExclusionsIncludingTheirEdges) {
  // Without drag rectangles the whole strip drags, apart from the exclusions. The unknown key
  // "extra" in a rectangle is ignored.
  auto config = configured(R"({"stripHeight": 48, "rects": [{"x": 300, "y": 0, "width": 50,
                                "height": 20, "extra": true}]})");
  // The strip includes y 48 and ends before 49. The exclusion covers x 300 to 350 and y 0 to 20
  // with its edges, so 351 and 21 are the first values outside it.
  EXPECT_TRUE(macos_titlebar_drag_hit_test(config, 100, 48, 800));
  EXPECT_FALSE(macos_titlebar_drag_hit_test(config, 100, 49, 800));
  EXPECT_FALSE(macos_titlebar_drag_hit_test(config, 300, 0, 800));
  EXPECT_FALSE(macos_titlebar_drag_hit_test(config, 350, 20, 800));
  EXPECT_TRUE(macos_titlebar_drag_hit_test(config, 351, 10, 800));
  EXPECT_TRUE(macos_titlebar_drag_hit_test(config, 320, 21, 800));
  // Exclusions are consulted with drag rectangles too; the default band is gone.
  auto with_drag = configured(R"([30, [[500, 100, 10, 10]], [[505, 100, 10, 10]]])");
  // The positional form is height, drag rectangles, exclusions. Here x 500 to 510 drags and 505 to
  // 515 is excluded, so 502 drags and 506 does not. Both points have y 105, far below the strip
  // height of 30: drag rectangles are not confined to the strip.
  EXPECT_TRUE(macos_titlebar_drag_hit_test(with_drag, 502, 105, 800));
  EXPECT_FALSE(macos_titlebar_drag_hit_test(with_drag, 506, 105, 800));
  EXPECT_FALSE(macos_titlebar_drag_hit_test(with_drag, 300, 10, 800));
}

TEST(TitlebarPayload, StripHeightIsClampedAndRectanglesFiltered) {
  // The height is held between 24 and 64, and fractions within that range are kept.
  EXPECT_EQ(configured(R"({"stripHeight": 10})").strip_height, 24);
  EXPECT_EQ(configured(R"({"stripHeight": 100})").strip_height, 64);
  EXPECT_EQ(configured(R"({"stripHeight": 33.5})").strip_height, 33.5);
  EXPECT_TRUE(configured(R"({"stripHeight": 40})").configured);
  // JSON cannot express NaN, so the payload is built directly; a height that is not a number falls
  // back to 40.
  EXPECT_EQ(titlebar_drag_config({std::nan(""), {}, {}}).strip_height, 40);

  std::string rects;
  for (int i = 0; i < 200; ++i) {
    if (i) rects += ",";
    // Puts a rectangle of zero width and one of negative height in front of the 200 good ones.
    rects += i == 0 ? "[0,0,0,10],[0,0,10,-1]," : "";
    rects += "[" + std::to_string(i) + ",0,1,1]";
  }
  auto config = configured(R"({"stripHeight": 40, "rects": [)" + rects + "]}");
  ASSERT_EQ(config.exclusion_rects.size(), kMaxDragRects);
  EXPECT_EQ(config.exclusion_rects.front().x, 0);
  // The good rectangles have x 0, 1, 2 and so on, and the first 128 are kept. The two dropped ones
  // do not use up places: if they were counted before filtering, the last x would be 125.
  EXPECT_EQ(config.exclusion_rects.back().x, 127);
  EXPECT_TRUE(config.drag_rects.empty());
}

TEST(TitlebarPayload, MalformedPayloadsAreRefusedWhole) {
  // One fault refuses the payload even when the height is readable. The rows cover a missing or
  // non-numeric height, repeated keys, a rectangle of three numbers, an empty or overlong array,
  // an object in place of a list, and a bare number.
  for (auto text :
       {R"({})", R"({"dragRects": []})", R"({"stripHeight": "40"})",
        R"({"stripHeight": 40, "stripHeight": 41})", R"({"stripHeight": 40,
                    "rects": [[1, 2, 3]]})",
        R"({"stripHeight": 40, "rects": [{"x": 1, "y": 2,
                    "width": 3, "height": 4, "x": 5}]})",
        R"([])", R"([40, [], [], []])", R"({"stripHeight": 40, "rects": {}})", R"(40)"}) {
    EXPECT_FALSE(read_titlebar_drag_payload(text)) << text;
  }
  // In the positional form the height alone is enough; both lists may be left out.
  auto positional = read_titlebar_drag_payload("[30]");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->strip_height, 30);
}

TEST(TitlebarDragTest, DecidesByTheRegisteredWindowsReport) {
  auto windows = std::make_shared<DesktopWindows>();
  auto slot = windows->allocate();
  ASSERT_TRUE(slot);
  auto test = titlebar_drag_test(windows);
  // Nothing has been reported yet, so the default band applies: 260 to 480 at width 700.
  EXPECT_TRUE(test(slot->label, 300, 10, 700, 500));
  slot->chrome->set_desktop_titlebar_drag_regions(
      {40, {}, {TitlebarDragExclusionRect{250, 0, 100, 40}}});
  // The exclusion spans x 250 to 350, so 300 stops dragging while 400 still does.
  EXPECT_FALSE(test(slot->label, 300, 10, 700, 500));
  EXPECT_TRUE(test(slot->label, 400, 10, 700, 500));
  EXPECT_FALSE(test("workbench-404", 400, 10, 700, 500));
  // The test must not keep the registry alive: once the last owner lets go, it answers false
  // instead of using the old report.
  windows.reset();
  EXPECT_FALSE(test(slot->label, 400, 10, 700, 500));
}

// The command body on an application that is built but not run: the answers come back at once.
class TitlebarCommand : public ::testing::Test {
 protected:
  TitlebarCommand() {
    shell::App::Builder builder;
    builder.backend = std::make_unique<shell::HeadlessBackend>();
    app_.emplace(shell::App::build(std::move(builder)));
  }
  std::pair<bool, std::string> call(std::string_view label, std::string_view arguments) {
    // Stays "(none)" if the responder is never called. The responder writes to this local by
    // reference, so the answer has to arrive before the function returns.
    std::pair<bool, std::string> answer{false, "(none)"};
    auto parsed = json::parse(arguments);
    EXPECT_TRUE(parsed);
    shell::IpcCall ipc{
        "set_desktop_titlebar_drag_regions",
        *parsed,
        std::string(label),
        std::string(label),
        shell::PageOrigin::local_page(),
        std::make_shared<shell::Responder>([&answer](bool resolved, std::string json) {
          answer = {resolved, std::move(json)};
        }),
        {},
        nullptr};
    // The result is true for refused payloads too; a refusal travels through the responder, not
    // through this value.
    EXPECT_TRUE(commands::dispatch(*app_, ipc));
    return answer;
  }
  std::optional<shell::App> app_;
};

TEST_F(TitlebarCommand, StoresTheCallingWindowsReport) {
  auto windows = std::make_shared<DesktopWindows>();
  // The command finds the registry through the application, so it must be managed before the call.
  app_->manage(windows);
  auto slot = windows->allocate();
  ASSERT_TRUE(slot);
  EXPECT_EQ(call(slot->label, R"({"payload": {"stripHeight": 100, "rects": [[1, 2, 3, 4]]}})"),
            std::make_pair(true, std::string("null")));
  auto config = slot->chrome->desktop_titlebar_drag_config();
  EXPECT_TRUE(config.configured);
  // The limits apply on this path as well: 100 was sent and 64 is stored.
  EXPECT_EQ(config.strip_height, 64);
  EXPECT_EQ(config.exclusion_rects, (std::vector<TitlebarDragExclusionRect>{{1, 2, 3, 4}}));

  // No slot was allocated under this label, so the command reports a closed window, as a quoted
  // JSON string.
  auto closed = call("workbench-7", R"({"payload": {"stripHeight": 40}})");
  EXPECT_EQ(closed, std::make_pair(false, std::string(R"("The workbench window has closed.")")));
}

TEST_F(TitlebarCommand, UnreadablePayloadIsRefusedBeforeTheRegistryIsConsulted) {
  // No registry is managed in this test, so an error that names the payload shows that reading
  // comes first.
  auto refused = call("main", R"({"payload": {"rects": []}})");
  EXPECT_FALSE(refused.first);
  EXPECT_NE(refused.second.find("invalid args `payload` for command "
                                "`set_desktop_titlebar_drag_regions`"),
            std::string::npos)
      << refused.second;
  EXPECT_NE(refused.second.find("missing field `stripHeight`"), std::string::npos);
  // Readable, but no registry is managed.
  EXPECT_FALSE(call("main", R"({"payload": [40]})").first);
}

}  // namespace
}  // namespace vexo::desktop
