/*
 * Checks the permission table that decides which commands a webview may call. The suite builds the
 * manifests, the resolved table and the authority once, and its tests share them without changing
 * them. Some tests count what the table holds, others send single calls through the authority and
 * compare how many entries admit them. The pattern tests at the end need no table and compile
 * their globs and URL patterns directly.
 */
#include "shell/access.hpp"

#include <gtest/gtest.h>

#include <set>

#include "context/commands.hpp"
#include "context/permissions.hpp"

namespace vexo::context {
namespace {

using shell::PageOrigin;

// Both objects are static, so the table is resolved once for the suite; a test that altered them
// would change what later tests see.
class AccessTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    manifests_ = new shell::ManifestMap(build_manifest_map());
    auto table = resolve_allowed_commands(*manifests_);
    // ASSERT_TRUE returns from this function on failure, before the table is moved from;
    // authority_ then stays null, which delete accepts.
    ASSERT_TRUE(table) << table.error();
    shell::ResolvedAccess access;
    access.allowed_commands = std::move(*table);
    access.has_app_manifest = true;
    authority_ = new shell::RuntimeAuthority(*manifests_, std::move(access));
  }
  static void TearDownTestSuite() {
    // Released in the reverse order of construction, since the authority was built from the
    // manifests.
    delete authority_;
    delete manifests_;
  }

  // Returns how many table entries admit the call, or the authority's refusal text. Without a
  // window the webview's label serves for both, as for a window's main webview; a window is passed
  // to put a webview of another label inside it.
  static std::expected<std::size_t, std::string> check(std::string_view command,
                                                       std::string_view webview,
                                                       const PageOrigin& origin,
                                                       std::string_view window = "") {
    auto result = authority_->check({command, window.empty() ? webview : window, webview, origin});
    if (!result) return std::unexpected(result.error());
    return result->size();
  }

  static inline shell::ManifestMap* manifests_ = nullptr;
  static inline shell::RuntimeAuthority* authority_ = nullptr;
};

TEST_F(AccessTable, CommandListMatchesItsCounts) {
  EXPECT_EQ(kAppCommandCount, 120u);
  std::size_t sync = 0;
  for (std::size_t i = 0; i < kAppCommands.size(); ++i) {
    if (kAppCommands[i].dispatch == Dispatch::Sync) ++sync;
    if (i > 0) {
      // Strictly ascending names also rule out duplicates, which a comparison that allowed
      // equality would let through.
      EXPECT_LT(kAppCommands[i - 1].name, kAppCommands[i].name);
    }
    // Both bounds are reached: "system_logging" has 14 characters and
    // "claim_commercial_recovered_active_document" has 42. A shorter or longer new command has to
    // move them.
    EXPECT_GE(kAppCommands[i].name.size(), 14u);
    EXPECT_LE(kAppCommands[i].name.size(), 42u);
  }
  EXPECT_EQ(sync, 28u);
  EXPECT_TRUE(find_app_command("system_logging"));
  // The lookup is exact: neither letter case nor a trailing space is forgiven.
  EXPECT_FALSE(find_app_command("System_logging"));
  EXPECT_FALSE(find_app_command("system_logging "));
}

TEST_F(AccessTable, ManifestMapHoldsFifteenManifestsWithTheirCounts) {
  // Each row holds a manifest's name, its number of permissions and the number of members in its
  // default set. Rows are compared by position, so they must stand in the map's iteration order.
  const std::vector<std::tuple<std::string, std::size_t, std::size_t>> expected = {
      {"__app-acl__", 240, 0}, {"core", 0, 9},           {"core:app", 32, 8},
      {"core:event", 8, 4},    {"core:image", 10, 5},    {"core:menu", 44, 22},
      {"core:path", 16, 8},    {"core:resources", 2, 1}, {"core:tray", 24, 12},
      {"core:webview", 36, 4}, {"core:window", 158, 28}, {"dialog", 10, 3},
      {"log", 2, 1},           {"process", 4, 2},        {"updater", 8, 4}};
  // Has to stop the test on a mismatch, because the loop below indexes expected once per manifest
  // without a bounds check.
  ASSERT_EQ(manifests_->size(), expected.size());
  std::size_t total = 0, index = 0;
  for (const auto& [name, manifest] : *manifests_) {
    const auto& [want_name, permissions, defaults] = expected[index++];
    EXPECT_EQ(name, want_name);
    EXPECT_EQ(manifest.permissions.size(), permissions) << name;
    EXPECT_TRUE(manifest.permission_sets.empty());
    total += manifest.permissions.size();
    if (name == "__app-acl__") {
      EXPECT_FALSE(manifest.default_set);
      // The application's manifest has no default set, and the checks below would dereference it.
      continue;
    }
    ASSERT_TRUE(manifest.default_set) << name;
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_EQ(manifest.default_set->description, "");
    EXPECT_EQ(manifest.default_set->members.size(), defaults) << name;
    for (const auto& member : manifest.default_set->members) {
      if (name == "core") {
        ASSERT_TRUE(member.ends_with(":default"));
        // The members of "core" name other manifests' default sets: cutting the 8 characters of
        // ":default" from "core:app:default" leaves "core:app", which must be a manifest of its
        // own.
        auto target = manifests_->find(member.substr(0, member.size() - 8));
        ASSERT_NE(target, manifests_->end()) << member;
        EXPECT_TRUE(target->second.default_set);
      } else {
        EXPECT_TRUE(member.starts_with("allow-")) << member;
        EXPECT_TRUE(manifest.permissions.contains(member)) << name << " " << member;
      }
    }
    for (const auto& [id, permission] : manifest.permissions) {
      EXPECT_EQ(id, permission.identifier);
      // One command per permission, either allowed or denied, which is why a manifest's count is
      // twice the number of its commands where each has both forms.
      EXPECT_EQ(permission.allowed_commands.size() + permission.denied_commands.size(), 1u);
    }
  }
  EXPECT_EQ(total, 594u);
  const auto& dialog = manifests_->at("dialog").permissions;
  // A permission's identifier need not name its command: "ask" and "confirm" both stand for the
  // message command. This is how one command can gather entries from several permissions.
  EXPECT_EQ(dialog.at("allow-ask").allowed_commands, std::vector<std::string>{"message"});
  EXPECT_EQ(dialog.at("deny-confirm").denied_commands, std::vector<std::string>{"message"});
}

TEST_F(AccessTable, AppManifestHasAnAllowAndADenyPerCommand) {
  const auto& permissions = manifests_->at("__app-acl__").permissions;
  std::vector<std::string> ids;
  for (const auto& [id, permission] : permissions) ids.push_back(id);
  // Stops here on a mismatch, since the loop reads up to ids[239].
  ASSERT_EQ(ids.size(), 240u);
  for (std::size_t i = 0; i < 120; ++i) {
    auto kebab = kebab_case(kAppCommands[i].name);
    EXPECT_EQ(ids[i], "allow-" + kebab);
    // The identifiers come out sorted, so the 120 "allow-" ones precede the 120 "deny-" ones. Each
    // half follows the order of kAppCommands, which holds as long as turning underscores into
    // hyphens does not reorder the names.
    EXPECT_EQ(ids[120 + i], "deny-" + kebab);
    EXPECT_EQ(permissions.at(ids[i]).allowed_commands,
              std::vector<std::string>{std::string(kAppCommands[i].name)});
    EXPECT_TRUE(permissions.at(ids[120 + i]).allowed_commands.empty());
  }
  EXPECT_TRUE(permissions.contains("allow-claim-commercial-recovered-active-document"));
  EXPECT_EQ(std::string("allow-claim-commercial-recovered-active-document").size(), 48u);
  EXPECT_TRUE(permissions.contains("deny-system-logging"));
  EXPECT_TRUE(permissions.contains("allow-capture-vexo-view"));
  EXPECT_FALSE(permissions.contains("allow-capture_vexo_view"));
}

TEST_F(AccessTable, TableHasTheKeysAndEntriesOfBothGrants) {
  const auto& table = authority_->access().allowed_commands;
  // 120 application commands and 106 shell commands, the latter being the sum of the counts in
  // ShellKeysPerModule.
  ASSERT_EQ(table.size(), 226u);
  std::size_t app_entries = 0, shell_entries = 0, presentation = 0, globs = 0, urls = 0;
  std::size_t position = 0;
  for (const auto& [key, entries] : table) {
    bool shell_key = key.starts_with("plugin:");
    // The keys are sorted and "plugin:" falls between application names. 56 of those come first,
    // the 106 shell keys fill positions 56 to 161, and application names resume at 162. A new
    // command shifts one or both positions.
    if (position == 56) {
      EXPECT_EQ(key, "plugin:app|bundle_type");
    }
    if (position == 162) {
      EXPECT_EQ(key, "preflight_package_center");
    }
    ++position;
    (shell_key ? shell_entries : app_entries) += entries.size();
    if (!shell_key) {
      EXPECT_EQ(entries.size(), 3u) << key;
    }
    for (const auto& entry : entries) {
      EXPECT_TRUE(entry.window_labels.empty());
      EXPECT_FALSE(entry.scope);
      globs += entry.webview_labels.size();
      urls += entry.remote ? 1 : 0;
      // Counts the entries granted to audience windows, recognised by their first glob.
      if (entry.webview_labels.front().source() == "deck-audience-*") ++presentation;
    }
  }
  EXPECT_EQ(app_entries, 360u);
  // Three entries for each of 106 keys make 318; the message command has 6 more because three
  // permissions lead to it, and audience windows add 12.
  EXPECT_EQ(shell_entries, 336u);
  EXPECT_EQ(presentation, 12u);
  // Of the 696 entries, the 12 for audience windows have one glob each and the other 684 have two:
  // 12 + 1368 = 1380.
  EXPECT_EQ(globs, 1380u);
  // Two of every three entries carry a URL and the third is for local pages: 696 / 3 * 2 = 464.
  EXPECT_EQ(urls, 464u);
  EXPECT_EQ(table.at("plugin:dialog|message").size(), 9u);
  EXPECT_EQ(table.at("plugin:event|listen").size(), 6u);
  EXPECT_EQ(table.at("plugin:event|listen").front().webview_labels.front().source(),
            "deck-audience-*");
  EXPECT_EQ(table.at("plugin:event|listen")[1].remote->source(), "http://127.0.0.1:*");
  // The manifests define deny permissions, but neither grant uses one, so a refusal here comes
  // from the lack of a matching entry.
  EXPECT_TRUE(authority_->access().denied_commands.empty());
}

TEST_F(AccessTable, ShellKeysPerModule) {
  std::map<std::string, std::size_t> per_module;
  for (const auto& [key, entries] : authority_->access().allowed_commands) {
    if (!key.starts_with("plugin:")) continue;
    // Takes the text between the 7 characters of "plugin:" and the bar: in
    // "plugin:app|bundle_type" the bar is at 10, which gives 3 characters, "app". A module met for
    // the first time starts at zero.
    per_module[key.substr(7, key.find('|') - 7)]++;
  }
  // Modules of "core" appear without that prefix. "log" has a manifest but no key here, so its
  // command is refused below.
  const std::map<std::string, std::size_t> expected = {
      {"app", 8},   {"dialog", 2},  {"event", 4},   {"image", 5},
      {"menu", 22}, {"path", 8},    {"process", 1}, {"resources", 1},
      {"tray", 12}, {"updater", 3}, {"webview", 4}, {"window", 36}};
  EXPECT_EQ(per_module, expected);
}

struct Case {
  std::string command;
  std::string webview;
  PageOrigin origin;
  // The number of entries that match, not just yes or no, so a grant given twice shows as a
  // difference.
  std::size_t admitting;  // 0: refused
  std::string window = "";
};

TEST_F(AccessTable, AdmitsAndRefusesByLabelOriginAndCommand) {
  auto local = PageOrigin::local_page();
  auto remote = [](std::string url) { return PageOrigin::remote_page(std::move(url)); };
  // The star in "workbench-*" also matches nothing, so "workbench-" is admitted, while "main" has
  // no wildcard and refuses "main-2". In a URL the text before "@" is user information, and a
  // backslash counts as a slash in http addresses, so both addresses with evil.example have that
  // host. The rows with a separate window show that a webview gains nothing from the label of the
  // window it sits in.
  const std::vector<Case> cases = {
      {"system_logging", "workbench-3", local, 1},
      {"system_logging", "main", local, 1},
      {"system_logging", "workbench-", local, 1},
      {"system_logging", "main-2", local, 0},
      {"system_logging", "Main", local, 0},
      {"system_logging", "Workbench-1", local, 0},
      {"use_code_publisher_enrollment_credential", "workbench-3",
       remote("http://127.0.0.1:5173/index.html?x=1#y"), 1},
      {"activate_package_center_workspace", "main", remote("http://localhost:1/any/path"), 1},
      {"activate_package_center_workspace", "main", remote("http://localhost/"), 1},
      {"activate_package_center_workspace", "main", remote("http://LOCALHOST:80"), 1},
      {"system_logging", "main", remote("https://127.0.0.1:5173/"), 0},
      {"system_logging", "main", remote("https://localhost/"), 0},
      {"system_logging", "main", remote("http://127.0.0.2:5173/"), 0},
      {"system_logging", "main", remote("http://[::1]:5173/"), 0},
      {"system_logging", "main", remote("http://localhost.example:5173/"), 0},
      {"system_logging", "main", remote("http://127.0.0.1@evil.example/"), 0},
      {"system_logging", "main", remote("not a url"), 0},
      {"system_logging", "main", remote("http://evil.example\\@127.0.0.1/"), 0},
      // Hosts are compared in the form a browser gives them.
      {"system_logging", "main", remote("http://127.1:5173/"), 1},
      {"system_logging", "main", remote("http://0x7f.0.0.1:5173/"), 1},
      {"close_deck_audience", "deck-audience-1", local, 0},
      {"open_deck_audience", "deck-audience-1", remote("http://127.0.0.1:9/deck-audience.html"), 0},
      {"system_logging", "vexo-browser-1", local, 0, "workbench-2"},
      {"system_logging", "vexo-web-popup-1", remote("http://127.0.0.1:9/"), 0},
      {"system_logge", "main", local, 0},
      {"SYSTEM_LOGGING", "main", local, 0},
      {"plugin:window|start_dragging", "workbench-4", local, 1},
      {"plugin:updater|check", "workbench-4", remote("http://localhost:3000/x?y"), 1},
      {"plugin:updater|check", "workbench-4", remote("https://localhost:3000/"), 0},
      {"plugin:event|listen", "deck-audience-2", remote("http://127.0.0.1:4000/deck"), 1},
      {"plugin:event|unlisten", "deck-audience-2", local, 1},
      {"plugin:event|emit_to", "deck-audience-2", local, 1},
      {"plugin:window|set_fullscreen", "deck-audience-2", local, 1},
      {"plugin:window|set_fullscreen", "main", local, 1},
      {"plugin:event|emit", "deck-audience-2", local, 0},
      {"plugin:window|close", "deck-audience-2", local, 0},
      {"plugin:dialog|message", "workbench-1", local, 3},
      {"plugin:dialog|open", "workbench-1", local, 1},
      {"plugin:dialog|save", "workbench-1", local, 0},
      {"plugin:process|exit", "main", local, 0},
      {"plugin:process|restart", "main", local, 1},
      {"plugin:app|exit", "main", local, 0},
      {"plugin:updater|download_and_install", "main", local, 0},
      {"plugin:log|log", "main", local, 0},
      {"plugin:window|set_size", "main", local, 0},
      {"plugin:window|show", "main", local, 0},
      {"plugin:window|set_focus", "main", local, 0},
      {"plugin:window|maximize", "main", local, 0},
      {"plugin:window|toggle_maximize", "main", local, 1},
      {"plugin:window|internal_toggle_maximize", "main", local, 1},
      {"plugin:tray|new", "workbench-1", local, 1},
      {"plugin:tray|new", "deck-audience-1", local, 0},
      {"plugin:event|listen", "vexo-browser-3", local, 0, "workbench-1"},
      {"plugin:Window|close", "main", local, 0},
      {"plugin:core:window|close", "main", local, 0},
  };
  for (const auto& c : cases) {
    auto result = check(c.command, c.webview, c.origin, c.window);
    // Set before the assertions, so that a failure names its row of the table.
    SCOPED_TRACE(c.command + " from " + c.webview + " " + c.origin.url);
    if (c.admitting == 0) {
      // A fatal check, because error() may be read only when the result holds no value.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "Command " + c.command + " not allowed by ACL");
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, c.admitting);
    }
  }
}

// Runs through the whole command list, so a command added to it without a workbench grant fails
// here by its behaviour and not just by a changed count.
TEST_F(AccessTable, EveryApplicationCommandIsAdmittedToWorkbenchesOnly) {
  for (const auto& command : kAppCommands) {
    EXPECT_TRUE(check(command.name, "workbench-3", PageOrigin::local_page()));
    EXPECT_FALSE(check(command.name, "deck-audience-1", PageOrigin::local_page()));
  }
}

TEST(Patterns, GlobsAndUrlPatternsCompileOrRefuse) {
  // Refused when compiled: an empty glob and one with an unclosed bracket, then a URL pattern
  // without a scheme, one with a named group and one with a group of alternatives.
  EXPECT_FALSE(shell::GlobPattern::compile(""));
  EXPECT_FALSE(shell::GlobPattern::compile("a[b"));
  EXPECT_FALSE(shell::UrlPattern::compile("localhost:*"));
  EXPECT_FALSE(shell::UrlPattern::compile("http://:id.example/"));
  EXPECT_FALSE(shell::UrlPattern::compile("http://example.com/(a|b)"));
  auto pattern = shell::UrlPattern::compile("https://*.example.com/app/*?q=1");
  ASSERT_TRUE(pattern);
  // The fragment takes no part in the match. The query must be equal, "*." needs a label before
  // the domain, and a pattern without a port does not accept 8443.
  EXPECT_TRUE(pattern->matches("https://a.example.com/app/x?q=1#frag"));
  EXPECT_FALSE(pattern->matches("https://a.example.com/app/x?q=2"));
  EXPECT_FALSE(pattern->matches("https://example.com/app/x?q=1"));
  EXPECT_FALSE(pattern->matches("https://a.example.com:8443/app/x?q=1"));
}

// Labels against glob patterns, with and without wildcards: a pattern without any matches only
// the label it spells.
TEST(Patterns, GlobsMatchWholeLabels) {
  // Hides the namespace's Case within this test; the rows here need no origin or window.
  struct Case {
    std::string_view pattern;
    std::string_view label;
    bool matches;
  };
  // "?" stands for exactly one character, so "deck-?" refuses "deck-12". The backslash makes the
  // star literal: the C++ text "a\\*" is the pattern a\*, which matches "a*" and not "ab".
  for (auto [pattern, label, matches] : std::initializer_list<Case>{
           {"main", "main", true},
           {"main", "main-2", false},
           {"main", "mai", false},
           {"main", "MAIN", false},
           {"workbench-*", "workbench-9", true},
           {"workbench-*", "main", false},
           {"deck-?", "deck-1", true},
           {"deck-?", "deck-12", false},
           {"[dw]eck", "weck", true},
           {"a\\*", "a*", true},
           {"a\\*", "ab", false},
       }) {
    auto glob = shell::GlobPattern::compile(pattern);
    ASSERT_TRUE(glob) << pattern;
    EXPECT_EQ(glob->matches(label), matches) << pattern << " " << label;
  }
}

}  // namespace
}  // namespace vexo::context
