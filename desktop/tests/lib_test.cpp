// Start-up's smaller pieces: the command line, the child-process command of a sidecar, the
// Package Center state that setup creates, and the crash-report client against a loopback
// endpoint.

#include "app/desktop_process.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <thread>

#include "app/crash_reporting.hpp"
#include "package_center/state.hpp"
#include "sidecars_test_support.hpp"
#include "vexo/foundation/json.hpp"
#include "vexo/test_support/serving.hpp"

namespace vexo::desktop {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::TempDir;

TEST(CommandLine, OnlyTheExactFlagAsksForANewWindow) {
  struct Case {
    std::vector<std::string> args;
    bool new_window;
  };
  for (const auto& [args, expected] : {
           Case{{"vexo-desktop"}, false},
           Case{{"vexo-desktop", "--new-window"}, true},
           Case{{"--new-window"}, true},  // the program name's position counts too
           Case{{"vexo-desktop", "doc.vexo", "--new-window", "x"}, true},
           Case{{"vexo-desktop", "--new-window=yes"}, false},
           Case{{"vexo-desktop", "--new-window "}, false},
           Case{{"vexo-desktop", "--New-Window"}, false},
           Case{{"vexo-desktop", "-new-window"}, false},
       }) {
    EXPECT_EQ(new_window_requested(args), expected) << ::testing::PrintToString(args);
  }
}

TEST(BackgroundProcess, CommandTakesTheProgramAndNullInputOnly) {
  auto command = background_process::command("/opt/vexo/bin/vexo-runtime-host");
  EXPECT_EQ(command.program, "/opt/vexo/bin/vexo-runtime-host");
  EXPECT_TRUE(command.args.empty());
  EXPECT_TRUE(command.env.empty());
  EXPECT_FALSE(command.working_directory);
  EXPECT_EQ(command.stdin_mode, Stdio::Null);
}

TEST(PackageCenterState, ToolIsLocatedFromTheEnvironmentThenThePackagedBinary) {
  TempDir root;
  EnvGuard env;
  env.unset("VEXOCTL_BIN");
  using package_center::VexoctlCommand;
  auto fallback = VexoctlCommand::for_resource_root(root.path());
  EXPECT_EQ(fallback.program, "vexoctl");
  EXPECT_TRUE(fallback.args.empty());
  EXPECT_EQ(fallback.working_directory, root.path());

  std::filesystem::create_directories(root.path() / "bin");
  testing::write_file(root.path() / "bin" / "vexoctl", "");
  EXPECT_EQ(VexoctlCommand::for_resource_root(root.path()).program,
            root.path() / "bin" / "vexoctl");

  env.set("VEXOCTL_BIN", "relative/tool");
  EXPECT_EQ(VexoctlCommand::for_resource_root(root.path()).program, "relative/tool");
  env.set("VEXOCTL_BIN", "");
  EXPECT_EQ(VexoctlCommand::for_resource_root(root.path()).program,
            root.path() / "bin" / "vexoctl");
}

TEST(PackageCenterState, RuntimeControlNeedsAnAddressAndAToken) {
  TempDir data;
  auto state = package_center::PackageCenterState::new_with_app_data(
      package_center::VexoctlCommand::for_resource_root(data.path()), data.path());
  EXPECT_FALSE(state->runtime_control());
  const std::string refused(package_center::kRuntimeControlText);
  EXPECT_EQ(state->attach_runtime_control("", "token"), std::unexpected(refused));
  EXPECT_EQ(state->attach_runtime_control("127.0.0.1:1", " \t\u00a0"), std::unexpected(refused));
  EXPECT_FALSE(state->runtime_control());
  EXPECT_TRUE(state->attach_runtime_control("127.0.0.1:1", "first"));
  EXPECT_TRUE(state->attach_runtime_control("127.0.0.1:2", "second"));
  auto control = state->runtime_control();
  ASSERT_TRUE(control);
  EXPECT_EQ(control->address, "127.0.0.1:2");
  EXPECT_EQ(control->token, "second");
  EXPECT_TRUE(state->shutdown_source_development());
}

observability::CrashReportConfig config_for(std::string dsn) {
  auto parsed = observability::parse_dsn(dsn);
  EXPECT_TRUE(parsed.has_value()) << dsn;
  return {.dsn = parsed.value_or(observability::Dsn{}),
          .release = "vexo-desktop@1.2.3+0123456789ab",
          .environment = "production",
          .traces_sample_rate = 0.1f};
}

TEST(CrashReport, EnvelopeCarriesOneEventWithTagsAndStack) {
  auto envelope = observability::message_envelope(
      config_for("https://public:secret@errors.example:8443/base/42"),
      "Vexo desktop setup failed: x", observability::Level::Error);
  EXPECT_EQ(envelope.url, "https://errors.example:8443/base/api/42/envelope/");
  EXPECT_TRUE(
      envelope.auth_header.starts_with("Sentry sentry_version=7, sentry_client=vexo-desktop/"))
      << envelope.auth_header;
  EXPECT_TRUE(envelope.auth_header.ends_with(", sentry_key=public, sentry_secret=secret"));

  // Three lines: the envelope header, the item header with the payload's length, the event.
  auto first = envelope.body.find('\n');
  auto second = envelope.body.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos);
  ASSERT_TRUE(envelope.body.ends_with('\n'));
  auto header = json::parse(envelope.body.substr(0, first));
  auto item = json::parse(envelope.body.substr(first + 1, second - first - 1));
  auto payload = envelope.body.substr(second + 1, envelope.body.size() - second - 2);
  auto event = json::parse(payload);
  ASSERT_TRUE(header && item && event);
  EXPECT_EQ(*item->find("type"), json::Value("event"));
  EXPECT_EQ(item->find("length")->as_u64(), payload.size());
  EXPECT_EQ(*header->find("event_id"), *event->find("event_id"));
  EXPECT_EQ(event->find("event_id")->as_string().size(), 32u);
  EXPECT_EQ(*event->find("level"), json::Value("error"));
  EXPECT_EQ(*event->find("release"), json::Value("vexo-desktop@1.2.3+0123456789ab"));
  EXPECT_EQ(*event->find("environment"), json::Value("production"));
  EXPECT_EQ(*event->find("message")->find("formatted"),
            json::Value("Vexo desktop setup failed: x"));
  std::vector<std::string> tag_names;
  for (const auto& [name, value] : event->find("tags")->as_object()) tag_names.push_back(name);
  EXPECT_EQ(tag_names,
            (std::vector<std::string>{"vexo.surface", "vexo.build", "vexo.app", "vexo.version"}));
  const auto& thread = event->find("threads")->find("values")->as_array().at(0);
  EXPECT_FALSE(thread.find("stacktrace")->find("frames")->as_array().empty());
}

TEST(CrashReport, MessagesAreSentInTheBackgroundAndFlushedWhenTheGuardEnds) {
  httplib::Server endpoint;
  std::mutex mutex;
  std::vector<std::string> bodies;
  endpoint.Post("/api/7/envelope/", [&](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(100ms);  // slower than the caller: the send must not block it
    std::scoped_lock lock(mutex);
    bodies.push_back(req.body);
    res.set_content("{}", "application/json");
  });
  int port = endpoint.bind_to_any_port("127.0.0.1");
  std::thread serving = test_support::serve_in_background(endpoint);
  {
    observability::CrashReportGuard guard(std::make_shared<observability::CrashReporter>(
        config_for("http://key@127.0.0.1:" + std::to_string(port) + "/7")));
    auto started = std::chrono::steady_clock::now();
    observability::capture_message("first", observability::Level::Error);
    observability::capture_message("second", observability::Level::Warning);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
  }
  // Unbound: nothing is sent any more.
  observability::capture_message("after", observability::Level::Error);
  endpoint.stop();
  serving.join();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(bodies[0].contains(R"("formatted":"first")"));
  EXPECT_TRUE(bodies[1].contains(R"("level":"warning")"));
}

TEST(CrashReport, AnEndpointThatNeverAnswersDoesNotHoldTheExit) {
  // Bound and listening, but nobody accepts: the connection opens and no answer ever comes.
  httplib::Server silent;
  int port = silent.bind_to_any_port("127.0.0.1");
  auto started = std::chrono::steady_clock::now();
  {
    observability::CrashReportGuard guard(std::make_shared<observability::CrashReporter>(
        config_for("http://key@127.0.0.1:" + std::to_string(port) + "/7"), 200ms));
    observability::capture_message("lost", observability::Level::Error);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
}  // namespace vexo::desktop
