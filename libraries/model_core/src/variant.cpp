/*
 * Checks that a model variant's declaration is consistent and lists the files that have to travel
 * with it. ModelVariant::validate runs the checks in a fixed order and returns the first failure.
 * One set of paths is passed from the artifact check through the supporting files to the GGUF
 * projectors, so a path claimed by one group is refused in a later one. The backend, suffix and
 * chunking rules for a format come from format_rule. files() repeats none of these checks and
 * simply picks the records that match the way the artifact is delivered.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "vexo/model_core/manifest.hpp"
#include "vexo/model_core/validate.hpp"

namespace vexo::model {
namespace {

constexpr std::size_t kRuntimeMaxBytes = 64;
constexpr std::size_t kMaxVariantFiles = 4096;
constexpr std::size_t kMaxProjectors = 8;
constexpr std::size_t kTargetTriplesMaxCount = 64;
constexpr std::size_t kTargetTripleMaxBytes = 128;
constexpr std::size_t kAcceleratorsMaxCount = 16;
constexpr std::size_t kAcceleratorMaxBytes = 64;
constexpr std::size_t kMaxParameters = 256;
constexpr std::size_t kParameterMaxBytes = 128;
constexpr std::size_t kQuantizationMaxBytes = 64;
// One byte above the embedded limit, so an artifact that fits in a single embedded file cannot be
// declared as chunks.
constexpr std::uint64_t kMinChunkedArtifactBytes = kEmbeddedFileMaxBytes + 1;
constexpr std::size_t kChunkNumberDigits = 5;
constexpr std::string_view kChunkMarker = ".part-";
constexpr std::string_view kChunkCountMarker = "-of-";
constexpr std::string_view kChunkDirectory = "transport/";
constexpr std::string_view kGgufSuffix = ".gguf";

// The match is exact and case-sensitive. Of these names only config.json is mandatory; the rest
// are merely permitted.
constexpr std::array<std::string_view, 9> kGgufConfigurationNames = {
    "config.json",
    "tokenizer.json",
    "tokenizer_config.json",
    "processor_config.json",
    "generation_config.json",
    "preprocessor_config.json",
    "video_preprocessor_config.json",
    "chat_template.json",
    "chat_template.jinja",
};

struct FormatRule {
  std::string_view backend;
  std::string_view suffix;
  bool chunkable;
};

// TFLite shares the onnx backend, so the backend name alone does not identify a format.
// validate_format tells the two apart by runtime and suffix.
FormatRule format_rule(ModelFormat format) {
  switch (format) {
    case ModelFormat::Onnx:
      return {"onnx", ".onnx", true};
    case ModelFormat::Tflite:
      return {"onnx", ".tflite", true};
    case ModelFormat::Gguf:
      return {"llm", ".gguf", true};
    case ModelFormat::Safetensors:
      return {"llm", ".safetensors", true};
    case ModelFormat::XgboostJson:
      return {"xgboost", ".xgb.json", false};
    case ModelFormat::XgboostUbj:
      return {"xgboost", ".ubj", false};
  }
  // A value outside the enumerators gets an empty rule. Its empty backend matches none of the
  // accepted names and its chunkable is false, so the variant is refused.
  return {};
}

// Takes exactly five ASCII digits: "00002" matches 2, while "2", "000002" and "+0002" do not. Five
// digits cannot overflow the sum below.
bool is_chunk_number(std::string_view text, std::size_t expected) {
  if (text.size() != kChunkNumberDigits ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  std::size_t value = 0;
  for (char c : text) value = value * 10 + static_cast<std::size_t>(c - '0');
  return value == expected;
}

// Splits a name such as transport/w/model.onnx.part-00002-of-00002 into the prefix
// transport/w/model.onnx, index 00002 and count 00002. The position counts from 1.
Status validate_chunk_name(const ModelVariant& variant, const ModelFile& part,
                           std::size_t position) {
  const std::string_view path = part.path;
  // Searching from the right keeps an artifact path that itself contains ".part-" intact in the
  // prefix.
  auto marker = path.rfind(kChunkMarker);
  if (marker == std::string_view::npos) {
    return invalid("model transport chunks must use .part-00001-of-000NN names");
  }
  auto prefix = path.substr(0, marker);
  auto rest = path.substr(marker + kChunkMarker.size());
  auto count_marker = rest.find(kChunkCountMarker);
  if (count_marker == std::string_view::npos) {
    return invalid("model transport chunks must use .part-00001-of-000NN names");
  }
  auto index = rest.substr(0, count_marker);
  // The count runs to the end of the name, so trailing text such as "00002.bak" fails the
  // five-digit test.
  auto count = rest.substr(count_marker + kChunkCountMarker.size());
  const std::string_view logical = variant.artifact.path;
  // A part sits either under the artifact's own path or under the same path below transport/. The
  // whole path is compared, so a part named after another artifact is refused.
  bool prefix_matches = prefix == logical || (prefix.starts_with(kChunkDirectory) &&
                                              prefix.substr(kChunkDirectory.size()) == logical);
  // Tying each index to its list position makes list order the chunk order, and rules out gaps and
  // repeats. The count must equal the number of parts declared.
  if (!is_chunk_number(index, position) || !is_chunk_number(count, variant.artifact_parts.size()) ||
      !prefix_matches) {
    return invalid("model transport chunks are not one ordered artifact set");
  }
  return {};
}

Status validate_id(std::string_view id) {
  if (is_canonical_identifier(id)) return {};
  return invalid("variant id must be canonical lowercase ASCII");
}

Status validate_format(const ModelVariant& variant) {
  if (variant.backend != "llm" && variant.backend != "onnx" && variant.backend != "xgboost") {
    return invalid("backend must be llm, onnx, or xgboost");
  }
  if (variant.format == ModelFormat::Safetensors && !variant.safetensors_assets) {
    return invalid("safetensors requires an explicit complete text-model asset contract");
  }
  auto rule = format_rule(variant.format);
  if (variant.backend != rule.backend) return invalid("model format and Vexo AI backend disagree");
  // The backend match above also passes for ONNX runtimes, so TFLite needs this separate runtime
  // test.
  if (variant.format == ModelFormat::Tflite && variant.runtime != "tflite-cpu") {
    return invalid("TFLite requires the tflite-cpu runtime");
  }
  if (!paths::ends_with_ignoring_ascii_case(variant.artifact.path, rule.suffix)) {
    return invalid("model artifact extension disagrees with its declared format");
  }
  return {};
}

// Records the path; false when it was recorded already.
bool record(std::set<std::string_view>& recorded, std::string_view path) {
  // The set keeps views, not copies. The variant's path strings must therefore stay unchanged for
  // as long as the set is in use.
  return recorded.insert(path).second;
}

// Handles three layouts: one embedded file, an embedded artifact cut into chunks, or an artifact
// fetched from a registry. A registry source excludes chunks. Each successful layout leaves its
// paths in the set for the later duplicate checks.
Status validate_artifact(const ModelVariant& variant, std::set<std::string_view>& recorded) {
  const auto& artifact = variant.artifact;
  if (!variant.artifact_source) {
    if (variant.artifact_parts.empty()) {
      if (auto status = artifact.validate_with_maximum(kEmbeddedFileMaxBytes); !status) {
        return status;
      }
      // The result can be ignored because validate() passes in an empty set, so the first
      // insertion cannot collide.
      record(recorded, artifact.path);
      return {};
    }
    if (auto status = validate_artifact_chunks(variant); !status) return status;
    // The logical path is reserved although files() returns only the parts, so a supporting file
    // cannot claim the same name.
    record(recorded, artifact.path);
    for (const auto& part : variant.artifact_parts) {
      if (!record(recorded, part.path)) return invalid("variant repeats a file path");
    }
    return {};
  }
  if (!variant.artifact_parts.empty()) {
    return invalid("registry-backed artifacts cannot also declare transport chunks");
  }
  if (auto status = artifact.validate_with_maximum(kRegistryFileMaxBytes); !status) return status;
  if (auto status = variant.artifact_source->validate(); !status) return status;
  // validate_format has already checked the local path. The file name at the registry is a
  // separate string and needs its own suffix test.
  if (!paths::ends_with_ignoring_ascii_case(variant.artifact_source->file,
                                            format_rule(variant.format).suffix)) {
    return invalid("registry artifact extension disagrees with its declared format");
  }
  record(recorded, artifact.path);
  return {};
}

// The configuration directory and the artifact must share a parent, as weights/cfg and
// weights/model.gguf do.
Status validate_gguf_configuration(const ModelVariant& variant, const ModelGgufAssets& assets) {
  if (auto status = validate_relative_path(assets.configuration_directory); !status) {
    return status;
  }
  if (paths::parent(assets.configuration_directory) != paths::parent(variant.artifact.path)) {
    return invalid("GGUF configuration directory must be beside the primary artifact");
  }
  bool has_configuration = false;
  for (const auto& file : variant.supporting_files) {
    // Files elsewhere are ignored. Those inside must be direct children with a listed name, so
    // weights/cfg/sub/config.json is refused even though its file name is allowed.
    if (!paths::lies_under(file.path, assets.configuration_directory)) continue;
    auto name = paths::file_name(file.path);
    if (!paths::parent_is(file.path, assets.configuration_directory) ||
        std::find(kGgufConfigurationNames.begin(), kGgufConfigurationNames.end(), name) ==
            kGgufConfigurationNames.end()) {
      return invalid("GGUF configuration directory contains an unsupported file");
    }
    has_configuration = has_configuration || name == "config.json";
  }
  if (!has_configuration) return invalid("GGUF assets require a signed config.json");
  return {};
}

Status validate_gguf_assets(const ModelVariant& variant, const ModelGgufAssets& assets,
                            std::set<std::string_view>& recorded) {
  if (variant.format != ModelFormat::Gguf || variant.backend != "llm" ||
      assets.projectors.size() > kMaxProjectors || assets.max_context_tokens < kMinContextTokens ||
      assets.max_context_tokens > kMaxContextTokens) {
    return invalid("GGUF assets require at most 8 projectors and a bounded context");
  }
  if (auto status = validate_gguf_configuration(variant, assets); !status) return status;
  // Starting with the artifact's digest stops a projector from repeating the primary content, or
  // that of another projector, under a new path.
  std::set<std::string_view> digests = {variant.artifact.digest};
  for (const auto& projector : assets.projectors) {
    if (auto status = projector.file.validate_with_maximum(kRegistryFileMaxBytes); !status) {
      return status;
    }
    if (auto status = projector.source.validate(); !status) return status;
    const auto& path = projector.file.path;
    // The path and digest are inserted only after the name and location tests pass. A failure at
    // either insertion ends validation, so the half-updated sets do not matter.
    bool distinct = path.ends_with(kGgufSuffix) && projector.source.file.ends_with(kGgufSuffix) &&
                    paths::parent(path) == paths::parent(variant.artifact.path) &&
                    !paths::lies_under(path, assets.configuration_directory) &&
                    record(recorded, path) && digests.insert(projector.file.digest).second;
    if (!distinct) {
      return invalid(
          "GGUF projectors must be distinct signed GGUF files beside the primary artifact");
    }
  }
  // The earlier limit counted only parts and supporting files. This one adds the artifact path and
  // projectors: 4090 supporting files, one artifact and six projectors make 4097 and fail.
  if (recorded.size() > kMaxVariantFiles) return invalid("variant has too many files");
  return {};
}

Status validate_signature(const ModelVariant& variant) {
  // An empty list skips the token check and places no limit on the platform. Accelerators have no
  // such exemption.
  if (!variant.target_triples.empty()) {
    if (auto status = validate_sorted_tokens("target triples", variant.target_triples,
                                             kTargetTriplesMaxCount, kTargetTripleMaxBytes);
        !status) {
      return status;
    }
  }
  if (auto status = validate_sorted_tokens("accelerators", variant.accelerators,
                                           kAcceleratorsMaxCount, kAcceleratorMaxBytes);
      !status) {
    return status;
  }
  if (variant.minimum_memory_bytes == 0) return invalid("minimumMemoryBytes must be positive");
  // Names and types pair up by index, so the lists must be equally long. Bounding one then bounds
  // both.
  if (variant.parameter_names.size() != variant.parameter_types.size() ||
      variant.parameter_names.size() > kMaxParameters) {
    return invalid("parameter name and type lists must have the same bounded length");
  }
  for (const auto* list : {&variant.parameter_names, &variant.parameter_types}) {
    for (const auto& entry : *list) {
      if (auto status = validate_token("parameter", entry, kParameterMaxBytes); !status) {
        return status;
      }
    }
  }
  if (variant.return_type) {
    if (auto status = validate_token("return type", *variant.return_type, kParameterMaxBytes);
        !status) {
      return status;
    }
  }
  if (variant.quantization) {
    return validate_token("quantization", *variant.quantization, kQuantizationMaxBytes);
  }
  return {};
}

}  // namespace

// Checks the logical artifact and then its parts. The logical size may exceed the embedded limit,
// but each part has to stay within it. An empty part list also fails, since its total of 0 cannot
// reach the minimum size.
Status validate_artifact_chunks(const ModelVariant& variant) {
  const auto& artifact = variant.artifact;
  if (auto status = validate_relative_path(artifact.path); !status) return status;
  if (auto status = validate_digest(artifact.digest); !status) return status;
  if (!format_rule(variant.format).chunkable || artifact.size < kMinChunkedArtifactBytes ||
      artifact.size > kRegistryFileMaxBytes) {
    return invalid(
        "artifact parts require one large bounded GGUF, SafeTensors, ONNX, or TFLite artifact");
  }
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < variant.artifact_parts.size(); ++i) {
    const auto& part = variant.artifact_parts[i];
    if (auto status = part.validate_with_maximum(kEmbeddedFileMaxBytes); !status) return status;
    // The builtin returns true when the sum wraps, so a wrapped total cannot pass for the declared
    // size.
    if (__builtin_add_overflow(total, part.size, &total)) {
      return invalid("model artifact size overflow");
    }
    if (auto status = validate_chunk_name(variant, part, i + 1); !status) return status;
  }
  if (total != artifact.size) {
    return invalid("model transport chunk sizes do not cover the logical artifact");
  }
  return {};
}

Status ModelVariant::validate() const {
  if (auto status = validate_id(id); !status) return status;
  if (auto status = validate_token("runtime", runtime, kRuntimeMaxBytes); !status) return status;
  if (auto status = validate_format(*this); !status) return status;
  // This bound comes before the loops over parts and supporting files, which limits their work for
  // an oversized list.
  if (artifact_parts.size() + supporting_files.size() > kMaxVariantFiles) {
    return invalid("variant has too many supporting files");
  }
  std::set<std::string_view> recorded;
  if (auto status = validate_artifact(*this, recorded); !status) return status;
  for (const auto& file : supporting_files) {
    if (auto status = file.validate_with_maximum(kEmbeddedFileMaxBytes); !status) return status;
    if (!record(recorded, file.path)) return invalid("variant repeats a file path");
  }
  if (gguf_assets) {
    if (auto status = validate_gguf_assets(*this, *gguf_assets, recorded); !status) {
      return status;
    }
  }
  // The optional contracts receive the whole variant, after its format, artifact and supporting
  // files have passed.
  if (llm_requirements) {
    if (auto status = llm_requirements->validate_variant(*this); !status) return status;
  }
  if (safetensors_assets) {
    if (auto status = safetensors_assets->validate_variant(*this); !status) return status;
  }
  return validate_signature(*this);
}

// Returns pointers into this variant without transferring ownership. They dangle once the variant
// is destroyed or its file lists are reallocated.
std::vector<const ModelFile*> ModelVariant::files() const {
  std::vector<const ModelFile*> out;
  // Chunks stand in for the logical artifact: a two-part variant yields both parts and not the
  // artifact record. With a registry source, the artifact record itself is returned.
  if (!artifact_source && !artifact_parts.empty()) {
    for (const auto& part : artifact_parts) out.push_back(&part);
  } else {
    out.push_back(&artifact);
  }
  for (const auto& file : supporting_files) out.push_back(&file);
  if (gguf_assets) {
    for (const auto& projector : gguf_assets->projectors) out.push_back(&projector.file);
  }
  if (safetensors_assets) {
    for (const auto& shard : safetensors_assets->shards) out.push_back(&shard.file);
  }
  return out;
}

}  // namespace vexo::model
