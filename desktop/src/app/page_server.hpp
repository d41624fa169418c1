#pragma once

// The loopback HTTP server behind the headless console's browser pages (headless_console.hpp).
//
// Every account on the machine can reach 127.0.0.1, and a peer that connects and sends nothing
// costs the server whatever it keeps for the connection. So one thread, the front, holds each
// connection, at the cost of a descriptor and no thread, until its request line and headers
// have arrived: within kHeadDeadline of the accept, or the front answers 408, and within
// kRequestHeadCapBytes, or it answers 431. The first segment of the request's target must be the
// run's secret; the front answers any other 403 itself. Only a request that carries the secret
// goes on, with the bytes read of it, to one of kServingThreads threads, which run httplib's
// parsing and routing over it with a deadline for the rest of the request and a cap on its body;
// when kWaitingConnections already wait for a thread, the front answers 503 with a Retry-After
// and the reason instead. A handler whose answer waits on the rest of the desktop (wait_for)
// gives its place among the serving threads to the next request while it waits, up to
// kSetAsideWaitsAtMost such waits: at once for a wait that holds one of their places
// (take_wait_place, which a handler takes before it starts what will wait for a person), else
// after its first look, when a place is free. A thread started in a waiting one's place ends once
// that wait is over. The front closes a connection it answers once the peer has closed it, or
// after a short and bounded drain of what the peer still sends. Every answer of the front's own
// carries a short text that says why.
//
// The front holds at most kHeldConnectionsAtMost connections and leaves kDescriptorReserve of
// the process's descriptors to the rest of it (the single-instance activation listener above
// all). Past either bound a newcomer pushes out the oldest connection already answered, else the
// oldest whose head has not arrived, which is answered 503 with a Retry-After first, so that
// neither a crowd of idle peers nor a flood of refused requests can freeze later peers out. A
// connection whose head comes at once is so always served; one that waits before it sends its
// head (a browser's preconnected socket) can be pushed out by a flood of newer connections
// within that wait, and is then told to ask again.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vexo::desktop {

inline constexpr std::size_t kServingThreads = 16;
// The requests whose handlers may wait at once for something outside the server (a command
// that waits for a person) without holding one of the kServingThreads.
inline constexpr std::size_t kSetAsideWaitsAtMost = 64;
// Proven requests waiting for a serving thread: enough for a burst of calls that each leave
// their thread at once, and the page's own requests beside them.
inline constexpr std::size_t kWaitingConnections = 128;
inline constexpr std::size_t kHeldConnectionsAtMost = 512;
inline constexpr int kDescriptorReserve = 64;
inline constexpr auto kHeadDeadline = std::chrono::seconds(5);
inline constexpr std::size_t kRequestHeadCapBytes = 32 * 1024;
inline constexpr std::size_t kRequestBodyCapBytes = 1 << 20;

class PageServer {
  class Parts;

 public:
  // Serves only requests whose target begins with "/<secret>".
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

  // One of the kSetAsideWaitsAtMost places of the waits that hold no serving thread, from its
  // taking until it goes.
  class WaitPlace {
   public:
    WaitPlace(WaitPlace&& other) noexcept;
    WaitPlace& operator=(WaitPlace&& other) noexcept;
    ~WaitPlace();

   private:
    friend class PageServer;
    explicit WaitPlace(Parts* parts) : parts_(parts) {}
    Parts* parts_;
  };
  // A place, or nullopt when every one is taken or the server is stopping; any thread. A place
  // must go before the server does.
  std::optional<WaitPlace> take_wait_place();

  // How a handler's wait (wait_for) ended: its answer is there; the request's peer has gone, and
  // the server writes nothing to it, whatever the handler sets; or the server is stopping.
  enum class WaitEnd { Ready, PeerGone, Stopping };
  // For a route handler whose answer waits on something outside the server: calls
  // `ready(interval)`, which waits up to `interval` and says whether the answer is there, until it
  // is, the request's peer has gone, or the server stops. With a place, the thread leaves the
  // kServingThreads at once for the whole wait, so the page and other requests are still served.
  // Without one, an answer there within the first interval is taken on the handler's thread as
  // any request's; past it the thread leaves them if a place is free, and otherwise waits on
  // where it is. A peer that has only shut its write side over HTTP/1.1 has not gone: its wait
  // goes on and it is answered in full. Over HTTP/1.0, which has no interim answer to tell the
  // two apart, a peer that has shut it is taken as gone: its clients do not half-close and read
  // on. Only on a serving thread, within a handler.
  WaitEnd wait_for(const std::function<bool(std::chrono::milliseconds interval)>& ready,
                   std::optional<WaitPlace> place = std::nullopt);

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace vexo::desktop
