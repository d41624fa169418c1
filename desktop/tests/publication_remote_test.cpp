// Registry origins, publisher credential files, and the grants that release a token again only
// for the origin it was granted for and only while the file is unchanged.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "package_center/publication/remote.hpp"
#include "package_center/state.hpp"
#include "publication_fixtures.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::desktop::package_center::publication::remote {
namespace {

namespace fs = std::filesystem;
using publication_testing::outcome;
using publication_testing::write_file;
using test_support::TempDir;

TEST(RegistryOrigin, NormalisesOrRefusesWithTheParserText) {
  struct Case {
    std::string input;
    std::string expected;  // the origin, or the refusal
  };
  // White space around the input is trimmed, the host is lower-cased and a single closing slash
  // dropped. A port goes when it is the scheme's default, 443 for https or 80 for http, while 8443
  // stays. The long row has 29 + 2048 = 2077 characters and is refused for its length, although
  // its path alone would also be refused, so length is checked first.
  const std::vector<Case> cases = {
      {"  https://Registry.Example.COM/ \n", "https://registry.example.com"},
      {"https://registry.example.com:443", "https://registry.example.com"},
      {"https://registry.example.com:8443/", "https://registry.example.com:8443"},
      {"http://LOCALHOST:9000", "http://localhost:9000"},
      {"http://127.4.5.6:80/", "http://127.4.5.6"},
      {"http://[::1]:7000", "http://[::1]:7000"},
      {"", "registry endpoint has an invalid length"},
      {"https://registry.example.com/" + std::string(2048, 'a'),
       "registry endpoint has an invalid length"},
      {"registry.example.com", "registry endpoint must be an absolute URL"},
      {"http://registry.example.com",
       "network URL must use HTTPS (HTTP is allowed only for "
       "loopback tests)"},
      {"https://user:pw@registry.example.com", "network URL must not contain credentials"},
      {"https://registry.example.com/?a=1", "network URL must not contain a query"},
      {"https://registry.example.com/v1",
       "registry endpoint must be an origin without a path, "
       "query, or fragment"},
      {"https://registry.example.com/#top",
       "registry endpoint must be an origin without a path, "
       "query, or fragment"},
  };
  for (const auto& c : cases) {
    // One column serves both results: the origin when parsing succeeds, the error text when it
    // fails.
    const auto parsed = endpoint(c.input);
    EXPECT_EQ(parsed ? parsed->origin() : parsed.error(), c.expected) << c.input;
  }
  // This helper removes every slash at the end, here two.
  EXPECT_EQ(origin_without_slash("https://a.example//"), "https://a.example");
}

TEST(RegistryCredential, ReadsTokenFilesAndRefusesEverythingElse) {
  TempDir dir("vexo-credential");
  const std::string token = "vexo_pub_" + std::string(40, 'k');
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;  // "ok" or the refusal
  };
  // The size bound counts line ends: the "largest" row is 8185 + 7 = 8192 bytes and passes, while
  // 8193 is refused. Line ends are dropped at the end of the file but not at its start. The two
  // bytes c3 a9 are valid UTF-8, so that row is text but no token; ff is not UTF-8 and gets the
  // other refusal.
  const std::vector<Case> cases = {
      {"plain", token, "ok"},
      {"crlf", token + "\r\n", "ok"},
      {"many-ends", token + "\n\r\n\n", "ok"},
      {"largest", std::string(8185, 'x') + "\r\n\r\n\r\n\n", "ok"},
      {"too-large", std::string(8193, 'x'), std::string(kCredentialFileText)},
      {"space", "vexo pub", std::string(kCredentialNotTokenText)},
      {"tab", "vexo\tpub", std::string(kCredentialNotTokenText)},
      {"non-ascii", "vexo\xc3\xa9pub", std::string(kCredentialNotTokenText)},
      {"leading-end", "\n" + token, std::string(kCredentialNotTokenText)},
      {"empty", "", std::string(kCredentialNotTokenText)},
      {"only-ends", "\r\n\n", std::string(kCredentialNotTokenText)},
      {"not-utf8", "vexo\xffpub", std::string(kCredentialNotTextText)},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / c.name;
    write_file(path, c.bytes);
    const auto read = credential(path);
    EXPECT_EQ(outcome(read), c.expected) << c.name;
    if (read) {
      // The digest covers the line ends; the token does not.
      EXPECT_EQ(read->digest, sha256_digest(std::string_view(c.bytes))) << c.name;
      EXPECT_FALSE(read->token.secret().ends_with('\n')) << c.name;
    }
  }

  write_file(dir.path() / "good", token);
  // The target is a good token file, so the refusal can only be due to the link.
  fs::create_symlink(dir.path() / "good", dir.path() / "link");
  EXPECT_EQ(outcome(credential(dir.path() / "link")), kCredentialFileText);
  fs::create_directory(dir.path() / "real");
  write_file(dir.path() / "real" / "token", token);
  // The token file itself is a regular one here; a link as its parent directory is enough, and it
  // has a text of its own.
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked-dir");
  EXPECT_EQ(outcome(credential(dir.path() / "linked-dir" / "token")),
            "Package Center credential directory must be an unsymlinked directory");
  // A missing file gives the same text as a link or a file over the bound, so the caller can't
  // tell these apart.
  EXPECT_EQ(outcome(credential(dir.path() / "missing")), kCredentialFileText);
  // A bare relative name is refused for its location, with a different text from that for a
  // missing file.
  EXPECT_EQ(outcome(credential("token")), kCredentialLocationText);
}

TEST(RegistryCredential, GrantReleasesOnlyForItsOriginAndUnchangedFile) {
  TempDir dir("vexo-credential-grant");
  PackageCenterState state({}, dir.path());
  const auto file = dir.path() / "publisher.token";
  write_file(file, "vexo_pub_secret\r\n");

  // The origin is normalised when it is granted, so later requests must use the normalised form
  // that the next checks show.
  const auto granted = grant_credential(state, " https://Registry.Example/ ", file);
  ASSERT_TRUE(granted) << granted.error();
  // The label is the file's name without its directory.
  EXPECT_EQ(granted->label, "publisher.token");
  EXPECT_EQ(granted->registry_origin, "https://registry.example");
  EXPECT_TRUE(granted->handle.starts_with(kHandlePrefix));
  // The grant as JSON must not contain the token; it is handed out by authorized_token() alone.
  EXPECT_EQ(json::to_compact(*granted).find("vexo_pub_secret"), std::string::npos);

  const auto token = authorized_token(state, granted->handle, "https://registry.example");
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->secret(), "vexo_pub_secret");
  // The handle is a real one, so the refusal is about the destination and not about the
  // credential.
  EXPECT_EQ(outcome(authorized_token(state, granted->handle, "https://other.example")),
            kOtherDestinationText);
  EXPECT_EQ(outcome(authorized_token(state, "publisher-1-1", "https://registry.example")),
            kNoCredentialText);

  // The same file granted again is another handle; one changed byte refuses both.
  const auto again = grant_credential(state, "https://registry.example", file);
  ASSERT_TRUE(again);
  EXPECT_NE(again->handle, granted->handle);
  // Both versions have 17 bytes, so the change of one letter's case can't be noticed by size, only
  // by the content.
  write_file(file, "vexo_pub_secreT\r\n");
  EXPECT_EQ(outcome(authorized_token(state, granted->handle, "https://registry.example")),
            kCredentialChangedText);
  EXPECT_EQ(outcome(authorized_token(state, again->handle, "https://registry.example")),
            kCredentialChangedText);
  // A file that is gone gives the text for an unusable file, not the one for a changed credential.
  fs::remove(file);
  EXPECT_EQ(outcome(authorized_token(state, again->handle, "https://registry.example")),
            kCredentialFileText);

  // The file has just been removed, yet the refusal is about the origin, so the origin is checked
  // before the file is read.
  EXPECT_EQ(outcome(grant_credential(state, "https://registry.example/v1", file)),
            "registry endpoint must be an origin without a path, query, or fragment");
}

TEST(RegistryCredential, TheGrantTableHoldsOneHundredTwentyEight) {
  TempDir dir("vexo-credential-limit");
  PackageCenterState state({}, dir.path());
  const auto file = dir.path() / "token";
  write_file(file, "vexo_pub_secret");
  // Starting at 1 makes one grant fewer than the limit, 127 for a limit of 128, so the grant after
  // the loop takes the last place. Origin and file are the same each time: repeating a grant uses
  // up a place and does not reuse the old one.
  for (std::size_t i = 1; i < kMaxCredentialGrants; ++i) {
    ASSERT_TRUE(grant_credential(state, "http://127.0.0.1:9", file)) << i;
  }
  const auto last = grant_credential(state, "http://127.0.0.1:9", file);
  ASSERT_TRUE(last);
  EXPECT_EQ(outcome(grant_credential(state, "http://127.0.0.1:9", file)), kTooManyCredentialsText);
  // The refused grant must not have pushed out or damaged an earlier one.
  EXPECT_TRUE(authorized_token(state, last->handle, "http://127.0.0.1:9"));
}

}  // namespace
}  // namespace vexo::desktop::package_center::publication::remote
