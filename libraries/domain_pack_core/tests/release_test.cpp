/*
 * Builds small Solutions in a temporary folder, has them prepared and signed for publication, and
 * compares the results with fixed expected values. A folder goes through
 * `prepare_domain_pack_submission` with a constant key and comes back as a release, its JSON text
 * and a publication descriptor. The descriptor tests skip the disk: they start from
 * `valid_descriptor`, change it, and check the error text or the request digest. A change to the
 * signed bytes, to member order or to a message therefore shows up as a failed literal comparison.
 */
#include "vexo/domain_pack_core/release.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/ed25519.hpp"
#include "vexo/foundation/encoding.hpp"
#include "vexo/test_support/temp_dir.hpp"

namespace vexo::domain_pack {
namespace {

namespace fs = std::filesystem;
using Role = DomainPackPublicationObjectRole;

// The secret key of the first test vector of RFC 8032, section 7.1.
std::string rfc8032_key_pem() {
  // The seed is fixed because Ed25519 derives both the key pair and its signatures without
  // randomness, so the tests can compare the key id and the signature with literals.
  auto seed = hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  return ed25519::PrivateKey::from_seed(*seed)->to_pem();
}

using Modules = std::vector<std::pair<std::string, std::string>>;

// A generation 1 Solution whose modules are the given files.
struct SolutionOnDisk {
  test_support::TempDir dir{"vexo-solution"};

  // Hashes and writes the same `content`, so each digest in the manifest matches its file. Paths
  // enter the JSON unescaped and therefore must hold no quote or backslash.
  explicit SolutionOnDisk(const Modules& modules) {
    std::string entries;
    for (const auto& [path, content] : modules) {
      // The comma goes before every entry but the first; with no modules the manifest gets
      // `"modules":[]`.
      if (!entries.empty()) entries += ",";
      entries += fmt::format(R"({{"path":"{}","sha256":"{}"}})", path, sha256_hex(content));
      write(path, content);
    }
    write(
        "vexo-domain-pack.json",
        fmt::format(R"({{"schemaVersion":1,"kind":"vexo.domain-pack.v1","id":"claims",)"
                    R"("version":"1.0.0","purpose":{{"id":"claims","label":"","description":""}},)"
                    R"("modules":[{}]}})",
                    entries));
  }
  // Creates the parent first, since `modules/` does not exist when its first file is written.
  // Binary mode keeps the bytes equal to those hashed, and the temporary stream closes at the end
  // of the statement, so the file is complete before anything reads it.
  void write(const std::string& relative, std::string_view content) const {
    auto path = dir.path() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
};

// Both modules hold the same bytes, which brings out the difference between objects listed by path
// and objects grouped by digest.
TEST(SolutionRelease, SignsVerifiesAndRepeatsExactly) {
  SolutionOnDisk folder(Modules{{"modules/a.wasm", "same"}, {"modules/b.wasm", "same"}});
  const auto pem = rfc8032_key_pem();
  auto prepared = prepare_domain_pack_submission(folder.dir.string(), "acme", pem);
  ASSERT_TRUE(prepared) << prepared.error().message();
  const auto& release = prepared->release;
  // The key id is the SHA-256 of the 32 raw public key bytes, not of the PEM text. The hex is the
  // public key of the same RFC test vector.
  EXPECT_EQ(
      release.signer.key_id,
      sha256_hex(*hex_decode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")));
  auto key = ed25519::PublicKey::from_pem(release.signer.public_key_pem);
  ASSERT_TRUE(key);
  auto signature = base64_decode(release.signature_base64);
  EXPECT_TRUE(key->verify(release_signature_input(release.claim), *signature));
  // A signature has 64 bytes, which is 21 groups of three and one byte over, so Base64 needs 22 *
  // 4 = 88 characters and ends in two padding signs.
  EXPECT_TRUE(release.signature_base64.ends_with("=="));
  EXPECT_EQ(release.signature_base64.size(), 88u);
  // The signature was computed outside the project: the tag "vexo:domain-pack:release:v1", a
  // zero byte, the claim's length as a little-endian u64 and this claim, signed by
  // `openssl pkeyutl -sign -rawin` with the same key.
  const std::string module = "0967115f2813a3541eaef77de9d9d5773f1c0c04314b0bbfe4ff3b3b1c55b5d5";
  EXPECT_EQ(sha256_hex(std::string_view("same")), module);
  // Compared as text because the compact form is what gets signed: another member order or an
  // added space would change the signature as well.
  EXPECT_EQ(json::to_compact(release.claim),
            R"({"id":"claims","version":"1.0.0","manifestDigest":)"
            R"("74468440930c620ccf7b5072e5e5306a68de120019ad122585b08acb5861cd72","artifacts":[)"
            R"({"path":"modules/a.wasm","sha256":")" +
                module + R"("},{"path":"modules/b.wasm","sha256":")" + module + R"("}]})");
  EXPECT_EQ(
      release.signature_base64,
      "/1wznmG+argDSRBCNnG6oxTePjKghQMLm9+x7UmwzyZv6socVhd9vJvWF1cqKxh6YBqG1LJ8nZ86Tab6FnBBCg==");
  EXPECT_TRUE(prepared->release_json.starts_with("{\n  \"schemaVersion\": 1,\n  \"claim\": {"));
  EXPECT_TRUE(prepared->release_json.ends_with("}\n"));
  EXPECT_EQ(json::read_document<DomainPackRelease>(prepared->release_json), release);
  // The claim's manifest digest is not the plain SHA-256 of the manifest text, so one cannot
  // replace the other.
  EXPECT_NE(release.claim.manifest_digest, sha256_hex(ByteView(prepared->manifest_json)));

  const auto& descriptor = prepared->descriptor;
  EXPECT_EQ(descriptor.coordinate, "domain-pack:acme/claims@1.0.0");
  EXPECT_EQ(descriptor.publisher_key_id, release.signer.key_id);
  // One release, one manifest and two modules. The assertion ends the test before the indexes
  // below could run past the end.
  ASSERT_EQ(descriptor.objects.size(), 4u);
  EXPECT_EQ(descriptor.objects[2].digest, descriptor.objects[3].digest);
  // The modules at 2 and 3 share a digest, so four objects leave three entries.
  EXPECT_EQ(prepared->objects_by_digest().size(), 3u);

  // A second run over the unchanged folder has to match exactly; a time or random value in the
  // release or descriptor would break this.
  auto again = prepare_domain_pack_submission(folder.dir.string(), "acme", pem);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->release_json, prepared->release_json);
  EXPECT_EQ(*again->descriptor.request_digest(), *descriptor.request_digest());
}

TEST(SolutionRelease, PreparationFailures) {
  SolutionOnDisk folder(Modules{{"modules/a.wasm", "bytes"}});
  const auto root = folder.dir.string();
  const auto pem = rfc8032_key_pem();
  // The folder does not exist, yet the namespace error comes back: the namespace is checked before
  // the folder is read.
  for (std::string_view ns : {"Acme", "", "-acme"}) {
    EXPECT_EQ(prepare_domain_pack_submission("/nonexistent", ns, pem).error().message(),
              "publisher namespace must be canonical lowercase ASCII");
  }
  // 129 characters fail, while 127 plus the underscore make 128 and pass, so 128 is the longest
  // namespace and an underscore may end it.
  EXPECT_FALSE(prepare_domain_pack_submission(root, std::string(129, 'a'), pem));
  EXPECT_TRUE(prepare_domain_pack_submission(root, std::string(127, 'a') + "_", pem));
  EXPECT_TRUE(prepare_domain_pack_submission(root, "acme", "x")
                  .error()
                  .message()
                  .starts_with("invalid Ed25519 private key: "));
  // Without modules only the release and the manifest remain, two objects where at least three are
  // needed.
  SolutionOnDisk empty(Modules{});
  EXPECT_EQ(prepare_domain_pack_submission(empty.dir.string(), "acme", pem).error().message(),
            "Domain Pack publication requires one release, one manifest, and at least one "
            "artifact");
  // The manifest holds the correct digest of zero bytes, so it is the lower size bound of 1 that
  // refuses this module.
  SolutionOnDisk zero(Modules{{"modules/a.wasm", ""}});
  EXPECT_EQ(prepare_domain_pack_submission(zero.dir.string(), "acme", pem).error().message(),
            "Domain Pack publication Artifact object must be 1..=536870912 bytes");
}

// Repeats one character to the 64 digits of a SHA-256. A lower-case hex digit gives a canonical
// digest; 'A' gives one that is refused for its case.
std::string digest_of(char c) {
  return "sha256:" + std::string(64, c);
}

DomainPackPublicationDescriptor valid_descriptor() {
  DomainPackPublicationDescriptor d;
  d.protocol = std::string(kPublicationProtocol);
  d.coordinate = "domain-pack:acme/claims@1.0.0";
  d.publisher_key_id = std::string(64, 'f');
  // Has to equal the digest of the release object below; changing just one of them gives the
  // "release mismatch" case.
  d.release_digest = digest_of('1');
  // The order counts: release, manifest, then artifacts. The cases below reach the objects by
  // these indexes.
  d.objects = {{Role::Release, "vexo-domain-pack-release.json", digest_of('1'), 100},
               {Role::Manifest, "vexo-domain-pack.json", digest_of('2'), 50},
               {Role::Artifact, "modules/a.wasm", digest_of('3'), 10}};
  return d;
}

TEST(SolutionPublicationDescriptor, EachFaultHasItsText) {
  ASSERT_TRUE(valid_descriptor().validate());
  const struct {
    std::string name;
    std::function<void(DomainPackPublicationDescriptor&)> change;
    std::string message;
  } cases[] = {
      {"protocol", [](auto& d) { d.protocol = "a\"b"; },
       "unsupported Domain Pack publication protocol \"a\\\"b\""},
      {"prefix", [](auto& d) { d.coordinate = "pack:acme/claims@1.0.0"; },
       "Domain Pack coordinate must begin with domain-pack:"},
      {"no version", [](auto& d) { d.coordinate = "domain-pack:acme/claims"; },
       "Domain Pack coordinate must contain @version"},
      {"no slash", [](auto& d) { d.coordinate = "domain-pack:claims@1.0.0"; },
       "Domain Pack coordinate must contain publisher/id"},
      {"two slashes", [](auto& d) { d.coordinate = "domain-pack:acme/a/b@1.0.0"; },
       "Domain Pack coordinate must contain exactly publisher/id"},
      {"publisher", [](auto& d) { d.coordinate = "domain-pack:Acme/claims@1.0.0"; },
       "publisher namespace must be canonical lowercase ASCII"},
      {"id", [](auto& d) { d.coordinate = "domain-pack:acme/Claims@1.0.0"; },
       "Domain Pack coordinate id `Claims` is not a stable lower-case slug"},
      {"version", [](auto& d) { d.coordinate = "domain-pack:acme/claims@1.0"; },
       "version `1.0` must be a semantic version"},
      {"key id", [](auto& d) { d.publisher_key_id = "a b"; },
       "publisherKeyId is not a bounded opaque token"},
      {"release digest", [](auto& d) { d.release_digest = digest_of('A'); },
       "publication digest must be a canonical SHA-256"},
      {"two objects", [](auto& d) { d.objects.pop_back(); },
       "Domain Pack publication requires one release, one manifest, and at least one artifact"},
      {"manifest first", [](auto& d) { std::swap(d.objects[0], d.objects[1]); },
       "Domain Pack publication objects are not in canonical order"},
      {"same artifact twice", [](auto& d) { d.objects.push_back(d.objects[2]); },
       "Domain Pack publication objects are not in canonical order"},
      {"no release",
       [](auto& d) {
         // The added artifact brings the count back to three, so the check for too few objects
         // passes and the missing release role is what gets reported.
         d.objects.erase(d.objects.begin());
         d.objects.push_back({Role::Artifact, "modules/b", digest_of('4'), 1});
       },
       "Domain Pack publication requires exactly one release, one manifest, and at least one "
       "artifact"},
      {"conflicting sizes",
       [](auto& d) {
         // Reuses the digest of `modules/a.wasm` with size 11 instead of 10; one digest can stand
         // for one size only.
         d.objects.push_back({Role::Artifact, "modules/b", digest_of('3'), 11});
       },
       "Domain Pack publication digest has conflicting sizes"},
      {"release mismatch", [](auto& d) { d.release_digest = digest_of('9'); },
       "releaseDigest does not match Domain Pack release object"},
      {"empty artifact", [](auto& d) { d.objects[2].size = 0; },
       "Domain Pack publication Artifact object must be 1..=536870912 bytes"},
      {"large release", [](auto& d) { d.objects[0].size = 1'048'577; },
       "Domain Pack publication Release object must be 1..=1048576 bytes"},
      {"release path", [](auto& d) { d.objects[0].path = "x"; },
       "Domain Pack release object path must be \"vexo-domain-pack-release.json\""},
      {"manifest path", [](auto& d) { d.objects[1].path = "x"; },
       "Domain Pack manifest object path must be \"vexo-domain-pack.json\""},
      {"dot segment", [](auto& d) { d.objects[2].path = "a/./b"; },
       "Domain Pack publication path is not normalized"},
      {"tab", [](auto& d) { d.objects[2].path = "a\tb"; },
       "Domain Pack publication path is not normalized"},
      {"artifact at manifest path", [](auto& d) { d.objects[2].path = "vexo-domain-pack.json"; },
       "Domain Pack publication path is not normalized"},
      {"unique graph",
       [](auto& d) {
         // Each object is exactly at the single-object limit and passes alone. Their digests
         // differ, so all three count: 3 * 536870912 + 160 = 1610612896 bytes, over the limit for
         // the whole graph.
         for (char c : {'5', '6', '7'}) {
           d.objects.push_back({Role::Artifact, std::string("z") + c, digest_of(c), 536'870'912});
         }
       },
       "Domain Pack publication unique graph exceeds its byte limit"},
  };
  for (const auto& c : cases) {
    auto descriptor = valid_descriptor();
    c.change(descriptor);
    // Asking for the digest, not calling `validate`, also shows that a descriptor with a fault
    // gets no request digest.
    auto status = descriptor.request_digest();
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().message(), c.message) << c.name;
  }
  // UTF-8 bytes above ASCII are allowed in a path, unlike the tab refused above.
  auto non_ascii = valid_descriptor();
  non_ascii.objects[2].path = "modules/caf\xc3\xa9";
  EXPECT_TRUE(non_ascii.validate());
}

TEST(SolutionPublicationDescriptor, GoldenRequestDigestIgnoresKeyOrder) {
  const auto descriptor = valid_descriptor();
  // SHA-256 of "vexo:domain-pack:publication-descriptor:v1", a zero byte, the u64 length and
  // the compact JSON, computed apart from this code.
  EXPECT_EQ(*descriptor.request_digest(),
            "sha256:4671199f35669de22cd8d10d8d76b7b3f7d8ad121e74d82421c3035f9066e6d9");
  const auto json = json::to_compact(descriptor);
  // Moves `objects` to the front by cutting the compact text: from the first `[{` to just before
  // the closing brace, then the members from `coordinate` up to `,"objects"`. This relies on
  // `objects` being the last member written. The digest must stay the same because it is taken
  // from the parsed record, not from the incoming text.
  auto reordered = json::read_document<DomainPackPublicationDescriptor>(
      R"({"objects":)" + json.substr(json.find("[{"), json.size() - json.find("[{") - 1) +
      R"(, "kind":"domain_pack","protocol":"vexo-domain-pack-publication/1",)" +
      json.substr(json.find("\"coordinate\""),
                  json.find(",\"objects\"") - json.find("\"coordinate\"")) +
      "}");
  ASSERT_TRUE(reordered) << reordered.error().text();
  EXPECT_EQ(*reordered->request_digest(), *descriptor.request_digest());
  // Replaces the closing brace with one more member; an unknown name makes the read fail instead
  // of being dropped.
  EXPECT_FALSE(json::read_document<DomainPackPublicationDescriptor>(
      json.substr(0, json.size() - 1) + R"(,"extra":1})"));
}

}  // namespace
}  // namespace vexo::domain_pack
