#pragma once

// The connection of a request that the page server (page_server.hpp) has handed to its serving
// threads: writing its answer whole, and looking whether its peer is still there.

#include <mutex>
#include <optional>
#include <string_view>

#include "vexo/foundation/clock.hpp"

namespace vexo::desktop {

// Writes `bytes` whole to `fd` within `deadline`: false when the connection fails, the deadline
// passes, or `stop_fd` becomes readable (the server stops), where the answer goes out only as far
// as the connection takes it at once.
bool send_all(int fd, int stop_fd, std::string_view bytes, SteadyClock::time_point deadline);

// The connection of a request that waits, as any thread may look at it: whether its peer is
// still there. A peer that has only shut its write side (HTTP/1.1 allows it once the request is
// sent) still reads its answer; the two look alike until something is sent, so such a peer is
// sent an interim answer, which one that has closed refuses with a reset. An HTTP/1.0 peer may
// not be sent one. Looks are taken under one mutex, and none once the answer begins or the
// connection goes: every look from then on says the peer has gone.
class PeerLook {
 public:
  // How to take an HTTP/1.0 peer that has shut its write side.
  enum class HalfClosed { Gone, Stays };

  PeerLook(int fd, bool interim_answers) : fd_(fd), interim_answers_(interim_answers) {}

  // Whether the peer has gone. `now` asks at once where there is a question to ask and waits
  // briefly for its answer; otherwise a question goes out at most every kPeerProbeInterval and
  // its answer is seen by a later look.
  bool gone(HalfClosed half_closed, bool now);

  // No look reaches the connection from now on; waits for one being taken.
  void close() {
    std::scoped_lock lock(mutex_);
    fd_ = -1;
  }

 private:
  std::mutex mutex_;
  int fd_;
  const bool interim_answers_;
  std::optional<SteadyClock::time_point> next_probe_;
};

}  // namespace vexo::desktop
