// A program that runs in a private home and then does what its first argument names, for the
// tests of run_in_private_home:
//   exit N        ends with status N
//   raise         ends by SIGUSR1 (which leaves no core)
//   leave-sleepers  starts a child that starts a grandchild, both sleeping for good, and ends
//   stop-sleepers   the same sleepers, then waits to be stopped
//   ignore-stop   the same, with SIGTERM and SIGINT ignored by all three
// It prints "ran in <root>" first, and "sleepers <pid> <pid>" once the sleepers run.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "vexo/test_support/private_home.hpp"

namespace {

[[noreturn]] void sleep_for_good() {
  for (;;) ::pause();
}

// The child writes its own number and the grandchild's into the pipe once both run.
void start_sleepers() {
  int report[2];
  if (::pipe(report) != 0) std::exit(20);
  const pid_t child = ::fork();
  if (child < 0) std::exit(21);
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) sleep_for_good();
    const pid_t pids[2] = {::getpid(), grandchild};
    if (::write(report[1], pids, sizeof pids) != sizeof pids) ::_exit(22);
    sleep_for_good();
  }
  pid_t pids[2];
  if (::read(report[0], pids, sizeof pids) != sizeof pids || pids[1] <= 0) std::exit(23);
  std::printf("sleepers %d %d\n", static_cast<int>(pids[0]), static_cast<int>(pids[1]));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  vexo::test_support::run_in_private_home();
  const char* root = std::getenv(vexo::test_support::kPrivateHomeVariable);
  std::printf("ran in %s\n", root ? root : "the real home");
  std::fflush(stdout);
  const std::string_view what = argc > 1 ? argv[1] : "";
  if (what == "exit" && argc > 2) return std::atoi(argv[2]);
  if (what == "raise") ::raise(SIGUSR1);
  if (what == "ignore-stop") {
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
  }
  start_sleepers();
  if (what == "leave-sleepers") return 0;
  sleep_for_good();
}
