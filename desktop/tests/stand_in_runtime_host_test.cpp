// The stand-in runtime host as a run of the desktop leaves it: the folder of its frame leases is
// made under the temporary folder only once a lease needs it, and goes with the host however the
// host ends.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "sidecars/launch_rules.hpp"
#include "sidecars/supervisor.hpp"
#include "sidecars_test_support.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::stand_in_runtime_host_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "stand-in-token";

bool holds_nothing(const fs::path& dir) {
  return fs::directory_iterator(dir) == fs::directory_iterator();
}

// The host with `temporary` as its temporary folder, and standard input as the parent watch.
struct Host {
  explicit Host(const fs::path& temporary) {
    auto addresses = reserve_runtime_port();
    EXPECT_TRUE(addresses);
    address = addresses->loopback_addr;
    Command command((testing::stand_in_resource_dir() / "bin" / "vexo-runtime-host").string());
    command.args = {"http", "--addr", addresses->bind_addr};
    command.set_env("VEXO_RUNTIME_RPC_TOKEN", std::string(kToken));
    command.set_env("TMPDIR", temporary.string());
    command.set_env("VEXO_DESKTOP_PARENT_WATCH", "1");
    command.remove_env("VEXO_STAND_IN_FRAME_DIR");
    command.remove_env("VEXO_RUNTIME_HOST_FAULT");
    command.stdin_mode = Stdio::Pipe;
    command.stdout_mode = Stdio::Null;
    auto spawned = spawn(command);
    EXPECT_TRUE(spawned) << spawned.error();
    if (spawned) child.emplace(std::move(*spawned));
    EXPECT_TRUE(child && wait_for_http_health(address, *child).has_value());
  }
  ~Host() {
    if (child) (void)child->terminate(1s);
  }

  httplib::Result post(const std::string& path, const std::string& body) const {
    auto colon = address.rfind(':');
    httplib::Client client(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
    client.set_read_timeout(30s);
    return client.Post(path, {{"Authorization", fmt::format("Bearer {}", kToken)}}, body,
                       "application/json");
  }

  std::string address;
  std::optional<Child> child;
};

TEST(StandInRuntimeHost, ItsFrameFolderIsMadeForTheFirstLeaseAndGoesWithTheHost) {
  struct Case {
    std::string_view end;
    void (*stop)(Host&);
    int signal;
  };
  const Case cases[] = {
      {"SIGTERM, as a parent-death signal or a stop sends it",
       [](Host& host) { ASSERT_TRUE(host.child->signal(SIGTERM)); }, SIGTERM},
      {"the shutdown request",
       [](Host& host) { ASSERT_TRUE(host.post("/internal/backbone/shutdown", "{}")); }, 0},
      {"the parent's end, seen as the end of standard input",
       [](Host& host) { host.child->stdin_pipe.reset(); }, 0},
  };
  for (const auto& [end, stop, signal] : cases) {
    SCOPED_TRACE(end);
    test_support::TempDir temporary("vexo-stand-in-tmp");
    Host host(temporary.path());
    ASSERT_TRUE(host.child);
    EXPECT_TRUE(holds_nothing(temporary.path())) << "made before any lease";

    auto lease =
        host.post("/internal/runtime/rpc/startDisplayFrameLease", R"({"args":["model-a",1]})");
    ASSERT_TRUE(lease);
    ASSERT_EQ(lease->status, 200) << lease->body;
    auto answer = json::parse(lease->body);
    ASSERT_TRUE(answer && answer->find("result")) << lease->body;
    fs::path frame = answer->find("result")->find("path")->as_string();
    EXPECT_TRUE(fs::is_regular_file(frame));
    EXPECT_EQ(frame.parent_path().parent_path(), temporary.path());
    EXPECT_TRUE(frame.parent_path().filename().string().starts_with("vexo-runtime-frames-"));

    stop(host);
    auto status = host.child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, signal) << status->text();
    EXPECT_TRUE(holds_nothing(temporary.path())) << frame;
  }
}

}  // namespace
}  // namespace vexo::desktop::stand_in_runtime_host_test
