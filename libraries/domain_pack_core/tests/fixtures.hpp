/*
 * Supplies the data and small helpers that the manifest tests share: two complete manifest texts,
 * one for each schema generation, and functions that turn manifests and results into values a test
 * can compare. A test usually takes one of the texts, or builds its own, passes it through
 * read_manifest and then inspects the object or asks validation_message for the verdict. Reading
 * and validating stay two separate steps here, so a manifest that reads well may still be refused
 * later. Everything is inline, so several test sources can include the header without defining a
 * symbol twice.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "vexo/domain_pack_core/manifest.hpp"

namespace vexo::domain_pack::testing {

// Parentheses matter: they pick the count-and-character constructor and give 64 characters, the
// length of a SHA-256 digest in hex, whereas braces would make a string of two characters. The
// manifests below spell the same digest out, since a raw literal cannot refer to a variable, so
// change both together.
inline const std::string kHashA(64, 'a');
// In the texts below this digest marks extensions, dependencies and decision contracts, while
// kHashA marks the entries that give a path with a sha256. Keeping the two different lets a
// comparison notice a digest taken from the wrong kind of entry.
inline const std::string kHashB(64, 'b');

// A generation 1 manifest that passes validation and uses every list that generation allows.
inline constexpr std::string_view kValidV1 = R"({
  "schemaVersion": 1,
  "kind": "vexo.domain-pack.v1",
  "id": "claims",
  "version": "1.2.0",
  "commercialAdmission": {"profile": "required-v1", "productId": "Claims Suite"},
  "purpose": {"id": "claims", "label": "Claims", "description": "Handles claims", "extra": [1]},
  "theme": {"preferredFamily": "slate"},
  "modules": [{"path": "modules/main.wasm", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],
  "extensions": [{"package": "pkg:acme/tables@1.2.0", "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}],
  "templates": [{"id": "letter", "path": "templates/letter.typ", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],
  "contracts": [{"id": "policy", "path": "contracts/policy.json", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],
  "workflows": [{"id": "intake", "path": "workflows/intake.json", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],
  "aiPolicies": [{"id": "triage", "path": "ai/triage.json", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],
  "migrations": [{"id": "from-one", "fromVersion": "1.0.0", "toVersion": "1.2.0", "path": "migrations/from-one.json", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],
  "conformance": [{"id": "rates", "path": "conformance/rates.json", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                   "covers": {"moduleFunctions": ["rate"], "workflowBranches": ["intake.approve"]},
                   "resolve": ["rate.base", "rate.name"], "expected": {"rate.name": "base", "rate.base": 1.5}}],
  "requestedCapabilities": ["job.run", "model.read"]
})";

// A generation 2 manifest that passes validation and uses every facet.
inline constexpr std::string_view kValidV2 = R"({
  "schemaVersion": 2,
  "kind": "vexo.domain-pack.v2",
  "id": "claims",
  "version": "2.0.0",
  "commercialAdmission": {"profile": "required-v1", "productId": "Claims Suite"},
  "recordAdmission": {"profile": "required-native-v1", "contractId": "policy"},
  "purpose": {"id": "claims", "label": "Claims", "description": ""},
  "modules": [{"path": "modules/main.wasm", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],
  "extensions": [{"package": "pkg:acme/tables@1.2.0-rc.1+b7", "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}],
  "templates": [{"id": "letter", "path": "templates/letter.typ", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],
  "contracts": [{"id": "policy", "path": "contracts/policy.json", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],
  "workflows": [{"id": "intake", "path": "workflows/intake.json", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],
  "aiPolicies": [{"id": "triage", "path": "ai/triage.json", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],
  "migrations": [{"id": "from-one", "fromVersion": "1.0.0", "toVersion": "2.0.0", "path": "migrations/from-one.json", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
                 {"id": "from-one-five", "fromVersion": "1.5.0", "toVersion": "2.0.0", "path": "migrations/from-one-five.json", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],
  "conformance": [{"id": "rates", "path": "conformance/rates.json", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                   "resolve": ["a", "b", "c", "d"], "expected": {"a": null, "b": true, "c": 0, "d": ""}}],
  "requestedCapabilities": ["process.execute.v1"],
  "runtime": {"minVexoVersion": "1.4.0", "maxVexoVersionExclusive": "2.0.0-alpha",
              "requiredDialects": ["sql"], "requiredCapabilities": ["gpu"],
              "deploymentModes": ["desktop", "private-cloud"], "networkEgress": "forbidden",
              "dataResidency": ["eu"]},
  "dependencies": [{"id": "base", "version": "1.0.0", "manifestSha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}],
  "decisionPackages": [{"id": "acme.rates/base:v1_x", "version": "1.0.0", "source": "conformance/rates.json", "contractSha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
                       {"id": "acme.rates/base:v1_x", "version": "1.1.0", "source": "templates/letter.typ", "contractSha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "executionRequired": false}],
  "standards": [{"id": "iso-20022", "name": "ISO 20022", "version": "2019", "uri": "https://example.org/iso"}],
  "dataProfiles": [{"id": "claim-data", "path": "profiles/claim.json", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],
  "governance": [{"id": "board", "path": "governance/board.json", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],
  "experiences": [{"id": "desk", "path": "experiences/desk.json", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],
  "qualifications": [{"id": "checks", "path": "qualifications/checks.json", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],
  "resources": [{"id": "rates", "kind": "rate-table", "path": "resources/rates.csv", "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                 "mediaType": "text/csv", "license": "CC0-1.0", "effectiveTo": null}]
})";

// Sets the one member that a runtime object must have when it is read and leaves the rest at the
// defaults of the struct. The reading tests compare it with a parsed `{"minVexoVersion":"1.0.0"}`,
// so it also pins those defaults.
inline DomainPackRuntimeRequirements runtime_from(std::string min_version) {
  DomainPackRuntimeRequirements runtime;
  // The parameter is taken by value, so moving it on saves a second copy of the string.
  runtime.min_vexo_version = std::move(min_version);
  return runtime;
}

// Reads without validating, which lets tests look at manifests that validation would refuse. A
// failed read marks the test as failed but does not stop it, because EXPECT_TRUE is not fatal and
// a function that returns a value cannot use ASSERT_TRUE.
inline DomainPackManifest read_manifest(std::string_view text) {
  auto manifest = DomainPackManifest::deserialize(text);
  // The error is only evaluated when the expectation fails, since the macro skips the streamed
  // part on success.
  EXPECT_TRUE(manifest) << manifest.error().text();
  // After a failed read the caller gets a default manifest with empty lists, so code that goes on
  // to index a list should use at(), which throws instead of reading out of bounds.
  return manifest ? *manifest : DomainPackManifest{};
}

// Folds both outcomes into one string, so a test needs a single EXPECT_EQ whether it expects
// `valid` or a certain fault, and a mismatch prints the actual message.
inline std::string validation_message(const DomainPackManifest& manifest) {
  auto ok = manifest.validate();
  return ok ? std::string("valid") : ok.error().message();
}

}  // namespace vexo::domain_pack::testing
