#pragma once

// The rules of a manifest below `PackageManifest::validate`: the language profiles that this
// build recognises, the per-export checks with the working state they share, and derivative
// contracts. Callers outside the library use `PackageManifest::from_json`; these are public for
// the tools that explain a single failing rule.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "vexo/extension/manifest.hpp"

namespace vexo::extension {

struct LanguageProfile {
  std::string_view name;
  EngineKind engine = EngineKind::Wasm;
  ArtifactFormat format = ArtifactFormat::CoreModule;
  // Exports on this profile may hold a persistent instance (create, call, dispose).
  bool persistent_instances = false;
  // Exports on this profile may use capabilities that the worker brokers.
  bool brokered_capabilities = false;
  // Every export on this profile must be effectful.
  bool effectful_only = false;
};

// Exact, case-sensitive lookup in the table of recognised profiles.
const LanguageProfile* find_language_profile(std::string_view name);

inline constexpr std::string_view kLuauScriptProfile = "vexo-luau-script-v1";
inline constexpr std::string_view kTicketHandleKind = "async_ticket";

// Counts of one persistent instance group, each saturating at the largest u32.
struct PersistentInstanceCounts {
  std::uint32_t create = 0;
  std::uint32_t call = 0;
  std::uint32_t dispose = 0;
};

// What one manifest validation builds as it goes; the views point into the manifest.
struct ManifestValidationState {
  std::map<std::string_view, const ArtifactSpec*> artifacts;
  std::set<std::string_view> export_names;
  // Keyed by (artifact id, instance handle kind).
  std::map<std::pair<std::string_view, std::string_view>, PersistentInstanceCounts> instance_groups;
};

// One export's own rules against its artifact; records its name and, for a lifecycle shape,
// counts it into its instance group. `state.artifacts` must index the whole artifact list.
ExtensionStatus validate_export(const PackageManifest& manifest, const ExportSpec& exported,
                                ManifestValidationState& state);

// The instance handle kind of a lifecycle export (of the effect result for create, of the
// first parameter for call and dispose), after the lifecycle rules; borrowed from the export.
ExtensionResult<std::string_view> persistent_instance_handle_kind(const ExportSpec& exported);

// A derivative contract against its primal export and the helpers it names in `exports`.
ExtensionStatus validate_derivative_spec(const std::vector<ExportSpec>& exports,
                                         const ExportSpec& primal,
                                         const ExtensionDerivativeSpec& contract);

// {"status": non-nullable untagged string, "value": value}: what every helper returns.
ValueType derivative_outcome_type(ValueType value);

inline constexpr std::size_t kMaxActiveParameters = 256;

}  // namespace vexo::extension
