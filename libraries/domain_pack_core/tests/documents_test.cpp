// The document set as a whole, native record requirements, contracts and workflows, each held
// to the first failure's message by faults applied to one complete Solution.
#include <gtest/gtest.h>

#include "solution_fixture.hpp"
#include "vexo/domain_pack_core/documents_json.hpp"

namespace vexo::domain_pack {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the fixture's names
using json::Array;
using json::Value;

// Later tests damage this same Solution one piece at a time, so this one sets the baseline: if the
// undamaged set stops passing, a failing fault row no longer points to its own rule. The manifest
// is written out as JSON and read back through `from_json`, so it takes the reader's path and is
// not handed over as a ready-made struct.
TEST(DocumentSet, TheCompleteSolutionPassesWithItsCounts) {
  auto solution = complete_v2_solution();
  auto manifest = DomainPackManifest::from_json(json::write_compact(solution.manifest));
  ASSERT_TRUE(manifest) << manifest.error().message();
  auto summary = documents::validate_documents(*manifest, solution.files());
  ASSERT_TRUE(summary) << summary.error().message();
  // The comparison covers the whole summary. A counter left out of this initializer keeps its
  // default, so a newly added counter that is not at its default for the fixture fails here until
  // it is listed. Adding a document, step, role or case to the fixture also means changing the
  // matching number.
  const DomainPackDocumentSummary expected{.contracts = 1,
                                           .entities = 2,
                                           .fields = 6,
                                           .workflows = 1,
                                           .workflow_steps = 4,
                                           .ai_policies = 1,
                                           .migrations = 1,
                                           .conformance_models = 1,
                                           .conformance_expectations = 2,
                                           .data_profiles = 1,
                                           .governance_documents = 1,
                                           .governance_roles = 2,
                                           .experiences = 1,
                                           .experience_surfaces = 2,
                                           .qualifications = 1,
                                           .qualification_cases = 9,
                                           .resources = 4,
                                           .standards = 1,
                                           .standard_profiles = 1,
                                           .decision_packages = 1};
  EXPECT_EQ(*summary, expected);
}

// With the four lists emptied, the manifest refers to no document of those kinds, so an empty file
// set is enough. The manifest is validated on its own first, which separates a manifest made
// invalid by the clearing from a fault in the document check.
TEST(DocumentSet, AGenerationOneManifestWithoutDocumentsCountsOnlyItsConformance) {
  auto manifest = testing::read_manifest(kValidV1);
  manifest.contracts.clear();
  manifest.workflows.clear();
  manifest.ai_policies.clear();
  manifest.migrations.clear();
  ASSERT_TRUE(manifest.validate());
  // No files are passed, yet the summary below still holds one conformance model with two
  // expectations: those two counts are taken from the manifest, not from a document.
  auto summary = documents::validate_documents(manifest, {});
  ASSERT_TRUE(summary) << summary.error().message();
  // The outer parentheses are needed because the preprocessor does not treat braces as grouping:
  // without them the comma between the two initializers would split this into a third macro
  // argument.
  EXPECT_EQ(*summary,
            (DomainPackDocumentSummary{.conformance_models = 1, .conformance_expectations = 2}));
}

// A row holds a name, a change to the Solution and the exact message expected. The two marker rows
// break one pairing from opposite sides, first removing the requirements from the contract and
// then the admission marker from the manifest, and both must give the same text. An id fault is
// made in the document while the manifest keeps its entry, so the file is still found by path and
// the failure comes from comparing ids.
TEST(DocumentSet, IdentityGenerationAndPlaceOfEachDocument) {
  // The returned closure runs after this helper has returned, so it captures by copy; a reference
  // to `value` would dangle by then. The two views are copied as views, which holds because the
  // rows pass string literals and named constants that outlive the table.
  auto set = [](std::string_view file, std::string_view pointer, Value value) {
    return [=](Solution& s) { s.at(file, pointer) = value; };
  };
  // Removes the document but leaves the manifest entry that names it, so the path resolves to
  // nothing and the missing-artifact message is reached.
  auto drop = [](std::string_view file) {
    return [=](Solution& s) { s.documents.erase(std::string(file)); };
  };
  expect_faults({
      {"missing contract", drop(kContract), "missing contract artifact `contracts/policy.json`"},
      {"path differs in case", set(kManifestFile, "/contracts/0/path", "contracts/Policy.json"),
       "missing contract artifact `contracts/Policy.json`"},
      {"contract id", set(kContract, "/id", "other"),
       "contract document id `other` does not match manifest id `policy`"},
      {"contract without requirements",
       [](Solution& s) { s.erase(kContract, "/recordRequirements"); },
       "native record requirements must match the signed Solution admission marker"},
      {"requirements without marker",
       [](Solution& s) { s.erase(kManifestFile, "/recordAdmission"); },
       "native record requirements must match the signed Solution admission marker"},
      {"contract pair", set(kContract, "/kind", "vexo.domain-contract.v1"),
       "contract `policy` has an unsupported schema/kind pair"},
      {"contract generation",
       [](Solution& s) {
         // Version and kind move together so that they still form a supported pair, and the fault
         // gets as far as the comparison with the pack's generation. Changing the kind alone, as
         // in the row above, stops earlier with the unsupported pair message.
         s.at(kContract, "/schemaVersion") = 1;
         s.at(kContract, "/kind") = "vexo.domain-contract.v1";
       },
       "contract `policy` must use the same v1/v2 generation as its Domain Pack"},
      {"missing workflow", drop(kWorkflow), "missing workflow artifact `workflows/intake.json`"},
      {"workflow id", set(kWorkflow, "/id", "other"),
       "workflow document id `other` is duplicated or does not match manifest id `intake`"},
      {"workflow generation",
       [](Solution& s) {
         // As with the contract, both members change, so the workflow is a consistent
         // first-generation document inside a second-generation pack and the mismatch between the
         // two is the fault under test.
         s.at(kWorkflow, "/schemaVersion") = 1;
         s.at(kWorkflow, "/kind") = "vexo.domain-workflow.v1";
       },
       "workflow `intake` must use the same v1/v2 generation as its Domain Pack"},
      {"missing AI policy", drop(kAiPolicy), "missing AI policy artifact `ai/triage.json`"},
      {"AI policy id", set(kAiPolicy, "/id", "other"),
       "AI policy document id `other` does not match manifest id `triage`"},
      {"AI policy pair", set(kAiPolicy, "/schemaVersion", 3),
       "AI policy `triage` has an unsupported schema/kind pair"},
      {"missing migration", drop(kMigration),
       "missing migration artifact `migrations/from-one.json`"},
      {"migration source", set(kMigration, "/fromVersion", "1.1.0"),
       "migration document `from-one` conflicts with its manifest identity or repeats a source "
       "version"},
      {"migration pair", set(kMigration, "/kind", "vexo.domain-migration.v3"),
       "migration `from-one` has an unsupported schema/kind pair"},
      {"missing data profile", drop(kDataProfile),
       "missing data profile artifact `profiles/claim-feed.json`"},
      {"data profile id", set(kDataProfile, "/id", "other"),
       "data profile document id `other` does not match manifest id `claim-feed`"},
      {"data profile schema 2", set(kDataProfile, "/schemaVersion", 2),
       "data profile `claim-feed` must use vexo.domain-data-profile.v1 schema 1"},
      {"missing governance", drop(kGovernance),
       "missing governance artifact `governance/board.json`"},
      {"governance id", set(kGovernance, "/id", "other"),
       "governance document id `other` does not match manifest id `board`"},
      {"governance kind", set(kGovernance, "/kind", "vexo.domain-governance.v2"),
       "governance `board` must use vexo.domain-governance.v1 schema 1"},
      {"missing experience", drop(kExperience),
       "missing experience artifact `experiences/desk.json`"},
      {"experience id", set(kExperience, "/id", "other"),
       "experience document id `other` does not match manifest id `desk`"},
      {"missing qualification", drop(kQualification),
       "missing qualification artifact `qualifications/checks.json`"},
      {"qualification id", set(kQualification, "/id", "other"),
       "qualification document id `other` does not match manifest id `checks`"},
      {"no qualification suites", [](Solution& s) { s.erase(kManifestFile, "/qualifications"); },
       "Domain Pack v2 requires at least one qualification suite"},
  });
}

// Text put into `raw` stands in for the structured document of the same path, which lets a test
// supply bytes that no `Value` could serialize to, such as trailing garbage or very deep nesting.
TEST(DocumentSet, ParseFailuresNameTheKindThePathAndThePosition) {
  auto solution = complete_v2_solution();
  auto text = json::write_compact(solution.documents.at(std::string(kWorkflow)));
  solution.raw.emplace(kWorkflow, text + " \n x");
  EXPECT_EQ(documents_message(solution),
            "invalid Domain Pack workflow document `workflows/intake.json`: trailing characters at "
            "line 2 column 2");

  // Starting again from a fresh Solution also drops the raw workflow text, which would otherwise
  // still be part of the set and carry its own parse error.
  solution = complete_v2_solution();
  // A null here is a type error, unlike an absent member: erasing `recordRequirements` parses and
  // fails later, at the comparison with the admission marker.
  solution.at(kContract, "/recordRequirements") = Value();
  // The column depends on how long the fixture's contract is when serialized, so the comparison
  // stops just before it. The prefix still fixes the document kind, the path, the cause and the
  // line.
  auto message = documents_message(solution);
  EXPECT_TRUE(
      message.starts_with("invalid Domain Pack contract document `contracts/policy.json`: "
                          "invalid type: null, expected struct NativeRecordRequirements "
                          "at line 1 column "))
      << message;

  solution = complete_v2_solution();
  // The expected prefix ends at `expected `, ahead of the list of accepted names, so adding a
  // member to the surface record does not disturb this check.
  solution.at(kExperience, "/surfaces/0/unknown") = 1;
  message = documents_message(solution);
  EXPECT_TRUE(
      message.starts_with("invalid Domain Pack experience document "
                          "`experiences/desk.json`: unknown field `unknown`, expected "))
      << message;

  // The document's own object is the first of 127 levels; the step's free-form configuration
  // starts at the fourth.
  auto nested = [&](int levels) {
    // Works on a copy, so the Solution's own workflow stays as it was. `solution` is captured by
    // reference and read at each call, which means the lambda uses whichever Solution is current,
    // including the one assigned after it is defined.
    auto document = solution.documents.at(std::string(kWorkflow));
    // A short string marks the place where the nesting will go. The brackets are then spliced into
    // the text, so no deeply nested `Value` has to be built and serialized first.
    document.find("steps")->as_array()[1].set("configuration", "here");
    auto text = json::write_compact(document);
    // The search text includes both quotes and is six characters long, which is the 6 skipped when
    // the tail is appended. The first match is the one replaced, so the marker must not occur
    // earlier in the workflow.
    auto at = text.find(R"("here")");
    // Three levels are already open at this point: the document object, the `steps` array and the
    // step object. For 127 levels the lambda therefore writes 124 opening and 124 closing
    // brackets, and for 128 it writes 125 of each.
    return text.substr(0, at) + std::string(levels - 3, '[') + std::string(levels - 3, ']') +
           text.substr(at + 6);
  };
  solution = complete_v2_solution();
  solution.raw.emplace(kWorkflow, nested(127));
  EXPECT_EQ(documents_message(solution), "valid");
  // `emplace` leaves an existing key untouched, so the second text has to be assigned through
  // `at`. One level more than the accepted text above is enough to be refused, which pins the
  // limit from both sides.
  solution.raw.at(std::string(kWorkflow)) = nested(128);
  message = documents_message(solution);
  EXPECT_TRUE(
      message.starts_with("invalid Domain Pack workflow document `workflows/intake.json`: "
                          "recursion limit exceeded at line 1 column "))
      << message;
}

TEST(DocumentSet, TheAdmissionContractIsBoundedBeforeItIsParsed) {
  auto solution = complete_v2_solution();
  auto text = json::write_compact(solution.documents.at(std::string(kContract)));
  // Trailing spaces are legal JSON whitespace, so the padding brings the text to exactly
  // `kNativeRecordMaxBytes` without changing its meaning. The fixture's contract must be shorter
  // than the bound, because the subtraction is unsigned and would wrap to a huge length.
  solution.raw.emplace(kContract, text + std::string(kNativeRecordMaxBytes - text.size(), ' '));
  EXPECT_EQ(documents_message(solution), "valid");
  // One byte over the bound, and not JSON at all. A parser given this text would complain about
  // the first `!`, so getting the bound message instead shows that the length is compared before
  // parsing begins.
  solution.raw.at(std::string(kContract)) = std::string(kNativeRecordMaxBytes + 1, '!');
  EXPECT_EQ(documents_message(solution), "native record contract byte bound");
}

TEST(SharedDocumentChecks, UniqueNonemptyReachesTheBlankBeforeTheRepeat) {
  using documents::validate_unique_nonempty;
  // An empty list passes: the check concerns the items, and a rule that needs at least one item
  // has to be made separately, as the contract does for its entities.
  EXPECT_TRUE(validate_unique_nonempty("field purpose", {}));
  // Items are compared as written. `a` and `a ` differ by a trailing space and count as two
  // values, so trimming serves the blank test and not the comparison.
  EXPECT_TRUE(validate_unique_nonempty("field purpose", {"a", "a "}));
  // The second item is a space followed by a no-break space, so blank covers more than ASCII
  // whitespace. The third item repeats the first, and the expected message is still the one for
  // the blank, because items are taken in list order.
  auto blank = validate_unique_nonempty("field purpose", {"a", " \u00a0", "a"});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "field purpose cannot be empty");
  auto repeat = validate_unique_nonempty("field purpose", {"a", "b", "a"});
  ASSERT_FALSE(repeat);
  EXPECT_EQ(repeat.error().message(), "field purpose `a` is duplicated");
  // The single-value check treats a lone tab as empty too. Its first argument is the subject of
  // the message, which is how the same helper can speak of labels, names and ids.
  auto empty = documents::require_nonempty("contract label", "\t");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "contract label cannot be empty");
}

TEST(NativeRecordRequirements, EachRuleHasItsMessage) {
  constexpr std::string_view kUnbounded = "unsupported or unbounded native record requirements";
  constexpr std::string_view kNames =
      "native record table requirements must be sorted unique canonical names";
  // Builds requirements in which the tables share one digest. With the default digest a row can go
  // wrong only in its names or their number; passing another digest keeps the names valid and
  // moves the fault there.
  auto tables = [](std::vector<std::string> names, std::string digest = kHashA) {
    NativeRecordRequirements out{.schema_version = 1, .tables = {}};
    for (auto& name : names) out.tables.push_back({std::move(name), digest});
    return out;
  };
  auto many = [&](std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
      // One letter, three digits and 124 fillers make 128 characters, the longest name accepted
      // below, so the 64-table row has both count and length at their limits. The zero padding
      // keeps text order equal to numeric order: `t009` sorts before `t010`, whereas an unpadded
      // `t10` would sort before `t9` and trip the sorting rule.
      names.push_back(fmt::format("t{:03}", i) + std::string(124, 'x'));
    }
    return tables(names);
  };
  // Order is by byte value, so `Zeta` precedes `alpha` because capitals come first in ASCII, and
  // `alpha` precedes its own extension `alphabet`. Equal neighbours are refused with the same
  // message as a wrong order. In the last row the first table has a bad digest and the second a
  // bad name; the digest message wins, so a table is checked completely before the next one is
  // looked at.
  const std::pair<NativeRecordRequirements, std::string_view> cases[] = {
      {tables({}), kUnbounded},
      {many(64), "valid"},
      {many(65), kUnbounded},
      {NativeRecordRequirements{.schema_version = 2, .tables = tables({"a"}).tables}, kUnbounded},
      {tables({std::string(128, 'a')}), "valid"},
      {tables({std::string(129, 'a')}), kNames},
      {tables({"1a"}), kNames},
      {tables({"a-b"}), kNames},
      {tables({"_"}), "valid"},
      {tables({"Zeta", "alpha"}), "valid"},
      {tables({"alpha", "alphabet"}), "valid"},
      {tables({"alpha", "alpha"}), kNames},
      {tables({"beta", "alpha"}), kNames},
      {tables({"a"}, std::string(64, 'A')), "digest must be a lower-case SHA-256"},
      {tables({"a"}, "sha256:" + kHashA), "digest must be a lower-case SHA-256"},
      {NativeRecordRequirements{.schema_version = 1,
                                .tables = {{"a", std::string(64, 'A')}, {"-", kHashA}}},
       "digest must be a lower-case SHA-256"},
  };
  for (const auto& [requirements, message] : cases) {
    auto ok = requirements.validate();
    // A passing result is turned into the word `valid`, so accepted and refused inputs share one
    // table. The JSON printed on a mismatch is cut to 80 characters because the 65-table row holds
    // 8,320 characters in its names alone.
    EXPECT_EQ(ok ? std::string("valid") : ok.error().message(), message)
        << json::to_compact(requirements).substr(0, 80);
  }
}

// Here the same rules are reached through the whole document set, as a member of a contract file.
// Column 927 is an exact position in the fixture's compact contract, so any edit that changes the
// length of the text before the extra member moves it and this number has to follow.
TEST(NativeRecordRequirements, AreHeldToTheAdmissionContract) {
  expect_faults({
      {"no tables", [](Solution& s) { s.at(kContract, "/recordRequirements/tables") = Array{}; },
       "unsupported or unbounded native record requirements"},
      {"further member", [](Solution& s) { s.at(kContract, "/recordRequirements/extra") = 1; },
       "invalid Domain Pack contract document `contracts/policy.json`: unknown field `extra`, "
       "expected `schemaVersion` or `tables` at line 1 column 927"},
  });
}

// Rows with two faults fix the order in which rules are applied; the others leave a single fault.
// Alias rules differ by what is compared: an alias equal to the field's own id is refused, one
// that differs from it in case is accepted, and two fields may share an alias. Swapping two checks
// in the validator can leave every single-fault row passing and still break a two-fault row.
TEST(ContractDocuments, EachRuleHasItsMessage) {
  auto set = setter(kContract);
  expect_faults({
      {"label", set("/label", " "), "contract label cannot be empty"},
      {"no entities before profiles",
       [](Solution& s) {
         // Both changes are faults by themselves: no entities, and a blank standard profile. The
         // entity message is expected, so the entity count is checked before the profile names.
         s.at(kContract, "/entities") = Array{};
         s.at(kContract, "/standardProfiles") = Array{" "};
       },
       "contract `policy` requires at least one entity"},
      {"standard profile repeated", set("/standardProfiles", Array{"a", "a"}),
       "contract standard profile `a` is duplicated"},
      {"schema reference blank", set("/schemaRefs", Array{""}),
       "contract schema reference cannot be empty"},
      {"entity id", set("/entities/0/id", "Holder"),
       "entity id `Holder` is not a stable lower-case slug"},
      {"entity label", set("/entities/0/label", ""), "entity label cannot be empty"},
      {"entity repeated", set("/entities/1/id", "holder"),
       "contract `policy` repeats entity `holder`"},
      {"no fields", set("/entities/0/fields", Array{}),
       "entity `holder` requires at least one field"},
      {"field id", set("/entities/0/fields/1/id", "Name"),
       "field id `Name` is not a stable lower-case slug"},
      {"field repeated", set("/entities/0/fields/1/id", "holder-id"),
       "entity `holder` repeats field `holder-id`"},
      {"type before key",
       [](Solution& s) {
         // The key names no field and the second field has an unknown type. The type is reported,
         // which places the check of each field ahead of the check that the entity's key is among
         // them.
         s.at(kContract, "/entities/0/key") = "nope";
         s.at(kContract, "/entities/0/fields/1/type") = "text";
       },
       "field `holder.name` has unsupported representation type `text`"},
      {"alias blank", set("/entities/0/fields/1/aliases", Array{"a", " "}),
       "field alias cannot be empty"},
      {"alias self", set("/entities/0/fields/1/aliases", Array{"name"}),
       "field `holder.name` has a duplicate/self alias `name`"},
      {"alias differing in case from the id", set("/entities/0/fields/1/aliases", Array{"Name"}),
       "valid"},
      {"aliases folded",
       [](Solution& s) {
         // `Code` differs from the id `code` in case and passes. `CODE` then matches `Code` once
         // ASCII letters are folded, and the message quotes the later alias as it was written, not
         // in folded form.
         s.at(kContract, "/entities/0/fields/1/id") = "code";
         s.at(kContract, "/entities/0/fields/1/aliases") = Array{"Code", "CODE"};
       },
       "field `holder.code` has a duplicate/self alias `CODE`"},
      {"aliases fold only ASCII", set("/entities/0/fields/1/aliases", Array{"É", "é"}), "valid"},
      {"alias shared by two fields", set("/entities/0/fields/0/aliases", Array{"Full Name"}),
       "valid"},
      {"cardinality", set("/entities/0/fields/1/cardinality", "few"),
       "field `holder.name` has unsupported cardinality `few`"},
      {"time role", set("/entities/1/fields/3/timeRole", "later"),
       "field `claim.filed` has unsupported time role `later`"},
      {"missingness", set("/entities/1/fields/3/missingness", Array{"u", "u"}),
       "field missingness state `u` is duplicated"},
      {"privacy", set("/entities/1/fields/2/privacy", Array{" "}),
       "field privacy class cannot be empty"},
      {"purposes", set("/entities/1/fields/2/purposes", Array{"x", "x"}),
       "field purpose `x` is duplicated"},
      {"key unknown", set("/entities/0/key", "nope"),
       "entity `holder` key `nope` is not one of its fields"},
      {"key not required", set("/entities/0/key", "name"),
       "entity `holder` key `name` must be required"},
      {"relationship id", set("/entities/1/relationships/0/id", "Owner"),
       "relationship id `Owner` is not a stable lower-case slug"},
      {"relationship from", set("/entities/1/relationships/0/fromField", "nope"),
       "entity `claim` has invalid relationship `owner`"},
      {"relationship repeated",
       [](Solution& s) {
         // Appending a copy of a sound relationship makes the repeated id the one thing wrong. The
         // resulting message is the same as for an unknown `fromField`, so both rules answer with
         // the generic invalid relationship text.
         auto& list = s.at(kContract, "/entities/1/relationships").as_array();
         list.push_back(list[0]);
       },
       "entity `claim` has invalid relationship `owner`"},
      {"relationship entity", set("/entities/1/relationships/0/toEntity", "holders"),
       "relationship `owner` references unknown entity `holders`"},
      {"relationship target", set("/entities/1/relationships/0/toField", "nope"),
       "relationship `owner` has an invalid target or cardinality"},
      {"relationship cardinality", set("/entities/1/relationships/0/cardinality", "many"),
       "relationship `owner` has an invalid target or cardinality"},
      {"relationship to its own entity",
       [](Solution& s) {
         // Entity and field change together because `claim-id` belongs to `claim`; changing the
         // entity alone would point at a field of the other entity. A relationship back to its own
         // entity is allowed.
         s.at(kContract, "/entities/1/relationships/0/toEntity") = "claim";
         s.at(kContract, "/entities/1/relationships/0/toField") = "claim-id";
       },
       "valid"},
      {"relationships after every entity",
       [](Solution& s) {
         // The first entity gets a relationship with an unknown `fromField`, and the second entity
         // gets a repeated field. The second entity's fault is the one reported, so relationships
         // are examined in a later pass, after the entities and their fields. That is also what
         // lets a relationship name an entity declared further down.
         s.at(kContract, "/entities/0/relationships") =
             parse_json(R"([{"id":"r","fromField":"nope","toEntity":"claim","toField":"x",)"
                        R"("cardinality":"one-to-one"}])");
         s.at(kContract, "/entities/1/fields/1/id") = "claim-id";
       },
       "entity `claim` repeats field `claim-id`"},
  });
}

TEST(ContractDocuments, TheFirstGenerationKeepsToItsMembers) {
  // The smallest contract the first generation accepts: one entity whose only field is its
  // required key. It already carries an empty `semanticType`, an alias and a null `timeRole`, so
  // none of these counts as second-generation use.
  const auto v1 = parse_json(R"({"schemaVersion":1,"kind":"vexo.domain-contract.v1","id":"c",
      "label":"C","entities":[{"id":"e","label":"E","key":"k","fields":[{"id":"k",
      "type":"string","required":true,"semanticType":"","aliases":["K2"],"timeRole":null}]}]})");
  // Copies the base document and sets one member of its only field, so the rows do not affect each
  // other.
  auto field = [&](std::string_view key, Value value) {
    auto document = v1;
    document.find("entities")
        ->as_array()[0]
        .find("fields")
        ->as_array()[0]
        .set(std::string(key), value);
    return document;
  };
  const std::string kV2 = "field `e.k` uses v2 semantics in a v1 contract";
  // A value is checked for being known before it is checked against the generation: cardinality
  // `few` is unsupported, while `many` is known but too new. Presence can matter more than
  // content, since an empty `unit` is refused just like a real one, yet cardinality `one` passes.
  const std::pair<Value, std::string> cases[] = {
      {v1, "valid"},
      {field("cardinality", "one"), "valid"},
      {field("cardinality", "many"), kV2},
      {field("cardinality", "few"), "field `e.k` has unsupported cardinality `few`"},
      {field("timeRole", "later"), "field `e.k` has unsupported time role `later`"},
      {field("timeRole", "event"), kV2},
      {field("unit", ""), kV2},
      {field("nullable", true), kV2},
      {field("missingness", Array{"x"}), kV2},
      {field("referenceConditions", parse_json(R"({"a":"b"})")), kV2},
      {field("datum", "WGS84"), kV2},
  };
  for (const auto& [document, message] : cases) {
    auto contract = read_as<documents::DomainContractDocument>(document);
    // The contract is validated directly, without a manifest or a file set. The `false` selects
    // the first-generation rules, independently of the `schemaVersion` written in the document.
    EXPECT_EQ(message_of([&] { return documents::validate_contract(contract, false); }), message)
        << json::write_compact(document);
  }
  auto related = read_as<documents::DomainContractDocument>(v1);
  // The relationship is added to the parsed struct and leads from `e.k` back to `e.k`, which would
  // be sound in the second generation, so the refusal is due to the generation alone. The values
  // are positional and must follow the declared member order.
  related.entities[0].relationships.push_back({"r", "k", "e", "k", "one-to-one", false});
  EXPECT_EQ(message_of([&] { return documents::validate_contract(related, false); }),
            "entity `e` uses v2 relationships in a v1 contract");
  auto contributions =
      documents::validate_contract(read_as<documents::DomainContractDocument>(v1), false);
  ASSERT_TRUE(contributions);
  // On success the validator hands back the references that others may use, built from ids joined
  // by slashes: contract `c`, entity `e` and field `k` give `c/e` and `c/e/k`. A workflow's
  // `inputContracts` use the two-part form, as in `policy/claim`, which is why a contract or
  // entity name alone is unknown there.
  EXPECT_EQ(contributions->entity_references, std::vector<std::string>{"c/e"});
  EXPECT_EQ(contributions->field_references, std::vector<std::string>{"c/e/k"});
}

// Limits are tested at the last accepted value and the first refused one: 86,400,000 ms, one day,
// passes and one more fails, and 100 retries pass while 101 fail. Several rules share a message,
// so a step that needs itself, an unknown step or the same step twice reads alike. In the last row
// `score` fails over to `receive`, from which it is itself reached, and that closes a ring.
TEST(WorkflowDocuments, EachRuleHasItsMessage) {
  auto set = setter(kWorkflow);
  constexpr std::string_view kProcessRule =
      ": a process step names its plan as the executor with capability `process.execute.v1` and "
      "has no retries; no other step may use that capability";
  // The process rule has one text for all the ways of breaking it, from a missing executor to a
  // retry count or the capability on another kind of step, so the rows differ only in the step
  // named.
  auto process_rule = [&](std::string_view step) {
    return fmt::format("workflow `intake.{}`{}", step, kProcessRule);
  };
  expect_faults({
      {"label", set("/label", ""), "workflow label cannot be empty"},
      {"input contract alone", set("/inputContracts", Array{"policy"}),
       "workflow `intake` references unknown contract entity `policy`"},
      {"input entity alone", set("/inputContracts", Array{"claim"}),
       "workflow `intake` references unknown contract entity `claim`"},
      {"input listed twice", set("/inputContracts", Array{"policy/claim", "policy/claim"}),
       "valid"},
      {"no steps", set("/steps", Array{}), "workflow `intake` requires at least one step"},
      {"role repeated", set("/roles", Array{"adjuster", "adjuster"}),
       "workflow role `adjuster` is duplicated"},
      {"posture", set("/operatingPosture", "Advisory"),
       "workflow `intake` has unsupported operating posture `Advisory`"},
      {"step id", set("/steps/0/id", "Receive"),
       "workflow step id `Receive` is not a stable lower-case slug"},
      {"step label", set("/steps/0/label", " "), "workflow step label cannot be empty"},
      {"step repeated before its kind",
       [](Solution& s) {
         // The repeated id and the unknown kind sit on the same step, and the repeat is reported,
         // so ids are settled before the kind is looked at.
         s.at(kWorkflow, "/steps/1/id") = "receive";
         s.at(kWorkflow, "/steps/1/kind") = "bogus";
       },
       "workflow `intake` repeats step `receive`"},
      {"step kind", set("/steps/0/kind", "Job"),
       "workflow `intake.receive` has unsupported step kind `Job`"},
      {"process executor on another kind", set("/steps/3/kind", "job"), process_rule("settle")},
      {"process without executor", [](Solution& s) { s.erase(kWorkflow, "/steps/3/executor"); },
       process_rule("settle")},
      {"process retried", set("/steps/3/maxRetries", 1), process_rule("settle")},
      {"process capability on a model step", set("/steps/1/capability", "process.execute.v1"),
       process_rule("score")},
      {"process step with another executor capability",
       set("/steps/3/executor/capability", "job.run"),
       "workflow `intake.settle` has an invalid executor capability or budget"},
      {"capability not requested", set("/steps/1/capability", "connector.call"),
       "workflow `intake.score` uses capability `connector.call` that the pack did not request"},
      {"executor id", set("/steps/0/executor/executorId", " "),
       "workflow executor id cannot be empty"},
      {"executor capability", set("/steps/0/executor/capability", ""),
       "workflow executor capability cannot be empty"},
      {"executor without step capability",
       [](Solution& s) { s.erase(kWorkflow, "/steps/0/capability"); },
       "workflow `intake.receive` has an invalid executor capability or budget"},
      {"timeout at its bound", set("/steps/0/executor/timeoutMs", 86'400'000), "valid"},
      {"timeout over its bound", set("/steps/0/executor/timeoutMs", 86'400'001),
       "workflow `intake.receive` has an invalid executor capability or budget"},
      {"backoff over its bound", set("/steps/0/executor/retryBackoffMs", 86'400'001),
       "workflow `intake.receive` has an invalid executor capability or budget"},
      {"compensation executor", set("/steps/0/executor/compensationExecutorId", ""),
       "workflow compensation executor id cannot be empty"},
      {"human step with an executor",
       [](Solution& s) {
         // The step needs a capability equal to its executor's, or the capability check answers
         // first, as the next row shows by setting the executor alone. With the two matching, what
         // remains wrong is that a human step has an executor at all.
         s.at(kWorkflow, "/steps/2/capability") = "model.read";
         s.at(kWorkflow, "/steps/2/executor") =
             parse_json(R"({"executorId":"x","capability":"model.read"})");
       },
       "workflow `intake.review` gives a human step an executor"},
      {"human step executor without capability",
       set("/steps/2/executor", parse_json(R"({"executorId":"x","capability":"model.read"})")),
       "workflow `intake.review` has an invalid executor capability or budget"},
      {"actor role", set("/steps/2/actorRoles", Array{"clerk"}),
       "workflow `intake.review` references undeclared actor role `clerk`"},
      {"artifact name", set("/steps/0/outputs/0/name", " "),
       "workflow artifact name cannot be empty"},
      {"artifact schema", set("/steps/0/outputs/0/schema", ""),
       "workflow artifact schema cannot be empty"},
      {"artifact cardinality", set("/steps/0/outputs/0/cardinality", "One"),
       "workflow `intake.receive` artifact `claim` has invalid cardinality"},
      {"evidence repeated", set("/steps/2/evidenceRequired", Array{"notes", "notes"}),
       "workflow evidence requirement `notes` is duplicated"},
      {"retries at their bound", set("/steps/1/maxRetries", 100), "valid"},
      {"retries over their bound", set("/steps/1/maxRetries", 101),
       "workflow `intake.score` maxRetries exceeds 100"},
      {"needs itself", set("/steps/1/needs", Array{"score"}),
       "workflow `intake.score` has an invalid dependency `score`"},
      {"needs an unknown step", set("/steps/1/needs", Array{"nope"}),
       "workflow `intake.score` has an invalid dependency `nope`"},
      {"needs twice", set("/steps/1/needs", Array{"receive", "receive"}),
       "workflow `intake.score` has an invalid dependency `receive`"},
      {"fails over to itself", set("/steps/1/onFailure", "score"),
       "workflow `intake.score` has invalid onFailure target `score`"},
      {"fails over to an unknown step", set("/steps/1/onFailure", "nope"),
       "workflow `intake.score` has invalid onFailure target `nope`"},
      {"configuration text", set("/steps/1/configuration", "text"), "valid"},
      {"configuration null", set("/steps/1/configuration", Value()), "valid"},
      {"cycle through success and failure", set("/steps/1/onFailure", "receive"),
       "workflow `intake` contains a success/failure transition cycle"},
  });
}

TEST(WorkflowDocuments, TheFirstGenerationKeepsToItsMembers) {
  // Two steps are the least that lets step `a` name a valid `onFailure` target. Since `b` already
  // needs `a`, failing over from `a` to `b` runs in the same direction and makes no cycle, so that
  // row can fail for its generation alone.
  const auto v1 = parse_json(R"({"schemaVersion":1,"kind":"vexo.domain-workflow.v1","id":"w",
      "label":"W","steps":[{"id":"a","label":"A","kind":"job","capability":"job.run"},
      {"id":"b","label":"B","kind":"notify","needs":["a"]}]})");
  auto with = [&](std::string_view key, Value value) {
    auto document = v1;
    document.set(std::string(key), value);
    return document;
  };
  // Changes step `a`, the first in the list, on a copy of the base document; `with` does the same
  // for members of the workflow itself.
  auto step = [&](std::string_view key, Value value) {
    auto document = v1;
    document.find("steps")->as_array()[0].set(std::string(key), value);
    return document;
  };
  const std::string kStepV2 = "workflow `w.a` uses v2 semantics in a v1 document";
  // As in contracts, a bad value is reported ahead of the generation: posture `bogus` and 101
  // retries get their own messages, while `read-only` and one retry are merely too new.
  // `idempotent` may be written as true but not as false, and free-form `configuration` is open to
  // the first generation. An executor has a message of its own.
  const std::pair<Value, std::string> cases[] = {
      {v1, "valid"},
      {with("operatingPosture", "advisory"), "valid"},
      {with("operatingPosture", "read-only"), "workflow `w` uses v2 semantics in a v1 document"},
      {with("operatingPosture", "bogus"), "workflow `w` has unsupported operating posture `bogus`"},
      {with("roles", Array{"r"}), "workflow `w` uses v2 semantics in a v1 document"},
      {step("idempotent", false), kStepV2},
      {step("idempotent", true), "valid"},
      {step("maxRetries", 1), kStepV2},
      {step("maxRetries", 101), "workflow `w.a` maxRetries exceeds 100"},
      {step("reasonRequired", true), kStepV2},
      {step("approvalPolicy", "p"), kStepV2},
      {step("onFailure", "b"), kStepV2},
      {step("evidenceRequired", Array{"e"}), kStepV2},
      {step("configuration", Array{1}), "valid"},
      {step("executor", parse_json(R"({"executorId":"x","capability":"job.run"})")),
       "workflow `w.a` uses an executor binding in a v1 document"},
      {step("kind", "process"),
       "workflow `w.a`: a process step names its plan as the executor with capability "
       "`process.execute.v1` and has no retries; no other step may use that capability"},
  };
  // Stands in for the capabilities a manifest would have requested. Both names used in this test
  // are present, so no row is stopped by the rule about capabilities that were not requested.
  const documents::IdSet capabilities = {"job.run", "process.execute.v1"};
  for (const auto& [document, message] : cases) {
    auto workflow = read_as<documents::DomainWorkflowDocument>(document);
    EXPECT_EQ(
        message_of([&] { return documents::validate_workflow(workflow, false, capabilities, {}); }),
        message)
        << json::write_compact(document);
  }
}

// One step of a graph in shorthand. The two members describe edges in opposite directions: `needs`
// lists the steps that lead here on success, while `on_failure` names the step this one leads to
// when it fails.
struct Transition {
  std::string step;
  std::vector<std::string> needs;
  std::optional<std::string> on_failure;
};

// Fills in just the ids and the two kinds of transition. Labels, kinds and the rest stay at their
// defaults, which is enough because the graph check is called directly and not through the full
// workflow validation.
documents::DomainWorkflowDocument graph_of(const std::vector<Transition>& transitions) {
  documents::DomainWorkflowDocument workflow;
  workflow.id = "w";
  for (const auto& t : transitions) {
    documents::DomainWorkflowStep step;
    step.id = t.step;
    step.needs = t.needs;
    step.on_failure = t.on_failure;
    workflow.steps.push_back(std::move(step));
  }
  return workflow;
}

TEST(WorkflowTransitionGraph, CyclesThroughEitherKindOfTransitionAreRefused) {
  constexpr std::string_view kCycle = "workflow `w` contains a success/failure transition cycle";
  // Success and failure edges form one graph. With `b` needing `a`, a failure edge from `b` to `a`
  // closes a ring, but one from `a` to `b` merely doubles the existing edge. In the four-step
  // valid row `d` is reached from `a`, `b` and `c`, so meeting a step again by another path is not
  // a cycle. In the last row the ring is `b` to `c` by failure, `c` to `d` by success and `d` to
  // `b` by failure.
  const std::pair<std::vector<Transition>, std::string_view> cases[] = {
      {{{"a", {}, {}}}, "valid"},
      {{{"a", {}, {}}, {"b", {}, {}}}, "valid"},
      {{{"a", {}, {}}, {"b", {"a"}, "a"}}, kCycle},
      {{{"a", {}, "b"}, {"b", {"a"}, {}}}, "valid"},
      {{{"a", {}, "b"}, {"b", {}, "c"}, {"c", {}, "a"}}, kCycle},
      {{{"a", {"c"}, {}}, {"b", {"a"}, {}}, {"c", {"b"}, {}}}, kCycle},
      {{{"a", {}, "d"}, {"b", {"a"}, "d"}, {"c", {"a"}, "d"}, {"d", {"b", "c"}, {}}}, "valid"},
      {{{"a", {}, {}}, {"b", {"a"}, "c"}, {"c", {"a"}, {}}, {"d", {"c"}, "b"}}, kCycle},
  };
  for (const auto& [transitions, message] : cases) {
    auto workflow = graph_of(transitions);
    EXPECT_EQ(message_of([&] { return documents::validate_workflow_transition_graph(workflow); }),
              message)
        << transitions.size() << " steps, first " << transitions.front().step;
  }
}

// A deep chain is walked by a loop: neither its length nor a ring through it exhausts a stack.
TEST(WorkflowTransitionGraph, LongChainsAndRingsAreWalkedWithoutRecursion) {
  constexpr int kSteps = 20'000;
  std::vector<Transition> chain;
  for (int i = 0; i < kSteps; ++i) {
    chain.push_back({fmt::format("s{}", i), {}, {}});
    // The first step has no predecessor and is the start of the chain; each later one needs the
    // step before it, giving a single path of 20,000 steps.
    if (i > 0) chain.back().needs.push_back(fmt::format("s{}", i - 1));
  }
  EXPECT_TRUE(documents::validate_workflow_transition_graph(graph_of(chain)));
  // One failure edge from the last step back to the first turns the whole chain into a ring, so
  // the cycle can be recognized only after following it through its full length.
  chain.back().on_failure = chain.front().step;
  EXPECT_FALSE(documents::validate_workflow_transition_graph(graph_of(chain)));
}

}  // namespace
}  // namespace vexo::domain_pack

namespace vexo::domain_pack {
namespace {

// Tries to read a record of type `T` from an empty array and returns the error text, or `read` if
// the array is accepted. The arguments `x` and `p` are placeholders for document kind and path,
// and both come back in the message.
template <class T>
std::string empty_array_message() {
  auto read = documents::parse_document<T>("x", "p", "[]");
  return read ? std::string("read") : read.error().message();
}

// Every record also reads as the array of its members in declared order; the texts name the
// record and its member count.
TEST(DocumentRecords, ThePositionalFormNamesEachRecordWithItsMembers) {
  using namespace documents;  // NOLINT(google-build-using-namespace): the record names
  // The number in a row is the record's member count, so adding or removing a member of one of
  // these records means changing its row. That is intended to be noticed, because the positional
  // form assigns values by place and a member inserted in the middle shifts those after it.
  const std::pair<std::string, std::string_view> cases[] = {
      {empty_array_message<DomainContractDocument>(), "DomainContractDocument with 8"},
      {empty_array_message<DomainEntityContract>(), "DomainEntityContract with 5"},
      {empty_array_message<DomainEntityRelationship>(), "DomainEntityRelationship with 6"},
      {empty_array_message<DomainFieldContract>(), "DomainFieldContract with 17"},
      {empty_array_message<NativeRecordRequirements>(), "NativeRecordRequirements with 2"},
      {empty_array_message<NativeRecordTableRequirement>(), "NativeRecordTableRequirement with 2"},
      {empty_array_message<DomainWorkflowDocument>(), "DomainWorkflowDocument with 8"},
      {empty_array_message<DomainWorkflowStep>(), "DomainWorkflowStep with 16"},
      {empty_array_message<DomainWorkflowExecutorBinding>(),
       "DomainWorkflowExecutorBinding with 5"},
      {empty_array_message<DomainArtifactReference>(), "DomainArtifactReference with 4"},
      {empty_array_message<DomainAiPolicyDocument>(), "DomainAiPolicyDocument with 14"},
      {empty_array_message<DomainMigrationDocument>(), "DomainMigrationDocument with 7"},
      {empty_array_message<DomainMigrationOperation>(), "DomainMigrationOperation with 2"},
      {empty_array_message<DomainDataProfileDocument>(), "DomainDataProfileDocument with 14"},
      {empty_array_message<DomainFieldMapping>(), "DomainFieldMapping with 5"},
      {empty_array_message<DomainGovernanceDocument>(), "DomainGovernanceDocument with 14"},
      {empty_array_message<DomainGovernanceRole>(), "DomainGovernanceRole with 2"},
      {empty_array_message<DomainApprovalPolicy>(), "DomainApprovalPolicy with 8"},
      {empty_array_message<DomainExperienceDocument>(), "DomainExperienceDocument with 7"},
      {empty_array_message<DomainExperienceSurface>(), "DomainExperienceSurface with 6"},
      {empty_array_message<DomainQualificationDocument>(), "DomainQualificationDocument with 7"},
      {empty_array_message<DomainQualificationCase>(), "DomainQualificationCase with 7"},
      {empty_array_message<DomainStandardProfileDocument>(),
       "DomainStandardProfileDocument with 16"},
      {empty_array_message<DomainStandardBinding>(), "DomainStandardBinding with 3"},
      {empty_array_message<DomainStandardAdapterBinding>(), "DomainStandardAdapterBinding with 3"},
      {empty_array_message<DomainReferenceValidatorBinding>(),
       "DomainReferenceValidatorBinding with 3"},
  };
  for (const auto& [message, record] : cases) {
    // The input has no elements, hence length 0, and column 2 is the closing bracket of `[]`,
    // where the reader finds that the elements have run out.
    EXPECT_EQ(message, fmt::format("invalid Domain Pack x document `p`: invalid length 0, "
                                   "expected struct {} elements at line 1 column 2",
                                   record));
  }
  // The exception to the table: this record accepts an array with no elements, so there is no
  // length message from which its member count could be read.
  EXPECT_EQ(empty_array_message<DomainProvenancePolicy>(), "read");

  // The positional form must also work for a real document in the set. The seven outer elements
  // match the seven members of `DomainMigrationDocument`, and the last one holds a single
  // operation, itself written as an array of two: its name and its configuration object. Id and
  // source version still have to agree with the manifest for the set to pass.
  auto solution = testing::complete_v2_solution();
  solution.raw.emplace(testing::kMigration,
                       R"([2,"vexo.domain-migration.v2","from-one","1.0.0","2.0.0",false,)"
                       R"([["rename-field",{"from":"sum"}]]])");
  EXPECT_EQ(testing::documents_message(solution), "valid");
}

}  // namespace
}  // namespace vexo::domain_pack
