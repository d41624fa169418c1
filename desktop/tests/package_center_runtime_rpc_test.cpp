#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "package_center/runtime_control.hpp"
#include "package_center/state.hpp"
#include "package_center_test_support.hpp"
#include "vexo/test_support/serving.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::package_center {
namespace {

using namespace std::chrono_literals;

// A loopback runtime host whose answer to every method is set per test; it keeps what it got.
class RuntimePeer {
 public:
  RuntimePeer() {
    server_.Post(R"(/internal/runtime/rpc/(.+))",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   {
                     std::scoped_lock lock(mutex_);
                     requests_.push_back(req.matches[1].str() + " " +
                                         req.get_header_value("Authorization") + " " + req.body);
                   }
                   if (delay_ > 0ms) std::this_thread::sleep_for(delay_);
                   res.status = status_;
                   res.set_content(body_, content_type_);
                 });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = test_support::serve_in_background(server_);
  }
  ~RuntimePeer() {
    server_.stop();
    thread_.join();
  }
  void answer(int status, std::string body, std::string type = "application/json") {
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(type);
  }
  void delay(std::chrono::milliseconds by) { delay_ = by; }
  RuntimeControl control(std::string token = "secret") const {
    return RuntimeControl{"127.0.0.1:" + std::to_string(port_), std::move(token)};
  }
  std::vector<std::string> requests() {
    std::scoped_lock lock(mutex_);
    return requests_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  int status_ = 200;
  std::string body_ = "{}";
  std::string content_type_ = "application/json";
  std::chrono::milliseconds delay_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

TEST(PackageCenterRuntimeRpc, SendsTheArgumentsWithTheTokenAndReadsTheResult) {
  RuntimePeer peer;
  peer.answer(200, R"({"result":{"loaded":2}})");
  auto reply = runtime_rpc_blocking(peer.control(), "activateManagedExtensions",
                                    json::Value(json::Array{json::Value("a")}), kRuntimeRpcLimits);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(json::write_compact(*reply), R"({"loaded":2})");
  EXPECT_EQ(peer.requests(),
            std::vector<std::string>{R"(activateManagedExtensions Bearer secret {"args":["a"]})"});
}

TEST(PackageCenterRuntimeRpc, AnswersBecomeResultsOrTheirFailureTexts) {
  RuntimePeer peer;
  struct Case {
    int status;
    std::string body;
    std::string type;
    std::string expected;  // the compact result, or the failure text
    bool ok;
  };
  const std::string m = "deactivateManagedExtensions";
  const std::vector<Case> cases{
      {200, "{}", "application/json", "null", true},
      {200, "[1,2]", "application/json", "null", true},
      {201, "{\"result\":true}", "application/json", "true", true},
      {409, R"({"error":{"message":"busy"}})", "application/json",
       "native runtime deactivateManagedExtensions 409 Conflict: busy", false},
      {500, R"({"error":{"message":42}})", "application/json",
       "native runtime deactivateManagedExtensions 500 Internal Server Error: runtime request "
       "failed",
       false},
      {418, R"({})", "application/json",
       "native runtime deactivateManagedExtensions 418: runtime request failed", false},
  };
  for (const auto& c : cases) {
    peer.answer(c.status, c.body, c.type);
    auto reply =
        runtime_rpc_blocking(peer.control(), m, json::Value(json::Array{}), kRuntimeRpcLimits);
    SCOPED_TRACE(c.body);
    if (c.ok) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(json::write_compact(*reply), c.expected);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), c.expected);
    }
  }
}

TEST(PackageCenterRuntimeRpc, BrokenAnswersFailInTheirForms) {
  RuntimePeer peer;
  const std::string m = "runtimeLinks";
  auto call = [&](RuntimeHostLimits limits = kRuntimeRpcLimits) {
    return runtime_rpc_blocking(peer.control(), m, json::Value(json::Array{}), limits);
  };
  peer.answer(502, "<html>bad gateway</html>", "text/html");
  auto html = call();
  ASSERT_FALSE(html.has_value());
  EXPECT_TRUE(html.error().starts_with("native runtime runtimeLinks response was not JSON: "))
      << html.error();

  peer.answer(200, std::string(64, ' ') + "{}");
  auto huge = call({.connect_timeout = 10s, .deadline = 30s, .max_reply_bytes = 16});
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(),
            "native runtime runtimeLinks request failed: the response exceeds 16 bytes");

  peer.answer(200, "{}");
  peer.delay(2s);
  auto hung = call({.connect_timeout = 10s, .deadline = 200ms, .max_reply_bytes = 1024});
  ASSERT_FALSE(hung.has_value());
  EXPECT_TRUE(hung.error().starts_with("native runtime runtimeLinks request failed: "))
      << hung.error();
}

TEST(PackageCenterRuntimeRpc, ARefusedConnectionFailsAsARequest) {
  RuntimeControl control;
  {
    RuntimePeer gone;
    control = gone.control();
  }
  auto reply =
      runtime_rpc_blocking(control, "runtimeLinks", json::Value(json::Array{}), kRuntimeRpcLimits);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().starts_with("native runtime runtimeLinks request failed: "))
      << reply.error();
}

TEST(PackageCenterRuntimeRpc, TheStateCallsOnlyOnceControlIsAttached) {
  test_support::TempDir dir("runtime-rpc");
  auto state = PackageCenterState::new_with_app_data(VexoctlCommand{}, dir.path());
  shell::AsyncRuntime runtime(1, 1);
  auto before = testing::await(
      runtime, runtime_rpc(*state, runtime.blocking(), "runtimeLinks", json::Value(json::Array{})));
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), "native runtime sidecar is not initialized");

  RuntimePeer peer;
  peer.answer(200, R"({"result":"ok"})");
  auto control = peer.control("tok");
  ASSERT_FALSE(state->attach_runtime_control("  ", "tok").has_value());
  ASSERT_TRUE(state->attach_runtime_control(control.address, control.token).has_value());
  auto after = testing::await(
      runtime, runtime_rpc(*state, runtime.blocking(), "runtimeLinks", json::Value(json::Array{})));
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(json::write_compact(*after), R"("ok")");
  EXPECT_EQ(peer.requests(), std::vector<std::string>{R"(runtimeLinks Bearer tok {"args":[]})"});
}

TEST(PackageCenterRuntimeRpc, AStoppedRuntimeHostIsNamedAndNotCalled) {
  test_support::TempDir dir("runtime-rpc");
  auto state = PackageCenterState::new_with_app_data(VexoctlCommand{}, dir.path());
  shell::AsyncRuntime runtime(1, 1);
  RuntimePeer peer;
  peer.answer(200, R"({"result":"ok"})");
  auto control = peer.control("tok");
  std::optional<std::string> stopped;
  ASSERT_TRUE(
      state->attach_runtime_control(control.address, control.token, [&] { return stopped; }));
  auto call = [&] {
    return testing::await(runtime, runtime_rpc(*state, runtime.blocking(), "runtimeLinks",
                                               json::Value(json::Array{})));
  };
  ASSERT_TRUE(call().has_value());
  stopped = "vexo-runtime-host has stopped (signal: 9 (SIGKILL)); restart Vexo to start it again";
  auto after = call();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), *stopped);
  EXPECT_EQ(peer.requests().size(), 1u);
}

}  // namespace
}  // namespace vexo::desktop::package_center
