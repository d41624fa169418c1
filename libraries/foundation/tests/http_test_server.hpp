#pragma once

// Loopback HTTP peers for tests: a raw-socket server that answers with exactly the bytes a
// test scripts (for faults a server library would tidy up), and the shared generated
// certificate authority with a server certificate for HTTPS peers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vexo/test_support/test_certificates.hpp"

namespace vexo::testing {

// One step of a scripted answer: wait, then send bytes.
struct Step {
  std::chrono::milliseconds wait{0};
  std::string bytes;
};
using Script = std::vector<Step>;

inline Script answer(std::string bytes) {
  return {{std::chrono::milliseconds(0), std::move(bytes)}};
}

// "HTTP/1.1 {status}" with the given header lines, a Content-Length and the body.
inline std::string http_answer(int status, const std::vector<std::string>& header_lines,
                               std::string_view body, bool content_length = true) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& line : header_lines) out += line + "\r\n";
  // With content_length false the header is left out, so only the closing connection marks the end
  // of the body.
  if (content_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

// Connections are served one after another: a script that waits keeps later clients in the listen
// queue until its answer is done.
class RawHttpServer {
 public:
  using Handler = std::function<Script(const std::string& request)>;

  explicit RawHttpServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero, so the kernel picks a free one and servers running side by side do not
    // collide.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because run() polls the listener. The socket is already listening, so a client
    // can connect as soon as the constructor returns.
    thread_ = std::thread([this] { run(); });
  }

  ~RawHttpServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    // Cuts short a step that is still waiting. The join comes before the close, so the thread
    // never polls a closed descriptor.
    wake_.notify_all();
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return origin() + std::string(path); }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void run() {
    while (!stopped()) {
      pollfd entry{listener_, POLLIN, 0};
      // The 20 ms limit brings the loop back to stopped() when no client comes; without it the
      // destructor's join would hang on an idle server.
      if (::poll(&entry, 1, 20) <= 0) continue;
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      serve(connection);
      ::close(connection);
    }
  }

  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  // Waits, returning early (false) when the server stops.
  bool wait(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, duration, [this] { return stopping_; });
  }

  void serve(int connection) {
    std::string request = read_request(connection);
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so a client that has received part of its answer already
      // finds its request in requests().
      requests_.push_back(request);
    }
    for (const auto& step : handler_(request)) {
      if (!wait(step.wait)) return;
      std::size_t sent = 0;
      while (sent < step.bytes.size()) {
        // send may take only part of the bytes, so the loop resumes at sent. MSG_NOSIGNAL turns a
        // client that hung up into an error return in place of SIGPIPE.
        auto n =
            ::send(connection, step.bytes.data() + sent, step.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::shutdown(connection, SHUT_WR);
    // Let the client read everything before the socket closes.
    char sink[256];
    pollfd entry{connection, POLLIN, 0};
    while (::poll(&entry, 1, 200) > 0 && ::recv(connection, sink, sizeof sink, 0) > 0) {
    }
  }

  static std::string read_request(int connection) {
    std::string request;
    char buffer[4096];
    std::size_t body_length = 0;
    std::size_t head_end = std::string::npos;
    while (request.size() < (1 << 20)) {
      // With head_end 60 and a body of 10 bytes the request is complete at 74 bytes, the 4 being
      // the blank-line marker itself.
      if (head_end != std::string::npos && request.size() >= head_end + 4 + body_length) break;
      pollfd entry{connection, POLLIN, 0};
      if (::poll(&entry, 1, 2000) <= 0) break;
      auto n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
      if (head_end == std::string::npos) {
        head_end = request.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          // The first letter is left out so that either case of it matches. The searched text is
          // 15 characters long, hence at + 15 for the first digit.
          auto at = request.find("ontent-Length: ");
          if (at == std::string::npos) at = request.find("ontent-length: ");
          if (at != std::string::npos && at < head_end) {
            body_length = std::stoul(request.substr(at + 15));
          }
        }
      }
    }
    return request;
  }

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Guards stopping_ and requests_; mutable because const members lock it too.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::string> requests_;
  std::thread thread_;
};

using test_support::TestCertificates;

}  // namespace vexo::testing
