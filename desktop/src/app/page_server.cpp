#include "app/page_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/page_front.hpp"
#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/files.hpp"

namespace vexo::desktop {
namespace {

// An answer must be taken within this time of its first byte.
constexpr auto kResponseDeadline = std::chrono::seconds(10);
// A serving thread that leads the front and finds a request whole serves it before it leads
// again; should that take longer than this, the front's own thread takes the lead meanwhile. It
// looks at the lead this often while a lead has been left within kLeadWatch.
constexpr auto kLeadTakeover = std::chrono::milliseconds(5);
constexpr auto kLeadWatch = std::chrono::seconds(1);
// How often the peers of the requests that wait are looked at.
constexpr auto kWaitCheckInterval = std::chrono::milliseconds(100);
// A peer that has shut its write side is asked this often whether it still reads.
constexpr auto kPeerProbeInterval = std::chrono::seconds(1);
// How long a look taken now waits for the answer to its question: a peer that has closed its
// connection answers at once, with a reset.
constexpr auto kProbeAnswerWait = std::chrono::milliseconds(50);
// The question: an interim answer, which an HTTP/1.1 client passes over on its way to the final
// one. A peer that has closed its connection answers it with a reset.
constexpr std::string_view kPeerProbe = "HTTP/1.1 100 Continue\r\n\r\n";

// The answer to a request whose handler gave none.
PageAnswer unanswered() {
  return PageAnswer{500, {}, {}, {}};
}

// Writes `bytes` whole to `fd` within `deadline`: false when the connection fails, the deadline
// passes, or `stop_fd` becomes readable (the server stops), where the answer goes out only as far
// as the connection takes it at once.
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

}  // namespace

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

// One request from its handing on to its end. Its stage moves forward only: its handler runs;
// it waits for its answer; its answer is being written; it is over (answered, its peer gone, or
// the server stopped).
struct PageServer::Reply::State {
  enum class Stage { Handling, Waiting, Writing, Done };

  State(std::shared_ptr<PageServer::Hub> owner, files::Fd connection, const PageRequest& request)
      : hub(std::move(owner)),
        socket(std::move(connection)),
        fd(socket.get()),
        look(std::make_shared<PeerLook>(fd, request.minor_version >= 1)),
        head_only(request.method == "HEAD") {}

  const std::shared_ptr<PageServer::Hub> hub;
  std::mutex mutex;
  Stage stage = Stage::Handling;
  // The answer as it goes out, once given.
  std::optional<std::string> written;
  // How it waits, once its handler has said so.
  std::optional<Waiting> waiting;
  files::Fd socket;
  // The connection's number, which the server looks at while the request waits; it is closed
  // only once the stage has moved past Waiting.
  const int fd;
  const std::shared_ptr<PeerLook> look;
  const bool head_only;
  // Its place among the requests that wait, while it is listed there; under the hub's mutex.
  bool listed = false;
  std::list<std::shared_ptr<State>>::iterator place;
};

namespace {

using ReplyState = PageServer::Reply::State;
using Stage = ReplyState::Stage;

// Ends a request's connection; with the state's mutex held.
void close_connection(ReplyState& state) {
  state.look->close();
  if (state.socket) ::shutdown(state.socket.get(), SHUT_RDWR);
  state.socket.reset();
  state.stage = Stage::Done;
}

}  // namespace

// What the serving threads share with the replies, which may outlive the server: the requests
// handed on and waiting for a thread (at most kWaitingConnections), the answers to be written,
// and the requests waiting for their answers, whose peers one thread looks at.
//
// The front's work runs on one thread at a time, the one that leads it: a serving thread with
// nothing else to do, which serves a request it finds whole itself, without a hand-over between
// threads after the request's last byte, and then leads again; else, while every serving thread
// is busy, a thread of the front's own, which queues the requests it finds whole for the serving
// threads and leaves the lead as soon as one of them has nothing to do. While a serving thread
// serves the request it found, nobody leads: should that take longer than kLeadTakeover, an idle
// serving thread is woken to lead, or the front's own thread leads.
class PageServer::Hub : public std::enable_shared_from_this<Hub> {
 public:
  explicit Hub(PageServer::Handler* handler)
      : handler_(handler), stop_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  bool usable() const { return static_cast<bool>(stop_event_); }

  void start(PageFront& front) {
    std::scoped_lock lock(mutex_);
    front_ = &front;
    for (std::size_t i = 0; i < kServingThreads; ++i) {
      threads_.emplace_back([this] { serve_all(); });
    }
    threads_.emplace_back([this] { lead_while_busy(); });
    threads_.emplace_back([this] { watch(); });
  }

  // A request the front found whole: the leading serving thread's own to serve, unless older
  // work waits for a thread; else queued.
  std::optional<Proven> hand_over(Proven connection) {
    if (found_here && !*found_here && queued_.load() == 0) {
      *found_here = std::move(connection);
      return std::nullopt;
    }
    return offer(std::move(connection));
  }

  // Queues `connection` for a thread; gives it back when kWaitingConnections already wait, or
  // once stopped.
  std::optional<Proven> offer(Proven connection) {
    {
      std::scoped_lock lock(mutex_);
      if (closing_ || requests_.size() >= kWaitingConnections) return connection;
      requests_.push_back(std::move(connection));
      ++queued_;
    }
    queued();
    return std::nullopt;
  }

  // An answer given to a request that waits: written by the next free serving thread.
  void written_later(const std::shared_ptr<ReplyState>& state) {
    std::unique_lock lock(mutex_);
    leave_waiting(*state);
    if (!closing_) {
      writes_.push_back(state);
      ++queued_;
      lock.unlock();
      queued();
      return;
    }
    lock.unlock();
    // Stopped: as far as the connection takes it at once.
    std::scoped_lock state_lock(state->mutex);
    write_at_once(*state, *state->written);
  }

  // Ends the serving: the threads end, the requests that wait are answered their answers for a
  // stop, the answers not yet written go out as far as their connections take them at once, and
  // the requests not yet served close unserved.
  void stop() {
    std::list<std::thread> threads;
    PageFront* front = nullptr;
    {
      std::scoped_lock lock(mutex_);
      closing_ = true;
      threads.swap(threads_);
      front = front_;
    }
    if (stop_event_) {
      std::uint64_t one = 1;
      (void)!::write(stop_event_.get(), &one, sizeof one);
    }
    if (front) front->halt();
    work_.notify_all();
    lead_.notify_all();
    watching_.notify_all();
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
    std::list<std::shared_ptr<ReplyState>> waiting;
    std::deque<std::shared_ptr<ReplyState>> writes;
    std::deque<Proven> requests;
    {
      std::scoped_lock lock(mutex_);
      for (const auto& state : waiting_) state->listed = false;
      waiting.swap(waiting_);
      writes.swap(writes_);
      requests.swap(requests_);
    }
    for (const auto& state : waiting) {
      std::scoped_lock lock(state->mutex);
      if (state->stage == Stage::Waiting) {
        write_at_once(*state, written_answer(state->waiting->stopping, state->head_only));
      }
    }
    for (const auto& state : writes) {
      std::scoped_lock lock(state->mutex);
      if (state->stage == Stage::Writing) write_at_once(*state, *state->written);
    }
  }

 private:
  // A serving thread: answers to write first, then requests waiting for a thread; with neither,
  // it leads the front while no other thread does, and waits otherwise.
  void serve_all() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (closing_) return;
      if (!writes_.empty()) {
        auto write = std::move(writes_.front());
        writes_.pop_front();
        --queued_;
        led(lock);
        write_out(*write);
        lock.lock();
        continue;
      }
      if (!requests_.empty()) {
        auto request = std::move(requests_.front());
        requests_.pop_front();
        --queued_;
        led(lock);
        serve(std::move(request));
        lock.lock();
        continue;
      }
      if (!leading_) {
        leading_ = true;
        lock.unlock();
        std::optional<Proven> found;
        found_here = &found;
        // It leads until it finds a request whole, or work is queued that no other serving
        // thread is free to do.
        front_->lead([this, &found] {
          return found.has_value() || (queued_.load() > 0 && idle_.load() == 0);
        });
        found_here = nullptr;
        lock.lock();
        leading_ = false;
        if (!found) continue;
        // It serves the request it found and leads again, handing the lead to nobody meanwhile:
        // a quick answer costs no thread a wake. Should the serving take longer than
        // kLeadTakeover, the front's own thread takes the lead.
        lead_left_at_ = SteadyClock::now();
        const bool tell = !lead_watched_;
        lead_watched_ = true;
        lock.unlock();
        if (tell) lead_.notify_one();
        serve(std::move(*found));
        lock.lock();
        continue;
      }
      ++idle_;
      work_.wait(lock);
      --idle_;
    }
  }

  // The front's own thread: it leads while every serving thread is busy. While a serving thread
  // that left the lead to serve a request it found has served it longer than kLeadTakeover, it
  // wakes an idle serving thread to lead, or leads itself where none is idle. It looks at the
  // lead every kLeadTakeover while a lead has been left within kLeadWatch, and otherwise sleeps
  // until told.
  void lead_while_busy() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (closing_) return;
      const auto now = SteadyClock::now();
      if (!leading_ && idle_ == 0) {
        leading_ = true;
        lock.unlock();
        front_->lead([this] { return idle_.load() > 0; });
        lock.lock();
        leading_ = false;
        led(lock);
        lock.lock();
        continue;
      }
      if (!leading_ && lead_watched_ && now - lead_left_at_ >= kLeadTakeover) work_.notify_one();
      if (lead_watched_ && now - lead_left_at_ > kLeadWatch) lead_watched_ = false;
      if (lead_watched_) {
        lead_.wait_for(lock, kLeadTakeover);
      } else {
        lead_.wait(lock);
      }
    }
  }

  // Work was queued, once the lock is let go: an idle serving thread is woken for it, or where
  // none is, the thread that leads looks again, and if it is a serving thread, leaves the lead to
  // do the work.
  void queued() {
    if (idle_.load() > 0) {
      work_.notify_one();
    } else if (front_) {
      front_->nudge();
    }
  }

  // While no thread leads the front, one is woken to: an idle serving thread, else the front's
  // own. Chosen with the mutex held, and woken once it is let go, so that the thread woken does
  // not wait for it.
  enum class Leader { Led, Serving, Own };
  Leader next_leader() const {
    if (leading_ || closing_) return Leader::Led;
    return idle_ > 0 ? Leader::Serving : Leader::Own;
  }
  void led(std::unique_lock<std::mutex>& lock) {
    const auto next = next_leader();
    lock.unlock();
    if (next == Leader::Serving) work_.notify_one();
    if (next == Leader::Own) lead_.notify_one();
  }

  void serve(Proven connection) {
    auto state = std::make_shared<ReplyState>(shared_from_this(), std::move(connection.socket),
                                              connection.request);
    PageServer::Reply reply(state);
    try {
      (*handler_)(connection.request, reply);
    } catch (const std::exception&) {
      // A handler that fails before it has answered is answered as one that gave nothing.
    }
    // The body is the handler's no more: its share of the budget goes with it.
    connection = Proven{};
    {
      std::unique_lock lock(mutex_);
      std::scoped_lock state_lock(state->mutex);
      if (!state->written && state->waiting && !closing_) {
        state->stage = Stage::Waiting;
        state->place = waiting_.insert(waiting_.end(), state);
        state->listed = true;
        watching_.notify_one();
        return;
      }
      if (!state->written) {
        state->written = written_answer(
            closing_ && state->waiting ? state->waiting->stopping : unanswered(), state->head_only);
      }
      state->stage = Stage::Writing;
    }
    write_out(*state);
  }

  // Writes the answer of a request whose stage is Writing, within kResponseDeadline of its
  // first byte, and ends its connection.
  void write_out(ReplyState& state) {
    std::scoped_lock lock(state.mutex);
    if (state.stage != Stage::Writing) return;
    // The answer begins: no question of a look may come between its bytes.
    state.look->close();
    (void)send_all(state.socket.get(), stop_event_.get(), *state.written,
                   SteadyClock::now() + kResponseDeadline);
    close_connection(state);
  }

  // With the state's mutex held.
  static void write_at_once(ReplyState& state, std::string_view bytes) {
    state.look->close();
    if (state.socket) {
      (void)::send(state.socket.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    close_connection(state);
  }

  // With the mutex held: `state` no longer waits, if it did.
  void leave_waiting(ReplyState& state) {
    if (!state.listed) return;
    waiting_.erase(state.place);
    state.listed = false;
  }

  // Looks at the peers of the requests that wait, every kWaitCheckInterval while any does, and
  // ends those whose peers have gone.
  void watch() {
    std::vector<std::shared_ptr<ReplyState>> looked;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        watching_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
        if (closing_) return;
        looked.assign(waiting_.begin(), waiting_.end());
      }
      if (looked.empty()) continue;
      // One look at them all; only those whose connections have news are looked at further.
      fds.clear();
      for (const auto& state : looked) fds.push_back({state->fd, POLLRDHUP, 0});
      if (::poll(fds.data(), fds.size(), 0) > 0) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (fds[i].revents != 0) end_if_gone(looked[i]);
        }
      }
      looked.clear();
      std::unique_lock lock(mutex_);
      watching_.wait_for(lock, kWaitCheckInterval, [this] { return closing_; });
    }
  }

  void end_if_gone(const std::shared_ptr<ReplyState>& state) {
    std::function<void()> gone;
    {
      std::scoped_lock lock(state->mutex);
      if (state->stage != Stage::Waiting) return;
      const auto half_closed =
          state->waiting->for_person ? PeerLook::HalfClosed::Gone : PeerLook::HalfClosed::Stays;
      if (!state->look->gone(half_closed, false)) return;
      close_connection(*state);
      gone = std::move(state->waiting->gone);
    }
    {
      std::scoped_lock lock(mutex_);
      leave_waiting(*state);
    }
    if (gone) gone();
  }

  // Where a serving thread that leads the front keeps the request it finds whole.
  static inline thread_local std::optional<Proven>* found_here = nullptr;

  PageServer::Handler* handler_;
  // Written once when stopping: it ends the writes under way.
  files::Fd stop_event_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable lead_;
  std::condition_variable watching_;
  bool closing_ = false;
  PageFront* front_ = nullptr;
  // Whether a thread leads the front, and how many serving threads wait with nothing to do.
  bool leading_ = false;
  std::atomic<std::size_t> idle_ = 0;
  // The requests and answers queued for a thread, as a look without the lock sees them.
  std::atomic<std::size_t> queued_ = 0;
  // When a serving thread last left the lead to serve a request it found, and whether the front's
  // own thread looks at the lead for that.
  SteadyClock::time_point lead_left_at_;
  bool lead_watched_ = false;
  std::deque<Proven> requests_;
  std::deque<std::shared_ptr<ReplyState>> writes_;
  std::list<std::shared_ptr<ReplyState>> waiting_;
  std::list<std::thread> threads_;
};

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
  static constexpr std::array<std::size_t, 2> kAtMost = {kSetAsideWaitsAtMost, kRunningCallsAtMost};
  std::mutex mutex_;
  bool closed_ = false;
  std::array<std::size_t, 2> taken_{};
};

class PageServer::Parts {
 public:
  explicit Parts(std::string secret)
      : hub_(std::make_shared<Hub>(&handler_)),
        front_(std::move(secret), bodies_,
               [this](Proven connection) { return hub_->hand_over(std::move(connection)); }) {}

  Handler handler_ = [](const PageRequest&, Reply&) {};
  std::atomic<bool> stopping_ = false;
  std::shared_ptr<Places> places_ = std::make_shared<Places>();
  BodyBudget bodies_;
  std::shared_ptr<Hub> hub_;
  PageFront front_;
  bool started_ = false;
};

PageServer::PageServer(std::string secret) : parts_(std::make_unique<Parts>(std::move(secret))) {}

PageServer::~PageServer() {
  stop();
}

void PageServer::handle(Handler handler) {
  parts_->handler_ = std::move(handler);
}

int PageServer::bind_loopback() {
  if (!parts_->hub_->usable()) return -1;
  return parts_->front_.bind();
}

void PageServer::start() {
  if (parts_->started_ || parts_->stopping_) return;
  parts_->started_ = true;
  parts_->front_.start();
  parts_->hub_->start(parts_->front_);
}

void PageServer::stop() {
  parts_->stopping_ = true;
  parts_->places_->close();
  // The threads first, the one that leads the front among them; then the front's connections.
  parts_->hub_->stop();
  parts_->front_.stop();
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

void PageServer::Reply::answer(PageAnswer answer) const {
  auto written = written_answer(answer, state_->head_only);
  {
    std::scoped_lock lock(state_->mutex);
    if (state_->written || state_->stage == Stage::Done) return;
    state_->written = std::move(written);
    // Its handler is still running: its serving thread writes it once the handler returns.
    if (state_->stage == Stage::Handling) return;
    state_->stage = Stage::Writing;
  }
  state_->hub->written_later(state_);
}

void PageServer::Reply::wait(Waiting waiting) const {
  std::scoped_lock lock(state_->mutex);
  if (state_->stage == Stage::Handling) state_->waiting = std::move(waiting);
}

std::function<bool()> PageServer::Reply::peer_look() const {
  return [look = state_->look] { return !look->gone(PeerLook::HalfClosed::Gone, true); };
}

}  // namespace vexo::desktop
