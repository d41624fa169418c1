/*
 * Prepares template submissions from real folders on disk and checks the signed release, the
 * publication objects and the errors. TemplateFolder writes files together with a manifest that
 * matches them; a test then damages the folder, the root path or the key and calls
 * prepare_template_submission. A generated key is used to check the signature itself, a fixed one
 * to compare exact results between runs. The expected errors also show the order of work: manifest
 * rules, then file contents, then the key. The last test calls the lower-level file functions
 * directly.
 */
#include "vexo/ns_templates/registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "vexo/foundation/ed25519.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/ns_templates/rules.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::ns_templates {
namespace {

namespace fs = std::filesystem;

// The secret key of the first test vector of RFC 8032, section 7.1.
constexpr std::string_view kRfc8032Seed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// Ed25519 signing is deterministic, so a fixed seed gives the same signature for the same claim,
// and with it the same release JSON and digests on every run.
std::string rfc8032_key_pem() {
  auto seed = hex_decode(kRfc8032Seed);
  return ed25519::PrivateKey::from_seed(*seed)->to_pem();
}

// Existing content is replaced. The stream is a temporary, so it is closed at the end of the
// statement and the bytes can be read back right after the call.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Size and digest come from the same content, so the entry matches the file as long as exactly
// this content is written to disk.
TemplateFile entry(std::string path, std::string_view content) {
  return {std::move(path), sha256_digest(content), content.size()};
}

// A template folder: its manifest lists `files`, whose contents are written beside it.
struct TemplateFolder {
  test_support::TempDir dir{"vexo-template"};
  TemplateManifest manifest;

  // Files are added in byte order because add() does not sort and the manifest rules demand it.
  // README.md and docs/copy.md have equal content so that they share one digest. Protocol /1 is
  // used, which takes no metadata.
  TemplateFolder() {
    manifest.protocol = std::string(kManifestProtocolV1);
    manifest.coordinate = "template:acme/starter@1.2.3";
    add("README.md", "# Starter\n");
    add("docs/copy.md", "# Starter\n");
    add("src/main.typ", "= Hello\n");
    save();
  }
  // Updates the file on disk and the manifest in memory, but not the manifest file. Call save()
  // after the last change, or the folder still holds the older manifest.
  void add(const std::string& path, std::string_view content) {
    manifest.files.push_back(entry(path, content));
    write_file(dir.path() / path, content);
  }
  void save() const { write_file(dir.path() / kManifestFileName, manifest.to_json() + "\n"); }
  fs::path operator/(std::string_view path) const { return dir.path() / path; }
};

// Gives "ok" on success, so a submission that should have failed shows up as a plain text mismatch
// and error() is not asked for on a good result.
std::string failure_of(const TemplateResult<PreparedTemplateSubmission>& prepared) {
  return prepared ? std::string("ok") : prepared.error().text();
}

TEST(TemplateRelease, SignsAndVerifiesWithAGeneratedKey) {
  TemplateFolder folder;
  const auto key = ed25519::PrivateKey::generate();
  auto prepared = prepare_template_submission(folder.dir.string(), key->to_pem());
  ASSERT_TRUE(prepared) << prepared.error().text();

  const auto& release = prepared->release;
  auto public_key = ed25519::PublicKey::from_pem(release.signer.public_key_pem);
  ASSERT_TRUE(public_key);
  EXPECT_EQ(public_key->bytes(), key->public_key().bytes());
  const auto input = release_signature_input(release.claim);
  const auto claim_json = json::to_compact(release.claim);
  // The signed input is 42 bytes longer than the compact claim. The zero byte at index 33 has 33
  // bytes before it, which leaves 8 of the extra bytes: 33 + 1 + 8 = 42.
  EXPECT_EQ(input.size(), claim_json.size() + 42);
  EXPECT_EQ(input[33], std::byte{0});
  auto signature = base64_decode(release.signature_base64);
  ASSERT_TRUE(signature);
  // An Ed25519 signature has 64 bytes, and padded base64 turns each started group of 3 into 4
  // characters: 22 groups give 88.
  EXPECT_EQ(release.signature_base64.size(), 88u);
  EXPECT_TRUE(public_key->verify(input, *signature));
  auto tampered = release.claim;
  // Raising one file size by a single byte is enough to break the signature, which shows that the
  // file entries are covered and not just the coordinate.
  tampered.files[0].size += 1;
  EXPECT_FALSE(public_key->verify(release_signature_input(tampered), *signature));

  EXPECT_TRUE(prepared->release_json.starts_with(
      R"({"claim":{"protocol":"vexo-template-release/1","coordinate":"template:acme/starter@1.2.3","manifestDigest":")"));
  EXPECT_NE(prepared->release_json.find(R"(},"signer":{"algorithm":"ed25519","keyId":")"),
            std::string::npos);
  // The document ends with a string value and the closing brace, without a newline. Its bytes are
  // hashed as an object, so even added whitespace would change the release digest.
  EXPECT_TRUE(prepared->release_json.ends_with("\"}"));
  EXPECT_EQ(json::read_document<TemplateReleaseEnvelope>(prepared->release_json), release);
  EXPECT_TRUE(release.signer.public_key_pem.ends_with("-----END PUBLIC KEY-----\n"));
  EXPECT_EQ(prepared->descriptor.publisher_key_id, release.signer.key_id);
  // The key id is the hash of the raw public key bytes, not of the PEM text, so line breaks in the
  // PEM have no influence on it.
  EXPECT_EQ(release.signer.key_id, sha256_digest(ByteView(key->public_key().bytes())));
}

TEST(TemplateRelease, ObjectsShareEqualContentAndRepeatExactly) {
  TemplateFolder folder;
  const auto pem = rfc8032_key_pem();
  auto first = prepare_template_submission(folder.dir.string(), pem);
  auto second = prepare_template_submission(folder.dir.string(), pem);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second);
  EXPECT_EQ(first->release_json, second->release_json);
  EXPECT_EQ(first->descriptor, second->descriptor);

  const auto& objects = first->descriptor.objects;
  // One release, one manifest and three files. The list keeps an object per path even where two
  // paths have the same content.
  ASSERT_EQ(objects.size(), 5u);
  EXPECT_EQ(objects[0].role, TemplatePublicationObjectRole::Release);
  EXPECT_EQ(objects[0].digest, first->descriptor.release_digest);
  EXPECT_EQ(objects[0].size, first->release_json.size());
  EXPECT_EQ(objects[1].digest, sha256_digest(first->manifest_json));
  EXPECT_EQ(objects[2].digest, objects[3].digest);  // README.md and docs/copy.md

  const auto by_digest = first->objects_by_digest();
  // Five objects but four digests, since the two equal files fall together in the map.
  EXPECT_EQ(by_digest.size(), 4u);
  // Addresses are compared, not contents: the shared entry must point to the buffer already held
  // by the first file.
  EXPECT_EQ(by_digest.at(objects[2].digest).get(), first->files[0].bytes.get());
  EXPECT_EQ(as_text(*by_digest.at(first->descriptor.release_digest)), first->release_json);

  // The fixed key makes the whole submission a golden value.
  EXPECT_EQ(hex_encode(ByteView(
                ed25519::PublicKey::from_pem(first->release.signer.public_key_pem)->bytes())),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The descriptor lists the digest and size of every object, so any changed byte in the release
  // JSON, the manifest JSON or the sample files gives another value here.
  auto request = first->descriptor.request_digest();
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, "sha256:bc1f45ad3428df85738c5c73bb8628c7c9f2ae66fd6ff1f414ec40cff3b94d35");
}

TEST(TemplateRelease, WalkRefusesLinksSpecialAndOversizeFiles) {
  const auto pem = rfc8032_key_pem();
  const std::string opened = "invalid template data: template file could not be opened safely";
  // The wording depends on where the walk stops, not on the cause. A missing folder gives this
  // text just as a linked one does, and a missing file gives the same text as a linked file.
  const std::string traverses = "invalid template data: template path traverses a symlink";
  const std::string not_regular =
      "invalid template data: template input must be a non-empty "
      "regular file no larger than 67108864 bytes";
  const struct {
    std::string name;
    std::function<void(TemplateFolder&)> change;
    std::string message;
  } cases[] = {
      {"file is a link",
       [](auto& f) {
         // The link leads to a file with the very same content, so size and digest would match if
         // it were followed. Only the refusal of links can make this case fail.
         fs::remove(f / "README.md");
         fs::create_symlink(f / "docs/copy.md", f / "README.md");
       },
       opened},
      {"folder is a link",
       [](auto& f) {
         // The files stay reachable through the link under their listed paths, so the refusal is
         // about the folder link alone.
         fs::rename(f / "src", f / "real");
         fs::create_directory_symlink(f / "real", f / "src");
       },
       traverses},
      {"missing folder", [](auto& f) { fs::remove_all(f / "src"); }, traverses},
      {"missing file", [](auto& f) { fs::remove(f / "README.md"); }, opened},
      {"fifo",
       [](auto& f) {
         fs::remove(f / "README.md");
         // Opening a FIFO for reading normally waits for a writer, and none exists here. The case
         // therefore also shows that the open does not block; if it did, the test would hang.
         ASSERT_EQ(::mkfifo((f / "README.md").c_str(), 0600), 0);
       },
       not_regular},
      {"folder in place of a file",
       [](auto& f) {
         fs::remove(f / "README.md");
         fs::create_directory(f / "README.md");
       },
       not_regular},
      {"empty file",
       [](auto& f) {
         // Declaring size 0 makes the manifest's own rule fail. The next case leaves the manifest
         // as it is and empties just the file, so there the error comes from reading it.
         f.manifest.files[0].size = 0;
         f.save();
         write_file(f / "README.md", "");
       },
       "invalid template data: template file size must be between 1 and 67108864 bytes"},
      {"empty file listed as one byte", [](auto& f) { write_file(f / "README.md", ""); },
       not_regular},
      {"changed content", [](auto& f) { write_file(f / "README.md", "# Starter!\n"); },
       "invalid template data: template file README.md does not match its manifest size and "
       "digest"},
      {"oversize manifest",
       [](auto& f) {
         // Trailing spaces are harmless in JSON, so the size is the only thing wrong: the padding
         // alone is 1048576 bytes and the text before it takes the file over the limit.
         write_file(f / kManifestFileName, f.manifest.to_json() + std::string(1'048'576, ' '));
       },
       "invalid template data: template input must be a non-empty regular file no larger than "
       "1048576 bytes"},
      {"manifest is not JSON", [](auto& f) { write_file(f / kManifestFileName, "{"); },
       "invalid template data: parse vexo-template.json: "},
      {"case collision",
       [](auto& f) {
         // No Readme.md is written to disk. The expected error is the collision and not a failed
         // open, so the manifest rules run before that file is looked for.
         f.manifest.files.insert(f.manifest.files.begin(), entry("Readme.md", "x"));
         std::sort(f.manifest.files.begin(), f.manifest.files.end(),
                   [](auto& a, auto& b) { return a.path < b.path; });
         f.save();
       },
       "invalid template data: template file paths collide under ASCII case folding"},
      {"declared sizes above the bound",
       [](auto& f) {
         f.manifest.files.clear();
         for (char c : {'1', '2', '3', '4'}) {
           // Four files at the maximum add up to 268435456 bytes, which the manifest rules still
           // accept, but the release and manifest objects need room too. The files do not exist,
           // so the refusal must come from the declared sizes before any of them is opened.
           f.manifest.files.push_back(
               {std::string(1, c), "sha256:" + std::string(64, c), kTemplateFileMaxBytes});
         }
         f.save();
       },
       "invalid template data: template graph cannot fit within 268435456 bytes including "
       "control objects"},
  };
  for (const auto& c : cases) {
    TemplateFolder folder;
    c.change(folder);
    const auto failure = failure_of(prepare_template_submission(folder.dir.string(), pem));
    // Just the start is compared, because the JSON case continues with the parser's own message.
    EXPECT_TRUE(failure.starts_with(c.message)) << c.name << ": " << failure;
  }
}

TEST(TemplateRelease, RootAndKeyFailures) {
  TemplateFolder folder;
  test_support::TempDir links("vexo-links");
  // Given as the root itself, the link is refused. With "/." appended, the last component is no
  // longer the link, and the same folder is accepted.
  fs::create_directory_symlink(folder.dir.path(), links.path() / "root");
  EXPECT_EQ(
      failure_of(prepare_template_submission((links.path() / "root").string(), rfc8032_key_pem())),
      "template I/O failed: template root could not be opened safely");
  // A link above the root is followed.
  EXPECT_TRUE(
      prepare_template_submission((links.path() / "root" / ".").string(), rfc8032_key_pem()));
  // The key is decoded only after every file has been read and matched.
  EXPECT_TRUE(failure_of(prepare_template_submission(folder.dir.string(), "not a key"))
                  .starts_with("invalid template data: invalid Ed25519 PKCS#8 private key: "));
  // Now the file and the key are both wrong, and the file's error is the one reported.
  write_file(folder / "README.md", "changed");
  EXPECT_TRUE(failure_of(prepare_template_submission(folder.dir.string(), "not a key"))
                  .ends_with("does not match its manifest size and digest"));
}

TEST(TemplateRelease, SafeReadRefusesUnnormalizedPaths) {
  TemplateFolder folder;
  const auto root = folder.dir.string();
  // Refusal depends on the spelling, not on the target: "src/../README.md" would lead back to an
  // existing file inside the root. The limit of 100 exceeds the size of the sample files, so it
  // plays no part.
  for (std::string_view path : {"/README.md", "./README.md", "src/../README.md", ".."}) {
    auto read = read_regular_file_without_symlinks(root, path, 100);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error().text(), "invalid template data: template file path is not normalized");
  }
  EXPECT_EQ(read_regular_file_without_symlinks(root, "", 100).error().text(),
            "invalid template data: template file path is empty");
  // A dot between two names is accepted, although a leading one is refused above.
  EXPECT_TRUE(read_regular_file_without_symlinks(root, "src/./main.typ", 100));
  // README.md has 10 bytes, so a limit of 5 refuses it, and the text shows the limit given by the
  // caller.
  EXPECT_EQ(read_regular_file_without_symlinks(root, "README.md", 5).error().text(),
            "invalid template data: template input must be a non-empty regular file no larger "
            "than 5 bytes");
  // The explicit length 3 keeps the NUL inside the view. A C call would stop there and open "a"
  // instead, so the name must be refused beforehand. dup() supplies a separate descriptor, which
  // leaves stdin itself open whatever the wrapper does with its own.
  auto nul =
      openat_nofollow(files::Fd(::dup(STDIN_FILENO)), std::string_view("a\0b", 3), false, true);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "template path component contains NUL");
}

}  // namespace
}  // namespace vexo::ns_templates
