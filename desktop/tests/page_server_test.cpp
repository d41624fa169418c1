// The headless console's page server and its front on their own, without the desktop: handlers
// and a hand-over of the test's own, and raw loopback peers that send and read exactly what a
// case needs.

#include "app/page_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/page_front.hpp"
#include "vexo/foundation/clock.hpp"
#include "vexo/test_support/loopback_peer.hpp"
#include "vexo/test_support/processes.hpp"

namespace vexo::desktop {
namespace {

using namespace std::chrono_literals;
using test_support::connect_to;
using test_support::push;
using test_support::ready;
using test_support::receive;
using test_support::Received;
using test_support::status_of;

constexpr std::string_view kPageSecret = "page-secret";

std::string page_request(std::string_view path, std::string_view body = "") {
  return fmt::format("POST /{}/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n{}",
                     kPageSecret, path, body.size(), body);
}

// A page server on a loopback port, with the test's handler.
class ServedPages {
 public:
  explicit ServedPages(PageServer::Handler handler) : server_{std::string(kPageSecret)} {
    server_.handle(std::move(handler));
    port_ = server_.bind_loopback();
    server_.start();
  }
  PageServer& server() { return server_; }
  int port() const { return port_; }

 private:
  PageServer server_;
  int port_ = -1;
};

TEST(PageServer, OnlyTheFirstAnswerOfARequestIsWritten) {
  std::mutex mutex;
  std::condition_variable told;
  std::optional<PageServer::Reply> kept;
  ServedPages pages([&](const PageRequest& request, PageServer::Reply& reply) {
    if (request.path.ends_with("/now")) {
      reply.answer({200, "text/plain", {}, "first"});
      reply.answer({500, "text/plain", {}, "second"});
      return;
    }
    // Answered later, from the test's thread.
    reply.wait({});
    std::scoped_lock lock(mutex);
    kept = reply;
    told.notify_all();
  });
  ASSERT_GT(pages.port(), 0);

  // Twice within the handler.
  auto peer = connect_to(pages.port());
  ASSERT_TRUE(peer);
  push(peer.get(), page_request("now"));
  auto answer = receive(peer.get()).bytes;
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nfirst")) << answer;

  // Twice once the request waits, and once more after its connection has ended.
  peer = connect_to(pages.port());
  ASSERT_TRUE(peer);
  push(peer.get(), page_request("later"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(told.wait_for(lock, 30s, [&] { return kept.has_value(); }));
  }
  kept->answer({200, "text/plain", {}, "first"});
  kept->answer({500, "text/plain", {}, "second"});
  answer = receive(peer.get()).bytes;
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nfirst")) << answer;
  kept->answer({500, "text/plain", {}, "third"});
}

TEST(PageServer, AStopEndsAnAnswerThatWaitsOnAPeerThatReadsNothing) {
  const std::string large(16 << 20, 'x');
  auto pages = std::make_unique<ServedPages>([&](const PageRequest&, PageServer::Reply& reply) {
    reply.answer({200, "text/plain", {}, large});
  });
  ASSERT_GT(pages->port(), 0);
  auto peer = connect_to(pages->port());
  ASSERT_TRUE(peer);
  push(peer.get(), page_request("large"));
  // The answer has begun and fills what the connection takes; the peer reads none of it.
  ASSERT_TRUE(ready(peer.get(), POLLIN, 30s));
  const auto before = test_support::process_cpu();
  pages->server().stop();
  // A write that went on trying until its deadline (10 s after its first byte) would spin on
  // the full connection for those seconds, far more CPU than stopping takes.
  EXPECT_LT(test_support::process_cpu() - before, 1s);
  pages.reset();
}

TEST(PageServer, ADrainAfterARefusalEndsAtItsBoundThoughThePeerGoesOnSending) {
  ServedPages pages([](const PageRequest&, PageServer::Reply& reply) {
    reply.answer({200, {}, {}, {}});
  });
  ASSERT_GT(pages.port(), 0);
  // Refused by the front (no secret), then more than the drain after an answer reads.
  auto peer = connect_to(pages.port(), false);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(ready(peer.get(), POLLOUT, 30s));
  const std::string refused = "GET /elsewhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(push(peer.get(), refused), refused.size());
  // The answer comes, and the end of the front's sending; then the front reads what the peer
  // sends on, up to its bound, and closes: what the peer sends after that is refused.
  const std::string more(64 * 1024, 'x');
  std::string answer;
  std::array<char, 4096> buffer{};
  bool ended = false;
  const auto deadline = SteadyClock::now() + 60s;
  while (!ended && SteadyClock::now() < deadline) {
    const auto sent = ::send(peer.get(), more.data(), more.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ended = sent < 0 && (errno == EPIPE || errno == ECONNRESET);
    if (!ready(peer.get(), POLLIN, 10ms)) continue;
    const auto got = ::recv(peer.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) answer.append(buffer.data(), static_cast<std::size_t>(got));
    ended = ended || (got < 0 && errno == ECONNRESET);
  }
  EXPECT_TRUE(ended) << "the connection was held past the drain's bound";
  EXPECT_EQ(status_of(answer), 403) << answer;
}

// A front on a loopback port, led by a thread of the test's that the test can pause, so that what
// the front does next is only what the test has queued; requests handed over are kept.
class LedFront {
 public:
  LedFront()
      : front_(std::string(kPageSecret), bodies_, std::make_shared<HandedOn>(),
               [this](Proven proven) -> std::optional<Proven> {
                 std::scoped_lock lock(mutex_);
                 handed_.push_back(std::move(proven));
                 changed_.notify_all();
                 return std::nullopt;
               }) {
    port_ = front_.bind();
    front_.start();
    leader_ = std::thread([this] { lead(); });
  }
  ~LedFront() {
    {
      std::scoped_lock lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    front_.halt();
    leader_.join();
    front_.stop();
  }
  int port() const { return port_; }
  PageFront& front() { return front_; }

  // Waits until `count` requests have been handed over.
  bool handed(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return handed_.size() >= count; });
  }
  std::vector<std::string> bodies() {
    std::scoped_lock lock(mutex_);
    std::vector<std::string> bodies;
    for (const auto& proven : handed_) bodies.push_back(proven.request.body);
    return bodies;
  }
  // Returns once the leader has stopped leading, until resume().
  void pause() {
    std::unique_lock lock(mutex_);
    pausing_ = true;
    front_.nudge();
    changed_.wait(lock, [&] { return paused_; });
  }
  void resume() {
    std::scoped_lock lock(mutex_);
    pausing_ = false;
    changed_.notify_all();
  }

 private:
  void lead() {
    std::unique_lock lock(mutex_);
    while (!ending_) {
      lock.unlock();
      front_.lead([this] {
        std::scoped_lock look(mutex_);
        return pausing_ || ending_;
      });
      lock.lock();
      paused_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !pausing_ || ending_; });
      paused_ = false;
    }
  }

  BodyBudget bodies_;
  PageFront front_;
  int port_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Proven> handed_;
  bool pausing_ = false;
  bool paused_ = false;
  bool ending_ = false;
  std::thread leader_;
};

// A request whose last byte is there when the sweep cancels its wait, past its deadline, counts
// as arrived: the sweep is made to come first, after the byte has come and before the front has
// looked at it.
TEST(PageFront, ARequestWhoseLastByteIsThereWhenItsDeadlinePassesIsTaken) {
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"the last byte of a head", page_request("page")},
      {"the last byte of a body", page_request("call", R"({"command":"x"})")},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    LedFront led;
    ASSERT_GT(led.port(), 0);
    auto late = connect_to(led.port());
    ASSERT_TRUE(late);
    ASSERT_EQ(push(late.get(), std::string_view(request).substr(0, request.size() - 1)),
              request.size() - 1);
    // A whole request after it: once it is handed over, the front has read what the first one
    // sent so far, and waits for the rest.
    auto whole = connect_to(led.port());
    ASSERT_TRUE(whole);
    ASSERT_EQ(push(whole.get(), page_request("other")), page_request("other").size());
    ASSERT_TRUE(led.handed(1));

    led.pause();
    led.front().sweep(SteadyClock::now() + 1h);
    ASSERT_EQ(push(late.get(), std::string_view(request).substr(request.size() - 1)), 1u);
    const int fd = late.get();
    const auto deadline = SteadyClock::now() + 30s;
    while (test_support::unread_at_server(std::span<const int>(&fd, 1)).front() == 0 &&
           SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    led.resume();

    ASSERT_TRUE(led.handed(2)) << receive(late.get(), 1s).bytes;
    EXPECT_EQ(led.bodies().back(), request.substr(request.find("\r\n\r\n") + 4));
    EXPECT_FALSE(ready(late.get(), POLLIN, 0ms)) << receive(late.get(), 1s).bytes;
  }
}

}  // namespace
}  // namespace vexo::desktop
