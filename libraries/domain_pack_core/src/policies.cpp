// AI policies, migrations and data profiles: documents checked on their own against ids that
// earlier kinds and the manifest left.
#include <fmt/format.h>

#include <set>

#include "documents_context.hpp"

namespace vexo::domain_pack::documents {
namespace {

constexpr std::string_view kWorkflowToolPrefix = "workflow:";

constexpr std::array<std::string_view, 6> kCommonOperations = {
    "map-field",     "set-default",    "rename-field",
    "rename-symbol", "require-review", "replace-template"};
// Kept apart from the common operations so that validate_migration can tell a v2 operation in a v1
// document from an operation that no version has.
constexpr std::array<std::string_view, 5> kV2Operations = {
    "update-standard", "update-resource", "map-terminology", "update-decision-package",
    "require-requalification"};

constexpr std::array<std::string_view, 3> kDirections = {"ingress", "egress", "bidirectional"};
constexpr std::array<std::string_view, 3> kWritebackPostures = {"forbidden", "allowed",
                                                                "approval-required"};
constexpr std::array<std::string_view, 5> kTransforms = {"identity", "enum-map", "unit-convert",
                                                         "crs-transform", "timestamp-normalize"};

// A tool is either a workflow or a capability, and the prefix decides which. `workflow:intake` is
// looked up as `intake` among the workflow ids and never among the capabilities, while `intake`
// alone must be a capability the manifest requests.
Result<void> validate_allowed_tools(const DomainAiPolicyDocument& p,
                                    const IdSet& requested_capabilities,
                                    const IdSet& workflow_ids) {
  std::set<std::string_view> seen;
  for (const auto& tool : p.allowed_tools) {
    if (!seen.insert(tool).second) {
      return fail(fmt::format("AI policy `{}` repeats allowed tool `{}`", p.id, tool));
    }
    if (std::string_view(tool).starts_with(kWorkflowToolPrefix)) {
      auto workflow = std::string_view(tool).substr(kWorkflowToolPrefix.size());
      if (!workflow_ids.contains(workflow)) {
        return fail(fmt::format("AI policy `{}` references unknown workflow `{}`", p.id, workflow));
      }
    } else if (!requested_capabilities.contains(tool)) {
      return fail(fmt::format("AI policy `{}` allows unrequested capability `{}`", p.id, tool));
    }
  }
  return {};
}

// Accepts repeated values and an empty list, and stops at the first value that require_nonempty
// refuses.
Result<void> require_each_nonempty(std::string_view label, const std::vector<std::string>& values) {
  for (const auto& value : values) {
    if (auto ok = require_nonempty(label, value); !ok) return ok;
  }
  return {};
}

}  // namespace

// Checks the parts that both versions share first and leaves the version rule to the end, so a
// faulty list is reported as such even when a v1 document should not have it.
Result<void> validate_ai_policy(const DomainAiPolicyDocument& policy, bool v2,
                                const IdSet& requested_capabilities, const IdSet& workflow_ids) {
  const auto& p = policy;
  if (auto ok = validate_id("AI policy id", p.id); !ok) return ok;
  if (auto ok = require_nonempty("AI policy label", p.label); !ok) return ok;
  if (auto ok = validate_allowed_tools(p, requested_capabilities, workflow_ids); !ok) return ok;
  if (auto ok = require_each_nonempty("prohibited AI action", p.prohibited_actions); !ok) {
    return ok;
  }
  if (auto ok = require_each_nonempty("approval-required AI action", p.approval_required_for);
      !ok) {
    return ok;
  }
  if (auto ok =
          validate_unique_nonempty_lists({{"allowed AI data class", &p.allowed_data_classes},
                                          {"prohibited AI data class", &p.prohibited_data_classes},
                                          {"AI fail-closed condition", &p.fail_closed_on}});
      !ok) {
    return ok;
  }
  // The two lists must be disjoint. The lists were checked for repeats one by one above, which
  // does not show a class that stands in both.
  const std::set<std::string_view> prohibited(p.prohibited_data_classes.begin(),
                                              p.prohibited_data_classes.end());
  for (const auto& allowed : p.allowed_data_classes) {
    if (prohibited.contains(allowed)) {
      return fail(fmt::format("AI policy `{}` both allows and prohibits a data class", p.id));
    }
  }
  // A missing intended use becomes an empty string, so it fails the same way as one that is
  // present but empty.
  if (v2) return require_nonempty("AI intended use", p.intended_use.value_or(""));
  // A v1 document may not carry the v2 members at all, and it must leave human_review_required
  // true: a v1 policy that sets it to false is refused with the same message.
  if (p.intended_use || !p.allowed_data_classes.empty() || !p.prohibited_data_classes.empty() ||
      !p.fail_closed_on.empty() || !p.human_review_required) {
    return fail(fmt::format("AI policy `{}` uses v2 semantics in a v1 document", p.id));
  }
  return {};
}

// The target must be exactly the pack's version and the source must differ from it. For a pack at
// version B, a migration from A to B passes, while A to C and B to B are refused.
Result<void> validate_migration(const DomainMigrationDocument& migration, bool v2,
                                std::string_view pack_version) {
  const auto& m = migration;
  if (auto ok = validate_id("migration id", m.id); !ok) return ok;
  if (auto ok = validate_version(m.from_version); !ok) return ok;
  if (auto ok = validate_version(m.to_version); !ok) return ok;
  // Equality only: a migration may lead "down" to the pack's version.
  if (m.to_version != pack_version || m.from_version == m.to_version) {
    return fail(fmt::format("migration `{}` must advance a prior version to pack version `{}`",
                            m.id, pack_version));
  }
  if (m.operations.empty()) {
    return fail(fmt::format("migration `{}` requires at least one operation", m.id));
  }
  for (const auto& operation : m.operations) {
    // The kind is looked up before its version is judged, so an unknown operation is reported as
    // unsupported. A v2 operation in a v1 document reaches its own message further down, provided
    // that it has parameters.
    const bool v2_only = one_of(kV2Operations, operation.kind);
    if (!v2_only && !one_of(kCommonOperations, operation.kind)) {
      return fail(
          fmt::format("migration `{}` has unsupported operation `{}`", m.id, operation.kind));
    }
    if (operation.parameters.empty()) {
      return fail(
          fmt::format("migration `{}` operation `{}` requires parameters", m.id, operation.kind));
    }
    if (!v2 && v2_only) {
      return fail(fmt::format("migration `{}` uses v2 operation `{}` in a v1 document", m.id,
                              operation.kind));
    }
  }
  return {};
}

// The id sets must be complete before this call: standards from the manifest, entities and fields
// from the contracts. Nothing is recorded here, so the order in which profiles are checked does
// not matter.
Result<void> validate_data_profile(const DomainDataProfileDocument& profile,
                                   const IdSet& standard_ids, const IdSet& entity_references,
                                   const IdSet& field_references) {
  const auto& p = profile;
  if (auto ok = validate_id("data profile id", p.id); !ok) return ok;
  if (auto ok = require_nonempty("data profile label", p.label); !ok) return ok;
  if (!standard_ids.contains(p.standard)) {
    return fail(
        fmt::format("data profile `{}` references unknown standard `{}`", p.id, p.standard));
  }
  if (!entity_references.contains(p.contract)) {
    return fail(
        fmt::format("data profile `{}` references unknown contract entity `{}`", p.id, p.contract));
  }
  if (!one_of(kDirections, p.direction)) {
    return fail(fmt::format("data profile `{}` has invalid direction `{}`", p.id, p.direction));
  }
  if (!one_of(kWritebackPostures, p.writeback)) {
    return fail(
        fmt::format("data profile `{}` has invalid writeback posture `{}`", p.id, p.writeback));
  }
  // An ingress profile must keep the value that default_writeback() gives. The other two
  // directions may carry any of the three postures.
  if (p.direction == "ingress" && p.writeback != default_writeback()) {
    return fail(fmt::format("ingress-only data profile `{}` cannot allow writeback", p.id));
  }
  if (auto ok = validate_unique_nonempty_lists(
          {{"connector kind", &p.connector_kinds}, {"quality field", &p.quality_fields}});
      !ok) {
    return ok;
  }
  // Holds the targets already mapped, as a field may be filled by one mapping only. The same
  // source may still feed several targets, and a profile without mappings passes.
  std::set<std::string_view> targets;
  for (const auto& mapping : p.mappings) {
    if (auto ok = require_nonempty("mapping source", mapping.source); !ok) return ok;
    if (auto ok = validate_id("mapping target", mapping.target); !ok) return ok;
    // Field references are keyed by contract and field together, so contract `c` with target `t`
    // is looked up as `c/t`; the same field name under another contract does not count. The insert
    // runs only for a known field, and both failures share one message.
    if (!field_references.contains(fmt::format("{}/{}", p.contract, mapping.target)) ||
        !targets.insert(mapping.target).second) {
      return fail(fmt::format("data profile `{}` has unknown or duplicate mapping target `{}`",
                              p.id, mapping.target));
    }
    if (!one_of(kTransforms, mapping.transform)) {
      return fail(fmt::format("data profile `{}` mapping `{}` has unsupported transform `{}`", p.id,
                              mapping.target, mapping.transform));
    }
  }
  return {};
}

}  // namespace vexo::domain_pack::documents
