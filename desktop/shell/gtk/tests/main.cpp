// The gtk backend's tests need a display: without one they run under xvfb-run, and where that
// is missing too, the tests that need a window skip. They run in a home of their own, where
// WebKit and GTK keep what they keep.

#include <gtest/gtest.h>

#include "shell/gtk/xvfb_reexec.hpp"
#include "vexo/test_support/private_home.hpp"

int main(int argc, char** argv) {
  vexo::test_support::run_in_private_home();
  vexo::shell::gtk::rerun_under_xvfb(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
