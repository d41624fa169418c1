// The stand-in package registry as a program, for trying the desktop's code publication by
// hand: prints its endpoint ("http://127.0.0.1:PORT") on a line of its own, then serves until
// it is stopped by a signal. With a certificate and its key it serves HTTPS as a registry that
// Setup can trust, and prints the pin of its name service on a second line.
//
//   vexo-registry --token TOKEN [--cert FILE --cert-key FILE]

#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>

#include "registry.hpp"

int main(int argc, char** argv) {
  std::string token;
  vexo::stand_in::TlsFiles tls;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--token") == 0) token = argv[i + 1];
    if (std::strcmp(argv[i], "--cert") == 0) tls.certificate_file = argv[i + 1];
    if (std::strcmp(argv[i], "--cert-key") == 0) tls.key_file = argv[i + 1];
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
  const bool https = !tls.certificate_file.empty() && !tls.key_file.empty();
  auto registry = https ? std::make_unique<vexo::stand_in::StandInRegistry>(token, tls)
                        : std::make_unique<vexo::stand_in::StandInRegistry>(token);
  std::cout << registry->endpoint() << std::endl;
  if (https) std::cout << registry->name_service_fingerprint() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
