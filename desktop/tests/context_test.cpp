/*
 * Checks the application context and the pieces it is built from against literal values. A small
 * constant asset set goes through build_on_context_thread, and the context that comes back is read
 * field by field: config, package data, icon, command authority and assets. The other tests call
 * the content policy, the app config and the data directory functions directly, so a failure there
 * points at one function. The data directory test changes the process environment and puts it back
 * at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "context/application_context.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::context {
namespace {

// Each body is a short word, so a lookup can be compared with it directly.
constexpr std::array<AssetEntry, 2> kAssets = {AssetEntry{"/index.html", "index"},
                                               AssetEntry{"/deck-audience.html", "deck"}};
constexpr std::array<std::string_view, 2> kGlobalHashes = {"'sha256-a'", "'sha256-b'"};
constexpr std::array<std::string_view, 1> kIndexHashes = {"'sha256-index'"};
// The deck page has no hashes of its own, so its answer must be the two global ones alone.
constexpr std::array<PageHashes, 2> kPageHashes = {PageHashes{"/index.html", kIndexHashes},
                                                   PageHashes{"/deck-audience.html", {}}};
constexpr EmbeddedAssetSet kAssetSet{kAssets, kGlobalHashes, kPageHashes};

TEST(ApplicationContext, BuildsCompleteOnItsOwnThread) {
  // The asset set is a constant with static storage, so it outlives the context and the thread
  // that builds it.
  auto built = build_on_context_thread(kAssetSet);
  ASSERT_TRUE(built) << built.error().text;
  auto& context = *built;

  EXPECT_EQ(context.config.product_name, "Vexo");
  EXPECT_EQ(context.config.version, "0.73.1");
  EXPECT_EQ(context.config.identifier, "com.vexo.desktop");
  EXPECT_EQ(context.config.build.development_url, "http://localhost:5173/");
  EXPECT_EQ(context.config.build.development_url_parts.pathname, "/");
  EXPECT_EQ(context.config.build.frontend_dist, "../dist/frontend");
  EXPECT_TRUE(context.config.app.windows.empty());
  EXPECT_FALSE(context.config.app.tray_icon);
  EXPECT_TRUE(context.config.app.capabilities.empty());
  EXPECT_FALSE(context.config.app.development_content_security_policy);
  EXPECT_EQ(context.config.bundle.macos_minimum_system_version, "10.13");
  EXPECT_EQ(context.config.bundle.ios_minimum_system_version, "15.0");
  EXPECT_EQ(context.config.bundle.icons.size(), 5u);

  EXPECT_EQ(context.package.name, context.config.product_name);
  // Equal text at different addresses: the package holds a name of its own, not a view into the
  // config.
  EXPECT_NE(context.package.name.data(), context.config.product_name.data());
  EXPECT_EQ(context.package.version.to_string(), "0.73.1");
  EXPECT_EQ(context.package.authors, "");
  EXPECT_EQ(context.package.description, "Vexo desktop shell");
  EXPECT_EQ(context.package.package_name, "vexo-desktop");

  EXPECT_FALSE(context.app_icon);
  EXPECT_FALSE(context.plugin_global_scripts);
  EXPECT_EQ(context.default_window_icon.width, 32u);
  EXPECT_EQ(context.default_window_icon.height, 32u);
  // Four bytes for each pixel: 32 * 32 * 4 = 4096.
  EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);

  ASSERT_TRUE(context.authority);
  const auto& access = context.authority->access();
  EXPECT_EQ(access.allowed_commands.size(), 226u);
  EXPECT_TRUE(access.denied_commands.empty());
  EXPECT_TRUE(access.command_scopes.empty());
  EXPECT_TRUE(access.global_scopes.empty());
  EXPECT_TRUE(access.has_app_manifest);
  EXPECT_EQ(context.authority->manifests().size(), 15u);

  ASSERT_TRUE(context.assets);
  EXPECT_EQ(context.assets->get("/index.html")->bytes, "index");
  EXPECT_FALSE(context.assets->get("/missing.html"));
  // The global hashes come first and the page's own after them; the order is part of the check.
  EXPECT_EQ(context.assets->csp_hashes("/index.html"),
            (std::vector<std::string_view>{"'sha256-a'", "'sha256-b'", "'sha256-index'"}));
  EXPECT_EQ(context.assets->csp_hashes("/deck-audience.html").size(), 2u);
}

TEST(ApplicationContext, PolicyHasSixDirectivesInOrder) {
  auto policy = content_security_policy();
  std::vector<std::string> directives;
  // Splits at "; ". At the last directive find gives npos, the oversized count makes substr take
  // the rest, and start moves to the end of the text, which ends the loop.
  for (std::size_t start = 0; start < policy.size();) {
    auto end = policy.find("; ", start);
    directives.push_back(policy.substr(start, end - start));
    start = end == std::string::npos ? policy.size() : end + 2;
  }
  ASSERT_EQ(directives.size(), 6u);
  EXPECT_EQ(directives[0], "default-src 'self' 'unsafe-inline' 'unsafe-eval' data: blob:");
  EXPECT_EQ(directives[1], "script-src 'self' 'unsafe-inline' 'unsafe-eval' blob:");
  EXPECT_EQ(directives[2], "style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(directives[3], "img-src 'self' data: blob: https:");
  EXPECT_TRUE(directives[4].starts_with(
      "connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:* http://localhost:* "
      "ws://localhost:* https://"));
  EXPECT_EQ(std::count(directives[4].begin(), directives[4].end(), ' '), 10);
  EXPECT_EQ(directives[5], "worker-src blob: 'self'");
  EXPECT_FALSE(policy.ends_with(";"));
}

TEST(ApplicationContext, UpdaterIsTheOnlyPluginSetting) {
  auto config = build_app_config();
  ASSERT_TRUE(config);
  ASSERT_EQ(config->plugins.size(), 1u);
  // The setting is kept as JSON text, so it has to be parsed before its members can be checked by
  // position.
  auto updater = json::parse(config->plugins.at("updater"));
  ASSERT_TRUE(updater) << updater.error().text();
  const auto& members = updater->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "endpoints");
  EXPECT_EQ(members[1].first, "pubkey");
  EXPECT_EQ(members[2].first, "windows");
  const auto& endpoints = members[0].second.as_array();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_TRUE(endpoints[0].as_string().starts_with("https://"));
  EXPECT_TRUE(endpoints[0].as_string().ends_with("/desktop/latest.json"));
  EXPECT_EQ(members[1].second.as_string().size(), 152u);
  EXPECT_TRUE(base64_decode(members[1].second.as_string()));
  EXPECT_EQ(json::write_compact(members[2].second), R"({"installMode":"passive"})");
}

TEST(ApplicationContext, DataDirectoryFollowsXdg) {
  const char* saved_data = std::getenv("XDG_DATA_HOME");
  const char* saved_home = std::getenv("HOME");
  // Copied before the first setenv, which may invalidate the pointers getenv gave. Later the
  // pointers only tell whether a variable was set at all.
  std::string data = saved_data ? saved_data : "", home = saved_home ? saved_home : "";
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  EXPECT_EQ(*app_data_directory(), "/tmp/xdg-data/com.vexo.desktop");
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::setenv("HOME", "/home/someone", 1);
  // A relative XDG_DATA_HOME is ignored, as the XDG rules ask, and the folder under HOME is used.
  EXPECT_EQ(*app_data_directory(), "/home/someone/.local/share/com.vexo.desktop");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(app_data_directory());
  // A variable that was unset at the start needs nothing here, since the unsetenv calls above
  // leave it unset.
  if (saved_data) ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  if (saved_home) ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace vexo::context
