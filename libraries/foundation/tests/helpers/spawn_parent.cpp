// A parent for the process tests to kill: it starts a long sleep through vexo::spawn, prints
// the sleeper's pid on a line of its own and then waits to be killed.
//
//   vexo_foundation_spawn_parent [--keep-children]
//
// With --keep-children the sleeper is started without a parent-death signal.

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "vexo/foundation/process.hpp"

int main(int argc, char** argv) {
  vexo::Command command("/bin/sleep");
  command.arg("120");
  command.stdout_mode = vexo::Stdio::Null;
  if (argc > 1 && std::string_view(argv[1]) == "--keep-children") {
    command.parent_death_signal = std::nullopt;
  }
  auto child = vexo::spawn(command);
  if (!child) {
    std::fprintf(stderr, "spawn: %s\n", child.error().c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
