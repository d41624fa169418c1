/*
 * Checks one workflow document and hands back the first failure as a message, or an empty result
 * when the document holds. validate_workflow runs the header, then the steps in document order,
 * then the targets of their transitions, and last a walk over the whole transition graph. That
 * order matters, because the walk relies on transitions naming existing steps. The v2 flag decides
 * whether the newer members are admitted. The sets hold string views into the document, so it must
 * stay unchanged during the call.
 */
#include <fmt/format.h>

#include <map>
#include <set>
#include <vector>

#include "documents_context.hpp"

namespace vexo::domain_pack::documents {
namespace {

constexpr std::array<std::string_view, 8> kStepKinds = {
    "job", "model", "review", "notify", "publish", "process", "approval", "connector"};
// Publish counts as a human step beside review and approval, so validate_executor refuses an
// executor on it too.
constexpr std::array<std::string_view, 3> kHumanStepKinds = {"review", "approval", "publish"};
constexpr std::array<std::string_view, 3> kArtifactCardinalities = {"one", "many", "stream"};
constexpr std::string_view kProcessCapability = "process.execute.v1";
// 24 hours in milliseconds. The timeout and the retry backoff are each held to it separately, and
// a value exactly at the limit passes.
constexpr std::uint64_t kExecutorBudgetMaxMs = 86'400'000;
// Inclusive limit. The message in validate_step spells out 100 as text, so both must change
// together.
constexpr std::uint32_t kStepRetriesMax = 100;

std::string step_name(const DomainWorkflowDocument& w, const DomainWorkflowStep& s) {
  return fmt::format("{}.{}", w.id, s.id);
}

Result<void> validate_workflow_header(const DomainWorkflowDocument& w, bool v2,
                                      const IdSet& entity_references) {
  if (auto ok = validate_id("workflow id", w.id); !ok) return ok;
  if (auto ok = require_nonempty("workflow label", w.label); !ok) return ok;
  for (const auto& input : w.input_contracts) {
    if (!entity_references.contains(input)) {
      return fail(
          fmt::format("workflow `{}` references unknown contract entity `{}`", w.id, input));
    }
  }
  if (w.steps.empty()) return fail(fmt::format("workflow `{}` requires at least one step", w.id));
  if (auto ok = validate_unique_nonempty("workflow role", w.roles); !ok) return ok;
  if (!one_of(kOperatingPostures, w.operating_posture)) {
    return fail(fmt::format("workflow `{}` has unsupported operating posture `{}`", w.id,
                            w.operating_posture));
  }
  // Only the value is compared, so a v1 document that writes out the default posture still passes.
  if (!v2 && (!w.roles.empty() || w.operating_posture != default_operating_posture())) {
    return fail(fmt::format("workflow `{}` uses v2 semantics in a v1 document", w.id));
  }
  return {};
}

// The process capability belongs to "process" steps alone, which run their plan through an
// executor of that capability and are never retried.
bool follows_process_rule(const DomainWorkflowStep& s) {
  // The step's own capability is not looked at in this branch; validate_executor later demands
  // that it equal the executor's.
  if (s.executor && s.executor->capability == kProcessCapability) {
    return s.kind == "process" && s.max_retries == 0;
  }
  // A process step whose executor has another capability can pass here, but then fails the
  // equality check in validate_executor.
  if (s.kind == "process") {
    return s.capability == kProcessCapability && s.executor && s.max_retries == 0;
  }
  // An absent capability compares unequal to the constant, so a step without one passes.
  return s.capability != kProcessCapability;
}

Result<void> validate_executor(const DomainWorkflowDocument& w, const DomainWorkflowStep& s,
                               bool v2) {
  const auto& executor = *s.executor;
  if (!v2) {
    return fail(
        fmt::format("workflow `{}` uses an executor binding in a v1 document", step_name(w, s)));
  }
  if (auto ok = require_nonempty("workflow executor id", executor.executor_id); !ok) return ok;
  if (auto ok = require_nonempty("workflow executor capability", executor.capability); !ok) {
    return ok;
  }
  // An empty optional never equals a string, so an executor on a step that declares no capability
  // is refused here as well.
  if (s.capability != executor.capability || executor.timeout_ms > kExecutorBudgetMaxMs ||
      executor.retry_backoff_ms > kExecutorBudgetMaxMs) {
    return fail(
        fmt::format("workflow `{}` has an invalid executor capability or budget", step_name(w, s)));
  }
  if (executor.compensation_executor_id) {
    if (auto ok = require_nonempty("workflow compensation executor id",
                                   *executor.compensation_executor_id);
        !ok) {
      return ok;
    }
  }
  if (one_of(kHumanStepKinds, s.kind)) {
    return fail(fmt::format("workflow `{}` gives a human step an executor", step_name(w, s)));
  }
  return {};
}

Result<void> validate_artifacts(const DomainWorkflowDocument& w, const DomainWorkflowStep& s) {
  for (const auto* artifacts : {&s.inputs, &s.outputs}) {
    for (const auto& artifact : *artifacts) {
      if (auto ok = require_nonempty("workflow artifact name", artifact.name); !ok) return ok;
      if (auto ok = require_nonempty("workflow artifact schema", artifact.schema); !ok) return ok;
      if (!one_of(kArtifactCardinalities, artifact.cardinality)) {
        return fail(fmt::format("workflow `{}` artifact `{}` has invalid cardinality",
                                step_name(w, s), artifact.name));
      }
    }
  }
  return {};
}

// True once one of these members departs from its default. The executor is not listed because
// validate_executor refuses it in a v1 document by itself.
bool uses_v2_semantics(const DomainWorkflowStep& s) {
  return !s.inputs.empty() || !s.outputs.empty() || !s.actor_roles.empty() ||
         !s.evidence_required.empty() || s.approval_policy || s.on_failure || s.max_retries != 0 ||
         !s.idempotent || s.reason_required;
}

Result<void> validate_step(const DomainWorkflowDocument& w, const DomainWorkflowStep& s, bool v2,
                           const IdSet& requested_capabilities, std::set<std::string_view>& seen) {
  if (auto ok = validate_id("workflow step id", s.id); !ok) return ok;
  if (auto ok = require_nonempty("workflow step label", s.label); !ok) return ok;
  // The set is shared by the calls for one workflow, so the insert fails on the second step with
  // the same id.
  if (!seen.insert(s.id).second) {
    return fail(fmt::format("workflow `{}` repeats step `{}`", w.id, s.id));
  }
  if (!one_of(kStepKinds, s.kind)) {
    return fail(
        fmt::format("workflow `{}` has unsupported step kind `{}`", step_name(w, s), s.kind));
  }
  if (!follows_process_rule(s)) {
    return fail(fmt::format(
        "workflow `{}`: a process step names its plan as the executor with capability "
        "`process.execute.v1` and has no retries; no other step may use that capability",
        step_name(w, s)));
  }
  if (s.capability && !requested_capabilities.contains(*s.capability)) {
    return fail(fmt::format("workflow `{}` uses capability `{}` that the pack did not request",
                            step_name(w, s), *s.capability));
  }
  if (s.executor) {
    if (auto ok = validate_executor(w, s, v2); !ok) return ok;
  }
  const std::set<std::string_view> roles(w.roles.begin(), w.roles.end());
  for (const auto& role : s.actor_roles) {
    if (!roles.contains(role)) {
      return fail(fmt::format("workflow `{}` references undeclared actor role `{}`",
                              step_name(w, s), role));
    }
  }
  if (auto ok = validate_artifacts(w, s); !ok) return ok;
  if (auto ok = validate_unique_nonempty("workflow evidence requirement", s.evidence_required);
      !ok) {
    return ok;
  }
  if (s.max_retries > kStepRetriesMax) {
    return fail(fmt::format("workflow `{}` maxRetries exceeds 100", step_name(w, s)));
  }
  // Comes last, so more specific failures win: a v1 step with 101 retries is told about the limit,
  // not about its generation.
  if (!v2 && uses_v2_semantics(s)) {
    return fail(fmt::format("workflow `{}` uses v2 semantics in a v1 document", step_name(w, s)));
  }
  return {};
}

Result<void> validate_transitions(const DomainWorkflowDocument& w) {
  std::set<std::string_view> step_ids;
  // The ids are collected before any transition is checked, so a step may need one that is
  // declared further down.
  for (const auto& s : w.steps) step_ids.insert(s.id);
  for (const auto& s : w.steps) {
    std::set<std::string_view> needed;
    for (const auto& need : s.needs) {
      // A dependency on itself, on an unknown step and a repeated one share this message.
      if (need == s.id || !step_ids.contains(need) || !needed.insert(need).second) {
        return fail(
            fmt::format("workflow `{}` has an invalid dependency `{}`", step_name(w, s), need));
      }
    }
    if (s.on_failure && (*s.on_failure == s.id || !step_ids.contains(*s.on_failure))) {
      return fail(fmt::format("workflow `{}` has invalid onFailure target `{}`", step_name(w, s),
                              *s.on_failure));
    }
  }
  return {};
}

}  // namespace

Result<void> validate_workflow(const DomainWorkflowDocument& workflow, bool v2,
                               const IdSet& requested_capabilities,
                               const IdSet& entity_references) {
  if (auto ok = validate_workflow_header(workflow, v2, entity_references); !ok) return ok;
  std::set<std::string_view> seen;
  for (const auto& step : workflow.steps) {
    if (auto ok = validate_step(workflow, step, v2, requested_capabilities, seen); !ok) return ok;
  }
  // Must precede the graph walk: an unknown need has no in-degree entry and is never visited, so
  // its dependent would wait forever and be reported as a cycle.
  if (auto ok = validate_transitions(workflow); !ok) return ok;
  return validate_workflow_transition_graph(workflow);
}

// Kahn's algorithm over both kinds of transition: every step is reached only when no cycle
// holds it back, and the walk is a loop over a list, so no depth of graph can exhaust a stack.
Result<void> validate_workflow_transition_graph(const DomainWorkflowDocument& workflow) {
  std::map<std::string_view, std::set<std::string_view>> successors;
  std::map<std::string_view, std::size_t> in_degree;
  for (const auto& step : workflow.steps) {
    // The bare subscripts create empty entries, so a step without transitions is still counted and
    // starts out ready.
    successors[step.id];
    in_degree[step.id];
  }
  auto add_edge = [&](std::string_view from, std::string_view to) {
    // Counts an edge once even if it is declared twice. If b needs a and a fails over to b, both
    // give a to b; a second increment would leave b at 1 after its single decrement.
    if (successors[from].insert(to).second) ++in_degree[to];
  };
  for (const auto& step : workflow.steps) {
    for (const auto& need : step.needs) add_edge(need, step.id);
    // Failure edges join the same graph, so failing back to a prerequisite is a cycle: if b needs
    // a and b fails over to a, both have in-degree 1, nothing is ready and 0 of 2 are visited.
    if (step.on_failure) add_edge(step.id, *step.on_failure);
  }
  std::vector<std::string_view> ready;
  for (const auto& [id, degree] : in_degree) {
    if (degree == 0) ready.push_back(id);
  }
  std::size_t visited = 0;
  while (!ready.empty()) {
    auto id = ready.back();
    ready.pop_back();
    ++visited;
    for (auto next : successors[id]) {
      if (--in_degree[next] == 0) ready.push_back(next);
    }
  }
  // Steps on a cycle, and those behind it, never drop to zero, so the count falls short.
  if (visited == in_degree.size()) return {};
  return fail(
      fmt::format("workflow `{}` contains a success/failure transition cycle", workflow.id));
}

}  // namespace vexo::domain_pack::documents
