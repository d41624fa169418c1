#pragma once

// Raw loopback peers for the tests and benchmarks of loopback servers: a socket that connects to
// a port of 127.0.0.1 and sends and reads exactly what a test says, the way a browser, a client
// that stops half-way or another account on the machine would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/files.hpp"

namespace vexo::test_support {

using namespace std::chrono_literals;

inline files::Fd connect_to(int port, bool blocking = true) {
  files::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  int connected = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (connected != 0 && !(errno == EINPROGRESS && !blocking)) return files::Fd();
  return fd;
}

// Waits up to `limit` for `events` on `fd`.
inline bool ready(int fd, short events, std::chrono::milliseconds limit) {
  pollfd entry{fd, events, 0};
  return ::poll(&entry, 1, static_cast<int>(limit.count())) > 0;
}

// Sends `bytes` `times` over, as far as the peer takes them within `limit`: it stops when the
// peer takes nothing for a while or the connection fails. The number of bytes sent.
inline std::size_t push(int fd, std::string_view bytes, std::size_t times = 1,
                        std::chrono::milliseconds limit = 5s) {
  std::size_t sent = 0;
  auto deadline = SteadyClock::now() + limit;
  while (sent < bytes.size() * times && SteadyClock::now() < deadline) {
    if (!ready(fd, POLLOUT, 300ms)) break;
    auto at = sent % bytes.size();
    auto n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// What the peer sent, and how its stream ended.
struct Received {
  enum class End { Closed, Reset, TimedOut };
  std::string bytes;
  End end = End::TimedOut;
};

// Everything the peer sends until it closes, resets or `limit` passes.
inline Received receive(int fd, std::chrono::milliseconds limit = 20s) {
  Received received;
  auto deadline = SteadyClock::now() + limit;
  std::array<char, 4096> buffer{};
  while (SteadyClock::now() < deadline) {
    if (!ready(fd, POLLIN, 100ms)) continue;
    auto n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      received.end = n == 0 ? Received::End::Closed : Received::End::Reset;
      break;
    }
    received.bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return received;
}
inline std::string drain(int fd, std::chrono::milliseconds limit = 20s) {
  return receive(fd, limit).bytes;
}

// The bytes sent on each of `fds`' connections that the server's end has not read yet, as the
// kernel's table of TCP connections shows that end (0 for a connection gone from the table).
inline std::vector<std::size_t> unread_at_server(std::span<const int> fds) {
  // The (server's port, peer's port) of each connection, as the server's end names them.
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::size_t> at;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    sockaddr_in near{};
    sockaddr_in far{};
    socklen_t size = sizeof near;
    (void)::getsockname(fds[i], reinterpret_cast<sockaddr*>(&near), &size);
    size = sizeof far;
    (void)::getpeername(fds[i], reinterpret_cast<sockaddr*>(&far), &size);
    at.emplace(std::pair(ntohs(far.sin_port), ntohs(near.sin_port)), i);
  }
  // "sl local_address rem_address st tx_queue:rx_queue ...", addresses as "ADDR:PORT" in hex.
  const auto port_of = [](const std::string& address) {
    return static_cast<std::uint16_t>(
        std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
  };
  std::vector<std::size_t> unread(fds.size(), 0);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto found = at.find({port_of(local), port_of(remote)});
    if (found == at.end()) continue;
    unread[found->second] = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return unread;
}

// Waits up to `limit` until the server's end of each of `fds`' connections has read everything
// sent to it (unread_at_server): an event the test can wait for where the server shows no sign of
// its own, such as a request taken in and waiting for something inside the server.
inline bool read_by_server(std::span<const int> fds, std::chrono::milliseconds limit = 30s) {
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    const auto unread = unread_at_server(fds);
    if (std::ranges::all_of(unread, [](std::size_t bytes) { return bytes == 0; })) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}
inline bool read_by_server(int fd, std::chrono::milliseconds limit = 30s) {
  return read_by_server(std::span<const int>(&fd, 1), limit);
}
template <class Fds>
requires requires(const Fds& fds) {
  fds.begin()->get();
}
bool read_by_server(const Fds& fds, std::chrono::milliseconds limit = 30s) {
  std::vector<int> numbers;
  for (const auto& fd : fds) numbers.push_back(fd.get());
  return read_by_server(std::span<const int>(numbers), limit);
}

// The status code of a raw answer; 0 for none.
inline int status_of(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(std::string(answer.substr(9, 3)));
}

}  // namespace vexo::test_support
