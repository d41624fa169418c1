// Stand-in node facade: "vexo-node <entry script>" listens on HOST:PORT (port 0 picks a free
// one), announces "desktop_api_listening:" with its address on standard output and serves
// the front-end pages of ./frontend at its base address, or a minimal page without them.
//
// Test controls (environment):
//   VEXO_NODE_FAULT      exit-early, never-listen, close-stdout, bad-payload, bad-address,
//                        linger, ignore-sigterm, non-utf8, long-line, flood=N, late-stderr

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common.hpp"

namespace {

constexpr std::string_view kBuiltInPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vexo</title></head>"
    "<body><main id=\"vexo\">Vexo desktop</main></body></html>\n";

void announce(const std::string& payload) {
  std::printf("desktop_api_listening: %s\n", payload.c_str());
  std::fflush(stdout);
}

void serve_pages(httplib::Server& server) {
  if (std::filesystem::is_directory("frontend") && server.set_mount_point("/", "frontend")) return;
  auto page = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kBuiltInPage), "text/html; charset=utf-8");
  };
  server.Get("/", page);
  server.Get("/index.html", page);
  server.Get("/deck-audience.html", page);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vexo-node <entry script>\n");
    return 2;
  }
  if (!std::filesystem::exists(argv[1])) {
    std::fprintf(stderr, "Error: Cannot find module '%s'\n", argv[1]);
    return 1;
  }
  auto faults = standin::read_faults("VEXO_NODE_FAULT");
  standin::record_launch(argc, argv);
  if (faults.has("ignore-sigterm")) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    standin::record_sigterm();
  }
  if (!faults.has("linger")) standin::watch_parent([] { std::_Exit(0); });
  standin::print_noise(STDERR_FILENO, faults, "node facade");
  standin::print_noise(STDOUT_FILENO, faults, "node facade");
  if (faults.has("exit-early")) {
    std::printf("node facade stopping before listening, as asked\n");
    return 1;
  }
  if (faults.has("late-stderr")) {
    // The last words reach standard error well after this process has gone, later than any
    // fixed allowance a launch might make for them.
    ::close(STDOUT_FILENO);
    if (::fork() == 0) {
      ::usleep(600'000);
      constexpr std::string_view kLastWords = "node facade last words\n";
      [[maybe_unused]] auto n = ::write(STDERR_FILENO, kLastWords.data(), kLastWords.size());
      std::_Exit(0);
    }
    return 1;
  }
  if (faults.has("never-listen")) standin::park();
  if (faults.has("close-stdout")) {
    ::close(STDOUT_FILENO);
    standin::park();
  }
  if (faults.has("bad-payload")) {
    announce("{}");
    standin::park();
  }

  const char* host_value = std::getenv("HOST");
  const std::string host = host_value && *host_value ? host_value : "127.0.0.1";
  const char* port_value = std::getenv("PORT");
  const int requested_port = port_value ? std::atoi(port_value) : 0;

  httplib::Server server;
  // Node's HTTP server sends without Nagle's delay; so does this one, or a response written in
  // two parts waits for the client's delayed acknowledgement (40 ms) before its second part.
  server.set_tcp_nodelay(true);
  serve_pages(server);
  int port = requested_port == 0
                 ? server.bind_to_any_port(host)
                 : (server.bind_to_port(host, requested_port) ? requested_port : -1);
  if (port < 0) {
    std::fprintf(stderr, "node facade: cannot listen on %s:%d\n", host.c_str(), requested_port);
    return 1;
  }
  const std::string shown_host = faults.has("bad-address") ? "0.0.0.0" : host;
  announce(R"({"addr":")" + standin::json_escape(shown_host + ":" + std::to_string(port)) + "\"}");
  std::printf("node facade serving\n");
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
