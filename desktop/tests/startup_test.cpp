// The vexo-desktop executable as a person starts it: a real child process on the headless
// backend with the stand-in sidecars and a fresh data directory, observed through the
// "[headless] " lines of its standard error and the stand-ins' records.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "context/configuration.hpp"
#include "package_center/acquisition.hpp"
#include "package_center/jobs.hpp"
#include "package_center/workspace_view.hpp"
#include "package_center_test_support.hpp"
#include "sidecars_test_support.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/frontend/assets.hpp"
#include "vexo/test_support/build_paths.hpp"
#include "vexo/test_support/processes.hpp"
#include "vexo/test_support/serving.hpp"

namespace vexo::desktop {
namespace {

using namespace std::chrono_literals;
using testing::read_lines;
using testing::TempDir;

// How long a test waits for what the executable does: a start with its two sidecars, a hand-off,
// an orderly exit. Each wait ends at the event; the limit only keeps a lost event from hanging
// the test, and is generous because a loaded machine runs a start several times slower.
constexpr auto kEventLimit = 120s;

// One run of the executable with its standard error collected line by line.
class DesktopRun {
 public:
  // An `env` entry without a value removes that variable.
  DesktopRun(const TempDir& home, std::vector<std::string> args,
             std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    auto command = test_support::desktop_command(home.path());
    command.args = std::move(args);
    command.set_env("VEXO_DESKTOP_LOG", "1");
    for (auto& [name, value] : env) {
      if (value) {
        command.set_env(name, *value);
      } else {
        command.remove_env(name);
      }
    }
    command.stderr_mode = Stdio::Pipe;
    auto spawned = spawn(command);
    EXPECT_TRUE(spawned.has_value()) << spawned.error();
    if (!spawned) return;
    child_ = std::move(*spawned);
    reader_ = std::thread([this, fd = child_.stderr_pipe.get()] { collect(fd); });
  }
  ~DesktopRun() {
    if (!child_.exited() && child_.pid() > 0) (void)child_.terminate(2s);
    if (reader_.joinable()) reader_.join();
  }

  // Waits for a line that contains `text`.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = kEventLimit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_locked(text) > 0; });
  }
  std::size_t count(std::string_view text) {
    std::scoped_lock lock(mutex_);
    return count_locked(text);
  }
  // The first line that contains `text`.
  std::string line_with(std::string_view text) {
    std::scoped_lock lock(mutex_);
    auto found = std::ranges::find_if(lines_, [&](auto& line) { return line.contains(text); });
    return found == lines_.end() ? std::string() : *found;
  }
  std::string output() {
    std::scoped_lock lock(mutex_);
    std::string all;
    for (auto& line : lines_) all += line + "\n";
    return all;
  }
  void signal(int number) { ASSERT_TRUE(child_.signal(number)); }
  // The exit code, or -1 when it did not end in time or ended by a signal.
  int exit_code(std::chrono::milliseconds limit = kEventLimit) {
    if (!child_.wait_for(limit)) return -1;
    if (reader_.joinable()) reader_.join();
    return child_.status()->signal == 0 ? child_.status()->code : -1;
  }

 private:
  std::size_t count_locked(std::string_view text) const {
    return std::ranges::count_if(lines_, [&](auto& line) { return line.contains(text); });
  }
  void collect(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      auto n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::scoped_lock lock(mutex_);
        lines_.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
        changed_.notify_all();
      }
    }
  }

  Child child_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

std::size_t count_records(const TempDir& home, std::string_view text) {
  auto lines = read_lines(home.path() / "record");
  return std::ranges::count(lines, std::string(text));
}

std::vector<int> recorded_pids(const TempDir& home) {
  std::vector<int> pids;
  for (auto& line : read_lines(home.path() / "record")) {
    if (line.starts_with("pid ")) pids.push_back(std::stoi(line.substr(4)));
  }
  return pids;
}

constexpr std::string_view kMainOpened = "[headless] window opened: main http://127.0.0.1:";

// The browser address of a "window opened" line: the bridge's port and the path that carries
// the run's secret ("/<secret>/"), under which the windows' pages lie.
struct BrowserAddress {
  int port = 0;
  std::string base;
};
BrowserAddress browser_address(std::string_view line) {
  constexpr std::string_view kBrowser = "(in a browser: http://127.0.0.1:";
  auto at = line.find(kBrowser);
  if (at == std::string_view::npos) return {};
  auto rest = std::string(line.substr(at + kBrowser.size()));
  auto path = rest.substr(rest.find('/'));
  return {std::stoi(rest), path.substr(0, path.find('/', 1) + 1)};
}

TEST(DesktopStartup, OwnsTheDataDirectoryHandsLaterLaunchesOverAndStopsOnSigterm) {
  TempDir home;
  DesktopRun owner(home, {});
  ASSERT_TRUE(owner.wait_for(kMainOpened)) << owner.output();
  auto data_dir = home.path() / "data" / context::kIdentifier;
  EXPECT_TRUE(std::filesystem::exists(data_dir / "desktop-instance.json"));
  EXPECT_TRUE(std::filesystem::exists(data_dir / "desktop-instance.lock"));

  // "activate" raises the open window; nothing new opens and the launch exits 0, saying where
  // its request went. The owner reports the window it brought forward, with its browser
  // address, once for the activation.
  const auto handed_over = [&](std::string_view request) {
    return fmt::format(
        "Vexo is already running for the data directory {}: "
        "the request {} was handed to it.",
        data_dir.string(), request);
  };
  DesktopRun activate(home, {});
  EXPECT_EQ(activate.exit_code(), 0) << activate.output();
  EXPECT_EQ(activate.count("[headless] window opened"), 0u);
  EXPECT_EQ(activate.count(handed_over("to bring its window forward")), 1u) << activate.output();
  ASSERT_TRUE(owner.wait_for("[headless] window shown: main (in a browser: ")) << owner.output();
  const auto opened = browser_address(owner.line_with(kMainOpened));
  const auto shown = browser_address(owner.line_with("[headless] window shown: main "));
  EXPECT_EQ(shown.port, opened.port);
  EXPECT_EQ(shown.base, opened.base);

  DesktopRun second(home, {"--new-window"});
  EXPECT_EQ(second.exit_code(), 0) << second.output();
  EXPECT_EQ(second.count(handed_over("for a new window")), 1u) << second.output();
  EXPECT_TRUE(owner.wait_for("[headless] window opened: workbench-1 http://127.0.0.1:"))
      << owner.output();
  EXPECT_EQ(owner.count("[headless] window opened"), 2u);
  EXPECT_EQ(owner.count("[headless] window shown"), 1u) << owner.output();

  owner.signal(SIGTERM);
  EXPECT_EQ(owner.exit_code(), 0) << owner.output();
  EXPECT_EQ(owner.count("received SIGTERM, shutting down"), 1u);
  // Both sidecars were started once and stopped once: the node facade by SIGTERM, the
  // runtime host by its shutdown request.
  EXPECT_EQ(count_records(home, "start vexo-node"), 1u);
  EXPECT_EQ(count_records(home, "start vexo-runtime-host"), 1u);
  EXPECT_EQ(count_records(home, "stopped by SIGTERM"), 1u);
  EXPECT_EQ(count_records(home, "request POST /internal/backbone/shutdown"), 1u);
  for (int pid : recorded_pids(home)) EXPECT_FALSE(testing::is_alive(pid)) << pid;
}

TEST(DesktopStartup, SigintStopsTheSidecarsAndExitsZero) {
  TempDir home;
  DesktopRun owner(home, {"ignored", "--new-window=yes"});
  ASSERT_TRUE(owner.wait_for(kMainOpened)) << owner.output();
  owner.signal(SIGINT);
  EXPECT_EQ(owner.exit_code(), 0) << owner.output();
  EXPECT_EQ(owner.count("received SIGINT, shutting down"), 1u);
  EXPECT_EQ(count_records(home, "request POST /internal/backbone/shutdown"), 1u);
  for (int pid : recorded_pids(home)) EXPECT_FALSE(testing::is_alive(pid)) << pid;
}

// Waits for the stand-ins' record line `line`.
bool wait_for_record(const TempDir& home, std::string_view line) {
  auto deadline = std::chrono::steady_clock::now() + kEventLimit;
  while (count_records(home, line) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(DesktopStartup, SigtermWhileTheSidecarsStartEndsInTheOrderlyExit) {
  TempDir home;
  DesktopRun owner(home, {});
  // The runtime host is ready once the node facade starts, so it is asked to shut down whether
  // the signal meets the node facade's start or a finished launch.
  ASSERT_TRUE(wait_for_record(home, "start vexo-node")) << owner.output();
  owner.signal(SIGTERM);
  EXPECT_EQ(owner.exit_code(), 0) << owner.output();
  EXPECT_EQ(owner.count("received SIGTERM, shutting down"), 1u);
  EXPECT_EQ(count_records(home, "request POST /internal/backbone/shutdown"), 1u);
  for (int pid : recorded_pids(home)) EXPECT_FALSE(testing::is_alive(pid)) << pid;
}

TEST(DesktopStartup, AStopSignalCutsAReadinessWaitShortWithoutTheFailureDialog) {
  struct Case {
    std::pair<std::string, std::string> fault;
    std::string_view started;
  };
  for (const auto& [fault, started] :
       {Case{{"VEXO_RUNTIME_HOST_FAULT", "never-healthy"}, "start vexo-runtime-host"},
        Case{{"VEXO_NODE_FAULT", "never-listen"}, "start vexo-node"}}) {
    TempDir home;
    DesktopRun owner(home, {}, {fault});
    ASSERT_TRUE(wait_for_record(home, started)) << owner.output();
    owner.signal(SIGTERM);
    EXPECT_EQ(owner.exit_code(), 0) << fault.second << "\n" << owner.output();
    EXPECT_EQ(owner.count("received SIGTERM, shutting down"), 1u) << owner.output();
    // The wait ended at the signal, not at its readiness limit of 20 seconds, whose text
    // would stand here otherwise.
    EXPECT_EQ(owner.count("start-up stopped: failed to start Vexo sidecars: stopped before the "
                          "sidecars were ready"),
              1u)
        << owner.output();
    EXPECT_EQ(owner.count("[headless] dialog"), 0u) << owner.output();
    EXPECT_EQ(owner.count("failed to start Vexo desktop"), 0u) << owner.output();
    EXPECT_EQ(owner.count("[headless] window opened"), 0u) << owner.output();
    for (int pid : recorded_pids(home)) EXPECT_FALSE(testing::is_alive(pid)) << pid;
  }
}

TEST(DesktopStartup, SidecarOutputIsLoggedAndSecretsAreNot) {
  constexpr std::string_view kToken = "token-0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d";
  constexpr std::string_view kSigningKey = "key-5d6c7b8a9f0e1d2c3b4a5f6e7d8c9b0a";
  TempDir home;
  DesktopRun owner(home, {},
                   {{"VEXO_RUNTIME_RPC_TOKEN", std::string(kToken)},
                    {"VEXO_RUNTIME_PRINCIPAL_HMAC_KEY", std::string(kSigningKey)},
                    {"VEXO_RUNTIME_HOST_FAULT", "refuse-shutdown,flood=3"}});
  ASSERT_TRUE(owner.wait_for(kMainOpened)) << owner.output();
  EXPECT_TRUE(owner.wait_for("INFO vexo::sidecar: [node facade[stdout]] node facade serving"))
      << owner.output();
  EXPECT_EQ(owner.count("INFO vexo::sidecar: [vexo-runtime-host[stderr]] vexo-runtime-host line 3"),
            1u)
      << owner.output();
  owner.signal(SIGTERM);
  EXPECT_EQ(owner.exit_code(), 0) << owner.output();
  EXPECT_EQ(owner.count("WARN vexo::sidecar: failed to request graceful runtime shutdown: "
                        "runtime shutdown returned HTTP 200: "),
            1u)
      << owner.output();
  auto output = owner.output();
  EXPECT_FALSE(output.contains(kToken));
  EXPECT_FALSE(output.contains(kSigningKey));
  for (auto& entry : std::filesystem::recursive_directory_iterator(home.path() / "data")) {
    if (!entry.is_regular_file()) continue;
    auto bytes = testing::read_file(entry.path());
    EXPECT_FALSE(bytes.contains(kToken)) << entry.path();
    EXPECT_FALSE(bytes.contains(kSigningKey)) << entry.path();
  }
}

TEST(DesktopStartup, ADesktopKilledOutrightLeavesNoSidecarBehind) {
  TempDir home;
  // Neither stand-in watches its standard input here: only the signal that the system sends
  // children when their parent dies can end them.
  DesktopRun owner(home, {},
                   {{"VEXO_RUNTIME_HOST_FAULT", "linger"}, {"VEXO_NODE_FAULT", "linger"}});
  ASSERT_TRUE(owner.wait_for(kMainOpened)) << owner.output();
  auto pids = recorded_pids(home);
  ASSERT_EQ(pids.size(), 2u);
  owner.signal(SIGKILL);
  EXPECT_EQ(owner.exit_code(), -1);  // no orderly exit ran
  const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
  for (int pid : pids) {
    while (testing::is_alive(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(testing::is_alive(pid)) << pid;
  }
  EXPECT_EQ(count_records(home, "stopped by SIGTERM"), 1u);  // the node facade's handler
  EXPECT_EQ(count_records(home, "request POST /internal/backbone/shutdown"), 0u);
}

TEST(DesktopStartup, ABrowserSeesTheWindowPageWithItsGlobalsAndCallsCommands) {
  TempDir home;
  DesktopRun owner(home, {});
  ASSERT_TRUE(owner.wait_for(kMainOpened)) << owner.output();
  auto line = owner.line_with(kMainOpened);
  auto [port, base] = browser_address(line);
  ASSERT_NE(port, 0) << line;
  httplib::Client browser("127.0.0.1", port);

  auto page = browser.Get(base + "main/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(page->body.contains("window.__VEXO_WINDOW_ID__ = \"main\";")) << page->body;
  EXPECT_TRUE(page->body.contains("window.__VEXO_API_BASE_URL__ = \"http://127.0.0.1:"));
  EXPECT_TRUE(page->body.contains("window.__VEXO_IPC__"));
  EXPECT_TRUE(page->body.contains(R"(<script src="app.js" defer></script>)"));
  auto script = browser.Get(base + "main/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(browser.Get(base + "workbench-9/")->status, 404);
  // Without the run's secret nothing is served.
  EXPECT_EQ(browser.Get("/main/")->status, 403);

  auto opened = browser.Post(base + "main/__vexo/invoke",
                             R"({"command":"new_desktop_window","args":{}})", "application/json");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->body, R"({"resolved":true,"value":"workbench-1"})");
  EXPECT_TRUE(owner.wait_for("[headless] window opened: workbench-1 "));
  auto refused = browser.Post(base + "main/__vexo/invoke", R"({"command":"begin_desktop_update"})",
                              "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body,
            R"({"resolved":false,"value":"Close the other Vexo windows before installing an )"
            R"(update. Their work has not been interrupted."})");
  // Only JSON from the bridge's own pages is a call: other sites cannot post one.
  EXPECT_EQ(
      browser
          .Post(base + "main/__vexo/invoke", R"({"command":"new_desktop_window"})", "text/plain")
          ->status,
      403);
  EXPECT_EQ(browser
                .Post(base + "main/__vexo/invoke", {{"Origin", "http://evil.example"}},
                      R"({"command":"new_desktop_window"})", "application/json")
                ->status,
            403);
  EXPECT_EQ(owner.count("[headless] window opened"), 2u);
}

TEST(DesktopStartup, ABrowserSavesAndReadsBackPreferencesAndConversationsAsTheWindow) {
  TempDir home;
  DesktopRun owner(home, {});
  ASSERT_TRUE(owner.wait_for(kMainOpened)) << owner.output();
  auto [port, base] = browser_address(owner.line_with(kMainOpened));
  ASSERT_NE(port, 0) << owner.output();
  httplib::Client browser("127.0.0.1", port);
  browser.set_read_timeout(60s);

  // Stores that admit only the window's own page, reached through the browser's view of it.
  const std::string ref =
      R"({"id":"sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","bytes":3})";
  const std::string images =
      R"([{"id":"sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
      R"("dataBase64":"YWJj"}])";
  const std::string conversation =
      R"({"id":"c1","scope":"s","title":"T","updatedAt":3,"revision":1,"json":"{}",)"
      R"("attachmentRefs":[)" +
      ref + "]";
  const std::string preferences = R"({"motionMode":"cinematic","defaultLayers":[]})";
  struct Call {
    std::string command;
    std::string arguments;
    std::string answer;
  };
  const std::vector<Call> calls = {
      {"patch_desktop_preferences", R"({"patch":{"kind":"motionMode","value":"cinematic"}})",
       preferences},
      {"read_desktop_preferences", "{}", preferences},
      {"put_conversation",
       R"({"record":{"id":"c1","scope":"s","title":"T","updatedAt":3,"json":"{}",)"
       R"("attachmentRefs":[)" +
           ref + R"(],"attachments":)" + images + R"(},"expectedRevision":0})",
       conversation + "}"},
      {"read_conversation", R"({"scope":"s","id":"c1"})",
       conversation + R"(,"attachments":)" + images + "}"},
  };
  for (const auto& [command, arguments, answer] : calls) {
    auto called = browser.Post(base + "main/__vexo/invoke",
                               fmt::format(R"({{"command":"{}","args":{}}})", command, arguments),
                               "application/json");
    ASSERT_TRUE(called) << command;
    EXPECT_EQ(called->body, fmt::format(R"({{"resolved":true,"value":{}}})", answer)) << command;
  }
}

// A run started as scripts/run starts it, with the package tool's default scenario: the Package
// Center lists that catalog's ecosystems through the browser's view of the window.
TEST(DesktopStartup, ABrowserListsThePackageCenterEcosystemsOfTheDefaultScenario) {
  TempDir home;
  const auto scenario = test_support::stand_in_resource_dir() / "vexoctl-default-scenario.json";
  DesktopRun owner(home, {}, {{"VEXOCTL_STANDIN_SCENARIO", scenario.string()}});
  ASSERT_TRUE(owner.wait_for(kMainOpened)) << owner.output();
  auto [port, base] = browser_address(owner.line_with(kMainOpened));
  ASSERT_NE(port, 0) << owner.output();
  httplib::Client browser("127.0.0.1", port);
  browser.set_read_timeout(60s);

  auto called =
      browser.Post(base + "main/__vexo/invoke",
                   R"({"command":"list_package_center_ecosystems","args":{}})", "application/json");
  ASSERT_TRUE(called);
  auto answer = json::parse(called->body);
  ASSERT_TRUE(answer) << called->body;
  const auto* resolved = answer->find("resolved");
  ASSERT_TRUE(resolved && resolved->is_bool() && resolved->as_bool()) << called->body;
  const auto* value = answer->find("value");
  const auto* ecosystems = value ? value->find("ecosystems") : nullptr;
  ASSERT_TRUE(ecosystems && ecosystems->is_array()) << called->body;
  std::vector<std::string> ids;
  for (const auto& ecosystem : ecosystems->as_array()) {
    const auto* id = ecosystem.find("id");
    ids.push_back(id && id->is_string() ? id->as_string() : "?");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"npm", "pypi", "cargo", "nuget"})) << called->body;
}

// The calls of the browser's view of the main window, as its page makes them.
class MainWindowPage {
 public:
  explicit MainWindowPage(DesktopRun& owner) {
    auto [port, base] = browser_address(owner.line_with(kMainOpened));
    base_ = base;
    browser_.emplace("127.0.0.1", port);
    browser_->set_read_timeout(kEventLimit);
  }

  // The command's answer, or its rejection text.
  std::expected<json::Value, std::string> call(std::string_view command,
                                               json::Value arguments = json::Object{}) {
    json::Value body = json::Object{};
    body.set("command", std::string(command));
    body.set("args", std::move(arguments));
    auto reply =
        browser_->Post(base_ + "main/__vexo/invoke", json::write_compact(body), "application/json");
    if (!reply) return std::unexpected(fmt::format("{}: no answer", command));
    auto answer = json::parse(reply->body);
    const json::Value* resolved = answer ? answer->find("resolved") : nullptr;
    const json::Value* value = answer ? answer->find("value") : nullptr;
    if (!resolved || !resolved->is_bool() || !value) {
      return std::unexpected(
          fmt::format("{}: answered {} {}", command, reply->status, reply->body));
    }
    if (!resolved->as_bool()) {
      return std::unexpected(value->is_string() ? value->as_string() : json::write_compact(*value));
    }
    return *value;
  }

  // The answer as JSON text, or "rejected: " and the rejection's text.
  std::string said(std::string_view command, json::Value arguments = json::Object{}) {
    auto answer = call(command, std::move(arguments));
    return answer ? json::write_compact(*answer) : "rejected: " + answer.error();
  }

  // The answer as the record `T`; a rejection or another shape fails the test.
  template <class T>
  std::optional<T> record(std::string_view command, json::Value arguments = json::Object{}) {
    auto answer = call(command, std::move(arguments));
    if (!answer) {
      ADD_FAILURE() << command << " rejected: " << answer.error();
      return std::nullopt;
    }
    auto record = json::from_value<T>(*answer);
    if (!record) {
      ADD_FAILURE() << command << " answered " << json::write_compact(*answer) << ": "
                    << record.error().text();
      return std::nullopt;
    }
    return std::move(*record);
  }

 private:
  std::string base_;
  std::optional<httplib::Client> browser_;
};

json::Value request_of(json::Value request) {
  json::Value arguments = json::Object{};
  arguments.set("request", std::move(request));
  return arguments;
}

json::Value workspace_argument(const std::filesystem::path& workspace) {
  json::Value arguments = json::Object{};
  arguments.set("workspace", workspace.string());
  return arguments;
}

// The desktop on the default scenario, its folder picker answered with `workspaces` (made empty
// here), one for each dialog in turn, by the answers file `answers`.
std::unique_ptr<DesktopRun> desktop_answering_with(
    const TempDir& home, const std::vector<std::filesystem::path>& workspaces,
    const std::filesystem::path& answers) {
  std::string lines;
  for (const auto& workspace : workspaces) {
    std::filesystem::create_directories(workspace);
    lines += workspace.string() + "\n";
  }
  testing::write_file(answers, lines);
  const auto scenario = test_support::stand_in_resource_dir() / "vexoctl-default-scenario.json";
  return std::make_unique<DesktopRun>(
      home, std::vector<std::string>{},
      std::vector<std::pair<std::string, std::optional<std::string>>>{
          {"VEXOCTL_STANDIN_SCENARIO", scenario.string()},
          {"VEXO_HEADLESS_FILE_ANSWERS", answers.string()}});
}

// The job's status asked again until it is final, as the README's journey follows a job; the
// last status, nullopt when a call failed.
std::optional<package_center::PackageCenterJobSnapshot> final_status(MainWindowPage& page,
                                                                     const json::Value& job) {
  std::optional<package_center::PackageCenterJobSnapshot> status;
  const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
  do {
    status =
        page.record<package_center::PackageCenterJobSnapshot>("package_center_job_status", job);
    if (!status || package_center::is_final(status->phase)) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return status;
}

// On a machine without a display, as the README walks a new user through it: the browser's
// view of the window lists the ecosystems of the default scenario, searches, explores and
// preflights a release, chooses the workspace through the folder picker that the console
// reports and the answers file answers, acquires the release, follows its job to the end and
// reads the workspace back.
TEST(DesktopStartup, ABrowserAcquiresAReleaseIntoAWorkspaceChosenThroughTheReportedFolderPicker) {
  namespace pc = package_center;
  TempDir home;
  const auto workspace = std::filesystem::canonical(home.path()) / "workspace";
  const auto answers = home.path() / "answers";
  auto owner = desktop_answering_with(home, {workspace}, answers);
  ASSERT_TRUE(owner->wait_for(kMainOpened)) << owner->output();
  MainWindowPage page(*owner);

  auto catalog = page.record<pc::PackageCenterEcosystemCatalog>("list_package_center_ecosystems");
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->ecosystems.size(), 4u);

  json::Value query = json::Object{};
  query.set("query", "humanize");
  auto found =
      page.record<pc::PackageCenterSearchResult>("search_package_center", request_of(query));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->query, "humanize");
  std::vector<std::string> coordinates;
  for (const auto& item : found->results) coordinates.push_back(item.coordinate);
  ASSERT_EQ(coordinates,
            (std::vector<std::string>{"pypi:humanize@4.9.0", "nuget:Humanizer.Core@2.14.1"}));
  const auto& release = found->results.front();

  json::Value coordinate = json::Object{};
  coordinate.set("coordinate", release.coordinate);
  auto callables = page.record<pc::PackageCenterCallableReport>("explore_package_center_callables",
                                                                request_of(coordinate));
  ASSERT_TRUE(callables && !callables->callables.empty());
  const auto& callable = callables->callables.front();
  json::Value preflight_request = coordinate;
  preflight_request.set("selectedExport", callable.name);
  auto preflight = page.record<pc::PackageCenterPreflightReport>("preflight_package_center",
                                                                 request_of(preflight_request));
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, "ready");

  // No workspace is granted before the picker answers.
  constexpr std::string_view kNotGranted =
      "rejected: choose this workspace through the Package Center folder picker first";
  EXPECT_EQ(page.said("read_package_center_workspace", workspace_argument(workspace)), kNotGranted);
  EXPECT_EQ(page.said("choose_package_center_workspace"),
            json::write_compact(json::Value(workspace.string())));
  // Reported before the answer was given, though the line may reach this test after it.
  const auto reported = fmt::format(R"([headless] file dialog: open-folder "Choose package )"
                                    R"(workspace" "": answered {} by line 1 of {})",
                                    workspace.string(), answers.string());
  EXPECT_TRUE(owner->wait_for(reported)) << owner->output();
  EXPECT_EQ(owner->count("[headless] file dialog"), 1u) << owner->output();

  auto request =
      pc::testing::acquisition_request(workspace.string(), release, callable, *preflight);
  auto started = page.record<pc::PackageCenterJobSnapshot>("start_package_center_acquisition",
                                                           request_of(json::to_value(request)));
  ASSERT_TRUE(started);
  json::Value job = json::Object{};
  job.set("id", started->id);
  const auto status = final_status(page, job);
  ASSERT_TRUE(status);
  ASSERT_EQ(status->phase, pc::PackageCenterJobPhase::Completed)
      << status->error.value_or("") << "\n"
      << status->log;
  auto result = json::from_value<pc::PackageCenterAcquisitionResult>(status->result.value());
  ASSERT_TRUE(result) << result.error().text();
  const auto reference = "pkg:" + preflight->defaults.package_name + "@" + release.version;
  EXPECT_EQ(result->package_reference, reference);

  auto view = page.record<pc::PackageCenterWorkspace>("read_package_center_workspace",
                                                      workspace_argument(workspace));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->workspace, workspace.string());
  EXPECT_TRUE(view->catalog_present);
  ASSERT_EQ(view->packages.size(), 1u);
  EXPECT_EQ(view->packages.front().slot, request.slot);
  EXPECT_EQ(view->packages.front().package_reference, reference);
  // The picker granted the folder it answered, and nothing more.
  EXPECT_EQ(page.said("read_package_center_workspace", workspace_argument(home.path())),
            kNotGranted);
}

// The command form's entry for `command`, as the page loads it from the embedded asset.
json::Value form_entry(std::string_view command) {
  const auto* asset = frontend::embedded_asset_set().find("/command-arguments.json");
  EXPECT_NE(asset, nullptr);
  auto text = asset ? frontend::decompress(*asset) : std::nullopt;
  auto document = text ? json::parse(*text) : std::unexpected(json::Error{});
  const json::Value* entry = document ? document->find(command) : nullptr;
  EXPECT_NE(entry, nullptr) << command;
  return entry ? *entry : json::Value(json::Object{});
}

// The box the form fills for `command`.
json::Value form_box(std::string_view command) {
  const auto entry = form_entry(command);
  const json::Value* arguments = entry.find("arguments");
  return arguments ? *arguments : json::Value(json::Object{});
}

// The value at `path` ("request.ecosystem", "module.required") of `value`, nullptr when absent.
const json::Value* at_path(const json::Value& value, std::string_view path) {
  const json::Value* at = &value;
  for (std::size_t start = 0; at;) {
    const auto end = std::min(path.find('.', start), path.size());
    at = at->find(path.substr(start, end - start));
    if (end == path.size()) break;
    start = end + 1;
  }
  return at;
}

// Gives the key at `path` ("request.query") of a box its value, as a person types it over the
// placeholder: the key must be in the box.
void give(json::Value& box, std::string_view path, json::Value value) {
  json::Value* at = &box;
  for (std::size_t start = 0;;) {
    const auto end = std::min(path.find('.', start), path.size());
    const auto key = path.substr(start, end - start);
    json::Value* found = at->is_object() ? at->find(key) : nullptr;
    ASSERT_NE(found, nullptr) << "the box has no key " << path << ": " << json::write_compact(box);
    if (end == path.size()) {
      *found = std::move(value);
      return;
    }
    at = found;
    start = end + 1;
  }
}

// Gives the keys of the box for `command` that the form says are needed where an earlier answer
// says so: each such key in the box whose flag is true in the entry the box picks (from
// `answers`, by command) gets the value where the form says it is to be had, in another of
// `answers`; the others stay as the form left them.
void give_needed(json::Value& box, std::string_view command,
                 const std::map<std::string, json::Value>& answers) {
  const auto entry = form_entry(command);
  const json::Value* needed = entry.find("needed");
  if (!needed) return;
  for (const auto& by : needed->as_array()) {
    const auto answer = answers.find(by.find("answer")->as_string());
    ASSERT_NE(answer, answers.end()) << json::write_compact(by);
    const json::Value* picked = at_path(box, by.find("by")->as_string());
    ASSERT_TRUE(picked && picked->is_string()) << json::write_compact(box);
    const json::Value* chosen = nullptr;
    for (const auto& item : answer->second.find(by.find("entries")->as_string())->as_array()) {
      if (*item.find(by.find("match")->as_string()) == *picked) chosen = &item;
    }
    ASSERT_NE(chosen, nullptr) << picked->as_string();
    for (const auto& key : by.find("keys")->as_array()) {
      const std::string& path = key.find("key")->as_string();
      if (!at_path(box, path)) continue;  // not in the box: a key of another group's records
      const json::Value* flag = at_path(*chosen, key.find("flag")->as_string());
      ASSERT_TRUE(flag && flag->is_bool()) << json::write_compact(*chosen);
      if (!flag->as_bool()) continue;
      const json::Value* from = key.find("from");
      ASSERT_NE(from, nullptr) << "the form says not where " << path << " is to be had";
      const auto source = answers.find(from->find("answer")->as_string());
      ASSERT_NE(source, answers.end()) << json::write_compact(*from);
      const json::Value* value = at_path(source->second, from->find("at")->as_string());
      ASSERT_NE(value, nullptr) << json::write_compact(*from);
      give(box, path, *value);
    }
  }
}

// The releases of the default scenario, searched for by their names.
struct Release {
  std::string query;
  std::string coordinate;
};
const std::vector<Release> kDefaultReleases = {
    {"left-pad", "npm:left-pad@1.3.0"},
    {"slugify", "npm:slugify@1.6.6"},
    {"humanize", "pypi:humanize@4.9.0"},
    {"heck", "cargo:heck@0.5.0"},
    {"Humanizer.Core", "nuget:Humanizer.Core@2.14.1"},
};

// The coordinates of the default scenario's search catalog, as the stand-in holds them.
std::vector<std::string> default_scenario_coordinates() {
  const auto scenario = test_support::stand_in_resource_dir() / "vexoctl-default-scenario.json";
  auto document = json::parse(testing::read_file(scenario));
  EXPECT_TRUE(document) << scenario;
  std::vector<std::string> coordinates;
  const json::Value* results =
      document ? at_path(*document, "commands.package search.catalog.results") : nullptr;
  EXPECT_TRUE(results && results->is_array()) << scenario;
  if (!results || !results->is_array()) return coordinates;
  for (const auto& release : results->as_array()) {
    coordinates.push_back(release.find("coordinate")->as_string());
  }
  return coordinates;
}

// The journey of the README for every release of the default scenario, with the boxes exactly
// as the form fills them: each step's box, with only the keys it holds given what an earlier
// answer offers for them (the keys the form says the release's ecosystem needs included), is a
// call the command takes, and the release is acquired.
TEST(DesktopStartup, TheJourneysBoxesAsTheFormFillsThemAcquireEveryReleaseOfTheDefaultScenario) {
  namespace pc = package_center;
  std::vector<std::string> table;
  for (const auto& release : kDefaultReleases) table.push_back(release.coordinate);
  ASSERT_EQ(table, default_scenario_coordinates());

  TempDir home;
  std::vector<std::filesystem::path> workspaces;
  for (std::size_t i = 0; i < kDefaultReleases.size(); ++i) {
    workspaces.push_back(std::filesystem::canonical(home.path()) / fmt::format("workspace-{}", i));
  }
  auto owner = desktop_answering_with(home, workspaces, home.path() / "answers");
  ASSERT_TRUE(owner->wait_for(kMainOpened)) << owner->output();
  MainWindowPage page(*owner);

  auto catalog =
      page.call("list_package_center_ecosystems", form_box("list_package_center_ecosystems"));
  ASSERT_TRUE(catalog) << catalog.error();
  const std::map<std::string, json::Value> answers{{"list_package_center_ecosystems", *catalog}};

  for (std::size_t i = 0; i < kDefaultReleases.size(); ++i) {
    const auto& [query, coordinate] = kDefaultReleases[i];
    const auto& workspace = workspaces[i];
    SCOPED_TRACE(coordinate);
    auto search = form_box("search_package_center");
    give(search, "request.query", query);
    auto found = page.record<pc::PackageCenterSearchResult>("search_package_center", search);
    ASSERT_TRUE(found);
    auto release =
        std::ranges::find(found->results, coordinate, &pc::PackageCenterSearchItem::coordinate);
    ASSERT_NE(release, found->results.end());

    auto explore = form_box("explore_package_center_callables");
    give(explore, "request.coordinate", release->coordinate);
    auto callables =
        page.record<pc::PackageCenterCallableReport>("explore_package_center_callables", explore);
    ASSERT_TRUE(callables && !callables->callables.empty());
    const auto& callable = callables->callables.front();

    auto preflight_box = form_box("preflight_package_center");
    give(preflight_box, "request.coordinate", release->coordinate);
    auto preflight_answer = page.call("preflight_package_center", preflight_box);
    ASSERT_TRUE(preflight_answer) << preflight_answer.error();
    auto preflight = json::from_value<pc::PackageCenterPreflightReport>(*preflight_answer);
    ASSERT_TRUE(preflight) << preflight.error().text();
    EXPECT_EQ(preflight->status, "ready");

    EXPECT_EQ(
        page.said("choose_package_center_workspace", form_box("choose_package_center_workspace")),
        json::write_compact(json::Value(workspace.string())));

    auto acquisition = form_box("start_package_center_acquisition");
    give(acquisition, "request.workspace", workspace.string());
    give(acquisition, "request.ecosystem", release->ecosystem);
    give(acquisition, "request.coordinate", release->coordinate);
    give(acquisition, "request.slot", preflight->defaults.slot);
    give(acquisition, "request.upstreamExport", callable.name);
    give(acquisition, "request.resultType", preflight->defaults.result_type);
    auto release_answers = answers;
    release_answers.emplace("preflight_package_center", *preflight_answer);
    give_needed(acquisition, "start_package_center_acquisition", release_answers);
    auto started =
        page.record<pc::PackageCenterJobSnapshot>("start_package_center_acquisition", acquisition);
    ASSERT_TRUE(started) << json::write_compact(acquisition);
    auto job = form_box("package_center_job_status");
    give(job, "id", started->id);
    const auto status = final_status(page, job);
    ASSERT_TRUE(status);
    ASSERT_EQ(status->phase, pc::PackageCenterJobPhase::Completed)
        << status->error.value_or("") << "\n"
        << status->log;

    auto read = form_box("read_package_center_workspace");
    give(read, "workspace", workspace.string());
    auto view = page.record<pc::PackageCenterWorkspace>("read_package_center_workspace", read);
    ASSERT_TRUE(view);
    ASSERT_EQ(view->packages.size(), 1u);
    EXPECT_EQ(view->packages.front().package_reference,
              "pkg:" + preflight->defaults.package_name + "@" + release->version);
  }
}

TEST(DesktopStartup, ANewWindowLaunchDuringAnUpdateIsRefusedByTheOwner) {
  TempDir home;
  DesktopRun owner(home, {});
  ASSERT_TRUE(owner.wait_for(kMainOpened)) << owner.output();
  auto [port, base] = browser_address(owner.line_with(kMainOpened));
  httplib::Client browser("127.0.0.1", port);
  auto gate = browser.Post(base + "main/__vexo/invoke", R"({"command":"begin_desktop_update"})",
                           "application/json");
  ASSERT_TRUE(gate);
  ASSERT_EQ(gate->body, R"({"resolved":true,"value":null})");

  // The owner answers "NO"; the launch shows why in its failure dialog and exits 1.
  DesktopRun second(home, {"--new-window"});
  EXPECT_EQ(second.exit_code(), 1) << second.output();
  EXPECT_EQ(second.count("The running Vexo instance could not open a window. Close it before "
                         "retrying."),
            2u)
      << second.output();  // the log record and the dialog
  EXPECT_EQ(owner.count("[headless] window opened"), 1u);
  EXPECT_EQ(count_records(home, "start vexo-node"), 1u);

  // "activate" only raises the open window and is not held back by the gate.
  DesktopRun activate(home, {});
  EXPECT_EQ(activate.exit_code(), 0) << activate.output();
}

TEST(DesktopStartup, SidecarFailureShowsTheFailureDialogAndExitsOne) {
  TempDir home;
  DesktopRun run(home, {}, {{"VEXO_NODE_FAULT", "exit-early"}});
  EXPECT_EQ(run.exit_code(), 1) << run.output();
  EXPECT_EQ(run.count(R"([headless] dialog: error "Vexo failed to start" "Vexo could not finish )"
                      R"(starting.\n\nfailed to start Vexo sidecars: )"),
            1u)
      << run.output();
  EXPECT_EQ(run.count("[headless] window opened"), 0u);
  EXPECT_EQ(run.count("failed to start Vexo desktop: failed to start Vexo sidecars: "), 1u);
  // The runtime host that had started was stopped again.
  for (int pid : recorded_pids(home)) EXPECT_FALSE(testing::is_alive(pid)) << pid;
}

TEST(DesktopStartup, SetupFailureIsReportedToTheCrashReportEndpoint) {
  httplib::Server collector;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> received;  // auth header, body
  collector.Post("/api/42/envelope/", [&](const httplib::Request& req, httplib::Response& res) {
    std::scoped_lock lock(mutex);
    received.emplace_back(req.get_header_value("X-Sentry-Auth"), req.body);
    res.set_content("{}", "application/json");
  });
  int port = collector.bind_to_any_port("127.0.0.1");
  std::thread serving = test_support::serve_in_background(collector);

  TempDir home;
  DesktopRun run(home, {},
                 {{"VEXO_NODE_FAULT", "exit-early"},
                  {"SENTRY_DSN", "http://publickey@127.0.0.1:" + std::to_string(port) + "/42"},
                  {"SENTRY_ENVIRONMENT", "staging"}});
  EXPECT_EQ(run.exit_code(), 1) << run.output();
  collector.stop();
  serving.join();

  ASSERT_EQ(received.size(), 1u);
  auto& [auth, body] = received.front();
  EXPECT_TRUE(auth.contains("sentry_key=publickey")) << auth;
  EXPECT_TRUE(body.contains(R"("type":"event")")) << body;
  EXPECT_TRUE(
      body.contains(R"("formatted":"Vexo desktop setup failed: failed to start Vexo sidecars: )"))
      << body;
  EXPECT_TRUE(body.contains(R"("environment":"staging")")) << body;
  EXPECT_TRUE(body.contains(R"("level":"error")")) << body;
  EXPECT_TRUE(body.contains(R"("vexo.surface":"shell")")) << body;
  EXPECT_TRUE(body.contains(R"("frames":[{"instruction_addr":"0x)")) << body;
}

// Calls `command` with no arguments from the main window's page and gives the bridge's answer.
std::string invoke_from_main(DesktopRun& owner, std::string_view command) {
  auto [port, base] = browser_address(owner.line_with(kMainOpened));
  httplib::Client browser("127.0.0.1", port);
  browser.set_read_timeout(kEventLimit);
  auto answer =
      browser.Post(base + "main/__vexo/invoke",
                   fmt::format(R"({{"command":"{}","args":{{}}}})", command), "application/json");
  return answer ? answer->body : std::string("(no answer)");
}

// The data directory where a user may have put it: below a home moved to another disk and
// linked, below a linked data folder, or itself a link to a bigger disk. The desktop starts and
// its files land where the links lead; the installed models under the linked home are listed,
// while a linked "models" folder is refused as always.
TEST(DesktopStartup, StartsWithTheDataDirectoryReachedThroughLinks) {
  namespace fs = std::filesystem;
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  struct Case {
    std::string_view name;
    Env (*lay_out)(const fs::path& root);
    fs::path real_data;  // below the run's folder
  };
  const Case cases[] = {
      {"a linked home",
       [](const fs::path& root) -> Env {
         fs::create_directories(root / "disk" / "user" / ".vexo" / "node" / "models");
         fs::create_directory_symlink(root / "disk" / "user", root / "home");
         return {{"HOME", (root / "home").string()}, {"XDG_DATA_HOME", std::nullopt}};
       },
       fs::path("disk") / "user" / ".local" / "share" / context::kIdentifier},
      {"a linked data folder",
       [](const fs::path& root) -> Env {
         fs::create_directories(root / "disk" / "share");
         fs::create_directory_symlink(root / "disk", root / "data-disk");
         return {{"HOME", (root / "disk").string()},
                 {"XDG_DATA_HOME", (root / "data-disk" / "share").string()}};
       },
       fs::path("disk") / "share" / context::kIdentifier},
      {"a linked data directory",
       [](const fs::path& root) -> Env {
         fs::create_directories(root / "disk" / "vexo");
         fs::create_directories(root / "data");
         fs::create_directory_symlink(root / "disk" / "vexo",
                                      root / "data" / std::string(context::kIdentifier));
         return {{"HOME", (root / "disk").string()}, {"XDG_DATA_HOME", (root / "data").string()}};
       },
       fs::path("disk") / "vexo"},
  };
  for (const auto& [name, lay_out, real_data] : cases) {
    TempDir home;
    // Links of the user's own, not aliases that only the superuser could have placed.
    std::filesystem::permissions(home.path(), std::filesystem::perms::group_write,
                                 std::filesystem::perm_options::add);
    auto env = lay_out(home.path());
    env.emplace_back("VEXO_NODE_STATE", std::nullopt);
    // No capability probe: the listing is what is looked at.
    env.emplace_back("VEXO_ZEPH_AI_CORE_COMMAND", (home.path() / "no-core").string());
    DesktopRun owner(home, {}, env);
    if (!owner.wait_for(kMainOpened)) {
      ADD_FAILURE() << name << "\n" << owner.output();
      continue;
    }
    for (const char* file : {"desktop-node-id", "backbone-keys.json", "desktop-instance.json"}) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home.path() / real_data / file)))
          << name << ": " << file;
    }
    if (name == "a linked home") {
      const auto models = home.path() / "disk" / "user" / ".vexo" / "node" / "models";
      EXPECT_TRUE(invoke_from_main(owner, "read_setup_models").contains(R"("installed":[])"))
          << owner.output();
      fs::create_directories(home.path() / "disk" / "elsewhere");
      fs::create_directory_symlink(home.path() / "disk" / "elsewhere", models / "acme--linked");
      EXPECT_TRUE(invoke_from_main(owner, "read_setup_models").contains(R"("installed":[])"));
      fs::remove(models / "acme--linked");
      fs::remove(models);
      fs::create_directory_symlink(home.path() / "disk" / "elsewhere", models);
      EXPECT_EQ(invoke_from_main(owner, "read_setup_models"),
                R"({"resolved":false,"value":"invalid model release: installed model root must )"
                R"(be a real directory"})");
    }
    owner.signal(SIGTERM);
    EXPECT_EQ(owner.exit_code(), 0) << name << "\n" << owner.output();
  }
}

TEST(DesktopStartup, StartupStopsWithStatus101BeforeTakingTheDataDirectory) {
  struct Case {
    std::pair<std::string, std::string> env;
    std::string_view text;
  };
  for (const auto& [env, text] :
       {Case{{"SENTRY_DSN", "https://example.invalid"}, "invalid value for DSN: "},
        Case{{"VEXO_SHELL_BACKEND", "cocoa"}, "error while building shell application: "}}) {
    TempDir home;
    DesktopRun run(home, {}, {env});
    EXPECT_EQ(run.exit_code(), 101) << run.output();
    EXPECT_EQ(run.count(text), 1u) << run.output();
    EXPECT_FALSE(std::filesystem::exists(home.path() / "data")) << env.first;
  }
}

TEST(DesktopStartup, AnUnknownBackendIsAnsweredWithEveryBackendTheBuildHas) {
  TempDir home;
  DesktopRun run(home, {}, {{"VEXO_SHELL_BACKEND", "bogus"}});
  EXPECT_EQ(run.exit_code(), 101) << run.output();
  EXPECT_EQ(run.count("VEXO_SHELL_BACKEND names the shell backend `bogus`, which this build does "
                      "not have (it has: " VEXO_BUILT_BACKENDS ")"),
            1u)
      << run.output();
}

}  // namespace
}  // namespace vexo::desktop
