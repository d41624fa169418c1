// The stand-in runtime host as a run of the desktop leaves it: the folder of its frame leases is
// made under the temporary folder only once a lease needs it, and goes with the host however the
// host ends; a stopped lease's files go with the lease, and a lease whose folder cannot be made
// is refused.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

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

  // The answer to a start or stop of the model's region.
  httplib::Result lease(std::string_view method, std::string_view model, int region) const {
    return post(fmt::format("/internal/runtime/rpc/{}", method),
                fmt::format(R"({{"args":["{}",{}]}})", model, region));
  }

  std::string address;
  std::optional<Child> child;
};

// The frame file a started lease names.
fs::path frame_of(const httplib::Result& lease) {
  if (!lease || lease->status != 200) return {};
  auto answer = json::parse(lease->body);
  const auto* result = answer ? answer->find("result") : nullptr;
  const auto* path = result ? result->find("path") : nullptr;
  return path && path->is_string() ? fs::path(path->as_string()) : fs::path();
}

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

    auto lease = host.lease("startDisplayFrameLease", "model-a", 1);
    ASSERT_TRUE(lease);
    ASSERT_EQ(lease->status, 200) << lease->body;
    fs::path frame = frame_of(lease);
    ASSERT_FALSE(frame.empty()) << lease->body;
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

// A stop ends the region's lease with its files, every start's since the last stop; another
// region's file stays, and so does the file of a stop the host refused.
TEST(StandInRuntimeHost, AStoppedLeaseTakesItsFramesWithIt) {
  test_support::TempDir temporary("vexo-stand-in-tmp");
  Host host(temporary.path());
  ASSERT_TRUE(host.child);
  auto first = frame_of(host.lease("startDisplayFrameLease", "model-a", 1));
  auto second = frame_of(host.lease("startDisplayFrameLease", "model-a", 1));
  auto other_region = frame_of(host.lease("startDisplayFrameLease", "model-a", 2));
  auto refused = frame_of(host.lease("startDisplayFrameLease", "refuse-stop-b", 1));
  for (const auto& frame : {first, second, other_region, refused}) {
    ASSERT_TRUE(fs::is_regular_file(frame)) << frame;
  }

  auto stop = host.lease("stopDisplayFrameLease", "model-a", 1);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200) << stop->body;
  EXPECT_EQ(stop->body, R"({"result":null})");
  EXPECT_FALSE(fs::exists(first)) << first;
  EXPECT_FALSE(fs::exists(second)) << second;
  EXPECT_TRUE(fs::is_regular_file(other_region)) << other_region;

  auto refusal = host.lease("stopDisplayFrameLease", "refuse-stop-b", 1);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 500) << refusal->body;
  EXPECT_TRUE(fs::is_regular_file(refused)) << refused;
  // A stop of a region with no lease, or one stopped already, is answered as any other.
  for (int region : {1, 3}) {
    auto again = host.lease("stopDisplayFrameLease", "model-a", region);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200) << again->body;
  }
}

// The lease files' folder cannot be made (the temporary folder is a regular file, which stops
// root too): the start is answered with the protocol's error and nothing is made anywhere, least
// of all in the root directory, where an empty folder name would put "/lease-1.frame".
TEST(StandInRuntimeHost, ALeaseWhoseFolderCannotBeMadeIsRefused) {
  test_support::TempDir temporary("vexo-stand-in-tmp");
  const auto not_a_folder = temporary.path() / "a-file";
  { std::ofstream(not_a_folder) << "not a folder\n"; }
  auto frames_in_root = [] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/")) {
      auto name = entry.path().filename().string();
      if (name.starts_with("lease-") && name.ends_with(".frame")) found.push_back(name);
    }
    return found;
  };
  const auto before = frames_in_root();
  Host host(not_a_folder);
  ASSERT_TRUE(host.child);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto lease = host.lease("startDisplayFrameLease", "model-a", 1);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->status, 500) << lease->body;
    auto answer = json::parse(lease->body);
    ASSERT_TRUE(answer) << lease->body;
    EXPECT_EQ(answer->find("result"), nullptr) << lease->body;
    const auto* error = answer->find("error");
    const auto* message = error ? error->find("message") : nullptr;
    EXPECT_EQ(message && message->is_string() ? message->as_string() : lease->body,
              "cannot make the frame file: cannot make a folder in " + not_a_folder.string() +
                  ": Not a directory");
  }
  const auto after = frames_in_root();
  EXPECT_EQ(after, before);
  // Made by a host that got it wrong: removed again, so that one failed run leaves no file in
  // the root directory.
  for (const auto& name : after) {
    if (std::ranges::find(before, name) == before.end()) fs::remove(fs::path("/") / name);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(temporary.path()), fs::directory_iterator()), 1);
  // The refusals left the host as it was: it ends as SIGTERM asks.
  ASSERT_TRUE(host.child->signal(SIGTERM));
  auto status = host.child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM) << status->text();
}

}  // namespace
}  // namespace vexo::desktop::stand_in_runtime_host_test
