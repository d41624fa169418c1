/*
 * Plain records that describe one export of a package; nothing in them checks a value, so a record
 * read from a document is no more than what the document said. ExportSpec gathers the signature,
 * effect result, budget and derivative contract. The records compare member by member, so two
 * exports with different documentation are unequal.
 */
#pragma once

// One exported function of an extension package and its derivative contract.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "vexo/extension/signature.hpp"

namespace vexo::extension {

// The class decides which host import a core WASM module may have, so one Seeded or Effectful
// export obliges every export of the same artifact to share its class.
enum class ExecutionClass : std::uint8_t { Pure, Seeded, Effectful };
enum class Determinism : std::uint8_t { Exact, Numeric, Seeded, None };
enum class InvocationShape : std::uint8_t {
  Scalar,
  BatchMap,
  Reduce,
  InstanceCreate,
  InstanceCall,
  InstanceDispose,
};

struct Incrementality {
  struct Whole {
    bool operator==(const Whole&) const = default;
  };
  struct Elementwise {
    bool operator==(const Elementwise&) const = default;
  };
  struct Window {
    std::uint32_t lookbehind = 0;
    std::uint32_t lookahead = 0;
    bool operator==(const Window&) const = default;
  };
  // Whole stands first, so a default-constructed Incrementality holds Whole.
  std::variant<Whole, Elementwise, Window> variant;
  bool operator==(const Incrementality&) const = default;
};

inline constexpr std::uint64_t kDefaultFuel = 50'000'000;
inline constexpr std::uint64_t kDefaultTimeoutMs = 5'000;
inline constexpr std::uint64_t kDefaultMaxMemoryBytes = 64ull << 20;
inline constexpr std::uint64_t kDefaultMaxOutputBytes = 16ull << 20;

struct ResourceBudget {
  std::uint64_t fuel = kDefaultFuel;
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
  std::uint64_t max_memory_bytes = kDefaultMaxMemoryBytes;
  std::uint64_t max_output_bytes = kDefaultMaxOutputBytes;
  bool operator==(const ResourceBudget&) const = default;
};

struct ExtensionDerivativeSpec {
  std::uint32_t schema_version = 0;
  std::vector<std::uint32_t> active_parameters;
  std::optional<std::string> jvp_export;
  std::optional<std::string> vjp_export;
  bool operator==(const ExtensionDerivativeSpec&) const = default;
};

struct ExportSpec {
  std::string name;
  // Must equal an ArtifactSpec id byte for byte; entrypoint is the name looked up inside that
  // artifact's binary and may differ from name.
  std::string artifact;
  std::string entrypoint;
  InvocationShape invocation = InvocationShape::Scalar;
  ExecutionClass execution = ExecutionClass::Pure;
  Determinism determinism = Determinism::Exact;
  FunctionSignature signature;
  std::optional<ValueType> effect_result;
  std::optional<ExtensionDerivativeSpec> derivatives;
  // Each text once, in ascending byte order.
  std::set<std::string> capabilities;
  Incrementality incrementality;
  ResourceBudget budget;
  std::optional<std::string> documentation;
  bool operator==(const ExportSpec&) const = default;
};

}  // namespace vexo::extension
