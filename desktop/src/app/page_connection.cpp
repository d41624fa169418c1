#include "app/page_connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

namespace vexo::desktop {
namespace {

// A peer that has shut its write side is asked this often whether it still reads.
constexpr auto kPeerProbeInterval = std::chrono::seconds(1);
// How long a look taken now waits for the answer to its question: a peer that has closed its
// connection answers at once, with a reset.
constexpr auto kProbeAnswerWait = std::chrono::milliseconds(50);
// The question: an interim answer, which an HTTP/1.1 client passes over on its way to the final
// one. A peer that has closed its connection answers it with a reset.
constexpr std::string_view kPeerProbe = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

bool send_all(int fd, int stop_fd, std::string_view bytes, SteadyClock::time_point deadline) {
  while (!bytes.empty()) {
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    std::array<pollfd, 2> fds{{{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}}};
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // An error or hang-up on the connection counts as ready: the next send reports it.
    if (ready <= 0 || fds[0].revents == 0) return false;
  }
  return true;
}

bool PeerLook::gone(HalfClosed half_closed, bool now) {
  std::scoped_lock lock(mutex_);
  if (fd_ < 0) return true;
  pollfd state{fd_, POLLRDHUP, 0};
  if (::poll(&state, 1, 0) != 1) return false;
  if ((state.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  if ((state.revents & POLLRDHUP) == 0) return false;
  if (!interim_answers_) return half_closed == HalfClosed::Gone;
  const auto at = SteadyClock::now();
  if (!now && next_probe_ && at < *next_probe_) return false;
  next_probe_ = at + kPeerProbeInterval;
  const auto sent = ::send(fd_, kPeerProbe.data(), kPeerProbe.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  if (!now) return false;
  pollfd answer{fd_, 0, 0};
  return ::poll(&answer, 1, static_cast<int>(kProbeAnswerWait.count())) == 1 &&
         (answer.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace vexo::desktop
