#pragma once

// A package bundle: a manifest and the bytes of every artifact it declares, checked against
// each other when the bundle is made (artifact set, digests and, for WebAssembly artifacts,
// validation and the Vexo guest interface).

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "vexo/extension/error.hpp"
#include "vexo/extension/manifest.hpp"
#include "vexo/foundation/bytes.hpp"

namespace vexo::extension {

// Shared and immutable, so that the caller and the bundle hold the same bytes without copying.
using SharedBytes = std::shared_ptr<const Bytes>;

class PackageBundle {
 public:
  // The only way to make a bundle: the manifest's rules, the artifact set, each digest, then
  // for "wasm" artifacts the header, validation and guest interface checks; first failure wins.
  static ExtensionResult<PackageBundle> create(PackageManifest manifest,
                                               std::map<std::string, SharedBytes> artifacts);

  const PackageManifest& manifest() const { return manifest_; }
  const std::map<std::string, SharedBytes>& artifacts() const { return artifacts_; }

 private:
  PackageBundle(PackageManifest manifest, std::map<std::string, SharedBytes> artifacts)
      : manifest_(std::move(manifest)), artifacts_(std::move(artifacts)) {}

  PackageManifest manifest_;
  std::map<std::string, SharedBytes> artifacts_;
};

// The guest interface checks of one "wasm" artifact alone: its header, then the section pass
// of a core module (requirements, execution classes, imports) or the top-level imports and
// exports of a component. `PackageBundle::create` runs them after full validation, which refuses
// every malformed binary first; called alone on unvalidated bytes, the pass reports its own read
// errors ("has an invalid import: ...", "cannot be inspected: ...").
ExtensionStatus validate_wasm_guest_interface(const PackageManifest& manifest,
                                              const ArtifactSpec& artifact, std::string_view bytes);

}  // namespace vexo::extension
