// The catalog search against the stand-in registry over loopback TLS, the page and entry rules,
// and publisher links handed to a recording opener.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "package_center/setup/catalog.hpp"
#include "setup_test_support.hpp"

namespace vexo::desktop {
namespace {

namespace fs = std::filesystem;
namespace setup = package_center::setup;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Folds success and failure into one string, so a table can state either as its expected text.
std::string outcome(const std::expected<void, std::string>& result) {
  return result ? "ok" : result.error();
}

// Each text member is filled from its own name, for example "slug-text". The insertion order
// matters: kind, id, publisher, slug and so on, and the rules test removes a member by position.
json::Value entry(std::string kind = "model") {
  json::Value value = json::Object{};
  value.set("kind", std::move(kind));
  for (const char* key :
       {"id", "publisher", "slug", "displayName", "summary", "latestVersion", "reviewStatus"}) {
    value.set(key, std::string(key) + "-text");
  }
  return value;
}

// Holds only the two members a page must have. nextCursor is left out because a page is valid
// without it.
json::Value page(json::Array entries) {
  json::Value value = json::Object{};
  value.set("entries", std::move(entries));
  value.set("source", "stand-in");
  return value;
}

// --- The page rules ----------------------------------------------------------------------------

TEST(SetupCatalogRules, PageAndEntryTable) {
  // Three texts mark how deep the check got: the value is no object with an entries array, another
  // member or the number of entries is wrong, or a single entry is bad.
  const std::string no_catalog(setup::kNoCatalogText);
  const std::string bad_page(setup::kInvalidPageText);
  const std::string bad_entry(setup::kInvalidEntryText);
  // Takes the value by copy and returns it changed, so calls can be nested and no row affects
  // another.
  auto with = [](json::Value value, std::string key, json::Value member) {
    value.set(std::move(key), std::move(member));
    return value;
  };
  auto page_with_entry = [](json::Value one) { return page(json::Array{std::move(one)}); };
  struct Case {
    const char* what;
    json::Value value;
    std::string expected;
  };
  // Limits are tested on both sides: 100 and 101 entries, cursors of 4096 and 4097 bytes, texts of
  // 8192 and 8193. Null is accepted for the optional cursor and digest but not for summary, which
  // may be empty but not null. One bad entry refuses the whole page, even after a good one.
  const std::vector<Case> cases = {
      {"valid", page(json::Array{entry(), entry()}), "ok"},
      {"empty", page({}), "ok"},
      {"100 entries", page(json::Array(100, entry())), "ok"},
      {"extra members",
       with(page_with_entry(with(entry(), "publisherUrl", "https://a.test")), "facets",
            json::Object{}),
       "ok"},
      {"null cursor", with(page({}), "nextCursor", nullptr), "ok"},
      {"4096 cursor", with(page({}), "nextCursor", std::string(4096, 'c')), "ok"},
      {"null digest", page_with_entry(with(entry(), "digest", nullptr)), "ok"},
      {"empty texts", page_with_entry(with(entry(), "summary", "")), "ok"},
      {"8192 text", page_with_entry(with(entry(), "releaseStage", std::string(8192, 's'))), "ok"},
      {"array", json::Array{}, no_catalog},
      {"no entries", with(json::Object{}, "source", "x"), no_catalog},
      {"entries object", with(page({}), "entries", json::Object{}), no_catalog},
      {"101 entries", page(json::Array(101, entry())), bad_page},
      {"no source", with(json::Object{}, "entries", json::Array{}), bad_page},
      {"numeric source", with(page({}), "source", 1), bad_page},
      {"numeric cursor", with(page({}), "nextCursor", 5), bad_page},
      {"4097 cursor", with(page({}), "nextCursor", std::string(4097, 'c')), bad_page},
      {"other kind", page_with_entry(entry("package")), bad_entry},
      {"not an object", page(json::Array{"model"}), bad_entry},
      {"null summary", page_with_entry(with(entry(), "summary", nullptr)), bad_entry},
      {"8193 id", page_with_entry(with(entry(), "id", std::string(8193, 'i'))), bad_entry},
      {"numeric digest", page_with_entry(with(entry(), "digest", 1)), bad_entry},
      {"second entry bad", page(json::Array{entry(), with(entry(), "slug", false)}), bad_entry},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(setup::validate_catalog(c.value, "model")), c.expected) << c.what;
  }
  json::Value missing_slug = entry();
  // Index 3 is slug, after kind, id and publisher. A change to the order in entry() would remove
  // another member here.
  missing_slug.as_object().erase(missing_slug.as_object().begin() + 3);
  EXPECT_EQ(outcome(setup::validate_catalog(page_with_entry(missing_slug), "model")), bad_entry);
}

// --- The search --------------------------------------------------------------------------------

class SetupCatalogSearch : public ::testing::Test {
 protected:
  SetupCatalogSearch() {
    EXPECT_TRUE(setup::write_saved_registry(data.path(), served.registry()));
    options.ca_file = served.certificates.ca_file();
  }
  // Answers the page written out again as compact JSON, or the error text. The options are passed
  // on each call, so a test can change them between two searches.
  std::string search(setup::CatalogSearch request) {
    auto answer = tasks.await(
        setup::search_setup_catalog(tasks.pool(), data.path(), std::move(request), options));
    return answer ? json::write_compact(*answer) : answer.error();
  }
  std::string search(std::string query, std::optional<std::string> cursor = std::nullopt) {
    return search({"model", std::move(query), std::move(cursor), std::nullopt});
  }
  std::string last_query() const {
    auto queries = served.server.search_queries();
    return queries.empty() ? "" : queries.back();
  }

  TempDir data{"vexo-setup-catalog"};
  setup_testing::TlsRegistry served;
  setup_testing::Tasks tasks;
  setup::CatalogOptions options;
};

TEST_F(SetupCatalogSearch, PagesComeBackAsSentAndTheQueryIsFormEncoded) {
  const auto first = json::write_compact(page(json::Array{entry()}));
  auto second_value = page(json::Array{entry(), entry()});
  second_value.set("nextCursor", nullptr);
  const auto second = json::write_compact(second_value);
  served.server.set_search_pages({first, second});
  EXPECT_EQ(search("  tiny llama  "), first);
  EXPECT_EQ(last_query(), "kind=model&q=tiny+llama");
  EXPECT_EQ(search("", "1"), second);
  EXPECT_EQ(last_query(), "kind=model&q=&cursor=1");
  EXPECT_EQ(search("   "), first);
  EXPECT_EQ(last_query(), "kind=model&q=");
  // The separators & and = are escaped, so typed text cannot add parameters of its own. The two
  // bytes of the accented letter are escaped one by one, as %C3%A9.
  EXPECT_EQ(search("a&b=c/\xc3\xa9"), first);
  EXPECT_EQ(last_query(), "kind=model&q=a%26b%3Dc%2F%C3%A9");
  // A cursor of 4096 bytes is sent (the registry knows no such page).
  EXPECT_EQ(search("", std::string(4096, '7')), setup::kCatalogUnavailableText);
  EXPECT_EQ(last_query(), "kind=model&q=&cursor=" + std::string(4096, '7'));
}

TEST_F(SetupCatalogSearch, ArgumentsAreCheckedBeforeAnythingIsSent) {
  const std::string invalid(setup::kInvalidSearchText);
  // The search spells this kind with an underscore: "domain-pack" is refused, while "domain_pack"
  // passes at the end of the test.
  EXPECT_EQ(search({"domain-pack", "", std::nullopt, std::nullopt}), invalid);
  EXPECT_EQ(search({"models", "", std::nullopt, std::nullopt}), invalid);
  // 201 spaces would trim to an empty query, so the refusal shows that the length is measured
  // before trimming.
  EXPECT_EQ(search(std::string(201, ' ')), invalid);
  EXPECT_EQ(search("", std::string(4097, 'c')), invalid);
  EXPECT_TRUE(served.server.search_queries().empty());
  // The registry the screen was opened for must still be the selected one.
  auto other = served.registry();
  // Another origin means another registry, and the search is refused. A different display name and
  // a trailing slash on the origin, as in the next request, still count as the same one.
  other.origin = "https://127.0.0.1:9";
  EXPECT_EQ(search({"model", "", std::nullopt, other}), setup::kRegistryChangedText);
  auto renamed = served.registry("Another name");
  renamed.origin += "/";
  served.server.set_search_pages({json::write_compact(page({}))});
  // A query of exactly 200 bytes is the longest shown to pass, one less than the refused one
  // above.
  EXPECT_EQ(search({"domain_pack", std::string(200, 'q'), std::nullopt, renamed}),
            json::write_compact(page({})));
}

TEST_F(SetupCatalogSearch, TheSizeBoundaryStopsTheTransfer) {
  // A page padded with white space to exactly the cap passes; one byte more does not.
  const auto body = json::write_compact(page(json::Array{entry()}));
  // White space after the document leaves it valid JSON, so only the size separates the two pages.
  const auto padded = body + std::string(setup::kCatalogMaxBytes - body.size(), ' ');
  served.server.set_search_pages({padded, padded + " "});
  // The answer equals the unpadded body because the page is parsed and written out again.
  EXPECT_EQ(search(""), body);
  EXPECT_EQ(search("", "1"), setup::kCatalogOversizedText);
}

// The first three searches get bad bodies: JSON that is no catalog, JSON cut short, and a page
// with a bad entry. After that each spoiled step applies to one search, so it must be set again
// before the next.
TEST_F(SetupCatalogSearch, RegistryFaults) {
  served.server.set_search_pages(
      {"[]", "{\"entries\":", json::write_compact(page(json::Array{entry("package")}))});
  EXPECT_EQ(search(""), setup::kNoCatalogText);
  EXPECT_EQ(search("", "1"), setup::kCatalogUnreadableText);
  EXPECT_EQ(search("", "2"), setup::kInvalidEntryText);
  served.server.spoil_next(stand_in::RegistryStep::Search, {.status = 404});
  EXPECT_EQ(search(""), setup::kCatalogUnavailableText);
  served.server.spoil_next(stand_in::RegistryStep::Search, {.status = 503});
  EXPECT_EQ(search(""), setup::kCatalogUnavailableText);
  // A moved registry is not followed: its body is no catalog.
  served.server.spoil_next(
      stand_in::RegistryStep::Search,
      {.status = 301, .body = "<html>moved</html>", .location = "https://127.0.0.1:9/api/search"});
  EXPECT_EQ(search(""), setup::kCatalogUnreadableText);
  // The registry never answers, and the shorter timeout keeps the test from waiting out the
  // default limit.
  served.server.spoil_next(stand_in::RegistryStep::Search, {.silence = true});
  options.timeout = 500ms;
  EXPECT_EQ(search(""), setup::kCatalogUnreachableText);
  // The system's store does not know the test's authority.
  options = {};
  // Resetting the options drops the CA file along with the timeout. The certificate is then
  // rejected, which is reported like a registry that cannot be reached.
  EXPECT_EQ(search(""), setup::kCatalogUnreachableText);
}

// The file is valid JSON but not a settings object. The search reports that and does not fall back
// to another registry.
TEST_F(SetupCatalogSearch, ABrokenSelectedRegistryIsTheAnswer) {
  write_file(data.path() / "setup" / "registry.json", "[]");
  EXPECT_EQ(search(""), setup::kUnreadableSettingsText);
}

// --- Publisher links ---------------------------------------------------------------------------

class SetupPublisherLinks : public ::testing::Test {
 protected:
  // The script appends each argument on a line of its own, so a link split in two would show as
  // two lines. Its exit code comes from OPENER_EXIT and is 0 when that is unset. It needs the
  // execute bit because it is started as a program.
  SetupPublisherLinks() {
    write_file(opener, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" +
                           (data.path() / "opened").string() +
                           "\"; done\nexit ${OPENER_EXIT:-0}\n");
    ::chmod(opener.c_str(), 0755);
  }
  std::string open(std::string url, std::optional<fs::path> program = std::nullopt) {
    auto opened = tasks.await(
        setup::open_setup_publisher_link(tasks.pool(), std::move(url), program.value_or(opener)));
    return outcome(opened);
  }
  std::string opened() const { return read_file(data.path() / "opened"); }

  TempDir data{"vexo-setup-links"};
  // Initialized from data, so it must stay declared after it.
  fs::path opener = data.path() / "opener.sh";
  setup_testing::Tasks tasks;
  testing::EnvGuard env;
};

// The link is normalized before it is handed over: the host becomes lower case and spaces become
// %20. The text in $(...) arrives literally, as it would not if a shell had read the link.
TEST_F(SetupPublisherLinks, TheCheckedLinkIsTheOpenersOneArgument) {
  EXPECT_EQ(open("https://Publisher.example/docs?a=1 2#intro"), "ok");
  EXPECT_EQ(open("https://publisher.example/$(touch pwned); echo"), "ok");
  EXPECT_EQ(opened(),
            "https://publisher.example/docs?a=1%202#intro\n"
            "https://publisher.example/$(touch%20pwned);%20echo\n");
  EXPECT_FALSE(fs::exists(data.path() / "pwned"));
}

// Two texts separate the causes: one for a link that cannot be parsed, such as one without a
// scheme or host, and one for a link that parses but breaks the rules on scheme, user, password or
// length. The long link has 26 bytes before its 4096 p's, 4122 in all.
TEST_F(SetupPublisherLinks, RefusedLinksNeverReachTheOpener) {
  const std::string rules(setup::kLinkRulesText);
  EXPECT_EQ(open("publisher.example"), setup::kInvalidLinkText);
  EXPECT_EQ(open(" https://"), setup::kInvalidLinkText);
  EXPECT_EQ(open("http://publisher.example/"), rules);
  EXPECT_EQ(open("https://user@publisher.example/"), rules);
  EXPECT_EQ(open("https://:secret@publisher.example/"), rules);
  EXPECT_EQ(open("https://publisher.example/" + std::string(4096, 'p')), rules);
  // The opener creates this file on its first argument, so its absence shows that no refused link
  // was passed on.
  EXPECT_FALSE(fs::exists(data.path() / "opened"));
}

// An opener that exits with 3 and one that cannot be started at all give the same text.
TEST_F(SetupPublisherLinks, AnOpenerThatFailsOrIsMissing) {
  const std::string failed(setup::kOpenerFailedText);
  env.set("OPENER_EXIT", "3");
  EXPECT_EQ(open("https://publisher.example/"), failed);
  EXPECT_EQ(open("https://publisher.example/", data.path() / "no-opener"), failed);
}

}  // namespace
}  // namespace vexo::desktop
