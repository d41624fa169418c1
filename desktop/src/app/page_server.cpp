#include "app/page_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include <vector>

#include "app/page_front.hpp"
#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/http_request.hpp"

namespace vexo::desktop {
namespace {

// A response must be taken within this time of its first byte.
constexpr auto kResponseDeadline = std::chrono::seconds(10);
// How often a handler's wait (PageServer::wait_for) looks whether the server is stopping or the
// peer has gone; a call answered within the first look never leaves its thread.
constexpr auto kWaitCheckInterval = std::chrono::milliseconds(100);
// A peer that has shut its write side is asked this often whether it still reads.
constexpr auto kPeerProbeInterval = std::chrono::seconds(1);
// How long a look taken now waits for the answer to its question: a peer that has closed its
// connection answers at once, with a reset.
constexpr auto kProbeAnswerWait = std::chrono::milliseconds(50);
// The question: an interim answer, which an HTTP/1.1 client passes over on its way to the final
// one. A peer that has closed its connection answers it with a reset.
constexpr std::string_view kPeerProbe = "HTTP/1.1 100 Continue\r\n\r\n";

// Whether the request line names HTTP/1.1, whose clients take interim answers.
bool speaks_http_1_1(std::string_view request) {
  return request.substr(0, request.find("\r\n")).ends_with(" HTTP/1.1");
}

// Why an answer that is not a success and that its handler left without a body was given.
std::string_view refusal_reason(int status) {
  switch (status) {
    case 400:
      return "the request is not one this server reads";
    case 403:
      return "this request is not allowed here";
    case 404:
      return "there is nothing at this address";
    case 405:
      return "this address takes no request of this method";
    case 413:
      return "the request's body is too large";
    case 414:
      return "the request's address is too long";
    case 415:
      return "the request's body is in a form this address does not take";
    case 416:
      return "the requested range is not in what this address holds";
    default:
      return status >= 500 ? "the server could not answer this request" : "the request is refused";
  }
}

}  // namespace

// The connection of a request being served, as any thread may look at it: whether its peer is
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
  bool gone(HalfClosed half_closed, bool now) {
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
    const auto sent =
        ::send(fd_, kPeerProbe.data(), kPeerProbe.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    if (!now) return false;
    pollfd answer{fd_, 0, 0};
    return ::poll(&answer, 1, static_cast<int>(kProbeAnswerWait.count())) == 1 &&
           (answer.revents & (POLLHUP | POLLERR)) != 0;
  }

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

namespace {

// One whole request as the request parser reads it: from the bytes the front read, and only
// them (the front has read every byte of the request, so a read past them finds its end); the
// answer goes to the socket, within kResponseDeadline of its first byte, and ends early when the
// server stops.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, int stop_fd, std::string request)
      : fd_(fd),
        stop_fd_(stop_fd),
        look_(std::make_shared<PeerLook>(fd, speaks_http_1_1(request))),
        buffer_(std::move(request)) {}
  ~ConnectionStream() override { look_->close(); }

  const std::shared_ptr<PeerLook>& look() const { return look_; }

  // From here on nothing is written: the request's peer has gone, and no answer, not even an
  // empty one, may stand for the one its command did not give.
  void withhold_answer() { withheld_ = true; }

  bool is_readable() const override { return start_ < buffer_.size(); }
  bool is_writable() const override { return wait_for(POLLOUT, write_deadline()); }

  ssize_t read(char* ptr, size_t size) override {
    auto n = std::min(size, buffer_.size() - start_);
    std::memcpy(ptr, buffer_.data() + start_, n);
    start_ += n;
    return static_cast<ssize_t>(n);
  }

  // Writes everything or fails: httplib does not retry a short write of its headers.
  ssize_t write(const char* ptr, size_t size) override {
    if (withheld_) return -1;
    if (!write_deadline_) {
      // The answer begins: no question of a look may come between its bytes.
      look_->close();
      write_deadline_ = SteadyClock::now() + kResponseDeadline;
    }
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
  // and when the server stops, where the answer goes out only as far as the connection takes it
  // now.
  bool wait_for(short events, SteadyClock::time_point deadline) const {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return false;
      std::array<pollfd, 2> fds{{{fd_, events, 0}, {stop_fd_, POLLIN, 0}}};
      int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      // An error or hang-up on the connection counts as ready: the next call reports it.
      return fds[0].revents != 0;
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

  int fd_;
  int stop_fd_;
  std::shared_ptr<PeerLook> look_;
  std::optional<SteadyClock::time_point> write_deadline_;
  bool withheld_ = false;
  std::string buffer_;
  std::size_t start_ = 0;
};

// httplib's parsing, routing and response writing, without its accept loop and task queue: one
// request per connection, then the connection closes. An answer that is not a success and has
// no body of its handler's carries a line that says why. The front has bounded the request, its
// body included, and found the secret in its target, so no bound of httplib's is set here again;
// where httplib would read the head otherwise than the front took it, its reading is set right
// before routing (Head).
class RequestParser final : public httplib::Server {
 public:
  RequestParser() {
    set_default_headers({{"Referrer-Policy", "no-referrer"}, {"Cache-Control", "no-store"}});
    set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return HandlerResponse::Unhandled;
      res.set_content(fmt::format("{}\n", refusal_reason(res.status)), "text/plain; charset=utf-8");
      return HandlerResponse::Handled;
    }));
  }

  void serve(Proven connection, int stop_fd) {
    Head head(std::move(connection.request));
    ConnectionStream stream(connection.socket.get(), stop_fd, std::move(head.bytes));
    bool closed = false;
    serving_stream = &stream;
    process_request(stream, true, closed, [&head](httplib::Request& req) { head.set_right(req); });
    serving_stream = nullptr;
    ::shutdown(connection.socket.get(), SHUT_RDWR);
  }

  // The connection whose request the calling thread serves, or null.
  static inline thread_local ConnectionStream* serving_stream = nullptr;

 private:
  // A whole request as httplib is handed it, and what is set right of its reading of the head
  // before routing. The front hands on the head as it has written it (http::canonical_head): CRLF
  // lines, a target in origin form, an absolute one's authority in the Host line; httplib reads
  // that head as the front read it, but for two things. A header line longer than httplib takes
  // (CPPHTTPLIB_HEADER_MAX_LENGTH, line end included), which the front takes within
  // kRequestHeadCapBytes, is left out of the bytes and read back in, in its place among the lines
  // of its name. An expectation of leave to send the body is dropped: the front has given it, or
  // it needs none (the body came with the head, or the request is HTTP/1.0, which has no interim
  // answers), and httplib would send a second "100 Continue", a write that would also end the
  // looks at the peer (PeerLook) before the answer is there.
  class Head {
   public:
    explicit Head(std::string request) {
      // The front hands on only a head it has read and written itself, whose lines all end in a
      // carriage return and a line feed.
      const auto end = http::request_head_size(request).value_or(0);
      const std::string_view head(request.data(), end);
      std::string kept;
      std::size_t from = 0;
      for (auto at = head.find('\n') + 1; at < end;) {
        const auto next = head.find('\n', at) + 1;
        const auto line = head.substr(at, next - at);
        if (line.size() > CPPHTTPLIB_HEADER_MAX_LENGTH) {
          kept += head.substr(from, at - from);
          from = next;
          long_names_.emplace_back(line.substr(0, line.find(':')));
        }
        at = next;
      }
      if (from == 0) {
        bytes = std::move(request);
        return;
      }
      head_ = std::string(head);
      bytes = std::move(kept) + request.substr(from);
    }

    // What httplib parses.
    std::string bytes;

    void set_right(httplib::Request& req) const {
      if (!long_names_.empty()) {
        const auto head = http::read_request_head(head_);
        // Every line of each name, in order: a name given twice is read back in twice, the same.
        for (const auto& name : long_names_) {
          req.headers.erase(name);
          for (const auto value :
               head ? http::request_header_values(*head, name) : std::vector<std::string_view>()) {
            // httplib takes no header line without a value, and decodes the values it takes.
            if (value.empty()) continue;
            req.headers.emplace(name, httplib::detail::decode_url(std::string(value), false));
          }
        }
      }
      req.headers.erase("Expect");
    }

   private:
    // The head as the front wrote it, where lines were left out of `bytes`.
    std::string head_;
    std::vector<std::string> long_names_;
  };
};

// The threads serving whole requests, kServingThreads at a time, and a bounded queue of those
// waiting for one. A handler that waits on the rest of the desktop sets its thread aside
// (set_aside): it no longer counts, and another thread, new if need be, takes its place. So
// kServingThreads threads are never set aside, and the pool has more only while handlers wait,
// at most one more for each place (a handler waits only in a place it holds): once a wait is over
// and its request answered, a thread beyond kServingThreads that counts ends.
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
      bool ends = false;
      {
        std::scoped_lock lock(mutex_);
        --serving_;
        // A thread that took the place of one set aside is not needed once that one counts
        // again: it ends, and the next to start or stop joins it.
        if (!closing_ && threads_.size() - aside_ > kServingThreads) {
          ended_.splice(ended_.end(), threads_, place);
          ends = true;
        }
      }
      // The place this thread leaves may be the one a queued request waits for, whether or not
      // the thread stays to take it: a request queued while every place was taken woke no thread
      // that could.
      work_.notify_one();
      if (ends) return;
    }
  }

  std::function<void(Proven)> serve_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Proven> waiting_;
  bool closing_ = false;
  // The threads serving a connection and counting, and those set aside.
  std::size_t serving_ = 0;
  std::size_t aside_ = 0;
  std::list<std::thread> threads_;
  // Threads that have ended on their own, not yet joined.
  std::list<std::thread> ended_;
};

}  // namespace

// The places taken of each kind, each held from before its call's command runs until that
// command has ended. Shared with the places themselves, which may outlive the server.
class PageServer::Places {
 public:
  // One place of `kind`: false when all are taken, or once closed.
  bool take(PlaceKind kind) {
    const auto at = static_cast<std::size_t>(kind);
    std::scoped_lock lock(mutex_);
    if (closed_ || taken_[at] >= kAtMost[at]) return false;
    ++taken_[at];
    return true;
  }
  void give_back(PlaceKind kind) {
    std::scoped_lock lock(mutex_);
    --taken_[static_cast<std::size_t>(kind)];
  }
  // No place is taken from now on.
  void close() {
    std::scoped_lock lock(mutex_);
    closed_ = true;
  }

 private:
  static constexpr std::array<std::size_t, 3> kAtMost = {kSetAsideWaitsAtMost, kRunningCallsAtMost,
                                                         kTurnWaitsAtMost};
  std::mutex mutex_;
  bool closed_ = false;
  std::array<std::size_t, 3> taken_{};
};

class PageServer::Parts {
 public:
  explicit Parts(std::string secret)
      : stop_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        pool_(
            [this](Proven connection) { parser_.serve(std::move(connection), stop_event_.get()); }),
        front_(std::move(secret), bodies_,
               [this](Proven connection) { return pool_.offer(std::move(connection)); }) {}

  RequestParser parser_;
  // Written once when stopping: it ends the waits of the requests being served.
  files::Fd stop_event_;
  std::atomic<bool> stopping_ = false;
  std::shared_ptr<Places> places_ = std::make_shared<Places>();
  BodyBudget bodies_;
  ServingPool pool_;
  PageFront front_;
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
  parts_->places_->close();
  parts_->front_.stop();
  parts_->pool_.stop();
}

bool PageServer::stopping() const {
  return parts_->stopping_;
}

PageServer::WaitPlace::WaitPlace(std::shared_ptr<Places> places, PlaceKind kind)
    : places_(std::move(places)), kind_(kind) {}

PageServer::WaitPlace::WaitPlace(WaitPlace&& other) noexcept
    : places_(std::move(other.places_)), kind_(other.kind_) {}

PageServer::WaitPlace& PageServer::WaitPlace::operator=(WaitPlace&& other) noexcept {
  if (this != &other) {
    give_back();
    places_ = std::move(other.places_);
    kind_ = other.kind_;
  }
  return *this;
}

PageServer::WaitPlace::~WaitPlace() {
  give_back();
}

void PageServer::WaitPlace::give_back() {
  if (auto places = std::exchange(places_, nullptr)) places->give_back(kind_);
}

std::optional<PageServer::WaitPlace> PageServer::take_wait_place() {
  if (parts_->stopping_ || !parts_->places_->take(PlaceKind::Person)) return std::nullopt;
  return WaitPlace(parts_->places_, PlaceKind::Person);
}

std::optional<PageServer::WaitPlace> PageServer::take_call_place() {
  if (parts_->stopping_ || !parts_->places_->take(PlaceKind::Call)) return std::nullopt;
  return WaitPlace(parts_->places_, PlaceKind::Call);
}

std::optional<PageServer::WaitPlace> PageServer::take_turn_place() {
  if (parts_->stopping_ || !parts_->places_->take(PlaceKind::Turn)) return std::nullopt;
  return WaitPlace(parts_->places_, PlaceKind::Turn);
}

PageServer::WaitEnd PageServer::wait_for(
    const std::function<bool(std::chrono::milliseconds interval)>& ready, PlaceKind kind) {
  auto* const stream = RequestParser::serving_stream;
  const bool person = kind == PlaceKind::Person;
  // A call answered within the first look is served as any request is, on its thread.
  if (!person && ready(kWaitCheckInterval)) return WaitEnd::Ready;
  const bool aside = stream && parts_->pool_.set_aside();
  const auto half_closed = person ? PeerLook::HalfClosed::Gone : PeerLook::HalfClosed::Stays;
  const auto end = [&] {
    for (;;) {
      if (ready(kWaitCheckInterval)) return WaitEnd::Ready;
      if (parts_->stopping_) return WaitEnd::Stopping;
      if (stream && stream->look()->gone(half_closed, false)) {
        stream->withhold_answer();
        return WaitEnd::PeerGone;
      }
    }
  }();
  if (aside) parts_->pool_.take_back();
  return end;
}

std::function<bool()> PageServer::peer_look() {
  auto* const stream = RequestParser::serving_stream;
  if (!stream) return [] { return true; };
  return [look = stream->look()] { return !look->gone(PeerLook::HalfClosed::Gone, true); };
}

}  // namespace vexo::desktop
