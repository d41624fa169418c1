/*
 * Checks how manifest text becomes a DomainPackManifest: which members are required, which have
 * defaults, what null, unknown and repeated keys do, and how values are written back as JSON. Most
 * tests splice a fragment into the smallest manifest and compare the result of read_manifest or
 * the text from read_error. Reading judges form only, so several inputs here read well although
 * validation refuses them. The error texts are compared in full, including the order in which
 * member names are listed, so renaming or reordering a member changes expectations here. The last
 * tests cover from_json, which also validates, and the writers used for reports.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "vexo/domain_pack_core/manifest_json.hpp"

namespace vexo::domain_pack {
namespace {

using testing::read_manifest;
using testing::runtime_from;

// Holds the first four members without braces or a trailing comma, so a test can wrap it alone to
// leave `purpose` out, or add a different one.
constexpr std::string_view kHead =
    R"("schemaVersion":1,"kind":"vexo.domain-pack.v1","id":"claims","version":"1.0.0")";
constexpr std::string_view kPurpose = R"("purpose":{"id":"claims","label":"","description":""})";
// The 26 members in declared order, as the unknown-field message lists them. The same order
// decides which missing member is reported first and what each place means in the array form, so a
// new member also changes the element counts expected under PositionalForms.
constexpr std::string_view kManifestKeys =
    "one of `schemaVersion`, `kind`, `id`, `version`, `commercialAdmission`, `recordAdmission`, "
    "`purpose`, `theme`, `modules`, `extensions`, `templates`, `contracts`, `workflows`, "
    "`aiPolicies`, `migrations`, `conformance`, `requestedCapabilities`, `runtime`, "
    "`dependencies`, `decisionPackages`, `standards`, `dataProfiles`, `governance`, "
    "`experiences`, `qualifications`, `resources`";

// The smallest manifest plus `members` (each starting with a comma).
std::string with(std::string_view members) {
  // The outer doubled braces become the literal braces of the object. An empty `members` gives
  // just the head and the purpose.
  return fmt::format("{{{},{}{}}}", kHead, kPurpose, members);
}

// Returns `read` on success and otherwise the bare message. The position in the text is left out
// here; from_json adds it.
std::string read_error(std::string_view text) {
  auto manifest = DomainPackManifest::deserialize(text);
  return manifest ? std::string("read") : manifest.error().message;
}

TEST(ManifestReading, SmallestManifestTakesEveryDefault) {
  auto manifest = read_manifest(with(""));
  EXPECT_EQ(manifest.schema_version, 1u);
  EXPECT_FALSE(manifest.commercial_admission || manifest.record_admission || manifest.theme ||
               manifest.runtime);
  EXPECT_TRUE(manifest.modules.empty() && manifest.resources.empty() &&
              manifest.requested_capabilities.empty());
  // An empty list and a null theme or runtime give the same manifest as leaving the members out.
  EXPECT_EQ(read_manifest(with(R"(,"modules":[],"theme":null,"runtime":null)")), manifest);
}

TEST(ManifestReading, RequiredMembersInDeclaredOrder) {
  EXPECT_EQ(read_error("{}"), "missing field `schemaVersion`");
  EXPECT_EQ(read_error(R"({"schemaVersion":1})"), "missing field `kind`");
  // The text goes on to `id` and `version`, yet the error names `kind`: of the required members
  // that are absent, the first in declared order is reported.
  EXPECT_EQ(read_error(R"({"schemaVersion":1,"id":"a","version":"1.0.0"})"),
            "missing field `kind`");
  EXPECT_EQ(read_error(fmt::format("{{{}}}", kHead)), "missing field `purpose`");
}

TEST(ManifestReading, ForeignAndRepeatedKeysEndTheRead) {
  // Keys are compared with case, so a capital letter is enough to make one unknown.
  EXPECT_EQ(read_error(R"({"SchemaVersion":1})"),
            fmt::format("unknown field `SchemaVersion`, expected {}", kManifestKeys));
  // The unknown key comes first and ends the read there, before any member can be reported as
  // missing.
  EXPECT_EQ(read_error(R"({"name":"x","schemaVersion":1})"),
            fmt::format("unknown field `name`, expected {}", kManifestKeys));
  // Repeating a key is an error even with the same value, and on the next line even when both
  // values are null, so a null still counts as an occurrence.
  EXPECT_EQ(read_error(with(R"(,"id":"claims")")), "duplicate field `id`");
  EXPECT_EQ(read_error(with(R"(,"theme":null,"theme":null)")), "duplicate field `theme`");
}

TEST(ManifestReading, MemberTypes) {
  // The two admission members may be left out but not set to null, unlike theme and runtime. The
  // texts are owning strings because with() returns a temporary, while the messages are literals
  // that a view can point to.
  const std::pair<std::string, std::string_view> cases[] = {
      {with(R"(,"commercialAdmission":null)"),
       "invalid type: null, expected struct SolutionCommercialAdmission"},
      {with(R"(,"recordAdmission":null)"),
       "invalid type: null, expected struct SolutionRecordAdmission"},
      {with(R"(,"modules":null)"), "invalid type: null, expected a sequence"},
      {with(R"(,"requestedCapabilities":null)"), "invalid type: null, expected a sequence"},
      {with(R"(,"theme":true)"), "invalid type: boolean `true`, expected struct DomainPackTheme"},
      {with(R"(,"theme":{"allowUserOverride":null})"), "invalid type: null, expected a boolean"},
      {with(R"(,"modules":[{"path":"a","sha256":"b","id":"c"}])"),
       "unknown field `id`, expected `path` or `sha256`"},
      {with(R"(,"templates":[{"id":"a","path":"b","sha256":"c","size":1}])"),
       "unknown field `size`, expected one of `id`, `path`, `sha256`"},
      {with(R"(,"commercialAdmission":{"profile":"Required-v1","productId":"p"})"),
       "unknown variant `Required-v1`, expected `required-v1`"},
      {with(R"(,"commercialAdmission":{"profile":"required-v2","productId":"p"})"),
       "unknown variant `required-v2`, expected `required-v1`"},
      {with(R"(,"recordAdmission":{"profile":"required-v1","contractId":"p"})"),
       "unknown variant `required-v1`, expected `required-native-v1`"},
      {with(R"(,"commercialAdmission":{"productId":"p"})"), "missing field `profile`"},
      {with(R"(,"recordAdmission":{"profile":"required-native-v1"})"),
       "missing field `contractId`"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;
  for (std::string_view schema : {"1.0", "\"1\"", "-1", "4294967296", "1e0", "null"}) {
    auto text = fmt::format(R"({{"schemaVersion":{}}})", schema);
    EXPECT_NE(read_error(text), "read") << schema;
  }
  // An unknown generation still reads and keeps its number; rejecting it is not the reader's task.
  EXPECT_EQ(
      read_manifest(
          fmt::format(R"({{"schemaVersion":3,"kind":"k","id":"i","version":"v",{}}})", kPurpose))
          .schema_version,
      3u);
}

// The profile may also be an object whose only key is the variant name, with null as its content.
// It reads the same as the plain string `required-v1`.
TEST(ManifestReading, TaggedProfileFormReads) {
  auto manifest = read_manifest(
      with(R"(,"commercialAdmission":{"profile":{"required-v1":null},"productId":"p"})"));
  ASSERT_TRUE(manifest.commercial_admission);
  EXPECT_EQ(manifest.commercial_admission->product_id, "p");
}

// An empty theme object is present with defaults, which is not the same as an absent theme. A user
// override is allowed unless the text says otherwise.
TEST(ManifestReading, ThemeDefaults) {
  auto manifest = read_manifest(with(R"(,"theme":{})"));
  ASSERT_TRUE(manifest.theme);
  EXPECT_EQ(*manifest.theme, DomainPackTheme{});
  EXPECT_TRUE(manifest.theme->allow_user_override);
  EXPECT_EQ(read_manifest(with(R"(,"theme":{"preferredFamily":null})")).theme, DomainPackTheme{});
}

TEST(ManifestReading, PurposeHoldsAnyValueInKeyOrder) {
  EXPECT_TRUE(read_manifest(fmt::format(R"({{{},"purpose":null}})", kHead)).purpose.is_null());
  EXPECT_TRUE(read_manifest(fmt::format(R"({{{},"purpose":7}})", kHead)).purpose.is_number());
  // The strict rule on repeated keys holds for the manifest's own members, not for free values
  // such as this one. The later `z` wins, giving 2, and the keys come out sorted at each depth:
  // `a`, `id`, `z` outside and `b`, `y` inside.
  auto manifest = read_manifest(
      fmt::format(R"({{{},"purpose":{{"z":1,"id":"claims","z":2,"a":{{"y":1,"b":2}}}}}})", kHead));
  EXPECT_EQ(json::write_compact(manifest.purpose), R"({"a":{"b":2,"y":1},"id":"claims","z":2})");
}

TEST(ManifestReading, NumbersOutsideTheDoubleRangeAreRefused) {
  // The largest double is about 1.8e308, so 1e400 has no finite value. The integer in the next
  // check is one below the smallest signed 64-bit number but well inside the range of a double, so
  // it reads.
  EXPECT_NE(read_error(fmt::format(R"({{{},"purpose":1e400}})", kHead)), "read");
  EXPECT_EQ(read_error(fmt::format(R"({{{},"purpose":-9223372036854775809}})", kHead)), "read");
}

TEST(ManifestReading, NestingIsBoundedAt127Levels) {
  auto nested = [](int depth) {
    return fmt::format(R"({{{},"purpose":{}{}}})", kHead, std::string(depth, '['),
                       std::string(depth, ']'));
  };
  // The manifest object is itself a level: 126 arrays plus that object make 127 and pass, while
  // 127 arrays make 128 and are refused.
  EXPECT_EQ(read_error(nested(126)), "read");
  EXPECT_EQ(read_error(nested(127)), "recursion limit exceeded");
}

TEST(ManifestReading, TextAroundTheValue) {
  EXPECT_EQ(read_error(" \t\r\n" + with("") + " \n"), "read");
  EXPECT_EQ(read_error(with("") + "x"), "trailing characters");
  // A UTF-8 byte order mark is not JSON whitespace, so the reader finds no value at the start.
  EXPECT_EQ(read_error("\xEF\xBB\xBF" + with("")), "expected value");
  EXPECT_EQ(read_error(""), "EOF while parsing a value");
}

// A manifest can also be an array that fills the members by place in declared order. When the
// array ends early, members with a default take it, and the first one without a default ends the
// read.
TEST(ManifestReading, PositionalForms) {
  EXPECT_EQ(read_error("[]"),
            "invalid length 0, expected struct DomainPackManifest with 26 elements");
  // Four values are given, but the message says 6. Places 4 and 5 are the two admissions, which
  // may be absent, so the read stops only at place 6, the required `purpose`.
  EXPECT_EQ(read_error(R"([1,"vexo.domain-pack.v1","claims","1.0.0"])"),
            "invalid length 6, expected struct DomainPackManifest with 26 elements");
  // The fifth value belongs to `commercialAdmission`, so an object meant as the purpose is read as
  // an admission and fails on its key `id`.
  EXPECT_EQ(read_error(R"([1,"vexo.domain-pack.v1","claims","1.0.0",{"id":"claims"}])"),
            "unknown field `id`, expected `profile` or `productId`");
  // Nested structs take the array form too: `[null,false]` is a theme with no preferred family and
  // no user override, and `["m/a","x"]` is a path with its digest. The array stops after
  // `modules`, the ninth member, and the remaining 17 take their defaults.
  auto manifest = read_manifest(
      R"([1,"vexo.domain-pack.v1","claims","1.0.0",{"profile":"required-v1","productId":"p"},)"
      R"({"profile":"required-native-v1","contractId":"c"},{"id":"claims"},[null,false],)"
      R"([["m/a","x"]]])");
  ASSERT_TRUE(manifest.theme);
  EXPECT_FALSE(manifest.theme->allow_user_override);
  EXPECT_EQ(manifest.modules, (std::vector<DomainPackArtifact>{{"m/a", "x"}}));
  ASSERT_TRUE(manifest.record_admission);
}

TEST(EntryReading, ConformanceModels) {
  // If the read fails, read_manifest returns a manifest without entries, and at(0) throws, which
  // GoogleTest reports as a failure of this test.
  auto model = read_manifest(with(R"(,"conformance":[{"id":"c","path":"p","sha256":"s"}])"))
                   .conformance.at(0);
  EXPECT_EQ(model.covers, DomainPackConformanceCoverage{});
  EXPECT_TRUE(model.resolve.empty() && model.expected.empty());
  // An empty object and an empty array both give the default coverage, since its two lists may be
  // left out. Null is refused for all three optional members in the loop after this one.
  for (std::string_view covers : {"{}", "[]"}) {
    auto text =
        fmt::format(R"(,"conformance":[{{"id":"c","path":"p","sha256":"s","covers":{}}}])", covers);
    EXPECT_EQ(read_manifest(with(text)).conformance.at(0).covers, DomainPackConformanceCoverage{});
  }
  for (std::string_view member : {"covers", "resolve", "expected"}) {
    auto text =
        fmt::format(R"(,"conformance":[{{"id":"c","path":"p","sha256":"s","{}":null}}])", member);
    EXPECT_NE(read_error(with(text)), "read") << member;
  }
  EXPECT_EQ(
      read_error(with(R"(,"conformance":[{"id":"c","path":"p","sha256":"s","covers":{"x":[]}}])")),
      "unknown field `x`, expected `moduleFunctions` or `workflowBranches`");
  // The key `b` appears twice and the later value, 2, replaces the first, so two entries remain.
  // They are ordered by key, with `a` first although it was written second, and the object nested
  // under `a` is sorted as well.
  auto expected =
      read_manifest(
          with(
              R"(,"conformance":[{"id":"c","path":"p","sha256":"s","expected":{"b":1,"a":[{"z":0,"y":1}],"b":2}}])"))
          .conformance.at(0)
          .expected;
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(expected.begin()->first, "a");
  EXPECT_EQ(json::write_compact(expected.at("a")), R"([{"y":1,"z":0}])");
  EXPECT_EQ(json::write_compact(expected.at("b")), "2");
}

TEST(EntryReading, MigrationsAndOrder) {
  EXPECT_EQ(read_error(with(
                R"(,"migrations":[{"id":"m","fromVersion":"1.0.0","path":"p","sha256":"s"}])")),
            "missing field `toVersion`");
  // Both `path` and `sha256` are absent and the earlier one is named. Equal versions on both sides
  // do not matter to the reader.
  EXPECT_EQ(
      read_error(with(R"(,"migrations":[{"id":"m","fromVersion":"1.0.0","toVersion":"1.0.0"}])")),
      "missing field `path`");
  // No member of a migration has a default, so the reported length is simply the number of values
  // given.
  EXPECT_EQ(read_error(with(R"(,"migrations":[["m","1.0.0","2.0.0","p"]])")),
            "invalid length 4, expected struct DomainPackMigrationArtifact with 5 elements");
  // The order of keys within an entry is free, but the order of entries is kept: `z` stays before
  // `a`.
  auto manifest =
      read_manifest(with(R"(,"modules":[{"path":"z","sha256":"1"},{"sha256":"2","path":"a"}])"));
  EXPECT_EQ(manifest.modules, (std::vector<DomainPackArtifact>{{"z", "1"}, {"a", "2"}}));
}

TEST(FacetReading, RuntimeRequirements) {
  // Copies the requirements out of the temporary manifest, which is gone at the end of the
  // statement.
  auto runtime = *read_manifest(with(R"(,"runtime":{"minVexoVersion":"1.0.0"})")).runtime;
  EXPECT_EQ(runtime, (runtime_from("1.0.0")));
  EXPECT_EQ(runtime.network_egress, "restricted");
  // to_compact writes the members in declared order and leaves out the absent upper version bound,
  // while empty lists are written as `[]`. Compare ValueWriters, where the same struct comes out
  // with sorted keys.
  EXPECT_EQ(json::to_compact(runtime),
            R"({"minVexoVersion":"1.0.0","requiredDialects":[],"requiredCapabilities":[],)"
            R"("deploymentModes":[],"networkEgress":"restricted","dataResidency":[]})");
  EXPECT_EQ(*read_manifest(
                 with(R"(,"runtime":{"minVexoVersion":"1.0.0","maxVexoVersionExclusive":null})"))
                 .runtime,
            runtime);
  // One value fills the required first place, and the other six take their defaults.
  EXPECT_EQ(*read_manifest(with(R"(,"runtime":["1.0.0"])")).runtime, runtime);
  EXPECT_EQ(read_error(with(R"(,"runtime":{})")), "missing field `minVexoVersion`");
  EXPECT_EQ(read_error(with(R"(,"runtime":[])")),
            "invalid length 0, expected struct DomainPackRuntimeRequirements with 7 elements");
  EXPECT_EQ(read_error(with(R"(,"runtime":{"MinVexoVersion":"1.0.0"})")),
            "unknown field `MinVexoVersion`, expected one of `minVexoVersion`, "
            "`maxVexoVersionExclusive`, `requiredDialects`, `requiredCapabilities`, "
            "`deploymentModes`, `networkEgress`, `dataResidency`");
  // Having a default is not the same as accepting null: these members may be left out, but an
  // explicit null is an error. Of the members tried here, only the upper version bound takes null.
  for (std::string_view member : {"networkEgress", "requiredDialects"}) {
    auto text = fmt::format(R"(,"runtime":{{"minVexoVersion":"1.0.0","{}":null}})", member);
    EXPECT_NE(read_error(with(text)), "read") << member;
  }
  EXPECT_EQ(read_manifest(with(R"(,"runtime":{"minVexoVersion":"1.0.0","networkEgress":"open"})"))
                .runtime->network_egress,
            "open");
}

TEST(FacetReading, DependenciesDecisionsStandardsResources) {
  EXPECT_EQ(read_error(with(
                R"(,"dependencies":[{"id":"a","version":"1.0.0","manifestSha256":"s","x":1}])")),
            "unknown field `x`, expected one of `id`, `version`, `manifestSha256`");
  // The repeated key ends the read at once, so the absent `version` and `manifestSha256` are never
  // reported.
  EXPECT_EQ(read_error(with(R"(,"dependencies":[{"id":"a","id":"a"}])")), "duplicate field `id`");

  // Three forms of one entry: an object without `executionRequired`, an array that stops before
  // it, and an object that sets it to false. The first two must give true, so a package counts as
  // required unless the text says no.
  auto decisions =
      read_manifest(
          with(
              R"(,"decisionPackages":[{"id":"d","version":"1.0.0","source":"s","contractSha256":"c"},)"
              R"(["d","1.0.0","s","c"],{"id":"d","version":"1.0.0","source":"s","contractSha256":"c","executionRequired":false}])"))
          .decision_packages;
  EXPECT_TRUE(decisions.at(0).execution_required);
  EXPECT_TRUE(decisions.at(1).execution_required);
  EXPECT_FALSE(decisions.at(2).execution_required);
  EXPECT_NE(
      read_error(with(
          R"(,"decisionPackages":[{"id":"d","version":"1.0.0","source":"s","contractSha256":"c","executionRequired":"yes"}])")),
      "read");

  auto standard =
      read_manifest(with(R"(,"standards":[{"id":"s","name":"n","version":"v","profile":null}])"))
          .standards.at(0);
  EXPECT_FALSE(standard.profile || standard.uri || standard.license);
  // An optional member given as null is stored as absent and then not written, so the null does
  // not survive a round trip.
  EXPECT_EQ(json::to_compact(standard), R"({"id":"s","name":"n","version":"v"})");

  EXPECT_EQ(
      read_error(with(
          R"(,"resources":[{"id":"r","kind":"schema","path":"p","sha256":"s","mediaType":"m"}])")),
      "missing field `license`");
  // The keys come in reverse order to show that each value goes to its own member. The null
  // `effectiveTo` leaves its member empty, as in the expected value below.
  auto resource =
      read_manifest(
          with(
              R"(,"resources":[{"effectiveTo":null,"license":"l","mediaType":"m","sha256":"s","path":"p","kind":"schema","id":"r"}])"))
          .resources.at(0);
  EXPECT_EQ(resource, (DomainPackResource{"r", "schema", "p", "s", "m", "l", {}, {}}));
}

TEST(ManifestFromJson, WrapsReadingErrorsWithTheirPosition) {
  auto result = DomainPackManifest::from_json("{\n}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "invalid Domain Pack manifest JSON: missing field `schemaVersion` at line 2 column 1");
  // A null purpose reads without error and is then refused by validation, so from_json does both
  // steps. Only reading errors get the prefix and the position.
  auto invalid = DomainPackManifest::from_json(fmt::format("{{{},\"purpose\":null}}", kHead));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "purpose must be an object");
  EXPECT_TRUE(DomainPackManifest::from_json(testing::kValidV2));
}

// to_value builds a generic JSON value first, and its objects keep their keys sorted. That is why
// `dataResidency` comes before `minVexoVersion`, and `manifestSha256` before `version`, although
// they are declared the other way round.
TEST(ValueWriters, ListsForReports) {
  auto manifest = read_manifest(testing::kValidV1);
  EXPECT_EQ(json::write_compact(json::to_value(manifest.modules)),
            fmt::format(R"([{{"path":"modules/main.wasm","sha256":"{}"}}])", testing::kHashA));
  EXPECT_EQ(json::write_compact(json::to_value(manifest.templates)),
            fmt::format(R"([{{"id":"letter","path":"templates/letter.typ","sha256":"{}"}}])",
                        testing::kHashA));
  EXPECT_EQ(json::write_compact(json::to_value(std::vector<DomainPackExtension>{})), "[]");
  auto runtime = runtime_from("1.0.0");
  EXPECT_EQ(json::write_compact(json::to_value(runtime)),
            R"({"dataResidency":[],"deploymentModes":[],"minVexoVersion":"1.0.0",)"
            R"("networkEgress":"restricted","requiredCapabilities":[],"requiredDialects":[]})");
  EXPECT_EQ(
      json::write_compact(json::to_value(std::vector<DomainPackDependency>{{"a", "1.0.0", "s"}})),
      R"([{"id":"a","manifestSha256":"s","version":"1.0.0"}])");
}

}  // namespace
}  // namespace vexo::domain_pack
