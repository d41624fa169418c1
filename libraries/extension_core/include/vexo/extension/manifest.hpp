#pragma once

// The extension package manifest `vexo-extension.json`: its record, reading, canonical compact
// writing, digest and lookups.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/extension/export_spec.hpp"
#include "vexo/extension/literals.hpp"

namespace vexo::extension {

enum class EngineKind : std::uint8_t { Wasm, Luau, Native };
enum class ArtifactFormat : std::uint8_t { CoreModule, Component, NativeCapsule };
enum class CommercialAdmissionProfile : std::uint8_t { RequiredV1 };

struct ArtifactSpec {
  std::string id;
  EngineKind engine = EngineKind::Wasm;
  ArtifactFormat format = ArtifactFormat::CoreModule;
  std::optional<std::string> language_profile;
  std::string path;
  std::string digest;
  bool operator==(const ArtifactSpec&) const = default;
};

inline constexpr std::size_t kProductIdMaxBytes = 256;

struct CommercialAdmission {
  CommercialAdmissionProfile profile = CommercialAdmissionProfile::RequiredV1;
  std::string product_id;

  // The product id is a bounded label without surrounding white space or control characters.
  ExtensionStatus validate() const;
  bool operator==(const CommercialAdmission&) const = default;
};

// A manifest that a caller outside this library holds has passed `validate`: obtain one through
// `PackageManifest::from_json`.
struct PackageManifest {
  std::uint32_t schema_version = 0;
  std::uint16_t abi_major = 0;
  std::uint16_t abi_minor = 0;
  std::string name;
  std::string version;
  std::optional<CommercialAdmission> commercial_admission;
  std::vector<ArtifactSpec> artifacts;
  std::vector<ExportSpec> exports;
  std::vector<LiteralSpec> literals;
  std::map<std::string, std::string> metadata;

  // Reads the document (a reader failure is "invalid extension manifest JSON: {reader text}",
  // ManifestInvalid) and then validates the record; the first failing rule is the result.
  static ExtensionResult<PackageManifest> from_json(std::string_view text);
  static ExtensionResult<PackageManifest> from_json(ByteView bytes) {
    return from_json(as_text(bytes));
  }

  // Runs every rule in its fixed order (admission, schema, ABI, name, version, artifacts,
  // exports, derivative contracts, persistent instance groups, literals, at least one export)
  // and returns the first failure unchanged. The manifest is not changed.
  ExtensionStatus validate() const;

  // The canonical compact form: declared member order, defaults omitted as the record states.
  std::string to_compact_json() const;
  // sha256_digest of the canonical compact form.
  std::string digest() const;
  // The first entry whose name or id equals the argument byte for byte.
  const ExportSpec* find_export(std::string_view name) const;
  const ArtifactSpec* find_artifact(std::string_view id) const;

  bool operator==(const PackageManifest&) const = default;
};

// Reads a manifest document into its record without validating it; a reader failure is
// "invalid extension manifest JSON: {reader text}" with the code ManifestInvalid.
ExtensionResult<PackageManifest> read_manifest_document(std::string_view text);

}  // namespace vexo::extension
