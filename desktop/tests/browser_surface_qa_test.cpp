// The self-test's run record and frame on real files and a real fixture server over loopback:
// the configuration's checks, the recorder, the evidence file and its publication, the in-process
// calls, and whole runs on the headless shell that end with their exit status.

#include "browser/self_test/run.hpp"

#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fstream>

#include "browser/self_test/scenarios.hpp"
#include "browser_surfaces_desktop.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/test_support/browser_fixture.hpp"
#include "vexo/test_support/serving.hpp"
#include "vexo/test_support/build_paths.hpp"
#include "vexo/test_support/files.hpp"

namespace vexo::desktop::browser_surface_qa {
namespace {

namespace fs = std::filesystem;
using browser_surfaces::error_of;
using namespace std::chrono_literals;

// How long a test waits for a run of the real executable to end. The runs end by themselves;
// the limit only catches one that never does, and is generous because a loaded machine runs
// WebKit several times slower.
constexpr auto kRunLimit = 240s;

// Origin and path are quoted as JSON, while extra goes in raw before the closing brace. It must
// therefore begin with its own comma, as in ,"frontendJoin":true.
std::string config_text(std::string_view origin, const fs::path& evidence,
                        std::string_view extra = "") {
  return fmt::format(R"({{"origin":{},"evidencePath":{}{}}})",
                     json::write_compact(json::Value(origin)),
                     json::write_compact(json::Value(evidence.string())), extra);
}


// Gives each test its own directory and an evidence path in it that does not exist yet, as the
// configuration requires. The path is built from dir_, so dir_ has to be declared first.
class QaConfig : public ::testing::Test {
 protected:
  test_support::TempDir dir_{"qa-config"};
  fs::path evidence_ = dir_.path() / "evidence.json";
};

// Checks the two configured values in turn, then the strictness of the surrounding JSON.
TEST_F(QaConfig, OriginsAndEvidencePaths) {
  struct Case {
    std::string origin;
    std::string refusal;  // empty: accepted
  };
  const std::string origin_text =
      "Browser surface QA origin must be an http://127.0.0.1:<port>/ origin";
  // Port 80 is refused with the same text as a missing port, since it is the default for http and
  // URL parsing drops it.
  const Case cases[] = {
      {"http://127.0.0.1:4000/", ""},
      {"http://127.0.0.1:4000", ""},
      {"http://localhost:4000/", origin_text},
      {"https://127.0.0.1:4000/", origin_text},
      {"http://127.0.0.1/", origin_text},
      {"http://127.0.0.1:80/", origin_text},
      {"http://127.0.0.1:4000/start", origin_text},
      {"http://127.0.0.1:4000/?q", origin_text},
      {"http://127.0.0.1:4000/#f", origin_text},
      {"http://user@127.0.0.1:4000/", origin_text},
      {"not a url", "Browser surface QA origin is invalid: missing scheme"},
  };
  for (const auto& c : cases) {
    auto config = parse_config(config_text(c.origin, evidence_));
    if (c.refusal.empty()) {
      ASSERT_TRUE(config) << c.origin << ": " << config.error();
      // Both accepted spellings, with and without the final slash, give the same normalized
      // origin.
      EXPECT_EQ(config->origin.href(), "http://127.0.0.1:4000/");
      EXPECT_FALSE(config->frontend_join);
    } else {
      EXPECT_EQ(error_of(config), c.refusal) << c.origin;
    }
  }

  const std::string origin = "http://127.0.0.1:4000/";
  test_support::write_file(dir_.path() / "taken", "x");
  // The link leads to an existing file, so it counts as taken just like the file itself.
  fs::create_symlink(dir_.path() / "taken", dir_.path() / "link");
  struct PathCase {
    fs::path path;
    std::string refusal;
  };
  // An empty path is treated as one that is not absolute. For the last case the parent exists but
  // is a regular file, which gives the same refusal as a missing directory.
  const PathCase paths[] = {
      {"relative.json", "Browser surface QA evidence path must be absolute"},
      {"", "Browser surface QA evidence path must be absolute"},
      {dir_.path() / "taken", "Browser surface QA evidence path already exists"},
      {dir_.path() / "link", "Browser surface QA evidence path already exists"},
      {dir_.path(), "Browser surface QA evidence path already exists"},
      {dir_.path() / "missing" / "e.json",
       "Browser surface QA evidence parent directory does not exist"},
      {dir_.path() / "taken" / "e.json",
       "Browser surface QA evidence parent directory does not exist"},
  };
  for (const auto& c : paths) {
    EXPECT_EQ(error_of(parse_config(config_text(origin, c.path))), c.refusal) << c.path;
  }
  auto joined = parse_config(config_text(origin, evidence_, R"(,"frontendJoin":true)"));
  ASSERT_TRUE(joined);
  EXPECT_TRUE(joined->frontend_join);
  // An unknown key, a missing key, text after the object and a repeated key are all refused while
  // the JSON is read. The second text also has a bad origin, yet the missing evidence path is what
  // it fails on. Just the prefix is compared, since the rest is the parser's wording.
  for (
      const std::string& text : std::vector<std::string>{
          config_text(origin, evidence_, R"(,"extra":1)"), std::string(R"({"origin":"x"})"),
          config_text(origin, evidence_) + " x",
          R"({"origin":"http://127.0.0.1:1/","origin":"http://127.0.0.1:1/","evidencePath":"/a"})"}) {
    EXPECT_TRUE(error_of(parse_config(text)).starts_with("Browser surface QA config is invalid: "))
        << text;
  }
}

TEST_F(QaConfig, TheFileIsReadBoundedAndOnlyWhenRegular) {
  auto path = dir_.path() / "config.json";
  auto text = config_text("http://127.0.0.1:4000/", evidence_);
  // Pads the text with spaces to exactly the limit. White space after a JSON value is allowed, so
  // the file is at its largest and still parses.
  test_support::write_file(path, text + std::string(kMaxConfigBytes - text.size(), ' '));
  auto read = read_config(path.string());
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(parse_config(*read));
  // One space more makes 16385 bytes, the smallest size that is refused.
  test_support::write_file(path, text + std::string(kMaxConfigBytes + 1 - text.size(), ' '));
  EXPECT_EQ(error_of(read_config(path.string())), "Browser surface QA config exceeds 16384 bytes");

  // A FIFO with no writer would block a plain open; it is refused at once.
  auto fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_of(read_config(fifo.string())),
            fmt::format("failed to read Browser surface QA config {}: not a regular file",
                        fifo.string()));
  // A missing file has the same prefix as the FIFO above, followed by the system's error instead.
  EXPECT_EQ(error_of(read_config((dir_.path() / "absent").string())),
            fmt::format("failed to read Browser surface QA config {}: No such file or directory "
                        "(os error 2)",
                        (dir_.path() / "absent").string()));
}

// Covers the comparison on which the assertions rest, the recorder's handling of a failure, and
// the joining of fixture addresses.
TEST(QaRecord, RecorderEqualityAndFixtureUrls) {
  // An integer and a floating-point number differ even when their values are equal, whereas the
  // order of an object's keys does not count.
  EXPECT_FALSE(same_json(json::Value(1), json::Value(1.0)));
  EXPECT_TRUE(same_json(*json::parse(R"({"a":1,"b":[true,null]})"),
                        *json::parse(R"({"b":[true,null],"a":1})")));
  EXPECT_FALSE(same_json(*json::parse(R"({"a":1})"), *json::parse(R"({"a":1,"b":2})")));
  BrowserSurfaceQaRecorder recorder;
  EXPECT_TRUE(recorder.equal("same", json::Value("x"), json::Value("x")));
  // A failed comparison is returned as an error and also kept in the list, so the evidence can
  // name it after the run has stopped.
  EXPECT_EQ(error_of(recorder.equal("numbers", json::Value(1), json::Value(1.0))),
            "Browser surface QA assertion failed: numbers");
  ASSERT_EQ(recorder.assertions().size(), 2u);
  EXPECT_FALSE(recorder.assertions().back().passed);

  auto origin = *parse_url("http://127.0.0.1:4000/");
  EXPECT_EQ(fixture_url(origin, "/start"), "http://127.0.0.1:4000/start");
  EXPECT_EQ(fixture_url(origin, "/start#state-1"), "http://127.0.0.1:4000/start#state-1");
  // A path without a leading slash is joined at the root of the origin; a fragment, as in the line
  // before, is kept.
  EXPECT_EQ(fixture_url(origin, "frontend/"), "http://127.0.0.1:4000/frontend/");
}

// Writes the same path twice: the first call fixes the exact format, the second must be refused
// and leave the first file in place.
TEST_F(QaConfig, EvidenceIsPublishedWholeAndNeverReplaces) {
  BrowserSurfaceQaEvidence evidence;
  evidence.passed = true;
  evidence.origin = "http://127.0.0.1:4000/";
  evidence.desktop_version = "1.2.3";
  evidence.binary_sha256 = std::string(64, 'a');
  evidence.started_at_unix_ms = 5;
  evidence.finished_at_unix_ms = 6;
  evidence.assertions.push_back({"check", true, json::Value(1), json::Value(1)});
  ASSERT_TRUE(write_evidence(evidence_, evidence));
  std::ifstream in(evidence_);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The whole text is compared, so key order, the indent of two spaces and the final line feed are
  // part of the format. The error key is absent when no error is set.
  EXPECT_EQ(written, R"({
  "schemaVersion": 1,
  "passed": true,
  "origin": "http://127.0.0.1:4000/",
  "desktopVersion": "1.2.3",
  "platform": "linux",
  "binarySha256": ")" + std::string(64, 'a') +
                         R"(",
  "startedAtUnixMs": 5,
  "finishedAtUnixMs": 6,
  "assertions": [
    {
      "name": "check",
      "passed": true,
      "expected": 1,
      "observed": 1
    }
  ],
  "focusDiagnostics": []
}
)");
  // Someone else's file at the path stays as it is, and no temporary is left behind.
  evidence.error = "failed";
  // The fixed text takes 47 characters, so 60 reach 13 characters into the path. The system's
  // reason at the end stays out of the comparison.
  EXPECT_EQ(error_of(write_evidence(evidence_, evidence)).substr(0, 60),
            fmt::format("failed to preserve Browser surface QA evidence {}: ", evidence_.string())
                .substr(0, 60));
  std::ifstream again(evidence_);
  std::string kept((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, written);
  // Counts the entries of the directory: the evidence file is the one that may be there.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

// The same call gets two different refusals, depending on whether the owner window still exists.
TEST(QaRecord, CallAnswersQaWindowClosedWithoutTheOwner) {
  browser_surfaces::SurfaceDesktop desktop;
  // Makes the call anew each time, so both answers come from the same request and differ through
  // the state of the windows alone.
  auto answer = [&] {
    return asio::co_spawn(desktop.app().runtime(),
                          call(desktop.app(), "s1", "count", json::Value(json::Object{})),
                          asio::use_future)
        .get();
  };
  EXPECT_EQ(error_of(answer()), "browser surface session is not open");
  // Another window stays, so that the application does not end with the owner.
  desktop.new_window();
  // The window is destroyed on the main thread through on_main, and the assertion holds the test
  // back until that has been carried out.
  ASSERT_TRUE(desktop.backend().on_main([&] { (void)desktop.app().backend().destroy("main"); }));
  EXPECT_EQ(error_of(answer()), "QA window closed");
}

// The session was never opened, so the look-up fails, and its text must come through without
// additions.
TEST(QaRecord, PaneStateOfASessionThatIsNotOpenAnswersTheLookUpsText) {
  browser_surfaces::SurfaceDesktop desktop;
  auto answer =
      asio::co_spawn(desktop.app().runtime(),
                     pane_state(desktop.app(), std::string(kOwnerLabel), "s1"), asio::use_future)
          .get();
  EXPECT_EQ(error_of(answer), "browser surface session is not open");
}

// --- Whole runs on the headless shell ----------------------------------------------------------

// A fixture server whose health answer the test chooses.
class Fixture {
 public:
  Fixture(int status, std::string body, std::function<void()> on_health = {}) {
    // The handler copies the constructor's arguments, which are gone by the time a request
    // arrives. The callback runs before the answer is filled in, so its effect on disk is complete
    // before the run learns the health status.
    server_.Get("/healthz", [=](const httplib::Request&, httplib::Response& response) {
      if (on_health) on_health();
      response.status = status;
      response.set_content(body, "application/json");
    });
    // The port is bound before the serving thread starts, so origin() is valid as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = vexo::test_support::serve_in_background(server_);
  }
  ~Fixture() {
    // Stopping comes first, because the thread serves until then and the join would not return.
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}/", port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

struct RunResult {
  // Stays at -1 when no exit code could be obtained, so it cannot be taken for one of the statuses
  // 0, 1 and 2 that the tests expect.
  int status = -1;
  // Empty when the file is missing or does not hold JSON.
  std::optional<json::Value> evidence;
};

// Runs the application with the configuration in the environment until it exits.
RunResult run_self_test(const fs::path& dir, std::string config) {
  // The environment variable belongs to the whole test process and is removed again after the run.
  // Two such runs must therefore not overlap in one process.
  auto path = dir / "config.json";
  test_support::write_file(path, config);
  ::setenv(std::string(kConfigVariable).c_str(), path.c_str(), 1);
  shell::App::Builder builder;
  builder.backend = std::make_unique<shell::HeadlessBackend>();
  auto context = context::build_application_context({});
  EXPECT_TRUE(context.has_value());
  if (context) builder.context = std::move(*context).into_shell_context();
  builder.run_event_handler = handle_run_event;
  // A setup that answers false would mean that the variable was not seen. The application would
  // then have no self-test to end it, so the test fails here by name.
  builder.setup = [](shell::App& app) -> shell::Status {
    auto started = setup_if_configured(app);
    if (!started) return std::unexpected(started.error());
    EXPECT_TRUE(*started);
    return {};
  };
  auto app = shell::App::build(std::move(builder));
  RunResult result;
  // Blocks until the application ends and gives its exit status, which is the run's verdict.
  result.status = app.run();
  ::unsetenv(std::string(kConfigVariable).c_str());
  // The name is fixed, so the configuration must point to evidence.json in the same directory, as
  // evidence_ does.
  std::ifstream in(dir / "evidence.json");
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto parsed = json::parse(text)) result.evidence = std::move(*parsed);
  }
  return result;
}

// Three runs share one directory and end in the two kinds of failure: status 1 with evidence
// written, and status 2 when the evidence path was taken.
TEST_F(QaConfig, RunsEndWithTheirStatusAndEvidence) {
  {
    Fixture fixture(404, "{}");
    auto run = run_self_test(dir_.path(), config_text(fixture.origin(), evidence_));
    EXPECT_EQ(run.status, 1);
    ASSERT_TRUE(run.evidence);
    EXPECT_EQ(*run.evidence->find("error"),
              json::Value("Browser surface QA fixture health returned 404 Not Found"));
    // The HTTP status is looked at before anything is compared, so a 404 leaves an error but no
    // assertion.
    EXPECT_TRUE(run.evidence->find("assertions")->as_array().empty());
    // A SHA-256 in hexadecimal has 64 digits.
    EXPECT_EQ(run.evidence->find("binarySha256")->as_string().size(), 64u);
    // The next run would be refused at its configuration if this file were still there.
    fs::remove(evidence_);
  }
  {
    // This answer has status 200 but differs in its content, so the failure is a recorded
    // assertion and not a transport error.
    Fixture fixture(200, R"({"ok":false,"fixture":"browser-surface"})");
    auto run = run_self_test(dir_.path(), config_text(fixture.origin(), evidence_));
    EXPECT_EQ(run.status, 1);
    ASSERT_TRUE(run.evidence);
    EXPECT_EQ(*run.evidence->find("error"),
              json::Value("Browser surface QA assertion failed: fixture health"));
    EXPECT_FALSE(*run.evidence->find("passed") == json::Value(true));
    fs::remove(evidence_);
  }
  {
    // A file that appears at the evidence path during the run is left as it is.
    Fixture fixture(404, "{}", [&] { test_support::write_file(evidence_, "theirs"); });
    auto run = run_self_test(dir_.path(), config_text(fixture.origin(), evidence_));
    // Differs from the 1 of the runs above, whose evidence could be written, so a caller can tell
    // from the status that there is no evidence of this run.
    EXPECT_EQ(run.status, 2);
    std::ifstream in(evidence_);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "theirs");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2)
        << "the configuration and their file";
  }
}

// The real executable, on its default backend, against the fixture stand-in.
TEST_F(QaConfig, TheDesktopExecutableRunsTheSelfTestAndExitsWithItsStatus) {
  // The second argument selects a fault, here a health record that differs from the expected one,
  // so the run ends at its first assertion.
  test_support::BrowserFixture fixture(test_support::browser_fixture().string(), "health-body");
  ASSERT_FALSE(fixture.origin().empty());
  test_support::write_file(dir_.path() / "config.json", config_text(fixture.origin(), evidence_));
  Command command(test_support::desktop_executable().string());
  // The data directory is pointed at a path that does not exist yet, which lets the last line
  // detect any use of it. Removing the backend variable keeps a setting of the test environment
  // from replacing the default.
  command.set_env(std::string(kConfigVariable), (dir_.path() / "config.json").string())
      .set_env("XDG_DATA_HOME", (dir_.path() / "data").string())
      .remove_env("VEXO_SHELL_BACKEND");
  auto desktop = spawn(command);
  ASSERT_TRUE(desktop) << error_of(desktop);
  ASSERT_TRUE(desktop->wait_for(kRunLimit));
  EXPECT_EQ(desktop->status()->code, 1);
  std::ifstream in(evidence_);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto evidence = json::parse(text);
  ASSERT_TRUE(evidence) << text;
  EXPECT_EQ(*evidence->find("error"),
            json::Value("Browser surface QA assertion failed: fixture health"));
  const auto& assertions = evidence->find("assertions")->as_array();
  // A single entry shows that the run stopped at the failed health check and did not go on to the
  // pages.
  ASSERT_EQ(assertions.size(), 1u);
  EXPECT_EQ(*assertions[0].find("name"), json::Value("fixture health"));
  EXPECT_FALSE(fs::exists(dir_.path() / "data")) << "the self-test touches no data directory";
}

// --- Whole runs on the gtk shell under a display of their own --------------------------------

// The program's path on PATH; empty when it is not installed.
std::string find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  // An unset PATH is treated like an empty one, and the loop is then not entered.
  std::string_view dirs(path ? path : "");
  while (!dirs.empty()) {
    // With /a:/b the first pass tries /a and drops three characters, the second finds no colon and
    // takes the rest. The check for npos has to come before the prefix is removed.
    auto end = dirs.find(':');
    auto candidate = fs::path(dirs.substr(0, end)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (end == std::string_view::npos) break;
    dirs.remove_prefix(end + 1);
  }
  return {};
}

// An Xvfb server on the first free display number, which it names itself, so that runs started
// together do not race for one. It serves several runs one after another: without -noreset the
// server resets when a run's last connection closes, and the next run's connection can come
// during the reset and be refused.
class Display {
 public:
  // Leaves the name empty when Xvfb is missing, cannot be started or ends without giving a number.
  // The tests check for that and skip.
  Display() {
    auto xvfb = find_on_path("Xvfb");
    if (xvfb.empty()) return;
    Command command(xvfb);
    // The number after -displayfd is the descriptor on which the server reports its display, and 1
    // is the standard output that is piped below.
    command.args = {"-displayfd", "1",  "-screen", "0",
                    "1440x900x24", "-nolisten", "tcp", "-noreset"};
    command.stdout_mode = Stdio::Pipe;
    command.stderr_mode = Stdio::Null;
    auto spawned = spawn(command);
    if (!spawned) return;
    child_ = std::move(*spawned);
    // Filled one byte at a time up to the line feed, so an answer of 99 gives :99. The read blocks
    // until the server reports, which also means that it accepts connections before a run starts.
    std::string number;
    char c = 0;
    while (::read(child_.stdout_pipe.get(), &c, 1) == 1 && c != '\n') number += c;
    if (!number.empty()) name_ = ":" + number;
  }
  // The server goes on until it is stopped, so a Display has to outlive the runs that use it. The
  // tests declare it first for that reason.
  ~Display() { (void)child_.terminate(2s); }
  const std::string& name() const { return name_; }

 private:
  Child child_;
  std::string name_;
};

// Runs the real executable on the gtk shell with the configuration until it exits; its status
// and the evidence it wrote.
RunResult run_on_display(const Display& display, const fs::path& dir, std::string config) {
  test_support::write_file(dir / "config.json", config);
  Command command(test_support::desktop_executable().string());
  // These settings apply to the child process alone. Choosing x11 and removing the Wayland display
  // make GTK connect to the Xvfb server and not to the desktop of whoever runs the tests, while
  // data and cache stay in the test's directory.
  command.set_env(std::string(kConfigVariable), (dir / "config.json").string())
      .set_env("VEXO_SHELL_BACKEND", "gtk")
      .set_env("DISPLAY", display.name())
      .set_env("GDK_BACKEND", "x11")
      .set_env("XDG_DATA_HOME", (dir / "data").string())
      .set_env("XDG_CACHE_HOME", (dir / "cache").string())
      .remove_env("WAYLAND_DISPLAY");
  RunResult result;
  auto desktop = spawn(command);
  EXPECT_TRUE(desktop) << error_of(desktop);
  if (!desktop) return result;
  // On a timeout the process is ended and the failure recorded here. The caller gets status -1 and
  // no evidence, and its own assertion on the evidence then stops it.
  if (!desktop->wait_for(kRunLimit)) {
    (void)desktop->terminate(5s);
    ADD_FAILURE() << "the self-test run did not end";
    return result;
  }
  auto status = *desktop->status();
  // A process ended by a signal has no exit code of its own, so it is reported as -1.
  result.status = status.signal == 0 ? status.code : -1;
  std::ifstream in(dir / "evidence.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (auto parsed = json::parse(text)) result.evidence = std::move(*parsed);
  return result;
}

// Keeps the order of recording, so a comparison with an expected list also checks the sequence of
// the steps. The passed argument selects either the successes or the failures.
std::vector<std::string> assertion_names(const json::Value& evidence, bool passed) {
  std::vector<std::string> names;
  for (const auto& assertion : evidence.find("assertions")->as_array()) {
    if (*assertion.find("passed") == json::Value(passed)) {
      names.push_back(assertion.find("name")->as_string());
    }
  }
  return names;
}

// Runs the complete surface scenario against an intact fixture and expects each step by name.
TEST_F(QaConfig, TheSurfaceRunPassesOnTheGtkShell) {
  Display display;
  if (display.name().empty()) GTEST_SKIP() << "no Xvfb";
  test_support::BrowserFixture fixture(test_support::browser_fixture().string(), "");
  ASSERT_FALSE(fixture.origin().empty());
  auto run = run_on_display(display, dir_.path(), config_text(fixture.origin(), evidence_));
  // Must come before the status check, whose message prints the evidence.
  ASSERT_TRUE(run.evidence);
  EXPECT_EQ(run.status, 0) << json::to_pretty(*run.evidence);
  EXPECT_EQ(*run.evidence->find("passed"), json::Value(true));
  EXPECT_EQ(run.evidence->find("error"), nullptr);
  EXPECT_EQ(*run.evidence->find("platform"), json::Value("linux"));
  EXPECT_TRUE(assertion_names(*run.evidence, false).empty());
  // The comparison is exact and in order, so a step added, renamed or moved in the scenario has to
  // be changed here as well.
  const std::vector<std::string> expected = {
      "fixture health",
      // The panes.
      "legacy fixture starts visible before pane admission",
      "left-1 leased open is hidden and unfocused",
      "right-2 leased open is hidden and unfocused",
      "pane admission hides a prior legacy child",
      "two native pages are simultaneously visible with independent bounds",
      "native child focus reaches exactly its current pane",
      "the focused native page reports focus",
      "focus notification preserves the page address",
      "resizing another page does not steal native focus",
      "authored automation remains isolated between native page sessions",
      "hiding one native page retains the other",
      "reopening a leased page retains its navigation",
      "stale presenter cannot hide the restored native page",
      "stale release cannot hide the restored native page",
      "legacy commands cannot take over a leased native page",
      "an unrelated legacy page cannot overpaint leased panes",
      "refused legacy display leaves both leased pages visible",
      "global overlay hides both native pages",
      "overlay dismissal restores both pages",
      "legacy presentation works again after every pane releases",
      // The surface.
      "page title address",
      "CSS-addressed heading",
      "password DOM address is redacted",
      "DOM mutation",
      "form automation",
      "local storage address",
      "session storage address",
      "snapshot storage",
      "snapshot HTML redacts password value",
      "history push",
      "frame boundary is addressable",
      "popup retains its opener without replacing the parent page",
      "popup shares isolated parent cookies",
      "popup preserves parent URL",
      "resident limit evicts the least-recent session",
      "evicted session reopens with isolated storage",
  };
  EXPECT_EQ(assertion_names(*run.evidence, true), expected);
  const auto& diagnostics = run.evidence->find("focusDiagnostics")->as_array();
  // One record from each side of the focus change, in that order.
  ASSERT_EQ(diagnostics.size(), 2u);
  EXPECT_EQ(*diagnostics[0].find("phase"), json::Value("before child focus"));
  EXPECT_EQ(*diagnostics[1].find("phase"), json::Value("after child focus"));
}

// The front end's own workspace opens the two panes; the run drives that page and the native
// children follow it.
TEST_F(QaConfig, TheFrontendJoinRunPassesOnTheGtkShell) {
  Display display;
  if (display.name().empty()) GTEST_SKIP() << "no Xvfb";
  test_support::BrowserFixture fixture(test_support::browser_fixture().string(), "");
  ASSERT_FALSE(fixture.origin().empty());
  auto run = run_on_display(display, dir_.path(),
                            config_text(fixture.origin(), evidence_, R"(,"frontendJoin":true)"));
  ASSERT_TRUE(run.evidence);
  EXPECT_EQ(run.status, 0) << json::to_pretty(*run.evidence);
  EXPECT_EQ(*run.evidence->find("passed"), json::Value(true));
  EXPECT_EQ(run.evidence->find("error"), nullptr);
  EXPECT_TRUE(assertion_names(*run.evidence, false).empty());
  // In this run the loading of the owner page is recorded before the fixture's health, unlike in
  // the surface run.
  std::vector<std::string> expected = {
      "frontend owner exact document finished loading",
      "fixture health",
      "actual frontend admitted both native Browser sessions",
      "trusted native child focus changes actual React pane owner",
      "actual address form navigates real native child",
      "actual workspace keyboard resize updates pane share",
  };
  std::vector<std::string> phases = {"frontend before child focus", "frontend after child focus"};
  // The four combinations come in the order light/1280, light/390, dark/1280, dark/390. Each adds
  // three assertions, so with the 6 before and the 5 after the list has 23 names. Each also adds
  // one phase, which makes 6.
  for (auto theme : {"light", "dark"}) {
    for (auto width : {1280, 390}) {
      expected.push_back(
          fmt::format("{}/{} actual React/native bounds and visible panes agree", theme, width));
      expected.push_back(
          fmt::format("{}/{} real frontend overlay hides both native children", theme, width));
      expected.push_back(
          fmt::format("{}/{} overlay dismissal restores actual selected panes", theme, width));
      phases.push_back(fmt::format("frontend layout {}/{}", theme, width));
    }
  }
  for (auto name :
       {"actual close retains but hides native reference child",
        "actual reopen keeps unsubmitted address draft",
        "actual reopen preserves accepted native page",
        "actual reopen preserves native page storage", "actual React fixture has no page errors"}) {
    expected.push_back(name);
  }
  // The layouts are recorded as passed steps between the opening ones and the closing ones, so
  // this order also shows that the panes were closed after the last layout.
  EXPECT_EQ(assertion_names(*run.evidence, true), expected);
  std::vector<std::string> recorded;
  for (const auto& diagnostic : run.evidence->find("focusDiagnostics")->as_array()) {
    recorded.push_back(diagnostic.find("phase")->as_string());
  }
  EXPECT_EQ(recorded, phases);
}

// Calls the setup on an application that is built but never run, so just its answer is examined.
TEST(QaStartUp, TheVariableDecidesWhetherTheSelfTestRuns) {
  shell::App::Builder builder;
  builder.backend = std::make_unique<shell::HeadlessBackend>();
  auto context = context::build_application_context({});
  EXPECT_TRUE(context.has_value());
  if (context) builder.context = std::move(*context).into_shell_context();
  auto app = shell::App::build(std::move(builder));
  ::unsetenv(std::string(kConfigVariable).c_str());
  // Without the variable the answer is a plain false and no error, so a normal start goes on.
  EXPECT_EQ(setup_if_configured(app), false);
  // A variable that is set but empty is not the same as an unset one: it is refused, as is a
  // relative path.
  for (const char* value : {"", "relative/config.json"}) {
    ::setenv(std::string(kConfigVariable).c_str(), value, 1);
    EXPECT_EQ(error_of(setup_if_configured(app)),
              "VEXO_BROWSER_SURFACE_QA_CONFIG must name an absolute config path");
  }
  ::unsetenv(std::string(kConfigVariable).c_str());
}

// A broken fixture on the gtk shell ends the run with 1, and its evidence names what failed
// after what passed: a health record that differs fails its assertion; pages that never answer
// fail the first wait on them, whose text is the page's own, after the health passed.
TEST_F(QaConfig, ABrokenFixtureFailsTheRunOnTheGtkShell) {
  Display display;
  if (display.name().empty()) GTEST_SKIP() << "no Xvfb";
  // Describes one fault with the names that must have passed and failed by the time the run ends.
  struct Case {
    std::string fault;
    std::optional<std::string> error;  // none: the page's text, not compared
    std::vector<std::string> passed;
    std::vector<std::string> failed;
  };
  const Case cases[] = {
      {"health-body",
       "Browser surface QA assertion failed: fixture health",
       {},
       {"fixture health"}},
      {"page-hang", std::nullopt, {"fixture health"}, {}},
  };
  for (const auto& broken : cases) {
    SCOPED_TRACE(broken.fault);
    test_support::BrowserFixture fixture(test_support::browser_fixture().string(), broken.fault);
    ASSERT_FALSE(fixture.origin().empty());
    auto run = run_on_display(display, dir_.path(), config_text(fixture.origin(), evidence_));
    ASSERT_TRUE(run.evidence);
    EXPECT_EQ(run.status, 1) << json::to_pretty(*run.evidence);
    EXPECT_EQ(*run.evidence->find("passed"), json::Value(false));
    const auto* error = run.evidence->find("error");
    // Checked for both cases, so even where the wording is left open the evidence must say
    // something.
    ASSERT_TRUE(error && error->is_string() && !error->as_string().empty());
    if (broken.error) {
      EXPECT_EQ(error->as_string(), *broken.error);
    }
    EXPECT_EQ(assertion_names(*run.evidence, true), broken.passed);
    EXPECT_EQ(assertion_names(*run.evidence, false), broken.failed);
    // Both cases use the same evidence path, which has to be free when the next run reads its
    // configuration.
    fs::remove(evidence_);
  }
}

}  // namespace
}  // namespace vexo::desktop::browser_surface_qa
