#include "app/page_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/loopback.hpp"
#include "vexo/foundation/secrets.hpp"

namespace vexo::desktop {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Completions as (error, value...) tuples: failures stay values inside the coroutines.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// The rest of a request (its body) must arrive within this time of a serving thread beginning to
// read it: a per-read time-out alone lets a peer that sends a byte now and then hold a thread for
// ever. Time spent waiting for a thread does not count.
constexpr auto kBodyDeadline = std::chrono::seconds(5);
// A response must be taken within this time of its first byte.
constexpr auto kResponseDeadline = std::chrono::seconds(10);
// The chunk-size lines of a chunked body, beside its data.
constexpr std::size_t kChunkFramingCapBytes = 64 * 1024;
constexpr std::size_t kReadBufferBytes = 4096;
// The front's own answer: `status` (and for a busy server, when to ask again), the headers and a
// line of text that says why.
std::string front_answer(std::string_view status, std::string_view reason) {
  return fmt::format(
      "{}Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n{}\n",
      status, reason.size() + 1, reason);
}
// To a request without the secret, to a head past kRequestHeadCapBytes, to one that missed
// kHeadDeadline, and to a request that finds every serving thread busy and kWaitingConnections
// waiting.
struct FrontAnswers {
  std::string refused =
      front_answer("HTTP/1.1 403 Forbidden\r\n", "this address is not this run's");
  std::string head_too_large =
      front_answer("HTTP/1.1 431 Request Header Fields Too Large\r\n",
                   fmt::format("the request's head is over {} KiB", kRequestHeadCapBytes / 1024));
  std::string head_too_late =
      front_answer("HTTP/1.1 408 Request Timeout\r\n", "the request's head did not arrive in time");
  std::string busy =
      front_answer("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n",
                   "the desktop is serving as many requests as it can; ask again later");
};
// After such an answer, what the peer sends is read and dropped, for this long and this many
// bytes at most: closing with unread bytes would reset the connection, and the peer could lose
// the answer with it.
constexpr auto kAnswerDrain = std::chrono::milliseconds(500);
constexpr std::size_t kAnswerDrainCapBytes = kRequestBodyCapBytes + kChunkFramingCapBytes;
// How often a handler's wait (PageServer::wait_for) looks whether the server is stopping or the
// peer has gone; a handler answered within the first look never leaves its thread.
constexpr auto kWaitCheckInterval = std::chrono::milliseconds(100);
// A peer that has shut its write side is asked this often whether it still reads.
constexpr auto kPeerProbeInterval = std::chrono::seconds(1);
// The question: an interim answer, which an HTTP/1.1 client passes over on its way to the final
// one. A peer that has closed its connection answers it with a reset.
constexpr std::string_view kPeerProbe = "HTTP/1.1 100 Continue\r\n\r\n";
// An accept that failed for want of descriptors or memory is tried again after this pause.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// A connection whose request carries the secret, with the bytes the front has read of it: the
// whole head and perhaps the beginning of the body.
struct Proven {
  files::Fd socket;
  std::string read;
};

// Whether the first segment of the request line's target is `secret`, compared in constant time.
bool carries_secret(std::string_view head, std::string_view secret) {
  auto line = head.substr(0, head.find("\r\n"));
  auto after_method = line.find(' ');
  if (after_method == std::string_view::npos) return false;
  auto target = line.substr(after_method + 1);
  target = target.substr(0, target.find(' '));
  if (!target.starts_with('/')) return false;
  auto segment = target.substr(1);
  segment = segment.substr(0, segment.find_first_of("/?"));
  return same_secret(segment, secret);
}

// One connection as the request parser reads it: first the bytes the front read, then the
// socket; a deadline over the rest of the request instead of httplib's per-read time-out, a
// budget of bytes for the head and then for the body (whatever the framing, chunked included),
// and an early end when the server stops.
class ConnectionStream final : public httplib::Stream {
 public:
  // The deadline starts now, when a thread begins to read the request.
  ConnectionStream(int fd, int stop_fd, std::string already_read)
      : fd_(fd),
        stop_fd_(stop_fd),
        read_deadline_(SteadyClock::now() + kBodyDeadline),
        interim_answers_(speaks_http_1_1(already_read)),
        buffer_(std::move(already_read)) {}

  // From here on nothing is written: the request's peer has gone, and no answer, not even an
  // empty one, may stand for the one its command did not give.
  void withhold_answer() { withheld_ = true; }

  // Whether the peer has closed the connection, or it failed. A peer that has only shut its
  // write side (HTTP/1.1 allows it once the request is sent) still reads its answer; the two
  // look alike until something is sent, so such a peer is sent an interim answer now and then,
  // which one that has closed refuses with a reset. An HTTP/1.0 peer may not be sent one, and
  // its clients do not shut their write side to read on: one that has shut it has gone.
  bool peer_gone() {
    pollfd state{fd_, POLLRDHUP, 0};
    if (::poll(&state, 1, 0) != 1) return false;
    if ((state.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    if ((state.revents & POLLRDHUP) == 0) return false;
    if (!interim_answers_) return true;
    const auto now = SteadyClock::now();
    if (next_probe_ && now < *next_probe_) return false;
    next_probe_ = now + kPeerProbeInterval;
    const auto sent =
        ::send(fd_, kPeerProbe.data(), kPeerProbe.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }

  // The head has been read; what follows is the body.
  void begin_body() { budget_ = kRequestBodyCapBytes + kChunkFramingCapBytes; }

  bool is_readable() const override {
    return start_ < buffer_.size() || wait_for(POLLIN, read_deadline_);
  }
  bool is_writable() const override { return wait_for(POLLOUT, write_deadline()); }

  ssize_t read(char* ptr, size_t size) override {
    if (budget_ == 0) return -1;
    if (start_ == buffer_.size()) {
      if (!wait_for(POLLIN, read_deadline_)) return -1;
      buffer_.resize(kReadBufferBytes);
      auto got = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      buffer_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      start_ = 0;
      if (got <= 0) return got == 0 ? 0 : -1;
    }
    auto n = std::min({size, buffer_.size() - start_, budget_});
    std::memcpy(ptr, buffer_.data() + start_, n);
    start_ += n;
    budget_ -= n;
    return static_cast<ssize_t>(n);
  }

  // Writes everything or fails: httplib does not retry a short write of its headers.
  ssize_t write(const char* ptr, size_t size) override {
    if (withheld_) return -1;
    if (!write_deadline_) write_deadline_ = SteadyClock::now() + kResponseDeadline;
    std::size_t sent = 0;
    while (sent < size) {
      if (!wait_for(POLLOUT, *write_deadline_)) return -1;
      auto n = ::send(fd_, ptr + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  SteadyClock::time_point write_deadline() const {
    return write_deadline_.value_or(SteadyClock::now() + kResponseDeadline);
  }

  // True when `events` are ready on the connection before `deadline`; false at the deadline
  // and when the server stops.
  bool wait_for(short events, SteadyClock::time_point deadline) const {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return false;
      std::array<pollfd, 2> fds{{{fd_, events, 0}, {stop_fd_, POLLIN, 0}}};
      int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      // An error or hang-up on the connection counts as ready: the next call reports it.
      if (fds[1].revents == 0) return fds[0].revents != 0;
      // Stopping: a read ends at once, and a response goes out only as far as the connection
      // takes it now.
      return events == POLLOUT && fds[0].revents != 0;
    }
  }

  template <class Lookup>
  void address_of(Lookup lookup, std::string& ip, int& port) const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (lookup(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET) {
      return;
    }
    std::array<char, INET_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET, &address.sin_addr, text.data(), text.size())) ip = text.data();
    port = ntohs(address.sin_port);
  }

  // Whether the request line names HTTP/1.1, whose clients take interim answers.
  static bool speaks_http_1_1(std::string_view head) {
    return head.substr(0, head.find("\r\n")).ends_with(" HTTP/1.1");
  }

  int fd_;
  int stop_fd_;
  SteadyClock::time_point read_deadline_;
  std::optional<SteadyClock::time_point> write_deadline_;
  bool interim_answers_ = false;
  bool withheld_ = false;
  std::optional<SteadyClock::time_point> next_probe_;
  std::size_t budget_ = kRequestHeadCapBytes;
  std::string buffer_;
  std::size_t start_ = 0;
};

// httplib's parsing, routing and response writing, without its accept loop and task queue: one
// request per connection, then the connection closes.
class RequestParser final : public httplib::Server {
 public:
  RequestParser() {
    set_payload_max_length(kRequestBodyCapBytes);
    set_default_headers({{"Referrer-Policy", "no-referrer"}, {"Cache-Control", "no-store"}});
  }

  void serve(Proven connection, int stop_fd) {
    ConnectionStream stream(connection.socket.get(), stop_fd, std::move(connection.read));
    bool closed = false;
    serving_stream = &stream;
    process_request(stream, true, closed, [&stream](httplib::Request&) { stream.begin_body(); });
    serving_stream = nullptr;
    ::shutdown(connection.socket.get(), SHUT_RDWR);
  }

  // The connection whose request the calling thread serves, or null.
  static inline thread_local ConnectionStream* serving_stream = nullptr;
};

// The threads serving proven connections, kServingThreads at a time, and a bounded queue of
// those waiting for one. A handler that waits on the rest of the desktop sets its thread aside
// (set_aside): it no longer counts, and another thread, new if need be, takes its place. So
// kServingThreads threads are never set aside, and the pool has more only while handlers wait,
// at most kSetAsideWaitsAtMost more: once a wait is over and its request answered, a thread
// beyond kServingThreads that counts ends.
class ServingPool {
 public:
  explicit ServingPool(std::function<void(Proven)> serve) : serve_(std::move(serve)) {}
  ~ServingPool() { stop(); }

  void start() {
    std::scoped_lock lock(mutex_);
    for (std::size_t i = 0; i < kServingThreads; ++i) add_thread();
  }

  // Queues `connection` for a thread; gives it back when kWaitingConnections already wait, or
  // once stopped.
  std::optional<Proven> offer(Proven connection) {
    {
      std::scoped_lock lock(mutex_);
      if (!closing_ && waiting_.size() < kWaitingConnections) {
        waiting_.push_back(std::move(connection));
        work_.notify_one();
        return std::nullopt;
      }
    }
    return connection;
  }

  // One of the kSetAsideWaitsAtMost places of the waits set aside: false when all are taken, or
  // once stopped.
  bool take_place() {
    std::scoped_lock lock(mutex_);
    if (closing_ || places_ >= kSetAsideWaitsAtMost) return false;
    ++places_;
    return true;
  }
  void give_back_place() {
    std::scoped_lock lock(mutex_);
    --places_;
  }

  // From a serving thread whose handler is about to wait, holding a place: true when the thread
  // no longer counts against kServingThreads until take_back; false once stopped.
  bool set_aside() {
    std::list<std::thread> ended;
    {
      std::scoped_lock lock(mutex_);
      if (closing_) return false;
      ++aside_;
      --serving_;
      // kServingThreads threads stay that are not set aside.
      if (threads_.size() - aside_ < kServingThreads) add_thread();
      ended.swap(ended_);
    }
    work_.notify_one();
    for (auto& thread : ended) thread.join();
    return true;
  }
  // The wait is over; what the thread still does (the answer) counts again.
  void take_back() {
    std::scoped_lock lock(mutex_);
    --aside_;
    ++serving_;
  }

  // The connections still waiting close unserved.
  void stop() {
    std::list<std::thread> threads;
    {
      std::scoped_lock lock(mutex_);
      closing_ = true;
      // No thread starts or ends on its own once closing: set_aside and work look first.
      threads.swap(threads_);
      threads.splice(threads.end(), ended_);
    }
    work_.notify_all();
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
    std::scoped_lock lock(mutex_);
    waiting_.clear();
  }

 private:
  // With the mutex held.
  void add_thread() {
    auto place = threads_.emplace(threads_.end());
    // The thread waits for the mutex before it reads its place.
    *place = std::thread([this, place] { work(place); });
  }

  void work(std::list<std::thread>::iterator place) {
    for (;;) {
      Proven next;
      {
        std::unique_lock lock(mutex_);
        work_.wait(
            lock, [this] { return closing_ || (!waiting_.empty() && serving_ < kServingThreads); });
        if (closing_) return;
        next = std::move(waiting_.front());
        waiting_.pop_front();
        ++serving_;
      }
      serve_(std::move(next));
      {
        std::scoped_lock lock(mutex_);
        --serving_;
        // A thread that took the place of one set aside is not needed once that one counts
        // again: it ends, and the next to start or stop joins it.
        if (!closing_ && threads_.size() - aside_ > kServingThreads) {
          ended_.splice(ended_.end(), threads_, place);
          return;
        }
      }
      work_.notify_one();
    }
  }

  std::function<void(Proven)> serve_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Proven> waiting_;
  bool closing_ = false;
  // The threads serving a connection and counting, and those set aside; the places taken, each
  // held by a thread set aside or about to be.
  std::size_t serving_ = 0;
  std::size_t aside_ = 0;
  std::size_t places_ = 0;
  std::list<std::thread> threads_;
  // Threads that have ended on their own, not yet joined.
  std::list<std::thread> ended_;
};

// A connection the front holds, oldest first in its list.
struct Held {
  // Its head has not arrived yet; the front is writing an answer of its own to it; that answer
  // is written and the front drains what the peer still sends.
  enum class Stage { AwaitingHead, Answering, Answered };

  explicit Held(tcp::socket connection) : socket(std::move(connection)) {}
  tcp::socket socket;
  Stage stage = Stage::AwaitingHead;
  bool listed = true;
  std::list<std::shared_ptr<Held>>::iterator place;
};

// The front: the listening socket and every connection until its head has arrived, on one
// thread of its own.
class Front {
 public:
  Front(std::string secret, ServingPool& pool) : secret_(std::move(secret)), pool_(pool) {}
  ~Front() { stop(); }

  // The port, or -1.
  int bind() {
    auto listener = loopback::Listener::bind();
    if (!listener) return -1;
    auto local = listener->local_address();
    // The acceptor takes a duplicate; the listener closes its own descriptor as it goes.
    files::Fd duplicate(::fcntl(listener->fd().get(), F_DUPFD_CLOEXEC, 0));
    asio::error_code error;
    if (!local || !duplicate) return -1;
    acceptor_.assign(tcp::v4(), duplicate.get(), error);
    if (error) return -1;
    duplicate.release();
    return local->port();
  }

  void start() {
    asio::co_spawn(io_, accept_all(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  void stop() {
    asio::post(io_, [this] {
      close_all();
      io_.stop();
    });
    if (thread_.joinable()) thread_.join();
    // When the loop had ended or never run, the posted task did not run either.
    close_all();
  }

 private:
  asio::awaitable<void> accept_all() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(kNoThrow);
      if (error) {
        // Running out of descriptors or memory passes; a front that ended on it would leave the
        // page unserved for the rest of the run.
        if (error.category() != asio::system_category() ||
            !loopback::is_transient_accept_error(error.value())) {
          co_return;
        }
        asio::steady_timer pause(io_, kAcceptPause);
        co_await pause.async_wait(kNoThrow);
        continue;
      }
      auto kept = admit(std::move(socket));
      if (!kept) continue;
      auto held = std::make_shared<Held>(std::move(*kept));
      held->place = held_.insert(held_.end(), held);
      asio::co_spawn(io_, take(std::move(held)), asio::detached);
    }
  }

  // The newcomer on a descriptor the front may keep, or nullopt when there is no room for it.
  // The front keeps none numbered within kDescriptorReserve of the limit, which leaves those to
  // the rest of the process. Past a bound a newcomer pushes out the oldest connection already
  // answered, whose peer has what it will get; else the oldest whose head has not arrived; else
  // the oldest being answered; and moves down to the number that freed. With none held, the
  // descriptors are the rest of the process's, and the newcomer goes.
  std::optional<tcp::socket> admit(tcp::socket socket) {
    const bool within_reserve =
        loopback::descriptors_run_low(socket.native_handle(), kDescriptorReserve);
    if (held_.size() < kHeldConnectionsAtMost && !within_reserve) return socket;
    const auto oldest_at = [this](Held::Stage stage) {
      return std::ranges::find(held_, stage, [](const auto& held) { return held->stage; });
    };
    auto oldest = oldest_at(Held::Stage::Answered);
    if (oldest == held_.end()) oldest = oldest_at(Held::Stage::AwaitingHead);
    if (oldest == held_.end()) oldest = held_.begin();
    if (oldest == held_.end()) return std::nullopt;
    if ((*oldest)->stage == Held::Stage::AwaitingHead) push_out(**oldest);
    drop(**oldest);
    if (!within_reserve) return socket;
    asio::error_code error;
    files::Fd high(socket.release(error));
    if (error) return std::nullopt;
    files::Fd moved(::fcntl(high.get(), F_DUPFD_CLOEXEC, 0));
    if (!moved || loopback::descriptors_run_low(moved.get(), kDescriptorReserve))
      return std::nullopt;
    tcp::socket kept(io_);
    kept.assign(tcp::v4(), moved.get(), error);
    if (error) return std::nullopt;
    moved.release();
    return kept;
  }

  // How the reading of a head ended.
  enum class HeadRead { Arrived, TooLarge, Ended };

  // One connection from its accept to its hand-over or its end.
  asio::awaitable<void> take(std::shared_ptr<Held> held) {
    std::string head;
    asio::steady_timer deadline(io_, kHeadDeadline);
    auto read = co_await (read_head(held->socket, head) || deadline.async_wait(kNoThrow));
    const auto got = read.index() == 0 ? std::get<0>(read) : std::optional<HeadRead>();
    if (held->listed && got != HeadRead::Ended) {
      held->stage = Held::Stage::Answering;
      if (!got) {
        co_await answer(*held, answers_.head_too_late);
      } else if (*got == HeadRead::TooLarge) {
        co_await answer(*held, answers_.head_too_large);
      } else if (!carries_secret(head, secret_)) {
        co_await answer(*held, answers_.refused);
      } else if (pass_on(*held, std::move(head))) {
        co_await answer(*held, answers_.busy);
      }
    }
    drop(*held);
  }

  // Reads until the blank line that ends the head, into `head`. Bytes after the blank line that
  // came in the same read stay in `head`; none past the cap are read.
  static asio::awaitable<HeadRead> read_head(tcp::socket& socket, std::string& head) {
    for (;;) {
      const auto at = head.size();
      const auto room = std::min(kReadBufferBytes, kRequestHeadCapBytes - at);
      if (room == 0) co_return HeadRead::TooLarge;
      head.resize(at + room);
      auto [error, got] =
          co_await socket.async_read_some(asio::buffer(head.data() + at, room), kNoThrow);
      head.resize(at + got);
      if (error) co_return HeadRead::Ended;
      if (head.find("\r\n\r\n", at < 3 ? 0 : at - 3) != std::string::npos) {
        co_return HeadRead::Arrived;
      }
    }
  }

  // Hands the connection to the serving threads; true when they have no room, and the front
  // keeps it to answer.
  bool pass_on(Held& held, std::string head) {
    asio::error_code error;
    files::Fd socket(held.socket.release(error));
    if (error) return false;
    auto refused = pool_.offer(Proven{std::move(socket), std::move(head)});
    if (!refused) return false;
    held.socket.assign(tcp::v4(), refused->socket.get(), error);
    if (error) return false;
    refused->socket.release();
    return true;
  }

  // Writes `text`, shuts the write side and drains what the peer sends until it closes, within
  // kAnswerDrain and kAnswerDrainCapBytes.
  asio::awaitable<void> answer(Held& held, std::string_view text) {
    asio::steady_timer limit(io_, kAnswerDrain);
    co_await (answer_and_drain(held, text) || limit.async_wait(kNoThrow));
  }

  asio::awaitable<void> answer_and_drain(Held& held, std::string_view text) {
    auto [error, sent] = co_await asio::async_write(held.socket, asio::buffer(text), kNoThrow);
    if (error) co_return;
    held.socket.shutdown(tcp::socket::shutdown_send, error);
    held.stage = Held::Stage::Answered;
    for (std::size_t left = kAnswerDrainCapBytes; left > 0;) {
      // What is read is dropped, so every drain shares one buffer.
      auto [failed, got] = co_await held.socket.async_read_some(
          asio::buffer(sink_.data(), std::min(sink_.size(), left)), kNoThrow);
      if (failed) co_return;
      left -= got;
    }
  }

  // Answers a connection pushed out before its head has come that the server is busy, so that
  // its peer asks again (a browser's preconnected socket among them) instead of meeting a
  // close without a byte. Written at once, as far as the socket takes it without waiting (all of
  // it, on an empty socket), and what the peer has sent so far is read and dropped, so that the
  // close that follows is an orderly one rather than a reset that could take the answer with it.
  void push_out(Held& held) {
    const int fd = held.socket.native_handle();
    const auto& text = answers_.busy;
    if (::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL) <= 0) return;
    ::shutdown(fd, SHUT_WR);
    for (std::size_t left = kRequestHeadCapBytes; left > 0;) {
      const auto got = ::recv(fd, sink_.data(), std::min(sink_.size(), left), MSG_DONTWAIT);
      if (got <= 0) break;
      left -= static_cast<std::size_t>(got);
    }
  }

  // Closes the connection (ending what waits on it) and forgets it.
  void drop(Held& held) {
    asio::error_code ignored;
    held.socket.close(ignored);
    if (!held.listed) return;
    held.listed = false;
    held_.erase(held.place);
  }

  void close_all() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    while (!held_.empty()) drop(*held_.front());
  }

  std::string secret_;
  const FrontAnswers answers_;
  ServingPool& pool_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::list<std::shared_ptr<Held>> held_;
  std::array<char, kReadBufferBytes> sink_{};
  std::thread thread_;
};

}  // namespace

class PageServer::Parts {
 public:
  explicit Parts(std::string secret)
      : stop_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        pool_(
            [this](Proven connection) { parser_.serve(std::move(connection), stop_event_.get()); }),
        front_(std::move(secret), pool_) {}

  RequestParser parser_;
  // Written once when stopping: it ends the waits of the requests being served.
  files::Fd stop_event_;
  std::atomic<bool> stopping_ = false;
  ServingPool pool_;
  Front front_;
  bool started_ = false;
};

PageServer::PageServer(std::string secret) : parts_(std::make_unique<Parts>(std::move(secret))) {}

PageServer::~PageServer() {
  stop();
}

httplib::Server& PageServer::routes() {
  return parts_->parser_;
}

int PageServer::bind_loopback() {
  if (!parts_->stop_event_) return -1;
  return parts_->front_.bind();
}

void PageServer::start() {
  if (parts_->started_ || parts_->stopping_) return;
  parts_->started_ = true;
  parts_->pool_.start();
  parts_->front_.start();
}

void PageServer::stop() {
  parts_->stopping_ = true;
  if (parts_->stop_event_) {
    std::uint64_t one = 1;
    (void)!::write(parts_->stop_event_.get(), &one, sizeof one);
  }
  parts_->front_.stop();
  parts_->pool_.stop();
}

bool PageServer::stopping() const {
  return parts_->stopping_;
}

PageServer::WaitPlace::WaitPlace(WaitPlace&& other) noexcept
    : parts_(std::exchange(other.parts_, nullptr)) {}

PageServer::WaitPlace& PageServer::WaitPlace::operator=(WaitPlace&& other) noexcept {
  if (this != &other) {
    if (parts_) parts_->pool_.give_back_place();
    parts_ = std::exchange(other.parts_, nullptr);
  }
  return *this;
}

PageServer::WaitPlace::~WaitPlace() {
  if (parts_) parts_->pool_.give_back_place();
}

std::optional<PageServer::WaitPlace> PageServer::take_wait_place() {
  if (parts_->stopping_ || !parts_->pool_.take_place()) return std::nullopt;
  return WaitPlace(parts_.get());
}

PageServer::WaitEnd PageServer::wait_for(
    const std::function<bool(std::chrono::milliseconds interval)>& ready,
    std::optional<WaitPlace> place) {
  auto* const stream = RequestParser::serving_stream;
  if (!place) {
    // A handler answered within the first look waits as any request is served, on its thread.
    if (ready(kWaitCheckInterval)) return WaitEnd::Ready;
    // Past it, the wait leaves its thread to the page's requests if there is room for it.
    place = take_wait_place();
  }
  const bool aside = stream && place && parts_->pool_.set_aside();
  const auto end = [&] {
    for (;;) {
      if (ready(kWaitCheckInterval)) return WaitEnd::Ready;
      if (parts_->stopping_) return WaitEnd::Stopping;
      if (stream && stream->peer_gone()) {
        stream->withhold_answer();
        return WaitEnd::PeerGone;
      }
    }
  }();
  if (aside) parts_->pool_.take_back();
  return end;
}

}  // namespace vexo::desktop
