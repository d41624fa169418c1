// Governance documents, the workflows held against them, and experiences, which serve the
// roles that governance declares.
#include <fmt/format.h>

#include <set>

#include "documents_context.hpp"

namespace vexo::domain_pack::documents {
namespace {

constexpr std::string_view kGovernanceKind = "vexo.domain-governance.v1";
constexpr std::string_view kExperienceKind = "vexo.domain-experience.v1";
constexpr std::uint32_t kQuorumMax = 100;

// The set holds views into g.roles, so it must not outlive the document. Only repeats within one
// document are refused here. Two governance documents may declare the same role id, which
// check_governance_document then merges into one entry of governance_role_ids.
Result<void> validate_roles(const DomainGovernanceDocument& g) {
  if (g.roles.empty()) return fail(fmt::format("governance `{}` requires at least one role", g.id));
  std::set<std::string_view> seen;
  for (const auto& role : g.roles) {
    if (auto ok = validate_id("governance role id", role.id); !ok) return ok;
    if (auto ok = require_nonempty("governance role label", role.label); !ok) return ok;
    if (!seen.insert(role.id).second) {
      return fail(fmt::format("governance `{}` repeats role `{}`", g.id, role.id));
    }
  }
  return {};
}

// Both empty() tests are needed because all_of is true for an empty list, so a policy with no
// steps or no roles would otherwise pass. The quorum must lie in 1 to 100: 0 and 101 are refused,
// and it is not compared with the number of eligible roles.
bool covers_known_steps(const DomainApprovalPolicy& policy, const IdSet& steps,
                        const std::set<std::string_view>& roles) {
  auto known_step = [&](const std::string& step) { return steps.contains(step); };
  auto known_role = [&](const std::string& role) { return roles.contains(role); };
  return !policy.steps.empty() && std::ranges::all_of(policy.steps, known_step) &&
         !policy.eligible_roles.empty() && std::ranges::all_of(policy.eligible_roles, known_role) &&
         policy.quorum >= 1 && policy.quorum <= kQuorumMax;
}

// Reads context.workflow_steps, so the workflows must be recorded before governance is checked.
// Eligible roles are matched against the roles of this same document, not against
// governance_role_ids, so a policy cannot name a role that only another governance document
// declares.
Result<void> validate_approvals(const Context& context, const DomainGovernanceDocument& g) {
  std::set<std::string_view> roles;
  for (const auto& role : g.roles) roles.insert(role.id);
  std::set<std::string_view> seen;
  for (const auto& policy : g.approvals) {
    if (auto ok = validate_id("approval policy id", policy.id); !ok) return ok;
    if (!seen.insert(policy.id).second) {
      return fail(fmt::format("governance `{}` repeats approval policy `{}`", g.id, policy.id));
    }
    auto steps = context.workflow_steps.find(policy.workflow);
    if (steps == context.workflow_steps.end()) {
      return fail(fmt::format("approval policy `{}` references unknown workflow `{}`", policy.id,
                              policy.workflow));
    }
    if (!covers_known_steps(policy, steps->second, roles)) {
      return fail(
          fmt::format("approval policy `{}` has invalid steps, roles, or quorum", policy.id));
    }
  }
  return {};
}

// Checks the whole document before it records anything in the context. The later steps of the load
// read what is left here: role ids for workflow roles, approval_coverage for the comparison with
// workflow steps, and known_targets for qualification cases.
Result<void> check_governance_document(Context& context, const DomainPackNamedArtifact& entry) {
  auto g = read_named<DomainGovernanceDocument>(context, "governance", entry.path);
  if (!g) return std::unexpected(g.error());
  if (g->id != entry.id) {
    return fail(fmt::format("governance document id `{}` does not match manifest id `{}`", g->id,
                            entry.id));
  }
  if (g->schema_version != 1 || g->kind != kGovernanceKind) {
    return fail(fmt::format("governance `{}` must use {} schema 1", g->id, kGovernanceKind));
  }
  if (auto ok = validate_id("governance id", g->id); !ok) return ok;
  if (auto ok = require_nonempty("governance label", g->label); !ok) return ok;
  if (!one_of(kOperatingPostures, g->operating_posture)) {
    return fail(fmt::format("governance `{}` has invalid operating posture", g->id));
  }
  // Only this combination contradicts itself. A governance that allows human override without
  // asking for a reason passes.
  if (g->override_reason_required && !g->human_override) {
    return fail(fmt::format(
        "governance `{}` requires an override reason but disables human override", g->id));
  }
  if (auto ok = validate_roles(*g); !ok) return ok;
  if (auto ok = validate_approvals(context, *g); !ok) return ok;

  for (const auto& role : g->roles) context.governance_role_ids.insert(role.id);
  for (const auto& policy : g->approvals) {
    ApprovalCoverage coverage{policy.workflow, IdSet(policy.steps.begin(), policy.steps.end())};
    // Policy ids share one space over all governance documents, since a workflow step names its
    // policy by id alone. validate_approvals has caught a repeat inside this document, so a failed
    // emplace means that an earlier document used the id.
    if (!context.approval_coverage.emplace(policy.id, std::move(coverage)).second) {
      return fail(
          fmt::format("approval policy `{}` is repeated across governance documents", policy.id));
    }
  }
  // Counts roles per document, so a role id declared in two documents adds two here but one entry
  // to governance_role_ids.
  context.summary.governance_roles += g->roles.size();
  // Lets a qualification case name this governance as its target.
  context.known_targets.insert(g->id);
  return {};
}

// Governance and workflows agree exactly: a step names a policy if and only if it covers it.
Result<void> check_approval_coverage(const Context& context) {
  // From policy to step. Suppose policy `p` covers steps `a` and `b` of a workflow: if `b` names
  // another policy or none, this loop fails. The at() calls count on step_approval_policies
  // holding the workflows and steps that validate_approvals found in workflow_steps; a missing key
  // would throw instead of returning a Result.
  for (const auto& [policy_id, coverage] : context.approval_coverage) {
    const auto& policies = context.step_approval_policies.at(coverage.workflow);
    for (const auto& step : coverage.steps) {
      const auto& named = policies.at(step);
      // An empty optional compares unequal to any id, so a covered step that names no policy is
      // refused here too.
      if (named != policy_id) {
        return fail(fmt::format(
            "approval policy `{}` covers `{}.{}`, but that workflow step does not reference the "
            "policy",
            policy_id, coverage.workflow, step));
      }
    }
  }
  // From step to policy, which the first loop cannot see. If step `c` names `p` but `p` lists only
  // `a` and `b`, the first loop passes and this one fails.
  for (const auto& [workflow_id, policies] : context.step_approval_policies) {
    for (const auto& [step, named] : policies) {
      if (!named) continue;
      auto coverage = context.approval_coverage.find(*named);
      if (coverage == context.approval_coverage.end()) {
        return fail(fmt::format("workflow `{}.{}` references unknown approval policy `{}`",
                                workflow_id, step, *named));
      }
      // The workflow is compared as well as the step, because two workflows may use the same step
      // id and a policy belongs to just one of them.
      if (coverage->second.workflow != workflow_id || !coverage->second.steps.contains(step)) {
        return fail(fmt::format(
            "workflow `{}.{}` and approval policy `{}` do not declare the same coverage",
            workflow_id, step, *named));
      }
    }
  }
  return {};
}

// The workflows parsed before; their roles were not kept, so they are read once more.
Result<void> check_workflow_roles(const Context& context) {
  // Only v2 packs tie workflow roles to governance. In a v2 pack without governance documents the
  // set of role ids is empty, so any role in a workflow fails.
  if (!context.v2) return {};
  for (const auto& entry : context.manifest.workflows) {
    auto workflow = read_named<DomainWorkflowDocument>(context, "workflow", entry.path);
    if (!workflow) return std::unexpected(workflow.error());
    for (const auto& role : workflow->roles) {
      if (!context.governance_role_ids.contains(role)) {
        return fail(fmt::format("workflow `{}` role `{}` is not declared by governance",
                                workflow->id, role));
      }
    }
  }
  return {};
}

}  // namespace

// All governance documents are read before the two cross-checks, because a step or a workflow role
// may refer to any of them. The cross-checks also run when the manifest lists no governance, and
// then a workflow step that names an approval policy fails as unknown.
Result<void> check_governance(Context& context) {
  for (const auto& entry : context.manifest.governance) {
    if (auto ok = check_governance_document(context, entry); !ok) return ok;
  }
  if (auto ok = check_approval_coverage(context); !ok) return ok;
  return check_workflow_roles(context);
}

// Takes the id sets rather than the context and changes neither. On success it returns the number
// of surfaces, so that the caller can add them up.
Result<std::uint64_t> validate_experience(const DomainExperienceDocument& experience,
                                          const IdSet& governance_role_ids,
                                          const IdSet& template_ids) {
  const auto& x = experience;
  if (x.schema_version != 1 || x.kind != kExperienceKind) {
    return fail(fmt::format("experience `{}` must use {} schema 1", x.id, kExperienceKind));
  }
  if (auto ok = validate_id("experience id", x.id); !ok) return std::unexpected(ok.error());
  if (auto ok = require_nonempty("experience label", x.label); !ok) {
    return std::unexpected(ok.error());
  }
  auto declared = [&](const std::string& role) { return governance_role_ids.contains(role); };
  if (x.roles.empty() || governance_role_ids.empty() || !std::ranges::all_of(x.roles, declared)) {
    return fail(fmt::format("experience `{}` must reference declared governance roles", x.id));
  }
  if (x.surfaces.empty()) {
    return fail(fmt::format("experience `{}` requires at least one surface", x.id));
  }
  // Surfaces are held to the roles of this experience, a narrower set than governance declares. A
  // role that governance knows but the experience does not list is refused on a surface.
  const std::set<std::string_view> roles(x.roles.begin(), x.roles.end());
  std::set<std::string_view> surface_ids;
  for (const auto& surface : x.surfaces) {
    if (auto ok = validate_id("experience surface id", surface.id); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = require_nonempty("experience surface kind", surface.kind); !ok) {
      return std::unexpected(ok.error());
    }
    auto serves = [&](const std::string& role) { return roles.contains(role); };
    // The insert comes first, so a repeated surface id fails whatever else the surface holds. A
    // surface with no roles passes, since all_of is true for an empty list, and so does one
    // without a template.
    bool valid = surface_ids.insert(surface.id).second &&
                 std::ranges::all_of(surface.roles, serves) &&
                 (!surface.template_id || template_ids.contains(*surface.template_id));
    if (!valid) {
      return fail(fmt::format("experience `{}` has invalid surface `{}`", x.id, surface.id));
    }
  }
  // Runs after the loop because surface_ids is complete only then; the home surface may be any of
  // them, not just the first.
  if (x.home_surface && !surface_ids.contains(*x.home_surface)) {
    return fail(
        fmt::format("experience `{}` homeSurface `{}` is not declared", x.id, *x.home_surface));
  }
  return x.surfaces.size();
}

}  // namespace vexo::domain_pack::documents
