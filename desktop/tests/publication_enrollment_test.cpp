// Saved publisher enrollments: preparing them offline from a granted key, the owner-only storage
// with its limits, reading one back with every check, and the paged listing.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "package_center/publication/enrollment.hpp"
#include "package_center/publication/enrollment/prepare.hpp"
#include "package_center/state.hpp"
#include "package_center/workspace.hpp"
#include "publication_fixtures.hpp"
#include "vexo/foundation/ed25519.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "vexo/test_support/files.hpp"

namespace vexo::desktop::package_center::publication::enrollment {
namespace {

namespace fs = std::filesystem;
using publication_testing::outcome;
using publication_testing::write_file;
using test_support::TempDir;

// Prepares enrollments in a temporary app data folder without contacting a registry, then opens
// and lists them again. SetUp writes a key and grants it, and prepare_one uses that key with
// defaults that a test can override one by one. list_outcome and read_outcome reduce a result to
// "ok" or its error text. Most tests then alter the storage by hand, through modes, stray entries
// or damaged files, and check both the answer and that the storage was left alone.
constexpr std::string_view kOrigin = "https://registry.example";
constexpr std::int64_t kNow = 1'772'366'400;  // 2026-03-01T12:00:00Z

// lstat describes a link itself and not its target. The mask keeps the permission and special bits
// and drops the file type.
unsigned mode_of(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// Zero padding to 64 lowercase digits makes text order equal number order: 32 ends in 20 and 33 in
// 21, so 32 sorts first.
std::string hex_id(std::size_t n) {
  return fmt::format("{:064x}", n);
}

class Enrollments : public ::testing::Test {
 protected:
  TempDir temp_{"vexo-enrollments"};
  // Naming the data folder doesn't create it, and the refusal tests rely on that when they check
  // that it still doesn't exist.
  std::shared_ptr<PackageCenterState> state_ =
      PackageCenterState::new_with_app_data({}, temp_.path() / "data");
  fs::path key_ = temp_.path() / "keys" / "publisher.pem";

  void SetUp() override {
    write_file(key_, publication_testing::key_pem());
    ASSERT_TRUE(state_->publication_key_grants().approve(*resolve_real_path(key_)));
  }
  fs::path root() const { return state_->app_data_dir() / kRootDirName; }
  // The time is an argument and not read from a clock, so the saved request time can be compared
  // with a literal.
  TextResult<Prepared> prepare_one(std::string origin = std::string(kOrigin),
                                   std::string ns = "acme", std::int64_t now = kNow) {
    return prepare(*state_,
                   PrepareRequest{.publisher_namespace = std::move(ns),
                                  .registry_origin = std::move(origin),
                                  .private_key = key_.string()},
                   now);
  }
  std::string list_outcome(std::optional<std::string> after = std::nullopt) {
    return outcome(history(state_->app_data_dir(), after));
  }
  std::string read_outcome(std::string_view id) {
    auto saved = SavedEnrollment::open(state_->app_data_dir(), id);
    return saved ? "ok" : saved.error();
  }
};

TEST_F(Enrollments, PreparationSavesThreeOwnerOnlyFilesAndNeverAnswersTheToken) {
  // Surrounding blanks and the trailing slash are removed before anything is saved; the id below
  // is computed from the cleaned origin.
  auto prepared = prepare_one("  https://registry.example/ \n", " \tacme\n");
  ASSERT_TRUE(prepared) << prepared.error();
  const fs::path dir = root() / prepared->id;
  EXPECT_EQ(prepared->id, identity(kOrigin, prepared->request_digest));
  EXPECT_EQ(prepared->registry_origin, kOrigin);
  EXPECT_EQ(prepared->publisher_namespace, "acme");
  EXPECT_EQ(prepared->requested_at, "2026-03-01T12:00:00Z");
  EXPECT_TRUE(prepared->credential_available);
  EXPECT_FALSE(prepared->credential_problem || prepared->attempt || prepared->attempt_problem);

  const std::string token = test_support::read_file(dir / kTokenFileName);
  EXPECT_EQ(token.size(), kTokenLength);
  EXPECT_TRUE(token.starts_with(kTokenPrefix));
  EXPECT_EQ(json::to_compact(*prepared).find(token), std::string::npos);
  // The part after the prefix is searched for separately, so an answer that merely dropped the
  // prefix would be caught too.
  EXPECT_EQ(json::to_compact(*prepared).find(token.substr(kTokenPrefix.size())), std::string::npos);
  // The metadata is compared byte for byte, including key order. The doubled braces are how fmt
  // writes a single one.
  EXPECT_EQ(test_support::read_file(dir / kMetadataFileName),
            fmt::format(R"({{"schemaVersion":1,"registryOrigin":"{}","requestDigest":"{}"}})",
                        kOrigin, prepared->request_digest));
  // The digest covers the request file exactly as it lies on disk, so changing one byte of the
  // file would break the match.
  EXPECT_EQ(sha256_digest(test_support::read_file(dir / kRequestFileName)), prepared->request_digest);
  EXPECT_EQ(mode_of(root()), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  for (auto name : {kTokenFileName, kRequestFileName, kMetadataFileName}) {
    EXPECT_EQ(mode_of(dir / name), 0600u) << name;
  }

  // The same key and namespace again: another token, request and directory.
  auto second = prepare_one();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->id, prepared->id);
  EXPECT_NE(test_support::read_file(root() / second->id / kTokenFileName), token);
  auto page = history(state_->app_data_dir(), std::nullopt);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 2u);
  // Listing is ordered by id and not by time of preparation, so the second enrollment may come
  // first. directories() gives the same order.
  EXPECT_LT(page->items[0].id, page->items[1].id);
  EXPECT_FALSE(page->next_cursor);
  EXPECT_EQ(std::vector<std::string>({page->items[0].id, page->items[1].id}), *directories(root()));
  for (const auto& item : page->items) EXPECT_TRUE(item.enrollment && !item.error);
}

TEST_F(Enrollments, PreparationRefusalsWriteNothing) {
  // The same key material as the granted file, but under a path that was not granted: the grant
  // belongs to the file's place, not its content.
  write_file(temp_.path() / "keys" / "other.pem", publication_testing::key_pem());
  write_file(temp_.path() / "keys" / "public.pem",
             model::testing::seeded_key(7).public_key().to_pem());
  // Granted on purpose, so this file passes the grant check and is refused for holding a public
  // key.
  ASSERT_TRUE(state_->publication_key_grants().approve(
      *resolve_real_path(temp_.path() / "keys" / "public.pem")));
  write_file(temp_.path() / "keys" / "large.pem", std::string(kKeyFileMaxBytes + 1, 'k'));
  fs::create_directories(temp_.path() / "real");
  // Leads to the granted key through a linked folder, so only the link in the path can be the
  // reason for the refusal.
  fs::create_symlink(temp_.path() / "keys", temp_.path() / "linked");
  struct Case {
    std::string origin;
    std::string ns;
    fs::path key;
    std::int64_t now;
    std::string expected;
  };
  const fs::path keys = temp_.path() / "keys";
  // The cases also show the order of the checks. large.pem was not granted, yet it is refused for
  // its size, so size comes before the grant. The trailing blank in a key path is kept, unlike
  // those in origin and namespace, and therefore names a file that doesn't exist.
  const std::vector<Case> cases = {
      {" \n", "acme", key_, kNow, "registry endpoint has an invalid length"},
      {std::string(kOrigin), "acme", "", kNow, std::string(kKeyLocationText)},
      {std::string(kOrigin), "acme", "/", kNow, std::string(kKeyLocationText)},
      {std::string(kOrigin), "acme", temp_.path() / "linked" / "publisher.pem", kNow,
       "Package Center signing key directory must be an unsymlinked directory"},
      {std::string(kOrigin), "acme", keys / "large.pem", kNow, std::string(kKeyFileText)},
      {std::string(kOrigin), "acme", keys / "other.pem", kNow, std::string(kKeyNotPickedText)},
      {std::string(kOrigin), "acme", key_.string() + " ", kNow,
       "No such file or directory (os error 2)"},
      {std::string(kOrigin), "acme", keys / "public.pem", kNow, std::string(kNotSigningKeyText)},
      {std::string(kOrigin), "", key_, kNow, std::string(kNamespaceText)},
      {std::string(kOrigin), "acme", key_, kLastSupportedSecond + 1, std::string(kDateRangeText)},
  };
  for (const auto& c : cases) {
    auto prepared = prepare(*state_,
                            PrepareRequest{.publisher_namespace = c.ns,
                                           .registry_origin = c.origin,
                                           .private_key = c.key.string()},
                            c.now);
    EXPECT_EQ(outcome(prepared), c.expected) << c.key;
  }
  // The data folder itself is still absent, so each refusal came before the first write.
  EXPECT_FALSE(fs::exists(state_->app_data_dir()));

  // A file of exactly 64 KiB is read, and refused only as not being a key.
  write_file(keys / "full.pem", std::string(kKeyFileMaxBytes, 'k'));
  // With size and grant both in order, only the content is left to refuse.
  ASSERT_TRUE(state_->publication_key_grants().approve(*resolve_real_path(keys / "full.pem")));
  key_ = keys / "full.pem";
  EXPECT_EQ(outcome(prepare_one()), kNotSigningKeyText);
  EXPECT_FALSE(fs::exists(state_->app_data_dir()));
}

TEST_F(Enrollments, RequestTimesAreTwentyCharacterUtc) {
  // The second value is 11,016 days of 86,400 seconds and falls on the leap day of 2000. The last
  // is the highest accepted second; one more would need a five-digit year and a longer text.
  const std::vector<std::pair<std::int64_t, std::string_view>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {951'782'400, "2000-02-29T00:00:00Z"},
      {kNow, "2026-03-01T12:00:00Z"},
      {kLastSupportedSecond, "9999-12-31T23:59:59Z"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(rfc3339_utc(seconds), text);
}

TEST_F(Enrollments, NothingSavedListsEmptyAndCreatesNothing) {
  EXPECT_EQ(list_outcome(), "ok");
  EXPECT_TRUE(history(state_->app_data_dir(), std::nullopt)->items.empty());
  // A well-formed id with nothing behind it is unavailable, which differs from the malformed ids
  // below.
  EXPECT_EQ(read_outcome(hex_id(1)), kUnavailableText);
  EXPECT_FALSE(fs::exists(state_->app_data_dir()));
  // One digit short, empty, and an uppercase digit at full length. An empty cursor is refused and
  // doesn't mean the first page, which is asked for with no cursor.
  for (std::string cursor : {hex_id(1).substr(1), std::string(), "A" + hex_id(1).substr(1)}) {
    EXPECT_EQ(list_outcome(cursor), kInvalidIdentityText) << cursor;
    EXPECT_EQ(read_outcome(cursor), kInvalidIdentityText) << cursor;
  }
}

TEST_F(Enrollments, AStorageOpenToTheGroupIsRefusedAndLeftAsItIs) {
  auto prepared = prepare_one();
  ASSERT_TRUE(prepared);
  ::chmod(root().c_str(), 0750);
  // One group permission on the root is enough to stop listing, reading and preparing alike, and
  // the mode isn't corrected for the user.
  EXPECT_EQ(list_outcome(), kOwnerOnlyText);
  EXPECT_EQ(read_outcome(prepared->id), kOwnerOnlyText);
  EXPECT_EQ(outcome(prepare_one()), kOwnerOnlyText);
  EXPECT_EQ(mode_of(root()), 0750u);
  ::chmod(root().c_str(), 0700);

  ::chmod((root() / prepared->id / kTokenFileName).c_str(), 0644);
  // The root has its mode back, so only the token file is at fault. The enrollment still opens and
  // shows its namespace; just the credential is reported as unavailable.
  auto summary = SavedEnrollment::open(state_->app_data_dir(), prepared->id)->summary();
  EXPECT_FALSE(summary.credential_available);
  EXPECT_EQ(summary.credential_problem, kOwnerOnlyText);
  EXPECT_EQ(summary.publisher_namespace, "acme");
  EXPECT_EQ(mode_of(root() / prepared->id / kTokenFileName), 0644u);
}

TEST_F(Enrollments, DamagedEnrollmentsAreShownAndNeverRepaired) {
  auto prepared = prepare_one();
  ASSERT_TRUE(prepared);
  const fs::path dir = root() / prepared->id;
  // A complete copy under another id. Its files are intact, but the folder name no longer matches
  // the identity they give.
  const fs::path copy = root() / hex_id(3);
  fs::create_directory(copy);
  ::chmod(copy.c_str(), 0700);
  for (auto name : {kTokenFileName, kRequestFileName, kMetadataFileName}) {
    fs::copy_file(dir / name, copy / name);
  }
  // Together with the copy above, this empty folder and the plain file below have names shaped
  // like ids, so they are listed as unreadable. The preparing folder and the notes have other
  // names and are passed over.
  fs::create_directory(root() / hex_id(1));
  ::chmod((root() / hex_id(1)).c_str(), 0700);
  write_file(root() / hex_id(2), "");
  write_file(root() / ".preparing-abcdef" / "stray", "");
  write_file(root() / "notes.txt", "");

  auto page = history(state_->app_data_dir(), std::nullopt);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->items.size(), 4u);
  // The made-up ids begin with a long run of zeros, so they sort ahead of the prepared one, which
  // is expected last.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(page->items[i].id, hex_id(i + 1));
    EXPECT_EQ(page->items[i].error, kUnreadableItemText);
  }
  EXPECT_TRUE(page->items[3].enrollment);
  EXPECT_EQ(read_outcome(hex_id(3)), kIdentityChangedText);
  // The list gives one general text for a damaged item, while opening it directly tells the cause,
  // here the first file that isn't there.
  EXPECT_EQ(read_outcome(hex_id(1)), "No such file or directory (os error 2)");

  const std::string metadata = test_support::read_file(dir / kMetadataFileName);
  // The closing brace is cut off and put back after an extra key, so the JSON stays well formed
  // and only the unknown key is refused.
  write_file(dir / kMetadataFileName, metadata.substr(0, metadata.size() - 1) + R"(,"x":1})");
  EXPECT_EQ(read_outcome(prepared->id), kInvalidMetadataText);
  write_file(dir / kMetadataFileName, metadata);
  EXPECT_EQ(read_outcome(prepared->id), "ok");

  const std::string token = test_support::read_file(dir / kTokenFileName);
  // Replaces the token file and opens the enrollment anew, so each call judges just the bytes it
  // was given.
  const auto credential = [&](std::string bytes) {
    write_file(dir / kTokenFileName, bytes);
    return outcome(SavedEnrollment::open(state_->app_data_dir(), prepared->id)->credential_path());
  };
  // One line ending after the token is forgiven, as an editor may add it. A blank in front isn't,
  // and a lone line ending leaves no token to compare.
  EXPECT_EQ(credential(token + "\n"), "ok");
  EXPECT_EQ(credential(token + "\r\n"), "ok");
  EXPECT_EQ(credential(" " + token), kCredentialMismatchText);
  EXPECT_EQ(credential("\n"), kCredentialMismatchText);
  // The byte 0xff can't occur in UTF-8 text; it is answered as a mismatch and not as a failed
  // read.
  EXPECT_EQ(credential(token.substr(0, 52) + "\xff"), kCredentialMismatchText);
  // One byte past the limit, so the file is refused as unreadable and not as a mismatch.
  EXPECT_EQ(credential(std::string(kTokenFileMaxBytes + 1, 'a')), kCredentialUnreadableText);
  fs::remove(dir / kTokenFileName);
  EXPECT_EQ(outcome(SavedEnrollment::open(state_->app_data_dir(), prepared->id)->credential_path()),
            kUnavailableText);
}

TEST_F(Enrollments, PagesOfThirtyTwoFollowTheCursor) {
  fs::create_directories(root());
  ::chmod(root().c_str(), 0700);
  // The folders are empty, so their items carry errors, but damaged items fill a page like sound
  // ones.
  for (std::size_t i = 1; i <= 33; ++i) fs::create_directory(root() / hex_id(i));
  auto first = history(state_->app_data_dir(), std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->items.size(), kPageSize);
  // The cursor is the last id shown, and the next page begins after it: 1 to 32 first, then 33
  // alone.
  EXPECT_EQ(first->next_cursor, hex_id(32));
  auto last = history(state_->app_data_dir(), first->next_cursor);
  ASSERT_EQ(last->items.size(), 1u);
  EXPECT_EQ(last->items[0].id, hex_id(33));
  EXPECT_FALSE(last->next_cursor);
  // A cursor that names no enrollment pages after it.
  EXPECT_EQ(history(state_->app_data_dir(), hex_id(0))->items.size(), kPageSize);
  // With 32 folders left the page is full but nothing follows, so a full page alone doesn't
  // produce a cursor.
  fs::remove(root() / hex_id(33));
  EXPECT_FALSE(history(state_->app_data_dir(), std::nullopt)->next_cursor);
}

TEST_F(Enrollments, TheStorageHoldsAtMostItsEntriesAndEnrollments) {
  fs::create_directories(root());
  ::chmod(root().c_str(), 0700);
  // Leaves room for exactly one enrollment, so the first preparation succeeds and the second finds
  // the storage full.
  for (std::size_t i = 1; i <= kMaxEnrollments - 1; ++i) fs::create_directory(root() / hex_id(i));
  auto prepared = prepare_one();
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(outcome(prepare_one()), kFullText);
  // Entries of any kind count: 4,096 list, a 4,097th does not, and preparing stops too.
  EXPECT_EQ(directories(root())->size(), kMaxEnrollments);
  // One stray file beside the full set of enrollments is still tolerated; the second extra entry
  // passes the limit, although its name isn't that of an enrollment.
  write_file(root() / "stray", "");
  EXPECT_EQ(list_outcome(), "ok");
  write_file(root() / ".preparing-leftover", "");
  EXPECT_EQ(list_outcome(), kEntryLimitText);
  // The storage is also full of enrollments here, yet the entry limit is what gets reported, so
  // entries are counted first.
  EXPECT_EQ(outcome(prepare_one()), kEntryLimitText);
}

}  // namespace
}  // namespace vexo::desktop::package_center::publication::enrollment
