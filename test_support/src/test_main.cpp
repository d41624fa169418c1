// The main of test programs that start WebKit or the desktop: the tests run in a home of their
// own, which goes when they end.

#include <gtest/gtest.h>

#include "vexo/test_support/private_home.hpp"

int main(int argc, char** argv) {
  vexo::test_support::run_in_private_home();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
