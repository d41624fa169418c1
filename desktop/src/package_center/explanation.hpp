/*
 * Holds the data that travels through one explain query, first as plain C++ structs and then, in
 * vexo::json, as Record specializations that tie struct members to JSON keys. plan_explain turns a
 * request into an ExplainPlan, whose manifest is what the tool's answer is compared with, so for
 * an installed package planning comes before checking. The structs nest by value: an explanation
 * owns its artifacts and exports, and an artifact owns its startup cost and certification. A
 * member added to or renamed in one of the JSON structs needs the same change in its Record,
 * because the member pointers there are the link between the two.
 */
#pragma once

// The package tool's explanation of an installed extension, and the check that accepts it only
// when it matches the installed manifest field by field. The check reads no files and keeps no
// state, so the inspection of a source project uses it as it stands, without a requested
// export.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package_center/discovery.hpp"
#include "vexo/extension/json_forms.hpp"
#include "vexo/extension/manifest.hpp"

namespace vexo::desktop::package_center {

// Both members are free text at this level, so decoding alone does not limit them to known words.
// An artifact carries one of these for its startup cost.
struct PackageCenterExtensionEvidenceStatus {
  std::string status;
  std::string source;
};

struct PackageCenterExtensionCertification {
  std::string status;
  // An empty list and a missing list are different things on the wire: the Record below marks
  // "openEvidence" as required, so a writer with nothing open still has to supply the key.
  std::vector<std::string> open_evidence;
};

// One artifact of the package as the tool describes it. Engine, format, lane and the other
// classifications stay strings here, unlike the enums of the export explanation.
struct PackageCenterExtensionArtifactExplanation {
  std::string id;
  std::string path;
  std::string digest;
  // The width is fixed at 64 bits, so a size above 4 GiB is kept whole on any platform.
  std::uint64_t size_bytes = 0;
  std::string engine;
  std::string format;
  std::optional<std::string> language_profile;
  std::string profile_status;
  std::string portability;
  std::string execution_lane;
  std::string isolation_provider;
  std::optional<std::string> target;
  std::optional<std::string> current_target;
  // This has three states: true, false and no value. Testing the optional itself asks whether an
  // answer is present, not whether the target fits, so read the inner bool after that test.
  std::optional<bool> target_compatible;
  std::optional<std::string> capsule_runtime;
  PackageCenterExtensionEvidenceStatus startup_cost;
  PackageCenterExtensionCertification certification;
};

// One export in the manifest's own vocabulary. Invocation, execution, determinism, budget and
// signature use the types of the extension namespace, so they can be compared with manifest values
// without a translation table.
struct PackageCenterExtensionExportExplanation {
  std::string name;
  std::string artifact;
  std::string entrypoint;
  // The three enums carry initializers because a default-constructed record would otherwise hold
  // indeterminate values. Scalar, Pure and Exact are therefore also what an unfilled record shows,
  // and do not prove that the tool reported them.
  extension::InvocationShape invocation = extension::InvocationShape::Scalar;
  extension::ExecutionClass execution = extension::ExecutionClass::Pure;
  extension::Determinism determinism = extension::Determinism::Exact;
  extension::Incrementality incrementality;
  std::vector<std::string> capabilities;
  extension::ResourceBudget budget;
  extension::FunctionSignature signature;
  std::optional<extension::ValueType> effect_result;
  std::string signature_digest;
  std::optional<std::string> documentation;
};

// The root of the tool's answer. The defaults describe no valid answer: version 0 and ok = false
// stay in place until something fills them in.
struct PackageCenterExtensionExplanation {
  std::uint32_t schema_version = 0;
  bool ok = false;
  std::string package;
  std::string version;
  std::string manifest_digest;
  // Empty when the answer names no selected export. It is separate from the exports list, which is
  // present either way.
  std::optional<std::string> selected_export;
  std::vector<PackageCenterExtensionArtifactExplanation> artifacts;
  std::vector<PackageCenterExtensionExportExplanation> exports;
};

struct PackageCenterExtensionExplainRequest {
  std::string workspace;
  std::string slot;
  // The JSON key is "export", which is a C++ keyword, hence the longer member name. Without a
  // value the request names a slot and no particular export.
  std::optional<std::string> export_name;
};

// Success, or the first difference between the explanation and the manifest.
std::expected<void, std::string> validate_package_center_extension_explanation(
    const PackageCenterExtensionExplanation& explanation,
    const extension::PackageManifest& manifest, const std::optional<std::string>& export_name);

// The checked request: the query plan and the installed manifest the answer is held to.
struct ExplainPlan {
  // The query and the manifest are made together from one request. Pairing the query of one plan
  // with the manifest of another would compare an answer with the wrong package.
  QueryPlan query;
  // Held by value, so the plan owns what the answer is checked against and does not depend on the
  // lifetime of the package list it was found in.
  extension::PackageManifest manifest;
};

// Proves the workspace, finds the slot's installed package (every package of the catalog
// verified) and the requested export, and builds the tool's arguments.
TextResult<ExplainPlan> plan_explain(const PackageCenterState& state,
                                     const PackageCenterExtensionExplainRequest& request);

}  // namespace vexo::desktop::package_center

namespace vexo::json {

// The specializations sit in vexo::json because an explicit specialization has to be declared in a
// namespace that encloses its template. Each must also be declared before the first use that would
// instantiate it, which is why the nested types come ahead of the types that contain them.
template <>
struct Record<desktop::package_center::PackageCenterExtensionEvidenceStatus> {
  using R = desktop::package_center::PackageCenterExtensionEvidenceStatus;
  static constexpr std::string_view expectation = "struct PackageCenterExtensionEvidenceStatus";
  static constexpr bool positional = false;
  // The strings are the wire names and the member pointers the C++ side, so a member can be
  // renamed without changing the JSON as long as its string stays.
  static constexpr auto fields =
      json::fields(required("status", &R::status), required("source", &R::source));
};

template <>
struct Record<desktop::package_center::PackageCenterExtensionCertification> {
  using R = desktop::package_center::PackageCenterExtensionCertification;
  static constexpr std::string_view expectation = "struct PackageCenterExtensionCertification";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("status", &R::status), required("openEvidence", &R::open_evidence));
};

template <>
struct Record<desktop::package_center::PackageCenterExtensionArtifactExplanation> {
  using R = desktop::package_center::PackageCenterExtensionArtifactExplanation;
  static constexpr std::string_view expectation =
      "struct PackageCenterExtensionArtifactExplanation";
  static constexpr bool positional = false;
  // The keys wrapped in nullable are exactly the std::optional members of the struct; the rest are
  // required. Changing a member to or from std::optional means changing its wrapper here too.
  static constexpr auto fields = json::fields(
      required("id", &R::id), required("path", &R::path), required("digest", &R::digest),
      required("sizeBytes", &R::size_bytes), required("engine", &R::engine),
      required("format", &R::format),
      desktop::package_center::nullable("languageProfile", &R::language_profile),
      required("profileStatus", &R::profile_status), required("portability", &R::portability),
      required("executionLane", &R::execution_lane),
      required("isolationProvider", &R::isolation_provider),
      desktop::package_center::nullable("target", &R::target),
      desktop::package_center::nullable("currentTarget", &R::current_target),
      desktop::package_center::nullable("targetCompatible", &R::target_compatible),
      desktop::package_center::nullable("capsuleRuntime", &R::capsule_runtime),
      required("startupCost", &R::startup_cost), required("certification", &R::certification));
};

template <>
struct Record<desktop::package_center::PackageCenterExtensionExportExplanation> {
  using R = desktop::package_center::PackageCenterExtensionExportExplanation;
  static constexpr std::string_view expectation = "struct PackageCenterExtensionExportExplanation";
  static constexpr bool positional = false;
  // Here effectResult and documentation are the std::optional members. The enum and signature
  // members rely on the JSON forms of the extension types for their own decoding.
  static constexpr auto fields = json::fields(
      required("name", &R::name), required("artifact", &R::artifact),
      required("entrypoint", &R::entrypoint), required("invocation", &R::invocation),
      required("execution", &R::execution), required("determinism", &R::determinism),
      required("incrementality", &R::incrementality), required("capabilities", &R::capabilities),
      required("budget", &R::budget), required("signature", &R::signature),
      desktop::package_center::nullable("effectResult", &R::effect_result),
      required("signatureDigest", &R::signature_digest),
      desktop::package_center::nullable("documentation", &R::documentation));
};

template <>
struct Record<desktop::package_center::PackageCenterExtensionExplanation> {
  using R = desktop::package_center::PackageCenterExtensionExplanation;
  static constexpr std::string_view expectation = "struct PackageCenterExtensionExplanation";
  static constexpr bool positional = false;
  static constexpr auto fields =
      json::fields(required("schemaVersion", &R::schema_version), required("ok", &R::ok),
                   required("package", &R::package), required("version", &R::version),
                   required("manifestDigest", &R::manifest_digest),
                   desktop::package_center::nullable("selectedExport", &R::selected_export),
                   required("artifacts", &R::artifacts), required("exports", &R::exports));
};

template <>
struct Record<desktop::package_center::PackageCenterExtensionExplainRequest> {
  using R = desktop::package_center::PackageCenterExtensionExplainRequest;
  static constexpr std::string_view expectation = "struct PackageCenterExtensionExplainRequest";
  static constexpr bool positional = false;
  // "export" uses optional rather than the nullable of the answer records, so this request follows
  // a different rule for its missing value than selectedExport does.
  static constexpr auto fields =
      json::fields(required("workspace", &R::workspace), required("slot", &R::slot),
                   optional("export", &R::export_name));
};

}  // namespace vexo::json
