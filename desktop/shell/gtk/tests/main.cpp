// The gtk backend's tests need a display. Without one they run themselves again under
// xvfb-run; where that is missing too, the tests that need a window skip.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool has_display() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

bool listing_only(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return true;
  }
  return false;
}

void run_under_xvfb(int argc, char** argv) {
  constexpr const char* kMarker = "VEXO_GTK_TESTS_UNDER_XVFB";
  if (std::getenv(kMarker)) return;
  ::setenv(kMarker, "1", 1);
  char self[4096] = {};
  auto length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return;
  std::vector<std::string> args = {"xvfb-run", "-a", "-s", "-screen 0 1440x900x24", self};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> raw;
  for (auto& arg : args) raw.push_back(arg.data());
  raw.push_back(nullptr);
  ::execvp("xvfb-run", raw.data());
  // No xvfb-run: go on without a display.
}

}  // namespace

int main(int argc, char** argv) {
  if (!has_display() && !listing_only(argc, argv)) run_under_xvfb(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
