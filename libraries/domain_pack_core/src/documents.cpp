/*
 * Checks the documents a manifest names, kind by kind, and returns a summary of counts.
 * validate_documents drives the run through one shared Context, in which each stage leaves the ids
 * that later stages look up. The order therefore matters: contracts supply entity references to
 * workflows, workflows supply ids to AI policies, and standard ids must be present before data
 * profiles are read. The first failure ends the run, and the partly filled Context is dropped with
 * it. Small helpers for defaults, non-empty texts and document paths complete the code.
 */
#include "vexo/domain_pack_core/documents.hpp"

#include <fmt/format.h>

#include <set>

#include "documents_context.hpp"
#include "vexo/foundation/text.hpp"

namespace vexo::domain_pack::documents {
namespace {

// The kinds that exist in two generations, each of which must match the pack's own.
struct Generations {
  // The noun put into error messages; it plays no part in matching.
  std::string_view word;
  std::string_view v1_kind;
  std::string_view v2_kind;
};
constexpr Generations kContractGenerations{"contract", "vexo.domain-contract.v1",
                                           "vexo.domain-contract.v2"};
constexpr Generations kWorkflowGenerations{"workflow", "vexo.domain-workflow.v1",
                                           "vexo.domain-workflow.v2"};
constexpr Generations kAiPolicyGenerations{"AI policy", "vexo.domain-ai-policy.v1",
                                           "vexo.domain-ai-policy.v2"};
constexpr Generations kMigrationGenerations{"migration", "vexo.domain-migration.v1",
                                            "vexo.domain-migration.v2"};

constexpr std::string_view kDataProfileKind = "vexo.domain-data-profile.v1";
constexpr std::string_view kAdmissionMarkerMismatch =
    "native record requirements must match the signed Solution admission marker";

// Whether the document is of the second generation, once its pair and generation pass.
template <class Document>
Result<bool> check_generation(const Context& context, const Generations& generations,
                              const Document& document) {
  // Number and kind must agree: schema 2 with a v1 kind sets neither flag and is refused as an
  // unsupported pair. Both flags can't be true, so after that check `v2` alone tells the
  // generation.
  bool v2 = document.schema_version == 2 && document.kind == generations.v2_kind;
  bool v1 = document.schema_version == 1 && document.kind == generations.v1_kind;
  if (!v1 && !v2) {
    return fail(
        fmt::format("{} `{}` has an unsupported schema/kind pair", generations.word, document.id));
  }
  // `context.v2` comes from the manifest's schema version, so a v1 document in a v2 pack is
  // refused even though it is well formed, and the reverse too.
  if (v2 != context.v2) {
    return fail(fmt::format("{} `{}` must use the same v1/v2 generation as its Domain Pack",
                            generations.word, document.id));
  }
  return v2;
}

Result<void> require_identity(std::string_view kind_word, std::string_view document_id,
                              std::string_view entry_id) {
  if (document_id == entry_id) return {};
  return fail(fmt::format("{} document id `{}` does not match manifest id `{}`", kind_word,
                          document_id, entry_id));
}

// Validates one contract and publishes its references. The Context is changed only after all
// checks have passed, so nothing from a refused contract is recorded.
Result<void> check_contract(Context& context, const DomainPackNamedArtifact& entry) {
  // Looks the bytes up directly and not through read_named, because the size bound has to be
  // applied between finding the file and parsing it.
  const Bytes* bytes = find_artifact(context, entry.path);
  if (bytes == nullptr) return fail(fmt::format("missing contract artifact `{}`", entry.path));
  const auto& admission = context.manifest.record_admission;
  // True only for the one contract id that the manifest's admission marker names; without a marker
  // it is false for every contract.
  const bool admission_contract = admission && admission->contract_id == entry.id;
  // Refused by size before any parsing, so an oversized file is never read as JSON.
  if (admission_contract && bytes->size() > kNativeRecordMaxBytes) {
    return fail("native record contract byte bound");
  }
  auto contract = parse_document<DomainContractDocument>("contract", entry.path, as_text(*bytes));
  if (!contract) return std::unexpected(contract.error());
  if (auto ok = require_identity("contract", contract->id, entry.id); !ok) return ok;
  // Refuses a mismatch in either direction. If the marker names `a`, then `a` without requirements
  // fails, and so does another contract `b` that has them.
  if (contract->record_requirements.has_value() != admission_contract) {
    return fail(std::string(kAdmissionMarkerMismatch));
  }
  auto v2 = check_generation(context, kContractGenerations, *contract);
  if (!v2) return std::unexpected(v2.error());
  if (contract->record_requirements) {
    if (!*v2) return fail("native record requirements require a v2 contract");
    if (auto ok = contract->record_requirements->validate(); !ok) return ok;
  }
  auto contributions = validate_contract(*contract, *v2);
  if (!contributions) return std::unexpected(contributions.error());
  context.summary.entities += contributions->entity_references.size();
  context.summary.fields += contributions->field_references.size();
  // The strings are moved into the sets, so `contributions` must not be read for its texts after
  // these loops.
  for (auto& reference : contributions->entity_references) {
    context.entity_references.insert(std::move(reference));
  }
  for (auto& reference : contributions->field_references) {
    context.field_references.insert(std::move(reference));
  }
  context.known_targets.insert(contract->id);
  return {};
}

// Needs the entity references of all contracts, so it must run after the last contract. It leaves
// the step ids and approval policies that the governance stage works from.
Result<void> check_workflow(Context& context, const DomainPackNamedArtifact& entry) {
  auto workflow = read_named<DomainWorkflowDocument>(context, "workflow", entry.path);
  if (!workflow) return std::unexpected(workflow.error());
  // The lookup in `workflow_ids` catches a second manifest entry with the same id, which a
  // comparison with its own entry would not reveal.
  if (workflow->id != entry.id || context.workflow_ids.contains(workflow->id)) {
    return fail(
        fmt::format("workflow document id `{}` is duplicated or does not match manifest id `{}`",
                    workflow->id, entry.id));
  }
  auto v2 = check_generation(context, kWorkflowGenerations, *workflow);
  if (!v2) return std::unexpected(v2.error());
  if (auto ok = validate_workflow(*workflow, *v2, context.requested_capabilities,
                                  context.entity_references);
      !ok) {
    return ok;
  }
  context.workflow_ids.insert(workflow->id);
  context.known_targets.insert(workflow->id);
  // The subscript creates the entry at once, so a workflow id is present in both maps whatever its
  // steps are. References into a std::map stay valid while other keys are added.
  auto& steps = context.workflow_steps[workflow->id];
  auto& policies = context.step_approval_policies[workflow->id];
  for (const auto& step : workflow->steps) {
    steps.insert(step.id);
    // The stored value is optional, so a step with no policy can still have an entry, distinct
    // from a step that is unknown.
    policies.emplace(step.id, step.approval_policy);
  }
  context.summary.workflow_steps += workflow->steps.size();
  return {};
}

// The policy is checked against `workflow_ids`, so all workflows must have been read by now.
Result<void> check_ai_policy(Context& context, const DomainPackNamedArtifact& entry) {
  auto policy = read_named<DomainAiPolicyDocument>(context, "AI policy", entry.path);
  if (!policy) return std::unexpected(policy.error());
  if (auto ok = require_identity("AI policy", policy->id, entry.id); !ok) return ok;
  auto v2 = check_generation(context, kAiPolicyGenerations, *policy);
  if (!v2) return std::unexpected(v2.error());
  if (auto ok =
          validate_ai_policy(*policy, *v2, context.requested_capabilities, context.workflow_ids);
      !ok) {
    return ok;
  }
  context.known_targets.insert(policy->id);
  return {};
}

// `from_versions` is shared by all migrations of one run, which is how two documents with the same
// source version are found.
Result<void> check_migration(Context& context, const DomainPackMigrationArtifact& entry,
                             IdSet& from_versions) {
  auto migration = read_named<DomainMigrationDocument>(context, "migration", entry.path);
  if (!migration) return std::unexpected(migration.error());
  // The insert stands last, so a version is recorded only when id and versions match the manifest.
  // Two migrations that both start from `1.2.0` fail at the second one, whatever their target
  // versions are.
  if (migration->id != entry.id || migration->from_version != entry.from_version ||
      migration->to_version != entry.to_version ||
      !from_versions.insert(migration->from_version).second) {
    return fail(fmt::format(
        "migration document `{}` conflicts with its manifest identity or repeats a source version",
        migration->id));
  }
  auto v2 = check_generation(context, kMigrationGenerations, *migration);
  if (!v2) return std::unexpected(v2.error());
  if (auto ok = validate_migration(*migration, *v2, context.manifest.version); !ok) return ok;
  context.known_targets.insert(migration->id);
  return {};
}

Result<void> check_data_profile(Context& context, const DomainPackNamedArtifact& entry) {
  auto profile = read_named<DomainDataProfileDocument>(context, "data profile", entry.path);
  if (!profile) return std::unexpected(profile.error());
  if (auto ok = require_identity("data profile", profile->id, entry.id); !ok) return ok;
  // Data profiles have a single generation, so the pack's own generation is not consulted: a v2
  // pack also carries schema 1 profiles.
  if (profile->schema_version != 1 || profile->kind != kDataProfileKind) {
    return fail(
        fmt::format("data profile `{}` must use {} schema 1", profile->id, kDataProfileKind));
  }
  if (auto ok = validate_data_profile(*profile, context.standard_ids, context.entity_references,
                                      context.field_references);
      !ok) {
    return ok;
  }
  context.known_targets.insert(profile->id);
  return {};
}

// Role and template ids must be complete before this runs. The validator returns the number of
// surfaces, which is added to a total over all experiences.
Result<void> check_experience(Context& context, const DomainPackNamedArtifact& entry) {
  auto experience = read_named<DomainExperienceDocument>(context, "experience", entry.path);
  if (!experience) return std::unexpected(experience.error());
  if (auto ok = require_identity("experience", experience->id, entry.id); !ok) return ok;
  auto surfaces =
      validate_experience(*experience, context.governance_role_ids, context.template_ids);
  if (!surfaces) return std::unexpected(surfaces.error());
  context.summary.experience_surfaces += *surfaces;
  context.known_targets.insert(experience->id);
  return {};
}

// Runs `check` on every entry of a manifest list, in list order.
template <class Entry, class Check>
Result<void> check_each(Context& context, const std::vector<Entry>& entries, Check&& check) {
  for (const auto& entry : entries) {
    // The first refused entry ends the list, and what earlier entries put into the Context stays
    // there.
    if (auto ok = check(context, entry); !ok) return ok;
  }
  return {};
}

// Each line relies on the ones before it, so reordering them would make valid references look
// unknown.
Result<void> check_documents_up_to_data_profiles(Context& context) {
  const auto& m = context.manifest;
  if (auto ok = check_each(context, m.contracts, check_contract); !ok) return ok;
  if (auto ok = check_each(context, m.workflows, check_workflow); !ok) return ok;
  if (auto ok = check_each(context, m.ai_policies, check_ai_policy); !ok) return ok;
  IdSet from_versions;
  // Wraps check_migration because check_each calls its check with a context and an entry only, and
  // the set of source versions has to be carried along.
  auto migration = [&](Context& c, const DomainPackMigrationArtifact& entry) {
    return check_migration(c, entry, from_versions);
  };
  if (auto ok = check_each(context, m.migrations, migration); !ok) return ok;
  // Standards are taken from the manifest itself, with no document to read. Their ids must be in
  // place before the data profiles on the next line are checked against them.
  for (const auto& standard : m.standards) context.standard_ids.insert(standard.id);
  return check_each(context, m.data_profiles, check_data_profile);
}

// Fills in the counts that follow from the manifest alone. Entities, fields, workflow steps and
// experience surfaces are left untouched, since the checks have already added them up.
void count_manifest_entries(const DomainPackManifest& m, DomainPackDocumentSummary& summary) {
  summary.contracts = m.contracts.size();
  summary.workflows = m.workflows.size();
  summary.ai_policies = m.ai_policies.size();
  summary.migrations = m.migrations.size();
  summary.conformance_models = m.conformance.size();
  // Adds up the expectations within the models, so two models with 3 and 2 give 5. It relies on
  // the total starting at zero.
  for (const auto& model : m.conformance) summary.conformance_expectations += model.expected.size();
  summary.data_profiles = m.data_profiles.size();
  summary.governance_documents = m.governance.size();
  summary.experiences = m.experiences.size();
  summary.qualifications = m.qualifications.size();
  summary.resources = m.resources.size();
  summary.standards = m.standards.size();
  summary.decision_packages = m.decision_packages.size();
}

}  // namespace

// uses_v2_semantics compares with this same text. If the two differed, a field holding the default
// would count as v2 and be refused in a v1 contract.
std::string default_cardinality() {
  return "one";
}
// Has to remain one of kOperatingPostures, whose texts are matched exactly.
std::string default_operating_posture() {
  return "advisory";
}
std::string default_writeback() {
  return "forbidden";
}
std::string default_mapping_transform() {
  return "identity";
}

Result<void> require_nonempty(std::string_view label, std::string_view value) {
  if (is_blank(value)) return fail(fmt::format("{} cannot be empty", label));
  return {};
}

// An empty list passes. Comparison is exact, so `A` and `a` are two values, whereas a second `A`
// is refused. The set holds views into `values` and lives only for this call.
Result<void> validate_unique_nonempty(std::string_view label,
                                      const std::vector<std::string>& values) {
  std::set<std::string_view> seen;
  for (const auto& value : values) {
    if (auto ok = require_nonempty(label, value); !ok) return ok;
    if (!seen.insert(value).second) return fail(fmt::format("{} `{}` is duplicated", label, value));
  }
  return {};
}

Result<DomainPackDocumentSummary> validate_documents(const DomainPackManifest& manifest,
                                                     const ArtifactFiles& files) {
  // Holds references to the manifest and the files, both of which the caller keeps alive for the
  // length of this call.
  Context context(manifest, files);
  context.requested_capabilities.insert(manifest.requested_capabilities.begin(),
                                        manifest.requested_capabilities.end());
  if (auto ok = check_documents_up_to_data_profiles(context); !ok) {
    return std::unexpected(ok.error());
  }
  // Comes after the workflows, whose approval policies it examines, and before the experiences,
  // which are checked against governance role ids.
  if (auto ok = check_governance(context); !ok) return std::unexpected(ok.error());
  for (const auto& entry : manifest.templates) context.template_ids.insert(entry.id);
  if (auto ok = check_each(context, manifest.experiences, check_experience); !ok) {
    return std::unexpected(ok.error());
  }
  // Conformance models and decision packages add their ids as targets straight from the manifest,
  // ahead of the standard profile and qualification stages.
  for (const auto& model : manifest.conformance) context.known_targets.insert(model.id);
  for (const auto& package : manifest.decision_packages) {
    context.known_targets.insert(package.id);
  }
  if (auto ok = check_standard_profiles(context); !ok) return std::unexpected(ok.error());
  if (auto ok = check_qualifications(context); !ok) return std::unexpected(ok.error());
  count_manifest_entries(manifest, context.summary);
  // Taken from the map of profiles that were read, so it counts distinct ids and not manifest
  // entries.
  context.summary.standard_profiles = context.standard_profiles.size();
  return context.summary;
}

// Collects paths without reading or checking any file. A path used by several entries appears
// once, because the result is a set.
std::set<std::string, std::less<>> document_paths(const DomainPackManifest& manifest) {
  std::set<std::string, std::less<>> paths;
  // These lists share one entry type, so pointers to them can be looped over without copying.
  // Migrations have their own entry type and need a separate loop.
  for (const auto* named :
       {&manifest.contracts, &manifest.workflows, &manifest.ai_policies, &manifest.data_profiles,
        &manifest.governance, &manifest.experiences, &manifest.qualifications}) {
    for (const auto& entry : *named) paths.insert(entry.path);
  }
  for (const auto& entry : manifest.migrations) paths.insert(entry.path);
  for (const auto& resource : manifest.resources) {
    // Among resources only standard profiles are parsed as documents, so the paths of other kinds
    // are left out.
    if (resource.kind == kStandardProfileResource) paths.insert(resource.path);
  }
  return paths;
}

}  // namespace vexo::domain_pack::documents
