#pragma once

// The typed documents that a Solution ships and their validation, alone and against each
// other. `documents::validate_documents` is the one entry: it checks the kinds in a fixed
// order, each leaving ids for the kinds after it, and stops at the first failure.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexo/domain_pack_core/error.hpp"
#include "vexo/domain_pack_core/manifest.hpp"
#include "vexo/domain_pack_core/record_admission.hpp"
#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::domain_pack {

// The counts of one validated document set.
struct DomainPackDocumentSummary {
  std::uint64_t contracts = 0;
  std::uint64_t entities = 0;
  std::uint64_t fields = 0;
  std::uint64_t workflows = 0;
  std::uint64_t workflow_steps = 0;
  std::uint64_t ai_policies = 0;
  std::uint64_t migrations = 0;
  std::uint64_t conformance_models = 0;
  std::uint64_t conformance_expectations = 0;
  std::uint64_t data_profiles = 0;
  std::uint64_t governance_documents = 0;
  std::uint64_t governance_roles = 0;
  std::uint64_t experiences = 0;
  std::uint64_t experience_surfaces = 0;
  std::uint64_t qualifications = 0;
  std::uint64_t qualification_cases = 0;
  std::uint64_t resources = 0;
  std::uint64_t standards = 0;
  std::uint64_t standard_profiles = 0;
  std::uint64_t decision_packages = 0;
  friend bool operator==(const DomainPackDocumentSummary&,
                         const DomainPackDocumentSummary&) = default;
};

// Artifact bytes by `path` exactly as the manifest writes it.
using ArtifactFiles = std::map<std::string, Bytes, std::less<>>;

}  // namespace vexo::domain_pack

namespace vexo::domain_pack::documents {

using IdSet = std::set<std::string, std::less<>>;

std::string default_cardinality();
std::string default_operating_posture();
std::string default_writeback();
std::string default_mapping_transform();

// ---- contracts ----------------------------------------------------------------------------

struct DomainFieldContract {
  std::string id;
  std::string type;
  bool required = false;
  std::optional<std::string> semantic_type;
  std::vector<std::string> aliases;
  std::optional<std::string> unit;
  std::string cardinality = default_cardinality();
  bool nullable = false;
  std::vector<std::string> missingness;
  std::optional<std::string> time_role;
  std::optional<std::string> quality_field;
  std::optional<std::string> terminology;
  std::vector<std::string> privacy;
  std::vector<std::string> purposes;
  std::map<std::string, std::string> reference_conditions;
  std::optional<std::string> crs;
  std::optional<std::string> datum;
};

struct DomainEntityRelationship {
  std::string id;
  std::string from_field;
  std::string to_entity;
  std::string to_field;
  std::string cardinality;
  bool required = false;
};

struct DomainEntityContract {
  std::string id;
  std::string label;
  std::string key;
  std::vector<DomainFieldContract> fields;
  std::vector<DomainEntityRelationship> relationships;
};

struct DomainContractDocument {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string id;
  std::string label;
  std::vector<DomainEntityContract> entities;
  std::vector<std::string> standard_profiles;
  std::vector<std::string> schema_refs;
  std::optional<NativeRecordRequirements> record_requirements;
};

// What a valid contract leaves for later kinds: "contract/entity" and "contract/entity/field".
struct ContractContributions {
  std::vector<std::string> entity_references;
  std::vector<std::string> field_references;
};

// ---- workflows ----------------------------------------------------------------------------

struct DomainWorkflowExecutorBinding {
  std::string executor_id;
  std::string capability;
  std::uint64_t timeout_ms = 0;
  std::uint64_t retry_backoff_ms = 0;
  std::optional<std::string> compensation_executor_id;
};

struct DomainArtifactReference {
  std::string name;
  std::string schema;
  std::string cardinality = default_cardinality();
  bool required = false;
};

struct DomainWorkflowStep {
  std::string id;
  std::string label;
  std::string kind;
  std::vector<std::string> needs;
  std::optional<std::string> capability;
  std::optional<DomainWorkflowExecutorBinding> executor;
  // Free form, carried as read; null is absent.
  json::Value configuration;
  std::vector<DomainArtifactReference> inputs;
  std::vector<DomainArtifactReference> outputs;
  std::vector<std::string> actor_roles;
  std::optional<std::string> approval_policy;
  bool idempotent = true;
  std::uint32_t max_retries = 0;
  std::optional<std::string> on_failure;
  bool reason_required = false;
  std::vector<std::string> evidence_required;
};

struct DomainWorkflowDocument {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string id;
  std::string label;
  std::vector<std::string> input_contracts;
  std::vector<DomainWorkflowStep> steps;
  std::vector<std::string> roles;
  std::string operating_posture = default_operating_posture();
};

// ---- AI policies and migrations -----------------------------------------------------------

struct DomainAiPolicyDocument {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string id;
  std::string label;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> prohibited_actions;
  bool evidence_required = false;
  bool citations_required = false;
  std::vector<std::string> approval_required_for;
  std::optional<std::string> intended_use;
  std::vector<std::string> allowed_data_classes;
  std::vector<std::string> prohibited_data_classes;
  bool human_review_required = true;
  std::vector<std::string> fail_closed_on;
};

struct DomainMigrationOperation {
  std::string kind;
  std::map<std::string, json::Value> parameters;
};

struct DomainMigrationDocument {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string id;
  std::string from_version;
  std::string to_version;
  bool requires_review = false;
  std::vector<DomainMigrationOperation> operations;
};

// ---- data profiles ------------------------------------------------------------------------

struct DomainFieldMapping {
  std::string source;
  std::string target;
  std::string transform = default_mapping_transform();
  bool required = false;
  std::map<std::string, json::Value> parameters;
};

struct DomainProvenancePolicy {
  bool source_id_required = false;
  bool event_time_required = false;
  bool recorded_time_required = false;
  bool revision_required = false;
  bool quality_required = false;
  bool raw_digest_required = false;
};

struct DomainDataProfileDocument {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string id;
  std::string label;
  std::string standard;
  std::string contract;
  std::string direction;
  std::vector<std::string> connector_kinds;
  std::vector<DomainFieldMapping> mappings;
  DomainProvenancePolicy provenance;
  std::optional<std::uint64_t> freshness_seconds;
  std::vector<std::string> quality_fields;
  std::string writeback = default_writeback();
  std::map<std::string, std::string> reference_conditions;
};

// ---- governance and experiences -----------------------------------------------------------

struct DomainGovernanceRole {
  std::string id;
  std::string label;
};

struct DomainApprovalPolicy {
  std::string id;
  std::string workflow;
  std::vector<std::string> steps;
  std::vector<std::string> eligible_roles;
  std::uint32_t quorum = 1;
  bool separation_of_duties = false;
  bool reason_required = false;
  bool signature_required = false;
};

struct DomainGovernanceDocument {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string id;
  std::string label;
  std::vector<DomainGovernanceRole> roles;
  std::vector<DomainApprovalPolicy> approvals;
  std::string operating_posture = default_operating_posture();
  bool human_override = false;
  bool override_reason_required = false;
  bool rollback_required = false;
  bool deterministic_replay_required = false;
  bool evidence_required = false;
  bool signature_required = false;
  std::vector<std::string> redact_data_classes;
};

struct DomainExperienceSurface {
  std::string id;
  std::string kind;
  std::vector<std::string> roles;
  std::optional<std::string> template_id;
  bool required = false;
  // Free form, carried as read; null is absent.
  json::Value configuration;
};

struct DomainExperienceDocument {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string id;
  std::string label;
  std::vector<std::string> roles;
  std::optional<std::string> home_surface;
  std::vector<DomainExperienceSurface> surfaces;
};

// ---- standard profiles and qualifications -------------------------------------------------

struct DomainStandardBinding {
  std::string id;
  std::string version;
  std::optional<std::string> profile;
};

struct DomainStandardAdapterBinding {
  std::string id;
  std::string version;
  std::string sha256;
};

struct DomainReferenceValidatorBinding {
  std::string id;
  std::string version;
  std::string sha256;
};

struct DomainStandardProfileDocument {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string id;
  std::string label;
  DomainStandardBinding standard;
  DomainStandardAdapterBinding adapter;
  std::string direction;
  std::vector<std::string> supported_constructs;
  std::vector<std::string> unsupported_constructs;
  std::string unknown_construct_policy;
  std::string canonicalization;
  std::string identity_mapping;
  std::string semantic_loss_policy;
  std::string round_trip_class;
  std::optional<DomainReferenceValidatorBinding> reference_validator;
  std::vector<std::string> conformance_resources;
};

struct DomainQualificationCase {
  std::string id;
  std::string runner;
  std::string target;
  std::vector<std::string> resources;
  std::vector<std::string> requirements;
  std::map<std::string, json::Value> configuration;
  std::map<std::string, json::Value> expected;
};

struct DomainQualificationDocument {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string id;
  std::string label;
  std::string intended_use;
  bool required_for_release = false;
  std::vector<DomainQualificationCase> cases;
};

using StandardsById = std::map<std::string, DomainPackStandard, std::less<>>;
using StandardProfilesById = std::map<std::string, DomainStandardProfileDocument, std::less<>>;

// ---- checks -------------------------------------------------------------------------------

// "{label} cannot be empty" when the value is blank after trimming Unicode white space.
Result<void> require_nonempty(std::string_view label, std::string_view value);
// Each value in order: not blank, then not a byte-for-byte repeat ("{label} `{}` is duplicated").
Result<void> validate_unique_nonempty(std::string_view label,
                                      const std::vector<std::string>& values);

// parse_document, the reader of one document, stands with the records' JSON form in
// documents_json.hpp.

Result<ContractContributions> validate_contract(const DomainContractDocument& contract, bool v2);
Result<void> validate_workflow(const DomainWorkflowDocument& workflow, bool v2,
                               const IdSet& requested_capabilities, const IdSet& entity_references);
// Refuses a cycle of success (`needs`) and failure (`onFailure`) transitions together; expects
// every transition to name another step of the workflow.
Result<void> validate_workflow_transition_graph(const DomainWorkflowDocument& workflow);
Result<void> validate_ai_policy(const DomainAiPolicyDocument& policy, bool v2,
                                const IdSet& requested_capabilities, const IdSet& workflow_ids);
Result<void> validate_migration(const DomainMigrationDocument& migration, bool v2,
                                std::string_view pack_version);
Result<void> validate_data_profile(const DomainDataProfileDocument& profile,
                                   const IdSet& standard_ids, const IdSet& entity_references,
                                   const IdSet& field_references);
// The number of surfaces.
Result<std::uint64_t> validate_experience(const DomainExperienceDocument& experience,
                                          const IdSet& governance_role_ids,
                                          const IdSet& template_ids);
Result<void> validate_standard_profile(const DomainStandardProfileDocument& profile,
                                       const StandardsById& standards, const IdSet& resource_ids);

// What a qualification case may aim at, as the earlier kinds left it.
struct QualificationTargets {
  const IdSet& known_targets;
  const IdSet& resource_ids;
  const IdSet& decision_package_ids;
  const IdSet& schema_resource_ids;
  const StandardProfilesById& standard_profiles;
};
// The number of cases.
Result<std::uint64_t> validate_qualification(const DomainQualificationDocument& suite,
                                             const QualificationTargets& targets);

// Every document of a manifest that has passed DomainPackManifest::validate, found in `files`
// by its path as written, parsed, and checked kind by kind; the first failure is returned.
Result<DomainPackDocumentSummary> validate_documents(const DomainPackManifest& manifest,
                                                     const ArtifactFiles& files);

// The paths of the artifacts that validate_documents reads, as the manifest writes them: every
// document it parses. The other artifacts (modules, templates, conformance models, resources
// other than standard profiles) need only match their digests.
std::set<std::string, std::less<>> document_paths(const DomainPackManifest& manifest);

}  // namespace vexo::domain_pack::documents
