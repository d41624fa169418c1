#pragma once

// A bound cpp-httplib server's loop on its own thread. The users link cpp-httplib.

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <string>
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

// Stops a server that serve_in_background started and waits for its thread. A connection's thread
// ends once its client has sent all it will, but one that a client holds open without sending a
// request (WebKit opens connections ahead of the requests it may make) waits for httplib's
// keep-alive time of 5 s. So the server's ends of the connections still open to `port` are shut
// down once the loop has stopped, which ends those waits at once.
inline void stop_serving(httplib::Server& server, std::thread& thread, int port) {
  server.stop();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const auto name = entry.path().filename().string();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
      continue;
    }
    sockaddr_in peer{};
    length = sizeof peer;
    // Accepted connections only: they have a peer, the stopped listener has none.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  thread.join();
}

}  // namespace vexo::test_support
