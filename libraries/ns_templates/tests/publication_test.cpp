/*
 * Checks the rules, the compact JSON and the request digest of a publication descriptor, starting
 * from the one valid value that valid_descriptor returns. The first test applies a table of
 * changes and expects validate() and request_digest() to fail with the same error. The second
 * fixes the JSON bytes and the digest taken over them, then reads the JSON back. The last one
 * edits that JSON by text replacement and expects the reader to refuse it.
 */
#include "vexo/ns_templates/publication.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vexo::ns_templates {
namespace {

using Role = TemplatePublicationObjectRole;

std::string publication_digest(char c) {
  return "sha256:" + std::string(64, c);
}

// Objects must come in the order release, manifest, then files by path. The two files share a
// digest and size on purpose: changing the size of just one of them makes a conflict.
TemplatePublicationDescriptor valid_descriptor() {
  TemplatePublicationDescriptor d;
  d.protocol = std::string(kPublicationProtocol);
  d.coordinate = "template:acme/starter@1.0.0";
  d.publisher_key_id = publication_digest('f');
  // This has to equal the digest of the release object, the first in the list, so a test that
  // changes one of them must change the other to stay valid.
  d.release_digest = publication_digest('1');
  d.objects = {{Role::Release, "vexo-template-release.json", publication_digest('1'), 100},
               {Role::Manifest, "vexo-template.json", publication_digest('2'), 50},
               {Role::File, "README.md", publication_digest('3'), 10},
               {Role::File, "src/a.typ", publication_digest('3'), 10}};
  return d;
}

// As the loop adds the shared error prefix, the message holds just the part that differs from case
// to case.
struct PublicationMutation {
  std::string name;
  std::function<void(TemplatePublicationDescriptor&)> change;
  std::string message;
};

TEST(TemplatePublicationDescriptor, EachFaultHasItsText) {
  ASSERT_TRUE(valid_descriptor().validate());
  const std::vector<PublicationMutation> mutations = {
      {"protocol", [](auto& d) { d.protocol = "x"; },
       "unsupported template publication protocol \"x\""},
      {"coordinate", [](auto& d) { d.coordinate = "template:acme"; },
       "template coordinate must contain @version"},
      {"empty key id", [](auto& d) { d.publisher_key_id.clear(); },
       "publisherKeyId is not a bounded opaque token"},
      {"key id slash", [](auto& d) { d.publisher_key_id = "a/b"; },
       "publisherKeyId is not a bounded opaque token"},
      {"key id long", [](auto& d) { d.publisher_key_id = std::string(257, 'k'); },
       "publisherKeyId is not a bounded opaque token"},
      {"release digest", [](auto& d) { d.release_digest = publication_digest('A'); },
       "\"" + publication_digest('A') + "\" is not a canonical SHA-256 digest"},
      {"two objects", [](auto& d) { d.objects.resize(2); },
       "template publication must contain one release, one manifest, and 1..=1024 files"},
      {"1027 objects",
       [](auto& d) {
         // The base has 4 objects, and 1023 more make 1027, one above the largest list of 1
         // release, 1 manifest and 1024 files. The "z" names sort after "src/a.typ", so the order
         // stays correct.
         for (int i = 0; i < 1023; ++i) {
           d.objects.push_back({Role::File, "z" + std::to_string(10000 + i), publication_digest('4'), 1});
         }
       },
       "template publication must contain one release, one manifest, and 1..=1024 files"},
      {"manifest first", [](auto& d) { std::swap(d.objects[0], d.objects[1]); },
       "template publication objects are not in canonical order"},
      {"files descending", [](auto& d) { std::swap(d.objects[2], d.objects[3]); },
       "template publication objects are not in canonical order"},
      {"same file twice", [](auto& d) { d.objects[3].path = d.objects[2].path; },
       "template publication objects are not in canonical order"},
      {"two manifests",
       [](auto& d) {
         // Three objects satisfy the count rule, which looks at the total alone. The second
         // manifest stands where a file belongs, so the order rule has to catch it.
         d.objects = {d.objects[0], d.objects[1], d.objects[1]};
       },
       "template publication objects are not in canonical order"},
      {"case collision",
       [](auto& d) {
         // "DOCS" sorts before "docs" in byte order, so the pair gets past the order rule and
         // collides only when case is ignored.
         d.objects[2].path = "DOCS";
         d.objects[3].path = "docs";
       },
       "template publication file paths collide under ASCII case folding"},
      {"conflicting sizes", [](auto& d) { d.objects[3].size = 11; },
       "template publication digest has conflicting sizes"},
      {"release digest mismatch", [](auto& d) { d.release_digest = publication_digest('9'); },
       "releaseDigest does not match template release object"},
      {"no file",
       [](auto& d) {
         // After these steps the list is release, release, manifest. It is long enough for the
         // count rule although it has no file, and the order rule refuses it.
         d.objects.resize(2);
         d.objects.push_back({Role::Manifest, "vexo-template.json", publication_digest('2'), 50});
         d.objects[1] = {Role::Release, "vexo-template-release.json", publication_digest('1'), 100};
       },
       "template publication objects are not in canonical order"},
      {"file too large", [](auto& d) { d.objects[2].size = 67'108'865; },
       "template publication File object must be 1..=67108864 bytes"},
      {"empty release", [](auto& d) { d.objects[0].size = 0; },
       "template publication Release object must be 1..=1048576 bytes"},
      {"manifest path", [](auto& d) { d.objects[1].path = "x.json"; },
       "template manifest object path must be \"vexo-template.json\""},
      {"release path", [](auto& d) { d.objects[0].path = "x.json"; },
       "template release object path must be \"vexo-template-release.json\""},
      {"file path", [](auto& d) { d.objects[2].path = "/x"; },
       "template path \"/x\" is not a safe portable relative path"},
      {"object digest", [](auto& d) { d.objects[2].digest = "sha256:00"; },
       "\"sha256:00\" is not a canonical SHA-256 digest"},
      {"unique bytes",
       [](auto& d) {
         // The four added files alone reach 268435456 bytes exactly, so the objects already in the
         // base push the unique sum over the bound. Their digests differ from one another,
         // otherwise they would count once.
         for (char c : {'5', '6', '7', '8'}) {
           d.objects.push_back({Role::File, std::string("t/") + c, publication_digest(c), 67'108'864});
         }
       },
       "template publication unique graph exceeds 268435456 bytes"},
  };
  for (const auto& mutation : mutations) {
    auto descriptor = valid_descriptor();
    mutation.change(descriptor);
    auto status = descriptor.validate();
    ASSERT_FALSE(status) << mutation.name;
    EXPECT_EQ(status.error().text(), "invalid template data: " + mutation.message) << mutation.name;
    // A digest must not exist for a descriptor that breaks a rule: request_digest() reports the
    // very error that validate() gave.
    auto digest = descriptor.request_digest();
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error(), status.error());
  }
  auto largest_file = valid_descriptor();
  // Both files are raised together because they share a digest, and differing sizes would be a
  // conflict. The table's "file too large" entry raises one of them by a byte more and still
  // expects the size bound, so that check comes before the one for conflicts.
  largest_file.objects[2].size = largest_file.objects[3].size = 67'108'864;
  EXPECT_TRUE(largest_file.validate());
}

TEST(TemplatePublicationDescriptor, CompactFormAndGoldenRequestDigest) {
  const auto descriptor = valid_descriptor();
  const auto json = json::to_compact(descriptor);
  // Key order and the lack of whitespace matter here, because the request digest is computed over
  // these exact bytes. A new or moved field would change the digest of every descriptor.
  EXPECT_EQ(json, R"({"protocol":"vexo-template-publication/1","kind":"template",)"
                  R"("coordinate":"template:acme/starter@1.0.0","publisherKeyId":")" +
                      publication_digest('f') + R"(","releaseDigest":")" + publication_digest('1') +
                      R"(","objects":[{"role":"release","path":"vexo-template-release.json",)"
                      R"("digest":")" +
                      publication_digest('1') +
                      R"(","size":100},{"role":"manifest","path":"vexo-template.json","digest":")" +
                      publication_digest('2') +
                      R"(","size":50},{"role":"file","path":"README.md",)"
                      R"("digest":")" +
                      publication_digest('3') +
                      R"(","size":10},{"role":"file","path":"src/a.typ",)"
                      R"("digest":")" +
                      publication_digest('3') + R"(","size":10}]})");
  auto digest = descriptor.request_digest();
  ASSERT_TRUE(digest) << digest.error().text();
  // SHA-256 of "vexo:template:publication-descriptor:v1", a zero byte, the length as u64
  // little-endian and the JSON above, computed apart from this code.
  EXPECT_EQ(*digest, "sha256:0b2f7f1d8b090489a841e50b64ac67d654bdddea298301e78e71c4d3052e87b8");

  // The slice starting at the objects array still ends with the outer closing brace, so the new
  // text is well-formed JSON holding a single key. It is refused for what it lacks, not for its
  // syntax.
  auto reordered = json::read_document<TemplatePublicationDescriptor>(
      R"({ "objects": )" + json.substr(json.find("[{")), {});
  EXPECT_FALSE(reordered);  // keys missing
  auto read = json::read_document<TemplatePublicationDescriptor>(json);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, descriptor);
  auto changed = descriptor;
  // Changing one size alone would make the descriptor invalid, and the next line dereferences the
  // digest without checking it. With both at 11 it stays valid and must hash differently.
  changed.objects[2].size = changed.objects[3].size = 11;
  EXPECT_NE(*changed.request_digest(), *digest);
}

TEST(TemplatePublicationDescriptor, ReaderRefusesUnlistedKeysAndValues) {
  const auto json = json::to_compact(valid_descriptor());
  // Covered are an unlisted key, missing keys, another kind, an unknown role and a negative size.
  // Each replacement hits the first match: the quoted "template" fits the kind value alone, since
  // the coordinate goes on with a colon, and "100" first occurs as the release size.
  for (const std::string& bad : std::vector<std::string>{
           json.substr(0, json.size() - 1) + R"(,"extra":1})",
           R"({"protocol":"x","kind":"template"})",
           std::string(json).replace(json.find("\"template\""), 10, "\"model\""),
           std::string(json).replace(json.find("\"file\""), 6, "\"blob\""),
           std::string(json).replace(json.find("100"), 3, "-1"),
       }) {
    EXPECT_FALSE(json::read_document<TemplatePublicationDescriptor>(bad)) << bad;
  }
}

}  // namespace
}  // namespace vexo::ns_templates
