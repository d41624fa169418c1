// The manifest's own rules in their fixed order, the language profile table and the entry
// point through which callers obtain a validated manifest.

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "rules.hpp"
#include "vexo/extension/json_forms.hpp"
#include "vexo/extension/validation.hpp"
#include "vexo/foundation/utf8.hpp"

namespace vexo::extension {
namespace {

using detail::fail;
using detail::manifest_invalid;
using Code = ExtensionErrorCode;

// Both ends are inclusive, so schemas 1, 2 and 3 pass.
constexpr std::uint32_t kFirstSchema = 1;
constexpr std::uint32_t kLastSchema = 3;
// The major number must match exactly while the minor may be anything up to the last one, which
// admits 1.0, 1.1 and 1.2.
constexpr std::uint16_t kAbiMajor = 1;
constexpr std::uint16_t kLastAbiMinor = 2;

// Sets name, engine and format only, so the flags that native_action passes keep LanguageProfile's
// own defaults. wasm_component and native work the same way.
constexpr LanguageProfile wasm_core(std::string_view name) {
  return {name, EngineKind::Wasm, ArtifactFormat::CoreModule};
}
constexpr LanguageProfile wasm_component(std::string_view name) {
  return {name, EngineKind::Wasm, ArtifactFormat::Component};
}
constexpr LanguageProfile native(std::string_view name) {
  return {name, EngineKind::Native, ArtifactFormat::NativeCapsule};
}
// The version 5 and 6 native profiles of dotnet, rust and cpp hold persistent instances and
// broker capabilities; version 5 admits only effectful exports.
constexpr LanguageProfile native_action(std::string_view name, bool effectful_only) {
  return {name, EngineKind::Native, ArtifactFormat::NativeCapsule, true, true, effectful_only};
}

// validate_language_profile accepts only names listed here and holds the artifact to the engine
// and format of the matching row. The Python native row is spelled out because no helper sets the
// second flag without the first.
constexpr std::array kLanguageProfiles = {
    LanguageProfile{kLuauScriptProfile, EngineKind::Luau, ArtifactFormat::CoreModule},
    wasm_core("vexo-c-wasm32-core-v1"),
    wasm_core("vexo-rust-wasm32-core-v1"),
    wasm_core("vexo-assemblyscript-wasm32-core-v1"),
    wasm_component("vexo-js-component-v1"),
    wasm_component("vexo-python-component-v1"),
    LanguageProfile{"vexo-python-native-v1", EngineKind::Native, ArtifactFormat::NativeCapsule,
                    false, true},
    native("vexo-dotnet-native-v1"),
    native("vexo-dotnet-native-v2"),
    native("vexo-dotnet-native-v3"),
    native("vexo-dotnet-native-v4"),
    native_action("vexo-dotnet-native-v5", true),
    native_action("vexo-dotnet-native-v6", false),
    native("vexo-rust-native-v1"),
    native("vexo-rust-native-v2"),
    native("vexo-rust-native-v3"),
    native("vexo-rust-native-v4"),
    native_action("vexo-rust-native-v5", true),
    native_action("vexo-rust-native-v6", false),
    native("vexo-cpp-native-v1"),
    native("vexo-cpp-native-v2"),
    native("vexo-cpp-native-v3"),
    native("vexo-cpp-native-v4"),
    native_action("vexo-cpp-native-v5", true),
    native_action("vexo-cpp-native-v6", false),
    native("vexo-jvm-native-v1"),
    native("vexo-jvm-native-v2"),
    native("vexo-ruby-native-v1"),
    native("vexo-julia-native-v1"),
    native("vexo-go-native-v1"),
    native("vexo-zig-native-v1"),
};
// The array size is deduced from the initializer, so adding or dropping a row stops the build
// until this count is changed with it.
static_assert(kLanguageProfiles.size() == 31);

// Splits at the single slash and checks each half as an identifier. For `pub/tool` the slash is at
// 3, so the halves are substr(0, 3) and substr(4).
ExtensionStatus validate_name(std::string_view name) {
  const auto slash = name.find('/');
  // The second search starts after the first slash, so `a/b/c` fails here. The npos test must come
  // first, since the offset is meaningless without a slash.
  const bool one_slash = slash != std::string_view::npos && name.find('/', slash + 1) == name.npos;
  if (!one_slash || slash == 0 || slash + 1 == name.size()) {
    return manifest_invalid("package name must have the form `publisher/name`");
  }
  if (auto ok = validate_extension_identifier("package publisher", name.substr(0, slash)); !ok) {
    return ok;
  }
  return validate_extension_identifier("package name", name.substr(slash + 1));
}

// Three non-empty groups of ASCII digits joined by single dots; leading zeros and any length
// are accepted.
bool is_numeric_version(std::string_view version) {
  // Counts the groups closed by a dot; the last group has no dot after it and is judged by its
  // length at the end.
  std::size_t groups = 0;
  std::size_t group_length = 0;
  for (char c : version) {
    if (c == '.') {
      if (group_length == 0) return false;
      ++groups;
      group_length = 0;
    } else if (detail::is_ascii_digit(c)) {
      ++group_length;
    } else {
      return false;
    }
  }
  return group_length != 0 && groups == 2;
}

// Later opened below the package root: no absolute start, no ".." segment at either kind of
// separator, and no control character, NUL included, that would cut or bend the path where
// it is opened or shown.
bool is_package_relative(std::string_view path) {
  constexpr std::string_view kSeparators = "/\\";
  if (path.empty() || kSeparators.find(path.front()) != std::string_view::npos ||
      has_control_character(path)) {
    return false;
  }
  // Takes one segment per round. `a/../b` first yields `a`, then `..`, and is refused, while
  // `a..b` is a single segment and passes.
  while (true) {
    const auto end = path.find_first_of(kSeparators);
    // When no separator is left, end is npos and substr yields the whole remainder, so a trailing
    // `..` is caught before the loop returns true.
    if (path.substr(0, end) == "..") return false;
    if (end == std::string_view::npos) return true;
    path.remove_prefix(end + 1);
  }
}

// Wasm takes either module form, Luau only the core module format and Native only the capsule.
// This check also covers artifacts that declare no language profile, which
// validate_language_profile cannot match against a row.
bool engine_takes_format(EngineKind engine, ArtifactFormat format) {
  switch (engine) {
    case EngineKind::Wasm:
      return format == ArtifactFormat::CoreModule || format == ArtifactFormat::Component;
    case EngineKind::Luau:
      return format == ArtifactFormat::CoreModule;
    case EngineKind::Native:
      break;
  }
  return format == ArtifactFormat::NativeCapsule;
}

ExtensionStatus validate_language_profile(const ArtifactSpec& artifact) {
  // An absent optional compares unequal to the name, so a Luau artifact without a profile fails
  // here too. Artifacts of the other engines may leave the profile out.
  if (artifact.engine == EngineKind::Luau && artifact.language_profile != kLuauScriptProfile) {
    return manifest_invalid("Luau artifact `{}` must declare languageProfile `{}`", artifact.id,
                            kLuauScriptProfile);
  }
  if (!artifact.language_profile) return {};
  const auto& name = *artifact.language_profile;
  if (auto ok = validate_extension_identifier("language profile", name); !ok) return ok;
  const auto* profile = find_language_profile(name);
  if (profile == nullptr) {
    return manifest_invalid("language profile `{}` is not recognized by this Vexo build", name);
  }
  // A known name is not enough: a component profile on a core module artifact fails, as does the
  // Luau profile on a Wasm one.
  if (profile->engine != artifact.engine || profile->format != artifact.format) {
    return manifest_invalid("language profile `{}` requires a `{}` `{}` artifact", name,
                            json::enum_name(profile->engine), json::enum_name(profile->format));
  }
  return {};
}

// Stops at the first fault, in list order. PackageManifest::validate runs it before the exports,
// so the artifact map built there starts from ids that are well formed and unique.
ExtensionStatus validate_artifacts(const std::vector<ArtifactSpec>& artifacts) {
  // The views point into the artifact ids themselves, which stay put because the vector is const
  // here.
  std::set<std::string_view> ids;
  for (const auto& artifact : artifacts) {
    if (auto ok = validate_extension_identifier("artifact id", artifact.id); !ok) return ok;
    if (!ids.insert(artifact.id).second) {
      return manifest_invalid("duplicate artifact id `{}`", artifact.id);
    }
    if (!is_package_relative(artifact.path)) {
      return manifest_invalid("artifact path `{}` must be package-relative", artifact.path);
    }
    if (auto ok = validate_sha256_digest(artifact.digest); !ok) return ok;
    if (!engine_takes_format(artifact.engine, artifact.format)) {
      return manifest_invalid("artifact `{}` cannot use `{}` format with the `{}` engine",
                              artifact.id, json::enum_name(artifact.format),
                              json::enum_name(artifact.engine));
    }
    if (auto ok = validate_language_profile(artifact); !ok) return ok;
  }
  return {};
}

// Can only run once every export has been through validate_export with the same state, since a
// group's create, call and dispose exports may be spread over the whole list.
ExtensionStatus validate_instance_groups(const ManifestValidationState& state) {
  for (const auto& [key, counts] : state.instance_groups) {
    // Counts of 1 create, 3 calls and 1 dispose pass; 1, 0 and 1 fail for want of a call. Groups
    // are keyed by artifact and group name together, so two artifacts may use the same group name.
    if (counts.create != 1 || counts.call == 0 || counts.dispose != 1) {
      return manifest_invalid(
          "persistent instance group `{}` in artifact `{}` requires exactly one create export, "
          "one or more call exports, and exactly one dispose export",
          key.second, key.first);
    }
  }
  return {};
}

}  // namespace

// Matches the exact name and returns null when there is none. The row lives in a constant table
// with static storage, so the pointer stays valid for the whole run.
const LanguageProfile* find_language_profile(std::string_view name) {
  auto found = std::ranges::find(kLanguageProfiles, name, &LanguageProfile::name);
  return found == kLanguageProfiles.end() ? nullptr : &*found;
}

// Returns the first failure, so the order of the checks decides which error a manifest with
// several faults reports. Schema and ABI versions come before the content whose rules they govern.
ExtensionStatus PackageManifest::validate() const {
  if (commercial_admission) {
    if (auto ok = commercial_admission->validate(); !ok) return ok;
  }
  // One unsigned comparison covers both ends of the range: schema 3 gives 2 > 2 and passes, 4
  // gives 3 > 2 and fails, and 0 wraps to a huge value and fails as well.
  if (schema_version - kFirstSchema > kLastSchema - kFirstSchema) {
    return fail(Code::ManifestVersionUnsupported,
                "manifest schema {} is unsupported; this build supports {} and {}", schema_version,
                kFirstSchema, kLastSchema);
  }
  if (abi_major != kAbiMajor || abi_minor > kLastAbiMinor) {
    return fail(Code::AbiUnsupported,
                "extension ABI {}.{} is unsupported; this build supports {}.{}", abi_major,
                abi_minor, kAbiMajor, kLastAbiMinor);
  }
  if (auto ok = validate_name(name); !ok) return ok;
  if (!is_numeric_version(version)) {
    return manifest_invalid("version `{}` must be a numeric major.minor.patch", version);
  }
  if (auto ok = validate_artifacts(artifacts); !ok) return ok;

  // Shared by all validate_export calls below and then read by validate_instance_groups. It stores
  // pointers to elements of artifacts, so it must not outlive this call.
  ManifestValidationState state;
  for (const auto& artifact : artifacts) state.artifacts.emplace(artifact.id, &artifact);
  for (const auto& exported : exports) {
    if (auto ok = validate_export(*this, exported, state); !ok) return ok;
  }
  // A second pass, because a derivative spec is checked against the full export list; by now every
  // export in that list has passed its own check.
  for (const auto& exported : exports) {
    if (!exported.derivatives) continue;
    if (auto ok = validate_derivative_spec(exports, exported, *exported.derivatives); !ok) {
      return ok;
    }
  }
  if (auto ok = validate_instance_groups(state); !ok) return ok;
  if (auto ok = literals::validate_manifest(*this); !ok) return ok;
  // An empty list passes the loops above without work, so it needs its own test. Standing last, it
  // lets any other fault be reported first.
  if (exports.empty())
    return manifest_invalid("extension package must export at least one function");
  return {};
}

// Reading and validating are chained so that a caller gets either a manifest that passed validate
// or an error. A read failure is returned unchanged and skips validation.
ExtensionResult<PackageManifest> PackageManifest::from_json(std::string_view text) {
  auto manifest = read_manifest_document(text);
  if (!manifest) return manifest;
  if (auto ok = manifest->validate(); !ok) return std::unexpected(std::move(ok.error()));
  return manifest;
}

}  // namespace vexo::extension
