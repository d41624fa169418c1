#include "vexo/foundation/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "vexo/test_support/descriptor_exhaustion.hpp"

namespace vexo::loopback {
namespace {

using namespace std::chrono_literals;

// Generous: the calls under test end on their own conditions long before it.
constexpr auto kNoHang = 10s;

SteadyClock::time_point in(std::chrono::milliseconds duration) {
  return SteadyClock::now() + duration;
}

// A raw-socket peer on 127.0.0.1 that accepts one connection and plays `behaviour` on it, then
// closes it. A behaviour that waits does so until the peer is destroyed.
class Peer {
 public:
  using Behaviour = std::function<void(int connection, std::stop_token stop)>;

  explicit Peer(Behaviour behaviour) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this, behaviour = std::move(behaviour)](std::stop_token stop) {
      pollfd waiting{listener_, POLLIN, 0};
      while (!stop.stop_requested() && ::poll(&waiting, 1, 20) <= 0) {
      }
      if (stop.stop_requested()) return;
      int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      // The peer acts only once the test holds its end: a reset sent while the
      // connecting side still checks its handshake would fail the connect itself.
      auto connected = connected_.get_future();
      while (!stop.stop_requested() && connected.wait_for(10ms) != std::future_status::ready) {
      }
      if (!stop.stop_requested()) behaviour(connection, stop);
      ::close(connection);
      closed_.set_value();
    });
  }
  ~Peer() {
    thread_.request_stop();
    thread_.join();
    ::close(listener_);
  }

  Address address() const { return Address::ipv4_loopback(port_); }
  files::Fd connect() {
    auto socket = loopback::connect(address(), kNoHang);
    EXPECT_TRUE(socket) << socket.error().message;
    connected_.set_value();
    return socket ? std::move(*socket) : files::Fd();
  }
  // Waits until the peer has closed its end.
  void wait_closed() { closed_.get_future().wait(); }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::promise<void> connected_;
  std::promise<void> closed_;
  std::jthread thread_;
};

void write_raw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void hold(std::stop_token stop) {
  while (!stop.stop_requested()) std::this_thread::sleep_for(10ms);
}

// --- Behaviours of peers ---

Peer::Behaviour sends(std::string bytes) {
  return [bytes](int fd, std::stop_token) { write_raw(fd, bytes); };
}

Peer::Behaviour sends_then_holds(std::string bytes) {
  return [bytes](int fd, std::stop_token stop) {
    write_raw(fd, bytes);
    hold(stop);
  };
}

Peer::Behaviour sends_in_pieces(std::vector<std::string> pieces, std::chrono::milliseconds pause) {
  return [pieces, pause](int fd, std::stop_token) {
    for (const auto& piece : pieces) {
      std::this_thread::sleep_for(pause);
      write_raw(fd, piece);
    }
  };
}

Peer::Behaviour holds() {
  return [](int, std::stop_token stop) { hold(stop); };
}

// Closing with a zero linger time sends a reset instead of an orderly end.
Peer::Behaviour resets() {
  return [](int fd, std::stop_token) {
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  };
}

Peer::Behaviour closes() {
  return [](int, std::stop_token) {};
}

// Reads in small bites with pauses, so the sender meets a full buffer and short writes.
Peer::Behaviour reads_slowly(std::string& into) {
  return [&into](int fd, std::stop_token) {
    char chunk[16 * 1024];
    ssize_t got = 0;
    while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
      into.append(chunk, static_cast<std::size_t>(got));
      std::this_thread::sleep_for(1ms);
    }
  };
}

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 23);
  return out;
}

// --- Addresses ---

TEST(LoopbackAddress, ParsesLiteralLoopbackAddressesOnly) {
  struct Accepted {
    std::string text;
    std::string canonical;
    std::uint16_t port;
  };
  for (const auto& c : std::vector<Accepted>{
           {"127.0.0.1:8080", "127.0.0.1:8080", 8080},
           {"127.255.3.4:0", "127.255.3.4:0", 0},
           {"127.0.0.1:065535", "127.0.0.1:65535", 65535},
           {"[::1]:8080", "[::1]:8080", 8080},
           {"[0:0:0:0:0:0:0:1]:1", "[::1]:1", 1},
       }) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_address(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->text(), c.canonical);
    EXPECT_EQ(parsed->port(), c.port);
  }
  EXPECT_EQ(Address::ipv4_loopback(9).text(), "127.0.0.1:9");

  struct Refused {
    std::string text;
    ErrorKind kind;
  };
  for (const auto& c : std::vector<Refused>{
           {"192.0.2.1:80", ErrorKind::NotLoopback},
           {"128.0.0.1:80", ErrorKind::NotLoopback},
           {"0.0.0.0:80", ErrorKind::NotLoopback},
           {"[::]:80", ErrorKind::NotLoopback},
           {"[::2]:80", ErrorKind::NotLoopback},
           {"[::ffff:127.0.0.1]:80", ErrorKind::NotLoopback},
           {"", ErrorKind::InvalidAddress},
           {"127.0.0.1", ErrorKind::InvalidAddress},
           {"127.0.0.1:", ErrorKind::InvalidAddress},
           {"127.0.0.1:65536", ErrorKind::InvalidAddress},
           {"127.0.0.1:+80", ErrorKind::InvalidAddress},
           {"127.0.0.1:-1", ErrorKind::InvalidAddress},
           {"127.0.0.1:8o", ErrorKind::InvalidAddress},
           {"127.0.0.1:80 ", ErrorKind::InvalidAddress},
           {" 127.0.0.1:80", ErrorKind::InvalidAddress},
           {"127.1:80", ErrorKind::InvalidAddress},
           {"localhost:80", ErrorKind::InvalidAddress},
           {"::1:80", ErrorKind::InvalidAddress},
           {"[::1]80", ErrorKind::InvalidAddress},
           {"[::1]:", ErrorKind::InvalidAddress},
           {"[::1%1]:80", ErrorKind::InvalidAddress},
           {"[127.0.0.1]:80", ErrorKind::InvalidAddress},
           {std::string("127.0.0.1\0:80", 13), ErrorKind::InvalidAddress},
           {std::string("127.0.0.1:80\0", 13), ErrorKind::InvalidAddress},
       }) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_address(c.text);
    ASSERT_FALSE(parsed) << parsed->text();
    EXPECT_EQ(parsed.error().kind, c.kind);
  }
}

// --- Connecting ---

TEST(LoopbackConnect, GivesABlockingCloseOnExecSocket) {
  Peer peer(sends("hi"));
  auto socket = peer.connect();
  ASSERT_TRUE(socket);
  EXPECT_TRUE(::fcntl(socket.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(::fcntl(socket.get(), F_GETFL) & O_NONBLOCK);
  char buffer[2];
  EXPECT_EQ(::recv(socket.get(), buffer, sizeof buffer, MSG_WAITALL), 2);
}

TEST(LoopbackConnect, ClosedPortIsRefused) {
  std::uint16_t port = 0;
  {
    auto listener = Listener::bind();
    ASSERT_TRUE(listener);
    port = listener->local_address()->port();
  }
  auto socket = connect(Address::ipv4_loopback(port), kNoHang);
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().kind, ErrorKind::Refused);
  EXPECT_EQ(socket.error().error_number, ECONNREFUSED);
  EXPECT_EQ(socket.error().message, "Connection refused (os error 111)");
}

// A listener whose accept queue is full drops further handshakes, so a connect can only wait.
TEST(LoopbackConnect, UnansweredHandshakeTimesOut) {
  int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  socklen_t length = sizeof address;
  ::getsockname(full, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<files::Fd> queued;
  std::optional<Error> failure;
  for (int i = 0; i < 16 && !failure; ++i) {
    auto socket = connect(Address::ipv4_loopback(ntohs(address.sin_port)), 200ms);
    if (socket) {
      queued.push_back(std::move(*socket));
    } else {
      failure = socket.error();
    }
  }
  ::close(full);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, ErrorKind::TimedOut);
  EXPECT_EQ(failure->error_number, ETIMEDOUT);
}

// The same full queue, widened after the fact, takes every handshake at once.
TEST(LoopbackConnect, AWidenedBacklogTakesTheHandshakesAFullOneDropped) {
  files::Fd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening.get(), 0), 0);
  ASSERT_TRUE(set_backlog(listening.get(), 64));
  socklen_t length = sizeof address;
  ::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<files::Fd> queued;
  for (int i = 0; i < 16; ++i) {
    auto socket = connect(Address::ipv4_loopback(ntohs(address.sin_port)), 200ms);
    ASSERT_TRUE(socket) << "connection " << i << ": " << socket.error().message;
    queued.push_back(std::move(*socket));
  }

  files::Fd not_a_socket(::eventfd(0, EFD_CLOEXEC));
  auto refused = set_backlog(not_a_socket.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_number, ENOTSOCK);
}

// --- Sending ---

TEST(LoopbackSend, DeliversEverythingToASlowReader) {
  const auto bytes = pattern(4 * 1024 * 1024);
  std::string received;
  {
    Peer peer(reads_slowly(received));
    auto socket = peer.connect();
    auto sent = send_all(socket, bytes, Timing(in(kNoHang), 5s));
    ASSERT_TRUE(sent) << sent.error().message;
    socket.reset();
    peer.wait_closed();
  }
  EXPECT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes);
}

TEST(LoopbackSend, PeerThatStopsReadingOrGoesAway) {
  struct Case {
    std::string name;
    Peer::Behaviour peer;
    bool wait_for_close;
    std::function<Timing()> timing;
    ErrorKind expected;
  };
  const std::vector<Case> cases = {
      {"stalls until the deadline", holds(), false, [] { return Timing(in(300ms)); },
       ErrorKind::TimedOut},
      {"stalls past the idle limit", holds(), false, [] { return Timing(in(kNoHang), 200ms); },
       ErrorKind::Stalled},
      {"closed without reading", closes(), true, [] { return Timing(in(kNoHang)); },
       ErrorKind::Reset},
      {"reset", resets(), true, [] { return Timing(in(kNoHang)); }, ErrorKind::Reset},
  };
  // Far more than the socket buffers of both ends hold.
  const auto bytes = pattern(32 * 1024 * 1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.peer);
    auto socket = peer.connect();
    if (c.wait_for_close) peer.wait_closed();
    auto sent = send_all(socket, bytes, c.timing());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, c.expected) << sent.error().message;
  }
}

// --- Receiving ---

struct ReceiveCase {
  std::string name;
  Peer::Behaviour peer;
  std::size_t cap;
  std::function<Timing()> timing;
  std::variant<std::string, ErrorKind> expected;
};

void run_receive_cases(
    const std::vector<ReceiveCase>& cases,
    const std::function<Result<std::string>(const files::Fd&, std::size_t, Timing)>& receive) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.peer);
    auto socket = peer.connect();
    auto got = receive(socket, c.cap, c.timing());
    if (auto* text = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *text);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().kind, std::get<ErrorKind>(c.expected)) << got.error().message;
    }
  }
}

Timing generous() {
  return Timing(in(kNoHang));
}

TEST(LoopbackReceive, ToTheEndWithinCapAndDeadline) {
  const auto big = pattern(100 * 1000);
  run_receive_cases(
      {
          {"reply then end", sends("hello"), 16, generous, std::string("hello")},
          {"end at once", closes(), 16, generous, std::string()},
          {"exactly the cap", sends(big), big.size(), generous, big},
          {"one byte past the cap", sends(big), big.size() - 1, generous, ErrorKind::TooLarge},
          {"past the cap and still open", sends_then_holds(big), 1000, generous,
           ErrorKind::TooLarge},
          {"zero cap", sends("x"), 0, generous, ErrorKind::TooLarge},
          {"pieces, each within the idle limit", sends_in_pieces({"a", "b", "c", "d", "e"}, 60ms),
           16, [] { return Timing(in(kNoHang), 1s); }, std::string("abcde")},
          {"stalls until the deadline", holds(), 16, [] { return Timing(in(300ms)); },
           ErrorKind::TimedOut},
          {"stalls past the idle limit", sends_then_holds("part"), 16,
           [] { return Timing(in(kNoHang), 200ms); }, ErrorKind::Stalled},
          {"reset", resets(), 16, generous, ErrorKind::Reset},
      },
      receive_to_end);
}

TEST(LoopbackReceive, ExactlyTheCountAndNoMore) {
  run_receive_cases(
      {
          {"more follows", sends("OKrest"), 2, generous, std::string("OK")},
          {"in pieces", sends_in_pieces({"O", "K"}, 50ms), 2, generous, std::string("OK")},
          {"ends early", sends("O"), 2, generous, ErrorKind::Closed},
          {"stalls", sends_then_holds("O"), 2, [] { return Timing(in(300ms)); },
           ErrorKind::TimedOut},
          {"reset", resets(), 2, generous, ErrorKind::Reset},
      },
      receive_exactly);

  // What follows the counted bytes stays in the socket.
  Peer peer(sends("OKrest"));
  auto socket = peer.connect();
  EXPECT_EQ(receive_exactly(socket, 2, generous()).value_or("?"), "OK");
  EXPECT_EQ(receive_to_end(socket, 16, generous()).value_or("?"), "rest");
}

TEST(LoopbackReceive, OneLineWithinItsCap) {
  const auto eighty = pattern(80);
  run_receive_cases(
      {
          {"line", sends("token activate\n"), 80, generous, std::string("token activate")},
          {"empty line", sends("\n"), 80, generous, std::string()},
          {"carriage return kept", sends("a\r\n"), 80, generous, std::string("a\r")},
          {"exactly the cap", sends(eighty + "\n"), 80, generous, eighty},
          {"one byte past the cap", sends(eighty + "x\n"), 80, generous, ErrorKind::TooLarge},
          {"far past the cap, still open", sends_then_holds(pattern(100000)), 80, generous,
           ErrorKind::TooLarge},
          {"in pieces", sends_in_pieces({"ab", "c", "\nrest"}, 50ms), 80, generous,
           std::string("abc")},
          {"ends before the line feed", sends("abc"), 80, generous, ErrorKind::Closed},
          {"stalls before the line feed", sends_then_holds("abc"), 80,
           [] { return Timing(in(300ms)); }, ErrorKind::TimedOut},
          {"reset", resets(), 80, generous, ErrorKind::Reset},
      },
      receive_line);

  // The bytes after the line feed are left for the next read.
  Peer peer(sends("first\nsecond\n"));
  auto socket = peer.connect();
  EXPECT_EQ(receive_line(socket, 80, generous()).value_or("?"), "first");
  EXPECT_EQ(receive_line(socket, 80, generous()).value_or("?"), "second");
  EXPECT_EQ(receive_to_end(socket, 16, generous()).value_or("?"), "");
}

// --- Interruptions ---

std::atomic<int> interruptions = 0;

// Signals delivered to a thread blocked in one of the calls: each interrupts its poll with
// EINTR, and the call carries on as if nothing had happened.
TEST(Loopback, SignalsDoNotEndAWait) {
  struct sigaction action {};
  action.sa_handler = [](int) { ++interruptions; };
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the poll returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  auto listener = Listener::bind();
  ASSERT_TRUE(listener);
  auto listening = listener->local_address();
  ASSERT_TRUE(listening);

  // Each operation waits about 300 ms for its peer, under a stream of signals.
  const std::vector<std::pair<std::string, std::function<std::string()>>> operations = {
      {"receive_line",
       [] {
         Peer peer(sends_in_pieces({"late line\n"}, 300ms));
         return receive_line(peer.connect(), 80, generous()).value_or("failed");
       }},
      {"receive_to_end",
       [] {
         Peer peer(sends_in_pieces({"late reply"}, 300ms));
         return receive_to_end(peer.connect(), 80, generous()).value_or("failed");
       }},
      {"send_all",
       [] {
         Peer peer([](int fd, std::stop_token) {
           std::this_thread::sleep_for(300ms);
           char chunk[64 * 1024];
           while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
           }
         });
         auto sent = send_all(peer.connect(), pattern(32 * 1024 * 1024), generous());
         return sent ? std::string("sent") : sent.error().message;
       }},
      {"accept",
       [&] {
         std::jthread late_client([&] {
           std::this_thread::sleep_for(300ms);
           (void)connect(*listening, kNoHang);
         });
         auto accepted = listener->accept(in(kNoHang));
         return accepted ? std::string("accepted") : accepted.error().message;
       }},
  };
  for (auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    interruptions = 0;
    std::promise<pthread_t> started;
    auto result = std::async(std::launch::async, [&] {
      started.set_value(::pthread_self());
      return operation();
    });
    auto thread = started.get_future().get();
    while (result.wait_for(10ms) != std::future_status::ready) ::pthread_kill(thread, SIGUSR1);
    auto outcome = result.get();
    EXPECT_NE(outcome, "failed");
    EXPECT_FALSE(outcome.ends_with(")")) << outcome;  // no system error text
    EXPECT_GT(interruptions.load(), 0);
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

// --- Listening ---

TEST(LoopbackListener, BindsLoopbackAndAcceptsWithADeadline) {
  auto listener = Listener::bind();
  ASSERT_TRUE(listener) << listener.error().message;
  EXPECT_TRUE(::fcntl(listener->fd().get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(listener->fd().get(), F_GETFL) & O_NONBLOCK);
  auto address = listener->local_address();
  ASSERT_TRUE(address);
  EXPECT_NE(address->port(), 0);
  EXPECT_EQ(address->text(), "127.0.0.1:" + std::to_string(address->port()));

  auto none = listener->accept(in(200ms));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::TimedOut);

  auto client = connect(*address, kNoHang);
  ASSERT_TRUE(client);
  auto accepted = listener->accept(in(kNoHang));
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_TRUE(::fcntl(accepted->get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(::fcntl(accepted->get(), F_GETFL) & O_NONBLOCK);
  ASSERT_TRUE(send_all(*client, "ping\n", in(kNoHang)));
  EXPECT_EQ(receive_line(*accepted, 80, in(kNoHang)).value_or("?"), "ping");

  auto taken = Listener::bind(address->port());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().error_number, EADDRINUSE);
}

TEST(LoopbackListener, EveryInterfaceListenerIsReachedOverLoopbackAndHoldsItsPort) {
  auto listener = Listener::bind_every_interface();
  ASSERT_TRUE(listener) << listener.error().message;
  auto address = listener->local_address();
  ASSERT_TRUE(address);
  ASSERT_NE(address->port(), 0);
  EXPECT_EQ(address->text(), "0.0.0.0:" + std::to_string(address->port()));

  auto client = connect(Address::ipv4_loopback(address->port()), kNoHang);
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_TRUE(listener->accept(in(kNoHang)));
  auto taken = Listener::bind(address->port());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().error_number, EADDRINUSE);
}

TEST(LoopbackListener, StopWakesAWaitingAcceptAndEveryLaterOne) {
  auto listener = Listener::bind();
  ASSERT_TRUE(listener);
  auto waiting = std::async(std::launch::async, [&] { return listener->accept(in(kNoHang)); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  listener->stop();
  auto woken = waiting.get();
  ASSERT_FALSE(woken);
  EXPECT_EQ(woken.error().kind, ErrorKind::Stopped);
  auto later = listener->accept(in(kNoHang));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, ErrorKind::Stopped);
}

TEST(LoopbackListener, TransientAcceptErrors) {
  for (int transient :
       {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EINTR, EAGAIN, EWOULDBLOCK, EPROTO}) {
    EXPECT_TRUE(is_transient_accept_error(transient)) << transient;
  }
  for (int lasting : {0, EBADF, EINVAL, ENOTSOCK, EOPNOTSUPP, EFAULT, EPERM}) {
    EXPECT_FALSE(is_transient_accept_error(lasting)) << lasting;
  }
}

// Out of descriptors, the pending connection cannot be taken; it stays queued and is taken
// once descriptors are free again.
TEST(LoopbackListener, DescriptorExhaustionIsTransient) {
  auto listener = Listener::bind();
  ASSERT_TRUE(listener);
  auto address = listener->local_address();
  ASSERT_TRUE(address);
  test_support::DescriptorExhaustion exhausted(1);
  if (!exhausted.holds()) GTEST_SKIP() << "descriptors could not be exhausted here";
  auto client = connect(*address, kNoHang);
  ASSERT_TRUE(client) << client.error().message;
  auto refused = listener->accept(in(kNoHang));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_number, EMFILE);
  EXPECT_EQ(refused.error().kind, ErrorKind::Io);
  EXPECT_TRUE(is_transient_accept_error(refused.error().error_number));
  exhausted.release();
  auto accepted = listener->accept(in(kNoHang));
  ASSERT_TRUE(accepted) << accepted.error().message;
  ASSERT_TRUE(send_all(*client, "after\n", in(kNoHang)));
  EXPECT_EQ(receive_line(*accepted, 80, in(kNoHang)).value_or("?"), "after");
}

TEST(Descriptors, RunLowOnceANewDescriptorIsWithinTheReserveOfTheSoftLimit) {
  constexpr int kReserve = 8;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 2;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  // A soft limit a little above the descriptors open now, so that new ones reach it.
  const int limit = highest + 1 + kReserve + 16;
  ASSERT_LE(static_cast<rlim_t>(limit), saved.rlim_max);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  std::vector<files::Fd> made;
  std::optional<int> first_low;
  while (!first_low) {
    files::Fd fd(::dup(0));
    if (!fd) break;
    if (descriptors_run_low(fd.get(), kReserve)) first_low = fd.get();
    made.push_back(std::move(fd));
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(first_low);
  // The ones made before it were all reported as leaving the reserve free.
  EXPECT_EQ(*first_low, limit - kReserve);
}

}  // namespace
}  // namespace vexo::loopback
