#include "app/page_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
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
#include <variant>
#include <vector>

#include "app/page_connection.hpp"
#include "app/page_front.hpp"
#include "vexo/foundation/clock.hpp"
#include "vexo/foundation/files.hpp"

namespace vexo::desktop {
namespace {

// An answer must be taken within this time of its first byte.
constexpr auto kResponseDeadline = std::chrono::seconds(10);
// A serving thread that finds a request while the front holds no other lends the lead while it
// serves it, and leads again once done; should it take longer than this, the own thread takes the
// lead meanwhile.
constexpr auto kLeadTakeover = std::chrono::milliseconds(1);
// How often the peers of the requests that wait are looked at.
constexpr auto kWaitCheckInterval = std::chrono::milliseconds(100);
// The answer to a request whose handler gave none.
PageAnswer unanswered() {
  return PageAnswer{500, {}, {}, {}};
}

}  // namespace

// One request from its handing on to its end. Its stage: its handler runs (or what goes on with it
// once it has the place it waited for); it waits for its answer (or for a place); its answer is
// being written; it is over (answered, its peer gone, or the server stopped). It moves forward
// only, but for a request that waited for a place, which goes back to Handling once given one.
struct PageServer::Reply::State {
  enum class Stage { Handling, Waiting, Writing, Done };
  // What goes on with a request once it has the place it waited for.
  using GoOn = std::move_only_function<void(Reply&)>;

  State(std::shared_ptr<PageServer::Hub> owner, Proven& connection)
      : hub(std::move(owner)),
        socket(std::move(connection.socket)),
        counted(std::move(connection.counted)),
        fd(socket.get()),
        look(std::make_shared<PeerLook>(fd, connection.request.minor_version >= 1)),
        head_only(connection.request.method == "HEAD") {}

  const std::shared_ptr<PageServer::Hub> hub;
  std::mutex mutex;
  Stage stage = Stage::Handling;
  // The answer as it goes out, once given.
  std::optional<std::string> written;
  // How it waits, once its handler has said so.
  std::optional<Waiting> waiting;
  // The place it waited for, given while its handler still ran: its thread goes on with it once
  // the handler has returned.
  std::optional<GoOn> go_on;
  files::Fd socket;
  HandedOn::Count counted;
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
using GoOn = ReplyState::GoOn;

// Ends a request's connection; with the state's mutex held.
void close_connection(ReplyState& state) {
  state.look->close();
  if (state.socket) ::shutdown(state.socket.get(), SHUT_RDWR);
  state.socket.reset();
  state.counted = HandedOn::Count();
  state.stage = Stage::Done;
}

}  // namespace

// The places taken of each kind, each held from before its call's command runs until that
// command has ended, and the calls waiting for a place of their own, in the order they asked.
// Shared with the places themselves, which may outlive the server.
class PageServer::Places : public std::enable_shared_from_this<Places> {
 public:
  // One place of `kind`: false when all are taken, or once closed. A call's place is never taken
  // past a call that waits for one.
  bool take(PlaceKind kind) {
    std::scoped_lock lock(mutex_);
    return take_locked(kind);
  }

  enum class Asked { Taken, Queued, Closed };
  // A call's place for `state` now (Taken), or `then` queued for the next one given back, after
  // every call queued before it (Queued; `then` is taken).
  Asked take_or_queue(const std::shared_ptr<ReplyState>& state, WithPlace& then) {
    std::scoped_lock lock(mutex_);
    if (closed_) return Asked::Closed;
    if (take_locked(PlaceKind::Call)) return Asked::Taken;
    queued_.push_back(Queued{state, std::move(then)});
    return Asked::Queued;
  }

  // A call's place given back goes to the first call that waits for one and is still there.
  void give_back(PlaceKind kind);

  // The call of `state` no longer waits for a place: its peer has gone.
  void withdraw(const ReplyState* state) {
    std::optional<Queued> gone;
    std::scoped_lock lock(mutex_);
    const auto at =
        std::ranges::find(queued_, state, [](const Queued& q) { return q.state.get(); });
    if (at == queued_.end()) return;
    gone = std::move(*at);
    queued_.erase(at);
  }

  // No place is taken from now on, and no call waits for one.
  void close() {
    std::deque<Queued> dropped;
    std::scoped_lock lock(mutex_);
    closed_ = true;
    dropped.swap(queued_);
  }

 private:
  struct Queued {
    std::shared_ptr<ReplyState> state;
    WithPlace then;
  };

  bool take_locked(PlaceKind kind) {
    const auto at = static_cast<std::size_t>(kind);
    if (closed_ || taken_[at] >= kAtMost[at]) return false;
    if (kind == PlaceKind::Call && !queued_.empty()) return false;
    ++taken_[at];
    return true;
  }

  static constexpr std::array<std::size_t, 2> kAtMost = {kSetAsideWaitsAtMost, kRunningCallsAtMost};
  std::mutex mutex_;
  bool closed_ = false;
  std::array<std::size_t, 2> taken_{};
  std::deque<Queued> queued_;
};

// What the serving threads share with the replies, which may outlive the server: the work queued
// for a thread (requests handed on, answers to write, requests that go on once they have a
// place), the requests waiting for their answers, whose peers one thread looks at, and who leads
// the front.
class PageServer::Hub : public std::enable_shared_from_this<Hub> {
 public:
  explicit Hub(PageServer::Handler* handler)
      : handler_(handler),
        stop_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        own_turn_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        lend_ends_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}

  bool usable() const { return stop_event_ && own_turn_ && lend_ends_; }

  void start(PageFront& front) {
    std::scoped_lock lock(mutex_);
    front_ = &front;
    for (std::size_t i = 0; i < kServingThreads; ++i) {
      threads_.emplace_back([this] { serve_all(); });
    }
    threads_.emplace_back([this] { lead_while_busy(); });
    threads_.emplace_back([this] { watch(); });
  }

  // A request the front found whole, on the thread that leads: the leading serving thread's own
  // to serve, unless work is queued before it; else queued for a serving thread. Given back once
  // stopped.
  std::optional<Proven> hand_over(Proven connection) {
    std::unique_lock lock(mutex_);
    if (closing_) return connection;
    if (found_ && !found_->request && work_.empty()) {
      found_->request = std::move(connection);
      // The hand-over is within the front's step: the connection is still among those it holds.
      found_->others_held = front_->held() - 1;
      return std::nullopt;
    }
    queue(std::move(connection));
    const auto wake = for_work();
    lock.unlock();
    wake_up(wake);
    return std::nullopt;
  }

  // An answer given to a request that waits: written by the next free serving thread.
  void written_later(const std::shared_ptr<ReplyState>& state) {
    std::unique_lock lock(mutex_);
    leave_waiting(*state);
    if (!closing_) {
      queue(Write{state});
      const auto wake = for_work();
      lock.unlock();
      wake_up(wake);
      return;
    }
    lock.unlock();
    // Stopped: as far as the connection takes it at once.
    std::scoped_lock state_lock(state->mutex);
    write_at_once(*state, *state->written);
  }

  // The place that `state` waited for is given: `then` goes on with it on a serving thread, or on
  // the thread of its handler where that has not returned yet. False, leaving `place` and `then`
  // as they were, where the request no longer waits (its peer went, it was answered) or the
  // server stops.
  bool given_place(const std::shared_ptr<ReplyState>& state, WaitPlace& place, WithPlace& then) {
    const auto going_on = [&] {
      return GoOn([place = std::move(place), then = std::move(then)](Reply& reply) mutable {
        then(std::move(place), reply);
      });
    };
    std::unique_lock lock(mutex_);
    std::unique_lock state_lock(state->mutex);
    if (closing_ || state->written) return false;
    if (state->stage == Stage::Handling) {
      state->go_on = going_on();
      return true;
    }
    if (state->stage != Stage::Waiting) return false;
    leave_waiting(*state);
    state->stage = Stage::Handling;
    auto stopping = std::move(state->waiting->stopping);
    state->waiting.reset();
    state_lock.unlock();
    queue(GoOnWith{state, going_on(), std::move(stopping)});
    const auto wake = for_work();
    lock.unlock();
    wake_up(wake);
    return true;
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
    work_ready_.notify_all();
    watching_.notify_all();
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
    std::list<std::shared_ptr<ReplyState>> waiting;
    std::deque<Work> work;
    {
      std::scoped_lock lock(mutex_);
      for (const auto& state : waiting_) state->listed = false;
      waiting.swap(waiting_);
      work.swap(work_);
      queued_ = 0;
    }
    for (const auto& state : waiting) {
      std::scoped_lock lock(state->mutex);
      if (state->stage == Stage::Waiting) {
        write_at_once(*state, written_answer(state->waiting->stopping, state->head_only));
      }
    }
    for (auto& item : work) {
      if (auto* write = std::get_if<Write>(&item)) {
        std::scoped_lock lock(write->state->mutex);
        if (write->state->stage == Stage::Writing) {
          write_at_once(*write->state, *write->state->written);
        }
      } else if (auto* going_on = std::get_if<GoOnWith>(&item)) {
        std::scoped_lock lock(going_on->state->mutex);
        write_at_once(*going_on->state,
                      written_answer(going_on->stopping, going_on->state->head_only));
      }
    }
  }

 private:
  // An answer to write, given while its request waited.
  struct Write {
    std::shared_ptr<ReplyState> state;
  };
  // A request that goes on now that it has the place it waited for; answered `stopping` where
  // the server stops first.
  struct GoOnWith {
    std::shared_ptr<ReplyState> state;
    GoOn next;
    PageAnswer stopping;
  };
  // What a serving thread does: serve a request handed on, write an answer, or go on with a
  // request.
  using Work = std::variant<Proven, Write, GoOnWith>;

  // With the mutex held.
  void queue(Work work) {
    work_.push_back(std::move(work));
    queued_ = work_.size();
  }

  // Who leads the front:
  // - ServingThread: an idle serving thread, which serves what it finds itself;
  // - OwnThread: the own thread, while no serving thread is idle, which queues what it finds;
  // - Passed: let go, the thread that takes it next woken (an idle serving thread, else the own
  //   thread): nobody runs the front for the time that wake takes;
  // - Lent: the serving thread that led serves a request it found while the front held no other,
  //   and leads again once done, without a wake; an idle serving thread may take it meanwhile,
  //   and the own thread takes it once kLeadTakeover has passed (lend_ends_), so that a
  //   newcomer waits for no long handler.
  enum class Lead { ServingThread, OwnThread, Passed, Lent };
  // Whom to wake once the mutex is let go, so that the thread woken does not wait for it.
  enum class Wake { Nobody, ServingThread, OwnThread, Leader };

  // With the mutex held, once work has been queued: an idle serving thread does it; where none
  // is, a serving thread that leads leaves the lead to do it; else the work waits for the first
  // serving thread that is done.
  Wake for_work() const {
    if (idle_ > 0) return Wake::ServingThread;
    return lead_ == Lead::ServingThread ? Wake::Leader : Wake::Nobody;
  }
  // With the mutex held, as the thread that leads lets the lead go: an idle serving thread takes
  // it, else the own thread.
  Wake pass_lead() {
    lead_ = Lead::Passed;
    return idle_ > 0 ? Wake::ServingThread : Wake::OwnThread;
  }
  void wake_up(Wake wake) {
    switch (wake) {
      case Wake::Nobody:
        return;
      case Wake::ServingThread:
        return work_ready_.notify_one();
      case Wake::OwnThread: {
        const std::uint64_t one = 1;
        (void)!::write(own_turn_.get(), &one, sizeof one);
        return;
      }
      case Wake::Leader:
        return front_->nudge();
    }
  }
  // With the mutex held: whether the own thread takes the lead now.
  bool own_thread_takes_lead() const {
    if (lead_ == Lead::Passed) return idle_ == 0;
    return lead_ == Lead::Lent && SteadyClock::now() >= lend_until_;
  }
  // The own thread is told once the lend's time is over (none: the timer is stopped).
  void time_lend(std::optional<std::chrono::nanoseconds> left) {
    itimerspec when{};
    if (left) when.it_value = {0, static_cast<long>(left->count())};
    (void)::timerfd_settime(lend_ends_.get(), 0, &when, nullptr);
  }

  // A serving thread: work queued first; with none, it takes the lead where it has been passed
  // or lent, and waits otherwise.
  void serve_all() {
    std::unique_lock lock(mutex_);
    while (!closing_) {
      if (!work_.empty()) {
        auto work = std::move(work_.front());
        work_.pop_front();
        queued_ = work_.size();
        // A lead passed to this thread, which does the work instead, goes to the own thread
        // where no other serving thread is idle.
        const auto wake = lead_ == Lead::Passed && idle_ == 0 ? Wake::OwnThread : Wake::Nobody;
        lock.unlock();
        wake_up(wake);
        do_work(std::move(work));
        lock.lock();
        continue;
      }
      if (lead_ == Lead::Passed || lead_ == Lead::Lent) {
        lead_as_serving_thread(lock);
        continue;
      }
      ++idle_;
      // The own thread, where it leads, passes the lead to this thread.
      if (lead_ == Lead::OwnThread) front_->nudge();
      work_ready_.wait(lock);
      --idle_;
    }
  }

  // Leads the front until it finds a request whole, or work is queued that no idle serving thread
  // is there to do, and serves what it found: where the front holds other requests or work is
  // queued, it passes the lead first; else it lends it, and leads again once done unless another
  // thread has taken it meanwhile. With the mutex held on entry and on return.
  void lead_as_serving_thread(std::unique_lock<std::mutex>& lock) {
    lead_ = Lead::ServingThread;
    for (;;) {
      Found found;
      found_ = &found;
      lock.unlock();
      // Looked at after each step of the front's, without the mutex.
      front_->lead([this, &found] {
        return found.request || closing_ || (queued_.load() > 0 && idle_.load() == 0);
      });
      lock.lock();
      found_ = nullptr;
      if (!found.request || found.others_held > 0 || !work_.empty() || closing_) {
        const auto wake = pass_lead();
        lock.unlock();
        wake_up(wake);
        if (found.request) serve(std::move(*found.request));
        lock.lock();
        return;
      }
      const auto lend = ++lends_;
      lead_ = Lead::Lent;
      lend_until_ = SteadyClock::now() + kLeadTakeover;
      lock.unlock();
      time_lend(kLeadTakeover);
      serve(std::move(*found.request));
      lock.lock();
      // Taken meanwhile: this thread is a serving thread like the others again.
      if (lead_ != Lead::Lent || lends_ != lend) return;
      lead_ = Lead::ServingThread;
      lock.unlock();
      time_lend(std::nullopt);
      lock.lock();
    }
  }

  // The own thread: it leads while every serving thread is busy, and a lent lead once its time is
  // over, and passes the lead to the first serving thread that is idle.
  void lead_while_busy() {
    std::array<pollfd, 3> told{{{stop_event_.get(), POLLIN, 0},
                                {own_turn_.get(), POLLIN, 0},
                                {lend_ends_.get(), POLLIN, 0}}};
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (closing_) return;
        if (own_thread_takes_lead()) {
          lead_ = Lead::OwnThread;
          lock.unlock();
          front_->lead([this] { return closing_ || idle_.load() > 0; });
          lock.lock();
          const auto wake = pass_lead();
          lock.unlock();
          wake_up(wake);
          continue;
        }
      }
      if (::poll(told.data(), told.size(), -1) < 0 && errno != EINTR) return;
      // What woke it is taken; what it says is looked at under the mutex.
      std::uint64_t count = 0;
      for (const auto& fd : told) {
        if (fd.fd != stop_event_.get() && (fd.revents & POLLIN) != 0) {
          (void)!::read(fd.fd, &count, sizeof count);
        }
      }
    }
  }

  // Runs one step of a request's handling (its handler, or what goes on with it) over its reply.
  static void run_step(const std::shared_ptr<ReplyState>& state, GoOn& step) {
    PageServer::Reply reply(state);
    try {
      step(reply);
    } catch (const std::exception&) {
      // A step that fails before it has answered is answered as one that gave nothing.
    }
  }

  void do_work(Work work) {
    if (auto* request = std::get_if<Proven>(&work)) return serve(std::move(*request));
    if (auto* write = std::get_if<Write>(&work)) return write_out(*write->state);
    auto& going_on = std::get<GoOnWith>(work);
    // A call whose caller has gone while it waited is dropped unrun, and its place goes to the
    // next: what the look cannot tell (an HTTP/1.0 caller that closed) runs.
    if (going_on.state->look->gone(PeerLook::HalfClosed::Stays, true)) {
      {
        std::scoped_lock lock(going_on.state->mutex);
        close_connection(*going_on.state);
      }
      going_on.next = nullptr;
      return;
    }
    run_step(going_on.state, going_on.next);
    going_on.next = nullptr;
    settle(going_on.state);
  }

  void serve(Proven connection) {
    auto state = std::make_shared<ReplyState>(shared_from_this(), connection);
    GoOn handling = [this, &connection](Reply& reply) { (*handler_)(connection.request, reply); };
    run_step(state, handling);
    // The body is the handler's no more: its share of the budget goes with it.
    connection = Proven{};
    settle(state);
  }

  // After a step of a request's handling has returned: the request goes on at once where the
  // place it waited for was given meanwhile; waits where it said so; else its answer (the step's,
  // or 500 where it gave none) is written.
  void settle(const std::shared_ptr<ReplyState>& state) {
    enum class Then { GoOn, Wait, Write };
    for (;;) {
      std::optional<GoOn> next;
      auto then = Then::Write;
      {
        std::scoped_lock lock(mutex_);
        std::scoped_lock state_lock(state->mutex);
        next.swap(state->go_on);
        const bool answered = state->written.has_value();
        if (next && !answered && !closing_) {
          then = Then::GoOn;
          state->waiting.reset();
        } else if (!answered && state->waiting && !closing_) {
          then = Then::Wait;
          state->stage = Stage::Waiting;
          state->place = waiting_.insert(waiting_.end(), state);
          state->listed = true;
          watching_.notify_one();
        } else {
          if (!answered) {
            state->written =
                written_answer(closing_ && state->waiting ? state->waiting->stopping : unanswered(),
                               state->head_only);
          }
          state->stage = Stage::Writing;
        }
      }
      if (then == Then::GoOn) {
        run_step(state, *next);
        continue;
      }
      // Outside the locks: a place that `next` holds is given back.
      next.reset();
      if (then == Then::Write) write_out(*state);
      return;
    }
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
      watching_.wait_for(lock, kWaitCheckInterval, [this] { return closing_.load(); });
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

  PageServer::Handler* handler_;
  // Written once when stopping: it ends the writes under way.
  files::Fd stop_event_;
  std::mutex mutex_;
  // Idle serving threads wait here for work or a lead passed to them; the watcher for requests
  // that wait.
  std::condition_variable work_ready_;
  std::condition_variable watching_;
  // The own thread waits on these: told of a lead passed while no serving thread is idle, and of
  // the end of a lend's time.
  files::Fd own_turn_;
  files::Fd lend_ends_;
  // Changed under the mutex; looked at without it by the thread that leads, after each step.
  std::atomic<bool> closing_ = false;
  PageFront* front_ = nullptr;
  Lead lead_ = Lead::Passed;
  // The lends made so far, and until when the latest may last.
  std::uint64_t lends_ = 0;
  SteadyClock::time_point lend_until_;
  std::atomic<std::size_t> idle_ = 0;
  std::atomic<std::size_t> queued_ = 0;
  // What the serving thread that leads finds: a request whole, and how many other connections the
  // front held as it found it. Set and read only by that thread, while it leads.
  struct Found {
    std::optional<Proven> request;
    std::size_t others_held = 0;
  };
  Found* found_ = nullptr;
  std::deque<Work> work_;
  std::list<std::shared_ptr<ReplyState>> waiting_;
  std::list<std::thread> threads_;
};

void PageServer::Places::give_back(PlaceKind kind) {
  for (;;) {
    std::optional<Queued> next;
    {
      std::scoped_lock lock(mutex_);
      if (kind != PlaceKind::Call || closed_ || queued_.empty()) {
        --taken_[static_cast<std::size_t>(kind)];
        return;
      }
      next = std::move(queued_.front());
      queued_.pop_front();
    }
    WaitPlace place(shared_from_this(), PlaceKind::Call);
    if (next->state->hub->given_place(next->state, place, next->then)) return;
    // Not taken: the place is still this one, for the next call.
    place.places_ = nullptr;
  }
}

class PageServer::Parts {
 public:
  explicit Parts(std::string secret)
      : hub_(std::make_shared<Hub>(&handler_)),
        front_(std::move(secret), bodies_, handed_on_,
               [this](Proven connection) { return hub_->hand_over(std::move(connection)); }) {}

  Handler handler_ = [](const PageRequest&, Reply&) {};
  std::atomic<bool> stopping_ = false;
  std::shared_ptr<Places> places_ = std::make_shared<Places>();
  BodyBudget bodies_;
  std::shared_ptr<HandedOn> handed_on_ = std::make_shared<HandedOn>();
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

void PageServer::with_call_place(const Reply& reply, Waiting waiting, WithPlace then) {
  const auto& places = parts_->places_;
  const auto& state = reply.state_;
  if (parts_->stopping_) return reply.answer(std::move(waiting.stopping));
  switch (places->take_or_queue(state, then)) {
    case Places::Asked::Taken:
      return then(WaitPlace(places, PlaceKind::Call), reply);
    case Places::Asked::Closed:
      return reply.answer(std::move(waiting.stopping));
    case Places::Asked::Queued:
      break;
  }
  // A call whose peer goes is withdrawn from those waiting for a place.
  waiting.gone = [places = std::weak_ptr<Places>(places), queued = state.get(),
                  gone = std::move(waiting.gone)] {
    if (auto held = places.lock()) held->withdraw(queued);
    if (gone) gone();
  };
  reply.wait(std::move(waiting));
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
