#pragma once

// What a source project's creation and a Solution's runs print when they finish: the scaffold
// receipt (of the package tool or of the in-process Template creation) and the Solution
// operation's completion report. Each is the output with surrounding white space removed, read
// as one JSON value; a member is read only where it has its type, and is absent otherwise, so
// that the checks against the request and the project on disk decide on exactly what the output
// said.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package_center/text_result.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::desktop::package_center::authoring {

inline constexpr std::string_view kNoCompletionReceiptText =
    "Scaffolding did not return a valid completion receipt. Inspect its output and destination.";

// A scaffold receipt: `ok` only for the boolean true; a receipt that is not an object says
// nothing.
struct ScaffoldReceipt {
  bool ok = false;
  std::optional<std::string> path;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> language;
  std::optional<std::string> manifest_digest;
  std::optional<std::string> coordinate;

  bool operator==(const ScaffoldReceipt&) const = default;
};

// The receipt of a creation's completion output, or kNoCompletionReceiptText when it is not
// one JSON value.
TextResult<ScaffoldReceipt> decode_scaffold_receipt(std::string_view output);

}  // namespace vexo::desktop::package_center::authoring

namespace vexo::desktop::package_center::authoring::solution {

struct CompiledCounts {
  std::uint64_t modules = 0;
  std::uint64_t templates = 0;
  std::uint64_t conformance_models = 0;
  std::uint64_t declared_runtime_assertions = 0;
  std::uint64_t executed_runtime_assertions = 0;
  std::uint64_t admitted_decision_packages = 0;

  bool operator==(const CompiledCounts&) const = default;
};

struct QualificationCounts {
  std::uint64_t suites = 0;
  std::uint64_t cases = 0;
  std::uint64_t passed_cases = 0;

  bool operator==(const QualificationCounts&) const = default;
};

inline constexpr std::string_view kNoReportText =
    "Solution operation returned no valid completion report. Review its output.";
inline constexpr std::string_view kNotSuccessText = "Solution operation did not report success.";

// A completion report whose "ok" is true: "source" (a test run's root) or "path" (a sync run's),
// "id", "version", "check" (a sync run's), the counts of a test run and the changed files of a
// sync run.
struct SolutionReport {
  std::optional<std::string> source;
  std::optional<std::string> path;
  std::optional<std::string> id;
  std::optional<std::string> version;
  std::optional<bool> check;
  std::optional<CompiledCounts> compiled;
  std::optional<QualificationCounts> qualification;
  std::optional<std::vector<std::string>> updated;

  bool operator==(const SolutionReport&) const = default;
};

// The report of a run's standard output: kNoReportText when it is not one JSON value,
// kNotSuccessText when it is not an object whose "ok" is true.
TextResult<SolutionReport> decode_solution_report(std::string_view stdout_text);

}  // namespace vexo::desktop::package_center::authoring::solution

namespace vexo::json {

template <>
struct Record<desktop::package_center::authoring::solution::CompiledCounts> {
  using R = desktop::package_center::authoring::solution::CompiledCounts;
  static constexpr std::string_view expectation = "struct CompiledCounts";
  static constexpr bool positional = false;
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      json::fields(required("modules", &R::modules), required("templates", &R::templates),
                   required("conformanceModels", &R::conformance_models),
                   required("declaredRuntimeAssertions", &R::declared_runtime_assertions),
                   required("executedRuntimeAssertions", &R::executed_runtime_assertions),
                   required("admittedDecisionPackages", &R::admitted_decision_packages));
};

template <>
struct Record<desktop::package_center::authoring::solution::QualificationCounts> {
  using R = desktop::package_center::authoring::solution::QualificationCounts;
  static constexpr std::string_view expectation = "struct QualificationCounts";
  static constexpr bool positional = false;
  static constexpr bool deny_unknown_fields = false;
  static constexpr auto fields =
      json::fields(required("suites", &R::suites), required("cases", &R::cases),
                   required("passedCases", &R::passed_cases));
};

}  // namespace vexo::json
