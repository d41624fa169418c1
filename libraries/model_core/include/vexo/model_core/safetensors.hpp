/*
 * Describes the SafeTensors files of a variant as plain data that compares member by member and
 * can be checked against the variant it belongs to.
 */
#pragma once

// The SafeTensors text-model contract of a variant.

#include <cstdint>
#include <string>
#include <vector>

#include "vexo/model_core/error.hpp"
#include "vexo/model_core/files.hpp"

namespace vexo::model {

// A forward declaration suffices because validate_variant takes the variant by reference.
struct ModelVariant;

enum class ModelWeightDtype : std::uint8_t { Float32, Float16, Bfloat16 };

struct ModelSafetensorsAssets {
  std::string directory;
  std::string architecture;
  ModelWeightDtype dtype = ModelWeightDtype::Float32;
  std::uint32_t max_context_tokens = 0;
  std::vector<ModelRegistryArtifact> shards;

  Status validate_variant(const ModelVariant& variant) const;

  friend bool operator==(const ModelSafetensorsAssets&, const ModelSafetensorsAssets&) = default;
};

}  // namespace vexo::model
