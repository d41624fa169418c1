// The rules that every exported function meets on its own and against its artifact, in their
// fixed order: the first failure ends the manifest's validation.

#include <algorithm>
#include <limits>
#include <set>

#include "rules.hpp"
#include "vexo/extension/validation.hpp"

namespace vexo::extension {
namespace {

using detail::fail;
using detail::manifest_invalid;
using Code = ExtensionErrorCode;

// Refused as entrypoints in validate_export, and there just for core modules run by the Wasm
// engine; a component may use these names.
constexpr std::string_view kReservedWasmEntrypoints[] = {"memory", "vexo_alloc"};
// Stands in for the profile name in messages when the artifact declares none.
constexpr std::string_view kUnprofiled = "unprofiled";

// Pure and seeded exports both count as synchronous.
bool is_synchronous(const ExportSpec& exported) {
  return exported.execution != ExecutionClass::Effectful;
}

bool is_lifecycle_shape(InvocationShape shape) {
  return shape == InvocationShape::InstanceCreate || shape == InvocationShape::InstanceCall ||
         shape == InvocationShape::InstanceDispose;
}

// The ticket is told from instance handles by its kind string alone; instance_handle is the
// complementary test.
bool is_ticket_handle(const ValueType& value) {
  const auto* handle = value.get_if<ValueType::Handle>();
  return handle != nullptr && handle->handle_kind == kTicketHandleKind;
}

// A handle of any kind but the ticket's.
const ValueType::Handle* instance_handle(const ValueType& value) {
  const auto* handle = value.get_if<ValueType::Handle>();
  return handle != nullptr && handle->handle_kind != kTicketHandleKind ? handle : nullptr;
}

std::unexpected<ExtensionError> lifecycle_failure(const ExportSpec& exported,
                                                  std::string_view reason) {
  return manifest_invalid("persistent instance export `{}` {}", exported.name, reason);
}

// Ties execution to determinism: seeded needs Seeded, pure needs Exact or Numeric, and effectful
// exports may declare any determinism. Lifecycle shapes are tested first, so a pure instance
// export is told to be effectful before its determinism is judged.
ExtensionStatus validate_execution(const ExportSpec& e) {
  if (is_lifecycle_shape(e.invocation) && e.execution != ExecutionClass::Effectful) {
    return manifest_invalid("persistent instance export `{}` must be effectful", e.name);
  }
  if (e.execution == ExecutionClass::Seeded && e.determinism != Determinism::Seeded) {
    return manifest_invalid("seeded export `{}` must declare seeded determinism", e.name);
  }
  if (e.execution == ExecutionClass::Pure && e.determinism != Determinism::Exact &&
      e.determinism != Determinism::Numeric) {
    return manifest_invalid("pure export `{}` must declare exact or numeric determinism", e.name);
  }
  return {};
}

bool is_capability_character(char c) {
  return detail::is_ascii_letter(c) || detail::is_ascii_digit(c) ||
         std::string_view("_*-./").find(c) != std::string_view::npos;
}

// Splits at the first colon. `fs:read/tmp` gives namespace `fs` and rest `read/tmp`; `:read` fails
// on its empty namespace, `fs:` on its empty rest, and `fs:a:b` because a colon is not allowed in
// the rest.
ExtensionStatus validate_capability(std::string_view capability) {
  const auto colon = capability.find(':');
  if (colon == std::string_view::npos) {
    return manifest_invalid("capability `{}` must be namespaced", capability);
  }
  auto ok = validate_extension_identifier("capability namespace", capability.substr(0, colon));
  if (!ok) return ok;
  const auto rest = capability.substr(colon + 1);
  if (rest.empty() || !std::ranges::all_of(rest, is_capability_character)) {
    return manifest_invalid("capability `{}` is malformed", capability);
  }
  return {};
}

ExtensionStatus validate_capabilities(const ExportSpec& e) {
  // Synchronous exports leave through this branch, so the ticket rule below applies to effectful
  // exports alone.
  if (is_synchronous(e)) {
    if (!e.capabilities.empty()) {
      return manifest_invalid("synchronous export `{}` cannot request ambient capabilities",
                              e.name);
    }
    if (e.effect_result) {
      return manifest_invalid("synchronous export `{}` must not declare effect_result", e.name);
    }
    return {};
  }
  for (const auto& capability : e.capabilities) {
    if (auto ok = validate_capability(capability); !ok) return ok;
  }
  // An effectful export's signature returns the ticket, and the type of what it eventually
  // publishes is declared separately in effect_result. Both parts are needed.
  if (!is_ticket_handle(e.signature.result) || !e.effect_result) {
    return manifest_invalid(
        "effectful export `{}` must return handle `{}` and declare effect_result", e.name,
        kTicketHandleKind);
  }
  return {};
}

// One zero among the four limits is enough to refuse the export; no upper bound is tested here.
bool has_zero_budget(const ResourceBudget& budget) {
  return budget.fuel == 0 || budget.timeout_ms == 0 || budget.max_memory_bytes == 0 ||
         budget.max_output_bytes == 0;
}

// Compares without regard to ASCII case: `Seed` and `SEED` match, while `seeds` does not because
// ranges::equal also needs equal lengths.
bool is_seed_name(std::string_view name) {
  constexpr std::string_view kSeed = "seed";
  return std::ranges::equal(name, kSeed, [](char a, char b) {
    return (detail::is_ascii_letter(a) ? static_cast<char>(a | 0x20) : a) == b;
  });
}

ExtensionStatus validate_parameters(const ExportSpec& e) {
  // The views point into the export's own parameter names, which outlive this local set.
  std::set<std::string_view> names;
  bool after_optional = false;
  for (const auto& parameter : e.signature.parameters) {
    if (auto ok = validate_extension_identifier("parameter name", parameter.name); !ok) return ok;
    if (is_seed_name(parameter.name)) {
      return manifest_invalid("export `{}` uses reserved invocation-context parameter `seed`",
                              e.name);
    }
    if (!names.insert(parameter.name).second) {
      return manifest_invalid("export `{}` repeats parameter `{}`", e.name, parameter.name);
    }
    // Once an optional parameter has been seen the flag stays set. The list (a, b optional, c)
    // fails at c, while (a, b optional, c optional) passes.
    if (after_optional && !parameter.optional) {
      return manifest_invalid("export `{}` has required parameter `{}` after an optional parameter",
                              e.name, parameter.name);
    }
    after_optional = after_optional || parameter.optional;
    if (auto ok = validate_value_type_at_depth_impl(parameter.value, 0); !ok) return ok;
  }
  return {};
}

// Null for an unprofiled artifact; the artifact rules have already refused unknown profiles.
const LanguageProfile* profile_of(const ArtifactSpec& artifact) {
  return artifact.language_profile ? find_language_profile(*artifact.language_profile) : nullptr;
}

// Returns a reference so that the caller can increment the count in place. Shapes other than
// create and call land on dispose, so this must be called with a lifecycle shape.
std::uint32_t& group_counter(PersistentInstanceCounts& counts, InvocationShape shape) {
  switch (shape) {
    case InvocationShape::InstanceCreate:
      return counts.create;
    case InvocationShape::InstanceCall:
      return counts.call;
    default:
      break;
  }
  return counts.dispose;
}

// Besides checking the profile, this records lifecycle exports in the shared state, so it must run
// once per export or the group counts would be too high.
ExtensionStatus validate_profile(const ExportSpec& e, const ArtifactSpec& artifact,
                                 ManifestValidationState& state) {
  const auto* profile = profile_of(artifact);
  const bool lifecycle = is_lifecycle_shape(e.invocation);
  // An unprofiled artifact has a null profile and so can't host persistent instances.
  if (lifecycle && (profile == nullptr || !profile->persistent_instances)) {
    return manifest_invalid(
        "persistent instance export `{}` requires a V5 native action profile, not `{}`", e.name,
        artifact.language_profile.value_or(std::string(kUnprofiled)));
  }
  if (profile != nullptr && profile->effectful_only && e.execution != ExecutionClass::Effectful) {
    return manifest_invalid("V5 native action export `{}` must be effectful", e.name);
  }
  if (lifecycle) {
    // validate_export has already run the same check; here the call is made for the kind, which
    // forms half of the group's key.
    auto kind = persistent_instance_handle_kind(e);
    if (!kind) return std::unexpected(std::move(kind.error()));
    // Exports that share an artifact and a handle kind share one entry, which brings the create,
    // call and dispose counts of an instance type together.
    auto& counter = group_counter(state.instance_groups[{artifact.id, *kind}], e.invocation);
    // The counter stops at its maximum, since wrapping round to 0 would make a used group look as
    // if it had no such export.
    if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
  }
  return {};
}

// Applies one of three rule sets by artifact format. Components and native capsules return from
// their own branches, so the ABI test at the end concerns the remaining formats.
ExtensionStatus validate_artifact_kind(const PackageManifest& manifest, const ExportSpec& e,
                                       const ArtifactSpec& artifact) {
  if (artifact.format == ArtifactFormat::Component) {
    if (e.execution != ExecutionClass::Pure || !e.capabilities.empty()) {
      return manifest_invalid(
          "isolated calculation artifact `{}` currently supports only pure exports with no "
          "capabilities",
          artifact.id);
    }
    return {};
  }
  if (artifact.format == ArtifactFormat::NativeCapsule) {
    const auto* profile = profile_of(artifact);
    // True at once without capabilities. With them, the export must be effectful, its profile must
    // admit brokered capabilities and its shape must not be a lifecycle one, so an InstanceCall
    // that requests a capability is refused even under an admitted profile.
    const bool brokered = e.capabilities.empty() ||
                          (e.execution == ExecutionClass::Effectful && profile != nullptr &&
                           profile->brokered_capabilities && !is_lifecycle_shape(e.invocation));
    if (e.execution == ExecutionClass::Seeded || !brokered) {
      return manifest_invalid(
          "isolated native artifact `{}` supports pure calculations, capability-free worker "
          "actions, or non-persistent Python/.NET/Rust/C/C++ worker actions using an admitted "
          "brokered capability profile",
          artifact.id);
    }
    return {};
  }
  // An ABI minor of 0 is refused and 1 is enough.
  if (e.execution == ExecutionClass::Seeded && manifest.abi_minor < 1) {
    return fail(Code::AbiUnsupported, "seeded export `{}` requires extension ABI 1.1 or newer",
                e.name);
  }
  return {};
}

// Tests just whether the manifest is recent enough to carry a derivative contract. The contract
// itself is checked by validate_derivative_spec, which needs the whole export list.
ExtensionStatus validate_derivative_gates(const PackageManifest& manifest, const ExportSpec& e) {
  if (!e.derivatives) return {};
  if (manifest.schema_version == 1) {
    return fail(Code::ManifestVersionUnsupported,
                "derivative export `{}` requires manifest schema 2", e.name);
  }
  if (manifest.abi_minor < 2) {
    return fail(Code::AbiUnsupported, "derivative export `{}` requires extension ABI 1.2 or newer",
                e.name);
  }
  return {};
}

}  // namespace

// Finds the handle that ties an instance export to its group and returns its kind. The returned
// view points into the export, so it must not outlive it.
ExtensionResult<std::string_view> persistent_instance_handle_kind(const ExportSpec& e) {
  const ValueType::Handle* handle = nullptr;
  switch (e.invocation) {
    case InvocationShape::InstanceCreate:
      // Creation is effectful and its signature returns a ticket, so the instance handle is looked
      // for in effect_result.
      handle = e.effect_result ? instance_handle(*e.effect_result) : nullptr;
      if (handle == nullptr) {
        return lifecycle_failure(e, "must publish a non-ticket instance handle");
      }
      break;
    case InvocationShape::InstanceCall:
    case InvocationShape::InstanceDispose: {
      const auto& parameters = e.signature.parameters;
      // An optional first parameter leaves the handle null and is reported like a missing one. The
      // empty test must come before front().
      if (!parameters.empty() && !parameters.front().optional) {
        handle = instance_handle(parameters.front().value);
      }
      if (handle == nullptr) {
        return lifecycle_failure(e, "must take a required instance handle first");
      }
      // A call may take further parameters after the handle, so its checks end here; dispose goes
      // on to the stricter rules below.
      if (e.invocation == InvocationShape::InstanceCall) break;
      if (parameters.size() != 1) {
        return lifecycle_failure(e, "dispose must take only the instance handle");
      }
      if (!e.effect_result ||
          !detail::is_plain_scalar(*e.effect_result, ScalarType::Boolean, false)) {
        return lifecycle_failure(e, "dispose must publish a non-nullable boolean");
      }
      break;
    }
    default:
      return lifecycle_failure(e, "does not declare a lifecycle invocation shape");
  }
  // The handle is not null at this point: the paths that failed to find one have returned.
  auto ok = validate_extension_identifier("instance handle kind", handle->handle_kind);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return std::string_view(handle->handle_kind);
}

// Expects state.artifacts to be filled beforehand and adds the export's name and instance counts
// to the state. The order of the checks decides which error is reported for an export with several
// faults.
ExtensionStatus validate_export(const PackageManifest& manifest, const ExportSpec& e,
                                ManifestValidationState& state) {
  if (auto ok = validate_extension_identifier("export name", e.name); !ok) return ok;
  if (auto ok = validate_extension_identifier("entrypoint", e.entrypoint); !ok) return ok;
  // The name is recorded before the remaining checks, so validating the same export again with
  // this state would report it as a duplicate.
  if (!state.export_names.insert(e.name).second) {
    return manifest_invalid("duplicate export name `{}`", e.name);
  }
  auto found = state.artifacts.find(e.artifact);
  if (found == state.artifacts.end()) {
    return fail(Code::ArtifactMissing, "export `{}` references missing artifact `{}`", e.name,
                e.artifact);
  }
  const ArtifactSpec& artifact = *found->second;
  if (artifact.engine == EngineKind::Wasm && artifact.format == ArtifactFormat::CoreModule &&
      std::ranges::find(kReservedWasmEntrypoints, e.entrypoint) !=
          std::end(kReservedWasmEntrypoints)) {
    return manifest_invalid("WASM entrypoint `{}` is reserved by the Vexo guest ABI", e.entrypoint);
  }
  if (auto ok = validate_execution(e); !ok) return ok;
  if (auto ok = validate_capabilities(e); !ok) return ok;
  // Runs for its error alone and discards the kind, so a badly formed lifecycle signature is
  // reported before budget, parameter and profile faults.
  if (is_lifecycle_shape(e.invocation)) {
    if (auto kind = persistent_instance_handle_kind(e); !kind) {
      return std::unexpected(std::move(kind.error()));
    }
  }
  if (has_zero_budget(e.budget)) {
    return manifest_invalid("export `{}` has a zero resource budget", e.name);
  }
  if (auto ok = validate_parameters(e); !ok) return ok;
  if (auto ok = validate_value_type_at_depth_impl(e.signature.result, 0); !ok) return ok;
  if (auto ok = validate_profile(e, artifact, state); !ok) return ok;
  if (auto ok = validate_artifact_kind(manifest, e, artifact); !ok) return ok;
  return validate_derivative_gates(manifest, e);
}

}  // namespace vexo::extension
