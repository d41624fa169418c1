// The headless backend's browser bridge, in process: a real application on the headless
// console backend, a window "main", and peers that reach the bridge over raw loopback sockets
// the way a browser or another account on the machine would.

#include "app/headless_console.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <new>
#include <random>
#include <thread>

#include "app/command_table.hpp"
#include "app/page_bridge_script.hpp"
#include "app/page_server.hpp"
#include "app/single_instance.hpp"
#include "commands/dispatch.hpp"
#include "context/application_context.hpp"
#include "package_center/pickers.hpp"
#include "package_center/state.hpp"
#include "support/turns.hpp"
#include "vexo/foundation/files.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/test_support/files.hpp"
#include "vexo/test_support/loopback_peer.hpp"
#include "vexo/test_support/processes.hpp"
#include "vexo/test_support/pseudo_terminal.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBrowser = "(in a browser: http://127.0.0.1:";

using test_support::connect_to;
using test_support::drain;
using test_support::push;
using test_support::read_by_server;
using test_support::ready;
using test_support::receive;
using test_support::Received;
using test_support::status_of;

// A GET asked again after each 503's Retry-After, as a browser does, until it is answered
// otherwise or `limit` passes; the last answer.
httplib::Result get_when_served(httplib::Client& client, const std::string& path,
                                std::chrono::seconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    auto answer = client.Get(path);
    if (!answer || answer->status != 503 || SteadyClock::now() >= deadline) return answer;
    auto after = std::chrono::seconds(answer->get_header_value<std::uint64_t>("Retry-After"));
    std::this_thread::sleep_for(std::clamp<std::chrono::seconds>(after, 1s, 5s));
  }
}

// --- The process as the kernel sees it --------------------------------------------------------

// Raises the soft limit of open descriptors to the hard one, in a child whose parent may have
// lowered the limit it inherited.
void raise_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

long status_field(std::string_view name) {
  return static_cast<long>(test_support::status_field(::getpid(), name).value_or(-1));
}
long resident_kib() {
  return status_field("VmRSS");
}
long thread_count() {
  return status_field("Threads");
}
using test_support::process_cpu;
long open_descriptors() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                       std::filesystem::directory_iterator());
}

// A terminal of its own, its line mode and echo turned off: what a test types on the far side,
// the console reads on the near one.
class Terminal {
 public:
  Terminal() {
    EXPECT_TRUE(pty_.opened());
    termios modes{};
    EXPECT_EQ(::tcgetattr(terminal(), &modes), 0);
    modes.c_lflag &= ~(ICANON | ECHO);
    EXPECT_EQ(::tcsetattr(terminal(), TCSANOW, &modes), 0);
  }
  int terminal() const { return pty_.near().get(); }
  void type(std::string_view bytes) { EXPECT_TRUE(pty_.type(bytes)); }
  void hang_up() { pty_.hang_up(); }

 private:
  test_support::PseudoTerminal pty_;
};

// --- The application --------------------------------------------------------------------------

constexpr std::string_view kPickerAsks =
    R"(file dialog: open-folder "Choose package workspace" "": type a path and press Enter)";
constexpr std::string_view kWithdrawn = "withdrawn: its caller has gone";
constexpr std::string_view kTooManyWaitingAnswer =
    R"({"resolved":false,"value":"too many calls are waiting for an answer; ask again later"})";

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = context::build_on_context_thread({});
    ASSERT_TRUE(context) << context.error().text;
    auto backend = std::make_unique<HeadlessConsoleBackend>(
        [this](std::string_view line) {
          std::scoped_lock lock(mutex_);
          lines_.emplace_back(line);
          reported_.notify_all();
        },
        ConsoleAnswers{terminal_.terminal(), ""});
    shell::App::Builder builder;
    builder.backend = std::move(backend);
    builder.context = std::move(*context).into_shell_context();
    builder.invoke_handler = [this](shell::App& app, shell::IpcCall& call) {
      ++commands_run_;
      // Each answer counts once the way in has taken it, and with it given back the call's place.
      call.responder = std::make_shared<shell::Responder>(
          [this, taking = call.responder](bool resolved, std::string json) {
            resolved ? taking->resolve(std::move(json)) : taking->reject(std::move(json));
            std::scoped_lock lock(answered_mutex_);
            ++commands_answered_;
            answered_.notify_all();
          });
      // The Package Center's folder picker is the desktop's own, answered at the terminal.
      if (call.command == "choose_package_center_workspace") return commands::dispatch(app, call);
      // This one stands for a store's write: it waits for its turn on the queue its arguments
      // name, as the stores' calls do, and is answered once it has its turn.
      // And this one for a command that may open a dialog once it has its turn (a document's).
      if (call.command == "put_conversation" || call.command == "save_document_export") {
        if (call.command == "save_document_export" && !shell::admit_wait_for_person(call)) {
          return true;
        }
        auto queue = turn_queue(call.arguments.find("queue")->as_string());
        asio::co_spawn(
            app.runtime(),
            [call = std::move(call), queue]() mutable -> asio::awaitable<void> {
              auto waiting = call_turn(call, std::move(queue));
              auto turn = co_await std::move(waiting);
              if (!turn) co_return call.responder->reject_text(turn.error());
              call.responder->resolve(R"("stored")");
            },
            asio::detached);
        return true;
      }
      {
        // Calls wait here while a test holds them, as behind a slow command.
        std::unique_lock lock(mutex_);
        ++held_;
        gate_.wait(lock, [this] { return gate_open_; });
        --held_;
      }
      // This one stands for a command that waits for a person who never answers.
      if (call.command == "begin_desktop_update") return true;
      // And this one for a command that waits until the test answers it (answer_told).
      if (call.command == "end_desktop_update") {
        std::scoped_lock lock(mutex_);
        told_.push_back(call.responder);
        told_callers_.push_back(call.caller);
        reported_.notify_all();
        return true;
      }
      // A command whose answer is more than a socket takes at once, and which may leave errno
      // at what the call names on the thread that serves it, as its last failed call would.
      if (call.arguments.find("largeAnswer")) {
        call.responder->resolve(large_answer());
        if (const auto* left = call.arguments.find("leaveErrno")) {
          errno = static_cast<int>(left->as_u64());
        }
        return true;
      }
      // Calls that number themselves say in which order their commands ran.
      if (const auto* n = call.arguments.find("n")) {
        std::scoped_lock lock(mutex_);
        ran_.push_back(static_cast<int>(n->as_u64()));
      }
      call.responder->resolve(R"("handled")");
      return true;
    };
    builder.setup = [](shell::App& app) -> shell::Status {
      shell::WindowOptions main;
      main.label = "main";
      return app.create_window(main);
    };
    app_.emplace(shell::App::build(std::move(builder)));
    app_->manage(package_center_);
    main_ = std::thread([this] { app_->run(); });

    auto line = wait_for_line("window opened: main ");
    auto at = line.find(kBrowser);
    ASSERT_NE(at, std::string::npos) << line;
    auto rest = line.substr(at + kBrowser.size());
    port_ = std::stoi(rest);
    // "/<secret>/main/)"
    auto path = rest.substr(rest.find('/'));
    path.pop_back();
    secret_ = path.substr(1, path.find('/', 1) - 1);
    host_ = fmt::format("127.0.0.1:{}", port_);
  }
  void TearDown() override {
    hold_calls(false);
    if (app_) app_->exit(0);
    if (main_.joinable()) main_.join();
  }

  std::string all_lines() {
    std::scoped_lock lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }
  std::size_t count_lines(std::string_view text) {
    std::scoped_lock lock(mutex_);
    return std::ranges::count_if(lines_, [&](const auto& line) { return line.contains(text); });
  }
  // Waits until `count` lines hold `text`.
  bool wait_for_lines(std::string_view text, std::size_t count) {
    std::unique_lock lock(mutex_);
    return reported_.wait_for(lock, 30s, [&] {
      return std::ranges::count_if(lines_, [&](const auto& line) { return line.contains(text); }) >=
             static_cast<std::ptrdiff_t>(count);
    });
  }

  std::string wait_for_line(std::string_view text) {
    std::unique_lock lock(mutex_);
    std::string found;
    reported_.wait_for(lock, 10s, [&] {
      for (auto& line : lines_) {
        if (line.contains(text)) found = line;
      }
      return !found.empty();
    });
    return found;
  }

  // A request for `target` with a Host naming the bridge and `extra` header lines.
  std::string request(std::string_view method, std::string_view target, std::string_view extra = "",
                      std::string_view body = "", std::string_view version = "HTTP/1.1") const {
    return fmt::format("{} {} {}\r\nHost: {}\r\n{}{}\r\n{}", method, target, version, host_, extra,
                       body.empty() ? "" : fmt::format("Content-Length: {}\r\n", body.size()),
                       body);
  }
  // A call of the Package Center's folder picker, which waits for the person at the terminal.
  std::string picker_call(std::string_view version = "HTTP/1.1") const {
    return request("POST", invoke_target(), "Content-Type: application/json\r\n",
                   R"({"command":"choose_package_center_workspace"})", version);
  }
  std::string call_body() const { return R"({"command":"new_desktop_window","args":{}})"; }
  static std::string large_answer() { return '"' + std::string(16 << 20, 'x') + '"'; }
  std::string invoke_target() const { return "/" + secret_ + "/main/__vexo/invoke"; }
  Received exchange_to_end(std::string_view bytes) const {
    auto peer = connect_to(port_);
    EXPECT_TRUE(peer);
    push(peer.get(), bytes);
    return receive(peer.get());
  }
  std::string exchange(std::string_view bytes) const { return exchange_to_end(bytes).bytes; }

  void hold_calls(bool hold) {
    {
      std::scoped_lock lock(mutex_);
      gate_open_ = !hold;
    }
    gate_.notify_all();
  }
  int held() {
    std::scoped_lock lock(mutex_);
    return held_;
  }
  // Waits until every command run so far has answered.
  bool commands_have_answered() {
    std::unique_lock lock(answered_mutex_);
    return answered_.wait_for(lock, 30s,
                              [&] { return commands_answered_ == commands_run_.load(); });
  }
  // Waits until the process has `at_most` threads or fewer; until it has `at_least` or more.
  static bool threads_at_most(long at_most) {
    return threads_come_to([at_most](long count) { return count <= at_most; });
  }
  static bool threads_at_least(long at_least) {
    return threads_come_to([at_least](long count) { return count >= at_least; });
  }
  template <class Enough>
  static bool threads_come_to(Enough enough) {
    const auto deadline = SteadyClock::now() + 30s;
    while (!enough(thread_count()) && SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return enough(thread_count());
  }
  // Waits until `count` calls of end_desktop_update wait for the test's answer.
  bool told_calls_wait(std::size_t count) {
    std::unique_lock lock(mutex_);
    return reported_.wait_for(lock, 30s, [&] { return told_.size() >= count; });
  }
  // Waits until the bridge has seen every caller of a call waiting for the test's answer leave.
  bool told_callers_gone() {
    const auto deadline = SteadyClock::now() + 30s;
    for (;;) {
      {
        std::scoped_lock lock(mutex_);
        if (std::ranges::all_of(told_callers_, [](const auto& caller) { return caller->gone(); })) {
          return true;
        }
      }
      if (SteadyClock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Answers the call that has waited longest for the test's answer.
  void answer_oldest_told(std::string_view json) {
    std::scoped_lock lock(mutex_);
    ASSERT_FALSE(told_.empty());
    told_.front()->resolve(std::string(json));
    told_.erase(told_.begin());
    told_callers_.erase(told_callers_.begin());
  }
  std::vector<int> ran() {
    std::scoped_lock lock(mutex_);
    return ran_;
  }
  // A quick call that records its number `n` as its command runs.
  std::string numbered_call(int n, std::string_view version = "HTTP/1.1") const {
    return request("POST", invoke_target(), "Content-Type: application/json\r\n",
                   fmt::format(R"({{"command":"new_desktop_window","args":{{"n":{}}}}})", n),
                   version);
  }
  void answer_told(std::string_view json) {
    std::scoped_lock lock(mutex_);
    for (auto& responder : told_) responder->resolve(std::string(json));
    told_.clear();
    told_callers_.clear();
  }
  // The folder picker called as the page calls it, answered with `typed` at the terminal once
  // its dialog asks: the body of the call's answer.
  std::string pick_typing(std::string typed) {
    const auto asked = count_lines(kPickerAsks);
    std::thread person([&] {
      ASSERT_TRUE(wait_for_lines(kPickerAsks, asked + 1));
      terminal_.type(typed + "\n");
    });
    httplib::Client browser("127.0.0.1", port_);
    browser.set_read_timeout(60s);
    auto chosen = browser.Post(invoke_target(), R"({"command":"choose_package_center_workspace"})",
                               "application/json");
    person.join();
    return chosen ? chosen->body : "(no answer)";
  }
  // The answer of a call resolved with `path`.
  static std::string resolved_path(const std::filesystem::path& path) {
    return fmt::format(R"({{"resolved":true,"value":{}}})",
                       json::write_compact(json::Value(path.string())));
  }
  // `count` callers that each send `call` and wait for its answer, one after another, each once
  // its command has been reached.
  std::vector<files::Fd> calls_waiting(int count, const std::string& call) {
    std::vector<files::Fd> callers;
    for (int i = 0; i < count; ++i) {
      const int run_before = commands_run_.load();
      auto caller = connect_to(port_);
      EXPECT_TRUE(caller);
      push(caller.get(), call);
      callers.push_back(std::move(caller));
      const auto deadline = SteadyClock::now() + 20s;
      while (commands_run_.load() == run_before && SteadyClock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_GT(commands_run_.load(), run_before) << "call " << i << " did not reach its command";
    }
    return callers;
  }
  std::string told_call() const {
    return request("POST", invoke_target(), "Content-Type: application/json\r\n",
                   R"({"command":"end_desktop_update"})");
  }

  test_support::TempDir data_{"vexo-bridge-data"};
  Terminal terminal_;
  std::shared_ptr<package_center::PackageCenterState> package_center_ =
      package_center::PackageCenterState::new_with_app_data({}, data_.path());
  std::mutex mutex_;
  std::condition_variable reported_;
  std::condition_variable gate_;
  bool gate_open_ = true;
  int held_ = 0;
  std::vector<std::string> lines_;
  std::vector<std::shared_ptr<shell::Responder>> told_;
  std::vector<std::shared_ptr<shell::CallerPresence>> told_callers_;
  std::vector<int> ran_;
  // The queue named `name` of the calls that stand for a store's writes.
  std::shared_ptr<TurnQueue> turn_queue(const std::string& name) {
    return turn_queues_.of(name, "the queue " + name);
  }
  std::string turn_call(std::string_view queue,
                        std::string_view command = "put_conversation") const {
    return request("POST", invoke_target(), "Content-Type: application/json\r\n",
                   fmt::format(R"({{"command":"{}","args":{{"queue":"{}"}}}})", command, queue));
  }

  TurnQueues turn_queues_;
  std::atomic<int> commands_run_ = 0;
  // Answers are counted apart from the rest: the test answers its held calls under mutex_.
  std::mutex answered_mutex_;
  std::condition_variable answered_;
  int commands_answered_ = 0;
  std::optional<shell::App> app_;
  std::thread main_;
  int port_ = 0;
  std::string secret_;
  std::string host_;
};

TEST_F(Bridge, TheAddressCarriesAFreshSecretAndServesThePageAndItsCalls) {
  // At least 128 bits in a URL-safe text, and only in the reported line.
  EXPECT_GE(secret_.size(), 22u);
  EXPECT_TRUE(std::ranges::all_of(secret_, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  })) << secret_;

  httplib::Client browser("127.0.0.1", port_);
  auto page = browser.Get("/" + secret_ + "/main/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(page->body.contains("window.__VEXO_IPC__"));
  EXPECT_FALSE(page->body.contains(secret_)) << "the page finds the secret in its own address";
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
  auto windows = browser.Get("/" + secret_ + "/");
  ASSERT_TRUE(windows);
  EXPECT_TRUE(windows->body.contains(R"(<a href="main/">main</a>)")) << windows->body;
  auto events = browser.Get("/" + secret_ + "/main/__vexo/events?after=0");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->body, R"({"events":[],"next":0})");

  auto called = browser.Post(invoke_target(), call_body(), "application/json");
  ASSERT_TRUE(called);
  EXPECT_EQ(called->body, R"({"resolved":true,"value":"handled"})");
  EXPECT_EQ(commands_run_.load(), 1);

  // What the command left in errno (a failed call's, or a read that a signal cut short) is no
  // failure of the answer's writing, which takes more than one send, nor of its waits.
  for (const int left : {ENOENT, EINTR}) {
    SCOPED_TRACE(fmt::format("errno left at {}", left));
    auto leaving = exchange_to_end(request(
        "POST", invoke_target(), "Content-Type: application/json\r\n",
        fmt::format(
            R"({{"command":"new_desktop_window","args":{{"largeAnswer":true,"leaveErrno":{}}}}})",
            left)));
    EXPECT_EQ(status_of(leaving.bytes), 200) << leaving.bytes.substr(0, 200);
    const auto body = leaving.bytes.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(leaving.bytes.size() - body - 4,
              fmt::format(R"({{"resolved":true,"value":{}}})", large_answer()).size());
    EXPECT_TRUE(leaving.bytes.ends_with("xx\"}"));
    EXPECT_EQ(leaving.end, Received::End::Closed);
  }
}

TEST_F(Bridge, EventsKeepTheirNumbersAsTheOldestAreLetGoAndAPageIsHandedThoseAfterItsLoad) {
  // Twice as many events as a window keeps, and three more.
  const std::size_t emitted = 2 * shell::kHeadlessEventsKept + 3;
  std::promise<void> ran;
  ASSERT_TRUE(app_->run_on_main_thread([&] {
    for (std::size_t i = 0; i < emitted; ++i) {
      EXPECT_TRUE(app_->emit_to("main", "tick", std::to_string(i)));
    }
    ran.set_value();
  }));
  ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);

  httplib::Client browser("127.0.0.1", port_);
  // An answer of the events as "<count> from <the first one's payload>, next <next>".
  const auto events_after = [&](std::string_view after) -> std::string {
    auto answer = browser.Get(fmt::format("/{}/main/__vexo/events?after={}", secret_, after));
    if (!answer) return "no answer";
    if (answer->status != 200) return fmt::format("{} {}", answer->status, answer->body);
    auto value = json::parse(answer->body);
    if (!value || !value->find("events") || !value->find("next")) return answer->body;
    const auto& events = value->find("events")->as_array();
    return fmt::format("{} from {}, next {}", events.size(),
                       events.empty() ? "-" : json::write_compact(events.front().as_array()[1]),
                       json::write_compact(*value->find("next")));
  };
  // Asked from the first: the events still kept, at least as many as the window keeps, each
  // with its own number (the first kept one's payload is its number).
  auto kept = events_after("0");
  std::size_t count = 0, first = 0, next = 0;
  ASSERT_EQ(std::sscanf(kept.c_str(), "%zu from %zu, next %zu", &count, &first, &next), 3) << kept;
  EXPECT_GE(count, shell::kHeadlessEventsKept);
  EXPECT_LT(count, emitted);
  EXPECT_EQ(first + count, emitted);
  EXPECT_EQ(next, emitted);
  EXPECT_EQ(events_after(std::to_string(emitted - 2)),
            fmt::format("2 from {}, next {}", emitted - 2, emitted));
  EXPECT_EQ(events_after(std::to_string(emitted)), fmt::format("0 from -, next {}", emitted));
  EXPECT_EQ(events_after("99999999"), fmt::format("0 from -, next {}", emitted));
  for (std::string_view wrong : {"", "-1", "1x", "x", "18446744073709551616"}) {
    EXPECT_EQ(events_after(wrong), "400 \"after\" is not the number of an event\n") << wrong;
  }

  // A page served now is handed the events after it.
  auto page = browser.Get("/" + secret_ + "/main/");
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->body.contains(fmt::format("window.__VEXO_FIRST_EVENT__ = {};", emitted)));
}

TEST_F(Bridge, AWindowBroughtForwardIsReportedOnceEachTimeWithItsBrowserAddress) {
  const auto on_main_thread = [this](std::function<void()> task) {
    std::promise<void> ran;
    ASSERT_TRUE(app_->run_on_main_thread([&] {
      task();
      ran.set_value();
    }));
    ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  };
  // As a second launch's activation brings it (unminimised, shown, focused), then as an open of
  // a folder that it holds already brings it (unminimised, focused).
  on_main_thread([this] {
    auto main = app_->window("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->unminimize());
    EXPECT_TRUE(main->show());
    EXPECT_TRUE(main->set_focus());
  });
  on_main_thread([this] {
    EXPECT_TRUE(app_->window("main")->unminimize());
    EXPECT_TRUE(app_->window("main")->set_focus());
  });
  // A window brought forward and gone before its report is reported closed only.
  on_main_thread([this] {
    shell::WindowOptions options;
    options.label = "brief";
    ASSERT_TRUE(app_->create_window(options));
    EXPECT_TRUE(app_->window("brief")->set_focus());
    EXPECT_TRUE(app_->window("brief")->destroy());
  });
  // The reports follow the tasks that brought the windows forward.
  on_main_thread([] {});

  const auto shown = fmt::format("window shown: main (in a browser: http://127.0.0.1:{}/{}/main/)",
                                 port_, secret_);
  EXPECT_EQ(count_lines("window shown: "), 2u) << all_lines();
  EXPECT_EQ(count_lines(shown), 2u) << all_lines();
  EXPECT_EQ(count_lines("window closed: brief"), 1u) << all_lines();
}

TEST_F(Bridge, RequestsWithoutTheSecretAreRefusedBeforeAnyCommand) {
  auto wrong = secret_;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  const std::vector<std::string> targets = {
      "/",
      "/main/",
      "/main/__vexo/events",
      "/main/__vexo/invoke",
      "/" + wrong + "/main/__vexo/invoke",
      "/" + secret_.substr(0, secret_.size() - 1) + "/main/__vexo/invoke",
      "/" + secret_ + "x/main/__vexo/invoke",
      "//main/__vexo/invoke",
      "/main/" + secret_ + "/__vexo/invoke",
  };
  for (const auto& target : targets) {
    for (std::string_view method : {"GET", "POST"}) {
      auto answer = exchange(request(method, target, "Content-Type: application/json\r\n",
                                     method == "POST" ? call_body() : ""));
      EXPECT_EQ(status_of(answer), 403) << method << " " << target << "\n" << answer;
    }
  }
  // The right secret with another Host (a name rebound to 127.0.0.1) is refused as well.
  auto rebound =
      fmt::format("GET /{}/main/ HTTP/1.1\r\nHost: vexo.example:{}\r\n\r\n", secret_, port_);
  EXPECT_EQ(status_of(exchange(rebound)), 403);
  EXPECT_EQ(commands_run_.load(), 0);
}

TEST_F(Bridge, HeadsTheFrontRefusesAreAnsweredBeforeTheConnectionCloses) {
  // A request without the secret whose head is `size` bytes long, padded in one header line.
  const auto head_of_size = [this](std::size_t size) {
    auto head = request("GET", "/main/", "X-Padding: \r\n");
    head.insert(head.find("X-Padding: ") + 11, size - head.size(), 'p');
    return head;
  };
  struct Case {
    std::string_view name;
    std::string sent;
    std::string_view status_line;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {"a head at the cap without the secret", head_of_size(kRequestHeadCapBytes),
       "HTTP/1.1 403 Forbidden\r\n", "this address is not this run's"},
      {"a head one byte over the cap", head_of_size(kRequestHeadCapBytes + 1),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", "the request's head is over 32 KiB"},
      // With the secret, but without the blank line that would end it.
      {"a head that misses the deadline",
       fmt::format("GET /{}/main/ HTTP/1.1\r\nHost: {}\r\n", secret_, host_),
       "HTTP/1.1 408 Request Timeout\r\n", "the request's head did not arrive in time"},
  };
  ASSERT_EQ(cases[0].sent.size(), kRequestHeadCapBytes);
  for (const auto& [name, sent, status_line, reason] : cases) {
    SCOPED_TRACE(name);
    const auto [answer, end] = exchange_to_end(sent);
    EXPECT_TRUE(answer.starts_with(status_line)) << answer;
    const auto body = fmt::format("{}\n", reason);
    for (const auto& header :
         {fmt::format("\r\nContent-Length: {}\r\n", body.size()),
          std::string("\r\nContent-Type: text/plain; charset=utf-8\r\n"),
          std::string("\r\nConnection: close\r\n"), std::string("\r\nCache-Control: no-store\r\n"),
          std::string("\r\nReferrer-Policy: no-referrer\r\n")}) {
      EXPECT_TRUE(answer.contains(header)) << header << "\n" << answer;
    }
    // The reason, whole, after the head.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + body)) << answer;
    // Closed after the answer; a reset could have taken the answer with it.
    EXPECT_EQ(end, Received::End::Closed) << (end == Received::End::Reset ? "reset" : "not closed");
  }
  EXPECT_EQ(commands_run_.load(), 0);
}

TEST_F(Bridge, AHeaderLineIsTakenWithinTheBoundOfTheWholeHead) {
  // A request whose head is `size` bytes long, padded in one header line `name` after `value`.
  const auto padded = [](std::string head, std::string_view name, std::string_view value,
                         std::size_t size) {
    const auto at = head.find("\r\n") + 2;
    head.insert(at, fmt::format("{}: {}\r\n", name, value));
    head.insert(at + name.size() + 2 + value.size(), size - head.size(), 'p');
    return head;
  };
  const auto json = "Content-Type: application/json\r\n";
  for (std::string_view version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    // One line nearly as long as the whole head may be.
    const auto page = padded(request("GET", "/" + secret_ + "/main/", "", "", version), "X-Padding",
                             "", kRequestHeadCapBytes);
    ASSERT_EQ(page.size(), kRequestHeadCapBytes);
    const auto served = exchange(page);
    EXPECT_EQ(status_of(served), 200) << served.substr(0, 300);
    EXPECT_TRUE(served.contains("window.__VEXO_IPC__"));
    const auto called = exchange(padded(
        request("POST", invoke_target(), json, call_body(), version), "Cookie", "a=", 20 * 1024));
    EXPECT_TRUE(called.ends_with(R"({"resolved":true,"value":"handled"})")) << called;
    // A long line is read as a short one would be: of two Origin lines the first, a long one
    // naming another site, is the one taken.
    const auto foreign = padded(
        request("POST", invoke_target(), fmt::format("{}Origin: {}\r\n", json, "http://" + host_),
                call_body(), version),
        "Origin", "https://vexo.example/", 20 * 1024);
    const auto refused = exchange(foreign);
    EXPECT_EQ(status_of(refused), 403) << refused;
    EXPECT_TRUE(refused.ends_with("\r\n\r\ncalls are taken only from this bridge's own pages\n"))
        << refused;
  }
  EXPECT_EQ(commands_run_.load(), 2);
}

TEST_F(Bridge, AnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  constexpr uid_t kOtherUser = 65534;
  // The other account knows the port (any account can list listening sockets) but not the
  // secret; it tries the page, the list and a call.
  std::vector<std::string> attempts = {
      request("GET", "/main/"), request("GET", "/"),
      request("POST", "/main/__vexo/invoke", "Content-Type: application/json\r\n", call_body())};
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(10);
    int refused = 0;
    for (const auto& attempt : attempts) refused += status_of(exchange(attempt)) == 403;
    ::_exit(refused == static_cast<int>(attempts.size()) ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(commands_run_.load(), 0);
}

TEST_F(Bridge, BodiesAreRefusedByTheirHeadersBeforeTheyAreRead) {
  struct Case {
    std::string_view name;
    std::string head;
    int status;
  };
  auto json = "Content-Type: application/json\r\n";
  const std::vector<Case> cases = {
      {"a body past the cap",
       request("POST", invoke_target(), fmt::format("{}Content-Length: 1073741824\r\n", json)),
       413},
      {"a compressed body",
       request("POST", invoke_target(), fmt::format("{}Content-Encoding: gzip\r\n", json),
               call_body()),
       415},
      {"another method", request("PUT", invoke_target(), json, call_body()), 405},
      {"a post elsewhere", request("POST", "/" + secret_ + "/main/", json, call_body()), 405},
      {"a post that is not JSON", request("POST", invoke_target(), "", call_body()), 403},
  };
  for (const auto& [name, head, status] : cases) {
    EXPECT_EQ(status_of(exchange(head)), status) << name;
  }
  EXPECT_EQ(commands_run_.load(), 0);
}

TEST_F(Bridge, AGigabyteBodyIsNeitherReadNorKept) {
  auto resident_before = resident_kib();
  auto peer = connect_to(port_);
  ASSERT_TRUE(peer);
  constexpr std::size_t kGigabyte = std::size_t(1) << 30;
  auto head =
      request("POST", invoke_target(),
              fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", kGigabyte));
  ASSERT_EQ(push(peer.get(), head), head.size());
  // The peer pushes the body as fast as the server takes it; it takes none of it.
  std::string block(kRequestBodyCapBytes, ' ');
  auto sent = push(peer.get(), block, kGigabyte / block.size());
  auto answer = drain(peer.get());
  EXPECT_EQ(status_of(answer), 413) << answer;
  EXPECT_LT(sent, 64 * kRequestBodyCapBytes);
  EXPECT_LT(resident_kib() - resident_before, 64 * 1024);
  EXPECT_EQ(commands_run_.load(), 0);
}

TEST_F(Bridge, AChunkedBodyIsCutAtTheCap) {
  auto resident_before = resident_kib();
  auto peer = connect_to(port_);
  ASSERT_TRUE(peer);
  std::string data(64 * 1024, ' ');
  auto chunk = fmt::format("{:x}\r\n{}\r\n", data.size(), data);
  auto head = request("POST", invoke_target(),
                      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n");
  ASSERT_EQ(push(peer.get(), head), head.size());
  // A gigabyte in chunks, without an end.
  push(peer.get(), chunk, (std::size_t(1) << 30) / data.size());
  auto answer = drain(peer.get());
  EXPECT_EQ(status_of(answer), 413) << answer;
  EXPECT_LT(resident_kib() - resident_before, 64 * 1024);
  EXPECT_EQ(commands_run_.load(), 0);

  // A chunked call within the cap is served.
  auto small = call_body();
  auto within = request("POST", invoke_target(),
                        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") +
                fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", small.size(), small);
  EXPECT_TRUE(exchange(within).ends_with(R"({"resolved":true,"value":"handled"})"));
}

// A chunked call is read in every form RFC 9112 gives one (7.1): sizes with leading zeros,
// extensions, trailer fields (dropped, 7.1.2), lines ended by a line feed alone as a head's may
// be; its data, without the framing, is the call, which runs at once.
TEST_F(Bridge, AChunkedCallInEveryFormTheRfcGivesRunsAtOnce) {
  const auto body = call_body();
  const auto head = request("POST", invoke_target(),
                            "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n");
  constexpr std::string_view kHandled = R"({"resolved":true,"value":"handled"})";
  const auto whole = fmt::format("{:x}\r\n{}\r\n", body.size(), body);
  struct Case {
    std::string_view name;
    std::string chunks;
  };
  const std::vector<Case> cases = {
      {"one trailer", whole + "0\r\nX-Trailer: 1\r\n\r\n"},
      {"two trailers", whole + "0\r\nX-Trailer: 1\r\nX-Other: a, b\r\n\r\n"},
      {"a size in leading zeros", fmt::format("{:018x}\r\n{}\r\n0\r\n\r\n", body.size(), body)},
      {"a last chunk in leading zeros", whole + "0000\r\n\r\n"},
      // Trailers are field lines, which may end in a line feed alone; chunk lines may not.
      {"a last line ended by a line feed alone", whole + "0\r\n\n"},
      {"trailer lines ended by a line feed alone", whole + "0\r\nX-Trailer: 1\n\n"},
      {"extensions", fmt::format("{:x};a=1;b=\"x y\"\r\n{}\r\n0;end\r\n\r\n", body.size(), body)},
      {"extensions with white space around their parts",
       fmt::format("{:x} ; a = b ;c\r\n{}\r\n0\r\n\r\n", body.size(), body)},
      {"an extension whose quoted value escapes a quote",
       fmt::format("{:x};a=\"q \\\" v\"\r\n{}\r\n0\r\n\r\n", body.size(), body)},
      {"a chunk line of 4 KiB, its line end apart",
       fmt::format("{:x};a={}\r\n{}\r\n0\r\n\r\n", body.size(),
                   std::string(kChunkLineCapBytes - 5, 'x'), body)},
  };
  for (const auto& [name, chunks] : cases) {
    SCOPED_TRACE(name);
    const auto answer = exchange_to_end(head + chunks);
    EXPECT_EQ(status_of(answer.bytes), 200) << answer.bytes;
    EXPECT_TRUE(answer.bytes.ends_with(kHandled)) << answer.bytes;
  }
  // Empty elements of the Transfer-Encoding's list count for nothing.
  for (const auto coding : {"chunked,", ", chunked", "chunked, ,", "CHUNKED"}) {
    SCOPED_TRACE(coding);
    const auto answer = exchange_to_end(
        request(
            "POST", invoke_target(),
            fmt::format("Content-Type: application/json\r\nTransfer-Encoding: {}\r\n", coding)) +
        whole + "0\r\n\r\n");
    EXPECT_EQ(status_of(answer.bytes), 200) << answer.bytes;
    EXPECT_TRUE(answer.bytes.ends_with(kHandled)) << answer.bytes;
  }
  // And the call cut into chunks at random places, in a random mix of those forms.
  std::mt19937 random(20261229);
  const auto pick = [&random](std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
  };
  constexpr int kEncodings = 100;
  for (int encoding = 0; encoding < kEncodings; ++encoding) {
    std::string chunks;
    // A trailer line may end in a line feed alone.
    const auto line_end = [&] { return pick(3) == 0 ? "\n" : "\r\n"; };
    for (std::size_t at = 0; at < body.size();) {
      const auto size = std::min(body.size() - at, 1 + pick(16));
      chunks += fmt::format("{}{:x}{}\r\n", std::string(pick(3), '0'), size,
                            pick(4) == 0 ? ";ext=1" : "");
      chunks += body.substr(at, size) + "\r\n";
      at += size;
    }
    chunks += "0\r\n";
    for (std::size_t trailer = pick(3); trailer > 0; --trailer) {
      chunks += fmt::format("X-Trailer-{}: {}{}", trailer, pick(100), line_end());
    }
    chunks += line_end();
    const auto answer = exchange_to_end(head + chunks);
    ASSERT_TRUE(answer.bytes.ends_with(kHandled)) << chunks << "\n" << answer.bytes;
  }
  EXPECT_EQ(commands_run_.load(), static_cast<int>(cases.size()) + 4 + kEncodings);
}

// RFC 9110, 9.1: HEAD is answered as GET is, with the same header fields, and without the body.
TEST_F(Bridge, HeadIsAnsweredAsGetWithoutTheBody) {
  for (const auto& target :
       {"/" + secret_ + "/main/", "/" + secret_ + "/main/style.css", "/" + secret_ + "/",
        "/" + secret_ + "/main/__vexo/events?after=0", "/" + secret_ + "/main/nothing.js"}) {
    for (std::string_view version : {"HTTP/1.1", "HTTP/1.0"}) {
      SCOPED_TRACE(fmt::format("{} over {}", target, version));
      const auto got = exchange_to_end(request("GET", target, "", "", version));
      const auto headed = exchange_to_end(request("HEAD", target, "", "", version));
      const auto head_end = got.bytes.find("\r\n\r\n");
      ASSERT_NE(head_end, std::string::npos) << got.bytes;
      EXPECT_EQ(headed.bytes, got.bytes.substr(0, head_end + 4));
      EXPECT_EQ(headed.end, Received::End::Closed);
    }
  }
  EXPECT_EQ(commands_run_.load(), 0);
}

// Every method through every address of the bridge, over HTTP/1.1 and 1.0: an address that
// names nothing is 404 whatever the method; one that names something answers a method it does
// not take 405, with the methods it does in its Allow.
TEST_F(Bridge, EveryMethodThroughEveryAddressIsAnsweredForWhatTheAddressNames) {
  const auto s = "/" + secret_;
  const std::vector<std::string_view> methods = {"GET",    "HEAD",  "POST",    "PUT",
                                                 "DELETE", "PATCH", "OPTIONS", "TRACE"};
  constexpr std::string_view kNothing = "there is nothing at this address";
  constexpr std::string_view kNoWindow = "no window of this desktop has this label";
  constexpr std::string_view kNoFile = "the page has no such file";
  constexpr std::string_view kPagesMethods =
      "this address takes only GET and HEAD, and POST for calls to __vexo/invoke";
  constexpr std::string_view kPostElsewhere = "calls are posted to __vexo/invoke";
  constexpr std::string_view kCallsMethods = "this address takes only POST, for calls";
  // What each address is: where it names nothing, the reason of its 404; else whether it is the
  // calls' address (which takes POST) or one of the page's (which take GET and HEAD).
  struct Address {
    std::string target;
    std::string_view nothing = {};
    bool calls = false;
  };
  const std::vector<Address> addresses = {
      {s, kNothing},
      {s + "//main/", kNothing},
      {s + "/nowhere/", kNoWindow},
      {s + "/nowhere/app.js", kNoWindow},
      {s + "/nowhere/__vexo/invoke", kNoWindow},
      {s + "/nowhere/__vexo/events", kNoWindow},
      {s + "/main/nothing.js", kNoFile},
      {s + "/main/__vexo/nothing", kNoFile},
      {s + "/main/__vexo/invoke/", kNoFile},
      {s + "/"},
      {s + "/main/"},
      {s + "/main/app.js"},
      {s + "/main/__vexo/events"},
      {s + "/main/__vexo/invoke", {}, true},
  };
  const auto json = std::string("Content-Type: application/json\r\n");
  for (const auto& [target, nothing, calls] : addresses) {
    for (const auto method : methods) {
      for (std::string_view version : {"HTTP/1.1", "HTTP/1.0"}) {
        SCOPED_TRACE(fmt::format("{} {} {}", method, target, version));
        const bool posted = method == "POST";
        const auto answer = exchange(
            request(method, target, posted ? json : "", posted ? call_body() : "", version));
        const bool head_only = method == "HEAD";
        const auto says = [&](std::string_view reason) {
          return head_only ? answer.ends_with("\r\n\r\n")
                           : answer.ends_with(fmt::format("\r\n\r\n{}\n", reason));
        };
        const bool taken = calls ? posted : method == "GET" || head_only;
        if (!nothing.empty()) {
          EXPECT_EQ(status_of(answer), 404) << answer;
          EXPECT_TRUE(says(nothing)) << answer;
        } else if (taken) {
          EXPECT_EQ(status_of(answer), 200) << answer.substr(0, 300);
        } else {
          EXPECT_EQ(status_of(answer), 405) << answer;
          const auto allow = calls ? "POST" : "GET, HEAD";
          EXPECT_TRUE(answer.contains(fmt::format("\r\nAllow: {}\r\n", allow))) << answer;
          EXPECT_TRUE(says(calls    ? kCallsMethods
                           : posted ? kPostElsewhere
                                    : kPagesMethods))
              << answer;
        }
        EXPECT_EQ(answer.contains("\r\nAllow: "), nothing.empty() && !taken) << answer;
      }
    }
  }
  // Only the calls posted to a window's calls' address reached a command.
  EXPECT_EQ(commands_run_.load(), 2);
}

// Peers that send a request's head one byte a second, slower than any per-read time-out
// would notice, until they are cut off.
class Tricklers {
 public:
  Tricklers(int port, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) peers_.push_back(connect_to(port));
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!stop_.wait_for(lock, 1s, [this] { return stopping_; })) {
        for (auto& peer : peers_) {
          if (peer && ::send(peer.get(), "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
            peer.reset();
            ++cut_;
          }
        }
      }
    });
  }
  ~Tricklers() {
    {
      std::scoped_lock lock(mutex_);
      stopping_ = true;
    }
    stop_.notify_all();
    thread_.join();
  }
  // How many of them the server has cut off.
  std::size_t cut() {
    std::scoped_lock lock(mutex_);
    return cut_;
  }

 private:
  std::vector<files::Fd> peers_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::size_t cut_ = 0;
  std::thread thread_;
};

TEST_F(Bridge, SlowHeadersNeitherStopOtherRequestsNorLastForEver) {
  Tricklers slow(port_, 12);
  std::this_thread::sleep_for(1500ms);
  httplib::Client browser("127.0.0.1", port_);
  browser.set_read_timeout(60s);
  auto page = browser.Get("/" + secret_ + "/main/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  // However slowly they go on, the server ends each of them at its request's deadline.
  auto deadline = SteadyClock::now() + 60s;
  while (slow.cut() < 12 && SteadyClock::now() < deadline) std::this_thread::sleep_for(200ms);
  EXPECT_GE(slow.cut(), 12u);
}

TEST_F(Bridge, StoppingEndsTheWaitsOfSlowPeersAndUnansweredCalls) {
  Tricklers slow(port_, 2);
  auto caller = connect_to(port_);
  ASSERT_TRUE(caller);
  push(caller.get(), request("POST", invoke_target(), "Content-Type: application/json\r\n",
                             R"({"command":"begin_desktop_update"})"));
  auto deadline = SteadyClock::now() + 10s;
  while (commands_run_.load() == 0 && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(commands_run_.load(), 1);

  // The call would wait minutes for its answer and the slow peers seconds for their deadline;
  // the desktop's exit does not wait for either.
  auto exited = std::async(std::launch::async, [this] {
    app_->exit(0);
    main_.join();
  });
  EXPECT_EQ(exited.wait_for(60s), std::future_status::ready);
  const auto answer = drain(caller.get(), 10s);
  EXPECT_EQ(status_of(answer), 504);
  // The page's bridge reads it as the call's failure, with its reason.
  EXPECT_TRUE(answer.ends_with(R"({"resolved":false,"value":"the desktop is stopping"})"))
      << answer;
}

TEST_F(Bridge, CallsWaitingForAnAnswerLeaveThePageAndOtherCallsServed) {
  // Each stands for a slow command, one that does not wait for a person: far more than the
  // serving threads, and past its first look each leaves its thread while a place is free.
  constexpr int kWaiting = 40;
  static_assert(kWaiting > kServingThreads);
  static_assert(kWaiting <= kSetAsideWaitsAtMost && 2 * kWaiting > kSetAsideWaitsAtMost);
  std::vector<files::Fd> callers;
  // One after another: each reaches its command before the next comes.
  const auto call_and_wait = [&] {
    for (int i = 0; i < kWaiting; ++i) {
      auto caller = connect_to(port_);
      ASSERT_TRUE(caller);
      push(caller.get(), request("POST", invoke_target(), "Content-Type: application/json\r\n",
                                 R"({"command":"begin_desktop_update"})"));
      callers.push_back(std::move(caller));
      const auto deadline = SteadyClock::now() + 20s;
      while (commands_run_.load() < static_cast<int>(callers.size()) &&
             SteadyClock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(commands_run_.load(), static_cast<int>(callers.size()))
          << "a call refused or left waiting for a thread";
    }
  };
  const auto served = [&] {
    httplib::Client browser("127.0.0.1", port_);
    browser.set_read_timeout(20s);
    auto page = browser.Get("/" + secret_ + "/main/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    const int before = commands_run_.load();
    auto called = browser.Post(invoke_target(), call_body(), "application/json");
    ASSERT_TRUE(called);
    EXPECT_EQ(called->body, R"({"resolved":true,"value":"handled"})");
    commands_run_ = before;
  };
  call_and_wait();
  served();
  // Callers that give up free their places: as many again wait beside those still waiting.
  for (std::size_t i = 0; i + 1 < callers.size(); ++i) callers[i].reset();
  call_and_wait();
  served();

  // All of them are answered when the desktop stops.
  auto exited = std::async(std::launch::async, [this] {
    app_->exit(0);
    main_.join();
  });
  ASSERT_EQ(exited.wait_for(60s), std::future_status::ready);
  for (std::size_t i = 0; i < callers.size(); ++i) {
    if (!callers[i]) continue;
    EXPECT_EQ(status_of(drain(callers[i].get(), 10s)), 504) << i;
  }
}

TEST_F(Bridge, AFolderPickerWhoseCallerHasGoneIsWithdrawnAndGrantsNothing) {
  test_support::TempDir first_dir("vexo-picked");
  test_support::TempDir second_dir("vexo-picked");
  const auto first = std::filesystem::canonical(first_dir.path());
  const auto second = std::filesystem::canonical(second_dir.path());

  // As many callers as may wait at once open the picker one after another, as a page reloaded
  // over and over does, and go before anybody answers, over either protocol: the one that asks
  // and every one behind it are withdrawn, none is answered, and their places are free again. A
  // dialog is shown only while its caller's departure has not yet been seen.
  constexpr int kCallers = kSetAsideWaitsAtMost;
  for (std::string_view version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    const auto withdrawn_before = count_lines(kWithdrawn);
    const auto asked_before = count_lines(kPickerAsks);
    const int run_before = commands_run_.load();
    std::vector<files::Fd> callers;
    for (int i = 0; i < kCallers; ++i) {
      auto caller = connect_to(port_);
      ASSERT_TRUE(caller);
      push(caller.get(), picker_call(version));
      callers.push_back(std::move(caller));
      const auto deadline = SteadyClock::now() + 20s;
      while (commands_run_.load() <= run_before + i && SteadyClock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(commands_run_.load(), run_before + i + 1);
    }
    ASSERT_TRUE(wait_for_lines(kPickerAsks, asked_before + 1));
    for (const auto& caller : callers) EXPECT_FALSE(ready(caller.get(), POLLIN, 0ms));
    callers.clear();
    ASSERT_TRUE(wait_for_lines(kWithdrawn, withdrawn_before + kCallers)) << all_lines();
    EXPECT_EQ(count_lines(kWithdrawn), withdrawn_before + kCallers);
    EXPECT_EQ(count_lines("file dialog withdrawn: its caller has gone"), count_lines(kPickerAsks));
    // A withdrawn dialog is reported before its command answers, which gives back its place: the
    // next round's callers come once every one has.
    ASSERT_TRUE(commands_have_answered());
  }
  EXPECT_EQ(count_lines("file dialog answered"), 0u);

  // A path typed now answers nothing: the next caller is let in, and its dialog asks anew and
  // takes only the line typed after it.
  terminal_.type(first.string() + "\n");
  EXPECT_EQ(pick_typing(second.string()), resolved_path(second));
  EXPECT_TRUE(package_center_->require_approved_workspace(second));
  EXPECT_FALSE(package_center_->require_approved_workspace(first));
}

// The bridge of a desktop started with its home folder in a folder of the test's own.
class BridgeAtHome : public Bridge {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) kept_home_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
    Bridge::SetUp();
  }
  void TearDown() override {
    Bridge::TearDown();
    if (kept_home_) {
      ::setenv("HOME", kept_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  test_support::TempDir home_{"vexo-home"};
  std::optional<std::string> kept_home_;
};

TEST_F(BridgeAtHome, AFolderTypedWithATildeIsTheOneInTheHomeFolder) {
  std::filesystem::create_directory(home_.path() / "ws");
  const auto ws = std::filesystem::canonical(home_.path() / "ws");
  EXPECT_EQ(pick_typing("~/ws"), resolved_path(ws));
  EXPECT_TRUE(package_center_->require_approved_workspace(ws));
}

TEST_F(BridgeAtHome, AFolderWrittenAsAShellOrADropWritesItIsTheOneGranted) {
  struct Case {
    std::string typed;
    std::string folder;
  };
  std::filesystem::create_directory_symlink("linked", home_.path() / "link");
  for (const auto& [typed, folder] : std::vector<Case>{
           {R"("~/my ws")", "my ws"},
           {"'~/my ws'", "my ws"},
           {R"(~/my\ ws)", "my ws"},
           // A space after it, as a paste or a file manager's drop leaves it.
           {"~/ws ", "ws"},
           // A link to a folder: the folder it names.
           {"~/link", "linked"},
       }) {
    SCOPED_TRACE(typed);
    std::filesystem::create_directories(home_.path() / folder);
    const auto granted = std::filesystem::canonical(home_.path() / folder);
    // The console shows the path as the picker's caller is handed it: the one granted.
    const auto shown = "file dialog answered: " + granted.string();
    const auto shown_before = count_lines(shown);
    EXPECT_EQ(pick_typing(typed), resolved_path(granted));
    EXPECT_TRUE(package_center_->require_approved_workspace(granted));
    ASSERT_TRUE(wait_for_lines(shown, shown_before + 1)) << all_lines();
    EXPECT_TRUE(all_lines().contains("\n" + shown + "\n")) << all_lines();
  }
}

// A folder the picker cannot take, typed at its prompt, is refused there with the reason, and the
// same call waits on for the folder typed next, which answers it: one that does not exist, and one
// whose path the Package Center takes no workspace at (a control character in its name).
TEST_F(BridgeAtHome, AFolderThePickerRefusesIsRefusedAtThePromptAndTheCallTakesTheNextOneTyped) {
  std::filesystem::create_directory(home_.path() / "ws");
  std::filesystem::create_directory(home_.path() / "a\tb");
  // A name that is not UTF-8: "a", the byte 0xFF, "b".
  const auto latin1 = std::string("a\xff") + "b";
  std::filesystem::create_directory(home_.path() / latin1);
  // Links to them: the folder a link names is the one checked.
  std::filesystem::create_directory_symlink("a\tb", home_.path() / "tab-link");
  std::filesystem::create_directory_symlink(latin1, home_.path() / "latin1-link");
  const auto ws = std::filesystem::canonical(home_.path() / "ws");
  struct Case {
    std::string typed;
    // The refused path as the console shows it, and why.
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"~/does-not-exist",
       fmt::format("{}/does-not-exist: {}", home_.string(), os_error_text(ENOENT))},
      {"~/a\tb",
       fmt::format("{}: the Package Center takes no workspace whose path holds a control character",
                   json::write_compact(json::Value((home_.path() / "a\tb").string())))},
      {"~/tab-link",
       fmt::format("{}/tab-link names the folder {}: the Package Center takes no workspace whose "
                   "path holds a control character",
                   home_.string(),
                   json::write_compact(json::Value((home_.path() / "a\tb").string())))},
      {"~/latin1-link", fmt::format("{0}/latin1-link names the folder {0}/a\ufffdb, whose path is "
                                    "not UTF-8",
                                    home_.string())},
  };
  constexpr std::string_view kRefused = "file dialog refused: ";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].typed);
    auto call = std::async(std::launch::async, [this] {
      httplib::Client browser("127.0.0.1", port_);
      browser.set_read_timeout(60s);
      auto chosen = browser.Post(
          invoke_target(), R"({"command":"choose_package_center_workspace"})", "application/json");
      return chosen ? chosen->body : std::string("(no answer)");
    });
    ASSERT_TRUE(wait_for_lines(kPickerAsks, i + 1));
    terminal_.type(cases[i].typed + "\n");
    ASSERT_TRUE(wait_for_lines(kRefused, i + 1)) << all_lines();
    EXPECT_EQ(wait_for_line(kRefused),
              fmt::format("file dialog refused: {}; type another path and press Enter; an empty "
                          "line cancels",
                          cases[i].refusal));
    // The same call waits on, and the folder typed next answers it.
    EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(count_lines("file dialog answered"), i);
    terminal_.type("~/ws\n");
    ASSERT_EQ(call.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(call.get(), resolved_path(ws));
    EXPECT_EQ(count_lines(kPickerAsks), i + 1);
  }
  EXPECT_TRUE(package_center_->require_approved_workspace(ws));
  for (const auto& refused : {std::string("a\tb"), latin1}) {
    EXPECT_FALSE(package_center_->require_approved_workspace(
        std::filesystem::canonical(home_.path() / refused)));
  }
  EXPECT_EQ(count_lines("file dialog answered: " + (home_.path() / "ws").string()), cases.size())
      << all_lines();
}

TEST_F(Bridge, ACallerThatShutsItsWriteSideIsAnsweredInFull) {
  // HTTP/1.1 lets a client shut its sending side once its request is out; it still reads.
  auto caller = connect_to(port_);
  ASSERT_TRUE(caller);
  push(caller.get(), told_call());
  ASSERT_EQ(::shutdown(caller.get(), SHUT_WR), 0);
  ASSERT_TRUE(told_calls_wait(1));
  // Well past the server's looks at the connection, nothing but interim answers arrives: the
  // call is not answered for its command.
  const auto early = receive(caller.get(), 2500ms);
  EXPECT_EQ(early.end, Received::End::TimedOut);
  EXPECT_TRUE(early.bytes.empty() || early.bytes.starts_with("HTTP/1.1 100 Continue\r\n\r\n"))
      << early.bytes;
  EXPECT_FALSE(early.bytes.contains("HTTP/1.1 200")) << early.bytes;
  answer_told(R"("late")");
  const auto rest = receive(caller.get());
  EXPECT_EQ(rest.end, Received::End::Closed);
  auto answer = early.bytes + rest.bytes;
  // Past the interim answers, the command's own.
  while (answer.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) answer.erase(0, 25);
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_TRUE(answer.ends_with(R"({"resolved":true,"value":"late"})")) << answer;

  // An HTTP client library that takes interim answers reads it as the answer, too.
  std::thread answering([this] {
    ASSERT_TRUE(told_calls_wait(1));
    answer_told(R"("later")");
  });
  httplib::Client browser("127.0.0.1", port_);
  browser.set_read_timeout(30s);
  auto called =
      browser.Post(invoke_target(), R"({"command":"end_desktop_update"})", "application/json");
  answering.join();
  ASSERT_TRUE(called);
  EXPECT_EQ(called->status, 200);
  EXPECT_EQ(called->body, R"({"resolved":true,"value":"later"})");

  // HTTP/1.0 has no interim answer to tell the two apart. A call that does not wait for a person
  // is answered all the same, as a client that half-closes and reads on expects.
  auto old = connect_to(port_);
  ASSERT_TRUE(old);
  push(old.get(), request("POST", invoke_target(), "Content-Type: application/json\r\n",
                          R"({"command":"end_desktop_update"})", "HTTP/1.0"));
  ASSERT_EQ(::shutdown(old.get(), SHUT_WR), 0);
  ASSERT_TRUE(told_calls_wait(1));
  EXPECT_FALSE(ready(old.get(), POLLIN, 1500ms)) << "answered before its command";
  answer_told(R"("stored")");
  const auto stored = receive(old.get());
  EXPECT_EQ(stored.end, Received::End::Closed);
  EXPECT_EQ(status_of(stored.bytes), 200) << stored.bytes;
  EXPECT_TRUE(stored.bytes.ends_with(R"({"resolved":true,"value":"stored"})")) << stored.bytes;

  // One that waits for a person at the console takes such a caller as gone: its dialog is
  // withdrawn and it is answered nothing.
  const auto withdrawn_before = count_lines(kWithdrawn);
  auto picker = connect_to(port_);
  ASSERT_TRUE(picker);
  push(picker.get(), picker_call("HTTP/1.0"));
  ASSERT_EQ(::shutdown(picker.get(), SHUT_WR), 0);
  ASSERT_TRUE(wait_for_lines(kWithdrawn, withdrawn_before + 1)) << all_lines();
  const auto gone = receive(picker.get());
  EXPECT_EQ(gone.end, Received::End::Closed);
  EXPECT_EQ(gone.bytes, "");
}

TEST_F(Bridge, AClientThatWaitsForLeaveToSendItsBodyIsGivenItOnce) {
  // Over HTTP/1.1 the head alone, then the body once leave comes, to a call answered later.
  const std::string body = R"({"command":"end_desktop_update"})";
  auto caller = connect_to(port_);
  ASSERT_TRUE(caller);
  push(caller.get(),
       request("POST", invoke_target(),
               fmt::format("Content-Type: application/json\r\nExpect: 100-continue\r\n"
                           "Content-Length: {}\r\n",
                           body.size())));
  std::string leave;
  std::array<char, 64> buffer{};
  while (!leave.contains("\r\n\r\n") && ready(caller.get(), POLLIN, 20s)) {
    const auto got = ::recv(caller.get(), buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    leave.append(buffer.data(), static_cast<std::size_t>(got));
  }
  EXPECT_EQ(leave, "HTTP/1.1 100 Continue\r\n\r\n");
  push(caller.get(), body);
  ASSERT_TRUE(told_calls_wait(1));
  // Nothing more while the command runs, well past the server's first look at it: no second
  // leave, and the connection stays the caller's.
  EXPECT_FALSE(ready(caller.get(), POLLIN, 1500ms)) << drain(caller.get(), 100ms);
  answer_told(R"("given")");
  const auto answer = receive(caller.get());
  EXPECT_EQ(answer.end, Received::End::Closed);
  EXPECT_EQ(status_of(answer.bytes), 200) << answer.bytes;
  EXPECT_TRUE(answer.bytes.ends_with(R"({"resolved":true,"value":"given"})")) << answer.bytes;

  // HTTP/1.0 has no interim answers: a client of it that asks for leave anyway is sent none.
  const auto old = exchange(request("POST", invoke_target(),
                                    "Content-Type: application/json\r\nExpect: 100-continue\r\n",
                                    call_body(), "HTTP/1.0"));
  EXPECT_EQ(status_of(old), 200) << old;
  EXPECT_TRUE(old.ends_with(R"({"resolved":true,"value":"handled"})")) << old;
}

TEST_F(Bridge, ABurstOfPickerCallsIsLetInUpToTheWaitsAllowedBesideThePageAndOtherCalls) {
  httplib::Client browser("127.0.0.1", port_);
  browser.set_read_timeout(30s);
  const auto page_path = "/" + secret_ + "/main/";
  ASSERT_TRUE(browser.Get(page_path));
  // And the console's thread that answers dialogs, which the first of them starts.
  const auto threads_before = thread_count() + 1;
  // Written back to back, before any is answered: more than may wait, all of them within what
  // the server takes in at once.
  constexpr int kBurst = 90;
  static_assert(kBurst > kSetAsideWaitsAtMost && kBurst < kHeldConnectionsAtMost);
  constexpr int kRefused = kBurst - static_cast<int>(kSetAsideWaitsAtMost);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto withdrawn_before = count_lines(kWithdrawn);
    std::vector<files::Fd> callers;
    for (int i = 0; i < kBurst; ++i) {
      callers.push_back(connect_to(port_));
      ASSERT_TRUE(callers.back());
    }
    const auto pick = picker_call();
    for (const auto& caller : callers) ASSERT_EQ(push(caller.get(), pick), pick.size());

    // Beside the burst, the page, an ordinary call and the page's own bridge are served.
    auto page = browser.Get(page_path);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    auto called = browser.Post(invoke_target(), call_body(), "application/json");
    ASSERT_TRUE(called);
    EXPECT_EQ(called->status, 200);
    EXPECT_EQ(called->body, R"({"resolved":true,"value":"handled"})");

    // The calls beyond those that may wait are refused at once, with the reason, and their
    // commands never run; the others wait for the person.
    std::vector<pollfd> looks;
    for (const auto& caller : callers) looks.push_back({caller.get(), POLLIN, 0});
    int refused = 0;
    const auto deadline = SteadyClock::now() + 30s;
    while (refused < kRefused && SteadyClock::now() < deadline) {
      if (::poll(looks.data(), looks.size(), 100) <= 0) continue;
      for (auto& look : looks) {
        if (look.revents == 0) continue;
        ++refused;
        const auto refusal = drain(look.fd, 10s);
        EXPECT_EQ(status_of(refusal), 503) << refusal;
        EXPECT_TRUE(refusal.contains("\r\nRetry-After: 1\r\n")) << refusal;
        EXPECT_TRUE(refusal.ends_with(kTooManyWaitingAnswer)) << refusal;
        // Looked at no more.
        look.fd = -1;
      }
    }
    EXPECT_EQ(refused, kRefused);
    // The calls that wait hold no thread, only their connections. None of them has been
    // answered.
    EXPECT_LE(thread_count(), threads_before);
    for (const auto& look : looks) {
      if (look.fd >= 0) {
        EXPECT_FALSE(ready(look.fd, POLLIN, 0ms)) << "a call that waits for the person";
      }
    }

    if (round == 0) {
      // A call that does not wait for a person, still running while every place among those
      // is taken, is answered with its own answer: its command ran.
      auto slow = connect_to(port_);
      ASSERT_TRUE(slow);
      push(slow.get(), told_call());
      ASSERT_TRUE(told_calls_wait(1));
      EXPECT_LE(thread_count(), threads_before);
      answer_told(R"("stored")");
      const auto answer = drain(slow.get());
      EXPECT_EQ(status_of(answer), 200) << answer;
      EXPECT_TRUE(answer.ends_with(R"({"resolved":true,"value":"stored"})")) << answer;
    }

    // The refused calls queued no dialog: those withdrawn once the callers go are the ones that
    // waited. The next burst comes once their commands have answered, which gives back their
    // places (a withdrawn dialog is reported before its command answers).
    callers.clear();
    ASSERT_TRUE(wait_for_lines(kWithdrawn, withdrawn_before + kSetAsideWaitsAtMost)) << all_lines();
    ASSERT_TRUE(commands_have_answered());
  }

  // Nothing else was queued: the next caller's dialog is the next one to ask, and the person's
  // answer is its own.
  test_support::TempDir chosen_dir("vexo-picked");
  const auto chosen = std::filesystem::canonical(chosen_dir.path());
  EXPECT_EQ(pick_typing(chosen.string()), resolved_path(chosen));
  EXPECT_EQ(count_lines(kWithdrawn), 3 * kSetAsideWaitsAtMost);
  EXPECT_LE(thread_count(), threads_before);
}

TEST_F(Bridge, ThePageAndQuickCallsAreServedBesideWaitingDialogsAndSlowCalls) {
  httplib::Client browser("127.0.0.1", port_);
  browser.set_read_timeout(20s);
  const auto page_path = "/" + secret_ + "/main/";
  // Every call that may wait for a person waits at the console, and slow calls (commands that
  // answer only once the test says, as a put on a slow disk does) run beside them: more than
  // the serving threads.
  constexpr int kSlow = 24;
  static_assert(kSlow > kServingThreads && kSlow < kRunningCallsAtMost);
  const auto waiting = calls_waiting(kSetAsideWaitsAtMost, picker_call());
  auto slow = calls_waiting(kSlow, told_call());
  ASSERT_TRUE(told_calls_wait(kSlow));

  auto page = browser.Get(page_path);
  ASSERT_TRUE(page) << "the page was not served";
  EXPECT_EQ(page->status, 200);
  auto called = browser.Post(invoke_target(), call_body(), "application/json");
  ASSERT_TRUE(called) << "a quick call was not served";
  EXPECT_EQ(called->body, R"({"resolved":true,"value":"handled"})");

  // As many slow calls run as may run at once; one more waits for a place, its command not
  // run yet, and the page is still served.
  auto more = calls_waiting(static_cast<int>(kRunningCallsAtMost) - kSlow, told_call());
  ASSERT_TRUE(told_calls_wait(kRunningCallsAtMost));
  const int run_before = commands_run_.load();
  auto next = connect_to(port_);
  ASSERT_TRUE(next);
  push(next.get(),
       request("POST", invoke_target(), "Content-Type: application/json\r\n", call_body()));
  ASSERT_TRUE(read_by_server(next.get()));
  page = browser.Get(page_path);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_FALSE(ready(next.get(), POLLIN, 0ms)) << drain(next.get());
  EXPECT_EQ(commands_run_.load(), run_before);

  // Each slow call is answered with its own answer, and the call that waited then runs.
  answer_told(R"("stored")");
  std::ranges::move(more, std::back_inserter(slow));
  for (const auto& caller : slow) {
    const auto answer = drain(caller.get());
    EXPECT_EQ(status_of(answer), 200) << answer;
    EXPECT_TRUE(answer.ends_with(R"({"resolved":true,"value":"stored"})")) << answer;
  }
  const auto answer = drain(next.get());
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_TRUE(answer.ends_with(R"({"resolved":true,"value":"handled"})")) << answer;
  EXPECT_EQ(commands_run_.load(), run_before + 1);
}

// A call that finds every place of the calls that run taken waits for one, holding no thread,
// and places go to the calls that have waited longest; one whose caller has gone by its turn is
// dropped unrun, and its place goes to the next, while one whose caller only shut its sending
// side is answered in full.
TEST_F(Bridge, ACallThatFindsEveryPlaceTakenWaitsForOneInTheOrderTheCallsCame) {
  const auto threads_before = thread_count();
  auto slow = calls_waiting(static_cast<int>(kRunningCallsAtMost), told_call());
  ASSERT_TRUE(told_calls_wait(kRunningCallsAtMost));
  constexpr int kWaiting = 6;
  constexpr int kLeaves = 2;
  std::vector<files::Fd> waiting;
  for (int n = 0; n < kWaiting; ++n) {
    waiting.push_back(connect_to(port_));
    ASSERT_TRUE(waiting.back());
    const auto call = numbered_call(n, n % 2 == 0 ? "HTTP/1.1" : "HTTP/1.0");
    ASSERT_EQ(push(waiting.back().get(), call), call.size());
    ASSERT_TRUE(read_by_server(waiting.back().get())) << n;
  }
  EXPECT_LE(thread_count(), threads_before);
  EXPECT_TRUE(ran().empty());
  waiting[kLeaves] = files::Fd();
  // Callers that only shut their sending side, over HTTP/1.0 and 1.1, have not gone.
  constexpr int kHalfCloses10 = 3;
  constexpr int kHalfCloses11 = 4;
  ASSERT_EQ(::shutdown(waiting[kHalfCloses10].get(), SHUT_WR), 0);
  ASSERT_EQ(::shutdown(waiting[kHalfCloses11].get(), SHUT_WR), 0);

  // One place given back goes to the call that has waited longest and is there, which gives it
  // back as it ends, to the next: they run one after another, in the order they came.
  answer_oldest_told(R"("stored")");
  std::vector<int> expected;
  for (int n = 0; n < kWaiting; ++n) {
    if (n == kLeaves) continue;
    SCOPED_TRACE(n);
    auto answer = drain(waiting[n].get());
    // Past the interim answers a half-closed HTTP/1.1 caller is asked whether it is there.
    while (answer.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) answer.erase(0, 25);
    EXPECT_EQ(status_of(answer), 200) << answer;
    EXPECT_TRUE(answer.ends_with(R"({"resolved":true,"value":"handled"})")) << answer;
    expected.push_back(n);
  }
  EXPECT_EQ(ran(), expected);
  answer_told(R"("stored")");
  for (const auto& caller : slow) EXPECT_EQ(status_of(drain(caller.get())), 200);
  EXPECT_EQ(ran(), expected);
}

// A call whose command holds the serving thread that found it (a synchronous command that takes
// long) leaves the page served: the front is led meanwhile, by another serving thread or the
// server's own, however little else it held when the call came.
TEST_F(Bridge, ACommandThatHoldsItsServingThreadLeavesThePageServed) {
  hold_calls(true);
  httplib::Client browser("127.0.0.1", port_);
  browser.set_read_timeout(20s);
  std::vector<files::Fd> held_calls;
  for (int i = 1; i < static_cast<int>(kServingThreads); ++i) {
    SCOPED_TRACE(i);
    held_calls.push_back(connect_to(port_));
    ASSERT_TRUE(held_calls.back());
    push(held_calls.back().get(),
         request("POST", invoke_target(), "Content-Type: application/json\r\n", call_body()));
    const auto deadline = SteadyClock::now() + 30s;
    while (held() < i && SteadyClock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(held(), i);
    auto page = browser.Get("/" + secret_ + "/main/");
    ASSERT_TRUE(page) << httplib::to_string(page.error());
    EXPECT_EQ(page->status, 200);
  }
  hold_calls(false);
  for (const auto& caller : held_calls) {
    const auto answer = drain(caller.get());
    EXPECT_TRUE(answer.ends_with(R"({"resolved":true,"value":"handled"})")) << answer;
  }
}

// Calls whose operations wait for their turns on queues of their own (as the stores' writes do)
// hold no place of the calls that run, no place that several queues share and no thread: beside
// five queues full of them, the callers of another queue wait their turns, slow calls still take
// every place of their own, and the page and a quick call are served. Each queue refuses only a
// call beyond what it holds itself, naming itself, before anything of it runs; once the queues
// are free every waiting call is answered with its own answer.
TEST_F(Bridge, CallsWaitingForTheirTurnsAreBoundedByTheirOwnQueuesAlone) {
  constexpr std::size_t kFull = 5;
  const auto threads_before = thread_count();
  std::vector<std::shared_ptr<TurnQueue>> queues;
  std::vector<shell::AsyncLock::Guard> held;
  // The full queues, and one more beside them.
  for (std::size_t q = 0; q <= kFull; ++q) {
    queues.push_back(turn_queue(fmt::format("q{}", q)));
    held.push_back(queues.back()->lock().try_acquire());
    ASSERT_TRUE(held.back().owns_lock());
  }
  const auto waits = [&](std::size_t q, std::size_t count) {
    const auto deadline = SteadyClock::now() + 60s;
    while (queues[q]->lock().waiting() < count && SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return queues[q]->lock().waiting() == count;
  };
  std::vector<files::Fd> waiting;
  for (std::size_t q = 0; q < kFull; ++q) {
    std::ranges::move(
        calls_waiting(static_cast<int>(kTurnQueueAtMost), turn_call(fmt::format("q{}", q))),
        std::back_inserter(waiting));
  }
  for (std::size_t q = 0; q < kFull; ++q) ASSERT_TRUE(waits(q, kTurnQueueAtMost)) << q;
  EXPECT_LE(thread_count(), threads_before);

  // One more of a full queue is refused for that queue's backlog, and says so.
  for (std::size_t q = 0; q < kFull; ++q) {
    SCOPED_TRACE(q);
    const int run_before = commands_run_.load();
    const auto answer = exchange(turn_call(fmt::format("q{}", q)));
    EXPECT_EQ(status_of(answer), 503) << answer;
    EXPECT_TRUE(answer.contains("\r\nRetry-After: 1\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with(fmt::format(
        R"({{"resolved":false,"value":"too many calls are waiting for the queue q{}; ask again later"}})",
        q)))
        << answer;
    // The command was reached, and refused before anything of it ran: none waits more.
    EXPECT_EQ(commands_run_.load(), run_before + 1);
    EXPECT_EQ(queues[q]->lock().waiting(), kTurnQueueAtMost);
  }
  // The callers of another queue wait their turns beside them, as many as it holds.
  std::ranges::move(calls_waiting(static_cast<int>(kTurnQueueAtMost), turn_call("q5")),
                    std::back_inserter(waiting));
  ASSERT_TRUE(waits(kFull, kTurnQueueAtMost));

  // The calls that run have every place of their own, and the page and a quick call are served.
  auto slow = calls_waiting(static_cast<int>(kRunningCallsAtMost), told_call());
  ASSERT_TRUE(told_calls_wait(kRunningCallsAtMost));
  EXPECT_LE(thread_count(), threads_before);
  httplib::Client browser("127.0.0.1", port_);
  browser.set_read_timeout(20s);
  auto page = browser.Get("/" + secret_ + "/main/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  answer_told(R"("ran")");
  for (const auto& caller : slow) {
    const auto answer = drain(caller.get());
    EXPECT_TRUE(answer.ends_with(R"({"resolved":true,"value":"ran"})")) << answer;
  }
  auto called = browser.Post(invoke_target(), call_body(), "application/json");
  ASSERT_TRUE(called);
  EXPECT_EQ(called->body, R"({"resolved":true,"value":"handled"})");

  held.clear();
  for (const auto& caller : waiting) {
    const auto answer = drain(caller.get());
    EXPECT_EQ(status_of(answer), 200) << answer;
    EXPECT_TRUE(answer.ends_with(R"({"resolved":true,"value":"stored"})")) << answer;
  }
}

// A call that may wait for a person and then waits for its turn (a document command queued behind
// another's dialog) keeps its place among the calls that may wait for a person: those places bound
// it while it waits, and its dialog has one once its turn comes.
TEST_F(Bridge, ACallThatMayWaitForAPersonKeepsItsPlaceAmongThoseWhileItWaitsForItsTurn) {
  const auto queue = turn_queue("documents");
  auto held = queue->lock().try_acquire();
  ASSERT_TRUE(held.owns_lock());
  auto waiting = calls_waiting(static_cast<int>(kSetAsideWaitsAtMost),
                               turn_call("documents", "save_document_export"));
  const auto deadline = SteadyClock::now() + 60s;
  while (queue->lock().waiting() < kSetAsideWaitsAtMost && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(queue->lock().waiting(), kSetAsideWaitsAtMost);
  const auto refused = exchange(picker_call());
  EXPECT_EQ(status_of(refused), 503) << refused;
  EXPECT_TRUE(refused.ends_with(kTooManyWaitingAnswer)) << refused;
  EXPECT_EQ(count_lines(kPickerAsks), 0u);

  held.release();
  for (const auto& caller : waiting) {
    const auto answer = drain(caller.get());
    EXPECT_TRUE(answer.ends_with(R"({"resolved":true,"value":"stored"})")) << answer;
  }
}

// The bound on calls that run at once holds of their commands, not of their callers: a caller
// that leaves (a page that reloads, a client that gives up and retries) leaves its command's
// place taken until that command has ended.
TEST_F(Bridge, ACallWhoseCallerLeftKeepsItsPlaceUntilItsCommandHasEnded) {
  auto slow = calls_waiting(static_cast<int>(kRunningCallsAtMost), told_call());
  ASSERT_TRUE(told_calls_wait(kRunningCallsAtMost));
  slow.clear();
  ASSERT_TRUE(told_callers_gone());

  // A new call waits for a place: the commands whose callers left still hold theirs.
  const int run_before = commands_run_.load();
  auto next = connect_to(port_);
  ASSERT_TRUE(next);
  push(next.get(),
       request("POST", invoke_target(), "Content-Type: application/json\r\n", call_body()));
  ASSERT_TRUE(read_by_server(next.get()));
  EXPECT_FALSE(ready(next.get(), POLLIN, 500ms)) << drain(next.get());
  EXPECT_EQ(commands_run_.load(), run_before);

  // Once those commands have ended, their places serve it.
  answer_told(R"("stored")");
  const auto answer = drain(next.get());
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_TRUE(answer.ends_with(R"({"resolved":true,"value":"handled"})")) << answer;
  EXPECT_EQ(commands_run_.load(), run_before + 1);
}

TEST_F(Bridge, RequestsWhoseBodiesNeverComeHoldNoThreadAndAreToldWhyAtTheirDeadline) {
  httplib::Client browser("127.0.0.1", port_);
  browser.set_read_timeout(20s);
  const auto page_path = "/" + secret_ + "/main/";
  ASSERT_TRUE(browser.Get(page_path));
  const auto threads_before = thread_count();
  // Peers with the secret that send a call's head and never its body: more than the serving
  // threads and the places of the calls that run together.
  constexpr int kStalled = 200;
  static_assert(kStalled > kServingThreads + kRunningCallsAtMost);
  const auto head =
      request("POST", invoke_target(), "Content-Type: application/json\r\nContent-Length: 100\r\n");
  std::vector<files::Fd> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(connect_to(port_));
    ASSERT_TRUE(stalled.back());
    ASSERT_EQ(push(stalled.back().get(), head), head.size());
  }
  // The page and a call are served beside them, before any of them is answered.
  auto page = browser.Get(page_path);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  auto called = browser.Post(invoke_target(), call_body(), "application/json");
  ASSERT_TRUE(called);
  EXPECT_EQ(called->body, R"({"resolved":true,"value":"handled"})");
  for (const auto& peer : stalled) EXPECT_FALSE(ready(peer.get(), POLLIN, 0ms));
  EXPECT_LE(thread_count(), threads_before);

  // Each is answered at its deadline, with the reason; none reached a command.
  for (const auto& peer : stalled) {
    const auto [answer, end] = receive(peer.get());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nthe request's body did not arrive in time\n")) << answer;
    EXPECT_EQ(end, Received::End::Closed);
  }
  EXPECT_EQ(commands_run_.load(), 1);
}

TEST_F(Bridge, AFolderTypedJustAfterItsCallerLeftGrantsNothing) {
  test_support::TempDir typed_dir("vexo-typed");
  const auto typed = std::filesystem::canonical(typed_dir.path());
  constexpr std::string_view kWithdrawnAsking = "file dialog withdrawn: its caller has gone";
  // The caller closes its connection, or resets it, and the person types at once: sooner than
  // the server would next look at the connection on its own.
  for (std::string_view version : {"HTTP/1.1", "HTTP/1.0"}) {
    for (const bool reset : {false, true}) {
      for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(fmt::format("{} {} {}", version, reset ? "reset" : "close", attempt));
        const auto asked = count_lines(kPickerAsks);
        const auto withdrawn_before = count_lines(kWithdrawnAsking);
        auto caller = connect_to(port_);
        ASSERT_TRUE(caller);
        push(caller.get(), picker_call(version));
        ASSERT_TRUE(wait_for_lines(kPickerAsks, asked + 1));
        if (reset) {
          const linger abort{1, 0};
          ASSERT_EQ(::setsockopt(caller.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
        }
        caller.reset();
        terminal_.type(typed.string() + "\n");
        ASSERT_TRUE(wait_for_lines(kWithdrawnAsking, withdrawn_before + 1)) << all_lines();
      }
    }
  }
  EXPECT_EQ(count_lines("file dialog answered"), 0u) << all_lines();
  EXPECT_FALSE(package_center_->require_approved_workspace(typed));
}

TEST_F(Bridge, ATargetInAbsoluteFormIsTakenWithItsAuthorityForTheHost) {
  // A server takes a request whose target is a whole address, and its authority stands for the
  // Host, whatever a Host line says (an absolute target naming another is refused, below). An
  // HTTP/1.1 request names a Host all the same; an HTTP/1.0 one need not.
  for (std::string_view version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    const std::string_view other_host = version == "HTTP/1.1" ? "Host: vexo.example\r\n" : "";
    const auto page = exchange(fmt::format(
        "GET http://{}/{}/main/ {}\r\nHost: vexo.example\r\n\r\n", host_, secret_, version));
    EXPECT_EQ(status_of(page), 200) << page;
    EXPECT_TRUE(page.contains("window.__VEXO_IPC__")) << page;
    const auto body = call_body();
    const auto called = exchange(
        fmt::format("POST HTTP://{}{}?from=absolute {}\r\n{}Content-Type: application/json\r\n"
                    "Content-Length: {}\r\n\r\n{}",
                    host_, invoke_target(), version, other_host, body.size(), body));
    EXPECT_TRUE(called.ends_with(R"({"resolved":true,"value":"handled"})")) << called;
    const auto windows = exchange(
        fmt::format("GET http://{}/{}/ {}\r\n{}\r\n", host_, secret_, version, other_host));
    EXPECT_TRUE(windows.contains(R"(<a href="main/">main</a>)")) << windows;
  }
  EXPECT_EQ(commands_run_.load(), 2);
}

TEST_F(Bridge, EveryRefusalSaysWhy) {
  struct Case {
    std::string name;
    std::string sent;
    int status;
    std::string_view reason;
    // The peer shuts its sending side once it has sent what it sends.
    bool half_closed = false;
    // For a 405, the methods its Allow names.
    std::string_view allow = {};
  };
  const auto json = std::string("Content-Type: application/json\r\n");
  const auto post = [&](std::string_view extra, std::string_view body,
                        std::string_view target = {}) {
    return request("POST", target.empty() ? invoke_target() : std::string(target), extra, body);
  };
  constexpr std::string_view kNotALine =
      "the request's first line is not a request line (a method, a target and an HTTP version)";
  constexpr std::string_view kNoHost = "an HTTP/1.1 request must name its Host";
  std::vector<Case> cases = {
      // The front's, whatever the address: what is not HTTP is a bad request.
      {"a request that is not HTTP", "THIS IS NOT HTTP\r\n\r\n", 400, kNotALine},
      {"a method alone", "GET\r\n\r\n", 400, kNotALine},
      {"a request line without a target", fmt::format("GET HTTP/1.1\r\nHost: {}\r\n\r\n", host_),
       400, kNotALine},
      {"an empty request line", fmt::format("\r\nHost: {}\r\n\r\n", host_), 400, kNotALine},
      // One empty line before the request line is passed over (RFC 9112, 2.2); a second is not.
      {"two empty lines before the request line",
       "\r\n\r\n" + request("GET", "/" + secret_ + "/main/"), 400, kNotALine},
      {"a target holding a byte outside ASCII", request("GET", "/" + secret_ + "/main/\xc3\xa9"),
       400,
       "the request's target holds a byte outside ASCII, which a target must send "
       "percent-encoded"},
      // The front's own, before any thread takes the request.
      {"a body over the cap", post(json + "Content-Length: 1048577\r\n", ""), 413,
       "the request's body is over 1 MiB"},
      {"a length that is no length", post(json + "Content-Length: 12x\r\n", ""), 400,
       "the request's Content-Length is not one length"},
      {"another transfer coding", post(json + "Transfer-Encoding: gzip, chunked\r\n", ""), 501,
       "the only transfer coding taken is chunked"},
      {"a transfer coding that does not end in chunked",
       post(json + "Transfer-Encoding: gzip\r\n", ""), 400,
       "the request's Transfer-Encoding does not end in chunked, so where its body ends cannot be "
       "known"},
      {"a body framed by a transfer coding over HTTP/1.0",
       request("POST", invoke_target(), json + "Transfer-Encoding: chunked\r\n", "", "HTTP/1.0") +
           "0\r\n\r\n",
       400, "an HTTP/1.0 request cannot be framed by a Transfer-Encoding"},
      {"an HTTP/1.1 request without a Host", fmt::format("GET /{}/main/ HTTP/1.1\r\n\r\n", secret_),
       400, kNoHost},
      // HTTP/1.0 need not name a Host, but then it names no bridge's either.
      {"an HTTP/1.0 request without a Host", fmt::format("GET /{}/main/ HTTP/1.0\r\n\r\n", secret_),
       403, "the request's Host is not this bridge's address"},
      {"an absolute target without a Host over HTTP/1.1",
       fmt::format("GET http://{}/{}/main/ HTTP/1.1\r\n\r\n", host_, secret_), 400, kNoHost},
      {"a chunked body that is not", post(json + "Transfer-Encoding: chunked\r\n", "") + "zz\r\n",
       400, "the request's chunked body is malformed"},
      // The bridge's, before the command.
      {"another Host",
       fmt::format("GET /{}/main/ HTTP/1.1\r\nHost: vexo.example:{}\r\n\r\n", secret_, port_), 403,
       "the request's Host is not this bridge's address"},
      {"a GET with a body", request("GET", "/" + secret_ + "/main/", "", "{}"), 400,
       "a GET request takes no body"},
      {"another method", request("PUT", invoke_target(), json, call_body()), 405,
       "this address takes only POST, for calls", false, "POST"},
      // A Host whose colon is percent-encoded is a name, not this bridge's address and port.
      {"a Host with its colon encoded",
       fmt::format("GET /{}/main/ HTTP/1.1\r\nHost: 127.0.0.1%3A{}\r\n\r\n", secret_, port_), 403,
       "the request's Host is not this bridge's address"},
      {"a post elsewhere", post(json, call_body(), "/" + secret_ + "/main/"), 405,
       "calls are posted to __vexo/invoke", false, "GET, HEAD"},
      {"a compressed body", post(json + "Content-Encoding: gzip\r\n", call_body()), 415,
       "a call's body is taken only as it is, without a Content-Encoding"},
      {"a body that is not JSON by its type", post("Content-Type: text/plain\r\n", call_body()),
       403, "a call's Content-Type must be application/json"},
      {"another site's page", post(json + "Origin: https://vexo.example\r\n", call_body()), 403,
       "calls are taken only from this bridge's own pages"},
      {"a call that is not JSON", post(json, "{\"command\""), 400,
       R"(a call is a JSON object: {"command": ..., "args": {...}})"},
      {"a call without a command", post(json, R"({"args":{}})"), 400,
       R"(the call names no command: its "command" is not a text)"},
      {"a call of no window", post(json, call_body(), "/" + secret_ + "/nowhere/__vexo/invoke"),
       404, "no window of this desktop has this label"},
      {"the page of no window", request("GET", "/" + secret_ + "/nowhere/"), 404,
       "no window of this desktop has this label"},
      {"the events of no window", request("GET", "/" + secret_ + "/nowhere/__vexo/events"), 404,
       "no window of this desktop has this label"},
      {"a file the page has not", request("GET", "/" + secret_ + "/main/nothing.js"), 404,
       "the page has no such file"},
      // The parser's, where no handler ran.
      {"no route", request("GET", "/" + secret_), 404, "there is nothing at this address"},
      // The front's, for what the parser would not read as the front reads it.
      {"HTTP/2.0", fmt::format("GET /{}/main/ HTTP/2.0\r\nHost: {}\r\n\r\n", secret_, host_), 505,
       "the request's version HTTP/2.0 is not served: this server speaks HTTP/1.1 and HTTP/1.0"},
      {"HTTP/3.0", fmt::format("GET /{}/main/ HTTP/3.0\r\nHost: {}\r\n\r\n", secret_, host_), 505,
       "the request's version HTTP/3.0 is not served: this server speaks HTTP/1.1 and HTTP/1.0"},
  };
  // A chunked body, which only HTTP/1.1 frames.
  const auto chunked = post(json + "Transfer-Encoding: chunked\r\n", "");
  std::vector<Case> chunks = {
      // Refused for the bound it passes, not as a large body.
      {"a chunk extension over the bound of a chunk line",
       chunked + "1;e=" + std::string(70'000, 'x') + "\r\n{\r\n0\r\n\r\n", 413,
       "a chunk line of the request's body (its size and extensions) is over 4 KiB"},
      {"chunk lines and trailers over their bound",
       chunked + "0\r\n" +
           [] {
             std::string trailers;
             for (int i = 0; i < 20; ++i) {
               trailers += fmt::format("X-Trailer-{}: {}\r\n", i, std::string(4'000, 't'));
             }
             return trailers;
           }() +
           "\r\n",
       413, "the chunk lines and trailers of the request's body are over 64 KiB"},
      {"a chunked body without its last chunk", chunked + "5\r\nhello\r\n", 400,
       "the request's chunked body was cut short before its last chunk", true},
      {"a chunked body cut within a chunk", chunked + "5\r\nhel", 400,
       "the request's chunked body was cut short before its last chunk", true},
      // Chunk lines and the ends of chunks' data are CRLF: a reader that took a line feed alone
      // would read another body than a peer that does not.
      {"a chunk line ended by a line feed alone", chunked + "2\n{}\r\n0\r\n\r\n", 400,
       "a chunk line of the request's body does not end in CRLF"},
      {"a last chunk line ended by a line feed alone", chunked + "2\r\n{}\r\n0\n\r\n", 400,
       "a chunk line of the request's body does not end in CRLF"},
      {"a chunk's data ended by a line feed alone", chunked + "2\r\n{}\n0\r\n\r\n", 400,
       "a chunk's data in the request's body is not followed by CRLF"},
      // Its size one byte more than its data: the carriage return would be read as data.
      {"a chunk's size past its data", chunked + "3\r\n{}\r\n0\r\n\r\n", 400,
       "a chunk's data in the request's body is not followed by CRLF"},
      {"a chunk line over the bound by one byte",
       chunked + "2;a=" + std::string(kChunkLineCapBytes - 3, 'x') + "\r\n{}\r\n0\r\n\r\n", 413,
       "a chunk line of the request's body (its size and extensions) is over 4 KiB"},
      {"white space after a size without an extension", chunked + "2 \r\n{}\r\n0\r\n\r\n", 400,
       "the request's chunked body is malformed"},
      {"chunked applied twice",
       post(json + "Transfer-Encoding: chunked, chunked\r\n", "") + "2\r\n{}\r\n0\r\n\r\n", 400,
       "the request's Transfer-Encoding applies chunked more than once"},
      {"chunked applied twice, on two lines",
       post(json + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "") +
           "2\r\n{}\r\n0\r\n\r\n",
       400, "the request's Transfer-Encoding applies chunked more than once"},
  };
  // Extensions as RFC 9112 writes them: a name (a token), then perhaps "=" and a token or a
  // quoted string, with white space only around the ";" and the "=".
  for (const auto extension : {";", "; =v", ";a b", ";a=", ";a=b c", ";a=\"open", ";a\x01",
                               ";a=\x7f", ";a=\"x\x01\"", ";a;", ";a=b;"}) {
    chunks.push_back({fmt::format("the extension {}", json::write_compact(json::Value(extension))),
                      chunked + fmt::format("2{}\r\n{{}}\r\n0\r\n\r\n", extension), 400,
                      "a chunk extension of the request's body is not a name with an optional "
                      "token or quoted value"});
  }
  cases.insert(cases.end(), chunks.begin(), chunks.end());
  for (std::string_view version : {"HTTP/1.1", "HTTP/1.0"}) {
    const auto with = [&](std::string_view name) {
      return fmt::format("{} over {}", name, version);
    };
    const auto page = "/" + secret_ + "/main/";
    // The page's request with `lines` for its header lines.
    const auto page_with = [&](std::string_view lines, std::string_view end = "\r\n") {
      return fmt::format("GET {} {}{}{}", page, version, end, lines);
    };
    const std::vector<Case> rows = {
        // The front's, whatever the address, for what the server does not serve.
        {with("the server as a whole"), request("OPTIONS", "*", "", "", version), 501,
         "a request for the server as a whole (OPTIONS *) is not served"},
        {with("a tunnel"), request("CONNECT", host_, "", "", version), 501,
         "the method CONNECT is not served: this server is no proxy"},
        {with("a method in lower case"), request("get", page, "", "", version), 501,
         "the method \"get\" is not one this server knows: methods are case-sensitive, and "
         "\"GET\" is one"},
        {with("an unknown method"), request("FOO", page, "", "", version), 501,
         "the method \"FOO\" is not one this server knows"},
        // Methods known but not taken at the page, each with the ones that are.
        {with("OPTIONS of the page"), request("OPTIONS", page, "", "", version), 405,
         "this address takes only GET and HEAD, and POST for calls to __vexo/invoke", false,
         "GET, HEAD"},
        {with("DELETE of the page"), request("DELETE", page, "", "", version), 405,
         "this address takes only GET and HEAD, and POST for calls to __vexo/invoke", false,
         "GET, HEAD"},
        {with("TRACE of the page"), request("TRACE", page, "", "", version), 405,
         "this address takes only GET and HEAD, and POST for calls to __vexo/invoke", false,
         "GET, HEAD"},
        // The front's, for a head that is malformed.
        {with("two Host lines"),
         request("GET", page, fmt::format("Host: {}\r\n", host_), "", version), 400,
         "the request names its Host more than once"},
        {with("a Host that is not a host"), page_with(fmt::format("Host: {}/main\r\n\r\n", host_)),
         400, "the request's Host is not a host with an optional port"},
        {with("white space before a Host's colon"),
         page_with(fmt::format("Host : {}\r\n\r\n", host_)), 400,
         "a header name of the request is followed by white space before its colon"},
        {with("a folded header line"),
         request("GET", page, "Accept: text/html,\r\n */*\r\n", "", version), 400,
         "a header line of the request begins with white space (a folded line, which is not "
         "taken)"},
        {with("a header line without a colon"), request("GET", page, "Accept\r\n", "", version),
         400, "a header line of the request has no colon"},
        {with("a carriage return within a header line"),
         request("GET", page, "Accept: text/html\r*/*\r\n", "", version), 400,
         "the request's head holds a carriage return that does not end a line"},
        // A line feed alone ends a line, for the front and the parser alike: the parser sees the
        // body the front read, whether or not the peer shuts its sending side after it.
        {with("a header line ended by a line feed alone"),
         page_with(fmt::format("Host: {}\r\nContent-Length: 2\n\r\n{{}}", host_)), 400,
         "a GET request takes no body"},
        {with("a header line ended by a line feed alone, then a half-close"),
         page_with(fmt::format("Host: {}\r\nContent-Length: 2\n\r\n{{}}", host_)), 400,
         "a GET request takes no body", true},
        {with("a head in line feeds alone"),
         page_with(fmt::format("Host: {}\nContent-Length: 2\n\n{{}}", host_), "\n"), 400,
         "a GET request takes no body"},
        {with("a head in line feeds alone, then a half-close"),
         page_with(fmt::format("Host: {}\nContent-Length: 2\n\n{{}}", host_), "\n"), 400,
         "a GET request takes no body", true},
        // Without a path, there is no secret.
        {with("an absolute target without a path"),
         request("GET", fmt::format("http://{}", host_), "", "", version), 403,
         "this address is not this run's"},
        {with("a target without its leading slash"),
         request("GET", secret_ + "/main/", "", "", version), 400,
         "the request's target is neither a path nor an http address"},
        {with("an absolute target naming another authority"),
         request("GET", fmt::format("http://vexo.example:{}/{}/main/", port_, secret_), "", "",
                 version),
         403, "the request's Host is not this bridge's address"},
        // Cut short by a half-close, as one kept open would be at its deadline.
        {with("a head without its blank line"),
         fmt::format("GET /{}/main/ {}\r\nHost: {}\r\n", secret_, version, host_), 400,
         "the request was cut short before the blank line that ends its head", true},
        {with("a body shorter than its length"),
         request("POST", invoke_target(), json + "Content-Length: 100\r\n", "", version) +
             R"({"command")",
         400, "the request's body is shorter than its Content-Length", true},
    };
    cases.insert(cases.end(), rows.begin(), rows.end());
  }
  for (const auto& [name, sent, status, reason, half_closed, allow] : cases) {
    SCOPED_TRACE(name);
    auto peer = connect_to(port_);
    ASSERT_TRUE(peer);
    push(peer.get(), sent);
    if (half_closed) {
      ASSERT_EQ(::shutdown(peer.get(), SHUT_WR), 0);
    }
    const auto [answer, end] = receive(peer.get());
    EXPECT_EQ(end, Received::End::Closed);
    EXPECT_EQ(status_of(answer), status) << answer;
    EXPECT_TRUE(answer.contains("\r\nContent-Type: text/plain; charset=utf-8\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with(fmt::format("\r\n\r\n{}\n", reason))) << answer;
    // RFC 9110, 15.5.6: a 405 names the methods the address takes.
    EXPECT_EQ(answer.contains("\r\nAllow: "), status == 405) << answer;
    if (status == 405) {
      EXPECT_TRUE(answer.contains(fmt::format("\r\nAllow: {}\r\n", allow))) << answer;
    }
  }
  EXPECT_EQ(commands_run_.load(), 0);
}

TEST_F(Bridge, AHeadIsServedAsTheFrontReadItWhateverItsLineEnds) {
  // The parser behind the front reads the request the front read: a head in line feeds alone, or
  // in a mix of line ends, is served as one in carriage returns and line feeds, whether or not
  // the peer shuts its sending side after it; so are a later HTTP/1.x, read as HTTP/1.1, and a
  // query that holds a question mark of its own.
  struct Case {
    std::string name;
    std::string sent;
    std::string_view served;
  };
  const auto body = call_body();
  constexpr std::string_view kPage = "window.__VEXO_IPC__";
  constexpr std::string_view kHandled = R"({"resolved":true,"value":"handled"})";
  std::vector<Case> cases;
  for (std::string_view version : {"HTTP/1.1", "HTTP/1.0"}) {
    const auto with = [&](std::string_view name) {
      return fmt::format("{} over {}", name, version);
    };
    const std::vector<Case> rows = {
        {with("the page in line feeds alone"),
         fmt::format("GET /{}/main/ {}\nHost: {}\n\n", secret_, version, host_), kPage},
        {with("a call in line feeds alone"),
         fmt::format("POST {} {}\nHost: {}\nContent-Type: application/json\nContent-Length: "
                     "{}\n\n{}",
                     invoke_target(), version, host_, body.size(), body),
         kHandled},
        {with("a call in a mix of line ends"),
         fmt::format("POST {} {}\r\nHost: {}\nContent-Type: application/json\r\nContent-Length: "
                     "{}\n\r\n{}",
                     invoke_target(), version, host_, body.size(), body),
         kHandled},
    };
    cases.insert(cases.end(), rows.begin(), rows.end());
  }
  cases.push_back(
      {"the page after an empty line", "\r\n" + request("GET", "/" + secret_ + "/main/"), kPage});
  cases.push_back(
      {"the page after a line feed alone", "\n" + request("GET", "/" + secret_ + "/main/"), kPage});
  cases.push_back({"the page over HTTP/1.2",
                   request("GET", "/" + secret_ + "/main/", "", "", "HTTP/1.2"), kPage});
  cases.push_back({"the page with a question mark in its query",
                   request("GET", "/" + secret_ + "/main/?a=b?c"), kPage});
  for (const auto& [name, sent, served] : cases) {
    for (const bool half_closed : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", name, half_closed ? ", then a half-close" : ""));
      auto peer = connect_to(port_);
      ASSERT_TRUE(peer);
      push(peer.get(), sent);
      if (half_closed) {
        ASSERT_EQ(::shutdown(peer.get(), SHUT_WR), 0);
      }
      const auto answer = drain(peer.get());
      EXPECT_EQ(status_of(answer), 200) << answer.substr(0, 300);
      EXPECT_TRUE(answer.contains(served)) << answer.substr(0, 300);
    }
  }
  // Each call, in each of the two ways, reached its command.
  EXPECT_EQ(commands_run_.load(), 8);
}

// A burst of calls written at once, more than the serving threads and the places of the calls
// that run together, over HTTP/1.0 and 1.1, alone or mixed with the page's own requests, is
// answered whole: every call waits for its thread and its place, and none is refused.
TEST_F(Bridge, EveryCallOfABurstIsAnsweredWithItsCommandsAnswer) {
  struct Burst {
    std::string name;
    int calls;
    int pages;
  };
  const std::vector<Burst> bursts = {{"calls alone", 400, 0}, {"calls and pages mixed", 200, 200}};
  static_assert(400 > kServingThreads + kRunningCallsAtMost && 400 < kHeldConnectionsAtMost);
  const auto page = request("GET", "/" + secret_ + "/main/");
  for (const auto& [name, calls, pages] : bursts) {
    SCOPED_TRACE(name);
    // The calls that reach a serving thread wait there until every one of the burst has come.
    hold_calls(true);
    const int run_before = commands_run_.load();
    std::vector<files::Fd> peers;
    std::vector<std::string> sent;
    for (int i = 0; i < calls + pages; ++i) {
      const auto version = (i / 2) % 2 == 0 ? "HTTP/1.1" : "HTTP/1.0";
      // Calls and pages alternate while both last.
      const bool is_call = pages == 0 || (i % 2 == 0 && i / 2 < calls) || i >= 2 * pages;
      sent.push_back(is_call ? request("POST", invoke_target(),
                                       "Content-Type: application/json\r\n", call_body(), version)
                             : request("GET", "/" + secret_ + "/main/", "", "", version));
      peers.push_back(connect_to(port_));
      ASSERT_TRUE(peers.back());
    }
    for (std::size_t i = 0; i < peers.size(); ++i) {
      ASSERT_EQ(push(peers[i].get(), sent[i]), sent[i].size());
    }
    ASSERT_TRUE(read_by_server(peers, 60s));
    hold_calls(false);

    int handled = 0;
    int served = 0;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      const auto answer = drain(peers[i].get(), 120s);
      EXPECT_EQ(status_of(answer), 200) << answer.substr(0, 300);
      handled += answer.ends_with(R"({"resolved":true,"value":"handled"})");
      served += answer.contains("window.__VEXO_IPC__");
    }
    EXPECT_EQ(handled, calls);
    EXPECT_EQ(served, pages);
    EXPECT_EQ(commands_run_.load() - run_before, calls);
  }
}

// A browser that resets its connection while a large answer is on its way (a page reloaded
// during a download) ends that answer: its serving thread is free again at once, and spends
// nothing on the dead connection.
TEST_F(Bridge, AnAnswerWhoseCallerResetsTheConnectionEndsAndFreesItsThread) {
  httplib::Client browser("127.0.0.1", port_);
  browser.set_read_timeout(60s);
  const auto page_path = "/" + secret_ + "/main/";
  ASSERT_TRUE(browser.Get(page_path));
  // Every serving thread writes an answer larger than a connection takes at once, to a caller
  // that reads none of it.
  const auto call = request("POST", invoke_target(), "Content-Type: application/json\r\n",
                            R"({"command":"new_desktop_window","args":{"largeAnswer":true}})");
  std::vector<files::Fd> callers;
  for (std::size_t i = 0; i < kServingThreads; ++i) {
    callers.push_back(connect_to(port_));
    ASSERT_TRUE(callers.back());
    ASSERT_EQ(push(callers.back().get(), call), call.size());
  }
  for (const auto& caller : callers) ASSERT_TRUE(ready(caller.get(), POLLIN, 30s));

  // Each caller resets its connection, its unread bytes with it; then the page asks for a
  // thread.
  const auto cpu_before = process_cpu();
  for (auto& caller : callers) {
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(caller.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    caller = files::Fd();
  }
  auto page = browser.Get(page_path);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // Serving the page takes milliseconds of CPU. A thread that went on sending to its dead
  // connection would spin there until its answer's deadline (10 s after its first byte), and the
  // page would wait for one of them: those seconds, with kServingThreads threads spinning, take
  // far more CPU than this even on a machine whose cores are all busy.
  EXPECT_LT(process_cpu() - cpu_before, 1s);
}

// The answers of calls that waited are written by the serving threads, and requests that come
// while every one of them writes wait in the queue; once those answers are written, the threads
// serve those requests.
TEST_F(Bridge, RequestsQueuedWhileEndedWaitsWriteTheirAnswersAreServedOnceTheyAreWritten) {
  const auto threads_before = thread_count();
  // As many slow calls as there are serving threads, which hold none of them while they wait,
  // each then answered with more than its caller takes at once, which it does not read yet.
  auto slow = calls_waiting(static_cast<int>(kServingThreads), told_call());
  ASSERT_TRUE(told_calls_wait(kServingThreads));
  EXPECT_LE(thread_count(), threads_before);
  answer_told(large_answer());
  for (const auto& caller : slow) ASSERT_TRUE(ready(caller.get(), POLLIN, 30s));

  // Requests for the windows' list, more than the serving threads, wait in the queue once the
  // front has read them.
  constexpr std::size_t kQueued = 128;
  const auto list = request("GET", "/" + secret_ + "/");
  std::vector<files::Fd> peers;
  std::vector<pollfd> looks;
  for (std::size_t i = 0; i < kQueued; ++i) {
    peers.push_back(connect_to(port_));
    ASSERT_TRUE(peers.back());
    ASSERT_EQ(push(peers.back().get(), list), list.size());
    looks.push_back({peers.back().get(), POLLIN, 0});
  }
  ASSERT_TRUE(read_by_server(peers));
  EXPECT_EQ(::poll(looks.data(), looks.size(), 0), 0) << "a request was answered before its turn";

  // The slow calls' callers read their answers (within the 10 s an answer is given from its
  // first byte), and the requests in the queue are served.
  for (const auto& caller : slow) {
    const auto answer = drain(caller.get());
    EXPECT_EQ(status_of(answer), 200) << answer.substr(0, 200);
    EXPECT_TRUE(answer.ends_with("xx\"}"));
  }
  // Nothing else happens in the server once those answers are written: a request still waiting
  // then would wait for ever, far past this limit.
  std::size_t served = 0;
  const auto deadline = SteadyClock::now() + 30s;
  while (served < kQueued && SteadyClock::now() < deadline) {
    if (::poll(looks.data(), looks.size(), 100) <= 0) continue;
    for (auto& look : looks) {
      if (look.revents == 0) continue;
      const auto answer = drain(look.fd);
      EXPECT_EQ(status_of(answer), 200) << answer.substr(0, 200);
      ++served;
      look.fd = -1;
    }
  }
  EXPECT_EQ(served, kQueued);
}

// A window's initialization scripts run in the browser's page as they run in a window: inline,
// whole and unchanged, whatever text they hold.
TEST_F(Bridge, AWindowsInitializationScriptsReachItsBrowserPageWhole) {
  std::promise<void> created;
  ASSERT_TRUE(app_->run_on_main_thread([&] {
    shell::WindowOptions options;
    options.label = "scripted";
    options.initialization_scripts = {"window.closing = '</script>';", "window.less = 1 < 2;"};
    EXPECT_TRUE(app_->create_window(options));
    created.set_value();
  }));
  ASSERT_EQ(created.get_future().wait_for(30s), std::future_status::ready);

  httplib::Client browser("127.0.0.1", port_);
  auto page = browser.Get("/" + secret_ + "/scripted/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // "</" closes a script element wherever it stands; "<\/" is the same text to the script.
  EXPECT_TRUE(page->body.contains(
      "<script>window.closing = '<\\/script>';\nwindow.less = 1 < 2;\nwindow.__VEXO_FIRST_EVENT__"))
      << page->body.substr(0, 400);
  // The element ends with the bridge's script, not a byte past it: a stray byte there (a NUL) is
  // a syntax error to the browser, which then runs none of the element, the window's scripts too.
  EXPECT_TRUE(page->body.contains(std::string(kPageBridgeScript) + "</script>"));
  // It opens the page's head, after the doctype: a script before the doctype would put the page
  // in quirks mode.
  EXPECT_TRUE(page->body.starts_with("<!doctype html>")) << page->body.substr(0, 200);
  EXPECT_TRUE(page->body.contains("<head><script>window.closing = ")) << page->body.substr(0, 400);
}

// Processes forked from this one, whose descriptors are their own, and counts they share with
// it. Each runs until the object goes, which closes the pipe it watches. Whatever a child needs is
// made before the fork: the child of a process with threads makes system calls only.
template <class Counts>
class Children {
 public:
  // `count` children, each running `run(pipe, counts)`, where the pipe's descriptor becomes
  // readable when the child is to end.
  template <class Run>
  Children(int count, Run run) {
    void* shared =
        ::mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    counts_ = new (shared) Counts{};
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) return;
    files::Fd watched(ends[0]);
    running_ = files::Fd(ends[1]);
    children_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        running_.reset();
        run(watched.get(), *counts_);
        ::_exit(0);
      }
      if (child < 0) return;
      children_.push_back(child);
    }
    started_ = true;
  }
  ~Children() {
    running_.reset();
    for (auto child : children_) ::waitpid(child, nullptr, 0);
    if (counts_) ::munmap(counts_, sizeof(Counts));
  }
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

  // Whether every child runs.
  bool started() const { return started_; }
  const Counts& counts() const { return *counts_; }

 private:
  Counts* counts_ = nullptr;
  files::Fd running_;
  std::vector<pid_t> children_;
  bool started_ = false;
};

// Connections from another process; none sends a byte. The process counts the connections it
// has made and those the server has closed, and opens each one closed again when asked to. They
// are all closed when the object goes.
class Crowd {
 public:
  enum class Closed { StayClosed, Reopened };

  Crowd(int port, int count, Closed closed = Closed::StayClosed)
      : count_(count),
        peers_(static_cast<std::size_t>(count) + 1),
        process_(1, [&](int ending, Counts& counts) {
          peers_.back() = {ending, POLLIN, 0};
          run(port, peers_, closed == Closed::Reopened, counts);
        }) {}
  bool started() const { return process_.started(); }

  // Waits until every connection of the crowd has been made once (its handshake is done,
  // whether or not the server has accepted it yet).
  bool wait_connected(std::chrono::seconds limit) const {
    const auto deadline = SteadyClock::now() + limit;
    while (process_.counts().connected.load() < count_) {
      if (SteadyClock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // How many of its connections the server has closed.
  int cut() const { return process_.counts().cut.load(); }

 private:
  struct Counts {
    std::atomic<int> connected = 0;
    std::atomic<int> cut = 0;
  };

  // Until the test closes its end of the pipe, the last entry of `peers`.
  static void run(int port, std::vector<pollfd>& peers, bool reopen, Counts& counts) {
    raise_descriptor_limit();
    const auto open = [&](pollfd& peer) {
      peer = {connect_to(port).release(), POLLIN, 0};
      if (peer.fd >= 0) ++counts.connected;
    };
    for (std::size_t i = 0; i + 1 < peers.size(); ++i) open(peers[i]);
    std::array<char, 4096> sink{};
    for (;;) {
      if (::poll(peers.data(), peers.size(), -1) < 0 && errno != EINTR) return;
      if (peers.back().revents != 0) return;
      for (std::size_t i = 0; i + 1 < peers.size(); ++i) {
        if (peers[i].fd < 0 || peers[i].revents == 0) continue;
        // An answer is read and dropped; the end of the stream or an error is a cut.
        auto got = ::recv(peers[i].fd, sink.data(), sink.size(), MSG_DONTWAIT);
        if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) continue;
        ::close(peers[i].fd);
        ++counts.cut;
        peers[i].fd = -1;  // poll passes over it
        if (reopen) open(peers[i]);
      }
    }
  }

  int count_;
  // Made before the fork, for the child.
  std::vector<pollfd> peers_;
  Children<Counts> process_;
};

// Requests without the secret from another process, as fast as the server answers them: each of
// kSenders senders makes a connection, sends `head` on it, waits for the answer and goes on to
// the next, and keeps its last kKept connections open, so that the server holds each while it
// drains it. With an empty head, the connections send nothing: a renewing flood of idle ones.
// The senders are processes of their own, which stand for the threads of one.
class Flood {
 public:
  static constexpr int kSenders = 6;
  static constexpr std::size_t kKept = 1024;

  Flood(int port, std::string head)
      : head_(std::move(head)),
        kept_(kKept, -1),
        senders_(kSenders,
                 [&](int ending, Counts& counts) { run(port, head_, kept_, ending, counts); }) {}
  bool started() const { return senders_.started(); }

  // Waits until `count` requests have been sent.
  bool wait_sent(std::size_t count, std::chrono::seconds limit) const {
    const auto deadline = SteadyClock::now() + limit;
    while (senders_.counts().sent.load() < count) {
      if (SteadyClock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  struct Counts {
    std::atomic<std::size_t> sent = 0;
  };

  // Until the test closes its end of `ending`; `kept` holds the connections kept open.
  static void run(int port, std::string_view head, std::vector<int>& kept, int ending,
                  Counts& counts) {
    raise_descriptor_limit();
    pollfd end{ending, POLLIN, 0};
    std::array<char, 4096> sink{};
    for (std::size_t next = 0; ::poll(&end, 1, 0) <= 0; next = (next + 1) % kept.size()) {
      if (kept[next] >= 0) ::close(kept[next]);
      kept[next] = connect_to(port).release();
      if (kept[next] < 0) continue;
      if (head.empty()) {
        ++counts.sent;
        continue;
      }
      if (::send(kept[next], head.data(), head.size(), MSG_NOSIGNAL) <= 0) continue;
      ++counts.sent;
      if (ready(kept[next], POLLIN, 1s)) ::recv(kept[next], sink.data(), sink.size(), MSG_DONTWAIT);
    }
    for (int fd : kept) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Made before the forks, for the children.
  std::string head_;
  std::vector<int> kept_;
  Children<Counts> senders_;
};

// The descriptor limit of this process, lowered for a while.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    auto lowered = saved_;
    lowered.rlim_cur = soft;
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool lowered() const { return lowered_; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
};

TEST_F(Bridge, IdleConnectionsOfAnotherProcessNeitherShutThePageOutNorHoldDescriptorsUnbounded) {
  constexpr int kCrowd = 300;
  const auto page_path = "/" + secret_ + "/main/";
  httplib::Client browser("127.0.0.1", port_);
  browser.set_read_timeout(30s);
  ASSERT_TRUE(browser.Get(page_path));
  const auto descriptors_before = open_descriptors();

  Crowd crowd(port_, kCrowd, Crowd::Closed::Reopened);
  ASSERT_TRUE(crowd.started());
  ASSERT_TRUE(crowd.wait_connected(60s));
  // The page's calls one after another, at a person's pace, until the server has cut the whole
  // crowd twice at the head deadline and the crowd has come back each time.
  long most_descriptors = descriptors_before;
  int calls = 0;
  const auto give_up = SteadyClock::now() + 120s;
  while (crowd.cut() < 2 * kCrowd && SteadyClock::now() < give_up) {
    const auto began = SteadyClock::now();
    auto answer = calls % 2 == 0 ? browser.Get(page_path)
                                 : browser.Post(invoke_target(), call_body(), "application/json");
    const auto took = SteadyClock::now() - began;
    ASSERT_TRUE(answer) << "call " << calls << ": " << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 200) << "call " << calls;
    // Well beyond the few milliseconds a call takes, and well short of a head deadline.
    EXPECT_LT(took, 2s) << "call " << calls;
    most_descriptors = std::max(most_descriptors, open_descriptors());
    ++calls;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(crowd.cut(), 2 * kCrowd);
  // The connections open, held or being served, within their one bound, and not one that was
  // closed; and the newcomer being let in and the test's own connection.
  EXPECT_LE(most_descriptors - descriptors_before, static_cast<long>(kHeldConnectionsAtMost + 2));
}

TEST_F(Bridge, RefusedRequestsOfAnotherProcessNeitherPushThePageOutNorHoldDescriptorsUnbounded) {
  constexpr int kPageRequests = 200;
  const auto page_request = request("GET", "/" + secret_ + "/main/");
  ASSERT_EQ(status_of(exchange(page_request)), 200);
  const auto descriptors_before = open_descriptors();

  Flood flood(port_, request("GET", "/main/"));
  ASSERT_TRUE(flood.started());
  // Enough refused requests to fill every place the server has, several times over.
  ASSERT_TRUE(flood.wait_sent(4 * kHeldConnectionsAtMost, 60s));
  // The page's requests one after another, at a person's pace, beside the flood.
  long most_descriptors = descriptors_before;
  int answered = 0;
  int closed = 0;
  int reset = 0;
  int late = 0;
  for (int i = 0; i < kPageRequests; ++i) {
    const auto began = SteadyClock::now();
    const auto [answer, end] = exchange_to_end(page_request);
    // Well beyond the few milliseconds a request takes, and well short of a head deadline.
    late += SteadyClock::now() - began >= 2s;
    if (status_of(answer) == 200) {
      ++answered;
    } else if (end == Received::End::Reset) {
      ++reset;
    } else {
      ++closed;
    }
    most_descriptors = std::max(most_descriptors, open_descriptors());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(answered, kPageRequests)
      << closed << " closed without an answer, " << reset << " reset";
  EXPECT_EQ(late, 0) << "answered later than 2 s";
  // The connections open, held or being served, within their one bound, and not one that was
  // closed; and the newcomer being let in and the test's own connection.
  EXPECT_LE(most_descriptors - descriptors_before, static_cast<long>(kHeldConnectionsAtMost + 2));
}

TEST_F(Bridge, AConnectionPushedOutBeforeItsHeadIsToldToAskAgain) {
  constexpr int kLateHeads = 10;
  const auto page_request = request("GET", "/" + secret_ + "/main/");
  Flood flood(port_, "");
  ASSERT_TRUE(flood.started());
  ASSERT_TRUE(flood.wait_sent(4 * kHeldConnectionsAtMost, 60s));
  // Connections that send their head only a while after they connect, as a browser's
  // preconnected socket does, beside a flood of newer connections that push them out: each is
  // told to ask again before it sends its head, or served when it does.
  int pushed_out = 0;
  for (int i = 0; i < kLateHeads; ++i) {
    SCOPED_TRACE(i);
    auto peer = connect_to(port_);
    ASSERT_TRUE(peer);
    const bool told = ready(peer.get(), POLLIN, kHeadDeadline - 1s);
    push(peer.get(), page_request);
    const auto answer = drain(peer.get(), 10s);
    if (told) {
      ++pushed_out;
      EXPECT_EQ(status_of(answer), 503) << "closed without a word: " << answer;
      EXPECT_TRUE(answer.contains("\r\nRetry-After: 1\r\n")) << answer;
    } else {
      EXPECT_EQ(status_of(answer), 200) << answer;
    }
  }
  EXPECT_GT(pushed_out, 0) << "the flood pushed none out";
}

// The highest descriptor number open in this process.
int highest_descriptor() {
  int highest = 2;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

TEST_F(Bridge, ACrowdBeyondTheBoundsHoldsNoThreadsAndLeavesTheProcessDescriptors) {
  // The activation listener of the same process, which must keep accepting.
  test_support::TempDir data("vexo-bridge");
  auto acquired = DesktopInstance::acquire(data.path(), false, 400ms);
  ASSERT_TRUE(acquired);
  auto instance = std::get<DesktopInstance>(std::move(*acquired));
  ASSERT_TRUE(instance.listen(
      *app_, [](shell::App&, bool) -> std::expected<void, std::string> { return {}; }));

  // Measured once the server has served a request, so that its threads are all there.
  const auto page_path = "/" + secret_ + "/main/";
  httplib::Client browser("127.0.0.1", port_);
  browser.set_read_timeout(30s);
  ASSERT_TRUE(browser.Get(page_path));
  const auto threads_before = thread_count();

  struct Case {
    std::string_view bound;
    // Descriptors this process may open beyond those it has and the reserve.
    int headroom;
  };
  const std::vector<Case> cases = {
      {"the process's descriptors", 64},
      {"the connections held", static_cast<int>(kHeldConnectionsAtMost) + 256},
  };
  for (const auto& [bound, headroom] : cases) {
    SCOPED_TRACE(bound);
    // Lowered before the crowd comes, so that the server meets the limit with every one of it.
    const int limit = highest_descriptor() + 1 + kDescriptorReserve + headroom;
    DescriptorLimit lowered(static_cast<rlim_t>(limit));
    ASSERT_TRUE(lowered.lowered());
    const auto descriptors_before = open_descriptors();
    // Three times what the server may hold, so that a server that held more would be full of the
    // crowd when the page comes, behind it.
    const auto admitted = std::min<long>(static_cast<long>(kHeldConnectionsAtMost),
                                         limit - kDescriptorReserve - descriptors_before);
    const int size = static_cast<int>(3 * admitted);
    {
      Crowd crowd(port_, size);
      ASSERT_TRUE(crowd.started());
      ASSERT_TRUE(crowd.wait_connected(60s));
      // The page's connection comes after the whole crowd's, so once it is answered the server
      // has taken every connection of the crowd in: each newcomer past the bound pushes out the
      // oldest idle one, and none waits for a head deadline to free a place.
      const auto began = SteadyClock::now();
      auto page = browser.Get(page_path);
      const auto took = SteadyClock::now() - began;
      ASSERT_TRUE(page);
      EXPECT_EQ(page->status, 200);
      EXPECT_LT(took, 2s);

      EXPECT_LE(thread_count(), threads_before);
      // Counted with the one that lists them and the page's connection, which the server may
      // not have closed yet.
      const auto descriptors = open_descriptors();
      EXPECT_GE(limit - descriptors, kDescriptorReserve - 2);
      EXPECT_LE(descriptors - descriptors_before, static_cast<long>(kHeldConnectionsAtMost) + 1);
      auto activation = connect_to(instance.port());
      ASSERT_TRUE(activation);
      push(activation.get(), instance.token() + " activate\n");
      EXPECT_EQ(drain(activation.get(), 10s), "OK");
    }

    // With the crowd gone the page is served again; should the server answer 503 while it works
    // through what the crowd left, the browser asks again when told.
    auto page = get_when_served(browser, page_path, 60s);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
  }
}

// --- File dialogs ------------------------------------------------------------------------------

using Picked = std::optional<std::vector<std::string>>;

// What reached one dialog's completion.
struct DialogAnswer {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  bool on_main = false;
  Picked picked;

  // Waits for the first call; false when none came within the limit.
  bool wait(std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [this] { return calls > 0; });
  }
  int count() {
    std::scoped_lock lock(mutex);
    return calls;
  }
};

// An application on the console backend with the answers given, whose file dialogs a test
// opens on the main thread, as a command does.
class ConsoleDialogs {
 public:
  explicit ConsoleDialogs(ConsoleAnswers answers) {
    auto context = context::build_on_context_thread({});
    EXPECT_TRUE(context) << context.error().text;
    shell::App::Builder builder;
    builder.backend = std::make_unique<HeadlessConsoleBackend>(
        [this](std::string_view line) {
          std::scoped_lock lock(mutex_);
          lines_.emplace_back(line);
          reported_.notify_all();
        },
        std::move(answers));
    builder.context = std::move(*context).into_shell_context();
    builder.invoke_handler = [](shell::App&, shell::IpcCall&) { return false; };
    builder.setup = [](shell::App&) -> shell::Status { return {}; };
    app_.emplace(shell::App::build(std::move(builder)));
    main_ = std::thread([this] { app_->run(); });
  }
  ~ConsoleDialogs() { stop(); }

  // Ends the event loop and waits for the main thread.
  void stop() {
    if (app_) app_->exit(0);
    if (main_.joinable()) main_.join();
  }

  // Opens `dialog` from the main thread. `alive` goes when the completion is released.
  std::shared_ptr<DialogAnswer> open(shell::FileDialog dialog,
                                     std::weak_ptr<void>* alive = nullptr) {
    auto answer = std::make_shared<DialogAnswer>();
    auto token = std::make_shared<int>(0);
    if (alive) *alive = token;
    auto posted = app_->run_on_main_thread([this, answer, token, dialog = std::move(dialog)] {
      const auto main = std::this_thread::get_id();
      app_->backend().show_file_dialog(dialog, [answer, token, main](Picked picked) {
        std::scoped_lock lock(answer->mutex);
        if (++answer->calls == 1) {
          answer->picked = std::move(picked);
          answer->on_main = std::this_thread::get_id() == main;
        }
        answer->changed.notify_all();
      });
    });
    EXPECT_TRUE(posted);
    return answer;
  }

  // Whether the main thread runs a task within the limit.
  bool main_thread_serves() {
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    if (!app_->run_on_main_thread([ran] { ran->set_value(); })) return false;
    return done.wait_for(10s) == std::future_status::ready;
  }

  // Waits for the `count`th line, from 1; empty when it does not come.
  std::string line(std::size_t count, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    if (!reported_.wait_for(lock, limit, [&] { return lines_.size() >= count; })) return {};
    return lines_[count - 1];
  }
  std::vector<std::string> lines() {
    std::scoped_lock lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable reported_;
  std::vector<std::string> lines_;
  std::optional<shell::App> app_;
  std::thread main_;
};

shell::FileDialog file_dialog(shell::FileDialog::Mode mode, std::string title,
                              std::string default_path = "") {
  shell::FileDialog dialog;
  dialog.mode = mode;
  dialog.title = std::move(title);
  dialog.default_path = std::move(default_path);
  return dialog;
}

using Mode = shell::FileDialog::Mode;

// Makes the folder `path` (and those it is in): its path.
std::string folder_at(const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  return path.string();
}

// Makes the empty file `path`: its path.
std::string file_at(const std::filesystem::path& path) {
  test_support::write_file(path, "");
  return path.string();
}

TEST(ConsoleFileDialogs, EachDialogTakesTheNextLineOfTheAnswersFile) {
  test_support::TempDir dir;
  const auto answers = (dir.path() / "answers").string();
  const auto chosen = folder_at(dir.path() / "chosen");
  const auto two = file_at(dir.path() / "two");
  const auto after = file_at(dir.path() / "after");
  const auto appended = folder_at(dir.path() / "appended");
  // Listed as a path from the working directory.
  const auto two_from_here =
      std::filesystem::path(two).lexically_relative(std::filesystem::current_path()).string();
  ASSERT_FALSE(two_from_here.starts_with('/'));
  const std::string long_line(5000, 'a');
  const std::string lines =
      chosen + "\n\n" + two_from_here + "\r\n" + long_line + "\n/tmp/\xff\xfe\n" + after;
  test_support::write_file(answers, lines);
  ConsoleDialogs console(ConsoleAnswers{-1, answers});
  struct Case {
    shell::FileDialog dialog;
    Picked picked;
    std::string line;
  };
  const std::vector<Case> cases = {
      {file_dialog(Mode::OpenFolder, "Choose package workspace"), std::vector<std::string>{chosen},
       R"(file dialog: open-folder "Choose package workspace" "": answered )" + chosen +
           " by line 1 of " + answers},
      {file_dialog(Mode::Save, "Export \"PDF\"", "/home/ann/report.pdf"), std::nullopt,
       R"(file dialog: save-file "Export \"PDF\"" "/home/ann/report.pdf": cancelled by the )"
       "empty line 2 of " +
           answers},
      {file_dialog(Mode::OpenFile, "Open"), std::vector<std::string>{two},
       fmt::format(R"(file dialog: open-file "Open" "": answered {} by line 3 of {})", two,
                   answers)},
      {file_dialog(Mode::OpenFiles, "Open"), std::nullopt,
       R"(file dialog: open-files "Open" "": cancelled: line 4 of )" + answers +
           " is longer than 4096 bytes"},
      // Bytes that are not UTF-8 name no path the page could be told of.
      {file_dialog(Mode::OpenFolder, "Open"), std::nullopt,
       R"(file dialog: open-folder "Open" "": cancelled: line 5 of )" + answers + " is not UTF-8"},
      {file_dialog(Mode::OpenFile, "Open"), std::vector<std::string>{after},
       R"(file dialog: open-file "Open" "": answered )" + after + " by line 6 of " + answers},
      {file_dialog(Mode::OpenFile, "Open"), std::nullopt,
       R"(file dialog: open-file "Open" "": cancelled: )" + answers + " has no line 7"},
  };
  // Opened together, they are answered one after the other in the order they opened.
  std::vector<std::shared_ptr<DialogAnswer>> answered;
  for (const auto& c : cases) answered.push_back(console.open(c.dialog));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i + 1);
    ASSERT_TRUE(answered[i]->wait());
    EXPECT_EQ(answered[i]->picked, cases[i].picked);
    EXPECT_TRUE(answered[i]->on_main);
    EXPECT_EQ(console.line(i + 1), cases[i].line);
  }
  // A line added while the desktop runs answers the next dialog.
  test_support::write_file(answers, lines + "\n" + appended + "\n");
  auto later = console.open(file_dialog(Mode::OpenFolder, "Again"));
  ASSERT_TRUE(later->wait());
  EXPECT_EQ(later->picked, Picked(std::vector<std::string>{appended}));
  EXPECT_EQ(console.line(cases.size() + 1), R"(file dialog: open-folder "Again" "": answered )" +
                                                appended + " by line 7 of " + answers);
  console.stop();
  for (const auto& answer : answered) EXPECT_EQ(answer->count(), 1);
  EXPECT_EQ(later->count(), 1);
}

TEST(ConsoleFileDialogs, AnAnswersFileThatCannotBeReadCancelsTheDialogAndSaysWhy) {
  test_support::TempDir dir;
  const auto missing = (dir.path() / "missing").string();
  const auto folder = (dir.path() / "folder").string();
  std::filesystem::create_directory(folder);
  // A FIFO that nobody writes would hold a blocking open for ever.
  const auto fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto large = (dir.path() / "large").string();
  test_support::write_file(large, std::string(1024 * 1024, '/') + "\n");
  struct Case {
    std::string file;
    std::string why;
  };
  for (const auto& [file, why] : std::vector<Case>{
           {missing, "cannot read " + missing + ": " + os_error_text(ENOENT)},
           {folder, "cannot read " + folder + ": not a regular file"},
           {fifo, "cannot read " + fifo + ": not a regular file"},
           {large, large + " is larger than 1048576 bytes"},
       }) {
    SCOPED_TRACE(file);
    ConsoleDialogs console(ConsoleAnswers{-1, file});
    auto answer = console.open(file_dialog(Mode::OpenFolder, "Choose package workspace"));
    ASSERT_TRUE(answer->wait());
    EXPECT_EQ(answer->picked, std::nullopt);
    EXPECT_TRUE(answer->on_main);
    EXPECT_EQ(console.line(1),
              R"(file dialog: open-folder "Choose package workspace" "": cancelled: )" + why);
  }
  // With neither a terminal nor an answers file the dialog is cancelled at once, as it says.
  ConsoleDialogs console(ConsoleAnswers{});
  auto answer = console.open(file_dialog(Mode::OpenFile, "Open", "/srv"));
  ASSERT_TRUE(answer->wait());
  EXPECT_EQ(answer->picked, std::nullopt);
  EXPECT_TRUE(answer->on_main);
  EXPECT_EQ(console.line(1),
            R"(file dialog: open-file "Open" "/srv": cancelled: standard input is no terminal )"
            "and VEXO_HEADLESS_FILE_ANSWERS names no file of answers");
}

// Sets the file's modification time to `seconds` past the epoch: a rewrite within the file
// system's clock tick would otherwise keep it.
void set_modified(const std::string& path, long seconds) {
  const std::array<timespec, 2> times{{{seconds, 0}, {seconds, 0}}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times.data(), 0), 0);
}

TEST(ConsoleFileDialogs, AFileThatIsNotTheOneLastReadStartsAtItsFirstLine) {
  test_support::TempDir dir;
  const auto answers = (dir.path() / "answers").string();
  // The folder named `name`, and the lines of the folders named.
  const auto at = [&](std::string_view name) { return folder_at(dir.path() / name); };
  const auto listing = [&](std::string_view names) {
    std::string text;
    for (const char name : names) text += at(std::string(1, name)) + "\n";
    return text;
  };
  test_support::write_file(answers, listing("abc"));
  set_modified(answers, 1000);
  ConsoleDialogs console(ConsoleAnswers{-1, answers});
  std::size_t reported = 0;
  // Opens a dialog: `path` answers it from line `line`, or with no path the file has no such line.
  const auto expect_answer = [&](std::optional<std::string> path, int line) {
    auto answer = console.open(file_dialog(Mode::OpenFolder, "Choose"));
    ASSERT_TRUE(answer->wait());
    const std::string start = R"(file dialog: open-folder "Choose" "": )";
    if (!path) {
      EXPECT_EQ(answer->picked, std::nullopt);
      EXPECT_EQ(console.line(++reported),
                fmt::format("{}cancelled: {} has no line {}", start, answers, line));
      return;
    }
    EXPECT_EQ(answer->picked, Picked(std::vector<std::string>{*path}));
    EXPECT_EQ(console.line(++reported),
              fmt::format(R"({}answered {} by line {} of {})", start, *path, line, answers));
  };
  for (int line = 1; line <= 3; ++line) {
    SCOPED_TRACE(line);
    expect_answer(at(std::string(1, static_cast<char>('a' + line - 1))), line);
  }
  struct Step {
    std::string why;
    std::string text;  // written before the dialog; empty: the file is left as it is
    bool renamed;      // put in place by a rename, as editors save
    std::optional<std::string> path;
    int line;
  };
  long clock = 2000;
  for (const auto& [why, text, renamed, path, line] : std::vector<Step>{
           {"replaced by a shorter file", listing("xy"), false, at("x"), 1},
           {"a line appended", listing("xyz"), false, at("y"), 2},
           {"renamed over with a line appended", listing("xyzw"), true, at("z"), 3},
           {"left as it is", "", false, at("w"), 4},
           {"left as it is, used up", "", false, std::nullopt, 5},
           {"written again as it was", listing("xyzw"), false, at("x"), 1},
           {"renamed over with the lines used", listing("x"), true, at("x"), 1},
       }) {
    SCOPED_TRACE(why);
    if (!text.empty()) {
      const auto written = renamed ? answers + ".new" : answers;
      test_support::write_file(written, text);
      set_modified(written, ++clock);
      if (renamed) std::filesystem::rename(written, answers);
    }
    expect_answer(path, line);
  }
}

// A pseudo-terminal whose far side the test types on. It passes the bytes on as they come
// (no line editing, no echo), so that the backend's own bound on a line is what meets a long
// one.
TEST(ConsoleFileDialogs, APathTypedOnTheTerminalAnswersWhileTheMainThreadServes) {
  test_support::TempDir dir;
  const auto typed_path = folder_at(dir.path() / "typed");
  const auto after_long = folder_at(dir.path() / "after the long one");
  Terminal terminal;
  ConsoleDialogs console(ConsoleAnswers{terminal.terminal(), ""});
  constexpr std::string_view kAsks = ": type a path and press Enter; an empty line cancels";
  struct Case {
    std::string typed;
    Picked picked;
    std::string said;
  };
  const std::vector<Case> cases = {
      {typed_path + "\n", std::vector<std::string>{typed_path},
       "file dialog answered: " + typed_path},
      {"\n", std::nullopt, "file dialog cancelled"},
      {std::string(5000, 'x') + "\n", std::nullopt,
       "file dialog cancelled: the line is longer than 4096 bytes"},
      {after_long + "\n", std::vector<std::string>{after_long},
       "file dialog answered: " + after_long},
  };
  std::size_t line = 0;
  for (const auto& [typed, picked, said] : cases) {
    SCOPED_TRACE(said);
    auto answer = console.open(file_dialog(Mode::OpenFolder, "Choose package workspace", "/srv"));
    EXPECT_EQ(console.line(++line),
              std::string(R"(file dialog: open-folder "Choose package workspace" "/srv")") +
                  std::string(kAsks));
    // Neither the main thread nor the dialog waits for the person meanwhile.
    EXPECT_TRUE(console.main_thread_serves());
    EXPECT_EQ(answer->count(), 0);
    terminal.type(typed);
    ASSERT_TRUE(answer->wait());
    EXPECT_EQ(answer->picked, picked);
    EXPECT_TRUE(answer->on_main);
    EXPECT_EQ(console.line(++line), said);
  }

  // The desktop stops while a dialog waits for the person: the read is cut short and the
  // completion released uncalled.
  std::weak_ptr<void> alive;
  auto waiting = console.open(file_dialog(Mode::Save, "Save"), &alive);
  EXPECT_EQ(console.line(++line), R"(file dialog: save-file "Save" "")" + std::string(kAsks));
  console.stop();
  EXPECT_EQ(console.line(++line), "file dialog cancelled: the desktop is stopping");
  EXPECT_EQ(waiting->count(), 0);
  EXPECT_TRUE(alive.expired());
}

TEST(ConsoleFileDialogs, ATerminalThatHangsUpCancelsTheDialogs) {
  Terminal terminal;
  ConsoleDialogs console(ConsoleAnswers{terminal.terminal(), ""});
  auto first = console.open(file_dialog(Mode::OpenFile, "Open"));
  EXPECT_FALSE(console.line(1).empty());
  terminal.hang_up();
  ASSERT_TRUE(first->wait());
  EXPECT_EQ(first->picked, std::nullopt);
  EXPECT_TRUE(console.line(2).starts_with("file dialog cancelled: standard input"))
      << console.line(2);
  // Later dialogs are cancelled as they come, once each.
  auto second = console.open(file_dialog(Mode::OpenFile, "Open"));
  ASSERT_TRUE(second->wait());
  EXPECT_EQ(second->picked, std::nullopt);
  EXPECT_EQ(console.line(4), console.line(2));
  console.stop();
  EXPECT_EQ(first->count(), 1);
  EXPECT_EQ(second->count(), 1);
}

// The line of a folder dialog titled `title` that asks for a path at the terminal.
std::string asks(std::string_view title) {
  return fmt::format(
      R"(file dialog: open-folder "{}" "": type a path and press Enter; an empty line cancels)",
      title);
}

// Waits until the far side's bytes can be read on the terminal, so that they are there before
// the dialog opens.
void wait_readable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
}

TEST(ConsoleFileDialogs, OnlyALineTypedAfterTheDialogAsksAnswersIt) {
  // Each a folder that would answer, were it taken.
  test_support::TempDir dir;
  const auto early = folder_at(dir.path() / "typed too early");
  const auto first_path = folder_at(dir.path() / "first");
  const auto ahead = folder_at(dir.path() / "typed ahead");
  const auto second_path = folder_at(dir.path() / "second");
  Terminal terminal;
  ConsoleDialogs console(ConsoleAnswers{terminal.terminal(), ""});
  // Typed before any dialog: a path and a stray Enter, neither meant for the dialog to come.
  terminal.type(early + "\n\n");
  wait_readable(terminal.terminal());
  auto first = console.open(file_dialog(Mode::OpenFolder, "First"));
  EXPECT_EQ(console.line(1), asks("First"));
  EXPECT_TRUE(console.main_thread_serves());
  EXPECT_EQ(first->count(), 0);
  // Two lines at once: the first answers, the second is typed ahead of the next dialog.
  terminal.type(first_path + "\n" + ahead + "\n");
  ASSERT_TRUE(first->wait());
  EXPECT_EQ(first->picked, Picked(std::vector<std::string>{first_path}));
  EXPECT_EQ(console.line(2), "file dialog answered: " + first_path);
  auto second = console.open(file_dialog(Mode::OpenFolder, "Second"));
  EXPECT_EQ(console.line(3), asks("Second"));
  EXPECT_TRUE(console.main_thread_serves());
  EXPECT_EQ(second->count(), 0);
  terminal.type(second_path + "\n");
  ASSERT_TRUE(second->wait());
  EXPECT_EQ(second->picked, Picked(std::vector<std::string>{second_path}));
  EXPECT_EQ(console.line(4), "file dialog answered: " + second_path);
}

shell::FileDialog dialog_of(std::string title, std::shared_ptr<shell::CallerPresence> caller) {
  auto dialog = file_dialog(Mode::OpenFolder, std::move(title));
  dialog.caller = std::move(caller);
  return dialog;
}

TEST(ConsoleFileDialogs, ADialogWhoseCallerHasGoneIsWithdrawn) {
  test_support::TempDir dir;
  const auto once_gone = folder_at(dir.path() / "typed once it had gone");
  const auto for_nobody = folder_at(dir.path() / "typed for nobody");
  const auto for_next = folder_at(dir.path() / "for next");
  Terminal terminal;
  ConsoleDialogs console(ConsoleAnswers{terminal.terminal(), ""});
  const auto withdrawn = [](std::string_view title) {
    return fmt::format(R"(file dialog: open-folder "{}" "": withdrawn: its caller has gone)",
                       title);
  };
  auto first_caller = std::make_shared<shell::CallerPresence>();
  auto first = console.open(dialog_of("First", first_caller));
  EXPECT_EQ(console.line(1), asks("First"));
  // One whose caller has gone already never enters the queue.
  auto gone = std::make_shared<shell::CallerPresence>();
  gone->leave();
  auto never = console.open(dialog_of("Gone", gone));
  ASSERT_TRUE(never->wait());
  EXPECT_EQ(never->picked, std::nullopt);
  EXPECT_EQ(console.line(2), withdrawn("Gone"));
  // Queued behind the one that asks, callers that go leave the queue as they go, not when their
  // turn comes: the first still asks.
  std::vector<std::shared_ptr<shell::CallerPresence>> leaving(2);
  std::vector<std::shared_ptr<DialogAnswer>> queued;
  for (std::size_t i = 0; i < leaving.size(); ++i) {
    leaving[i] = std::make_shared<shell::CallerPresence>();
    queued.push_back(console.open(dialog_of(fmt::format("Queued {}", i), leaving[i])));
  }
  for (std::size_t i = 0; i < queued.size(); ++i) {
    leaving[i]->leave();
    ASSERT_TRUE(queued[i]->wait());
    EXPECT_EQ(queued[i]->picked, std::nullopt);
    EXPECT_EQ(console.line(3 + i), withdrawn(fmt::format("Queued {}", i)));
  }
  EXPECT_EQ(first->count(), 0);
  // The prompt shown stops asking once its caller goes, and a line typed before the console's
  // next look answers nothing: the dialog answers as cancelled.
  first_caller->leave();
  terminal.type(once_gone + "\n");
  ASSERT_TRUE(first->wait());
  EXPECT_EQ(first->picked, std::nullopt);
  EXPECT_EQ(console.line(5), "file dialog withdrawn: its caller has gone");
  // A path typed now answers nothing either: the next dialog asks anew and takes only what
  // follows.
  terminal.type(for_nobody + "\n");
  wait_readable(terminal.terminal());
  auto next = console.open(dialog_of("Next", std::make_shared<shell::CallerPresence>()));
  EXPECT_EQ(console.line(6), asks("Next"));
  EXPECT_TRUE(console.main_thread_serves());
  EXPECT_EQ(next->count(), 0);
  terminal.type(for_next + "\n");
  ASSERT_TRUE(next->wait());
  EXPECT_EQ(next->picked, Picked(std::vector<std::string>{for_next}));
  EXPECT_EQ(console.line(7), "file dialog answered: " + for_next);
  EXPECT_EQ(console.lines().size(), 7u);
  console.stop();
  EXPECT_EQ(first->count(), 1);
  for (auto& answer : queued) EXPECT_EQ(answer->count(), 1);
}

TEST(ConsoleFileDialogs, ADialogBeyondThoseQueuedIsRefusedAtOnce) {
  test_support::TempDir dir;
  const auto first_path = folder_at(dir.path() / "first");
  Terminal terminal;
  ConsoleDialogs console(ConsoleAnswers{terminal.terminal(), ""});
  auto first = console.open(file_dialog(Mode::OpenFolder, "First"));
  EXPECT_EQ(console.line(1), asks("First"));
  std::vector<std::shared_ptr<DialogAnswer>> queued;
  for (std::size_t i = 0; i < kQueuedDialogsAtMost; ++i) {
    queued.push_back(console.open(file_dialog(Mode::OpenFolder, "Queued")));
  }
  auto beyond = console.open(file_dialog(Mode::OpenFolder, "Beyond"));
  ASSERT_TRUE(beyond->wait());
  EXPECT_EQ(beyond->picked, std::nullopt);
  EXPECT_EQ(console.line(2),
            fmt::format(R"(file dialog: open-folder "Beyond" "": refused: {} dialogs are waiting )"
                        R"(for an answer already)",
                        kQueuedDialogsAtMost));
  // Those queued wait their turns.
  EXPECT_TRUE(console.main_thread_serves());
  for (auto& answer : queued) EXPECT_EQ(answer->count(), 0);
  terminal.type(first_path + "\n");
  ASSERT_TRUE(first->wait());
  EXPECT_EQ(console.line(4), asks("Queued"));
}

// Runs `run` with HOME set to `home`, or unset for nullopt, and puts it back after.
template <class Run>
void with_home(std::optional<std::string> home, Run run) {
  const char* before = std::getenv("HOME");
  const std::optional<std::string> kept =
      before ? std::optional<std::string>(before) : std::nullopt;
  if (home) {
    ::setenv("HOME", home->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  run();
  if (kept) {
    ::setenv("HOME", kept->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// Runs `run` in the working directory `here`, and goes back after.
template <class Run>
void in_working_directory(const std::filesystem::path& here, Run run) {
  const auto kept = std::filesystem::current_path();
  std::filesystem::current_path(here);
  run();
  std::filesystem::current_path(kept);
}

TEST(ConsoleFileDialogs, ATildeMeansTheHomeFolderAsAShellTakesIt) {
  test_support::TempDir dir;
  const auto answers = (dir.path() / "answers").string();
  const std::string home = folder_at(dir.path() / "home");
  const auto here = dir.path() / "here";
  struct Case {
    std::string line;
    std::string answered;
  };
  const std::vector<Case> cases = {
      {"~/ws", folder_at(home + "/ws")},
      {"~", home},
      {"~/", home},
      // Only a first "~" alone or before a slash: another user's, or a name that begins with one,
      // is a relative path.
      {"~other/ws", folder_at(here / "~other/ws")},
      {"./~/ws", folder_at(here / "~/ws")},
      {(dir.path() / "abs/~/ws").string(), folder_at(dir.path() / "abs/~/ws")},
      // A backslash makes the "~" plain: the folder of that name; quotes do not.
      {R"(\~)", folder_at(here / "~")},
      {R"(\~/ws)", folder_at(here / "~/ws")},
      {"'~/ws'", home + "/ws"},
      {R"("~")", home},
  };
  std::string text;
  for (const auto& row : cases) text += row.line + "\n";
  test_support::write_file(answers, text + "~/ws\n");
  in_working_directory(here, [&] {
    with_home(home, [&] {
      ConsoleDialogs console(ConsoleAnswers{-1, answers});
      for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].line);
        auto answer = console.open(file_dialog(Mode::OpenFolder, "Choose"));
        ASSERT_TRUE(answer->wait());
        EXPECT_EQ(answer->picked, Picked(std::vector<std::string>{cases[i].answered}));
      }
      console.stop();
    });
  });
  // Without a home folder to mean, a line that means it answers nothing, and says why.
  in_working_directory(here, [&] {
    with_home(std::nullopt, [&] {
      ConsoleDialogs console(ConsoleAnswers{-1, answers});
      auto skipped = std::vector<std::shared_ptr<DialogAnswer>>();
      for (std::size_t i = 0; i < cases.size(); ++i) {
        skipped.push_back(console.open(file_dialog(Mode::OpenFolder, "Choose")));
      }
      auto answer = console.open(file_dialog(Mode::OpenFolder, "Choose"));
      ASSERT_TRUE(answer->wait());
      EXPECT_EQ(answer->picked, std::nullopt);
      EXPECT_EQ(
          console.line(cases.size() + 1),
          fmt::format(R"(file dialog: open-folder "Choose" "": cancelled: line {} of {}: the )"
                      R"(home folder is unknown: HOME is not set)",
                      cases.size() + 1, answers));
      console.stop();
    });
  });
}

TEST(ConsoleFileDialogs, AWithdrawnDialogTakesNoLineOfTheAnswersFile) {
  test_support::TempDir dir;
  const auto answers = (dir.path() / "answers").string();
  const auto first_line = folder_at(dir.path() / "first line");
  test_support::write_file(answers, first_line + "\n");
  ConsoleDialogs console(ConsoleAnswers{-1, answers});
  auto gone = std::make_shared<shell::CallerPresence>();
  gone->leave();
  auto withdrawn = console.open(dialog_of("Gone", gone));
  ASSERT_TRUE(withdrawn->wait());
  EXPECT_EQ(withdrawn->picked, std::nullopt);
  EXPECT_EQ(console.line(1),
            R"(file dialog: open-folder "Gone" "": withdrawn: its caller has gone)");
  auto answered = console.open(dialog_of("Here", std::make_shared<shell::CallerPresence>()));
  ASSERT_TRUE(answered->wait());
  EXPECT_EQ(answered->picked, Picked(std::vector<std::string>{first_line}));
  EXPECT_EQ(console.line(2), R"(file dialog: open-folder "Here" "": answered )" + first_line +
                                 " by line 1 of " + answers);
}

TEST(ConsoleFileDialogs, AnAnswersFileTheUserNamedWinsOverATerminal) {
  test_support::TempDir dir;
  const auto answers = (dir.path() / "answers").string();
  const auto from_file = folder_at(dir.path() / "from the file");
  test_support::write_file(answers, from_file + "\n");
  Terminal terminal;
  {
    ConsoleDialogs console(ConsoleAnswers{terminal.terminal(), answers});
    auto answer = console.open(file_dialog(Mode::OpenFolder, "Choose"));
    ASSERT_TRUE(answer->wait());
    EXPECT_EQ(answer->picked, Picked(std::vector<std::string>{from_file}));
    EXPECT_EQ(console.line(1), R"(file dialog: open-folder "Choose" "": answered )" + from_file +
                                   " by line 1 of " + answers);
  }
  // As the desktop reads its environment, with the terminal as its standard input.
  files::Fd saved(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
  ASSERT_TRUE(saved);
  ASSERT_EQ(::dup2(terminal.terminal(), STDIN_FILENO), STDIN_FILENO);
  const char* before = std::getenv("VEXO_HEADLESS_FILE_ANSWERS");
  const std::optional<std::string> kept =
      before ? std::optional<std::string>(before) : std::nullopt;
  struct Case {
    std::optional<std::string> variable;
    int terminal;
    std::string file;
  };
  for (const auto& [variable, expected_terminal, expected_file] : std::vector<Case>{
           {answers, -1, answers},
           {"", STDIN_FILENO, ""},
           {std::nullopt, STDIN_FILENO, ""},
       }) {
    SCOPED_TRACE(variable.value_or("(unset)"));
    if (variable) {
      ::setenv("VEXO_HEADLESS_FILE_ANSWERS", variable->c_str(), 1);
    } else {
      ::unsetenv("VEXO_HEADLESS_FILE_ANSWERS");
    }
    auto chosen = ConsoleAnswers::from_environment();
    EXPECT_EQ(chosen.terminal, expected_terminal);
    EXPECT_EQ(chosen.answers_file, expected_file);
  }
  if (kept) {
    ::setenv("VEXO_HEADLESS_FILE_ANSWERS", kept->c_str(), 1);
  } else {
    ::unsetenv("VEXO_HEADLESS_FILE_ANSWERS");
  }
  ASSERT_EQ(::dup2(saved.get(), STDIN_FILENO), STDIN_FILENO);
}

// A terminal as a shell leaves it for the program it runs: the modes a new pseudo-terminal
// has, canonical with echo on, so that the kernel edits and bounds each line as it does for a
// person at the keyboard. What it echoes is read off the far side as it comes.
class ShellTerminal {
 public:
  ShellTerminal() {
    EXPECT_TRUE(pty_.opened());
    termios modes{};
    EXPECT_EQ(::tcgetattr(terminal(), &modes), 0);
    EXPECT_TRUE(modes.c_lflag & ICANON);
    EXPECT_TRUE(modes.c_lflag & ECHO);
    echoes_ = std::thread([this] { drain_echoes(); });
  }
  ~ShellTerminal() {
    draining_ = false;
    echoes_.join();
  }
  int terminal() const { return pty_.near().get(); }
  void type(std::string_view bytes) { EXPECT_TRUE(pty_.type(bytes)); }

 private:
  void drain_echoes() {
    std::array<char, 4096> echoed{};
    while (draining_) {
      if (!ready(pty_.far().get(), POLLIN, 50ms)) continue;
      if (::read(pty_.far().get(), echoed.data(), echoed.size()) < 0 && errno != EINTR) return;
    }
  }

  test_support::PseudoTerminal pty_;
  std::atomic<bool> draining_ = true;
  std::thread echoes_;
};

TEST(ConsoleFileDialogs, ALineTheTerminalMayHaveCutOrThatIsNotUtf8AnswersNothing) {
  test_support::TempDir dir;
  const auto home = (dir.path() / "home").string();
  std::filesystem::create_directories(home + "/ws5");
  // The kernel keeps the first 4095 bytes of this line, which name ~/ws5, and drops the rest.
  std::string elsewhere = "~/";
  while (elsewhere.size() < 4095 - 3) elsewhere += "./";
  elsewhere += "ws5/not-this-folder-";
  elsewhere.resize(5012, 'z');
  const auto right = folder_at(home + "/right");
  // As long as a line the terminal keeps whole may be, its slashes taken as one.
  const auto longest = home + std::string(4094 - home.size() - 3, '/') + "ws5";
  // A byte longer: as long as what the terminal keeps of a longer line.
  const auto filling = home + std::string(4095 - home.size() - 3, '/') + "ws5";
  struct Case {
    std::string typed;
    Picked picked;
    std::string said;
  };
  const std::vector<Case> cases = {
      {elsewhere + "\n", std::nullopt,
       "file dialog cancelled: the line fills the 4095 bytes a terminal keeps of a line, so the "
       "terminal may have cut it"},
      {filling + "\n", std::nullopt,
       "file dialog cancelled: the line fills the 4095 bytes a terminal keeps of a line, so the "
       "terminal may have cut it"},
      // The terminal's own line editing still serves the person.
      {home + "/wrong\x7f\x7f\x7f\x7f\x7fright\n", std::vector<std::string>{right},
       "file dialog answered: " + right},
      {"/tmp/\xff\xfe\n", std::nullopt, "file dialog cancelled: the line is not UTF-8"},
      {longest + "\n", std::vector<std::string>{home + "/ws5"},
       "file dialog answered: " + home + "/ws5"},
  };
  with_home(home, [&] {
    ShellTerminal terminal;
    ConsoleDialogs console(ConsoleAnswers{terminal.terminal(), ""});
    std::size_t line = 0;
    for (const auto& [typed, picked, said] : cases) {
      SCOPED_TRACE(said.substr(0, 80));
      auto answer = console.open(file_dialog(Mode::OpenFolder, "Choose"));
      ASSERT_EQ(console.line(++line), asks("Choose"));
      terminal.type(typed);
      ASSERT_TRUE(answer->wait());
      EXPECT_EQ(answer->picked, picked);
      EXPECT_TRUE(answer->on_main);
      EXPECT_EQ(console.line(++line), said);
    }
    console.stop();
  });
  // A terminal that assembles no lines (not in canonical mode) cuts none: the line is taken.
  with_home(home, [&] {
    Terminal terminal;
    ConsoleDialogs console(ConsoleAnswers{terminal.terminal(), ""});
    auto answer = console.open(file_dialog(Mode::OpenFolder, "Choose"));
    ASSERT_EQ(console.line(1), asks("Choose"));
    terminal.type(filling + "\n");
    ASSERT_TRUE(answer->wait());
    EXPECT_EQ(answer->picked, Picked(std::vector<std::string>{home + "/ws5"}));
    EXPECT_EQ(console.line(2), "file dialog answered: " + home + "/ws5");
    console.stop();
  });
}

// A home folder of a test's own: folders "ws" and "my ws", and a file "notes".
struct TestHome {
  test_support::TempDir dir{"vexo-home"};
  std::string home = folder_at(dir.path() / "home");
  std::string ws = folder_at(home + "/ws");
  std::string my_ws = folder_at(home + "/my ws");
  std::string notes = file_at(home + "/notes");
};

TEST(ConsoleFileDialogs, ATypedPathIsTakenAsAShellOrAFileManagersDropWritesIt) {
  TestHome at;
  const auto its = folder_at(at.home + "/it's");
  const auto quoted = folder_at(at.home + R"(/say "hi" \ok)");
  // The desktop's working directory, which holds a folder named "~".
  const auto here = at.dir.path() / "here";
  const auto tilde = folder_at(here / "~");
  const auto tilde_ws = folder_at(here / "~/ws");
  struct Case {
    std::string typed;
    std::string answered;
  };
  const std::vector<Case> cases = {
      {R"("~/my ws")", at.my_ws},
      {"'~/my ws'", at.my_ws},
      {R"(~/my\ ws)", at.my_ws},
      {"~/ws ", at.ws},
      {"~/my ws", at.my_ws},
      // As a file manager's drop onto the terminal writes a path: quoted, a space after it.
      {"'" + at.my_ws + "' ", at.my_ws},
      {"'" + at.home + R"(/it'\''s' )", its},
      // Answered, and shown, with "." and ".." resolved and without escapes.
      {"~/ws/../my ws/.", at.my_ws},
      {R"(~/'say "hi" \ok')", quoted},
      // A backslash makes a first "~" a plain character: the folder "~" of the working directory.
      {R"(\~)", tilde},
      {R"(\~/ws)", tilde_ws},
      {R"(\~/ws )", tilde_ws},
      // Quoted, as a person quotes a path with spaces, "~" is the home folder still.
      {R"("~")", at.home},
  };
  in_working_directory(here, [&] {
    with_home(at.home, [&] {
      // As a shell leaves the terminal: the kernel assembles each line.
      ShellTerminal terminal;
      ConsoleDialogs console(ConsoleAnswers{terminal.terminal(), ""});
      std::size_t line = 0;
      for (const auto& [typed, answered] : cases) {
        SCOPED_TRACE(typed);
        auto answer = console.open(file_dialog(Mode::OpenFolder, "Choose"));
        ASSERT_EQ(console.line(++line), asks("Choose"));
        terminal.type(typed + "\n");
        ASSERT_TRUE(answer->wait());
        EXPECT_EQ(answer->picked, Picked(std::vector<std::string>{answered}));
        EXPECT_EQ(console.line(++line), "file dialog answered: " + answered);
      }
      console.stop();
    });
  });
}

// A path with nothing in it that JSON escapes, in the JSON quotes the console shows it in.
std::string in_quotes(std::string_view path) {
  return fmt::format(R"("{}")", path);
}

// A path that begins or ends in white space, which a line would show as a path without it,
// shown in JSON quotes wherever the console shows a path: typed, listed, answered or refused.
TEST(ConsoleFileDialogs, APathThatEndsInWhiteSpaceIsShownInQuotesAsItIsAnswered) {
  TestHome at;
  const auto spaced = folder_at(at.home + "/ws ");
  const auto no_break = folder_at(at.home + "/ws\u00a0");
  const auto gone = at.home + "/gone ";
  struct Case {
    std::string written;
    Picked picked;
    // What the console says of the path, after the line's own words.
    std::string said;
  };
  const std::vector<Case> cases = {
      {R"(~/ws\ )", std::vector<std::string>{spaced}, in_quotes(spaced)},
      {"'~/ws '", std::vector<std::string>{spaced}, in_quotes(spaced)},
      {"~/ws\u00a0", std::vector<std::string>{no_break}, in_quotes(no_break)},
      // The space a paste leaves after a path is none of it: shown as ever.
      {"~/ws ", std::vector<std::string>{at.ws}, at.ws},
      {R"(~/gone\ )", std::nullopt, in_quotes(gone) + ": " + os_error_text(ENOENT)},
  };
  with_home(at.home, [&] {
    {
      ShellTerminal terminal;
      ConsoleDialogs console(ConsoleAnswers{terminal.terminal(), ""});
      std::size_t line = 0;
      for (const auto& [written, picked, said] : cases) {
        SCOPED_TRACE(written);
        auto answer = console.open(file_dialog(Mode::OpenFolder, "Choose"));
        ASSERT_EQ(console.line(++line), asks("Choose"));
        terminal.type(written + "\n");
        if (!picked) {
          EXPECT_EQ(console.line(++line),
                    "file dialog refused: " + said +
                        "; type another path and press Enter; an empty line cancels");
          terminal.type("\n");
          ASSERT_TRUE(answer->wait());
          EXPECT_EQ(console.line(++line), "file dialog cancelled");
          continue;
        }
        ASSERT_TRUE(answer->wait());
        EXPECT_EQ(answer->picked, picked);
        EXPECT_EQ(console.line(++line), "file dialog answered: " + said);
      }
      console.stop();
    }
    const auto answers = (at.dir.path() / "answers").string();
    std::string lines;
    for (const auto& row : cases) lines += row.written + "\n";
    test_support::write_file(answers, lines);
    ConsoleDialogs console(ConsoleAnswers{-1, answers});
    const std::string folder = R"(file dialog: open-folder "Choose" "": )";
    std::size_t line = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& [written, picked, said] = cases[i];
      SCOPED_TRACE(written);
      auto answer = console.open(file_dialog(Mode::OpenFolder, "Choose"));
      ASSERT_TRUE(answer->wait());
      EXPECT_EQ(answer->picked, picked);
      if (picked) {
        EXPECT_EQ(console.line(++line),
                  fmt::format("{}answered {} by line {} of {}", folder, said, i + 1, answers));
      } else {
        EXPECT_EQ(console.line(++line),
                  fmt::format("{}refused line {} of {}: {}", folder, i + 1, answers, said));
        EXPECT_EQ(console.line(++line),
                  fmt::format("{}cancelled: {} has no line {}", folder, answers, i + 2));
      }
    }
    console.stop();
  });
}

TEST(ConsoleFileDialogs, APathThatDoesNotFitTheDialogIsRefusedAtItsPromptWhichAsksAgain) {
  TestHome at;
  const auto not_there = os_error_text(ENOENT);
  const auto report = at.ws + "/report.pdf";
  struct Case {
    Mode mode;
    std::string typed;
    std::string why;
    std::string then;
    std::string answered;
  };
  const std::vector<Case> cases = {
      {Mode::OpenFolder, "~/does-not-exist", at.home + "/does-not-exist: " + not_there, "~/ws",
       at.ws},
      {Mode::OpenFolder, "~/notes", at.notes + " is not a folder", "~/ws", at.ws},
      {Mode::OpenFolder, R"("~/my ws)", R"(the quote " is not closed)", "~/my ws", at.my_ws},
      {Mode::OpenFolder, "'~/ws' '~/my ws'",
       "the line holds more than one path: white space outside quotes parts them", "~/ws", at.ws},
      {Mode::OpenFile, "~/ws", at.ws + " is a folder, not a file", "~/notes", at.notes},
      {Mode::OpenFile, "~/missing", at.home + "/missing: " + not_there, "~/notes", at.notes},
      {Mode::OpenFile, "/dev/null", "/dev/null is not a file", "~/notes", at.notes},
      {Mode::OpenFiles, "~/notes/", at.notes + "/ names a folder, not a file", "~/notes", at.notes},
      {Mode::Save, "~/missing/report.pdf",
       at.home + "/missing, the folder to save in: " + not_there, "~/ws/report.pdf", report},
      {Mode::Save, "~/notes/report.pdf", at.notes + ", the folder to save in, is not a folder",
       "~/ws/report.pdf", report},
      {Mode::Save, "~/my ws/..", at.home + "/ names a folder, not a file", "~/notes", at.notes},
      {Mode::Save, "~/ws", at.ws + " is a folder, not a file", "~/notes", at.notes},
  };
  const auto asked_again = [](std::string_view why) {
    return fmt::format(
        "file dialog refused: {}; type another path and press Enter; an empty line cancels", why);
  };
  with_home(at.home, [&] {
    Terminal terminal;
    ConsoleDialogs console(ConsoleAnswers{terminal.terminal(), ""});
    std::size_t line = 0;
    for (const auto& [mode, typed, why, then, answered] : cases) {
      SCOPED_TRACE(typed);
      auto answer = console.open(file_dialog(mode, "Pick"));
      ASSERT_TRUE(
          console.line(++line).ends_with(": type a path and press Enter; an empty line "
                                         "cancels"));
      // A line typed at once after the refused one was typed before the prompt that asks again:
      // it answers nothing.
      terminal.type(typed + "\n" + then + "\n");
      ASSERT_EQ(console.line(++line), asked_again(why));
      // The dialog, and its caller, wait on meanwhile.
      EXPECT_TRUE(console.main_thread_serves());
      EXPECT_EQ(answer->count(), 0);
      terminal.type(then + "\n");
      ASSERT_TRUE(answer->wait());
      EXPECT_EQ(answer->picked, Picked(std::vector<std::string>{answered}));
      EXPECT_TRUE(answer->on_main);
      EXPECT_EQ(console.line(++line), "file dialog answered: " + answered);
    }
    // A prompt that asks again still stops once its caller has gone, and a path typed then
    // answers nothing.
    auto caller = std::make_shared<shell::CallerPresence>();
    auto answer = console.open(dialog_of("Leaving", caller));
    ASSERT_EQ(console.line(++line), asks("Leaving"));
    terminal.type("~/does-not-exist\n");
    ASSERT_EQ(console.line(++line), asked_again(at.home + "/does-not-exist: " + not_there));
    caller->leave();
    terminal.type("~/ws\n");
    ASSERT_TRUE(answer->wait());
    EXPECT_EQ(answer->picked, std::nullopt);
    EXPECT_EQ(console.line(++line), "file dialog withdrawn: its caller has gone");
    console.stop();
    EXPECT_EQ(console.lines().size(), line);
    EXPECT_EQ(answer->count(), 1);
  });
}

TEST(ConsoleFileDialogs, AListedPathTheDialogRefusesIsUsedUpAndTheDialogTakesTheNextLine) {
  TestHome at;
  const auto answers = (at.dir.path() / "answers").string();
  const std::string lines = "~/does-not-exist\n'~/my ws'\n~/ws\n\"~/notes\n~/notes\n~/notes\n";
  test_support::write_file(answers, lines);
  with_home(at.home, [&] {
    ConsoleDialogs console(ConsoleAnswers{-1, answers});
    std::vector<std::shared_ptr<DialogAnswer>> answered;
    answered.push_back(console.open(file_dialog(Mode::OpenFolder, "Choose")));
    answered.push_back(console.open(file_dialog(Mode::OpenFile, "Open")));
    answered.push_back(console.open(file_dialog(Mode::OpenFolder, "Choose")));
    for (auto& answer : answered) ASSERT_TRUE(answer->wait());
    EXPECT_EQ(answered[0]->picked, Picked(std::vector<std::string>{at.my_ws}));
    EXPECT_EQ(answered[1]->picked, Picked(std::vector<std::string>{at.notes}));
    EXPECT_EQ(answered[2]->picked, std::nullopt);
    const std::string folder = R"(file dialog: open-folder "Choose" "": )";
    const std::string file = R"(file dialog: open-file "Open" "": )";
    const auto of = " of " + answers;
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{
                  folder + "refused line 1" + of + ": " + at.home +
                      "/does-not-exist: " + os_error_text(ENOENT),
                  folder + "answered " + at.my_ws + " by line 2" + of,
                  file + "refused line 3" + of + ": " + at.ws + " is a folder, not a file",
                  file + "refused line 4" + of + R"(: the quote " is not closed)",
                  file + "answered " + at.notes + " by line 5" + of,
                  folder + "refused line 6" + of + ": " + at.notes + " is not a folder",
                  folder + "cancelled: " + answers + " has no line 7",
              }));
    // The lines refused stay used: a line appended answers the next dialog.
    test_support::write_file(answers, lines + "~/ws\n");
    auto later = console.open(file_dialog(Mode::OpenFolder, "Choose"));
    ASSERT_TRUE(later->wait());
    EXPECT_EQ(later->picked, Picked(std::vector<std::string>{at.ws}));
    EXPECT_EQ(console.line(8), folder + "answered " + at.ws + " by line 7" + of);
    console.stop();
  });
}

// The Package Center's workspace picker, whose caller refuses a folder whose path holds a control
// character: the console refuses it at the prompt, as it refuses a path that does not fit the
// dialog, rather than answer a path the call would then refuse.
TEST(ConsoleFileDialogs, AFolderTheCallersRuleRefusesIsRefusedAtThePromptWhichAsksAgain) {
  TestHome at;
  const auto tabbed = folder_at(at.home + "/a\tb");
  const auto c1 = folder_at(at.home + "/a\u0090b");
  const auto workspace_dialog = [] {
    auto dialog = file_dialog(Mode::OpenFolder, "Choose package workspace");
    dialog.refusal = package_center::workspace_refusal;
    return dialog;
  };
  const auto why = [](const std::string& path) {
    return json::write_compact(json::Value(path)) +
           ": the Package Center takes no workspace whose path holds a control character";
  };
  with_home(at.home, [&] {
    {
      ShellTerminal terminal;
      ConsoleDialogs console(ConsoleAnswers{terminal.terminal(), ""});
      auto answer = console.open(workspace_dialog());
      ASSERT_EQ(console.line(1), asks("Choose package workspace"));
      terminal.type("~/a\tb\n");
      ASSERT_EQ(console.line(2), "file dialog refused: " + why(tabbed) +
                                     "; type another path and press Enter; an empty line cancels");
      // The dialog, and its caller, wait on for the next path typed.
      EXPECT_TRUE(console.main_thread_serves());
      EXPECT_EQ(answer->count(), 0);
      terminal.type("~/ws\n");
      ASSERT_TRUE(answer->wait());
      EXPECT_EQ(answer->picked, Picked(std::vector<std::string>{at.ws}));
      EXPECT_EQ(console.line(3), "file dialog answered: " + at.ws);
      console.stop();
    }
    const auto answers = (at.dir.path() / "answers").string();
    test_support::write_file(answers, "~/a\tb\n~/a\u0090b\n~/ws\n");
    ConsoleDialogs console(ConsoleAnswers{-1, answers});
    auto answer = console.open(workspace_dialog());
    ASSERT_TRUE(answer->wait());
    EXPECT_EQ(answer->picked, Picked(std::vector<std::string>{at.ws}));
    const std::string folder = R"(file dialog: open-folder "Choose package workspace" "": )";
    const auto of = " of " + answers;
    EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                   folder + "refused line 1" + of + ": " + why(tabbed),
                                   folder + "refused line 2" + of + ": " + why(c1),
                                   folder + "answered " + at.ws + " by line 3" + of,
                               }));
    console.stop();
  });
}

// A folder dialog answers the folder that the path names, its links resolved: that is the folder
// its caller takes, so the caller's rule is asked of it and the console shows it. A folder whose
// path is not UTF-8 is refused, by any folder dialog, rather than answered as another path.
TEST(ConsoleFileDialogs, AFolderDialogAnswersAndChecksTheFolderThatAPathNamesThroughItsLinks) {
  TestHome at;
  namespace fs = std::filesystem;
  const auto tabbed = folder_at(at.home + "/a\tb");
  const auto latin1 = folder_at(at.home + "/a\xff" + "b");
  fs::create_directory_symlink("ws", at.home + "/ws-link");
  fs::create_directory_symlink(tabbed, at.home + "/tab-link");
  fs::create_directory_symlink(latin1, at.home + "/latin1-link");
  // A link whose own name the workspace rule refuses, to a folder it takes.
  fs::create_directory_symlink(at.ws, at.home + "/a\tlink");
  fs::create_directory_symlink(at.home, at.home + "/in");
  const auto quoted = [](const std::string& path) {
    return json::write_compact(json::Value(path));
  };
  const auto not_utf8 =
      at.home + "/latin1-link names the folder " + at.home + "/a\ufffdb, whose path is not UTF-8";
  struct Case {
    bool workspace;
    std::string written;
    Picked picked;
    // What the console shows of the answer, or why it refuses.
    std::string said;
  };
  const std::vector<Case> cases = {
      {true, "~/ws-link", std::vector<std::string>{at.ws}, at.ws},
      {true, "~/in/in/ws", std::vector<std::string>{at.ws}, at.ws},
      {true, "~/a\tlink", std::vector<std::string>{at.ws}, at.ws},
      {true, "~/tab-link", std::nullopt,
       at.home + "/tab-link names the folder " + quoted(tabbed) +
           ": the Package Center takes no workspace whose path holds a control character"},
      {true, "~/latin1-link", std::nullopt, not_utf8},
      {false, "~/latin1-link", std::nullopt, not_utf8},
      {false, "~/tab-link", std::vector<std::string>{tabbed}, quoted(tabbed)},
  };
  const auto dialog_for = [](bool workspace) {
    auto dialog = file_dialog(Mode::OpenFolder, "Choose");
    if (workspace) dialog.refusal = package_center::workspace_refusal;
    return dialog;
  };
  with_home(at.home, [&] {
    {
      ShellTerminal terminal;
      ConsoleDialogs console(ConsoleAnswers{terminal.terminal(), ""});
      std::size_t line = 0;
      for (const auto& [workspace, written, picked, said] : cases) {
        SCOPED_TRACE(written);
        auto answer = console.open(dialog_for(workspace));
        ASSERT_EQ(console.line(++line), asks("Choose"));
        terminal.type(written + "\n");
        if (!picked) {
          ASSERT_EQ(console.line(++line),
                    "file dialog refused: " + said +
                        "; type another path and press Enter; an empty line cancels");
          EXPECT_EQ(answer->count(), 0);
          terminal.type("\n");
          ASSERT_TRUE(answer->wait());
          EXPECT_EQ(console.line(++line), "file dialog cancelled");
          continue;
        }
        ASSERT_TRUE(answer->wait());
        EXPECT_EQ(answer->picked, picked);
        EXPECT_EQ(console.line(++line), "file dialog answered: " + said);
      }
      console.stop();
    }
    // Listed, a refused line is followed by an empty one, which cancels its dialog.
    const auto answers = (at.dir.path() / "answers").string();
    std::string lines;
    for (const auto& row : cases) lines += row.written + (row.picked ? "\n" : "\n\n");
    test_support::write_file(answers, lines);
    ConsoleDialogs console(ConsoleAnswers{-1, answers});
    const std::string folder = R"(file dialog: open-folder "Choose" "": )";
    std::size_t line = 0;
    std::size_t listed = 0;
    for (const auto& [workspace, written, picked, said] : cases) {
      SCOPED_TRACE(written);
      auto answer = console.open(dialog_for(workspace));
      ASSERT_TRUE(answer->wait());
      EXPECT_EQ(answer->picked, picked);
      if (picked) {
        EXPECT_EQ(console.line(++line),
                  fmt::format("{}answered {} by line {} of {}", folder, said, ++listed, answers));
      } else {
        EXPECT_EQ(console.line(++line),
                  fmt::format("{}refused line {} of {}: {}", folder, ++listed, answers, said));
        EXPECT_EQ(console.line(++line),
                  fmt::format("{}cancelled by the empty line {} of {}", folder, ++listed, answers));
      }
    }
    console.stop();
  });
}

}  // namespace
}  // namespace vexo::desktop
