/*
 * Checks the rules that a package manifest and its exports must meet, and the order in which they
 * are applied. The tables are lists of Mutation entries: a case name, a change to a manifest and
 * the expected text, with kValid for changes that must be accepted. Many entries break two rules
 * at once, so the message that comes back shows which rule is applied first. Further tests cover
 * reading from JSON, the handle kind of lifecycle exports and the table of language profiles that
 * several export rules depend on.
 */
#include "vexo/extension/validation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "manifest_fixture.hpp"

namespace vexo::extension {
namespace {

using namespace testing;  // NOLINT: the fixture's builders
using M = PackageManifest;

TEST(ManifestValidation, TheValidManifestPassesFromJson) {
  auto manifest = PackageManifest::from_json(kValidManifest);
  ASSERT_TRUE(manifest) << manifest.error().display();
  // Ties the JSON fixture to the manifest built in code, so that results obtained from one of them
  // also speak for the other.
  EXPECT_EQ(*manifest, valid_manifest());
  // The byte overload must read the same manifest as the text overload; comparing digests covers
  // the content without printing it.
  auto from_bytes = PackageManifest::from_json(as_bytes(kValidManifest));
  ASSERT_TRUE(from_bytes);
  EXPECT_EQ(from_bytes->digest(), manifest->digest());
}

TEST(ManifestValidation, FromJsonReportsReadingBeforeAnyRule) {
  // Schema 9 and ABI 7 are both unsupported, yet the missing field is reported, because no rule
  // runs until the whole text has been read. The text has 32 characters, so the place is its
  // closing brace.
  auto unreadable = PackageManifest::from_json(R"({"schemaVersion":9,"abiMajor":7})");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().display(),
            invalid("invalid extension manifest JSON: missing field `abiMinor` at line 1 column "
                    "32"));
  // This text can be read, since the lists it leaves out are not required by the reader. It
  // therefore reaches the rules, and the schema is refused before the lack of exports is noticed.
  auto broken = PackageManifest::from_json(
      R"({"schemaVersion":9,"abiMajor":1,"abiMinor":0,"name":"a/b","version":"1.0.0"})");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(),
            "VEXO_EXTENSION_MANIFEST_VERSION_UNSUPPORTED: manifest schema 9 is unsupported; this "
            "build supports 1 and 3");
}

TEST(ManifestValidation, ManifestStepsInOrder) {
  // Starts with the closing backtick of the artifact name, so the messages below are completed by
  // putting a group and an artifact in front of it.
  const std::string group_rule_tail =
      "` requires exactly one create export, one or more call exports, and exactly one dispose "
      "export";
  const std::string session_group_rule =
      invalid("persistent instance group `session` in artifact `worker" + group_rule_tail);
  // A path is refused when it is empty, starts with a slash or backslash, holds a control
  // character, or has ".." as a whole segment between either kind of separator. Dots inside a
  // name, as in "..lib/main..wasm", and "./" pass. The NUL case passes its length, 13 + 1 + 4 =
  // 18, because converting the bare literal would stop at the NUL.
  auto path_case = [&](std::string name, std::string path, bool accepted) {
    auto expected = accepted ? std::string(kValid)
                             : invalid("artifact path `" + path + "` must be package-relative");
    // The inner lambda holds its own copy of path, because it runs after this helper has returned.
    return Mutation{std::move(name), [path](M& m) { m.artifacts[0].path = path; }, expected};
  };
  // Exactly three non-empty groups of digits are wanted: "1.0", "1..0" and "1.0.0-beta" fail,
  // while "010.2.3" passes, so leading zeros are not refused.
  auto version_case = [](std::string version, bool accepted) {
    auto expected = accepted
                        ? std::string(kValid)
                        : invalid("version `" + version + "` must be a numeric major.minor.patch");
    return Mutation{"version " + version, [version](M& m) { m.version = version; }, expected};
  };
  const std::string form = invalid("package name must have the form `publisher/name`");
  const std::string schema_tail = " is unsupported; this build supports 1 and 3";
  const std::string abi = "VEXO_EXTENSION_ABI_UNSUPPORTED: extension ABI ";
  // The numbers in the comments below are the validator's steps in order. An entry placed between
  // two steps breaks a rule of each, and the expected text belongs to the earlier one.
  expect_mutations({
      // 1: the admission comes before everything else.
      {"admission before schema",
       [](M& m) {
         // The leading space makes the product ID non-canonical. Schema 0 is a second fault, which
         // must stay unreported.
         m.commercial_admission->product_id = " Acme";
         m.schema_version = 0;
       },
       invalid("commercial product ID must be a canonical bounded label")},
      {"no admission", [](M& m) { m.commercial_admission.reset(); }, std::string(kValid)},
      // 2: the stated tail names only the bounds.
      {"schema 0", [](M& m) { m.schema_version = 0; },
       "VEXO_EXTENSION_MANIFEST_VERSION_UNSUPPORTED: manifest schema 0" + schema_tail},
      {"schema 4 before ABI",
       [](M& m) {
         m.schema_version = 4;
         // ABI 2 would be refused as well, so the schema message shows that the schema is judged
         // first.
         m.abi_major = 2;
       },
       "VEXO_EXTENSION_MANIFEST_VERSION_UNSUPPORTED: manifest schema 4" + schema_tail},
      {"schema max", [](M& m) { m.schema_version = 4294967295u; },
       "VEXO_EXTENSION_MANIFEST_VERSION_UNSUPPORTED: manifest schema 4294967295" + schema_tail},
      // 3
      {"ABI 1.3", [](M& m) { m.abi_minor = 3; },
       abi + "1.3 is unsupported; this build supports 1.2"},
      {"ABI 0.9",
       [](M& m) {
         // A higher minor number does not make up for a lower major one: 0.9 is refused just as
         // 2.0 is.
         m.abi_major = 0;
         m.abi_minor = 9;
       },
       abi + "0.9 is unsupported; this build supports 1.2"},
      {"ABI 2.0 before name",
       [](M& m) {
         m.abi_major = 2;
         m.abi_minor = 0;
         // A name without a slash would fail the form rule, which must not be reached once the ABI
         // is refused.
         m.name = "x";
       },
       abi + "2.0 is unsupported; this build supports 1.2"},
      // 4 and 5
      {"name without slash", [](M& m) { m.name = "acme"; }, form},
      {"name with two slashes", [](M& m) { m.name = "acme/stats/x"; }, form},
      {"empty publisher", [](M& m) { m.name = "/stats"; }, form},
      {"empty name part", [](M& m) { m.name = "acme/"; }, form},
      {"publisher with dot", [](M& m) { m.name = "acme.io/stats"; },
       invalid("package publisher `acme.io` is not a valid extension identifier")},
      {"name part with digit first before version",
       [](M& m) {
         m.name = "acme/1stats";
         // The version "1" is faulty too, but the part of the name after the slash is checked
         // first.
         m.version = "1";
       },
       invalid("package name `1stats` is not a valid extension identifier")},
      {"underscore publisher, hyphenated name", [](M& m) { m.name = "_acme/my-stats"; },
       std::string(kValid)},
      {"non-ASCII publisher", [](M& m) { m.name = "acm\xC3\xA9/stats"; },
       invalid("package publisher `acm\xC3\xA9` is not a valid extension identifier")},
      // 6
      version_case("1.0", false),
      version_case("1.0.0.0", false),
      version_case("1..0", false),
      version_case(".1.0", false),
      version_case("1.0.", false),
      version_case("1.0.0-beta", false),
      version_case("", false),
      version_case("0.0.0", true),
      version_case("010.2.3", true),
      // 7.1 and 7.2
      {"artifact id", [](M& m) { m.artifacts[0].id = "main.wasm"; },
       invalid("artifact id `main.wasm` is not a valid extension identifier")},
      {"duplicate artifact id, whatever else",
       [](M& m) {
         // The second artifact now has a repeated id and an absolute path. The repeat is reported,
         // so an id is checked for duplicates before the path beside it is looked at.
         m.artifacts[1].id = "main";
         m.artifacts[1].path = "/abs";
       },
       invalid("duplicate artifact id `main`")},
      // 7.3
      path_case("empty path", "", false),
      path_case("absolute path", "/lib/main.wasm", false),
      path_case("backslash first", "\\lib\\main.wasm", false),
      path_case("dot-dot between slashes", "lib/../main.wasm", false),
      path_case("dot-dot between backslashes", "lib\\..\\main.wasm", false),
      path_case("dot-dot last", "lib/..", false),
      path_case("NUL", std::string("lib/main.wasm\0.txt", 18), false),
      path_case("line feed", "lib/main\n.wasm", false),
      path_case("tab", "lib/\tmain.wasm", false),
      path_case("DEL", "lib/main\x7F.wasm", false),
      path_case("C1 control", "lib/main\xC2\x85.wasm", false),
      path_case("dot first", "./lib/main.wasm", true),
      path_case("empty segment", "lib//main.wasm", true),
      path_case("dots around names", "..lib/main..wasm", true),
      path_case("drive prefix", "C:lib/main.wasm", true),
      path_case("space and non-ASCII", "lib/m\xC3\xA9 an.wasm", true),
      // 7.4: the digest rule keeps its own code.
      {"digest prefix", [](M& m) { m.artifacts[0].digest = "sha512:00"; },
       "VEXO_EXTENSION_DIGEST_INVALID: artifact digest must begin with `sha256:`"},
      // 7.5
      {"wasm native capsule",
       [](M& m) { artifact(m, "calc").format = ArtifactFormat::NativeCapsule; },
       invalid("artifact `calc` cannot use `native_capsule` format with the `wasm` engine")},
      {"luau component", [](M& m) { artifact(m, "script").format = ArtifactFormat::Component; },
       invalid("artifact `script` cannot use `component` format with the `luau` engine")},
      {"native core module",
       [](M& m) { artifact(m, "worker").format = ArtifactFormat::CoreModule; },
       invalid("artifact `worker` cannot use `core_module` format with the `native` engine")},
      // 7.6 before the table
      {"luau without profile", [](M& m) { artifact(m, "script").language_profile.reset(); },
       invalid("Luau artifact `script` must declare languageProfile `vexo-luau-script-v1`")},
      {"luau with another known profile",
       [](M& m) { artifact(m, "script").language_profile = "vexo-c-wasm32-core-v1"; },
       invalid("Luau artifact `script` must declare languageProfile `vexo-luau-script-v1`")},
      // 7.7
      {"profile with dot", [](M& m) { m.artifacts[0].language_profile = "vexo.rust"; },
       invalid("language profile `vexo.rust` is not a valid extension identifier")},
      {"unknown profile", [](M& m) { m.artifacts[0].language_profile = "vexo-cobol-v1"; },
       invalid("language profile `vexo-cobol-v1` is not recognized by this Vexo build")},
      {"profile case counts",
       [](M& m) { m.artifacts[0].language_profile = "VEXO-rust-wasm32-core-v1"; },
       invalid("language profile `VEXO-rust-wasm32-core-v1` is not recognized by this Vexo build")},
      {"component profile on core module",
       [](M& m) { m.artifacts[0].language_profile = "vexo-python-component-v1"; },
       invalid(
           "language profile `vexo-python-component-v1` requires a `wasm` `component` artifact")},
      {"luau profile on wasm",
       [](M& m) { m.artifacts[0].language_profile = "vexo-luau-script-v1"; },
       invalid("language profile `vexo-luau-script-v1` requires a `luau` `core_module` artifact")},
      {"native without profile",
       [](M& m) {
         auto& worker = artifact(m, "worker");
         // The four exports removed below refer to the artifact by its id "worker" and would be
         // left pointing at nothing after the renaming. What remains shows that a native artifact
         // may go without a profile, unlike a Luau one.
         worker.id = "plain";
         worker.language_profile.reset();
         remove_exports(m, {"fetch", "open", "query", "close"});
       },
       std::string(kValid)},
      // 9 before 10: a later bad export is reported before an earlier bad contract.
      {"bad export before bad contract",
       [](M& m) {
         // A contract schema of 2 is a fault in itself, as the case "contract before groups"
         // shows; here the zero fuel of another export hides it.
         export_named(m, "mean").derivatives->schema_version = 2;
         export_named(m, "fetch").budget.fuel = 0;
       },
       invalid("export `fetch` has a zero resource budget")},
      {"first bad export only",
       [](M& m) {
         // Two exports are faulty, but the result names just mean: validation stops at the first
         // failure and does not collect them.
         export_named(m, "tidy").entrypoint = "x y";
         export_named(m, "mean").name = "m.ean";
       },
       invalid("export name `m.ean` is not a valid extension identifier")},
      // 11
      {"group without dispose", [](M& m) { remove_exports(m, {"close"}); }, session_group_rule},
      {"group with two creates", [](M& m) { copy_export(m, "open", "open_again"); },
       session_group_rule},
      {"group without call", [](M& m) { remove_exports(m, {"query"}); }, session_group_rule},
      {"second call in the group", [](M& m) { copy_export(m, "query", "query_again"); },
       std::string(kValid)},
      {"groups in key order",
       [](M& m) {
         // Splits the one complete group into three incomplete ones: zeta has the create, alpha
         // has the call, and session keeps the dispose. All three break the rule, and alpha is
         // reported because it sorts first.
         export_named(m, "open").effect_result = handle("zeta");
         export_named(m, "query").signature.parameters[0].value = handle("alpha");
       },
       invalid("persistent instance group `alpha` in artifact `worker" + group_rule_tail)},
      // 10 before 11, 11 before 12
      {"contract before groups",
       [](M& m) {
         // Removing close breaks the session group as well, so the contract message shows that
         // derivative contracts are checked before groups.
         export_named(m, "mean").derivatives->schema_version = 2;
         remove_exports(m, {"close"});
       },
       "VEXO_EXTENSION_ABI_UNSUPPORTED: derivative contract schema 2 for export `mean` is "
       "unsupported"},
      {"groups before literals",
       [](M& m) {
         remove_exports(m, {"close"});
         // The literal is altered along with the group, and the group message must still be the
         // one returned.
         m.literals[0].name = "sql-lite";
       },
       session_group_rule},
      // 13, last
      {"no exports, no literals",
       [](M& m) {
         m.exports.clear();
         // The literals have to go too. They refer to exports by name, and with them left in, the
         // missing parser `parse_sql` would be reported first, as a later case shows.
         m.literals.clear();
       },
       invalid("extension package must export at least one function")},
      {"no artifacts and no exports",
       [](M& m) {
         // An empty artifact list has no message of its own; the package is refused for its lack
         // of exports.
         m.artifacts.clear();
         m.exports.clear();
         m.literals.clear();
       },
       invalid("extension package must export at least one function")},
      {"literal failure before no exports", [](M& m) { m.exports.clear(); },
       invalid("missing literal parser `parse_sql`")},
      {"metadata is free",
       [](M& m) {
         // Neither keys nor values of the metadata are restricted: an empty key, a control
         // character as a key, a NUL value and a value of 100000 characters are all accepted.
         m.metadata[""] = std::string(1, '\0');
         m.metadata["\xC2\x85"] = std::string(100000, 'x');
       },
       std::string(kValid)},
  });
}

// Follows the checks made on one export, numbered in the comments of the table. The edits start
// from exports of different kinds: mean and total are pure, tidy is seeded, fetch is an effectful
// action, and open, query and close are the create, call and dispose of one persistent instance.
TEST(ExportValidation, ExportStepsInOrder) {
  const std::string persistent = "persistent instance export `";
  // Builds the message for a broken lifecycle shape: the quoted export name, then the reason.
  auto lifecycle = [&](std::string_view name, std::string_view reason) {
    return invalid(persistent + std::string(name) + "` " + std::string(reason));
  };
  // One message covers several causes on a native capsule: a seeded export, capabilities without a
  // suitable profile, and capabilities on a persistent export.
  const std::string isolated_native = invalid(
      "isolated native artifact `worker` supports pure calculations, capability-free "
      "worker actions, or non-persistent Python/.NET/Rust/C/C++ worker actions using an "
      "admitted brokered capability profile");
  // Replaces the whole capability set of fetch with a single entry. An entry needs an identifier,
  // one colon and a non-empty rest. "net-2:A_z*-./9" shows the punctuation that the rest may hold,
  // while a space, a plus sign or a second colon makes it malformed.
  auto capability_case = [](std::string capability, std::string expected) {
    return Mutation{"capability " + capability,
                    [capability](M& m) { export_named(m, "fetch").capabilities = {capability}; },
                    std::move(expected)};
  };
  expect_mutations({
      // 1 to 4
      {"export name", [](M& m) { export_named(m, "tidy").name = "ti dy"; },
       invalid("export name `ti dy` is not a valid extension identifier")},
      {"entrypoint before duplicate name",
       [](M& m) {
         // The entrypoint starts with a digit and the name repeats mean; the entrypoint is checked
         // before the name is compared with earlier exports.
         export_named(m, "tidy").entrypoint = "9";
         export_named(m, "tidy").name = "mean";
       },
       invalid("entrypoint `9` is not a valid extension identifier")},
      {"duplicate export name", [](M& m) { export_named(m, "tidy").name = "mean"; },
       invalid("duplicate export name `mean`")},
      {"duplicate names are exact", [](M& m) { export_named(m, "tidy").name = "Mean"; },
       std::string(kValid)},
      {"missing artifact", [](M& m) { export_named(m, "tidy").artifact = "Script"; },
       "VEXO_EXTENSION_ARTIFACT_MISSING: export `tidy` references missing artifact `Script`"},
      // 5
      {"reserved entrypoint memory", [](M& m) { export_named(m, "mean").entrypoint = "memory"; },
       invalid("WASM entrypoint `memory` is reserved by the Vexo guest ABI")},
      {"reserved entrypoint vexo_alloc",
       [](M& m) { export_named(m, "mean").entrypoint = "vexo_alloc"; },
       invalid("WASM entrypoint `vexo_alloc` is reserved by the Vexo guest ABI")},
      {"export named memory", [](M& m) { export_named(m, "tidy").name = "memory"; },
       std::string(kValid)},
      {"memory on luau and native",
       [](M& m) {
         // The reserved names apply to entrypoints in WASM artifacts. These two exports run on
         // Luau and native code, so the same words are accepted there.
         export_named(m, "tidy").entrypoint = "memory";
         export_named(m, "fetch").entrypoint = "vexo_alloc";
       },
       std::string(kValid)},
      // 6
      {"pure lifecycle", [](M& m) { export_named(m, "open").execution = ExecutionClass::Pure; },
       invalid("persistent instance export `open` must be effectful")},
      {"seeded with exact", [](M& m) { export_named(m, "tidy").determinism = Determinism::Exact; },
       invalid("seeded export `tidy` must declare seeded determinism")},
      {"pure with seeded", [](M& m) { export_named(m, "total").determinism = Determinism::Seeded; },
       invalid("pure export `total` must declare exact or numeric determinism")},
      {"pure with none", [](M& m) { export_named(m, "total").determinism = Determinism::None; },
       invalid("pure export `total` must declare exact or numeric determinism")},
      {"effectful with numeric",
       [](M& m) { export_named(m, "fetch").determinism = Determinism::Numeric; },
       std::string(kValid)},
      // 7
      {"synchronous capabilities", [](M& m) { export_named(m, "tidy").capabilities = {"net:x"}; },
       invalid("synchronous export `tidy` cannot request ambient capabilities")},
      {"synchronous effect result", [](M& m) { export_named(m, "tidy").effect_result = number(); },
       invalid("synchronous export `tidy` must not declare effect_result")},
      capability_case("net", invalid("capability `net` must be namespaced")),
      capability_case(":x", invalid("capability namespace `` is not a valid extension identifier")),
      capability_case("net.io:x",
                      invalid("capability namespace `net.io` is not a valid extension identifier")),
      capability_case("net:", invalid("capability `net:` is malformed")),
      capability_case("net:a:b", invalid("capability `net:a:b` is malformed")),
      capability_case("net:a b", invalid("capability `net:a b` is malformed")),
      capability_case("net:a+b", invalid("capability `net:a+b` is malformed")),
      capability_case("net-2:A_z*-./9", std::string(kValid)),
      {"capabilities in byte order",
       [](M& m) {
         // Both entries are faulty. "aa:b:c" sorts before "zz" and is reported, so the order in
         // which they are written here has no effect.
         export_named(m, "fetch").capabilities = {"zz", "aa:b:c"};
       },
       invalid("capability `aa:b:c` is malformed")},
      {"effectful without effect result",
       [](M& m) { export_named(m, "fetch").effect_result.reset(); },
       invalid("effectful export `fetch` must return handle `async_ticket` and declare "
               "effect_result")},
      {"effectful returning a scalar",
       [](M& m) { export_named(m, "fetch").signature.result = string_scalar(); },
       invalid("effectful export `fetch` must return handle `async_ticket` and declare "
               "effect_result")},
      {"effect result is not checked as a value type",
       [](M& m) { export_named(m, "fetch").effect_result = dense({}); }, std::string(kValid)},
      // 8
      {"create publishing a ticket",
       [](M& m) { export_named(m, "open").effect_result = handle("async_ticket"); },
       lifecycle("open", "must publish a non-ticket instance handle")},
      {"call without parameters",
       [](M& m) { export_named(m, "query").signature.parameters.clear(); },
       lifecycle("query", "must take a required instance handle first")},
      {"call with optional handle",
       [](M& m) {
         auto& parameters = export_named(m, "query").signature.parameters;
         // The parameter still has the right handle type; being optional is enough to break the
         // rule, because a call cannot do without its instance.
         parameters[0].optional = true;
       },
       lifecycle("query", "must take a required instance handle first")},
      {"call with the ticket first",
       [](M& m) {
         // async_ticket is a handle too, but it stands for a pending action and not for an
         // instance, so it does not satisfy the rule.
         export_named(m, "query").signature.parameters[0].value = handle("async_ticket");
       },
       lifecycle("query", "must take a required instance handle first")},
      {"dispose with two parameters before its result",
       [](M& m) {
         auto& close = export_named(m, "close");
         // Breaks both dispose rules, a second parameter and a result that is not a boolean. The
         // parameter count is checked first, and being optional does not excuse the extra
         // parameter.
         close.signature.parameters.push_back({"force", number(), true});
         close.effect_result = number();
       },
       lifecycle("close", "dispose must take only the instance handle")},
      {"dispose publishing a nullable boolean",
       [](M& m) {
         // The second argument makes the boolean nullable, which is enough for a refusal although
         // the scalar type is right.
         export_named(m, "close").effect_result = scalar_type(ScalarType::Boolean, true);
       },
       lifecycle("close", "dispose must publish a non-nullable boolean")},
      {"dispose publishing a tagged boolean",
       [](M& m) { export_named(m, "close").effect_result = tagged(ScalarType::Boolean, "ok"); },
       lifecycle("close", "dispose must publish a non-nullable boolean")},
      {"instance handle kind",
       [](M& m) { export_named(m, "open").effect_result = handle("my.session"); },
       invalid("instance handle kind `my.session` is not a valid extension identifier")},
      // 9
      {"zero fuel only", [](M& m) { export_named(m, "mean").budget.fuel = 0; },
       invalid("export `mean` has a zero resource budget")},
      {"zero output bytes", [](M& m) { export_named(m, "mean").budget.max_output_bytes = 0; },
       invalid("export `mean` has a zero resource budget")},
      {"largest budget",
       [](M& m) {
         // ~0ull is 2^64 - 1, the largest 64-bit value. The budget rule refuses zero and sets no
         // upper limit here.
         export_named(m, "mean").budget = {~0ull, ~0ull, ~0ull, ~0ull};
       },
       std::string(kValid)},
      // 10
      {"parameter name", [](M& m) { export_named(m, "tidy").signature.parameters[0].name = "-x"; },
       invalid("parameter name `-x` is not a valid extension identifier")},
      {"seed in capitals",
       [](M& m) {
         // The reserved name is matched without regard to case, whereas export names are compared
         // exactly, so that "Mean" may stand beside "mean".
         export_named(m, "fetch").signature.parameters.push_back({"SeEd", number(), true});
       },
       invalid("export `fetch` uses reserved invocation-context parameter `seed`")},
      {"seeds is not seed",
       [](M& m) {
         // The whole name is compared, so a longer name that begins with "seed" is free.
         export_named(m, "fetch").signature.parameters.push_back({"seeds", number(), true});
       },
       std::string(kValid)},
      {"repeated optional parameters",
       [](M& m) {
         auto& parameters = export_named(m, "fetch").signature.parameters;
         // Both parameters are optional, so the rule about required parameters after optional ones
         // is not involved and the repeat is the sole fault.
         parameters.push_back({"o", number(), true});
         parameters.push_back({"o", number(), true});
       },
       invalid("export `fetch` repeats parameter `o`")},
      {"required after optional",
       [](M& m) {
         auto& parameters = export_named(m, "fetch").signature.parameters;
         // An existing parameter becomes optional first; the appended required one then stands
         // behind it, and the message names the later of the two.
         parameters[0].optional = true;
         parameters.push_back({"late", number(), false});
       },
       invalid("export `fetch` has required parameter `late` after an optional parameter")},
      {"parameter value type keeps its own message",
       [](M& m) { export_named(m, "total").signature.parameters[0].value = dense({0}); },
       invalid("dense value dimensions must be positive")},
      // 11
      {"result value type",
       [](M& m) { export_named(m, "tidy").signature.result = tagged(ScalarType::String, " "); },
       invalid("scalar type tags cannot be empty")},
      // 12
      {"lifecycle on a wasm profile", [](M& m) { export_named(m, "open").artifact = "main"; },
       invalid("persistent instance export `open` requires a V5 native action profile, not "
               "`vexo-rust-wasm32-core-v1`")},
      {"lifecycle unprofiled",
       [](M& m) {
         artifact(m, "worker").language_profile.reset();
         // Without a profile the worker may not carry capabilities either. Clearing them on fetch
         // leaves the lifecycle rule as the one that answers, with "unprofiled" standing in for
         // the profile name.
         export_named(m, "fetch").capabilities.clear();
       },
       invalid("persistent instance export `open` requires a V5 native action profile, not "
               "`unprofiled`")},
      {"lifecycle on v5",
       [](M& m) { artifact(m, "worker").language_profile = "vexo-cpp-native-v5"; },
       std::string(kValid)},
      {"pure on v5",
       [](M& m) {
         // Version 5 profiles are marked effectful_only, as the table test below checks, so a pure
         // calculation is refused on them. The next case places the same export on the fixture's
         // own worker profile, where it is accepted.
         artifact(m, "worker").language_profile = "vexo-rust-native-v5";
         copy_export(m, "total", "native_total", true).artifact = "worker";
       },
       invalid("V5 native action export `native_total` must be effectful")},
      {"pure on v6", [](M& m) { copy_export(m, "total", "native_total").artifact = "worker"; },
       std::string(kValid)},
      // 13
      {"seeded on a component", [](M& m) { export_named(m, "tidy").artifact = "calc"; },
       invalid("isolated calculation artifact `calc` currently supports only pure exports with no "
               "capabilities")},
      {"effectful on a component", [](M& m) { export_named(m, "fetch").artifact = "calc"; },
       invalid("isolated calculation artifact `calc` currently supports only pure exports with no "
               "capabilities")},
      // 14
      {"seeded on a native capsule", [](M& m) { export_named(m, "tidy").artifact = "worker"; },
       isolated_native},
      {"capabilities on a go capsule",
       [](M& m) {
         // The persistent exports are removed because the go profile would be refused for them at
         // step 12. What remains is fetch, whose capabilities are refused at step 14.
         remove_exports(m, {"open", "query", "close"});
         artifact(m, "worker").language_profile = "vexo-go-native-v1";
       },
       isolated_native},
      {"capabilities on a python capsule",
       [](M& m) {
         // The python profile has brokered capabilities but no persistent instances, so the three
         // lifecycle exports must go while fetch may keep its capabilities.
         remove_exports(m, {"open", "query", "close"});
         artifact(m, "worker").language_profile = "vexo-python-native-v1";
       },
       std::string(kValid)},
      {"capability-free on an unprofiled capsule",
       [](M& m) {
         remove_exports(m, {"fetch", "open", "query", "close"});
         artifact(m, "worker").language_profile.reset();
         // Turns a pure calculation into an action. An effectful export needs both the
         // async_ticket result and an effect result, so the two are set along with the class. With
         // no capabilities, it needs no profile.
         auto& action = copy_export(m, "total", "native_total");
         action.artifact = "worker";
         action.execution = ExecutionClass::Effectful;
         action.signature.result = handle("async_ticket");
         action.effect_result = number();
       },
       std::string(kValid)},
      {"capabilities on a lifecycle export",
       [](M& m) { export_named(m, "query").capabilities = {"net:x"}; }, isolated_native},
      {"seeded below ABI 1.1",
       [](M& m) {
         m.abi_minor = 0;
         // Derivatives need ABI 1.2. Left in place, they would have mean refused before the check
         // of the seeded export tidy is reached.
         for (auto& e : m.exports) e.derivatives.reset();
       },
       "VEXO_EXTENSION_ABI_UNSUPPORTED: seeded export `tidy` requires extension ABI 1.1 or newer"},
      // 15
      {"derivatives in schema 1 at ABI 1.0",
       [](M& m) {
         // Schema 1 and ABI 1.0 are each too low for derivatives. The schema message comes back,
         // so the schema is checked first; the next case lowers the ABI alone to 1.1 to reach the
         // other message.
         m.schema_version = 1;
         m.abi_minor = 0;
         m.literals.clear();
       },
       "VEXO_EXTENSION_MANIFEST_VERSION_UNSUPPORTED: derivative export `mean` requires manifest "
       "schema 2"},
      {"derivatives at ABI 1.1", [](M& m) { m.abi_minor = 1; },
       "VEXO_EXTENSION_ABI_UNSUPPORTED: derivative export `mean` requires extension ABI 1.2 or "
       "newer"},
  });
}

TEST(ExportValidation, HandleKindOfALifecycleExport) {
  auto manifest = valid_manifest();
  // The kind is read from a different place depending on the role: open publishes the handle as
  // its effect result, while close takes it as its first parameter and publishes a boolean.
  EXPECT_EQ(persistent_instance_handle_kind(export_named(manifest, "open")).value(), "session");
  EXPECT_EQ(persistent_instance_handle_kind(export_named(manifest, "close")).value(), "session");
  // fetch is effectful but plays no part in an instance's life, so asking for its handle kind is
  // an error and not an empty answer.
  auto scalar = persistent_instance_handle_kind(export_named(manifest, "fetch"));
  ASSERT_FALSE(scalar);
  EXPECT_EQ(scalar.error().display(),
            invalid("persistent instance export `fetch` does not declare a lifecycle invocation "
                    "shape"));
}

// find_language_profile returns a pointer to the table entry, or null for a name it does not know.
// Exact names are needed, and the flags checked here drive steps 12 and 14 of the export rules.
TEST(ManifestValidation, LanguageProfileTable) {
  const auto* luau = find_language_profile("vexo-luau-script-v1");
  ASSERT_NE(luau, nullptr);
  EXPECT_EQ(luau->engine, EngineKind::Luau);
  const auto* python = find_language_profile("vexo-python-native-v1");
  ASSERT_NE(python, nullptr);
  // Brokered capabilities do not imply persistent instances: this profile has the first without
  // the second.
  EXPECT_TRUE(python->brokered_capabilities);
  EXPECT_FALSE(python->persistent_instances);
  for (std::string_view lang : {"dotnet", "rust", "cpp"}) {
    // Covers 18 names, three languages with six versions each. For version 4 all three flags are
    // false, for version 5 all are true, and for version 6 effectful_only is false again while the
    // other two stay true.
    for (int version = 1; version <= 6; ++version) {
      auto name = "vexo-" + std::string(lang) + "-native-v" + std::to_string(version);
      const auto* profile = find_language_profile(name);
      // ASSERT ends the test here, because the checks below dereference the pointer.
      ASSERT_NE(profile, nullptr) << name;
      EXPECT_EQ(profile->persistent_instances, version >= 5) << name;
      EXPECT_EQ(profile->brokered_capabilities, version >= 5) << name;
      EXPECT_EQ(profile->effectful_only, version == 5) << name;
    }
  }
  // An unknown version of a known family is not mapped to a neighbouring one, so a new version
  // needs its own entry.
  EXPECT_EQ(find_language_profile("vexo-go-native-v2"), nullptr);
  EXPECT_EQ(find_language_profile(""), nullptr);
}

}  // namespace
}  // namespace vexo::extension
