/*
 * Maps each Solution document struct to JSON at compile time, through one Record specialization
 * per struct that ties key names to member pointers. parse_document hands the type to
 * json::read_document, which yields a filled struct or an error that gets wrapped with the
 * document's kind and path. Records that are nested inside others stand before the records that
 * hold them. Default values are not written here: they come from the member initialisers in
 * documents.hpp, so a changed initialiser there changes what an absent key means. Rules that span
 * fields or documents belong to the validate functions, not to this mapping.
 */
#pragma once

// The JSON form of the Solution documents: keys, declared order, presence and defaults, from
// which their readers (object and positional forms, with the reader's texts) derive.

#include <fmt/format.h>

#include <string_view>
#include <tuple>

#include "vexo/domain_pack_core/documents.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::json {

// Expands to an explicit specialization of Record, with the struct's name stringized into the
// expectation: DomainFieldMapping gives "struct DomainFieldMapping", so renaming a struct also
// changes that text. The alias T is what lets the entries say &T::id without repeating the type.
// The macro is variadic because the entries are separated by commas, and a tuple holds them
// because their types differ. It ends without a semicolon, which each use supplies.
#define VEXO_DOCUMENT_RECORD(Type, ...)                              \
  template <>                                                        \
  struct Record<domain_pack::documents::Type> {                      \
    using T = domain_pack::documents::Type;                          \
    static constexpr std::string_view expectation = "struct " #Type; \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);     \
  }

// The helper required(...) and the key "required" are unrelated: the first demands a key, the
// second is an ordinary bool that is false when absent. An absent cardinality takes
// default_cardinality().
VEXO_DOCUMENT_RECORD(DomainFieldContract, required("id", &T::id), required("type", &T::type),
                     defaulted("required", &T::required),
                     optional("semanticType", &T::semantic_type), defaulted("aliases", &T::aliases),
                     optional("unit", &T::unit), defaulted("cardinality", &T::cardinality),
                     defaulted("nullable", &T::nullable), defaulted("missingness", &T::missingness),
                     optional("timeRole", &T::time_role),
                     optional("qualityField", &T::quality_field),
                     optional("terminology", &T::terminology), defaulted("privacy", &T::privacy),
                     defaulted("purposes", &T::purposes),
                     defaulted("referenceConditions", &T::reference_conditions),
                     optional("crs", &T::crs), optional("datum", &T::datum));

// Cardinality must be written here, unlike in DomainFieldContract and DomainArtifactReference,
// where it has a default. The struct has no initialiser for it, so making it defaulted would give
// an empty string.
VEXO_DOCUMENT_RECORD(DomainEntityRelationship, required("id", &T::id),
                     required("fromField", &T::from_field), required("toEntity", &T::to_entity),
                     required("toField", &T::to_field), required("cardinality", &T::cardinality),
                     defaulted("required", &T::required));

// An entity without "fields" or "relationships" still reads, with empty lists; whether that is
// acceptable is not decided at this stage.
VEXO_DOCUMENT_RECORD(DomainEntityContract, required("id", &T::id), required("label", &T::label),
                     required("key", &T::key), defaulted("fields", &T::fields),
                     defaulted("relationships", &T::relationships));

// recordRequirements may be left out, which leaves the member empty, but null_refused() makes an
// explicit null an error instead of another way to say absent. The schemaVersion key must be
// present, so the struct's initial 0 never stands in for a missing version.
VEXO_DOCUMENT_RECORD(DomainContractDocument, required("schemaVersion", &T::schema_version),
                     required("kind", &T::kind), required("id", &T::id),
                     required("label", &T::label), defaulted("entities", &T::entities),
                     defaulted("standardProfiles", &T::standard_profiles),
                     defaulted("schemaRefs", &T::schema_refs),
                     optional("recordRequirements", &T::record_requirements).null_refused());

// Both durations are plain integers that start at 0, so after reading, an absent timeoutMs cannot
// be told from a written 0.
VEXO_DOCUMENT_RECORD(DomainWorkflowExecutorBinding, required("executorId", &T::executor_id),
                     required("capability", &T::capability), defaulted("timeoutMs", &T::timeout_ms),
                     defaulted("retryBackoffMs", &T::retry_backoff_ms),
                     optional("compensationExecutorId", &T::compensation_executor_id));

VEXO_DOCUMENT_RECORD(DomainArtifactReference, required("name", &T::name),
                     required("schema", &T::schema), defaulted("cardinality", &T::cardinality),
                     defaulted("required", &T::required));

// The configuration member is a bare json::Value, not a std::optional, so null itself marks
// absence: a missing key and a written null end up the same. Note that idempotent starts as true,
// so a step that must not be repeated has to say false, while maxRetries starts at 0.
VEXO_DOCUMENT_RECORD(DomainWorkflowStep, required("id", &T::id), required("label", &T::label),
                     required("kind", &T::kind), defaulted("needs", &T::needs),
                     optional("capability", &T::capability), optional("executor", &T::executor),
                     optional("configuration", &T::configuration), defaulted("inputs", &T::inputs),
                     defaulted("outputs", &T::outputs), defaulted("actorRoles", &T::actor_roles),
                     optional("approvalPolicy", &T::approval_policy),
                     defaulted("idempotent", &T::idempotent),
                     defaulted("maxRetries", &T::max_retries),
                     optional("onFailure", &T::on_failure),
                     defaulted("reasonRequired", &T::reason_required),
                     defaulted("evidenceRequired", &T::evidence_required));

// An absent operatingPosture takes default_operating_posture(), the same function that
// DomainGovernanceDocument uses, so changing it affects both kinds.
VEXO_DOCUMENT_RECORD(DomainWorkflowDocument, required("schemaVersion", &T::schema_version),
                     required("kind", &T::kind), required("id", &T::id),
                     required("label", &T::label), defaulted("inputContracts", &T::input_contracts),
                     defaulted("steps", &T::steps), defaulted("roles", &T::roles),
                     defaulted("operatingPosture", &T::operating_posture));

// The flags do not share one default: a policy that names none of them reads with evidenceRequired
// and citationsRequired false but humanReviewRequired true. Turning human review off therefore
// takes an explicit false.
VEXO_DOCUMENT_RECORD(DomainAiPolicyDocument, required("schemaVersion", &T::schema_version),
                     required("kind", &T::kind), required("id", &T::id),
                     required("label", &T::label), defaulted("allowedTools", &T::allowed_tools),
                     defaulted("prohibitedActions", &T::prohibited_actions),
                     defaulted("evidenceRequired", &T::evidence_required),
                     defaulted("citationsRequired", &T::citations_required),
                     defaulted("approvalRequiredFor", &T::approval_required_for),
                     optional("intendedUse", &T::intended_use),
                     defaulted("allowedDataClasses", &T::allowed_data_classes),
                     defaulted("prohibitedDataClasses", &T::prohibited_data_classes),
                     defaulted("humanReviewRequired", &T::human_review_required),
                     defaulted("failClosedOn", &T::fail_closed_on));

// The parameters land in a std::map, so they iterate by key and not in document order: "b" then
// "a" in the text comes back as a, b.
VEXO_DOCUMENT_RECORD(DomainMigrationOperation, required("kind", &T::kind),
                     defaulted("parameters", &T::parameters));

// Both versions are read as plain strings; nothing here parses or compares them.
VEXO_DOCUMENT_RECORD(DomainMigrationDocument, required("schemaVersion", &T::schema_version),
                     required("kind", &T::kind), required("id", &T::id),
                     required("fromVersion", &T::from_version),
                     required("toVersion", &T::to_version),
                     defaulted("requiresReview", &T::requires_review),
                     defaulted("operations", &T::operations));

VEXO_DOCUMENT_RECORD(DomainFieldMapping, required("source", &T::source),
                     required("target", &T::target), defaulted("transform", &T::transform),
                     defaulted("required", &T::required), defaulted("parameters", &T::parameters));

// Every flag is defaulted to false, so an empty object reads as a policy that demands nothing.
VEXO_DOCUMENT_RECORD(DomainProvenancePolicy, defaulted("sourceIdRequired", &T::source_id_required),
                     defaulted("eventTimeRequired", &T::event_time_required),
                     defaulted("recordedTimeRequired", &T::recorded_time_required),
                     defaulted("revisionRequired", &T::revision_required),
                     defaulted("qualityRequired", &T::quality_required),
                     defaulted("rawDigestRequired", &T::raw_digest_required));

// Leaving out provenance equals writing an empty object: all its flags are false. In contrast,
// freshnessSeconds is a std::optional, so an absent limit stays distinct from a written 0.
VEXO_DOCUMENT_RECORD(DomainDataProfileDocument, required("schemaVersion", &T::schema_version),
                     required("kind", &T::kind), required("id", &T::id),
                     required("label", &T::label), required("standard", &T::standard),
                     required("contract", &T::contract), required("direction", &T::direction),
                     defaulted("connectorKinds", &T::connector_kinds),
                     defaulted("mappings", &T::mappings), defaulted("provenance", &T::provenance),
                     optional("freshnessSeconds", &T::freshness_seconds),
                     defaulted("qualityFields", &T::quality_fields),
                     defaulted("writeback", &T::writeback),
                     defaulted("referenceConditions", &T::reference_conditions));

// Entry order matters as well as the keys: in the positional form the first value is the id and
// the second the label, so swapping the entries would swap their meaning.
VEXO_DOCUMENT_RECORD(DomainGovernanceRole, required("id", &T::id), required("label", &T::label));

// An absent quorum reads as 1, from the struct's initialiser, not as 0.
VEXO_DOCUMENT_RECORD(DomainApprovalPolicy, required("id", &T::id),
                     required("workflow", &T::workflow), defaulted("steps", &T::steps),
                     defaulted("eligibleRoles", &T::eligible_roles),
                     defaulted("quorum", &T::quorum),
                     defaulted("separationOfDuties", &T::separation_of_duties),
                     defaulted("reasonRequired", &T::reason_required),
                     defaulted("signatureRequired", &T::signature_required));

// The evidence and signature flags here are separate from those of a step or an approval policy;
// reading one never sets another.
VEXO_DOCUMENT_RECORD(DomainGovernanceDocument, required("schemaVersion", &T::schema_version),
                     required("kind", &T::kind), required("id", &T::id),
                     required("label", &T::label), defaulted("roles", &T::roles),
                     defaulted("approvals", &T::approvals),
                     defaulted("operatingPosture", &T::operating_posture),
                     defaulted("humanOverride", &T::human_override),
                     defaulted("overrideReasonRequired", &T::override_reason_required),
                     defaulted("rollbackRequired", &T::rollback_required),
                     defaulted("deterministicReplayRequired", &T::deterministic_replay_required),
                     defaulted("evidenceRequired", &T::evidence_required),
                     defaulted("signatureRequired", &T::signature_required),
                     defaulted("redactDataClasses", &T::redact_data_classes));

// The key is "template" but the member is template_id, since template is a C++ keyword. As in a
// workflow step, a null configuration means absent.
VEXO_DOCUMENT_RECORD(DomainExperienceSurface, required("id", &T::id), required("kind", &T::kind),
                     defaulted("roles", &T::roles), optional("template", &T::template_id),
                     defaulted("required", &T::required),
                     optional("configuration", &T::configuration));

// The homeSurface value is read as a bare string, so reading does not check that it names one of
// the surfaces.
VEXO_DOCUMENT_RECORD(DomainExperienceDocument, required("schemaVersion", &T::schema_version),
                     required("kind", &T::kind), required("id", &T::id),
                     required("label", &T::label), defaulted("roles", &T::roles),
                     optional("homeSurface", &T::home_surface),
                     defaulted("surfaces", &T::surfaces));

VEXO_DOCUMENT_RECORD(DomainStandardBinding, required("id", &T::id),
                     required("version", &T::version), optional("profile", &T::profile));

VEXO_DOCUMENT_RECORD(DomainStandardAdapterBinding, required("id", &T::id),
                     required("version", &T::version), required("sha256", &T::sha256));

// Has the same keys as the adapter binding but stays its own type, so its expectation text names
// the right struct. The digest is read as any string; its form is not checked here.
VEXO_DOCUMENT_RECORD(DomainReferenceValidatorBinding, required("id", &T::id),
                     required("version", &T::version), required("sha256", &T::sha256));

// Unlike the lists of the other documents, supportedConstructs and conformanceResources must be
// present, so a profile has to state them even when it has nothing to list. Only
// unsupportedConstructs may be left out, which reads as an empty list.
VEXO_DOCUMENT_RECORD(DomainStandardProfileDocument, required("schemaVersion", &T::schema_version),
                     required("kind", &T::kind), required("id", &T::id),
                     required("label", &T::label), required("standard", &T::standard),
                     required("adapter", &T::adapter), required("direction", &T::direction),
                     required("supportedConstructs", &T::supported_constructs),
                     defaulted("unsupportedConstructs", &T::unsupported_constructs),
                     required("unknownConstructPolicy", &T::unknown_construct_policy),
                     required("canonicalization", &T::canonicalization),
                     required("identityMapping", &T::identity_mapping),
                     required("semanticLossPolicy", &T::semantic_loss_policy),
                     required("roundTripClass", &T::round_trip_class),
                     optional("referenceValidator", &T::reference_validator),
                     required("conformanceResources", &T::conformance_resources));

// Here configuration is a map and not a free json::Value as in a step or surface, so an absent key
// gives an empty map rather than null.
VEXO_DOCUMENT_RECORD(DomainQualificationCase, required("id", &T::id),
                     required("runner", &T::runner), required("target", &T::target),
                     defaulted("resources", &T::resources),
                     defaulted("requirements", &T::requirements),
                     defaulted("configuration", &T::configuration),
                     defaulted("expected", &T::expected));

// The intendedUse key is mandatory here, though optional in an AI policy. An absent
// requiredForRelease reads as false.
VEXO_DOCUMENT_RECORD(DomainQualificationDocument, required("schemaVersion", &T::schema_version),
                     required("kind", &T::kind), required("id", &T::id),
                     required("label", &T::label), required("intendedUse", &T::intended_use),
                     defaulted("requiredForRelease", &T::required_for_release),
                     defaulted("cases", &T::cases));

#undef VEXO_DOCUMENT_RECORD

}  // namespace vexo::json

namespace vexo::domain_pack::documents {

// One document of record type T: the whole bytes one value (127 levels of nesting at most),
// then only JSON white space. Failures read
// "invalid Domain Pack {kind word} document `{path}`: {reader text with its position}".
template <class T>
Result<T> parse_document(std::string_view kind_word, std::string_view path,
                         std::string_view bytes) {
  // T selects the specialization above, so this step settles the JSON syntax and the record's
  // shape only. A parsed document still has to go through its validate function.
  auto document = json::read_document<T>(bytes, {.null_name = json::NullName::Null});
  if (!document) {
    // With kind word "workflow" and path "flows/a.json" the text starts "invalid Domain Pack
    // workflow document `flows/a.json`: ", and the reader's own text follows. The path tells the
    // caller which of many documents failed.
    return fail(fmt::format("invalid Domain Pack {} document `{}`: {}", kind_word, path,
                            document.error().text()));
  }
  // Dereferencing gives an lvalue, so without std::move the whole record, with its strings and
  // vectors, would be copied into the result.
  return std::move(*document);
}

}  // namespace vexo::domain_pack::documents
