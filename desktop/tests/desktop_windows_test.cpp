/*
 * Exercises DesktopWindows as a plain object, with no application around it. Each test starts from
 * an empty registry, drives it through allocate, remove and focused or the begin_update and
 * end_update pair, and checks the label, error or chrome that comes back. The tests share no
 * state, so the label sequence starts again at main in each.
 */
#include "windows/window_registry.hpp"

#include <gtest/gtest.h>

namespace vexo::desktop {
namespace {

TEST(DesktopWindows, LabelsRunMainThenWorkbenchNumbersAndAreNeverReused) {
  DesktopWindows windows;
  EXPECT_EQ(windows.allocate()->label, "main");
  EXPECT_EQ(windows.allocate()->label, "workbench-1");
  windows.remove("workbench-1");
  EXPECT_EQ(windows.allocate()->label, "workbench-2");
  EXPECT_EQ(windows.last_focused(), "workbench-2");
}

TEST(DesktopWindows, ThirtyThirdWindowIsRefusedUntilOneCloses) {
  DesktopWindows windows;
  // Main and workbench-1 to workbench-31 fill the 32 places, so the next number is 32. A refused
  // call that used up a number would make the last check see workbench-33.
  for (std::size_t i = 0; i < kMaxWorkbenchWindows; ++i) ASSERT_TRUE(windows.allocate());
  auto refused = windows.allocate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kTooManyWindowsText);
  windows.remove("workbench-5");
  // The refused allocation did not advance the sequence.
  EXPECT_EQ(windows.allocate()->label, "workbench-32");
}

TEST(DesktopWindows, UpdateGate) {
  DesktopWindows windows;
  windows.allocate();
  windows.allocate();
  EXPECT_EQ(windows.begin_update("main").error(), kCloseOtherWindowsText);
  windows.remove("workbench-1");
  EXPECT_EQ(windows.begin_update("nobody").error(), kCloseOtherWindowsText);
  EXPECT_TRUE(windows.begin_update("main"));
  // The holder may ask again, and the grants are not counted: the single end_update("main") below
  // lifts the gate after two of them.
  EXPECT_TRUE(windows.begin_update("main"));
  EXPECT_EQ(windows.allocate().error(), kUpdateInProgressText);
  // A label that does not hold the gate cannot lift it.
  windows.end_update("workbench-1");
  EXPECT_EQ(windows.allocate().error(), kUpdateInProgressText);
  windows.end_update("main");
  EXPECT_TRUE(windows.allocate());
}

TEST(DesktopWindows, RemovingTheGateHolderLiftsTheGate) {
  DesktopWindows windows;
  windows.allocate();
  ASSERT_TRUE(windows.begin_update("main"));
  windows.remove("main");
  EXPECT_TRUE(windows.allocate());
}

TEST(DesktopWindows, LastFocusedFallsBackToTheSmallestRemainingLabel) {
  DesktopWindows windows;
  for (int i = 0; i < 11; ++i) windows.allocate();  // main, workbench-1 .. workbench-10
  for (int i = 1; i <= 9; ++i) {
    if (i != 2) windows.remove("workbench-" + std::to_string(i));
  }
  // Main, workbench-2 and workbench-10 remain. Allocation had made workbench-10 the last focused,
  // so focus is moved before the fallback is tested.
  windows.focused("workbench-2");
  EXPECT_EQ(windows.last_focused(), "workbench-2");
  windows.focused("workbench-77");  // not registered: no change
  EXPECT_EQ(windows.last_focused(), "workbench-2");
  windows.remove("workbench-2");
  EXPECT_EQ(windows.last_focused(), "main");
  windows.remove("main");
  EXPECT_EQ(windows.last_focused(), "workbench-10");
  windows.remove("workbench-10");
  EXPECT_EQ(windows.last_focused(), std::nullopt);
}

TEST(DesktopWindows, ChromeIsSharedAndGoneAfterRemoval) {
  DesktopWindows windows;
  auto allocation = *windows.allocate();
  TitlebarDragConfig config;
  config.configured = true;
  allocation.chrome->set_config(config);
  EXPECT_TRUE((*windows.chrome("main"))->config().configured);
  windows.remove("main");
  EXPECT_EQ(windows.chrome("main").error(), kWindowClosedText);
}

}  // namespace
}  // namespace vexo::desktop
