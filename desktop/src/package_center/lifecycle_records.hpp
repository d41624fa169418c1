/*
 * Pairs plain value structs with Record specialisations that map their members to camel-case JSON
 * keys. Text becomes a struct through read_lifecycle_record, which the lifecycle job uses on the
 * tool's output and read_upgrade_plan_bytes uses on a plan file's contents. Only read_upgrade_plan
 * adds checks on the file, its size and its schema number. A struct member and its entry in the
 * fields list have to change together, as the entry decides the key and what a missing key means.
 */
#pragma once

// The package tool's lifecycle receipts and the evidence they carry: the upgrade plan of a
// candidate with its conformance and policy evaluation, the results of promotion, rollback,
// recovery and retention, and the workspace synchronisation receipt that the promotion and
// rollback results hold. Each record is declared once below; reading (unknown, repeated and
// missing keys refused, u64 counts, optional keys as none on absence or null, defaulted counts
// refusing null) and both writers derive from the declaration. The desktop checks only JSON
// types here: values are carried, never judged.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "package_center/workspace.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center {

// read_upgrade_plan compares for equality, so a plan file with schema 1 or 3 is refused. The text
// reader does not look at the number, so a plan decoded from the tool's output is accepted with
// another schema value.
inline constexpr std::uint32_t kUpgradePlanSchemaVersion = 2;
// This is 16,777,216 bytes, and the bound is inclusive when the file is inspected: a plan of
// exactly that size passes and one byte more is refused.
inline constexpr std::size_t kUpgradePlanMaxBytes = 16 * 1024 * 1024;
// read_upgrade_plan opens whatever path it is given and does not check for this name, so a caller
// that depends on the name has to compare it.
inline constexpr std::string_view kUpgradePlanFile = "vexo-package-upgrade-plan.json";

// An optional part of the conformance report, present or absent as a whole: once the object is
// there, its required keys must all be there too.
struct PackageCenterDifferentialConformance {
  std::string fixture_path;
  std::string fixture_digest;
  std::string export_name;
  std::optional<std::string> native_python_program;
  bool previous_repeatable = false;
  bool candidate_repeatable = false;
  // Three states: none, false and true. Testing the optional in a condition asks only whether a
  // value is held, so an optional holding false counts as true there; dereference it to get the
  // answer.
  std::optional<bool> previous_expected_matched;
  std::optional<bool> candidate_expected_matched;
  bool versions_matched = false;

  // The defaulted comparison takes in each member, so a new member joins it without a change here,
  // provided its type can be compared. Two absent optionals are equal, while an absent one and one
  // holding false are not.
  friend bool operator==(const PackageCenterDifferentialConformance&,
                         const PackageCenterDifferentialConformance&) = default;
};

// The flags start as false, so a default-built value claims nothing as verified or preserved.
struct PackageCenterUpgradeConformance {
  bool capsule_verified = false;
  bool projection_preserved = false;
  bool export_contract_preserved = false;
  std::optional<PackageCenterDifferentialConformance> differential;

  friend bool operator==(const PackageCenterUpgradeConformance&,
                         const PackageCenterUpgradeConformance&) = default;
};

// Reading does not compare the counts with each other. An evaluation with 3 components and 5
// components with hashes decodes, so code that computes a share or a difference must allow for
// that, above all because unsigned subtraction wraps round.
struct PackageCenterPolicyEvaluation {
  std::string policy_digest;
  std::string ecosystem;
  std::uint64_t components = 0;
  std::uint64_t components_with_hashes = 0;
  std::uint64_t components_with_licenses = 0;
  // The digest and the time below are separate optionals, and a receipt may hold one without the
  // other. Test the one that is about to be used.
  std::optional<std::string> advisory_digest;
  // Milliseconds need the 64-bit type: a time such as 1,700,000,000,000 is far beyond the
  // 4,294,967,295 that 32 bits can hold.
  std::optional<std::uint64_t> advisory_generated_at_unix_ms;
  // This count and the three after it are defaulted on reading, so a zero can mean that the key
  // was absent as well as that the tool counted none.
  std::uint64_t advisory_components_covered = 0;
  std::uint64_t advisory_components_missing = 0;
  std::uint64_t vulnerabilities = 0;
  std::uint64_t ignored_vulnerabilities = 0;

  friend bool operator==(const PackageCenterPolicyEvaluation&,
                         const PackageCenterPolicyEvaluation&) = default;
};

// Directories, coordinates and digests are held as the strings the tool wrote. Decoding does not
// show that a path exists or lies in a workspace; candidate_in_workspace is where a candidate's
// directory and plan file are bound to the workspace.
struct PackageCenterUpgradePlan {
  // The initial 0 differs from the supported schema, so a default-built plan is not mistaken for a
  // current one when the number is compared.
  std::uint32_t schema_version = 0;
  std::string ecosystem;
  std::string from_coordinate;
  std::string to_coordinate;
  std::string existing_directory;
  std::string candidate_directory;
  std::string plan_path;
  std::string previous_package_reference;
  std::string candidate_package_reference;
  std::string previous_manifest_digest;
  std::string candidate_manifest_digest;
  std::string previous_artifact_digest;
  std::string candidate_artifact_digest;
  std::string previous_projection_digest;
  std::string candidate_projection_digest;
  bool vexo_contract_changed = false;
  // Both lists may be empty, but their keys are required: [] decodes, while a missing key refuses
  // the plan.
  std::vector<std::string> components_added;
  std::vector<std::string> components_removed;
  PackageCenterUpgradeConformance conformance;
  // None means the plan carries no evaluation at all, which is different from an evaluation whose
  // counts are zero.
  std::optional<PackageCenterPolicyEvaluation> policy;

  friend bool operator==(const PackageCenterUpgradePlan&,
                         const PackageCenterUpgradePlan&) = default;
};

// Held by value in the promotion and rollback results, so a required key missing here refuses the
// whole outer receipt.
struct PackageCenterWorkspaceSyncResult {
  std::string workspace_directory;
  std::string packages_directory;
  std::string lock_path;
  std::string catalog_path;
  // Both counts are required on reading, unlike the advisory counts of a policy evaluation, so a
  // decoded zero was written by the tool.
  std::uint64_t packages = 0;
  std::uint64_t exports = 0;
  std::optional<std::string> policy_digest;
  std::optional<std::string> advisory_digest;
  bool checked = false;

  friend bool operator==(const PackageCenterWorkspaceSyncResult&,
                         const PackageCenterWorkspaceSyncResult&) = default;
};

struct PackageCenterPromotionResult {
  std::string workspace_directory;
  std::string slot;
  std::string from_coordinate;
  std::string to_coordinate;
  std::string installed_directory;
  std::string backup_directory;
  std::string receipt_path;
  // The key "workspace" holds a nested receipt here, whereas in the request records of
  // lifecycle_commands.hpp the same key holds a path string.
  PackageCenterWorkspaceSyncResult workspace;

  friend bool operator==(const PackageCenterPromotionResult&,
                         const PackageCenterPromotionResult&) = default;
};

struct PackageCenterRollbackResult {
  std::string workspace_directory;
  std::string slot;
  std::string restored_coordinate;
  std::string replaced_coordinate;
  std::string installed_directory;
  std::string replaced_candidate_directory;
  PackageCenterWorkspaceSyncResult workspace;

  friend bool operator==(const PackageCenterRollbackResult&,
                         const PackageCenterRollbackResult&) = default;
};

// Reading does not tie the three optionals to the recovered flag or to each other. A receipt with
// recovered set and no slot decodes, so test each one before use.
struct PackageCenterRecoveryResult {
  std::string workspace_directory;
  bool recovered = false;
  std::optional<std::string> operation;
  std::optional<std::string> slot;
  std::optional<std::string> transaction_id;

  friend bool operator==(const PackageCenterRecoveryResult&,
                         const PackageCenterRecoveryResult&) = default;
};

struct PackageCenterPruneEntry {
  // Any string decodes, so code that branches on the kind needs a path for values it does not
  // know.
  std::string kind;
  std::string path;
  bool removed = false;

  friend bool operator==(const PackageCenterPruneEntry&, const PackageCenterPruneEntry&) = default;
};

// The keep count is read as a plain u64, and kMaxRetention is not applied to it here. The job's
// completion message follows its operation rather than the dry_run flag.
struct PackageCenterPruneResult {
  std::string workspace_directory;
  std::uint64_t keep = 0;
  bool dry_run = false;
  std::uint64_t retained_active_receipts = 0;
  std::uint64_t retained_inactive_receipts = 0;
  std::vector<PackageCenterPruneEntry> entries;

  friend bool operator==(const PackageCenterPruneResult&,
                         const PackageCenterPruneResult&) = default;
};

// The text reader of a receipt: one JSON object of the record, then only white space; the
// failure is the JSON reader's message with its position.
template <class T>
TextResult<T> read_lifecycle_record(std::string_view text) {
  // The message does not say which receipt failed, so callers add their own prefix, such as
  // "decode upgrade plan: " for a plan file or "decode package rollback: " for a job.
  auto read = json::read_document<T>(text);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

// The reader from the plan file's bytes: the text reader's rules, and a string whose bytes are
// not UTF-8 is refused (the JSON reader refuses those in either form).
TextResult<PackageCenterUpgradePlan> read_upgrade_plan_bytes(std::span<const std::byte> bytes);

// A candidate's plan file, read without following a link in its last component, at most
// 16 MiB, with schema 2. The directories above it are the caller's to check.
TextResult<PackageCenterUpgradePlan> read_upgrade_plan(const std::filesystem::path& path);

}  // namespace vexo::desktop::package_center

namespace vexo::json {

// Nested records are specialised ahead of the records that hold them, because a specialisation
// must be declared before anything makes the compiler instantiate it. Keep that order when adding
// one.
template <>
struct Record<desktop::package_center::PackageCenterDifferentialConformance> {
  using D = desktop::package_center::PackageCenterDifferentialConformance;
  static constexpr std::string_view expectation = "struct PackageCenterDifferentialConformance";
  static constexpr bool positional = false;
  // The word export is reserved in C++, so the member is export_name while the key stays "export".
  // An optional marked write_null_when_absent keeps its key on writing: a receipt without
  // "nativePythonProgram" comes out with that key set to null.
  static constexpr auto fields = json::fields(
      required("fixturePath", &D::fixture_path), required("fixtureDigest", &D::fixture_digest),
      required("export", &D::export_name),
      optional("nativePythonProgram", &D::native_python_program).write_null_when_absent(),
      required("previousRepeatable", &D::previous_repeatable),
      required("candidateRepeatable", &D::candidate_repeatable),
      optional("previousExpectedMatched", &D::previous_expected_matched).write_null_when_absent(),
      optional("candidateExpectedMatched", &D::candidate_expected_matched).write_null_when_absent(),
      required("versionsMatched", &D::versions_matched));
};

template <>
struct Record<desktop::package_center::PackageCenterUpgradeConformance> {
  using C = desktop::package_center::PackageCenterUpgradeConformance;
  static constexpr std::string_view expectation = "struct PackageCenterUpgradeConformance";
  static constexpr bool positional = false;
  // A missing or null "differential" gives none, but one that is present and malformed refuses the
  // whole conformance object rather than falling back to none.
  static constexpr auto fields =
      json::fields(required("capsuleVerified", &C::capsule_verified),
                   required("projectionPreserved", &C::projection_preserved),
                   required("exportContractPreserved", &C::export_contract_preserved),
                   optional("differential", &C::differential).write_null_when_absent());
};

template <>
struct Record<desktop::package_center::PackageCenterPolicyEvaluation> {
  using P = desktop::package_center::PackageCenterPolicyEvaluation;
  static constexpr std::string_view expectation = "struct PackageCenterPolicyEvaluation";
  static constexpr bool positional = false;
  // The required counts and the defaulted ones part ways on absence: without "components" the
  // evaluation is refused, while without "vulnerabilities" it decodes with a count of 0.
  static constexpr auto fields =
      json::fields(required("policyDigest", &P::policy_digest),
                   required("ecosystem", &P::ecosystem), required("components", &P::components),
                   required("componentsWithHashes", &P::components_with_hashes),
                   required("componentsWithLicenses", &P::components_with_licenses),
                   optional("advisoryDigest", &P::advisory_digest).write_null_when_absent(),
                   optional("advisoryGeneratedAtUnixMs", &P::advisory_generated_at_unix_ms)
                       .write_null_when_absent(),
                   defaulted("advisoryComponentsCovered", &P::advisory_components_covered),
                   defaulted("advisoryComponentsMissing", &P::advisory_components_missing),
                   defaulted("vulnerabilities", &P::vulnerabilities),
                   defaulted("ignoredVulnerabilities", &P::ignored_vulnerabilities));
};

template <>
struct Record<desktop::package_center::PackageCenterUpgradePlan> {
  using U = desktop::package_center::PackageCenterUpgradePlan;
  static constexpr std::string_view expectation = "struct PackageCenterUpgradePlan";
  static constexpr bool positional = false;
  // The schema number is an ordinary member here and is compared only after the whole record has
  // decoded. A plan of another schema that brings a new key therefore fails as an unknown key,
  // before read_upgrade_plan can report the unsupported schema.
  static constexpr auto fields = json::fields(
      required("schemaVersion", &U::schema_version), required("ecosystem", &U::ecosystem),
      required("fromCoordinate", &U::from_coordinate), required("toCoordinate", &U::to_coordinate),
      required("existingDirectory", &U::existing_directory),
      required("candidateDirectory", &U::candidate_directory), required("planPath", &U::plan_path),
      required("previousPackageReference", &U::previous_package_reference),
      required("candidatePackageReference", &U::candidate_package_reference),
      required("previousManifestDigest", &U::previous_manifest_digest),
      required("candidateManifestDigest", &U::candidate_manifest_digest),
      required("previousArtifactDigest", &U::previous_artifact_digest),
      required("candidateArtifactDigest", &U::candidate_artifact_digest),
      required("previousProjectionDigest", &U::previous_projection_digest),
      required("candidateProjectionDigest", &U::candidate_projection_digest),
      required("vexoContractChanged", &U::vexo_contract_changed),
      required("componentsAdded", &U::components_added),
      required("componentsRemoved", &U::components_removed),
      required("conformance", &U::conformance),
      optional("policy", &U::policy).write_null_when_absent());
};

template <>
struct Record<desktop::package_center::PackageCenterWorkspaceSyncResult> {
  using W = desktop::package_center::PackageCenterWorkspaceSyncResult;
  static constexpr std::string_view expectation = "struct PackageCenterWorkspaceSyncResult";
  static constexpr bool positional = false;
  // Only the two digests may be missing or null. They are read independently, so a receipt can
  // carry a policy digest and no advisory digest.
  static constexpr auto fields =
      json::fields(required("workspaceDirectory", &W::workspace_directory),
                   required("packagesDirectory", &W::packages_directory),
                   required("lockPath", &W::lock_path), required("catalogPath", &W::catalog_path),
                   required("packages", &W::packages), required("exports", &W::exports),
                   optional("policyDigest", &W::policy_digest).write_null_when_absent(),
                   optional("advisoryDigest", &W::advisory_digest).write_null_when_absent(),
                   required("checked", &W::checked));
};

template <>
struct Record<desktop::package_center::PackageCenterPromotionResult> {
  using P = desktop::package_center::PackageCenterPromotionResult;
  static constexpr std::string_view expectation = "struct PackageCenterPromotionResult";
  static constexpr bool positional = false;
  // The "workspace" object goes through the synchronisation record above under the same strict
  // rules. An unknown key inside it refuses the promotion receipt, and the job then fails before
  // the runtime handoff.
  static constexpr auto fields = json::fields(
      required("workspaceDirectory", &P::workspace_directory), required("slot", &P::slot),
      required("fromCoordinate", &P::from_coordinate), required("toCoordinate", &P::to_coordinate),
      required("installedDirectory", &P::installed_directory),
      required("backupDirectory", &P::backup_directory), required("receiptPath", &P::receipt_path),
      required("workspace", &P::workspace));
};

template <>
struct Record<desktop::package_center::PackageCenterRollbackResult> {
  using R = desktop::package_center::PackageCenterRollbackResult;
  static constexpr std::string_view expectation = "struct PackageCenterRollbackResult";
  static constexpr bool positional = false;
  // Each key is required and none is shared loosely with a promotion: a "backupDirectory" in a
  // rollback receipt is refused as unknown.
  static constexpr auto fields = json::fields(
      required("workspaceDirectory", &R::workspace_directory), required("slot", &R::slot),
      required("restoredCoordinate", &R::restored_coordinate),
      required("replacedCoordinate", &R::replaced_coordinate),
      required("installedDirectory", &R::installed_directory),
      required("replacedCandidateDirectory", &R::replaced_candidate_directory),
      required("workspace", &R::workspace));
};

template <>
struct Record<desktop::package_center::PackageCenterRecoveryResult> {
  using R = desktop::package_center::PackageCenterRecoveryResult;
  static constexpr std::string_view expectation = "struct PackageCenterRecoveryResult";
  static constexpr bool positional = false;
  // The smallest accepted receipt has two keys, for example
  // {"workspaceDirectory":"/w","recovered":false}. Written again it has five, with "operation",
  // "slot" and "transactionId" as null.
  static constexpr auto fields = json::fields(
      required("workspaceDirectory", &R::workspace_directory), required("recovered", &R::recovered),
      optional("operation", &R::operation).write_null_when_absent(),
      optional("slot", &R::slot).write_null_when_absent(),
      optional("transactionId", &R::transaction_id).write_null_when_absent());
};

template <>
struct Record<desktop::package_center::PackageCenterPruneEntry> {
  using E = desktop::package_center::PackageCenterPruneEntry;
  static constexpr std::string_view expectation = "struct PackageCenterPruneEntry";
  static constexpr bool positional = false;
  // An entry lacking one of these keys refuses the whole prune result that lists it; entries are
  // not skipped one by one.
  static constexpr auto fields = json::fields(
      required("kind", &E::kind), required("path", &E::path), required("removed", &E::removed));
};

template <>
struct Record<desktop::package_center::PackageCenterPruneResult> {
  using P = desktop::package_center::PackageCenterPruneResult;
  static constexpr std::string_view expectation = "struct PackageCenterPruneResult";
  static constexpr bool positional = false;
  // A run with nothing to list still needs "entries":[] in its receipt, since the key has no
  // default.
  static constexpr auto fields =
      json::fields(required("workspaceDirectory", &P::workspace_directory),
                   required("keep", &P::keep), required("dryRun", &P::dry_run),
                   required("retainedActiveReceipts", &P::retained_active_receipts),
                   required("retainedInactiveReceipts", &P::retained_inactive_receipts),
                   required("entries", &P::entries));
};

}  // namespace vexo::json
