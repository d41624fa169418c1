// The gtk backend's tests need a display: without one they run under xvfb-run, and where that
// is missing too, the tests that need a window skip.

#include <gtest/gtest.h>

#include "shell/gtk/xvfb_reexec.hpp"

int main(int argc, char** argv) {
  vexo::shell::gtk::rerun_under_xvfb(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
