#pragma once

// Signed file records, external artifact sources, GGUF companion assets and the formats.

#include <cstdint>
#include <string>
#include <vector>

#include "vexo/model_core/error.hpp"

namespace vexo::model {

// Declared order: it is also the order of the values (a capability report sorts by it).
enum class ModelFormat : std::uint8_t { Onnx, Tflite, Gguf, Safetensors, XgboostJson, XgboostUbj };

enum class ModelArtifactRegistry : std::uint8_t { Huggingface };

inline constexpr std::string_view kArtifactSourceProtocol = "vexo-model-artifact-source/1";

struct ModelFile {
  std::string path;
  std::string digest;
  std::uint64_t size = 0;

  Status validate_with_maximum(std::uint64_t maximum_bytes) const;

  friend bool operator==(const ModelFile&, const ModelFile&) = default;
};

struct ModelArtifactSource {
  std::string protocol;
  ModelArtifactRegistry registry = ModelArtifactRegistry::Huggingface;
  std::string repository;
  std::string revision;
  std::string file;

  Status validate() const;

  friend bool operator==(const ModelArtifactSource&, const ModelArtifactSource&) = default;
};

struct ModelRegistryArtifact {
  ModelFile file;
  ModelArtifactSource source;

  friend bool operator==(const ModelRegistryArtifact&, const ModelRegistryArtifact&) = default;
};

struct ModelGgufAssets {
  std::vector<ModelRegistryArtifact> projectors;
  std::string configuration_directory;
  std::uint32_t max_context_tokens = 0;

  friend bool operator==(const ModelGgufAssets&, const ModelGgufAssets&) = default;
};

}  // namespace vexo::model
