// AI policies, migrations, data profiles, governance, experiences, standard profiles and
// qualifications with their coverage, each held to the first failure's message by faults
// applied to one complete Solution.
#include <gtest/gtest.h>

#include <algorithm>

#include "solution_fixture.hpp"
#include "vexo/domain_pack_core/documents_json.hpp"

namespace vexo::domain_pack {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the fixture's names
using json::Array;
using json::Value;

// Holds the AI policy rules to their messages. Names are compared exactly, so a capitalized
// workflow prefix is taken for an ordinary capability and refused as unrequested, while the
// lower-case prefix with nothing behind it is a reference to a workflow with an empty id.
TEST(AiPolicyDocuments, EachRuleHasItsMessage) {
  auto set = setter(kAiPolicy);
  // A row is a name, a change to the solution and the message expected, where "valid" stands for
  // no failure. The two repeated-tool rows pin that tools are judged one at a time: an unrequested
  // tool listed twice fails on its first occurrence, before the repetition is met.
  expect_faults({
      {"label", set("/label", " "), "AI policy label cannot be empty"},
      {"tool repeated", set("/allowedTools", Array{"model.read", "model.read"}),
       "AI policy `triage` repeats allowed tool `model.read`"},
      {"unrequested tool twice", set("/allowedTools", Array{"connector.call", "connector.call"}),
       "AI policy `triage` allows unrequested capability `connector.call`"},
      {"workflow prefix alone", set("/allowedTools", Array{"workflow:"}),
       "AI policy `triage` references unknown workflow ``"},
      {"unknown workflow", set("/allowedTools", Array{"workflow:other"}),
       "AI policy `triage` references unknown workflow `other`"},
      {"prefix in capitals", set("/allowedTools", Array{"Workflow:intake"}),
       "AI policy `triage` allows unrequested capability `Workflow:intake`"},
      {"no tools", set("/allowedTools", Array{}), "valid"},
      {"prohibited action", set("/prohibitedActions", Array{"a", ""}),
       "prohibited AI action cannot be empty"},
      {"approval action", set("/approvalRequiredFor", Array{" "}),
       "approval-required AI action cannot be empty"},
      {"allowed class repeated", set("/allowedDataClasses", Array{"claim", "claim"}),
       "allowed AI data class `claim` is duplicated"},
      {"prohibited class blank", set("/prohibitedDataClasses", Array{""}),
       "prohibited AI data class cannot be empty"},
      {"fail-closed repeated", set("/failClosedOn", Array{"x", "x"}),
       "AI fail-closed condition `x` is duplicated"},
      {"class both allowed and prohibited", set("/prohibitedDataClasses", Array{"claim"}),
       "AI policy `triage` both allows and prohibits a data class"},
      {"intended use absent", [](Solution& s) { s.erase(kAiPolicy, "/intendedUse"); },
       "AI intended use cannot be empty"},
      {"intended use blank", set("/intendedUse", "  "), "AI intended use cannot be empty"},
  });
}

// Calls the validator directly with the v2 flag off, so the outcome depends on this small document
// and the arguments alone and not on the complete solution.
TEST(AiPolicyDocuments, TheFirstGenerationKeepsToItsMembers) {
  const auto v1 = parse_json(
      R"({"schemaVersion":1,"kind":"vexo.domain-ai-policy.v1","id":"p","label":"P",
          "allowedTools":["workflow:onboarding"],"evidenceRequired":true})");
  // Works on a copy, so a case differs from the valid v1 document by just the member it sets and
  // no change leaks into the next case.
  auto with = [&](std::string_view key, Value value) {
    auto document = v1;
    document.set(std::string(key), value);
    return document;
  };
  const std::string kV2 = "AI policy `p` uses v2 semantics in a v1 document";
  // What counts is that a member is present, not what it says: an empty intended use and a false
  // review flag are already v2 semantics, while null reads as absent. The data class rows show
  // that faults inside the lists are reported ahead of the generation.
  const std::pair<Value, std::string> cases[] = {
      {v1, "valid"},
      {with("intendedUse", Value()), "valid"},
      {with("intendedUse", ""), kV2},
      {with("humanReviewRequired", false), kV2},
      {with("failClosedOn", Array{"x"}), kV2},
      {with("allowedDataClasses", Array{"a", "a"}), "allowed AI data class `a` is duplicated"},
      {[&] {
         // Two members are needed for this clash, so the case builds on the result of one change
         // and adds the second before handing the document over.
         auto document = with("allowedDataClasses", Array{"a"});
         document.set("prohibitedDataClasses", Array{"a"});
         return document;
       }(),
       "AI policy `p` both allows and prohibits a data class"},
  };
  for (const auto& [document, message] : cases) {
    auto policy = read_as<documents::DomainAiPolicyDocument>(document);
    // No capability is passed as requested, and onboarding is the one known workflow, which is
    // what the document's single allowed tool refers to. The compact JSON is printed on a mismatch
    // because the cases have no names.
    EXPECT_EQ(message_of(
                  [&] { return documents::validate_ai_policy(policy, false, {}, {"onboarding"}); }),
              message)
        << json::write_compact(document);
  }
}

// Holds the migration rules to their messages for the complete solution; the version rules and the
// v1 operations have their own test below.
TEST(MigrationDocuments, EachRuleHasItsMessage) {
  auto set = setter(kMigration);
  // Absent and empty operations give the same message. Parameters behave differently: an empty map
  // is read and then refused by the rule, whereas null is refused while reading. That message
  // carries a column in the document's text, so changing what stands before the parameters in the
  // fixture's migration shifts the 165.
  expect_faults({
      {"no operations", set("/operations", Array{}),
       "migration `from-one` requires at least one operation"},
      {"operations left out", [](Solution& s) { s.erase(kMigration, "/operations"); },
       "migration `from-one` requires at least one operation"},
      {"kind in capitals", set("/operations/0/kind", "Map-Field"),
       "migration `from-one` has unsupported operation `Map-Field`"},
      {"unsupported before parameters",
       set("/operations/0", parse_json(R"({"kind":"drop-field"})")),
       "migration `from-one` has unsupported operation `drop-field`"},
      {"no parameters", set("/operations/0/parameters", parse_json("{}")),
       "migration `from-one` operation `rename-field` requires parameters"},
      {"null parameters refused", set("/operations/0/parameters", Value()),
       "invalid Domain Pack migration document `migrations/from-one.json`: invalid type: null, "
       "expected a map at line 1 column 165"},
  });
}

TEST(MigrationDocuments, VersionsAndTheFirstGenerationsOperations) {
  // The operations are spliced in unquoted, so callers must pass the text of a JSON array. Doubled
  // braces are fmt's escape for literal ones; the single pairs take the versions and the
  // operations in argument order.
  auto migration = [](std::string_view from, std::string_view to, std::string_view operations) {
    return read_as<documents::DomainMigrationDocument>(parse_json(fmt::format(
        R"({{"schemaVersion":1,"kind":"vexo.domain-migration.v1","id":"m","fromVersion":"{}",)"
        R"("toVersion":"{}","operations":{}}})",
        from, to, operations)));
  };
  constexpr std::string_view kMapField = R"([{"kind":"map-field","parameters":{"a":1}}])";
  // The views refer to string literals, which outlive the table; text built at run time would need
  // owning strings here.
  struct Case {
    documents::DomainMigrationDocument document;
    std::string_view pack_version;
    std::string_view message;
  };
  // The target must equal the pack version: 2.0.0 fails against 2.0.1, and so does a migration
  // from 2.0.0 to itself. In the last row a null value still makes the first operation's
  // parameters non-empty, so the failure comes from the second operation, which v1 does not know.
  const Case cases[] = {
      {migration("1.0.0", "2.0.0", kMapField), "2.0.0", "valid"},
      {migration("2.0.0", "1.0.0", kMapField), "1.0.0", "valid"},
      {migration("1.0", "2.0.0", kMapField), "2.0.0", "version `1.0` must be a semantic version"},
      {migration("1.0.0", "2.0.0", kMapField), "2.0.1",
       "migration `m` must advance a prior version to pack version `2.0.1`"},
      {migration("2.0.0", "2.0.0", kMapField), "2.0.0",
       "migration `m` must advance a prior version to pack version `2.0.0`"},
      {migration("1.0.0", "2.0.0", R"([{"kind":"update-standard"}])"), "2.0.0",
       "migration `m` operation `update-standard` requires parameters"},
      {migration("1.0.0", "2.0.0",
                 R"([{"kind":"map-field","parameters":{"a":null}},)"
                 R"({"kind":"map-terminology","parameters":{"a":1}}])"),
       "2.0.0", "migration `m` uses v2 operation `map-terminology` in a v1 document"},
  };
  for (const auto& c : cases) {
    // Passes false for the v2 flag, which is why map-terminology is refused although it has
    // parameters.
    EXPECT_EQ(message_of(
                  [&] { return documents::validate_migration(c.document, false, c.pack_version); }),
              c.message)
        << c.document.from_version << " " << c.pack_version;
  }
}

// Holds the data profile rules to their messages, among them the order in which two faults of one
// profile are reported.
TEST(DataProfileDocuments, EachRuleHasItsMessage) {
  auto set = setter(kDataProfile);
  // A contract is named with its entity behind a slash, so the contract alone is unknown, and so
  // is the entity in another case. Mapping targets must be slugs first and then belong to the
  // chosen entity: `Claim-id` fails the first rule, `holder-id` only the second. Sources carry no
  // such uniqueness rule, so two mappings may read the same one.
  expect_faults({
      {"label", set("/label", ""), "data profile label cannot be empty"},
      {"standard", set("/standard", "iso-20021"),
       "data profile `claim-feed` references unknown standard `iso-20021`"},
      {"contract alone", set("/contract", "policy"),
       "data profile `claim-feed` references unknown contract entity `policy`"},
      {"entity in another case", set("/contract", "policy/Claim"),
       "data profile `claim-feed` references unknown contract entity `policy/Claim`"},
      {"direction", set("/direction", "Ingress"),
       "data profile `claim-feed` has invalid direction `Ingress`"},
      {"writeback", set("/writeback", "sometimes"),
       "data profile `claim-feed` has invalid writeback posture `sometimes`"},
      {"ingress with writeback", set("/direction", "ingress"),
       "ingress-only data profile `claim-feed` cannot allow writeback"},
      {"ingress keeping the default",
       [](Solution& s) {
         // Dropping the writeback member leaves its default, which ingress accepts; the row before
         // this one keeps the fixture's value and is refused.
         s.at(kDataProfile, "/direction") = "ingress";
         s.erase(kDataProfile, "/writeback");
       },
       "valid"},
      {"ingress with an unknown posture",
       [](Solution& s) {
         // Both faults are present on purpose: the unknown posture must be reported before the
         // clash between ingress and writeback is considered.
         s.at(kDataProfile, "/direction") = "ingress";
         s.at(kDataProfile, "/writeback") = "sometimes";
       },
       "data profile `claim-feed` has invalid writeback posture `sometimes`"},
      {"connector kind", set("/connectorKinds", Array{"sftp", "sftp"}),
       "connector kind `sftp` is duplicated"},
      {"quality field", set("/qualityFields", Array{" "}), "quality field cannot be empty"},
      {"mapping source", set("/mappings/0/source", ""), "mapping source cannot be empty"},
      {"mapping target slug", set("/mappings/0/target", "Claim-id"),
       "mapping target `Claim-id` is not a stable lower-case slug"},
      {"mapping target of another entity", set("/mappings/0/target", "holder-id"),
       "data profile `claim-feed` has unknown or duplicate mapping target `holder-id`"},
      {"mapping target twice", set("/mappings/1/target", "claim-id"),
       "data profile `claim-feed` has unknown or duplicate mapping target `claim-id`"},
      {"unknown target before transform",
       [](Solution& s) {
         // The transform is wrong as well, so the expected message proves that the target is
         // checked first.
         s.at(kDataProfile, "/mappings/0/target") = "nope";
         s.at(kDataProfile, "/mappings/0/transform") = "magic";
       },
       "data profile `claim-feed` has unknown or duplicate mapping target `nope`"},
      {"transform", set("/mappings/1/transform", "magic"),
       "data profile `claim-feed` mapping `amount` has unsupported transform `magic`"},
      {"same source twice", set("/mappings/1/source", "ClaimNo"), "valid"},
      {"no mappings", set("/mappings", Array{}), "valid"},
      {"freshness null", set("/freshnessSeconds", Value()), "valid"},
  });
}

// Holds governance to its messages, both within one document and across documents: policies,
// workflow steps and roles refer to each other, so several rows change more than one document to
// reach the rule they are after.
TEST(GovernanceDocuments, EachRuleHasItsMessage) {
  auto set = setter(kGovernance);
  auto second_board = [](Solution& s) {
    // A further board needs both parts, the manifest entry and the document stored under the same
    // path, and the document's id has to follow the entry's.
    s.manifest.find("governance")
        ->as_array()
        .push_back(parse_json(fmt::format(
            R"({{"id":"audit","path":"governance/audit.json","sha256":"{}"}})", kHashA)));
    auto audit = s.documents.at(std::string(kGovernance));
    audit.set("id", "audit");
    // Approval policy ids must be unique across boards, so the copy gives its policies up. It
    // keeps its roles, because declaring the same roles twice is allowed.
    audit.set("approvals", Array{});
    s.documents.emplace("governance/audit.json", std::move(audit));
  };
  // Wrong steps, wrong roles and a wrong quorum share one message, so the row's name is what tells
  // them apart. The quorum runs from 1 to 100, with 0 and 101 pinned as failures, and it is not
  // measured against the number of eligible roles.
  expect_faults({
      {"label", set("/label", " "), "governance label cannot be empty"},
      {"posture", set("/operatingPosture", "read_only"),
       "governance `board` has invalid operating posture"},
      {"override reason without override",
       [](Solution& s) { s.erase(kGovernance, "/humanOverride"); },
       "governance `board` requires an override reason but disables human override"},
      {"no roles", set("/roles", Array{}), "governance `board` requires at least one role"},
      {"role id", set("/roles/0/id", "Adjuster"),
       "governance role id `Adjuster` is not a stable lower-case slug"},
      {"role label", set("/roles/0/label", ""), "governance role label cannot be empty"},
      {"role repeated", set("/roles/1/id", "adjuster"),
       "governance `board` repeats role `adjuster`"},
      {"policy id", set("/approvals/0/id", "Review"),
       "approval policy id `Review` is not a stable lower-case slug"},
      {"policy repeated",
       [](Solution& s) {
         auto& list = s.at(kGovernance, "/approvals").as_array();
         list.push_back(list[0]);
       },
       "governance `board` repeats approval policy `claim-review`"},
      {"policy workflow", set("/approvals/0/workflow", "other"),
       "approval policy `claim-review` references unknown workflow `other`"},
      {"policy steps", set("/approvals/0/steps", Array{}),
       "approval policy `claim-review` has invalid steps, roles, or quorum"},
      {"policy unknown step", set("/approvals/0/steps", Array{"nope"}),
       "approval policy `claim-review` has invalid steps, roles, or quorum"},
      {"policy roles", set("/approvals/0/eligibleRoles", Array{"auditor"}),
       "approval policy `claim-review` has invalid steps, roles, or quorum"},
      {"quorum zero", set("/approvals/0/quorum", 0),
       "approval policy `claim-review` has invalid steps, roles, or quorum"},
      {"quorum 101", set("/approvals/0/quorum", 101),
       "approval policy `claim-review` has invalid steps, roles, or quorum"},
      {"quorum 100 with one role", set("/approvals/0/quorum", 100), "valid"},
      {"repeated steps and roles",
       [](Solution& s) {
         // Repeated steps and eligible roles are accepted here, unlike repeated role or policy
         // ids.
         s.at(kGovernance, "/approvals/0/steps") = Array{"review", "review"};
         s.at(kGovernance, "/approvals/0/eligibleRoles") = Array{"approver", "approver"};
       },
       "valid"},
      {"a second board declaring the same roles", second_board, "valid"},
      {"a policy repeated across boards",
       [&](Solution& s) {
         // The board must exist before its approvals can be filled again; giving it the first
         // board's list brings back the same policy id in a second document.
         second_board(s);
         s.at("governance/audit.json", "/approvals") = s.at(kGovernance, "/approvals");
       },
       "approval policy `claim-review` is repeated across governance documents"},
      {"step not naming its policy",
       [](Solution& s) { s.erase(kWorkflow, "/steps/2/approvalPolicy"); },
       "approval policy `claim-review` covers `intake.review`, but that workflow step does not "
       "reference the policy"},
      {"step naming an unknown policy",
       [](Solution& s) { s.at(kWorkflow, "/steps/0/approvalPolicy") = "other"; },
       "workflow `intake.receive` references unknown approval policy `other`"},
      {"step naming a policy that does not cover it",
       [](Solution& s) { s.at(kWorkflow, "/steps/0/approvalPolicy") = "claim-review"; },
       "workflow `intake.receive` and approval policy `claim-review` do not declare the same "
       "coverage"},
      {"policy ids reported in byte order",
       [](Solution& s) {
         // The original policy stays satisfied, so only the appended one can fail. No step refers
         // to it, and its list puts settle before score, yet score is named: the listed order does
         // not decide which step is reported.
         auto& list = s.at(kGovernance, "/approvals").as_array();
         list.push_back(list[0]);
         list.back().set("id", "another-review");
         list.back().set("steps", Array{"settle", "score"});
       },
       "approval policy `another-review` covers `intake.score`, but that workflow step does not "
       "reference the policy"},
      {"workflow role not declared",
       [](Solution& s) {
         // Renaming the role alone would leave the policy with an undeclared eligible role and
         // stop at the policy's own message, so both are renamed to get as far as the workflow's
         // roles.
         s.at(kGovernance, "/roles/1/id") = "checker";
         s.at(kGovernance, "/approvals/0/eligibleRoles") = Array{"checker"};
       },
       "workflow `intake` role `approver` is not declared by governance"},
  });
}

// Shows that governance may be left out, but only while the workflow declares no roles; the same
// solution is judged once before and once after they are emptied.
TEST(GovernanceDocuments, WithoutGovernanceOnlyRolelessWorkflowsPass) {
  auto solution = complete_v2_solution();
  // Three removals belong together: experiences must refer to governance roles, and a step must
  // not name a policy that is gone. Leaving either in place would fail with a different message.
  solution.erase(kManifestFile, "/governance");
  solution.erase(kManifestFile, "/experiences");
  solution.erase(kWorkflow, "/steps/2/approvalPolicy");
  EXPECT_EQ(documents_message(solution),
            "workflow `intake` role `adjuster` is not declared by governance");
  solution.at(kWorkflow, "/roles") = Array{};
  // The step's actor roles have to go with the workflow's, since an actor role that the workflow
  // does not declare is a failure of its own.
  solution.at(kWorkflow, "/steps/2/actorRoles") = Array{};
  EXPECT_EQ(documents_message(solution), "valid");
}

// Holds the experience rules to their messages. Roles narrow on the way down: an experience may
// use roles that governance declares, and a surface may use roles that its experience lists.
TEST(ExperienceDocuments, EachRuleHasItsMessage) {
  auto set = setter(kExperience);
  // A repeated surface, a role outside the experience and an unknown template share the invalid
  // surface message. Templates are referred to by id, so the path of an existing template does not
  // count, while null means that there is none.
  expect_faults({
      {"kind", set("/kind", "vexo.domain-experience.v2"),
       "experience `desk` must use vexo.domain-experience.v1 schema 1"},
      {"label", set("/label", " "), "experience label cannot be empty"},
      {"no roles", set("/roles", Array{}),
       "experience `desk` must reference declared governance roles"},
      {"undeclared role", set("/roles", Array{"adjuster", "auditor"}),
       "experience `desk` must reference declared governance roles"},
      {"repeated role", set("/roles", Array{"adjuster", "adjuster"}), "valid"},
      {"no governance",
       [](Solution& s) {
         // Without governance no role is declared, so the experience fails even with its own roles
         // untouched. The workflow's roles and its approval policy are cleared so that they are
         // not reported instead.
         s.erase(kManifestFile, "/governance");
         s.erase(kWorkflow, "/steps/2/approvalPolicy");
         s.at(kWorkflow, "/roles") = Array{};
         s.at(kWorkflow, "/steps/2/actorRoles") = Array{};
       },
       "experience `desk` must reference declared governance roles"},
      {"no surfaces", set("/surfaces", Array{}), "experience `desk` requires at least one surface"},
      {"surface id", set("/surfaces/0/id", "Inbox"),
       "experience surface id `Inbox` is not a stable lower-case slug"},
      {"surface kind", set("/surfaces/0/kind", "   "), "experience surface kind cannot be empty"},
      {"surface repeated", set("/surfaces/1/id", "inbox"),
       "experience `desk` has invalid surface `inbox`"},
      {"surface role outside the experience",
       [](Solution& s) {
         // The approver is a declared governance role; the surface fails only because the
         // experience has been narrowed to the adjuster.
         s.at(kExperience, "/roles") = Array{"adjuster"};
         s.at(kExperience, "/surfaces/1/roles") = Array{"approver"};
       },
       "experience `desk` has invalid surface `letters`"},
      {"template named by its path", set("/surfaces/1/template", "templates/letter.typ"),
       "experience `desk` has invalid surface `letters`"},
      {"template null", set("/surfaces/1/template", Value()), "valid"},
      {"home surface after the surfaces",
       [](Solution& s) {
         // The home surface is wrong too, but it is looked up after the surfaces have been
         // checked, so the repeated surface is reported.
         s.at(kExperience, "/homeSurface") = "nope";
         s.at(kExperience, "/surfaces/1/id") = "inbox";
       },
       "experience `desk` has invalid surface `inbox`"},
      {"home surface", set("/homeSurface", "nope"),
       "experience `desk` homeSurface `nope` is not declared"},
      {"home surface null", set("/homeSurface", Value()), "valid"},
  });
}

// Holds standard profiles to their messages, including agreement with the manifest, which has the
// profile's resource entry and the version of the standard it refers to.
TEST(StandardProfileDocuments, EachRuleHasItsMessage) {
  auto set = setter(kStandardProfile);
  // Edits the profile's entry in the manifest and not the profile document, since the media type
  // is stated there. The returned change captures by value because it runs after this call has
  // ended.
  auto resource = [](std::string_view key, Value value) {
    return [=](Solution& s) { s.at(kManifestFile, "/resources/0").set(std::string(key), value); };
  };
  // Values are matched as written: a trailing space after reject fails, and so does an upper-case
  // or prefixed digest. Constructs differing only in case do not clash either. A conformance
  // resource must be declared and must not be the profile itself, so `iso-profile` is refused
  // although the manifest declares it.
  expect_faults({
      {"media type parameter", resource("mediaType", "application/json; charset=utf-8"),
       "standard profile resource `iso-profile` must use application/json"},
      {"media type case", resource("mediaType", "Application/JSON"),
       "standard profile resource `iso-profile` must use application/json"},
      {"missing", [](Solution& s) { s.documents.erase(std::string(kStandardProfile)); },
       "missing standard profile resource `standards/iso-profile.json`"},
      {"id", set("/id", "other"),
       "standard profile document id `other` is duplicated or does not match resource id "
       "`iso-profile`"},
      {"kind", set("/schemaVersion", 2),
       "standard profile `iso-profile` must use vexo.standard-profile.v1 schema 1"},
      {"label", set("/label", ""), "standard profile label cannot be empty"},
      {"unknown standard before direction",
       [](Solution& s) {
         // The direction is invalid as well; expecting the standard's message pins that the
         // reference is resolved before the direction is looked at.
         s.at(kStandardProfile, "/standard/id") = "iso-9999";
         s.at(kStandardProfile, "/direction") = "both";
       },
       "standard profile `iso-profile` references unknown standard `iso-9999`"},
      {"standard version", set("/standard/version", "2019.0"),
       "standard profile `iso-profile` must exactly match the manifest version/profile for "
       "standard `iso-20022`"},
      {"standard profile named", set("/standard/profile", "core"),
       "standard profile `iso-profile` must exactly match the manifest version/profile for "
       "standard `iso-20022`"},
      {"standard profile null", set("/standard/profile", Value()), "valid"},
      {"adapter id", set("/adapter/id", "Acme"),
       "standard adapter id `Acme` is not a stable lower-case identifier"},
      {"adapter version", set("/adapter/version", "2024-01"),
       "version `2024-01` must be a semantic version"},
      {"adapter digest", set("/adapter/sha256", "sha256:" + kHashB),
       "digest must be a lower-case SHA-256"},
      {"validator id", set("/referenceValidator/id", "-v"),
       "reference validator id `-v` is not a stable lower-case identifier"},
      {"validator version", set("/referenceValidator/version", " "),
       "reference validator version cannot be empty"},
      {"validator digest", set("/referenceValidator/sha256", std::string(64, 'B')),
       "digest must be a lower-case SHA-256"},
      {"direction", set("/direction", "both"),
       "standard profile `iso-profile` has invalid direction `both`"},
      {"unknown construct policy", set("/unknownConstructPolicy", "reject "),
       "standard profile `iso-profile` has invalid unknown construct policy `reject `"},
      {"canonicalization", set("/canonicalization", "full"),
       "standard profile `iso-profile` has invalid canonicalization `full`"},
      {"identity mapping", set("/identityMapping", "keep"),
       "standard profile `iso-profile` has invalid identity mapping `keep`"},
      {"semantic loss policy", set("/semanticLossPolicy", "lossy"),
       "standard profile `iso-profile` has invalid semantic loss policy `lossy`"},
      {"round-trip class", set("/roundTripClass", "exact"),
       "standard profile `iso-profile` has invalid round-trip class `exact`"},
      {"supported blank", set("/supportedConstructs", Array{" "}),
       "standard profile supported construct cannot be empty"},
      {"none supported", set("/supportedConstructs", Array{}),
       "standard profile `iso-profile` requires at least one supported construct"},
      {"unsupported repeated", set("/unsupportedConstructs", Array{"x", "x"}),
       "standard profile unsupported construct `x` is duplicated"},
      {"supported and rejected", set("/unsupportedConstructs", Array{"pacs.008"}),
       "standard profile `iso-profile` cannot both support and reject the same construct"},
      {"constructs differing in case", set("/unsupportedConstructs", Array{"PACS.008"}), "valid"},
      {"round trip without both directions", set("/direction", "import"),
       "standard profile `iso-profile` can claim round-trip behavior only when bidirectional"},
      {"loss under a lossless policy", set("/roundTripClass", "declared-loss"),
       "standard profile `iso-profile` declares loss under a lossless-required policy"},
      {"conformance repeated", set("/conformanceResources", Array{"sample-in", "sample-in"}),
       "standard profile conformance resource `sample-in` is duplicated"},
      {"no conformance resources", set("/conformanceResources", Array{}),
       "standard profile `iso-profile` requires declared, external conformance resources"},
      {"conformance through itself", set("/conformanceResources", Array{"iso-profile"}),
       "standard profile `iso-profile` requires declared, external conformance resources"},
      {"conformance undeclared", set("/conformanceResources", Array{"sample"}),
       "standard profile `iso-profile` requires declared, external conformance resources"},
      {"a second resource of the same profile",
       [](Solution& s) {
         // The second manifest entry gets a new id and path, but its document is an unchanged copy
         // that still calls itself `iso-profile`. It is both a duplicate and a mismatch, which the
         // single message covers.
         auto copy = s.manifest.find("resources")->as_array()[0];
         copy.set("id", "iso-profile-2");
         copy.set("path", "standards/copy.json");
         s.manifest.find("resources")->as_array().push_back(copy);
         s.documents.emplace("standards/copy.json", s.documents.at(std::string(kStandardProfile)));
       },
       "standard profile document id `iso-profile` is duplicated or does not match resource id "
       "`iso-profile-2`"},
  });
}

// Holds qualification suites to their messages. What a case must provide depends on its runner, so
// many rows take a working case and remove or replace one thing its runner relies on.
TEST(QualificationDocuments, EachRuleHasItsMessage) {
  auto set = setter(kQualification);
  // Most rules about a single case end in this one message, so it shows which case failed but not
  // why; the row's name carries the reason.
  auto invalid = [](std::string_view id) {
    return fmt::format("qualification `checks` has invalid case `{}`", id);
  };
  // Rows address cases by position: 2 is execute, 3 replay, 4 adapter, 5 round-trip, 7 schema and
  // 8 trace. Reordering the fixture's cases would aim these faults at other runners. The trace
  // rows also show which targets are accepted: a conformance model and a governance document are,
  // a template and a suite are not.
  expect_faults({
      {"kind", set("/kind", "vexo.domain-qualification.v2"),
       "qualification `checks` must use vexo.domain-qualification.v1 schema 1"},
      {"label", set("/label", ""), "qualification label cannot be empty"},
      {"intended use", set("/intendedUse", " "), "qualification intended use cannot be empty"},
      {"no cases", set("/cases", Array{}), "qualification `checks` requires at least one case"},
      {"case id", set("/cases/0/id", "Admit"),
       "qualification case id `Admit` is not a stable lower-case slug"},
      {"resource blank", set("/cases/0/resources", Array{""}),
       "qualification resource cannot be empty"},
      {"resource repeated", set("/cases/2/resources", Array{"sample-in", "sample-in"}),
       "qualification resource `sample-in` is duplicated"},
      {"case repeated", set("/cases/1/id", "admit"), invalid("admit")},
      {"runner case", set("/cases/8/runner", "Scale"), invalid("trace")},
      {"target a template", set("/cases/8/target", "letter"), invalid("trace")},
      {"target a suite", set("/cases/8/target", "checks"), invalid("trace")},
      {"target a conformance model", set("/cases/8/target", "rates"), "valid"},
      {"target a governance document", set("/cases/8/target", "board"), "valid"},
      {"undeclared resource", set("/cases/8/resources", Array{"nope"}), invalid("trace")},
      {"no expectation", [](Solution& s) { s.erase(kQualification, "/cases/8/expected"); },
       invalid("trace")},
      {"requirement after the rest",
       [](Solution& s) {
         // Faulty requirements are reported by value, like faulty resources, and not through the
         // shared invalid case message.
         s.at(kQualification, "/cases/8/requirements") = Array{"r", "r"};
       },
       "qualification requirement `r` is duplicated"},
      {"native execution with two resources",
       set("/cases/2/resources", Array{"sample-in", "sample-out"}), invalid("execute")},
      {"native execution of a workflow", set("/cases/2/target", "intake"), invalid("execute")},
      {"replay of a package without native mission",
       [](Solution& s) { s.erase(kQualification, "/cases/3/configuration"); }, invalid("replay")},
      {"replay mode not a string", set("/cases/3/configuration/mode", Array{"native-mission"}),
       invalid("replay")},
      {"replay of a workflow in native mission", set("/cases/3/target", "intake"),
       invalid("replay")},
      {"replay of a workflow",
       [](Solution& s) {
         // Turns the trace case into a replay with two resources. A workflow is replayed without
         // the native-mission mode, while a package needs it, as the replay rows above show from
         // the other side.
         s.at(kQualification, "/cases/8/runner") = "deterministic-replay";
         s.at(kQualification, "/cases/8/resources") = Array{"sample-in", "sample-out"};
       },
       "valid"},
      {"replay with one resource", set("/cases/3/resources", Array{"sample-in"}),
       invalid("replay")},
      {"adapter conformance outside its resources",
       set("/cases/4/resources", Array{"claim-schema"}), invalid("adapter")},
      {"adapter conformance of a non-profile", set("/cases/4/target", "sample-in"),
       invalid("adapter")},
      {"round trip with one resource", set("/cases/5/resources", Array{"sample-in"}),
       invalid("round-trip")},
      {"parity without a validator",
       [](Solution& s) { s.erase(kStandardProfile, "/referenceValidator"); }, invalid("parity")},
      {"schema fixture of a fixture", set("/cases/7/target", "sample-in"), invalid("schema")},
      {"schema blank", set("/cases/7/configuration/schema", "  "), invalid("schema")},
      {"schema an object", set("/cases/7/configuration/schema", parse_json("{}")),
       invalid("schema")},
  });
}

// Pins which missing coverage is reported first. Decision packages come before standard profiles,
// and within each the demands follow a fixed order.
TEST(QualificationDocuments, CoverageIsDemandedInItsOrder) {
  // Builds a change that drops the cases with the given ids. The ids are captured by value since
  // the change runs after this function has returned; the inner predicate may use references
  // because it ends within the call.
  auto without_cases = [](std::vector<std::string_view> ids) {
    return [ids](Solution& s) {
      auto& cases = s.at(kQualification, "/cases").as_array();
      std::erase_if(cases, [&](const Value& c) {
        return std::ranges::find(ids, c.find("id")->as_string()) != ids.end();
      });
    };
  };
  // The rows for the earlier demands remove cases for later ones too. With admit, contract and
  // adapter all gone, the admission message is expected, so its demand must be met first; with
  // admit back in place, the artifact contract is next.
  expect_faults({
      {"decision admission", without_cases({"admit", "contract", "adapter"}),
       "decision package acme.rates/base@1.0.0 requires `decision-admission` qualification "
       "coverage"},
      {"artifact contract", without_cases({"contract", "adapter"}),
       "decision package acme.rates/base@1.0.0 requires `artifact-contract` qualification "
       "coverage"},
      {"package without execution",
       [&](Solution& s) {
         // A package that does not require execution needs no coverage, so four cases can go at
         // once. With the flag left as it was, the missing admission would be reported.
         without_cases({"admit", "contract", "execute", "replay"})(s);
         s.at(kManifestFile, "/decisionPackages/0/executionRequired") = false;
       },
       "valid"},
      {"adapter conformance", without_cases({"adapter", "round-trip", "parity"}),
       "standard profile `iso-profile` requires `adapter-conformance` qualification coverage"},
      {"round trip", without_cases({"round-trip", "parity"}),
       "standard profile `iso-profile` requires `round-trip-loss` qualification coverage"},
      {"reference validator parity", without_cases({"parity"}),
       "standard profile `iso-profile` requires `reference-validator-parity` qualification "
       "coverage"},
      {"a profile without round trips needs no round-trip case",
       [&](Solution& s) {
         // The round-trip case is removed together with the claim behind it; the row above shows
         // that removing the case alone fails when the profile still claims round trips.
         without_cases({"round-trip"})(s);
         s.at(kStandardProfile, "/roundTripClass") = "not-supported";
       },
       "valid"},
      {"coverage from a second suite",
       [&](Solution& s) {
         // Copies the suite while it still has its parity case. Removing that case from the
         // original first would leave the copy with nothing to contribute.
         auto suite = s.documents.at(std::string(kQualification));
         suite.set("id", "more");
         auto& cases = suite.find("cases")->as_array();
         // Keeps just the parity case, so the second suite can cover that one demand and nothing
         // else.
         std::erase_if(cases, [](const Value& c) { return c.find("id")->as_string() != "parity"; });
         s.documents.emplace("qualifications/more.json", std::move(suite));
         s.manifest.find("qualifications")
             ->as_array()
             .push_back(parse_json(fmt::format(
                 R"({{"id":"more","path":"qualifications/more.json","sha256":"{}"}})", kHashA)));
         // Now parity is covered only by the second suite. The row is valid because coverage is
         // gathered over the suites together, not demanded of a single one.
         without_cases({"parity"})(s);
       },
       "valid"},
  });
}

}  // namespace
}  // namespace vexo::domain_pack
