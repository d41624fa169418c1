/*
 * Builds small valid records for the tests to change, and loads a stored manifest. The GGUF,
 * SafeTensors and chunked variants start from onnx_variant() and override what their format needs,
 * so a change to that base reaches all of them. Paths, digests and sizes have to stay consistent
 * across the builders, because validation compares them with one another.
 */
#pragma once

// Small valid records that the rule tests mutate one field at a time.

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/model_core/manifest.hpp"
#include "vexo/model_core/validate.hpp"
#include "vexo/test_support/build_paths.hpp"

namespace vexo::model::testing {

// Uses detail(), which omits the "invalid model release: " prefix seen in the full error text.
inline std::string outcome(const Status& status) {
  return status ? "ok" : status.error().detail();
}

inline std::string digest(std::string_view seed) {
  return sha256_digest(seed);
}

inline ModelFile file(std::string path, std::uint64_t size = 100) {
  // The copy is needed because braces initialise from left to right: path has been moved from by
  // the time the digest is computed. Different paths give different digests, which the projector
  // checks rely on.
  auto seed = path;
  return ModelFile{std::move(path), digest(seed), size};
}

inline ModelArtifactSource source(std::string file) {
  return ModelArtifactSource{std::string(kArtifactSourceProtocol),
                             ModelArtifactRegistry::Huggingface, "owner/repo",
                             "0123456789abcdef0123456789abcdef01234567", std::move(file)};
}

inline ModelVariant onnx_variant() {
  ModelVariant variant;
  variant.id = "cpu";
  variant.format = ModelFormat::Onnx;
  variant.runtime = "onnx-cpu";
  variant.backend = "onnx";
  variant.artifact = file("model.onnx");
  variant.accelerators = {"cpu"};
  variant.minimum_memory_bytes = 1024;
  variant.parameter_names = {"text"};
  variant.parameter_types = {"string"};
  return variant;
}

// The two asset paths name supporting files of gguf_variant(), so renaming a file there means
// changing it here as well.
inline LlmRequirements llm_requirements() {
  LlmRequirements requirements;
  requirements.engine = "llama.cpp";
  requirements.minimum_engine_version = "1.0.0";
  requirements.architecture = "llama";
  requirements.quantizations = {"Q4_K_M"};
  requirements.context_tokens = 4096;
  requirements.assets = {LlmAssetFile{"weights/cfg/tokenizer.json"}, LlmAssetEmbedded{},
                         LlmAssetFile{"weights/cfg/config.json"}};
  // The parts add up to 1002 bytes, just below the 1024-byte minimum inherited from
  // onnx_variant().
  requirements.memory = {1000, 1, 0, 1};
  return requirements;
}

inline ModelVariant gguf_variant() {
  ModelVariant variant = onnx_variant();
  variant.id = "q4";
  variant.format = ModelFormat::Gguf;
  variant.runtime = "llm-metal";
  variant.backend = "llm";
  variant.artifact = file("weights/model.gguf", 1000);
  // The directory shares the parent weights/ with the artifact and holds the mandatory
  // config.json, as the GGUF rules demand.
  variant.gguf_assets = ModelGgufAssets{{}, "weights/cfg", 4096};
  variant.supporting_files = {file("weights/cfg/config.json"), file("weights/cfg/tokenizer.json")};
  variant.llm_requirements = llm_requirements();
  return variant;
}

inline ModelRegistryArtifact projector(std::string path, std::uint64_t size = 100) {
  // The name must be taken before path is moved. Without a slash, rfind returns npos, and adding 1
  // wraps to 0, so the whole path is used.
  auto name = path.substr(path.rfind('/') + 1);
  return ModelRegistryArtifact{file(std::move(path), size), source(name)};
}

inline ModelVariant safetensors_variant() {
  ModelVariant variant = onnx_variant();
  variant.id = "bf16";
  variant.format = ModelFormat::Safetensors;
  variant.runtime = "llm-cpu";
  variant.backend = "llm";
  variant.artifact = file("st/model.safetensors", 1000);
  variant.safetensors_assets =
      ModelSafetensorsAssets{"st", "llama", ModelWeightDtype::Bfloat16, 4096, {}};
  variant.supporting_files = {file("st/config.json"), file("st/tokenizer.json"),
                              file("st/tokenizer_config.json")};
  variant.minimum_memory_bytes = 1000;
  return variant;
}

// A variant whose 64 MiB + 1 artifact travels as two chunks.
inline ModelVariant chunked_variant() {
  ModelVariant variant = onnx_variant();
  variant.artifact = file("w/model.onnx", kEmbeddedFileMaxBytes + 1);
  // One part lies beside the artifact's path and the other under transport/, which covers both
  // accepted locations. The sizes add up to exactly the artifact's size.
  variant.artifact_parts = {file("w/model.onnx.part-00001-of-00002", kEmbeddedFileMaxBytes),
                            file("transport/w/model.onnx.part-00002-of-00002", 1)};
  return variant;
}

// A canonical manifest with a GGUF variant (registry artifact, projector, LLM requirements), a
// chunked GGUF variant and a sharded SafeTensors variant.
inline std::string golden_bytes() {
  auto path = vexo::test_support::source_root() /
              "libraries/model_core/tests/data/golden-manifest.json";
  // Binary mode keeps the bytes exactly as stored. A file that cannot be opened yields an empty
  // string, not an error.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline ModelManifest golden() {
  return ModelManifest::deserialize(golden_bytes()).value();
}

// One table row: a label for failure output, an edit to a valid record and the expected text. The
// two views do not own their characters, so the strings behind them must outlive the row.
template <class Record>
struct Mutation {
  std::string_view name;
  std::function<void(Record&)> change;
  std::string_view expected;
};

}  // namespace vexo::model::testing
