/*
 * Checks the validation rules for derivative contracts, where a primal export names JVP or VJP
 * helpers, by breaking a manifest in one way at a time and comparing the full error text. The main
 * test is a table: each row holds a name, a change to the manifest and the expected outcome. Rows
 * that break two rules at once pin the order of the checks, since just the first failure is
 * reported. A second test pins the JSON form of the outcome type that helpers return.
 */
#include <gtest/gtest.h>

#include <string>

#include "manifest_fixture.hpp"
#include "vexo/extension/json_forms.hpp"
#include "vexo/extension/validation.hpp"

namespace vexo::extension {
namespace {

using namespace testing;  // NOLINT: the fixture's builders
using M = PackageManifest;

// Returns a reference into the manifest, so assignments through it change `m` itself. The
// dereference presumes that `mean` still carries a contract.
ExtensionDerivativeSpec& contract(M& m) {
  return *export_named(m, "mean").derivatives;
}

// The primal "mean" with `count` Number parameters p0, p1, ...
void primal_parameters(M& m, std::size_t count) {
  // Bound by reference so that the clearing and refilling reach the manifest and not a copy.
  auto& parameters = export_named(m, "mean").signature.parameters;
  parameters.clear();
  for (std::size_t i = 0; i < count; ++i) parameters.push_back({"p" + std::to_string(i), number()});
}

// Expected text for failures in a helper's arity, parameter types or outcome type; the structural
// rules use `invalid` instead.
std::string mismatch(std::string_view message) {
  return "VEXO_EXTENSION_SIGNATURE_MISMATCH: " + std::string(message);
}

TEST(DerivativeContract, RulesInOrder) {
  // One text covers each way the primal can have the wrong form, so the row name is what tells
  // which property was broken.
  const std::string primal_form = invalid(
      "derivative contract v1 requires pure scalar Number export `mean` with required nonnullable "
      "Number parameters and result");
  // `change` is captured by value because the stored mutation runs after this lambda has returned.
  // The text is copied into the row.
  auto primal_case = [&](std::string name, std::function<void(ExportSpec&)> change) {
    return Mutation{std::move(name), [change](M& m) { change(export_named(m, "mean")); },
                    primal_form};
  };
  const std::string range =
      invalid("derivative contract for export `mean` requires 1..=256 active parameters");
  expect_mutations({
      {"contract schema 2 alone", [](M& m) { contract(m).schema_version = 2; },
       "VEXO_EXTENSION_ABI_UNSUPPORTED: derivative contract schema 2 for export `mean` is "
       "unsupported"},
      {"contract schema 0 before the primal",
       [](M& m) {
         // Breaks the schema version and the primal's result together; the schema message must
         // win, so the version is checked before the primal's form.
         contract(m).schema_version = 0;
         export_named(m, "mean").signature.result = number(true);
       },
       "VEXO_EXTENSION_ABI_UNSUPPORTED: derivative contract schema 0 for export `mean` is "
       "unsupported"},
      // 2
      primal_case("nullable parameter",
                  [](ExportSpec& e) { e.signature.parameters[0].value = number(true); }),
      primal_case("integer parameter",
                  [](ExportSpec& e) {
                    // Changes index 1 where the nullable row changes index 0, so a check that
                    // looked at just one parameter would fail here.
                    e.signature.parameters[1].value = scalar_type(ScalarType::Integer);
                  }),
      primal_case("optional parameter",
                  [](ExportSpec& e) { e.signature.parameters[1].optional = true; }),
      primal_case("tagged parameter",
                  [](ExportSpec& e) {
                    // A tag on a Number is enough to refuse it: the primal needs the plain type.
                    e.signature.parameters[0].value = tagged(ScalarType::Number, "unit:m");
                  }),
      primal_case("tagged result",
                  [](ExportSpec& e) { e.signature.result = tagged(ScalarType::Number, "unit:m"); }),
      primal_case("effectful primal with determinism none",
                  [](ExportSpec& e) {
                    // The Number moves to `effect_result` while the direct result becomes a
                    // handle, so a Number effect result does not make an effectful export
                    // acceptable.
                    e.execution = ExecutionClass::Effectful;
                    e.determinism = Determinism::None;
                    e.signature.result = handle("async_ticket");
                    e.effect_result = number();
                  }),
      primal_case("batch map", [](ExportSpec& e) { e.invocation = InvocationShape::BatchMap; }),
      {"primal without parameters passes its form",
       [](M& m) { export_named(m, "mean").signature.parameters.clear(); },
       invalid("derivative contract for export `mean` references missing parameter index 1")},
      // 3
      {"no active parameters", [](M& m) { contract(m).active_parameters.clear(); }, range},
      {"257 active parameters before any index",
       [](M& m) { contract(m).active_parameters.assign(257, 999); }, range},
      {"256 active parameters of 256",
       [](M& m) {
         // The upper bound is inclusive. With 256 parameters and 256 active ones the contract
         // passes the range and index rules, and fails later because a JVP would need 256 + 256 =
         // 512 parameters while `mean_jvp` still takes 4.
         primal_parameters(m, 256);
         auto& active = contract(m).active_parameters;
         active.clear();
         // Gives 255 down to 0, each index once, which also shows that active indices need not
         // ascend.
         for (std::uint32_t i = 0; i < 256; ++i) active.push_back(255 - i);
       },
       mismatch("JVP helper `mean_jvp` for export `mean` has invalid arity")},
      // 4
      {"repeated index",
       [](M& m) {
         // Index 0 exists, so the repetition is the only fault in the list.
         contract(m).active_parameters = {0, 0};
       },
       invalid("derivative contract for export `mean` repeats active parameter index 0")},
      {"index equal to the parameter count",
       [](M& m) {
         // The primal has two parameters, so 0 and 1 are valid and 2 is the first index past the
         // end.
         contract(m).active_parameters = {0, 2};
       },
       invalid("derivative contract for export `mean` references missing parameter index 2")},
      {"missing before repeat",
       [](M& m) {
         // The first 7 is already out of range, so the missing-index error comes before the second
         // 7 can count as a repeat.
         contract(m).active_parameters = {7, 7};
       },
       invalid("derivative contract for export `mean` references missing parameter index 7")},
      {"largest index", [](M& m) { contract(m).active_parameters = {4294967295u}; },
       invalid("derivative contract for export `mean` references missing parameter index "
               "4294967295")},
      // 5 and 6
      {"no helper",
       [](M& m) {
         // Both must go to trigger this rule; one helper alone is enough, as the last row shows.
         contract(m).jvp_export.reset();
         contract(m).vjp_export.reset();
       },
       invalid("derivative contract for export `mean` must declare a JVP or VJP helper")},
      {"same helper twice before lookup",
       [](M& m) {
         // No export has this name, yet the error is about distinct helpers, so the names are
         // compared before either is looked up.
         contract(m).jvp_export = "nowhere";
         contract(m).vjp_export = "nowhere";
       },
       invalid("derivative contract for export `mean` must use distinct JVP and VJP helpers")},
      // 7.1 to 7.5
      {"helper identifier", [](M& m) { contract(m).vjp_export = "mean vjp"; },
       invalid("derivative helper export `mean vjp` is not a valid extension identifier")},
      {"helper is the primal", [](M& m) { contract(m).jvp_export = "mean"; },
       invalid("derivative helper `mean` cannot be its own primal export")},
      {"missing helper", [](M& m) { contract(m).vjp_export = "mean_grad"; },
       "VEXO_EXTENSION_EXPORT_MISSING: derivative helper `mean_grad` for export `mean` is "
       "missing"},
      {"helper on another artifact", [](M& m) { export_named(m, "mean_vjp").artifact = "calc"; },
       invalid("derivative helper `mean_vjp` must use primal artifact `main`")},
      {"helper with its own contract",
       [](M& m) {
         // Carrying a contract at all is the fault reported here, whatever that contract says.
         export_named(m, "mean_jvp").derivatives = ExtensionDerivativeSpec{1, {0}, "mean_vjp", {}};
       },
       invalid("derivative helper `mean_jvp` cannot declare its own derivative contract")},
      // 7.6
      {"elementwise helper",
       [](M& m) {
         export_named(m, "mean_vjp").incrementality = Incrementality{Incrementality::Elementwise{}};
       },
       invalid("VJP helper `mean_vjp` for export `mean` must be a pure scalar, capability-free, "
               "whole-invocation export")},
      {"reduce helper",
       [](M& m) { export_named(m, "mean_jvp").invocation = InvocationShape::Reduce; },
       invalid("JVP helper `mean_jvp` for export `mean` must be a pure scalar, capability-free, "
               "whole-invocation export")},
      // 7.7: P = 2, A = 1: JVP takes 3, VJP takes 3 and returns a vector of length 1.
      {"JVP arity", [](M& m) { contract(m).active_parameters = {1}; },
       mismatch("JVP helper `mean_jvp` for export `mean` has invalid arity")},
      {"VJP length follows the active count",
       [](M& m) {
         // With one active parameter the VJP needs 2 + 1 = 3 parameters, which it has, but its
         // value is still a vector of length 2 where 1 is required. The JVP is removed because its
         // 4 parameters would fail the arity rule first.
         contract(m).active_parameters = {1};
         contract(m).jvp_export.reset();
       },
       mismatch("VJP helper `mean_vjp` for export `mean` has an invalid derivative outcome type")},
      {"VJP arity",
       [](M& m) {
         // Raises the count from 3, two primal parameters plus one cotangent, to 4.
         export_named(m, "mean_vjp").signature.parameters.push_back({"h", number()});
       },
       mismatch("VJP helper `mean_vjp` for export `mean` has invalid arity")},
      // 7.8 and 7.9
      {"optional first helper parameter",
       [](M& m) {
         // The tangents become optional too, but the leading primal parameters are checked first
         // and decide the message.
         for (auto& p : export_named(m, "mean_jvp").signature.parameters) p.optional = true;
       },
       mismatch("JVP helper `mean_jvp` for export `mean` must begin with the primal parameter "
                "types")},
      {"other leading type",
       [](M& m) { export_named(m, "mean_vjp").signature.parameters[1].value = number(true); },
       mismatch("VJP helper `mean_vjp` for export `mean` must begin with the primal parameter "
                "types")},
      {"nullable tangent",
       [](M& m) { export_named(m, "mean_jvp").signature.parameters[3].value = number(true); },
       mismatch("JVP helper `mean_jvp` for export `mean` requires nonnullable Number tangent "
                "parameters")},
      {"optional cotangent",
       [](M& m) { export_named(m, "mean_vjp").signature.parameters[2].optional = true; },
       mismatch("VJP helper `mean_vjp` for export `mean` requires nonnullable Number tangent "
                "parameters")},
      // 7.10
      {"JVP value not nullable",
       [](M& m) {
         // Differs from the accepted outcome type in the nullability of `value` alone.
         export_named(m, "mean_jvp").signature.result = derivative_outcome_type(number(false));
       },
       mismatch("JVP helper `mean_jvp` for export `mean` has an invalid derivative outcome type")},
      {"JVP status nullable",
       [](M& m) {
         // Spelled out by hand because `derivative_outcome_type` produces a status that is not
         // nullable.
         export_named(m, "mean_jvp").signature.result =
             object({{"status", scalar_type(ScalarType::String, true)}, {"value", number(true)}});
       },
       mismatch("JVP helper `mean_jvp` for export `mean` has an invalid derivative outcome type")},
      {"VJP third field",
       [](M& m) {
         // `status` and `value` are right for two active parameters, so the extra field alone
         // causes the refusal: the object must match exactly.
         export_named(m, "mean_vjp").signature.result =
             object({{"status", string_scalar()}, {"value", dense({2}, true)}, {"z", number()}});
       },
       mismatch("VJP helper `mean_vjp` for export `mean` has an invalid derivative outcome type")},
      {"a failing JVP hides the VJP",
       [](M& m) {
         // Leaves the JVP with 3 parameters instead of 4 and moves the VJP to another artifact.
         // The artifact rule precedes arity within one helper, so the arity message shows that the
         // JVP goes through all its rules before the VJP is looked at.
         export_named(m, "mean_jvp").signature.parameters.pop_back();
         export_named(m, "mean_vjp").artifact = "calc";
       },
       mismatch("JVP helper `mean_jvp` for export `mean` has invalid arity")},
      {"VJP only", [](M& m) { contract(m).jvp_export.reset(); }, std::string(kValid)},
  });
}

// Compares the whole compact text, so key order and spacing count as well. The type passed in
// lands under `value` with its nullability kept, while `status` stays a String that is not
// nullable.
TEST(DerivativeContract, OutcomeTypeForm) {
  EXPECT_EQ(
      to_compact_json(derivative_outcome_type(number(true))),
      R"({"kind":"object","schema":{"status":{"kind":"scalar","scalar":"string","nullable":false},"value":{"kind":"scalar","scalar":"number","nullable":true}}})");
}

}  // namespace
}  // namespace vexo::extension
