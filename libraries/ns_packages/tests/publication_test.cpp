/*
 * Checks the package publication descriptor: its validation rules, size limits, JSON form and
 * request digest. Most tests start from one valid descriptor, break or stretch a single property
 * and compare the result with an exact message. The rows also pin the order in which rules are
 * applied, since many changes would break more than one. The last descriptor test ties the digest
 * to the compact JSON, so a change in the written form shows up there.
 */
#include "vexo/ns_packages/publication.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/framing.hpp"

namespace vexo::ns_packages {
namespace {

using Role = PublicationObjectRole;
using Engine = PublicationEngine;

// Gives a well-formed digest for a lowercase hexadecimal digit. Using a different digit per object
// keeps their contents distinct, which matters because equal digests must have equal sizes.
std::string publication_digest(char c) {
  return "sha256:" + std::string(64, c);
}

// Fills in the two fields an artifact must have and the control objects must not: an id and an
// engine.
PublicationObject artifact(std::string id, std::string path, char digest, std::uint64_t size) {
  return {Role::Artifact, std::move(id), Engine::Wasm, std::move(path), publication_digest(digest), size};
}

// The baseline the other tests alter. Its objects are in canonical order, release, manifest, then
// artifacts by id, and the release object's digest equals release_digest; a test that changes one
// of these has to keep the others in step.
PublicationDescriptor valid_descriptor() {
  PublicationDescriptor d;
  d.protocol = std::string(kSubmissionProtocol);
  d.coordinate = "pkg:acme/tools@1.2.3";
  d.publisher_key_id = publication_digest('f');
  d.release_digest = publication_digest('1');
  // Release and manifest leave id and engine unset and use their fixed paths, since validation
  // refuses anything else for them.
  d.objects = {{Role::Release, {}, {}, "vexo-extension-release.json", publication_digest('1'), 100},
               {Role::Manifest, {}, {}, "vexo-extension.json", publication_digest('2'), 50},
               artifact("a", "lib/a.wasm", '3', 10),
               artifact("b", "lib/b.wasm", '4', 20)};
  return d;
}

// One faulty change and its message. The message leaves out the kind's prefix, which
// expect_mutations adds; there is no way to mark a row as valid here.
struct Mutation {
  std::string name;
  std::function<void(PublicationDescriptor&)> change;
  std::string message;
};

// Applies each row to a fresh descriptor and checks the error's kind, its text and that no digest
// can be had for it.
void expect_mutations(const std::vector<Mutation>& mutations) {
  // If the baseline were already invalid, rows could fail for a reason other than their own
  // change.
  ASSERT_TRUE(valid_descriptor().validate());
  for (const auto& m : mutations) {
    auto d = valid_descriptor();
    m.change(d);
    auto status = d.validate();
    // Stops at the first row that wrongly passes, because the next lines read the error.
    ASSERT_FALSE(status) << m.name;
    EXPECT_EQ(status.error().kind(), PackageError::InvalidData) << m.name;
    EXPECT_EQ(status.error().text(), "invalid package data: " + m.message) << m.name;
    // request_digest() must refuse an invalid descriptor too, so a digest is never handed out for
    // one.
    EXPECT_FALSE(d.request_digest()) << m.name;
  }
}

// Covers the rules about the descriptor as a whole: its own fields, the number and order of
// objects, duplicates and totals. Faults inside a single object are in the next test.
TEST(PublicationDescriptor, EachDescriptorFaultHasItsText) {
  expect_mutations({
      {"protocol", [](auto& d) { d.protocol = "x/1"; },
       "unsupported registry submission protocol \"x/1\""},
      {"key id", [](auto& d) { d.publisher_key_id = "a b"; },
       "publisherKeyId is not a bounded opaque token"},
      {"key id long", [](auto& d) { d.publisher_key_id = std::string(257, 'a'); },
       "publisherKeyId is not a bounded opaque token"},
      {"release digest", [](auto& d) { d.release_digest = "SHA256:x"; },
       "digest \"SHA256:x\" must start with sha256:"},
      {"two objects", [](auto& d) { d.objects.resize(2); },
       "publication descriptor must contain one release, one manifest, and 1..=256 artifacts"},
      {"259 objects",
       [](auto& d) {
         // Four objects plus 257 copies make 261, above the 258 that one release, one manifest and
         // 256 artifacts allow. The copies are duplicates as well, but the count is reported
         // first.
         for (int i = 0; i < 257; ++i) d.objects.push_back(d.objects.back());
       },
       "publication descriptor must contain one release, one manifest, and 1..=256 artifacts"},
      {"two manifests", [](auto& d) { d.objects[0] = d.objects[1]; },
       "publication objects are not in canonical order"},
      {"no release",
       [](auto& d) {
         // Appending an artifact keeps the number of objects at four, so the count rule passes and
         // the missing release is what gets reported.
         d.objects.erase(d.objects.begin());
         d.objects.push_back(artifact("c", "c.wasm", '5', 1));
       },
       "publication descriptor requires exactly one release, one manifest, and at least one "
       "artifact"},
      {"lower then upper id", [](auto& d) { d.objects[3].artifact_id = "B"; },
       "publication objects are not in canonical order"},
      {"same id later path", [](auto& d) { d.objects[3].artifact_id = "a"; },
       "duplicate publication artifactId \"a\""},
      {"same id earlier path",
       [](auto& d) {
         // With equal ids the path decides the order, and "lib/0.wasm" sorts before "lib/a.wasm".
         // In the row above the path sorts later, so the order holds and the duplicate id is found
         // instead.
         d.objects[3].artifact_id = "a";
         d.objects[3].path = "lib/0.wasm";
       },
       "publication objects are not in canonical order"},
      {"same path", [](auto& d) { d.objects[3].path = "lib/a.wasm"; },
       "duplicate publication object path \"lib/a.wasm\""},
      {"conflicting sizes", [](auto& d) { d.objects[3].digest = publication_digest('1'); },
       "content digest sha256:" + std::string(64, '1') + " is declared with conflicting sizes"},
      {"release digest differs", [](auto& d) { d.release_digest = publication_digest('9'); },
       "releaseDigest does not match the release object"},
      {"artifact total",
       [](auto& d) {
         // Two artifacts of 536870912 bytes reach the total of 1073741824 exactly, so the single
         // byte of the third one is what exceeds it.
         d.objects[2].size = kArtifactObjectMaxBytes;
         d.objects[3].size = kArtifactObjectMaxBytes + 0;
         d.objects.push_back(artifact("c", "c.wasm", '5', 1));
       },
       "publication artifacts exceed 1073741824 bytes"},
  });
}

// Covers faults inside one object. Path cases are generated from a list, the others are written
// out, and both go through expect_mutations.
TEST(PublicationDescriptor, EachObjectFaultHasItsText) {
  const std::string path_message = " is not a safe normalized path";
  std::vector<Mutation> mutations;
  // The long paths test separate limits: 256 bytes is too much for one segment, while 255 + 1 +
  // 255 + 2 = 513 bytes has no oversized segment and fails on its total length.
  for (std::string path : std::vector<std::string>{
           "a//b", "./a", "a/../b", "/a", "a/", "a\\b", "a\tb", std::string(513, 'a'),
           std::string(256, 'a') + "/b", std::string(255, 'a') + "/" + std::string(255, 'b') + "/c",
           std::string()}) {
    // The message quotes the path with escapes, so a backslash appears doubled and a tab as \t;
    // the other paths appear unchanged between quotes.
    std::string shown = path == "a\\b"   ? "\"a\\\\b\""
                        : path == "a\tb" ? "\"a\\tb\""
                                         : '"' + path + '"';
    // The lambda captures path by value because it runs after the loop variable is gone.
    mutations.push_back({"path " + path, [path](auto& d) { d.objects[2].path = path; },
                         "publication path " + shown + path_message});
  }
  const std::vector<Mutation> more = {
      {"digest upper prefix",
       [](auto& d) { d.objects[2].digest = "SHA256:" + std::string(64, 'a'); },
       "digest \"SHA256:" + std::string(64, 'a') + "\" must start with sha256:"},
      {"digest upper digit",
       [](auto& d) { d.objects[2].digest = "sha256:A" + std::string(63, 'a'); },
       "digest \"sha256:A" + std::string(63, 'a') +
           "\" must contain 64 lowercase hexadecimal characters"},
      {"digest short", [](auto& d) { d.objects[2].digest = "sha256:" + std::string(63, 'a'); },
       "digest \"sha256:" + std::string(63, 'a') +
           "\" must contain 64 lowercase hexadecimal characters"},
      {"release engine", [](auto& d) { d.objects[0].engine = Engine::Wasm; },
       "release and manifest objects cannot contain artifactId or engine"},
      {"manifest id", [](auto& d) { d.objects[1].artifact_id = "a"; },
       "release and manifest objects cannot contain artifactId or engine"},
      {"release path", [](auto& d) { d.objects[0].path = "release.json"; },
       "release object path must be \"vexo-extension-release.json\""},
      {"manifest path", [](auto& d) { d.objects[1].path = "m.json"; },
       "manifest object path must be \"vexo-extension.json\""},
      {"release size", [](auto& d) { d.objects[0].size = kControlObjectMaxBytes + 1; },
       "release object size must be between 1 and 1048576 bytes"},
      {"manifest size", [](auto& d) { d.objects[1].size = 0; },
       "manifest object size must be between 1 and 1048576 bytes"},
      {"no id", [](auto& d) { d.objects[2].artifact_id.reset(); },
       "artifact object requires artifactId"},
      {"bad id", [](auto& d) { d.objects[2].artifact_id = "1a"; },
       "artifactId \"1a\" is not a bounded extension identifier"},
      {"bad later id character", [](auto& d) { d.objects[2].artifact_id = "a/b"; },
       "artifactId \"a/b\" is not a bounded extension identifier"},
      {"no engine", [](auto& d) { d.objects[2].engine.reset(); },
       "artifact object requires engine"},
      {"reserved path", [](auto& d) { d.objects[2].path = "vexo-extension.json"; },
       "artifact object cannot use reserved path \"vexo-extension.json\""},
      {"artifact size", [](auto& d) { d.objects[2].size = kArtifactObjectMaxBytes + 1; },
       "artifact object size must be between 1 and 536870912 bytes"},
  };
  // Appended so that both groups are run by the one call below.
  mutations.insert(mutations.end(), more.begin(), more.end());
  expect_mutations(mutations);
}

// Calls the coordinate check directly, without a descriptor around it. An empty message marks a
// valid coordinate.
TEST(PublicationDescriptor, CoordinateRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pkg:0/0@0.0.0", ""},
      {"pkg:a-/b_.@1.2.3", ""},
      {"pkg:a9/9b@1.0.0", ""},
      {"npm:a/b@1.0.0", "coordinate must begin with pkg:"},
      {"pkg:a/b", "coordinate must contain @version"},
      {"pkg:ab@1.0.0", "coordinate must be pkg:publisher/name@version"},
      {"pkg:a/b/c@1.0.0", "coordinate must be pkg:publisher/name@version"},
      {"pkg:/b@1.0.0", "coordinate must be pkg:publisher/name@version"},
      {"pkg:Acme/b@1.0.0",
       "coordinate publisher must be 1..=128 canonical lowercase ASCII characters"},
      {"pkg:a@b/c@1.0.0",
       "coordinate publisher must be 1..=128 canonical lowercase ASCII characters"},
      {"pkg:a/-b@1.0.0", "coordinate package must be 1..=128 canonical lowercase ASCII characters"},
      {"pkg:a/" + std::string(129, 'b') + "@1.0.0",
       "coordinate package must be 1..=128 canonical lowercase ASCII characters"},
      {"pkg:a/b@1.0", "coordinate patch version must be canonical unsigned decimal"},
      {"pkg:a/b@01.0.0", "coordinate major version must be canonical unsigned decimal"},
      {"pkg:a/b@+1.0.0", "coordinate major version must be canonical unsigned decimal"},
      {"pkg:a/b@18446744073709551616.0.0", "coordinate major version is too large"},
      {"pkg:a/b@18446744073709551615.0.0", ""},
      {"pkg:a/b@1.0.0.0", "coordinate version must have exactly three components"},
  };
  for (const auto& [text, message] : cases) {
    auto status = validate_canonical_package_coordinate(text);
    if (message.empty()) {
      EXPECT_TRUE(status) << text;
    } else {
      // Ends the test at the first coordinate that wrongly passes, before its missing error is
      // read.
      ASSERT_FALSE(status) << text;
      EXPECT_EQ(status.error().detail(), message) << text;
    }
  }
}

// The counterpart of the fault tests: values exactly at a limit, or close to a forbidden form,
// must pass.
TEST(PublicationDescriptor, BoundsAcceptTheirLimits) {
  auto d = valid_descriptor();
  // Keeps the release and the manifest, so the loop's 256 artifacts bring the list to the largest
  // size allowed, 258.
  d.objects.resize(2);
  for (int i = 0; i < 256; ++i) {
    // Zero padding keeps the ids sorted as text: "a002" comes before "a010", whereas "a10" would
    // come before "a2". All share one digest, which is allowed because they share one size.
    d.objects.push_back(artifact(fmt::format("a{:03}", i), fmt::format("f{:03}", i), 'a', 1));
  }
  EXPECT_TRUE(d.validate());

  auto total = valid_descriptor();
  // Twice 536870912 is exactly the permitted total of 1073741824 bytes.
  total.objects[2].size = kArtifactObjectMaxBytes;
  total.objects[3].size = kArtifactObjectMaxBytes;
  EXPECT_TRUE(total.validate());

  // Same content under another role and path is fine at the same size.
  auto shared = valid_descriptor();
  shared.objects[3].digest = publication_digest('1');
  // 100 is the release object's size; the artifact's former 20 would give one digest two sizes.
  shared.objects[3].size = 100;
  EXPECT_TRUE(shared.validate());

  auto folded = valid_descriptor();
  // Reserved paths are compared with their case, so this spelling is an ordinary artifact path.
  folded.objects[3].path = "VEXO-EXTENSION.json";
  EXPECT_TRUE(folded.validate());
  // Hyphen and underscore are accepted after the first character of an id.
  for (std::string id : {"a-2", "a_2"}) {
    auto extended = valid_descriptor();
    extended.objects[3].artifact_id = id;
    EXPECT_TRUE(extended.validate()) << id;
  }
}

// A path whose compact encoding takes exactly `n` bytes (1..=1021): quotes take two.
std::string path_of_encoded_size(std::size_t n) {
  // Up to one full segment, plain characters of one byte each are enough.
  if (n <= kObjectSegmentMaxBytes) return std::string(n, 'x');
  // Taking 2 off n leaves room for the slash and at least one byte after it, so the second segment
  // is not empty. For n = 300 this gives 149 quotes, 298 bytes encoded, then the slash and a rest
  // of 1.
  const auto quotes = std::min<std::size_t>(kObjectSegmentMaxBytes, (n - 2) / 2);
  const auto rest = n - 1 - 2 * quotes;
  auto path = std::string(quotes, '"') + "/";
  if (rest <= kObjectSegmentMaxBytes) return path + std::string(rest, 'x');
  // Quotes again halve the raw length, and an odd rest gets one plain character. For n = 1021 both
  // segments hold 255 quotes: 510 + 1 + 510 bytes, the most that two segments can encode to.
  return path + std::string(rest / 2, '"') + std::string(rest % 2, 'x');
}

// Builds a descriptor whose compact JSON has exactly the permitted number of bytes, then adds one
// byte. Quotes in the paths make the JSON grow quickly while the raw paths stay within their own
// limits.
TEST(PublicationDescriptor, EncodingSizeBoundIsExact) {
  auto d = valid_descriptor();
  d.objects.resize(2);
  for (std::size_t i = 0;; ++i) {
    // The path "x" is a one-byte placeholder, so that everything else about the new object is
    // already counted when the remaining space is measured.
    d.objects.push_back(artifact(fmt::format("a{:03}", i), "x", 'a', 1));
    // The added 1 gives back the byte of the placeholder, which the final path replaces.
    const auto need = kDescriptorMaxBytes - json::to_compact(d).size() + 1;
    // 1021 is the largest encoded length path_of_encoded_size can produce; with more space left,
    // another filler object is needed.
    if (need <= 1021) {
      d.objects.back().path = path_of_encoded_size(need);
      break;
    }
    // Each filler path takes 510 + 1 + 3 + 504 = 1018 encoded bytes in two segments of 255 raw
    // bytes. The three digits make it unique, as duplicate paths are refused.
    d.objects.back().path =
        std::string(255, '"') + "/" + fmt::format("{:03}", i) + std::string(252, '"');
  }
  // Guards the construction itself: the two checks below mean something only if the size is
  // exactly at the limit.
  ASSERT_EQ(json::to_compact(d).size(), kDescriptorMaxBytes);
  EXPECT_TRUE(d.validate());
  // One more letter on the last id adds one byte and keeps the ids sorted, so only the size rule
  // is broken.
  d.objects.back().artifact_id->push_back('z');
  auto status = d.validate();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().detail(), "publication descriptor exceeds 262144 bytes");
}

// Ties the digest to the compact JSON and shows which differences in the input text are harmless
// and which make reading fail.
TEST(PublicationDescriptor, JsonReadingAndDigest) {
  const auto d = valid_descriptor();
  const auto compact = json::to_compact(d);
  // The release and manifest have no id or engine, and these are left out of the text, not written
  // as null. Writing them would change the digest.
  EXPECT_EQ(compact.find("null"), std::string::npos);
  EXPECT_NE(compact.find(R"({"role":"artifact","artifactId":"a","engine":"wasm","path")"),
            std::string::npos);

  auto digest = d.request_digest();
  ASSERT_TRUE(digest);
  // The digest covers the compact JSON, framed with a tag of its own.
  EXPECT_EQ(*digest,
            framing::frame_digest("vexo:registry-submission-descriptor:v1", as_bytes(compact)));
  // Computed outside the project (python3 hashlib) over the tag, a zero byte, the JSON's 911
  // bytes as a little-endian u64 and the JSON written out by hand from the fields above.
  EXPECT_EQ(compact.size(), 911u);
  // A fixed value catches a change in the writer or the framing, which the comparison above would
  // follow without failing.
  EXPECT_EQ(*digest, "sha256:81729d574dff2237959bc600f16b2be38839baf18745a60a136cd81e1f17f3ff");

  // Another key order, nulls and white space read back to the same record and digest.
  const std::string shuffled = R"({ "objects": [
      {"size": 100, "digest": ")" +
                               publication_digest('1') + R"(", "path": "vexo-extension-release.json",
       "role": "release", "artifactId": null, "engine": null},
      {"role": "manifest", "path": "vexo-extension.json", "digest": ")" +
                               publication_digest('2') +
                               R"(", "size": 50},
      {"engine": "wasm", "artifactId": "a", "role": "artifact", "path": "lib/a.wasm",
       "digest": ")" + publication_digest('3') +
                               R"(", "size": 10},
      {"role": "artifact", "artifactId": "b", "engine": "wasm", "path": "lib/b.wasm",
       "digest": ")" + publication_digest('4') +
                               R"(", "size": 20}],
    "releaseDigest": ")" + publication_digest('1') +
                               R"(", "publisherKeyId": ")" + publication_digest('f') +
                               R"(", "coordinate": "pkg:acme/tools@1.2.3", "kind": "package",
    "protocol": "vexo-registry-submission/1" })";
  auto read = json::read_document<PublicationDescriptor>(shuffled);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, d);
  // The digest is computed from the record written out again, so the layout of the text it was
  // read from has no influence.
  EXPECT_EQ(read->request_digest(), digest);

  // Members unknown to an object are refused. "kind" belongs to the descriptor but is just as
  // unknown inside one of its objects.
  for (std::string bad : {R"("mediaType":"x",)", R"("kind":"package",)"}) {
    auto text = compact;
    // The first match is the start of artifact "a", so the member is inserted into that object.
    text.insert(text.find(R"("role":"artifact")"), bad);
    EXPECT_FALSE(json::read_document<PublicationDescriptor>(text)) << bad;
  }
  auto no_kind = compact;
  // 17 is the length of the removed member with its comma. Reading then fails, so the kind must be
  // present in the text.
  no_kind.erase(no_kind.find(R"("kind":"package",)"), 17);
  EXPECT_FALSE(json::read_document<PublicationDescriptor>(no_kind));
  auto big_size = compact;
  // The number is 2 to the power of 64, one more than a 64-bit unsigned size can hold; it is
  // refused and not wrapped or rounded.
  big_size.replace(big_size.find(R"("size":100)"), 10, R"("size":18446744073709551616)");
  EXPECT_FALSE(json::read_document<PublicationDescriptor>(big_size));
}

// Covers the prefixes of five error kinds; the one for InvalidData is compared in the tests above.
TEST(PackageError, DisplayPrefixes) {
  EXPECT_EQ(PackageError(PackageError::NotFound, "x").text(), "package not found: x");
  EXPECT_EQ(PackageError(PackageError::PolicyBlocked, "x").text(),
            "package blocked by NS policy: x");
  EXPECT_EQ(PackageError(PackageError::Ambiguous, "x").text(), "ambiguous package request: x");
  EXPECT_EQ(PackageError(PackageError::VerificationFailed, "x").text(),
            "package fact verification failed: x");
  EXPECT_EQ(PackageError(PackageError::Encoding, "x").text(), "package fact encoding failed: x");
}

}  // namespace
}  // namespace vexo::ns_packages
