#pragma once

// This computer's AI runtime capability report, as the local AI core prints it.

#include <cstdint>
#include <string>
#include <vector>

#include "vexo/model_core/error.hpp"
#include "vexo/model_core/files.hpp"
#include "vexo/model_core/llm.hpp"

namespace vexo::model {

inline constexpr std::string_view kNodeCapabilitiesProtocol = "vexo-node-model-capabilities/1";

struct NodeModelCapabilities {
  std::string protocol;
  std::string target_triple;
  std::uint64_t available_memory_bytes = 0;
  std::vector<LlmEngineCapabilities> llm_engines;
  std::vector<std::string> runtimes;
  std::vector<ModelFormat> formats;
  std::vector<std::string> accelerators;

  Status validate() const;

  friend bool operator==(const NodeModelCapabilities&, const NodeModelCapabilities&) = default;
};

}  // namespace vexo::model
