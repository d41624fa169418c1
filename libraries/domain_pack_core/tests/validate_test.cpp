/*
 * Pins the rules for Domain Pack manifests together with the exact text of the message for a
 * broken rule. The first tests call the shared field checks directly with values on both sides of
 * a limit; the later ones load a valid manifest fixture, change a little of it and compare what
 * `validation_message` returns, which is "valid" when nothing is wrong. The table-driven tests
 * pass rows through `expect_mutations`, which loads the fixture again for each row. Validation
 * reports one fault at a time, so several rows and tests plant two faults to fix the order in
 * which the checks run.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "fixtures.hpp"

namespace vexo::domain_pack {
namespace {

using testing::kHashA;
using testing::kValidV1;
using testing::kValidV2;
using testing::read_manifest;
using testing::runtime_from;
using testing::validation_message;

// A slug starts with a lower-case ASCII letter, goes on with such letters, digits or hyphens, and
// does not end in a hyphen. Doubled hyphens inside, as in `a--b`, are allowed.
TEST(SharedChecks, Slugs) {
  for (std::string_view good : {"a", "a--b", "claims-2"}) {
    EXPECT_TRUE(validate_id("template id", good)) << good;
  }
  // Together with the 81-character case at the end of this test, this fixes the longest slug at
  // exactly 80.
  EXPECT_TRUE(validate_id("x", std::string(80, 'a')));
  for (std::string_view bad : {"", "1a", "a-", "aB", "a_b", "-a", "a b", "é"}) {
    auto result = validate_id("template id", bad);
    // ASSERT rather than EXPECT: if the value were accepted there would be no error to read, so
    // the test has to stop before the next line calls `error()`.
    ASSERT_FALSE(result) << bad;
    // The caller's label opens the message, which is how one check can serve templates, contracts,
    // resources and other ids with different wording.
    EXPECT_EQ(result.error().message(),
              fmt::format("template id `{}` is not a stable lower-case slug", bad));
  }
  EXPECT_FALSE(validate_id("x", std::string(81, 'a')));
}

// Open identifiers are wider than slugs: `.`, `/`, `:` and `_` may also separate parts, and the
// limit is 160 instead of 80. The start is still a lower-case letter, and none of the separators
// may come last.
TEST(SharedChecks, OpenIdentifiers) {
  EXPECT_TRUE(validate_open_id("decision package id", "acme.rates/base:v1_x-2"));
  EXPECT_TRUE(validate_open_id("x", std::string(160, 'a')));
  EXPECT_FALSE(validate_open_id("x", std::string(161, 'a')));
  // The first six values differ only in where a separator stands or which one it is; a check that
  // looked at the allowed characters alone would let them through.
  for (std::string_view bad : {"a.", ".a", "a/", "a:", "a_", "a-", "A", "1a", ""}) {
    auto result = validate_open_id("decision package id", bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().message(),
              fmt::format("decision package id `{}` is not a stable lower-case identifier", bad));
  }
}

TEST(SharedChecks, VersionsAndDigests) {
  EXPECT_TRUE(validate_version("1.0.0-rc.1+build.5"));
  // One value for each way to miss: a part left out, a `v` prefix, a leading zero in a number, and
  // a trailing space, which shows that the input is not trimmed before it is checked.
  for (std::string_view bad : {"1.0", "v1.0.0", "01.0.0", "1.0.0 "}) {
    auto result = validate_version(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().message(),
              fmt::format("version `{}` must be a semantic version", bad));
  }
  EXPECT_TRUE(validate_sha256(kHashA));
  // The elements are strings built on the spot, and the list that holds them lives until the loop
  // ends, so the reference stays valid. Lengths 63 and 65 bracket the required 64, and the
  // `sha256:` form shows that an algorithm prefix is not stripped.
  for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                                 "sha256:" + std::string(64, 'a')}) {
    auto result = validate_sha256(bad);
    ASSERT_FALSE(result) << bad;
    // Unlike the messages for ids, versions and paths, this one does not quote the refused value,
    // so the wrong input has to be found from the text streamed into the assertion above.
    EXPECT_EQ(result.error().message(), "digest must be a lower-case SHA-256");
  }
}

TEST(SharedChecks, RelativePaths) {
  // Pairs of input and normalised result. Empty segments and `.` segments drop out, so `a//b/` and
  // `a/./b` both give `a/b`. Input of `./` loses its only segment and succeeds with an empty
  // result, although an empty input is refused. Dots are special only when the segment is exactly
  // `.` or `..`; `...` and `..a` are ordinary names.
  const std::pair<std::string_view, std::string_view> good[] = {
      {"a/b.json", "a/b.json"}, {"./a/b", "a/b"},        {"a//b/", "a/b"}, {"a/./b", "a/b"},
      {"C:/x", "C:/x"},         {"...", "..."},          {"./", ""},       {"a..", "a.."},
      {"..a/b..", "..a/b.."},   {"a/.../.b", "a/.../.b"}};
  for (auto [path, normalised] : good) {
    auto result = relative_path(path);
    ASSERT_TRUE(result) << path;
    EXPECT_EQ(*result, normalised);
  }
  // A `..` segment is refused wherever it stands, even where it would cancel out: `a/../b` is an
  // error and is not reduced to `b`. A leading slash is refused too, so `//a` is not treated as a
  // doubled separator.
  for (std::string_view bad :
       {"", "/a", "../a", "a/../b", "a/..", "//a", "..", "./..", "a/../", "a.b/../c"}) {
    auto result = relative_path(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().message(), fmt::format("path `{}` is not a safe relative path", bad));
  }
}

TEST(SharedChecks, ExtensionReferences) {
  EXPECT_TRUE(validate_extension_reference("pkg:acme/tables@1.2.0"));
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"acme/tables@1.0.0", "extension reference must start with pkg:"},
      {"pkg:acme/tables", "extension reference requires exact @version"},
      {"pkg:tables@1.0.0", "extension reference requires publisher/name"},
      {"pkg:Acme/tables@1.0.0", "extension publisher `Acme` is not a stable lower-case slug"},
      {"pkg:acme/tab/les@1.0.0", "extension package `tab/les` is not a stable lower-case slug"},
      {"pkg:acme/tables@1.0", "version `1.0` must be a semantic version"},
  };
  for (auto [reference, message] : bad) {
    auto result = validate_extension_reference(reference);
    ASSERT_FALSE(result) << reference;
    EXPECT_EQ(result.error().message(), message);
  }
}

TEST(SharedChecks, UniqueNonempty) {
  // An empty list passes: the check is about the values that are present and does not require that
  // there be one.
  EXPECT_TRUE(validate_unique_nonempty("runtime dialect", {}));
  // Values are compared as written, so `a` and `a ` count as two different ones.
  EXPECT_TRUE(validate_unique_nonempty("runtime dialect", {"a", "a "}));
  // A repeat is found even when the equal values are not neighbours. The second list holds a space
  // and a no-break space, so blank means more than ASCII whitespace. The three faults share one
  // message.
  const std::vector<std::vector<std::string>> faulty = {{"a", "b", "a"}, {" \u00a0"}, {""}};
  for (const auto& values : faulty) {
    auto result = validate_unique_nonempty("runtime dialect", values);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "runtime dialect values must be non-empty and unique");
  }
}

// The baseline for the table tests below: if a fixture had a fault of its own, that fault could
// show up in place of the one a row plants.
TEST(ManifestValidation, FixturesPass) {
  EXPECT_EQ(validation_message(read_manifest(kValidV1)), "valid");
  EXPECT_EQ(validation_message(read_manifest(kValidV2)), "valid");
}

// One row of a table: a single change to a valid manifest and the complete outcome expected from
// it.
struct Mutation {
  // Printed when the comparison fails, to tell which row it was; it plays no part in the result.
  std::string_view name;
  std::function<void(DomainPackManifest&)> mutate;
  // The whole message, or "valid" for a change that must be accepted. It is a view, so a message
  // that is built at run time needs an owner that lives until `expect_mutations` returns.
  std::string_view message;
};

void expect_mutations(std::string_view fixture, const std::vector<Mutation>& mutations) {
  for (const auto& mutation : mutations) {
    // Loaded anew inside the loop so that a row never sees the changes of the row before it, which
    // also lets rows be added or moved freely.
    auto manifest = read_manifest(fixture);
    mutation.mutate(manifest);
    // EXPECT lets the remaining rows run after a mismatch, so one run shows every row that a
    // changed rule affects.
    EXPECT_EQ(validation_message(manifest), mutation.message) << mutation.name;
  }
}

// Builds an entry with a well-formed digest, so that a row using it depends only on the id and the
// path it passes. The same shape serves AI policies, workflows, data profiles, governance,
// experiences and qualifications.
DomainPackNamedArtifact named(std::string id, std::string path) {
  return {std::move(id), std::move(path), kHashA};
}

TEST(ManifestValidation, EachRuleHasItsMessage) {
  using M = DomainPackManifest;
  // Shared by the rows for a product id that is too long, empty, starts with a space, or holds a
  // control character. The limit is exact: 256 letters pass and 257 fail. Inner spaces and
  // accented letters are accepted, so the label is not limited to ASCII.
  constexpr std::string_view kBadLabel =
      "Solution commercial product ID must be a canonical bounded label";
  // Paths are compared as text: `./modules/main.wasm` neither collides with `modules/main.wasm`
  // nor matches it as a decision package source. A migration target must likewise equal the pack
  // version literally, so `2.0.0+b1` does not stand for `2.0.0`, whereas a runtime maximum of
  // `1.4.0+b` counts as greater than `1.4.0`. Decision packages are unique by id and version
  // together, so one id may appear at two versions.
  expect_mutations(
      kValidV2,
      {
          {"product id too long",
           [](M& m) { m.commercial_admission->product_id = std::string(257, 'p'); }, kBadLabel},
          {"product id leading space", [](M& m) { m.commercial_admission->product_id = " Claims"; },
           kBadLabel},
          {"product id tab", [](M& m) { m.commercial_admission->product_id = "Claims\tSuite"; },
           kBadLabel},
          {"product id C1 control",
           [](M& m) { m.commercial_admission->product_id = "Claims\u0085"; }, kBadLabel},
          {"product id empty", [](M& m) { m.commercial_admission->product_id = ""; }, kBadLabel},
          {"product id inner spaces and letters",
           [](M& m) { m.commercial_admission->product_id = "Réclamations Über Suite"; }, "valid"},
          {"product id 256 bytes",
           [](M& m) { m.commercial_admission->product_id = std::string(256, 'p'); }, "valid"},
          {"schema/kind pair", [](M& m) { m.kind = "vexo.domain-pack.v1"; },
           "Domain Pack schema/kind pair 2/vexo.domain-pack.v1 is unsupported; expected "
           "1/vexo.domain-pack.v1 or 2/vexo.domain-pack.v2"},
          {"schema 3", [](M& m) { m.schema_version = 3; },
           "Domain Pack schema/kind pair 3/vexo.domain-pack.v2 is unsupported; expected "
           "1/vexo.domain-pack.v1 or 2/vexo.domain-pack.v2"},
          {"record contract slug", [](M& m) { m.record_admission->contract_id = "Policy"; },
           "native record contract id `Policy` is not a stable lower-case slug"},
          {"record contract missing", [](M& m) { m.record_admission->contract_id = "other"; },
           "native record admission references a missing contract"},
          {"id", [](M& m) { m.id = "Claims"; },
           "Domain Pack id `Claims` is not a stable lower-case slug"},
          {"version", [](M& m) { m.version = "2.0"; }, "version `2.0` must be a semantic version"},
          {"purpose null", [](M& m) { m.purpose = json::Value(); }, "purpose must be an object"},
          {"purpose id",
           [](M& m) {
             // A well-formed slug, so the id passes its own check and only its disagreement with
             // `purpose.id` is left.
             m.id = "other";
             // Removed so that the result of this row rests on the purpose alone and not on any
             // check of the record admission.
             m.record_admission.reset();
           },
           "purpose.id must equal Domain Pack id"},
          {"purpose label",
           [](M& m) { m.purpose = *json::parse(R"({"id":"claims","description":""})"); },
           "purpose requires label and description"},
          {"purpose description type",
           [](M& m) { m.purpose = *json::parse(R"({"id":"claims","label":"","description":1})"); },
           "purpose requires label and description"},
          {"module path", [](M& m) { m.modules[0].path = "../x"; },
           "path `../x` is not a safe relative path"},
          {"module digest", [](M& m) { m.modules[0].sha256 = std::string(64, 'A'); },
           "digest must be a lower-case SHA-256"},
          {"template id", [](M& m) { m.templates[0].id = "1x"; },
           "template id `1x` is not a stable lower-case slug"},
          {"template duplicate",
           [](M& m) {
             // The id repeats while the path is new; a repeated path would be a second fault with
             // a different message.
             m.templates.push_back({"letter", "t/other", kHashA});
           },
           "duplicate template id `letter`"},
          {"template path shared with module",
           [](M& m) { m.templates[0].path = "modules/main.wasm"; },
           "duplicate template artifact path `modules/main.wasm`"},
          {"contract same path with dot", [](M& m) { m.contracts[0].path = "./modules/main.wasm"; },
           "valid"},
          {"contract id",
           [](M& m) {
             m.contracts[0].id = "Policy";
             // The record admission refers to a contract by id, so renaming the contract can leave
             // it pointing at one that is gone. Without it, the malformed id is the only fault.
             m.record_admission.reset();
           },
           "contract id `Policy` is not a stable lower-case slug"},
          {"AI policy duplicate",
           [](M& m) { m.ai_policies.push_back(named("triage", "ai/other.json")); },
           "duplicate AI policy id `triage`"},
          {"named ids shared across lists",
           [](M& m) { m.workflows.push_back(named("policy", "w/p.json")); }, "valid"},
          {"data profile path", [](M& m) { m.data_profiles[0].path = "/abs"; },
           "path `/abs` is not a safe relative path"},
          {"qualification duplicate path",
           [](M& m) { m.qualifications[0].path = "ai/triage.json"; },
           "duplicate qualification artifact path `ai/triage.json`"},
          {"resource id", [](M& m) { m.resources[0].id = "R"; },
           "resource id `R` is not a stable lower-case slug"},
          {"resource duplicate", [](M& m) { m.resources.push_back(m.resources[0]); },
           "duplicate resource `rates`"},
          {"resource kind", [](M& m) { m.resources[0].kind = "Schema"; },
           "resource `rates` has unsupported kind `Schema`"},
          {"resource media type", [](M& m) { m.resources[0].media_type = " "; },
           "resource media type for `rates` cannot be empty"},
          {"resource license", [](M& m) { m.resources[0].license = ""; },
           "resource license for `rates` cannot be empty"},
          {"resource path shared with module",
           [](M& m) { m.resources[0].path = "modules/main.wasm"; },
           "duplicate resource artifact path `modules/main.wasm`"},
          {"migration id", [](M& m) { m.migrations[0].id = "X"; },
           "migration id `X` is not a stable lower-case slug"},
          {"migration from version", [](M& m) { m.migrations[0].from_version = "1"; },
           "version `1` must be a semantic version"},
          {"migration to version", [](M& m) { m.migrations[0].to_version = "v2.0.0"; },
           "version `v2.0.0` must be a semantic version"},
          {"migration to other version", [](M& m) { m.migrations[0].to_version = "2.0.0+b1"; },
           "migration `from-one` must uniquely advance one prior version to `2.0.0`"},
          {"migration from itself", [](M& m) { m.migrations[0].from_version = "2.0.0"; },
           "migration `from-one` must uniquely advance one prior version to `2.0.0`"},
          {"migration id repeated", [](M& m) { m.migrations[1].id = "from-one"; },
           "migration `from-one` must uniquely advance one prior version to `2.0.0`"},
          {"migration source repeated", [](M& m) { m.migrations[1].from_version = "1.0.0"; },
           "migration `from-one-five` must uniquely advance one prior version to `2.0.0`"},
          {"migration path", [](M& m) { m.migrations[1].path = "modules/main.wasm"; },
           "duplicate migration artifact path `modules/main.wasm`"},
          {"conformance id", [](M& m) { m.conformance[0].id = "r_1"; },
           "conformance model id `r_1` is not a stable lower-case slug"},
          {"conformance duplicate",
           [](M& m) {
             // A copy, not a reference: changing the path below must leave the first model as it
             // is.
             auto c = m.conformance[0];
             // A fresh path leaves the repeated id as the only clash, since paths must be unique
             // as well.
             c.path = "c/2";
             m.conformance.push_back(c);
           },
           "duplicate conformance model id `rates`"},
          {"conformance path", [](M& m) { m.conformance[0].path = "resources/rates.csv"; },
           "duplicate conformance model artifact path `resources/rates.csv`"},
          {"conformance no resolve", [](M& m) { m.conformance[0].resolve.clear(); },
           "conformance model `rates` requires resolve symbols and expected values"},
          {"conformance no expected", [](M& m) { m.conformance[0].expected.clear(); },
           "conformance model `rates` requires resolve symbols and expected values"},
          {"conformance repeated symbol", [](M& m) { m.conformance[0].resolve.push_back("a"); },
           "conformance model `rates` has duplicate/mismatched expected symbols"},
          {"conformance unexpected symbol", [](M& m) { m.conformance[0].resolve[3] = "e"; },
           "conformance model `rates` has duplicate/mismatched expected symbols"},
          {"conformance list value",
           [](M& m) { m.conformance[0].expected["a"] = *json::parse("[]"); },
           "conformance model `rates` expected values must be scalar JSON"},
          {"conformance object value",
           [](M& m) { m.conformance[0].expected["d"] = *json::parse("{}"); },
           "conformance model `rates` expected values must be scalar JSON"},
          {"conformance blank function",
           [](M& m) { m.conformance[0].covers.module_functions = {"\t"}; },
           "conformance model `rates` has an empty or duplicate module function coverage claim"},
          {"conformance repeated branch",
           [](M& m) {
             // Two equal, non-blank claims test the repeat alone. The message is shared with blank
             // claims, and its wording tells workflow branches from module functions.
             m.conformance[0].covers.workflow_branches = {"b", "b"};
           },
           "conformance model `rates` has an empty or duplicate workflow branch coverage claim"},
          {"extension reference", [](M& m) { m.extensions[0].package = "pkg:acme@1.0.0"; },
           "extension reference requires publisher/name"},
          {"extension digest", [](M& m) { m.extensions[0].sha256 = std::string(64, 'B'); },
           "digest must be a lower-case SHA-256"},
          {"extension duplicate", [](M& m) { m.extensions.push_back(m.extensions[0]); },
           "duplicate extension `pkg:acme/tables@1.2.0-rc.1+b7`"},
          {"capability unknown", [](M& m) { m.requested_capabilities = {"Job.run"}; },
           "invalid or duplicate requested capability `Job.run`"},
          {"capability repeated",
           [](M& m) {
             // The repeat is the point here, while the row above uses an unknown name. Both get
             // the same message, which quotes the capability concerned.
             m.requested_capabilities = {"app.route", "app.route"};
           },
           "invalid or duplicate requested capability `app.route`"},
          {"runtime missing", [](M& m) { m.runtime.reset(); },
           "Domain Pack v2 requires explicit runtime requirements"},
          {"runtime min", [](M& m) { m.runtime->min_vexo_version = "1.4"; },
           "version `1.4` must be a semantic version"},
          {"runtime max", [](M& m) { m.runtime->max_vexo_version_exclusive = "2"; },
           "version `2` must be a semantic version"},
          {"runtime max equal", [](M& m) { m.runtime->max_vexo_version_exclusive = "1.4.0"; },
           "runtime.maxVexoVersionExclusive must be greater than minVexoVersion"},
          {"runtime max lower pre-release",
           [](M& m) { m.runtime->max_vexo_version_exclusive = "1.4.0-rc.1"; },
           "runtime.maxVexoVersionExclusive must be greater than minVexoVersion"},
          {"runtime max build only",
           [](M& m) { m.runtime->max_vexo_version_exclusive = "1.4.0+b"; }, "valid"},
          {"runtime dialects",
           [](M& m) {
             m.runtime->required_dialects = {"sql", "sql"};
           },
           "runtime dialect values must be non-empty and unique"},
          {"runtime capabilities", [](M& m) { m.runtime->required_capabilities = {""}; },
           "runtime capability values must be non-empty and unique"},
          {"runtime deployment duplicate",
           [](M& m) {
             m.runtime->deployment_modes = {"cloud", "cloud"};
           },
           "runtime deployment mode values must be non-empty and unique"},
          {"runtime residency", [](M& m) { m.runtime->data_residency = {" "}; },
           "runtime data-residency value values must be non-empty and unique"},
          {"runtime egress", [](M& m) { m.runtime->network_egress = "open"; },
           "runtime.networkEgress must be forbidden, restricted, or allowed"},
          {"runtime deployment unknown", [](M& m) { m.runtime->deployment_modes = {"edge"}; },
           "unsupported runtime deployment mode `edge`"},
          {"dependency id", [](M& m) { m.dependencies[0].id = "Base"; },
           "Domain Pack dependency id `Base` is not a stable lower-case slug"},
          {"dependency version", [](M& m) { m.dependencies[0].version = "x"; },
           "version `x` must be a semantic version"},
          {"dependency digest", [](M& m) { m.dependencies[0].manifest_sha256 = "00"; },
           "digest must be a lower-case SHA-256"},
          {"dependency on itself", [](M& m) { m.dependencies[0].id = "claims"; },
           "invalid or duplicate Domain Pack dependency `claims`"},
          {"dependency repeated", [](M& m) { m.dependencies.push_back(m.dependencies[0]); },
           "invalid or duplicate Domain Pack dependency `base`"},
          {"decision id", [](M& m) { m.decision_packages[0].id = "acme."; },
           "decision package id `acme.` is not a stable lower-case identifier"},
          {"decision version", [](M& m) { m.decision_packages[0].version = "1"; },
           "version `1` must be a semantic version"},
          {"decision digest", [](M& m) { m.decision_packages[0].contract_sha256 = ""; },
           "digest must be a lower-case SHA-256"},
          {"decision resource source",
           [](M& m) { m.decision_packages[0].source = "resources/rates.csv"; },
           "decision package acme.rates/base:v1_x@1.0.0 references unknown source "
           "`resources/rates.csv`"},
          {"decision normalised source",
           [](M& m) { m.decision_packages[0].source = "./modules/main.wasm"; },
           "decision package acme.rates/base:v1_x@1.0.0 references unknown source "
           "`./modules/main.wasm`"},
          {"decision repeated", [](M& m) { m.decision_packages[1].version = "1.0.0"; },
           "duplicate decision package acme.rates/base:v1_x@1.0.0"},
          {"standard id", [](M& m) { m.standards[0].id = "iso_20022"; },
           "standard binding id `iso_20022` is not a stable lower-case slug"},
          {"standard repeated", [](M& m) { m.standards.push_back(m.standards[0]); },
           "duplicate standard binding `iso-20022`"},
          {"standard name", [](M& m) { m.standards[0].name = " "; },
           "standard name for `iso-20022` cannot be empty"},
          {"standard version", [](M& m) { m.standards[0].version = ""; },
           "standard version for `iso-20022` cannot be empty"},
          {"standard profile", [](M& m) { m.standards[0].profile = "\n"; },
           "standard profile for `iso-20022` cannot be empty"},
          {"standard URI", [](M& m) { m.standards[0].uri = " "; },
           "standard URI for `iso-20022` cannot be empty"},
          {"standard without URI", [](M& m) { m.standards[0].uri.reset(); }, "valid"},
          {"standard license", [](M& m) { m.standards[0].license = ""; },
           "standard license for `iso-20022` cannot be empty"},
      });
}

// One path may stand once among all the lists, and the artifact named is the first, in the
// order of the checks, whose path an earlier one already has.
TEST(ManifestValidation, ArtifactPathsAreUniqueAcrossEveryList) {
  using M = DomainPackManifest;
  // The path already held by the fixture's first module. Modules are checked before the other
  // lists, so giving this path to an entry elsewhere makes that entry the one reported.
  constexpr std::string_view kModule = "modules/main.wasm";
  // Returns an owning string. The rows keep only a view of it, so the results are stored in locals
  // below; the one built inside the table lasts until the end of the whole `expect_mutations`
  // statement, which is long enough.
  auto shared = [&](std::string_view label) {
    return fmt::format("duplicate {} artifact path `{}`", label, kModule);
  };
  const auto template_message = shared("template");
  const auto contract_message = shared("contract");
  const auto workflow_message = shared("workflow");
  const auto ai_policy_message = shared("AI policy");
  const auto data_profile_message = shared("data profile");
  const auto governance_message = shared("governance");
  const auto experience_message = shared("experience");
  const auto qualification_message = shared("qualification");
  const auto resource_message = shared("resource");
  const auto migration_message = shared("migration");
  const auto conformance_message = shared("conformance model");
  // The list of paths seen so far is shared by all the artifact kinds, unlike ids, which may
  // repeat from one kind to another. The last row shows again that the text is compared:
  // `modules//main.wasm` is not normalised first and so does not clash.
  expect_mutations(
      kValidV2,
      {
          {"module twice", [&](M& m) { m.modules.push_back(m.modules[0]); }, shared("module")},
          {"template", [&](M& m) { m.templates[0].path = kModule; }, template_message},
          {"contract", [&](M& m) { m.contracts[0].path = kModule; }, contract_message},
          {"workflow", [&](M& m) { m.workflows[0].path = kModule; }, workflow_message},
          {"AI policy", [&](M& m) { m.ai_policies[0].path = kModule; }, ai_policy_message},
          {"data profile", [&](M& m) { m.data_profiles[0].path = kModule; }, data_profile_message},
          {"governance", [&](M& m) { m.governance[0].path = kModule; }, governance_message},
          {"experience", [&](M& m) { m.experiences[0].path = kModule; }, experience_message},
          {"qualification", [&](M& m) { m.qualifications[0].path = kModule; },
           qualification_message},
          {"resource", [&](M& m) { m.resources[0].path = kModule; }, resource_message},
          {"migration", [&](M& m) { m.migrations[0].path = kModule; }, migration_message},
          {"conformance model", [&](M& m) { m.conformance[0].path = kModule; },
           conformance_message},
          {"two repeats, the earlier checked named",
           [&](M& m) {
             // This clash involves the workflow, which is checked early, but it only comes to
             // light at the conformance model, whose turn is after the resources. The resource is
             // therefore the one named.
             m.conformance[0].path = m.workflows[0].path;
             m.resources[0].path = kModule;
           },
           resource_message},
          {"a repeat after another fault",
           [&](M& m) {
             // The resource's kind is refused before the migration's path is reached, so repeated
             // paths are not searched for in a pass ahead of the other rules.
             m.resources[0].kind = "table";
             m.migrations[0].path = kModule;
           },
           "resource `rates` has unsupported kind `table`"},
          {"a fault after a repeat",
           [&](M& m) {
             // The reverse of the row above: the contract's repeated path wins over a later fault
             // in a resource. The two rows together show that path clashes are found list by list,
             // in step with the other checks.
             m.contracts[0].path = kModule;
             m.resources[0].kind = "table";
           },
           contract_message},
          {"same file, other text", [&](M& m) { m.governance[0].path = "modules//main.wasm"; },
           "valid"},
      });
}

// Adds one generation-two member at a time to a valid generation-one manifest. Apart from the
// record admission, which has its own message, the members are refused with the same text
// whichever one is present.
TEST(ManifestValidation, GenerationOneRules) {
  using M = DomainPackManifest;
  constexpr std::string_view kFacets =
      "Domain Pack v2 facets require schemaVersion 2 and kind vexo.domain-pack.v2";
  // Well-formed in itself, so that in a generation-one manifest its mere presence is the fault.
  // The rows capture it by reference and add copies of it.
  DomainPackResource resource{"rates", "rate-table", "r.csv", kHashA, "text/csv", "CC0", {}, {}};
  expect_mutations(
      kValidV1,
      {
          {"record admission",
           [](M& m) {
             // The contract it names does not decide the outcome: the refusal is about the
             // generation of the manifest.
             m.record_admission = SolutionRecordAdmission{{}, "policy"};
           },
           "native record admission requires a v2 Solution"},
          {"runtime", [](M& m) { m.runtime = runtime_from("1.0.0"); }, kFacets},
          {"dependency",
           [](M& m) {
             // The id, version and digest are all well-formed, which leaves the generation as the
             // reason for refusal.
             m.dependencies.push_back({"base", "1.0.0", kHashA});
           },
           kFacets},
          {"decision package",
           [](M& m) {
             m.decision_packages.push_back({"d", "1.0.0", "x", kHashA, true});
           },
           kFacets},
          {"standard",
           [](M& m) {
             m.standards.push_back({"s", "S", "1", {}, {}, {}});
           },
           kFacets},
          {"data profile", [](M& m) { m.data_profiles.push_back(named("claim-data", "p.json")); },
           kFacets},
          {"governance", [](M& m) { m.governance.push_back(named("board", "g.json")); }, kFacets},
          {"experience", [](M& m) { m.experiences.push_back(named("desk", "e.json")); }, kFacets},
          {"qualification", [](M& m) { m.qualifications.push_back(named("checks", "q.json")); },
           kFacets},
          {"resource", [&](M& m) { m.resources.push_back(resource); }, kFacets},
          // Generation-independent checks run first: a bad resource kind wins over the split.
          {"data profile and bad resource",
           [&](M& m) {
             m.data_profiles.push_back(named("claim-data", "p.json"));
             m.resources.push_back(resource);
             // Index 0 is the entry just added: a generation-one manifest with a resource is
             // refused, so the valid fixture has none. The edit touches the manifest's copy and
             // leaves the captured `resource` intact for other rows.
             m.resources[0].kind = "table";
           },
           "resource `rates` has unsupported kind `table`"},
          {"bad data profile id before the split",
           [](M& m) { m.data_profiles.push_back(named("Data", "p.json")); },
           "data profile id `Data` is not a stable lower-case slug"},
          {"invalid runtime is not looked at", [](M& m) { m.runtime = runtime_from("x"); },
           kFacets},
      });
}

// Plants two faults in one manifest and removes them in the order they are reported.
TEST(ManifestValidation, GenerationTwoRuntimeComesAfterEveryCommonCheck) {
  auto manifest = read_manifest(kValidV2);
  manifest.runtime.reset();
  manifest.requested_capabilities = {"nope"};
  EXPECT_EQ(validation_message(manifest), "invalid or duplicate requested capability `nope`");
  // Clears the fault reported first, so that the missing runtime comes to the surface. An empty
  // capability list is itself acceptable; otherwise the next expectation would see another
  // capability message.
  manifest.requested_capabilities.clear();
  EXPECT_EQ(validation_message(manifest), "Domain Pack v2 requires explicit runtime requirements");
}

// `2.0.0-0` is the lowest pre-release of 2.0.0, so as an exclusive maximum it shuts out the
// pre-releases of the next major version too. It is still greater than `1.9.3` because the major
// number decides first, whereas `1.4.0-rc.1` fails against `1.4.0`, where the numbers tie and the
// pre-release ranks lower.
TEST(ManifestValidation, PreReleaseOfNextMajorIsAValidMaximum) {
  auto manifest = read_manifest(kValidV2);
  manifest.runtime->min_vexo_version = "1.9.3";
  manifest.runtime->max_vexo_version_exclusive = "2.0.0-0";
  EXPECT_EQ(validation_message(manifest), "valid");
}

// Fixes what validation leaves alone, so that a new rule on one of these members shows up here as
// a change in which manifests are accepted.
TEST(ManifestValidation, UnvalidatedMembersAreIgnored) {
  auto manifest = read_manifest(kValidV2);
  // A blank font family passes, although blank text is refused in members such as a resource's
  // media type or a standard's name.
  manifest.theme =
      DomainPackTheme{.preferred_family = std::string(" "), .allow_user_override = false};
  manifest.resources[0].effective_from = "";
  // Not a date at all, and the start above is empty: neither the format of the two values nor
  // their order is checked.
  manifest.resources[0].effective_to = "whenever";
  manifest.decision_packages[0].execution_required = false;
  EXPECT_EQ(validation_message(manifest), "valid");
}

}  // namespace
}  // namespace vexo::domain_pack
