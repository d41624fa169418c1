// The updater: release signatures, the shipped settings, archive entries that must not leave
// the installation, and the whole update against the stand-in release server over HTTPS on
// loopback, through the component and through the shell's dispatcher.

#include "updater/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "context/application_context.hpp"
#include "context/configuration.hpp"
#include "shell/headless.hpp"
#include "updater/plugin.hpp"
#include "vexo/foundation/line_reader.hpp"
#include "vexo/foundation/process.hpp"
#include "vexo/test_support/build_paths.hpp"
#include "vexo/test_support/minisign.hpp"
#include "vexo/test_support/temp_dir.hpp"
#include "vexo/test_support/test_certificates.hpp"
#include "windows/window_registry.hpp"

namespace vexo::desktop::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::MinisignKey;
using test_support::TempDir;

// --- Signatures ------------------------------------------------------------------------------

TEST(UpdaterSignature, AcceptsOnlyTheKeysSignatureOverTheSameBytes) {
  // The key is new on each run, so the cases derive their signatures from it and hold no fixed
  // signature text.
  auto key = MinisignKey::generate();
  auto public_key = decode_public_key(key.public_key_base64());
  ASSERT_TRUE(public_key) << public_key.error();
  EXPECT_EQ(key.public_key_base64().size(), kPublicKeySettingLength);
  const std::string file = "the artifact's bytes";
  // Only the second byte of the algorithm name changes, from ED to Ed. Key id and signature bytes
  // stay as they were, so the refusal can come from nothing but the algorithm.
  auto legacy = [&] {
    // The same signature line under the pure (not prehashed) algorithm name.
    auto text = key.sign_text(file);
    auto lines = text.substr(text.find('\n') + 1);
    auto line = lines.substr(0, lines.find('\n'));
    auto bytes = base64_decode(line).value();
    bytes[1] = std::byte{'d'};
    return base64_encode(text.replace(text.find(line), line.size(), base64_encode(bytes)));
  };
  // Lines [first, last) of the signature's text, each with its line break.
  auto lines_of_signature = [&](std::size_t first, std::size_t last) {
    const auto text = key.sign_text(file);
    std::string out;
    std::size_t at = 0;
    for (std::size_t line = 0; line < last; ++line) {
      const auto end = text.find('\n', at) + 1;
      if (line >= first) out += text.substr(at, end - at);
      at = end;
    }
    return out;
  };
  // The comment is changed after signing, by text of the same length. The file's signature still
  // holds, and only the global signature, which covers the trusted comment, can notice.
  auto other_comment = [&] {
    auto text = key.sign_text(file, "timestamp:1");
    return base64_encode(text.replace(text.find("timestamp:1"), 11, "timestamp:2"));
  };
  struct Case {
    std::string name;
    std::string signature;
    std::string error;  // empty: verified
  };
  // The impostor and the other key fail differently: the impostor's signature gets past the key id
  // comparison and fails on the bytes, while a freshly generated key is refused by its id. Cutting
  // 18 characters removes exactly `untrusted comment:`, so that case differs from a good signature
  // in its label alone.
  const std::vector<Case> cases = {
      {"good", key.sign_base64(file), ""},
      {"other bytes", key.sign_base64(file + "!"), "the signature does not match the file"},
      {"impostor key", key.impostor().sign_base64(file), "the signature does not match the file"},
      {"other key id", MinisignKey::generate().sign_base64(file),
       "the signature was made with another key"},
      {"changed trusted comment", other_comment(),
       "the signature's trusted comment does not match"},
      {"pure algorithm", legacy(), "the signature is not of the prehashed kind"},
      {"not base64", "not base64!", "the signature is not base64 text"},
      {"not a signature", base64_encode(std::string_view("hello\n")),
       "the signature is not a minisign signature"},
      {"no global signature", base64_encode(lines_of_signature(0, 3)),
       "the signature is not a minisign signature"},
      {"a fifth line", base64_encode(lines_of_signature(0, 4) + "more\n"),
       "the signature is not a minisign signature"},
      {"no untrusted comment", base64_encode("comment:" + lines_of_signature(0, 4).substr(18)),
       "the signature is not a minisign signature"},
      {"no trusted comment",
       base64_encode(lines_of_signature(0, 2) + "comment: timestamp:0\n" +
                     lines_of_signature(3, 4)),
       "the signature is not a minisign signature"},
      {"oversized", std::string(8000, 'A'), "the signature is longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoding and verifying are two steps with errors of their own, and the first one that fails
    // gives the message. The hash is that of the unchanged file in each case, so the `other bytes`
    // case varies the signed side.
    auto signature = decode_signature(c.signature);
    std::expected<void, std::string> verified =
        signature ? verify(*public_key, *signature, blake2b512(file))
                  : std::expected<void, std::string>(std::unexpected(signature.error()));
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << verified.error();
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error(), c.error);
    }
  }
}

TEST(UpdaterSignature, OnlyAMinisignKeyOnACurvePointIsTaken) {
  auto key = MinisignKey::generate();
  const auto text = key.public_key_text();
  const auto comment = text.substr(0, text.find('\n') + 1);
  // The last character is the line break after the key line and is left out, because what is
  // decoded has to be base64 text alone.
  auto key_line = base64_decode(text.substr(comment.size(), text.size() - comment.size() - 1));
  ASSERT_TRUE(key_line);
  // y = 2^255 - 1 lies past the field's prime: no point has it.
  auto off_curve = *key_line;
  std::fill(off_curve.end() - 32, off_curve.end(), std::byte{0xff});
  off_curve.back() = std::byte{0x7f};
  const std::string not_a_key = "the public key is not a minisign public key";
  // Apart from the first two, the cases break the form of the text: no key line, a line too many,
  // and a comment without its `untrusted` label.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {text, ""},
      {comment + base64_encode(off_curve) + "\n",
       "the public key is unusable: Ed25519 public key is not a valid curve point"},
      {comment, not_a_key},
      {text + "more\n", not_a_key},
      {"comment:" + text.substr(18), not_a_key},
  };
  for (const auto& [key_text, error] : cases) {
    SCOPED_TRACE(key_text);
    auto parsed = decode_public_key(base64_encode(key_text));
    if (error.empty()) {
      EXPECT_TRUE(parsed) << parsed.error();
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), error);
    }
  }
}

// --- Release records -------------------------------------------------------------------------

TEST(UpdaterReleaseRecord, OnlyANewerCompleteReleaseIsOffered) {
  const auto key = MinisignKey::generate();
  const auto running = SemanticVersion::parse("0.73.1").value();
  // The values go into the JSON as they are, so a case can pass a malformed one, and the platform
  // is a key of the object and not a value.
  auto record = [&](std::string_view version, std::string_view date, std::string_view platform,
                    std::string_view url, std::string_view signature) {
    return fmt::format(
        R"({{"version":"{}","date":"{}","platforms":{{"{}":{{"url":"{}","signature":"{}"}}}}}})",
        version, date, platform, url, signature);
  };
  const std::string date = "2026-12-01T00:00:00Z";
  const std::string url = "https://releases.example/desktop/vexo-desktop.tar.gz";
  const std::string signature = key.sign_base64("the artifact's bytes");

  // The result has two layers: an error when the record is unusable, otherwise a release or
  // nothing. The record carries no notes, which reads as empty text and not as a missing field.
  auto offered =
      read_release(record("0.74.0", date, kPlatform, url, signature), running, kPlatform);
  ASSERT_TRUE(offered) << offered.error();
  ASSERT_TRUE(*offered);
  EXPECT_EQ((*offered)->version.to_string(), "0.74.0");
  EXPECT_EQ((*offered)->notes, "");
  EXPECT_EQ((*offered)->url, url);
  EXPECT_EQ((*offered)->signature.trusted_comment, "timestamp:0");
  // By semantic version order 0.73.1-rc.1 comes before 0.73.1, so it is no update for the running
  // 0.73.1. None of the three is an error; there is just nothing to offer.
  for (const auto* version : {"0.73.1", "0.73.1-rc.1", "0.70.0"}) {
    auto none = read_release(record(version, date, kPlatform, url, signature), running, kPlatform);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none) << version;
  }
  // Each record has one flaw and is otherwise newer and complete, so the message names that flaw.
  // In the last one the missing date is noticed at the closing brace, which is character 20 of the
  // text.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {record("v0.74", date, kPlatform, url, signature),
       "the release record's version `v0.74` is not a semantic version"},
      {record("0.74.0", std::string(65, '1'), kPlatform, url, signature),
       "the release record's date is too long"},
      {record("0.74.0", date, "other-platform", url, signature),
       fmt::format("the release has no artifact for {}", kPlatform)},
      {record("0.74.0", date, kPlatform, "http://releases.example/x.tar.gz", signature),
       "the release's artifact address is not HTTPS"},
      {record("0.74.0", date, kPlatform, url, "not base64!"),
       "the release's signature is unusable: the signature is not base64 text"},
      {R"({"version":"0.74.0"})",
       "the release record is not valid: missing field `date` at line 1 column 20"},
  };
  for (const auto& [body, error] : refused) {
    SCOPED_TRACE(body);
    auto release = read_release(body, running, kPlatform);
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error(), error);
  }
}

// --- Settings --------------------------------------------------------------------------------

std::string plugin_entry(std::string_view endpoints, std::string_view pubkey) {
  // The endpoints are inserted as raw JSON and not as a string, so a case can give an empty list
  // or two addresses.
  return fmt::format(R"({{"endpoints":{},"pubkey":"{}","windows":{{"installMode":"passive"}}}})",
                     endpoints, pubkey);
}

TEST(UpdaterSettings, TheShippedEntryHoldsAndEveryOtherFormIsRefused) {
  auto config = context::build_app_config();
  ASSERT_TRUE(config);
  // This reads the entry from the application's own configuration, so a change to the shipped
  // endpoint or key that breaks the rules fails here and not first at an update.
  auto shipped = settings_from_configuration(config->plugins.at("updater"),
                                             SemanticVersion::parse("0.73.1").value(), "/opt/vexo",
                                             "vexo-desktop");
  ASSERT_TRUE(shipped) << shipped.error();
  EXPECT_EQ(shipped->endpoint, context::kUpdateEndpoint);
  EXPECT_FALSE(shipped->ca_file);
  ASSERT_TRUE(Updater::create(*shipped));
  // Settings made in code are held to HTTPS too: the plug-in cannot be built over plain HTTP.
  auto plain = *shipped;
  plain.endpoint = "http://127.0.0.1:9/desktop/latest.json";
  auto refused_plugin = updater_plugin(plain);
  ASSERT_FALSE(refused_plugin);
  EXPECT_EQ(refused_plugin.error(), "the update endpoint is not an HTTPS URL");

  const std::string key = MinisignKey::generate().public_key_base64();
  const std::string endpoint_rule =
      "the update endpoint must be an HTTPS URL with the path \"/desktop/latest.json\" and no "
      "port or query";
  // Cutting four characters off the key leaves 148, still a whole number of base64 groups, so it
  // is the length rule that refuses it. The 152 letters pass that rule and decode, and fail only
  // as a minisign key.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {plugin_entry(R"([])", key), "the updater needs exactly one endpoint"},
      {plugin_entry(
           R"(["https://a.example/desktop/latest.json","https://b.example/desktop/latest.json"])",
           key),
       "the updater needs exactly one endpoint"},
      {plugin_entry(R"(["http://a.example/desktop/latest.json"])", key), endpoint_rule},
      {plugin_entry(R"(["https://a.example:8443/desktop/latest.json"])", key), endpoint_rule},
      {plugin_entry(R"(["https://a.example/desktop/latest.json?channel=beta"])", key),
       endpoint_rule},
      {plugin_entry(R"(["https://a.example/desktop/other.json"])", key), endpoint_rule},
      {plugin_entry(R"(["https://a.example/desktop/latest.json"])", key.substr(4)),
       "the updater's public key must be 152 characters"},
      {plugin_entry(R"(["https://a.example/desktop/latest.json"])", std::string(152, 'A')),
       "the public key is not a minisign public key"},
      {R"({"endpoints":[]})", "missing field `pubkey` at line 1 column 16"},
  };
  for (const auto& [entry, error] : refused) {
    SCOPED_TRACE(entry);
    // The entry itself is at fault in each case, so a default version is enough for the running
    // one.
    auto settings = settings_from_configuration(entry, {}, "/opt/vexo", "vexo-desktop");
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error(), error);
  }
}

// --- Archive entries -------------------------------------------------------------------------

TEST(UpdaterArchive, EntryPathsAndLinkTargetsStayInside) {
  // Paths come back without empty and `.` parts. `./` becomes the empty path, which stands for the
  // installation itself and is allowed, while an entry with no name at all is refused.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"a/b", "a/b"}, {"./a//b/", "a/b"}, {"./", ""}, {"a/./b", "a/b"}};
  for (const auto& [path, plain] : paths) EXPECT_EQ(checked_entry_path(path).value(), plain);
  // `a/..` would end at the root and not outside it, yet it is refused like the others that
  // contain a parent step.
  for (std::string_view refused : {"", "/etc/passwd", "../x", "a/../../x", "a/.."}) {
    EXPECT_FALSE(checked_entry_path(refused)) << refused;
  }
  struct Link {
    std::string entry;
    std::string target;
    bool inside;
  };
  // A target counts from the directory that holds the link. For a/b/c that is a/b, so two parent
  // steps reach the root and `../../d` stays inside, while a third step leaves. `c/../..` comes
  // back to the root by its text and is refused all the same; what `..` means after a name depends
  // on whether that name is itself a link.
  const std::vector<Link> links = {
      {"lib/libx.so", "libx.so.1", true},
      {"bin/tool", "../lib/tool", true},
      {"a/b/c", "../../d", true},
      {"a/b/c", "../../../d", false},
      {"top", "..", false},
      {"bin/tool", "/usr/bin/tool", false},
      {"a/b", "c/../..", false},
      {"a/b", "", false},
      {"a/b", "./c", true},
  };
  for (const auto& link : links) {
    EXPECT_EQ(link_stays_inside(link.entry, link.target), link.inside)
        << link.entry << " -> " << link.target;
  }
}

// One member of a test archive, as write_archive turns it into a header and data. The defaults
// describe an empty regular file, and the helpers below set what differs.
struct Entry {
  std::string path;
  unsigned type = AE_IFREG;
  std::string content;
  unsigned perm = 0644;
  std::string link;  // the symbolic link's target, or the hard link's path
  // A hard link keeps the type of a regular file, so the type cannot tell it apart and it needs
  // this flag.
  bool hard_link = false;
  // A sparse file of this apparent size whose content ends it, after one hole.
  std::optional<std::int64_t> sparse_size;
};

Entry file(std::string path, std::string content, unsigned perm = 0644) {
  Entry entry;
  entry.path = std::move(path);
  entry.content = std::move(content);
  entry.perm = perm;
  return entry;
}
Entry directory(std::string path) {
  Entry entry;
  entry.path = std::move(path);
  entry.type = AE_IFDIR;
  entry.perm = 0755;
  return entry;
}
Entry symlink(std::string path, std::string target) {
  Entry entry;
  entry.path = std::move(path);
  entry.type = AE_IFLNK;
  entry.perm = 0777;
  entry.link = std::move(target);
  return entry;
}
// Devices and fifos have no content and no target, so the path and the type are enough.
Entry special(std::string path, unsigned type) {
  Entry entry;
  entry.path = std::move(path);
  entry.type = type;
  return entry;
}
// Example: an apparent size of 1 << 40 with the content x declares a terabyte while it supplies
// one byte.
Entry sparse(std::string path, std::int64_t apparent_size, std::string content) {
  Entry entry = file(std::move(path), std::move(content));
  entry.sparse_size = apparent_size;
  return entry;
}
// The content stays empty, because a hard link names another entry's data instead of carrying its
// own.
Entry hard_link(std::string path, std::string target) {
  Entry entry = file(std::move(path), "");
  entry.link = std::move(target);
  entry.hard_link = true;
  return entry;
}

// A gzip-compressed pax archive of the entries, written to `path`.
void write_archive(const fs::path& path, const std::vector<Entry>& entries) {
  archive* out = archive_write_new();
  archive_write_add_filter_gzip(out);
  archive_write_set_format_pax_restricted(out);
  ASSERT_EQ(archive_write_open_filename(out, path.c_str()), ARCHIVE_OK);
  // Paths and targets are written as given, with no check or clean-up, since the tests need
  // entries that an honest tool would not produce.
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    const auto content_size = static_cast<la_int64_t>(e.content.size());
    // The header declares the apparent size, which for a sparse entry is far more than the data
    // that follows.
    archive_entry_set_size(entry, e.sparse_size.value_or(content_size));
    if (e.sparse_size) {
      // Names the one stretch that holds data: it starts at the apparent size less the content's
      // length, so what lies before it is a hole.
      archive_entry_sparse_add_entry(entry, *e.sparse_size - content_size, content_size);
    }
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (e.hard_link) archive_entry_set_hardlink(entry, e.link.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    // The header has to be complete by now: type, link and device number are part of it, and the
    // data can only follow it.
    archive_write_header(out, entry);
    if (!e.content.empty()) archive_write_data(out, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and finishes the gzip stream, so the file is readable
  // only after this.
  archive_write_close(out);
  archive_write_free(out);
}

// Follows symbolic links, and a file that cannot be opened reads as empty text, so an existence
// check needs fs::exists.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, std::string_view text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary and closes at the end of this statement, so the content is on file
  // before the permissions change. These are set explicitly, which makes them independent of the
  // process's umask.
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

// Stands for the application's executable. Running it prints the version it belongs to, which
// shows which installation is in place and that its execute bit survived.
std::string executable_script(std::string_view version) {
  return fmt::format("#!/bin/sh\necho {}\n", version);
}

// Every path below `root` with its type and, for files, content: what "unchanged" compares.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    auto name = fs::relative(entry.path(), root).string();
    // Links are asked for first because is_regular_file follows them: a link to a file would
    // otherwise be recorded as that file's content. Permissions and times are not part of the
    // snapshot, so tests that care about modes check them separately.
    if (entry.is_symlink()) {
      out[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      out[name] = read_text(entry.path());
    } else {
      out[name] = "(directory)";
    }
  }
  return out;
}

// Sets up an installed 0.73.1 two levels below the temporary directory, so that whatever an update
// places beside the installation still lies inside the tree being compared.
class UpdaterInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    installation = temp.path() / "opt" / "vexo";
    write_text(installation / "vexo-desktop", executable_script("0.73.1"), fs::perms(0755));
    write_text(installation / "resources" / "old.txt", "old");
    // Taken over the whole temporary directory and not just the installation, so that a staging
    // directory left behind shows up as a difference too.
    before = snapshot(temp.path());
  }

  TempDir temp{"vexo-updater"};
  fs::path installation;
  std::map<std::string, std::string> before;
};

TEST_F(UpdaterInstall, RefusedArchivesLeaveNothingBehind) {
  // Most cases begin with this valid executable, so that a refusal has to come from the entry that
  // follows it and not from a missing executable.
  const Entry exe = file("vexo-desktop", executable_script("0.74.0"), 0755);
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string error;
  };
  // The sizes are chosen against the 4096 bytes set below. One file of 5000 is over by itself; two
  // of 2100 fit one by one, but with the 22 bytes of the script they make 4222, so the limit has
  // to count the archive's total.
  const std::vector<Case> cases = {
      {"parent path",
       {exe, file("../escaped", "x")},
       "the archive entry `../escaped` leaves its directory"},
      {"absolute path",
       {exe, file("/tmp/escaped", "x")},
       "the archive entry `/tmp/escaped` is an absolute path"},
      {"escaping link",
       {exe, symlink("etc", "../../etc")},
       "the archive entry `etc` links outside the installation"},
      {"absolute link",
       {exe, symlink("etc", "/etc")},
       "the archive entry `etc` links outside the installation"},
      {"write through a link",
       {exe, directory("sub"), symlink("alias", "sub"), file("alias/file", "x")},
       "the archive entry `alias/file` lies behind a symbolic link"},
      {"device",
       {exe, special("null", AE_IFCHR)},
       "the archive entry `null` is not a file, a directory or a symbolic link"},
      {"fifo",
       {exe, special("pipe", AE_IFIFO)},
       "the archive entry `pipe` is not a file, a directory or a symbolic link"},
      {"hard link",
       {exe, hard_link("copy", "vexo-desktop")},
       "the archive entry `copy` is a hard link"},
      {"no executable", {file("readme", "x")}, "the update holds no executable `vexo-desktop`"},
      {"executable is a link",
       {file("real", "x", 0755), symlink("vexo-desktop", "real")},
       "the update holds no executable `vexo-desktop`"},
      {"duplicate entry", {exe, exe}, "the archive entry `vexo-desktop` appears more than once"},
      // Without a check the first would stay and the second be skipped without a word.
      {"duplicate entry without data",
       {exe, file("./vexo-desktop", "")},
       "the archive entry `vexo-desktop` appears more than once"},
      {"duplicate directory",
       {exe, directory("lib"), directory("lib/")},
       "the archive entry `lib` appears more than once"},
      {"too large",
       {exe, file("big", std::string(5000, 'x'))},
       "the archive unpacks to more than 4096 bytes"},
      {"too large together",
       {exe, file("a", std::string(2100, 'x')), file("b", std::string(2100, 'x'))},
       "the archive unpacks to more than 4096 bytes"},
      // A terabyte that takes one byte in the archive.
      {"sparse entry",
       {exe, sparse("big", std::int64_t{1} << 40, "x")},
       "the archive entry `big` is a sparse file"},
  };
  const auto archive = temp.path() / "update.tar.gz";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The archive is built here and not by hand, so its compression and checksums are right and
    // unpacking gets as far as the entry in question.
    write_archive(archive, c.entries);
    UnpackLimits limits;
    limits.max_total_bytes = 4096;
    auto staged = unpack_beside(archive, installation, "vexo-desktop", limits);
    ASSERT_FALSE(staged);
    if (!c.error.empty()) {
      EXPECT_EQ(staged.error(), c.error);
    }
    // The archive was not there when `before` was taken, so it has to go before the trees are
    // compared.
    fs::remove(archive);
    EXPECT_EQ(snapshot(temp.path()), before);
  }
  write_text(archive, "not an archive at all");
  EXPECT_FALSE(unpack_beside(archive, installation, "vexo-desktop"));
  fs::remove(archive);
  EXPECT_EQ(snapshot(temp.path()), before);
}

TEST_F(UpdaterInstall, AnArchiveOfAsManyEntriesAsTheBoundUnpacksAndOneMoreDoesNot) {
  const auto archive = temp.path() / "update.tar.gz";
  const std::vector<Entry> bound = {file("vexo-desktop", executable_script("0.74.0"), 0755),
                                    directory("lib"), file("lib/a", "a")};
  UnpackLimits limits;
  // Three entries are allowed and three are present: the bound is inclusive, and the directory
  // counts like a file. The fourth entry then crosses it.
  limits.max_entries = bound.size();
  write_archive(archive, bound);
  auto staged = unpack_beside(archive, installation, "vexo-desktop", limits);
  ASSERT_TRUE(staged) << staged.error();
  // The accepted archive leaves its staged tree for the caller, who has to remove it here for the
  // last comparison to hold.
  fs::remove_all(*staged);
  auto over = bound;
  over.push_back(file("lib/b", "b"));
  write_archive(archive, over);
  staged = unpack_beside(archive, installation, "vexo-desktop", limits);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), "the archive holds more than 3 entries");
  fs::remove(archive);
  EXPECT_EQ(snapshot(temp.path()), before);
}

// A plain ustar header of a regular file: what an archive that declares more than it holds
// begins with. The size field is octal, so sizes below 8 GiB fit.
std::string ustar_header(std::string_view name, std::uint64_t size) {
  std::string header(512, '\0');
  // Replaces as many characters as it puts in, so the header keeps its 512 bytes and the fields
  // keep their offsets.
  auto put = [&](std::size_t at, std::string_view text) { header.replace(at, text.size(), text); };
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  // Eleven octal digits hold sizes up to 8^11 - 1, one byte less than 8 GiB. The 5 GiB used below
  // are 5 * 8^10 and come out as 50000000000.
  put(124, fmt::format("{:011o}", size));
  put(136, "00000000000");
  put(156, "0");
  put(257, "ustar");  // then a NUL, which the header already holds
  put(263, "00");
  // The checksum is defined over the header with its own field filled with eight spaces, so they
  // have to be in place before the sum is taken and are overwritten after it.
  put(148, "        ");
  unsigned sum = 0;
  for (char c : header) sum += static_cast<unsigned char>(c);
  // Six octal digits are always enough: 512 bytes of at most 255 sum to 130,560, below 8^6 =
  // 262,144. A NUL and a space complete the field.
  put(148, fmt::format("{:06o}", sum));
  header[154] = '\0';
  header[155] = ' ';
  return header;
}

TEST_F(UpdaterInstall, AFileLargerThanTheLimitIsRefusedBeforeAnyOfItIsWritten) {
  // The archive ends after the header of a 5 GiB file: the refusal comes from the declared
  // size, before any data is asked for, and not from the missing data.
  const auto archive = temp.path() / "update.tar";
  write_text(archive, ustar_header("vexo-desktop", 5ULL << 30));
  // No limits are passed, so this also pins the default total of 4 GiB (4294967296 bytes), which
  // the declared 5 GiB exceed.
  auto staged = unpack_beside(archive, installation, "vexo-desktop");
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), "the archive unpacks to more than 4294967296 bytes");
  fs::remove(archive);
  EXPECT_EQ(snapshot(temp.path()), before);
}

TEST_F(UpdaterInstall, AnUnpackedUpdateIsSwappedInAndThePreviousKeptUntilTheNextStart) {
  const auto archive = temp.path() / "update.tar.gz";
  // The entry `./` is the installation itself and has to be accepted. The modes 04755 and 0666 are
  // there to be reduced to 0755 and 0644 by the checks below.
  write_archive(archive, {directory("./"), file("vexo-desktop", executable_script("0.74.0"), 04755),
                          file("resources/new.txt", "new", 0666),
                          symlink("resources/current.txt", "new.txt")});
  auto staged = unpack_beside(archive, installation, "vexo-desktop");
  ASSERT_TRUE(staged) << staged.error();
  // The staged tree sits next to the installation, in the same parent directory, so putting it in
  // place need not copy across file systems.
  EXPECT_EQ(staged->parent_path(), installation.parent_path());
  ASSERT_TRUE(swap_in(*staged, installation));

  EXPECT_FALSE(fs::exists(*staged));
  // Read through the relative link, which has to resolve inside the new installation after the
  // move.
  EXPECT_EQ(read_text(installation / "resources" / "current.txt"), "new");
  EXPECT_FALSE(fs::exists(installation / "resources" / "old.txt"));
  // No set-id bit and nothing writable by others survives from the archive.
  EXPECT_EQ(fs::status(installation / "vexo-desktop").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(installation / "resources" / "new.txt").permissions(), fs::perms(0644));
  EXPECT_EQ(read_text(previous_installation(installation) / "resources" / "old.txt"), "old");

  // Removes the previous installation, which was the way back until then, and leaves the current
  // one in place.
  remove_update_leftovers(installation);
  EXPECT_FALSE(fs::exists(previous_installation(installation)));
  EXPECT_TRUE(fs::exists(installation / "vexo-desktop"));
}

// --- Against the stand-in release server -----------------------------------------------------

// The installed executable's output: it is run, not read.
std::string run_installed(const fs::path& executable) {
  // Failures come back as text in parentheses, which equals no version, so the caller's comparison
  // fails and prints the reason.
  Command command(executable.string());
  command.stdout_mode = Stdio::Pipe;
  auto child = spawn(command);
  if (!child) return "(cannot start: " + child.error() + ")";
  LineReader reader(std::move(child->stdout_pipe), 256);
  auto line = reader.next_line();
  (void)child->wait();
  return line.value_or("(no output)");
}

class ReleaseServer {
 public:
  ReleaseServer(const fs::path& dir, const MinisignKey& key, const fs::path& artifact,
                std::string_view version, std::string_view fault) {
    // The server signs the artifact itself, so it gets the private key as a file, readable by the
    // owner only.
    write_text(dir / "signing.pem", key.pem(), fs::perms(0600));
    Command command(test_support::release_server().string());
    command.args = {"--cert",        certificates_.certificate_file(),
                    "--cert-key",    certificates_.key_file(),
                    "--artifact",    artifact.string(),
                    "--signing-key", (dir / "signing.pem").string(),
                    "--key-id",      key.id_hex(),
                    "--version",     std::string(version),
                    "--platform",    std::string(kPlatform),
                    "--fault",       std::string(fault)};
    command.stdout_mode = Stdio::Pipe;
    auto child = spawn(command);
    // A constructor can neither return an error nor use ASSERT, so it throws; googletest reports
    // the exception as a failure of the test.
    if (!child) throw std::runtime_error(child.error());
    child_ = std::move(*child);
    LineReader reader(std::move(child_.stdout_pipe), 256);
    // The wait is bounded, so a server that starts but prints nothing fails the test instead of
    // hanging it.
    auto line = reader.next_line_until(SteadyClock::now() + 10s);
    if (!line || !*line) throw std::runtime_error("the release server did not start");
    origin_ = **line;
  }
  ~ReleaseServer() { (void)child_.terminate(2s); }

  std::string endpoint() const { return origin_ + std::string(kEndpointPath); }
  std::string ca_file() const { return certificates_.ca_file(); }

 private:
  // Declared before the child, so it is destroyed after it: the certificate files outlast the
  // process that was started with them.
  test_support::TestCertificates certificates_;
  Child child_;
  std::string origin_;
};

// Adds a signed release and a private download directory to the installed 0.73.1. The environment
// variable TMPDIR is changed for the whole process, so TearDown has to put it back for the tests
// that follow.
class UpdaterEndToEnd : public UpdaterInstall {
 protected:
  void SetUp() override {
    // Downloads go to their private directories below this one, so that none stays unseen.
    downloads = temp.path() / "tmp";
    fs::create_directories(downloads);
    // The value is copied into a string at once, because the pointer from getenv may no longer be
    // valid after the setenv below.
    saved_tmpdir = getenv("TMPDIR") ? std::optional<std::string>(getenv("TMPDIR")) : std::nullopt;
    setenv("TMPDIR", downloads.c_str(), 1);
    artifact = temp.path() / "release" / "vexo-desktop.tar.gz";
    fs::create_directories(artifact.parent_path());
    // The 300,000 equal bytes compress to far less, so the download sizes checked later are those
    // of the archive and not of its content.
    write_archive(artifact, {file("vexo-desktop", executable_script("0.74.0"), 0755),
                             file("resources/new.txt", std::string(300'000, 'n'))});
    // Called last, so that the snapshot it takes already contains the artifact and the download
    // directory.
    UpdaterInstall::SetUp();
  }
  // A variable that was not set before is removed again, since an empty TMPDIR is not the same as
  // none.
  void TearDown() override {
    if (saved_tmpdir) {
      setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  UpdaterSettings settings_for(const ReleaseServer& server) const {
    UpdaterSettings settings;
    settings.endpoint = server.endpoint();
    settings.pubkey = key.public_key_base64();
    settings.current_version = SemanticVersion::parse("0.73.1").value();
    settings.installation_dir = installation;
    settings.executable_name = "vexo-desktop";
    // 8 << 20 is 8388608, the number the `oversize` case expects in its message.
    settings.max_artifact_bytes = 8 << 20;
    settings.ca_file = server.ca_file();
    return settings;
  }

  // The snapshot of the installation's parent taken before the update.
  std::map<std::string, std::string> installed_before() const {
    std::map<std::string, std::string> out;
    for (const auto& [path, content] : before) {
      // Snapshot names are relative to their root, so `opt/vexo/vexo-desktop` has to become
      // `vexo/vexo-desktop` to match a snapshot of the installation's parent. The entry `opt`
      // itself lacks the slash and drops out, as a snapshot does not list its own root.
      if (path.starts_with("opt/")) out[path.substr(4)] = content;
    }
    return out;
  }

  bool download_left() const {
    // Looks directly below the test's own TMPDIR, so downloads of other processes cannot be
    // mistaken for this one's.
    for (const auto& entry : fs::directory_iterator(downloads)) {
      if (entry.path().filename().string().starts_with("vexo-update-")) return true;
    }
    return false;
  }

  // The server signs with this key and the settings trust its public half, so a release is genuine
  // unless a fault says otherwise.
  MinisignKey key = MinisignKey::generate();
  fs::path downloads;
  fs::path artifact;
  std::optional<std::string> saved_tmpdir;
};

TEST_F(UpdaterEndToEnd, ASignedUpdateIsDownloadedInstalledAndStarts) {
  ReleaseServer server(temp.path(), key, artifact, "0.74.0", "");
  auto updater = Updater::create(settings_for(server));
  ASSERT_TRUE(updater) << updater.error();
  auto release = updater->check();
  ASSERT_TRUE(release) << release.error();
  ASSERT_TRUE(*release);
  EXPECT_EQ((*release)->version.to_string(), "0.74.0");
  EXPECT_EQ((*release)->notes, "Stand-in release 0.74.0");

  std::vector<DownloadProgress> progress;
  auto downloaded =
      updater->download(**release, [&](const DownloadProgress& p) { progress.push_back(p); });
  ASSERT_TRUE(downloaded) << downloaded.error();
  ASSERT_FALSE(progress.empty());
  // The last report has to cover the whole artifact, with the total known to be the same size.
  EXPECT_EQ(progress.back().downloaded, fs::file_size(artifact));
  EXPECT_EQ(progress.back().total, fs::file_size(artifact));
  EXPECT_EQ((fs::status(downloaded->file().parent_path()).permissions() & fs::perms::all),
            fs::perms::owner_all);

  // Installing does not use up the artifact: the object still owns its file, which goes only when
  // the object is replaced below.
  ASSERT_TRUE(updater->install(*downloaded));
  EXPECT_EQ(run_installed(installation / "vexo-desktop"), "0.74.0");
  // The former version is still complete and can run, since it is only removed by
  // remove_update_leftovers.
  EXPECT_EQ(run_installed(previous_installation(installation) / "vexo-desktop"), "0.73.1");

  *downloaded = DownloadedArtifact({});
  EXPECT_FALSE(download_left());
}

TEST_F(UpdaterEndToEnd, EveryFaultIsRefusedWithNothingChangedOnDisk) {
  struct Case {
    std::string fault;
    std::string version;
    std::string error;  // of check when check fails, else of download; empty: no update
  };
  // The faults strike at different stages: `redirect` and `not-json` fail the check,
  // `artifact-redirect` and the remaining ones the download. `other-key` ends in a mismatch with
  // the file and not in a wrong key id, so the signature has to be computed and not just its id
  // compared. Redirects are refused with their status and not followed.
  const std::vector<Case> cases = {
      {"bad-signature", "0.74.0", "the update is refused: the signature does not match the file"},
      {"other-key", "0.74.0", "the update is refused: the signature does not match the file"},
      {"truncated", "0.74.0", "the update download broke off"},
      {"oversize", "0.74.0", "the update is larger than 8388608 bytes"},
      {"redirect", "0.74.0", "the update endpoint answered with status 302"},
      {"artifact-redirect", "0.74.0", "the update's address answered with status 302"},
      {"not-json", "0.74.0", "the release record is not valid: expected value at line 1 column 1"},
      {"", "0.73.1", ""},
      {"", "0.70.0", ""},
      {"", "0.74.0-beta.1", "(installs)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault + " " + c.version);
    // A server is started for each row, because its version and its fault are fixed on its command
    // line.
    ReleaseServer server(temp.path(), key, artifact, c.version, c.fault);
    auto updater = Updater::create(settings_for(server));
    ASSERT_TRUE(updater);
    auto release = updater->check();
    if (!release) {
      EXPECT_EQ(release.error(), c.error);
    } else if (!*release) {
      // No release is right only for the rows with an empty error: the same version and an older
      // one.
      EXPECT_EQ(c.error, "");
    } else {
      // An empty progress callback is allowed; a caller that shows no progress need not supply
      // one.
      auto downloaded = updater->download(**release, {});
      if (c.error == "(installs)") {
        // A pre-release of the next version is newer: the control case of this table.
        EXPECT_TRUE(downloaded);
        // This row ends with a verified download and never calls install, so the installation is
        // still the old one here as well.
        continue;
      }
      ASSERT_FALSE(downloaded);
      EXPECT_TRUE(downloaded.error().starts_with(c.error)) << downloaded.error();
    }
    // Compares the installation's parent and not the whole temporary directory, where the server's
    // key file has appeared since the first snapshot.
    EXPECT_EQ(snapshot(installation.parent_path()), installed_before());
    EXPECT_FALSE(download_left());
  }
}

// --- Through the shell ----------------------------------------------------------------------

struct Answer {
  bool resolved = false;
  std::string json;
};

// The shell's loop on a thread of its own, ended with the test.
struct RunningApp {
  // The loop starts with this object, so whatever has to be registered with the app beforehand
  // must be done before it is built.
  explicit RunningApp(shell::App& app) : app(app), thread([&app] { app.run(); }) {}
  ~RunningApp() {
    // The exit has to come before the join, which would otherwise wait for a loop that nobody
    // ends.
    app.exit(0);
    thread.join();
  }
  shell::App& app;
  std::thread thread;
};

TEST_F(UpdaterEndToEnd, ThePageChecksDownloadsAndInstallsThroughThePlugin) {
  ReleaseServer server(temp.path(), key, artifact, "0.74.0", "");
  auto plugin = updater_plugin(settings_for(server));
  ASSERT_TRUE(plugin) << plugin.error();

  auto backend = std::make_unique<shell::HeadlessBackend>();
  // The builder takes the backend over, so this plain pointer is kept for the test's questions and
  // holds only while the app lives.
  auto* headless = backend.get();
  auto context = context::build_application_context({});
  ASSERT_TRUE(context);
  shell::App::Builder builder;
  builder.backend = std::move(backend);
  builder.context = std::move(*context).into_shell_context();
  builder.modules.emplace(kUpdaterModule, std::move(*plugin));
  auto app = shell::App::build(std::move(builder));
  // The window registry is shared between the test and the app, so that windows the test allocates
  // count when the plug-in decides whether it may install.
  auto windows = std::make_shared<DesktopWindows>();
  app.manage(windows);
  // Declared after the app and so destroyed before it: the loop has ended by the time the app
  // goes.
  RunningApp running(app);
  ASSERT_TRUE(headless->wait_until([](const auto& b) { return b.running(); }));
  // The first allocation has to yield the label `main`, because the window created below and the
  // calls made later use that name.
  ASSERT_EQ(windows->allocate()->label, "main");
  shell::WindowOptions main_window;
  main_window.label = "main";
  // Windows are created on the loop's own thread. The inner ASSERT leaves only the lambda, so it
  // records a failure without ending the test there.
  ASSERT_TRUE(headless->on_main([&] { ASSERT_TRUE(app.create_window(main_window)); }));

  auto invoke = [&](std::string command) {
    // The responder may be called on another thread, and even after the wait below has given up,
    // so it shares ownership of the promise instead of referring to this frame.
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    shell::IpcCall call;
    call.command = "plugin:updater|" + command;
    call.arguments = json::parse("{}").value();
    call.window_label = call.webview_label = "main";
    call.origin = shell::PageOrigin::local_page();
    call.responder = std::make_shared<shell::Responder>([answer](bool ok, std::string json) {
      answer->set_value({ok, std::move(json)});
    });
    app.handle_ipc(std::move(call));
    // A call that never answers becomes an unresolved one with a text that is not JSON, so the
    // test fails with a reason and does not hang.
    if (future.wait_for(30s) != std::future_status::ready) return Answer{false, "(no answer)"};
    return future.get();
  };

  // Nothing has been downloaded yet, so install has to refuse by itself and not rely on the page
  // calling in the right order.
  auto early = invoke("install");
  EXPECT_FALSE(early.resolved);
  EXPECT_EQ(early.json, json::write_compact(json::Value(kNothingDownloadedText)));

  auto checked = invoke("check");
  ASSERT_TRUE(checked.resolved) << checked.json;
  EXPECT_EQ(
      checked.json,
      R"({"currentVersion":"0.73.1","date":"2026-12-01T00:00:00Z","notes":"Stand-in release 0.74.0","version":"0.74.0"})");

  // The page gets null and no file path: the plug-in keeps the download for the later install
  // call.
  auto downloaded = invoke("download");
  ASSERT_TRUE(downloaded.resolved) << downloaded.json;
  EXPECT_EQ(downloaded.json, "null");
  const auto size = fs::file_size(artifact);
  const auto last_progress = fmt::format(R"({{"downloaded":{},"total":{}}})", size, size);
  // Progress events reach the window through the loop and may arrive after the answer, so the test
  // waits for the last one, which has to report the full size.
  EXPECT_TRUE(headless->wait_until([&](const shell::HeadlessBackend& b) {
    auto events = b.window_state("main")->events;
    return !events.empty() && events.back() == std::pair<std::string, std::string>(
                                                   kDownloadProgressEvent, last_progress);
  }));

  // The gate refuses while another window is open; the download stays for another try.
  auto other = windows->allocate();
  ASSERT_TRUE(other);
  auto gated = invoke("install");
  EXPECT_FALSE(gated.resolved);
  EXPECT_EQ(gated.json, json::write_compact(json::Value(kCloseOtherWindowsText)));
  EXPECT_EQ(snapshot(installation.parent_path()), installed_before());
  (void)windows->remove(other->label);

  // No new download comes before this call, so its success shows that the refused attempt kept the
  // first one.
  auto installed = invoke("install");
  ASSERT_TRUE(installed.resolved) << installed.json;
  EXPECT_EQ(run_installed(installation / "vexo-desktop"), "0.74.0");
  // The gate stays taken until the restart finishes the update.
  auto another = windows->allocate();
  ASSERT_FALSE(another);
  EXPECT_EQ(another.error(), kUpdateInProgressText);

  // With an update installed and waiting for its restart, the combined command is refused too.
  // Only the refusal is checked, not its text.
  auto refused = invoke("download_and_install");
  EXPECT_FALSE(refused.resolved);
}

}  // namespace
}  // namespace vexo::desktop::updater
