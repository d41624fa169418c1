// Explanations of installed extensions: the record family on the text road and the JSON-value
// road, the check against the installed manifest (one fixture, one mutation per compared
// field), and the explain query's own checks against a real workspace and the stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <variant>

#include "package_center/explanation.hpp"
#include "package_center/field_rules.hpp"
#include "package_center_query_fixture.hpp"

namespace vexo::desktop::package_center {
namespace {

namespace fs = std::filesystem;
using json::Value;
using ::testing::HasSubstr;
using testing::QueryBench;
using Explanation = PackageCenterExtensionExplanation;

constexpr std::string_view kExplainDigest =
    "sha256:0000000000000000000000000000000000000000000000000000000000000000";

// One step of a path into a JSON value: a member name or an array index.
using Step = std::variant<std::string_view, int>;

// Walks down from `value` and returns a reference into the same tree, so callers can assign to the
// result or grow the array it names. `{"exports", 0, "name"}` goes to the member `exports`, its
// first element and that element's `name`. A missing member throws and is not created, so a
// mistyped path in a table row stops the test instead of adding a stray key.
Value& at(Value& value, std::initializer_list<Step> path) {
  Value* here = &value;
  for (const Step& step : path) {
    if (const auto* key = std::get_if<std::string_view>(&step)) {
      here = here->find(*key);
      if (!here) throw std::runtime_error("no member " + std::string(*key));
    } else {
      here = &here->as_array().at(static_cast<std::size_t>(std::get<int>(step)));
    }
  }
  return *here;
}

// A change that puts `value` at `path`.
std::function<void(Value&)> set(std::initializer_list<Step> path, Value value) {
  // The steps are copied into a vector because an initializer list does not own its elements, and
  // the returned function runs long after the call that built it. The names inside the steps are
  // still views, so they must outlive the function, as string literals do.
  return [path = std::vector<Step>(path), value](Value& root) {
    Value* here = &root;
    // `at` takes an initializer list, which cannot be made from a vector, so the path is walked
    // with one call per step.
    for (const Step& step : path) here = &at(*here, {step});
    *here = value;
  };
}

// Each test starts from an explanation that passes the check and changes a copy, so a failing
// verdict can be traced to the change. `manifest` is the fixture's own parsed copy, which a test
// may edit without touching the installed package.
class ExplanationCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    manifest = *extension::PackageManifest::from_json(testing::fixture_manifest());
    valid = explain(std::nullopt);
  }

  // The stand-in's explanation of the installed fixture, as a value.
  Value explain(const std::optional<std::string>& export_name) {
    // Goes the way of a real request: the plan checks the request and builds the query, then the
    // bench runs it. Failures are thrown because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    auto plan = plan_explain(bench.state, {bench.workspace.string(), "stats", export_name});
    if (!plan) throw std::runtime_error(plan.error());
    // The answer is kept as a plain value, not as the record, so that tests can bend it into
    // shapes the record would refuse.
    auto answer = bench.run<Value>(QueryKind::Explain, std::move(plan->query));
    if (!answer) throw std::runtime_error(answer.error());
    return *answer;
  }

  // The check's outcome for `value` on both roads, which must agree.
  std::string verdict(const Value& value, const std::optional<std::string>& export_name = {}) {
    // The value is written out and read back for one road and converted directly for the other, so
    // a difference between the two readers shows up in every test that asks for a verdict.
    auto from_text = json::read_document<Explanation>(json::write_compact(value));
    auto from_value = json::from_value<Explanation>(value);
    // This word is neither `ok` nor a text of the check, so a change that breaks reading cannot
    // pass for a failed comparison.
    if (!from_text || !from_value) return "unreadable";
    auto text_road =
        validate_package_center_extension_explanation(*from_text, manifest, export_name);
    auto value_road =
        validate_package_center_extension_explanation(*from_value, manifest, export_name);
    EXPECT_EQ(text_road, value_road);
    return text_road ? "ok" : text_road.error();
  }

  QueryBench bench;
  extension::PackageManifest manifest;
  // The explanation of the whole package, with no export selected. The paths in the tables rely on
  // its order: export 0 is `mean` and export 1 is `fetch`, artifact 0 is `main` and artifact 1 is
  // `net`.
  Value valid;
};

TEST_F(ExplanationCheck, TheInstalledExplanationPasses) {
  EXPECT_EQ(verdict(valid), "ok");
  EXPECT_EQ(verdict(explain("fetch"), "fetch"), "ok");
  // With a requested export, the whole package's explanation fails the export set.
  EXPECT_EQ(verdict(valid, "mean"),
            "extension explanation identity does not match the installed package");
  // Naming the requested export in the explanation gets it past the identity comparison. It still
  // lists the other exports of the package, so the export set is the next thing to fail.
  Value whole = valid;
  at(whole, {"selectedExport"}) = "mean";
  EXPECT_EQ(verdict(whole, "mean"),
            "extension explanation export set does not match the installed package");
  Value one = explain("mean");
  // An explanation narrowed to `mean` must also be narrowed to the artifact that `mean` uses.
  // Adding `net` from the whole explanation leaves identity and exports matching, so the artifact
  // set is what fails.
  at(one, {"artifacts"}).as_array().push_back(at(valid, {"artifacts", 1}));
  EXPECT_EQ(verdict(one, "mean"),
            "extension explanation artifact set does not match the installed package");
}

TEST_F(ExplanationCheck, EachComparedFieldFailsAlone) {
  const std::string mean = "extension explanation for `mean` does not match its installed contract";
  const std::string fetch =
      "extension explanation for `fetch` does not match its installed contract";
  const std::string main_artifact =
      "extension explanation for artifact `main` does not match its installed contract";
  const std::string net_artifact =
      "extension explanation for artifact `net` does not match its installed contract";
  const std::string identity =
      "extension explanation identity does not match the installed package";
  const std::string schema = "Package Center supports successful extension explanation schema 1";
  struct Case {
    std::function<void(Value&)> change;
    std::string verdict;
  };
  auto parsed = [](std::string_view text) { return json::parse(text).value(); };
  // Each row is one change and the verdict it must give. A comparison dropped from the check would
  // turn its row's verdict into `ok`. Values are compared exactly: a trailing space in the
  // version, `WASM` in capitals and a capability listed twice are all mismatches, and for `mean`
  // an empty documentation fails just as a null one does.
  const std::vector<Case> cases = {
      {set({"schemaVersion"}, 2), schema},
      {set({"ok"}, false), schema},
      {set({"package"}, "acme/Stats"), identity},
      {set({"version"}, "1.0.0 "), identity},
      {set({"manifestDigest"}, std::string(kExplainDigest)), identity},
      {set({"selectedExport"}, "mean"), identity},
      {[](Value& v) { at(v, {"exports"}).as_array().pop_back(); },
       "extension explanation export set does not match the installed package"},
      {[](Value& v) {
         // The copy brings in no new name, so this row passes only if the check notices the repeat
         // and does not merely look up each name.
         at(v, {"exports"}).as_array().push_back(at(v, {"exports", 0}));
       },
       "extension explanation export set does not match the installed package"},
      {set({"exports", 0, "name"}, "median"),
       "extension explanation export set does not match the installed package"},
      // The twelve comparisons of an export.
      {set({"exports", 0, "artifact"}, "net"), mean},
      {set({"exports", 0, "entrypoint"}, "mean2"), mean},
      {set({"exports", 0, "invocation"}, "batch_map"), mean},
      {set({"exports", 0, "execution"}, "seeded"), mean},
      {set({"exports", 0, "determinism"}, "numeric"), mean},
      {set({"exports", 0, "incrementality"}, parsed(R"({"kind":"elementwise"})")), mean},
      {set({"exports", 1, "capabilities"}, parsed(R"(["network:api.example.com","fs:read"])")),
       fetch},
      {set({"exports", 1, "capabilities"},
           parsed(R"(["fs:read","fs:read","network:api.example.com"])")),
       fetch},
      {set({"exports", 0, "budget", "fuel"}, 1), mean},
      {set({"exports", 0, "signature", "parameters", 0, "name"}, "y"), mean},
      {set({"exports", 1, "effectResult"}, Value()), fetch},
      {set({"exports", 0, "effectResult"}, parsed(R"({"kind":"scalar","scalar":"string"})")), mean},
      {set({"exports", 0, "signatureDigest"}, std::string(kExplainDigest)), mean},
      {set({"exports", 0, "documentation"}, ""), mean},
      {set({"exports", 0, "documentation"}, Value()), mean},
      {set({"exports", 1, "documentation"}, "Fetches."), fetch},
      // The artifact set and the four comparisons of an artifact.
      {[](Value& v) { at(v, {"artifacts"}).as_array().pop_back(); },
       "extension explanation artifact set does not match the installed package"},
      {[](Value& v) {
         // As with the exports, the repeated artifact is a declared one, so the repeat itself has
         // to be noticed.
         at(v, {"artifacts"}).as_array().push_back(at(v, {"artifacts", 0}));
       },
       "extension explanation artifact set does not match the installed package"},
      {set({"artifacts", 0, "digest"}, std::string(kExplainDigest)), main_artifact},
      {set({"artifacts", 1, "engine"}, "WASM"), net_artifact},
      {set({"artifacts", 0, "format"}, "component"), main_artifact},
      {set({"artifacts", 1, "languageProfile"}, "rust"), net_artifact},
      // The tool's run-time facts pass unchecked.
      {set({"artifacts", 0, "path"}, "elsewhere/main.wasm"), "ok"},
      {set({"artifacts", 0, "sizeBytes"}, 7), "ok"},
      {set({"artifacts", 0, "target"}, "x86_64-linux"), "ok"},
      {set({"artifacts", 0, "targetCompatible"}, false), "ok"},
      {set({"artifacts", 0, "certification", "openEvidence"}, parsed(R"(["audit"])")), "ok"},
      // The first differing export in the explanation's order is named.
      {[&](Value& v) {
         // Both exports are wrong here, and `mean` is named because it is listed first.
         at(v, {"exports", 0, "entrypoint"}) = "x";
         at(v, {"exports", 1, "entrypoint"}) = "x";
       },
       mean},
      {[&](Value& v) {
         // With the two exports swapped, `fetch` is named instead, which shows that the walk
         // follows the explanation and not the manifest. The swap itself is not reported: the
         // export set may come in another order.
         auto& list = at(v, {"exports"}).as_array();
         std::swap(list[0], list[1]);
         at(v, {"exports", 0, "entrypoint"}) = "x";
         at(v, {"exports", 1, "entrypoint"}) = "x";
       },
       fetch},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A fresh copy per row keeps one row's change from reaching the next. The rows have no names,
    // so a failure is reported by its index, counted from 0.
    Value changed = valid;
    cases[i].change(changed);
    EXPECT_EQ(verdict(changed), cases[i].verdict) << "case " << i;
  }
}

TEST_F(ExplanationCheck, UndeclaredEntriesAnswerOtherCallers) {
  // `plan_explain` already refuses an export that the package lacks, so this text is reached by
  // calling the check directly. The request, the selected export and the listed name all say
  // `nope`, which makes identity and export set agree and leaves the lookup in the manifest as the
  // step that fails.
  Value named = explain("mean");
  at(named, {"selectedExport"}) = "nope";
  at(named, {"exports", 0, "name"}) = "nope";
  EXPECT_EQ(verdict(named, "nope"), "extension explanation contains an undeclared export");
  // A manifest whose export names an artifact it does not declare.
  Value fetch = explain("fetch");
  std::erase_if(manifest.artifacts, [](const auto& a) { return a.id == "net"; });
  // The explanation takes the digest of the edited manifest. Without this the identity comparison
  // would stop the check before it looks for the artifact.
  at(fetch, {"manifestDigest"}) = manifest.digest();
  EXPECT_EQ(verdict(fetch, "fetch"), "extension explanation contains an undeclared artifact");
}

TEST_F(ExplanationCheck, RecordsReadAndWriteAlikeOnBothRoads) {
  const std::string text = json::write_compact(valid);
  auto read = json::read_document<Explanation>(text);
  ASSERT_TRUE(read) << read.error().text();
  // Declared order, every key written: 8, 17 per artifact, 13 per export.
  const std::string written = json::to_compact(*read);
  // The prefix is compared as text, so it fixes the order of the keys as well as their values.
  // `selectedExport` is written as null when no export was asked for.
  EXPECT_THAT(written,
              ::testing::StartsWith(
                  R"({"schemaVersion":1,"ok":true,"package":"acme/stats","version":"1.0.0",)"
                  R"("manifestDigest":")" +
                  manifest.digest() +
                  R"(","selectedExport":null,"artifacts":[{"id":"main","path":"main.wasm",)"));
  // Absent optional facts are written as null and an empty list as `[]`, so a reader of the text
  // finds the same keys in every artifact.
  EXPECT_THAT(written,
              HasSubstr(R"("languageProfile":null,"profileStatus":"declared",)"
                        R"("portability":"portable","executionLane":"worker",)"
                        R"("isolationProvider":"stand-in","target":null,"currentTarget":null,)"
                        R"("targetCompatible":null,"capsuleRuntime":null,)"
                        R"("startupCost":{"status":"unmeasured","source":"stand-in"},)"
                        R"("certification":{"status":"uncertified","openEvidence":[]}})"));
  EXPECT_THAT(written, HasSubstr(R"("capabilities":[],"budget":{"fuel":)"));
  EXPECT_THAT(written, HasSubstr(R"("effectResult":null,"signatureDigest":")"));
  // Written again, the same text; turned into a value, the same members in key order.
  EXPECT_EQ(json::to_compact(*json::read_document<Explanation>(written)), written);
  // The text keeps the declared order while the value has its keys sorted. Sorting the parsed text
  // first lets the two be compared as plain strings.
  Value sorted = json::parse(written).value();
  json::sort_keys(sorted);
  EXPECT_EQ(json::write_compact(json::to_value(*read)), json::write_compact(sorted));

  struct Case {
    std::function<void(Value&)> change;
    std::string fault;  // empty: read without complaint
  };
  // Reading and checking are separate steps. Schema 2, `ok` false and the engine `WASM` are read
  // without complaint here, though the check refuses them. Reading enforces shape and range:
  // `sizeBytes` takes the largest 64-bit value but neither -1 nor 1.5, and `schemaVersion` refuses
  // 4294967296, one more than 32 bits hold. An empty list is accepted where null is not.
  const std::vector<Case> cases = {
      {set({"schemaVersion"}, 2), ""},
      {set({"ok"}, false), ""},
      {set({"artifacts", 0, "engine"}, "WASM"), ""},
      {set({"manifestDigest"}, "not a digest"), ""},
      {set({"artifacts", 0, "sizeBytes"}, std::numeric_limits<std::uint64_t>::max()), ""},
      {set({"artifacts", 0, "certification", "openEvidence"}, json::Array{}), ""},
      {[](Value& v) {
         // Empty lists are well-formed; whether they match the installed package is left to the
         // check.
         at(v, {"artifacts"}) = json::Array{};
         at(v, {"exports"}) = json::Array{};
       },
       ""},
      {[](Value& v) { at(v, {"selectedExport"}) = Value(); }, ""},
      {set({"schemaVersion"}, std::uint64_t{1} << 32), "u32"},
      {set({"artifacts", 0, "sizeBytes"}, -1), "u64"},
      {set({"artifacts", 0, "sizeBytes"}, 1.5), "u64"},
      {set({"artifacts", 0, "certification", "openEvidence"}, Value()), "invalid type: unit value"},
      {[](Value& v) {
         // Rows that add a key use the value's own `set`, because the path helper throws on a
         // member that does not exist yet.
         at(v, {"artifacts", 0, "startupCost"}).set("extra", 1);
       },
       "unknown field `extra`"},
      {[](Value& v) {
         // An unknown key is refused even when its value is null.
         at(v, {"exports", 0}).set("derivatives", Value());
       },
       "unknown field `derivatives`"},
      {set({"exports", 0, "invocation"}, "call"), "unknown variant `call`"},
      {set({"exports", 0, "budget"}, json::parse(R"({"fuel":1})").value()),
       "missing field `timeoutMs`"},
      {set({"artifacts", 0}, "main"), "expected struct PackageCenterExtensionArtifactExplanation"},
      {set({"exports", 0, "signature", "result"}, Value()), "invalid type: unit value"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Value changed = valid;
    cases[i].change(changed);
    auto from_text = json::read_document<Explanation>(json::write_compact(changed));
    auto from_value = json::from_value<Explanation>(changed);
    if (cases[i].fault.empty()) {
      // These assertions stop the test, because the records are dereferenced just below.
      ASSERT_TRUE(from_text) << "case " << i << ": " << from_text.error().text();
      ASSERT_TRUE(from_value) << "case " << i;
      EXPECT_EQ(json::to_compact(*from_text), json::to_compact(*from_value)) << "case " << i;
    } else {
      ASSERT_FALSE(from_text) << "case " << i;
      ASSERT_FALSE(from_value) << "case " << i;
      // The wording is compared on the text road; the value road has to fail as well, but its
      // message is left open.
      EXPECT_THAT(from_text.error().text(), HasSubstr(cases[i].fault)) << "case " << i;
    }
  }
  // Only the text road sees a key twice; trailing text fails it too.
  const std::string twice = "{\"ok\":true," + text.substr(1);
  // `substr(1)` drops the opening brace, so the text starts with an extra `ok` and meets the
  // original one later. Both hold true, so the repeat is refused even when the values agree.
  auto repeated = json::read_document<Explanation>(twice);
  ASSERT_FALSE(repeated);
  EXPECT_THAT(repeated.error().text(), HasSubstr("duplicate field `ok`"));
  // A second document after the first is refused, while white space on either side is accepted.
  EXPECT_FALSE(json::read_document<Explanation>(text + " {}"));
  EXPECT_TRUE(json::read_document<Explanation>(" \n" + text + "\t\r\n"));
}

TEST(ExplainQuery, ChecksStopBeforeTheToolRuns) {
  QueryBench bench;
  const std::string ws = bench.workspace.string();
  // This folder has a `.vexo` directory but no catalog. It is approved as well, so that its row
  // gets past the grant and fails on the missing catalog.
  fs::create_directories(bench.dir.path() / "bare" / ".vexo");
  ASSERT_TRUE(bench.state.approve_workspace(fs::canonical(bench.dir.path() / "bare")));
  struct Case {
    PackageCenterExtensionExplainRequest request;
    std::string message;
  };
  // An absent export asks for the whole package, whereas an empty one is an invalid name, as is
  // one of 129 characters. `median` is well-formed, so it is refused only once the installed
  // package has been consulted.
  const std::vector<Case> cases = {
      {{" ", "stats", {}}, "Package Center workspace is invalid"},
      {{(bench.dir.path() / "tool").string(), "stats", {}},
       "choose this workspace through the Package Center folder picker first"},
      {{ws, "Stats", {}}, std::string(kSlotText)},
      {{ws, "stats", ""}, "Package Center extension export is invalid"},
      {{ws, "stats", std::string(129, 'e')}, "Package Center extension export is invalid"},
      {{(bench.dir.path() / "bare").string(), "stats", {}},
       "Package Center workspace has no synchronized package catalog"},
      {{ws, "geo", {}}, "Package Center has no installed package in slot `geo`"},
      {{ws, "stats", "median"}, "installed package pkg:acme/stats@1.0.0 has no export `median`"},
  };
  for (const auto& c : cases) {
    auto plan = plan_explain(bench.state, c.request);
    ASSERT_FALSE(plan) << c.message;
    EXPECT_EQ(plan.error(), c.message);
  }
  // A damaged package in another slot fails every explanation of the workspace.
  bench.install("geo", testing::fixture_manifest("acme/geo", "2.0.0"));
  // Synchronizing records the digest of version 2.0.0 in the catalog, so the plan for `geo`
  // succeeds on the next line.
  testing::synchronize(bench.tool.command, bench.workspace);
  EXPECT_TRUE(plan_explain(bench.state, {ws, "geo", {}}));
  // The manifest is replaced without synchronizing again, so the catalog still holds the digest of
  // 2.0.0. The next request is for `stats`, yet its error names `geo`.
  bench.install("geo", testing::fixture_manifest("acme/geo", "2.0.1"));
  auto damaged = plan_explain(bench.state, {ws, "stats", {}});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(),
            "installed package pkg:acme/geo@2.0.0 no longer matches its catalog manifest digest");
  // This covers the successful plan too: planning builds a query, and the tool is started when
  // that query is run.
  EXPECT_TRUE(bench.runs().empty());
}

TEST(ExplainQuery, TheToolsExplanationIsHeldToTheInstalledManifest) {
  // The stand-in reports the manifest of another version than the installed one.
  QueryBench bench;
  auto plan = plan_explain(bench.state, {bench.workspace.string(), "stats", "mean"});
  ASSERT_TRUE(plan) << plan.error();
  // The check runs against the manifest kept in the plan, and its error comes back as the result
  // of the run.
  auto check = [&](Explanation& explanation) {
    return validate_package_center_extension_explanation(explanation, plan->manifest, "mean");
  };
  // The query is passed without a move because the second run below needs it again.
  auto good = bench.run<Explanation>(QueryKind::Explain, plan->query, {}, check);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->selected_export, "mean");
  EXPECT_EQ(good->exports.size(), 1u);

  // The package changes between planning and running. The plan still holds the manifest of 1.0.0
  // while the tool now reports 1.0.1, so the same query that passed before fails on identity.
  bench.install("stats", testing::fixture_manifest("acme/stats", "1.0.1"));
  auto bad = bench.run<Explanation>(QueryKind::Explain, plan->query, {}, check);
  EXPECT_EQ(bad, std::unexpected(std::string(
                     "extension explanation identity does not match the installed package")));
}

}  // namespace
}  // namespace vexo::desktop::package_center
