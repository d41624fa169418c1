/*
 * Opens TCP sockets, listens on them and moves bytes through them within time limits. Each
 * transfer tries the socket without blocking and turns to a Waiter only when the call would block;
 * the Waiter polls and decides between TimedOut and Stalled. parse_address admits loopback hosts
 * only, while a Listener can also be bound to every interface. Failures are returned as an Error
 * with a kind, an error number and a text.
 */
#include "vexo/foundation/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "vexo/foundation/system_error.hpp"

namespace vexo::loopback {
namespace {

using std::chrono::milliseconds;

// Also the most that one read or peek asks for when the total length is not known beforehand.
constexpr std::size_t kChunkBytes = 16 * 1024;

// Error number 0 marks a failure decided by this code and not reported by a system call.
Error refusal(ErrorKind kind, std::string message) {
  return {kind, 0, std::move(message)};
}

// A peer that has gone shows as ECONNRESET or EPIPE depending on the call, so both give one kind.
ErrorKind kind_of(int error_number) {
  switch (error_number) {
    case ECONNRESET:
    case EPIPE:
      return ErrorKind::Reset;
    case ECONNREFUSED:
      return ErrorKind::Refused;
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    default:
      return ErrorKind::Io;
  }
}

Error failure(int error_number) {
  return {kind_of(error_number), error_number, os_error_text(error_number)};
}

Error failure(ErrorKind kind, int error_number) {
  return {kind, error_number, os_error_text(error_number)};
}

bool would_block(int error_number) {
  return error_number == EAGAIN || error_number == EWOULDBLOCK;
}

int poll_timeout(SteadyClock::duration left) {
  // Rounding up matters: 0.4 ms cut to 0 would make poll return at once and the caller spin until
  // the limit. The lower clamp keeps a negative value, which means no timeout to poll, from
  // getting through; a wait cut to INT_MAX is simply resumed by the loop in wait.
  auto ms = std::chrono::ceil<milliseconds>(left).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
}

// Waits for readiness within a Timing: the deadline holds for the whole operation, the idle
// limit restarts whenever bytes move.
class Waiter {
 public:
  // The idle limit counts from construction, so each operation makes its own Waiter.
  explicit Waiter(Timing timing) : timing_(timing), progress_(SteadyClock::now()) {}

  void progressed() { progress_ = SteadyClock::now(); }

  Result<void> wait(int fd, short events) {
    // A poll that times out or is interrupted goes round again, and the checks at the top name the
    // limit that ran out. The deadline is checked first, so it wins when both have passed.
    for (;;) {
      auto now = SteadyClock::now();
      if (now >= timing_.deadline) return std::unexpected(failure(ErrorKind::TimedOut, ETIMEDOUT));
      auto end = idle_end();
      if (now >= end) {
        return std::unexpected(Error{ErrorKind::Stalled, ETIMEDOUT,
                                     fmt::format("no progress for {} ms", timing_.idle.count())});
      }
      pollfd waiting{fd, events, 0};
      int ready = ::poll(&waiting, 1, poll_timeout(end - now));
      // An error or hang-up on the socket also counts as ready; the caller's next socket call
      // reports it.
      if (ready > 0) return {};
      if (ready < 0 && errno != EINTR) return std::unexpected(failure(errno));
    }
  }

 private:
  SteadyClock::time_point idle_end() const {
    // Compared in milliseconds: the unlimited idle value overflows finer units.
    auto to_deadline = std::chrono::duration_cast<milliseconds>(timing_.deadline - progress_);
    // With the last progress 10 s before the deadline and an idle limit of 3 s, the wait ends 3 s
    // after that progress; with only 2 s left it ends at the deadline. The sum is formed only when
    // it falls before the deadline, so it cannot overflow.
    return timing_.idle < to_deadline ? progress_ + timing_.idle : timing_.deadline;
  }

  Timing timing_;
  SteadyClock::time_point progress_;
};

// One recv of at most `size` bytes, waiting as the Timing allows; 0 is the end of the stream.
Result<std::size_t> receive_some(const files::Fd& socket, char* data, std::size_t size, int flags,
                                 Waiter& waiter) {
  for (;;) {
    // MSG_DONTWAIT keeps this call from blocking even on a blocking socket, such as connect
    // returns, so all waiting happens under the limits of the Waiter.
    auto got = ::recv(socket.get(), data, size, flags | MSG_DONTWAIT);
    if (got >= 0) {
      // Peeked bytes are still in the socket, so they do not count as progress until a real read
      // takes them.
      if (got > 0 && (flags & MSG_PEEK) == 0) waiter.progressed();
      return static_cast<std::size_t>(got);
    }
    if (errno == EINTR) continue;
    if (!would_block(errno)) return std::unexpected(failure(errno));
    if (auto ready = waiter.wait(socket.get(), POLLIN); !ready) {
      return std::unexpected(ready.error());
    }
  }
}

// Fills exactly size bytes or fails; an end of stream before that is an error. A size of 0
// succeeds without touching the socket.
Result<void> receive_into(const files::Fd& socket, char* data, std::size_t size, Waiter& waiter) {
  std::size_t done = 0;
  while (done < size) {
    auto got = receive_some(socket, data + done, size - done, 0, waiter);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      return std::unexpected(refusal(
          ErrorKind::Closed, fmt::format("connection closed after {} of {} bytes", done, size)));
    }
    done += *got;
  }
  return {};
}

// A read fills the buffer, or stops one byte past the room left under a cap: that byte is
// enough to know the peer sent too much.
std::size_t read_size(std::size_t room, std::size_t buffer) {
  // With a cap of 100 and 40 bytes held, room is 60 and 61 bytes are asked for. Comparing before
  // adding keeps room + 1 from wrapping when the cap is the largest size_t.
  return room < buffer ? room + 1 : buffer;
}

Error too_large(std::size_t cap) {
  return refusal(ErrorKind::TooLarge, fmt::format("more than {} bytes", cap));
}

bool parse_port(std::string_view text, std::uint16_t& port) {
  if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text must be consumed, so 80x fails, and 65536 fails as out of range for the 16-bit
  // type. Port 0 is accepted.
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

// --- Addresses -------------------------------------------------------------------------------

namespace {

template <class SocketAddress>
SocketAddress view_as(const sockaddr_storage& storage) {
  // Copying into a real object of the wanted type avoids reading the storage through a pointer of
  // another type.
  SocketAddress out{};
  std::memcpy(&out, &storage, sizeof out);
  return out;
}

bool in_loopback_range(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    return (ntohl(view_as<sockaddr_in>(storage).sin_addr.s_addr) >> 24) == 127;
  }
  if (storage.ss_family != AF_INET6) return false;
  auto address = view_as<sockaddr_in6>(storage);
  // IPv6 has the single loopback address ::1; an IPv4 address mapped into IPv6 is not accepted.
  return IN6_IS_ADDR_LOOPBACK(&address.sin6_addr);
}

}  // namespace

// length must not exceed the size of storage_, as nothing here checks it.
void Address::assign(const void* address, socklen_t length) {
  std::memcpy(&storage_, address, length);
  length_ = length;
}

Address Address::ipv4_loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  Address out;
  out.assign(&address, sizeof address);
  return out;
}

// Every Address is IPv4 or IPv6: parse_address and the system's own reports make no other.
std::uint16_t Address::port() const {
  return ntohs(family() == AF_INET ? view_as<sockaddr_in>(storage_).sin_port
                                   : view_as<sockaddr_in6>(storage_).sin6_port);
}

std::string Address::text() const {
  // INET6_ADDRSTRLEN covers the longest IPv6 text with its terminator, and so any IPv4 text too.
  std::array<char, INET6_ADDRSTRLEN> host{};
  if (family() == AF_INET) {
    auto address = view_as<sockaddr_in>(storage_);
    ::inet_ntop(AF_INET, &address.sin_addr, host.data(), host.size());
    return fmt::format("{}:{}", host.data(), port());
  }
  auto address = view_as<sockaddr_in6>(storage_);
  ::inet_ntop(AF_INET6, &address.sin6_addr, host.data(), host.size());
  // The brackets keep the colons of the address apart from the one before the port, which is the
  // form parse_address reads.
  return fmt::format("[{}]:{}", host.data(), port());
}

Result<Address> parse_address(std::string_view text) {
  auto invalid = [] {
    return std::unexpected(refusal(ErrorKind::InvalidAddress, "invalid socket address"));
  };
  // inet_pton reads a C string, which a NUL byte would cut short.
  if (text.find('\0') != std::string_view::npos) return invalid();
  bool bracketed = text.starts_with('[');
  // Without brackets the last colon splits the text, so ::1:80 gives the host ::1, which the IPv4
  // branch then refuses.
  auto separator = bracketed ? text.find("]:") : text.rfind(':');
  std::uint16_t port = 0;
  if (separator == std::string_view::npos ||
      !parse_port(text.substr(separator + (bracketed ? 2 : 1)), port)) {
    return invalid();
  }
  // In [::1]:80 the separator is at 4, so the host is the 3 characters from 1 on and the port
  // starts at 6.
  auto host = bracketed ? std::string(text.substr(1, separator - 1))
                        : std::string(text.substr(0, separator));
  Address out;
  if (bracketed) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &address.sin6_addr) != 1) return invalid();
    out.assign(&address, sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return invalid();
    out.assign(&address, sizeof address);
  }
  // The test looks at the parsed address and not at its spelling.
  if (!in_loopback_range(out.storage_)) {
    return std::unexpected(refusal(ErrorKind::NotLoopback, "not a loopback address"));
  }
  return out;
}

// --- Connections -----------------------------------------------------------------------------

Result<files::Fd> connect(const Address& address, milliseconds timeout) {
  // The socket starts non-blocking so that the wait for the connection can be bounded by timeout.
  files::Fd socket(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return std::unexpected(failure(errno));
  // A non-blocking connect interrupted by a signal goes on in the background, like one that
  // is in progress.
  if (::connect(socket.get(), address.data(), address.size()) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(failure(errno));
    Waiter waiter(SteadyClock::now() + timeout);
    if (auto ready = waiter.wait(socket.get(), POLLOUT); !ready) {
      return std::unexpected(ready.error());
    }
    // A writable socket only means that the attempt is over. SO_ERROR tells whether it succeeded,
    // and its value becomes the returned failure.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return std::unexpected(failure(errno));
    }
    if (error != 0) return std::unexpected(failure(error));
  }
  // The caller gets a blocking socket; the transfers here ask for non-blocking behaviour call by
  // call.
  int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(failure(errno));
  }
  return socket;
}

Result<void> send_all(const files::Fd& socket, std::string_view bytes, Timing timing) {
  Waiter waiter(timing);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, where SIGPIPE could end the
    // process. A partial send just shortens bytes for the next round.
    auto sent = ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      waiter.progressed();
      continue;
    }
    // bytes is not empty here, so going on after 0 could loop without end.
    if (sent == 0) return std::unexpected(refusal(ErrorKind::Io, "send made no progress"));
    if (errno == EINTR) continue;
    if (!would_block(errno)) return std::unexpected(failure(errno));
    if (auto ready = waiter.wait(socket.get(), POLLOUT); !ready) {
      return std::unexpected(ready.error());
    }
  }
  return {};
}

// A stream of exactly cap bytes is accepted: with no room left, one more byte is still asked for,
// and only the end of the stream lets the call succeed.
Result<std::string> receive_to_end(const files::Fd& socket, std::size_t cap, Timing timing) {
  Waiter waiter(timing);
  std::string out;
  std::array<char, kChunkBytes> chunk{};
  for (;;) {
    // out holds at most cap bytes, so this cannot wrap below zero.
    std::size_t room = cap - out.size();
    auto got = receive_some(socket, chunk.data(), read_size(room, chunk.size()), 0, waiter);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return out;
    if (*got > room) return std::unexpected(too_large(cap));
    out.append(chunk.data(), *got);
  }
}

Result<std::string> receive_exactly(const files::Fd& socket, std::size_t count, Timing timing) {
  Waiter waiter(timing);
  // The full count is allocated before any byte arrives, so the caller must keep it within reason.
  std::string out(count, '\0');
  if (auto received = receive_into(socket, out.data(), count, waiter); !received) {
    return std::unexpected(received.error());
  }
  return out;
}

// Returns the line without its line feed; a carriage return before it is kept. With cap 5, hello
// and a line feed fit the 6 bytes peeked and succeed, while hello! fills them without a line feed
// and is refused.
Result<std::string> receive_line(const files::Fd& socket, std::size_t cap, Timing timing) {
  Waiter waiter(timing);
  std::string line;
  std::array<char, kChunkBytes> chunk{};
  for (;;) {
    // Peeking first leaves whatever follows the line feed in the socket.
    std::size_t room = cap - line.size();
    auto peeked =
        receive_some(socket, chunk.data(), read_size(room, chunk.size()), MSG_PEEK, waiter);
    if (!peeked) return std::unexpected(peeked.error());
    // A partial line is dropped when the stream ends before its line feed.
    if (*peeked == 0) {
      return std::unexpected(refusal(ErrorKind::Closed, "connection closed before the line end"));
    }
    std::string_view seen(chunk.data(), *peeked);
    auto end = seen.find('\n');
    std::size_t take = end == std::string_view::npos ? seen.size() : end + 1;
    // Takes from the socket what was just peeked, up to and including the line feed. This is also
    // the step that renews the idle limit.
    if (auto taken = receive_into(socket, chunk.data(), take, waiter); !taken) {
      return std::unexpected(taken.error());
    }
    if (end != std::string_view::npos) {
      line.append(chunk.data(), end);
      return line;
    }
    if (take > room) return std::unexpected(too_large(cap));
    line.append(chunk.data(), take);
  }
}

// --- Listening -------------------------------------------------------------------------------

bool descriptors_run_low(int newest, int reserve) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  // The system hands out the lowest free descriptor, so a high newest number means that most are
  // taken. With a limit of 1024 and a reserve of 32 this turns true at 992. Negative arguments are
  // ruled out before the casts, which would make them huge.
  return newest >= 0 && reserve >= 0 &&
         static_cast<rlim_t>(newest) + static_cast<rlim_t>(reserve) >= limit.rlim_cur;
}

// These errors come from a shortage, from the pending connection or from an empty queue, so a
// later accept on the same listener may succeed.
bool is_transient_accept_error(int error_number) {
  switch (error_number) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have the same value, a second case label would not compile.
    case EWOULDBLOCK:
#endif
    case EPROTO:
      return true;
    default:
      return false;
  }
}

Result<void> set_backlog(int listening_socket, int backlog) {
  // Calling listen again on a socket that already listens changes its backlog.
  if (::listen(listening_socket, backlog) != 0) return std::unexpected(failure(errno));
  return {};
}

Result<Listener> Listener::bind(std::uint16_t port, int backlog) {
  return bind_ipv4(INADDR_LOOPBACK, port, backlog);
}

Result<Listener> Listener::bind_every_interface(std::uint16_t port, int backlog) {
  // Unlike bind, this makes the port reachable from other machines.
  return bind_ipv4(INADDR_ANY, port, backlog);
}

Result<Listener> Listener::bind_ipv4(std::uint32_t host, std::uint16_t port, int backlog) {
  // A non-blocking listener makes accept return at once when no connection is pending, so the
  // deadline is kept by the Waiter.
  files::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(failure(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(host);
  address.sin_port = htons(port);
  // Port 0 lets the system pick a free port, which local_address then reports.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    return std::unexpected(failure(errno));
  }
  return Listener(std::move(fd));
}

Result<Address> Listener::local_address() const {
  Address out;
  // getsockname takes the room available in this field and replaces it with the real length.
  out.length_ = sizeof out.storage_;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&out.storage_), &out.length_) != 0) {
    return std::unexpected(failure(errno));
  }
  return out;
}

Result<files::Fd> Listener::accept(SteadyClock::time_point deadline) const {
  Waiter waiter(deadline);
  for (;;) {
    // The flag is for the new connection: accept4 does not pass on the listener's non-blocking
    // mode.
    files::Fd connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection) return connection;
    switch (errno) {
      case EINTR:
      case ECONNABORTED:
      case EPROTO:  // a failure of the pending connection, not of the listener
        // The next pending connection is tried at once; the deadline is consulted only when the
        // queue is empty.
        continue;
      case EINVAL:  // no longer listening
        return std::unexpected(refusal(ErrorKind::Stopped, "the listener was stopped"));
      default:
        if (!would_block(errno)) return std::unexpected(failure(errno));
    }
    // Readiness is only a hint: another thread may take the connection first, and then the loop
    // waits again.
    if (auto ready = waiter.wait(fd_.get(), POLLIN); !ready) return std::unexpected(ready.error());
  }
}

void Listener::stop() const {
  // Shutting a listening socket down wakes its waiters and makes every later accept fail with
  // EINVAL, without closing a descriptor another thread may still be using.
  (void)::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace vexo::loopback
