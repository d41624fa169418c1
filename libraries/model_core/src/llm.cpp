/*
 * Checks what a language model asks of its engine and what an engine declares about itself.
 * LlmRequirements::validate judges the requirements alone, and validate_variant runs it first,
 * then compares them with one variant's format, weight sizes, asset files and context limit.
 * LlmEngineCapabilities::validate checks the engine's id, version and lists. Each stops at its
 * first failure, and both sides use the same version parser and token limit.
 */
#include "vexo/model_core/llm.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "vexo/model_core/manifest.hpp"
#include "vexo/model_core/validate.hpp"

namespace vexo::model {
namespace {

constexpr std::size_t kEngineVersionMaxBytes = 32;
constexpr std::size_t kTokenMaxBytes = 64;
constexpr std::size_t kQuantizationsMaxCount = 64;
constexpr std::size_t kArchitecturesMaxCount = 128;

// Parses one number of a version and accepts only its canonical decimal form. A leading plus is
// skipped for parsing, so "+1" gets the noncanonical message instead of the invalid one.
ModelResult<std::uint32_t> version_part(std::string_view part) {
  std::string_view digits = part.starts_with('+') ? part.substr(1) : part;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || digits.front() == '-' || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    return invalid("invalid engine version");
  }
  // Printing the value back catches spellings that parse but differ from the canonical one: "01"
  // gives 1, prints as "1" and is refused.
  if (std::to_string(value) != part) return invalid("noncanonical engine version");
  return value;
}

bool is_file(const LlmAssetLocation& location) {
  return std::holds_alternative<LlmAssetFile>(location);
}

// Failures of the asset placement under the GGUF configuration directory.
bool asset_in_configuration(const LlmAssetLocation& location,
                            std::initializer_list<std::string_view> allowed_names,
                            const ModelVariant& variant, std::string_view directory) {
  const auto* file = std::get_if<LlmAssetFile>(&location);
  // A location that is not a file has nothing to place, so it passes.
  if (file == nullptr) return true;
  auto name = paths::file_name(file->path);
  if (std::find(allowed_names.begin(), allowed_names.end(), name) == allowed_names.end()) {
    return false;
  }
  if (!paths::parent_is(file->path, directory)) return false;
  // A fitting name and directory are not enough: the variant must also list this exact path among
  // its supporting files.
  return std::any_of(variant.supporting_files.begin(), variant.supporting_files.end(),
                     [&](const ModelFile& supporting) { return supporting.path == file->path; });
}

// Requires a context within the limits and nonzero weights, working space and margin. The cache
// cost per token may be zero.
bool memory_is_bounded(const LlmRequirements& requirements) {
  const auto& memory = requirements.memory;
  if (requirements.context_tokens < kMinContextTokens ||
      requirements.context_tokens > kMaxContextTokens || memory.weights_bytes == 0 ||
      memory.working_bytes == 0 || memory.safety_margin_bytes == 0) {
    return false;
  }
  // The sum is computed only to prove that it fits in 64 bits and is then dropped. With 1,000
  // cache bytes per token and 8,192 tokens it starts at 8,192,000, and the three fixed amounts are
  // added to that.
  std::uint64_t total = 0;
  return !__builtin_mul_overflow(memory.cache_bytes_per_token,
                                 std::uint64_t{requirements.context_tokens}, &total) &&
         !__builtin_add_overflow(total, memory.weights_bytes, &total) &&
         !__builtin_add_overflow(total, memory.working_bytes, &total) &&
         !__builtin_add_overflow(total, memory.safety_margin_bytes, &total);
}

}  // namespace

namespace llm {

ModelResult<EngineVersion> version(std::string_view text) {
  // Empty pieces are kept, so "1.2." splits into "1", "2" and "", and version_part then refuses
  // the last one.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The count check also makes the three indexed reads below valid. Three 32-bit numbers of ten
  // digits and two dots take 32 bytes, so the length limit shuts out no canonical version. A
  // suffix such as in "1.2.3-rc1" still leaves three parts and fails in version_part.
  if (text.size() > kEngineVersionMaxBytes || parts.size() != 3) {
    return invalid("engine version must be an exact stable major.minor.patch");
  }
  EngineVersion version;
  for (auto [part, slot] :
       {std::pair{parts[0], &version.major}, std::pair{parts[1], &version.minor},
        std::pair{parts[2], &version.patch}}) {
    auto value = version_part(part);
    if (!value) return std::unexpected(value.error());
    *slot = *value;
  }
  return version;
}

}  // namespace llm

Status LlmRequirements::validate() const {
  if (auto status = validate_token("engine id", engine, kTokenMaxBytes); !status) return status;
  // Parsed only to test the text; the resulting version is not kept.
  if (auto parsed = llm::version(minimum_engine_version); !parsed) {
    return std::unexpected(parsed.error());
  }
  if (auto status = validate_token("LLM architecture", architecture, kTokenMaxBytes); !status) {
    return status;
  }
  if (auto status = validate_sorted_tokens("LLM quantizations", quantizations,
                                           kQuantizationsMaxCount, kTokenMaxBytes);
      !status) {
    return status;
  }
  if (!memory_is_bounded(*this)) {
    return invalid(
        "LLM context and memory estimates must be bounded and include working space and "
        "headroom");
  }
  // Only file locations carry a path to check. Whether that file belongs to a variant is left to
  // validate_variant.
  for (const auto* location : {&assets.tokenizer, &assets.chat_template, &assets.configuration}) {
    if (const auto* file = std::get_if<LlmAssetFile>(location)) {
      if (auto status = validate_relative_path(file->path); !status) return status;
    }
  }
  // Access details are optional, but once present both URLs must pass.
  if (access) {
    if (auto status = validate_https_url("publisher access", access->publisher_url); !status) {
      return status;
    }
    if (auto status = validate_https_url("publisher terms", access->terms_url); !status) {
      return status;
    }
  }
  return {};
}

Status LlmRequirements::validate_variant(const ModelVariant& variant) const {
  if (auto status = validate(); !status) return status;
  if (variant.format != ModelFormat::Gguf || variant.backend != "llm") {
    return invalid("LLM requirements need a GGUF LLM variant");
  }
  // Counts the artifact plus its projectors. An artifact of 4,000 bytes with projectors of 300 and
  // 200 needs an estimate of at least 4,500, and an equal one is accepted.
  std::uint64_t weights = variant.artifact.size;
  bool overflow = false;
  if (variant.gguf_assets) {
    for (const auto& projector : variant.gguf_assets->projectors) {
      // Once an addition overflows, the flag stays set and later additions are skipped, so a
      // wrapped sum can't pass as a small one.
      overflow = overflow || __builtin_add_overflow(weights, projector.file.size, &weights);
    }
  }
  if (overflow || memory.weights_bytes < weights) {
    return invalid("LLM memory estimate omits weight or companion bytes");
  }
  // Without GGUF assets there is no configuration directory to hold files, so a file location is
  // refused and the placement and context checks below don't apply.
  if (!variant.gguf_assets) {
    if (is_file(assets.tokenizer) || is_file(assets.chat_template) ||
        is_file(assets.configuration)) {
      return invalid("external LLM assets need a verified local configuration directory");
    }
    return {};
  }
  const auto& directory = variant.gguf_assets->configuration_directory;
  // Each asset has its own permitted file names; only the chat template has a choice of two.
  bool placed =
      asset_in_configuration(assets.tokenizer, {"tokenizer.json"}, variant, directory) &&
      asset_in_configuration(assets.chat_template, {"chat_template.jinja", "chat_template.json"},
                             variant, directory) &&
      asset_in_configuration(assets.configuration, {"config.json"}, variant, directory);
  if (!placed) return invalid("LLM asset is absent from the signed configuration directory");
  if (context_tokens != variant.gguf_assets->max_context_tokens) {
    return invalid("LLM and GGUF context limits disagree");
  }
  return {};
}

Status LlmEngineCapabilities::validate() const {
  if (auto status = validate_token("engine id", id, kTokenMaxBytes); !status) return status;
  if (auto parsed = llm::version(version); !parsed) return std::unexpected(parsed.error());
  if (auto status = validate_sorted_tokens("engine architectures", architectures,
                                           kArchitecturesMaxCount, kTokenMaxBytes);
      !status) {
    return status;
  }
  if (auto status = validate_sorted_tokens("engine quantizations", quantizations,
                                           kQuantizationsMaxCount, kTokenMaxBytes);
      !status) {
    return status;
  }
  // An engine may require no projectors at all, so an empty list ends the check here successfully.
  if (required_projector_architectures.empty()) return {};
  if (auto status =
          validate_sorted_tokens("projector architectures", required_projector_architectures,
                                 kArchitecturesMaxCount, kTokenMaxBytes);
      !status) {
    return status;
  }
  // The projector list must be a subset of the engine's architectures, since it only marks some of
  // them.
  for (const auto& architecture : required_projector_architectures) {
    if (std::find(architectures.begin(), architectures.end(), architecture) ==
        architectures.end()) {
      return invalid("projector architecture is absent from its engine");
    }
  }
  return {};
}

}  // namespace vexo::model
