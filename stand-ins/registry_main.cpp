// The stand-in package registry as a program, for trying the desktop's code publication by
// hand: prints its endpoint ("http://127.0.0.1:PORT") on a line of its own, then serves until
// it is stopped by a signal.
//
//   vexo-registry --token TOKEN

#include <csignal>
#include <cstring>
#include <iostream>

#include "registry.hpp"

int main(int argc, char** argv) {
  std::string token;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--token") == 0) token = argv[i + 1];
  }
  if (token.empty()) {
    std::cerr << "vexo-registry: missing --token\n";
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  vexo::stand_in::StandInRegistry registry(token);
  std::cout << registry.endpoint() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
