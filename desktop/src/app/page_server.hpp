#pragma once

// The loopback HTTP server behind the headless console's browser pages (headless_console.hpp).
//
// Every account on the machine can reach 127.0.0.1, and a peer that connects and sends nothing,
// or sends half a request, costs the server whatever it keeps for the connection. So one thread,
// the front (page_front.hpp), holds each connection, at the cost of a descriptor and no thread,
// until its request has arrived whole with the run's secret in its target, and answers the
// requests it refuses itself. Only a whole request goes on, with its bytes, to one of
// kServingThreads threads, which run httplib's parsing and routing over those bytes alone, never
// waiting for the peer; when kWaitingConnections whole requests already wait for a thread, the
// front answers 503 with a Retry-After and the reason instead. Every answer that is not a
// success carries a line that says why: the front's own, and, where a handler or httplib gives
// none, the server's.
//
// A handler whose answer waits on the rest of the desktop (wait_for) takes a place first: one of
// kSetAsideWaitsAtMost for a call that waits for a person (take_wait_place), whose wait leaves
// its serving thread at once, or one of kRunningCallsAtMost for any other call
// (take_call_place), whose wait leaves it after its first look. A handler that finds no place
// refuses its call before it runs. A call whose operation waits for its turn on a queue that bounds
// its own waiting (a store's) trades its place for one of kTurnWaitsAtMost (take_turn_place), or
// is refused by its queue. So the page and quick calls are always served beside any mix of
// waiting, queued and slow calls, and a call that ran keeps its own answer. A thread started in a
// waiting one's place ends once that wait is over. While it waits, the handler's peer is looked
// at (peer_look): one that has closed its connection has gone, and its answer is withheld. The
// place bounds the work, not the callers: its holder keeps it until the call's command has ended,
// whatever the caller does, so callers that leave and come again (a page that reloads, a client
// that retries) cannot pile up commands beyond the bound.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/page_limits.hpp"

namespace vexo::desktop {

class PageServer {
  class Parts;
  class Places;

 public:
  // Serves only requests whose target's path (after its authority, in absolute form) begins
  // with "/<secret>".
  explicit PageServer(std::string secret);
  // Stops first.
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // The routes, whose handlers run on the serving threads; set before start.
  httplib::Server& routes();

  // Listens on a free loopback port: the port, or -1 when nothing can be served.
  int bind_loopback();
  // Begins serving the port that bind_loopback found.
  void start();
  // Closes the listening socket and every connection the front holds, ends the waits of the
  // requests being served, and returns once every thread of the server has ended. Once stopped,
  // the server stays stopped.
  void stop();
  bool stopping() const;

  // What a place is for: a call that waits for a person, another call, or a call waiting for its
  // turn on a queue of its own.
  enum class PlaceKind { Person, Call, Turn };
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
  // One of the kSetAsideWaitsAtMost places of calls that wait for a person, or nullopt when every
  // one is taken or the server is stopping; any thread.
  std::optional<WaitPlace> take_wait_place();
  // One of the kRunningCallsAtMost places of other calls, as take_wait_place.
  std::optional<WaitPlace> take_call_place();
  // One of the kTurnWaitsAtMost places of calls waiting for their turn, as take_wait_place.
  std::optional<WaitPlace> take_turn_place();

  // How a handler's wait (wait_for) ended: its answer is there; the request's peer has gone, and
  // the server writes nothing to it, whatever the handler sets; or the server is stopping.
  enum class WaitEnd { Ready, PeerGone, Stopping };
  // For a route handler whose answer waits on something outside the server, holding a place of
  // `kind` (which it keeps until the call's command has ended, beyond this wait if need be):
  // calls `ready(interval)`, which waits up to `interval` and says whether the answer is there,
  // until it is, the request's peer has gone, or the server stops. For a call that waits for a
  // person, the thread leaves the kServingThreads at once for the whole wait; for another call,
  // an answer there within the first interval is taken on the handler's thread, and past it the
  // thread leaves them. A peer that has only shut its write side over HTTP/1.1 has not
  // gone: its wait goes on and it is answered in full. Over HTTP/1.0, which has no interim
  // answer to tell the two apart, a peer that has shut it has gone where it waits for a person
  // (its clients do not half-close and read on at a prompt); another call goes on and is
  // answered. Only on a serving thread, within a handler.
  WaitEnd wait_for(const std::function<bool(std::chrono::milliseconds interval)>& ready,
                   PlaceKind kind);

  // For a handler whose call waits for a person: a look at its request's peer that any thread
  // may take, now, while the request waits (briefly awaiting an answer to the server's question
  // where it has to ask); true while the peer is there. Once the request is answered or its
  // connection closes, the look says it has gone. Only on a serving thread, within a handler.
  std::function<bool()> peer_look();

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace vexo::desktop
