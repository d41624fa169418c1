/*
 * Builds template manifests, breaks them in named ways and compares the exact error text of
 * validate(), then checks the JSON writer and reader. Rule tests hand a table of changes to
 * expect_mutations, which applies each change to a new manifest from valid_v2 and expects the
 * listed text. Where an entry breaks two rules at once, the expected text also fixes which check
 * runs first. Boundary manifests that must pass stand next to the tables, and the last test
 * compares the written JSON byte for byte and reads it back.
 */
#include "vexo/ns_templates/manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vexo/ns_templates/rules.hpp"

namespace vexo::ns_templates {
namespace {

// Nothing is hashed here: the result only has the shape of a digest, and two files given the same
// character count as having the same content. The shape holds for lowercase hex digits, so 'a'
// passes while 'A' serves as a faulty value.
std::string digest_of(char c) {
  return "sha256:" + std::string(64, c);
}

// The base must break no rule, because a fault here would hide the one a table entry adds. Paths
// and tags are already in byte order: "README.md" before "src/main.typ" and "Alpha" before "beta",
// as capitals sort first.
TemplateManifest valid_v2() {
  TemplateManifest m;
  m.protocol = std::string(kManifestProtocolV2);
  m.coordinate = "template:acme/starter@1.0.0";
  // These values are positional: display name, summary, description, tags, category, industry,
  // accent. Reordering the struct's fields would silently shift the strings.
  m.metadata = TemplateMetadata{
      "Starter",     "A starter.", "A longer description.", {"Alpha", "beta"}, "industry",
      "oil-and-gas", "teal"};
  // Digests and sizes both differ, so copying the first digest onto the second entry is enough to
  // declare one digest with sizes 10 and 20.
  m.files = {{"README.md", digest_of('a'), 10}, {"src/main.typ", digest_of('b'), 20}};
  return m;
}

// The message leaves out the common "invalid template data: " prefix, which expect_mutations adds
// before comparing.
struct Mutation {
  std::string name;
  std::function<void(TemplateManifest&)> change;
  std::string message;
};

void expect_mutations(const std::vector<Mutation>& mutations) {
  // If the base itself failed, every entry below would fail for the wrong reason, so the table is
  // not run at all in that case.
  ASSERT_TRUE(valid_v2().validate());
  for (const auto& mutation : mutations) {
    // A new manifest per entry keeps one change from leaking into the next.
    auto manifest = valid_v2();
    mutation.change(manifest);
    auto status = manifest.validate();
    // A fatal assertion returns from this helper only: the remaining entries are skipped, but the
    // calling test carries on after the call.
    ASSERT_FALSE(status) << mutation.name;
    EXPECT_EQ(status.error().text(), "invalid template data: " + mutation.message) << mutation.name;
  }
}

// The optional is dereferenced without a check, so a change may call this only while metadata is
// present, as it is in valid_v2.
TemplateMetadata& meta(TemplateManifest& m) {
  return *m.metadata;
}

TEST(TemplateManifest, ProtocolAndMetadataPresence) {
  auto v1 = valid_v2();
  v1.protocol = std::string(kManifestProtocolV1);
  v1.metadata.reset();
  EXPECT_TRUE(v1.validate());
  // An explicit null reads as absent metadata. Were it read as an empty metadata object, the /1
  // protocol would refuse the manifest in validate().
  auto read = TemplateManifest::from_json(
      R"({"protocol":"vexo-template-manifest/1","coordinate":"template:acme/starter@1.0.0",)"
      R"("metadata":null,"files":[{"path":"a","digest":")" +
      digest_of('a') + R"(","size":1}]})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(read->validate());

  expect_mutations({
      {"v1 with metadata", [](auto& m) { m.protocol = kManifestProtocolV1; },
       "template manifest /1 must not contain metadata"},
      {"v2 without metadata", [](auto& m) { m.metadata.reset(); },
       "template manifest /2 requires metadata"},
      {"v3", [](auto& m) { m.protocol = "vexo-template-manifest/3"; },
       "unsupported template manifest protocol \"vexo-template-manifest/3\""},
      {"case", [](auto& m) { m.protocol = "VEXO-template-manifest/2"; },
       "unsupported template manifest protocol \"VEXO-template-manifest/2\""},
      {"metadata before coordinate",
       [](auto& m) {
         // Coordinate and accent are both wrong here. The expected text names the accent, so
         // metadata is checked ahead of the coordinate.
         m.coordinate = "bad";
         meta(m).accent = "Teal";
       },
       "template metadata accent is unsupported"},
      {"coordinate", [](auto& m) { m.coordinate = "template:acme/starter"; },
       "template coordinate must contain @version"},
  });
}

TEST(TemplateManifest, FileListRules) {
  expect_mutations({
      {"no files", [](auto& m) { m.files.clear(); },
       "template manifest must contain 1..=1024 files"},
      {"1025 files",
       [](auto& m) {
         m.files.clear();
         for (int i = 0; i < 1025; ++i) {
           // Adding 10000 keeps every number five digits long, so f10000 to f11024 are already in
           // byte order. All share one digest and one size, which leaves the count as the only
           // broken rule.
           m.files.push_back({"f" + std::to_string(10000 + i), digest_of('a'), 1});
         }
       },
       "template manifest must contain 1..=1024 files"},
      {"descending", [](auto& m) { std::swap(m.files[0], m.files[1]); },
       "template manifest files are not sorted by path"},
      {"same path twice", [](auto& m) { m.files[1].path = m.files[0].path; },
       "template manifest files are not sorted by path"},
      {"file and folder",
       [](auto& m) {
         // The bytes '-', '.' and '/' follow one another in ASCII, so "a-b" and "a.c" sort between
         // "a" and "a/x". A check that compared only neighbouring entries would miss that "a" is
         // both a file and a folder.
         m.files = {{"a", digest_of('a'), 1},
                    {"a-b", digest_of('b'), 1},
                    {"a.c", digest_of('c'), 1},
                    {"a/x", digest_of('d'), 1}};
       },
       "template file path is also used as a parent directory"},
      {"case collision",
       [](auto& m) {
         // 'D' sorts before 'd', so the list passes the order rule and fails only once case is
         // folded.
         m.files = {{"Docs", digest_of('a'), 1}, {"docs", digest_of('b'), 1}};
       },
       "template file paths collide under ASCII case folding"},
      {"conflicting sizes", [](auto& m) { m.files[1].digest = m.files[0].digest; },
       "one template digest is declared with conflicting sizes"},
      {"upper-case digest", [](auto& m) { m.files[0].digest = digest_of('A'); },
       "\"" + digest_of('A') + "\" is not a canonical SHA-256 digest"},
      {"bare digest", [](auto& m) { m.files[0].digest = std::string(64, 'a'); },
       "\"" + std::string(64, 'a') + "\" is not a canonical SHA-256 digest"},
      {"empty file", [](auto& m) { m.files[0].size = 0; },
       "template file size must be between 1 and 67108864 bytes"},
      {"oversize file", [](auto& m) { m.files[0].size = kTemplateFileMaxBytes + 1; },
       "template file size must be between 1 and 67108864 bytes"},
      {"bad path", [](auto& m) { m.files[0].path = "a//b"; },
       "template path \"a//b\" contains a non-portable segment"},
      {"unique bytes",
       [](auto& m) {
         m.files.clear();
         for (char c : {'1', '2', '3', '4'}) {
           m.files.push_back({std::string(1, c), digest_of(c), kTemplateFileMaxBytes});
         }
         // Four distinct files of 67108864 bytes add up to exactly 268435456, which is still
         // allowed; this single byte takes the sum over the bound.
         m.files.push_back({"5", digest_of('5'), 1});
       },
       "template unique file graph exceeds 268435456 bytes"},
  });
  // The bound counts each digest once. Five paths declare 335544320 bytes in total, but the fifth
  // repeats the digest and size of the first, so the unique sum stays at 268435456 and the
  // manifest passes.
  auto shared = valid_v2();
  shared.files.clear();
  for (char c : {'1', '2', '3', '4'}) {
    shared.files.push_back({std::string(1, c), digest_of(c), kTemplateFileMaxBytes});
  }
  shared.files.push_back({"5", digest_of('1'), kTemplateFileMaxBytes});
  EXPECT_TRUE(shared.validate());
}

TEST(TemplateManifest, MetadataRules) {
  expect_mutations({
      {"leading space", [](auto& m) { meta(m).display_name = " Starter"; },
       "template metadata displayName must contain 1..=256 canonical bytes"},
      {"tab", [](auto& m) { meta(m).display_name = "Sta\trter"; },
       "template metadata displayName must contain 1..=256 canonical bytes"},
      {"129 two-byte characters",
       [](auto& m) {
         meta(m).display_name.clear();
         // Lengths are counted in bytes, not characters: 129 two-byte characters make 258 bytes,
         // two above the limit of 256.
         for (int i = 0; i < 129; ++i) meta(m).display_name += "\xc3\xa9";
       },
       "template metadata displayName must contain 1..=256 canonical bytes"},
      {"empty summary", [](auto& m) { meta(m).summary.clear(); },
       "template metadata summary must contain 1..=2000 canonical bytes"},
      {"long description", [](auto& m) { meta(m).description = std::string(16001, 'd'); },
       "template metadata description must contain 1..=16000 canonical bytes"},
      {"no tags", [](auto& m) { meta(m).tags.clear(); },
       "template metadata tags must contain 1..=128 values"},
      {"129 tags",
       [](auto& m) {
         meta(m).tags.clear();
         // The tags run from t1000 to t1128, sorted and unique, so that only their number is at
         // fault.
         for (int i = 0; i < 129; ++i) meta(m).tags.push_back("t" + std::to_string(1000 + i));
       },
       "template metadata tags must contain 1..=128 values"},
      {"descending tags",
       [](auto& m) {
         meta(m).tags = {"b", "a"};
       },
       "template metadata tags must be sorted and unique"},
      {"tag twice",
       [](auto& m) {
         meta(m).tags = {"a", "a"};
       },
       "template metadata tags must be sorted and unique"},
      {"bad tag checked before order",
       [](auto& m) {
         // The pair is out of order and its second tag starts with a space. The text about the tag
         // wins, so the tags' own form is checked before their order.
         meta(m).tags = {"b", " a"};
       },
       "template metadata tag must contain 1..=128 canonical bytes"},
      {"upper-case industry", [](auto& m) { meta(m).industry = "Oil"; },
       "template metadata category is invalid"},
      {"industry without one", [](auto& m) { meta(m).industry.reset(); },
       "industry template metadata must declare an industry"},
      {"general with empty industry",
       [](auto& m) {
         meta(m).category = "general";
         // An empty string is still a present value. The rule asks whether an industry is declared
         // at all, not whether it has any text.
         meta(m).industry = "";
       },
       "general template metadata must not declare an industry"},
      {"category case", [](auto& m) { meta(m).category = "General"; },
       "template metadata category must be general or industry"},
      {"accent", [](auto& m) { meta(m).accent = "red"; },
       "template metadata accent is unsupported"},
  });
  // The other side of the 129-character case: 128 two-byte characters fill the 256 bytes exactly
  // and are accepted.
  auto passing = valid_v2();
  passing.metadata->display_name.clear();
  for (int i = 0; i < 128; ++i) passing.metadata->display_name += "\xc3\xa9";
  EXPECT_TRUE(passing.validate());
}

TEST(TemplateManifest, PrettyWriterRoundTripsAndReaderIsStrict) {
  auto general = valid_v2();
  general.metadata->category = "general";
  general.metadata->industry.reset();
  general.files.resize(1);
  const auto text = general.to_json();
  // The layout is fixed down to the byte: two-space indent, this key order, an absent industry
  // written as null, and no newline at the end.
  EXPECT_EQ(text, R"({
  "protocol": "vexo-template-manifest/2",
  "coordinate": "template:acme/starter@1.0.0",
  "metadata": {
    "displayName": "Starter",
    "summary": "A starter.",
    "description": "A longer description.",
    "tags": [
      "Alpha",
      "beta"
    ],
    "category": "general",
    "industry": null,
    "accent": "teal"
  },
  "files": [
    {
      "path": "README.md",
      "digest": ")" + digest_of('a') +
                      R"(",
      "size": 10
    }
  ]
})");
  // A newline after the closing brace is accepted, while the last entry of the list below shows
  // that other trailing text is not.
  auto read = TemplateManifest::from_json(text + "\n");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, general);
  EXPECT_EQ(read->to_json(), text);

  auto v1 = general;
  v1.metadata.reset();
  // Absent metadata drops the whole key, unlike an absent industry, which is written as null.
  EXPECT_EQ(v1.to_json().find("metadata"), std::string::npos);

  // The inputs are, in turn, an unlisted top-level key, a repeated key, a negative size, an
  // unlisted key inside a file entry, and text after the document. The first is made by cutting
  // off the final brace and adding a member.
  for (
      std::string bad : std::vector<std::string>{
          text.substr(0, text.size() - 1) + ",\"extra\":1}",
          R"({"protocol":"a","protocol":"b","coordinate":"c","files":[]})",
          R"({"protocol":"a","coordinate":"c","files":[{"path":"a","digest":"d","size":-1}]})",
          R"({"protocol":"a","coordinate":"c","files":[{"path":"a","digest":"d","size":1,"x":1}]})",
          text + "x",
      }) {
    EXPECT_FALSE(TemplateManifest::from_json(bad)) << bad;
  }
}

}  // namespace
}  // namespace vexo::ns_templates
