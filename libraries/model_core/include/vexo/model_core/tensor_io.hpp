#pragma once

// Named tensors that a graph model takes and returns when its pipeline hands it raw tensors.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vexo/model_core/error.hpp"

namespace vexo::model {

enum class ModelTensorDtype : std::uint8_t { Float32, Float64, Int32, Int64, Bool, String };

struct ModelTensorSpec {
  std::string name;
  ModelTensorDtype dtype = ModelTensorDtype::Float32;
  std::vector<std::int64_t> shape;

  Status validate() const;

  friend bool operator==(const ModelTensorSpec&, const ModelTensorSpec&) = default;
};

// In JSON the tensor description's keys stand flat beside "parameter".
struct ModelTensorInput {
  std::string parameter;
  ModelTensorSpec spec;

  friend bool operator==(const ModelTensorInput&, const ModelTensorInput&) = default;
};

struct ModelTensorPipeline {
  std::vector<ModelTensorInput> inputs;
  std::vector<ModelTensorSpec> outputs;

  // The parameters are the callable parameter names in declared order.
  Status validate(std::span<const std::string> parameters) const;

  friend bool operator==(const ModelTensorPipeline&, const ModelTensorPipeline&) = default;
};

}  // namespace vexo::model
