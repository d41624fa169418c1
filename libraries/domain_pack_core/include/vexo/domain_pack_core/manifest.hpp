#pragma once

// The Solution manifest "vexo-domain-pack.json": its records, reading, validation, digest and
// artifact list.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/domain_pack_core/error.hpp"
#include "vexo/foundation/bytes.hpp"
#include "vexo/foundation/json.hpp"

namespace vexo::domain_pack {

inline constexpr std::string_view kManifestFileName = "vexo-domain-pack.json";
inline constexpr std::string_view kKindV1 = "vexo.domain-pack.v1";
inline constexpr std::string_view kKindV2 = "vexo.domain-pack.v2";

enum class SolutionCommercialAdmissionProfile { RequiredV1 };
enum class SolutionRecordAdmissionProfile { RequiredNativeV1 };

struct SolutionCommercialAdmission {
  SolutionCommercialAdmissionProfile profile = SolutionCommercialAdmissionProfile::RequiredV1;
  std::string product_id;
  friend bool operator==(const SolutionCommercialAdmission&,
                         const SolutionCommercialAdmission&) = default;
};

struct SolutionRecordAdmission {
  SolutionRecordAdmissionProfile profile = SolutionRecordAdmissionProfile::RequiredNativeV1;
  std::string contract_id;
  friend bool operator==(const SolutionRecordAdmission&, const SolutionRecordAdmission&) = default;
};

struct DomainPackTheme {
  std::optional<std::string> preferred_family;
  bool allow_user_override = true;
  friend bool operator==(const DomainPackTheme&, const DomainPackTheme&) = default;
};

struct DomainPackArtifact {
  std::string path;
  std::string sha256;
  friend bool operator==(const DomainPackArtifact&, const DomainPackArtifact&) = default;
};

// An artifact's path and digest as views into the manifest that names it.
struct DomainPackArtifactView {
  std::string_view path;
  std::string_view sha256;
};

struct DomainPackTemplate {
  std::string id;
  std::string path;
  std::string sha256;
  friend bool operator==(const DomainPackTemplate&, const DomainPackTemplate&) = default;
};

struct DomainPackNamedArtifact {
  std::string id;
  std::string path;
  std::string sha256;
  friend bool operator==(const DomainPackNamedArtifact&, const DomainPackNamedArtifact&) = default;
};

struct DomainPackExtension {
  std::string package;
  std::string sha256;
  friend bool operator==(const DomainPackExtension&, const DomainPackExtension&) = default;
};

struct DomainPackMigrationArtifact {
  std::string id;
  std::string from_version;
  std::string to_version;
  std::string path;
  std::string sha256;
  friend bool operator==(const DomainPackMigrationArtifact&,
                         const DomainPackMigrationArtifact&) = default;
};

struct DomainPackConformanceCoverage {
  std::vector<std::string> module_functions;
  std::vector<std::string> workflow_branches;
  friend bool operator==(const DomainPackConformanceCoverage&,
                         const DomainPackConformanceCoverage&) = default;
};

struct DomainPackConformanceModel {
  std::string id;
  std::string path;
  std::string sha256;
  DomainPackConformanceCoverage covers;
  std::vector<std::string> resolve;
  // By symbol, in byte order; nested objects are held in byte order of their keys as well.
  std::map<std::string, json::Value> expected;
  friend bool operator==(const DomainPackConformanceModel&,
                         const DomainPackConformanceModel&) = default;
};

// The outbound network posture of a runtime record that names none.
std::string default_network_egress();

struct DomainPackRuntimeRequirements {
  std::string min_vexo_version;
  std::optional<std::string> max_vexo_version_exclusive;
  std::vector<std::string> required_dialects;
  std::vector<std::string> required_capabilities;
  std::vector<std::string> deployment_modes;
  std::string network_egress = default_network_egress();
  std::vector<std::string> data_residency;
  friend bool operator==(const DomainPackRuntimeRequirements&,
                         const DomainPackRuntimeRequirements&) = default;
};

struct DomainPackDependency {
  std::string id;
  std::string version;
  std::string manifest_sha256;
  friend bool operator==(const DomainPackDependency&, const DomainPackDependency&) = default;
};

struct DomainPackDecisionPackage {
  std::string id;
  std::string version;
  std::string source;
  std::string contract_sha256;
  bool execution_required = true;
  friend bool operator==(const DomainPackDecisionPackage&,
                         const DomainPackDecisionPackage&) = default;
};

struct DomainPackStandard {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> profile;
  std::optional<std::string> uri;
  std::optional<std::string> license;
  friend bool operator==(const DomainPackStandard&, const DomainPackStandard&) = default;
};

struct DomainPackResource {
  std::string id;
  std::string kind;
  std::string path;
  std::string sha256;
  std::string media_type;
  std::string license;
  std::optional<std::string> effective_from;
  std::optional<std::string> effective_to;
  friend bool operator==(const DomainPackResource&, const DomainPackResource&) = default;
};

struct DomainPackManifest {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string id;
  std::string version;
  std::optional<SolutionCommercialAdmission> commercial_admission;
  std::optional<SolutionRecordAdmission> record_admission;
  // Objects inside are held in byte order of their keys, a repeated key keeping its last value.
  json::Value purpose;
  std::optional<DomainPackTheme> theme;
  std::vector<DomainPackArtifact> modules;
  std::vector<DomainPackExtension> extensions;
  std::vector<DomainPackTemplate> templates;
  std::vector<DomainPackNamedArtifact> contracts;
  std::vector<DomainPackNamedArtifact> workflows;
  std::vector<DomainPackNamedArtifact> ai_policies;
  std::vector<DomainPackMigrationArtifact> migrations;
  std::vector<DomainPackConformanceModel> conformance;
  std::vector<std::string> requested_capabilities;
  std::optional<DomainPackRuntimeRequirements> runtime;
  std::vector<DomainPackDependency> dependencies;
  std::vector<DomainPackDecisionPackage> decision_packages;
  std::vector<DomainPackStandard> standards;
  std::vector<DomainPackNamedArtifact> data_profiles;
  std::vector<DomainPackNamedArtifact> governance;
  std::vector<DomainPackNamedArtifact> experiences;
  std::vector<DomainPackNamedArtifact> qualifications;
  std::vector<DomainPackResource> resources;

  friend bool operator==(const DomainPackManifest&, const DomainPackManifest&) = default;

  // Reads the manifest bytes without judging the values (reading errors carry their position).
  static json::Result<DomainPackManifest> deserialize(std::string_view bytes);
  // Reads and validates: "invalid Domain Pack manifest JSON: {}" or the validation error.
  static Result<DomainPackManifest> from_json(std::string_view bytes);

  // The checks in their fixed order; the first failure is returned.
  Result<void> validate() const;

  // SHA-256 of the canonical text, as 64 lower-case hexadecimal digits.
  std::string digest() const;
  // The canonical text: compact JSON in declared member order, defaults written out.
  std::string canonical_text() const;

  // Every file the manifest names with its digest, sorted by path bytes (stable).
  std::vector<DomainPackArtifact> artifacts() const;
  // How many entries that list has.
  std::size_t artifact_count() const;
  // The same list without copying a text: the views hold while this manifest lives unchanged.
  std::vector<DomainPackArtifactView> artifact_views() const;
};

// Shared value checks; the label is part of the message.
Result<void> validate_id(std::string_view label, std::string_view value);
Result<void> validate_open_id(std::string_view label, std::string_view value);
Result<void> validate_version(std::string_view value);
Result<void> validate_sha256(std::string_view value);
// The path rebuilt from its normal components, or "path `{}` is not a safe relative path".
Result<std::string> relative_path(std::string_view path);
Result<void> validate_unique_nonempty(std::string_view label,
                                      const std::vector<std::string>& values);
Result<void> validate_extension_reference(std::string_view reference);

}  // namespace vexo::domain_pack
