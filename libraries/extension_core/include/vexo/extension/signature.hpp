#pragma once

// The typed calling contract of one export: named parameters and a result.

#include <optional>
#include <string>
#include <vector>

#include "vexo/extension/value_type.hpp"

namespace vexo::extension {

struct ParameterSpec {
  std::string name;
  ValueType value;
  bool optional = false;
  bool operator==(const ParameterSpec&) const = default;
};

struct FunctionSignature {
  std::vector<ParameterSpec> parameters;
  ValueType result;
  bool operator==(const FunctionSignature&) const = default;
};

// The digest of the compact array [signature, effect result or null].
std::string extension_signature_digest(const FunctionSignature& signature,
                                       const std::optional<ValueType>& effect_result);

}  // namespace vexo::extension
