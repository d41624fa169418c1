#pragma once

// The loopback HTTP server behind the headless console's browser pages (headless_console.hpp).
//
// Every account on the machine can reach 127.0.0.1, and a peer that connects and sends nothing,
// or sends half a request, costs the server whatever it keeps for the connection. So the front
// (page_front.hpp), whose work runs on one thread at a time, holds each connection, at the cost of
// a descriptor and no thread, until its request has arrived whole with the run's secret in its
// target, and answers the requests it refuses itself. It reads each request once, as RFC 9112
// reads it, and hands on that reading (page_request.hpp), with the connection, to one of
// kServingThreads threads, which run the handler over it: nothing parses the request's bytes a
// second time. Requests handed on while every serving thread is busy wait for one in the order
// they came; what bounds them is the front's bound of connections, which counts every connection
// open, and past which the front itself tells a newcomer to ask again. Every answer that is not a
// success carries a line that says why: the front's own, the handler's, or where the handler
// gives none, the server's.
//
// Who runs the front (who leads it) is one of these at each moment, under the hub's mutex: an
// idle serving thread, which serves a request it finds whole itself, without a hand-over between
// threads after the request's last byte; the server's own thread, while every serving thread is
// busy, which queues what it finds for them; nobody, for the moment it takes to wake the thread
// the lead was passed to (an idle serving thread where there is one, else the own thread); or the
// serving thread that found a request while the front held no other, which lends the lead while
// it serves that request and leads again once done, waking nobody, unless another idle serving
// thread takes it meanwhile or the own thread does once kLeadTakeover (1 ms) has passed. Where the
// front holds other requests, the finder passes the lead at once, before it serves.

// A handler answers its request (Reply::answer) at once or later, from any thread. One whose
// answer waits on the rest of the desktop says so (Reply::wait) and returns: its request then
// holds no thread while it waits, only its connection, which the server looks at meanwhile, and
// its answer, once given, is written by a serving thread. A call takes a place before its command
// runs: one of kSetAsideWaitsAtMost for a call that may wait for a person (take_wait_place),
// refused when none is left; or one of kRunningCallsAtMost for any other (with_call_place), for
// which a call that finds every place taken waits, in the order the calls came, holding its
// connection and no thread, and goes on on a serving thread once a place is given back. The
// place bounds the work, not the callers: its holder keeps it until the call's command has ended,
// whatever the caller does, so callers that leave and come again (a page that reloads, a client
// that retries) cannot pile up commands beyond the bound. A call whose operation waits for its
// turn on a queue that bounds its own waiting (support/turns.hpp) gives its place back meanwhile
// and is bounded by its queue alone: no bound that several queues share stands between it and its
// turn. So the page and quick calls are always served beside any mix of waiting, queued and slow
// calls, a burst of calls is answered whole, and a call that ran keeps its own answer.
//
// While a request waits, its peer is looked at: one that has closed its connection has gone, and
// its answer is withheld; a call that waited for a place is withdrawn unrun.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/page_limits.hpp"
#include "app/page_request.hpp"

namespace vexo::desktop {

class PageServer {
  class Parts;
  class Places;
  class Hub;

 public:
  class Reply;
  // Runs on a serving thread for each request that has arrived whole with the secret. It answers
  // through `reply`, which it may keep and answer later from any thread.
  using Handler = std::function<void(const PageRequest& request, Reply& reply)>;

  // Serves only requests whose target's path (after its authority, in absolute form) begins
  // with "/<secret>".
  explicit PageServer(std::string secret);
  // Stops first.
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // The handler of every request; set before start.
  void handle(Handler handler);

  // Listens on a free loopback port: the port, or -1 when nothing can be served.
  int bind_loopback();
  // Begins serving the port that bind_loopback found.
  void start();
  // Closes the listening socket and every connection the front holds, answers the requests
  // that wait with their answers for a stop, and returns once every thread of the server has
  // ended. Once stopped, the server stays stopped.
  void stop();
  bool stopping() const;

  // What a place is for: a call that may wait for a person, or another call.
  enum class PlaceKind { Person, Call };
  // A place among the calls that may run at once, from its taking until it goes; it may outlive
  // the server (a command still running when the desktop stops).
  class WaitPlace {
   public:
    WaitPlace(WaitPlace&& other) noexcept;
    WaitPlace& operator=(WaitPlace&& other) noexcept;
    ~WaitPlace();
    PlaceKind kind() const { return kind_; }

   private:
    friend class PageServer;
    WaitPlace(std::shared_ptr<Places> places, PlaceKind kind);
    void give_back();
    std::shared_ptr<Places> places_;
    PlaceKind kind_;
  };
  // One of the kSetAsideWaitsAtMost places of calls that may wait for a person, or nullopt when
  // every one is taken or the server is stopping; any thread.
  std::optional<WaitPlace> take_wait_place();

  // How a request waits for its answer (Reply::wait).
  struct Waiting {
    // Over HTTP/1.0, which has no interim answer to tell the two apart, a peer that has shut its
    // sending side is taken as gone where the call waits for a person (its clients do not
    // half-close and read on at a prompt); another call goes on and is answered. Over HTTP/1.1 a
    // peer that has only shut its sending side has not gone: it is answered in full.
    bool for_person = false;
    // Called once, from any thread, when the peer has gone before the answer: nothing is written
    // to it from then on.
    std::function<void()> gone;
    // Written, as far as the connection takes it at once, when the server stops first.
    PageAnswer stopping;
  };

  // The answer of one request; a handle that may be copied, kept and used from any thread, and
  // that may outlive the server.
  class Reply {
   public:
    // Gives the answer. Only the first counts; one given after the peer has gone, or once the
    // server has stopped, is dropped.
    void answer(PageAnswer answer) const;
    // Within the handler (or what goes on with it once it has a place): the answer comes later. The
    // request leaves its serving thread when the handler returns, holding only its connection,
    // whose peer the server looks at until the answer is there. A handler that returns neither
    // answering nor waiting is answered 500.
    void wait(Waiting waiting) const;
    // A look at the request's peer that any thread may take, now (briefly awaiting an answer to
    // the server's question where it has to ask): true while the peer is there. Once the
    // request is answered or its connection closes, the look says it has gone.
    std::function<bool()> peer_look() const;

    struct State;

   private:
    friend class PageServer;
    explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // What a call does once it has its place: it answers or waits through the reply, as a handler.
  using WithPlace = std::move_only_function<void(WaitPlace place, const Reply& reply)>;
  // Within a handler: `then` runs with one of the kRunningCallsAtMost places of calls that do not
  // wait for a person. Where one is free, at once, within the handler; else the request waits for
  // one as `waiting` says (holding its connection and no thread), after every call that asked
  // before it, and `then` runs on a serving thread once a place is given back, as a handler runs.
  // Where the peer goes first, `then` never runs (`waiting.gone` is told), and where the server
  // stops first, the request is answered `waiting.stopping`.
  void with_call_place(const Reply& reply, Waiting waiting, WithPlace then);

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace vexo::desktop
