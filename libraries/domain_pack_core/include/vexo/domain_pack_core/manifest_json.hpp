/*
 * Binds manifest records to JSON by specialising the JSON layer's Enum and Record templates, one
 * specialisation per type. An Enum pairs an enumerator with its text, and a Record holds a
 * constexpr tuple that ties a key to a member pointer together with its presence rule. Nested
 * records are reached through the member's type, so the manifest's table leads to the smaller ones
 * above it. Tuple order is the declared order that the canonical text follows, so moving an entry
 * or renaming a key changes manifest digests. Code that reads or writes one of these records needs
 * its specialisation declared first.
 */
#pragma once

// The JSON form of the manifest records: keys, declared order, presence and defaults. Readers,
// canonical writers and JSON-value writers all derive from these tables, so a caller that embeds
// a record (the release claim's artifact list, a setup report's module list) uses them through
// the JSON layer: json::to_compact, json::to_pretty, json::to_value.

#include <array>
#include <string_view>
#include <tuple>
#include <utility>

#include "vexo/domain_pack_core/manifest.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::json {

template <>
struct Enum<domain_pack::SolutionCommercialAdmissionProfile> {
  // The text is wrapped in std::string_view because a bare literal would make std::pair deduce
  // const char*. The array's size is deduced too, so a new enumerator needs just another pair of
  // the same type here.
  static constexpr std::array values = {
      std::pair{domain_pack::SolutionCommercialAdmissionProfile::RequiredV1,
                std::string_view{"required-v1"}}};
};

template <>
struct Enum<domain_pack::SolutionRecordAdmissionProfile> {
  // This text is part of the manifest's canonical form, so changing it alters the digest of
  // manifests that carry the marker.
  static constexpr std::array values = {
      std::pair{domain_pack::SolutionRecordAdmissionProfile::RequiredNativeV1,
                std::string_view{"required-native-v1"}}};
};

template <>
struct Record<domain_pack::SolutionCommercialAdmission> {
  using T = domain_pack::SolutionCommercialAdmission;
  static constexpr std::string_view expectation = "struct SolutionCommercialAdmission";
  // Both keys are required, so the member initialiser of `profile` does not stand in for a missing
  // key; it serves records built in code.
  static constexpr auto fields =
      std::make_tuple(required("profile", &T::profile), required("productId", &T::product_id));
};

template <>
struct Record<domain_pack::SolutionRecordAdmission> {
  using T = domain_pack::SolutionRecordAdmission;
  static constexpr std::string_view expectation = "struct SolutionRecordAdmission";
  static constexpr auto fields =
      std::make_tuple(required("profile", &T::profile), required("contractId", &T::contract_id));
};

template <>
struct Record<domain_pack::DomainPackTheme> {
  using T = domain_pack::DomainPackTheme;
  static constexpr std::string_view expectation = "struct DomainPackTheme";
  // `optional` here is the JSON layer's helper, not std::optional. An empty theme object leaves
  // `preferred_family` unset and `allow_user_override` true, and the canonical text then spells
  // out that true.
  static constexpr auto fields =
      std::make_tuple(optional("preferredFamily", &T::preferred_family),
                      defaulted("allowUserOverride", &T::allow_user_override));
};

template <>
struct Record<domain_pack::DomainPackArtifact> {
  using T = domain_pack::DomainPackArtifact;
  static constexpr std::string_view expectation = "struct DomainPackArtifact";
  static constexpr auto fields =
      std::make_tuple(required("path", &T::path), required("sha256", &T::sha256));
};

// Has the same keys as DomainPackNamedArtifact below, but the two are distinct C++ types, so each
// needs its own specialisation.
template <>
struct Record<domain_pack::DomainPackTemplate> {
  using T = domain_pack::DomainPackTemplate;
  static constexpr std::string_view expectation = "struct DomainPackTemplate";
  static constexpr auto fields = std::make_tuple(required("id", &T::id), required("path", &T::path),
                                                 required("sha256", &T::sha256));
};

template <>
struct Record<domain_pack::DomainPackNamedArtifact> {
  using T = domain_pack::DomainPackNamedArtifact;
  static constexpr std::string_view expectation = "struct DomainPackNamedArtifact";
  static constexpr auto fields = std::make_tuple(required("id", &T::id), required("path", &T::path),
                                                 required("sha256", &T::sha256));
};

template <>
struct Record<domain_pack::DomainPackExtension> {
  using T = domain_pack::DomainPackExtension;
  static constexpr std::string_view expectation = "struct DomainPackExtension";
  // The digest is paired with `package` rather than `path`, so this record cannot share the
  // artifact table.
  static constexpr auto fields =
      std::make_tuple(required("package", &T::package), required("sha256", &T::sha256));
};

template <>
struct Record<domain_pack::DomainPackMigrationArtifact> {
  using T = domain_pack::DomainPackMigrationArtifact;
  static constexpr std::string_view expectation = "struct DomainPackMigrationArtifact";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("fromVersion", &T::from_version),
                      required("toVersion", &T::to_version), required("path", &T::path),
                      required("sha256", &T::sha256));
};

template <>
struct Record<domain_pack::DomainPackConformanceCoverage> {
  using T = domain_pack::DomainPackConformanceCoverage;
  static constexpr std::string_view expectation = "struct DomainPackConformanceCoverage";
  // Either list may be left out and then stays empty, which makes an empty object a readable
  // coverage record.
  static constexpr auto fields =
      std::make_tuple(defaulted("moduleFunctions", &T::module_functions),
                      defaulted("workflowBranches", &T::workflow_branches));
};

template <>
struct Record<domain_pack::DomainPackConformanceModel> {
  using T = domain_pack::DomainPackConformanceModel;
  static constexpr std::string_view expectation = "struct DomainPackConformanceModel";
  // `expected` is a std::map, so its symbols are written in byte order however the input ordered
  // them: keys given as b, a come out as a, b, and the digest does not depend on the author's
  // order.
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("path", &T::path),
                      required("sha256", &T::sha256), defaulted("covers", &T::covers),
                      defaulted("resolve", &T::resolve), defaulted("expected", &T::expected));
};

template <>
struct Record<domain_pack::DomainPackRuntimeRequirements> {
  using T = domain_pack::DomainPackRuntimeRequirements;
  static constexpr std::string_view expectation = "struct DomainPackRuntimeRequirements";
  // An absent `networkEgress` takes the value of default_network_egress(). Since defaults are
  // written out, changing that function's result also changes the digest of manifests that omit
  // the key.
  static constexpr auto fields =
      std::make_tuple(required("minVexoVersion", &T::min_vexo_version),
                      optional("maxVexoVersionExclusive", &T::max_vexo_version_exclusive),
                      defaulted("requiredDialects", &T::required_dialects),
                      defaulted("requiredCapabilities", &T::required_capabilities),
                      defaulted("deploymentModes", &T::deployment_modes),
                      defaulted("networkEgress", &T::network_egress),
                      defaulted("dataResidency", &T::data_residency));
};

template <>
struct Record<domain_pack::DomainPackDependency> {
  using T = domain_pack::DomainPackDependency;
  static constexpr std::string_view expectation = "struct DomainPackDependency";
  // Reading takes any string as the version or digest; judging their form is left to validation.
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("version", &T::version),
                      required("manifestSha256", &T::manifest_sha256));
};

template <>
struct Record<domain_pack::DomainPackDecisionPackage> {
  using T = domain_pack::DomainPackDecisionPackage;
  static constexpr std::string_view expectation = "struct DomainPackDecisionPackage";
  // `executionRequired` falls back to true, so a package that does not need execution has to say
  // false explicitly.
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("version", &T::version), required("source", &T::source),
      required("contractSha256", &T::contract_sha256),
      defaulted("executionRequired", &T::execution_required));
};

template <>
struct Record<domain_pack::DomainPackStandard> {
  using T = domain_pack::DomainPackStandard;
  static constexpr std::string_view expectation = "struct DomainPackStandard";
  // The licence may be missing here, whereas DomainPackResource requires one.
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("name", &T::name), required("version", &T::version),
      optional("profile", &T::profile), optional("uri", &T::uri), optional("license", &T::license));
};

template <>
struct Record<domain_pack::DomainPackResource> {
  using T = domain_pack::DomainPackResource;
  static constexpr std::string_view expectation = "struct DomainPackResource";
  // The effective dates are independent of each other at this level: a resource may carry one,
  // both or neither and still be read.
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("kind", &T::kind), required("path", &T::path),
      required("sha256", &T::sha256), required("mediaType", &T::media_type),
      required("license", &T::license), optional("effectiveFrom", &T::effective_from),
      optional("effectiveTo", &T::effective_to));
};

template <>
struct Record<domain_pack::DomainPackManifest> {
  using T = domain_pack::DomainPackManifest;
  static constexpr std::string_view expectation = "struct DomainPackManifest";
  // One table serves both manifest kinds, because `kind` is read as plain text and not judged
  // here. The two admission markers refuse an explicit null, so they must be either absent or a
  // full object; `theme` and `runtime` carry no such refusal. A missing list and an empty one give
  // equal records: omitting `modules` and writing it as [] lead to the same canonical text and
  // digest. A new member must be added here as well as to the struct, or it is neither read nor
  // covered by the digest.
  static constexpr auto fields = std::make_tuple(
      required("schemaVersion", &T::schema_version), required("kind", &T::kind),
      required("id", &T::id), required("version", &T::version),
      optional("commercialAdmission", &T::commercial_admission).null_refused(),
      optional("recordAdmission", &T::record_admission).null_refused(),
      required("purpose", &T::purpose), optional("theme", &T::theme),
      defaulted("modules", &T::modules), defaulted("extensions", &T::extensions),
      defaulted("templates", &T::templates), defaulted("contracts", &T::contracts),
      defaulted("workflows", &T::workflows), defaulted("aiPolicies", &T::ai_policies),
      defaulted("migrations", &T::migrations), defaulted("conformance", &T::conformance),
      defaulted("requestedCapabilities", &T::requested_capabilities),
      optional("runtime", &T::runtime), defaulted("dependencies", &T::dependencies),
      defaulted("decisionPackages", &T::decision_packages), defaulted("standards", &T::standards),
      defaulted("dataProfiles", &T::data_profiles), defaulted("governance", &T::governance),
      defaulted("experiences", &T::experiences), defaulted("qualifications", &T::qualifications),
      defaulted("resources", &T::resources));
};

}  // namespace vexo::json
