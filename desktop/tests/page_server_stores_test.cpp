// The page server and the local stores together: the desktop's own commands on the headless
// console backend, called over loopback sockets as a browser or a script calls them. However
// many calls wait for one store's turn, the calls of the other stores, the other commands and
// the page are served beside them, and a store's calls beyond what its queue holds are refused
// before they run.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/headless_console.hpp"
#include "app/page_limits.hpp"
#include "documents/recovery_journal.hpp"
#include "headless_app.hpp"
#include "package_center/state.hpp"
#include "sidecars/supervisor.hpp"
#include "stores/conversations.hpp"
#include "stores/preferences.hpp"
#include "support/store_turns.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/test_support/loopback_peer.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "windows/window_registry.hpp"
#include "windows/workbench_gate.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::connect_to;
using test_support::push;
using test_support::read_by_server;
using test_support::ready;
using test_support::receive;
using test_support::status_of;

constexpr std::string_view kNodeUrl = "http://127.0.0.1:4815";
constexpr std::string_view kBrowser = "(in a browser: http://127.0.0.1:";

// The desktop with its stores on the headless console backend: the workbench window "main",
// whose page the node facade would serve (nothing listens there: no request is made), and its
// data directory in a temporary folder.
class StoresOverThePageServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto builder = testing::desktop_builder();
    builder.backend = std::make_unique<HeadlessConsoleBackend>(
        [this](std::string_view line) {
          std::scoped_lock lock(mutex_);
          lines_.emplace_back(line);
          reported_.notify_all();
        },
        ConsoleAnswers{});
    auto running = std::make_shared<std::promise<void>>();
    auto started = running->get_future();
    builder.setup = [running](shell::App&) -> shell::Status {
      running->set_value();
      return {};
    };
    app_.emplace(shell::App::build(std::move(builder)));
    app_->manage(std::make_shared<DesktopWindows>());
    app_->manage(package_center::PackageCenterState::new_with_app_data({}, data()));
    install_workbench_page_gate(*app_);
    app_->manage(std::make_shared<SidecarState>(nullptr, std::string(kNodeUrl), "", "",
                                                std::nullopt, std::nullopt, SidecarTimings{}));
    main_ = std::thread([this] { (void)app_->run(); });
    ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
    // The window's own call opens it, as the desktop's setup does.
    shell::IpcCall call;
    call.command = "new_desktop_window";
    call.arguments = json::Value(json::Object{});
    call.window_label = "main";
    call.webview_label = "main";
    call.origin = shell::PageOrigin::remote_page(std::string(kNodeUrl) + "/index.html");
    call.responder = std::make_shared<shell::Responder>([](bool, std::string) {});
    app_->handle_ipc(std::move(call));

    const auto line = wait_for_line("window opened: main ");
    const auto at = line.find(kBrowser);
    ASSERT_NE(at, std::string::npos) << line;
    const auto rest = line.substr(at + kBrowser.size());
    port_ = std::stoi(rest);
    // "/<secret>/main/)"
    page_ = rest.substr(rest.find('/'));
    page_.pop_back();
  }
  void TearDown() override {
    if (app_) app_->exit(0);
    if (main_.joinable()) main_.join();
  }

  fs::path data() const { return temp_.path() / "com.vexo.desktop"; }

  std::string wait_for_line(std::string_view text) {
    std::unique_lock lock(mutex_);
    std::string found;
    reported_.wait_for(lock, 30s, [&] {
      for (const auto& line : lines_) {
        if (line.contains(text)) found = line;
      }
      return !found.empty();
    });
    return found;
  }

  // A request as a client sends it over `version`.
  std::string request(std::string_view method, std::string_view target, std::string_view body,
                      std::string_view version) const {
    return fmt::format("{} {} {}\r\nHost: 127.0.0.1:{}\r\n{}Content-Length: {}\r\n\r\n{}", method,
                       target, version, port_,
                       body.empty() ? "" : "Content-Type: application/json\r\n", body.size(), body);
  }
  std::string call(std::string_view command, std::string_view args,
                   std::string_view version = "HTTP/1.1") const {
    return request("POST", page_ + "__vexo/invoke",
                   fmt::format(R"({{"command":"{}","args":{}}})", command, args), version);
  }
  // The answer to `bytes` sent on a connection of their own, once the server has closed it.
  std::string exchange(std::string_view bytes) const {
    auto peer = connect_to(port_);
    EXPECT_TRUE(peer);
    push(peer.get(), bytes);
    return receive(peer.get(), 60s).bytes;
  }

  // Waits until `queue` holds as many calls as it takes, once the server has read each writer's
  // call. A writer answered meanwhile (refused before its turn) ends the wait at once, and says
  // what it was told.
  static ::testing::AssertionResult queue_fills(TurnQueue& queue,
                                                const std::vector<files::Fd>& writers) {
    if (!read_by_server(writers, 120s)) {
      return ::testing::AssertionFailure() << "the writers' calls were not read in";
    }
    const auto deadline = SteadyClock::now() + 120s;
    while (queue.lock().waiting() < kTurnQueueAtMost && SteadyClock::now() < deadline) {
      for (const auto& writer : writers) {
        if (ready(writer.get(), POLLIN, 0ms)) {
          return ::testing::AssertionFailure()
                 << "a writer was answered before its turn: " << receive(writer.get(), 1s).bytes;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    if (queue.lock().waiting() == kTurnQueueAtMost) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << queue.lock().waiting() << " calls wait";
  }

  static std::string put_args(std::string_view id) {
    return fmt::format(R"({{"record":{{"id":"{}","scope":"s","title":"T","updatedAt":3,)"
                       R"("json":"{{}}"}},"expectedRevision":0}})",
                       id);
  }

  test_support::TempDir temp_{"stores-over-pages"};
  testing::DataHomeOverride data_home_{temp_.path()};
  std::mutex mutex_;
  std::condition_variable reported_;
  std::vector<std::string> lines_;
  std::optional<shell::App> app_;
  std::thread main_;
  int port_ = 0;
  std::string page_;
};

// As many writers as one store's queue holds, over HTTP/1.0 and 1.1, each staying for its
// answer, wait for a turn that takes as long as the test holds it. Meanwhile the calls of the
// other stores, a synchronous command, another asynchronous one and the page are answered, and
// one write more is refused before it runs, naming the store. Once the turn is free every write
// waiting is carried out, and the refused one is not.
TEST_F(StoresOverThePageServer, ABacklogOfOneStoreLeavesTheOtherCallsAndThePageServed) {
  const auto store = data() / kConversationStoreDirectory;
  const auto first = exchange(call("put_conversation", put_args("first")));
  ASSERT_EQ(status_of(first), 200) << first;
  ASSERT_TRUE(first.contains(R"({"resolved":true,)")) << first;

  std::vector<files::Fd> writers;
  {
    const auto queue = store_queue(store, kConversationStoreName);
    auto held = queue->lock().try_acquire();
    ASSERT_TRUE(held.owns_lock());
    for (std::size_t i = 0; i < kTurnQueueAtMost; ++i) {
      writers.push_back(connect_to(port_));
      ASSERT_TRUE(writers.back());
      const auto put = call("put_conversation", put_args(fmt::format("w{}", i)),
                            i % 2 == 0 ? "HTTP/1.1" : "HTTP/1.0");
      ASSERT_EQ(push(writers.back().get(), put), put.size());
    }
    ASSERT_TRUE(queue_fills(*queue, writers));

    struct Quick {
      std::string command;
      std::string args;
      std::string answer;
    };
    const std::vector<Quick> quick = {
        {"read_desktop_preferences", "{}", R"({"resolved":true,"value":{"defaultLayers":[]}})"},
        {"read_document_recovery", R"({"key":"doc"})", R"({"resolved":true,"value":[]})"},
        {"latest_code_registry_job", "{}", R"({"resolved":true,"value":null})"},
        {"list_code_publications", "{}", R"({"resolved":true,)"},
    };
    for (std::string_view version : {"HTTP/1.1", "HTTP/1.0"}) {
      for (const auto& [command, args, answer] : quick) {
        SCOPED_TRACE(fmt::format("{} over {}", command, version));
        const auto got = exchange(call(command, args, version));
        EXPECT_EQ(status_of(got), 200) << got;
        EXPECT_TRUE(got.contains("\r\n\r\n" + answer)) << got;
      }
      const auto page = exchange(request("GET", page_, "", version));
      EXPECT_EQ(status_of(page), 200) << page.substr(0, 200);
    }

    const auto refused = exchange(call("put_conversation", put_args("refused")));
    EXPECT_EQ(status_of(refused), 503) << refused;
    EXPECT_TRUE(refused.contains("\r\nRetry-After: 1\r\n")) << refused;
    EXPECT_TRUE(refused.ends_with(
        R"({"resolved":false,"value":"too many calls are waiting for the conversation store; )"
        R"(ask again later"})"))
        << refused;
  }

  for (std::size_t i = 0; i < writers.size(); ++i) {
    const auto answer = receive(writers[i].get(), 60s).bytes;
    EXPECT_EQ(status_of(answer), 200) << i << ": " << answer;
    EXPECT_TRUE(answer.contains(R"({"resolved":true,)")) << i << ": " << answer;
  }
  const auto listed = exchange(call("list_conversations", R"({"scope":"s"})"));
  ASSERT_EQ(status_of(listed), 200) << listed;
  const auto body = json::parse(listed.substr(listed.find("\r\n\r\n") + 4));
  ASSERT_TRUE(body) << listed;
  std::vector<std::string> ids;
  for (const auto& summary : body->find("value")->as_array()) {
    ids.push_back(summary.find("id")->as_string());
  }
  EXPECT_EQ(ids.size(), kTurnQueueAtMost + 1) << listed;
  EXPECT_EQ(std::ranges::count(ids, "first"), 1);
  EXPECT_EQ(std::ranges::count(ids, "refused"), 0);
}

// Every store's queue full at once: as many writers of each as it holds, over HTTP/1.0 and 1.1,
// each staying for its answer. None is refused for another store's backlog: each store refuses
// only one more of its own, naming itself, and the page and a command of none are served beside
// them. Once the turns are free every write waiting is carried out, and no refused one.
TEST_F(StoresOverThePageServer, BacklogsOfEveryStoreLeaveEachStoresCallersTheirTurns) {
  struct Store {
    fs::path directory;
    std::string_view name;
    std::string command;
    // The arguments of writer `i`'s write.
    std::string (*arguments)(std::string_view id);
  };
  const std::vector<Store> stores = {
      {data() / kConversationStoreDirectory, kConversationStoreName, "put_conversation",
       [](std::string_view id) { return put_args(id); }},
      {data() / kPreferencesStoreDirectory, kPreferencesStoreName, "patch_desktop_preferences",
       [](std::string_view) {
         return std::string(R"({"patch":{"kind":"motionMode","value":"quick"}})");
       }},
      {data() / kRecoveryDirectoryName, kRecoveryStoreName, "put_document_recovery",
       [](std::string_view id) {
         return fmt::format(
             R"({{"record":{{"id":"{0}","key":"{0}","json":"{{}}","updatedAt":1}}}})", id);
       }},
  };
  // Each store's first use makes its directory.
  for (const auto& store : stores) {
    const auto first = exchange(call(store.command, store.arguments("first")));
    ASSERT_EQ(status_of(first), 200) << first;
  }
  std::vector<files::Fd> writers;
  {
    std::vector<std::shared_ptr<TurnQueue>> queues;
    std::vector<shell::AsyncLock::Guard> held;
    for (const auto& store : stores) {
      queues.push_back(store_queue(store.directory, store.name));
      held.push_back(queues.back()->lock().try_acquire());
      ASSERT_TRUE(held.back().owns_lock());
    }
    // Every store's writers at once.
    for (std::size_t s = 0; s < stores.size(); ++s) {
      for (std::size_t i = 0; i < kTurnQueueAtMost; ++i) {
        writers.push_back(connect_to(port_));
        ASSERT_TRUE(writers.back());
        // The recovery store keeps at most kRecoveryMaxRecords records: its writers share them.
        const auto id = s == 2 ? fmt::format("r{}", i % 16) : fmt::format("w{}", i);
        const auto put =
            call(stores[s].command, stores[s].arguments(id), i % 2 == 0 ? "HTTP/1.1" : "HTTP/1.0");
        ASSERT_EQ(push(writers.back().get(), put), put.size());
      }
    }
    for (std::size_t s = 0; s < stores.size(); ++s) {
      ASSERT_TRUE(queue_fills(*queues[s], writers)) << queues[s]->what();
    }
    for (const auto& store : stores) {
      SCOPED_TRACE(store.name);
      const auto refused = exchange(call(store.command, store.arguments("refused")));
      EXPECT_EQ(status_of(refused), 503) << refused;
      EXPECT_TRUE(refused.ends_with(fmt::format(
          R"({{"resolved":false,"value":"too many calls are waiting for {}; ask again later"}})",
          store.name)))
          << refused;
    }
    for (std::string_view version : {"HTTP/1.1", "HTTP/1.0"}) {
      SCOPED_TRACE(version);
      const auto sync = exchange(call("latest_code_registry_job", "{}", version));
      EXPECT_EQ(status_of(sync), 200) << sync;
      const auto publications = exchange(call("list_code_publications", "{}", version));
      EXPECT_EQ(status_of(publications), 200) << publications;
      const auto page = exchange(request("GET", page_, "", version));
      EXPECT_EQ(status_of(page), 200) << page.substr(0, 200);
    }
  }
  for (std::size_t i = 0; i < writers.size(); ++i) {
    const auto answer = receive(writers[i].get(), 60s).bytes;
    EXPECT_EQ(status_of(answer), 200) << i << ": " << answer;
    EXPECT_TRUE(answer.contains(R"({"resolved":true,)")) << i << ": " << answer;
  }
  const auto listed = exchange(call("list_conversations", R"({"scope":"s"})"));
  const auto body = json::parse(listed.substr(listed.find("\r\n\r\n") + 4));
  ASSERT_TRUE(body) << listed;
  EXPECT_EQ(body->find("value")->as_array().size(), kTurnQueueAtMost + 1) << listed;
  EXPECT_FALSE(listed.contains(R"("refused")")) << listed;
  const auto recovered = exchange(call("read_document_recovery", R"({"key":"refused"})"));
  EXPECT_TRUE(recovered.ends_with(R"({"resolved":true,"value":[]})")) << recovered;
  const auto kept = exchange(call("read_document_recovery", R"({"key":"r15"})"));
  EXPECT_FALSE(kept.ends_with(R"({"resolved":true,"value":[]})")) << kept;
}

}  // namespace
}  // namespace vexo::desktop
