#pragma once

// What a GGUF LLM variant needs of the engine that runs it, and the engines a node reports.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vexo/model_core/error.hpp"

namespace vexo::model {

struct ModelVariant;
struct LlmEngineCapabilities;

inline constexpr std::uint32_t kMinContextTokens = 128;
inline constexpr std::uint32_t kMaxContextTokens = 262'144;

struct LlmAssetEmbedded {
  friend bool operator==(const LlmAssetEmbedded&, const LlmAssetEmbedded&) = default;
};
struct LlmAssetFile {
  std::string path;
  friend bool operator==(const LlmAssetFile&, const LlmAssetFile&) = default;
};
// Tagged by "source": "embedded" or "file".
using LlmAssetLocation = std::variant<LlmAssetEmbedded, LlmAssetFile>;

struct LlmPackageAssets {
  LlmAssetLocation tokenizer;
  LlmAssetLocation chat_template;
  LlmAssetLocation configuration;
  friend bool operator==(const LlmPackageAssets&, const LlmPackageAssets&) = default;
};

struct LlmMemoryEstimate {
  std::uint64_t weights_bytes = 0;
  std::uint64_t working_bytes = 0;
  std::uint64_t cache_bytes_per_token = 0;
  std::uint64_t safety_margin_bytes = 0;
  friend bool operator==(const LlmMemoryEstimate&, const LlmMemoryEstimate&) = default;
};

struct LlmAccess {
  bool gated = false;
  std::string publisher_url;
  std::string terms_url;
  friend bool operator==(const LlmAccess&, const LlmAccess&) = default;
};

struct LlmRequirements {
  std::string engine;
  std::string minimum_engine_version;
  std::string architecture;
  std::vector<std::string> quantizations;
  std::uint32_t context_tokens = 0;
  LlmPackageAssets assets;
  LlmMemoryEstimate memory;
  std::optional<LlmAccess> access;

  // The requirements alone.
  Status validate() const;
  // The requirements bound to the variant that carries them.
  Status validate_variant(const ModelVariant& variant) const;
  // Why the first reported engine of this id cannot run the variant, in a sentence for the
  // user; nothing when it can.
  std::optional<std::string> check_engine(const std::vector<LlmEngineCapabilities>& engines) const;

  friend bool operator==(const LlmRequirements&, const LlmRequirements&) = default;
};

struct LlmEngineCapabilities {
  std::string id;
  std::string version;
  std::vector<std::string> architectures;
  std::vector<std::string> quantizations;
  std::vector<std::string> required_projector_architectures;

  Status validate() const;

  friend bool operator==(const LlmEngineCapabilities&, const LlmEngineCapabilities&) = default;
};

namespace llm {

struct EngineVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const EngineVersion&, const EngineVersion&) = default;
};

// Exactly three canonical unsigned 32-bit parts "major.minor.patch", at most 32 bytes.
ModelResult<EngineVersion> version(std::string_view text);

}  // namespace llm
}  // namespace vexo::model
