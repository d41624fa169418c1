/*
 * Sends requests to a runtime host over four separate call paths and compares the failure texts. A
 * table reduces each path to a callable returning a text, so one test can send good and bad tokens
 * down all of them and check the text against the number of requests the peer saw. The other two
 * tests call client functions directly, with a reply above a small cap and with raw replies whose
 * status line has no valid code.
 */
#include "sidecars/runtime_host_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "document_test_app.hpp"
#include "documents/runtime_documents.hpp"
#include "package_center/runtime_control.hpp"
#include "package_center/state.hpp"
#include "presentation/frame_leases.hpp"
#include "sidecars/supervisor.hpp"
#include "vexo/test_support/serving.hpp"

namespace vexo::desktop {
namespace {

using namespace std::chrono_literals;

// A loopback runtime host that answers every request with a null result and counts them.
class CountingPeer {
 public:
  CountingPeer() {
    auto count = [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content(R"({"result":null})", "application/json");
    };
    server_.Get(R"(/.*)", count);
    server_.Post(R"(/.*)", count);
    // Binding comes before the thread starts, so address() has the real port as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = test_support::serve_in_background(server_);
  }
  ~CountingPeer() {
    // Without stop() the join would wait for good. Joining in the destructor's body also ends the
    // handlers' use of requests_, which is declared last and so destroyed first.
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
};

// One road to the runtime host, called with an address and a token: its failure text, or
// empty when it got an answer (whatever the answer said).
using Road = std::function<std::string(const std::string& address, const std::string& token)>;

template <class T>
std::string failure_text(const std::expected<T, std::string>& outcome) {
  return outcome ? std::string() : outcome.error();
}

// The roads that run as tasks read the address and token from the application's sidecars.
template <class Task>
auto on_app(const std::string& address, const std::string& token, Task task) {
  auto sidecars = std::make_shared<SidecarState>(nullptr, "http://127.0.0.1:9/", address, token,
                                                 std::nullopt, std::nullopt, SidecarTimings{});
  document_test::DocumentApp desktop(sidecars, 1);
  auto future = asio::co_spawn(desktop.app->runtime(), task(*desktop.app), asio::use_future);
  // A slow task is recorded as a failure, but get() still blocks until it ends. That keeps desktop
  // alive while the task uses it, and rethrows what the task threw.
  EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
  return future.get();
}

struct RoadRow {
  const char* name;
  Road call;
  std::string refusal;  // the road's text for a token with a line break
};

// The four refusals end in the same sentence about the token. They differ in the prefix that a
// road adds, and shutdown adds none.
std::vector<RoadRow> roads() {
  return {
      {"frame presentation",
       [](const std::string& address, const std::string& token) {
         return failure_text(on_app(address, token, [](shell::App& app) {
           return desktop_runtime_rpc_value(app, "startDisplayFrameLease",
                                            json::Value(json::Array{}));
         }));
       },
       "native runtime startDisplayFrameLease request failed: runtime RPC token cannot contain "
       "a line break"},
      {"package center",
       [](const std::string& address, const std::string& token) {
         return failure_text(package_center::runtime_rpc_blocking(
             package_center::RuntimeControl{address, token}, "runtimeLinks",
             json::Value(json::Array{}), package_center::kRuntimeRpcLimits));
       },
       "native runtime runtimeLinks request failed: runtime RPC token cannot contain a line "
       "break"},
      {"documents",
       [](const std::string& address, const std::string& token) {
         auto reply = on_app(address, token, [](shell::App& app) {
           return post_desktop_document_request(app, "openDocument", json::Object{});
         });
         return reply ? std::string() : reply.error().text();
       },
       "failed to call openDocument: runtime RPC token cannot contain a line break"},
      {"shutdown",
       [](const std::string& address, const std::string& token) {
         return failure_text(
             runtime_http_request(address, token, "GET", "/desktop/v1/documents", ""));
       },
       "runtime RPC token cannot contain a line break"},
  };
}

TEST(RuntimeHostClient, EveryRoadRefusesATokenWithALineBreakAndSendsNothing) {
  CountingPeer peer;
  for (const auto& road : roads()) {
    SCOPED_TRACE(road.name);
    // The same road with a clean token reaches the peer, so that nothing sent below is the
    // refusal's doing.
    const int before = peer.requests();
    EXPECT_EQ(road.call(peer.address(), "tok"), "");
    ASSERT_EQ(peer.requests(), before + 1);
    // In an HTTP head a line break ends the header, so what follows would be read as a new one.
    // The samples hold a lone LF, a lone CR, the pair, and a token that is nothing but a break.
    for (std::string token : {"tok\nX-Injected: 1", "tok\rX-Injected: 1", "tok\r\nX: 1", "\n"}) {
      SCOPED_TRACE(json::write_compact(json::Value(token)));
      EXPECT_EQ(road.call(peer.address(), token), road.refusal);
    }
    // The peer is shared, so counts are relative: the first road goes from 0 to 1 with its good
    // token and must stay at 1 through four refusals; the second starts from 1.
    EXPECT_EQ(peer.requests(), before + 1);
  }
}

TEST(RuntimeHostClient, EachRoadKeepsItsOwnReplyCapText) {
  // A reply past the cap, with the texts of the roads that read through the HTTP client.
  httplib::Server server;
  server.Post(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"padding":"0123456789"})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  auto thread = test_support::serve_in_background(server);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // The reply body is 24 bytes against a cap of 8, and the time limits are wide so that the cap is
  // what fails.
  const RuntimeHostLimits small{.connect_timeout = 10s, .deadline = 30s, .max_reply_bytes = 8};

  auto rpc =
      runtime_rpc_exchange(address, "tok", "runtimeLinks", json::Value(json::Array{}), small);
  ASSERT_FALSE(rpc);
  EXPECT_EQ(rpc.error(),
            "native runtime runtimeLinks request failed: the response exceeds 8 bytes");

  auto posted = post_to_runtime_host(address, "tok", "/desktop/v1/m", "{}", small);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().kind, RuntimeHostFailureKind::ReplyOverCap);
  EXPECT_EQ(posted.error().text, "the reply exceeds 8 bytes");
  server.stop();
  thread.join();
}

// A runtime host that answers one connection with exactly `reply` once the request head has
// come, then closes: replies that a server library would never write.
class OneReplyRuntimeHost {
 public:
  // Members are initialised in declaration order, so the acceptor is listening before the thread
  // uses it. The error_code overloads keep a failed socket call from throwing out of the thread,
  // which would end the process.
  explicit OneReplyRuntimeHost(std::string reply)
      : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}),
        thread_([this, reply = std::move(reply)] {
          asio::error_code error;
          auto connection = acceptor_.accept(error);
          if (error) return;
          asio::streambuf head;
          asio::read_until(connection, head, "\r\n\r\n", error);
          if (!error) asio::write(connection, asio::buffer(reply), error);
        }) {}
  // The join returns after one connection has been served, so a host that nobody calls would block
  // here.
  ~OneReplyRuntimeHost() { thread_.join(); }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(RuntimeHostClient, AReplyWithoutAStatusIsRefused) {
  // The last head has a code that is not all digits: a parser that stopped at the first non-digit
  // would take 20x for 20 and accept it as a number.
  for (std::string head : {"HTTP/1.1", "", " \t ", "HTTP/1.1 \r\nX: 1", "HTTP/1.1 20x OK"}) {
    SCOPED_TRACE(json::write_compact(json::Value(head)));
    // A host serves a single connection, so each head needs a new one. The empty head goes out as
    // two line breaks and the body.
    OneReplyRuntimeHost host(head + "\r\n\r\n{}");
    EXPECT_EQ(failure_text(runtime_http_request(host.address(), "tok", "GET", "/healthz", "")),
              "runtime returned an invalid HTTP status");
  }
}

}  // namespace
}  // namespace vexo::desktop
