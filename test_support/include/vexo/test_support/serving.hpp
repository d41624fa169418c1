#pragma once

// A bound cpp-httplib server's loop on its own thread. The users link cpp-httplib.

#include <httplib.h>

#include <chrono>
#include <thread>

namespace vexo::test_support {

// Starts the loop of a server already bound to its port and returns once the loop runs.
// httplib's stop() does nothing to a loop that has not started yet, so a peer stopped before
// then would keep its thread in accept() for ever. Gives up waiting after ten seconds (a loop
// that ended at once never reports running).
// Each connection is closed once its request is answered: stop() waits for the threads of the
// connections still open, and one that a client keeps open (WebKit keeps its own) would hold
// it for httplib's keep-alive time of 5 s.
inline std::thread serve_in_background(httplib::Server& server) {
  server.set_keep_alive_max_count(1);
  std::thread thread([&server] { server.listen_after_bind(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return thread;
}

}  // namespace vexo::test_support
