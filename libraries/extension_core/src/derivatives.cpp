// Derivative contracts: a pure scalar Number primal, its active parameters, and the forward
// (JVP) and reverse (VJP) helper exports with the signatures that follow from the primal.

#include <algorithm>
#include <set>
#include <span>

#include "rules.hpp"
#include "vexo/extension/validation.hpp"

namespace vexo::extension {
namespace {

using detail::fail;
using detail::manifest_invalid;
using Code = ExtensionErrorCode;

// The contract layout is matched for equality in validate_derivative_spec, so lower and higher
// numbers are both refused.
constexpr std::uint32_t kContractSchema = 1;

// Decides the tangent count, the outcome's value type and the label used in messages; the
// remaining helper rules are the same for both kinds.
enum class HelperKind : std::uint8_t { Jvp, Vjp };

std::string_view helper_label(HelperKind kind) {
  return kind == HelperKind::Jvp ? "JVP" : "VJP";
}

bool is_number(const ValueType& value) {
  return detail::is_plain_scalar(value, ScalarType::Number, false);
}

// A primal without parameters passes this test, because all_of holds for an empty list. It is
// refused later by validate_active_parameters, which wants at least one index and finds none in
// range.
bool is_pure_number_primal(const ExportSpec& e) {
  const bool numeric = std::ranges::all_of(e.signature.parameters,
                                           [](const ParameterSpec& p) {
                                             return !p.optional && is_number(p.value);
                                           }) &&
                       is_number(e.signature.result);
  // Incrementality is not looked at for the primal, while a helper has to be Whole (see
  // is_whole_pure_scalar).
  return numeric && e.execution == ExecutionClass::Pure &&
         e.invocation == InvocationShape::Scalar &&
         (e.determinism == Determinism::Exact || e.determinism == Determinism::Numeric) &&
         !e.effect_result && e.capabilities.empty();
}

// Says nothing about parameter or result types; validate_helper_signature compares those with the
// primal afterwards.
bool is_whole_pure_scalar(const ExportSpec& e) {
  return e.invocation == InvocationShape::Scalar && e.execution == ExecutionClass::Pure &&
         (e.determinism == Determinism::Exact || e.determinism == Determinism::Numeric) &&
         !e.effect_result && e.capabilities.empty() &&
         std::holds_alternative<Incrementality::Whole>(e.incrementality.variant);
}

// JVP: a nullable Number; VJP: a nullable dense Number vector with one entry per active
// parameter.
ValueType outcome_value(HelperKind kind, std::size_t active) {
  // With two active parameters the JVP outcome is still a single Number, while the VJP outcome is
  // a vector of shape {2}.
  if (kind == HelperKind::Jvp) return scalar_type(ScalarType::Number, true);
  return ValueType::Dense{ScalarType::Number, {active}, false, true};
}

// Indices are zero-based positions in the primal's parameter list and need not be sorted. For
// three parameters {2, 0} passes, {3} is out of range and {0, 0} fails on its second entry.
ExtensionStatus validate_active_parameters(const ExportSpec& primal,
                                           const std::vector<std::uint32_t>& active) {
  // The size limit comes first, which also bounds the set built below.
  if (active.empty() || active.size() > kMaxActiveParameters) {
    return manifest_invalid("derivative contract for export `{}` requires 1..={} active parameters",
                            primal.name, kMaxActiveParameters);
  }
  std::set<std::uint32_t> seen;
  for (auto index : active) {
    if (index >= primal.signature.parameters.size()) {
      return manifest_invalid(
          "derivative contract for export `{}` references missing parameter "
          "index {}",
          primal.name, index);
    }
    // insert reports false when the index is already present, so the duplicate is found without a
    // second lookup.
    if (!seen.insert(index).second) {
      return manifest_invalid(
          "derivative contract for export `{}` repeats active parameter index {}", primal.name,
          index);
    }
  }
  return {};
}

// The signature of a helper found in the manifest: the primal's parameters, then the tangents
// (one per active parameter for JVP, one cotangent for VJP), returning the outcome.
ExtensionStatus validate_helper_signature(HelperKind kind, const ExportSpec& helper,
                                          const ExportSpec& primal, std::size_t active) {
  const auto label = helper_label(kind);
  const auto& primal_parameters = primal.signature.parameters;
  const auto& parameters = helper.signature.parameters;
  // For a primal with three parameters, two of them active, the JVP helper takes 3 + 2 = 5
  // parameters and the VJP helper 3 + 1 = 4.
  const std::size_t tangents = kind == HelperKind::Jvp ? active : 1;
  // This has to precede the span calls below: first() and subspan() are undefined when the helper
  // has fewer parameters than the primal.
  if (parameters.size() != primal_parameters.size() + tangents) {
    return fail(Code::SignatureMismatch, "{} helper `{}` for export `{}` has invalid arity", label,
                helper.name, primal.name);
  }
  const auto leading = std::span(parameters).first(primal_parameters.size());
  // Compares types and not names, so a helper may rename the primal's parameters. The primal's own
  // optional flag needs no test, since is_pure_number_primal has already required it to be false.
  const bool same_leading =
      std::ranges::equal(leading, primal_parameters, [](const auto& own, const auto& primal_one) {
        return !own.optional && own.value == primal_one.value;
      });
  if (!same_leading) {
    return fail(Code::SignatureMismatch,
                "{} helper `{}` for export `{}` must begin with the primal parameter types", label,
                helper.name, primal.name);
  }
  const auto rest = std::span(parameters).subspan(primal_parameters.size());
  if (!std::ranges::all_of(rest, [](const auto& p) { return !p.optional && is_number(p.value); })) {
    return fail(Code::SignatureMismatch,
                "{} helper `{}` for export `{}` requires nonnullable Number tangent parameters",
                label, helper.name, primal.name);
  }
  // The whole object type is compared, vector length included, so a VJP helper written for two
  // active parameters is refused once the contract lists three.
  if (helper.signature.result != derivative_outcome_type(outcome_value(kind, active))) {
    return fail(Code::SignatureMismatch,
                "{} helper `{}` for export `{}` has an invalid derivative outcome type", label,
                helper.name, primal.name);
  }
  return {};
}

// Resolves the helper by name and then checks it from the outside in: name, artifact, execution
// shape and finally signature. The signature rules can therefore rely on a helper that is already
// known to be a pure scalar export.
ExtensionStatus validate_helper(HelperKind kind, std::string_view name,
                                const std::vector<ExportSpec>& exports, const ExportSpec& primal,
                                std::size_t active) {
  if (auto ok = validate_extension_identifier("derivative helper export", name); !ok) return ok;
  if (name == primal.name) {
    return manifest_invalid("derivative helper `{}` cannot be its own primal export", name);
  }
  // Searches the full export list, so a helper may be declared before or after its primal.
  auto found = std::ranges::find(exports, name, &ExportSpec::name);
  if (found == exports.end()) {
    return fail(Code::ExportMissing, "derivative helper `{}` for export `{}` is missing", name,
                primal.name);
  }
  const ExportSpec& helper = *found;
  if (helper.artifact != primal.artifact) {
    return manifest_invalid("derivative helper `{}` must use primal artifact `{}`", name,
                            primal.artifact);
  }
  // Keeps contracts one level deep: a helper can't be a primal in turn, so following a contract
  // from primal to helper ends after one step.
  if (helper.derivatives) {
    return manifest_invalid("derivative helper `{}` cannot declare its own derivative contract",
                            name);
  }
  if (!is_whole_pure_scalar(helper)) {
    return manifest_invalid(
        "{} helper `{}` for export `{}` must be a pure scalar, capability-free, whole-invocation "
        "export",
        helper_label(kind), name, primal.name);
  }
  return validate_helper_signature(kind, helper, primal, active);
}

}  // namespace

// The same function builds the type that validate_helper_signature expects, so changing a field
// name or type here changes which helpers are accepted.
ValueType derivative_outcome_type(ValueType value) {
  ValueType::Object outcome;
  outcome.schema.emplace("status", detail::string_type());
  outcome.schema.emplace("value", std::move(value));
  return outcome;
}

// Checks the contract itself first and then the helpers it names, stopping at the first failure.
// The primal has to pass before its helpers are examined, because their expected signatures are
// derived from its parameters.
ExtensionStatus validate_derivative_spec(const std::vector<ExportSpec>& exports,
                                         const ExportSpec& primal,
                                         const ExtensionDerivativeSpec& contract) {
  // Tested before the other fields, so an unknown schema reports AbiUnsupported even when the rest
  // of the contract is malformed too.
  if (contract.schema_version != kContractSchema) {
    return fail(Code::AbiUnsupported,
                "derivative contract schema {} for export `{}` is unsupported",
                contract.schema_version, primal.name);
  }
  if (!is_pure_number_primal(primal)) {
    return manifest_invalid(
        "derivative contract v1 requires pure scalar Number export `{}` with required "
        "nonnullable Number parameters and result",
        primal.name);
  }
  if (auto ok = validate_active_parameters(primal, contract.active_parameters); !ok) return ok;
  // Either helper alone is enough; a contract with neither would offer no derivative at all.
  if (!contract.jvp_export && !contract.vjp_export) {
    return manifest_invalid("derivative contract for export `{}` must declare a JVP or VJP helper",
                            primal.name);
  }
  // Both optionals are tested before they are dereferenced. One export could not serve as both
  // anyway when the two expected signatures differ, and this gives that mistake its own message.
  if (contract.jvp_export && contract.vjp_export && *contract.jvp_export == *contract.vjp_export) {
    return manifest_invalid(
        "derivative contract for export `{}` must use distinct JVP and VJP "
        "helpers",
        primal.name);
  }
  // The count is reliable as the number of distinct parameters, since duplicates were refused
  // above.
  const auto active = contract.active_parameters.size();
  // The JVP helper goes first, so when both helpers are faulty its error is the one reported.
  if (contract.jvp_export) {
    auto ok = validate_helper(HelperKind::Jvp, *contract.jvp_export, exports, primal, active);
    if (!ok) return ok;
  }
  if (contract.vjp_export) {
    return validate_helper(HelperKind::Vjp, *contract.vjp_export, exports, primal, active);
  }
  return {};
}

}  // namespace vexo::extension
