// Feeds arbitrary bytes to `PackageBundle::create` as the one WebAssembly artifact of a small
// package: the first byte picks the declared format (even: core module, odd: component), the rest
// are the artifact, and the manifest carries their digest so that every input reaches the
// header check, validation and the guest interface checks. Whatever the bytes, the answer is a
// bundle or one error of the bundle's codes, without details, naming the artifact.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_check.hpp"
#include "vexo/extension/bundle.hpp"

namespace extension = vexo::extension;
using vexo::fuzz::check;

namespace {

constexpr std::string_view kManifestHead =
    R"({"schemaVersion":3,"abiMajor":1,"abiMinor":2,"name":"acme/fuzz","version":"1.0.0",)"
    R"("artifacts":[{"id":"main","engine":"wasm",)";
constexpr std::string_view kCoreModule = R"("languageProfile":"vexo-rust-wasm32-core-v1",)";
constexpr std::string_view kComponent = R"("format":"component",)";
constexpr std::string_view kManifestTail =
    R"("path":"main.wasm","digest":"@"}],)"
    R"("exports":[{"name":"run","artifact":"main","entrypoint":"run","invocation":"scalar",)"
    R"("execution":"pure","determinism":"exact","signature":{"parameters":[{"name":"x","value":)"
    R"({"kind":"scalar","scalar":"number"}}],"result":{"kind":"scalar","scalar":"number"}}}]})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool component = (data[0] & 1) != 0;
  const auto bytes = vexo::fuzz::text_of(data + 1, size - 1);
  std::string text = std::string(kManifestHead) +
                     std::string(component ? kComponent : kCoreModule) + std::string(kManifestTail);
  text.replace(text.find('@'), 1, extension::sha256_digest(bytes));
  auto manifest = extension::PackageManifest::from_json(text);
  check(manifest.has_value());
  auto bundle = extension::PackageBundle::create(
      *manifest, {{"main", std::make_shared<const vexo::Bytes>(vexo::to_bytes(bytes))}});
  if (bundle) return 0;
  using Code = extension::ExtensionErrorCode;
  const auto code = bundle.error().code;
  check(code == Code::ArtifactInvalid || code == Code::CapabilityDenied);
  check(bundle.error().details.empty());
  check(bundle.error().message.starts_with("package WASM "));
  check(bundle.error().message.find("`main`") != std::string::npos);
  return 0;
}
