/*
 * Checks that one data directory is served by one desktop process. The first launch takes a file
 * lock, then publishes an endpoint file with a loopback address and a token; a later launch finds
 * the lock held, reads the file and sends the token with "new" or "activate". The lock decides who
 * owns the directory, and the endpoint merely says how to reach that owner. The launching side is
 * tested against a hand-made peer, the owner's listener inside a headless application, and finally
 * both sides as separate processes.
 */
#include "app/single_instance.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "shell/headless.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/system_error.hpp"
#include "vexo/test_support/descriptor_exhaustion.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "vexo/test_support/files.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// How long a launch keeps trying to reach the owner before it gives up. The hand-off cases also
// use it as the line between failing at once and failing after retries.
constexpr auto kShortWindow = 400ms;

using TempDir = vexo::test_support::TempDir;



// Key order and spacing match the published file exactly, because one test compares the two byte
// for byte. The values are not escaped.
std::string endpoint_json(int version, std::string_view address, std::string_view token) {
  return "{\"version\":" + std::to_string(version) + ",\"address\":\"" + std::string(address) +
         "\",\"token\":\"" + std::string(token) + "\"}";
}

// Has the shape of a valid token, 64 lower-case hex digits; the same text cut to 63 is refused
// below.
const std::string kToken(64, 'a');

// A loopback peer that plays the owner: accepts one connection, records the request line
// and answers with `answer` (nothing when empty).
class FakeOwner {
 public:
  explicit FakeOwner(std::string answer) {
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The socket already listens when the thread starts, so a client may connect as soon as the
    // constructor returns. The answer is captured by value because the thread outlives the
    // constructor's argument.
    thread_ = std::thread([this, answer] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char byte = 0;
      while (::read(client, &byte, 1) == 1 && byte != '\n') line_ += byte;
      if (!answer.empty()) ::write(client, answer.data(), answer.size());
      ::close(client);
    });
  }
  // The shutdown wakes a thread that is still blocked in accept, as happens when no launch ever
  // connected; without it the join would not return. The descriptor is closed after the join, so
  // the thread never works on a closed one.
  ~FakeOwner() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string line() {
    // Waits until the peer has finished with its client, which makes line_ readable without a
    // lock. It blocks for as long as no client has connected.
    thread_.join();
    // An empty thread takes the place of the joined one, so that the destructor, or a second call,
    // again has something to join.
    thread_ = std::thread([] {});
    return line_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string line_;
  std::thread thread_;
};

// A port on which nothing listens.
std::string dead_address() {
  // Binding reserves a port that was free, and closing the socket without ever listening leaves a
  // connection attempt to be refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

TEST(DesktopInstance, FirstLaunchOwnsAndPublishesItsEndpoint) {
  TempDir temp;
  // Neither directory exists yet; acquiring creates the whole path.
  auto dir = temp.path() / "nested" / "data";
  auto acquired = DesktopInstance::acquire(dir, false, kShortWindow);
  ASSERT_TRUE(acquired) << acquired.error();
  // A successful result is either an owning instance or Forwarded, so success alone does not prove
  // ownership.
  auto* instance = std::get_if<DesktopInstance>(&*acquired);
  ASSERT_NE(instance, nullptr);
  EXPECT_TRUE(fs::is_regular_file(dir / "desktop-instance.lock"));
  auto text = test_support::read_file(dir / "desktop-instance.json");
  EXPECT_EQ(text,
            endpoint_json(1, "127.0.0.1:" + std::to_string(instance->port()), instance->token()));
  EXPECT_EQ(instance->token().size(), 64u);
  EXPECT_TRUE(is_lower_hex(instance->token()));
  // The file holds the token that authorises requests, so other users must not be able to read it.
  EXPECT_EQ(fs::status(dir / "desktop-instance.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / "desktop-instance.lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& entry : fs::directory_iterator(dir)) {
    auto name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".tmp") || name.ends_with(".tmp")) << entry.path();
  }
}

// The endpoint cannot replace what holds its name: acquisition fails with the rename's text,
// and neither a temporary file nor the lock is left behind.
TEST(DesktopInstance, FailedPublicationLeavesNothingHeld) {
  TempDir temp;
  // A rename cannot put a file over a directory, which makes publication fail with EISDIR after
  // the lock has been taken.
  fs::create_directory(temp.path() / kEndpointFileName);
  auto acquired = DesktopInstance::acquire(temp.path(), false, kShortWindow);
  ASSERT_FALSE(acquired);
  EXPECT_EQ(acquired.error(), "failed to persist temporary file: " + os_error_text(EISDIR));
  EXPECT_TRUE(fs::is_directory(temp.path() / kEndpointFileName));
  for (const auto& entry : fs::directory_iterator(temp.path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
  // This succeeds only if the failed launch has released the lock.
  EXPECT_TRUE(ProcessOwnership::acquire(temp.path(), kLockFileName));
}

// An owner killed between writing its endpoint's temporary and renaming it leaves the
// temporary behind; the next owner, holding the lock, removes it however young it is, and
// nothing that merely resembles one.
TEST(DesktopInstance, TheNextOwnerRemovesADeadOwnersTemporary) {
  TempDir temp;
  // A real temporary has a hex part between the endpoint's name and ".tmp". The second name lacks
  // that part, so it must survive the clean-up.
  const std::string left =
      std::string(".") + std::string(kEndpointFileName) + ".0123456789abcdef.tmp";
  const std::string other = std::string(".") + std::string(kEndpointFileName) + ".tmp";
  for (const auto& name : {left, other}) std::ofstream(temp.path() / name) << "{";
  auto acquired = DesktopInstance::acquire(temp.path(), false, kShortWindow);
  ASSERT_TRUE(acquired) << acquired.error();
  EXPECT_FALSE(fs::exists(temp.path() / left));
  EXPECT_TRUE(fs::exists(temp.path() / other));
  EXPECT_TRUE(fs::exists(temp.path() / kEndpointFileName));
}

TEST(DesktopInstance, EndpointRecordIsReadStrictly) {
  EXPECT_TRUE(read_endpoint(endpoint_json(1, "127.0.0.1:80", kToken)));
  // Reading checks the form and not whether the record can be used: version 2 and a one-letter
  // token pass here, and the hand-off rejects them later. Trailing white space is allowed.
  EXPECT_TRUE(read_endpoint(endpoint_json(2, "[::1]:80", "x") + " \n"));
  // Refused are versions 300 and -1, an address without a port, a host name, a port above 65535,
  // text after the object, and a repeated, extra or missing key.
  for (const std::string& bad : std::vector<std::string>{
           std::string(""), std::string("{}"), endpoint_json(300, "127.0.0.1:80", kToken),
           endpoint_json(-1, "127.0.0.1:80", kToken), endpoint_json(1, "127.0.0.1", kToken),
           endpoint_json(1, "localhost:80", kToken), endpoint_json(1, "127.0.0.1:65536", kToken),
           endpoint_json(1, "127.0.0.1:80", kToken) + "x",
           R"({"version":1,"version":1,"address":"127.0.0.1:80","token":"t"})",
           R"({"version":1,"address":"127.0.0.1:80","token":"t","extra":0})",
           R"({"version":1,"address":"127.0.0.1:80"})"}) {
    EXPECT_FALSE(read_endpoint(bad)) << bad;
  }
}

struct EndpointCase {
  std::string name;
  std::optional<std::string> content;  // nullopt: no file
  std::string_view expected;
  // True when the launch must give up at once, false when it must first use up its whole window.
  bool immediate;
};

// The lock held by another open file (flock excludes it as it would another process) and
// the endpoint file in each state that the hand-off must survive.
TEST(DesktopInstance, HandOffSurvivesEveryEndpointFileCase) {
  const std::string padded = endpoint_json(1, dead_address(), kToken);
  // A missing, unreadable or unanswered endpoint may just mean that the owner is still starting,
  // so the launch retries until the window ends. A well-formed record that cannot be used, with
  // version 2, an address off this machine or a token of 63 digits, will not improve by waiting
  // and fails at once. Version 300 does not even parse, so it belongs to the first group.
  const std::vector<EndpointCase> cases = {
      {"missing", std::nullopt, kNotRespondingText, false},
      {"empty", "", kNotRespondingText, false},
      {"oversized", std::string(1100, ' ') + padded, kNotRespondingText, false},
      {"extra key", R"({"version":1,"address":"127.0.0.1:9","token":")" + kToken + R"(","x":1})",
       kNotRespondingText, false},
      {"nothing listens", padded, kNotRespondingText, false},
      {"version 300", endpoint_json(300, "127.0.0.1:9", kToken), kNotRespondingText, false},
      {"version 2", endpoint_json(2, "127.0.0.1:9", kToken), kIncompatibleText, true},
      {"remote address", endpoint_json(1, "192.0.2.1:9", kToken), kIncompatibleText, true},
      {"short token", endpoint_json(1, "127.0.0.1:9", kToken.substr(1)), kIncompatibleText, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    // Held until the end of the pass; otherwise the launch below would take the lock and become
    // the owner.
    auto held = ProcessOwnership::acquire(temp.path(), kLockFileName);
    ASSERT_TRUE(held);
    if (c.content) test_support::write_file(temp.path() / kEndpointFileName, *c.content);
    auto started = SteadyClock::now();
    auto acquired = DesktopInstance::acquire(temp.path(), false, kShortWindow);
    auto took = SteadyClock::now() - started;
    ASSERT_FALSE(acquired);
    EXPECT_EQ(acquired.error(), c.expected);
    // The error text alone does not show whether the launch retried, so the elapsed time is
    // checked against the window too.
    if (c.immediate) {
      EXPECT_LT(took, kShortWindow);
    } else {
      EXPECT_GE(took, kShortWindow);
    }
  }
}

// Only a regular file is an endpoint: a link to a live owner's record is not followed, and a
// FIFO in its place neither blocks the launch nor counts.
TEST(DesktopInstance, HandOffReadsOnlyARegularEndpointFile) {
  // This peer would answer "OK", so a launch that followed the link would come back as forwarded
  // and fail the test.
  FakeOwner owner("OK");
  TempDir elsewhere;
  test_support::write_file(elsewhere.path() / "record.json", endpoint_json(1, owner.address(), kToken));
  for (const std::string_view kind : {"link", "fifo"}) {
    SCOPED_TRACE(kind);
    TempDir temp;
    auto held = ProcessOwnership::acquire(temp.path(), kLockFileName);
    ASSERT_TRUE(held);
    auto path = temp.path() / kEndpointFileName;
    if (kind == "link") {
      fs::create_symlink(elsewhere.path() / "record.json", path);
    } else {
      // Opening a FIFO for reading normally blocks until a writer appears, and here none ever
      // does.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    auto acquired = DesktopInstance::acquire(temp.path(), false, kShortWindow);
    ASSERT_FALSE(acquired);
    EXPECT_EQ(acquired.error(), kNotRespondingText);
  }
}

TEST(DesktopInstance, HandOffSendsItsRequestAndReadsTheAnswer) {
  struct AnswerCase {
    std::string answer;
    bool new_window;
    std::optional<std::string_view> error;
  };
  // An empty answer makes the peer read the request and then close without a word, which is
  // reported differently from an explicit "NO".
  for (const auto& c : std::vector<AnswerCase>{{"OK", false, std::nullopt},
                                               {"OK", true, std::nullopt},
                                               {"NO", false, kRefusedText},
                                               {"", true, kNotAcceptedText}}) {
    SCOPED_TRACE(c.answer);
    TempDir temp;
    auto held = ProcessOwnership::acquire(temp.path(), kLockFileName);
    ASSERT_TRUE(held);
    FakeOwner owner(c.answer);
    test_support::write_file(temp.path() / kEndpointFileName, endpoint_json(1, owner.address(), kToken));
    auto acquired = DesktopInstance::acquire(temp.path(), c.new_window, 5s);
    // The request is the token, one blank and a verb. Asking for the line joins the peer's thread,
    // so the whole request has arrived before it is compared.
    EXPECT_EQ(owner.line(), kToken + (c.new_window ? " new" : " activate"));
    if (c.error) {
      ASSERT_FALSE(acquired);
      EXPECT_EQ(acquired.error(), *c.error);
    } else {
      ASSERT_TRUE(acquired) << acquired.error();
      EXPECT_TRUE(std::holds_alternative<DesktopInstance::Forwarded>(*acquired));
    }
  }
}

TEST(DesktopInstance, LockPathMustBeARegularFile) {
  TempDir temp;
  fs::create_directory(temp.path() / "as-dir");
  fs::create_directory(temp.path() / "as-dir" / kLockFileName);
  auto as_dir = DesktopInstance::acquire(temp.path() / "as-dir", false, kShortWindow);
  ASSERT_FALSE(as_dir);
  // The not-responding text belongs to a lock that someone else holds. A lock path of the wrong
  // kind must not be mistaken for that.
  EXPECT_NE(as_dir.error(), kNotRespondingText);

  fs::create_directory(temp.path() / "as-link");
  test_support::write_file(temp.path() / "target", "");
  // The target is an ordinary empty file, so the link itself is the reason for the refusal.
  fs::create_symlink(temp.path() / "target", temp.path() / "as-link" / kLockFileName);
  auto as_link = DesktopInstance::acquire(temp.path() / "as-link", false, kShortWindow);
  ASSERT_FALSE(as_link);
  EXPECT_NE(as_link.error(), kNotRespondingText);

  fs::create_directory(temp.path() / "as-fifo");
  ASSERT_EQ(::mkfifo((temp.path() / "as-fifo" / kLockFileName).c_str(), 0600), 0);
  auto as_fifo = DesktopInstance::acquire(temp.path() / "as-fifo", false, kShortWindow);
  ASSERT_FALSE(as_fifo);
  EXPECT_EQ(as_fifo.error(), "ownership path is not a regular file");

  // The name is joined to the directory, so one that would lead out of it is refused before it is
  // used as a path.
  auto bad_name = ProcessOwnership::acquire(temp.path(), "../x");
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().text, "invalid ownership name");
}

// --- The owner's listener, in process on the headless shell ---------------------------------

class Owner : public ::testing::Test {
 protected:
  // Brings up an owner in the order the tests rely on: take the lock and publish, run the
  // application on its own thread, wait until it runs, then listen. The limit bounds how long one
  // connection may occupy the listener. With listen set to false the endpoint is published but
  // nobody serves it yet.
  void start(Activate activate, std::chrono::milliseconds limit = 400ms, bool listen = true) {
    auto acquired = DesktopInstance::acquire(temp_.path(), false, kShortWindow);
    ASSERT_TRUE(acquired);
    // The instance is moved out of the result, so the lock stays held for the rest of the test.
    instance_ = std::make_shared<DesktopInstance>(std::get<DesktopInstance>(std::move(*acquired)));
    auto backend = std::make_unique<shell::HeadlessBackend>();
    // Taken before the backend is moved into the builder; the pointer does not own it and is good
    // for as long as app_ lives.
    backend_ = backend.get();
    shell::App::Builder builder;
    builder.backend = std::move(backend);
    app_.emplace(shell::App::build(std::move(builder)));
    main_ = std::thread([this] { status_ = app_->run(); });
    ASSERT_TRUE(backend_->wait_until([](auto& b) { return b.running(); }));
    if (listen) {
      ASSERT_TRUE(instance_->listen(*app_, std::move(activate), limit));
    }
  }
  void TearDown() override {
    // Ends the run loop so that the join can return. A std::thread destroyed while joinable
    // terminates the program, so this has to happen before the members go. The two checks cover a
    // start that stopped early.
    if (app_) app_->exit(0);
    if (main_.joinable()) main_.join();
  }

  // Connects, sends `request` and reads until the owner closes: the answer, if any.
  std::string exchange(std::string_view request, bool send_line = true) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(instance_->port());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // If the owner has already closed its end, MSG_NOSIGNAL turns the resulting SIGPIPE, which
    // would kill the test program, into an error.
    if (send_line) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Reading stops at the end of the stream or on an error, so a reset connection also yields an
    // empty answer. There is no time limit: the owner has to close.
    std::string answer;
    char buffer[16];
    ssize_t got = 0;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, got);
    ::close(fd);
    return answer;
  }

  // Declared first and so destroyed last: the directory outlives the instance that keeps its lock
  // there.
  TempDir temp_;
  std::shared_ptr<DesktopInstance> instance_;
  shell::HeadlessBackend* backend_ = nullptr;
  std::optional<shell::App> app_;
  std::thread main_;
  int status_ = -1;
};

TEST_F(Owner, AnswersValidRequestsAndNothingElse) {
  // The callback runs on the application's thread while the test reads on its own, hence the
  // atomics.
  std::atomic<int> news = 0, activates = 0;
  std::atomic<std::thread::id> ran_on;
  start([&](shell::App&, bool new_window) -> std::expected<void, std::string> {
    ran_on = std::this_thread::get_id();
    (new_window ? news : activates)++;
    return {};
  });
  auto token = instance_->token();
  EXPECT_EQ(exchange(token + " new\n"), "OK");
  // The activation runs on the thread of the application's run loop, not on the listener's.
  EXPECT_EQ(ran_on.load(), main_.get_id());
  // The request ends at the line feed, and what follows it is ignored.
  EXPECT_EQ(exchange(token + " activate\nignored after the line"), "OK");
  // A malformed or unauthorised request is dropped without an answer; "NO" is kept for a valid
  // request whose activation failed. The rows after this wrong token have a carriage return, a
  // second blank, and a line that is too long.
  EXPECT_EQ(exchange(std::string(64, '0') + " new\n"), "");
  EXPECT_EQ(exchange(token + " activate\r\n"), "");
  EXPECT_EQ(exchange(token + "  new\n"), "");
  EXPECT_EQ(exchange(token + " new" + std::string(100, ' ') + "\n"), "");
  EXPECT_EQ(exchange(token + " new"), "");  // closed before the line feed... by the limit
  EXPECT_EQ(exchange(token + " new\n"), "OK");
  // The first and the last request opened windows; none of the dropped ones reached the callback.
  EXPECT_EQ(news.load(), 2);
  EXPECT_EQ(activates.load(), 1);
}

TEST_F(Owner, SilentPeerHoldsTheListenerOnlyForItsLimit) {
  start([](shell::App&, bool) -> std::expected<void, std::string> { return {}; });
  // Connects first and sends nothing. Connections are served one after another, so the valid
  // request below has to wait until this one runs into its 400 ms limit.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(instance_->port());
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto started = SteadyClock::now();
  EXPECT_EQ(exchange(instance_->token() + " activate\n"), "OK");
  // The clock starts after the silent peer has connected, when part of the 400 ms may be gone, so
  // the bound is set lower at 300.
  EXPECT_GE(SteadyClock::now() - started, 300ms);
  ::close(silent);
}

TEST_F(Owner, FailedOrSlowActivation) {
  std::atomic<int> ran = 0;
  start([&](shell::App&, bool new_window) -> std::expected<void, std::string> {
    ++ran;
    // The peer just sees "NO"; this text is not part of the answer.
    if (new_window) return std::unexpected(std::string("Close a Vexo window first."));
    // Sleeps past the default limit of 400 ms, so the listener gives up on the answer while the
    // callback is still busy.
    std::this_thread::sleep_for(600ms);
    return {};
  });
  EXPECT_EQ(exchange(instance_->token() + " new\n"), "NO");
  // Longer than the limit: no answer, but the activation still runs to its end.
  EXPECT_EQ(exchange(instance_->token() + " activate\n"), "");
  EXPECT_TRUE(backend_->wait_until([&](auto&) { return ran.load() == 2; }));
}

TEST_F(Owner, SecondLaunchInProcessIsForwarded) {
  std::atomic<int> news = 0;
  start([&](shell::App&, bool new_window) -> std::expected<void, std::string> {
    if (new_window) ++news;
    return {};
  });
  // flock excludes a second open of the lock file even within one process, so this behaves like a
  // launch from outside.
  auto acquired = DesktopInstance::acquire(temp_.path(), true, 5s);
  ASSERT_TRUE(acquired) << acquired.error();
  EXPECT_TRUE(std::holds_alternative<DesktopInstance::Forwarded>(*acquired));
  // "OK" is sent after the activation has finished, so the count is already final when the launch
  // returns.
  EXPECT_EQ(news.load(), 1);
}

TEST_F(Owner, LaunchQueuedBeforeTheListenerStartsIsServed) {
  // The callback may be null because listening is left out here; the real one is given to listen
  // further down.
  start(nullptr, 400ms, false);
  auto launch = std::async(std::launch::async,
                           [&] { return DesktopInstance::acquire(temp_.path(), false, 5s); });
  // After 300 ms the launch is still waiting: the kernel has queued its connection, and it has
  // neither failed nor taken ownership.
  EXPECT_EQ(launch.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(instance_->listen(
      *app_, [](shell::App&, bool) -> std::expected<void, std::string> { return {}; }, 400ms));
  auto acquired = launch.get();
  ASSERT_TRUE(acquired) << acquired.error();
  EXPECT_TRUE(std::holds_alternative<DesktopInstance::Forwarded>(*acquired));
}

// The sockets open in this process, each by the kernel's name for it ("socket:[inode]").
std::set<std::string> open_sockets() {
  // The inode tells sockets apart even when a descriptor number is used again, which a comparison
  // of numbers would miss.
  std::set<std::string> sockets;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // With an error code, a descriptor that is closed between the listing and this read is skipped
    // instead of throwing.
    std::error_code error;
    auto target = fs::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:")) sockets.insert(std::move(target));
  }
  return sockets;
}

// Out of descriptors, the owner cannot take a waiting connection; once descriptors are free it
// takes it and answers, and later launches are served as before.
TEST_F(Owner, ListenerOutlastsDescriptorExhaustion) {
  std::atomic<int> activations = 0;
  start([&](shell::App&, bool) -> std::expected<void, std::string> {
    ++activations;
    return {};
  });
  const auto request = instance_->token() + " activate\n";
  // One launch served first makes the runtime's timers, so the sanitizer's vptr check has met
  // their types while it can still open the pipe through which it first reads a vtable.
  const auto sockets = open_sockets();
  ASSERT_EQ(exchange(request), "OK");
  // The owner closes its end of that connection only after the end of its answer reached us.
  // The descriptor that close frees must not come inside the window below, where the listener
  // would take the waiting launch on it; nothing signals the close, so it is looked for. Sockets
  // of earlier tests that close meanwhile only free more.
  const auto deadline = SteadyClock::now() + 5s;
  // True once each socket now open was already open before the exchange. Both sets are sorted, as
  // std::ranges::includes requires.
  while (!std::ranges::includes(sockets, open_sockets())) {
    ASSERT_LT(SteadyClock::now(), deadline) << "the owner kept the served connection open";
    std::this_thread::sleep_for(1ms);
  }
  // Declared outside the block so that the connection survives when the descriptors are given
  // back.
  files::Fd waiting;
  {
    // One descriptor left, for the launch's own socket.
    test_support::DescriptorExhaustion exhausted(1);
    exhausted.leave_free(1);
    if (!exhausted.holds()) GTEST_SKIP() << "descriptors could not be exhausted here";
    // The kernel completes the connection without the owner's accept, so connecting and sending
    // succeed although the owner has no descriptor left to take it with.
    auto socket = loopback::connect(loopback::Address::ipv4_loopback(instance_->port()), 5s);
    ASSERT_TRUE(socket) << socket.error().message;
    ASSERT_TRUE(loopback::send_all(*socket, request, SteadyClock::now() + 5s));
    auto early = loopback::receive_exactly(*socket, 2, SteadyClock::now() + 300ms);
    ASSERT_FALSE(early) << *early;
    // A time-out, and not a closed connection, shows that the launch is still queued and has not
    // been dropped.
    EXPECT_EQ(early.error().kind, loopback::ErrorKind::TimedOut);
    waiting = std::move(*socket);
  }
  // Leaving the block freed the descriptors, so the owner can now accept the connection that has
  // been waiting and answer it.
  EXPECT_EQ(loopback::receive_exactly(waiting, 2, SteadyClock::now() + 5s).value_or("none"), "OK");
  // Bounded, unlike exchange(): a listener that has ended would never answer.
  auto later = loopback::connect(loopback::Address::ipv4_loopback(instance_->port()), 5s);
  ASSERT_TRUE(later);
  ASSERT_TRUE(loopback::send_all(*later, request, SteadyClock::now() + 5s));
  EXPECT_EQ(loopback::receive_exactly(*later, 2, SteadyClock::now() + 5s).value_or("none"), "OK");
  // One launch before the shortage, the one that waited through it, and one afterwards.
  EXPECT_EQ(activations.load(), 3);
}

// --- Two real processes ----------------------------------------------------------------------

class Probe {
 public:
  // Starts the probe with its standard output going to a pipe, which line() reads.
  Probe(const fs::path& dir, std::vector<std::string> extra = {}) {
    // The probe is built beside the test executable.
    std::string program =
        (fs::read_symlink("/proc/self/exe").parent_path() / "vexo_desktop_instance_probe").string();
    std::vector<std::string> args = {program, dir.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // posix_spawn wants mutable pointers ending in a null. They point into the strings of args,
    // which must not be changed or moved before the call.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    ::pipe2(pipe_fds, O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on descriptor 1 stays open across exec, while both original pipe ends close there
    // because of O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The parent's own write end is closed just above; were it left open, reading would never
    // reach the end after the child exits.
    out_ = pipe_fds[0];
  }
  ~Probe() {
    // Once a child has been reaped its number may be given to another process, so a reaped one
    // must not be signalled.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  // The next line of output, or "" after the time-out or at the end.
  std::string line(std::chrono::milliseconds timeout = 10s) {
    // One deadline covers the whole call, so output arriving in small pieces does not extend the
    // wait.
    auto deadline = SteadyClock::now() + timeout;
    while (true) {
      // The buffer is searched before reading, because one read may bring several lines; the rest
      // is kept for the next call.
      if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
        auto line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      pollfd waiting{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[256];
      auto got = ::read(out_, chunk, sizeof chunk);
      if (got <= 0) return "";
      buffer_.append(chunk, got);
    }
  }
  // Blocks until the child ends, then gives its exit status, or 128 plus the signal number if a
  // signal ended it: 137 for SIGKILL, which is 9.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Meant for use before wait(), while the process number still belongs to this child.
  void signal(int number) { ::kill(pid_, number); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string buffer_;
};

TEST(TwoProcesses, OwnershipHandOffAndReplacementOfAKilledOwner) {
  TempDir temp;
  Probe owner(temp.path());
  // The owner announces itself once it holds the directory. Waiting for that line keeps the next
  // probe from racing it for the lock.
  ASSERT_TRUE(owner.line().starts_with("owner "));

  Probe activate(temp.path());
  EXPECT_EQ(activate.line(), "forwarded");
  EXPECT_EQ(activate.wait(), 0);
  EXPECT_EQ(owner.line(), "activated activate");

  Probe fresh(temp.path(), {"--new-window"});
  EXPECT_EQ(fresh.line(), "forwarded");
  EXPECT_EQ(fresh.wait(), 0);
  EXPECT_EQ(owner.line(), "activated new");

  // A killed owner cannot clean up, so its endpoint file stays behind, but the kernel drops its
  // lock when the process is gone. Waiting for the child first makes sure that has happened.
  owner.signal(SIGKILL);
  owner.wait();
  auto stale = test_support::read_file(temp.path() / kEndpointFileName);
  Probe next(temp.path());
  auto announced = next.line();
  // The next launch must become the owner itself and not try to hand over to the dead one.
  ASSERT_TRUE(announced.starts_with("owner ")) << announced;
  // The new owner has replaced the leftover record with its own; the launch after this one proves
  // that the new record works.
  EXPECT_NE(test_support::read_file(temp.path() / kEndpointFileName), stale);

  Probe handed(temp.path());
  EXPECT_EQ(handed.line(), "forwarded");
  EXPECT_EQ(handed.wait(), 0);
}

TEST(TwoProcesses, RefusingOwnerAndSignalShutdown) {
  TempDir temp;
  Probe owner(temp.path(), {"--refuse"});
  ASSERT_TRUE(owner.line().starts_with("owner "));
  Probe refused(temp.path());
  EXPECT_EQ(refused.line(), "error: " + std::string(kRefusedText));
  EXPECT_EQ(refused.wait(), 1);
  // The owner did run its activation and then refused, so the launch ends with status 1 while the
  // owner stays alive.
  EXPECT_EQ(owner.line(), "activated activate");

  // The order of the two lines is part of the check: the signal is reported first, then the
  // sidecars are stopped. Status 0 shows a normal exit, since death by SIGTERM would give 143.
  owner.signal(SIGTERM);
  EXPECT_EQ(owner.line(), "received SIGTERM, shutting down");
  EXPECT_EQ(owner.line(), "sidecars stopped");
  EXPECT_EQ(owner.wait(), 0);
}

TEST(TwoProcesses, SigintEndsTheOwnerWithStatusZero) {
  TempDir temp;
  Probe owner(temp.path());
  ASSERT_TRUE(owner.line().starts_with("owner "));
  owner.signal(SIGINT);
  EXPECT_EQ(owner.line(), "received SIGINT, shutting down");
  // Zero means that the signal was handled; an unhandled SIGINT would show as 130.
  EXPECT_EQ(owner.wait(), 0);
}

}  // namespace
}  // namespace vexo::desktop
