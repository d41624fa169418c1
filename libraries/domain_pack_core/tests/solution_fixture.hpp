/*
 * Builds a valid Solution, lets a test change one part of it, and turns the outcome of validation
 * into a string to compare. `complete_v2_solution` fills the manifest, the JSON documents and the
 * raw artifacts; a mutation edits them through `at` or `erase`; `documents_message` then checks
 * the manifest first and the documents against `files()` second. `expect_faults` runs that path
 * for a table of changes. Tests that need a folder use `write_to`, which also puts the real
 * digests into the manifest; in memory the `sha256` members share one constant.
 */
#pragma once

// A complete, small generation 2 Solution in memory: its manifest and every document as JSON
// values that a test changes before the set is validated, and the other artifacts as bytes.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.hpp"
#include "vexo/domain_pack_core/documents.hpp"
#include "vexo/foundation/digest.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::domain_pack::testing {

// These paths serve both as keys of `Solution::documents` and as `path` values in the manifest, so
// the two agree as long as both use the constants.
inline constexpr std::string_view kManifestFile = "vexo-domain-pack.json";
inline constexpr std::string_view kContract = "contracts/policy.json";
inline constexpr std::string_view kWorkflow = "workflows/intake.json";
inline constexpr std::string_view kAiPolicy = "ai/triage.json";
inline constexpr std::string_view kMigration = "migrations/from-one.json";
inline constexpr std::string_view kDataProfile = "profiles/claim-feed.json";
inline constexpr std::string_view kGovernance = "governance/board.json";
inline constexpr std::string_view kExperience = "experiences/desk.json";
inline constexpr std::string_view kQualification = "qualifications/checks.json";
inline constexpr std::string_view kStandardProfile = "standards/iso-profile.json";

// Plain data that can be copied and edited freely; nothing is checked until a test asks for it.
// Artifact bytes and digests are computed from the current values on each call, so an edit needs
// no further update.
struct Solution {
  // Kept apart from `documents` because `files()` returns artifacts only; `at` and `erase` reach
  // it under `kManifestFile`.
  json::Value manifest;
  // Documents by path; written compactly unless `raw` holds bytes for the same path.
  std::map<std::string, json::Value, std::less<>> documents;
  std::map<std::string, std::string, std::less<>> raw;

  // The value at a JSON-pointer-like path ("/steps/0/kind") of the manifest or a document; a
  // missing last object member is created as null.
  json::Value& at(std::string_view file, std::string_view pointer) {
    // A document path that is not in the map makes `at` throw `std::out_of_range`, so a mistyped
    // file name cannot pass unnoticed.
    json::Value* value = file == kManifestFile ? &manifest : &documents.at(std::string(file));
    // Takes one segment per round: "/steps/0/kind" goes to the member `steps`, then element 0,
    // then the member `kind`. An empty pointer returns the whole value.
    while (!pointer.empty()) {
      // Drops the leading slash, which every segment must have. The escapes of real JSON pointers
      // are not decoded, so a member name containing a slash cannot be reached.
      pointer.remove_prefix(1);
      auto end = pointer.find('/');
      auto segment = pointer.substr(0, end);
      pointer = end == std::string_view::npos ? std::string_view{} : pointer.substr(end);
      if (value->is_array()) {
        std::size_t index = 0;
        std::from_chars(segment.data(), segment.data() + segment.size(), index);
        value = &value->as_array().at(index);
      } else {
        // Creating the member lets a test assign a field the fixture leaves out. It also means
        // that a misspelled name adds a new null member instead of failing. Array elements, by
        // contrast, are not created.
        if (value->find(segment) == nullptr) value->set(std::string(segment), json::Value());
        value = value->find(segment);
      }
    }
    return *value;
  }

  // Splits at the last slash: "/steps/0/kind" removes `kind` from the object at "/steps/0", and
  // "/version" removes it from the root, whose pointer is empty. The parent must be an object, so
  // this cannot drop an array element. A name that is not there removes nothing.
  void erase(std::string_view file, std::string_view pointer) {
    auto at_slash = pointer.rfind('/');
    auto& members = at(file, pointer.substr(0, at_slash)).as_object();
    auto key = pointer.substr(at_slash + 1);
    std::erase_if(members, [&](const json::Member& member) { return member.first == key; });
  }

  ArtifactFiles files() const {
    ArtifactFiles out;
    // Raw entries go in first because `emplace` keeps an existing key: for a path in both maps the
    // document is then skipped. With the loops swapped, a test could no longer replace a document
    // by malformed bytes.
    for (const auto& [path, bytes] : raw) out.emplace(path, to_bytes(bytes));
    for (const auto& [path, document] : documents) {
      out.emplace(path, to_bytes(json::write_compact(document)));
    }
    return out;
  }

  // The manifest with every artifact's `sha256` set to the digest of the bytes written for it.
  std::string manifest_text_with_digests() const {
    auto files_by_path = files();
    // Works on a copy, so the stored manifest keeps the values a test gave it.
    json::Value out = manifest;
    for (auto& [key, list] : out.as_object()) {
      // Artifact lists are arrays; scalars and single objects such as `purpose` or `runtime` are
      // passed over.
      if (!list.is_array()) continue;
      for (auto& entry : list.as_array()) {
        const auto* path = entry.find("path");
        // Leaves alone the entries that name no artifact file, such as `standards`, and
        // `decisionPackages`, which has `source` and `contractSha256` instead. The entries of
        // `requestedCapabilities` are plain strings, so `find` has to give null for them. A
        // `sha256` that a test erased is not put back.
        if (path == nullptr || entry.find("sha256") == nullptr) continue;
        auto found = files_by_path.find(path->as_string());
        // An entry whose file is absent keeps the digest it had, so a test can still write a
        // manifest that points to a missing artifact.
        if (found != files_by_path.end()) entry.set("sha256", sha256_hex(found->second));
      }
    }
    return json::write_compact(out);
  }

  // Every artifact and the manifest, written below `root`.
  void write_to(const std::filesystem::path& root) const {
    // Binary mode matters because the manifest's digests are taken over these exact bytes;
    // translated line ends would make them differ.
    auto write = [&](std::string_view relative, std::string_view bytes) {
      auto path = root / relative;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << bytes;
    };
    for (const auto& [path, bytes] : files()) write(path, as_text(bytes));
    // Written last, with digests computed from the same unchanged values as the files above.
    write(kManifestFile, manifest_text_with_digests());
  }
};

// A parse error is recorded as a test failure and null is returned, so the caller goes on.
// `EXPECT_TRUE` is needed here because the `ASSERT` macros only work in functions returning void.
inline json::Value parse_json(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << value.error().text();
  return value ? *value : json::Value();
}

// Every kind of document, each with its cross references to the others satisfied.
inline Solution complete_v2_solution() {
  Solution s;
  // `{0}` puts the same hash into every `sha256`, and `{1}` to `{9}` are the document paths in
  // argument order. Doubled braces are how fmt writes a literal brace, so any JSON added here
  // needs them too.
  s.manifest =
      parse_json(fmt::format(R"({{
  "schemaVersion": 2, "kind": "vexo.domain-pack.v2", "id": "claims", "version": "2.0.0",
  "recordAdmission": {{"profile": "required-native-v1", "contractId": "policy"}},
  "purpose": {{"id": "claims", "label": "Claims", "description": "Handles claims"}},
  "modules": [{{"path": "modules/main.wasm", "sha256": "{0}"}}],
  "templates": [{{"id": "letter", "path": "templates/letter.typ", "sha256": "{0}"}}],
  "contracts": [{{"id": "policy", "path": "{1}", "sha256": "{0}"}}],
  "workflows": [{{"id": "intake", "path": "{2}", "sha256": "{0}"}}],
  "aiPolicies": [{{"id": "triage", "path": "{3}", "sha256": "{0}"}}],
  "migrations": [{{"id": "from-one", "fromVersion": "1.0.0", "toVersion": "2.0.0", "path": "{4}", "sha256": "{0}"}}],
  "conformance": [{{"id": "rates", "path": "conformance/rates.json", "sha256": "{0}",
                   "resolve": ["rate.base", "rate.name"], "expected": {{"rate.base": 1.5, "rate.name": "base"}}}}],
  "requestedCapabilities": ["job.run", "model.read", "process.execute.v1"],
  "runtime": {{"minVexoVersion": "1.4.0"}},
  "decisionPackages": [{{"id": "acme.rates/base", "version": "1.0.0", "source": "modules/main.wasm", "contractSha256": "{0}"}}],
  "standards": [{{"id": "iso-20022", "name": "ISO 20022", "version": "2019"}}],
  "dataProfiles": [{{"id": "claim-feed", "path": "{5}", "sha256": "{0}"}}],
  "governance": [{{"id": "board", "path": "{6}", "sha256": "{0}"}}],
  "experiences": [{{"id": "desk", "path": "{7}", "sha256": "{0}"}}],
  "qualifications": [{{"id": "checks", "path": "{8}", "sha256": "{0}"}}],
  "resources": [
    {{"id": "iso-profile", "kind": "standard-profile", "path": "{9}", "sha256": "{0}", "mediaType": "application/json", "license": "CC0-1.0"}},
    {{"id": "sample-in", "kind": "fixture", "path": "resources/sample-in.xml", "sha256": "{0}", "mediaType": "application/xml", "license": "CC0-1.0"}},
    {{"id": "sample-out", "kind": "golden-output", "path": "resources/sample-out.xml", "sha256": "{0}", "mediaType": "application/xml", "license": "CC0-1.0"}},
    {{"id": "claim-schema", "kind": "schema", "path": "resources/claim.schema.json", "sha256": "{0}", "mediaType": "application/schema+json", "license": "CC0-1.0"}}]
}})",
                             kHashA, kContract, kWorkflow, kAiPolicy, kMigration, kDataProfile,
                             kGovernance, kExperience, kQualification, kStandardProfile));
  // The content includes the path, for example "bytes of modules/main.wasm", so no two of these
  // artifacts share a digest.
  for (std::string_view path :
       {"modules/main.wasm", "templates/letter.typ", "conformance/rates.json",
        "resources/sample-in.xml", "resources/sample-out.xml", "resources/claim.schema.json"}) {
    s.raw.emplace(path, fmt::format("bytes of {}\n", path));
  }
  auto document = [&](std::string_view path, std::string_view text) {
    s.documents.emplace(path, parse_json(text));
  };
  // `policy` is the contract the manifest's `recordAdmission` asks for. The relationship `owner`
  // joins `holder` of a claim to `holder-id`, the key of the entity `holder`; renaming either
  // field breaks it. `iso-profile` and `claim-schema` are ids from the manifest's `resources`.
  document(kContract, fmt::format(R"({{
  "schemaVersion": 2, "kind": "vexo.domain-contract.v2", "id": "policy", "label": "Policy",
  "entities": [
    {{"id": "holder", "label": "Holder", "key": "holder-id",
     "fields": [{{"id": "holder-id", "type": "string", "required": true}},
                {{"id": "name", "type": "string", "aliases": ["Full Name", "full-name-x"]}}]}},
    {{"id": "claim", "label": "Claim", "key": "claim-id",
     "fields": [{{"id": "claim-id", "type": "string", "required": true}},
                {{"id": "holder", "type": "string"}},
                {{"id": "amount", "type": "number", "unit": "EUR", "timeRole": null, "privacy": ["financial"]}},
                {{"id": "filed", "type": "date", "timeRole": "event", "missingness": ["unknown"]}}],
     "relationships": [{{"id": "owner", "fromField": "holder", "toEntity": "holder", "toField": "holder-id", "cardinality": "many-to-one"}}]}}],
  "standardProfiles": ["iso-profile"], "schemaRefs": ["claim-schema"],
  "recordRequirements": {{"schemaVersion": 1, "tables": [{{"table": "claims", "contractSha256": "{}"}}]}}
}})",
                                  kHashB));
  // `receive` leads to `score` and `review`, and `review` leads to `settle`. Each step capability
  // is also in the manifest's `requestedCapabilities`. `score` names the AI policy `triage` as its
  // model and falls back to `review`, whose approval policy `claim-review` is defined in the
  // governance document.
  document(kWorkflow, R"({
  "schemaVersion": 2, "kind": "vexo.domain-workflow.v2", "id": "intake", "label": "Intake",
  "inputContracts": ["policy/claim"], "roles": ["adjuster", "approver"],
  "operatingPosture": "approval-required",
  "steps": [
    {"id": "receive", "label": "Receive", "kind": "job", "capability": "job.run",
     "executor": {"executorId": "intake-runner", "capability": "job.run", "timeoutMs": 60000},
     "outputs": [{"name": "claim", "schema": "claim-schema"}]},
    {"id": "score", "label": "Score", "kind": "model", "needs": ["receive"], "capability": "model.read",
     "maxRetries": 3, "idempotent": false, "onFailure": "review", "configuration": {"model": "triage"}},
    {"id": "review", "label": "Review", "kind": "review", "needs": ["receive"], "actorRoles": ["adjuster"],
     "approvalPolicy": "claim-review", "reasonRequired": true, "evidenceRequired": ["notes"]},
    {"id": "settle", "label": "Settle", "kind": "process", "needs": ["review"], "capability": "process.execute.v1",
     "executor": {"executorId": "settle-plan", "capability": "process.execute.v1"}}]
})");
  // `workflow:intake` refers to the workflow above. `prohibitedActions` lists `settle` twice, so a
  // check that refused repeats would reject the unchanged Solution.
  document(kAiPolicy, R"({
  "schemaVersion": 2, "kind": "vexo.domain-ai-policy.v2", "id": "triage", "label": "Triage",
  "allowedTools": ["model.read", "workflow:intake"], "prohibitedActions": ["settle", "settle"],
  "approvalRequiredFor": ["escalate"], "intendedUse": "Sorting incoming claims",
  "allowedDataClasses": ["claim"], "prohibitedDataClasses": ["health"],
  "humanReviewRequired": false, "failClosedOn": ["missing-evidence"]
})");
  // The id and both versions repeat the manifest's `migrations` entry, and `toVersion` equals the
  // Solution's own version, 2.0.0. Change them together. The null parameter is a present member,
  // not a missing one.
  document(kMigration, R"({
  "schemaVersion": 2, "kind": "vexo.domain-migration.v2", "id": "from-one",
  "fromVersion": "1.0.0", "toVersion": "2.0.0",
  "operations": [{"kind": "rename-field", "parameters": {"from": "sum", "to": "amount"}},
                 {"kind": "update-standard", "parameters": {"standard": null}}]
})");
  // `policy/claim` means contract and entity, so both mapping targets must be fields of `claim`.
  // The conversion to EUR agrees with the unit that the contract gives `amount`.
  document(kDataProfile, R"({
  "schemaVersion": 1, "kind": "vexo.domain-data-profile.v1", "id": "claim-feed", "label": "Claim feed",
  "standard": "iso-20022", "contract": "policy/claim", "direction": "bidirectional",
  "connectorKinds": ["sftp"],
  "mappings": [{"source": "ClaimNo", "target": "claim-id"},
               {"source": "Amt", "target": "amount", "transform": "unit-convert", "parameters": {"to": "EUR"}}],
  "freshnessSeconds": 3600, "qualityFields": ["confidence"], "writeback": "approval-required"
})");
  // The roles are those of the workflow, and the approval points back to its `review` step, which
  // in turn names `claim-review`. Renaming the step or the approval means editing both documents.
  document(kGovernance, R"({
  "schemaVersion": 1, "kind": "vexo.domain-governance.v1", "id": "board", "label": "Claims board",
  "roles": [{"id": "adjuster", "label": "Adjuster"}, {"id": "approver", "label": "Approver"}],
  "approvals": [{"id": "claim-review", "workflow": "intake", "steps": ["review"],
                 "eligibleRoles": ["approver"], "quorum": 2}],
  "operatingPosture": "approval-required", "humanOverride": true, "overrideReasonRequired": true
})");
  // `homeSurface` must be one of the surfaces listed, and `letter` is the id of the manifest's
  // only template.
  document(kExperience, R"({
  "schemaVersion": 1, "kind": "vexo.domain-experience.v1", "id": "desk", "label": "Claims desk",
  "roles": ["adjuster", "approver"], "homeSurface": "inbox",
  "surfaces": [{"id": "inbox", "kind": "queue", "roles": ["adjuster"]},
               {"id": "letters", "kind": "document", "template": "letter", "configuration": {"paper": "a4"}}]
})");
  // The manifest lists this file under `resources`, but it is kept here as a JSON document so that
  // tests can edit its members. The standard's id and version repeat the manifest's `standards`
  // entry, and the conformance resources are two further resource ids.
  document(kStandardProfile, fmt::format(R"({{
  "schemaVersion": 1, "kind": "vexo.standard-profile.v1", "id": "iso-profile", "label": "ISO 20022 claims",
  "standard": {{"id": "iso-20022", "version": "2019"}},
  "adapter": {{"id": "acme.iso/adapter", "version": "1.0.0", "sha256": "{0}"}},
  "direction": "bidirectional", "supportedConstructs": ["pacs.008"], "unsupportedConstructs": ["pacs.004"],
  "unknownConstructPolicy": "reject", "canonicalization": "standard-canonical",
  "identityMapping": "preserve", "semanticLossPolicy": "lossless-required",
  "roundTripClass": "semantic-equivalent",
  "referenceValidator": {{"id": "acme.iso/validator", "version": "2024 edition", "sha256": "{0}"}},
  "conformanceResources": ["sample-in", "sample-out"]
}})",
                                         kHashB));
  // What `target` names depends on the runner: the decision package `acme.rates/base`, the
  // standard profile, the schema resource or the workflow. The `trace` case expects 4 steps, the
  // number in `intake`, so adding a step there calls for a change here.
  document(kQualification, R"({
  "schemaVersion": 1, "kind": "vexo.domain-qualification.v1", "id": "checks", "label": "Release checks",
  "intendedUse": "Qualifies a release", "requiredForRelease": true,
  "cases": [
    {"id": "admit", "runner": "decision-admission", "target": "acme.rates/base", "expected": {"admitted": true}},
    {"id": "contract", "runner": "artifact-contract", "target": "acme.rates/base", "expected": {"ok": true}},
    {"id": "execute", "runner": "native-decision-execution", "target": "acme.rates/base",
     "resources": ["sample-in"], "expected": {"ok": true}},
    {"id": "replay", "runner": "deterministic-replay", "target": "acme.rates/base",
     "resources": ["sample-in", "sample-out"], "configuration": {"mode": "native-mission"}, "expected": {"ok": true}},
    {"id": "adapter", "runner": "adapter-conformance", "target": "iso-profile",
     "resources": ["sample-in"], "expected": {"ok": true}},
    {"id": "round-trip", "runner": "round-trip-loss", "target": "iso-profile",
     "resources": ["sample-in", "sample-out"], "expected": {"loss": 0}},
    {"id": "parity", "runner": "reference-validator-parity", "target": "iso-profile",
     "resources": ["sample-out"], "expected": {"ok": true}},
    {"id": "schema", "runner": "json-schema-fixture", "target": "claim-schema",
     "resources": ["claim-schema"], "configuration": {"schema": "claim"}, "expected": {"valid": true}},
    {"id": "trace", "runner": "workflow-trace", "target": "intake",
     "requirements": ["every step traced"], "expected": {"steps": 4}}]
})");
  return s;
}

// "valid", the manifest's own failure behind "manifest: ", or the first document failure.
inline std::string documents_message(const Solution& s) {
  // Goes through text so that the manifest is read just as a stored one would be, including the
  // errors for unknown or missing members. Its `sha256` values are used as they stand, not
  // recomputed.
  auto manifest = DomainPackManifest::deserialize(json::write_compact(s.manifest));
  if (!manifest) return "manifest: " + manifest.error().text();
  if (auto ok = manifest->validate(); !ok) return "manifest: " + ok.error().message();
  // Reached only with a valid manifest, so when both the manifest and a document are wrong, the
  // manifest's message is returned.
  auto summary = documents::validate_documents(*manifest, s.files());
  return summary ? std::string("valid") : summary.error().message();
}

// A document (or any value) read as the record of its kind.
template <class T>
T read_as(const json::Value& value) {
  // A failed read is recorded and a default `T` returned, so `T` must be default constructible and
  // the test continues.
  auto read = json::from_value<T>(value);
  EXPECT_TRUE(read) << read.error().text();
  return read ? *read : T{};
}

// "valid" or the message of a check's failure.
template <class Fn>
std::string message_of(Fn&& check) {
  // Calls `check` once. Its result must convert to bool and offer `error().message()`.
  auto ok = check();
  return ok ? std::string("valid") : ok.error().message();
}

// A mutation that sets one value of one file, for the fault tables.
inline auto setter(std::string_view file) {
  // `setter(kWorkflow)("/steps/0/kind", value)` gives a function that makes this one assignment.
  // The file and pointer are held as views, so their text must outlive the mutation, as literals
  // do. The value is captured by copy and can be assigned again on every run.
  return [file](std::string_view pointer, json::Value value) {
    return [=](Solution& s) { s.at(file, pointer) = value; };
  };
}

// `message` is compared in full with the result of `documents_message`, so a manifest fault needs
// the "manifest: " prefix, and a change that is to be accepted has "valid". `name` only labels the
// failure output.
struct Fault {
  std::string_view name;
  std::function<void(Solution&)> mutate;
  std::string message;
};

// Each fault applied alone to a fresh complete Solution.
inline void expect_faults(const std::vector<Fault>& faults) {
  for (const auto& fault : faults) {
    // Built anew for each entry, so no change carries over to the next and the order of the table
    // does not matter.
    auto solution = complete_v2_solution();
    fault.mutate(solution);
    // `EXPECT_EQ` rather than an assertion lets one run report every entry that differs.
    EXPECT_EQ(documents_message(solution), fault.message) << fault.name;
  }
}

}  // namespace vexo::domain_pack::testing
