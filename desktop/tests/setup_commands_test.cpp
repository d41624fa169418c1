// Setup's registry commands through the shell's access check and the dispatcher: the argument
// records, the managed state, and each command's answer in its compact JSON.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "commands/dispatch.hpp"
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

using setup_testing::Answer;
using setup_testing::SetupDesktop;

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
  // With one registry saved and no job started, `job` is null and the saved registry appears
  // twice: as the selected one and as the sole entry of the list. The default registry is reported
  // beside it, not added to that list.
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
  // This one decodes, so it gets past the dispatcher, and the empty name is refused with Setup's
  // own text.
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
  // The registry expected by the caller is not sent to the server, and an absent cursor adds no
  // parameter.
  EXPECT_EQ(desktop.served.server.search_queries(),
            std::vector<std::string>{"kind=template&q=letters"});
  search.set("cursor", nullptr);
  search.set("kind", "models");
  EXPECT_EQ(desktop.invoke("search_setup_catalog", search),
            std::unexpected(std::string(setup::kInvalidSearchText)));

  const fs::path opener = desktop.data.path() / "opener.sh";
  // `printf '%s'` adds no line feed, so the file holds exactly the argument the opener was given.
  testing::write_file(opener, "#!/bin/sh\nprintf '%s' \"$1\" > \"" +
                                  (desktop.data.path() / "opened").string() + "\"\n");
  ::chmod(opener.c_str(), 0755);
  desktop.state->set_setup_link_opener(opener);
  EXPECT_EQ(desktop.invoke("open_setup_publisher_link",
                           arguments("url", "https://publisher.example/a b")),
            "null");
  // The space reaches the opener already percent-encoded.
  EXPECT_EQ(testing::read_file(desktop.data.path() / "opened"), "https://publisher.example/a%20b");
  EXPECT_EQ(
      desktop.invoke("open_setup_publisher_link", arguments("url", "http://publisher.example/")),
      std::unexpected(std::string(setup::kLinkRulesText)));
}

}  // namespace
}  // namespace vexo::desktop
