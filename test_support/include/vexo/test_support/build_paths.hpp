#pragma once

// Where the checkout and this configuration's build tree are, for tests and benchmarks that run
// a program the build made or read a file that is checked in.
//
// The two roots are compiled into one small source file rather than handed to every unit as
// macros: a macro with an absolute path makes every unit's compiler command differ from one
// checkout to the next, so the compiler cache could not serve a fresh clone.

#include <filesystem>

namespace vexo::test_support {

std::filesystem::path source_root();
std::filesystem::path build_root();

// The programs and folders the build lays out, at the places its CMake files give them.
inline std::filesystem::path stand_in_resource_dir() { return build_root() / "resources"; }
inline std::filesystem::path desktop_executable() { return build_root() / "vexo-desktop"; }
inline std::filesystem::path release_server() {
  return build_root() / "stand-ins" / "vexo-release-server";
}
inline std::filesystem::path browser_fixture() {
  return build_root() / "stand-ins" / "vexo-browser-fixture";
}

}  // namespace vexo::test_support
