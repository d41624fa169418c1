#pragma once

// For the gtk backend's test and benchmark programs: without a display they run themselves
// again under xvfb-run (once); where that is missing they go on and find no display.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vexo::shell::gtk {

inline bool has_display() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// Returns only when no re-run happened.
inline void rerun_under_xvfb(int argc, char** argv) {
  constexpr const char* kMarker = "VEXO_GTK_UNDER_XVFB";
  if (has_display() || std::getenv(kMarker)) return;
  for (int i = 1; i < argc; ++i) {
    // Listing the tests needs no display.
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return;
  }
  char self[4096] = {};
  auto length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return;
  ::setenv(kMarker, "1", 1);
  std::vector<std::string> args = {"xvfb-run", "-a", "-s", "-screen 0 1440x900x24 -noreset", self};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> raw;
  for (auto& arg : args) raw.push_back(arg.data());
  raw.push_back(nullptr);
  ::execvp("xvfb-run", raw.data());
}

}  // namespace vexo::shell::gtk
