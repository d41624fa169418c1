#include "app/page_front.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <expected>
#include <list>
#include <tuple>
#include <utility>

#include "app/page_limits.hpp"
#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/http.hpp"
#include "vexo/foundation/http_request.hpp"
#include "vexo/foundation/loopback.hpp"
#include "vexo/foundation/secrets.hpp"

namespace vexo::desktop {

BodyBudget::Share::Share(Share&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyBudget::Share& BodyBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    if (budget_) budget_->held_ -= bytes_;
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

BodyBudget::Share::~Share() {
  if (budget_) budget_->held_ -= bytes_;
}

bool BodyBudget::Share::grow(std::size_t bytes) {
  if (!budget_) return false;
  if (budget_->held_.fetch_add(bytes) + bytes > kHeldBodiesCapBytes) {
    budget_->held_ -= bytes;
    return false;
  }
  bytes_ += bytes;
  return true;
}

HandedOn::Count& HandedOn::Count::operator=(Count&& other) noexcept {
  if (this != &other) {
    if (tally_) tally_->open_.fetch_sub(1, std::memory_order_relaxed);
    tally_ = std::move(other.tally_);
  }
  return *this;
}

HandedOn::Count::~Count() {
  if (tally_) tally_->open_.fetch_sub(1, std::memory_order_relaxed);
}

HandedOn::Count HandedOn::count(const std::shared_ptr<HandedOn>& tally) {
  tally->open_.fetch_add(1, std::memory_order_relaxed);
  return Count(tally);
}

namespace {

using asio::ip::tcp;

// Completions as (error, value...) tuples: failures stay values inside the coroutines.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kReadBufferBytes = 4096;
// A body is read in pieces of at most this size.
constexpr std::size_t kBodyReadBytes = 64 * 1024;

// The front's own answer: `status` (and for a busy server, when to ask again), the headers and a
// line of text that says why.
std::string front_answer(std::string_view status, std::string_view reason) {
  return fmt::format(
      "{}Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n{}\n",
      status, reason.size() + 1, reason);
}
std::string front_answer(std::uint16_t status, std::string_view reason) {
  return front_answer(fmt::format("HTTP/1.1 {}\r\n", http::status_text(status)), reason);
}

// To a request without the secret, to a head past kRequestHeadCapBytes, to one that missed
// kHeadDeadline, to a body past kRequestBodyCapBytes or kBodyDeadline, to a request cut short by
// its peer's shutting its sending side, and to a request that finds the server without room for
// it.
struct FrontAnswers {
  std::string refused = front_answer(403, "this address is not this run's");
  std::string head_too_large = front_answer(
      431, fmt::format("the request's head is over {} KiB", kRequestHeadCapBytes / 1024));
  std::string head_too_late = front_answer(408, "the request's head did not arrive in time");
  std::string head_cut_short =
      front_answer(400, "the request was cut short before the blank line that ends its head");
  std::string body_cut_short =
      front_answer(400, "the request's body is shorter than its Content-Length");
  std::string chunks_cut_short =
      front_answer(400, "the request's chunked body was cut short before its last chunk");
  std::string body_too_large = front_answer(
      413, fmt::format("the request's body is over {} MiB", kRequestBodyCapBytes >> 20));
  std::string body_too_late = front_answer(408, "the request's body did not arrive in time");
  std::string chunk_line_too_large = front_answer(
      413,
      fmt::format("a chunk line of the request's body (its size and extensions) is over {} KiB",
                  kChunkLineCapBytes / 1024));
  std::string framing_too_large = front_answer(
      413, fmt::format("the chunk lines and trailers of the request's body are over {} KiB",
                       kChunkFramingCapBytes / 1024));
  std::string busy =
      front_answer("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n",
                   "the desktop is serving as many requests as it can; ask again later");
};
// What an HTTP/1.1 client that waits for leave to send its body ("Expect: 100-continue") is
// sent once its head has been taken.
constexpr std::string_view kGoOn = "HTTP/1.1 100 Continue\r\n\r\n";
// After such an answer, what the peer sends is read and dropped, for this long and this many
// bytes at most: closing with unread bytes would reset the connection, and the peer could lose
// the answer with it.
constexpr auto kAnswerDrain = std::chrono::milliseconds(500);
constexpr std::size_t kAnswerDrainCapBytes = kRequestBodyCapBytes + kChunkFramingCapBytes;
// How often the deadlines of the connections held are looked at.
constexpr auto kSweepInterval = std::chrono::milliseconds(100);
// An accept that failed for want of descriptors or memory is tried again after this pause.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Why a request read whole is refused for what it asks, before its address is looked at: the
// server serves its pages, neither tunnels (CONNECT) nor answers for itself as a whole (OPTIONS *).
std::optional<http::Refusal> not_served(const http::RequestLine& line) {
  if (line.method == "CONNECT") {
    return http::Refusal{501, "the method CONNECT is not served: this server is no proxy"};
  }
  if (line.form == http::RequestLine::Form::Asterisk) {
    return http::Refusal{501, "a request for the server as a whole (OPTIONS *) is not served"};
  }
  return std::nullopt;
}

// Whether the first segment of the target's path (a target in absolute form has one after its
// authority) is `secret`, compared in constant time.
bool carries_secret(const http::RequestLine& line, std::string_view secret) {
  if (!line.path.starts_with('/')) return false;
  auto segment = line.path.substr(1);
  segment = segment.substr(0, segment.find_first_of("/?"));
  return same_secret(segment, secret);
}

bool asks_leave_to_send(const http::RequestHead& head) {
  auto expect = http::request_header(head, "Expect");
  return head.minor_version >= 1 && expect && expect->size() == 12 &&
         std::ranges::equal(*expect, std::string_view("100-continue"),
                            [](char a, char b) { return (a | 0x20) == (b | 0x20); });
}

// The request that `head` begins, as the handler is handed it, without its body yet.
PageRequest request_of(const http::RequestHead& head, const http::BodyFraming& framing) {
  PageRequest request;
  const auto& line = head.line;
  request.method = line.method;
  auto target = line.origin_target();
  const auto query = target.find('?');
  if (query != std::string::npos) {
    request.query = target.substr(query + 1);
    target.resize(query);
  }
  request.path = std::move(target);
  if (line.form == http::RequestLine::Form::Absolute) {
    request.host = line.authority;
  } else if (auto host = http::request_header(head, "Host")) {
    request.host = *host;
  }
  request.minor_version = head.minor_version;
  request.fields.reserve(head.fields.size());
  for (const auto& [name, value] : head.fields) request.fields.emplace_back(name, value);
  request.framed_body = framing.kind == http::BodyFraming::Kind::Chunked ||
                        (framing.kind == http::BodyFraming::Kind::Length && framing.length > 0);
  return request;
}

// A connection the front holds, oldest first in its list.
struct Held {
  // Its request has not arrived whole yet; the front is writing an answer of its own to it;
  // that answer is written and the front drains what the peer still sends.
  enum class Stage { AwaitingRequest, Answering, Answered };

  Held(tcp::socket connection, SteadyClock::time_point until)
      : socket(std::move(connection)), deadline(until) {}
  tcp::socket socket;
  Stage stage = Stage::AwaitingRequest;
  // When what the front waits for on the connection (its head, its body, the drain after an
  // answer) must be over; once passed, the sweep cancels the wait and marks it overdue.
  SteadyClock::time_point deadline;
  bool overdue = false;
  bool listed = true;
  std::list<std::shared_ptr<Held>>::iterator place;

  // What the front waits for next, and until when.
  void wait_until(SteadyClock::time_point until) {
    deadline = until;
    overdue = false;
  }
};

// Why the reading of a request ended before its hand-over: the answer the front gives it, or
// none where there is nobody to tell (the peer has gone, or the connection was closed).
struct Stopped {
  std::optional<std::string> answer;
};
using Reading = std::expected<void, Stopped>;

std::unexpected<Stopped> refusal(std::string answer) {
  return std::unexpected(Stopped{std::move(answer)});
}
std::unexpected<Stopped> refusal(const http::Refusal& refused) {
  return refusal(front_answer(refused.status, refused.reason));
}
std::unexpected<Stopped> nobody_to_tell() {
  return std::unexpected(Stopped{});
}

// Reads what comes next on `held` into `into`: the error, and the bytes read. A read that the
// sweep cancelled may have been cancelled after its bytes came: those count, read at once.
asio::awaitable<std::tuple<asio::error_code, std::size_t>> read_some(Held& held, char* into,
                                                                     std::size_t room) {
  auto [error, got] = co_await held.socket.async_read_some(asio::buffer(into, room), kNoThrow);
  if (error && held.overdue && held.listed) {
    const auto there = ::recv(held.socket.native_handle(), into, room, MSG_DONTWAIT);
    got = there > 0 ? static_cast<std::size_t>(there) : 0;
  }
  co_return std::tuple(error, got);
}

}  // namespace

class PageFront::Loop {
 public:
  Loop(std::string secret, BodyBudget& bodies, std::shared_ptr<HandedOn> handed_on,
       HandOver hand_over)
      : secret_(std::move(secret)),
        bodies_(bodies),
        handed_on_(std::move(handed_on)),
        hand_over_(std::move(hand_over)) {}
  ~Loop() { stop(); }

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

  void start() { asio::co_spawn(io_, accept_all(), asio::detached); }

  void lead(const std::function<bool()>& enough) {
    while (!io_.stopped()) {
      io_.run_one();
      if (enough()) return;
    }
  }

  void halt() { io_.stop(); }

  void nudge() {
    asio::post(io_, [] {});
  }

  std::size_t held() const { return held_.size(); }

  void sweep(SteadyClock::time_point as_of) {
    asio::post(io_, [this, as_of] { sweep_as_of(as_of); });
  }

  void stop() {
    halt();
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
      auto held = std::make_shared<Held>(std::move(*kept), SteadyClock::now() + kHeadDeadline);
      held->place = held_.insert(held_.end(), held);
      asio::co_spawn(io_, take(std::move(held)), asio::detached);
      if (!sweeping_) {
        sweeping_ = true;
        asio::co_spawn(io_, sweep_every_tick(), asio::detached);
      }
    }
  }

  // The newcomer on a descriptor the front may keep, or nullopt when there is no room for it.
  // The front keeps none numbered within kDescriptorReserve of the limit, which leaves those to
  // the rest of the process. Past a bound a newcomer pushes out the oldest connection already
  // answered, whose peer has what it will get; else the oldest whose request has not arrived;
  // else the oldest being answered; and moves down to the number that freed. With none held,
  // every connection open being served, the newcomer is told to ask again.
  std::optional<tcp::socket> admit(tcp::socket socket) {
    const bool within_reserve =
        loopback::descriptors_run_low(socket.native_handle(), kDescriptorReserve);
    const bool full = held_.size() + handed_on_->open() >= kHeldConnectionsAtMost;
    if (!full && !within_reserve) return socket;
    const auto oldest_at = [this](Held::Stage stage) {
      return std::ranges::find(held_, stage, [](const auto& held) { return held->stage; });
    };
    auto oldest = oldest_at(Held::Stage::Answered);
    if (oldest == held_.end()) oldest = oldest_at(Held::Stage::AwaitingRequest);
    if (oldest == held_.end()) oldest = held_.begin();
    if (oldest == held_.end()) {
      tell_to_ask_again(socket.native_handle());
      return std::nullopt;
    }
    if ((*oldest)->stage == Held::Stage::AwaitingRequest) {
      tell_to_ask_again((*oldest)->socket.native_handle());
    }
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

  // Every kSweepInterval while the front holds connections. One sweep for them all costs a
  // connection no timer of its own, and a deadline is kept within kSweepInterval.
  asio::awaitable<void> sweep_every_tick() {
    asio::steady_timer tick(io_);
    while (!held_.empty()) {
      tick.expires_after(kSweepInterval);
      auto [error] = co_await tick.async_wait(kNoThrow);
      if (error) break;
      sweep_as_of(SteadyClock::now());
    }
    sweeping_ = false;
  }

  // The waits on the connections whose deadlines have passed by `now` are cancelled, and marked
  // overdue.
  void sweep_as_of(SteadyClock::time_point now) {
    for (const auto& held : held_) {
      if (held->overdue || held->deadline > now) continue;
      held->overdue = true;
      asio::error_code ignored;
      held->socket.cancel(ignored);
    }
  }

  // One connection from its accept to its hand-over or its end.
  asio::awaitable<void> take(std::shared_ptr<Held> held) {
    auto read = co_await read_request(*held);
    if (!read && read.error().answer && held->listed) {
      held->stage = Held::Stage::Answering;
      co_await answer(*held, *read.error().answer);
    }
    drop(*held);
  }

  // Reads the connection's request, refusing it where it must, and hands it on.
  asio::awaitable<Reading> read_request(Held& held) {
    std::string bytes;
    if (auto head_read = co_await read_head(held, bytes); !head_read) co_return head_read;
    auto head = http::read_request_head(bytes);
    if (!head) co_return refusal(head.error());
    if (auto unserved = not_served(head->line)) co_return refusal(*unserved);
    if (!carries_secret(head->line, secret_)) co_return refusal(answers_.refused);
    auto framing = http::request_body_framing(*head);
    if (!framing) co_return refusal(framing.error());
    if (framing->kind == http::BodyFraming::Kind::Length &&
        framing->length > kRequestBodyCapBytes) {
      co_return refusal(answers_.body_too_large);
    }
    const bool go_on_asked = asks_leave_to_send(*head);
    // `head` views the bytes it was read from: what it says is taken before they go.
    auto request = request_of(*head, *framing);
    std::string piece = bytes.substr(head->size);
    bytes = std::string();
    BodyBudget::Share body = bodies_.share();
    held.wait_until(SteadyClock::now() + kBodyDeadline);
    auto body_read =
        co_await read_body(held, *framing, go_on_asked, std::move(piece), request.body, body);
    if (!body_read) co_return body_read;
    if (!held.listed) co_return nobody_to_tell();
    if (!handed_on(held, std::move(request), std::move(body))) co_return refusal(answers_.busy);
    co_return Reading();
  }

  // Reads until the empty line that ends the head (http::request_head_size), into `head`. Bytes
  // after it that came in the same read stay in `head`; none past the cap are read. A peer that
  // shuts its sending side before the empty line has cut its request short, and is still there to
  // be told.
  asio::awaitable<Reading> read_head(Held& held, std::string& head) {
    for (;;) {
      const auto at = head.size();
      const auto room = std::min(kReadBufferBytes, kRequestHeadCapBytes - at);
      if (room == 0) co_return refusal(answers_.head_too_large);
      head.resize(at + room);
      auto [error, got] = co_await read_some(held, head.data() + at, room);
      head.resize(at + got);
      if (got > 0 && http::request_head_size(head, at)) co_return Reading();
      if (!held.listed) co_return nobody_to_tell();
      if (held.overdue) co_return refusal(answers_.head_too_late);
      if (error == asio::error::eof) {
        co_return head.empty() ? nobody_to_tell() : refusal(answers_.head_cut_short);
      }
      if (error) co_return nobody_to_tell();
    }
  }

  // Reads the body that `piece` (what came after the head) begins into `data`, until the body
  // ends as `framing` says, within kBodyDeadline, the caps and the budget (the bytes it holds are
  // taken into `body`): a chunked body's data without its framing; what came past the body is
  // dropped. A client that has asked for leave to send it (`go_on_asked`) is given it once.
  asio::awaitable<Reading> read_body(Held& held, http::BodyFraming framing, bool go_on_asked,
                                     std::string piece, std::string& data,
                                     BodyBudget::Share& body) {
    using State = http::ChunkedBodyScan::State;
    const bool chunked = framing.kind == http::BodyFraming::Kind::Chunked;
    http::ChunkedBodyScan scan(kRequestBodyCapBytes, kChunkFramingCapBytes, kChunkLineCapBytes);
    // Whether any byte of the body has come, and whether leave to send it has been given.
    bool begun = false;
    bool went_on = false;
    for (;;) {
      begun = begun || !piece.empty();
      auto state = State::More;
      std::size_t kept = 0;
      if (chunked) {
        const auto before = scan.data().size();
        state = scan.scan(piece);
        kept = scan.data().size() - before;
      } else {
        kept = std::min(piece.size(), static_cast<std::size_t>(framing.length) - data.size());
        data.append(piece, 0, kept);
      }
      if (!body.grow(kept)) co_return refusal(answers_.busy);
      if (state == State::Ended) {
        data = scan.take_data();
        co_return Reading();
      }
      if (state != State::More) co_return refusal(chunks_refused(state, scan));
      if (!chunked && data.size() == framing.length) co_return Reading();
      if (!held.listed) co_return nobody_to_tell();
      if (held.overdue) co_return refusal(answers_.body_too_late);
      if (go_on_asked && !went_on && !begun) {
        went_on = true;
        auto [error, sent] = co_await asio::async_write(held.socket, asio::buffer(kGoOn), kNoThrow);
        if (error) co_return nobody_to_tell();
      }
      piece.resize(kBodyReadBytes);
      auto [error, got] = co_await read_some(held, piece.data(), piece.size());
      piece.resize(got);
      if (got > 0) continue;
      if (!held.listed) co_return nobody_to_tell();
      if (held.overdue) co_return refusal(answers_.body_too_late);
      if (error == asio::error::eof) {
        co_return refusal(chunked ? answers_.chunks_cut_short : answers_.body_cut_short);
      }
      co_return nobody_to_tell();
    }
  }

  // The answer to a chunked body that `scan` refused in `state`.
  std::string chunks_refused(http::ChunkedBodyScan::State state,
                             const http::ChunkedBodyScan& scan) const {
    using State = http::ChunkedBodyScan::State;
    switch (state) {
      case State::TooLarge:
        return answers_.body_too_large;
      case State::LineTooLong:
        return answers_.chunk_line_too_large;
      case State::FramingTooLarge:
        return answers_.framing_too_large;
      default:
        return front_answer(400, scan.why());
    }
  }

  // Hands the request on to the serving threads: false when they have stopped, and the front
  // keeps the connection to answer.
  bool handed_on(Held& held, PageRequest request, BodyBudget::Share body) {
    asio::error_code error;
    files::Fd socket(held.socket.release(error));
    if (error) return true;
    auto refused = hand_over_(Proven{std::move(socket), std::move(request), std::move(body),
                                     HandedOn::count(handed_on_)});
    if (!refused) return true;
    held.socket.assign(tcp::v4(), refused->socket.get(), error);
    if (error) return true;
    refused->socket.release();
    return false;
  }

  // Writes `text`, shuts the write side and drains what the peer sends until it closes, within
  // kAnswerDrain and kAnswerDrainCapBytes.
  asio::awaitable<void> answer(Held& held, std::string_view text) {
    held.wait_until(SteadyClock::now() + kAnswerDrain);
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

  // Tells a connection that the server is busy, so that its peer asks again (a browser's
  // preconnected socket among them) instead of meeting a close without a byte: a connection
  // pushed out before its request has come, or a newcomer while every connection open is being
  // served. Written at once, as far as the socket takes it without waiting (all of it, on an
  // empty socket), and what the peer has sent so far is read and dropped, so that the close that
  // follows is an orderly one rather than a reset that could take the answer with it.
  void tell_to_ask_again(int fd) {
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
  BodyBudget& bodies_;
  const std::shared_ptr<HandedOn> handed_on_;
  HandOver hand_over_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::list<std::shared_ptr<Held>> held_;
  // Whether the sweep runs: it does while the front holds connections.
  bool sweeping_ = false;
  std::array<char, kReadBufferBytes> sink_{};
};

PageFront::PageFront(std::string secret, BodyBudget& bodies, std::shared_ptr<HandedOn> handed_on,
                     HandOver hand_over)
    : loop_(std::make_unique<Loop>(std::move(secret), bodies, std::move(handed_on),
                                   std::move(hand_over))) {}
PageFront::~PageFront() = default;

int PageFront::bind() {
  return loop_->bind();
}

void PageFront::start() {
  loop_->start();
}

void PageFront::lead(const std::function<bool()>& enough) {
  loop_->lead(enough);
}

void PageFront::halt() {
  loop_->halt();
}

void PageFront::nudge() {
  loop_->nudge();
}

std::size_t PageFront::held() const {
  return loop_->held();
}

void PageFront::sweep(SteadyClock::time_point as_of) {
  loop_->sweep(as_of);
}

void PageFront::stop() {
  loop_->stop();
}

}  // namespace vexo::desktop
