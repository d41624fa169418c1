#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "vexo/domain_pack_core/manifest_json.hpp"

namespace vexo::domain_pack {
namespace {

using testing::kHashA;
using testing::read_manifest;

// Members out of order, white space, defaults left out and a number written 1.50.
constexpr std::string_view kLoose = R"(
{
  "kind": "vexo.domain-pack.v2", "schemaVersion": 2, "version": "1.0.0", "id": "claims",
  "purpose": {"n": 1.50, "label": "Claims\u0001\n\/é\"\u007f", "id": "claims", "description": "d", "big": -3},
  "theme": {},
  "modules": [{"sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "path": "m/a.wasm"}],
  "resources": [{"id": "r", "kind": "schema", "path": "r.json", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                 "mediaType": "application/json", "license": "MIT", "effectiveFrom": "2020", "effectiveTo": null}],
  "conformance": [{"id": "c", "path": "c.json", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                   "resolve": ["x"], "expected": {"x": 0.25}}],
  "runtime": {"minVexoVersion": "1.0.0", "maxVexoVersionExclusive": null},
  "decisionPackages": [{"id": "d", "version": "1.0.0", "source": "m/a.wasm",
                        "contractSha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],
  "standards": [{"id": "s", "name": "S", "version": "1", "uri": null}]
}
)";

TEST(ManifestDigest, CanonicalTextIsGolden) {
  const std::string h = kHashA;
  const std::string canonical =
      R"({"schemaVersion":2,"kind":"vexo.domain-pack.v2","id":"claims","version":"1.0.0",)"
      R"("purpose":{"big":-3,"description":"d","id":"claims","label":"Claims\u0001\n/é\")"
      "\x7f"
      R"(","n":1.5},"theme":{"allowUserOverride":true},)"
      R"("modules":[{"path":"m/a.wasm","sha256":")" +
      h +
      R"("}],"extensions":[],"templates":[],)"
      R"("contracts":[],"workflows":[],"aiPolicies":[],"migrations":[],)"
      R"("conformance":[{"id":"c","path":"c.json","sha256":")" +
      h +
      R"(","covers":{"moduleFunctions":[],"workflowBranches":[]},"resolve":["x"],"expected":{"x":0.25}}],)"
      R"("requestedCapabilities":[],)"
      R"("runtime":{"minVexoVersion":"1.0.0","requiredDialects":[],"requiredCapabilities":[],)"
      R"("deploymentModes":[],"networkEgress":"restricted","dataResidency":[]},)"
      R"("dependencies":[],)"
      R"("decisionPackages":[{"id":"d","version":"1.0.0","source":"m/a.wasm","contractSha256":")" +
      h +
      R"(","executionRequired":true}],)"
      R"("standards":[{"id":"s","name":"S","version":"1"}],)"
      R"("dataProfiles":[],"governance":[],"experiences":[],"qualifications":[],)"
      R"("resources":[{"id":"r","kind":"schema","path":"r.json","sha256":")" +
      h + R"(","mediaType":"application/json","license":"MIT","effectiveFrom":"2020"}]})";
  auto manifest = read_manifest(kLoose);
  EXPECT_EQ(manifest.canonical_text(), canonical);
  EXPECT_EQ(manifest.digest(), "1da2a3b032fcfd40f74db3ae08d5859b2c35c6486c9eeb76fbf53c92fbbc2b2d");
}

TEST(ManifestDigest, SpellingsOfTheSameManifestAgree) {
  auto digest_of = [](std::string_view text) { return read_manifest(text).digest(); };
  auto base = digest_of(testing::kValidV2);
  std::string compact(testing::kValidV2);
  std::erase_if(compact, [](char c) { return c == '\n'; });
  EXPECT_EQ(digest_of(compact), base);

  auto loose = digest_of(kLoose);
  std::string explicit_defaults(kLoose);
  auto put = [&](std::string_view after, std::string_view insert) {
    explicit_defaults.insert(explicit_defaults.find(after) + after.size(), insert);
  };
  put(R"("theme": {)", R"("allowUserOverride": true, "preferredFamily": null)");
  put(R"("minVexoVersion": "1.0.0")", R"(, "networkEgress": "restricted", "dataResidency": [])");
  put(R"("source": "m/a.wasm",)", R"( "executionRequired": true,)");
  put(R"("resolve": ["x"],)", R"( "covers": {"moduleFunctions": []},)");
  put(R"("id": "claims",)", R"( "extensions": [], "dependencies": [],)");
  EXPECT_EQ(digest_of(explicit_defaults), loose);
}

TEST(ManifestDigest, ThemeNullEqualsNoTheme) {
  constexpr std::string_view kHead =
      R"({"schemaVersion":1,"kind":"vexo.domain-pack.v1","id":"a","version":"1.0.0","purpose":{"id":"a","x":[1,{"b":1,"a":2}]})";
  auto absent = read_manifest(fmt::format("{}}}", kHead)).digest();
  EXPECT_EQ(read_manifest(fmt::format("{},\"theme\":null}}", kHead)).digest(), absent);
  EXPECT_NE(read_manifest(fmt::format("{},\"theme\":{{}}}}", kHead)).digest(), absent);
  auto reordered =
      R"({"schemaVersion":1,"kind":"vexo.domain-pack.v1","id":"a","version":"1.0.0","purpose":{"x":[1,{"a":2,"b":1}],"id":"a"}})";
  EXPECT_EQ(read_manifest(reordered).digest(), absent);
  auto changed =
      R"({"schemaVersion":1,"kind":"vexo.domain-pack.v1","id":"a","version":"1.0.0","purpose":{"x":[1,{"a":3,"b":1}],"id":"a"}})";
  EXPECT_NE(read_manifest(changed).digest(), absent);
  auto number =
      R"({"schemaVersion":1,"kind":"vexo.domain-pack.v1","id":"a","version":"1.0.0","purpose":{"id":"a","x":1.50}})";
  auto shorter =
      R"({"schemaVersion":1,"kind":"vexo.domain-pack.v1","id":"a","version":"1.0.0","purpose":{"id":"a","x":1.5}})";
  EXPECT_EQ(read_manifest(number).digest(), read_manifest(shorter).digest());
}

TEST(ArtifactList, SortedByPathBytesAcrossEveryList) {
  DomainPackManifest manifest;
  manifest.modules = {{"a/b", "1"}, {"b", "2"}};
  manifest.templates = {{"t", "a.b", "3"}};
  manifest.contracts = {{"c", "Z", "4"}};
  manifest.resources = {{"r", "schema", "A", "5", "m", "l", {}, {}}};
  manifest.migrations = {{"m", "1.0.0", "2.0.0", "b", "6"}};
  manifest.extensions = {{"pkg:a/b@1.0.0", "7"}};
  manifest.qualifications = {{"q", "a", "8"}};
  manifest.conformance = {{"k", "_", "9", {}, {}, {}}};
  EXPECT_EQ(manifest.artifacts(), (std::vector<DomainPackArtifact>{{"A", "5"},
                                                                   {"Z", "4"},
                                                                   {"_", "9"},
                                                                   {"a", "8"},
                                                                   {"a.b", "3"},
                                                                   {"a/b", "1"},
                                                                   {"b", "2"},
                                                                   {"b", "6"}}));
  EXPECT_TRUE(DomainPackManifest{}.artifacts().empty());
}

// The release claim embeds the artifact list under a key of its own record.
struct Claim {
  std::string id;
  std::vector<DomainPackArtifact> artifacts;
};

}  // namespace
}  // namespace vexo::domain_pack

template <>
struct vexo::json::Record<vexo::domain_pack::Claim> {
  using T = vexo::domain_pack::Claim;
  static constexpr std::string_view expectation = "struct Claim";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("artifacts", &T::artifacts));
};

namespace vexo::domain_pack {
namespace {

TEST(ArtifactList, WritesInsideAnEnclosingRecord) {
  Claim claim{"c", {{"a", "1"}, {"b", "2"}}};
  EXPECT_EQ(json::to_compact(claim),
            R"({"id":"c","artifacts":[{"path":"a","sha256":"1"},{"path":"b","sha256":"2"}]})");
  EXPECT_EQ(json::to_pretty(claim),
            "{\n  \"id\": \"c\",\n  \"artifacts\": [\n    {\n      \"path\": \"a\",\n"
            "      \"sha256\": \"1\"\n    },\n    {\n      \"path\": \"b\",\n"
            "      \"sha256\": \"2\"\n    }\n  ]\n}");
  EXPECT_EQ(json::to_pretty(Claim{"c", {}}), "{\n  \"id\": \"c\",\n  \"artifacts\": []\n}");
}

}  // namespace
}  // namespace vexo::domain_pack
