/*
 * Checks that a model variant stored as SafeTensors weights is complete and within its limits.
 * validate_variant tests the fixed combination of format, runtime and architecture first, then
 * walks the weights, then the supporting files beside them. The weight walk builds up a set of
 * paths and a byte total, and the file walk fills a DirectoryFlags that is judged once the loop
 * ends. The first rule that fails decides the returned status.
 */
#include "vexo/model_core/safetensors.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "vexo/model_core/manifest.hpp"
#include "vexo/model_core/validate.hpp"

namespace vexo::model {
namespace {

// Counts only the extra shards, as the primary weights live in variant.artifact, so a variant can
// hold up to 257 weight files.
constexpr std::size_t kMaxShards = 256;
constexpr std::string_view kWeightsSuffix = ".safetensors";
constexpr std::string_view kUnshardedWeightsName = "model.safetensors";
constexpr std::array<std::string_view, 3> kArchitectures = {"llama", "qwen2", "qwen3"};
constexpr std::array<std::string_view, 3> kRuntimes = {"llm-metal", "llm-cuda", "llm-cpu"};
constexpr std::string_view kNeedsConfiguration =
    "SafeTensors needs config, tokenizer, chat-template configuration, and a shard index for "
    "sharded weights";

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

struct DirectoryFlags {
  bool configuration = false;
  bool tokenizer = false;
  bool chat_template = false;
  bool shard_index = false;
};

// Sets the flag the name stands for; false for a name the directory may not hold.
bool note_supporting_name(std::string_view name, DirectoryFlags& flags) {
  if (name == "config.json") {
    flags.configuration = true;
  } else if (name == "tokenizer.json") {
    flags.tokenizer = true;
  } else if (name == "chat_template.json" || name == "chat_template.jinja" ||
             name == "tokenizer_config.json") {
    // Any one of the three names is enough, so a directory with just tokenizer_config.json meets
    // the chat-template requirement.
    flags.chat_template = true;
  } else if (name == "model.safetensors.index.json") {
    flags.shard_index = true;
  } else if (name != "generation_config.json" && name != "special_tokens_map.json") {
    // The two names tested here are permitted without setting a flag, so they are optional.
    return false;
  }
  return true;
}

bool is_supported(const ModelSafetensorsAssets& assets, const ModelVariant& variant) {
  return variant.format == ModelFormat::Safetensors && variant.backend == "llm" &&
         !variant.gguf_assets && one_of(kRuntimes, variant.runtime) &&
         one_of(kArchitectures, assets.architecture) &&
         assets.max_context_tokens >= kMinContextTokens &&
         assets.max_context_tokens <= kMaxContextTokens && assets.shards.size() <= kMaxShards;
}

}  // namespace

Status ModelSafetensorsAssets::validate_variant(const ModelVariant& variant) const {
  if (auto status = validate_relative_path(directory); !status) return status;
  if (!is_supported(*this, variant)) {
    return invalid(
        "unsupported SafeTensors text architecture, dtype, context, or asset combination");
  }
  if (!paths::parent_is(variant.artifact.path, directory)) {
    return invalid("SafeTensors primary weights must be inside the declared directory");
  }
  // Seeded with the primary path so that a shard repeating it fails the insert below.
  std::set<std::string_view> weight_paths = {variant.artifact.path};
  std::uint64_t total = variant.artifact.size;
  for (const auto& shard : shards) {
    if (auto status = shard.file.validate_with_maximum(kRegistryFileMaxBytes); !status) {
      return status;
    }
    if (auto status = shard.source.validate(); !status) return status;
    bool pinned =
        shard.file.path.ends_with(kWeightsSuffix) && shard.source.file.ends_with(kWeightsSuffix) &&
        paths::parent_is(shard.file.path, directory) && weight_paths.insert(shard.file.path).second;
    if (!pinned) {
      return invalid("SafeTensors shards must be unique pinned weights in the declared directory");
    }
    if (__builtin_add_overflow(total, shard.file.size, &total)) {
      return invalid("weight size overflow");
    }
  }
  // The limits apply to the primary and shards together: a primary of 4 bytes with two shards of 3
  // needs minimum_memory_bytes of at least 10.
  if (total > kRegistryFileMaxBytes || total > variant.minimum_memory_bytes) {
    return invalid("SafeTensors weights exceed graph or declared memory budget");
  }
  if (variant.supporting_files.empty()) return invalid(kNeedsConfiguration);
  DirectoryFlags flags;
  for (const auto& file : variant.supporting_files) {
    // With directory "m", "docs/a.txt" is skipped, "m/config.json" is checked by name, and
    // "m/sub/config.json" is refused because its parent is not "m" itself.
    if (!paths::lies_under(file.path, directory)) continue;
    if (!paths::parent_is(file.path, directory) ||
        !note_supporting_name(paths::file_name(file.path), flags)) {
      return invalid("SafeTensors directory contains an unsupported supporting file");
    }
  }
  // The index is required only when shards exist; the other three flags are required either way.
  if (!flags.configuration || !flags.tokenizer || !flags.chat_template ||
      (!shards.empty() && !flags.shard_index)) {
    return invalid(kNeedsConfiguration);
  }
  if (shards.empty() && paths::file_name(variant.artifact.path) != kUnshardedWeightsName) {
    return invalid("unsharded SafeTensors primary weights must be named model.safetensors");
  }
  return {};
}

}  // namespace vexo::model
