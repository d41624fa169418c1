// Setup's registry commands through the shell's access check and the dispatcher: the argument
// records, the managed state, and each command's answer in its compact JSON.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "commands.hpp"
#include "context/application_context.hpp"
#include "package_center/setup/catalog.hpp"
#include "setup_test_support.hpp"
#include "shell/headless.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;
namespace setup = package_center::setup;
using namespace std::chrono_literals;
using testing::TempDir;

using Answer = std::expected<std::string, std::string>;

// A headless application with a "main" window and the Package Center state managed, its Setup
// trust pointed at the test registry's authority.
class SetupDesktop {
 public:
  SetupDesktop() {
    auto backend = std::make_unique<shell::HeadlessBackend>();
    auto* headless = backend.get();
    auto context = context::build_application_context({});
    EXPECT_TRUE(context.has_value());
    shell::App::Builder builder;
    builder.backend = std::move(backend);
    builder.context = std::move(*context).into_shell_context();
    builder.invoke_handler = commands::dispatch;
    app_.emplace(shell::App::build(std::move(builder)));
    state->set_setup_ca_file(served.certificates.ca_file());
    app_->manage(state);
    loop_ = std::thread([this] { app_->run(); });
    EXPECT_TRUE(headless->wait_until([](const auto& backend) { return backend.running(); }));
    headless->on_main([this] {
      shell::WindowOptions options;
      options.label = "main";
      EXPECT_TRUE(app_->create_window(options));
    });
  }
  ~SetupDesktop() {
    app_->exit(0);
    loop_.join();
  }

  Answer invoke(std::string command, const json::Value& arguments = json::Object{}) {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    shell::IpcCall call;
    call.command = std::move(command);
    call.arguments = arguments;
    call.window_label = "main";
    call.webview_label = "main";
    call.origin = shell::PageOrigin::local_page();
    call.responder = std::make_shared<shell::Responder>([answer](bool ok, std::string json) {
      if (ok) return answer->set_value(std::move(json));
      auto text = json::parse(json);
      answer->set_value(std::unexpected(text && text->is_string() ? text->as_string() : json));
    });
    app_->handle_ipc(std::move(call));
    if (future.wait_for(20s) != std::future_status::ready) return std::unexpected("(no answer)");
    return future.get();
  }

  TempDir data{"vexo-setup-commands"};
  setup_testing::TlsRegistry served;
  std::shared_ptr<package_center::PackageCenterState> state =
      package_center::PackageCenterState::new_with_app_data({}, data.path());

 private:
  std::optional<shell::App> app_;
  std::thread loop_;
};

json::Value arguments(std::string key, json::Value value) {
  json::Value object = json::Object{};
  object.set(std::move(key), std::move(value));
  return object;
}

TEST(SetupCommands, SaveThenReadTheSettings) {
  SetupDesktop desktop;
  const auto registry = desktop.served.registry("Team");
  const auto compact = json::to_compact(registry);
  EXPECT_EQ(desktop.invoke("save_setup_registry", arguments("registry", json::to_value(registry))),
            compact);
  EXPECT_EQ(desktop.invoke("read_setup_settings"), R"({"defaultRegistry":)" +
                                                       json::to_compact(setup::default_registry()) +
                                                       R"(,"job":null,"registry":)" + compact +
                                                       R"(,"savedRegistries":[)" + compact + "]}");
  // A registry that does not decode is the dispatcher's answer; nothing of Setup runs.
  auto missing = desktop.invoke("save_setup_registry", arguments("registry", json::Object{}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().starts_with("invalid args `registry` for command `save_setup_registry`"))
      << missing.error();
  EXPECT_EQ(desktop.invoke("save_setup_registry",
                           arguments("registry", json::to_value(setup_testing::registry_named(
                                                     "", "https://r.test")))),
            std::unexpected(std::string("Package Center registry name is invalid")));
}

TEST(SetupCommands, SearchAndPublisherLinks) {
  SetupDesktop desktop;
  ASSERT_TRUE(setup::write_saved_registry(desktop.data.path(), desktop.served.registry()));
  desktop.served.server.set_search_pages({R"({"entries":[],"source":"stand-in","extra":true})"});
  json::Value search = json::Object{};
  search.set("kind", "template");
  search.set("query", "letters");
  search.set("expectedRegistry", json::to_value(desktop.served.registry("Any name")));
  EXPECT_EQ(desktop.invoke("search_setup_catalog", search),
            R"({"entries":[],"source":"stand-in","extra":true})");
  EXPECT_EQ(desktop.served.server.search_queries(),
            std::vector<std::string>{"kind=template&q=letters"});
  search.set("cursor", nullptr);
  search.set("kind", "models");
  EXPECT_EQ(desktop.invoke("search_setup_catalog", search),
            std::unexpected(std::string(setup::kInvalidSearchText)));

  const fs::path opener = desktop.data.path() / "opener.sh";
  testing::write_file(opener, "#!/bin/sh\nprintf '%s' \"$1\" > \"" +
                                  (desktop.data.path() / "opened").string() + "\"\n");
  ::chmod(opener.c_str(), 0755);
  desktop.state->set_setup_link_opener(opener);
  EXPECT_EQ(desktop.invoke("open_setup_publisher_link",
                           arguments("url", "https://publisher.example/a b")),
            "null");
  EXPECT_EQ(testing::read_file(desktop.data.path() / "opened"), "https://publisher.example/a%20b");
  EXPECT_EQ(
      desktop.invoke("open_setup_publisher_link", arguments("url", "http://publisher.example/")),
      std::unexpected(std::string(setup::kLinkRulesText)));
}

}  // namespace
}  // namespace vexo::desktop
