#pragma once

// The front of the headless console's page server (page_server.hpp): the work, on one thread
// at a time, that holds every connection, at the cost of a descriptor and no thread, until its
// request has arrived whole, and answers those it refuses itself. It runs on the thread that
// leads it (lead): an idle serving thread, which serves the request it finds whole itself once it
// has handed the lead on, so that no hand-over between threads stands between a request's last
// byte and its handler; else a thread of the server's own. A request's head must arrive within
// kHeadDeadline of the accept and kRequestHeadCapBytes, and is read once, as RFC 9112 reads it
// (http::read_request_head): its lines may end in a line feed alone; a malformed head is a bad
// request (400), a method the server does not know, CONNECT and OPTIONS * are not served (501),
// and a version other than HTTP/1.x is not either (505), whatever the request's address. Then the
// first segment of its target's path must be the run's secret (a target in absolute form has its
// path after the authority), and its body, framed as its head says (a length or chunks), must
// arrive within kBodyDeadline of the head and kRequestBodyCapBytes, a chunked body's size lines
// within kChunkLineCapBytes each and its framing within kChunkFramingCapBytes; otherwise the
// front answers 408, 431, 400, 403, 413 or 501, each with a line that says why. A request that
// its peer cuts short by shutting its sending side is a bad request (400), whatever its address.
// Only then is the request handed on, as the front read it (PageRequest: its method, target,
// fields and body, a chunked body without its framing), so that no serving thread ever waits for
// a peer's bytes nor reads the request again. Bodies held at once are bounded
// (kHeldBodiesCapBytes), and a request past that is answered 503 with a Retry-After. The front
// closes a connection it answers once the peer has closed it, or after a short and bounded drain
// of what the peer still sends.
//
// A deadline is kept by a sweep of every connection each kSweepInterval, which cancels the waits
// that are overdue; what arrived before the cancel counts: a head or a body whose last bytes are
// there when its wait is cancelled is taken, not refused as late.
//
// The front's one bound of load is its connections: at most kHeldConnectionsAtMost at once,
// those it holds and those it has handed on that are still open (HandedOn), and it leaves
// kDescriptorReserve of the process's descriptors to the rest of it (the single-instance
// activation listener above all). Past either bound a newcomer pushes out the oldest connection
// the front holds that is already answered, else the oldest whose request has not arrived, which
// is answered 503 with a Retry-After first, so that neither a crowd of idle peers nor a flood of
// refused requests can freeze later peers out; where the front holds none, every connection
// being handed on, the newcomer is itself told to ask again. A connection whose request comes at
// once is so always served; one that waits before it sends (a browser's preconnected socket) can
// be pushed out by a flood of newer connections within that wait, and is then told to ask again.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/page_request.hpp"
#include "vexo/foundation/files.hpp"

namespace vexo::desktop {

// The bytes of bodies the server holds, against kHeldBodiesCapBytes; any thread.
class BodyBudget {
 public:
  // A share of the budget, given back when it goes.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share();
    // Takes `bytes` more: false, taking nothing, when the budget has no room for them.
    bool grow(std::size_t bytes);

   private:
    friend class BodyBudget;
    explicit Share(BodyBudget* budget) : budget_(budget) {}
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };
  // A share of nothing yet, which must go before the budget does.
  Share share() { return Share(this); }

 private:
  std::atomic<std::size_t> held_ = 0;
};

// The connections the front has handed on that are still open, which count against
// kHeldConnectionsAtMost beside those it holds; any thread. Shared with what holds them, which
// may outlive the front.
class HandedOn {
 public:
  // One connection's count, from its hand-over until it goes.
  class Count {
   public:
    Count() = default;
    Count(Count&& other) noexcept : tally_(std::move(other.tally_)) {}
    Count& operator=(Count&& other) noexcept;
    ~Count();

   private:
    friend class HandedOn;
    explicit Count(std::shared_ptr<HandedOn> tally) : tally_(std::move(tally)) {}
    std::shared_ptr<HandedOn> tally_;
  };
  static Count count(const std::shared_ptr<HandedOn>& tally);
  std::size_t open() const { return open_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> open_ = 0;
};

// A connection whose request carries the secret and has arrived whole, as the front read it,
// with the share of the budget that its body holds and its count among the connections open.
struct Proven {
  files::Fd socket;
  PageRequest request;
  BodyBudget::Share body;
  HandedOn::Count counted;
};

class PageFront {
 public:
  // Takes a proven request, or gives it back once the serving has stopped; on the thread that
  // leads.
  using HandOver = std::function<std::optional<Proven>(Proven)>;
  PageFront(std::string secret, BodyBudget& bodies, std::shared_ptr<HandedOn> handed_on,
            HandOver hand_over);
  // Stops first.
  ~PageFront();
  PageFront(const PageFront&) = delete;
  PageFront& operator=(const PageFront&) = delete;

  // Listens on a free loopback port: the port, or -1.
  int bind();
  // Begins taking connections, on the thread that leads.
  void start();
  // Runs the front's work on the calling thread, one step at a time, until `enough()` says so
  // after a step, or the front is halted. Threads take the lead in turns, one at a time (their
  // caller sees to it); a request found whole is handed over (HandOver) on the thread that leads.
  void lead(const std::function<bool()>& enough);
  // The thread that leads looks again at once whether it has led enough; any thread.
  void nudge();
  // The connections the front holds now; on the thread that leads, within a step.
  std::size_t held() const;
  // The thread that leads returns at once, and no thread leads any more; any thread.
  void halt();
  // The sweep of the deadlines runs as of `as_of` (not waiting for its next tick), after what the
  // thread that leads has to do already; any thread.
  void sweep(std::chrono::steady_clock::time_point as_of);
  // Halts, then closes the listening socket and every connection the front holds; only once no
  // thread leads.
  void stop();

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace vexo::desktop
