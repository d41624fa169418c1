#pragma once

// TCP over the loopback interface, for the desktop's own processes talking to each other:
// literal addresses only (nothing is looked up), descriptors closed on exec, and every wait
// bounded. Sends and receives poll before each step and never block past their deadline, so
// they work on blocking and non-blocking sockets alike; a peer that reads slowly, stalls,
// sends too much or resets the connection ends the call with an error value, never a hang.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/files.hpp"

namespace vexo::loopback {

enum class ErrorKind {
  // Not a literal "a.b.c.d:port" or "[v6]:port".
  InvalidAddress,
  // A well-formed address outside 127.0.0.0/8 and ::1.
  NotLoopback,
  // Nothing listens on the port.
  Refused,
  // The deadline passed first.
  TimedOut,
  // The peer made no progress for the idle limit, well before the deadline.
  Stalled,
  // The peer sent more than the cap allows.
  TooLarge,
  // The peer ended its stream before the line or the byte count was complete.
  Closed,
  // The peer reset the connection or stopped reading it (ECONNRESET, EPIPE).
  Reset,
  // The listener was stopped.
  Stopped,
  Io,
};

// `message` is os_error_text of `error_number` for a system error, or says what was refused;
// it never holds received bytes, so it is safe to log. Callers map `kind` to their own texts.
struct Error {
  ErrorKind kind = ErrorKind::Io;
  int error_number = 0;  // 0 when the refusal is ours rather than the system's
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// A literal IPv4 or IPv6 socket address, in the loopback range by construction (save the
// wildcard address of a Listener::bind_every_interface).
class Address {
 public:
  // 127.0.0.1 with `port`.
  static Address ipv4_loopback(std::uint16_t port);

  std::uint16_t port() const;
  // "127.0.0.1:8080" or "[::1]:8080".
  std::string text() const;

  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t size() const { return length_; }
  int family() const { return storage_.ss_family; }

 private:
  friend Result<Address> parse_address(std::string_view text);
  friend class Listener;
  void assign(const void* address, socklen_t length);
  sockaddr_storage storage_{};
  socklen_t length_ = 0;
};

// "a.b.c.d:port" or "[v6]:port" with a decimal port from 0 to 65535 (no sign, no scope id).
// A well-formed address outside the loopback range fails with NotLoopback, so a caller that
// only needs the syntax can accept that kind.
Result<Address> parse_address(std::string_view text);

// When a send or receive must end: at `deadline`, and earlier (Stalled) once `idle` has passed
// without a byte moving. Converts from a bare deadline.
struct Timing {
  Timing(SteadyClock::time_point deadline_at) : deadline(deadline_at) {}  // NOLINT: implicit
  Timing(SteadyClock::time_point deadline_at, std::chrono::milliseconds idle_limit)
      : deadline(deadline_at), idle(idle_limit) {}

  SteadyClock::time_point deadline;
  std::chrono::milliseconds idle = std::chrono::milliseconds::max();
};

// A blocking stream socket connected to `address` within `timeout` (a non-blocking connect and a
// poll). Refused when nothing listens; TimedOut when the handshake does not finish in time.
Result<files::Fd> connect(const Address& address, std::chrono::milliseconds timeout);

// Sends all of `bytes` through short writes, EINTR and a full send buffer. TimedOut or Stalled
// when the peer stops reading; Reset when it has closed or reset the connection.
Result<void> send_all(const files::Fd& socket, std::string_view bytes, Timing timing);

// Everything until the peer ends its stream. TooLarge as soon as more than `cap` bytes have
// arrived, whether or not the stream would have ended; Reset, TimedOut or Stalled otherwise.
Result<std::string> receive_to_end(const files::Fd& socket, std::size_t cap, Timing timing);

// Exactly `count` bytes and nothing beyond them; Closed when the stream ends first.
Result<std::string> receive_exactly(const files::Fd& socket, std::size_t count, Timing timing);

// One line, without its line feed, of at most `cap` bytes. Bytes after the line feed stay
// unread in the socket. TooLarge when byte `cap` + 1 is not the line feed; Closed when the
// stream ends before it.
Result<std::string> receive_line(const files::Fd& socket, std::size_t cap, Timing timing);

// Accept failures that say nothing about the listener itself: descriptor or memory exhaustion,
// a connection that went away before it was taken, an interruption. A server pauses and
// accepts again; any other failure means the listening socket is unusable.
bool is_transient_accept_error(int error_number);

// Whether fewer than `reserve` descriptors are left below the process's soft limit of open
// files, judged by `newest`, a descriptor the system has just made (an accepted connection): it
// makes the lowest free number, so every number below `newest` is taken. Numbers above it may be
// taken too, so a false answer does not promise that `reserve` are free; a true one is certain.
bool descriptors_run_low(int newest, int reserve);

// Sets the queue of connections not yet accepted of a socket that already listens, such as one
// another library made: a second listen() changes its backlog and nothing else. A full queue
// drops further handshakes, which their peers retry only seconds later.
Result<void> set_backlog(int listening_socket, int backlog = SOMAXCONN);

// A listening socket on 127.0.0.1, non-blocking and closed on exec.
class Listener {
 public:
  // Port 0 lets the system choose one.
  static Result<Listener> bind(std::uint16_t port = 0, int backlog = SOMAXCONN);
  // As bind, but on 0.0.0.0, for a server that peers on the local network reach as well; its
  // local_address is then "0.0.0.0:port", the one Address outside the loopback range.
  static Result<Listener> bind_every_interface(std::uint16_t port = 0, int backlog = SOMAXCONN);

  // The bound address as the system reports it (getsockname).
  Result<Address> local_address() const;

  // Waits until `deadline` for a connection and returns it blocking and closed on exec.
  // TimedOut when none came; Stopped after stop(). Interruptions and connections that failed
  // before they were taken (EINTR, ECONNABORTED, EPROTO) are passed over here; running out of
  // descriptors or memory is returned as Io with its error number, for the caller to pause on
  // (is_transient_accept_error).
  Result<files::Fd> accept(SteadyClock::time_point deadline) const;

  // Ends listening: wakes every accept waiting on this socket (also one waiting on a duplicate
  // of its descriptor) and fails every later one with Stopped. Callable from any thread while
  // the Listener lives.
  void stop() const;

  const files::Fd& fd() const { return fd_; }

 private:
  explicit Listener(files::Fd fd) : fd_(std::move(fd)) {}
  static Result<Listener> bind_ipv4(std::uint32_t host, std::uint16_t port, int backlog);
  files::Fd fd_;
};

}  // namespace vexo::loopback
